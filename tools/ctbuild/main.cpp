// ctbuild - compiles a chart configuration (TOML) into duoplot.ct and, when
// it has a [global] section, global.ct, both in the 0x0300 layout, plus the
// viewer's duoplot.view.json.
//
//   ctbuild CONFIG [OUTDIR] [--platform FILE] [--check] [--unchecked]
//
// CONFIG is a file, or a platform folder holding charts.toml (its
// platform.toml is then the platform file, and OUTDIR defaults to the folder
// the chart server reads: {KXAPP}/{KXDOMAIN}/ct). Every finding is printed
// as "FILE:LINE:COLUMN: error|warning: ... (fix: ...)". Exit 0 on success;
// 1 when the configuration has errors (nothing is written then), or when a
// file cannot be read or written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "ct_checks.h"
#include "ct_config.h"
#include "ct_writer.h"
#include "view_file.h"
#include "duoplot_version.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. An empty file counts as success with empty
// text: inserting nothing marks the failure on content, while the result below looks only at
// whether in itself broke during the read.
bool ReadText(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return !in.bad();
}

// Writes BYTES into a new file beside PATH and renames it into place, so a
// reader never sees a half-written file. The new file is created under a
// name of its own that no file had (PATH, ".tmp" and six random characters),
// so no other file or link is written or followed; it gets the mode a plain
// create gives (0666 less the umask).
std::string WriteInPlace(const fs::path& path, const std::vector<uint8_t>& bytes) {
    // mkostemp needs the six X at the very end and overwrites them in this string, so afterwards
    // temporary holds the real name for the rename or the removal. Keeping the path's own folder
    // also keeps both names on one file system, which rename requires.
    std::string temporary = path.string() + ".tmpXXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return path.string() + ": cannot create a file beside it: " + std::strerror(errno);
    // The mask can only be read by setting it, so it is set to 0 and put back at once by the next
    // call.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    std::string error;
    // mkostemp creates the file as 0600, which would shut out a chart server running as another
    // user. With a umask of 022 this gives 0666 & ~022 = 0644.
    if (::fchmod(fd, 0666 & ~mask) != 0) error = std::strerror(errno);
    // One write may take fewer bytes than asked, so done advances by what was really written until
    // it reaches the size. Empty input skips the loop and gives an empty file.
    for (std::size_t done = 0; error.empty() && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 is treated as an error as well; otherwise the loop would go round forever
        // without advancing. errno says nothing in that case, hence the fixed text.
        if (n <= 0) error = n < 0 ? std::strerror(errno) : "nothing written";
        else done += static_cast<std::size_t>(n);
    }
    // The descriptor is closed on success and failure alike. An error from close, which can report
    // a write that failed late, counts only when there is no earlier one, so the first reason is
    // the one shown.
    if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
    std::error_code code;
    if (error.empty()) {
        // Reached only when every byte was written and the file closed, so up to here a failure
        // leaves the old file at path untouched.
        fs::rename(temporary, path, code);
        if (code) error = code.message();
    }
    if (!error.empty()) {
        // The reason is already held as text in error, so code can be reused here, and a failed
        // removal does not hide it.
        fs::remove(temporary, code);
        return path.string() + ": cannot write: " + error;
    }
    return {};
}

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder the processes of a platform run in: the platform file's.
fs::path PlatformFolder(const std::string& platform_path) {
    fs::path folder = fs::path(platform_path).parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// Where the chart server looks for its files, as it builds the paths from
// KXAPP and KXDOMAIN; relative paths from the platform folder. Empty when a
// variable is missing.
struct ServerPaths {
    std::string kxapp, kxdomain;
    fs::path ct_folder;          // {KXAPP}/{KXDOMAIN}/ct
    fs::path global_lower;       // {KXAPP}/<domain lower-cased>/ct/global.ct, tried first
};

// With KXAPP "app", KXDOMAIN "Plant" and the platform file cfg/platform.toml, ct_folder is
// cfg/app/Plant/ct and global_lower is cfg/app/plant/ct/global.ct. An absolute KXAPP is used as it
// stands.
std::optional<ServerPaths> ChartServerPaths(const ctconfig::PlatformTags& platform) {
    const std::string* app = ctconfig::Variable(platform, "KXAPP");
    const std::string* domain = ctconfig::Variable(platform, "KXDOMAIN");
    if (app == nullptr || domain == nullptr) return std::nullopt;
    ServerPaths paths{*app, *domain, {}, {}};
    fs::path base = fs::path(*app);
    if (base.is_relative()) base = PlatformFolder(platform.path) / base;
    std::string lower = *domain;
    // Only A to Z change; bytes of other letters, such as UTF-8 sequences, stay as they are,
    // whatever the locale.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    paths.ct_folder = base / *domain / "ct";
    paths.global_lower = base / lower / "ct" / "global.ct";
    return paths;
}

void PrintServerPaths(const ctconfig::PlatformTags& platform) {
    std::optional<ServerPaths> paths = ChartServerPaths(platform);
    if (!paths) {
        std::cout << platform.path
                  << ": KXAPP and KXDOMAIN are not both in [variables]: the chart server cannot "
                     "find its files (fix: add them to [variables])\n";
        return;
    }
    // The overload with an error code makes a path that cannot be examined count as missing
    // instead of throwing.
    auto state = [](const fs::path& p) {
        std::error_code code;
        return fs::exists(p, code) ? "exists" : "missing";
    };
    std::cout << "The chart server opens (KXAPP \"" << paths->kxapp << "\", KXDOMAIN \""
              << paths->kxdomain << "\", relative to " << PlatformFolder(platform.path).string()
              << "):\n";
    const fs::path duoplot = paths->ct_folder / "duoplot.ct";
    std::cout << "  " << duoplot.string() << ": " << state(duoplot) << "\n";
    const fs::path global = paths->ct_folder / "global.ct";
    // A domain without capitals gives the same path twice, so it is then listed once.
    if (paths->global_lower != global)
        std::cout << "  " << paths->global_lower.string() << ": " << state(paths->global_lower)
                  << " (tried first)\n";
    std::cout << "  " << global.string() << ": " << state(global) << "\n";
}

// Every line printed is either a TOML entry or a # comment, so the block can be pasted into the
// platform file whole.
void PrintValueLines(const std::vector<ctconfig::ValueLine>& lines, const std::string& platform) {
    if (lines.empty()) return;
    std::cout << "# For [values] of " << (platform.empty() ? "the platform file" : platform)
              << ": the setting tags then start at the configured values.\n";
    for (const ctconfig::ValueLine& line : lines) {
        std::string text = "\"" + std::to_string(line.tag.type) + ":" +
                           std::to_string(line.tag.index) + "\" = " + line.value;
        // Pads short entries so that the comments line up: "1:5" = 2.5 has 11 characters and gets
        // 13 blanks. Longer entries are not cut, since resize runs only below 24.
        if (text.size() < 24) text.resize(24, ' ');
        std::cout << text << " # " << line.comment
                  << (line.replaces ? " (replaces the value given now)" : "") << "\n";
    }
}

}  // namespace

