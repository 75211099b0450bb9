// Every key that the task's code raises has a catalogue text, and each text
// takes exactly the arguments that its key is raised with.
//
// The task's sources are scanned at test time for PrintMessage, DebugPrint
// and the loader's Fatal calls with a literal key, so code added later is
// covered too. KEY_ARGUMENTS lists the arguments of each known key (i any
// integer, f a 64-bit float, s a text); a known key must be raised with one
// of its argument lists, and its catalogue text must format with each of
// them without a marker and use every argument; it must be raised with its
// task status (keyed messages) or trace level ("DBG_" keys, through
// DebugPrint only). A key that is not listed needs a text whose number of
// conversions equals its argument count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include "std_regex.h"  // before any other inclusion of <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frame/catalogue.h"
#include "frame/messages.h"
#include "frame/os_layer.h"

namespace duoplot {
namespace {

namespace fs = std::filesystem;

struct KeyArguments {
    const char* key;
    std::vector<std::string> lists;  // every argument list the key is raised with
    int raised;                      // task status of a keyed message, or level of a "DBG_" trace
};

const KeyArguments KEY_ARGUMENTS[] = {
    // Task states and start-up
    {"START", {""}, 3},
    {"RUN", {""}, 1},
    {"CLOSE", {""}, 1},
    {"STOP", {""}, 0},
    {"DBG_CTLOAD", {""}, 1},
    {"DBG_OPTION", {"s"}, 1},
    {"DBG_OPTIONX", {"si"}, 1},
    // Configuration (fatal)
    {"NOCT", {"s"}, 0},
    {"NOTRIGGERS", {""}, 0},
    {"CTINDEX", {""}, 0},
    // CTRECORD: table type and record number, or none for plot and limit records.
    {"CTRECORD", {"ii", ""}, 0},
    {"CTHEADER", {""}, 0},
    {"CTTRIGGER", {"is"}, 0},
    {"MBX_ERROR", {"s"}, 0},
    {"MBX_MANY", {""}, 0},
    {"DPINIT", {"i"}, 0},
    {"NOMEMORY", {""}, 0},
    {"NOPLOT", {"s"}, 0},
    {"NOGRAPH", {"s"}, 0},
    {"DIFF_MBX", {"s"}, 0},
    {"CHDIVTYPE", {"s"}, 0},
    {"CHDIVVALUE", {"s"}, 0},
    {"CHPLOTS", {"si"}, 0},
    // Errors while running
    {"KXCHANGEWAIT", {"i"}, 2},
    {"KXREAD", {"i"}, 2},
    {"KXWRITE", {"i"}, 2},
    {"MBX_ACTIVE", {"iss"}, 2},
    {"MBX_INACTIVE", {"iss"}, 2},
    {"MBX_SHORT", {"ii"}, 2},
    {"DPPAN", {"is"}, 2},
    {"DPZOOM", {"is"}, 2},
    {"DPUNKNOWN", {"sss"}, 2},
    {"DPREAD", {"is"}, 2},
    {"DPWRITE", {"is"}, 2},
    {"DPVALUE", {"is"}, 2},
    {"DPRETRIEVE", {"is"}, 2},
    {"DPCLEAR", {"is"}, 2},
    {"DPDRAW", {"is"}, 2},
    {"DPLEGEND", {"is"}, 2},
    // Traces
    {"DBG_MBX", {"is"}, 2},
    {"DBG_CLEAR", {"s"}, 2},
    {"DBG_YZOOM", {"fs"}, 2},
    {"DBG_YPAN", {"fs"}, 2},
    {"DBG_DRAW", {"s"}, 2},
    {"DBG_ACTIVE", {"ss"}, 3},
    {"DBG_RESET", {"ss"}, 3},
    {"DBG_MODE", {"ss"}, 3},
    {"DBG_PAN", {"is"}, 3},
    {"DBG_ZOOM", {"is"}, 3},
    {"DBG_DPLIMIT", {"fss"}, 4},
    {"DBG_DPCOLOR", {"iss"}, 4},
    {"DBG_INTPOL", {"iss"}, 4},
    {"DBG_DPPEN", {"iss"}, 4},
    {"DBG_MARKER", {"iss"}, 4},
    {"DBG_VISIBLE", {"iss"}, 4},
    {"DBG_READ", {"s"}, 4},
    {"DBG_WRITE", {"s"}, 4},
    {"DBG_SET", {"s"}, 4},
    {"DBG_RETRIEVE", {"s"}, 4},
    {"DBG_YRESET", {"s"}, 4},
};

const KeyArguments* Known(const std::string& key) {
    for (const KeyArguments& k : KEY_ARGUMENTS)
        if (key == k.key) return &k;
    return nullptr;
}

// Calls that raise a key: name, position of the key, position of the status
// or level (none: status 0), position of the first message argument.
constexpr std::size_t NO_POSITION = ~std::size_t{0};
struct Raiser {
    const char* name;
    std::size_t key_at;
    std::size_t raised_at;
    std::size_t args_at;
    bool trace;  // a DebugPrint trace rather than a keyed message
};
constexpr Raiser RAISERS[] = {{"PrintMessage", 1, 2, 3, false},
                              {"DebugPrint", 1, 2, 3, true},
                              {"Fatal", 1, NO_POSITION, 2, false}};

struct CallSite {
    std::string where;
    std::string key;
    bool trace = false;
    std::string raised;             // the status or level, as written ("0" for Fatal)
    std::vector<std::string> args;  // the message arguments, as written
};

// SOURCE with comments, string and character literal contents kept intact
// but comments blanked, so that commented-out calls are not counted.
std::string StripComments(const std::string& s) {
    std::string out = s;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '"' || s[i] == '\'') {
            const char q = s[i];
            for (++i; i < s.size() && s[i] != q; ++i)
                if (s[i] == '\\') ++i;
        } else if (s.compare(i, 2, "//") == 0) {
            while (i < s.size() && s[i] != '\n') out[i++] = ' ';
        } else if (s.compare(i, 2, "/*") == 0) {
            const std::size_t end = s.find("*/", i + 2);
            const std::size_t stop = end == std::string::npos ? s.size() : end + 2;
            for (; i < stop; ++i)
                if (out[i] != '\n') out[i] = ' ';
            --i;
        }
    }
    return out;
}

