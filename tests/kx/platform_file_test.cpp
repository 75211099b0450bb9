// The platform file: every section read, every fault refused naming its line,
// and the daemon refusing a bad file with that message.
// test-link: kxplatformfile
#include "platform/platform_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kxkernel_inproc.h"

#include "daemon_process.h"

namespace kxtest {
namespace {

// References have to fit the counts above them: 4:1000 lies within the 1024 long tags and 3:200
// within the 256 message tags. The processes and mqtt sections must be accepted too, although the
// test does not look at their contents.
constexpr const char* kGood = R"([variables]
KXAPP = "/srv/plant"
KXDOMAIN = "D2"
[tags]
digital = 1024
analog = 1024
float = 4096
message = 256
long = 1024
mailbox = 64
[kernel]
mailbox_limit = 100
[tasks.DUOPLOT]
options = "-d2 -p1"
status_tag = "4:1000"
message_tag = "3:200"
[tasks.GRAPH]
[names]
"pump1.speed" = "2:15"
[[processes]]
program = "duoplot"
[mqtt]
broker = "mqtt://127.0.0.1:1883"
[[mqtt.json]]
topic = "a/b"
)";

TEST(PlatformFile, ReadsEverySection) {
    kx::PlatformFile f;
    std::string error;
    ASSERT_TRUE(kx::ParsePlatformText(kGood, "p.toml", &f, &error)) << error;
    EXPECT_EQ(f.variables.size(), 2u);
    // The position is the tag type, so 256 at position 3 belongs to message and 64 at position 5
    // to mailbox.
    const uint32_t counts[6] = {1024, 1024, 4096, 256, 1024, 64};
    for (int t = 0; t < 6; ++t) EXPECT_EQ(f.counts[t], counts[t]);
    EXPECT_EQ(f.mailbox_limit, 100u);
    ASSERT_EQ(f.tasks.size(), 2u);
    // Tasks are picked by name, so this test does not depend on the order in which the parser
    // lists them.
    const kx::PlatformTask& d = f.tasks[0].name == "DUOPLOT" ? f.tasks[0] : f.tasks[1];
    const kx::PlatformTask& g = f.tasks[0].name == "DUOPLOT" ? f.tasks[1] : f.tasks[0];
    EXPECT_EQ(d.options, "-d2 -p1");
    EXPECT_EQ(d.status_tag.type, 4);
    EXPECT_EQ(d.status_tag.index, 1000);
    EXPECT_EQ(d.message_tag.type, 3);
    EXPECT_EQ(d.message_tag.index, 200);
    // The section of GRAPH is empty but still makes a task, with empty options and no status tag.
    EXPECT_EQ(g.options, "");
    EXPECT_EQ(g.status_tag.type, KX_NO_TAG);
    TagRef t{};
    ASSERT_TRUE(kx::ResolveTagName(f, "pump1.speed", &t));
    EXPECT_EQ(t.type, 2);
    EXPECT_EQ(t.index, 15);
    // A plain reference resolves without an entry in [names]. 5:63 is the last of the 64
    // mailboxes.
    ASSERT_TRUE(kx::ResolveTagName(f, "5:63", &t));
    EXPECT_EQ(t.type, 5);
    EXPECT_FALSE(kx::ResolveTagName(f, "pump2.speed", &t));
    EXPECT_STREQ(kx::ToolSectionOwner("mqtt"), "kxmqtt");
    // The section name has to match as a whole; a longer name that begins with "mqtt" has no
    // owner.
    EXPECT_EQ(kx::ToolSectionOwner("mqtt2"), nullptr);
}

TEST(PlatformFile, DefaultsForMissingSections) {
    kx::PlatformFile f;
    std::string error;
    // An empty text is a valid platform file: the mailbox limit takes its default of 4096 and
    // there are no tags of any type.
    ASSERT_TRUE(kx::ParsePlatformText("", "p.toml", &f, &error)) << error;
    EXPECT_EQ(f.mailbox_limit, 4096u);
    for (uint32_t c : f.counts) EXPECT_EQ(c, 0u);
}

TEST(PlatformFile, FaultsAreRefusedNamingTheLine) {
    struct Case {
        const char* text;
        const char* expect;  // start of the message
    };
    // The line reported is that of the faulty key, not of its section. A count of 10 allows the
    // indexes 0 to 9, so 4:10 is the first one beyond it. A status tag must also be of an integer
    // type and a message tag of type message, even when the index fits.
    constexpr Case cases[] = {
        {"[tags]\ndigital = 1\n[bogus]\n", "p.toml:3: unknown section"},
        {"[tags]\ndigitl = 5\n", "p.toml:2: unknown key 'digitl' in [tags]"},
        {"[tags]\nanalog = -1\n", "p.toml:2: tags.analog must be 0 .. 65535"},
        {"[tags]\nfloat = 70000\n", "p.toml:2: tags.float must be 0 .. 65535"},
        {"[tags]\nmailbox = 2000\n", "p.toml:2: tags.mailbox must be 0 .. 1024"},
        {"[tags]\nlong = \"10\"\n", "p.toml:2: tags.long must be an integer"},
        {"[kernel]\nmailbox_limit = 0\n", "p.toml:2: kernel.mailbox_limit must be 1 .. 65535"},
        {"[kernel]\nlimit = 5\n", "p.toml:2: unknown key 'limit' in [kernel]"},
        {"[variables]\nKXAPP = 5\n", "p.toml:2: variable KXAPP must be a string"},
        {"[tags]\nlong = 10\n[tasks.T]\nstatus_tag = \"4:10\"\n",
         "p.toml:4: tasks.T.status_tag 4:10 is beyond"},
        {"[tags]\nfloat = 10\n[tasks.T]\nstatus_tag = \"2:1\"\n",
         "p.toml:4: tasks.T.status_tag must be an integer tag"},
        {"[tags]\nlong = 10\n[tasks.T]\nmessage_tag = \"4:1\"\n",
         "p.toml:4: tasks.T.message_tag must be a message tag"},
        {"[tasks.T]\nstatus_tag = \"4-1\"\n",
         "p.toml:2: tasks.T.status_tag must be a tag reference"},
        {"[tasks.T]\noptons = \"-d\"\n", "p.toml:2: unknown key 'optons' in [tasks.T]"},
        {"[tasks.T]\noptions = 5\n", "p.toml:2: tasks.T.options must be a string"},
        {"[tasks.T]\nrestart = \"sometimes\"\n", "p.toml:2: tasks.T.restart must be \"no\", \"on-failure\" or"},
        {"[tasks.T]\nrequired = \"yes\"\n", "p.toml:2: tasks.T.required must be true or false"},
        {"[tasks.A_NAME_OF_THIRTY_TWO_CHARACTERS_]\n", "p.toml:1: task name"},
        {"[tags]\nfloat = 1\n[names]\n\"a\" = \"2:1\"\n", "p.toml:4: names.a 2:1 is beyond"},
        {"[tags]\nfloat = 4\n[names]\n\"a\" = \"2:1\"\n\"a\" = \"2:2\"\n", "p.toml:5:"},
        {"[tags]\ndigital = 1\ndigital = 2\n", "p.toml:3:"},
        {"[tags\n", "p.toml:1:"},
        {"[tags]\nfloat = 4\n[names]\n\"2:1\" = \"2:1\"\n",
         "p.toml:4: tag name '2:1' reads as a tag reference"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        kx::PlatformFile f;
        std::string error;
        EXPECT_FALSE(kx::ParsePlatformText(c.text, "p.toml", &f, &error));
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test; the rest of the message is free to change.
        EXPECT_EQ(error.rfind(c.expect, 0), 0u) << error;
    }
    // The restart policy of a task: given, or "no" and required.
    {
        kx::PlatformFile f;
        std::string error;
        ASSERT_TRUE(kx::ParsePlatformText("[tasks.A]\nrestart = \"on-failure\"\nrequired = false\n[tasks.B]\n", "p.toml",
                                          &f, &error))
            << error;
        ASSERT_EQ(f.tasks.size(), 2u);
        EXPECT_EQ(f.tasks[0].restart, "on-failure");
        EXPECT_FALSE(f.tasks[0].required);
        EXPECT_EQ(f.tasks[1].restart, "no");
        EXPECT_TRUE(f.tasks[1].required);
    }
    // 128 characters are one more than allowed. The file is refused here, not shortened, so the
    // text always fits the 127 characters that rt_get_options hands out.
    std::string long_options = "[tasks.T]\noptions = \"" + std::string(128, 'o') + "\"\n";
    kx::PlatformFile f;
    std::string error;
    EXPECT_FALSE(kx::ParsePlatformText(long_options, "p.toml", &f, &error));
    EXPECT_EQ(error, "p.toml:2: tasks.T.options is longer than 127 characters");
}

constexpr const char* kValuesHead = R"([tags]
digital = 4
analog = 4
float = 4
message = 4
long = 4
mailbox = 2
[names]
"pen" = "1:2"
)";

TEST(PlatformFile, ValuesInEachTagsOwnForm) {
    const std::string text = std::string(kValuesHead) + R"([values]
"0:1" = true
"pen" = -7
"2:0" = 12
"2:1" = 2.5
"3:3" = "hello"
"4:0" = 2147483647
)";
    kx::PlatformFile f;
    std::string error;
    ASSERT_TRUE(kx::ParsePlatformText(text, "p.toml", &f, &error)) << error;
    ASSERT_EQ(f.values.size(), 6u);
    // A digital tag takes true and keeps it as the integer 1.
    EXPECT_EQ(f.values[0].integer, 1);
    // The entry was written as "pen"; the parser has already replaced the name by the tag 1:2.
    EXPECT_EQ(f.values[1].tag.type, KX_ANALOG);
    EXPECT_EQ(f.values[1].tag.index, 2);
    EXPECT_EQ(f.values[1].line, 12);
    EXPECT_EQ(f.values[1].column, 1);
    unsigned char area[24];
    int16_t i16 = 0;
    // The area gets the value in the form of its tag type, and the result is the number of bytes
    // used: 2 for analog, 8 for float, 12 for message and 4 for long. Values are copied out with
    // memcpy because the area is a plain byte array.
    ASSERT_EQ(kx::PlatformValueArea(f.values[1], area), 2);
    std::memcpy(&i16, area, 2);
    EXPECT_EQ(i16, -7);
    double d = 0;
    // The file says 12, an integer, but the tag is a float, so the area has to hold the double
    // 12.0.
    ASSERT_EQ(kx::PlatformValueArea(f.values[2], area), 8);
    std::memcpy(&d, area, 8);
    EXPECT_EQ(d, 12.0);
    EXPECT_EQ(f.values[3].real, 2.5);
    // A message area holds a record and not the characters: an 8-byte pointer to the text followed
    // by two 16-bit fields, 12 bytes together.
    ASSERT_EQ(kx::PlatformValueArea(f.values[4], area), 12);
    const char* text_ptr = nullptr;
    std::memcpy(&text_ptr, area, 8);
    EXPECT_STREQ(text_ptr, "hello");
    int32_t i32 = 0;
    ASSERT_EQ(kx::PlatformValueArea(f.values[5], area), 4);
    std::memcpy(&i32, area, 4);
    EXPECT_EQ(i32, 2147483647);
}

