// The viewer's HTTPS: the certificate and key checks name the file and the
// fix; the gate serves TLS 1.2 and 1.3 (kept alive, large answers written
// through a slow reader), refuses older versions and answers a plain HTTP
// request in plain text; a stalled handshake or a part record holds nothing.
// test-link: kxgraphtask
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "kxgraph_gate_fixture.h"
#include "temp_dir.h"
#include "tls.h"

namespace {

using namespace std::chrono_literals;

// A self-signed certificate for 127.0.0.1 and its key, as PEM files.
// PASSPHRASE, when given, encrypts the key file.
void MakeCertificate(const std::string& cert_file, const std::string& key_file, const char* passphrase = nullptr) {
    // An ASSERT here leaves only this helper, so a caller runs on after a failure and meets
    // missing or part-written files in its own checks.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    X509* cert = X509_new();
    // The version field counts from zero: 2 means X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from a minute ago, so a small clock difference does not make it "not yet valid", and
    // for an hour from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject makes it self-signed. The signature covers the fields set above, so
    // signing has to come last; X509_sign returns the signature's size, or 0 on failure.
    X509_set_issuer_name(cert, name);
    ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    std::FILE* c = std::fopen(cert_file.c_str(), "w");
    std::FILE* k = std::fopen(key_file.c_str(), "w");
    ASSERT_TRUE(c && k);
    PEM_write_X509(c, cert);
    if (passphrase != nullptr) {
        // With no callback given, OpenSSL takes the last argument as the pass phrase, a
        // null-terminated string. The cast only fits the parameter type; the branch below passes
        // no cipher and so writes the key in clear.
        PEM_write_PrivateKey(k, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>(passphrase));
    } else {
        PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    // Closing flushes the buffered PEM text, so both files are complete before a caller loads
    // them.
    std::fclose(c);
    std::fclose(k);
    ::chmod(key_file.c_str(), 0600);
    X509_free(cert);
    EVP_PKEY_free(key);
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Three separately generated pairs let a row combine files that are each well formed but do not
// belong together. Every bad row has to give a null result and an error that holds both the file's
// path and the hint.
TEST(TlsFiles, BadCertificatesAndKeysNameTheFileAndTheFix) {
    testsupport::TempDir dir;
    const std::string cert = dir.path() + "/viewer.pem", key = dir.path() + "/viewer.key";
    const std::string other_cert = dir.path() + "/other.pem", other_key = dir.path() + "/other.key";
    const std::string locked_cert = dir.path() + "/locked.pem", locked_key = dir.path() + "/locked.key";
    const std::string text = dir.path() + "/notes.txt";
    MakeCertificate(cert, key);
    MakeCertificate(other_cert, other_key);
    MakeCertificate(locked_cert, locked_key, "secret phrase");
    WriteFile(text, "not a certificate\n");
    struct Case {
        const char* what;
        std::string cert, key;
        // For a mismatch or a locked key this is the key file, although the certificate is
        // readable.
        std::string names;  // the file the message names
        const char* fix;    // and a part of its fix
    };
    const Case cases[] = {
        {"missing certificate", dir.path() + "/none.pem", key, dir.path() + "/none.pem", "No such file"},
        {"missing key", cert, dir.path() + "/none.key", dir.path() + "/none.key", "No such file"},
        {"certificate not PEM", text, key, text, "BEGIN CERTIFICATE"},
        {"key not PEM", cert, text, text, "BEGIN PRIVATE KEY"},
        {"key of another certificate", cert, other_key, other_key, "the key the certificate was made for"},
        {"key with a pass phrase", locked_cert, locked_key, locked_key, "pass phrase"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error, warning;
        EXPECT_EQ(kxgraph::LoadTls(c.cert, c.key, error, warning), nullptr);
        EXPECT_NE(error.find(c.names), std::string::npos) << error;
        EXPECT_NE(error.find(c.fix), std::string::npos) << error;
    }
    // The untouched pair has mode 0600 from MakeCertificate, so it loads with no warning. After
    // the change to 0644 it must still load: loose permissions warn, they do not refuse.
    std::string error, warning;
    EXPECT_NE(kxgraph::LoadTls(cert, key, error, warning), nullptr) << error;
    EXPECT_EQ(warning, "");
    ::chmod(key.c_str(), 0644);
    EXPECT_NE(kxgraph::LoadTls(cert, key, error, warning), nullptr) << error;
    EXPECT_NE(warning.find("chmod 600"), std::string::npos) << warning;
}

class TlsGateTest : public gate_fixture::GateFixture {
protected:
    testsupport::TempDir dir;
    kxgraph::TlsServerPtr tls;

    // The routes are registered before StartGate. The gate is handed a bare pointer, while the tls
    // member keeps ownership for the test. A failed ASSERT here makes gtest skip the test body.
    void SetUp() override {
        const std::string cert = dir.path() + "/viewer.pem", key = dir.path() + "/viewer.key";
        MakeCertificate(cert, key);
        std::string error, warning;
        tls = kxgraph::LoadTls(cert, key, error, warning);
        ASSERT_NE(tls, nullptr) << error;
        routes.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
        routes.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            // 3 << 20 is 3 * 1048576 = 3145728 bytes, the size LargeAnswersReachASlowReader
            // counts.
            res.set_content(std::string(3 << 20, 'q'), "text/plain");
        });
        kxgraph::GateLimits limits;
        // Both time limits stay below the 2500 ms that the stalled handshake test allows.
        limits.head_seconds = 1;
        limits.idle_seconds = 2;
        limits.workers = 4;
        StartGate(limits, tls.get());
    }

    // A client session limited to the versions MIN..MAX; null when the handshake fails.
    struct Client {
        SSL_CTX* ctx = nullptr;
        SSL* ssl = nullptr;
        int fd = -1;
        // Also runs on a half-built client when Handshake gives up; the free functions accept
        // null. SSL_set_fd leaves the descriptor with the caller, so it is closed here, after the
        // session is gone.
        ~Client() {
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            if (fd >= 0) close(fd);
        }
        // Sends REQUEST, then collects decrypted bytes until the session ends or fails. With
        // STOP_AFTER at 0 the peer has to close, which is why the requests ask for "Connection:
        // close". Otherwise the check comes after each read, so the text may run past STOP_AFTER.
        std::string Exchange(const std::string& request, size_t stop_after = 0) {
            SSL_write(ssl, request.data(), int(request.size()));
            std::string text;
            char buffer[16384];
            for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) {
                text.append(buffer, size_t(n));
                if (stop_after != 0 && text.size() >= stop_after) break;
            }
            return text;
        }
    };
    std::unique_ptr<Client> Handshake(int min_version, int max_version) {
        auto c = std::make_unique<Client>();
        c->ctx = SSL_CTX_new(TLS_client_method());
        // At a higher level OpenSSL itself may rule out TLS 1.0 and 1.1; the handshake would then
        // fail in the client and the refusal test would prove nothing about the gate.
        SSL_CTX_set_security_level(c->ctx, 0);  // lets the client offer old versions
        SSL_CTX_set_min_proto_version(c->ctx, min_version);
        SSL_CTX_set_max_proto_version(c->ctx, max_version);
        c->fd = Connect();
        c->ssl = SSL_new(c->ctx);
        SSL_set_fd(c->ssl, c->fd);
        if (SSL_connect(c->ssl) != 1) {
            // Failed calls leave entries in the thread's OpenSSL error queue, which could confuse
            // later calls; returning null also destroys the client and closes its socket.
            ERR_clear_error();
            return nullptr;
        }
        return c;
    }
};

TEST_F(TlsGateTest, ServesTls12And13AndRefusesOlderVersions) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        // Equal bounds pin the version, so success shows the gate speaks exactly this one.
        auto c = Handshake(version, version);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(SSL_version(c->ssl), version);
        // Kept alive: two requests on the session, then a close.
        const std::string answers = c->Exchange("GET /ping HTTP/1.1\r\nHost: a\r\n\r\n"
                                                "GET /ping HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(answers.find("HTTP/1.1 200 OK"), 0u) << answers;
        // The last status line must not be the first one: with a single answer rfind would give 0
        // as well.
        EXPECT_NE(answers.rfind("HTTP/1.1 200 OK"), 0u) << "two answers";
        EXPECT_EQ(answers.rfind("pong"), answers.size() - 4);
    }
    for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
        SCOPED_TRACE(version);
        // The second round offers 1.0 and 1.1 together, and neither may be picked.
        EXPECT_EQ(Handshake(TLS1_VERSION, version), nullptr);
    }
    EXPECT_NE(Handshake(TLS1_2_VERSION, TLS1_3_VERSION), nullptr) << "the gate serves on after refusals";
}

