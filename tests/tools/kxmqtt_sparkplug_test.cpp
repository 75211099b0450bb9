// kxmqtt as a Sparkplug B host against a real mosquitto: births, data by
// alias, arrays, device metrics, STATE, sequence gaps, deaths, bad payloads.
// test-link: kxmqtt_core
#include <random>

#include "kxmqtt_fixture.h"

namespace mqtt_test {
namespace {

using namespace kxmqtt;

// A reference is type and index: 0 digital, 1 analog, 2 float, 3 message, 4 long. They must agree
// with the mapping in Config. The counters are a block that starts at counters_tag, 4:0, so
// dropped, clamped and rebirth counts are found at offsets 0, 1 and 3.
constexpr TagRef kLink{0, 1}, kFlow{2, 10}, kHead{2, 11}, kProfile{2, 100}, kSpeed{1, 5},
    kValve{0, 5}, kLabel{3, 2}, kDevTemp{2, 20}, kDropped{4, 0}, kClamped{4, 1},
    kRebirths{4, 3};
const std::string kBirth = "spBv1.0/Plant1/NBIRTH/Gateway7";
const std::string kData = "spBv1.0/Plant1/NDATA/Gateway7";
const std::string kDeath = "spBv1.0/Plant1/NDEATH/Gateway7";
const std::string kCommand = "spBv1.0/Plant1/NCMD/Gateway7";

// The profile owns the 50 tags 2:100 to 2:149, with its element count in 1:7 and a trigger in 0:7.
// A device's metric is mapped as device name, slash, metric name: Dev1/Temp.
std::string Config(int port) {
    return std::string(kTags) + R"([mqtt]
broker = "mqtt://127.0.0.1:)" + std::to_string(port) + R"("
client_id = "charts-test"
host_id = "charts1"
link_status_tag = "0:1"
counters_tag = "4:0"
[[mqtt.sparkplug]]
group = "Plant1"
node = "Gateway7"
metrics = { "Pump/Flow" = "2:10", "Pump/Head" = "2:11", "Furnace/Profile" = { tag = "2:100", length = 50, count = "1:7", trigger = "0:7" }, "Motor/Speed" = "1:5", "Valve/Open" = "0:5", "Label" = "3:2", "Dev1/Temp" = "2:20" }
)";
}

// The second argument is the alias that later data use in place of the name, so the aliases in the
// tests must match these. Unmapped has no entry in Config; the dropped count of 1 expected later
// shows that it is not counted as a loss.
std::vector<SpMetric> BirthMetrics(uint64_t bd_seq) {
    return {Metric("bdSeq", 0, SP_INT64, static_cast<double>(bd_seq)),
            Metric("Node Control/Rebirth", 0, SP_BOOLEAN, 0),
            Metric("Pump/Flow", 1, SP_DOUBLE, 12.5),
            Metric("Pump/Head", 2, SP_FLOAT, 30.25),
            DoubleArray("Furnace/Profile", 3, {1, 2, 3}),
            Metric("Motor/Speed", 4, SP_INT32, 1500),
            Metric("Valve/Open", 5, SP_BOOLEAN, 1),
            Metric("Unmapped", 6, SP_DOUBLE, 5)};
}

// Runs a broker, the bridge and one edge node's client for every test. Members are destroyed in
// reverse order, so the clients go before the broker and the directory goes last.
class SparkplugHost : public ::testing::Test {
  protected:
    TempDir dir{"kxmqtt-"};
    Broker broker{dir};
    BridgeRun bridge;
    Client edge{"edge-gateway7"};
    uint64_t seq = 0;

