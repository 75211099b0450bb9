// nats_link.cpp - the NATS connection on libnats (see nats_link.h).
#include "nats_link.h"

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>

namespace kxbridge {

// A null nc means not connected or already closed, and a null kv means no bucket is open; the
// functions below test these pointers instead of keeping separate flags.
struct NatsLinkState {
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    kvStore* kv = nullptr;
    std::mutex lock;                       // the subscription list
    // A std::list never moves its elements, so the address given to libnats for one subscription
    // stays valid while later ones are added; a growing vector would move them.
    std::list<MessageHandler> handlers;    // stable addresses for the closures
    std::vector<natsSubscription*> subs;
    // Separate from lock, so that OnError on a libnats thread need not wait for a
    // NatsLinkSubscribe that holds lock during its call into libnats.
    std::mutex fault_lock;
    std::string fault;  // the last error libnats reported on its threads
};

NatsLink::NatsLink() : state(std::make_unique<NatsLinkState>()) {}
// A timeout of 0 skips the flush. After an explicit NatsLinkClose, nc is null and this does
// nothing.
NatsLink::~NatsLink() { NatsLinkClose(this, 0); }

namespace {

// libnats keeps its last error per thread, so this must run on the thread that saw the failure,
// before another libnats call replaces the detail. The detail is added only when it says more than
// the status text.
std::string StatusText(natsStatus s) {
    std::string text = natsStatus_GetText(s);
    const char* last = nats_GetLastError(nullptr);
    if (last != nullptr && *last != '\0' && text != last) text += std::string(": ") + last;
    return text;
}

// Runs on a libnats thread. The subject and the view of the data point into msg, so a handler must
// copy whatever it keeps beyond the call. The callback owns msg and must destroy it, but only
// after the handler returns.
void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    const auto* handler = static_cast<const MessageHandler*>(closure);
    const char* data = natsMsg_GetData(msg);
    (*handler)(natsMsg_GetSubject(msg),
               std::string_view(data == nullptr ? "" : data, static_cast<size_t>(natsMsg_GetDataLength(msg))));
    natsMsg_Destroy(msg);
}

void OnError(natsConnection*, natsSubscription*, natsStatus s, void* closure) {
    auto* st = static_cast<NatsLinkState*>(closure);
    std::lock_guard<std::mutex> hold(st->fault_lock);
    st->fault = StatusText(s);
}

}  // namespace

