// kxmqtt against a real mosquitto: JSON topics (wildcards, pointers, bad
// payloads), chart windows (exact arrays and trigger count) and our tags
// published as a Sparkplug B edge node (births, data, commands).
// test-link: kxmqtt_core
#include "kxmqtt_fixture.h"

namespace mqtt_test {
namespace {

using namespace kxmqtt;

// The text ends inside the [mqtt] table, so whatever a test appends must open with a table header
// of its own, or its keys would land in [mqtt]. The counters_tag "4:0" has to agree with the three
// counter constants below.
std::string Header(int port) {
    return std::string(kTags) + "[mqtt]\nbroker = \"mqtt://127.0.0.1:" + std::to_string(port) +
           "\"\nclient_id = \"charts-test\"\ncounters_tag = \"4:0\"\n";
}

// The counters occupy consecutive indices from counters_tag on: 4:0 counts dropped payloads, 4:1
// clamped values, 4:2 refused commands. Moving counters_tag in Header moves all three.
constexpr TagRef kDropped{4, 0}, kClamped{4, 1}, kRefused{4, 2};

// Member order matters: the broker is built from the folder, and destruction runs backwards, so
// client, bridge and broker are gone before the folder is.
class Topics : public ::testing::Test {
  protected:
    TempDir dir{"kxmqtt-"};
    Broker broker{dir};
    BridgeRun bridge;
    Client client{"plant"};

