// kxmqtt's parts without a broker: the [mqtt] section's checks, the payload
// codec's array layouts and bounds, and the host's rules for retained data.
// test-link: kxmqtt_core
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "kxmqtt_fixture.h"
#include "sparkplug_host.h"

namespace mqtt_test {
namespace {

using namespace kxmqtt;

const std::string kHead = std::string(kTags) + "[names]\n\"pump.flow\" = \"2:10\"\n";

// The text goes to ParseMqttConfig directly and no platform.toml is written. Its path still
// matters: the relative password_file is looked up in that folder.
TEST(KxmqttConfig, ReadsEveryEntry) {
    TempDir dir{"kxmqtt-"};
    // The file ends in a newline and the password expected below does not, so the parser has to
    // strip it.
    platform_test::WriteFile(dir / "secret", "s3cret\n");
    MqttConfig c;
    std::string error;
    ASSERT_TRUE(ParseMqttConfig(kHead + R"([mqtt]
broker = "mqtts://broker.local"
client_id = "charts"
host_id = "h1"
link_status_tag = "0:1"
username = "charts"
password_file = "secret"
[[mqtt.sparkplug]]
group = "G"
node = "N"
metrics = { "A" = "pump.flow", "B" = { tag = "2:100", length = 5 }, "C" = "2:2040" }
[[mqtt.window]]
x = "2:10"
y = "2:11"
x_array = "2:1000"
y_array = "2:1300"
count = "1:60"
length = 200
trigger = "0:50"
every = "250ms"
[[mqtt.publish]]
group = "G"
node = "Charts"
tags = { "S" = "4:10" }
writable = ["S"]
)", dir / "platform.toml", &c, &error)) << error;
    EXPECT_TRUE(c.tls);
    EXPECT_EQ(c.host, "broker.local");
    // The broker address names no port, so 8883 has to follow from the mqtts scheme, as tls does.
    EXPECT_EQ(c.port, 8883);
    EXPECT_EQ(c.password, "s3cret");
    ASSERT_EQ(c.sparkplug.size(), 1u);
    ASSERT_EQ(c.sparkplug[0].metrics.size(), 3u);
    // "pump.flow" is no tag number. It resolves through the [names] table in kHead to 2:10, hence
    // index 10.
    EXPECT_EQ(c.sparkplug[0].metrics[0].tags.first.index, 10);
    EXPECT_EQ(c.sparkplug[0].metrics[1].tags.count, 5u);
    // Without a length the range runs to the last float tag. That is 2:2047, as 2:2048 is refused
    // in FaultsNameTheLine, so 2048 - 2040 leaves 8 tags.
    EXPECT_EQ(c.sparkplug[0].metrics[2].tags.count, 8u) << "up to the end of the float tags";
    EXPECT_EQ(c.windows[0].every_ms, 250u);
    EXPECT_TRUE(c.publish[0].metrics[0].writable);
}

// Runs one faulty text per case and checks the line and the start of the message. A missing key is
// reported at the line of its section, a bad value at the line of its own key.
TEST(KxmqttConfig, FaultsNameTheLine) {
    // Set so that the password_env case finds its variable and gets as far as the missing
    // username. The case with KXMQTT_NO_SUCH_VARIABLE covers the failed lookup.
    setenv("KXMQTT_TEST_PASSWORD", "pw", 1);
    struct Case {
        const char* mqtt;
        const char* expect;  // after "p.toml:"
    };
    // Ranges are tested on both sides of the limit: 2:2048 is refused, while 2:2047 passes and the
    // text then fails on the missing host_id. With a length the last tag counts: 2:2040 with 9
    // tags would end at 2048. Lines count from kHead: [mqtt] is 10, broker 11, so a section right
    // after them is 12 and its first key 13.
    const Case cases[] = {
        {"[mqtt]\n", "10: [mqtt] needs broker"},
        {"[mqtt]\nbroker = \"tcp://x\"\n", "11: mqtt.broker \"tcp://x\" must start with mqtt://"},
        {"[mqtt]\nbroker = \"mqtt://x:99999\"\n", "11: mqtt.broker \"mqtt://x:99999\" has no valid port"},
        {"[mqtt]\nbroker = \"mqtt://x\"\nbogus = 1\n", "12: unknown key 'bogus' in [mqtt]"},
        {"[mqtt]\nbroker = \"mqtt://x\"\npassword = \"pw\"\n", "12: mqtt.password: a password is not kept"},
        {"[mqtt]\nbroker = \"mqtt://x\"\npassword_env = \"KXMQTT_TEST_PASSWORD\"\n", "10: [mqtt] has a password but no username"},
        {"[mqtt]\nbroker = \"mqtt://x\"\npassword_env = \"KXMQTT_NO_SUCH_VARIABLE\"\nusername = \"u\"\n", "12: mqtt.password_env: the environment has no variable"},
        {"[mqtt]\nbroker = \"mqtt://x\"\nca = \"ca.pem\"\n", "12: mqtt.ca "},
        {"[mqtt]\nbroker = \"mqtt://x\"\nlink_status_tag = \"2:1\"\n", "12: mqtt.link_status_tag 2:1 must be a digital, analog or long tag"},
        {"[mqtt]\nbroker = \"mqtt://x\"\n[[mqtt.sparkplug]]\ngroup = \"G\"\nnode = \"N\"\nmetrics = { \"A\" = \"2:2048\" }\n", "15: mqtt.sparkplug.metrics.\"A\" 2:2048 is beyond"},
        {"[mqtt]\nbroker = \"mqtt://x\"\n[[mqtt.sparkplug]]\ngroup = \"G\"\nnode = \"N\"\nmetrics = { \"A\" = \"2:2047\" }\n", "10: [mqtt] needs host_id"},
        {"[mqtt]\nbroker = \"mqtt://x\"\nhost_id = \"h\"\n[[mqtt.sparkplug]]\ngroup = \"G/H\"\nnode = \"N\"\n", "13: [[mqtt.sparkplug]] group and node must not hold"},
        {"[mqtt]\nbroker = \"mqtt://x\"\nhost_id = \"h\"\n[[mqtt.sparkplug]]\ngroup = \"G\"\nnode = \"N\"\nmetrics = { \"A\" = { tag = \"2:2040\", length = 9 } }\n", "16: mqtt.sparkplug.metrics.\"A\".tag 2:2040 with 9 tags is beyond"},
        {"[mqtt]\nbroker = \"mqtt://x\"\n[[mqtt.json]]\ntopic = \"a/b+/c\"\ntag = \"2:1\"\n", "13: mqtt.json.topic \"a/b+/c\": + and # stand for whole levels"},
        {"[mqtt]\nbroker = \"mqtt://x\"\n[[mqtt.json]]\ntopic = \"a/#/c\"\ntag = \"2:1\"\n", "13: mqtt.json.topic"},
        {"[mqtt]\nbroker = \"mqtt://x\"\n[[mqtt.json]]\ntopic = \"a\"\nvalue = \"v\"\ntag = \"2:1\"\n", "14: mqtt.json.value \"v\" is not a JSON pointer"},
        {"[mqtt]\nbroker = \"mqtt://x\"\n[[mqtt.json]]\ntopic = \"a\"\ntag = \"5:1\"\n", "14: mqtt.json.tag 5:1 must be a digital, analog, float, message or long tag"},
        {"[mqtt]\nbroker = \"mqtt://x\"\n[[mqtt.window]]\nx = \"2:1\"\ny = \"2:2\"\nx_array = \"2:1900\"\ny_array = \"2:1\"\ncount = \"1:1\"\nlength = 200\ntrigger = \"0:1\"\n", "15: mqtt.window.x_array 2:1900 with 200 tags is beyond"},
        {"[mqtt]\nbroker = \"mqtt://x\"\n[[mqtt.window]]\nx = \"2:1\"\ny = \"2:2\"\nx_array = \"2:100\"\ny_array = \"2:1\"\ncount = \"4:1\"\nlength = 20\ntrigger = \"0:1\"\n", "17: mqtt.window.count 4:1 must be an analog tag"},
        {"[mqtt]\nbroker = \"mqtt://x\"\n[[mqtt.window]]\nx = \"2:1\"\ny = \"2:2\"\nlength = 20\nevery = \"fast\"\n", "16: mqtt.window.every \"fast\" must be a time"},
        {"[mqtt]\nbroker = \"mqtt://x\"\n[[mqtt.window]]\nx = \"2:1\"\nlength = 20\n", "12: [[mqtt.window]] needs x, y"},
        {"[mqtt]\nbroker = \"mqtt://x\"\n[[mqtt.publish]]\ngroup = \"G\"\nnode = \"C\"\ntags = { \"S\" = \"4:1\" }\nwritable = [\"T\"]\n", "16: mqtt.publish.writable: \"T\" is not one of its tags"},
        {"[mqtt]\nbroker = \"mqtt://x\"\n[[mqtt.publish]]\ngroup = \"G\"\nnode = \"C\"\ntags = { \"bdSeq\" = \"4:1\" }\n", "15: metric name \"bdSeq\" is reserved"},
        {"[mqtt]\nbroker = \"mqtt://x\"\n[mqtt.json]\ntopic = \"a\"\n", "12: mqtt.json must be written [[mqtt.json]]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mqtt);
        MqttConfig config;
        std::string error;
        EXPECT_FALSE(ParseMqttConfig(kHead + c.mqtt, "p.toml", &config, &error));
        // rfind from position 0 matches only at the start, so the expected text is a prefix and
        // the rest of a message may be reworded freely.
        EXPECT_EQ(error.rfind(std::string("p.toml:") + c.expect, 0), 0u) << error;
        // Looks for the password with its closing quote, the form it would have if a message
        // quoted the value as the broker messages do.
        EXPECT_EQ(error.find("pw\""), std::string::npos) << "no secret in messages";
    }
}

TEST(KxmqttCodec, ArraysDecodeByTheirLayoutAndStayBounded) {
    // Takes ints so that values above 127 can be listed without a narrowing error. push_back also
    // keeps zero bytes, at which a plain C string would end.
    auto bytes = [](std::initializer_list<int> b) {
        std::string s;
        for (int v : b) s.push_back(static_cast<char>(v));
        return s;
    };
    struct Case {
        uint32_t type;
        std::string data;
        std::vector<double> numbers;  // expected; empty with ok false: refused
        bool ok;
    };
    // Numbers are little-endian: 00 80 is 0x8000, so -32768 as INT16 and 32768 as UINT16. Booleans
    // start with a four-byte count, then hold bits from the highest down: count 3 and 0xa0 (1010
    // 0000) give 1, 0, 1. Refused are a count of 9 with a single byte of bits, three bytes for
    // two-byte numbers, and one element more than kMaxArray.
    const Case cases[] = {
        {SP_INT8_ARRAY, bytes({0xff, 0x7f}), {-1, 127}, true},
        {SP_UINT8_ARRAY, bytes({0xff}), {255}, true},
        {SP_INT16_ARRAY, bytes({0x00, 0x80, 0x01, 0x00}), {-32768, 1}, true},
        {SP_UINT16_ARRAY, bytes({0x00, 0x80}), {32768}, true},
        {SP_INT32_ARRAY, bytes({0xfe, 0xff, 0xff, 0xff}), {-2}, true},
        {SP_UINT32_ARRAY, bytes({0xfe, 0xff, 0xff, 0xff}), {4294967294.0}, true},
        {SP_INT64_ARRAY, bytes({0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), {-3}, true},
        {SP_FLOAT_ARRAY, bytes({0x00, 0x00, 0xc0, 0x3f}), {1.5}, true},
        {SP_DOUBLE_ARRAY, bytes({0, 0, 0, 0, 0, 0, 0x04, 0x40}), {2.5}, true},
        {SP_BOOLEAN_ARRAY, bytes({3, 0, 0, 0, 0xa0}), {1, 0, 1}, true},
        {SP_BOOLEAN_ARRAY, bytes({9, 0, 0, 0, 0xff}), {}, false},
        {SP_INT16_ARRAY, bytes({1, 2, 3}), {}, false},
        {SP_DOUBLE_ARRAY, std::string(8 * (kMaxArray + 1), '\0'), {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(DataTypeName(c.type));
        SpMetric m;
        m.field = SpField::kBytes;
        m.bytes = c.data;
        SpValue v;
        std::string error;
        // The type is passed beside the metric, whose own datatype stays unset here. For a refused
        // case only the return value counts; the content of v is not looked at.
        EXPECT_EQ(ReadMetricValue(m, c.type, &v, &error), c.ok) << error;
        if (c.ok) {
            // Exact comparison of doubles works because each expected value, 1.5 and 2.5 included,
            // has an exact binary form.
            EXPECT_EQ(v.numbers, c.numbers);
        }
    }
    SpMetric strings;
    strings.field = SpField::kBytes;
    // The explicit length keeps the zero bytes, which end each string of the array: five bytes
    // make "ab" and "c". Without it the std::string would stop after "ab".
    strings.bytes = std::string("ab\0c\0", 5);
    SpValue v;
    std::string error;
    ASSERT_TRUE(ReadMetricValue(strings, SP_STRING_ARRAY, &v, &error)) << error;
    EXPECT_EQ(v.texts, (std::vector<std::string>{"ab", "c"}));
    // The bytes ff and fe occur in no valid UTF-8 text, so the second string spoils the whole
    // array although the first one is fine.
    strings.bytes = std::string("ab\0\xff\xfe\0", 6);
    EXPECT_FALSE(ReadMetricValue(strings, SP_STRING_ARRAY, &v, &error)) << "not UTF-8";

    // Encoding and decoding keep every field.
    const std::string wire = Payload(17, {Metric("a", 3, SP_INT16, -5), DoubleArray("b", 4, {1, 2})}, 1234);
    SpPayload p;
    ASSERT_TRUE(DecodePayload(wire.data(), wire.size(), &p, &error)) << error;
    EXPECT_EQ(p.seq, 17u);
    EXPECT_EQ(p.timestamp, 1234u);
    ASSERT_EQ(p.metrics.size(), 2u);
    // Reads with the datatype that came over the wire, so the type has to survive as well as the
    // sign of -5.
    ASSERT_TRUE(ReadMetricValue(p.metrics[0], p.metrics[0].datatype, &v, &error));
    EXPECT_EQ(v.number, -5);
    EXPECT_EQ(p.metrics[1].alias, 4u);
}

// Feeds one node a birth and then data messages in a fixed order. The node state is carried from
// case to case, so reordering the cases changes what they prove.
TEST(KxmqttHost, RetainedDataApplyOnlyWhenNewerThanBirthAndLastValue) {
    SparkplugNodeConfig config;
    config.group = "G";
    config.node = "N";
    SparkplugMetricMap flow, list;
    flow.name = "Flow";
    flow.tags = {TagRef{2, 10}, 1};
    list.name = "Names";
    list.tags = {TagRef{3, 0}, 2};
    config.metrics = {flow, list};
    NodeState node;
    NodeInit(&node, config);
    // Encoded bytes go through DecodePayload first, so the host sees what it would get from the
    // wire. NodeHandle changes the shared node, while the output is new for each call and counts
    // the updates of that message alone.
    auto handle = [&](const char* type, const std::string& wire, bool retained) {
        SpPayload p;
        std::string error;
        EXPECT_TRUE(DecodePayload(wire.data(), wire.size(), &p, &error)) << error;
        HostOutput out;
        NodeHandle(&node, SpTopic{"G", type, "N", ""}, p, retained, 0, &out);
        return out;
    };
    // Built by hand to carry three strings for a metric that maps to two tags, 3:0 and 3:1. The
    // third has no tag to go to.
    SpMetric names;
    names.has_name = true;
    names.name = "Names";
    names.has_alias = true;
    names.alias = 2;
    names.has_datatype = true;
    names.datatype = SP_STRING_ARRAY;
    names.field = SpField::kBytes;
    names.bytes = std::string("a\0b\0c\0", 6);
    // Sequence number 0 and timestamp 1000 are the base for the cases below, and alias 1 is tied
    // to "Flow" here.
    HostOutput birth = handle("NBIRTH", Payload(0, {Metric("Flow", 1, SP_DOUBLE, 1), names}, 1000), false);
    ASSERT_EQ(birth.updates.size(), 3u) << "flow and the two names that fit";
    // Updates come in the order of the metrics: the flow first, then "a" and "b".
    EXPECT_EQ(birth.updates[2].text, "b");
    EXPECT_EQ(birth.dropped, 1) << "the third name is cut";

    struct Case {
        const char* what;
        uint64_t timestamp;
        bool retained;
        bool applied;
    };
    // The birth is at 1000. The message at 2000 is applied and becomes the last value, which is
    // why 1500 is refused after it although it is newer than the birth. Placed before 2000, the
    // 1500 case would test something else.
    const Case cases[] = {
        {"retained, older than the birth", 900, true, false},
        {"retained, as old as the birth", 1000, true, false},
        {"live, older timestamp: sequence order rules", 950, false, true},
        {"retained, newer than birth and last value", 2000, true, true},
        {"retained, older than the last value", 1500, true, false},
    };
    uint64_t seq = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The metric has no name, so the host finds "Flow" by the alias from the birth. Live
        // messages count on from the birth's 0, while retained ones carry 0 again: checked against
        // the sequence, that repeat would count as a gap and ask for a rebirth.
        HostOutput out = handle("NDATA", Payload(c.retained ? 0 : ++seq, {Metric("", 1, SP_DOUBLE, 5)}, c.timestamp),
                                c.retained);
        EXPECT_EQ(out.updates.size(), c.applied ? 1u : 0u);
        EXPECT_FALSE(out.rebirth) << "retained data take no part in the sequence";
    }
}

}  // namespace
}  // namespace mqtt_test
