// kxmqtt_fixture.h - what the kxmqtt tests run against: a real mosquitto
// broker on a free port of 127.0.0.1 (its configuration and persistence in
// a temporary folder, stopped by its pid), a test client on libmosquitto,
// and the bridge on the in-process kernel in a thread of the test.
// Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "kxkernel.h"
#include "kxkernel_inproc.h"
#include "kxplatform_fixture.h"
#include "mqtt_config.h"
#include "sparkplug_codec.h"

namespace mqtt_test {

using namespace std::chrono_literals;
using platform_test::Clock;
using platform_test::Process;
using platform_test::TempDir;

// A TCP port of 127.0.0.1 that was free a moment ago.
inline int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves sin_port at 0, which makes bind take an unused port from the
    // kernel; getsockname then reads back which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    close(fd);
    return ntohs(a.sin_port);
}

// A completed TCP handshake is enough to count as open: no MQTT is spoken, and the connection is
// closed at once.
inline bool PortOpen(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Waits until PREDICATE holds; false after TIMEOUT.
inline bool WaitUntil(const std::function<bool()>& predicate,
                      std::chrono::milliseconds timeout = 5s) {
    const auto end = Clock::now() + timeout;
    while (!predicate()) {
        // The last check after the deadline counts a condition that came true during the final
        // sleep. The predicate runs in the caller's thread and at least once, even with a zero
        // timeout, so it may also do work such as answering rebirths.
        if (Clock::now() >= end) return predicate();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// mosquitto on DIR/mosquitto.conf with persistence in DIR (retained
// messages survive a restart on the same port).
class Broker {
  public:
    Broker(const TempDir& dir, std::string extra = "") : dir_(dir.path()), extra_(std::move(extra)) {
        // Chosen once here and not in Start, so a broker that is stopped and started again comes
        // back where its clients expect it.
        port_ = FreePort();
    }
    bool Start() {
        // The file is written anew at each Start. Anonymous access is switched on unless the extra
        // text mentions allow_anonymous anywhere, so a test that sets it does not get the option
        // twice.
        platform_test::WriteFile(dir_ + "/mosquitto.conf",
                                 "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                                     (extra_.find("allow_anonymous") == std::string::npos
                                          ? "allow_anonymous true\n"
                                          : "") +
                                     "persistence true\npersistence_location " + dir_ + "/\n" +
                                     "autosave_interval 1\n" +
                                     // Started as root, mosquitto would become user mosquitto,
                                     // who cannot read this folder.
                                     (geteuid() == 0 ? "user root\n" : "") + extra_);
        process_.emplace(std::vector<std::string>{"/usr/sbin/mosquitto", "-c",
                                                  dir_ + "/mosquitto.conf"});
        // The wait also ends when mosquitto exits early, for example on a bad configuration. The
        // second Ended check turns that into a failure, even if something else answers on the
        // port.
        return WaitUntil([&] { return PortOpen(port_) || process_->Ended(); }, 10s) &&
               !process_->Ended();
    }
    // SIGTERM (mosquitto saves its retained messages), bounded.
    void Stop() {
        // With no process this does nothing, so the destructor may follow an explicit Stop or
        // Kill.
        if (!process_) return;
        process_->Signal(SIGTERM);
        process_->Wait(5s);
        process_.reset();
    }
    // SIGKILL cannot be caught, so mosquitto saves nothing on the way out; a later Start finds
    // only what an autosave had already written.
    void Kill() {
        if (!process_) return;
        process_->Signal(SIGKILL);
        process_->Wait(5s);
        process_.reset();
    }
    int port() const { return port_; }
    std::string output() { return process_ ? process_->output() : ""; }
    ~Broker() { Stop(); }

  private:
    std::string dir_, extra_;
    int port_ = 0;
    std::optional<Process> process_;
};

// The broker sets the retain flag when it hands a stored message to a new subscription. A live
// message reaches an existing subscriber with the flag clear, even if it was published as
// retained.
struct Received {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// A plain MQTT client of the test.
class Client {
  public:
    explicit Client(const std::string& id) {
        mosquitto_lib_init();
        // Passing this as user data ties the callbacks to the object's address, so a Client has to
        // stay where it was built. The true asks for a clean session: the broker keeps no
        // subscriptions for this id between connections.
        m_ = mosquitto_new(id.c_str(), true, this);
        mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
            auto* c = static_cast<Client*>(self);
            // Runs on the libmosquitto thread while the test reads the list. The message is freed
            // after the callback, hence the copies; the payload is taken by length because
            // Sparkplug data may contain zero bytes.
            std::lock_guard<std::mutex> lock(c->mutex_);
            c->received_.push_back({msg->topic, std::string(static_cast<const char*>(msg->payload),
                                                            msg->payloadlen),
                                    msg->retain});
        });
        mosquitto_connect_callback_set(m_, [](mosquitto*, void* self, int rc) {
            // A refused connection leaves the flag unset, so Connect reports it by running into
            // its timeout.
            if (rc == 0) static_cast<Client*>(self)->connected_ = true;
        });
    }
    ~Client() {
        if (started_) {
            // The disconnect must come first: loop_stop without force waits for the network
            // thread, which ends only after a disconnect.
            mosquitto_disconnect(m_);
            mosquitto_loop_stop(m_, false);
        }
        mosquitto_destroy(m_);
    }
    // Call before Connect, as TLS and the credentials are used while the connection is made.
    void Secure(const std::string& ca, const std::string& user, const std::string& password) {
        mosquitto_tls_set(m_, ca.c_str(), nullptr, nullptr, nullptr, nullptr);
        mosquitto_username_pw_set(m_, user.c_str(), password.c_str());
    }
    // Call before Connect, because the will travels in the CONNECT packet.
    void Will(const std::string& topic, const std::string& payload) {
        mosquitto_will_set(m_, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                           false);
    }
    bool Connect(int port) {
        // Success here only means that the TCP connection stands and CONNECT was handed over. The
        // broker's answer is handled by the loop thread, so that has to run before the wait below
        // can succeed.
        if (mosquitto_connect(m_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return false;
        mosquitto_loop_start(m_);
        started_ = true;
        return WaitUntil([&] { return connected_.load(); });
    }
    bool Subscribe(const std::string& filter) {
        int mid = 0;
        if (mosquitto_subscribe(m_, &mid, filter.c_str(), 1) != MOSQ_ERR_SUCCESS) return false;
        std::this_thread::sleep_for(50ms);  // the SUBACK
        return true;
    }
    void Publish(const std::string& topic, const std::string& payload, bool retain = false,
                 int qos = 1) {
        mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), qos, retain);
    }
    // Ends the connection without DISCONNECT, so that the will fires.
    void Drop() {
        // Force ends the thread without a disconnect, and destroying the handle then closes the
        // socket. The new handle gives the destructor something valid to destroy, and started_
        // being false keeps it from disconnecting or stopping a loop.
        mosquitto_loop_stop(m_, true);
        started_ = false;
        mosquitto_destroy(m_);
        m_ = mosquitto_new(nullptr, true, this);
    }
    // Returns a copy in order of arrival. The topic is compared literally, not as a filter:
    // "plant/#" would find nothing, and an empty topic returns everything.
    std::vector<Received> Messages(const std::string& topic = "") {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Received> out;
        for (const Received& r : received_)
            if (topic.empty() || r.topic == topic) out.push_back(r);
        return out;
    }
    bool WaitMessages(const std::string& topic, size_t count, std::chrono::milliseconds t = 5s) {
        // Counts everything received since the client was built. After one message on a topic,
        // waiting for the next one takes a count of 2.
        return WaitUntil([&] { return Messages(topic).size() >= count; }, t);
    }

  private:
    mosquitto* m_ = nullptr;
    std::mutex mutex_;
    std::vector<Received> received_;
    // Set on the loop thread and read by the test, hence atomic; started_ is touched only by the
    // thread that uses the client.
    std::atomic<bool> connected_{false};
    bool started_ = false;
};

// Tag counts of the test platform.
inline constexpr const char* kTags = R"([tags]
digital = 64
analog = 64
float = 2048
message = 16
long = 64
mailbox = 4
)";