    // The broker has to run first, because its port goes into both the client's connection and the
    // bridge's settings.
    void Start(const std::string& mqtt) {
        ASSERT_TRUE(broker.Start()) << broker.output();
        ASSERT_TRUE(client.Connect(broker.port()));
        std::string error;
        ASSERT_TRUE(bridge.Start(dir, Header(broker.port()) + mqtt, &error)) << error;
    }
};

TEST_F(Topics, JsonPointersAndWildcardsFillTags) {
    Start(R"([[mqtt.json]]
topic = "plant/area1/+/temperature"
value = "/value"
tag = "2:200"
[[mqtt.json]]
topic = "plant/flags/#"
value = "/on"
tag = "0:10"
[[mqtt.json]]
topic = "plant/label"
value = "/text"
tag = "3:3"
[[mqtt.json]]
topic = "plant/nested"
value = "/a/b/1"
tag = "1:10"
[[mqtt.json]]
topic = "plant/raw"
value = ""
tag = "4:20"
)");
    // This only shows that the client can subscribe; the bridge's subscriptions cannot be seen
    // from here, hence the fixed sleep. A message that is not retained and comes before a
    // subscription exists is never delivered to it.
    ASSERT_TRUE(WaitUntil([&] { return client.Subscribe("x"); }));
    std::this_thread::sleep_for(200ms);  // the bridge's subscriptions
    // A non-null text makes the loop compare with ReadText and ignore value; otherwise the numeric
    // tag is awaited.
    struct Case {
        const char* topic;
        const char* payload;
        TagRef tag;
        double value;     // expected afterwards
        const char* text; // expected text of a message tag
    };
    // Neighbouring cases on one tag expect different values, so each wait proves that the new
    // message arrived. "#" also matches its parent level, so plant/flags itself reaches 0:10. For
    // tag 1:10, 250.6 is rounded to 251 and 1e9 is limited to 32767, the 16-bit maximum. The -3
    // from pump4 is the last value left in 2:200.
    const Case cases[] = {
        {"plant/area1/pump3/temperature", R"({"value": 71.5, "unit": "C"})", {2, 200}, 71.5, nullptr},
        {"plant/area1/pump4/temperature", R"({"value": -3})", {2, 200}, -3, nullptr},
        {"plant/flags/a/b", R"({"on": true})", {0, 10}, 1, nullptr},
        {"plant/flags", R"({"on": false})", {0, 10}, 0, nullptr},
        {"plant/label", R"({"text": "Pump \u00e9 running"})", {3, 3}, 0, "Pump \xc3\xa9 running"},
        {"plant/nested", R"({"a": {"b": [1, 250.6]}})", {1, 10}, 251, nullptr},
        {"plant/nested", R"({"a": {"b": [1, 1e9]}})", {1, 10}, 32767, nullptr},
        {"plant/raw", "123456", {4, 20}, 123456, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic + std::string(" ") + c.payload);
        client.Publish(c.topic, c.payload);
        if (c.text) EXPECT_TRUE(WaitUntil([&] { return bridge.ReadText(c.tag) == c.text; }));
        else EXPECT_TRUE(bridge.WaitTag(c.tag, c.value));
    }
    // Only the 1e9 case counts as clamped. Rounding 250.6 to 251 must not, or the counter would
    // already stand at 2.
    EXPECT_TRUE(WaitUntil([&] { return bridge.Read(kClamped) == 1; }));

    // The payloads fail at different stages: no JSON at all, a byte that is invalid UTF-8, a
    // pointer that finds nothing, a string or an array where a number is needed, and an object
    // that is cut off. The last entry is valid JSON, but "+" stands for exactly one level and x/y
    // is two.
    const Case bad[] = {
        {"plant/area1/pump3/temperature", "not json", {2, 200}, -3, nullptr},
        {"plant/area1/pump3/temperature", "{\"value\": \"\xff\"}", {2, 200}, -3, nullptr},
        {"plant/area1/pump3/temperature", R"({"temp": 5})", {2, 200}, -3, nullptr},
        {"plant/area1/pump3/temperature", R"({"value": "hot"})", {2, 200}, -3, nullptr},
        {"plant/area1/pump3/temperature", R"({"value": [1]})", {2, 200}, -3, nullptr},
        {"plant/area1/pump3/temperature", R"({"value": 5)", {2, 200}, -3, nullptr},
        {"plant/area1/x/y/temperature", R"({"value": 5})", {2, 200}, -3, nullptr},  // no match
    };
    double dropped = 0;
    for (const Case& c : bad) {
        SCOPED_TRACE(c.payload);
        client.Publish(c.topic, c.payload);
        // The x/y message matches no subscription, so there is no counter step to wait for. The
        // others are awaited one at a time, which ties each step of the counter to one payload.
        if (std::string(c.topic).find("x/y") == std::string::npos) {
            EXPECT_TRUE(WaitUntil([&] { return bridge.Read(kDropped) == dropped + 1; }));
            dropped = bridge.Read(kDropped);
        }
    }
    // Still serving, and nothing of the bad payloads arrived.
    client.Publish("plant/area1/pump3/temperature", R"({"value": 8})");
    // The 8 was published after the x/y message, so the counter read next also shows that the
    // unmatched message was not counted: seven bad cases, six drops.
    EXPECT_TRUE(bridge.WaitTag({2, 200}, 8));
    EXPECT_EQ(bridge.Read(kDropped), 6);
}

TEST_F(Topics, WindowKeepsTheLastPairsAndTriggersEveryKPairs) {
    // Two mappings on pump/point take x and y from the same payload. With length = 4 and every =
    // 3, pairs 1 to 3 give the first trigger and pairs 4 to 6 the second; pair 7 starts a new
    // group.
    Start(R"([[mqtt.json]]
topic = "pump/flow"
value = "/v"
tag = "2:10"
[[mqtt.json]]
topic = "pump/head"
value = "/v"
tag = "2:11"
[[mqtt.json]]
topic = "pump/point"
value = "/q"
tag = "2:12"
[[mqtt.json]]
topic = "pump/point"
value = "/h"
tag = "2:13"
[[mqtt.window]]
x = "2:12"
y = "2:13"
x_array = "2:1000"
y_array = "2:1300"
count = "1:60"
length = 4
trigger = "0:50"
every = 3
)");
    std::this_thread::sleep_for(200ms);
    std::atomic<int> triggers{0};
    std::atomic<bool> counting{true};
    // The watching thread waits under a task name of its own, so that rt_request_stop can end its
    // wait by that name.
    int16_t counter = rt_register("COUNTER", "", nullptr, nullptr, nullptr);
    std::thread watch([&] {
        const TagRef trigger{0, 50};
        uint32_t index = 0;
        alignas(8) unsigned char value[24];
        while (counting && rt_change_wait(counter, &trigger, 1, &index, value) == 0) ++triggers;
    });
    // One pair per message, each awaited, so that batches cannot merge them.
    for (int i = 1; i <= 7; ++i) {
        client.Publish("pump/point", "{\"q\": " + std::to_string(i) + ", \"h\": " +
                                         std::to_string(10 * i) + "}");
        ASSERT_TRUE(bridge.WaitTag({2, 13}, 10 * i));
        if (i == 6) {
            // The triggers came after pairs 3 and 6. The count stays at the window length 4 and
            // the oldest pairs have fallen out, so the arrays hold pairs 3 to 6: 2:1000 is 3 and
            // 2:1300 is 30.
            ASSERT_TRUE(WaitUntil([&] { return triggers == 2; }));
            EXPECT_EQ(bridge.Read({1, 60}), 4);
            for (int k = 0; k < 4; ++k) {
                EXPECT_EQ(bridge.Read({2, static_cast<uint16_t>(1000 + k)}), 3 + k);
                EXPECT_EQ(bridge.Read({2, static_cast<uint16_t>(1300 + k)}), 10 * (3 + k));
            }
        }
    }
    // A third trigger would have time to show up here. The arrays move only together with the
    // trigger: had pair 7 been written already, 2:1000 would be 4.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(triggers, 2) << "the 7th pair waits for two more";
    EXPECT_EQ(bridge.Read({2, 1000}), 3);
    // The flag is cleared before the stop request, so the loop ends whether the thread is waiting
    // or just counting. The join comes before rt_exit because the thread still uses the task
    // index.
    counting = false;
    rt_request_stop(bridge.id(), "COUNTER");
    watch.join();
    rt_exit(counter);
}

TEST_F(Topics, TimedWindowUpdatesAtMostEveryPeriodAndLosesNoPair) {
    // Here every is a duration instead of a number of pairs, and length = 200 leaves room for all
    // 30 pairs, so a missing one can only have been lost.
    Start(R"([[mqtt.json]]
topic = "pump/point"
value = "/q"
tag = "2:12"
[[mqtt.json]]
topic = "pump/point"
value = "/h"
tag = "2:13"
[[mqtt.window]]
x = "2:12"
y = "2:13"
x_array = "2:1000"
y_array = "2:1300"
count = "1:60"
length = 200
trigger = "0:50"
every = "200ms"
)");
    std::this_thread::sleep_for(200ms);
    std::vector<Clock::time_point> times;
    std::mutex times_mutex;
    std::atomic<bool> counting{true};
    int16_t counter = rt_register("COUNTER", "", nullptr, nullptr, nullptr);
    std::thread watch([&] {
        const TagRef trigger{0, 50};
        uint32_t index = 0;
        alignas(8) unsigned char value[24];
        while (counting && rt_change_wait(counter, &trigger, 1, &index, value) == 0) {
            std::lock_guard<std::mutex> lock(times_mutex);
            times.push_back(Clock::now());
        }
    });
    // Thirty messages 20 ms apart last about 600 ms. They are not awaited, so several pairs fall
    // into one 200 ms period.
    for (int i = 1; i <= 30; ++i) {
        client.Publish("pump/point", "{\"q\": " + std::to_string(i) + ", \"h\": " +
                                         std::to_string(2 * i) + "}");
        std::this_thread::sleep_for(20ms);
    }
    // Pair 30 sits at index 29, thus 1000 + 29. Once it is there, the final update has been made
    // and the rest can be checked at once.
    ASSERT_TRUE(WaitUntil([&] { return bridge.Read({2, 1029}) == 30; })) << "the last pair";
    EXPECT_EQ(bridge.Read({1, 60}), 30);
    for (int k = 0; k < 30; ++k) EXPECT_EQ(bridge.Read({2, static_cast<uint16_t>(1300 + k)}), 2 * (k + 1));
    counting = false;
    rt_request_stop(bridge.id(), "COUNTER");
    watch.join();
    rt_exit(counter);
    // The thread has been joined, so times is read without its mutex.
    ASSERT_GE(times.size(), 2u);
    // 600 ms at 200 ms each makes about three updates; the limit of 5 leaves slack for the first,
    // the last and a slow machine. The gap check allows 150 ms because the times are taken in the
    // watching thread, which may wake late.
    EXPECT_LE(times.size(), 5u) << "600 ms of pairs, one update per 200 ms";
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], 150ms) << "update " << i;
}

