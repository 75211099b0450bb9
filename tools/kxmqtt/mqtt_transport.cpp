// mqtt_transport.cpp - libmosquitto clients with their own network threads.
#include "mqtt_transport.h"

#include <mosquitto.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kxmqtt {

// Wake-ups cost a context switch each: they are made only for a thread
// that waits.
void EventQueue::Push(MqttEvent event) {
    // The capacity check and the append share one lock, so the bound holds with several network
    // threads pushing at once.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!closed_ && events_.size() >= capacity_) {
        ++producers_waiting_;
        // The wait releases the mutex so that PopAll can drain meanwhile; producers_waiting_
        // changes only under the lock and tells PopAll whether a notify is needed.
        room_.wait(lock, [&] { return closed_ || events_.size() < capacity_; });
        --producers_waiting_;
    }
    // Checked after the wait as well, because Close may have ended it; the event is then dropped.
    if (closed_) return;
    events_.push_back(std::move(event));
    if (consumer_waiting_) ready_.notify_one();
}

void EventQueue::PopAll(std::vector<MqttEvent>* out, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A timeout of zero or less makes this a plain poll. consumer_waiting_ is one flag, not a
    // count, so the queue is built for a single consumer thread.
    if (events_.empty() && !closed_ && !woken_ && timeout_ms > 0) {
        consumer_waiting_ = true;
        ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return !events_.empty() || closed_ || woken_; });
        consumer_waiting_ = false;
    }
    // A Wake that came while nobody waited stays pending until here, so the next PopAll returns at
    // once instead of sleeping through it.
    woken_ = false;
    while (!events_.empty()) {
        out->push_back(std::move(events_.front()));
        events_.pop_front();
    }
    // The whole queue has just been emptied, so all blocked producers may retry, not just one.
    if (producers_waiting_ > 0) room_.notify_all();
}

void EventQueue::Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
    ready_.notify_one();
}

void EventQueue::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // Events not yet popped are discarded too; a consumer that needs them must drain the queue
    // before closing it.
    events_.clear();
    ready_.notify_all();
    room_.notify_all();
}

