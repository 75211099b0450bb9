// The graphics task against the in-process kernel: a test task plays the
// chart server (announces itself, sends draw messages, reads the commands
// from its mailbox) and an HTTP client plays the browser.
// test-link: kxgraphtask ctwriter
#include <gtest/gtest.h>
#include <sys/stat.h>
#include "std_regex.h"  // before any other inclusion of <regex>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "commands/mailbox_commands.h"
#include "ct_writer.h"
#include "engine/graphics_link.h"
#include "kernel_side.h"
#include "kxkernel_inproc.h"
#include "routes.h"
#include "axis_titles.h"
#include "temp_dir.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A TagRef is a type and an index. The test task owns the first mailbox and reads commands from
// it; the second is the one the global table names for kxgraph. The two window tags are written as
// doubles.
constexpr TagRef SERVER_MAILBOX{5, 1};
constexpr TagRef GRAPH_MAILBOX{5, 2};
constexpr TagRef XWIN_MIN{2, 0};
constexpr TagRef XWIN_MAX{2, 1};

// One message from the chart server's mailbox, as NextCommand decodes it. For a message shorter
// than 72 bytes just the length is set and the rest keeps its defaults.
struct Command {
    std::string view, object, client;
    uint32_t command = 0;
    int32_t parameter = 0;
    uint16_t length = 0;
};

// The global table of DIR: key 42 names MAILBOX.
void WriteGlobalTable(const std::filesystem::path& dir, TagRef mailbox) {
    using namespace ctwriter;
    std::filesystem::create_directories(dir);
    // One row of 8 bytes: the key at 0, then the tag's type and index from 4 on.
    std::vector<uint8_t> global(8);
    StoreU32(global, 0, 42);
    StoreTag(global, 4, mailbox.type, mailbox.index);
    // WriteCtFile answers an empty text on success. A failed ASSERT leaves this helper but not its
    // caller, which goes on with the failure recorded.
    ASSERT_EQ(WriteCtFile((dir / "global.ct").string(), {MakeTable(0, "GLOBAL", {}, 8, global)}), "");
}

// The chart server's table of DIR: the graph objects VIEW/OBJECT (each
// with a chart whose one plot is PLOT), in this order.
struct GraphSpec {
    // Plain pointers, so the texts must live until WriteGraphs returns; the tests pass literals.
    const char* view;
    const char* object;
    const char* plot;
};
void WriteGraphs(const std::filesystem::path& dir, const std::vector<GraphSpec>& specs) {
    using namespace ctwriter;
    std::filesystem::create_directories(dir);
    std::vector<uint8_t> mailbox(4);
    StoreTag(mailbox, 0, SERVER_MAILBOX.type, SERVER_MAILBOX.index);
    // Each graph object is a row of 84 bytes, so row i starts at 84 * i. For the second row the
    // view name is at 84 + 52 = 136 and the object name at 84 + 68 = 152.
    std::vector<uint8_t> graphs(84 * specs.size(), 0);
    std::vector<CtTable> tables{MakeTable(1, "MAILBOX", {}, 4, mailbox)};
    for (size_t i = 0; i < specs.size(); ++i) {
        StoreF64(graphs, 84 * i, 3.0);
        StoreTag(graphs, 84 * i + 8, SERVER_MAILBOX.type, SERVER_MAILBOX.index);
        // 0xFFFF/0xFFFF stands for no tag. Left at zero, these fields would read as tag 0 of type
        // 0. Offsets 20 and 24 are the window tags that WriteChartTable fills in.
        for (size_t at : {12, 16, 20, 24}) StoreTag(graphs, 84 * i + at, 0xFFFF, 0xFFFF);
        StoreText(graphs, 84 * i + 52, specs[i].view, 16);
        StoreText(graphs, 84 * i + 68, specs[i].object, 16);
    }
    tables.push_back(MakeTable(2, "GRAPHS", {}, 84, graphs));
    // Each graph object gets a chart table of its own, tied to it by the view and object names in
    // the 104-byte header and not by position. The plots are the rows, 284 bytes each with the
    // name at 268.
    for (const GraphSpec& g : specs) {
        std::vector<uint8_t> chart(104, 0);
        StoreText(chart, 56, "CHART", 16);
        StoreText(chart, 72, g.view, 16);
        StoreText(chart, 88, g.object, 16);
        std::vector<uint8_t> plots(284, 0);
        StoreText(plots, 268, g.plot, 16);
        tables.push_back(MakeTable(3, "CHART", chart, 284, plots));
    }
    ASSERT_EQ(WriteCtFile((dir / "duoplot.ct").string(), tables), "");
}

// The chart server's table of DIR: one graph object VIEW1/TREND with its
// chart (X axis 0..30), with MODE_TAG and DRAW_ONCE as given.
void WriteChartTable(const std::filesystem::path& dir, TagRef mode_tag = {0xFFFF, 0xFFFF}, uint16_t draw_once = 0) {
    using namespace ctwriter;
    std::filesystem::create_directories(dir);
    std::vector<uint8_t> mailbox(4);
    StoreTag(mailbox, 0, SERVER_MAILBOX.type, SERVER_MAILBOX.index);
    std::vector<uint8_t> graph(84, 0);
    StoreF64(graph, 0, 3.0);
    StoreTag(graph, 8, SERVER_MAILBOX.type, SERVER_MAILBOX.index);
    // The maximum comes first, at 20, and the minimum after it, at 24. Swapping them would turn
    // the window around in each frame the tests check.
    StoreTag(graph, 20, XWIN_MAX.type, XWIN_MAX.index);
    StoreTag(graph, 24, XWIN_MIN.type, XWIN_MIN.index);
    StoreTag(graph, 36, mode_tag.type, mode_tag.index);
    StoreText(graph, 52, "VIEW1", 16);
    StoreText(graph, 68, "TREND", 16);
    std::vector<uint8_t> chart(104, 0);
    StoreU16(chart, 8, draw_once);
    // The X axis of the chart itself, 0 to 30. It differs from the 10 to 40 the tests write to the
    // window tags, so a frame shows which of the two it took.
    StoreF64(chart, 32, 0.0);
    StoreF64(chart, 40, 30.0);
    StoreText(chart, 56, "TRENDCHART", 16);
    StoreText(chart, 72, "VIEW1", 16);
    StoreText(chart, 88, "TREND", 16);
    // Two plots, so the second name is at 284 + 268 = 552. Its comma forces the CSV header to
    // quote the name.
    std::vector<uint8_t> plots(2 * 284, 0);
    StoreText(plots, 268, "HEAD", 16);
    StoreText(plots, 284 + 268, "FLOW,RATE", 16);
    ASSERT_EQ(WriteCtFile((dir / "duoplot.ct").string(),
                          {MakeTable(1, "MAILBOX", {}, 4, mailbox), MakeTable(2, "GRAPHS", {}, 84, graph),
                           MakeTable(3, "TREND", chart, 284, plots)}),
              "");
}

// The files for a chart without a mode tag. SetUp writes the chart table once more over this one,
// with the mode tag and draw-once value of the fixture.
void WriteConfig(const std::filesystem::path& ct) {
    WriteGlobalTable(ct, GRAPH_MAILBOX);
    WriteChartTable(ct);
}

// Handed to kx_inproc_start as the tag counts of the in-process kernel. A tag added to these tests
// has to fit within them.
const uint32_t TAG_COUNTS[6] = {16, 16, 16, 4, 16, 8};

