// ctbuild - compiles a chart configuration (TOML) into duoplot.ct and, when
// it has a [global] section, global.ct, both in the 0x0300 layout.
//
//   ctbuild CONFIG.toml OUTDIR [--platform platform.toml]
//
// Exit 0 on success; 1 with "FILE:LINE: FIELD: reason" on standard error
// when the configuration is wrong (nothing is written then), or when a file
// cannot be written.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "ct_config.h"
#include "ct_writer.h"

namespace {

bool ReadText(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return !in.bad();
}

// Writes BYTES beside PATH and renames it into place, so a reader never sees
// a half-written file.
std::string WriteInPlace(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    const std::filesystem::path temporary = path.string() + ".tmp";
    std::string error = ctwriter::WriteBytesFile(temporary.string(), bytes);
    if (!error.empty()) return error;
    std::error_code code;
    std::filesystem::rename(temporary, path, code);
    if (code) {
        std::filesystem::remove(temporary, code);
        return path.string() + ": cannot write: " + code.message();
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Compiles a chart configuration (TOML) into the chart server's CT files:\n"
        "OUTDIR/duoplot.ct and, with a [global] section, OUTDIR/global.ct."};
    std::string config_path;
    std::string out_dir;
    std::string platform_path;
    app.add_option("CONFIG", config_path, "chart configuration (TOML)")->required();
    app.add_option("OUTDIR", out_dir, "directory for duoplot.ct and global.ct")->required();
    app.add_option("--platform", platform_path,
                   "platform file: tag names of [names], tag counts of [tags]");
    CLI11_PARSE(app, argc, argv);

    ctconfig::PlatformTags platform;
    std::string error;
    if (!platform_path.empty() && !ctconfig::LoadPlatformTags(platform_path, platform, error)) {
        std::cerr << "ctbuild: " << error << "\n";
        return 1;
    }
    std::string text;
    if (!ReadText(config_path, text)) {
        std::cerr << "ctbuild: " << config_path << ": cannot read\n";
        return 1;
    }
    ctconfig::CompiledConfig config;
    if (!ctconfig::CompileConfig(text, config_path, platform_path.empty() ? nullptr : &platform,
                                 config, error)) {
        std::cerr << "ctbuild: " << error << "\n";
        return 1;
    }
    for (const std::string& warning : config.warnings)
        std::cerr << "ctbuild: " << config_path << ": warning: " << warning << "\n";
    if (!config.has_task && !config.has_global) {
        std::cerr << "ctbuild: " << config_path << ": no tables to write\n";
        return 1;
    }

    struct Output {
        const char* name;
        const std::vector<ctwriter::CtTable>* tables;
        std::vector<uint8_t> image;
    };
    std::vector<Output> outputs;
    if (config.has_task) outputs.push_back({"duoplot.ct", &config.task_tables, {}});
    if (config.has_global) outputs.push_back({"global.ct", &config.global_tables, {}});
    for (Output& output : outputs) {
        error = ctwriter::BuildCtImage(*output.tables, ctwriter::CT_LAYOUT_WIDE, output.image);
        if (!error.empty()) {
            std::cerr << "ctbuild: " << config_path << ": " << output.name << ": " << error << "\n";
            return 1;
        }
    }
    std::error_code code;
    std::filesystem::create_directories(out_dir, code);
    if (code) {
        std::cerr << "ctbuild: " << out_dir << ": cannot create: " << code.message() << "\n";
        return 1;
    }
    for (const Output& output : outputs) {
        const std::filesystem::path path = std::filesystem::path(out_dir) / output.name;
        error = WriteInPlace(path, output.image);
        if (!error.empty()) {
            std::cerr << "ctbuild: " << error << "\n";
            return 1;
        }
        std::cout << path.string() << ": " << output.tables->size() << " tables, "
                  << output.image.size() << " bytes\n";
    }
    return 0;
}
