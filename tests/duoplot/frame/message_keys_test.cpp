// Every key that the task's code raises has a catalogue text, and each text
// takes exactly the arguments that its key is raised with.
//
// The task's sources are scanned at test time for PrintMessage, DebugPrint
// and the loader's Fatal calls with a literal key, so code added later is
// covered too. KEY_ARGUMENTS lists the arguments of each known key (i any
// integer, f a 64-bit float, s a text); a known key must be raised with one
// of its argument lists, and its catalogue text must format with each of
// them without a marker and use every argument. A key that is not listed
// needs a text whose number of conversions equals its argument count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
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
};

const KeyArguments KEY_ARGUMENTS[] = {
    // Task states and start-up
    {"START", {""}},
    {"RUN", {""}},
    {"CLOSE", {""}},
    {"STOP", {""}},
    {"DBG_CTLOAD", {""}},
    {"DBG_OPTION", {"s"}},
    {"DBG_OPTIONX", {"si"}},
    // Configuration (fatal)
    {"NOCT", {"s"}},
    {"NOTRIGGERS", {""}},
    {"CTINDEX", {""}},
    {"CTRECORD", {"ii", ""}},  // table type and record number, or none for plot and limit records
    {"CTHEADER", {""}},
    {"CTTRIGGER", {"is"}},
    {"MBX_ERROR", {"s"}},
    {"MBX_MANY", {""}},
    {"DPINIT", {"i"}},
    {"NOMEMORY", {""}},
    {"NOPLOT", {"s"}},
    {"NOGRAPH", {"s"}},
    {"DIFF_MBX", {"s"}},
    {"CHDIVTYPE", {"s"}},
    {"CHDIVVALUE", {"s"}},
    {"CHPLOTS", {"si"}},
    // Errors while running
    {"KXCHANGEWAIT", {"i"}},
    {"KXREAD", {"i"}},
    {"KXWRITE", {"i"}},
    {"MBX_ACTIVE", {"iss"}},
    {"MBX_INACTIVE", {"iss"}},
    {"MBX_SHORT", {"ii"}},
    {"DPPAN", {"is"}},
    {"DPZOOM", {"is"}},
    {"DPUNKNOWN", {"sss"}},
    {"DPREAD", {"is"}},
    {"DPWRITE", {"is"}},
    {"DPVALUE", {"is"}},
    {"DPRETRIEVE", {"is"}},
    {"DPCLEAR", {"is"}},
    {"DPDRAW", {"is"}},
    {"DPLEGEND", {"is"}},
    // Traces
    {"DBG_MBX", {"is"}},
    {"DBG_CLEAR", {"s"}},
    {"DBG_YZOOM", {"fs"}},
    {"DBG_YPAN", {"fs"}},
    {"DBG_DRAW", {"s"}},
    {"DBG_ACTIVE", {"ss"}},
    {"DBG_RESET", {"ss"}},
    {"DBG_MODE", {"ss"}},
    {"DBG_PAN", {"is"}},
    {"DBG_ZOOM", {"is"}},
    {"DBG_DPLIMIT", {"fss"}},
    {"DBG_DPCOLOR", {"iss"}},
    {"DBG_INTPOL", {"iss"}},
    {"DBG_DPPEN", {"iss"}},
    {"DBG_MARKER", {"iss"}},
    {"DBG_VISIBLE", {"iss"}},
    {"DBG_READ", {"s"}},
    {"DBG_WRITE", {"s"}},
    {"DBG_SET", {"s"}},
    {"DBG_RETRIEVE", {"s"}},
    {"DBG_YRESET", {"s"}},
};

const KeyArguments* Known(const std::string& key) {
    for (const KeyArguments& k : KEY_ARGUMENTS)
        if (key == k.key) return &k;
    return nullptr;
}

// Calls that raise a key: name, position of the key, position of the first message argument.
struct Raiser {
    const char* name;
    std::size_t key_at;
    std::size_t args_at;
};
constexpr Raiser RAISERS[] = {{"PrintMessage", 1, 3}, {"DebugPrint", 1, 3}, {"Fatal", 1, 2}};

struct CallSite {
    std::string where;
    std::string key;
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
        const KeyArguments* known = Known(site.key);
        if (known == nullptr) {
            EXPECT_EQ(CountConversions(text), site.args.size()) << "text: " << text;
            continue;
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
