// tls.h - the viewer's TLS: the server's certificate and key, and the
// encrypted channel of one connection (OpenSSL).
//
// LoadTls reads a PEM certificate (chain) and its PEM private key and makes
// a server context that speaks TLS 1.2 and newer only, with forward-secret
// AEAD ciphers, without renegotiation. A file that is missing, unreadable,
// not PEM, an encrypted key (never prompted for) or a key that does not
// belong to the certificate is an error naming the file and the fix.
//
// A TlsChannel is one accepted socket's TLS session. It never blocks: each
// call does what the socket allows at once and says what it waits for. One
// thread uses a channel at a time (the gate while it reads a request, the
// worker while it answers).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct ssl_st;  // OpenSSL's SSL

namespace kxgraph {

struct TlsServer;  // the server context (certificate, key, protocol settings)

struct TlsServerDeleter {
    void operator()(TlsServer* server) const;
};
using TlsServerPtr = std::unique_ptr<TlsServer, TlsServerDeleter>;

// The context for CERT_FILE and KEY_FILE, or null with ERROR (file and fix).
// WARNING is set (and the context kept) for a certificate past its end date
// or a key file that other users may read.
TlsServerPtr LoadTls(const std::string& cert_file, const std::string& key_file, std::string& error,
                     std::string& warning);

enum class TlsIo {
    DONE,        // the call did its work (bytes moved, handshake complete)
    WANT_READ,   // call again once the socket is readable
    WANT_WRITE,  // call again once the socket is writable
    CLOSED,      // the peer closed the session
    FAILED,      // a protocol or socket error: close the connection
};

class TlsChannel {
public:
    // A session on the accepted socket FD (not owned); null when OpenSSL has no memory.
    static std::unique_ptr<TlsChannel> Open(TlsServer& server, int fd);
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // Advances the handshake; after FAILED, reason() says why.
    TlsIo Handshake();
    bool established() const { return established_; }
    // Reads at most SIZE bytes into BUFFER; DONE with DONE_BYTES > 0.
    TlsIo Read(char* buffer, size_t size, size_t& done_bytes);
    // Writes at most SIZE bytes of DATA; DONE with DONE_BYTES > 0. After a
    // WANT_*, call again with the same bytes.
    TlsIo Write(const char* data, size_t size, size_t& done_bytes);
    // Decrypted bytes the session holds, which the socket will not signal as readable.
    bool Pending() const;
    // Sends the close notice if the socket takes it at once.
    void Close();
    const std::string& reason() const { return reason_; }
    // The handshake failed on a plain HTTP request (the page asked for http://).
    bool plain_http() const { return plain_http_; }

private:
    explicit TlsChannel(ssl_st* ssl) : ssl_(ssl) {}
    TlsIo Result(int rc);

    ssl_st* ssl_;
    bool established_ = false;
    bool plain_http_ = false;
    std::string reason_;
};

}  // namespace kxgraph
