// kxbridge's tag path between two real kernels through a real nats-server:
// the kernel's change semantics with the tag homed on A and its reader on
// B (change flags only on a changed value, forced writes waking waiters,
// every type's value), arrays landing before the trigger forced after them,
// local writes on B going home and back without a second flag, bad input
// refused while the bridge keeps serving, a birth beyond its bound dropped,
// a second home refused at the
// start, and a late joiner starting from the birth kept in the bucket.
// test-link: kxbridge_core kxtools kxplatformfile PkgConfig::NATS PkgConfig::HTTPLIB
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "exporter.h"
#include "frame.h"
#include "importer.h"
#include "kxbridge_stations.h"
#include "nats_link.h"
#include "platform/platform_file.h"
#include "tag_value.h"

namespace {

using namespace bridge_test;
using namespace std::chrono_literals;

const std::string kBridgeA = R"(node = "A"
export = ["1:0-99", "2:0-3999", "3:0-1", "4:0-3"]
import = [{ node = "B", tags = ["1:100-149"] }]
link_status_tag = "0:0"
)";
// B takes only 1:0-89 of A's analog tags: 1:90-99 are outside its list.
const std::string kBridgeB = R"(node = "B"
export = ["1:100-149"]
import = [{ node = "A", tags = ["1:0-89", "2:0-3999", "3:0-1", "4:0-3"] }]
link_status_tag = "0:0"
)";

class KxbridgeTags : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(stations_.Start(kBridgeA, kBridgeB))
            << "A: " << stations_.a().bridge->output() << "\nB: " << stations_.b().bridge->output();
        id_ = rt_register("TESTB", "test task on B", nullptr, nullptr, nullptr);
        ASSERT_GE(id_, 0) << rt_errno(id_);
    }
    void TearDown() override {
        if (HasFailure())
            std::fprintf(stderr, "bridge A:\n%s\nbridge B:\n%s\n", stations_.a().bridge->output().c_str(),
                         stations_.b().bridge->output().c_str());
        if (id_ >= 0) rt_exit(id_);
    }
    double ReadB(TagRef t) {
        double v = -1;
        EXPECT_EQ(kxtools::ReadTagNumber(id_, t, v), 0);
        return v;
    }
    void WriteA(const char* verb, const std::string& tag, const std::vector<std::string>& values) {
        std::vector<std::string> args{verb, tag};
        args.insert(args.end(), values.begin(), values.end());
        const Result r = stations_.OnA(args);
        ASSERT_EQ(r.code, 0) << r.output << r.errors;
    }

    // A kernel C whose bridge imports 1:0-9 from A (link status 0:1), started now.
    void StartLateJoiner(Station* c) {
        c->dir = std::make_unique<TempDir>();
        c->kernel = std::make_unique<Daemon>(*c->dir, kTagCounts + "[bridge]\nservers = " +
                                                          stations_.nats().toml_servers() +
                                                          "\nnode = \"C\"\nimport = [{ node = \"A\", tags = [\"1:0-9\"] }]\n"
                                                          "link_status_tag = \"0:1\"\n");
        ASSERT_TRUE(c->kernel->ready());
        c->platform = *c->dir / "platform.toml";
        ASSERT_TRUE(stations_.StartBridge(c));
    }

    // A forger's link to the stations' NATS servers.
    void OpenForger(kxbridge::NatsLink* link) {
        std::string error;
        ASSERT_TRUE(kxbridge::NatsLinkOpen(link, stations_.nats().urls(), "forger", &error)) << error;
        for (int i = 0; i < 200 && !kxbridge::NatsLinkConnected(*link); ++i) std::this_thread::sleep_for(10ms);
    }

    Stations stations_;
    int16_t id_ = -1;
};

// The first 21 parts, each of 20,000 entries, of a birth of node A that
// announces 65535: far beyond the bound of one birth.
std::vector<std::string> BirthBeyondTheBound() {
    kxbridge::Frame birth;
    birth.envelope = {kxbridge::FrameKind::kBirth, "A", 77, 1};
    birth.parts = 65535;
    kxbridge::TagEntry e;
    e.tag = {1, 3};
    e.value = std::string("\x63\x00", 2);
    birth.entries.assign(20000, e);
    std::vector<std::string> parts;
    for (uint16_t part = 0; part < 21; ++part) {
        birth.part = part;
        kxbridge::EncodeFrame(birth, &parts.emplace_back());
    }
    return parts;
}

