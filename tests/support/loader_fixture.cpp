// loader_fixture.cpp - the task environment of loader_fixture.h.
#include "loader_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "config/chart_model.h"
#include "config/trigger_table.h"
#include "engine/graphics_link.h"
#include "frame/catalogue.h"
#include "frame/messages.h"
#include "frame/os_layer.h"
#include "frame/tag_values.h"
#include "frame/task.h"
#include "kxkernel_inproc.h"

namespace duoplot::test {

namespace {

// CountPause is a free function without a this pointer, so it reaches the running test's fixture
// through here. SetUp sets it and TearDown clears it.
LoaderFixture* g_current = nullptr;

// Replaces the real sleep: the pause is recorded and control returns at once, so waiting loops run
// at full speed. The record comes first, so an on_pause callback already finds its own pause at
// the end of pauses.
void CountPause(uint32_t ms) {
    if (g_current == nullptr) return;
    g_current->pauses.push_back(ms);
    if (g_current->on_pause) g_current->on_pause(ms);
}

// Every key a test may meet, with a text that shows each argument in <>.
struct KeyText {
    const char* key;
    // A printf-style format whose conversions must fit, in number and type, the arguments passed
    // with the key. CTRECORD with 3 and 7 comes out as "CTRECORD <3> <7>".
    const char* text;
};
constexpr KeyText TEST_CATALOGUE[] = {
    {"NOCT", "NOCT <%s>"}, {"NOTRIGGERS", "NOTRIGGERS"}, {"CTINDEX", "CTINDEX"},
    {"MBX_MANY", "MBX_MANY"}, {"CTRECORD", "CTRECORD <%u> <%u>"}, {"MBX_ERROR", "MBX_ERROR <%s>"},
    {"DPINIT", "DPINIT <%d>"}, {"CTTRIGGER", "CTTRIGGER <%d> <%s>"}, {"NOMEMORY", "NOMEMORY"},
    {"CTHEADER", "CTHEADER"}, {"NOPLOT", "NOPLOT <%s>"}, {"NOGRAPH", "NOGRAPH <%s>"},
    {"DIFF_MBX", "DIFF_MBX <%s>"}, {"CHDIVTYPE", "CHDIVTYPE <%s>"}, {"CHDIVVALUE", "CHDIVVALUE <%s>"},
    {"CHPLOTS", "CHPLOTS <%s> <%u>"},
    {"KXCHANGEWAIT", "KXCHANGEWAIT <%d>"}, {"KXREAD", "KXREAD <%d>"}, {"KXWRITE", "KXWRITE <%d>"},
    {"DPPAN", "DPPAN <%d> <%s>"}, {"DPZOOM", "DPZOOM <%d> <%s>"}, {"DPVALUE", "DPVALUE <%d> <%s>"},
    {"DPRETRIEVE", "DPRETRIEVE <%d> <%s>"}, {"DPREAD", "DPREAD <%d> <%s>"},
    {"DPWRITE", "DPWRITE <%d> <%s>"},
    {"DBG_CLEAR", "DBG_CLEAR <%s>"}, {"DBG_DPPEN", "DBG_DPPEN <%u> <%s> <%s>"},
    {"DBG_MARKER", "DBG_MARKER <%u> <%s> <%s>"}, {"DBG_INTPOL", "DBG_INTPOL <%u> <%s> <%s>"},
    {"DBG_VISIBLE", "DBG_VISIBLE <%u> <%s> <%s>"}, {"DBG_SET", "DBG_SET <%s>"},
    {"DBG_RETRIEVE", "DBG_RETRIEVE <%s>"}, {"DBG_YRESET", "DBG_YRESET <%s>"},
    {"DBG_READ", "DBG_READ <%s>"}, {"DBG_WRITE", "DBG_WRITE <%s>"},
    {"DBG_YPAN", "DBG_YPAN <%g> <%s>"}, {"DBG_YZOOM", "DBG_YZOOM <%g> <%s>"},
    {"DBG_DPCOLOR", "DBG_DPCOLOR <%d> <%s> <%s>"}, {"DBG_DPLIMIT", "DBG_DPLIMIT <%g> <%s> <%s>"},
    {"DBG_DRAW", "DBG_DRAW <%s>"},
};

// Builds the 44-byte file by hand, byte by byte, so the layout does not depend on the host's byte
// order or on struct padding.
void WriteGlobalTable(const std::string& path, TagRef graph_mailbox) {
    // Header, one wide index entry, table 0 of one 8-byte record (key, TagRef).
    uint8_t file[8 + 28 + 8] = {};
    // Low byte first: 0x5443 is stored as 43 54.
    auto u16 = [&](size_t at, uint16_t v) { file[at] = uint8_t(v); file[at + 1] = uint8_t(v >> 8); };
    auto u32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) file[at + i] = uint8_t(v >> (8 * i)); };
    u16(0, 0x5443);
    u16(2, 0x0300);
    u32(4, 1);
    u16(8, 0);                     // type
    // The name starts right after the two-byte type; the zeroed array pads it up to the offset
    // field at 20.
    std::memcpy(file + 10, "GLOBAL", 6);
    // The data follows the 8-byte header and the single 28-byte index entry: 8 + 28 = 36.
    u32(20, 36);                   // offset
    u32(24, 0);                    // header length
    u32(28, 8);                    // record length
    u32(32, 1);                    // record count
    u32(36, GLOBAL_KEY_GRAPH_MAILBOX);
    u16(40, graph_mailbox.type);
    u16(42, graph_mailbox.index);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // A fatal assertion leaves only this helper, not its caller. SetUp therefore calls it as its
    // last step.
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(file, 1, sizeof file, f), sizeof file);
    std::fclose(f);
}

}  // namespace