TEST_F(Topics, EdgeNodePublishesBirthDataAndTakesOnlyWritableCommands) {
    // Both values are set before the bridge starts, so that the birth has something other than
    // defaults to report. Start() is not used, because the host must subscribe before the bridge
    // sends its birth.
    bridge.Write({4, 10}, 3);
    bridge.Write({2, 30}, 1.5);
    Client host("host");
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(host.Connect(broker.port()));
    ASSERT_TRUE(host.Subscribe("spBv1.0/Plant1/+/Charts"));
    ASSERT_TRUE(client.Connect(broker.port()));
    std::string error;
    ASSERT_TRUE(bridge.Start(dir, Header(broker.port()) + R"([[mqtt.publish]]
group = "Plant1"
node = "Charts"
tags = { "Chart/Status" = "4:10", "Chart/Setpoint" = "2:30", "Chart/Label" = "3:5" }
writable = ["Chart/Setpoint"]
batch = "20ms"
)", &error)) << error;
    const std::string birth = "spBv1.0/Plant1/NBIRTH/Charts", data = "spBv1.0/Plant1/NDATA/Charts",
                      command = "spBv1.0/Plant1/NCMD/Charts";
    auto decode = [](const Received& r) {
        SpPayload p;
        std::string why;
        EXPECT_TRUE(DecodePayload(r.payload.data(), r.payload.size(), &p, &why)) << why;
        return p;
    };
    // The result points into p.metrics, so it is valid only while that payload is neither
    // destroyed nor reassigned.
    auto find = [](const SpPayload& p, const std::string& name) -> const SpMetric* {
        for (const SpMetric& m : p.metrics)
            if (m.name == name) return &m;
        return nullptr;
    };
    ASSERT_TRUE(host.WaitMessages(birth, 1));
    SpPayload b = decode(host.Messages(birth)[0]);
    EXPECT_EQ(b.seq, 0u);
    ASSERT_NE(find(b, "bdSeq"), nullptr);
    EXPECT_EQ(find(b, "bdSeq")->integer, 0u);
    ASSERT_NE(find(b, "Node Control/Rebirth"), nullptr);
    const SpMetric* status = find(b, "Chart/Status");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->datatype, SP_INT32);
    EXPECT_EQ(status->integer, 3u);
    // Copied out because b is overwritten by the second birth, after which status would dangle.
    const uint64_t status_alias = status->alias;
    ASSERT_NE(find(b, "Chart/Setpoint"), nullptr);
    EXPECT_EQ(find(b, "Chart/Setpoint")->real, 1.5);
    EXPECT_EQ(find(b, "Chart/Label")->datatype, SP_STRING);

    // Another task's change goes out as NDATA by alias.
    bridge.Write({4, 10}, 7);
    ASSERT_TRUE(host.WaitMessages(data, 1));
    SpPayload d = decode(host.Messages(data)[0]);
    // The sequence continues from the birth's 0. The metric carries only the alias announced
    // there, so a host needs the birth to know which tag changed.
    EXPECT_EQ(d.seq, 1u);
    ASSERT_EQ(d.metrics.size(), 1u);
    EXPECT_EQ(d.metrics[0].alias, status_alias);
    EXPECT_FALSE(d.metrics[0].has_name);
    EXPECT_EQ(d.metrics[0].integer, 7u);

    // Commands: the writable metric is written through the kernel and
    // reported; the others are refused and counted.
    client.Publish(command, Payload(0, {Metric("Chart/Setpoint", 0, SP_DOUBLE, 12.25)}));
    ASSERT_TRUE(bridge.WaitTag({2, 30}, 12.25));
    ASSERT_TRUE(host.WaitMessages(data, 2));
    d = decode(host.Messages(data)[1]);
    EXPECT_EQ(d.seq, 2u);
    ASSERT_EQ(d.metrics.size(), 1u);
    EXPECT_EQ(d.metrics[0].real, 12.25);
    struct Case {
        const char* what;
        SpMetric metric;
    };
    // Addresses Chart/Status by its birth alias, so the writable list must hold for aliases as
    // well as names.
    SpMetric by_alias = Metric("", status_alias, SP_INT32, 99);
    // Metric() fills in a number, so the value field is switched to a string by hand.
    SpMetric text = Metric("Chart/Setpoint", 0, SP_STRING, 0);
    text.field = SpField::kString;
    text.bytes = "high";
    const Case refused[] = {
        {"not writable", Metric("Chart/Status", 0, SP_INT32, 99)},
        {"not writable, by alias", by_alias},
        {"unknown", Metric("Chart/Nothing", 0, SP_DOUBLE, 1)},
        {"text for a float tag", text},
    };
    int64_t count = 0;
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        client.Publish(command, Payload(0, {c.metric}));
        ++count;
        EXPECT_TRUE(WaitUntil([&] { return bridge.Read(kRefused) == count; }));
    }
    // A payload that does not decode raises the same counter. None of the five commands may have
    // changed a tag: 4:10 is still 7, not 99.
    client.Publish(command, "\x0a\x05garbage");
    EXPECT_TRUE(WaitUntil([&] { return bridge.Read(kRefused) == count + 1; }));
    EXPECT_EQ(bridge.Read({4, 10}), 7);
    EXPECT_EQ(bridge.Read({2, 30}), 12.25);

    // A rebirth command: a new NBIRTH of the same session, seq 0 again.
    client.Publish(command, Payload(0, {Metric("Node Control/Rebirth", 0, SP_BOOLEAN, 1)}));
    ASSERT_TRUE(host.WaitMessages(birth, 2));
    b = decode(host.Messages(birth)[1]);
    EXPECT_EQ(b.seq, 0u);
    EXPECT_EQ(find(b, "bdSeq")->integer, 0u);
    // The new birth carries the current value, not the 1.5 of the first one.
    EXPECT_EQ(find(b, "Chart/Setpoint")->real, 12.25);
    // A clean stop sends NDEATH with the session's bdSeq.
    EXPECT_EQ(bridge.Stop(), 0);
    ASSERT_TRUE(host.WaitMessages("spBv1.0/Plant1/NDEATH/Charts", 1));
    SpPayload death = decode(host.Messages("spBv1.0/Plant1/NDEATH/Charts")[0]);
    ASSERT_NE(find(death, "bdSeq"), nullptr);
    EXPECT_EQ(find(death, "bdSeq")->integer, 0u);
}

}  // namespace
}  // namespace mqtt_test
