// kxctl against a real kernel daemon: values of every type, consecutive
// writes, names, forced writes seen by watch, mailbox posts read back through
// the C API, stop requests, JSON output, and refused input.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include "std_regex.h"  // before any other inclusion of <regex>

#include "kxkernel.h"
#include "kxplatform_fixture.h"

namespace {

using namespace platform_test;
using nlohmann::json;

// Runs the kxctl program as a child process against one kernel daemon and checks its output, its
// exit code and what it left in the kernel. The test process registers as a task of the same
// daemon, so it can check through the C API what kxctl did, take its mailbox posts and receive its
// stop requests. The daemon lives for the whole suite and tag values carry over from test to test,
// so a test sets the tags it depends on first or uses tags that no other test writes. The last
// test needs no daemon and checks the error for a socket without a kernel.
constexpr const char* kConfig = R"(
[variables]
KXAPP = "/srv/plant"
KXDOMAIN = "d2"
[tags]
digital = 64
analog = 64
float = 64
message = 8
long = 64
mailbox = 4
[tasks.TESTTASK]
options = "-x1"
status_tag = "4:0"
message_tag = "3:0"
[names]
"pump.flow" = "2:15"
"line.text" = "3:5"
"cmd.box" = "5:2"
)";

// Daemon, folder and task id are static because gtest makes a new fixture object for each test,
// while these must outlive it. A new test therefore meets the tags and mailboxes as earlier tests
// left them.
class KxctlTest : public testing::Test {
  protected:
    // The order matters: the daemon must be ready before its socket is put into the environment,
    // and the variable must be set before rt_register, which connects this process to the kernel
    // named there.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        daemon_ = new Daemon(*dir_, kConfig);
        ASSERT_TRUE(daemon_->ready()) << daemon_->output();
        setenv("KXKERNEL_SOCKET", daemon_->socket().c_str(), 1);
        // This process is a task too: it reads what kxctl posts and is
        // the target of its stop requests.
        id_ = rt_register("TESTTASK", "kxctl test", nullptr, nullptr, nullptr);
        ASSERT_GE(id_, 0);
    }
    // Runs in reverse order of the set-up: the task leaves while its kernel still answers, and the
    // daemon goes before the folder it was started in.
    static void TearDownTestSuite() {
        rt_exit(id_);
        delete daemon_;
        delete dir_;
    }

    // Puts the socket and the platform file ahead of ARGS, so a test gives just the command and
    // its arguments. The platform file is what lets kxctl resolve names such as pump.flow; runs
    // that bypass this helper have to pass the options themselves.
    static Result Kxctl(std::vector<std::string> args) {
        std::vector<std::string> argv = {BinaryPath("kxctl"), "--socket", daemon_->socket(),
                                         "--platform", *dir_ / "platform.toml"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv);
    }

    static TempDir* dir_;
    static Daemon* daemon_;
    // A negative id means not registered, which is also how rt_register reports failure.
    static int16_t id_;
};

TempDir* KxctlTest::dir_ = nullptr;
Daemon* KxctlTest::daemon_ = nullptr;
int16_t KxctlTest::id_ = -1;