    void SetUp() override {
        ASSERT_TRUE(broker.Start()) << broker.output();
        ASSERT_TRUE(edge.Connect(broker.port()));
        // Subscribed before the bridge starts, or its first rebirth request could be missed. That
        // request stays in the count, so tests wait for a second one when they expect another.
        ASSERT_TRUE(edge.Subscribe(kCommand));
        std::string error;
        ASSERT_TRUE(bridge.Start(dir, Config(broker.port()), &error)) << error;
        // On its session the host asks every node for a birth.
        ASSERT_TRUE(edge.WaitMessages(kCommand, 1)) << "no rebirth request";
    }
    void Birth(uint64_t bd_seq = 0) {
        // A birth carries sequence 0 and restarts the count, so the next data message takes 1.
        seq = 0;
        edge.Publish(kBirth, Payload(0, BirthMetrics(bd_seq)));
    }
    // The counter itself keeps growing and the remainder goes on the wire: after 255 comes 256 %
    // 256 = 0.
    void Data(std::vector<SpMetric> metrics) { edge.Publish(kData, Payload(++seq % 256, std::move(metrics))); }
};

TEST_F(SparkplugHost, BirthAndDataByAliasReachTheirTags) {
    Client watcher("watcher");
    ASSERT_TRUE(watcher.Connect(broker.port()));
    ASSERT_TRUE(watcher.Subscribe("spBv1.0/STATE/charts1"));
    ASSERT_TRUE(watcher.WaitMessages("spBv1.0/STATE/charts1", 1));
    const Received state = watcher.Messages("spBv1.0/STATE/charts1").back();
    // The watcher connects after the bridge went online, so it sees the state just because the
    // broker kept it.
    EXPECT_TRUE(state.retained);
    EXPECT_EQ(state.payload.rfind("{\"online\":true,\"timestamp\":", 0), 0u) << state.payload;
    EXPECT_EQ(bridge.Read(kLink), 0) << "stale before the birth";

    Birth();
    // The reads that follow do not wait; they rely on the link turning 1 no earlier than the
    // birth's values are written.
    ASSERT_TRUE(bridge.WaitTag(kLink, 1));
    EXPECT_EQ(bridge.Read(kFlow), 12.5);
    EXPECT_EQ(bridge.Read(kHead), 30.25);
    EXPECT_EQ(bridge.Read(kSpeed), 1500);
    EXPECT_EQ(bridge.Read(kValve), 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bridge.Read({2, static_cast<uint16_t>(100 + i)}), i + 1);
    EXPECT_EQ(bridge.Read({1, 7}), 3) << "the array's count";
    EXPECT_EQ(bridge.Read({0, 7}), 1) << "its trigger";

    // Data by alias only (no names, no data types), as edge nodes send it.
    Data({Metric("", 1, SP_DOUBLE, 14.0), Metric("", 2, SP_FLOAT, 31.5),
          Metric("", 4, SP_INT32, 40000), Metric("", 5, SP_BOOLEAN, 0)});
    ASSERT_TRUE(bridge.WaitTag(kFlow, 14.0));
    EXPECT_EQ(bridge.Read(kHead), 31.5);
    // 40000 does not fit a 16-bit analog tag and is held at its upper limit. The counter is polled
    // below, as it may be written after the tags.
    EXPECT_EQ(bridge.Read(kSpeed), 32767) << "clamped into the analog tag";
    EXPECT_EQ(bridge.Read(kValve), 0);
    EXPECT_TRUE(WaitUntil([&] { return bridge.Read(kClamped) == 1; }));

    // An array beyond the 50 tags given to it: the first 50 are written.
    std::vector<double> profile(60);
    for (int i = 0; i < 60; ++i) profile[i] = 100 + i;
    // A mark in the first tag behind the profile's range shows whether the write runs over.
    // Element i is 100 + i, so the last one written, number 49, puts 149 into tag 2:149.
    bridge.Write({2, 150}, -1);
    Data({DoubleArray("", 3, profile)});
    ASSERT_TRUE(bridge.WaitTag({2, 149}, 149));
    EXPECT_EQ(bridge.Read(kProfile), 100);
    EXPECT_EQ(bridge.Read({2, 150}), -1) << "beyond the metric's tags";
    EXPECT_EQ(bridge.Read({1, 7}), 50);
    // Ten values are cut, yet the counter rises by one: it counts the metric and not its elements.
    EXPECT_TRUE(WaitUntil([&] { return bridge.Read(kDropped) == 1; }));

    // Device metrics: DBIRTH and DDATA share the node's sequence.
    SpMetric temp = Metric("Temp", 10, SP_DOUBLE, 800);
    // Two data messages went before, so the device's birth, data and death take 3, 4 and 5. Were
    // they left out of the node's sequence, a gap would show as a second rebirth in the count
    // below.
    edge.Publish("spBv1.0/Plant1/DBIRTH/Gateway7/Dev1", Payload(++seq, {temp}));
    ASSERT_TRUE(bridge.WaitTag(kDevTemp, 800));
    edge.Publish("spBv1.0/Plant1/DDATA/Gateway7/Dev1", Payload(++seq, {Metric("", 10, SP_DOUBLE, 812)}));
    ASSERT_TRUE(bridge.WaitTag(kDevTemp, 812));
    EXPECT_EQ(bridge.Read(kLink), 1);
    edge.Publish("spBv1.0/Plant1/DDEATH/Gateway7/Dev1", Payload(++seq, {}));
    EXPECT_TRUE(bridge.WaitTag(kLink, 0)) << "a dead device makes the link stale";
    EXPECT_EQ(bridge.Read(kRebirths), 1) << "only the one of the session start";
    EXPECT_EQ(bridge.Stop(), 0);
    EXPECT_EQ(bridge.Read(kLink), 0);
}

TEST_F(SparkplugHost, SequenceGapAsksForRebirthAndDeathMakesStale) {
    Birth(3);
    ASSERT_TRUE(bridge.WaitTag(kLink, 1));
    Data({Metric("", 1, SP_DOUBLE, 1)});
    ASSERT_TRUE(bridge.WaitTag(kFlow, 1));
    ++seq;  // one message lost
    Data({Metric("", 1, SP_DOUBLE, 2)});
    // The birth was 0 and the data 1; skipping 2 makes the next message 3.
    ASSERT_TRUE(edge.WaitMessages(kCommand, 2)) << "no rebirth request after the gap";
    SpPayload request;
    std::string error;
    const std::string bytes = edge.Messages(kCommand).back().payload;
    ASSERT_TRUE(DecodePayload(bytes.data(), bytes.size(), &request, &error)) << error;
    ASSERT_EQ(request.metrics.size(), 1u);
    EXPECT_EQ(request.metrics[0].name, "Node Control/Rebirth");
    EXPECT_EQ(request.metrics[0].integer, 1u);
    EXPECT_EQ(bridge.Read(kFlow), 2) << "the data itself still applies";

    // The sequence wraps from 255 to 0 without a gap.
    Birth(3);
    // Waiting for the birth's own value makes sure the new sequence has begun before the flood of
    // data.
    ASSERT_TRUE(bridge.WaitTag(kFlow, 12.5));
    // 258 messages run through 255, 0, 1 and 2, so the wrap is crossed and followed by ordinary
    // steps. The last value is 1000 + 258 = 1258.
    for (int i = 1; i <= 258; ++i) Data({Metric("", 1, SP_DOUBLE, 1000.0 + i)});
    ASSERT_TRUE(bridge.WaitTag(kFlow, 1258));
    EXPECT_EQ(edge.Messages(kCommand).size(), 2u) << "a wrap is no gap";

    // A death of an older session is ignored; the current one's is not.
    edge.Publish(kDeath, Payload(0, {Metric("bdSeq", 0, SP_INT64, 2)}));
    // Nothing happens when a death is ignored, so there is no change to wait for and a fixed pause
    // has to do.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(bridge.Read(kLink), 1);
    edge.Publish(kDeath, Payload(0, {Metric("bdSeq", 0, SP_INT64, 3)}));
    EXPECT_TRUE(bridge.WaitTag(kLink, 0));
    // Data after the death waits for a new birth (and asks for it).
    Data({Metric("", 1, SP_DOUBLE, 5)});
    ASSERT_TRUE(edge.WaitMessages(kCommand, 3));
    EXPECT_EQ(bridge.Read(kFlow), 1258);
    Birth(4);
    EXPECT_TRUE(bridge.WaitTag(kLink, 1));
}

TEST_F(SparkplugHost, WillOfALostNodeMakesStale) {
    Client node("edge-will");
    // The will is part of the connect request, so it has to be set before Connect. Its bdSeq must
    // equal the birth's 7, or the host would take the death for one of an older session.
    node.Will(kDeath, Payload(0, {Metric("bdSeq", 0, SP_INT64, 7)}));
    ASSERT_TRUE(node.Connect(broker.port()));
    node.Publish(kBirth, Payload(0, BirthMetrics(7)));
    ASSERT_TRUE(bridge.WaitTag(kLink, 1));
    // The connection has to end without an MQTT disconnect, since a broker discards the will after
    // an orderly one.
    node.Drop();
    EXPECT_TRUE(bridge.WaitTag(kLink, 0, 10s));
}

TEST_F(SparkplugHost, BadPayloadsAreDroppedAndCounted) {
    Birth();
    ASSERT_TRUE(bridge.WaitTag(kLink, 1));
    const std::string good = Payload(1, {Metric("", 1, SP_DOUBLE, 99)});
    std::mt19937 random(7);
    std::string noise(64, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    SpPayload probe;
    std::string error;
    // The seed is fixed, so the noise is the same on each run. Random bytes can happen to form a
    // valid message, hence the check that these do not.
    ASSERT_FALSE(DecodePayload(noise.data(), noise.size(), &probe, &error));
    SpMetric text = Metric("", 1, SP_DOUBLE, 0);
    text.field = SpField::kString;
    text.bytes = "fast";

    struct Case {
        const char* what;
        std::string payload;
        bool consumes_seq;  // decodes and carries the next sequence number
    };
    // Some payloads are left empty here because they need the sequence number current at their
    // turn and are built in the loop. The first two cannot be decoded, so they do not advance the
    // counter.
    const Case cases[] = {
        {"truncated", good.substr(0, good.size() - 3), false},
        {"random bytes", noise, false},
        {"empty", "", true},  // an empty payload is a valid one without seq: a gap
        {"unknown alias", "", true},
        {"type change without birth", "", true},
        {"text where a double was born", "", true},
        {"bool array of more bits than bytes", "", true},
    };
    int64_t dropped = bridge.Read(kDropped);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string payload = c.payload;
        const std::string what = c.what;
        if (what == "unknown alias") payload = Payload(++seq, {Metric("", 77, SP_DOUBLE, 5)});
        if (what == "type change without birth") {
            SpMetric m = Metric("", 1, SP_INT32, 5);
            // Data normally come without a type and use the one from the birth. Setting the flag
            // puts INT32 on the wire for an alias born as a double.
            m.has_datatype = true;
            payload = Payload(++seq, {m});
        }
        if (what == "text where a double was born") payload = Payload(++seq, {text});
        if (what == "bool array of more bits than bytes") {
            SpMetric m = Metric("", 5, SP_BOOLEAN, 0);
            m.field = SpField::kBytes;
            // The first four bytes announce 255 bits, but one byte follows, which holds 8.
            m.bytes = std::string("\xff\x00\x00\x00\x01", 5);
            payload = Payload(++seq, {m});
        }
        if (what == "empty") {
            edge.Publish(kData, "");
            // Resynchronise: a new birth.
            ASSERT_TRUE(WaitUntil([&] { return bridge.Read(kRebirths) >= 2; }));
            Birth();
            ASSERT_TRUE(bridge.WaitTag(kFlow, 12.5));
            continue;
        }
        edge.Publish(kData, payload);
        ASSERT_TRUE(WaitUntil([&] { return bridge.Read(kDropped) > dropped; })) << "not counted";
        // The baseline moves on with each case, so each bad message has to raise the counter
        // itself. The flow tag must still hold the birth's 12.5.
        dropped = bridge.Read(kDropped);
        EXPECT_EQ(bridge.Read(kFlow), 12.5);
    }
    // The bridge goes on serving.
    Data({Metric("", 1, SP_DOUBLE, 42)});
    EXPECT_TRUE(bridge.WaitTag(kFlow, 42));
    EXPECT_EQ(bridge.Stop(), 0);
}

}  // namespace
}  // namespace mqtt_test
