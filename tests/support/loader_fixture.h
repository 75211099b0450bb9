// loader_fixture.h - a task environment for tests of the loader, the main
// loop and the graphics link, on the in-process kernel.
//
// SetUp starts a fresh in-process kernel, makes a temporary application
// directory (KXAPP, process environment and platform variable alike; domain
// "d1"), registers DUOPLOT into g_task with the given option text (through
// TaskInit) and, unless told otherwise, a task "GRAPH" with the graphics
// mailbox GRAPH_MAILBOX in the global table. Pauses are counted, never slept
// (g_os.sleep_ms); a test may act on them through on_pause. A test catalogue
// gives every key a text that shows its arguments ("KEY <arg> <arg>"), so
// console output can be matched exactly. TearDown frees what a load built
// (g_charts, g_triggers, g_link), stops the kernel and removes the directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kxkernel.h"
#include "loader_tags.h"
#include "temp_dir.h"

namespace duoplot::test {


class LoaderFixture : public ::testing::Test {
public:
    // Called with every pause the task asks for (after it is counted).
    std::function<void(uint32_t ms)> on_pause;
    std::vector<uint32_t> pauses;

protected:
    // What SetUp prepares; a derived fixture may change it in its constructor.
    std::string options = "";
    uint8_t console_level = 1;  // set after registration, so the start banner stays quiet
    bool with_graph_task = true;
    bool with_global_table = true;

    void SetUp() override;
    void TearDown() override;

    // The application directory and the task's CT file path in it.
    const std::string& AppDir() const { return app_dir_; }
    std::string CtPath() const { return app_dir_ + "/d1/ct/duoplot.ct"; }
    std::string GlobalCtPath() const { return app_dir_ + "/d1/ct/global.ct"; }

    // Kernel id of the task "GRAPH" (-1 without it), and of a helper task
    // "PROBE" that writes, forces and reads tags for the test.
    int16_t graph_id = -1;
    int16_t probe_id = -1;


    // Tag helpers through the probe task; they fail the test on a kernel error.
    void WriteInt16(TagRef tag, int16_t value, bool forced = true);
    void WriteInt32(TagRef tag, int32_t value);
    void WriteDouble(TagRef tag, double value);
    void WriteText(TagRef tag, const std::string& text);
    int16_t ReadInt16(TagRef tag);
    double ReadDouble(TagRef tag);                  // a float tag
    double ReadNumber(TagRef tag);                  // any number tag, converted
    std::string ReadText(TagRef tag);
    // Asks the kernel to stop DUOPLOT.
    void RequestStop();

    // Starts capturing the console (standard output) / returns what came.
    void CaptureConsole();
    std::string ConsoleText();

    // Runs STATEMENT with the console sent to standard error, for EXPECT_EXIT.
    static void ConsoleToStderr();

private:
    std::optional<testsupport::TempDir> tmp_;
    std::string app_dir_;
    bool capturing_ = false;
};

// The console lines of TEXT without their date and time stamps.
std::vector<std::string> ConsoleMessages(const std::string& text);

}  // namespace duoplot::test
