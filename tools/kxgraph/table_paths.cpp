// table_paths.cpp - the chart server's table paths (see table_paths.h).
#include "table_paths.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>

#include "paths/path_spec.h"

namespace kxgraph {

namespace {

// Builds the paths of the chart server's tables from an application directory and a domain. Both
// public functions go through Resolve, which cuts the two parts to length before joining them;
// only the global table's path depends on what is on the disk.
constexpr size_t APP_CHARACTERS = 127;
constexpr size_t DOMAIN_CHARACTERS = 15;

std::string Resolve(const std::string& app, const std::string& domain, const char* file) {
    char out[128];
    const std::string relative = domain.substr(0, DOMAIN_CHARACTERS) + "/ct/" + file;
    duoplot::ResolveFilePath(out, app.substr(0, APP_CHARACTERS).c_str(), relative.c_str());
    return out;
}

// The stat comes first because opening a directory for reading can succeed on some systems.
bool OpensAsRegularFile(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

}  // namespace

std::string ChartTablePath(const std::string& app, const std::string& domain) {
    return Resolve(app, domain, "duoplot.ct");
}

std::string GlobalTablePath(const std::string& app, const std::string& domain) {
    std::string lower = domain.substr(0, DOMAIN_CHARACTERS);
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    const std::string path = Resolve(app, lower, "global.ct");
    // A domain already in lower case has one spelling only, so the disk is not asked.
    if (lower == domain.substr(0, DOMAIN_CHARACTERS) || OpensAsRegularFile(path)) return path;
    return Resolve(app, domain, "global.ct");
}

}  // namespace kxgraph
