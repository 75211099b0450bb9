// kxbridge's [bridge] section: a full section is read as written; every
// fault is refused naming the file's line and what to fix, a tag with two
// homes naming both.
// test-link: kxbridge_core
#include <gtest/gtest.h>

#include "bridge_config.h"

namespace {

using namespace kxbridge;

const std::string kTags = R"([tags]
digital = 16
analog = 2000
float = 10
message = 4
long = 4
mailbox = 8
[names]
"speed" = "2:5"
)";

TEST(KxbridgeConfig, ReadsAFullSection) {
    BridgeConfig c;
    std::string error;
    ASSERT_TRUE(ParseBridgeConfig(kTags + R"([bridge]
node = "AREA1"
servers = ["nats://127.0.0.1:4222", "nats://127.0.0.1:4223"]
export = ["1:0-999", "5:3", "speed"]
import = [{ node = "AREA2", tags = ["1:1000-1999", "5:7"], tasks = ["GRAPH"] },
          { node = "AREA3", tags = ["2:0"], link_status_tag = "4:1" }]
link_status_tag = "0:9"
store_replicas = 3
)", "p.toml", &c, &error))
        << error;
    EXPECT_EQ(c.node, "AREA1");
    EXPECT_EQ(c.servers.size(), 2u);
    ASSERT_EQ(c.exports.size(), 3u);
    EXPECT_EQ(SpanText(c.exports[0]), "1:0-999");
    EXPECT_EQ(c.exports[0].count, 1000u);
    EXPECT_EQ(SpanText(c.exports[2]), "2:5");
    ASSERT_EQ(c.imports.size(), 2u);
    EXPECT_EQ(c.imports[0].node, "AREA2");
    EXPECT_EQ(c.imports[0].tasks, std::vector<std::string>{"GRAPH"});
    EXPECT_TRUE(SpansHold(c.imports[0].tags, TagRef{1, 1999}));
    EXPECT_FALSE(SpansHold(c.imports[0].tags, TagRef{1, 2000}));
    EXPECT_TRUE(SpansHold(c.imports[0].tags, TagRef{5, 7}));
    // The section's status tag is the first of one per entry; an entry's own wins.
    EXPECT_EQ(c.imports[0].link_status_tag.type, 0);
    EXPECT_EQ(c.imports[0].link_status_tag.index, 9);
    EXPECT_EQ(c.imports[1].link_status_tag.type, 4);
    EXPECT_EQ(c.imports[1].link_status_tag.index, 1);
    EXPECT_EQ(c.store_replicas, 3);
}

TEST(KxbridgeConfig, RefusesFaultsNamingTheLine) {
    struct Case {
        const char* section;  // the text after [bridge]
        int line;             // of the fault, counted in the section (1 = "[bridge]")
        const char* expect;
    };
    const Case cases[] = {
        {"node = \"A\"\ncolour = 1\n", 3, "unknown key 'colour' in [bridge]"},
        {"export = [\"1:0\"]\n", 1, "needs node"},
        {"node = \"A.B\"\n", 2, "must be 1 .. 31 of the letters"},
        {"node = \"A\"\nservers = [\"http://x\"]\n", 3, "must start with nats://"},
        {"node = \"A\"\nexport = [\"1:5-2\"]\n", 3, "FIRST <= LAST"},
        {"node = \"A\"\nexport = [\"1:1990-2000\"]\n", 3, "beyond the tag counts"},
        {"node = \"A\"\nexport = [\"nothing\"]\n", 3, "nor a name of [names]"},
        {"node = \"A\"\nexport = [\"1:0-9\", \"1:5\"]\n", 3, "tag 1:5 is exported twice"},
        {"node = \"A\"\nexport = [\"1:0-9\"]\nimport = [{ node = \"B\", tags = [\"1:9-20\"] }]\n", 4,
         "tag 1:9 has two homes: A exports it (line 12) and it is imported from B"},
        {"node = \"A\"\nimport = [{ node = \"B\", tags = [\"1:0-9\"] },\n  { node = \"C\", tags = [\"1:3\"] }]\n", 4,
         "tag 1:3 has two homes: imported from B (line 12) and from C"},
        {"node = \"A\"\nimport = [{ node = \"A\", tags = [\"1:0\"] }]\n", 3, "this kernel's own node"},
        {"node = \"A\"\nimport = [{ node = \"B\", tags = [\"1:0\"] },\n  { node = \"B\", tags = [\"1:1\"] }]\n", 4,
         "node \"B\" is given twice"},
        {"node = \"A\"\nimport = [{ node = \"B\", tag = [\"1:0\"] }]\n", 3, "unknown key 'tag' in bridge.import"},
        {"node = \"A\"\nimport = [{ tags = [\"1:0\"] }]\n", 3, "needs node"},
        {"node = \"A\"\nlink_status_tag = \"2:0\"\n", 3, "must be a digital, analog or long tag"},
        {"node = \"A\"\nimport = [{ node = \"B\", tags = [\"0:15\"] }, { node = \"C\", tags = [\"0:14\"] }]\n"
         "link_status_tag = \"0:15\"\n",
         4, "with one tag for each of the 2 import entries"},
        {"node = \"A\"\nimport = [{ node = \"B\", tags = [\"0:3\"], link_status_tag = \"0:3\" }]\n", 3,
         "link_status_tag 0:3 is an imported tag"},
        {"node = \"A\"\nstore_replicas = 7\n", 3, "1 .. 5"},
    };
    const int offset = 9;  // lines of kTags
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        BridgeConfig config;
        std::string error;
        EXPECT_FALSE(ParseBridgeConfig(kTags + "[bridge]\n" + c.section, "p.toml", &config, &error));
        EXPECT_NE(error.find("p.toml:" + std::to_string(offset + c.line) + ": "), std::string::npos) << error;
        EXPECT_NE(error.find(c.expect), std::string::npos) << error;
    }
    BridgeConfig config;
    std::string error;
    EXPECT_FALSE(ParseBridgeConfig(kTags, "p.toml", &config, &error));
    EXPECT_EQ(error, "p.toml: has no [bridge] section");
}

}  // namespace