// The top-level arguments of the call whose '(' is at OPEN; nullopt when unbalanced.
std::optional<std::vector<std::string>> SplitArguments(const std::string& s, std::size_t open) {
    std::vector<std::string> args;
    std::string current;
    int depth = 0;
    for (std::size_t i = open + 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"' || c == '\'') {
            const std::size_t start = i;
            for (++i; i < s.size() && s[i] != c; ++i)
                if (s[i] == '\\') ++i;
            current += s.substr(start, i - start + 1);
            continue;
        }
        if (c == '(' || c == '[' || c == '{' || (c == '<' && depth > 0)) ++depth;
        if (c == ')' || c == ']' || c == '}' || (c == '>' && depth > 0 && s[i - 1] != '-')) {
            if (depth == 0 && c == ')') {
                if (!current.empty() || !args.empty()) args.push_back(current);
                return args;
            }
            --depth;
        }
        if (c == ',' && depth == 0) {
            args.push_back(current);
            current.clear();
            continue;
        }
        current += c;
    }
    return std::nullopt;
}

std::string Trim(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t\n");
    const std::size_t e = s.find_last_not_of(" \t\n");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::vector<CallSite> ScanSources() {
    std::vector<CallSite> sites;
    const fs::path root = fs::path(DUOPLOT_SOURCE_DIR) / "src" / "duoplot";
    const std::regex key_literal("\"([A-Z][A-Z0-9_]*)\"");
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".h") continue;
        std::ifstream in(entry.path());
        std::stringstream buffer;
        buffer << in.rdbuf();
        const std::string text = StripComments(buffer.str());
        for (const Raiser& r : RAISERS) {
            const std::regex call(std::string("\\b") + r.name + "\\s*\\(");
            for (auto it = std::sregex_iterator(text.begin(), text.end(), call);
                 it != std::sregex_iterator(); ++it) {
                const std::size_t open =
                    static_cast<std::size_t>(it->position() + it->length() - 1);
                const auto args = SplitArguments(text, open);
                if (!args || args->size() <= r.key_at) continue;
                const std::string key_arg = (*args)[r.key_at];
                // A conditional key ("DPPAN" or "DPZOOM") raises each of its literals.
                for (auto k = std::sregex_iterator(key_arg.begin(), key_arg.end(), key_literal);
                     k != std::sregex_iterator(); ++k) {
                    CallSite site;
                    const std::size_t line =
                        1 + std::count(text.begin(), text.begin() + it->position(), '\n');
                    site.where = entry.path().filename().string() + ":" + std::to_string(line);
                    site.key = (*k)[1];
                    site.trace = r.trace;
                    site.raised = r.raised_at == NO_POSITION ? "0" : Trim((*args)[r.raised_at]);
                    for (std::size_t a = r.args_at; a < args->size(); ++a)
                        site.args.push_back(Trim((*args)[a]));
                    sites.push_back(site);
                }
            }
        }
    }
    return sites;
}

// The kind an argument expression plainly has, or 0 when it cannot be told.
char EvidentKind(const std::string& expr) {
    if (!expr.empty() && expr[0] == '"') return 's';
    for (const char* text_helper : {"NameText(", "ClientIdText(", "ClientText(", "ChartName("})
        if (expr.find(text_helper) != std::string::npos) return 's';
    if (expr.find("SHOWN_CODE_OFFSET") != std::string::npos) return 'i';
    return 0;
}