// The order matters: platform, compile, checks and layout all come before the first change on
// disk, so a configuration that is refused leaves the output folder as it was.
int main(int argc, char** argv) {
    CLI::App app{
        "Compiles a chart configuration (TOML) into the chart server's CT files:\n"
        "OUTDIR/duoplot.ct, with a [global] section OUTDIR/global.ct, and the viewer's\n"
        "OUTDIR/duoplot.view.json. CONFIG is a file or a platform folder (charts.toml and\n"
        "platform.toml in it; OUTDIR then defaults to {KXAPP}/{KXDOMAIN}/ct)."};
    app.set_version_flag("--version", std::string("ctbuild ") + DUOPLOT_VERSION_TEXT);
    std::string config_path;
    std::string out_dir;
    std::string platform_path;
    bool check = false;
    bool unchecked = false;
    app.add_option("CONFIG", config_path, "chart configuration (TOML), or a platform folder")
        ->required();
    app.add_option("OUTDIR", out_dir, "directory for the files written");
    app.add_option("--platform", platform_path,
                   "platform file: tag names of [names], tag counts of [tags], initial values of "
                   "[values], KXAPP and KXDOMAIN");
    app.add_flag("--check", check,
                 "check only: print the findings (with --platform also the paths the chart "
                 "server opens), write nothing");
    app.add_flag("--unchecked", unchecked,
                 "write the files even when the checks find errors (to rebuild an existing file "
                 "as ctdump printed it)");
    CLI11_PARSE(app, argc, argv);

    // Taken before config_path is replaced by the file inside the folder; the default for OUTDIR
    // and the read error below still depend on it.
    const bool folder = IsDirectory(config_path);
    if (folder) {
        const std::string dir = config_path;
        config_path = (fs::path(dir) / "charts.toml").string();
        const fs::path platform = fs::path(dir) / "platform.toml";
        std::error_code code;
        // A file given with --platform wins over the folder's own. Without either, the path stays
        // empty and the run goes on without a platform.
        if (platform_path.empty() && fs::exists(platform, code)) platform_path = platform.string();
    }

    ctconfig::PlatformTags platform;
    std::string error;
    if (!platform_path.empty() && !ctconfig::LoadPlatformTags(platform_path, platform, error)) {
        std::cerr << "ctbuild: " << error << "\n";
        return 1;
    }
    // Null tells the compile and the checks that no platform was given, which is different from a
    // platform file that was read but defines little.
    const ctconfig::PlatformTags* platform_ptr = platform_path.empty() ? nullptr : &platform;
    // --check writes nothing and so needs no folder. A single CONFIG file always needs OUTDIR for
    // a real run, even with --platform; only a platform folder has a default.
    if (out_dir.empty() && !check) {
        std::optional<ServerPaths> paths;
        if (folder && platform_ptr != nullptr) paths = ChartServerPaths(platform);
        if (!paths) {
            std::cerr << "ctbuild: no OUTDIR (fix: name the folder to write to, or give a "
                         "platform folder whose platform.toml sets KXAPP and KXDOMAIN)\n";
            return 1;
        }
        out_dir = paths->ct_folder.string();
    }
    std::string text;
    if (!ReadText(config_path, text)) {
        std::cerr << "ctbuild: " << config_path << ": cannot read"
                  << (folder ? " (fix: a platform folder holds its chart configuration as "
                               "charts.toml)"
                             : "")
                  << "\n";
        return 1;
    }
    ctconfig::CompiledConfig config;
    // An error here ends the run even with --unchecked, because there are no complete tables to
    // write. That option only overrides the findings of CheckConfig.
    if (!ctconfig::CompileConfig(text, config_path, platform_ptr, config, error)) {
        std::cerr << error << "\n";
        return 1;
    }
    const std::vector<ctconfig::Diagnostic> findings = ctconfig::CheckConfig(config, platform_ptr);
    int errors = 0;
    int warnings = 0;
    for (const ctconfig::Diagnostic& d : findings) {
        std::cerr << ctconfig::FormatDiagnostic(config_path, d) << "\n";
        (d.error ? errors : warnings) += 1;
    }
    // Goes to standard output while the findings go to standard error, so the two can be separated
    // by redirection. It comes before both exits below and is therefore printed even when there
    // are errors.
    PrintValueLines(ctconfig::SettingValueLines(config, platform_ptr), platform_path);
    if (check) {
        if (platform_ptr != nullptr) PrintServerPaths(platform);
        std::cout << config_path << ": " << errors << " error" << (errors == 1 ? "" : "s") << ", "
                  << warnings << " warning" << (warnings == 1 ? "" : "s") << "\n";
        // Warnings do not affect the exit code, and --unchecked does not change it here.
        return errors == 0 ? 0 : 1;
    }
    if (errors > 0 && !unchecked) {
        std::cerr << "ctbuild: " << config_path << ": " << errors << " error"
                  << (errors == 1 ? "" : "s") << ", nothing written\n";
        return 1;
    }
    if (!config.has_task && !config.has_global) {
        std::cerr << "ctbuild: " << config_path
                  << ": no tables to write (fix: add [mailbox], [[graphs]] and [[chart]] "
                     "sections, see docs/configuration.md)\n";
        return 1;
    }

    // tables points into config, which must stay alive and unchanged until the last file is
    // reported.
    struct Output {
        const char* name;
        const std::vector<ctwriter::CtTable>* tables;
        std::vector<uint8_t> image;
    };
    std::vector<Output> outputs;
    if (config.has_task) outputs.push_back({"duoplot.ct", &config.task_tables, {}});
    if (config.has_global) outputs.push_back({"global.ct", &config.global_tables, {}});
    // Both images are built before the folder is created, so a length that the layout cannot hold
    // in global.ct also keeps duoplot.ct from being written.
    for (Output& output : outputs) {
        error = ctwriter::BuildCtImage(*output.tables, ctwriter::CT_LAYOUT_WIDE, output.image);
        if (!error.empty()) {
            std::cerr << "ctbuild: " << config_path << ": " << output.name << ": " << error << "\n";
            return 1;
        }
    }
    std::error_code code;
    // Success is judged by code and not by the return value, which is false when the folder
    // already exists.
    fs::create_directories(out_dir, code);
    if (code) {
        std::cerr << "ctbuild: " << out_dir << ": cannot create: " << code.message() << "\n";
        return 1;
    }
    // Each file is replaced on its own. When a later one fails, the earlier ones are already new
    // and the exit code is 1.
    for (const Output& output : outputs) {
        const fs::path path = fs::path(out_dir) / output.name;
        error = WriteInPlace(path, output.image);
        if (!error.empty()) {
            std::cerr << "ctbuild: " << error << "\n";
            return 1;
        }
        std::cout << path.string() << ": " << output.tables->size() << " tables, "
                  << output.image.size() << " bytes\n";
    }
    // Written on every successful run, even when no chart has a [chart.view], so that the file
    // always matches the tables just written.
    const std::string view = ctconfig::ViewFileText(config);
    const fs::path view_path = fs::path(out_dir) / ctconfig::VIEW_FILE_NAME;
    error = WriteInPlace(view_path, std::vector<uint8_t>(view.begin(), view.end()));
    if (!error.empty()) {
        std::cerr << "ctbuild: " << error << "\n";
        return 1;
    }
    std::cout << view_path.string() << ": " << view.size() << " bytes\n";
    return 0;
}
