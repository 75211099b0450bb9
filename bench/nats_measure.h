// nats_measure.h - NATS's own figures, the floors of the bridge benchmarks:
// the one home of how they are measured, so nats_bench and bridge_bench
// print the same floor.
//
//   MeasureRate     PUBLISHER publishes COUNT messages of SIZE bytes as fast
//                   as libnats takes them; a subscriber on its own
//                   connection (its own server when given one) counts them.
//                   Rate = received / (first publish -> last received).
//   MeasureOneWay   one message of SIZE bytes at a time, published with
//                   "send at once" (no batching in the client), stamped on
//                   arrival by the subscriber's callback; the sender waits
//                   for it before the next. Both ends run in this process,
//                   so one steady clock times the trip.
// Every wait is bounded (a lost message ends the measurement with what it
// has, never hangs it).
#pragma once

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace natsbench {

using Clock = std::chrono::steady_clock;

inline int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The Q-quantile (0..1) of SAMPLES (sorted in place); 0 when empty.
inline double Quantile(std::vector<double>& samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const size_t at = std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()));
    return samples[at];
}

// A connection to URL; SEND_ASAP sends each publish at once. nullptr when
// the server does not answer within 2 s.
inline natsConnection* Connect(const std::string& url, bool send_asap) {
    natsOptions* opts = nullptr;
    natsConnection* nc = nullptr;
    if (natsOptions_Create(&opts) != NATS_OK) return nullptr;
    natsOptions_SetURL(opts, url.c_str());
    natsOptions_SetTimeout(opts, 2000);
    natsOptions_SetSendAsap(opts, send_asap);
    if (natsConnection_Connect(&nc, opts) != NATS_OK) nc = nullptr;
    natsOptions_Destroy(opts);
    return nc;
}

struct RateResult {
    long sent = 0;        // messages published
    long received = 0;    // messages the subscriber got (core NATS may drop)
    double seconds = 0;   // first publish -> last received
    double msgs_per_s() const { return seconds > 0 ? received / seconds : 0; }
    double bytes_per_s(size_t size) const { return msgs_per_s() * static_cast<double>(size); }
};

struct Counter {
    std::atomic<long> received{0};
    std::atomic<int64_t> last_ns{0};
};

inline void CountMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* c = static_cast<Counter*>(closure);
    c->last_ns.store(NowNs(), std::memory_order_relaxed);
    c->received.fetch_add(1, std::memory_order_release);
    natsMsg_Destroy(msg);
}

// Waits (bounded by TIMEOUT_MS) until the subscriber's interest is known
// where the publisher publishes: probes on SUBJECT until one arrives.
inline bool WaitInterest(natsConnection* pub, natsConnection* sub, const std::string& subject,
                         Counter& counter, int timeout_ms) {
    natsConnection_Flush(sub);
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
        natsConnection_Publish(pub, subject.c_str(), "probe", 5);
        natsConnection_Flush(pub);
        const auto wait = Clock::now() + std::chrono::milliseconds(50);
        while (Clock::now() < wait)
            if (counter.received.load() > 0) return true;
    }
    return false;
}

