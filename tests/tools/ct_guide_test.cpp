// The worked example of docs/configuration.md, followed as a reader would:
// its two files are written into a platform folder, its commands run as
// shell lines and print what the page shows, and the chart draws what the
// page's table says. The kernel daemon and the chart server run as real
// processes; this process stands in for kxplatform's graphics task "GRAPH"
// (it opens the chart as the viewer does and reads every draw message).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/mailbox_commands.h"
#include "engine/graphics_link.h"
#include "kxkernel.h"
#include "kxkernel_inproc.h"
#include "kxplatform_fixture.h"
#include "platform/platform_file.h"

namespace {

using namespace platform_test;

std::string ReadDoc() {
    std::ifstream in(std::string(DUOPLOT_SOURCE_DIR) + "/docs/configuration.md");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text between HEADING and the next heading of the same level.
std::string Section(const std::string& doc, const std::string& heading) {
    const std::size_t start = doc.find("\n" + heading + "\n");
    if (start == std::string::npos) return "";
    const std::size_t end = doc.find("\n## ", start + heading.size() + 2);
    return doc.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The fenced blocks of LANGUAGE in TEXT, in order.
std::vector<std::string> Blocks(const std::string& text, const std::string& language) {
    std::vector<std::string> blocks;
    const std::string open = "```" + language + "\n";
    for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
        const std::size_t begin = at + open.size();
        const std::size_t end = text.find("```\n", begin);
        if (end == std::string::npos) break;
        blocks.push_back(text.substr(begin, end - begin));
        at = end;
    }
    return blocks;
}

struct Command {
    std::string line;      // after "$ "
    std::string expected;  // the lines the page shows below it
};

std::vector<Command> Commands(const std::string& block) {
    std::vector<Command> commands;
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("$ ", 0) == 0)
            commands.push_back({line.substr(2), ""});
        else if (!commands.empty())
            commands.back().expected += line + "\n";
    }
    return commands;
}

// Rows "| X | Y | COLOUR (name) |" of the table below the header HEADER.
struct DrawnPoint {
    int x;
    double y;
    int colour;
};

std::vector<DrawnPoint> Table(const std::string& text, const std::string& header) {
    std::vector<DrawnPoint> rows;
    std::size_t at = text.find(header);
    if (at == std::string::npos) return rows;
    std::istringstream lines(text.substr(at));
    std::string line;
    std::getline(lines, line);  // header
    std::getline(lines, line);  // |---|
    while (std::getline(lines, line) && line.rfind("| ", 0) == 0) {
        DrawnPoint p{};
        if (std::sscanf(line.c_str(), "| %d | %lf | %d", &p.x, &p.y, &p.colour) == 3) rows.push_back(p);
    }
    return rows;
}

struct Guide {
    std::string charts, platform;
    std::vector<std::vector<Command>> consoles;
    std::vector<DrawnPoint> points;
};

Guide ReadGuide() {
    const std::string section = Section(ReadDoc(), "## A worked example");
    Guide guide;
    for (const std::string& block : Blocks(section, "toml")) {
        if (block.rfind("# guide/charts.toml", 0) == 0) guide.charts = block;
        if (block.rfind("# guide/platform.toml", 0) == 0) guide.platform = block;
    }
    for (const std::string& block : Blocks(section, "console")) guide.consoles.push_back(Commands(block));
    guide.points = Table(section, "| X | Temperature | Colour |");
    return guide;
}

constexpr TagRef kTaskMailbox{KX_MAILBOX, 0};
constexpr TagRef kGraphMailbox{KX_MAILBOX, 1};
constexpr TagRef kTaskStatus{KX_LONG, 0};

struct PointMessage {
    uint32_t command = 0;
    uint8_t pen = 0;
    uint16_t colour = 0;
    double value = 0;  // of the first plot
};

class GuideExample : public testing::Test {
  protected:
    void SetUp() override {
        guide_ = ReadGuide();
        ASSERT_FALSE(guide_.charts.empty()) << "no ```toml block starting with # guide/charts.toml";
        ASSERT_FALSE(guide_.platform.empty()) << "no ```toml block starting with # guide/platform.toml";
        ASSERT_EQ(guide_.consoles.size(), 2u) << "a console block to build, one to feed";
        ASSERT_FALSE(guide_.points.empty());
        folder_ = root_ / "guide";
        std::filesystem::create_directories(folder_);
        WriteFile(folder_ + "/charts.toml", guide_.charts);
        WriteFile(folder_ + "/platform.toml", guide_.platform);
    }