TEST_F(TlsGateTest, LargeAnswersReachASlowReader) {
    auto c = Handshake(TLS1_2_VERSION, TLS1_3_VERSION);
    ASSERT_NE(c, nullptr);
    SSL_write(c->ssl, "GET /big HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 50);
    std::this_thread::sleep_for(300ms);  // the socket fills: the worker waits for room
    // The request has already gone out, so this call is there to drain the answer until the gate
    // closes.
    const std::string answer = c->Exchange("");
    ASSERT_EQ(answer.find("HTTP/1.1 200 OK"), 0u) << answer.substr(0, 200);
    // Everything after the blank line is body: with 100 bytes of head, the total would be 3145828.
    // A cut-off answer comes out short.
    EXPECT_EQ(answer.size() - (answer.find("\r\n\r\n") + 4), size_t(3 << 20));
}

// CPU seconds of this process (the gate's thread among them).
double CpuSeconds() {
    rusage u{};
    // RUSAGE_SELF adds up all threads, which is how work done in the gate's thread shows here.
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(TlsGateTest, APartRecordWaitsForTheSocket) {
    auto c = Handshake(TLS1_2_VERSION, TLS1_3_VERSION);
    ASSERT_NE(c, nullptr);
    // A record header announcing 200 bytes, and 10 of them.
    const unsigned char part[15] = {0x17, 0x03, 0x03, 0x00, 0xC8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Written straight to the socket, past the SSL object, so the bytes arrive as they stand.
    // 0x00C8 is 200, leaving 190 bytes that never come. MSG_NOSIGNAL turns a closed peer into an
    // error instead of a SIGPIPE that would end the test program.
    ASSERT_EQ(send(c->fd, part, sizeof part, MSG_NOSIGNAL), ssize_t(sizeof part));
    const double before = CpuSeconds();
    std::this_thread::sleep_for(600ms);
    // A thread spinning through the 600 ms would burn about 0.6 CPU seconds, twice the bound.
    EXPECT_LT(CpuSeconds() - before, 0.3) << "the gate waits in poll, it does not spin on the part record";
    EXPECT_NE(Handshake(TLS1_2_VERSION, TLS1_3_VERSION), nullptr) << "and serves others meanwhile";
}

TEST_F(TlsGateTest, PlainHttpGetsAPlainAnswerAndStalledHandshakesTimeOut) {
    const int plain = Connect();
    const std::string request = "GET /ping HTTP/1.1\r\nHost: a\r\n\r\n";
    send(plain, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    // Ends when recv returns 0 or an error, so the gate has to close the connection after its
    // plain answer.
    for (ssize_t n; (n = recv(plain, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, size_t(n));
    close(plain);
    EXPECT_EQ(answer.find("HTTP/1.1 400"), 0u) << answer;
    EXPECT_NE(answer.find("https://"), std::string::npos) << answer;

    const int stalled = Connect();  // connects, never says hello
    const auto start = std::chrono::steady_clock::now();
    // recv blocks until something happens: 0 is an orderly close, a reset would give -1, and any
    // answer a positive count.
    EXPECT_EQ(recv(stalled, buffer, sizeof buffer, 0), 0) << "closed without an answer";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    close(stalled);
    EXPECT_NE(Handshake(TLS1_2_VERSION, TLS1_3_VERSION), nullptr);
}

}  // namespace
