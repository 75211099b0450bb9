// Fuzz target: the configuration compiler and the dumper, checked against
// each other.
//
// Input byte 0 even: the rest is a TOML configuration. When it compiles,
// its files are laid out, dumped and compiled again: the bytes must match.
// Byte 0 odd: the rest is a CT image. When it dumps, is in the writer's
// 0x0300 layout and compiles again, the rebuilt image must equal it.
// Checks: no crash, no undefined behaviour, the round trips hold.
// fuzz-link: ctconfig ctdumper
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "ct_checks.h"
#include "ct_config.h"
#include "view_file.h"
#include "ct_dump.h"
#include "ct_writer.h"

namespace {

// Dumps IMAGE, compiles the text and returns the tables' image again.
bool Again(const std::vector<uint8_t>& image, bool global, std::vector<uint8_t>& rebuilt,
           bool& canonical) {
    std::string text;
    if (!ctdump::DumpCtImage(image, "f.ct", global, text).empty()) return false;
    canonical = text.find("# note") == std::string::npos;
    ctconfig::CompiledConfig config;
    std::string error;
    if (!ctconfig::CompileConfig(text, "dump.toml", nullptr, config, error)) {
        // Whatever ctdump prints, ctbuild reads.
        std::abort();
    }
    return ctwriter::BuildCtImage(global ? config.global_tables : config.task_tables,
                                  ctwriter::CT_LAYOUT_WIDE, rebuilt)
        .empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    if ((data[0] & 1) == 0) {
        const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
        ctconfig::CompiledConfig config;
        std::string error;
        if (!ctconfig::CompileConfig(text, "fuzz.toml", nullptr, config, error)) return 0;
        // The checks and the side file take whatever compiles.
        for (const ctconfig::Diagnostic& d : ctconfig::CheckConfig(config, nullptr))
            if (ctconfig::FormatDiagnostic("fuzz.toml", d).rfind("fuzz.toml:", 0) != 0) std::abort();
        (void)ctconfig::SettingValueLines(config, nullptr);
        (void)ctconfig::ViewFileText(config);
        for (bool global : {false, true}) {
            std::vector<uint8_t> image;
            if (!ctwriter::BuildCtImage(global ? config.global_tables : config.task_tables,
                                        ctwriter::CT_LAYOUT_WIDE, image)
                     .empty())
                continue;
            std::vector<uint8_t> rebuilt;
            bool canonical = false;
            if (!Again(image, global, rebuilt, canonical) || !canonical || rebuilt != image)
                std::abort();
        }
        return 0;
    }
    const std::vector<uint8_t> image(data + 1, data + size);
    for (bool global : {false, true}) {
        std::vector<uint8_t> rebuilt;
        bool canonical = false;
        if (!Again(image, global, rebuilt, canonical)) continue;
        const bool wide = image.size() >= 4 && image[2] == 0x00 && image[3] == 0x03;
        if (canonical && wide && rebuilt != image) std::abort();
    }
    return 0;
}