TEST_F(KxbridgeTags, AWriteOnTheHomeFlagsAndWakesTheReaderOnB) {
    struct Case {
        const char* tag;
        const char* value;
        const char* other;  // a second value
    };
    const Case cases[] = {
        {"1:5", "42", "-7"}, {"2:1", "2.5", "-1e300"}, {"4:2", "70000", "-2000000000"}, {"3:0", "hello", "bye"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        TagRef t;
        ASSERT_TRUE(kx::ParseTagRef(c.tag, &t));
        DrainChanges(id_, &t, 1);
        for (const char* value : {c.value, c.other}) {
            WriteA("write", c.tag, {value});
            ASSERT_TRUE(WaitChange(id_, &t, 1, 3000)) << value;
            kxtools::TagValue v;
            ASSERT_EQ(kxtools::ReadTagValue(id_, t, v), 0);
            const Result on_a = stations_.OnA({"read", c.tag});
            const Result on_b = stations_.OnB({"read", c.tag});
            EXPECT_EQ(on_b.output, on_a.output);
        }
        // The same value again: no change on A, so none on B.
        WriteA("write", c.tag, {c.other});
        EXPECT_FALSE(WaitChange(id_, &t, 1, 300));
        // Forced, the same value still wakes the reader on B.
        WriteA("force", c.tag, {c.other});
        EXPECT_TRUE(WaitChange(id_, &t, 1, 3000));
    }
    EXPECT_EQ(ReadB({0, 0}), 1.0);  // A is live
}

TEST_F(KxbridgeTags, ArraysLandBeforeTheTriggerForcedAfterThem) {
    // A feeder on A writes X (1:10..29) and Y (1:40..59) of round R, then
    // forces the trigger 1:80 to R, 300 rounds without a pause. On B,
    // whenever the trigger wakes the reader, the arrays hold round R or a
    // later one, never an earlier.
    constexpr int kRounds = 300, kLength = 20;
    const TagRef trigger{1, 80};
    DrainChanges(id_, &trigger, 1);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const std::string socket_a = stations_.a().kernel->socket();
    const pid_t feeder = fork();
    if (feeder == 0) {
        // A fresh process image of the kernel library: exec is not needed,
        // the child only drops the parent's connection to B first.
        char byte;
        if (read(go[0], &byte, 1) != 1) _exit(2);
        setenv("KXKERNEL_SOCKET", socket_a.c_str(), 1);
        kx_client_reset();
        const int16_t id = rt_register("FEEDER", "feeder on A", nullptr, nullptr, nullptr);
        if (id < 0) _exit(3);
        for (int16_t r = 1; r <= kRounds; ++r) {
            TagRef x[kLength], y[kLength];
            int16_t xs[kLength], ys[kLength];
            for (int i = 0; i < kLength; ++i) {
                x[i] = {1, static_cast<uint16_t>(10 + i)};
                y[i] = {1, static_cast<uint16_t>(40 + i)};
                xs[i] = static_cast<int16_t>(r * 100 + i);
                ys[i] = static_cast<int16_t>(-(r * 100 + i));
            }
            if (rt_write(id, x, kLength, xs) != 0 || rt_write(id, y, kLength, ys) != 0 ||
                rt_forced_write(id, &trigger, 1, &r) != 0)
                _exit(4);
        }
        rt_exit(id);
        _exit(0);
    }
    ASSERT_GT(feeder, 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int wakes = 0, last = 0, bad = 0;
    const auto end = Clock::now() + 20s;
    while (last < kRounds && Clock::now() < end) {
        if (!WaitChange(id_, &trigger, 1, 3000)) break;
        ++wakes;
        TagRef tags[2 * kLength + 1];
        for (int i = 0; i < kLength; ++i) {
            tags[i] = {1, static_cast<uint16_t>(10 + i)};
            tags[kLength + i] = {1, static_cast<uint16_t>(40 + i)};
        }
        tags[2 * kLength] = trigger;
        int16_t values[2 * kLength + 1];
        // The trigger is read first: the arrays read after it are at least as new.
        ASSERT_EQ(rt_read(id_, &trigger, 1, &values[2 * kLength]), 0);
        ASSERT_EQ(rt_read(id_, tags, 2 * kLength, values), 0);
        const int r = values[2 * kLength];
        for (int i = 0; i < kLength; ++i) {
            const int xr = (values[i] - i) / 100, yr = (-values[kLength + i] - i) / 100;
            if (xr < r || yr < r) ++bad;
        }
        EXPECT_GE(r, last);
        last = r;
    }
    int status = 0;
    waitpid(feeder, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(last, kRounds);
    EXPECT_GT(wakes, 0);
    close(go[0]);
    close(go[1]);
}

TEST_F(KxbridgeTags, ASnapshotBeyondOneFrameLandsWholeBeforeItsTrigger) {
    // 3,000 floats (48 KiB of entries: two frames) in one write, the trigger
    // forced after them: when it wakes the reader on B, every float is there.
    constexpr int kCount = 3000;
    const TagRef trigger{1, 81};
    DrainChanges(id_, &trigger, 1);
    const std::string socket_a = stations_.a().kernel->socket();
    for (int16_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        const pid_t feeder = fork();
        if (feeder == 0) {
            setenv("KXKERNEL_SOCKET", socket_a.c_str(), 1);
            kx_client_reset();
            const int16_t id = rt_register("BIGFEEDER", "feeder on A", nullptr, nullptr, nullptr);
            if (id < 0) _exit(3);
            std::vector<TagRef> tags(kCount);
            std::vector<double> values(kCount);
            for (int i = 0; i < kCount; ++i) {
                tags[i] = {2, static_cast<uint16_t>(100 + i)};
                values[i] = round * 10000.0 + i;
            }
            const int ok = rt_write(id, tags.data(), kCount, values.data()) == 0 &&
                           rt_forced_write(id, &trigger, 1, &round) == 0;
            rt_exit(id);
            _exit(ok ? 0 : 4);
        }
        ASSERT_GT(feeder, 0);
        ASSERT_TRUE(WaitChange(id_, &trigger, 1, 5000));
        std::vector<TagRef> tags(kCount);
        std::vector<double> values(kCount);
        for (int i = 0; i < kCount; ++i) tags[i] = {2, static_cast<uint16_t>(100 + i)};
        ASSERT_EQ(rt_read(id_, tags.data(), kCount, values.data()), 0);
        int missing = 0;
        for (int i = 0; i < kCount; ++i) missing += values[i] != round * 10000.0 + i;
        EXPECT_EQ(missing, 0);
        int status = 0;
        waitpid(feeder, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST_F(KxbridgeTags, ALocalWriteOnBGoesHomeAndItsEchoFlagsNoOneTwice) {
    const int16_t watcher = rt_register("WATCHB", "watcher on B", nullptr, nullptr, nullptr);
    ASSERT_GE(watcher, 0);
    struct Case {
        TagRef tag;
        int16_t value;
        bool forced;
    };
    const Case cases[] = {{{1, 7}, 5, true}, {{1, 8}, 9, false}, {{1, 7}, 5, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tag.index) + (c.forced ? " forced" : " plain"));
        DrainChanges(watcher, &c.tag, 1);
        ASSERT_EQ(c.forced ? rt_forced_write(id_, &c.tag, 1, &c.value) : rt_write(id_, &c.tag, 1, &c.value), 0);
        EXPECT_TRUE(WaitChange(watcher, &c.tag, 1, 1000));
        // The home applies it and streams it back; the echo flags no one again.
        const std::string text = "1:" + std::to_string(c.tag.index) + " = " + std::to_string(c.value);
        bool home = false;
        for (const auto end = Clock::now() + 3s; !home && Clock::now() < end;) {
            home = stations_.OnA({"read", "1:" + std::to_string(c.tag.index)}).output.find(text) != std::string::npos;
            if (!home) std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(home);
        EXPECT_FALSE(WaitChange(watcher, &c.tag, 1, 500)) << "a second change: B holds " << ReadB(c.tag);
        EXPECT_EQ(ReadB(c.tag), c.value);
    }
    // B's own exported tags go to A, and A's write to one goes home to B.
    const TagRef mine{1, 120};
    DrainChanges(watcher, &mine, 1);
    WriteA("write", "1:120", {"33"});
    EXPECT_TRUE(WaitChange(watcher, &mine, 1, 3000));
    EXPECT_EQ(ReadB(mine), 33.0);
    rt_exit(watcher);
}

TEST_F(KxbridgeTags, BadInputIsRefusedAndLoggedWhileServingGoesOn) {
    kxbridge::NatsLink link;
    std::string error;
    ASSERT_TRUE(kxbridge::NatsLinkOpen(&link, stations_.nats().urls(), "forger", &error)) << error;
    for (int i = 0; i < 200 && !kxbridge::NatsLinkConnected(link); ++i) std::this_thread::sleep_for(10ms);
    auto encode = [](const kxbridge::Frame& f) {
        std::string bytes;
        kxbridge::EncodeFrame(f, &bytes);
        return bytes;
    };
    kxbridge::Frame unknown;
    unknown.envelope = {kxbridge::FrameKind::kData, "Z", 1, 1};
    unknown.origins = {"Z"};
    kxbridge::TagEntry e;
    e.tag = {1, 3};
    e.value = std::string("\x63\x00", 2);
    unknown.entries = {e};
    const std::string truncated = encode(unknown).substr(0, 20);
    kxbridge::Frame write_outside;  // to A's own write subject, a tag A does not export
    write_outside.envelope = {kxbridge::FrameKind::kWrite, "B", 1, 1};
    write_outside.origins = {"B"};
    e.tag = {1, 150};
    write_outside.entries = {e};
    ASSERT_TRUE(kxbridge::NatsLinkPublish(&link, "kx.A.data", encode(unknown)));
    ASSERT_TRUE(kxbridge::NatsLinkPublish(&link, "kx.A.data", std::string("\x01\x01garbage", 9)));
    ASSERT_TRUE(kxbridge::NatsLinkPublish(&link, "kx.A.data", truncated));
    kxbridge::Frame wrong_kind;  // a heartbeat on the data subject
    wrong_kind.envelope = {kxbridge::FrameKind::kHeartbeat, "A", 1, 1};
    ASSERT_TRUE(kxbridge::NatsLinkPublish(&link, "kx.A.data", encode(wrong_kind)));
    ASSERT_TRUE(kxbridge::NatsLinkPublish(&link, "kx.A.write", encode(write_outside)));
    // A's own tag outside B's list.
    WriteA("write", "1:95", {"17"});
    // And a good write after all of it still arrives.
    const TagRef good{1, 3};
    DrainChanges(id_, &good, 1);
    WriteA("write", "1:3", {"11"});
    ASSERT_TRUE(WaitChange(id_, &good, 1, 3000));
    EXPECT_EQ(ReadB(good), 11.0);
    EXPECT_EQ(ReadB({1, 95}), 0.0);
    EXPECT_EQ(ReadB({1, 3}), 11.0);
    EXPECT_EQ(ReadB({0, 0}), 1.0);  // still live: nothing forged reached the stream
    const std::vector<std::string> b_lines = {
        "from node \"Z\" ignored: not the node A imported on it",
        "on kx.A.data refused: truncated at byte 3: node needs 103 bytes, 6 left",
        "on kx.A.data refused: truncated at byte 20: frame flags needs 1 bytes, 0 left",
        "on kx.A.data refused: kind 4 does not belong on it",
        "1:95, 1:96, 1:97, 1:98, 1:99 not in the import list of A: passed over",
    };
    for (const std::string& line : b_lines) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(stations_.b().bridge->WaitForOutput(line, 2s)) << stations_.b().bridge->output();
    }
    EXPECT_TRUE(stations_.a().bridge->WaitForOutput("tag 1:150 first: A does not export it", 2s))
        << stations_.a().bridge->output();
    kxbridge::NatsLinkClose(&link, 200);
}

// A birth whose parts never end (65535 announced, each full of entries)
// is gathered only up to the bound of one birth (every tag of every type
// once); past it the gathering is dropped and logged, and the node's own
// stream goes on.
TEST_F(KxbridgeTags, ABirthBeyondEveryTagIsDroppedAtItsBound) {
    kxbridge::NatsLink link;
    OpenForger(&link);
    for (const std::string& part : BirthBeyondTheBound())
        ASSERT_TRUE(kxbridge::NatsLinkPublish(&link, "kx.A.birth", part));
    EXPECT_TRUE(stations_.b().bridge->WaitForOutput(
        "A: a birth beyond " + std::to_string(kxbridge::kBirthEntriesMax) + " entries: dropped", 5s))
        << stations_.b().bridge->output();
    const TagRef good{1, 3};
    DrainChanges(id_, &good, 1);
    WriteA("write", "1:3", {"12"});
    ASSERT_TRUE(WaitChange(id_, &good, 1, 3000));
    EXPECT_EQ(ReadB(good), 12.0);
    EXPECT_EQ(ReadB({0, 0}), 1.0);
    kxbridge::NatsLinkClose(&link, 200);
}

TEST_F(KxbridgeTags, ASecondHomeForATagIsRefusedAtTheStartNamingBothNodes) {
    // C exports 1:50-60, which A exports already: its bridge ends at the start.
    Station c;
    c.dir = std::make_unique<TempDir>();
    const std::string text = kTagCounts + "[bridge]\nservers = " + stations_.nats().toml_servers() +
                             "\nnode = \"C\"\nexport = [\"1:150-160\", \"1:50-60\"]\n";
    c.kernel = std::make_unique<Daemon>(*c.dir, text);
    ASSERT_TRUE(c.kernel->ready());
    c.platform = *c.dir / "platform.toml";
    ASSERT_TRUE(stations_.StartBridge(&c));
    const auto code = c.bridge->Wait(10s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_NE(c.bridge->output().find(":11: tag 1:50 has two homes: C exports it here and A exports it"),
              std::string::npos)
        << c.bridge->output();
}

// The same bound for the birth kept in the bucket: parts that never reach
// their count are read only up to it, and the joiner goes on without them.
TEST_F(KxbridgeTags, AKeptBirthBeyondEveryTagIsDroppedAtTheStart) {
    Station& a = stations_.a();
    a.bridge->Signal(SIGTERM);
    ASSERT_TRUE(a.bridge->Wait(5s).has_value());
    kxbridge::NatsLink link;
    OpenForger(&link);
    std::string error;
    ASSERT_TRUE(kxbridge::NatsLinkOpenStore(&link, "kxbridge", 1, &error)) << error;
    const std::vector<std::string> parts = BirthBeyondTheBound();
    for (uint16_t part = 0; part < parts.size(); ++part)
        ASSERT_TRUE(kxbridge::NatsLinkStorePut(&link, kxbridge::BirthKey("A", part), parts[part], &error)) << error;
    kxbridge::NatsLinkClose(&link, 200);
    Station c;
    ASSERT_NO_FATAL_FAILURE(StartLateJoiner(&c));
    EXPECT_TRUE(c.bridge->WaitForOutput(
        "kept birth of A beyond " + std::to_string(kxbridge::kBirthEntriesMax) + " entries: dropped", 10s))
        << c.bridge->output();
    EXPECT_TRUE(c.bridge->WaitForOutput("C running", 10s)) << c.bridge->output();
}

TEST_F(KxbridgeTags, ALateJoinerStartsFromTheKeptBirthAndStaysStaleWithoutTheHome) {
    // A's bridge restarted after a write keeps a birth with the value in the
    // bucket; with A's bridge stopped, a kernel C that imports from A starts
    // from that birth, and its link status for A stays 0 (no fresh birth).
    WriteA("write", "1:4", {"321"});
    Station& a = stations_.a();
    a.bridge->Signal(SIGTERM);
    ASSERT_TRUE(a.bridge->Wait(5s).has_value());
    EXPECT_NE(a.bridge->output().find("kxbridge: sent: "), std::string::npos) << a.bridge->output();
    ASSERT_TRUE(stations_.StartBridge(&a));
    ASSERT_TRUE(a.bridge->WaitForOutput("A linked", 10s)) << a.bridge->output();
    a.bridge->Signal(SIGTERM);
    ASSERT_TRUE(a.bridge->Wait(5s).has_value());
    Station c;
    ASSERT_NO_FATAL_FAILURE(StartLateJoiner(&c));
    ASSERT_TRUE(c.bridge->WaitForOutput("C running", 10s)) << c.bridge->output();
    const std::vector<std::string> read{BinaryPath("kxctl"), "--socket", c.kernel->socket(), "read", "1:4", "0:1"};
    bool seen = false;
    for (const auto end = Clock::now() + 3s; !seen && Clock::now() < end;) {
        seen = RunProgram(read).output == "1:4 = 321\n0:1 = 0\n";
        if (!seen) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(seen) << RunProgram(read).output << c.bridge->output();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(RunProgram(read).output, "1:4 = 321\n0:1 = 0\n");
}

}  // namespace
