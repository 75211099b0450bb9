// nats_link.h - kxbridge's one door to NATS (libnats): the connection, its
// subscriptions, plain publishing and the births' key-value bucket.
//
// The connection tries the servers in turn and reconnects without end, so
// the bridge starts and keeps serving while NATS is down; what is published
// meanwhile waits in libnats's bounded reconnect buffer (8 MiB) and is
// dropped beyond it (the peers see a gap and ask for a birth). Handlers run
// on libnats's threads, one per subscription, in arrival order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kxbridge {

struct NatsLinkState;  // libnats's objects

// SUBJECT and the payload of one message received.
using MessageHandler = std::function<void(std::string_view subject, std::string_view payload)>;

struct NatsLink {
    std::unique_ptr<NatsLinkState> state;
    NatsLink();
    ~NatsLink();
};

// How the connection proves who it is and encrypts; "" leaves a part out.
// Any TLS file, or a tls:// server, makes the connection TLS only.
struct NatsSecurity {
    std::string creds;              // credentials file (JWT and seed)
    std::string user, password;     // user and password
    std::string tls_ca;             // CA certificates to trust
    std::string tls_cert, tls_key;  // this client's chain and its key
    bool tls = false;               // TLS even without files (tls:// servers)
};

// Told why the first connection attempt failed (an authorization
// violation, a TLS handshake failure, no server); the text holds no secret.
using FaultHandler = std::function<void(const std::string& fault)>;

// Connects LINK to SERVERS as client NAME. false with *ERROR for a fault of
// the options (a bad URL, an unusable TLS file). When the first attempt
// fails, ON_FAULT is told why and the servers are tried again until one
// accepts, or until STOP_ASKED answers true: false with *ERROR empty.
bool NatsLinkOpen(NatsLink* link, const std::vector<std::string>& servers, const std::string& name,
                  std::string* error, const NatsSecurity& security = {}, const FaultHandler& on_fault = {},
                  const std::function<bool()>& stop_asked = {});

// The last fault libnats reported ("" none): the first connection
// attempt's, or a later asynchronous error (a denied subject). It holds no
// secret.
std::string NatsLinkLastError(const NatsLink& link);

// True while a server is connected.
bool NatsLinkConnected(const NatsLink& link);

// Calls HANDLER for every message on SUBJECT (wildcards allowed).
bool NatsLinkSubscribe(NatsLink* link, const std::string& subject, MessageHandler handler,
                       std::string* error);

// Publishes BYTES on SUBJECT; false when libnats refuses it (closed, buffer full).
bool NatsLinkPublish(NatsLink* link, const std::string& subject, std::string_view bytes);

// Binds to the bucket BUCKET, making it with REPLICAS when it is missing.
// false with *ERROR when JetStream does not answer (the bridge runs without
// the bucket then).
bool NatsLinkOpenStore(NatsLink* link, const std::string& bucket, int replicas, std::string* error);
bool NatsLinkHasStore(const NatsLink& link);
bool NatsLinkStorePut(NatsLink* link, const std::string& key, std::string_view bytes,
                      std::string* error);
// false with an empty *ERROR when KEY is absent.
bool NatsLinkStoreGet(NatsLink* link, const std::string& key, std::string* bytes, std::string* error);

// The keys of the bucket (none when it is empty). false with *ERROR when
// JetStream does not answer.
bool NatsLinkStoreKeys(NatsLink* link, std::vector<std::string>* keys, std::string* error);

// Flushes what is buffered (bounded by TIMEOUT_MS) and closes the connection.
void NatsLinkClose(NatsLink* link, int timeout_ms);

}  // namespace kxbridge