// Runs the graphics task and its gate on two threads, with the test thread as both chart server
// and browser. An HTTP request becomes a command that NextCommand takes from the server's mailbox;
// draw messages go through Send to the task and come back as JSON from WaitFrame. Derived fixtures
// set members such as grace, mailbox_limit or mode_tag first and then call this SetUp, which reads
// them once.
class GraphTaskTest : public ::testing::Test {
protected:
    testsupport::TempDir tmp{"kxgraph_task-"};
    std::filesystem::path dir;
    kxgraph::GraphState state;
    kxgraph::GatedServer server;
    std::unique_ptr<kxgraph::HttpGate> gate;
    std::thread kernel_thread, http_thread;
    std::optional<httplib::Client> http;
    int16_t server_id = -1;
    int port = 0;
    double grace = 30.0;
    uint32_t mailbox_limit = 0;  // messages a mailbox holds (0: the kernel's default)
    std::map<std::string, std::string> secrets;  // of the displays opened, by id
    TagRef mode_tag{0xFFFF, 0xFFFF};
    uint16_t draw_once = 0;
    std::string view_file;  // written beside the CT file when not empty

    // The order matters: the CT files and the kernel's variables must exist before StartGraphTask,
    // which looks the tables up through them, and the chart server must be registered and hold its
    // mailbox before commands can be posted to it.
    void SetUp() override {
        dir = tmp.path();
        WriteConfig(dir / "demo" / "ct");
        WriteChartTable(dir / "demo" / "ct", mode_tag, draw_once);
        if (!view_file.empty()) std::ofstream(dir / "demo" / "ct" / "duoplot.view.json") << view_file;
        ASSERT_EQ(kx_inproc_start(TAG_COUNTS, mailbox_limit), 0);
        // The tables are looked up below KXAPP in the folder of KXDOMAIN, here <tmp>/demo/ct,
        // where WriteConfig put them.
        kx_inproc_set_variable("KXAPP", dir.c_str());
        kx_inproc_set_variable("KXDOMAIN", "demo");
        server_id = rt_register("DUOPLOT", "chart server", "", "", "");
        ASSERT_GE(server_id, 0);
        int count = 0;
        rt_mailbox_count(server_id, SERVER_MAILBOX, &count);  // the test task owns the mailbox

        state.options.stream_grace = grace;
        state.options.divisor = 100;
        state.options.global_path = (dir / "demo" / "ct" / "global.ct").string();
        std::string error;
        ASSERT_TRUE(kxgraph::StartGraphTask(state, error)) << error;
        ASSERT_TRUE(kxgraph::CreateTokenFile(state.access, (dir / "operator.token").string(), error)) << error;
        kxgraph::SetUpViewer(server, state);
        gate = std::make_unique<kxgraph::HttpGate>(server, kxgraph::ViewerGateLimits());
        // Port 0 takes a free one, so test programs can run side by side. The real port is needed
        // for the client below and for the Origin check.
        port = gate->Listen("127.0.0.1", 0, error);
        ASSERT_GT(port, 0) << error;
        http.emplace("127.0.0.1", port);
        http->set_read_timeout(5, 0);
        // The threads start last, once the state, the routes and the port are set, so the setup
        // itself needs no locking.
        kernel_thread = std::thread([this] { kxgraph::RunGraphTask(state); });
        http_thread = std::thread([this] { gate->Run(); });
    }

    // Also runs after a SetUp that failed half way, hence the checks for a missing gate and
    // threads not started. The task's thread is joined before StopGraphTask takes its state down,
    // and the kernel stops last because both threads may use it until they have ended.
    void TearDown() override {
        kxgraph::RequestGraphStop(state);
        if (kernel_thread.joinable()) kernel_thread.join();
        kxgraph::StopGraphTask(state);
        if (gate) gate->Stop();
        if (http_thread.joinable()) http_thread.join();
        kx_inproc_stop();
    }

