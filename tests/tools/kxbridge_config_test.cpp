// kxbridge's [bridge] section: a full section is read as written; every
// fault is refused naming the file's line and what to fix, a tag with two
// homes naming both.
// test-link: kxbridge_core
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "bridge_config.h"
#include "temp_dir.h"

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
    // Both ends of a range belong to it, so 1:0-999 counts 1000 tags.
    EXPECT_EQ(c.exports[0].count, 1000u);
    // A name from [names] is replaced by the tag it stands for: "speed" becomes 2:5.
    EXPECT_EQ(SpanText(c.exports[2]), "2:5");
    ASSERT_EQ(c.imports.size(), 2u);
    EXPECT_EQ(c.imports[0].node, "AREA2");
    EXPECT_EQ(c.imports[0].tasks, std::vector<std::string>{"GRAPH"});
    // 1999 is the last index of the span 1:1000-1999 and 2000 the first outside it, so an error of
    // one at the upper end shows here.
    EXPECT_TRUE(SpansHold(c.imports[0].tags, TagRef{1, 1999}));
    EXPECT_FALSE(SpansHold(c.imports[0].tags, TagRef{1, 2000}));
    EXPECT_TRUE(SpansHold(c.imports[0].tags, TagRef{5, 7}));
    // The section's status tag is the first of one per entry; an entry's own wins.
    EXPECT_EQ(c.imports[0].link_status_tag.type, 0);
    // Entry 0 names no status tag and takes the section's 0:9 itself; entry 1 has its own 4:1.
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
    // With no section there is no line to point at, so the whole text is compared and holds just
    // the file's name.
    EXPECT_FALSE(ParseBridgeConfig(kTags, "p.toml", &config, &error));
    EXPECT_EQ(error, "p.toml: has no [bridge] section");
}

// The security keys: files taken from the platform file's folder, the
// password read from its file; a secret readable by others, a missing file,
// a password in the platform file and half pairs refused naming the line.
TEST(KxbridgeConfig, ReadsTheSecurityKeysAndRefusesUnsafeOnes) {
    testsupport::TempDir dir;
    // The temporary stream closes at the end of its statement, so the text is on disk before the
    // mode changes. The explicit chmod sets the exact bits, whatever the umask gave the new file.
    const auto make = [&](const char* name, const char* text, mode_t mode) {
        std::ofstream(dir / name) << text;
        chmod((dir / name).c_str(), mode);
    };
    make("c.creds", "creds\n", 0600);
    // The password is the first line without its line ending: both the carriage return and the
    // second line must be gone, leaving "s3cret".
    make("pw", "s3cret\r\nignored\n", 0600);
    // Same content as a good password file but readable by group and others, so the mode alone
    // causes the refusal.
    make("open.pw", "s3cret\n", 0644);
    make("empty.pw", "", 0600);
    // The CA and the certificate are readable by all and still accepted; the mode rule is tested
    // on the password file.
    make("ca.crt", "ca\n", 0644);
    make("me.crt", "cert\n", 0644);
    make("me.key", "key\n", 0600);
    // Relative file names in the section are looked up in this path's folder. The file itself is
    // not created, since the parser gets the text directly.
    const std::string source = dir / "p.toml";

    BridgeConfig c;
    std::string error;
    // Covers both ways of naming a file: tls_ca is relative and must come back with the folder in
    // front, while tls_key already carries the folder and must come back unchanged.
    ASSERT_TRUE(ParseBridgeConfig(kTags + "[bridge]\nnode = \"A\"\nuser = \"area1\"\npassword_file = \"pw\"\n"
                                  "tls_ca = \"ca.crt\"\ntls_cert = \"me.crt\"\ntls_key = \"" + (dir / "me.key") + "\"\n",
                                  source, &c, &error))
        << error;
    EXPECT_EQ(c.user, "area1");
    EXPECT_EQ(c.password, "s3cret");
    EXPECT_EQ(c.tls_ca, dir / "ca.crt");
    EXPECT_EQ(c.tls_key, dir / "me.key");
    EXPECT_TRUE(BridgeAuthenticated(c));
    EXPECT_TRUE(BridgeEncrypted(c));
    // Parses into the same c as before on purpose of the checks below: the TLS keys of the first
    // parse must be gone for BridgeEncrypted to be false, and the next parse must likewise drop
    // creds.
    ASSERT_TRUE(ParseBridgeConfig(kTags + "[bridge]\nnode = \"A\"\ncreds = \"c.creds\"\n", source, &c, &error)) << error;
    EXPECT_EQ(c.creds, dir / "c.creds");
    EXPECT_FALSE(BridgeEncrypted(c));
    ASSERT_TRUE(ParseBridgeConfig(kTags + "[bridge]\nnode = \"A\"\n", source, &c, &error)) << error;
    EXPECT_FALSE(BridgeAuthenticated(c));

    struct Case {
        const char* section;  // the text after [bridge]
        int line;             // of the fault, counted in the section (1 = "[bridge]")
        // A std::string rather than a const char*, because some texts are built from the temporary
        // folder's path and must outlive the initializer.
        std::string expect;
    };
    const Case cases[] = {
        {"node = \"A\"\nuser = \"u\"\npassword_file = \"open.pw\"\n", 4,
         "bridge.password_file " + (dir / "open.pw") + " may be read by group or others; chmod 600 " +
             (dir / "open.pw")},
        {"node = \"A\"\ncreds = \"missing.creds\"\n", 3, "bridge.creds " + (dir / "missing.creds") + " does not exist"},
        {"node = \"A\"\nuser = \"u\"\npassword_file = \"empty.pw\"\n", 4, "holds no password"},
        {"node = \"A\"\nuser = \"u\"\npassword = \"s3cret\"\n", 4, "a password is not kept in the platform file"},
        {"node = \"A\"\ncreds = \"c.creds\"\nuser = \"u\"\npassword_file = \"pw\"\n", 4,
         "give one way of authenticating"},
        {"node = \"A\"\nuser = \"u\"\n", 3, "bridge.user needs password_file"},
        {"node = \"A\"\npassword_file = \"pw\"\n", 3, "bridge.password_file needs user"},
        {"node = \"A\"\ntls_cert = \"me.crt\"\n", 3, "needs tls_cert and tls_key together"},
        {"node = \"A\"\ntls_ca = \"ca.crt\"\ntls_cert = \"me.crt\"\ntls_ke = \"me.key\"\n", 5,
         "unknown key 'tls_ke' in [bridge]"},
    };
    const int offset = 9;  // lines of kTags
    for (const Case& k : cases) {
        SCOPED_TRACE(k.section);
        EXPECT_FALSE(ParseBridgeConfig(kTags + "[bridge]\n" + k.section, source, &c, &error));
        EXPECT_NE(error.find(source + ":" + std::to_string(offset + k.line) + ": "), std::string::npos) << error;
        EXPECT_NE(error.find(k.expect), std::string::npos) << error;
        // The password must not leak into an error text. This matters most for the cases where the
        // parser meets it, written in the section itself or lying in open.pw.
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    }
}

}  // namespace