namespace {

std::once_flag g_library;

// Call this right after the failing call: for MOSQ_ERR_ERRNO the text comes from errno, which a
// later call may change.
std::string Reason(int rc) {
    std::string text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    while (!text.empty() && text.back() == '.') text.pop_back();
    if (rc == MOSQ_ERR_TLS) text += " (check ca, cert and key)";
    return text;
}

std::string Trim(std::string text) {
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

MqttLink::~MqttLink() { Stop(); }

bool MqttLink::Start(const LinkOptions& options, int index, EventQueue* queue,
                     std::string* error) {
    std::call_once(g_library, [] { mosquitto_lib_init(); });
    options_ = options;
    // index_ and queue_ must be set before the callbacks are registered below, because the
    // callbacks push through them.
    index_ = index;
    queue_ = queue;
    // The clean-session flag makes the broker forget subscriptions between connections, which is
    // why OnConnect subscribes anew. The link itself comes back as self in each callback, so it
    // must stay at its address.
    client_ = mosquitto_new(options_.client_id.c_str(), true, this);
    if (client_ == nullptr) {
        *error = "cannot set up an MQTT client (" + std::string(std::strerror(errno)) + ")";
        return false;
    }
    // The library has to be told that another thread runs its loop, since Run calls mosquitto_loop
    // itself while Publish and Stop may come from elsewhere.
    mosquitto_threaded_set(client_, true);
    mosquitto_connect_callback_set(client_, &MqttLink::OnConnect);
    mosquitto_disconnect_callback_set(client_, &MqttLink::OnDisconnect);
    mosquitto_message_callback_set(client_, &MqttLink::OnMessage);
    mosquitto_log_callback_set(client_, &MqttLink::OnLog);
    if (!options_.username.empty()) {
        int rc = mosquitto_username_pw_set(client_, options_.username.c_str(),
                                           options_.has_password ? options_.password.c_str()
                                                                 : nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = "the MQTT user name cannot be used: " + Reason(rc);
            // client_ stays set after this failure; Stop or the destructor frees it, with no
            // thread to join.
            return false;
        }
    }
    if (options_.tls) {
        const char* ca = options_.ca.empty() ? nullptr : options_.ca.c_str();
        // The library wants a CA file or a CA folder, so the system folder stands in when no file
        // is configured.
        const char* ca_path = ca ? nullptr : "/etc/ssl/certs";
        int rc = mosquitto_tls_set(client_, ca, ca_path,
                                   options_.cert.empty() ? nullptr : options_.cert.c_str(),
                                   options_.key.empty() ? nullptr : options_.key.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = "the TLS files cannot be used (ca " + options_.ca + ", cert " +
                     options_.cert + ", key " + options_.key + "): " + Reason(rc);
            return false;
        }
    }
    // Started last, so that Run sees a fully configured client.
    thread_ = std::thread(&MqttLink::Run, this);
    return true;
}

void MqttLink::MakeWill() {
    if (options_.will_topic.empty() || !options_.will_maker) return;
    // will_value_ is kept until OnConnect hands it out with kConnected, which ties the event to
    // the will of that same session.
    const std::string payload = options_.will_maker(&will_value_);
    mosquitto_will_set(client_, options_.will_topic.c_str(), static_cast<int>(payload.size()),
                       payload.data(), 1, options_.will_retain);
}

void MqttLink::Run() {
    using namespace std::chrono;
    double pause = 0.5;  // seconds before the next attempt
    const std::string where = options_.host + ":" + std::to_string(options_.port);
    while (!stop_) {
        // The will travels inside the CONNECT packet, so it must be set before mosquitto_connect.
        MakeWill();
        accepted_ = false;
        int rc = mosquitto_connect(client_, options_.host.c_str(), options_.port,
                                   options_.keepalive);
        if (rc != MOSQ_ERR_SUCCESS) {
            queue_->Push({MqttEvent::kDisconnected, index_, 0, "", "", false,
                          "cannot connect to " + where + ": " + Reason(rc)});
        } else {
            // After Stop() the loop runs on (at most a second) to send the
            // DISCONNECT, so that a clean end fires no will.
            steady_clock::time_point end = steady_clock::time_point::max();
            for (;;) {
                rc = mosquitto_loop(client_, 100, 1);
                if (rc != MOSQ_ERR_SUCCESS) break;
                // The deadline is set once, on the first pass that sees stop_; until then end is
                // the maximum time and the check below cannot fire.
                if (stop_ && end == steady_clock::time_point::max())
                    end = steady_clock::now() + seconds(1);
                if (steady_clock::now() >= end) break;
            }
            const bool was_connected = connected_.exchange(false);
            if (stop_) break;
            // A refused login was already reported as kRefused by OnConnect, so it gets no second
            // event here.
            if (was_connected || rc != MOSQ_ERR_CONN_REFUSED)
                queue_->Push({MqttEvent::kDisconnected, index_, 0, "", "", false,
                              "connection to " + where + " lost: " + Reason(rc)});
            // accepted_ is tested because OnDisconnect may already have cleared connected_.
            // Without an accepted login the pauses run 0.5, 1, 2, 4, 8, 16, 30, 30 seconds.
            if (accepted_) pause = 0.5;
        }
        std::unique_lock<std::mutex> lock(sleep_mutex_);
        sleep_.wait_for(lock, duration<double>(pause), [&] { return stop_.load(); });
        pause = std::min(pause * 2, 30.0);
    }
}

void MqttLink::OnConnect(mosquitto* m, void* self, int rc) {
    auto* link = static_cast<MqttLink*>(self);
    if (rc != 0) {
        link->queue_->Push({MqttEvent::kRefused, link->index_, 0, "", "", false,
                            "the broker refused the connection: " +
                                Trim(mosquitto_connack_string(rc)) +
                                (rc == 4 || rc == 5
                                     ? " (check username and password_file or password_env)"
                                     : "")});
        // accepted_ stays false here, so Run lets the pause grow.
        return;
    }
    link->accepted_ = true;
    for (const std::string& filter : link->options_.subscriptions)
        mosquitto_subscribe(m, nullptr, filter.c_str(), 1);
    // Set before the event is pushed, so a consumer that reacts to kConnected can publish at once.
    link->connected_ = true;
    link->queue_->Push({MqttEvent::kConnected, link->index_, link->will_value_, "", "", false, ""});
}

void MqttLink::OnDisconnect(mosquitto*, void* self, int) {
    static_cast<MqttLink*>(self)->connected_ = false;
}

void MqttLink::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* link = static_cast<MqttLink*>(self);
    MqttEvent e;
    e.link = link->index_;
    // The library frees the message after the callback, so topic and payload are copied into the
    // event.
    e.topic = m->topic ? m->topic : "";
    // A message of exactly kMaxMessage bytes still passes. A larger one is reported by topic and
    // size, with its payload left empty.
    if (m->payloadlen < 0 || static_cast<size_t>(m->payloadlen) > kMaxMessage) {
        e.kind = MqttEvent::kTooLarge;
        e.text = std::to_string(m->payloadlen) + " bytes";
    } else {
        e.kind = MqttEvent::kMessage;
        e.payload.assign(static_cast<const char*>(m->payload), m->payloadlen);
        e.retained = m->retain;
    }
    link->queue_->Push(std::move(e));
}

void MqttLink::OnLog(mosquitto*, void* self, int level, const char* text) {
    if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
    auto* link = static_cast<MqttLink*>(self);
    link->queue_->Push({MqttEvent::kLog, link->index_, 0, "", "", false, text});
}

bool MqttLink::Publish(const std::string& topic, const std::string& payload, int qos,
                       bool retain) {
    if (client_ == nullptr || !connected_) return false;
    // true means that the library took the message, not that the broker has received it.
    return mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retain) == MOSQ_ERR_SUCCESS;
}

void MqttLink::Stop() {
    if (client_ == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(sleep_mutex_);
        // Set under sleep_mutex_, so the change cannot fall between Run's test of stop_ and its
        // sleep, where the notify would be lost.
        stop_ = true;
    }
    sleep_.notify_all();
    // stop_ is already set, so Run takes the end of the session as wanted and does not reconnect.
    mosquitto_disconnect(client_);
    // The thread may be blocked in Push on a full queue; the consumer must keep draining, or the
    // queue be closed, for this join to return. The client is destroyed only afterwards because
    // Run still uses it.
    if (thread_.joinable()) thread_.join();
    mosquitto_destroy(client_);
    client_ = nullptr;
}

}  // namespace kxmqtt