TEST(PlatformFile, ValuesThatDoNotSuitTheirTagAreRefused) {
    struct Case {
        const char* values;
        const char* expect;  // the whole message
    };
    constexpr Case cases[] = {
        {"\"1:0\" = 32768\n", "p.toml:11: values.\"1:0\" must be an integer -32768 .. 32767 (tag 1:0 is analog)"},
        {"\"1:0\" = 1.5\n", "p.toml:11: values.\"1:0\" must be an integer -32768 .. 32767 (tag 1:0 is analog)"},
        {"\"1:0\" = true\n", "p.toml:11: values.\"1:0\" must be an integer -32768 .. 32767 (tag 1:0 is analog)"},
        {"\"4:0\" = 2147483648\n",
         "p.toml:11: values.\"4:0\" must be an integer -2147483648 .. 2147483647 (tag 4:0 is long)"},
        {"\"2:0\" = \"1\"\n", "p.toml:11: values.\"2:0\" must be a number (tag 2:0 is float)"},
        {"\"3:0\" = 1\n", "p.toml:11: values.\"3:0\" must be a text (tag 3:0 is message)"},
        {"\"5:0\" = 1\n", "p.toml:11: values.\"5:0\": tag 5:0 is a mailbox, which holds messages, not a value"},
        {"\"1:4\" = 1\n", "p.toml:11: values.\"1:4\": tag 1:4 is beyond the tag counts of [tags]"},
        {"\"pump\" = 1\n", "p.toml:11: values.\"pump\": not a tag reference \"TYPE:INDEX\" nor a name of [names]"},
        {"\"1:2\" = 1\n\"pen\" = 2\n", "p.toml:12: values.\"pen\": tag 1:2 has a value already (line 11)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values);
        kx::PlatformFile f;
        std::string error;
        EXPECT_FALSE(kx::ParsePlatformText(std::string(kValuesHead) + "[values]\n" + c.values, "p.toml", &f, &error));
        EXPECT_EQ(error, c.expect);
    }
    kx::PlatformFile f;
    std::string error;
    // One byte over the limit of 255. A start value that long is refused, whereas rt_write
    // shortens a text to 255 characters.
    EXPECT_FALSE(kx::ParsePlatformText(std::string(kValuesHead) + "[values]\n\"3:0\" = \"" + std::string(256, 'x') + "\"\n",
                                       "p.toml", &f, &error));
    EXPECT_EQ(error, "p.toml:11: values.\"3:0\" is longer than 255 bytes");
}

TEST(PlatformFile, DaemonStartsTagsWithTheirValuesAndMarksNothingChanged) {
    DaemonProcess d;
    ASSERT_TRUE(d.Start(std::string(kValuesHead) + R"([values]
"pen" = 3
"2:1" = 2.5
"3:0" = "ready"
"4:3" = -100000
)")) << d.log();
    // Leads the client library to this daemon's socket; it has to be set before the registration
    // below makes contact.
    setenv("KXKERNEL_SOCKET", d.socket_path().c_str(), 1);
    ASSERT_EQ(kx_client_reset(), 0);
    const int16_t id = rt_register("VALTEST", "test", "", "", "");
    ASSERT_GE(id, 0);
    const TagRef tags[4] = {{1, 2}, {2, 1}, {3, 0}, {4, 3}};
    // Mirrors the packed value array for the four tags in their order: pen at 0, real at 2, the
    // message record at 10 and wide at 22. Without the packed attribute the compiler would insert
    // padding and the fields would be read from the wrong places.
    struct Values {
        int16_t pen;
        double real;
        char* text;
        uint16_t size;
        uint16_t length;
        int32_t wide;
    } __attribute__((packed)) values{};
    char buffer[64] = {};
    // The read needs the buffer and its size beforehand, since it copies the message text to where
    // the record points.
    values.text = buffer;
    values.size = sizeof buffer;
    ASSERT_EQ(rt_read(id, tags, 4, &values), 0);
    EXPECT_EQ(values.pen, 3);
    EXPECT_EQ(values.real, 2.5);
    EXPECT_STREQ(buffer, "ready");
    EXPECT_EQ(values.wide, -100000);
    uint32_t index = 0;
    unsigned char area[24];
    EXPECT_NE(rt_change_read(id, tags, 4, &index, area), 0) << "a value at start is no change";
    rt_exit(id);
    kx_client_reset();
    EXPECT_EQ(d.Stop(), 0) << d.log();
}

TEST(PlatformFile, TagReferenceText) {
    struct Case {
        const char* text;
        bool ok;
        uint16_t type, index;
    };
    // Parsing looks at the form and the fixed limits, not at the tag counts of a file. Types end
    // at 5 and indexes at 65534. Spaces, signs, missing halves and a third part are refused, while
    // leading zeros are accepted, so "01:002" reads as 1:2.
    constexpr Case cases[] = {
        {"0:0", true, 0, 0},      {"5:65534", true, 5, 65534}, {"6:0", false, 0, 0},
        {"1:65535", false, 0, 0}, {"1:", false, 0, 0},         {":1", false, 0, 0},
        {"1:2:3", false, 0, 0},   {" 1:2", false, 0, 0},       {"1:+2", false, 0, 0},
        {"01:002", true, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TagRef t{};
        EXPECT_EQ(kx::ParseTagRef(c.text, &t), c.ok);
        if (c.ok) {
            EXPECT_EQ(t.type, c.type);
            EXPECT_EQ(t.index, c.index);
        }
    }
    EXPECT_EQ(kx::TagRefText(TagRef{3, 200}), "3:200");
}

TEST(PlatformFile, DaemonRefusesABadFileNamingTheLine) {
    DaemonProcess d;
    EXPECT_FALSE(d.Start("[tags]\ndigital = 4\nbogus = 1\n"));
    EXPECT_NE(d.log().find("platform.toml:3: unknown key 'bogus' in [tags]"), std::string::npos)
        << d.log();
    struct stat st {};
    EXPECT_NE(stat(d.socket_path().c_str(), &st), 0) << "no socket for a refused file";
}

}  // namespace
}  // namespace kxtest