    void TearDown() override {
        if (server_ && !server_->Ended()) {
            rt_request_stop(graph_, "DUOPLOT");
            EXPECT_EQ(server_->Wait(10s).value_or(-1), 0) << server_->output();
        }
        server_.reset();
        if (graph_ >= 0) rt_exit(graph_);
        // The next test of this program connects to a kernel of its own.
        kx_client_reset();
        daemon_.reset();
    }

    // LINE as the shell runs it in the folder above guide/, build/bin on PATH.
    std::vector<std::string> Shell(const std::string& line) const {
        return {"/bin/sh", "-c",
                "cd '" + root_.path() + "' && PATH='" + BinaryPath("") + "':\"$PATH\" " + line + " 2>&1"};
    }

    void Pump() {
        for (;;) {
            MailboxHeader h{};
            h.data = buffer_;
            h.buffer_size = sizeof buffer_;
            if (rt_read_mailbox(graph_, graph_, kGraphMailbox, &h, 0) != 0) return;
            PointMessage m;
            if (h.data_length >= 52) std::memcpy(&m.command, buffer_ + 48, 4);
            if (m.command == duoplot::CMD_POINT && h.data_length >= 56 + 52) {
                m.pen = buffer_[56];
                std::memcpy(&m.colour, buffer_ + 56 + 2, 2);
                std::memcpy(&m.value, buffer_ + 56 + 24, 8);
            }
            messages_.push_back(m);
        }
    }
    // Reads the graphics mailbox (the chart server waits for it to drain)
    // until DONE holds; bounded.
    bool PumpUntil(const std::function<bool()>& done) {
        const auto end = Clock::now() + 10s;
        while (Clock::now() < end) {
            Pump();
            if (done()) return true;
            if (server_ && server_->Ended()) return false;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    bool DrawComplete() const { return !messages_.empty() && messages_.back().command == duoplot::CMD_POINTS_END; }

    // The last complete point pass, point 0 first (sent from the highest point down).
    std::vector<PointMessage> LastPass() const {
        std::vector<PointMessage> points;
        if (!DrawComplete()) return points;
        for (std::size_t t = messages_.size() - 1; t-- > 0 && messages_[t].command == duoplot::CMD_POINT;)
            points.push_back(messages_[t]);
        return points;
    }

    // The chart server's latest message (its message tag 3:0).
    std::string ServerMessage() {
        char text[256] = {};
        KxMessageValue value{text, sizeof text, 0};
        const TagRef tag{KX_MESSAGE, 0};
        return rt_read(graph_, &tag, 1, &value) == 0 ? std::string(text) : "";
    }

    // Runs LINE while this process serves the graphics mailbox; its output.
    Result RunServed(const std::string& line) {
        Process process(Shell(line), {"KXKERNEL_SOCKET=" + daemon_->socket()}, true);
        Result result;
        if (!PumpUntil([&] { return process.Ended(); })) {
            process.Signal(SIGKILL);
            process.Wait(5s);
            result.errors = "did not end within 10 s";
            return result;
        }
        result.code = process.Wait(1s).value_or(-1);
        result.output = process.output();
        result.errors = process.errors();
        return result;
    }

    Guide guide_;
    TempDir root_;
    TempDir kernel_dir_;
    std::string folder_;
    std::optional<Daemon> daemon_;
    std::optional<Process> server_;
    int16_t graph_ = -1;
    uint8_t buffer_[duoplot::LINK_BUFFER_SIZE];
    std::vector<PointMessage> messages_;
};

TEST_F(GuideExample, DrawsAsShownWhenFedWithItsKxctlLines) {
    // Build and check, exactly as the page prints it.
    for (const Command& c : guide_.consoles[0]) {
        SCOPED_TRACE(c.line);
        const Result run = RunProgram(Shell(c.line));
        EXPECT_EQ(run.code, 0) << run.output << run.errors;
        EXPECT_EQ(run.output, c.expected);
    }
    ASSERT_TRUE(std::filesystem::exists(folder_ + "/app/plant/ct/duoplot.ct"));
    const nlohmann::json view = nlohmann::json::parse(ReadFile(folder_ + "/app/plant/ct/duoplot.view.json"));
    EXPECT_EQ(view["charts"][0]["plots"]["TEMP"]["unit"], "°C");

    // What kxplatform does: the kernel with the page's platform file, the
    // chart server in the platform folder, the graphics task opening the chart.
    daemon_.emplace(kernel_dir_, guide_.platform);
    ASSERT_TRUE(daemon_->ready()) << daemon_->output();
    setenv("KXKERNEL_SOCKET", daemon_->socket().c_str(), 1);
    graph_ = rt_register("GRAPH", "graphics task of the guide test", nullptr, nullptr, nullptr);
    ASSERT_GE(graph_, 0);
    // kxplatform gives its processes the platform variables as environment.
    kx::PlatformFile platform;
    std::string error;
    ASSERT_TRUE(kx::ParsePlatformText(guide_.platform, "platform.toml", &platform, &error)) << error;
    std::vector<std::string> environment = {"KXKERNEL_SOCKET=" + daemon_->socket()};
    for (const auto& [name, value] : platform.variables) environment.push_back(name + "=" + value);
    server_.emplace(std::vector<std::string>{"/bin/sh", "-c", "cd '" + folder_ + "' && exec '" + BinaryPath("duoplot") + "'"},
                    environment);
    ASSERT_TRUE(PumpUntil([&] {
        int32_t status = 0;
        return rt_read(graph_, &kTaskStatus, 1, &status) == 0 && status == 1;
    })) << server_->output() << ServerMessage();

    uint8_t activate[72] = {};
    std::memcpy(activate, "PLANT", 5);
    std::memcpy(activate + 16, "TREND1", 6);
    std::memcpy(activate + 32, "GUIDE-DISPLAY", 13);
    activate[64] = duoplot::MBXCMD_ACTIVATE;
    MailboxHeader post{};
    post.data = activate;
    post.buffer_size = sizeof activate;
    post.data_length = sizeof activate;
    post.reply = kGraphMailbox;
    post.type = duoplot::MSG_DRAW;
    const int16_t server_id = rt_find_task(graph_, "DUOPLOT");
    ASSERT_GE(server_id, 0);
    ASSERT_EQ(rt_write_mailbox(graph_, server_id, kTaskMailbox, &post), 0);
    ASSERT_TRUE(PumpUntil([&] { return DrawComplete(); })) << server_->output();

    // Feed it with the page's kxctl lines.
    for (const Command& c : guide_.consoles[1]) {
        SCOPED_TRACE(c.line);
        const Result run = RunServed(c.line);
        EXPECT_EQ(run.code, 0) << run.output << run.errors;
        EXPECT_EQ(run.output, c.expected);
    }

    // The points the page's table shows, in pen 2 and the band's colour.
    ASSERT_TRUE(PumpUntil([&] { return DrawComplete() && LastPass().size() == 101; })) << server_->output();
    const std::vector<PointMessage> points = LastPass();
    for (const DrawnPoint& row : guide_.points) {
        SCOPED_TRACE("X " + std::to_string(row.x));
        ASSERT_LT(static_cast<std::size_t>(row.x), points.size());
        EXPECT_DOUBLE_EQ(points[row.x].value, row.y);
        EXPECT_EQ(points[row.x].colour, row.colour);
        EXPECT_EQ(points[row.x].pen, 2);
    }
}

TEST(GuideColours, TheTableIsTheViewersColourFile) {
    const std::string section = Section(ReadDoc(), "## Colours");
    ASSERT_FALSE(section.empty());
    const nlohmann::json file =
        nlohmann::json::parse(ReadFile(std::string(DUOPLOT_SOURCE_DIR) + "/tools/common/colours.json"));
    auto rows = [&](const char* header) {
        std::vector<std::string> out;
        std::istringstream lines(section.substr(section.find(header)));
        std::string line;
        std::getline(lines, line);
        std::getline(lines, line);
        while (std::getline(lines, line) && line.rfind("| ", 0) == 0) out.push_back(line);
        return out;
    };
    auto expected = [&](const char* list, const char* key) {
        std::vector<std::string> out;
        for (const auto& c : file[list])
            out.push_back("| " + std::to_string(c[key].get<int>()) + " | " + c["name"].get<std::string>() + " | `" +
                          c["light"].get<std::string>() + "` | `" + c["dark"].get<std::string>() + "` |");
        return out;
    };
    EXPECT_EQ(rows("| Number | Name | Light | Dark |"), expected("colours", "number"));
    EXPECT_EQ(rows("| Plot | Name | Light | Dark |"), expected("plots", "plot"));
}

}  // namespace