// The bridge on the in-process kernel, as task KXMQTT, and a task of the test
// (TEST) that reads and writes tags.
class BridgeRun {
  public:
    BridgeRun() {
        // The same numbers in the same order as kTags; change both together, or the kernel and the
        // configuration text disagree about which tags exist.
        const uint32_t counts[6] = {64, 64, 2048, 16, 64, 4};
        started_ = kx_inproc_start(counts, 0) == 0;
        test_id_ = rt_register("TEST", "test", nullptr, nullptr, nullptr);
    }
    ~BridgeRun() {
        // The bridge thread works on the kernel, so it has to be joined before the kernel is
        // stopped.
        Stop();
        kx_inproc_stop();
    }
    // Parses the platform TEXT (kTags + [mqtt]) and starts the bridge.
    bool Start(const TempDir& dir, const std::string& text, std::string* error) {
        platform_test::WriteFile(dir / "platform.toml", text);
        if (!kxmqtt::ParseMqttConfig(text, dir / "platform.toml", &config_, error)) return false;
        bridge_id_ = rt_register("KXMQTT", "bridge", nullptr, nullptr, nullptr);
        if (!started_ || test_id_ < 0 || bridge_id_ < 0) {
            *error = "no in-process kernel";
            return false;
        }
        TaskInfo info{};
        info.status_tag = {KX_NO_TAG, KX_NO_TAG};
        info.message_tag = {KX_NO_TAG, KX_NO_TAG};
        // info is captured by value because it dies with this call, while config_ is a member and
        // outlives the thread. result_ is written by the thread and is to be read only after the
        // join in Stop.
        thread_ = std::thread([this, info] { result_ = kxmqtt::RunBridge(config_, bridge_id_, info); });
        return true;
    }
    // Stops the bridge by a stop request; its result (-1: it did not end).
    int Stop() {
        // Without a running thread this returns the stored result: -1 if the bridge was never
        // started, otherwise that of the finished run. Repeated calls are therefore harmless.
        if (!thread_.joinable()) return result_;
        rt_request_stop(test_id_, "KXMQTT");
        thread_.join();
        // Only after the join, since the bridge uses this id until RunBridge returns.
        rt_exit(bridge_id_);
        return result_;
    }

