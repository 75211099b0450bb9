// commands.cpp - the commands of kxctl.
#include "commands.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <thread>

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

void PrintError(const std::string& message) {
    std::cerr << "kxctl: " << message << "\n";
}

bool ValidTag(TagRef tag) {
    uint16_t type = 0;
    return rt_get_tag_types(&tag, 1, &type, nullptr) == 0;
}

// Resolves every text of TEXTS; prints the first failure.
bool ResolveAll(const CommandContext& context, const std::vector<std::string>& texts,
                std::vector<TagRef>& tags) {
    for (const std::string& text : texts) {
        TagRef tag{};
        std::string error;
        if (!ResolveTagText(context.setup, text, tag, error)) {
            PrintError(error);
            return false;
        }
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

json TagJson(const CommandContext& context, TagRef tag, const TagValue& value) {
    json entry = {{"tag", FormatTagRef(tag)},
                  {"type", TagTypeName(tag.type)},
                  {"value", TagValueJson(value)}};
    const std::string name = NameOfTag(context.setup, tag);
    if (!name.empty()) entry["name"] = name;
    return entry;
}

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

std::string TagText(const CommandContext& context, TagRef tag) {
    if (tag.type == KX_NO_TAG) return "";
    TagValue value;
    if (ReadTagValue(context.session.id, tag, value) != 0) return "";
    return tag.type == KX_MESSAGE ? value.text : FormatTagValue(value);
}

sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

}  // namespace

void BlockStopSignals() {
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

bool ParseHexData(const std::string& text, std::vector<unsigned char>& bytes, std::string& error) {
    bytes.clear();
    size_t at = 0;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) at = 2;
    int high = -1;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == ' ' || c == ':' || c == '-') {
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
            bytes.push_back(static_cast<unsigned char>(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0) {
        error = "hex data: odd number of digits";
        return false;
    }
    if (bytes.size() > 0xFFFF) {
        error = "hex data: a message holds at most 65535 bytes";
        return false;
    }
    return true;
}

int RunTasks(CommandContext& context, const std::vector<std::string>& names) {
    json list = json::array();
    int result = 0;
    for (const std::string& name : names) {
        const int16_t task = rt_find_task(context.session.id, name.c_str());
        json entry = {{"task", name}, {"running", task >= 0}};
        if (task >= 0) {
            TaskInfo info{};
            entry["id"] = task;
            if (rt_get_task_info(task, &info) >= 0) {
                entry["status_tag"] = FormatTagRef(info.status_tag);
                entry["message_tag"] = FormatTagRef(info.message_tag);
                entry["status"] = TagText(context, info.status_tag);
                entry["message"] = TagText(context, info.message_tag);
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
        const std::string status = entry.value("status", std::string());
        const std::string message = entry.value("message", std::string());
        std::printf("%-16s %5d %-7s %s\n", entry["task"].get<std::string>().c_str(),
                    entry["id"].get<int>(), status.empty() ? "-" : status.c_str(), message.c_str());
    }
    return result;
}

int RunVars(CommandContext& context, const std::vector<std::string>& names) {
    json object = json::object();
    for (const std::string& name : names) {
        char buffer[256] = {};
        if (rt_get_env(name.c_str(), buffer, sizeof buffer)) object[name] = std::string(buffer);
    }
    if (context.json) {
        std::cout << DumpJson(object) << "\n";
    } else {
        for (const auto& [name, value] : object.items())
            std::cout << name << " = " << value.get<std::string>() << "\n";
    }
    return 0;
}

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

int RunWrite(CommandContext& context, const std::string& text,
             const std::vector<std::string>& texts, bool forced) {
    std::vector<TagRef> first;
    if (!ResolveAll(context, {text}, first)) return 1;
    const TagRef tag = first[0];
    if (tag.index + texts.size() - 1 > 0xFFFF) {
        PrintError("the values run past tag index 65535");
        return 1;
    }
    const TagRef last{tag.type, static_cast<uint16_t>(tag.index + texts.size() - 1)};
    if (!ValidTag(last)) {
        PrintError(std::to_string(texts.size()) + " values from " + TagLabel(context, tag) +
                   " run past the last " + TagTypeName(tag.type) + " tag");
        return 1;
    }
    std::vector<TagValue> values(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string error;
        if (!ParseTagValue(tag.type, texts[i], values[i], error)) {
            PrintError("value " + std::to_string(i + 1) + " for " + TagTypeName(tag.type) +
                       " tag: " + error);
            return 1;
        }
    }
    const int error = WriteTagValues(context.session.id, tag, values, forced);
    if (error != 0) {
        PrintError(std::string(forced ? "force " : "write ") + TagLabel(context, tag) + ": " +
                   KernelErrorText(error));
        return 1;
    }
    if (context.json)
        std::cout << DumpJson({{"tag", FormatTagRef(tag)}, {"written", values.size()}}) << "\n";
    return 0;
}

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
    std::thread([signals, id, own_name] {
        int signal_number = 0;
        sigwait(&signals, &signal_number);
        if (rt_request_stop(id, own_name.c_str()) != 0) _exit(130);
    }).detach();

    const auto size = static_cast<uint32_t>(tags.size());
    if (rt_set_change(id, tags.data(), static_cast<int>(size)) != 0) {
        PrintError("watch: " + KernelErrorText(rt_errno(id)));
        return 1;
    }
    long printed = 0;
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
            if (error == KX_ESTOP) return 0;
            PrintError("watch: " + KernelErrorText(error));
            return 1;
        }
        if (position >= size) continue;
        print(position, area);
        // Take the other changes of this wake-up in array order, so a tag
        // that changes all the time cannot hide the ones after it.
        uint32_t next = position + 1;
        while ((count <= 0 || printed < count) && next < size) {
            uint32_t found = next;
            if (rt_change_read(id, tags.data(), size, &found, area) != 0 || found >= size) break;
            print(found, area);
            next = found + 1;
        }
        if (count > 0 && printed >= count) return 0;
    }
}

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

int RunStop(CommandContext& context, const std::string& task, double wait_seconds) {
    if (rt_request_stop(context.session.id, task.c_str()) != 0) {
        const int error = rt_errno(context.session.id);
        PrintError("stop " + task + ": " +
                   (error == KX_ENOTASK ? std::string("no task of that name is running")
                                        : KernelErrorText(error)));
        return 1;
    }
    bool ended = wait_seconds <= 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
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