    void Send(uint16_t type, const std::vector<uint8_t>& data) {
        MailboxHeader h{};
        // The header holds a pointer to non-const data for reads and writes alike, so the const is
        // cast away for this write. The lengths are 16 bits wide, which bounds a message to 65535
        // bytes.
        h.data = const_cast<uint8_t*>(data.data());
        h.buffer_size = uint16_t(data.size());
        h.data_length = uint16_t(data.size());
        h.reply = SERVER_MAILBOX;
        h.type = type;
        h.sender = uint16_t(server_id);
        // The receiver is looked up by its task name on each call, so a task that is not
        // registered shows here as a failure and not as a lost message.
        int16_t graph = rt_find_task(server_id, "GRAPH");
        ASSERT_GE(graph, 0);
        ASSERT_EQ(rt_write_mailbox(server_id, graph, GRAPH_MAILBOX, &h), 0);
    }
    // Sends the announcement and waits (at most 5 s) until kxgraph has taken
    // it, so that displays opened afterwards are not activated twice.
    void Announce() {
        // Read before the message goes out, so a change of the count can only come from an
        // announcement taken after this point. When the 5 s pass without one, the helper returns
        // quietly and the caller's next check fails.
        const int before = Status()["announces"];
        Send(duoplot::MSG_LINK_ANNOUNCE, {});
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (Status()["announces"] == before && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(2ms);
    }

    // The next command in the chart server's mailbox, waiting at most 5 s.
    std::optional<Command> NextCommand(std::chrono::milliseconds wait = 5000ms) {
        // Reads once before it looks at the clock, so even a very short wait takes a message that
        // is already there. Any result but 0 counts as no message yet and is tried again after 1
        // ms.
        auto until = std::chrono::steady_clock::now() + wait;
        uint8_t buffer[8192];
        do {
            MailboxHeader h{};
            h.data = buffer;
            h.buffer_size = sizeof buffer;
            if (rt_read_mailbox(server_id, server_id, SERVER_MAILBOX, &h, 0) == 0) {
                Command c;
                c.length = h.data_length;
                // A short message is returned with nothing but its length, so that a test can
                // recognise the 4-byte filler of FillServerMailbox.
                if (h.data_length < 72) return c;
                auto text = [&](size_t at) {
                    // The name fields are 16 bytes and may be full without a terminator, so
                    // strnlen bounds the scan. The view is at 0 and the object at 16.
                    return std::string(reinterpret_cast<char*>(buffer + at),
                                       strnlen(reinterpret_cast<char*>(buffer + at), 16));
                };
                c.view = text(0);
                c.object = text(16);
                // The client is taken as 16 raw bytes, zeros included. A display id is 16
                // characters long and so compares equal; a shorter one would come back padded.
                c.client.assign(reinterpret_cast<char*>(buffer + 32), 16);
                // Command and parameter are the last two 4-byte fields, at 64 and 68, which makes
                // the 72 bytes required above. memcpy copes with a buffer that is not aligned for
                // them.
                std::memcpy(&c.command, buffer + 64, 4);
                std::memcpy(&c.parameter, buffer + 68, 4);
                return c;
            }
            std::this_thread::sleep_for(1ms);
        } while (std::chrono::steady_clock::now() < until);
        return std::nullopt;
    }

    // Opens a display of chart 0, with the operator token when OPERATE.
    std::string OpenDisplay(bool operate = true) {
        const httplib::Headers token{{"X-Operator-Token", state.access.token}};
        // Without the token the display opens all the same, with 201, but as one that can watch
        // and not operate.
        auto r = http->Post("/api/displays", operate ? token : httplib::Headers{}, R"({"chart":0})", "application/json");
        EXPECT_TRUE(r);
        // ASSERT cannot be used in a function that returns a value, so a lost answer is recorded
        // above and an empty id returned.
        if (!r) return {};
        EXPECT_EQ(r->status, 201) << r->body;
        std::string id = json::parse(r->body)["display"];
        secrets[id] = json::parse(r->body)["secret"];
        // Takes the ACTIVATE that opening posts, so a test starts with that command out of the
        // mailbox. A test that opens displays by a direct Post has to take it itself or leave it
        // unread.
        auto c = NextCommand();
        EXPECT_TRUE(c);
        if (c) {
            EXPECT_EQ(c->command, duoplot::MBXCMD_ACTIVATE);
            EXPECT_EQ(c->client, id);
        }
        return id;
    }

    // Route WHAT of display ID, with the secret its opening answered.
    std::string Path(const std::string& id, const std::string& what) {
        // Needs an id that OpenDisplay stored, or one whose secret the test put into the map. For
        // another id the map yields an empty secret.
        return "/api/displays/" + id + "/" + what + "?secret=" + secrets[id];
    }

    kxgraph::DisplayKey KeyOf(const std::string& client) {
        kxgraph::DisplayKey k;
        k.view = kxgraph::MakeName("VIEW1");
        k.object = kxgraph::MakeName("TREND");
        // Copies at most the 16 bytes the key has room for, so a longer text is cut and a shorter
        // one is not read past its end.
        std::memcpy(k.client.data(), client.data(), std::min<size_t>(16, client.size()));
        return k;
    }

    // A redraw of 4 points (V = 3): points 3, 2, 1, 0; point 1 of plot 1 empty.
    void Redraw(const std::string& client, double base) {
        using namespace duoplot;
        auto key = KeyOf(client);
        // The value tells where it came from: base + 10 * u + p. Point 3 of plot 1 with base 0 is
        // 31. The color is the point number, so a frame in the wrong order shows in both.
        auto records = [&](int u) {
            std::vector<kxgraph::PointRecord> r(2);
            for (uint32_t p = 0; p < 2; ++p) {
                r[p].plot_index = p;
                r[p].pen = 1;
                r[p].marker = 0x02;
                r[p].yview_min = 0;
                r[p].yview_max = 100;
                r[p].value = base + 10 * u + p;
                r[p].color = uint16_t(u);
            }
            // Pen 0 and marker 0 are what make the point empty. The -1 is there to be noticed: it
            // must come out as null in the frame and as an empty CSV field.
            if (u == 1) {
                r[1].pen = 0;
                r[1].marker = 0;
                r[1].value = -1;
            }
            return r;
        };
        // The sequence of one complete draw: range, begin, plot attributes, four points, end. That
        // makes 8 messages, a number the test of a closed display counts on. The frame is complete
        // only with the last of them.
        Send(MSG_DRAW, kxgraph::EncodeChartMessage(key, CMD_X_RANGE, 3.0));
        Send(MSG_DRAW, kxgraph::EncodeChartMessage(key, CMD_CHART_BEGIN, 0.0));
        Send(MSG_DRAW, kxgraph::EncodePlotList(key, CMD_PLOT_ATTRIBUTES, records(0)));
        // The points go out from the highest number down, while the frame lists them from 0 up, so
        // the tests also see the reordering.
        for (int u = 3; u >= 0; --u) Send(MSG_DRAW, kxgraph::EncodePlotList(key, CMD_POINT, records(u)));
        Send(MSG_DRAW, kxgraph::EncodePlotList(key, CMD_POINTS_END, records(0)));
    }

    // Takes the first frame whose number is at least SEQUENCE, so a newer one will do as well.
    // Answers other than 200 mean that there is no frame yet. After 5 s the failure is recorded
    // and the last frame seen, perhaps none, is returned.
    json WaitFrame(const std::string& id, uint64_t sequence) {
        auto until = std::chrono::steady_clock::now() + 5s;
        json f;
        do {
            auto r = http->Get(Path(id, "frame").c_str());
            if (r && r->status == 200) {
                f = json::parse(r->body);
                if (f.value("seq", 0u) >= sequence) return f;
            }
            std::this_thread::sleep_for(2ms);
        } while (std::chrono::steady_clock::now() < until);
        ADD_FAILURE() << "no frame " << sequence << ": " << f.dump();
        return f;
    }

    json Status() { return json::parse(http->Get("/api/status")->body); }
};

// Follows one display through its whole life: activation, a frame, a moved window, each kind of
// operator command, closing, and late messages after the close.
TEST_F(GraphTaskTest, DisplayActivatesReceivesFramesAndIsOperated) {
    Announce();
    std::string id = OpenDisplay();
    ASSERT_EQ(id.size(), 16u);
    double lo = 10.0, hi = 40.0;
    // The window is written before the draw, so the frame must show 10 to 40 and not the chart's
    // own axis of 0 to 30.
    rt_write(server_id, &XWIN_MIN, 1, &lo);
    rt_write(server_id, &XWIN_MAX, 1, &hi);
    Redraw(id, 0.0);

    json f = WaitFrame(id, 1);
    EXPECT_EQ(f["viewWidth"], 3.0);
    // A range of 3 gives four points, numbers 0 to 3, both ends counted.
    EXPECT_EQ(f["points"], 4);
    EXPECT_EQ(f["x"]["min"], 10.0);
    EXPECT_EQ(f["x"]["max"], 40.0);
    ASSERT_EQ(f["plots"].size(), 2u);
    EXPECT_EQ(f["plots"][0]["name"], "HEAD");
    EXPECT_EQ(f["plots"][0]["values"], json::parse("[0,10,20,30]"));
    EXPECT_EQ(f["plots"][1]["values"], json::parse("[1,null,21,31]"));
    EXPECT_EQ(f["plots"][0]["colors"], json::parse("[0,1,2,3]"));
    EXPECT_EQ(f["plots"][0]["pens"], 1);

    auto csv = http->Get(Path(id, "frame.csv").c_str());
    ASSERT_TRUE(csv);
    // The x values spread the window over the range: 10 + u * (40 - 10) / 3 gives 10, 20, 30 and
    // 40. Lines end in CR LF as in the CSV convention, and the empty point leaves its field empty.
    EXPECT_EQ(csv->body, "x,HEAD,\"FLOW,RATE\"\r\n10,0,1\r\n20,10,\r\n30,20,21\r\n40,30,31\r\n");

    // The chart server writes the window tags after the end of the points:
    // the frame follows them.
    lo = 20.0;
    hi = 50.0;
    rt_write(server_id, &XWIN_MIN, 1, &lo);
    rt_write(server_id, &XWIN_MAX, 1, &hi);
    auto until = std::chrono::steady_clock::now() + 5s;
    // No new draw follows the tags, so there is no higher frame number to wait for. The test asks
    // for the same frame until its window has moved.
    while (WaitFrame(id, 1)["x"]["min"] != 20.0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(WaitFrame(id, 1)["x"]["max"], 50.0);

    struct Case {
        const char* path;
        const char* body;
        uint32_t command;
        int32_t parameter;
    };
    // Percentages travel as whole hundredths, so 12.5 becomes 1250 without loss. The mode travels
    // as 0 or 1.
    const Case cases[] = {
        {"zoom", R"({"percent":50})", duoplot::MBXCMD_ZOOM, 5000},
        {"pan", R"({"percent":12.5})", duoplot::MBXCMD_PAN, 1250},
        {"mode", R"({"live":false})", duoplot::MBXCMD_MODE, 0},
        {"mode", R"({"live":true})", duoplot::MBXCMD_MODE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        auto r = http->Post((Path(id, c.path)).c_str(), c.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        // Each command is taken before the next request, so a command that is doubled or out of
        // order shows up in the following case.
        auto cmd = NextCommand();
        ASSERT_TRUE(cmd);
        EXPECT_EQ(cmd->length, 72);
        EXPECT_EQ(cmd->view, "VIEW1");
        EXPECT_EQ(cmd->object, "TREND");
        EXPECT_EQ(cmd->client, id);
        EXPECT_EQ(cmd->command, c.command);
        EXPECT_EQ(cmd->parameter, c.parameter);
    }

    auto closed = http->Post(Path(id, "close").c_str(), "", "text/plain");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status, 204);
    auto reset = NextCommand();
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->command, duoplot::MBXCMD_RESET);
    EXPECT_EQ(reset->client, id);

    // Messages still in flight for the closed display are counted, not answered.
    Redraw(id, 5.0);
    // The wait also gives the task time to count the eight late messages before the status is
    // read.
    EXPECT_FALSE(NextCommand(300ms)) << "a closed display is reset only once";
    json st = Status();
    ASSERT_EQ(st["displays"].size(), 1u);
    EXPECT_EQ(st["displays"][0]["state"], "closed");
    // Still one frame: neither the moved window nor the draw after the close has made another.
    EXPECT_EQ(st["displays"][0]["frames"], 1);
    EXPECT_EQ(st["displays"][0]["messagesAfterClose"], 8);
}

TEST_F(GraphTaskTest, BadRequestsGetClientErrors) {
    std::string id = OpenDisplay();
    // One byte over the bound, and just spaces, so the answer must be 413 for the size before the
    // text is judged as JSON.
    const std::string big(kxgraph::MAX_REQUEST_BODY + 1, ' ');
    struct Case {
        std::string path;
        std::string body;
        int status;
    };
    // A chart number that is well formed but not in the list is 404; one of the wrong sign or type
    // is 400. An unknown display is 404 even though the request carries no secret, and so is an id
    // of the wrong length.
    const Case cases[] = {
        {"/api/displays", R"({"chart":1})", 404},
        {"/api/displays", R"({"chart":-1})", 400},
        {"/api/displays", R"({"chart":"0"})", 400},
        {"/api/displays", R"({"chart":0.5})", 400},
        {"/api/displays", "not json", 400},
        {"/api/displays", "[0]", 400},
        {"/api/displays", big, 413},
        {Path(id, "zoom"), R"({"percent":150})", 400},
        {Path(id, "zoom"), R"({"percent":-1})", 400},
        {Path(id, "zoom"), R"({"percent":"50"})", 400},
        {Path(id, "pan"), R"({})", 400},
        {Path(id, "mode"), R"({"live":1})", 400},
        {"/api/displays/AAAAAAAAAAAAAAAA/zoom", R"({"percent":50})", 404},
        {"/api/displays/AAAAAAAAAAAAAAAA/close", "", 404},
        {"/api/displays/short/close", "", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body.substr(0, 20));
        auto r = http->Post(c.path.c_str(), c.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
    }
    struct HeaderCase {
        const char* name;
        const char* value;
    };
    // The second host begins with the loopback address, so a check that compared just the
    // beginning would let it through.
    const HeaderCase foreign[] = {
        {"Host", "charts.example:8080"},
        {"Host", "127.0.0.1.example"},
        {"Origin", "http://charts.example"},
    };
    for (const HeaderCase& c : foreign) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.value);
        auto r = http->Post(Path(id, "mode").c_str(), httplib::Headers{{c.name, c.value}},
                            R"({"live":false})", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403) << r->body;
    }
    auto same_origin = http->Post(Path(id, "mode").c_str(),
                                  httplib::Headers{{"Origin", "http://127.0.0.1:" + std::to_string(port)}},
                                  R"({"live":true})", "application/json");
    ASSERT_TRUE(same_origin);
    EXPECT_EQ(same_origin->status, 200) << same_origin->body;
    // Takes the one command the accepted request posted. It comes first in the mailbox, so the
    // foreign requests before it posted nothing, and the check for silence below starts clean.
    auto mode = NextCommand();
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->command, duoplot::MBXCMD_MODE);
    EXPECT_EQ(mode->parameter, 1);

