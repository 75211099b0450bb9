// catalogue_fuzz.cpp - catalogue files of any bytes: parsed by the line rules
// into the key tree, every text then formatted as a format string with a few
// arguments of each kind. Nothing may read or write out of bounds; every key
// of the file answers the text of its last line (keys compare without regard
// to ASCII case); the first line, taken as a root list and as a catalogue
// name, gives names within their room.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "frame/catalogue.h"
#include "frame/messages.h"

namespace {

[[noreturn]] void Broken(const char* what, const char* key) {
    std::fprintf(stderr, "catalogue_fuzz: %s (key \"%s\")\n", what, key);
    std::abort();
}

std::string Folded(const char* key) {
    std::string k(key);
    for (char& c : k)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace duoplot;
    CatalogueClear();
    std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (f == nullptr) return 0;
    ReadCatalogueFile(f);
    std::rewind(f);
    char line[CATALOGUE_LINE_MAX + 1];
    char key[CATALOGUE_LINE_MAX + 1];
    char text[CATALOGUE_LINE_MAX + 1];
    const FormatArg args[] = {FormatArg(401), FormatArg("NAME"), FormatArg(1.5), FormatArg(7u),
                              FormatArg(std::string_view("0123456789abcdef", 16))};
    char out[800];
    std::map<std::string, std::string> last;  // folded key -> text of its last line
    bool first = true;
    while (ReadCatalogueLine(f, line)) {
        if (std::strlen(line) > CATALOGUE_LINE_MAX) Broken("line beyond its room", "");
        if (first) {
            first = false;
            for (const std::string& root : SplitRootList(line))
                if (root.size() > CATALOGUE_LINE_MAX) Broken("root entry longer than its list", root.c_str());
            if (CatalogueRelativeName("en", line).size() > CATALOGUE_NAME_MAX) Broken("catalogue name beyond its room", line);
        }
        if (!ParseCatalogueLine(line, key, text)) continue;
        last[Folded(key)] = text;
        const char* found = LookupMessage(key);
        for (std::size_t n = 0; n <= sizeof args / sizeof args[0]; ++n)
            FormatChecked(out, sizeof out, found, args, n);
        FormatChecked(out, 8, found, args, 5);  // a buffer far shorter than the text
    }
    std::fclose(f);
    for (const auto& [folded, expected] : last) {
        const char* found = LookupMessage(folded.c_str());
        if (found == nullptr || expected != found) Broken("a key does not answer its last text", folded.c_str());
    }
    CatalogueClear();
    return 0;
}