    int16_t id() const { return test_id_; }

    double Read(TagRef tag) {
        alignas(8) unsigned char value[24] = {};
        char text[256] = "";
        if (tag.type == KX_MESSAGE) {
            // A message tag is read through a record that points to text and gives its capacity,
            // so the characters land there and not in value.
            KxMessageValue record{text, sizeof text, 0};
            std::memcpy(value, &record, sizeof record);
        }
        // A failed read gives a number no test expects, so WaitTag simply keeps polling.
        if (rt_read(test_id_, &tag, 1, value) != 0) return -99999;
        double v = 0;
        if (tag.type == KX_MESSAGE) return kx_text_to_double(text);
        kx_value_to_double(tag.type, value, &v);
        return v;
    }
    std::string ReadText(TagRef tag) {
        char text[256] = "";
        KxMessageValue record{text, sizeof text, 0};
        rt_read(test_id_, &tag, 1, &record);
        return text;
    }
    void Write(TagRef tag, double v) {
        alignas(8) unsigned char value[24];
        char text[80];
        kx_value_from_double(tag.type, v, value, text, sizeof text);
        rt_write(test_id_, &tag, 1, value);
    }
    bool WaitTag(TagRef tag, double want, std::chrono::milliseconds t = 5s) {
        // The comparison is exact. If a tag holds single precision, 0.5 matches but 0.1 would not,
        // so pick values that survive the conversion.
        return WaitUntil([&] { return Read(tag) == want; }, t);
    }

  private:
    bool started_ = false;
    int16_t test_id_ = -1, bridge_id_ = -1;
    kxmqtt::MqttConfig config_;
    std::thread thread_;
    int result_ = -1;
};

// Sparkplug payloads of a test edge node.
inline kxmqtt::SpMetric Metric(const std::string& name, uint64_t alias, uint32_t type,
                               double value) {
    kxmqtt::SpMetric m;
    // An empty name gives a metric known by its alias alone and without a datatype, as in data
    // sent after a birth. Alias 0 means none: Metric("bdSeq", 0, ...) goes by name only.
    m.has_name = !name.empty();
    m.name = name;
    m.has_alias = alias != 0;
    m.alias = alias;
    m.has_datatype = !name.empty();
    m.datatype = type;
    using kxmqtt::SpField;
    switch (type) {
        case kxmqtt::SP_DOUBLE: m.field = SpField::kDouble; m.real = value; break;
        case kxmqtt::SP_FLOAT: m.field = SpField::kFloat; m.real = value; break;
        case kxmqtt::SP_BOOLEAN: m.field = SpField::kBoolean; m.integer = value != 0; break;
        case kxmqtt::SP_INT64: case kxmqtt::SP_UINT64:
            m.field = SpField::kLong;
            // Going through the signed type keeps negative values defined: -1 becomes all 64 bits
            // set, whereas a direct cast of a negative double to unsigned is undefined.
            m.integer = static_cast<uint64_t>(static_cast<int64_t>(value));
            break;
        default:
            m.field = SpField::kInt;
            // The same in 32 bits: -5 is carried as 4294967291.
            m.integer = static_cast<uint32_t>(static_cast<int32_t>(value));
            break;
    }
    return m;
}

inline kxmqtt::SpMetric DoubleArray(const std::string& name, uint64_t alias,
                                    const std::vector<double>& values) {
    kxmqtt::SpMetric m;
    m.has_name = !name.empty();
    m.name = name;
    m.has_alias = alias != 0;
    m.alias = alias;
    m.has_datatype = !name.empty();
    m.datatype = kxmqtt::SP_DOUBLE_ARRAY;
    m.field = kxmqtt::SpField::kBytes;
    // Eight bytes per value with no count in front: three values give 24 bytes, an empty list
    // gives none.
    m.bytes.resize(values.size() * 8);
    std::memcpy(m.bytes.data(), values.data(), m.bytes.size());  // little-endian host
    return m;
}

inline std::string Payload(uint64_t seq, std::vector<kxmqtt::SpMetric> metrics,
                           uint64_t timestamp = 0) {
    kxmqtt::SpPayload p;
    p.has_seq = true;
    p.seq = seq;
    p.has_timestamp = true;
    // Zero stands for the present time in milliseconds since the epoch, so a timestamp of 0 cannot
    // be sent. The sequence number is the caller's to keep: 0 for the birth, then one more for
    // each data message.
    p.timestamp = timestamp ? timestamp
                            : static_cast<uint64_t>(
                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    p.metrics = std::move(metrics);
    return kxmqtt::EncodePayload(p);
}

}  // namespace mqtt_test