// Blocks until a server accepts, a stop is asked or a fault ends the retries. A false with an
// empty *error means the stop request; a false with text means a fault.
bool NatsLinkOpen(NatsLink* link, const std::vector<std::string>& servers, const std::string& name,
                  std::string* error, const NatsSecurity& security, const FaultHandler& on_fault,
                  const std::function<bool()>& stop_asked) {
    natsOptions* opts = nullptr;
    std::vector<const char*> urls;
    for (const std::string& s : servers) urls.push_back(s.c_str());
    // Each step runs only while s is still NATS_OK, so the first failure skips the rest and
    // reaches the single check below with its own status.
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK) s = natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK) s = natsOptions_SetName(opts, name.c_str());
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 100);
    // While the connection is down, published frames collect in this 8 MiB buffer and go out after
    // the reconnect; once it is full, NatsLinkPublish returns false.
    if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(opts, 8 * 1024 * 1024);
    if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 1000);
    // With a ping each second and two allowed to go unanswered, a peer that vanishes without
    // closing its socket is noticed after about three seconds.
    if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, 1000);
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, 2);
    // A frame goes out when it is published: the exporter batches already.
    if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, OnError, link->state.get());
    if (s == NATS_OK && !security.creds.empty())
        s = natsOptions_SetUserCredentialsFromFiles(opts, security.creds.c_str(), nullptr);
    if (s == NATS_OK && !security.user.empty())
        s = natsOptions_SetUserInfo(opts, security.user.c_str(), security.password.c_str());
    // Naming a CA or a client certificate turns TLS on even when security.tls is false.
    const bool tls = security.tls || !security.tls_ca.empty() || !security.tls_cert.empty();
    if (s == NATS_OK && tls) s = natsOptions_SetSecure(opts, true);
    if (s == NATS_OK && !security.tls_ca.empty())
        s = natsOptions_LoadCATrustedCertificates(opts, security.tls_ca.c_str());
    if (s == NATS_OK && !security.tls_cert.empty())
        s = natsOptions_LoadCertificatesChain(opts, security.tls_cert.c_str(), security.tls_key.c_str());
    if (s != NATS_OK) {
        *error = "NATS options: " + StatusText(s);
        natsOptions_Destroy(opts);
        return false;
    }
    // One attempt first, so that a refusal (credentials, TLS) is known and
    // logged; once connected, libnats reconnects without end.
    s = natsConnection_Connect(&link->state->nc, opts);
    if (s != NATS_OK) {
        const std::string fault = StatusText(s);
        {
            std::lock_guard<std::mutex> hold(link->state->fault_lock);
            link->state->fault = fault;
        }
        // Called after fault_lock is released, so the handler may itself call NatsLinkLastError,
        // which takes that lock.
        if (on_fault) on_fault(fault);
        link->state->nc = nullptr;
    }
    // Tried again every 200 ms here rather than by libnats's retrying
    // connect, which blocks until a server accepts: a stop request must end
    // the wait. Only a fault of the options ends it otherwise.
    while (s != NATS_OK && s != NATS_INVALID_ARG && s != NATS_NO_MEMORY) {
        // Asked before each sleep, so a stop takes effect after at most one sleep and one
        // connection attempt.
        if (stop_asked && stop_asked()) {
            natsOptions_Destroy(opts);
            error->clear();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        s = natsConnection_Connect(&link->state->nc, opts);
        if (s != NATS_OK) link->state->nc = nullptr;
    }
    // The connection holds its own copy of the options, so they can go whether or not it
    // succeeded.
    natsOptions_Destroy(opts);
    if (s != NATS_OK) {
        *error = "NATS connection: " + StatusText(s);
        return false;
    }
    return true;
}

std::string NatsLinkLastError(const NatsLink& link) {
    std::lock_guard<std::mutex> hold(link.state->fault_lock);
    return link.state->fault;
}

// False during a reconnect too, although NatsLinkPublish may still succeed then by buffering.
bool NatsLinkConnected(const NatsLink& link) {
    return link.state->nc != nullptr && natsConnection_Status(link.state->nc) == NATS_CONN_STATUS_CONNECTED;
}

bool NatsLinkSubscribe(NatsLink* link, const std::string& subject, MessageHandler handler,
                       std::string* error) {
    NatsLinkState& st = *link->state;
    std::lock_guard<std::mutex> hold(st.lock);
    // Stored before subscribing, because a message can arrive on a libnats thread before the call
    // below returns. A failed subscription takes it out again.
    st.handlers.push_back(std::move(handler));
    natsSubscription* sub = nullptr;
    natsStatus s = natsConnection_Subscribe(&sub, st.nc, subject.c_str(), OnMessage, &st.handlers.back());
    if (s != NATS_OK) {
        st.handlers.pop_back();
        *error = "NATS subscription to " + subject + ": " + StatusText(s);
        return false;
    }
    st.subs.push_back(sub);
    return true;
}

// True means libnats took the frame, not that a server or subscriber received it.
bool NatsLinkPublish(NatsLink* link, const std::string& subject, std::string_view bytes) {
    return natsConnection_Publish(link->state->nc, subject.c_str(), bytes.data(),
                                  static_cast<int>(bytes.size())) == NATS_OK;
}

bool NatsLinkOpenStore(NatsLink* link, const std::string& bucket, int replicas, std::string* error) {
    NatsLinkState& st = *link->state;
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 2000;
    // An existing JetStream context is reused, so a call after a failed one does not create a
    // second.
    natsStatus s = st.js ? NATS_OK : natsConnection_JetStream(&st.js, st.nc, &jo);
    // An existing bucket is opened as it stands; replicas matters only when the lookup fails and
    // the bucket is created.
    if (s == NATS_OK) s = js_KeyValue(&st.kv, st.js, bucket.c_str());
    if (s != NATS_OK) {
        kvConfig kc;
        kvConfig_Init(&kc);
        kc.Bucket = bucket.c_str();
        // The bucket keeps only the latest value of each key.
        kc.History = 1;
        kc.Replicas = replicas;
        s = js_CreateKeyValue(&st.kv, st.js, &kc);
    }
    if (s != NATS_OK) {
        *error = "JetStream bucket " + bucket + ": " + StatusText(s);
        st.kv = nullptr;
        return false;
    }
    return true;
}

