// kxgraph as a program that cannot start: without a kernel it names the real
// cause and the fix, and ends with code 1.
#include <gtest/gtest.h>

#include "kxplatform_fixture.h"

namespace {

using namespace platform_test;

TEST(KxgraphStart, WithoutAKernelItNamesTheCauseAndTheFix) {
    TempDir dir;
    struct Case {
        std::string socket;    // KXKERNEL_SOCKET
        std::string expected;  // part of the message
    };
    const Case cases[] = {
        {"", "KXKERNEL_SOCKET is not set (start kxgraph through kxplatform"},
        {dir / "no-such.sock", "the kernel at " + (dir / "no-such.sock") + " does not answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.socket);
        const Result r = RunProgram({BinaryPath("kxgraph"), "--port", "0"}, {"KXKERNEL_SOCKET=" + c.socket});
        EXPECT_EQ(r.code, 1) << r.output << r.errors;
        EXPECT_NE(r.errors.find(c.expected), std::string::npos) << r.errors;
        EXPECT_EQ(r.errors.find("KXAPP and KXDOMAIN"), std::string::npos) << r.errors;
    }
}

}  // namespace
