// platform_setup.cpp - reading the tools' part of a platform file.
#include "platform_setup.h"

#include <algorithm>
#include <cctype>
#include <set>
#include "toml_include.h"  // toml++ with its Unicode fault mended

#include "platform/platform_file.h"
#include "tag_text.h"

namespace kxtools {
namespace {

// Turns a platform file into a PlatformSetup, stopping at the first fault with a message in ERROR.
// LoadPlatformSetup reads the file twice: the daemon's reader gives the variables, tag names,
// tasks and tag counts, then a TOML parse gives the process entries, which ReadProcess checks one
// by one. Later passes settle what needs both halves: wait tags, restart policy and the list of
// task names. ResolveTagText and NameOfTag search the names of a loaded setup, and the loader
// itself uses the first of them.
std::string Where(const std::string& path, const toml::source_region& region) {
    return path + ":" + std::to_string(region.begin.line) + ": ";
}

// The result is false in every case, so a check can set the message and leave in one return
// statement. The line comes from NODE, so pass the innermost node at fault.
bool Fail(std::string& error, const std::string& path, const toml::node& node,
          const std::string& message) {
    error = Where(path, node.source()) + message;
    return false;
}

// Appends to OUT and stops at the first value that is not a string, so pairs before it stay in
// OUT. toml++ keeps a table sorted by key, so the pairs come in key order, not file order.
bool ReadStringTable(const std::string& path, const toml::table& table, const std::string& what,
                     std::vector<std::pair<std::string, std::string>>& out, std::string& error) {
    for (const auto& [key, value] : table) {
        const auto* text = value.as_string();
        if (!text) {
            return Fail(error, path, value,
                        what + " \"" + std::string(key.str()) + "\" must be a string");
        }
        out.emplace_back(std::string(key.str()), text->get());
    }
    return true;
}

// With no slash the whole text is the name; "/opt/kx/kxgraph" gives "kxgraph".
std::string BaseName(const std::string& program) {
    const auto slash = program.find_last_of('/');
    return slash == std::string::npos ? program : program.substr(slash + 1);
}

// The loop checks and stores the keys that are present; the defaults follow after it, since they
// depend on which keys were given. Lists are appended to, so SPEC must come in fresh. restart,
// required and wait_tags stay unset here because they need the daemon's sections.
bool ReadProcess(const std::string& path, const toml::table& entry, ProcessSpec& spec,
                 std::string& error) {
    spec.line = static_cast<int>(entry.source().begin.line);
    // Tells an explicit graphics = false from a missing key; only the missing key gets the default
    // by program name.
    bool graphics_given = false;
    for (const auto& [key, value] : entry) {
        const std::string name(key.str());
        if (name == "program" || name == "name" || name == "task") {
            const auto* text = value.as_string();
            if (!text || text->get().empty()) {
                return Fail(error, path, value,
                            "process key \"" + name + "\" must be a non-empty string");
            }
            (name == "program" ? spec.program
             : name == "name"  ? spec.name
                               : spec.task) = text->get();
        } else if (name == "args") {
            const auto* list = value.as_array();
            if (!list)
                return Fail(error, path, value, "process key \"args\" must be an array of strings");
            for (const auto& arg : *list) {
                const auto* text = arg.as_string();
                if (!text) return Fail(error, path, arg, "process argument must be a string");
                spec.args.push_back(text->get());
            }
        } else if (name == "env") {
            const auto* table = value.as_table();
            if (!table)
                return Fail(error, path, value, "process key \"env\" must be a table of strings");
            if (!ReadStringTable(path, *table, "environment variable", spec.env, error))
                return false;
        } else if (name == "wait_tasks" || name == "wait_tags") {
            const auto* list = value.as_array();
            if (!list) return Fail(error, path, value, "process key \"" + name + "\" must be an array of strings");
            for (const auto& item : *list) {
                const auto* text = item.as_string();
                if (!text || text->get().empty())
                    return Fail(error, path, item, "each entry of \"" + name + "\" must be a non-empty string");
                // Only task names have a length limit here; tag texts are checked when
                // LoadPlatformSetup resolves them.
                if (name == "wait_tasks" && text->get().size() > KX_TASK_NAME_CAPACITY)
                    return Fail(error, path, item,
                                "task name \"" + text->get() + "\" is longer than " +
                                    std::to_string(KX_TASK_NAME_CAPACITY) + " characters");
                (name == "wait_tasks" ? spec.wait_tasks : spec.wait_tag_texts).push_back(text->get());
            }
        } else if (name == "graphics") {
            const auto* flag = value.as_boolean();
            if (!flag)
                return Fail(error, path, value, "process key \"graphics\" must be true or false");
            spec.graphics = flag->get();
            graphics_given = true;
        } else {
            // Refusing unknown keys means that a misspelt optional key, such as "arg", is reported
            // and not silently dropped.
            return Fail(error, path, value, "unknown process key \"" + name + "\"");
        }
    }
    if (spec.program.empty()) return Fail(error, path, entry, "process without \"program\"");
    if (spec.name.empty()) spec.name = BaseName(spec.program);
    // The name also names the process's log file.
    const bool plain = std::all_of(spec.name.begin(), spec.name.end(), [](unsigned char c) {
        // The character is taken as unsigned char because isalnum is undefined for negative
        // values, which bytes above 127 would be where char is signed. A slash is not in the set,
        // so a name cannot point the log file into another folder.
        return std::isalnum(c) || c == '.' || c == '_' || c == '-';
    });
    if (!plain || spec.name[0] == '.' || spec.name.size() > 64) {
        return Fail(error, path, entry,
                    "process name \"" + spec.name +
                        "\" must be 1 to 64 letters, digits, '.', '_' or '-', "
                        "not starting with '.' (set \"name\")");
    }
    // For program "/opt/kx/kxgraph" with neither key given, graphics becomes true here and the
    // next line sets task to "GRAPH". That order matters, as the task default reads the flag
    // settled here.
    if (!graphics_given) spec.graphics = BaseName(spec.program) == "kxgraph";
    if (spec.graphics && spec.task.empty()) spec.task = "GRAPH";
    return true;
}

}  // namespace

// SETUP is cleared on entry and may be partly filled when false is returned, so use it only after
// true. The names must be loaded before the wait tags are resolved, and the process entries before
// the policy and task name passes.
bool LoadPlatformSetup(const std::string& path, PlatformSetup& setup, std::string& error) {
    setup = PlatformSetup{};
    setup.path = path;
    // The daemon's sections, checked as the daemon checks them.
    kx::PlatformFile file;
    if (!kx::ReadPlatformFile(path, &file, &error)) return false;
    setup.variables = file.variables;
    for (const kx::PlatformName& name : file.names) setup.names.emplace(name.name, name.tag);
    for (const kx::PlatformTask& task : file.tasks) setup.task_names.push_back(task.name);

    toml::table root;
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error& failure) {
        // This handler must stay ahead of the std::exception one: parse_error derives from that
        // class, and only parse_error carries the line.
        error = Where(path, failure.source()) + std::string(failure.description());
        return false;
    } catch (const std::exception& failure) {
        error = path + ": " + failure.what();
        return false;
    }
    if (const toml::node* node = root.get("processes")) {
        const auto* list = node->as_array();
        if (!list)
            return Fail(error, path, *node, "processes must be an array of tables: [[processes]]");
        // Labels are compared after ReadProcess has set the defaults, so "a/feeder" and "b/feeder"
        // without a name clash as "feeder".
        std::set<std::string> labels;
        bool graphics_seen = false;
        for (const auto& item : *list) {
            const auto* entry = item.as_table();
            if (!entry) return Fail(error, path, item, "each process must be a table");
            ProcessSpec spec;
            if (!ReadProcess(path, *entry, spec, error)) return false;
            if (!labels.insert(spec.name).second) {
                return Fail(error, path, item,
                            "two processes named \"" + spec.name + "\" (set \"name\")");
            }
            if (spec.graphics && graphics_seen) {
                return Fail(error, path, item, "a second graphics process");
            }
            graphics_seen = graphics_seen || spec.graphics;
            setup.processes.push_back(std::move(spec));
        }
    }
    // The tags processes wait for: digital, analog or long, within the counts.
    for (ProcessSpec& spec : setup.processes) {
        for (const std::string& text : spec.wait_tag_texts) {
            TagRef tag{};
            std::string why;
            const std::string where = path + ":" + std::to_string(spec.line) + ": process " + spec.name + ": wait_tags: ";
            if (!ResolveTagText(&setup, text, tag, why)) {
                error = where + why;
                return false;
            }
            // The type is tested first, so counts is read only for these three types. The index
            // must be below the count: with 900 digital tags "0:899" passes and "0:900" is
            // refused.
            if ((tag.type != KX_DIGITAL && tag.type != KX_ANALOG && tag.type != KX_LONG) ||
                tag.index >= file.counts[tag.type]) {
                error = where + "\"" + text + "\" must be a digital, analog or long tag of the [tags] counts";
                return false;
            }
            spec.wait_tags.push_back(tag);
        }
    }
    // A process takes the restart policy of its task's entry.
    for (ProcessSpec& spec : setup.processes) {
        for (const kx::PlatformTask& task : file.tasks) {
            // A process whose task has no entry keeps the ProcessSpec defaults, restart "no" and
            // required true.
            if (task.name != spec.task) continue;
            spec.restart = task.restart;
            spec.required = task.required;
        }
    }
    for (const ProcessSpec& spec : setup.processes) {
        // The search also covers names added in earlier rounds, so two processes with the same
        // task add it once.
        if (!spec.task.empty() && std::find(setup.task_names.begin(), setup.task_names.end(),
                                            spec.task) == setup.task_names.end()) {
            setup.task_names.push_back(spec.task);
        }
    }
    return true;
}

// Names are tried first, so a [names] entry wins over a TYPE:INDEX reading of the same text. A
// null SETUP leaves only the reference form. TAG is untouched on failure.
bool ResolveTagText(const PlatformSetup* setup, const std::string& text, TagRef& tag,
                    std::string& error) {
    if (setup) {
        const auto found = setup->names.find(text);
        if (found != setup->names.end()) {
            tag = found->second;
            return true;
        }
    }
    if (const auto parsed = ParseTagRefText(text)) {
        tag = *parsed;
        return true;
    }
    error = "\"" + text + "\" is neither TYPE:INDEX nor a tag name" +
            (setup ? " of " + setup->path : std::string(" (no platform file given)"));
    return false;
}

// Scans the whole map because it is keyed by name; when several names share a tag, the first in
// sort order is returned.
std::string NameOfTag(const PlatformSetup* setup, TagRef tag) {
    if (!setup) return "";
    for (const auto& [name, ref] : setup->names) {
        if (ref.type == tag.type && ref.index == tag.index) return name;
    }
    return "";
}

}  // namespace kxtools