void LoaderFixture::SetUp() {
    // In this style a death test's child runs the test program again from the start, so SetUp is
    // repeated in the child with its own kernel and folder.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    g_current = this;
    // Installed before TaskInit, so pauses during registration are counted too.
    g_os.sleep_ms = CountPause;
    // Start from empty tables whatever an earlier test left behind.
    g_charts = ChartTable{};
    g_triggers = TriggerTable{};
    g_link = GraphicsLink{};

    tmp_.emplace("duoplot-test-");
    app_dir_ = tmp_->path();
    // With an empty path the next line would create "/d1/ct" at the root of the file system.
    ASSERT_FALSE(app_dir_.empty());
    std::filesystem::create_directories(app_dir_ + "/d1/ct");
    // The same directory and domain are given to the kernel below, so code asking either source
    // gets one answer.
    setenv("KXAPP", app_dir_.c_str(), 1);
    setenv("KXDOMAIN", "d1", 1);
    setenv("KXPATH", app_dir_.c_str(), 1);

    ASSERT_EQ(kx_inproc_start(TAG_COUNTS, 0), 0);
    kx_inproc_set_variable("KXAPP", app_dir_.c_str());
    kx_inproc_set_variable("KXDOMAIN", "d1");
    kx_inproc_set_variable("KXNAME", "plant");
    kx_inproc_set_variable("KXUSER", "op");
    // The options are handed over here, ahead of TaskInit. Changing them in a test body has no
    // effect; a derived fixture must do it before SetUp.
    kx_inproc_set_task(TASK_NAME, options.c_str(), TASK_STATUS_TAG, TASK_MESSAGE_TAG);

    std::snprintf(g_task.task_name, sizeof g_task.task_name, "%s", TASK_NAME);
    std::snprintf(g_task.description, sizeof g_task.description, "%s", TASK_DESCRIPTION);
    g_task.version = TASK_VERSION;
    ASSERT_EQ(TaskInit(g_task), 0);
    // A level that is already nonzero after TaskInit wins over the fixture's default.
    if (g_task.console_level == 0) g_task.console_level = console_level;
    pan_zoom_divisor = 1;

    // Drops whatever the catalogue holds after TaskInit, so that only the test texts remain.
    CatalogueClear();
    for (const KeyText& k : TEST_CATALOGUE) CatalogueInsert(k.key, k.text);

    probe_id = rt_register("PROBE", "test probe", "plant", "d1", "op");
    ASSERT_GE(probe_id, 0);
    if (with_graph_task) {
        graph_id = rt_register(GRAPH_TASK_NAME, "graphics", "plant", "d1", "op");
        ASSERT_GE(graph_id, 0);
    }
    if (with_global_table) WriteGlobalTable(GlobalCtPath(), GRAPH_MAILBOX);
}

// Also runs when SetUp stopped at a failed assertion, so it must cope with a half-built
// environment. Loaded tables and the graphics link are released while the kernel is still up, and
// the global task state is reset for the next test.
void LoaderFixture::TearDown() {
    // Ends a capture the test left open; googletest allows only one at a time, so the next test
    // could not start its own.
    if (capturing_) ConsoleText();
    FreeChartTable(g_charts);
    FreeTriggerTable(g_triggers);
    CloseGraphicsLink(g_link);
    kx_inproc_stop();
    g_task.task_id = -1;
    g_task.info = TaskInfo{};
    g_task.console_level = g_task.log_level = g_task.exact_levels = g_task.debugger_level = 0;
    if (g_task.log_file != nullptr) {
        std::fclose(g_task.log_file);
        g_task.log_file = nullptr;
    }
    CatalogueClear();
    OsRestoreDefaults();
    g_current = nullptr;
    // Comes after the log file is closed. If the test failed, the folder is kept instead of
    // removed.
    tmp_.reset();
}

