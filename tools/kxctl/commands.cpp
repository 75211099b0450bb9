// commands.cpp - the commands of kxctl.
#include "commands.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <thread>

#include "edit_distance.h"
#include "tag_text.h"
#include "tag_values.h"

namespace kxctl {
namespace {

using kxtools::FormatTagRef;
using kxtools::KernelErrorText;
using kxtools::NameOfTag;
using kxtools::ResolveTagText;
using kxtools::TagTypeName;
using nlohmann::json;

// Diagnostics go to stderr, so standard output carries results alone and JSON output stays
// parseable.
void PrintError(const std::string& message) {
    std::cerr << "kxctl: " << message << "\n";
}

// Asks the kernel for the type of this one tag and uses just the return code; the type itself is
// dropped.
bool ValidTag(TagRef tag) {
    uint16_t type = 0;
    return rt_get_tag_types(&tag, 1, &type, nullptr) == 0;
}

// " (did you mean NAME?)" for the nearest tag name, or "".
std::string NearestName(const CommandContext& context, const std::string& text) {
    if (context.setup == nullptr) return "";
    std::string best;
    // The limit grows with the text, and a name must beat it strictly. A 6-letter text has limit
    // 3, so two edits still give a hint; a 12-letter text has limit 4 and allows three. On a tie
    // the name met first stays.
    std::size_t best_distance = std::max<std::size_t>(3, text.size() / 3);
    for (const auto& [name, tag] : context.setup->names) {
        const std::size_t d = kx::EditDistance(text, name);
        if (d < best_distance) {
            best = name;
            best_distance = d;
        }
    }
    return best.empty() ? "" : " (did you mean " + best + "?)";
}

// Resolves every text of TEXTS; prints the first failure.
bool ResolveAll(const CommandContext& context, const std::vector<std::string>& texts,
                std::vector<TagRef>& tags) {
    for (const std::string& text : texts) {
        TagRef tag{};
        std::string error;
        if (!ResolveTagText(context.setup, text, tag, error)) {
            PrintError(error + NearestName(context, text));
            return false;
        }
        // A text that resolves may still give a tag the kernel does not have, so the tag is
        // checked here before a command uses it. TAGS keeps the ones accepted earlier when a later
        // text fails.
        if (!ValidTag(tag)) {
            PrintError(text + " (" + FormatTagRef(tag) + ") is not a tag of this platform");
            return false;
        }
        tags.push_back(tag);
    }
    return true;
}

// "pump.flow (2:15)" or "2:15".
std::string TagLabel(const CommandContext& context, TagRef tag) {
    const std::string name = NameOfTag(context.setup, tag);
    return name.empty() ? FormatTagRef(tag) : name + " (" + FormatTagRef(tag) + ")";
}

// The "name" key is present just for tags that have a name, so readers of the JSON must treat it
// as optional.
json TagJson(const CommandContext& context, TagRef tag, const TagValue& value) {
    json entry = {{"tag", FormatTagRef(tag)},
                  {"type", TagTypeName(tag.type)},
                  {"value", TagValueJson(value)}};
    const std::string name = NameOfTag(context.setup, tag);
    if (!name.empty()) entry["name"] = name;
    return entry;
}

// Local time with milliseconds. Both parts come from one reading of the clock; two readings could
// pair the milliseconds of one second with the digits of another. The fraction is padded to three
// digits, so 7 ms prints as ".007".
std::string Timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[48];
    const size_t used = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + used, sizeof text - used, ".%03d", static_cast<int>(millis));
    return text;
}

// The text of a tag for display. No tag and a failed read both give "", so a caller cannot tell
// them apart from an empty message. A message tag gives its bare text and does not go through
// FormatTagValue.
std::string TagText(const CommandContext& context, TagRef tag) {
    if (tag.type == KX_NO_TAG) return "";
    TagValue value;
    if (ReadTagValue(context.session.id, tag, value) != 0) return "";
    return tag.type == KX_MESSAGE ? value.text : FormatTagValue(value);
}