    for (const char* path : {"/api/displays/AAAAAAAAAAAAAAAA/frame.csv", "/api/displays/AAAAAAAAAAAAAAAA/events",
                             "/nothing"}) {
        SCOPED_TRACE(path);
        auto r = http->Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404);
    }
    EXPECT_FALSE(NextCommand(200ms)) << "refused requests post nothing";

    // Starts at 1 because OpenDisplay already holds one place. These displays are opened without
    // the token, which shows that watchers count towards the bound too.
    for (size_t i = 1; i < kxgraph::MAX_OPEN_DISPLAYS; ++i) {
        auto r = http->Post("/api/displays", R"({"chart":0})", "application/json");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 201);
    }
    auto refused = http->Post("/api/displays", R"({"chart":0})", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
}

// A display's routes answer only with the secret its opening answered (as
// the query parameter or the header); the status shows no secret.
TEST_F(GraphTaskTest, EveryDisplayRouteNeedsItsSecret) {
    const std::string a = OpenDisplay(), b = OpenDisplay();
    ASSERT_EQ(secrets[a].size(), 32u);
    ASSERT_NE(secrets[a], secrets[b]);
    struct Case {
        const char* method;
        const char* what;
        const char* body;
    };
    const Case routes[] = {
        {"GET", "frame", ""},  {"GET", "frame.csv", ""},           {"GET", "events", ""},
        {"POST", "mode", R"({"live":false})"}, {"POST", "zoom", R"({"percent":50})"},
        {"POST", "pan", R"({"percent":50})"},  {"POST", "close", ""},
    };
    // No secret, an empty one, another display's, one character short and one character long. The
    // last two catch a comparison that accepts a prefix or ignores what follows.
    const std::string wrong[] = {"", "?secret=", "?secret=" + secrets[b], "?secret=" + secrets[a].substr(1),
                                 "?secret=" + secrets[a] + "0"};
    for (const Case& c : routes) {
        for (const std::string& query : wrong) {
            SCOPED_TRACE(std::string(c.method) + " " + c.what + query);
            const std::string path = "/api/displays/" + a + "/" + c.what + query;
            auto r = std::string(c.method) == "GET" ? http->Get(path.c_str())
                                                    : http->Post(path.c_str(), c.body, "application/json");
            // The close route is among these. Had one wrong secret closed the display, the request
            // with the right secret below would fail.
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 403) << r->body;
        }
    }
    EXPECT_FALSE(NextCommand(200ms)) << "refused requests post nothing";
    auto by_header = http->Get(("/api/displays/" + a + "/frame").c_str(), {{"X-Display-Secret", secrets[a]}});
    ASSERT_TRUE(by_header);
    EXPECT_EQ(by_header->status, 200) << by_header->body;
    const std::string status = http->Get("/api/status")->body + http->Get("/status")->body;
    EXPECT_EQ(status.find(secrets[a]), std::string::npos);
    EXPECT_EQ(status.find(secrets[b]), std::string::npos);
    // Not even the word may appear, which also rules out a field with a masked or shortened value.
    EXPECT_EQ(status.find("secret"), std::string::npos);
}