bool NatsLinkHasStore(const NatsLink& link) { return link.state->kv != nullptr; }

bool NatsLinkStorePut(NatsLink* link, const std::string& key, std::string_view bytes,
                      std::string* error) {
    // Without a bucket the answer is false and *error is left untouched.
    if (link->state->kv == nullptr) return false;
    uint64_t rev = 0;
    natsStatus s = kvStore_Put(&rev, link->state->kv, key.c_str(), bytes.data(), static_cast<int>(bytes.size()));
    if (s != NATS_OK) {
        *error = "bucket key " + key + ": " + StatusText(s);
        return false;
    }
    return true;
}

// A false with an empty *error means the key is absent or no bucket is open; a false with text
// means the read failed.
bool NatsLinkStoreGet(NatsLink* link, const std::string& key, std::string* bytes, std::string* error) {
    error->clear();
    if (link->state->kv == nullptr) return false;
    kvEntry* e = nullptr;
    natsStatus s = kvStore_Get(&e, link->state->kv, key.c_str());
    if (s == NATS_NOT_FOUND) return false;
    if (s != NATS_OK) {
        *error = "bucket key " + key + ": " + StatusText(s);
        return false;
    }
    const void* data = kvEntry_Value(e);
    // Copied out before the entry is destroyed, since the value's memory belongs to it.
    bytes->assign(static_cast<const char*>(data == nullptr ? "" : data), static_cast<size_t>(kvEntry_ValueLen(e)));
    kvEntry_Destroy(e);
    return true;
}

bool NatsLinkStoreKeys(NatsLink* link, std::vector<std::string>* keys, std::string* error) {
    keys->clear();
    if (link->state->kv == nullptr) return false;
    kvKeysList list{};
    kvWatchOptions o;
    kvWatchOptions_Init(&o);
    o.Timeout = 2000;
    natsStatus s = kvStore_Keys(&list, link->state->kv, &o);
    // libnats reports a bucket without keys as not found; here that is a success with an empty
    // list.
    if (s == NATS_NOT_FOUND) return true;
    if (s != NATS_OK) {
        *error = "bucket keys: " + StatusText(s);
        return false;
    }
    for (int i = 0; i < list.Count; ++i) keys->push_back(list.Keys[i]);
    kvKeysList_Destroy(&list);
    return true;
}

// The drain waits take turns, up to 2 s each, so three stuck subscriptions can hold this up for 6
// s on top of the flush.
void NatsLinkClose(NatsLink* link, int timeout_ms) {
    NatsLinkState& st = *link->state;
    if (st.nc == nullptr) return;
    if (timeout_ms > 0) natsConnection_FlushTimeout(st.nc, timeout_ms);
    // Draining waits (bounded) until no handler runs any more: the handlers
    // reach into the bridge's state, which goes away after this.
    for (natsSubscription* sub : st.subs)
        if (natsSubscription_Drain(sub) == NATS_OK)
            natsSubscription_WaitForDrainCompletion(sub, 2000);
    for (natsSubscription* sub : st.subs) natsSubscription_Destroy(sub);
    st.subs.clear();
    // Released in reverse order of creation: the store was made from the JetStream context, and
    // that from the connection.
    if (st.kv) kvStore_Destroy(st.kv);
    if (st.js) jsCtx_Destroy(st.js);
    natsConnection_Close(st.nc);
    natsConnection_Destroy(st.nc);
    // Null pointers make a second close return at the nc test and the store functions answer
    // false.
    st.kv = nullptr;
    st.js = nullptr;
    st.nc = nullptr;
}

}  // namespace kxbridge