inline RateResult MeasureRate(const std::string& pub_url, const std::string& sub_url, size_t size,
                              long count) {
    RateResult r;
    natsConnection* pub = Connect(pub_url, false);
    natsConnection* sub = Connect(sub_url, false);
    natsSubscription* s = nullptr;
    Counter counter;
    const std::string subject = "bench.rate." + std::to_string(size);
    if (pub && sub &&
        natsConnection_Subscribe(&s, sub, subject.c_str(), CountMessage, &counter) == NATS_OK) {
        natsSubscription_SetPendingLimits(s, 10'000'000, 4'000'000'000LL / 2);
        if (WaitInterest(pub, sub, subject, counter, 5000)) {
            // Let stray probes land, then count from zero.
            natsConnection_Flush(pub);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            counter.received = 0;
            std::string payload(size, 'x');
            const int64_t t0 = NowNs();
            for (long i = 0; i < count; ++i) {
                if (natsConnection_Publish(pub, subject.c_str(), payload.data(),
                                           static_cast<int>(size)) != NATS_OK)
                    break;
                ++r.sent;
            }
            natsConnection_Flush(pub);
            // Bounded: done when all arrived, or when none came for 1 s.
            long seen = -1;
            auto quiet_since = Clock::now();
            while (counter.received.load() < r.sent) {
                const long now_seen = counter.received.load();
                if (now_seen != seen) {
                    seen = now_seen;
                    quiet_since = Clock::now();
                } else if (Clock::now() - quiet_since > std::chrono::seconds(1)) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            r.received = counter.received.load();
            r.seconds = (counter.last_ns.load() - t0) / 1e9;
        }
        natsSubscription_Unsubscribe(s);
    }
    natsSubscription_Destroy(s);
    natsConnection_Destroy(pub);
    natsConnection_Destroy(sub);
    return r;
}

struct Stamp {
    std::mutex lock;
    std::condition_variable arrived;
    long count = 0;
    int64_t at_ns = 0;
};

inline void StampMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    const int64_t now = NowNs();
    auto* st = static_cast<Stamp*>(closure);
    {
        std::lock_guard<std::mutex> hold(st->lock);
        st->at_ns = now;
        ++st->count;
    }
    st->arrived.notify_one();
    natsMsg_Destroy(msg);
}

// One-way times in microseconds (one per message that arrived within 1 s).
inline std::vector<double> MeasureOneWay(const std::string& pub_url, const std::string& sub_url,
                                         size_t size, int samples) {
    std::vector<double> out;
    natsConnection* pub = Connect(pub_url, true);
    natsConnection* sub = Connect(sub_url, false);
    natsSubscription* s = nullptr;
    Stamp stamp;
    const std::string subject = "bench.oneway." + std::to_string(size);
    if (pub && sub &&
        natsConnection_Subscribe(&s, sub, subject.c_str(), StampMessage, &stamp) == NATS_OK) {
        natsConnection_Flush(sub);
        std::string payload(size, 'y');
        // Interest across a route arrives late: warm up until messages flow.
        for (int warm = 0; warm < 100; ++warm) {
            natsConnection_Publish(pub, subject.c_str(), payload.data(), static_cast<int>(size));
            std::unique_lock<std::mutex> hold(stamp.lock);
            if (stamp.arrived.wait_for(hold, std::chrono::milliseconds(50),
                                       [&] { return stamp.count > 0; }))
                break;
        }
        for (int i = 0; i < samples; ++i) {
            long before;
            {
                std::lock_guard<std::mutex> hold(stamp.lock);
                before = stamp.count;
            }
            const int64_t t0 = NowNs();
            natsConnection_Publish(pub, subject.c_str(), payload.data(), static_cast<int>(size));
            std::unique_lock<std::mutex> hold(stamp.lock);
            if (stamp.arrived.wait_for(hold, std::chrono::seconds(1),
                                       [&] { return stamp.count > before; }))
                out.push_back((stamp.at_ns - t0) / 1e3);
        }
        natsSubscription_Unsubscribe(s);
    }
    natsSubscription_Destroy(s);
    natsConnection_Destroy(pub);
    natsConnection_Destroy(sub);
    return out;
}

// A stream between two bare clients that both list URLS in that order
// (no shuffling; reconnecting every 100 ms as the bridge does): one message
// each PERIOD_US for SECONDS. The longest silence at the subscriber, in ns
// (what a kill of the first server costs a client of it); *RECEIVED the
// messages that arrived.
inline int64_t StreamSilence(const std::vector<std::string>& urls, int seconds, int period_us,
                             long* received) {
    auto connect = [&]() -> natsConnection* {
        std::vector<const char*> list;
        for (const std::string& u : urls) list.push_back(u.c_str());
        natsOptions* opts = nullptr;
        natsConnection* nc = nullptr;
        if (natsOptions_Create(&opts) != NATS_OK) return nullptr;
        natsOptions_SetServers(opts, list.data(), static_cast<int>(list.size()));
        natsOptions_SetNoRandomize(opts, true);
        natsOptions_SetMaxReconnect(opts, -1);
        natsOptions_SetReconnectWait(opts, 100);
        natsOptions_SetTimeout(opts, 1000);
        natsOptions_SetSendAsap(opts, true);
        if (natsConnection_Connect(&nc, opts) != NATS_OK) nc = nullptr;
        natsOptions_Destroy(opts);
        return nc;
    };
    struct Gaps {
        std::mutex lock;
        int64_t last = 0, longest = 0;
        long count = 0;
    } gaps;
    natsConnection* pub = connect();
    natsConnection* sub = connect();
    natsSubscription* s = nullptr;
    int64_t result = -1;
    if (pub && sub &&
        natsConnection_Subscribe(
            &s, sub, "bench.stream",
            [](natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
                auto* g = static_cast<Gaps*>(closure);
                const int64_t now = NowNs();
                std::lock_guard<std::mutex> hold(g->lock);
                if (g->count++ > 0) g->longest = std::max(g->longest, now - g->last);
                g->last = now;
                natsMsg_Destroy(msg);
            },
            &gaps) == NATS_OK) {
        natsConnection_Flush(sub);
        const int64_t t0 = NowNs();
        const long total = static_cast<long>(seconds) * 1'000'000 / period_us;
        for (long i = 1; i <= total; ++i) {
            natsConnection_Publish(pub, "bench.stream", "x", 1);
            const int64_t left = t0 + i * period_us * 1000LL - NowNs();
            if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard<std::mutex> hold(gaps.lock);
        result = gaps.longest;
        *received = gaps.count;
    }
    natsSubscription_Destroy(s);
    natsConnection_Destroy(pub);
    natsConnection_Destroy(sub);
    return result;
}

}  // namespace natsbench