// Event streams are bounded per display and in all, and the page and the
// API answer while every stream the bounds allow is open.
TEST_F(GraphTaskTest, EventStreamsAreBoundedAndThePageStillAnswers) {
    // One browser holding an event stream. The status stays 0 until the reader has ended and may
    // be read after the join; -1 means the request ended without an answer.
    struct Stream {
        std::unique_ptr<httplib::Client> client;
        std::thread reader;
        int status = 0;
    };
    std::atomic<bool> keep{true};
    std::vector<std::unique_ptr<Stream>> streams;
    auto open_stream = [&](const std::string& id) {
        auto st = std::make_unique<Stream>();
        st->client = std::make_unique<httplib::Client>("127.0.0.1", port);
        st->client->set_read_timeout(10, 0);
        // The Stream is owned through a unique_ptr, so this pointer stays good when the vector
        // grows and moves its elements.
        Stream* raw = st.get();
        // Built on the test's thread, because Path reads the map of secrets, which has no lock.
        const std::string path = Path(id, "events");
        st->reader = std::thread([raw, path, &keep] {
            // The callback runs for each piece of data. Returning false makes the client drop the
            // connection, which is how the test ends a stream.
            auto r = raw->client->Get(path.c_str(), [&](const char*, size_t) { return keep.load(); });
            raw->status = r ? r->status : -1;
        });
        streams.push_back(std::move(st));
    };
    auto streams_open = [&] {
        int n = 0;
        const json st = Status();
        for (const json& d : st["displays"]) n += d["streams"].get<int>();
        return n;
    };
    // Waits for the status to count at least N streams, since a reader thread may not have
    // connected yet. The count is read once more for the answer, so a caller sees too many as well
    // as too few.
    auto wait_streams = [&](int n) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (streams_open() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        return streams_open();
    };
    const std::string first = OpenDisplay();
    for (size_t i = 0; i < kxgraph::MAX_STREAMS_PER_DISPLAY; ++i) open_stream(first);
    ASSERT_EQ(wait_streams(int(kxgraph::MAX_STREAMS_PER_DISPLAY)), int(kxgraph::MAX_STREAMS_PER_DISPLAY));
    // One more than the display may have. It is asked on the test's own client, where a stream let
    // in by mistake would show as a wrong answer or a timeout.
    auto refused = http->Get(Path(first, "events").c_str());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503) << refused->body;

    std::vector<std::string> ids{first};
    // Fills each further display to its own bound until the bound over all displays is reached.
    while (ids.size() * kxgraph::MAX_STREAMS_PER_DISPLAY < kxgraph::MAX_STREAMS) {
        ids.push_back(OpenDisplay());
        for (size_t i = 0; i < kxgraph::MAX_STREAMS_PER_DISPLAY; ++i) open_stream(ids.back());
    }
    ASSERT_EQ(wait_streams(int(kxgraph::MAX_STREAMS)), int(kxgraph::MAX_STREAMS));
    // This display has no stream yet, so the refusal can only come from the bound over all
    // displays.
    const std::string last = OpenDisplay();
    auto over = http->Get(Path(last, "events").c_str());
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 503) << over->body;
    for (const char* path : {"/", "/api/charts", "/api/status"}) {
        SCOPED_TRACE(path);
        // A new connection for each path, as from another browser, with a short wait: a server
        // whose workers were all held by streams would miss the 2 s.
        httplib::Client fresh("127.0.0.1", port);
        fresh.set_read_timeout(2, 0);
        auto r = fresh.Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    keep = false;
    for (auto& st : streams) st->reader.join();
    // A stream that was refused ended with 503. One cut off by the callback did not, so this shows
    // that all those opened were really let in.
    for (auto& st : streams) EXPECT_NE(st->status, 503);
}

// Watching needs nothing on loopback; operating needs a display opened with
// the operator token, never on a read-only viewer; on another bind the chart
// list, the status and opening need the token too. Each operator command is
// logged with display, client, chart, action, address and time.
TEST_F(GraphTaskTest, OperatingNeedsTheTokenAndIsLogged) {
    struct stat st {};
    // The token file must be readable and writable for its owner and closed to all others.
    ASSERT_EQ(stat(state.access.token_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(kxgraph::TokenMatches(state.access, state.access.token), true);
    const std::string watcher = OpenDisplay(false);
    auto refused = http->Post(Path(watcher, "zoom").c_str(), R"({"percent":50})", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << refused->body;
    EXPECT_EQ(http->Get(Path(watcher, "frame").c_str())->status, 200) << "watching needs no token";
    // A wrong token is refused outright; it does not quietly open a display that can watch.
    auto wrong = http->Post("/api/displays", R"({"chart":0,"token":"0123456789abcdef0123456789abcdef"})",
                            "application/json");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 403);
    EXPECT_FALSE(NextCommand(200ms)) << "refused requests post nothing";

    const std::string operatorDisplay = OpenDisplay(true);
    // The capture covers just this request, so the log line has to be written before the answer is
    // sent.
    testing::internal::CaptureStderr();
    // The literal is split because the f of "forged" is a hex digit and would otherwise become
    // part of \x01. The two control characters must each come out as a question mark, so that a
    // client cannot shape the log with them.
    auto zoom = http->Post(Path(operatorDisplay, "zoom").c_str(), httplib::Headers{{"User-Agent", "test\x7f\x01" "forged"}},
                           R"({"percent":50})", "application/json");
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(zoom);
    EXPECT_EQ(zoom->status, 200) << zoom->body;
    ASSERT_TRUE(NextCommand());
    std::smatch m;
    EXPECT_TRUE(std::regex_search(log, m, std::regex(
        "operator command: display " + operatorDisplay + ", client test\\?\\?forged, chart VIEW1/TREND, action zoom 5000, "
        "from 127\\.0\\.0\\.1:[0-9]+ at 20[0-9-]{8}T[0-9:]{8}\\.[0-9]{3}Z"))) << log;
    EXPECT_EQ(log.find(state.access.token), std::string::npos);

    // Changed while the server runs, between requests. The display is opened with the right token,
    // which shows that read-only outranks it.
    state.access.read_only = true;
    const std::string kiosk = OpenDisplay(true);
    auto held = http->Post(Path(kiosk, "mode").c_str(), R"({"live":false})", "application/json");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, 403);
    EXPECT_NE(held->body.find("read-only"), std::string::npos) << held->body;
    state.access.read_only = false;

    state.access.loopback = false;
    for (const char* path : {"/api/charts", "/api/status", "/status"}) {
        SCOPED_TRACE(path);
        // No token gives 401, which differs from the 403 for a wrong one above. The query and the
        // header are equal ways to send it.
        EXPECT_EQ(http->Get(path)->status, 401);
        EXPECT_EQ(http->Get((std::string(path) + "?token=" + state.access.token).c_str())->status, 200);
        EXPECT_EQ(http->Get(path, {{"X-Operator-Token", state.access.token}})->status, 200);
    }
    EXPECT_EQ(http->Post("/api/displays", R"({"chart":0})", "application/json")->status, 401);
    EXPECT_EQ(http->Get("/")->status, 200) << "the page itself shows nothing";
    EXPECT_EQ(http->Get(Path(operatorDisplay, "frame").c_str())->status, 200) << "a display's secret suffices";
    state.access.loopback = true;
}

// Shortens the grace after a lost stream to half a second, so that the reset comes well within the
// 5 s NextCommand waits. It must be set before the base SetUp copies it into the options.
class GraphTaskShortGrace : public GraphTaskTest {
protected:
    void SetUp() override {
        grace = 0.5;
        GraphTaskTest::SetUp();
    }
};

TEST_F(GraphTaskShortGrace, LostStreamResetsTheDisplay) {
    std::string id = OpenDisplay();
    Redraw(id, 0.0);
    WaitFrame(id, 1);
    // An event stream delivers the frame, then goes away.
    std::string received;
    httplib::Client stream("127.0.0.1", port);
    stream.Get(Path(id, "events").c_str(), [&](const char* data, size_t n) {
        received.append(data, n);
        // A blank line ends an event, so the client goes away as soon as it has one whole event.
        return received.find("\n\n") == std::string::npos;
    });
    // rfind with position 0 tests for a prefix: the frame must be the first thing a new stream
    // delivers.
    EXPECT_EQ(received.rfind("event: frame\ndata: {\"seq\":1,", 0), 0u) << received;
    auto reset = NextCommand();
    ASSERT_TRUE(reset) << "no reset after the stream was lost";
    EXPECT_EQ(reset->command, duoplot::MBXCMD_RESET);
    EXPECT_EQ(reset->client, id);
    // The reset also closes the display, so its frame is gone even with the right secret.
    EXPECT_EQ(http->Get(Path(id, "frame").c_str())->status, 404);
}

// Plays a restart of the chart server. It has lost its displays, so kxgraph must give them back
// together with what the operator had set.
TEST_F(GraphTaskTest, AnnouncementReactivatesOpenDisplaysAndStaleClientsAreResetOnce) {
    Announce();
    std::string id = OpenDisplay();
    // Keep the display's event stream open while the chart server restarts.
    std::atomic<bool> keep{true};
    httplib::Client stream("127.0.0.1", port);
    std::thread reader([&] {
        stream.Get(Path(id, "events").c_str(), [&](const char*, size_t) { return keep.load(); });
    });
    // Makes a state worth restoring. Its command is taken here, so the ZOOM seen after the
    // announcement is a second one.
    auto zoom = http->Post(Path(id, "zoom").c_str(), R"({"percent":25})", "application/json");
    ASSERT_TRUE(zoom);
    ASSERT_TRUE(NextCommand());
    Announce();
    // The order is checked: the display has to be active again before the zoom can apply to it.
    auto again = NextCommand();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->command, duoplot::MBXCMD_ACTIVATE);
    EXPECT_EQ(again->client, id);
    auto zoom_again = NextCommand();
    ASSERT_TRUE(zoom_again);
    EXPECT_EQ(zoom_again->command, duoplot::MBXCMD_ZOOM);
    EXPECT_EQ(zoom_again->parameter, 2500);

    // Draw messages for a client of an earlier run: one reset, then silence.
    Redraw("webOLDCLIENT0000", 0.0);
    // The eight messages of the draw must cause a single reset. The second draw shows that the
    // client is remembered beyond the first.
    auto stale = NextCommand();
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->command, duoplot::MBXCMD_RESET);
    EXPECT_EQ(stale->client, "webOLDCLIENT0000");
    EXPECT_EQ(stale->view, "VIEW1");
    Redraw("webOLDCLIENT0000", 0.0);
    EXPECT_FALSE(NextCommand(300ms));
    keep = false;
    reader.join();
}

