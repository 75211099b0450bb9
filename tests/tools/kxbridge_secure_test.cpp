// kxbridge's NATS connection secured: two kernels' bridges link through a
// nats-server that takes only TLS clients with a certificate of its CA and
// a user's password, and carry a tag across; a bridge without the password
// is refused by the server, never connects, and says so in its log. The
// password itself is never logged.
// test-link: kxbridge_core kxtools kxplatformfile PkgConfig::NATS PkgConfig::HTTPLIB
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kxbridge_stations.h"
#include "wait_for.h"

namespace {

using namespace bridge_test;
using namespace std::chrono_literals;

// True once PREDICATE holds, false after TIMEOUT.
using testsupport::WaitFor;

// A CA, the server's certificate for 127.0.0.1 and a client certificate in
// DIR, a password file per user, and the server's tls and users blocks.
struct Secrets {
    TempDir dir{"kxbridge-secure-"};
    std::string server_config;
    bool made = false;
    std::string errors;

    Secrets() {
        const std::string d = dir.path();
        const Result r = platform_test::RunProgram(
            {"/bin/sh", "-c",
             "cd " + d + " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
             "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
             "-out ca.crt -days 1 -subj /CN=kxtest-ca && "
             "for n in server client; do openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
             "-nodes -keyout $n.key -out $n.csr -subj /CN=127.0.0.1 && "
             "openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $n.crt -days 1 "
             "-extfile san.ext; done && "
             "printf 'pw-of-A-1234\\n' > a.pw && printf 'pw-of-B-5678\\n' > b.pw && chmod 600 a.pw b.pw"},
            {}, 30s);
        made = r.code == 0;
        errors = r.errors;
        server_config = "tls {\n  cert_file: \"" + d + "/server.crt\"\n  key_file: \"" + d +
                        "/server.key\"\n  ca_file: \"" + d + "/ca.crt\"\n  verify: true\n}\n"
                        "authorization {\n  users: [\n    { user: area1, password: \"pw-of-A-1234\" }\n"
                        "    { user: area2, password: \"pw-of-B-5678\" }\n  ]\n}\n";
    }
    // The [bridge] keys of a client with the certificate; USER and its
    // password file unless empty.
    std::string Keys(const std::string& user, const std::string& password_file) const {
        const std::string d = dir.path();
        std::string keys = "tls_ca = \"" + d + "/ca.crt\"\ntls_cert = \"" + d + "/client.crt\"\ntls_key = \"" +
                           d + "/client.key\"\n";
        if (!user.empty()) keys += "user = \"" + user + "\"\npassword_file = \"" + d + "/" + password_file + "\"\n";
        return keys;
    }
};

TEST(KxbridgeSecure, LinksThroughTlsWithPasswordsAndCarriesATag) {
    Secrets secrets;
    ASSERT_TRUE(secrets.made) << secrets.errors;
    Stations stations(secrets.server_config);
    const std::string a = "node = \"A\"\nexport = [\"2:0-9\"]\nimport = [{ node = \"B\", tags = [\"2:10-19\"] }]\n" +
                          secrets.Keys("area1", "a.pw");
    const std::string b = "node = \"B\"\nexport = [\"2:10-19\"]\nimport = [{ node = \"A\", tags = [\"2:0-9\"] }]\n" +
                          secrets.Keys("area2", "b.pw");
    const auto log = [](Station& s) { return s.bridge ? s.bridge->output() : std::string("not started"); };
    ASSERT_TRUE(stations.Start(a, b)) << "NATS: " << stations.nats().log(0) << "\nA: " << log(stations.a())
                                      << "\nB: " << log(stations.b());
    ASSERT_EQ(stations.OnA({"write", "2:3", "12.5"}).code, 0);
    const bool arrived = WaitFor(
        [&] { return stations.OnB({"read", "2:3"}).output.find("12.5") != std::string::npos; }, 5s);
    EXPECT_TRUE(arrived) << stations.OnB({"read", "2:3"}).output;
    for (Station* s : {&stations.a(), &stations.b()}) {
        const std::string& log = s->bridge->output();
        EXPECT_NE(log.find("NATS connection encrypted (TLS), authenticated as user area"), std::string::npos)
            << log;
        EXPECT_EQ(log.find("pw-of-"), std::string::npos) << log;
    }
}

TEST(KxbridgeSecure, ABridgeWithoutThePasswordIsRefusedAndNeverLinks) {
    Secrets secrets;
    ASSERT_TRUE(secrets.made) << secrets.errors;
    testsupport::NatsCluster nats(secrets.dir.path(), 1, secrets.server_config);
    ASSERT_TRUE(nats.Start()) << nats.log(0);
    TempDir kernel_dir;
    const std::string platform = kTagCounts + "[bridge]\nservers = " + nats.toml_servers() +
                                 "\nnode = \"B\"\nimport = [{ node = \"A\", tags = [\"2:0-9\"] }]\n" +
                                 secrets.Keys("", "");
    Daemon kernel(kernel_dir, platform);
    ASSERT_TRUE(kernel.ready()) << kernel.output();
    Process bridge({platform_test::BinaryPath("kxbridge"), "--platform", kernel_dir / "platform.toml"},
                   {"KXKERNEL_SOCKET=" + kernel.socket()});
    EXPECT_TRUE(bridge.WaitForOutput("NATS refuses or cannot be reached: ", 5s)) << bridge.output();
    const std::string& log = bridge.output();
    EXPECT_NE(log.find("NATS connection encrypted (TLS), NOT authenticated"), std::string::npos) << log;
    EXPECT_NE(log.find("uthorization"), std::string::npos) << log;
    EXPECT_EQ(log.find("linked"), std::string::npos) << log;
    EXPECT_TRUE(WaitFor(
        [&] { return nats.log(0).find("kxbridge B\" - authentication error") != std::string::npos; }, 5s))
        << nats.log(0);
    EXPECT_EQ(nats.Serving("kxbridge B"), -1);
}

}  // namespace