// The value of a status or level as written: a STATUS_ constant or a
// number; -1 when it cannot be told.
int RaisedValue(const std::string& expr) {
    static const std::map<std::string, int> names = {{"STATUS_STOPPED", STATUS_STOPPED},
                                                     {"STATUS_RUNNING", STATUS_RUNNING},
                                                     {"STATUS_ERROR", STATUS_ERROR},
                                                     {"STATUS_STARTING", STATUS_STARTING}};
    const auto found = names.find(expr);
    if (found != names.end()) return found->second;
    if (!expr.empty() && expr.find_first_not_of("0123456789") == std::string::npos)
        return std::stoi(expr);
    return -1;
}

// Conversions of a format, "%%" apart, each '*' counting as one more.
std::size_t CountConversions(const char* format) {
    std::size_t n = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') continue;
        if (p[1] == '%') {
            ++p;
            continue;
        }
        ++n;
        for (++p;
             *p != '\0' && std::string("-+ #0123456789.*hljztLq").find(*p) != std::string::npos;
             ++p)
            if (*p == '*') ++n;
        if (*p == '\0') break;
    }
    return n;
}

std::string FormatWith(const char* text, const std::string& kinds) {
    std::vector<FormatArg> args;
    for (char k : kinds)
        args.push_back(k == 'i' ? FormatArg(401) : k == 'f' ? FormatArg(1.5) : FormatArg("NAME"));
    char out[2048];
    FormatChecked(out, sizeof out, text, args.data(), args.size());
    return out;
}

bool HasMarker(const std::string& s) {
    return s.find(FORMAT_MARK_MISSING) != std::string::npos ||
           s.find(FORMAT_MARK_BAD) != std::string::npos;
}

class MessageKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* old = std::getenv("KXPATH");
        if (old) saved_ = old;
        setenv("KXPATH", DUOPLOT_SOURCE_DIR, 1);
        ASSERT_GT(LoadMessageCatalogues("DUOPLOT"), 0)
            << "msg/en catalogues under " << DUOPLOT_SOURCE_DIR;
    }
    void TearDown() override {
        if (saved_)
            setenv("KXPATH", saved_->c_str(), 1);
        else
            unsetenv("KXPATH");
        CatalogueClear();
        OsRestoreDefaults();
    }
    std::optional<std::string> saved_;
};

TEST_F(MessageKeys, EveryRaisedKeyHasAMatchingText) {
    const std::vector<CallSite> sites = ScanSources();
    ASSERT_FALSE(sites.empty());
    std::set<std::string> raised;
    for (const CallSite& site : sites) {
        SCOPED_TRACE(site.where + " " + site.key);
        raised.insert(site.key);
        const char* text = LookupMessage(site.key.c_str());
        EXPECT_NE(std::string(text), site.key) << "no catalogue text";
        const bool trace_key = site.key.rfind("DBG_", 0) == 0;
        EXPECT_EQ(site.trace, trace_key) << "traces go through DebugPrint, all else is keyed";
        const KeyArguments* known = Known(site.key);
        if (known == nullptr) {
            EXPECT_EQ(CountConversions(text), site.args.size()) << "text: " << text;
            continue;
        }
        const int raised = RaisedValue(site.raised);
        if (raised >= 0) {
            EXPECT_EQ(raised, known->raised) << (site.trace ? "level " : "status ") << site.raised;
        }
        bool count_fits = false;
        for (const std::string& list : known->lists) {
            if (list.size() != site.args.size()) continue;
            count_fits = true;
            for (std::size_t a = 0; a < list.size(); ++a) {
                const char kind = EvidentKind(site.args[a]);
                if (kind != 0) {
                    EXPECT_EQ(kind, list[a]) << "argument " << site.args[a];
                }
            }
        }
        EXPECT_TRUE(count_fits) << site.args.size() << " arguments";
    }
    // The frame's own start-up keys are raised through TaskMain and TaskOption.
    for (const char* key :
         {"START", "RUN", "CLOSE", "STOP", "DBG_CTLOAD", "DBG_OPTION", "DBG_OPTIONX"})
        EXPECT_TRUE(raised.count(key)) << key;
}

TEST_F(MessageKeys, TextsTakeTheirArguments) {
    for (const KeyArguments& k : KEY_ARGUMENTS) {
        SCOPED_TRACE(k.key);
        const char* text = LookupMessage(k.key);
        if (std::string(text) == k.key) {
            ADD_FAILURE() << "no catalogue text";
            continue;
        }
        for (const std::string& list : k.lists) {
            const std::string shown = FormatWith(text, list);
            EXPECT_FALSE(HasMarker(shown)) << shown;
            if (k.lists.size() == 1) {
                EXPECT_EQ(CountConversions(text), list.size()) << text;
            }
        }
        EXPECT_LT(std::string(text).size(), 160u) << "longer than the message tag shows";
    }
}

}  // namespace
}  // namespace duoplot