// Limits a mailbox to four messages, so that a test can fill it and watch what kxgraph does when a
// post is refused.
class GraphTaskSmallMailbox : public GraphTaskTest {
protected:
    static constexpr uint32_t LIMIT = 4;
    void SetUp() override {
        mailbox_limit = LIMIT;
        GraphTaskTest::SetUp();
    }
    // Fills the chart server's mailbox with messages of its own.
    void FillServerMailbox() {
        // The chart server writes to itself. Each write must succeed, so the mailbox has to be
        // empty at the start; OpenDisplay sees to that by taking its ACTIVATE.
        uint8_t junk[4] = {};
        for (uint32_t i = 0; i < LIMIT; ++i) {
            MailboxHeader h{};
            h.data = junk;
            h.buffer_size = sizeof junk;
            h.data_length = sizeof junk;
            ASSERT_EQ(rt_write_mailbox(server_id, server_id, SERVER_MAILBOX, &h), 0);
        }
    }
};

// Resets the full mailbox refused are posted again once it has room: a
// closed display's and a stale client's alike.
TEST_F(GraphTaskSmallMailbox, RefusedResetsAreRetriedUntilTaken) {
    Announce();
    std::string id = OpenDisplay();
    FillServerMailbox();
    ASSERT_EQ(http->Post(Path(id, "close").c_str(), "", "text/plain")->status, 204);
    // One message of an unknown client is enough to call for a reset. With the closed display's
    // that makes two resets that find no room.
    Send(duoplot::MSG_DRAW, kxgraph::EncodeChartMessage(KeyOf("webOLDCLIENT0000"), duoplot::CMD_X_RANGE, 3.0));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (Status()["resetsWaiting"] != 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(Status()["resetsWaiting"], 2) << Status().dump();
    std::this_thread::sleep_for(400ms);  // several retries meet the full mailbox
    // The filler was there first, so it is read first, and its length of 4 tells it from a
    // command. Taking all four makes room for both resets.
    for (uint32_t i = 0; i < LIMIT; ++i) {
        auto junk = NextCommand();
        ASSERT_TRUE(junk);
        EXPECT_EQ(junk->length, 4);
    }
    // A set, because the order in which the two resets are posted again is left open.
    std::set<std::string> reset;
    for (int i = 0; i < 2; ++i) {
        auto c = NextCommand(8000ms);
        ASSERT_TRUE(c) << "a refused reset was never posted again";
        EXPECT_EQ(c->command, duoplot::MBXCMD_RESET);
        reset.insert(c->client);
    }
    EXPECT_EQ(reset, (std::set<std::string>{id, "webOLDCLIENT0000"}));
    EXPECT_FALSE(NextCommand(300ms)) << "each reset is taken once";
    json st = Status();
    EXPECT_EQ(st["resetsWaiting"], 0);
    // Two, although several attempts failed during the pause: the count is of resets that went
    // through on a retry, not of attempts.
    EXPECT_EQ(st["resetsRetried"], 2);
}

// A chart server that announces itself again may run on new tables: they
// are read again, open displays follow their graph object by name and are
// activated again, and a display whose graph object is gone is closed.
TEST_F(GraphTaskTest, TablesAreReadAgainWhenTheChartServerComesBack) {
    Announce();
    const std::string id = OpenDisplay();
    // TREND moves from place 0 to place 1 and another object takes its old place. A display that
    // kept its number would now show OTHER.
    WriteGraphs(dir / "demo" / "ct", {{"VIEW0", "OTHER", "LEVEL"}, {"VIEW1", "TREND", "HEADNEW"}});
    Announce();
    auto again = NextCommand();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->command, duoplot::MBXCMD_ACTIVATE);
    EXPECT_EQ(again->client, id);
    EXPECT_EQ(again->view, "VIEW1");
    EXPECT_EQ(again->object, "TREND");
    json st = Status();
    EXPECT_EQ(st["tableReloads"], 1);
    ASSERT_EQ(st["displays"].size(), 1u);
    EXPECT_EQ(st["displays"][0]["chart"], 1);
    EXPECT_EQ(st["displays"][0]["state"], "open");
    json charts = json::parse(http->Get("/api/charts")->body);
    ASSERT_EQ(charts.size(), 2u);
    EXPECT_EQ(charts[1]["object"], "TREND");
    EXPECT_EQ(charts[1]["plots"], json::parse(R"(["HEADNEW"])"));

    WriteGraphs(dir / "demo" / "ct", {{"VIEW0", "OTHER", "LEVEL"}});
    Announce();
    // The display is closed without a reset too, since the mailbox stays silent altogether.
    EXPECT_FALSE(NextCommand(300ms)) << "a display of a graph object that is gone is not activated";
    st = Status();
    EXPECT_EQ(st["tableReloads"], 2);
    ASSERT_EQ(st["displays"].size(), 1u);
    EXPECT_EQ(st["displays"][0]["state"], "closed");
    EXPECT_EQ(st["displays"][0]["object"], "TREND");
    EXPECT_EQ(http->Get(Path(id, "frame").c_str())->status, 404);

    // A table that cannot be read keeps the tables in use.
    std::filesystem::remove(dir / "demo" / "ct" / "duoplot.ct");
    Announce();
    // Announce has seen the announcement taken, so the unchanged count means the reading failed
    // and not that it is still to come. The one chart of the last good table remains.
    EXPECT_EQ(Status()["tableReloads"], 2);
    EXPECT_EQ(json::parse(http->Get("/api/charts")->body).size(), 1u);
}