// The kernel receives a bare pointer, so the tag must be of a type whose value is 16 bits wide.
void LoaderFixture::WriteInt16(TagRef tag, int16_t value, bool forced) {
    int r = forced ? rt_forced_write(probe_id, &tag, 1, &value) : rt_write(probe_id, &tag, 1, &value);
    ASSERT_EQ(r, 0) << "write " << tag.type << ":" << tag.index << " errno " << rt_errno(probe_id);
}

void LoaderFixture::WriteInt32(TagRef tag, int32_t value) {
    ASSERT_EQ(rt_forced_write(probe_id, &tag, 1, &value), 0) << rt_errno(probe_id);
}

void LoaderFixture::WriteDouble(TagRef tag, double value) {
    ASSERT_EQ(rt_forced_write(probe_id, &tag, 1, &value), 0) << rt_errno(probe_id);
}

void LoaderFixture::WriteText(TagRef tag, const std::string& text) {
    std::string copy = text;
    // The buffer size counts the terminating zero and the length does not: "abc" gives 4 and 3.
    KxMessageValue v{copy.data(), uint16_t(copy.size() + 1), uint16_t(copy.size())};
    ASSERT_EQ(rt_forced_write(probe_id, &tag, 1, &v), 0) << rt_errno(probe_id);
}

// Narrows long and float tags to 16 bits: a float of 2.7 returns 2, and a long of 70000 wraps to
// 4464. Use ReadNumber where the full value matters.
int16_t LoaderFixture::ReadInt16(TagRef tag) {
    // Room for any tag's value form; the result is taken by the tag's type.
    alignas(8) unsigned char area[32] = {};
    uint16_t type = 0;
    EXPECT_EQ(rt_get_tag_types(&tag, 1, &type, nullptr), 0);
    EXPECT_EQ(rt_read(probe_id, &tag, 1, area), 0) << rt_errno(probe_id);
    int16_t v16 = 0;
    int32_t v32 = 0;
    double vd = 0;
    switch (type) {
        case KX_LONG: std::memcpy(&v32, area, 4); return int16_t(v32);
        case KX_FLOAT: std::memcpy(&vd, area, 8); return int16_t(vd);
        default: std::memcpy(&v16, area, 2); return v16;
    }
}

double LoaderFixture::ReadDouble(TagRef tag) {
    double v = 0;
    EXPECT_EQ(rt_read(probe_id, &tag, 1, &v), 0) << rt_errno(probe_id);
    return v;
}

double LoaderFixture::ReadNumber(TagRef tag) {
    double v = 0;
    EXPECT_EQ(ReadTagAsDouble(probe_id, tag, &v), 0);
    return v;
}

std::string LoaderFixture::ReadText(TagRef tag) {
    char buffer[256] = {};
    KxMessageValue v{buffer, sizeof buffer, 0};
    EXPECT_EQ(rt_read(probe_id, &tag, 1, &v), 0) << rt_errno(probe_id);
    // A reported length of 256 or more is cut to 255, so the string never reaches past the buffer.
    return std::string(buffer, v.length < sizeof buffer ? v.length : sizeof buffer - 1);
}

void LoaderFixture::RequestStop() { ASSERT_EQ(rt_request_stop(probe_id, TASK_NAME), 0); }

void LoaderFixture::CaptureConsole() {
    // Text still buffered from before belongs to the old output, not to the capture.
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    capturing_ = true;
}

// Ends the capture as well as returning its text, so a second call gives an empty string until
// CaptureConsole is called again.
std::string LoaderFixture::ConsoleText() {
    if (!capturing_) return {};
    std::fflush(stdout);
    capturing_ = false;
    return ::testing::internal::GetCapturedStdout();
}

// Death tests match only standard error. The redirection is not undone, so call this inside the
// child's statement, not in the test process itself.
void LoaderFixture::ConsoleToStderr() {
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

// The stamp is 18 characters with its trailing space (8 + 1 + 8 + 1), recognised by the slash at 2
// and the colon at 11. Lines without it are kept whole.
std::vector<std::string> ConsoleMessages(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline still counts.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // "MM/DD/YY HH:MM:SS text"
        if (line.size() >= 18 && line[2] == '/' && line[11] == ':') line = line.substr(18);
        // Blank lines, and lines holding nothing but a stamp, are dropped.
        if (!line.empty()) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace duoplot::test
