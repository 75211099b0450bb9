// main.cpp - the chart server's process entry.
//
// The task takes its settings from its option text and the platform
// variables, never from the command line: without arguments, or with any
// others, it runs as the task. Only "--help" and "--version" as the one
// argument print their text and end with code 0.
#include <cstdio>
#include <cstring>

#include "duoplot_version.h"
#include "frame/task.h"

namespace {

constexpr const char* kHelp =
    "duoplot - the X/Y chart server task DUOPLOT\n"
    "\n"
    "Usage: duoplot            run as the task (started by kxplatform)\n"
    "       duoplot --help     this text\n"
    "       duoplot --version  the version\n"
    "\n"
    "The command line carries no settings. The task registers as DUOPLOT with\n"
    "the kernel (socket $KXKERNEL_SOCKET) and reads its option text from the\n"
    "platform file's [tasks.DUOPLOT] options:\n"
    "  -p[n]   X pan and X zoom divisor, 1 to 10000 (default 1)\n"
    "  -d[n]   console output, level n 1 to 9 (default 1)\n"
    "  -l[n]   log file output, level n: APP/NAME/DOMAIN/USER/log/DUOPLOT.log\n"
    "  -v[n]   debugger output, level n\n"
    "  -x      show only the levels given, not those below\n"
    "  -n[n]   pacing of the point messages on: n not 0 ...\n"
    "  -s[n]   ... with a pause of n ms (at most three digits)\n"
    "\n"
    "Platform variables ([variables]; kxplatform also puts them in the\n"
    "environment, where a by-hand start must export them too):\n"
    "  KXAPP     application folder: DOMAIN/ct/duoplot.ct, data files, logs\n"
    "  KXDOMAIN  domain: the folder of its configuration table file\n"
    "  KXNAME    platform name, KXUSER user (folders below KXAPP)\n"
    "The start-up banner and the data-file names read them through the\n"
    "kernel; the configuration file's path {KXDOMAIN}/ct/duoplot.ct and other\n"
    "names in braces expand from the environment.\n"
    "Environment (kxplatform sets it):\n"
    "  KXKERNEL_SOCKET  the kernel daemon's socket\n"
    "  KXPATH    folders (comma-separated) searched for msg/en/*.txt\n"
    "  TZ        time zone of the time stamps (default GMT)\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("duoplot %s\n", DUOPLOT_VERSION_TEXT);
        return 0;
    }
    duoplot::TaskMain();
}
