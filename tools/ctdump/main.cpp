// ctdump - prints a CT file, either layout, as the TOML chart configuration
// that ctbuild reads.
//
//   ctdump FILE.ct [--global | --task] [--platform FILE|DIR]
//
// A file named global.ct is read as a domain's global table unless --task
// is given. With --platform the names of its [names] follow each tag as a
// comment. Exit 0 on success, 1 with a message naming the file otherwise.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "ct_dump.h"
#include "platform/platform_file.h"
#include "tag_names.h"
#include "duoplot_version.h"

int main(int argc, char** argv) {
    CLI::App app{
        "Prints a CT file (0x0200 or 0x0300 layout) as the TOML chart configuration\n"
        "that ctbuild compiles; unknown tables are printed as hex."};
    std::string path;
    bool as_global = false;
    bool as_task = false;
    app.add_option("FILE", path, "the CT file")->required();
    auto* global_flag = app.add_flag("--global", as_global, "read it as a domain's global table");
    app.add_flag("--task", as_task, "read it as the chart server's file")->excludes(global_flag);
    std::string platform;
    app.add_option("--platform", platform,
                   "platform folder or file: the names of its [names] beside each tag");
    app.set_version_flag("--version", std::string("ctdump ") + DUOPLOT_VERSION_TEXT);
    CLI11_PARSE(app, argc, argv);

    ctdump::TagNames names;
    if (!platform.empty()) {
        if (std::filesystem::is_directory(platform))
            platform = (std::filesystem::path(platform) / "platform.toml").string();
        kx::PlatformFile file;
        std::string error;
        if (!kx::ReadPlatformFile(platform, &file, &error)) {
            std::cerr << "ctdump: " << error << "\n";
            return 1;
        }
        for (const kx::PlatformName& n : file.names) {
            std::string& listed = names[{n.tag.type, n.tag.index}];
            listed += (listed.empty() ? "" : ", ") + n.name;
        }
    }

    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "ctdump: " << path << ": cannot read\n";
        return 1;
    }
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (in.bad()) {
        std::cerr << "ctdump: " << path << ": read failed\n";
        return 1;
    }
    std::string base = std::filesystem::path(path).filename().string();
    std::transform(base.begin(), base.end(), base.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool global = as_global || (!as_task && base == "global.ct");

    std::string text;
    std::string error =
        ctdump::DumpCtImage(image, std::filesystem::path(path).filename().string(), global, text);
    if (!error.empty()) {
        std::cerr << "ctdump: " << path << ": " << error << "\n";
        return 1;
    }
    std::cout << (names.empty() ? text : ctdump::AnnotateTagNames(text, names));
    return std::cout.good() ? 0 : 1;
}
