// mqtt_edge_sim - a simulated Sparkplug B edge node for the MQTT example.
//
// Node GROUP/NODE (default Plant1/Gateway7) publishes a pump on a test stand
// and a reheating furnace: "Pump/Flow" (m3/h) and "Pump/Head" (m) as the
// valve sweeps the pump along its head curve, every period; the furnace's
// "Furnace/Positions" (m, in the birth) and "Furnace/Profile" (degrees C, 25
// thermocouples) every fifth period. Births carry bdSeq and answer every
// rebirth request; the will is the NDEATH of the session's bdSeq.
// Ends on SIGINT/SIGTERM (publishing NDEATH) or after --seconds.
#include <CLI/CLI.hpp>
#include <mosquitto.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "duoplot_version.h"
#include "sparkplug_codec.h"
#include "sparkplug_topic.h"

using namespace kxmqtt;

namespace {

// Simulates a pump and a furnace and publishes their values as one Sparkplug B node. The main loop
// advances the process, builds the payloads and publishes them, while signal handlers and
// mosquitto's thread only set the three atomic flags it polls. A raised rebirth flag turns the
// next connected pass into a full birth; other passes send data by alias. The aliases must
// therefore mean the same in both branches of the loop.
std::atomic<bool> g_stop{false};
std::atomic<bool> g_rebirth{false};
std::atomic<bool> g_connected{false};

uint64_t Now() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// A birth carries the name and data type along with the alias; later data is recognised by the
// alias alone, so both are left unmarked. The other fields are the same in both cases.
SpMetric Number(const char* name, uint64_t alias, double value, bool birth) {
    SpMetric m;
    m.has_name = birth;
    m.name = birth ? name : "";
    m.has_alias = true;
    m.alias = alias;
    m.has_datatype = birth;
    m.datatype = SP_DOUBLE;
    m.has_timestamp = true;
    m.timestamp = Now();
    m.field = SpField::kDouble;
    m.real = value;
    return m;
}

SpMetric Array(const char* name, uint64_t alias, const double* values, size_t n, bool birth) {
    // Starts from a scalar and replaces its type and value, so the rules for names and aliases
    // stay in one place. 25 values become 200 bytes.
    SpMetric m = Number(name, alias, 0, birth);
    m.datatype = SP_DOUBLE_ARRAY;
    m.field = SpField::kBytes;
    m.bytes.assign(reinterpret_cast<const char*>(values), n * sizeof(double));  // little endian
    return m;
}

constexpr int kThermocouples = 25;

struct Process {
    double t = 0;  // seconds of simulated time
    double flow() const { return 60 + 55 * std::sin(t / 6); }             // 5 .. 115 m3/h
    // Head falls with the square of the flow: at t = 0 the flow is 60 and the head 52 - 7.92 =
    // 44.08.
    double head() const { return 52 - 0.0022 * flow() * flow() + 0.4 * std::sin(t * 1.7); }
    // Both arrays need room for kThermocouples values. With 25 of them over 24 m, sensor i sits at
    // i metres.
    void profile(double* positions, double* temperatures) const {
        for (int i = 0; i < kThermocouples; ++i) {
            positions[i] = 24.0 * i / (kThermocouples - 1);
            const double x = positions[i] / 24.0;
            // The base curve climbs from 300 to about 1233 at the far end, with a moving wave of
            // up to 60 either way. In the last 10 s of each simulated minute, sensors 15 and up
            // read 90 higher.
            temperatures[i] = 300 + 950 * (1 - std::exp(-4 * x)) + 60 * std::sin(t / 3 + 6 * x) +
                              (std::fmod(t, 60) > 50 && x > 0.6 ? 90 : 0);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"mqtt_edge_sim: a simulated Sparkplug B edge node (pump and furnace)"};
    std::string broker = "mqtt://127.0.0.1:18883", group = "Plant1", node = "Gateway7";
    int period = 100;
    double seconds = 0;
    app.add_option("--broker", broker, "mqtt://HOST:PORT of the broker");
    app.add_option("--group", group, "Sparkplug group id");
    app.add_option("--node", node, "Sparkplug edge node id");
    app.add_option("--period", period, "ms between pump values")->check(CLI::Range(10, 60000));
    app.add_option("--seconds", seconds, "end after this long (default: run until stopped)");
    app.set_version_flag("--version", std::string("mqtt_edge_sim ") + DUOPLOT_VERSION_TEXT);
    CLI11_PARSE(app, argc, argv);
    if (broker.rfind("mqtt://", 0) != 0) {
        std::fprintf(stderr, "mqtt_edge_sim: --broker %s: give mqtt://HOST:PORT\n", broker.c_str());
        return 1;
    }
    std::string host = broker.substr(7);
    int port = 1883;
    if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
        port = std::atoi(host.c_str() + colon + 1);
        host.resize(colon);
    }
    // The handlers only set a flag; the loop sees it after its current sleep, and the closing
    // messages are then sent from the main thread.
    signal(SIGINT, [](int) { g_stop = true; });
    signal(SIGTERM, [](int) { g_stop = true; });