// Write and read are two separate kxctl processes, so the value read back has to come from the
// kernel and not from the tool's own memory.
TEST_F(KxctlTest, WritesAndReadsEveryValueType) {
    struct Case {
        const char* tag;
        const char* value;
        const char* printed;
    };
    // The rows cover the edges of the formats: the lowest 16-bit and the highest 32-bit integer, a
    // type given as a word (analog:4 prints as 1:4), floats printed without padding (10, not
    // 10.0), quotes escaped inside a message, and a tag given by name printed with its number.
    constexpr Case cases[] = {
        {"0:3", "1", "0:3 = 1"},
        {"analog:4", "-32768", "1:4 = -32768"},
        {"2:3", "2.5", "2:3 = 2.5"},
        {"2:4", "-1e-300", "2:4 = -1e-300"},
        {"2:5", "10", "2:5 = 10"},
        {"2:6", "0.1", "2:6 = 0.1"},
        {"3:1", "hello \"plant\"", "3:1 = \"hello \\\"plant\\\"\""},
        {"4:7", "2147483647", "4:7 = 2147483647"},
        {"pump.flow", "7.25", "pump.flow (2:15) = 7.25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const Result write = Kxctl({"write", c.tag, c.value});
        ASSERT_EQ(write.code, 0) << write.errors;
        const Result read = Kxctl({"read", c.tag});
        ASSERT_EQ(read.code, 0) << read.errors;
        EXPECT_EQ(read.output, std::string(c.printed) + "\n");
    }
    // The float went through the kernel as the same double.
    double stored = 0;
    // 2:15 is pump.flow, which the last row of the loop set to 7.25. That number is exact in
    // binary, so comparing for equality is sound.
    const TagRef flow{2, 15};
    ASSERT_EQ(rt_read(id_, &flow, 1, &stored), 0);
    EXPECT_EQ(stored, 7.25);
}

TEST_F(KxctlTest, WriteFillsConsecutiveTagsAndJsonReadsThem) {
    // Values go to consecutive indices from the tag given: 1 to 2:10, 2.5 to 2:11 and -3 to 2:12.
    // Likewise line.text is 3:5, so "second" lands in 3:6.
    ASSERT_EQ(Kxctl({"write", "2:10", "1", "2.5", "-3"}).code, 0);
    ASSERT_EQ(Kxctl({"write", "line.text", "first", "second"}).code, 0);
    const Result read = Kxctl({"--json", "read", "2:10", "2:11", "2:12", "3:5", "3:6"});
    ASSERT_EQ(read.code, 0) << read.errors;
    const json values = json::parse(read.output);
    ASSERT_EQ(values.size(), 5u);
    // Whole objects are compared, so this also checks that a tag without an entry in [names] has
    // no "name" key. 3:5 below does get one, although it was asked for by number.
    EXPECT_EQ(values[0], json({{"tag", "2:10"}, {"type", "float"}, {"value", 1.0}}));
    EXPECT_EQ(values[1]["value"], 2.5);
    EXPECT_EQ(values[2]["value"], -3.0);
    EXPECT_EQ(
        values[3],
        json({{"tag", "3:5"}, {"name", "line.text"}, {"type", "message"}, {"value", "first"}}));
    EXPECT_EQ(values[4]["value"], "second");
}

TEST_F(KxctlTest, RefusesBadTagsAndValuesWithoutWriting) {
    // Gives 1:20 a known value other than 0, so that the check at the end can tell an untouched
    // tag from one that a refused write has cleared.
    ASSERT_EQ(Kxctl({"write", "1:20", "5"}).code, 0);
    struct Case {
        std::vector<std::string> args;
        const char* message;  // part of the error
    };
    // Several rows sit just past a limit: 2147483648 is one above the 32-bit maximum, 256
    // characters one above 255, and 1:63 is the last of 64 analog tags, so a second value would
    // need 1:64. An index of 70000 is refused as malformed, with another message than 1:64, which
    // is well formed but beyond this platform's count.
    const Case cases[] = {
        {{"write", "1:20", "40000"}, "not an integer from -32768 to 32767"},
        {{"write", "1:20", "1.5"}, "not an integer"},
        {{"write", "2:20", "abc"}, "not a number"},
        {{"write", "2:20", "nan"}, "not a number"},
        {{"write", "4:20", "2147483648"}, "not a 32-bit integer"},
        {{"write", "3:2", std::string(256, 'x')}, "at most 255 characters"},
        {{"write", "5:1", "1"}, "mailbox tag cannot be written"},
        {{"write", "1:63", "1", "2"}, "run past the last analog tag"},
        {{"write", "1:64", "1"}, "not a tag of this platform"},
        {{"read", "7:1"}, "neither TYPE:INDEX nor a tag name"},
        {{"read", "2:70000"}, "neither TYPE:INDEX nor a tag name"},
        {{"read", "no.such.name"}, "neither TYPE:INDEX nor a tag name"},
        {{"write", "1:19", "1", "x"}, "value 2 for analog tag"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const Result result = Kxctl(c.args);
        EXPECT_EQ(result.code, 1);
        EXPECT_NE(result.errors.find(c.message), std::string::npos) << result.errors;
    }
    // Refused values left the tags alone, the first of a pair included.
    int16_t values[2] = {};
    const TagRef tags[2] = {{1, 19}, {1, 20}};
    ASSERT_EQ(rt_read(id_, tags, 2, values), 0);
    // The last row gave 1:19 a good value and then a bad one. The 0 here shows that kxctl checks
    // the whole list before it writes anything; it holds as long as no other test writes 1:19.
    EXPECT_EQ(values[0], 0);
    EXPECT_EQ(values[1], 5);
}

TEST_F(KxctlTest, WatchSeesForcedWritesButNotUnchangedPlainOnes) {
    // Sets the tag to 0 beforehand, so that the plain write of 0 further down really is an
    // unchanged one.
    ASSERT_EQ(Kxctl({"write", "0:5", "0"}).code, 0);
    Process watch({BinaryPath("kxctl"), "--socket", daemon_->socket(), "--json", "watch", "0:5",
                   "--count", "3"});
    // Without this wait the writes below could happen before the watch has begun, and it would
    // never reach its count of 3.
    ASSERT_TRUE(watch.WaitForOutput("\n")) << watch.output();  // the current value
    ASSERT_EQ(Kxctl({"write", "0:5", "0"}).code, 0);           // unchanged: no change
    ASSERT_EQ(Kxctl({"force", "0:5", "0"}).code, 0);           // forced: a change
    ASSERT_EQ(Kxctl({"write", "0:5", "1"}).code, 0);           // changed: a change
    ASSERT_EQ(watch.Wait(), 0);
    std::vector<json> lines;
    std::istringstream text(watch.output());
    for (std::string line; std::getline(text, line);) lines.push_back(json::parse(line));
    // The count includes the value printed at the start: 0 at the start, 0 from the forced write,
    // 1 from the changed one. Had the unchanged plain write been reported too, the third line
    // would hold 0 instead of 1.
    ASSERT_EQ(lines.size(), 3u) << watch.output();
    EXPECT_EQ(lines[0]["value"], 0);
    EXPECT_EQ(lines[1]["value"], 0);
    EXPECT_EQ(lines[2]["value"], 1);
    EXPECT_TRUE(std::regex_match(lines[2]["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")));
}

TEST_F(KxctlTest, WatchPrintsTimestampedChangesAndEndsCleanlyOnCtrlC) {
    Process watch({BinaryPath("kxctl"), "--socket", daemon_->socket(), "--platform",
                   *dir_ / "platform.toml", "watch", "pump.flow", "4:9"});
    // 4:9 is the last tag on the command line, so once its line is out the current value of
    // pump.flow has been printed as well, and the next pump.flow line is a change.
    ASSERT_TRUE(watch.WaitForOutput("4:9 = ")) << watch.output();
    // The value must differ from what other tests leave in pump.flow, since an unchanged plain
    // write would not be reported.
    ASSERT_EQ(Kxctl({"write", "pump.flow", "99.5"}).code, 0);
    ASSERT_TRUE(watch.WaitForOutput("pump.flow (2:15) = 99.5")) << watch.output();
    EXPECT_TRUE(std::regex_search(
        watch.output(),
        std::regex(R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  pump\.flow \(2:15\) = 99\.5\n)")))
        << watch.output();
    // SIGINT is what Ctrl-C sends. The 0 expected next means that kxctl handles it and exits by
    // itself instead of being killed by the signal.
    watch.Signal(SIGINT);
    EXPECT_EQ(watch.Wait(5s), 0);
}

TEST_F(KxctlTest, WatchRefusesMailboxes) {
    const Result result = Kxctl({"watch", "cmd.box"});
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.errors.find("is a mailbox"), std::string::npos) << result.errors;
}

TEST_F(KxctlTest, PostDeliversTypeDataAndReplyMailbox) {
    const TagRef box{5, 2};
    // The first reader owns the mailbox: take it now, while it is empty.
    char buffer[64];
    MailboxHeader header{};
    header.data = buffer;
    header.buffer_size = sizeof buffer;
    // The read has to fail: a message left in the mailbox would lie ahead of the two posted below
    // and upset the count and the order.
    EXPECT_NE(rt_read_mailbox(id_, id_, box, &header, 0), 0);

    // The type may be given in hex (0x10 is 16), and the bytes may be parted by a space, a colon
    // or a dash: "01 02:ff-7e" becomes the four bytes 01 02 ff 7e.
    const Result post = Kxctl(
        {"--json", "post", "cmd.box", "0x10", "01 02:ff-7e", "--reply", "5:3", "--to", "TESTTASK"});
    ASSERT_EQ(post.code, 0) << post.errors;
    EXPECT_EQ(json::parse(post.output), json({{"mailbox", "5:2"}, {"type", 16}, {"length", 4}}));
    // The value of a mailbox tag is the number of messages waiting in it, not their content.
    EXPECT_EQ(Kxctl({"read", "5:2"}).output, "cmd.box (5:2) = 1\n");
    ASSERT_EQ(Kxctl({"post", "5:2", "7", ""}).code, 0);

    // The header is cleared and given its buffer again before each read, so that a field left over
    // from the previous read cannot satisfy a check.
    header = MailboxHeader{};
    header.data = buffer;
    header.buffer_size = sizeof buffer;
    ASSERT_EQ(rt_read_mailbox(id_, id_, box, &header, 0), 0);
    EXPECT_EQ(header.type, 16);
    ASSERT_EQ(header.data_length, 4);
    EXPECT_EQ(std::memcmp(buffer, "\x01\x02\xff\x7e", 4), 0);
    EXPECT_EQ(header.reply.type, 5);
    EXPECT_EQ(header.reply.index, 3);
    // Messages come out in the order they were posted, so this read gets the second one: type 7
    // without data, for which a length of 0 is a valid result.
    header = MailboxHeader{};
    header.data = buffer;
    header.buffer_size = sizeof buffer;
    ASSERT_EQ(rt_read_mailbox(id_, id_, box, &header, 0), 0);
    EXPECT_EQ(header.type, 7);
    EXPECT_EQ(header.data_length, 0);
}

TEST_F(KxctlTest, PostRefusesBadInput) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // The two digits of a byte must stand together: "abc" leaves one digit over, and "a bc" splits
    // a pair. The type is a 16-bit number, so 70000 is too large.
    const Case cases[] = {
        {{"post", "5:2", "1", "0g"}, "not a hex digit"},
        {{"post", "5:2", "1", "abc"}, "odd number of digits"},
        {{"post", "5:2", "1", "a bc"}, "two digits"},
        {{"post", "5:2", "70000", "00"}, "not a number from 0 to 65535"},
        {{"post", "5:2", "x", "00"}, "not a number from 0 to 65535"},
        {{"post", "2:2", "1", "00"}, "not a mailbox tag"},
        {{"post", "5:2", "1", "00", "--to", "NOBODY"}, "no task named NOBODY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[3]);
        const Result result = Kxctl(c.args);
        EXPECT_EQ(result.code, 1);
        EXPECT_NE(result.errors.find(c.message), std::string::npos) << result.errors;
    }
    // None of the refused posts may have put a message in the mailbox. The 0 also relies on
    // PostDeliversTypeDataAndReplyMailbox having read both of its messages.
    EXPECT_EQ(Kxctl({"read", "5:2"}).output, "cmd.box (5:2) = 0\n");
}

TEST_F(KxctlTest, TasksShowsStatusAndMessageOfRegisteredTasks) {
    const int32_t status = 1;
    const TagRef status_tag{4, 0};
    // 4:0 and 3:0 are the status_tag and message_tag of TESTTASK in the platform file. The test
    // writes them as the task itself would, and kxctl finds them through that file.
    ASSERT_EQ(rt_write(id_, &status_tag, 1, &status), 0);
    char text[] = "running fine";
    // The second field is the buffer's size with its terminating null (13), the third the length
    // of the text without it (12).
    KxMessageValue message{text, sizeof text, static_cast<uint16_t>(std::strlen(text))};
    const TagRef message_tag{3, 0};
    ASSERT_EQ(rt_write(id_, &message_tag, 1, &message), 0);

    const Result tasks = Kxctl({"--json", "tasks", "TESTTASK", "ABSENT"});
    ASSERT_EQ(tasks.code, 0) << tasks.errors;
    const json list = json::parse(tasks.output);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["task"], "TESTTASK");
    EXPECT_EQ(list[0]["running"], true);
    EXPECT_EQ(list[0]["id"], id_);
    EXPECT_EQ(list[0]["status"], 1) << "the status is a number";
    EXPECT_EQ(list[0]["message"], "running fine");
    EXPECT_EQ(list[0]["options"], "-x1");
    // A task that is not running is no error: the command still ends with 0, and the entry has
    // these two keys and no others.
    EXPECT_EQ(list[1], json({{"task", "ABSENT"}, {"running", false}}));

    const Result plain = Kxctl({"tasks"});  // the platform file's tasks
    ASSERT_EQ(plain.code, 0) << plain.errors;
    EXPECT_TRUE(std::regex_search(plain.output, std::regex(R"(\nTESTTASK +\d+ 1 +running fine\n)")))
        << plain.output;
}

TEST_F(KxctlTest, VarsPrintsThePlatformVariables) {
    const Result vars = Kxctl({"--json", "vars"});
    ASSERT_EQ(vars.code, 0) << vars.errors;
    // The whole object is compared, so a variable that is not in the [variables] table would fail
    // this as well.
    EXPECT_EQ(json::parse(vars.output), json({{"KXAPP", "/srv/plant"}, {"KXDOMAIN", "d2"}}));
    EXPECT_EQ(Kxctl({"vars", "KXDOMAIN"}).output, "KXDOMAIN = d2\n");
    // A variable asked for by name that is not there is an error; the others still print.
    const Result missing = Kxctl({"vars", "KXDOMAIN", "NOSUCH"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.output, "KXDOMAIN = d2\n");
    EXPECT_NE(missing.errors.find("kxctl: vars: NOSUCH is not a platform variable"), std::string::npos)
        << missing.errors;
}

TEST_F(KxctlTest, OptionsAnywhereAndOneExitCodeForEveryUsageError) {
    ASSERT_EQ(Kxctl({"write", "2:30", "4.5"}).code, 0);
    // Here --json follows a tag argument; it must still be taken as an option and not as a second
    // tag to read.
    const Result after = Kxctl({"read", "2:30", "--json"});
    ASSERT_EQ(after.code, 0) << after.errors;
    EXPECT_EQ(json::parse(after.output)[0]["value"], 4.5);
    // --socket and --platform after the command too.
    const Result late = RunProgram({BinaryPath("kxctl"), "read", "pump.flow", "--socket", daemon_->socket(),
                                    "--platform", *dir_ / "platform.toml"});
    EXPECT_EQ(late.code, 0) << late.errors;

    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {
        {{"--help"}, 0},        {{"read", "--help"}, 0}, {{"--version"}, 0},
        {{}, 1},                {{"frobnicate"}, 1},     {{"read"}, 1},
        {{"read", "2:1", "--bogus"}, 1}, {{"stop", "X", "--wait", "abc"}, 1},
        {{"set-plot", "--y"}, 1},
    };
    for (const Case& c : cases) {
        // Built without the Kxctl helper, which would put --socket and --platform in front, so
        // that the row without arguments really runs kxctl bare.
        std::vector<std::string> argv = {BinaryPath("kxctl")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Result result = RunProgram(argv);
        SCOPED_TRACE(argv.size() > 1 ? argv[1] : "(none)");
        EXPECT_EQ(result.code, c.code) << result.output << result.errors;
    }
    // The full error text is compared, so adding or renaming a command means changing this list
    // too. The error stays plain text even with --json.
    const Result unknown = RunProgram({BinaryPath("kxctl"), "--json", "frobnicate", "2:1"});
    EXPECT_EQ(unknown.errors,
              "kxctl: unknown command \"frobnicate\" (fix: one of tasks, vars, read, write, force, watch, post, "
              "stop, restart, set-plot, names; kxctl --help)\n");
}

TEST_F(KxctlTest, NamesListsTagNamesWithTypeAndValue) {
    // Other tests write these two names as well, so both are set here to make the table below
    // predictable.
    ASSERT_EQ(Kxctl({"write", "pump.flow", "3.5"}).code, 0);
    ASSERT_EQ(Kxctl({"write", "line.text", "on"}).code, 0);
    const Result all = Kxctl({"names"});
    ASSERT_EQ(all.code, 0) << all.errors;
    // The rows are sorted by name, not in the order of the platform file, where pump.flow comes
    // first. The 0 for cmd.box needs its mailbox to be empty at this point.
    EXPECT_EQ(all.output,
              "NAME      TAG      TYPE     VALUE\n"
              "cmd.box   5:2      mailbox  0\n"
              "line.text 3:5      message  \"on\"\n"
              "pump.flow 2:15     float    3.5\n");
    // The argument is a part of a name and not a whole one: "pump" selects pump.flow alone.
    const Result some = Kxctl({"--json", "names", "pump"});
    ASSERT_EQ(some.code, 0) << some.errors;
    EXPECT_EQ(json::parse(some.output),
              json::parse(R"([{"name":"pump.flow","tag":"2:15","type":"float","value":3.5}])"));
    const Result none = Kxctl({"names", "boiler"});
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.errors.find("no tag name contains \"boiler\""), std::string::npos) << none.errors;
    // A misspelt name gets the nearest one as a hint.
    const Result typo = Kxctl({"read", "pump.flw"});
    EXPECT_EQ(typo.code, 1);
    EXPECT_NE(typo.errors.find("(did you mean pump.flow?)"), std::string::npos) << typo.errors;
}

TEST_F(KxctlTest, SetPlotWritesTheArraysAndWaitsBoundedForTheDoneTag) {
    // No chart server takes this set: the arrays and the trigger are written,
    // the done tag stays 0 and the wait ends after its timeout.
    const Result result = Kxctl({"set-plot", "--x-tag", "2:40", "--x", "0", "50", "--y-tag", "2:50", "--y", "1.5",
                                 "2.5", "--count-tag", "1:40", "--trigger", "0:40", "--done", "0:41",
                                 "--timeout", "0.2"});
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.errors.find("set-plot: 0:41 is not 1 after 0.2"), std::string::npos) << result.errors;
    const Result read = Kxctl({"--json", "read", "2:40", "2:41", "2:50", "2:51", "1:40", "0:40", "0:41"});
    ASSERT_EQ(read.code, 0) << read.errors;
    const json values = json::parse(read.output);
    // In the order of the read: X values 0 and 50 in 2:40 and 2:41, Y values 1.5 and 2.5 in 2:50
    // and 2:51, the number of points (2) in 1:40, the trigger at 1 and the done tag still at 0.
    const std::vector<double> expected = {0, 50, 1.5, 2.5, 2, 1, 0};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(values[i]["value"], expected[i]) << i;

    // The plot's tags from the chart configuration beside the platform file.
    WriteFile(*dir_ / "charts.toml", R"([mailbox]
tag = "5:0"
[[graphs]]
[[graphs.graph]]
view_name = "V"
object_name = "O"
[[chart]]
chart_name = "C"
view_name = "V"
object_name = "O"
[[chart.plot]]
plot_name = "P"
set_x_tag = "2:42"
set_y_tag = "pump.flow"
set_trigger_tag = "0:42"
set_done_tag = "0:43"
)");
    // Chart C and plot P supply the tags: 7 goes to 2:42 and 8.5 to pump.flow, which shows that
    // the chart file may use tag names. The exit code is 1 because the done tag never comes, but
    // the values are written all the same.
    const Result by_name = Kxctl({"set-plot", "--chart", "C", "--plot", "P", "--x", "7", "--y", "8.5", "--timeout", "0.1"});
    EXPECT_EQ(by_name.code, 1);
    EXPECT_NE(by_name.errors.find("set-plot: 0:43 is not 1 after 0.1"), std::string::npos) << by_name.errors;
    const Result written = Kxctl({"--json", "read", "2:42", "pump.flow", "0:42"});
    ASSERT_EQ(written.code, 0) << written.errors;
    EXPECT_EQ(json::parse(written.output)[0]["value"], 7.0);
    EXPECT_EQ(json::parse(written.output)[1]["value"], 8.5);
    EXPECT_EQ(json::parse(written.output)[2]["value"], 1);

    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // The first two rows depend on the charts.toml written above: the errors list the charts and
    // plots it holds. The others are wrong combinations of options, such as one X value against
    // two Y values, and a done tag that cannot be resolved.
    const Case cases[] = {
        {{"--chart", "X", "--plot", "P", "--y", "1"}, "charts.toml: no chart X (the charts: C)"},
        {{"--chart", "C", "--plot", "Q", "--y", "1"}, "charts.toml: chart C has no plot Q (its plots: P)"},
        {{"--chart", "C", "--y", "1"}, "set-plot: --chart and --plot go together"},
        {{"--y", "1"}, "set-plot: give --y-tag and --done, or --chart and --plot"},
        {{"--x-tag", "2:40", "--x", "1", "--y-tag", "2:50", "--y", "1", "2", "--done", "0:41"},
         "set-plot: 1 X values but 2 Y values"},
        {{"--x", "1", "--y-tag", "2:50", "--y", "1", "--done", "0:41"}, "set-plot: --x needs --x-tag"},
        {{"--y-tag", "2:50", "--y", "1", "--done", "no.such"}, "\"no.such\" is neither TYPE:INDEX nor a tag name"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"set-plot"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result refused = Kxctl(args);
        SCOPED_TRACE(c.message);
        EXPECT_EQ(refused.code, 1);
        EXPECT_NE(refused.errors.find(c.message), std::string::npos) << refused.errors;
    }
}

TEST_F(KxctlTest, StopRequestsReachTheTask) {
    const int16_t victim = rt_register("VICTIM", "stop target", nullptr, nullptr, nullptr);
    ASSERT_GE(victim, 0);
    // No request is pending yet, so the 1 further down can only come from the stop command.
    EXPECT_EQ(rt_test_stop(victim), 0);
    const Result stop = Kxctl({"--json", "stop", "VICTIM"});
    ASSERT_EQ(stop.code, 0) << stop.errors;
    EXPECT_EQ(json::parse(stop.output)["stop_requested"], true);
    EXPECT_EQ(rt_test_stop(victim), 1);
    // Without --wait, stop just sets the request and returns; the task is still registered until
    // this call. Afterwards the name is free, which the next stop needs to find no such task.
    rt_exit(victim);

    const Result absent = Kxctl({"stop", "VICTIM"});
    EXPECT_EQ(absent.code, 1);
    EXPECT_NE(absent.errors.find("no task of that name is running"), std::string::npos)
        << absent.errors;
}

TEST_F(KxctlTest, StopWaitsForTheTaskToEnd) {
    Process watcher({BinaryPath("kxctl"), "--socket", daemon_->socket(), "watch", "0:9"});
    // Output from the watch shows that it has registered with the kernel, so the stop below can
    // find it by name.
    ASSERT_TRUE(watcher.WaitForOutput("0:9 = "));
    // A running kxctl is itself a task, named KXCTL plus its process id, so it can be stopped like
    // any other.
    const std::string name = "KXCTL" + std::to_string(watcher.pid());
    const Result stop = Kxctl({"stop", name, "--wait", "5"});
    EXPECT_EQ(stop.code, 0) << stop.errors;
    EXPECT_EQ(watcher.Wait(2s), 0);
    // A negative id means that no task of this name is left: the watch has given up its place in
    // the kernel, not just ended as a process.
    EXPECT_LT(rt_find_task(id_, name.c_str()), 0);
}

// A plain TEST, so no daemon is started for it. The socket path lies in a new folder where nothing
// listens, and --socket has to win over KXKERNEL_SOCKET, which may still be set from the fixture.
TEST(KxctlWithoutKernel, SaysTheKernelIsNotReachable) {
    TempDir dir;
    const Result result =
        RunProgram({BinaryPath("kxctl"), "--socket", dir / "none.sock", "read", "2:1"});
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.errors.find("cannot register with the kernel at " + (dir / "none.sock")),
              std::string::npos)
        << result.errors;
}

}  // namespace
