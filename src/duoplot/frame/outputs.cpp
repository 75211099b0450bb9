// outputs.cpp - keyed messages and the console, log and debugger outputs.
#include "frame/outputs.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "frame/messages.h"
#include "frame/os_layer.h"
#include "frame/tag_values.h"

namespace duoplot {

// Turns a message key and its arguments into text and sends it to the console, log file and
// debugger, each switched by its own level in the shared task context. OpenTaskLog sets those
// levels from the option text and opens the log. Keyed messages also go to the message and status
// tags before they pass through the debug path at level 1. A negative task id silences both print
// paths.
std::string_view OptionText(const char (&options)[128]) {
    std::size_t n = 0;
    while (n < sizeof options && options[n] != '\0') ++n;
    return std::string_view(options, n);
}

// The option is found as a plain substring and only one digit counts: "-d3" gives 3, while "-d"
// and "-d0" give 1 and "-d12" also gives 1.
uint8_t OutputOptionLevel(std::string_view options, std::string_view option) {
    const std::size_t at = options.find(option);
    if (at == std::string_view::npos) return 0;
    const std::size_t behind = at + option.size();
    if (behind < options.size() && options[behind] >= '1' && options[behind] <= '9')
        return static_cast<uint8_t>(options[behind] - '0');
    return 1;
}

// With output level 3, a level 2 message is taken normally but refused when exact is set.
bool OutputTakes(uint8_t output_level, uint8_t exact, int level) {
    if (output_level == 0) return false;
    return exact != 0 ? level == output_level : level <= output_level;
}

void FormatDateTime(const std::tm& tm, char* date, char* time) {
    // The remainder keeps each field at two digits, so both texts fit their 9 bytes; a tm_year of
    // 124 prints as 24.
    auto two = [](int v) { return static_cast<unsigned>(v) % 100u; };
    std::snprintf(date, 9, "%02u/%02u/%02u", two(tm.tm_mon + 1), two(tm.tm_mday), two(tm.tm_year));
    std::snprintf(time, 9, "%02u:%02u:%02u", two(tm.tm_hour), two(tm.tm_min), two(tm.tm_sec));
}

namespace {

void Now(char* date, char* time) {
    std::tm tm{};
    // Without a local time the zeroed fields are still printed, as 01/00/00 00:00:00.
    if (!g_os.local_time(&tm)) tm = std::tm{};
    FormatDateTime(tm, date, time);
}

}  // namespace

int DebugPrintArgs(TaskContext& ctx, const char* key, int level, const FormatArg* args,
                   std::size_t count) {
    if (ctx.task_id < 0) return -1;
    const bool console = OutputTakes(ctx.console_level, ctx.exact_levels, level);
    const bool log = OutputTakes(ctx.log_level, ctx.exact_levels, level);
    const bool debugger = OutputTakes(ctx.debugger_level, ctx.exact_levels, level);
    // Leaving here saves the lock, the catalogue lookup and the formatting when no output wants
    // the message.
    if (!console && !log && !debugger) return -1;

    std::lock_guard<std::mutex> guard(ctx.output_lock);
    char text[DEBUG_TEXT_SIZE];
    FormatChecked(text, sizeof text, LookupMessage(key), args, count);
    char date[9];
    char time[9];
    int result = 0;
    if (console) {
        Now(date, time);
        std::printf("%s %s %s\n", date, time, text);
        std::fflush(stdout);
    }
    // The choice above was made before the lock was held, and a failed write in another call may
    // have closed the file since.
    if (log && ctx.log_file != nullptr) {
        Now(date, time);
        if (std::fprintf(ctx.log_file, "%s %s %s\r\n", date, time, text) < 0) {
            // A failed write turns the log off for later calls, but the debugger below still gets
            // this text.
            ctx.log_level = 0;
            std::fclose(ctx.log_file);
            ctx.log_file = nullptr;
            result = -1;
        }
    }
    if (debugger) g_os.debugger_output(ctx.task_name, text);
    return result;
}

void PrintMessageArgs(TaskContext& ctx, const char* key, int status, const FormatArg* args,
                      std::size_t count) {
    if (ctx.task_id < 0) return;
    std::unique_ptr<char[]> text(new (std::nothrow) char[MESSAGE_TEXT_SIZE]);
    if (!text) return;
    const std::size_t length =
        FormatChecked(text.get(), MESSAGE_TEXT_SIZE, LookupMessage(key), args, count);
    // The record never claims more characters than its size field allows.
    const KxMessageValue message{
        text.get(), MESSAGE_TAG_SIZE,
        static_cast<uint16_t>(length < MESSAGE_TAG_SIZE ? length : MESSAGE_TAG_SIZE)};
    rt_write(ctx.task_id, &ctx.info.message_tag, 1, &message);
    // The status tag is an integer tag of whichever integer type the platform gave it.
    WriteDoubleToTag(ctx.task_id, ctx.info.status_tag, static_cast<double>(status));
    // The text goes in as an argument, so percent signs in it are not formatted a second time.
    DebugPrint(ctx, "%s", 1, std::string_view(text.get(), length));
}

int OpenTaskLog(TaskContext& ctx) {
    const std::string_view options = OptionText(ctx.info.options);
    ctx.debugger_level = OutputOptionLevel(options, "-v");
    ctx.console_level = OutputOptionLevel(options, "-d");
    ctx.exact_levels = options.find("-x") != std::string_view::npos ? 1 : 0;
    const uint8_t log_level = OutputOptionLevel(options, "-l");
    // The level stays 0 until the file is open, so every early return leaves the log off.
    ctx.log_level = 0;
    if (ctx.log_file != nullptr) {
        std::fclose(ctx.log_file);
        ctx.log_file = nullptr;
    }
    if (log_level == 0) return 0;

    // app/platform/domain/user/log/TASK.log; each directory made when missing.
    const std::string dirs[] = {
        std::string(NameText(ctx.info.app_directory, sizeof ctx.info.app_directory)),
        std::string(NameText(ctx.platform_name, sizeof ctx.platform_name)),
        std::string(NameText(ctx.domain, sizeof ctx.domain)),
        std::string(NameText(ctx.user, sizeof ctx.user)), "log"};
    std::string path = dirs[0];
    std::string full = path;
    for (std::size_t i = 1; i < std::size(dirs); ++i) full.append("/").append(dirs[i]);
    full.append("/").append(NameText(ctx.task_name, sizeof ctx.task_name)).append(".log");
    // The terminator needs one byte, so 127 characters is the longest path accepted.
    if (full.size() >= LOG_PATH_SIZE) {  // a cut path would name some other file: no log
        ctx.log_path[0] = '\0';
        return -1;
    }
    // Starts at 1 because the application directory itself is not created here.
    for (std::size_t i = 1; i < std::size(dirs); ++i) {
        path.append("/").append(dirs[i]);
        g_os.make_directory(path.c_str(), 0755);  // existing or impossible: the open below decides
    }
    std::memcpy(ctx.log_path, full.c_str(), full.size() + 1);
    // Mode "w" empties a log left by an earlier run.
    ctx.log_file = std::fopen(ctx.log_path, "w");
    if (ctx.log_file == nullptr) return -1;
    ctx.log_level = log_level;
    return 0;
}

}  // namespace duoplot