    mosquitto_lib_init();
    // The client id comes from group and node, and a broker drops the older of two clients with
    // the same id, so each running simulator needs its own pair.
    mosquitto* m = mosquitto_new(("sim-" + group + "-" + node).c_str(), true, nullptr);
    const std::string ncmd = SparkplugTopic(group, "NCMD", node);
    mosquitto_connect_callback_set(m, [](mosquitto*, void*, int rc) {
        if (rc != 0) return;
        g_connected = true;
        g_rebirth = true;  // every session starts with a birth
    });
    mosquitto_disconnect_callback_set(m, [](mosquitto*, void*, int) { g_connected = false; });
    // Payloads that cannot be decoded are ignored. A request only raises the flag, so several that
    // arrive between two passes are answered by one birth.
    mosquitto_message_callback_set(m, [](mosquitto*, void*, const mosquitto_message* msg) {
        SpPayload p;
        std::string error;
        if (!DecodePayload(msg->payload, msg->payloadlen, &p, &error)) return;
        for (const SpMetric& metric : p.metrics)
            if (metric.name == "Node Control/Rebirth" && metric.integer) g_rebirth = true;
    });
    uint64_t bd_seq = 0;
    const std::string death_topic = SparkplugTopic(group, "NDEATH", node);
    // The will and the birth take bdSeq from the same variable, which lets a host match a death to
    // its birth. The encoded bytes are returned so that the shutdown can publish the same message.
    auto set_will = [&] {
        SpPayload death;
        SpMetric b;
        b.has_name = true;
        b.name = "bdSeq";
        b.has_datatype = true;
        b.datatype = SP_INT64;
        b.field = SpField::kLong;
        b.integer = bd_seq;
        death.metrics.push_back(b);
        const std::string bytes = EncodePayload(death);
        mosquitto_will_set(m, death_topic.c_str(), static_cast<int>(bytes.size()), bytes.data(), 1, false);
        return bytes;
    };
    // The will travels in the connect request, so it has to be set before connecting.
    set_will();
    mosquitto_reconnect_delay_set(m, 1, 10, true);
    if (mosquitto_connect_async(m, host.c_str(), port, 10) != MOSQ_ERR_SUCCESS)
        std::fprintf(stderr, "mqtt_edge_sim: %s not reachable yet; retrying\n", broker.c_str());
    mosquitto_loop_start(m);
    bool subscribed = false;

    Process process;
    uint64_t seq = 0;
    int tick = 0;
    const auto start = std::chrono::steady_clock::now();
    double positions[kThermocouples], temperatures[kThermocouples];
    std::printf("mqtt_edge_sim: node %s/%s on %s\n", group.c_str(), node.c_str(), broker.c_str());
    std::fflush(stdout);
    while (!g_stop) {
        if (seconds > 0 && std::chrono::steady_clock::now() - start > std::chrono::duration<double>(seconds))
            break;
        // Simulated time advances by the nominal period even while disconnected, so the process
        // moves on during an outage.
        process.t += period / 1000.0;
        process.profile(positions, temperatures);
        if (!g_connected) {
            // The client uses clean sessions, so the broker forgets the subscription when the
            // connection ends and it must be made again.
            subscribed = false;
        } else {
            if (!subscribed) {
                mosquitto_subscribe(m, nullptr, ncmd.c_str(), 1);
                subscribed = true;
            }
            SpPayload p;
            p.has_timestamp = true;
            p.timestamp = Now();
            p.has_seq = true;
            std::string topic;
            // Reading and clearing happen in one step, so a request that arrives while the birth
            // is being built is kept for the next pass.
            if (g_rebirth.exchange(false)) {
                seq = 0;
                SpMetric b;
                b.has_name = b.has_datatype = true;
                b.name = "bdSeq";
                b.datatype = SP_INT64;
                b.field = SpField::kLong;
                b.integer = bd_seq;
                p.metrics.push_back(b);
                p.metrics.push_back(Number("Pump/Flow", 1, process.flow(), true));
                p.metrics.push_back(Number("Pump/Head", 2, process.head(), true));
                p.metrics.push_back(Array("Furnace/Positions", 3, positions, kThermocouples, true));
                p.metrics.push_back(Array("Furnace/Profile", 4, temperatures, kThermocouples, true));
                topic = SparkplugTopic(group, "NBIRTH", node);
            } else {
                // Data follows the birth's 0 with 1, 2 and so on, and 255 is followed by 0.
                seq = (seq + 1) % 256;
                p.metrics.push_back(Number("", 1, process.flow(), false));
                p.metrics.push_back(Number("", 2, process.head(), false));
                // At the default period of 100 ms the profile goes out every 500 ms. Ticks also
                // count while disconnected, and a birth already contains the profile.
                if (tick % 5 == 0)
                    p.metrics.push_back(Array("", 4, temperatures, kThermocouples, false));
                topic = SparkplugTopic(group, "NDATA", node);
            }
            p.seq = seq;
            const std::string bytes = EncodePayload(p);
            mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(bytes.size()), bytes.data(), 0, false);
        }
        ++tick;
        std::this_thread::sleep_for(std::chrono::milliseconds(period));
    }
    // After an orderly disconnect the broker discards the will, so the death has to be published
    // explicitly first.
    if (g_connected) {
        const std::string bytes = set_will();
        mosquitto_publish(m, nullptr, death_topic.c_str(), static_cast<int>(bytes.size()), bytes.data(), 1, false);
    }
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    return 0;
}