// The one set used both for blocking and for the sigwait in RunWatch. The two must agree: a signal
// that is waited for but not blocked could still end the process by its default action.
sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

}  // namespace

// Call this while the process has a single thread. Threads started later inherit the mask; one
// started earlier would keep these signals open and could take them before the waiting thread
// does.
void BlockStopSignals() {
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// Pairs digits through HIGH, which holds the first digit of a byte, or -1 between bytes. "0x1A 2b"
// skips the prefix and gives the bytes 26 and 43. An empty text, or the prefix alone, gives no
// bytes and succeeds. On failure BYTES may hold what was parsed so far, so use it only when the
// result is true.
bool ParseHexData(const std::string& text, std::vector<unsigned char>& bytes, std::string& error) {
    bytes.clear();
    size_t at = 0;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) at = 2;
    int high = -1;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == ' ' || c == ':' || c == '-') {
            // Separators may stand between bytes but not inside one: "1 2" fails at position 1,
            // while "01 02" and "01:-02" pass.
            if (high >= 0) {
                error =
                    "hex data: a byte needs two digits (at position " + std::to_string(at) + ")";
                return false;
            }
            continue;
        }
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) {
            error = std::string("hex data: '") + c + "' is not a hex digit (at position " +
                    std::to_string(at) + ")";
            return false;
        }
        if (high < 0) {
            high = digit;
        } else {
            // For "1A" HIGH is 1 and DIGIT is 10, so the byte is 1 * 16 + 10 = 26.
            bytes.push_back(static_cast<unsigned char>(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0) {
        error = "hex data: odd number of digits";
        return false;
    }
    // RunPost stores this length in 16-bit header fields, where 65536 would turn into 0.
    if (bytes.size() > 0xFFFF) {
        error = "hex data: a message holds at most 65535 bytes";
        return false;
    }
    return true;
}

// Collects everything in a JSON list first and then prints that list either as JSON or as a table,
// so both forms show the same data. A task that is not running is a normal row and leaves the
// result at 0.
int RunTasks(CommandContext& context, const std::vector<std::string>& names) {
    json list = json::array();
    int result = 0;
    for (const std::string& name : names) {
        const int16_t task = rt_find_task(context.session.id, name.c_str());
        json entry = {{"task", name}, {"running", task >= 0}};
        if (task >= 0) {
            TaskInfo info{};
            entry["id"] = task;
            // The task may end between the lookup and this call. The entry then has its id but no
            // status, message or options keys, and the table code below has to cope with that.
            if (rt_get_task_info(task, &info) >= 0) {
                entry["status_tag"] = FormatTagRef(info.status_tag);
                entry["message_tag"] = FormatTagRef(info.message_tag);
                // The status as the number it is; null without a status tag.
                TagValue status;
                if (info.status_tag.type != KX_NO_TAG &&
                    ReadTagValue(context.session.id, info.status_tag, status) == 0)
                    entry["status"] = status.integer;
                else
                    entry["status"] = nullptr;
                entry["message"] = TagText(context, info.message_tag);
                // The length is bounded by the array, so options that fill it without a
                // terminating zero are not read past its end.
                entry["options"] =
                    std::string(info.options, strnlen(info.options, sizeof info.options));
            }
        }
        list.push_back(entry);
    }
    if (context.json) {
        std::cout << DumpJson(list) << "\n";
        return result;
    }
    std::printf("%-16s %5s %-7s %s\n", "TASK", "ID", "STATUS", "MESSAGE");
    for (const json& entry : list) {
        if (!entry["running"].get<bool>()) {
            std::printf("%-16s %5s %-7s %s\n", entry["task"].get<std::string>().c_str(), "-", "-",
                        "(not running)");
            continue;
        }
        // The status key can be missing (no task info) or null (no status tag, or its read
        // failed); both end up as "-" in the table.
        const std::string status =
            entry.contains("status") && entry["status"].is_number() ? entry["status"].dump() : "";
        const std::string message = entry.value("message", std::string());
        std::printf("%-16s %5d %-7s %s\n", entry["task"].get<std::string>().c_str(),
                    entry["id"].get<int>(), status.empty() ? "-" : status.c_str(), message.c_str());
    }
    return result;
}

// NAMED decides whether an unknown name counts: when true it is reported and the result becomes 1,
// when false it is skipped silently. Either way the remaining names are still looked up and
// printed.
int RunVars(CommandContext& context, const std::vector<std::string>& names, bool named) {
    // A json object keeps its keys sorted, so the output follows the alphabet rather than the
    // order of NAMES, and a name given twice appears once.
    json object = json::object();
    int result = 0;
    for (const std::string& name : names) {
        char buffer[512] = {};
        if (rt_get_env(name.c_str(), buffer, sizeof buffer)) {
            object[name] = std::string(buffer);
        } else if (named) {
            PrintError("vars: " + name + " is not a platform variable (fix: see [variables] of the "
                       "platform file)");
            result = 1;
        }
    }
    if (context.json) {
        std::cout << DumpJson(object) << "\n";
    } else {
        for (const auto& [name, value] : object.items())
            std::cout << name << " = " << value.get<std::string>() << "\n";
    }
    return result;
}

// Lists the names that contain at least one of PATTERNS as a plain, case-sensitive substring, or
// all names without patterns. context.setup must be set, as it is used here without a test. A tag
// that cannot be read stays in the list with its error text and does not change the result.
int RunNames(CommandContext& context, const std::vector<std::string>& patterns) {
    json list = json::array();
    std::vector<std::string> shown;  // the value as text, for the table
    // Starts at the length of the heading "NAME" and grows to the longest name shown, so the
    // columns line up.
    std::size_t width = 4;
    for (const auto& [name, tag] : context.setup->names) {
        bool wanted = patterns.empty();
        for (const std::string& p : patterns) wanted = wanted || name.find(p) != std::string::npos;
        if (!wanted) continue;
        json entry = {{"name", name}, {"tag", FormatTagRef(tag)}, {"type", TagTypeName(tag.type)}};
        TagValue value;
        const int error = ReadTagValue(context.session.id, tag, value);
        if (error == 0) {
            entry["value"] = TagValueJson(value);
            // Each pass that adds to LIST also adds one text to SHOWN; the table below pairs the
            // two by index, so neither may be pushed without the other.
            shown.push_back(FormatTagValue(value));
        } else {
            entry["error"] = KernelErrorText(error);
            shown.push_back("(" + KernelErrorText(error) + ")");
        }
        width = std::max(width, name.size());
        list.push_back(entry);
    }
    // Finding nothing is an error only when patterns were given; a setup without names prints an
    // empty list and returns 0.
    if (list.empty() && !patterns.empty()) {
        PrintError("names: no tag name contains \"" + patterns[0] + "\"" +
                   (patterns.size() > 1 ? " or the other texts" : ""));
        return 1;
    }
    if (context.json) {
        std::cout << DumpJson(list) << "\n";
        return 0;
    }
    std::printf("%-*s %-8s %-8s %s\n", static_cast<int>(width), "NAME", "TAG", "TYPE", "VALUE");
    for (std::size_t i = 0; i < list.size(); ++i)
        std::printf("%-*s %-8s %-8s %s\n", static_cast<int>(width),
                    list[i]["name"].get<std::string>().c_str(),
                    list[i]["tag"].get<std::string>().c_str(),
                    list[i]["type"].get<std::string>().c_str(), shown[i].c_str());
    return 0;
}

// Resolves all texts before the first read, so a mistyped name prints no values at all. A failed
// read is different: it is reported, the other tags are still read, and the result is 1. The JSON
// list then holds just the tags that could be read.
int RunRead(CommandContext& context, const std::vector<std::string>& texts) {
    std::vector<TagRef> tags;
    if (!ResolveAll(context, texts, tags)) return 1;
    json list = json::array();
    int result = 0;
    for (TagRef tag : tags) {
        TagValue value;
        const int error = ReadTagValue(context.session.id, tag, value);
        if (error != 0) {
            PrintError("read " + TagLabel(context, tag) + ": " + KernelErrorText(error));
            result = 1;
            continue;
        }
        if (context.json) {
            list.push_back(TagJson(context, tag, value));
        } else {
            std::cout << TagLabel(context, tag) << " = " << FormatTagValue(value) << "\n";
        }
    }
    if (context.json) std::cout << DumpJson(list) << "\n";
    return result;
}

namespace {

// Writes TEXTS to the consecutive tags from TAG on; prints what failed.
bool WriteTexts(CommandContext& context, TagRef tag, const std::vector<std::string>& texts,
                bool forced) {
    // Checked before the sum is cut to 16 bits below. Six values from index 65530 end at 65535 and
    // pass; a seventh would end at 65536, which the cast would turn into index 0.
    if (tag.index + texts.size() - 1 > 0xFFFF) {
        PrintError("the values run past tag index 65535");
        return false;
    }
    const TagRef last{tag.type, static_cast<uint16_t>(tag.index + texts.size() - 1)};
    // The callers have already had the first tag checked by ResolveAll, so the end of the range is
    // what remains to be tested.
    if (!ValidTag(last)) {
        PrintError(std::to_string(texts.size()) + " values from " + TagLabel(context, tag) +
                   " run past the last " + TagTypeName(tag.type) + " tag");
        return false;
    }
    // Every text is parsed before anything is written, so one bad value leaves all the tags as
    // they were. The message counts values from 1 but names the tag by its real index: the third
    // value from index 10 is "value 3", tag index 12.
    std::vector<TagValue> values(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string error;
        if (!ParseTagValue(tag.type, texts[i], values[i], error)) {
            const TagRef at{tag.type, static_cast<uint16_t>(tag.index + i)};
            PrintError("value " + std::to_string(i + 1) + " for " + TagTypeName(tag.type) +
                       " tag " + TagLabel(context, at) + ": " + error);
            return false;
        }
    }
    const int error = WriteTagValues(context.session.id, tag, values, forced);
    if (error != 0) {
        PrintError(std::string(forced ? "force " : "write ") + TagLabel(context, tag) + ": " +
                   KernelErrorText(error));
        return false;
    }
    return true;
}

}  // namespace

// TEXT names the first tag, and TEXTS fill that tag and the ones after it. The resolved list has
// exactly one element once ResolveAll succeeds, which is why first[0] can be used directly.
int RunWrite(CommandContext& context, const std::string& text,
             const std::vector<std::string>& texts, bool forced) {
    std::vector<TagRef> first;
    if (!ResolveAll(context, {text}, first)) return 1;
    if (!WriteTexts(context, first[0], texts, forced)) return 1;
    if (context.json)
        std::cout << DumpJson({{"tag", FormatTagRef(first[0])}, {"written", texts.size()}}) << "\n";
    return 0;
}

// Hands one set of points to the chart server and waits for its answer. It writes X, the count, a
// 0 into the done tag, Y and then the trigger, polls the done tag until it reads 1, and reads the
// status last. The arguments are checked and all tags resolved before the first write, so a
// mistake there changes nothing; a write that fails later leaves the earlier ones in place.
int RunSetPlot(CommandContext& context, const SetPlotRequest& r) {
    if (!r.x.empty() && r.x_tag.empty()) {
        PrintError("set-plot: --x needs --x-tag, the plot's set_x_tag");
        return 1;
    }
    // An X list is optional, but when given it must match Y one to one, since the count written
    // below is the number of Y values.
    if (!r.x.empty() && r.x.size() != r.y.size()) {
        PrintError("set-plot: " + std::to_string(r.x.size()) + " X values but " +
                   std::to_string(r.y.size()) + " Y values (fix: give one X per Y)");
        return 1;
    }
    auto resolve = [&](const std::string& text, TagRef& tag) {
        if (text.empty()) {
            // An option left out becomes the no-tag value, and the steps for count, trigger and
            // status test for that to skip themselves.
            tag = TagRef{KX_NO_TAG, KX_NO_TAG};
            return true;
        }
        std::vector<TagRef> found;
        if (!ResolveAll(context, {text}, found)) return false;
        tag = found[0];
        return true;
    };
    TagRef x{}, y{}, count{}, trigger{}, done{}, status{};
    if (!resolve(r.x_tag, x) || !resolve(r.y_tag, y) || !resolve(r.count_tag, count) ||
        !resolve(r.trigger, trigger) || !resolve(r.done, done) || !resolve(r.status, status))
        return 1;
    const int16_t id = context.session.id;
    if (!r.x.empty() && !WriteTexts(context, x, r.x, false)) return 1;
    if (count.type != KX_NO_TAG && !WriteTexts(context, count, {std::to_string(r.y.size())}, false))
        return 1;
    // The done tag reads 0 until the chart server has taken this set.
    if (!WriteTexts(context, done, {"0"}, false)) return 1;
    const bool by_trigger = trigger.type != KX_NO_TAG;
    // The last write is the forced one. With a trigger tag, Y is written plainly and the forced
    // trigger follows; without one, the forced write of Y itself plays that part. X, the count and
    // the cleared done tag must already be in place by then, or the server could work on a mix of
    // old and new data.
    if (!WriteTexts(context, y, r.y, !by_trigger)) return 1;
    if (by_trigger && !WriteTexts(context, trigger, {"1"}, true)) return 1;

    // The steady clock keeps the timeout right when the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(r.timeout_seconds);
    bool finished = false;
    for (;;) {
        TagValue value;
        const int error = ReadTagValue(id, done, value);
        if (error != 0) {
            PrintError("set-plot: read " + TagLabel(context, done) + ": " + KernelErrorText(error));
            return 1;
        }
        // A float tag carries its value in a different member than the integer types, so the type
        // picks which one is compared.
        if ((done.type == KX_FLOAT ? value.real : static_cast<double>(value.integer)) == 1.0) {
            finished = true;
            break;
        }
        // Tested after the read, so the done tag is looked at least once even with a timeout of 0.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!finished) {
        PrintError("set-plot: " + TagLabel(context, done) + " is not 1 after " +
                   std::to_string(r.timeout_seconds) +
                   " s: the chart server did not take the set (is it running, is the trigger "
                   "its set_trigger_tag?)");
        if (context.json) std::cout << DumpJson({{"done", false}}) << "\n";
        return 1;
    }
    json answer = {{"done", true}};
    int64_t code = 0;
    if (status.type != KX_NO_TAG) {
        TagValue value;
        // A status that cannot be read is left out of the answer, and CODE stays 0, so the command
        // still succeeds on the strength of the done tag.
        if (ReadTagValue(id, status, value) == 0) {
            code = status.type == KX_FLOAT ? static_cast<int64_t>(value.real) : value.integer;
            answer["status"] = code;
        }
    }
    if (context.json) {
        std::cout << DumpJson(answer) << "\n";
    } else {
        std::cout << "done" << (answer.contains("status") ? ", status " + std::to_string(code) : "")
                  << (code == 104 ? " (an X value beyond x_max: those points were skipped)"
                      : code == 103 ? " (an X value below x_min: those points were skipped)"
                      : code == 110 ? " (no pairs: the count is not positive)"
                                    : "")
                  << "\n";
    }
    // A set that was taken but answered with a nonzero status still gives 1, so scripts notice
    // skipped points.
    return code == 0 ? 0 : 1;
}

// Prints changes of the tags as they arrive, until COUNT lines are out, or without end when COUNT
// is 0 or less. Each round blocks in rt_change_wait for one change and then collects the others
// already pending. BlockStopSignals must have run, because the thread started here takes the stop
// signals with sigwait.
int RunWatch(CommandContext& context, const std::vector<std::string>& texts, long count) {
    std::vector<TagRef> tags;
    if (!ResolveAll(context, texts, tags)) return 1;
    for (TagRef tag : tags) {
        if (tag.type == KX_MAILBOX) {
            PrintError("watch: " + TagLabel(context, tag) +
                       " is a mailbox; read it for its message count");
            return 1;
        }
    }
    // Ctrl-C ends the wait through a stop request to the tool's own task, so
    // the tool deregisters cleanly; the signals are taken by one thread
    // (BlockStopSignals ran before the kernel library started any thread).
    const sigset_t signals = StopSignals();
    const int16_t id = context.session.id;
    const std::string own_name = context.session.name;
    // Detached because sigwait may never return when the watch ends by its count or by an error.
    // The thread can outlive this call, so it captures copies and no references.
    std::thread([signals, id, own_name] {
        int signal_number = 0;
        sigwait(&signals, &signal_number);
        // When the stop request fails nothing would wake the main thread, so the process ends
        // right here, without destructors or exit handlers. 130 is the shell's usual code for an
        // interrupt (128 + 2) and is used for all three signals.
        if (rt_request_stop(id, own_name.c_str()) != 0) _exit(130);
    }).detach();

    const auto size = static_cast<uint32_t>(tags.size());
    if (rt_set_change(id, tags.data(), static_cast<int>(size)) != 0) {
        PrintError("watch: " + KernelErrorText(rt_errno(id)));
        return 1;
    }
    long printed = 0;
    // POSITION indexes TAGS, and AREA is decoded by that tag's type. Lines end with std::endl so
    // that each change reaches a pipe or file at once.
    auto print = [&](uint32_t position, const unsigned char* area) {
        const TagRef tag = tags[position];
        const TagValue value = TagValueFromArea(tag, area);
        if (context.json) {
            json entry = TagJson(context, tag, value);
            entry["time"] = Timestamp();
            std::cout << DumpJson(entry) << std::endl;
        } else {
            std::cout << Timestamp() << "  " << TagLabel(context, tag) << " = "
                      << FormatTagValue(value) << std::endl;
        }
        ++printed;
    };
    for (;;) {
        alignas(8) unsigned char area[24] = {};
        uint32_t position = 0;
        if (rt_change_wait(id, tags.data(), size, &position, area) != 0) {
            const int error = rt_errno(id);
            // The expected way out after a stop request, hence success and no message.
            if (error == KX_ESTOP) return 0;
            PrintError("watch: " + KernelErrorText(error));
            return 1;
        }
        // A position outside the array names none of the tags, so the loop goes back to waiting.
        if (position >= size) continue;
        print(position, area);
        // Take the other changes of this wake-up in array order, so a tag
        // that changes all the time cannot hide the ones after it.
        uint32_t next = position + 1;
        // With 4 tags and a wake-up at position 1, the search starts at 2; if it finds 3, that is
        // printed, NEXT becomes 4 and the pass ends. COUNT is tested before each read so that no
        // change is taken and then left unprinted.
        while ((count <= 0 || printed < count) && next < size) {
            uint32_t found = next;
            if (rt_change_read(id, tags.data(), size, &found, area) != 0 || found >= size) break;
            print(found, area);
            next = found + 1;
        }
        if (count > 0 && printed >= count) return 0;
    }
}

// Checks the mailbox, type, data, reply tag and receiver in turn and posts only when all of them
// hold, so a bad argument sends nothing. An empty TO_TASK leaves the receiver at -1, and an empty
// REPLY_TEXT leaves the reply at the no-tag value.
int RunPost(CommandContext& context, const std::string& mailbox_text, const std::string& type_text,
            const std::string& hex, const std::string& to_task, const std::string& reply_text) {
    std::vector<TagRef> mailbox;
    if (!ResolveAll(context, {mailbox_text}, mailbox)) return 1;
    if (mailbox[0].type != KX_MAILBOX) {
        PrintError("post: " + TagLabel(context, mailbox[0]) + " is not a mailbox tag");
        return 1;
    }
    unsigned long type = 0;
    try {
        size_t used = 0;
        // Base 0 lets the prefix choose: "16" and "0x10" are both 16, "010" is 8. The USED test
        // rejects trailing text such as "12ab". "-1" is accepted by stoul but wraps to a huge
        // number, which the range test refuses. The throw joins stoul's own exceptions, so all
        // cases share one message.
        type = std::stoul(type_text, &used, 0);
        if (used != type_text.size() || type > 0xFFFF) throw std::out_of_range("type");
    } catch (const std::exception&) {
        PrintError("post: message type \"" + type_text + "\" is not a number from 0 to 65535");
        return 1;
    }
    std::vector<unsigned char> data;
    std::string error;
    if (!ParseHexData(hex, data, error)) {
        PrintError("post: " + error);
        return 1;
    }
    TagRef reply{KX_NO_TAG, KX_NO_TAG};
    if (!reply_text.empty()) {
        std::vector<TagRef> found;
        if (!ResolveAll(context, {reply_text}, found)) return 1;
        reply = found[0];
    }
    int16_t receiver = -1;
    if (!to_task.empty()) {
        receiver = rt_find_task(context.session.id, to_task.c_str());
        if (receiver < 0) {
            PrintError("post: no task named " + to_task);
            return 1;
        }
    }
    MailboxHeader header{};
    // The header points into DATA and does not own it, so DATA must stay alive and unchanged until
    // the write returns. Both length casts are exact because ParseHexData refuses more than 65535
    // bytes.
    header.data = data.data();
    header.buffer_size = static_cast<uint16_t>(data.size());
    header.data_length = static_cast<uint16_t>(data.size());
    header.reply = reply;
    header.type = static_cast<uint16_t>(type);
    header.sender = static_cast<uint16_t>(context.session.id);
    if (rt_write_mailbox(context.session.id, receiver, mailbox[0], &header) != 0) {
        PrintError("post " + TagLabel(context, mailbox[0]) + ": " +
                   KernelErrorText(rt_errno(context.session.id)));
        return 1;
    }
    if (context.json) {
        std::cout << DumpJson({{"mailbox", FormatTagRef(mailbox[0])},
                               {"type", type},
                               {"length", data.size()}})
                  << "\n";
    }
    return 0;
}

// Asks TASK to stop and, when WAIT_SECONDS is above 0, polls until its name is gone. A task that
// is still there at the deadline gives 1, although the request itself was accepted.
int RunStop(CommandContext& context, const std::string& task, double wait_seconds) {
    if (rt_request_stop(context.session.id, task.c_str()) != 0) {
        const int error = rt_errno(context.session.id);
        PrintError("stop " + task + ": " +
                   (error == KX_ENOTASK ? std::string("no task of that name is running")
                                        : KernelErrorText(error)));
        return 1;
    }
    // Without a wait this starts as true merely to skip the loop and the error. The JSON below
    // therefore reports "ended" from WAIT_SECONDS: false then means not checked, while true means
    // the task was seen to be gone.
    bool ended = wait_seconds <= 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        // The test goes by name, so a task that is started again under the same name between two
        // polls, 20 ms apart, counts as still running.
        if (rt_find_task(context.session.id, task.c_str()) < 0) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
        PrintError("stop " + task + ": still running after " + std::to_string(wait_seconds) + " s");
        return 1;
    }
    if (context.json)
        std::cout << DumpJson(
                         {{"task", task}, {"stop_requested", true}, {"ended", wait_seconds > 0}})
                  << "\n";
    return 0;
}

}  // namespace kxctl
