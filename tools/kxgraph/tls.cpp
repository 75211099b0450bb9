// tls.cpp - the viewer's TLS context and channels (see tls.h).
#include "tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace kxgraph {

struct TlsServer {
    SSL_CTX* ctx = nullptr;
};

void TlsServerDeleter::operator()(TlsServer* server) const {
    if (server == nullptr) return;
    SSL_CTX_free(server->ctx);
    delete server;
}

namespace {

// The reason of OpenSSL's latest error, or FALLBACK.
std::string OpenSslReason(const char* fallback) {
    unsigned long last = 0;
    for (unsigned long e; (e = ERR_get_error()) != 0;) last = e;
    const char* reason = last != 0 ? ERR_reason_error_string(last) : nullptr;
    return reason != nullptr ? reason : fallback;
}

// Empty when PATH can be opened for reading, else why not.
std::string Unreadable(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::strerror(errno);
    std::fclose(f);
    return {};
}

bool LooksEncrypted(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string head(8192, '\0');
    in.read(head.data(), std::streamsize(head.size()));
    head.resize(size_t(in.gcount()));
    return head.find("ENCRYPTED") != std::string::npos;
}

// A key with a pass phrase is refused instead of prompted for: kxgraph runs
// without a terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

TlsServerPtr LoadTls(const std::string& cert_file, const std::string& key_file, std::string& error,
                     std::string& warning) {
    ERR_clear_error();
    const std::string cert_why = Unreadable(cert_file);
    if (!cert_why.empty()) {
        error = "--tls-cert " + cert_file + ": cannot read it (" + cert_why +
                "); give the viewer's certificate as a PEM file this user can read";
        return nullptr;
    }
    const std::string key_why = Unreadable(key_file);
    if (!key_why.empty()) {
        error = "--tls-key " + key_file + ": cannot read it (" + key_why +
                "); give the certificate's private key as a PEM file this user can read";
        return nullptr;
    }
    TlsServerPtr server(new TlsServer);
    server->ctx = SSL_CTX_new(TLS_server_method());
    if (server->ctx == nullptr) {
        error = "TLS: " + OpenSslReason("OpenSSL cannot make a server context");
        return nullptr;
    }
    SSL_CTX* ctx = server->ctx;
    // TLS 1.2 and 1.3 only; for 1.2 only forward-secret AEAD ciphers.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL");
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_default_passwd_cb(ctx, NoPassphrase);

    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
        error = "--tls-cert " + cert_file + ": not a PEM certificate (" + OpenSslReason("unreadable") +
                "); give the file that starts with -----BEGIN CERTIFICATE-----";
        return nullptr;
    }
    const std::string mismatch = "--tls-key " + key_file + ": the key does not belong to the certificate " +
                                 cert_file + "; give the key the certificate was made for";
    if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        const unsigned long first = ERR_peek_error();
        const std::string why = OpenSslReason("unreadable");
        if (ERR_GET_LIB(first) == ERR_LIB_X509 && ERR_GET_REASON(first) == X509_R_KEY_VALUES_MISMATCH) {
            error = mismatch;
        } else if (LooksEncrypted(key_file)) {
            error = "--tls-key " + key_file +
                    ": the key is protected by a pass phrase, which kxgraph cannot ask for; give it without one "
                    "(openssl pkey -in KEY -out PLAIN-KEY) in a file only this user can read";
        } else {
            error = "--tls-key " + key_file + ": not a PEM private key (" + why +
                    "); give the file that starts with -----BEGIN PRIVATE KEY-----";
        }
        return nullptr;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        error = mismatch;
        return nullptr;
    }
    X509* cert = SSL_CTX_get0_certificate(ctx);
    if (cert != nullptr && X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) {
        warning = "--tls-cert " + cert_file + ": the certificate has expired; browsers refuse it until it is renewed";
    }
    struct stat st{};
    if (::stat(key_file.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        if (!warning.empty()) warning += "; ";
        warning += "--tls-key " + key_file + ": other users may read the key (chmod 600 it)";
    }
    return server;
}

std::unique_ptr<TlsChannel> TlsChannel::Open(TlsServer& server, int fd) {
    SSL* ssl = SSL_new(server.ctx);
    if (ssl == nullptr) return nullptr;
    if (SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_accept_state(ssl);
    return std::unique_ptr<TlsChannel>(new TlsChannel(ssl));
}

TlsChannel::~TlsChannel() { SSL_free(ssl_); }

TlsIo TlsChannel::Result(int rc) {
    const int e = SSL_get_error(ssl_, rc);
    switch (e) {
    case SSL_ERROR_WANT_READ:
        return TlsIo::WANT_READ;
    case SSL_ERROR_WANT_WRITE:
        return TlsIo::WANT_WRITE;
    case SSL_ERROR_ZERO_RETURN:
        return TlsIo::CLOSED;
    case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0 && (errno == 0 || errno == ECONNRESET || errno == EPIPE)) {
            reason_ = "the peer closed the connection";
            return TlsIo::CLOSED;
        }
        reason_ = std::strerror(errno);
        ERR_clear_error();
        return TlsIo::FAILED;
    default: {
        const unsigned long first = ERR_peek_error();
        plain_http_ = ERR_GET_LIB(first) == ERR_LIB_SSL && ERR_GET_REASON(first) == SSL_R_HTTP_REQUEST;
        reason_ = OpenSslReason("TLS protocol error");
        return TlsIo::FAILED;
    }
    }
}

TlsIo TlsChannel::Handshake() {
    if (established_) return TlsIo::DONE;
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_do_handshake(ssl_);
    if (rc == 1) {
        established_ = true;
        return TlsIo::DONE;
    }
    return Result(rc);
}

TlsIo TlsChannel::Read(char* buffer, size_t size, size_t& done_bytes) {
    done_bytes = 0;
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_read_ex(ssl_, buffer, size, &done_bytes);
    return rc == 1 ? TlsIo::DONE : Result(rc);
}

TlsIo TlsChannel::Write(const char* data, size_t size, size_t& done_bytes) {
    done_bytes = 0;
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_write_ex(ssl_, data, size, &done_bytes);
    return rc == 1 ? TlsIo::DONE : Result(rc);
}

// Decrypted bytes only: bytes of a record not complete yet wait for the
// socket, which signals when the rest comes (a wait on them would spin).
bool TlsChannel::Pending() const { return established_ && SSL_pending(ssl_) > 0; }

void TlsChannel::Close() {
    if (!established_) return;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

}  // namespace kxgraph
