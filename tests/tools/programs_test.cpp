// Every program of the platform answers --version with the build's version
// and --help with its usage, both with exit code 0; the chart server's help
// names its options and the platform variables it needs.
#include <gtest/gtest.h>

#include "duoplot_version.h"
#include "kxplatform_fixture.h"

namespace {

using namespace platform_test;

TEST(Programs, AnswerVersionAndHelp) {
    for (const char* program : {"duoplot", "kxkernel", "kxplatform", "kxctl", "kxgraph", "ctbuild", "ctdump",
                                "demofeeder", "kxmqtt", "kxbridge"}) {
        SCOPED_TRACE(program);
        const Result version = RunProgram({BinaryPath(program), "--version"});
        EXPECT_EQ(version.code, 0) << version.errors;
        EXPECT_EQ(version.output, std::string(program) + " " + DUOPLOT_VERSION_TEXT + "\n");
        const Result help = RunProgram({BinaryPath(program), "--help"});
        EXPECT_EQ(help.code, 0) << help.errors;
        EXPECT_NE(help.output.find(program), std::string::npos) << help.output;
    }
}

TEST(Programs, TheChartServerHelpNamesItsOptionsAndVariables) {
    const Result help = RunProgram({BinaryPath("duoplot"), "--help"});
    for (const char* word : {"-p[n]", "-d[n]", "-l[n]", "-v[n]", "-x", "-n[n]", "-s[n]", "KXAPP", "KXDOMAIN",
                             "KXNAME", "KXUSER", "KXPATH", "KXKERNEL_SOCKET"}) {
        EXPECT_NE(help.output.find(word), std::string::npos) << word << " in\n" << help.output;
    }
    // Any other command line is the task's run as before: without a kernel
    // it fails to register and ends with 1.
    const Result run = RunProgram({BinaryPath("duoplot"), "--help", "more"},
                                  {"KXKERNEL_SOCKET=/nonexistent/kxkernel.sock"});
    EXPECT_EQ(run.code, 1) << run.output;
}

}  // namespace
