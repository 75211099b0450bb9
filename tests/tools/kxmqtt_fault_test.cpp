// kxmqtt when the broker goes away: reconnect, subscriptions and STATE
// again, stale then live; retained data the broker keeps never goes over
// newer values.
// test-link: kxmqtt_core
#include "kxmqtt_fixture.h"

namespace mqtt_test {
namespace {

using namespace kxmqtt;

constexpr TagRef kLink{0, 1}, kFlow{2, 10}, kTemperature{2, 200};

TEST(KxmqttFaults, BrokerRestartReconnectsAndRetainedDataNeverGoesOverNewer) {
    TempDir dir{"kxmqtt-"};
    Broker broker{dir};
    ASSERT_TRUE(broker.Start());
    // An edge node that answers every rebirth request with a birth.
    std::atomic<double> flow{1};
    std::atomic<uint64_t> sequence{0};
    const std::string command = "spBv1.0/Plant1/NCMD/Gateway7";
    auto birth = [&](Client& c) {
        sequence = 0;
        c.Publish("spBv1.0/Plant1/NBIRTH/Gateway7",
                  Payload(0, {Metric("bdSeq", 0, SP_INT64, 0),
                              Metric("Pump/Flow", 1, SP_DOUBLE, flow.load())}));
    };
    auto answer_rebirths = [&](Client& c, size_t* answered) {
        while (c.Messages(command).size() > *answered) {
            ++*answered;
            birth(c);
        }
    };
    std::optional<Client> edge;
    edge.emplace("edge");
    ASSERT_TRUE(edge->Connect(broker.port()));
    ASSERT_TRUE(edge->Subscribe(command));
    BridgeRun bridge;
    std::string error;
    ASSERT_TRUE(bridge.Start(dir, std::string(kTags) + R"([mqtt]
broker = "mqtt://127.0.0.1:)" + std::to_string(broker.port()) + R"("
host_id = "charts1"
link_status_tag = "0:1"
[[mqtt.sparkplug]]
group = "Plant1"
node = "Gateway7"
metrics = { "Pump/Flow" = "2:10" }
[[mqtt.json]]
topic = "plant/temperature"
value = "/value"
tag = "2:200"
)", &error)) << error;

    size_t answered = 0;
    ASSERT_TRUE(WaitUntil([&] { answer_rebirths(*edge, &answered); return bridge.Read(kLink) == 1; }));

    // Old data the broker keeps: a retained JSON value and a retained NDATA,
    // both overtaken by live data.
    edge->Publish("plant/temperature", R"({"value": 20})", true);
    edge->Publish("spBv1.0/Plant1/NDATA/Gateway7", Payload(++sequence, {Metric("", 1, SP_DOUBLE, 2)}), true);
    ASSERT_TRUE(bridge.WaitTag(kFlow, 2));
    edge->Publish("plant/temperature", R"({"value": 25})");
    flow = 3;
    edge->Publish("spBv1.0/Plant1/NDATA/Gateway7", Payload(++sequence, {Metric("", 1, SP_DOUBLE, 3)}));
    ASSERT_TRUE(bridge.WaitTag(kTemperature, 25));
    ASSERT_TRUE(bridge.WaitTag(kFlow, 3));

    Client watcher("watcher");
    ASSERT_TRUE(watcher.Connect(broker.port()));
    ASSERT_TRUE(watcher.Subscribe("spBv1.0/STATE/charts1"));
    ASSERT_TRUE(watcher.WaitMessages("spBv1.0/STATE/charts1", 1));
    const std::string first_state = watcher.Messages().back().payload;

    // The broker stops (saving its retained messages) and comes back.
    broker.Stop();
    ASSERT_TRUE(bridge.WaitTag(kLink, 0)) << "stale while the broker is away";
    edge.reset();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(broker.Start()) << broker.output();
    edge.emplace("edge");
    ASSERT_TRUE(edge->Connect(broker.port()));
    ASSERT_TRUE(edge->Subscribe(command));
    answered = 0;
    // Within the reconnect pause (at most 1 s at this point) plus the birth.
    ASSERT_TRUE(WaitUntil([&] { answer_rebirths(*edge, &answered); return bridge.Read(kLink) == 1; }, 8s))
        << "live again after the rebirth";
    EXPECT_GE(answered, 1u) << "the new session asked for a birth";
    // Subscriptions are back: live data flows.
    edge->Publish("plant/temperature", R"({"value": 26})");
    ASSERT_TRUE(bridge.WaitTag(kTemperature, 26));
    EXPECT_EQ(bridge.Read(kFlow), 3) << "the retained NDATA (2) was not applied";

    // A new STATE of the new session, with a timestamp of its own.
    Client watcher2("watcher2");
    ASSERT_TRUE(watcher2.Connect(broker.port()));
    ASSERT_TRUE(watcher2.Subscribe("spBv1.0/STATE/charts1"));
    ASSERT_TRUE(watcher2.WaitMessages("spBv1.0/STATE/charts1", 1));
    const Received state = watcher2.Messages().back();
    EXPECT_TRUE(state.retained);
    EXPECT_EQ(state.payload.rfind("{\"online\":true", 0), 0u) << state.payload;
    EXPECT_NE(state.payload, first_state);

    // The broker did keep the old value and hands it to every new subscriber
    // - the bridge's new subscription got it too, and kept it out.
    Client probe("probe");
    ASSERT_TRUE(probe.Connect(broker.port()));
    ASSERT_TRUE(probe.Subscribe("plant/temperature"));
    ASSERT_TRUE(probe.WaitMessages("plant/temperature", 1));
    EXPECT_TRUE(probe.Messages()[0].retained);
    EXPECT_EQ(probe.Messages()[0].payload, R"({"value": 20})");
    EXPECT_EQ(bridge.Read(kTemperature), 26);
    EXPECT_EQ(bridge.Stop(), 0);
    // A clean end leaves the STATE offline.
    Client after("after");
    ASSERT_TRUE(after.Connect(broker.port()));
    ASSERT_TRUE(after.Subscribe("spBv1.0/STATE/charts1"));
    ASSERT_TRUE(after.WaitMessages("spBv1.0/STATE/charts1", 1));
    EXPECT_EQ(after.Messages().back().payload.rfind("{\"online\":false", 0), 0u);
}

}  // namespace
}  // namespace mqtt_test