// Three kinds of bad draw message and one of a foreign type, then a good draw: the task must count
// the bad ones and still build the frame.
TEST_F(GraphTaskTest, BadDrawMessagesAreDroppedAndTheTaskGoesOn) {
    std::string id = OpenDisplay();
    auto key = KeyOf(id);
    auto point = kxgraph::EncodePlotList(key, duoplot::CMD_POINT, std::vector<kxgraph::PointRecord>(2));
    // Cuts the last 4 bytes, so the message is shorter than its two records need.
    point.erase(point.end() - 4, point.end());
    Send(duoplot::MSG_DRAW, point);
    Send(duoplot::MSG_DRAW, std::vector<uint8_t>(10, 0));
    Send(duoplot::MSG_DRAW, kxgraph::EncodeChartMessage(key, 77, 0.0));
    Send(0x1234, {1, 2, 3});
    Redraw(id, 0.0);
    json f = WaitFrame(id, 1);
    EXPECT_EQ(f["points"], 4);
    json st = Status();
    // The short record list, the ten zero bytes and the unknown command 77 are dropped. The type
    // 0x1234 is no draw message and is counted apart.
    EXPECT_EQ(st["dropped"], 3);
    EXPECT_EQ(st["otherMessages"], 1);
}

// The chart server's tables under a KXDOMAIN of any case: the chart table
// under the domain as written only, the global table under the lower-cased
// domain, else (not there, or not a regular file) under the domain as written.
// The table that must not be taken names no mailbox, so taking it fails.
TEST(GraphTaskTables, FoundUnderTheDomainAsTheChartServerFindsThem) {
    constexpr TagRef NOT_A_MAILBOX{2, 3};
    struct Case {
        const char* domain;
        const char* chart_dir;              // folder of duoplot.ct under KXAPP
        std::vector<std::pair<const char*, TagRef>> globals;  // folders of global.ct, key 42
        const char* global_as_directory;    // a folder named global.ct in the way, or null
        const char* expect_error;           // null: starts, else a part of the error
    };
    // The lookups by example: "Plant" takes the global table from "plant" first, and from "Plant"
    // when that is missing or is a folder. For "PLANT" a table under "Plant" matches neither form,
    // so the error names the path as written. A long domain is cut to 15 characters,
    // "PlantWithALongN", before either lookup.
    const Case cases[] = {
        {"Plant", "Plant", {{"plant", GRAPH_MAILBOX}, {"Plant", NOT_A_MAILBOX}}, nullptr, nullptr},
        {"Plant", "Plant", {{"Plant", GRAPH_MAILBOX}}, nullptr, nullptr},
        {"Plant", "Plant", {{"Plant", GRAPH_MAILBOX}}, "plant", nullptr},
        {"Plant", "plant", {{"plant", GRAPH_MAILBOX}}, nullptr, "/Plant/ct/duoplot.ct: cannot open"},
        {"PLANT", "PLANT", {{"Plant", GRAPH_MAILBOX}}, nullptr, "/PLANT/ct/global.ct: cannot open"},
        {"plant", "plant", {{"plant", GRAPH_MAILBOX}}, nullptr, nullptr},
        {"PlantWithALongName", "PlantWithALongN", {{"plantwithalongn", GRAPH_MAILBOX}}, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.domain) + " chart in " + c.chart_dir);
        const std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ("kxgraph_tables_" + std::to_string(::getpid()));
        // The folder's name holds the process number, which is the same for all cases, so what an
        // earlier case left must go first.
        std::filesystem::remove_all(dir);
        WriteChartTable(dir / c.chart_dir / "ct");
        for (const auto& [folder, mailbox] : c.globals) WriteGlobalTable(dir / folder / "ct", mailbox);
        if (c.global_as_directory) std::filesystem::create_directories(dir / c.global_as_directory / "ct/global.ct");
        // A kernel for each case, started before the variables are set, since they live in it.
        // StartGraphTask reads them, so it comes last.
        ASSERT_EQ(kx_inproc_start(TAG_COUNTS, 0), 0);
        kx_inproc_set_variable("KXAPP", dir.c_str());
        kx_inproc_set_variable("KXDOMAIN", c.domain);
        kxgraph::GraphState state;
        std::string error;
        const bool started = kxgraph::StartGraphTask(state, error);
        if (c.expect_error) {
            EXPECT_FALSE(started);
            EXPECT_NE(error.find(c.expect_error), std::string::npos) << error;
        } else {
            EXPECT_TRUE(started) << error;
            EXPECT_EQ(state.ct_path, (dir / c.chart_dir / "ct/duoplot.ct").string());
            EXPECT_EQ(state.config.graphs.size(), 1u);
        }
        // Called after a failed start as well, so the state is taken down before its kernel stops.
        kxgraph::StopGraphTask(state);
        kx_inproc_stop();
        std::filesystem::remove_all(dir);
    }
}


// A chart with a mode tag and drawn once, and a view file beside the CT file.
class GraphTaskModeTag : public GraphTaskTest {
protected:
    static constexpr TagRef MODE_TAG{1, 3};
    void SetUp() override {
        // The members must be set before the base SetUp, which writes the mode tag and draw-once
        // value into the chart table and the text into the view file.
        mode_tag = MODE_TAG;
        draw_once = 1;
        // The second entry names a view that does not exist. It must be passed over without
        // spoiling the first.
        view_file = R"({"version":1,"charts":[{"chart":"TRENDCHART","view":"VIEW1","object":"TREND",
            "x_title":"Flow","x_unit":"m3/h","plots":{"HEAD":{"title":"Head","unit":"m"}}},
            {"view":"NOSUCH","object":"TREND"}]})";
        GraphTaskTest::SetUp();
    }
    void WriteMode(int16_t v) { ASSERT_EQ(rt_write(server_id, &MODE_TAG, 1, &v), 0); }
    // The mode every open display shows on the status page.
    std::vector<bool> Modes() {
        // Keeps the order of the status and leaves closed displays out, so the length of the
        // result is the number of open ones.
        std::vector<bool> out;
        const json status = Status();
        for (const json& d : status["displays"]) {
            if (d["state"] == "open") out.push_back(d["live"]);
        }
        return out;
    }
    bool WaitModes(const std::vector<bool>& want) {
        auto until = std::chrono::steady_clock::now() + 5s;
        while (Modes() != want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
        return Modes() == want;
    }
};

