// The kxmqtt program with a kernel daemon and mosquitto: TLS with a
// certificate made here, a wrong password (a clear error, retried with a
// growing pause, the password never shown), a certificate of an unknown
// authority, the command line.
// test-link: kxmqtt_core
#include "kxmqtt_fixture.h"

namespace mqtt_test {
namespace {

using platform_test::BinaryPath;
using platform_test::Daemon;
using platform_test::RunProgram;

// The extra text goes in before the [[mqtt.json]] header, because in TOML a key after that header
// would belong to the json table and not to [mqtt]. The password is named by its environment
// variable, so each process can be started with a different one.
std::string Platform(int port, const std::string& extra) {
    return std::string(kTags) + R"([tasks.KXMQTT]
[mqtt]
broker = "mqtts://127.0.0.1:)" + std::to_string(port) + R"("
host_id = "charts1"
link_status_tag = "0:1"
username = "charts"
password_env = "KXMQTT_TEST_PASSWORD"
)" + extra + R"(
[[mqtt.json]]
topic = "plant/temperature"
value = "/value"
tag = "2:200"
)";
}

// kxctl's value of TAG, or "" when it cannot be read.
std::string ReadTag(const std::string& socket, const std::string& tag) {
    auto r = RunProgram({BinaryPath("kxctl"), "--socket", socket, "read", tag});
    // From "0:1 = 1\n" the separator is found at 3 and the newline at 7, so the value starts at 6
    // and is 7 - 3 - 3 = 1 character long. Values are compared as text by the callers.
    const size_t at = r.output.find(" = ");
    return r.code == 0 && at != std::string::npos ? r.output.substr(at + 3, r.output.find('\n') - at - 3)
                                                  : "";
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each hit, which always moves forward and so ends.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(KxmqttProgram, TlsWithPasswordAndClearErrorsForWrongCredentials) {
    TempDir dir{"kxmqtt-tls-"};
    const std::string d = dir.path();
    // A certificate authority and the broker's certificate for 127.0.0.1.
    auto made = RunProgram({"/bin/sh", "-c",
        "cd " + d + " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
        "for ca in ca other; do openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -keyout $ca.key -out $ca.crt -days 1 -subj /CN=$ca; done && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
        "-out server.csr -subj /CN=127.0.0.1 && "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt "
        "-days 1 -extfile san.ext && mosquitto_passwd -b -c passwd charts 'good pass 1'"},
        {}, 30s);
    ASSERT_EQ(made.code, 0) << made.errors;
    // Anonymous clients are turned away, so a login depends on the password file, which knows the
    // one user charts.
    Broker broker(dir, "cafile " + d + "/ca.crt\ncertfile " + d + "/server.crt\nkeyfile " + d +
                           "/server.key\nallow_anonymous false\npassword_file " + d + "/passwd\n");
    ASSERT_TRUE(broker.Start()) << broker.output();

    platform_test::WriteFile(d + "/platform.toml", Platform(broker.port(), "ca = \"ca.crt\""));
    Daemon daemon(dir, Platform(broker.port(), "ca = \"ca.crt\""));
    ASSERT_TRUE(daemon.ready()) << daemon.output();
    const std::vector<std::string> env = {"KXKERNEL_SOCKET=" + daemon.socket()};

    // Good credentials: connected over TLS, data flows.
    Process good({BinaryPath("kxmqtt"), "--platform", d + "/platform.toml"},
                 {env[0], "KXMQTT_TEST_PASSWORD=good pass 1"});
    // No Sparkplug node is configured here, so the link tag depends on the broker connection
    // alone. The publish below waits for it, as a message sent before the bridge is connected
    // could be lost.
    ASSERT_TRUE(WaitUntil([&] { return ReadTag(daemon.socket(), "0:1") == "1"; }, 10s)) << good.output();
    Client client("plant");
    client.Secure(d + "/ca.crt", "charts", "good pass 1");
    ASSERT_TRUE(client.Connect(broker.port()));
    client.Publish("plant/temperature", R"({"value": 451})");
    EXPECT_TRUE(WaitUntil([&] { return ReadTag(daemon.socket(), "2:200") == "451"; }, 5s));

    // A wrong password: refused, retried at 0.5, 1, 2 s... - no busy loop.
    platform_test::WriteFile(d + "/wrong.toml", Platform(broker.port(), "ca = \"ca.crt\"\nclient_id = \"wrong\""));
    // The good bridge is still running, so this one needs its own task name and its own client_id:
    // a broker drops the older connection when a second one arrives with the same id.
    Process wrong({BinaryPath("kxmqtt"), "--platform", d + "/wrong.toml", "--task", "WRONG"},
                  {env[0], "KXMQTT_TEST_PASSWORD=bad secret 2"});
    // An authority that did not sign the broker's certificate.
    platform_test::WriteFile(d + "/other.toml", Platform(broker.port(), "ca = \"other.crt\"\nclient_id = \"other\""));
    // The password is the right one, which leaves the certificate as the reason for the failure.
    Process other({BinaryPath("kxmqtt"), "--platform", d + "/other.toml", "--task", "OTHER"},
                  {env[0], "KXMQTT_TEST_PASSWORD=good pass 1"});
    const auto start = Clock::now();
    EXPECT_TRUE(wrong.WaitForOutput("the broker refused the connection: Connection Refused: not authorised (check username", 5s)) << wrong.output();
    EXPECT_TRUE(other.WaitForOutput("certificate verify failed", 5s)) << other.output();
    // Sleeps for what remains of four seconds since both were started, so the count below covers a
    // known span however long the two waits took. A negative rest returns at once.
    std::this_thread::sleep_for(4s - (Clock::now() - start));
    const std::string log = broker.output();
    // A refused attempt does not become a connected client, so the plain connection wording is
    // counted too. An accepted client may match both.
    const size_t attempts = Count(log, "New client connected from") + Count(log, "New connection from");
    // good + client + wrong's and other's attempts within 4 s: 0, 0.5, 1.5, 3.5 s each.
    EXPECT_GE(attempts, 2u + 2u) << log;
    // Two good connections and up to five attempts for each failing bridge make 2 + 2 * 5 = 12.
    // The growing pause gives four each, so one is to spare, while a loop without pauses would go
    // far beyond.
    EXPECT_LE(attempts, 2u + 2 * 5u) << log;
    EXPECT_NE(wrong.output().find("retrying"), std::string::npos);
    for (Process* p : {&good, &wrong, &other}) {
        EXPECT_EQ(p->output().find("bad secret"), std::string::npos) << "a password was shown";
        EXPECT_EQ(p->output().find("good pass"), std::string::npos) << "a password was shown";
    }

    // A stop request ends each cleanly.
    for (const char* task : {"KXMQTT", "WRONG", "OTHER"})
        EXPECT_EQ(RunProgram({BinaryPath("kxctl"), "--socket", daemon.socket(), "stop", task, "--wait", "5"}).code, 0);
    // WRONG and OTHER have no broker session and are between attempts, so their exit codes also
    // show that a stop request is heeded while retrying. The daemon outlives all three, which
    // keeps the link tag readable for the last check.
    EXPECT_EQ(good.Wait(5s), 0) << good.output();
    EXPECT_EQ(wrong.Wait(5s), 0) << wrong.output();
    EXPECT_EQ(other.Wait(5s), 0);
    EXPECT_EQ(ReadTag(daemon.socket(), "0:1"), "0");
}

TEST(KxmqttProgram, CommandLineAndConfigurationFaults) {
    TempDir dir{"kxmqtt-cli-"};
    EXPECT_EQ(RunProgram({BinaryPath("kxmqtt"), "--help"}).code, 0);
    auto version = RunProgram({BinaryPath("kxmqtt"), "--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.output.rfind("kxmqtt ", 0), 0u);
    platform_test::WriteFile(dir / "p.toml", std::string(kTags) + "[mqtt]\nbroker = \"mqtt://127.0.0.1:1\"\nlink_status_tag = \"0:99\"\n");
    auto bad = RunProgram({BinaryPath("kxmqtt"), "--platform", dir / "p.toml"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.errors.find(dir / "p.toml" + ":10: mqtt.link_status_tag 0:99 is beyond"), std::string::npos)
        << bad.errors;
    platform_test::WriteFile(dir / "ok.toml", std::string(kTags) + "[mqtt]\nbroker = \"mqtt://127.0.0.1:1\"\n");
    // A valid file ends with 0 although nothing serves the broker's port: the check does not need
    // a connection.
    auto check = RunProgram({BinaryPath("kxmqtt"), "--platform", dir / "ok.toml", "--check"});
    EXPECT_EQ(check.code, 0) << check.errors;
    auto none = RunProgram({BinaryPath("kxmqtt"), "--platform", dir / "none.toml"});
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.errors.find("cannot be read"), std::string::npos);
}

TEST(KxmqttProgram, WillsOfAKilledBridgeCarryTheSessionsBdSeqAndTimestamp) {
    TempDir dir{"kxmqtt-will-"};
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    const std::string platform = std::string(kTags) + "[mqtt]\nbroker = \"mqtt://127.0.0.1:" +
                                 std::to_string(broker.port()) +
                                 "\"\nhost_id = \"charts1\"\n[[mqtt.publish]]\ngroup = \"G\"\nnode = \"Charts\"\n"
                                 "tags = { \"S\" = \"4:10\" }\n";
    // Must come before the bridge, which reads platform.toml from the same directory; this test
    // does not write that file itself.
    Daemon daemon(dir, platform);
    ASSERT_TRUE(daemon.ready());
    Client host("host");
    ASSERT_TRUE(host.Connect(broker.port()));
    // The + stands for one level, so this takes both NBIRTH and NDEATH of the node. Subscribing
    // before the bridge starts makes the first STATE message the online one and the second its
    // will.
    ASSERT_TRUE(host.Subscribe("spBv1.0/G/+/Charts"));
    ASSERT_TRUE(host.Subscribe("spBv1.0/STATE/charts1"));
    Process bridge({BinaryPath("kxmqtt"), "--platform", dir / "platform.toml"},
                   {"KXKERNEL_SOCKET=" + daemon.socket()});
    ASSERT_TRUE(host.WaitMessages("spBv1.0/G/NBIRTH/Charts", 1)) << bridge.output();
    ASSERT_TRUE(host.WaitMessages("spBv1.0/STATE/charts1", 1));
    const std::string online = host.Messages("spBv1.0/STATE/charts1")[0].payload;
    // SIGKILL cannot be caught, so the bridge sends no farewell and the broker publishes the
    // wills. An MQTT connection has one will, so the node's death and the host's STATE come from
    // two connections.
    kill(bridge.pid(), SIGKILL);
    ASSERT_TRUE(host.WaitMessages("spBv1.0/G/NDEATH/Charts", 1, 10s));
    ASSERT_TRUE(host.WaitMessages("spBv1.0/STATE/charts1", 2, 10s));
    // A host matches a death to its birth by bdSeq. The will is handed over at connect, before the
    // birth is published, so both have to take the number from the same session.
    auto bd_seq = [](const std::string& bytes) {
        kxmqtt::SpPayload p;
        std::string error;
        EXPECT_TRUE(kxmqtt::DecodePayload(bytes.data(), bytes.size(), &p, &error)) << error;
        for (const auto& m : p.metrics)
            if (m.name == "bdSeq") return static_cast<int64_t>(m.integer);
        return int64_t{-1};
    };
    EXPECT_EQ(bd_seq(host.Messages("spBv1.0/G/NDEATH/Charts")[0].payload),
              bd_seq(host.Messages("spBv1.0/G/NBIRTH/Charts")[0].payload));
    std::string offline = online;
    // Only the word changes, so the comparison covers every other byte, the timestamp included.
    offline.replace(offline.find("true"), 4, "false");
    EXPECT_EQ(host.Messages("spBv1.0/STATE/charts1")[1].payload, offline) << "same timestamp";
}

TEST(KxmqttProgram, ExampleIsValidAndItsEdgeNodeBirthsAndPublishes) {
    const std::string example = platform_test::SourcePath("examples/mqtt/platform.toml");
    auto check = RunProgram({BinaryPath("kxmqtt"), "--platform", example, "--check"});
    EXPECT_EQ(check.code, 0) << check.errors;
    TempDir dir{"kxmqtt-example-"};
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    Client host("host");
    ASSERT_TRUE(host.Connect(broker.port()));
    ASSERT_TRUE(host.Subscribe("spBv1.0/Plant1/#"));
    // Started after the host has subscribed, so the first birth is not missed. The short period
    // brings the six data messages quickly.
    Process sim({BinaryPath("mqtt_edge_sim"), "--broker", "mqtt://127.0.0.1:" + std::to_string(broker.port()),
                 "--period", "20"});
    ASSERT_TRUE(host.WaitMessages("spBv1.0/Plant1/NDATA/Gateway7", 6));
    const Received birth = host.Messages("spBv1.0/Plant1/NBIRTH/Gateway7").at(0);
    kxmqtt::SpPayload p;
    std::string error;
    ASSERT_TRUE(kxmqtt::DecodePayload(birth.payload.data(), birth.payload.size(), &p, &error)) << error;
    std::vector<std::string> names;
    for (const auto& m : p.metrics) names.push_back(m.name);
    // Comparing vectors fixes the order as well as the names, with bdSeq first.
    EXPECT_EQ(names, (std::vector<std::string>{"bdSeq", "Pump/Flow", "Pump/Head", "Furnace/Positions",
                                               "Furnace/Profile"}));
    // A rebirth request is answered.
    host.Publish("spBv1.0/Plant1/NCMD/Gateway7",
                 Payload(0, {Metric("Node Control/Rebirth", 0, kxmqtt::SP_BOOLEAN, 1)}));
    // The count includes the birth at the start, so two means one more came after the request.
    EXPECT_TRUE(host.WaitMessages("spBv1.0/Plant1/NBIRTH/Gateway7", 2));
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(5s), 0);
    EXPECT_TRUE(host.WaitMessages("spBv1.0/Plant1/NDEATH/Gateway7", 1));
}

}  // namespace
}  // namespace mqtt_test
