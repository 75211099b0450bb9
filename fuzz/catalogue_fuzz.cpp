// catalogue_fuzz.cpp - catalogue files of any bytes: parsed by the line rules
// into the key tree, every text then formatted as a format string with a few
// arguments of each kind. Nothing may read or write out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "frame/catalogue.h"
#include "frame/messages.h"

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
    while (ReadCatalogueLine(f, line)) {
        if (!ParseCatalogueLine(line, key, text)) continue;
        const char* found = LookupMessage(key);
        for (std::size_t n = 0; n <= sizeof args / sizeof args[0]; ++n)
            FormatChecked(out, sizeof out, found, args, n);
        FormatChecked(out, 8, found, args, 5);  // a buffer far shorter than the text
    }
    std::fclose(f);
    CatalogueClear();
    return 0;
}
