// mqtt_transport.h - MQTT connections on libmosquitto, seen as a queue of
// events.
//
// Each MqttLink owns one client and one network thread. The thread connects,
// subscribes to the link's filters on every connection, and reconnects after
// any failure with a growing pause (0.5 s doubling up to 30 s, back to 0.5 s
// after a connection that was accepted), so a refused login or an
// unreachable broker never busy-loops. What happens arrives as MqttEvents in
// the EventQueue shared by all links; the queue is bounded and a full queue
// holds the network thread back (the broker then holds the data) rather than
// dropping messages. Publishing is safe from any thread.
//
// The will is made anew before every connection by the link's WillMaker, so
// a Sparkplug STATE timestamp or NDEATH bdSeq is fresh on each session; the
// value it reports comes back with the kConnected event of that session.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace kxmqtt {

constexpr size_t kMaxMessage = 8u << 20;  // bytes of one MQTT message taken in

struct MqttEvent {
    enum Kind {
        kConnected,     // accepted by the broker; value: the will's value of this session
        kRefused,       // the broker refused the login; text says why
        kDisconnected,  // the connection ended or could not be made; text says why
        kMessage,       // a message arrived on topic
        kLog,           // a library error worth showing (TLS)
        kTooLarge,      // a message beyond kMaxMessage bytes on topic was dropped
        kTag,           // (kernel) watched tag number value changed: number or text
        kKernelEnd,     // (kernel) the change wait ended; value: rt_errno
    } kind = kMessage;
    int link = 0;          // index of the link
    uint64_t value = 0;    // kConnected: the will value
    std::string topic;     // kMessage
    std::string payload;   // kMessage
    bool retained = false; // kMessage
    std::string text;      // kRefused, kDisconnected, kLog; kTag of a message tag
    double number = 0;     // kTag of a number tag
};

class EventQueue {
  public:
    explicit EventQueue(size_t capacity = 8192) : capacity_(capacity) {}
    // Waits while the queue is full, unless it is closed.
    void Push(MqttEvent event);
    // Moves every waiting event into OUT; waits up to TIMEOUT_MS for the first.
    void PopAll(std::vector<MqttEvent>* out, int timeout_ms);
    // Wakes a waiting PopAll without an event.
    void Wake();
    // Ends every wait; later pushes are dropped.
    void Close();

  private:
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<MqttEvent> events_;
    size_t capacity_;
    bool closed_ = false;
    bool woken_ = false;
    bool consumer_waiting_ = false;
    int producers_waiting_ = 0;
};

struct LinkOptions {
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string ca, cert, key;  // TLS files; no ca: the system's certificates
    std::string client_id;
    std::string username;
    std::string password;  // never logged
    bool has_password = false;
    int keepalive = 10;
    std::vector<std::string> subscriptions;  // filters, QoS 1
    std::string will_topic;                  // "" = no will
    bool will_retain = false;
    // Makes the will's payload for the next session and its value.
    std::function<std::string(uint64_t* value)> will_maker;
};

class MqttLink {
  public:
    MqttLink() = default;
    ~MqttLink();
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // Sets up the client and starts its thread. false with *error when the
    // options cannot be used (TLS files refused by the library, ...).
    bool Start(const LinkOptions& options, int index, EventQueue* queue, std::string* error);
    // Publishes; false when the client is not connected (the message is lost,
    // as Sparkplug expects: a new session sends a new birth).
    bool Publish(const std::string& topic, const std::string& payload, int qos, bool retain);
    // Ends the session cleanly (no will) and the thread.
    void Stop();
    bool connected() const { return connected_; }

  private:
    void Run();
    void MakeWill();
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* m);
    static void OnLog(mosquitto*, void* self, int level, const char* text);

    LinkOptions options_;
    int index_ = 0;
    EventQueue* queue_ = nullptr;
    mosquitto* client_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> accepted_{false};  // this session's login was accepted
    uint64_t will_value_ = 0;
    std::mutex sleep_mutex_;
    std::condition_variable sleep_;
};

}  // namespace kxmqtt