// The mode belongs to the chart and not to a display, so each change is checked on all the
// displays that are open. It moves from held to live by a command, back to held by the complete
// draw, and to live again by the mode tag.
TEST_F(GraphTaskModeTag, TheChartsModeFollowsTheModeTagTheCommandsAndTheDrawOnceHold) {
    Announce();
    // Held as the chart server loads a chart with a mode tag; the tag (0) at activation keeps it held.
    WriteMode(0);
    // Posted directly and not through OpenDisplay, because the mode in the opening's answer is
    // checked. The secret and the ACTIVATE then have to be taken by hand.
    auto r = http->Post("/api/displays", {{"X-Operator-Token", state.access.token}}, R"({"chart":0})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)["mode"]["live"], false) << r->body;
    std::string a = json::parse(r->body)["display"];
    secrets[a] = json::parse(r->body)["secret"];
    ASSERT_TRUE(NextCommand());
    std::string b = OpenDisplay();
    EXPECT_TRUE(WaitModes({false, false})) << ::testing::PrintToString(Modes());

    // B's event stream reports the mode A sets, as a "state" event.
    std::string received;
    // The reader thread appends to the text while seen() searches it, so both take this lock.
    std::mutex received_lock;
    std::atomic<bool> keep{true};
    httplib::Client stream("127.0.0.1", port);
    std::thread reader_thread([&] {
        stream.Get(Path(b, "events").c_str(), [&](const char* data, size_t n) {
            std::lock_guard<std::mutex> g(received_lock);
            received.append(data, n);
            return keep.load();
        });
    });
    // Ends the stream and joins its reader also when an assertion returns early.
    struct Joiner {
        std::atomic<bool>& keep;
        httplib::Server& server;
        std::thread& t;
        ~Joiner() {
            keep = false;
            if (t.joinable()) {
                server.stop();
                t.join();
            }
        }
    } joiner{keep, server, reader_thread};
    auto live = http->Post(Path(a, "mode").c_str(), R"({"live":true})", "application/json");
    ASSERT_TRUE(live);
    const json answer = json::parse(live->body);
    EXPECT_EQ(answer["mode"]["live"], true) << live->body;
    // The version comes from the answer to A, so B must be told of this very change and not of an
    // earlier state that looks alike.
    const std::string event = "event: state\ndata: {\"mode\":{\"live\":true,\"version\":" +
                              answer["mode"]["version"].dump() + "}}\n\n";
    auto until = std::chrono::steady_clock::now() + 5s;
    auto seen = [&] {
        std::lock_guard<std::mutex> g(received_lock);
        return received.find(event) != std::string::npos;
    };
    while (!seen() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(seen()) << received;
    ASSERT_TRUE(NextCommand());
    EXPECT_TRUE(WaitModes({true, true})) << ::testing::PrintToString(Modes());

    // Drawn once: held again after the complete draw; the frame says so and when.
    Redraw(a, 0.0);
    json f = WaitFrame(a, 1);
    // The complete draw alone ends the live mode, for both displays, though just A was drawn.
    EXPECT_TRUE(WaitModes({false, false})) << ::testing::PrintToString(Modes());
    // The time is in milliseconds since the epoch; a value in seconds would be a thousand times
    // too small to pass.
    EXPECT_GT(f["time"].get<int64_t>(), 1'700'000'000'000);

    // A new display's activation takes the mode tag again: now 1, live.
    WriteMode(1);
    OpenDisplay();
    EXPECT_TRUE(WaitModes({true, true, true})) << ::testing::PrintToString(Modes());
}

TEST_F(GraphTaskModeTag, TheChartListCarriesTheViewFilesTitlesAndTheXAxis) {
    json charts = json::parse(http->Get("/api/charts")->body);
    ASSERT_EQ(charts.size(), 1u);
    // Just the titles and units are passed on; the names that matched the entry to its graph
    // object are left out.
    EXPECT_EQ(charts[0]["axes"], json::parse(R"({"x_title":"Flow","x_unit":"m3/h",
        "plots":{"HEAD":{"title":"Head","unit":"m"}}})"));
    // The chart's own axis from the CT table, not the window tags, which this test does not write.
    EXPECT_EQ(charts[0]["xAxis"], json::parse(R"({"min":0.0,"max":30.0})"));
    EXPECT_EQ(charts[0]["modeTag"], true);
}

TEST(KxgraphViewFile, EntriesAreCheckedAndMatchedToTheGraphObjects) {
    kxgraph::ChartServerConfig config;
    // Needs no kernel: the parser takes a list of graph objects. Results are keyed by the place in
    // this list, so PUMP is 0 and OVEN is 1 whatever the order in the file.
    config.graphs.resize(2);
    config.graphs[0].view = kxgraph::MakeName("PUMP");
    config.graphs[0].object = kxgraph::MakeName("CURVES");
    config.graphs[1].view = kxgraph::MakeName("OVEN");
    config.graphs[1].object = kxgraph::MakeName("PROFILE");
    const std::string long_title(300, 'x');
    struct Case {
        const char* name;
        std::string text;
        std::map<size_t, std::string> want;
        std::vector<std::string> warnings;  // each a part of one warning, in order
    };
    // In the broken text the stray comma is the 13th character of the second line, which the
    // warning must name. Entries are counted from 1. In the mixed case the second entry for PUMP
    // is bad and the fifth is good, so a bad entry does not block a later one for the same object.
    const Case cases[] = {
        {"both charts", R"({"version":1,"charts":[{"view":"OVEN","object":"PROFILE","x_unit":"m"},
            {"chart":"P","view":"PUMP","object":"CURVES","plots":{"HEAD":{"unit":"m"}}}]})",
         {{0, R"({"plots":{"HEAD":{"unit":"m"}}})"}, {1, R"({"x_unit":"m"})"}}, {}},
        {"nothing set", R"({"version":1,"charts":[]})", {}, {}},
        {"not JSON", "{\"version\":1,\n \"charts\": [,]}", {}, {"f.json: line 2, column 13: not JSON"}},
        {"no list", R"({"version":1})", {}, {"f.json: no \"charts\" list"}},
        {"later version", R"({"version":2,"charts":[]})", {}, {"\"version\" must be 1"}},
        {"bad entries left out, the rest kept",
         R"({"version":1,"charts":[{"view":"PUMP"},{"view":"PUMP","object":"CURVES","x_title":7},
            {"view":"OVEN","object":"PROFILE","plots":{"T":{"unit":["C"]}}},
            {"view":"OVEN","object":"OTHER"},{"view":"PUMP","object":"CURVES","x_title":"Flow"}]})",
         {{0, R"({"x_title":"Flow"})"}},
         {"chart entry 1: \"view\" and \"object\" must be texts", "chart entry 2: \"x_title\" must be a text",
          "chart entry 3: plot \"T\": \"unit\" must be a text", "chart entry 4: no graph object OVEN / OTHER"}},
        {"long texts cut", R"({"version":1,"charts":[{"view":"PUMP","object":"CURVES","x_title":")" + long_title + R"("}]})",
         {{0, R"({"x_title":")" + long_title.substr(0, kxgraph::MAX_VIEW_TEXT) + R"("})"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<size_t, std::string> out;
        std::vector<std::string> warnings;
        kxgraph::ParseViewFile(c.text, "f.json", config, out, warnings);
        EXPECT_EQ(out, c.want);
        // The counts must agree before the loop, which uses one index for both lists. An
        // unexpected warning fails here as well.
        ASSERT_EQ(warnings.size(), c.warnings.size()) << ::testing::PrintToString(warnings);
        for (size_t i = 0; i < warnings.size(); ++i) EXPECT_NE(warnings[i].find(c.warnings[i]), std::string::npos) << warnings[i];
    }
    std::map<size_t, std::string> out;
    std::vector<std::string> warnings;
    kxgraph::ReadViewFile("/nonexistent/duoplot.view.json", config, out, warnings);
    EXPECT_TRUE(out.empty() && warnings.empty()) << "a missing file means no titles, silently";
    // The view file lies beside the CT file, with ".ct" replaced by ".view.json".
    EXPECT_EQ(kxgraph::ViewFilePath("app/demo/ct/duoplot.ct"), "app/demo/ct/duoplot.view.json");
}

}  // namespace
