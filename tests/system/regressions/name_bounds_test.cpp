// Data file name templates whose width or precision printf would have to
// produce character by character: refused as too long (or, for a g
// precision that cannot matter, cut) before any of that work is done. The
// first case is the input that made the name fuzz target run out of memory
// (regressions/file_name/huge_precision_f). Peak resident memory stays
// within a few megabytes over all of them.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <string>

#include "datafiles/data_file_name.h"
#include "frame/result_codes.h"
#include "frame/task.h"
#include "kxkernel.h"
#include "kxkernel_inproc.h"

namespace {

using namespace duoplot;

long PeakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

class NameBounds : public testing::Test {
protected:
    void SetUp() override {
        const uint32_t counts[6] = {4, 4, 4, 4, 4, 2};
        ASSERT_EQ(kx_inproc_start(counts, 0), 0);
        ctx_.task_id = rt_register("DUOPLOT", "Duo-Plot", nullptr, nullptr, nullptr);
        ASSERT_GE(ctx_.task_id, 0);
        std::strcpy(ctx_.task_name, "DUOPLOT");
        std::strcpy(ctx_.info.app_directory, "/srv/plant");  // names land in /srv/plant/LINE1/D2/op/DUOPLOT/
        std::strcpy(ctx_.platform_name, "LINE1");
        std::strcpy(ctx_.domain, "D2");
        std::strcpy(ctx_.user, "op");
        const double value = 1.5;
        ASSERT_EQ(rt_write(ctx_.task_id, &kFloat, 1, &value), 0);
        const int16_t number = 42;
        ASSERT_EQ(rt_write(ctx_.task_id, &kAnalog, 1, &number), 0);
        char text[] = "run7";
        KxMessageValue message{text, sizeof text, 4};
        ASSERT_EQ(rt_write(ctx_.task_id, &kMessage, 1, &message), 0);
    }
    void TearDown() override { kx_inproc_stop(); }

    static constexpr TagRef kFloat = {KX_FLOAT, 0};
    static constexpr TagRef kAnalog = {KX_ANALOG, 0};
    static constexpr TagRef kMessage = {KX_MESSAGE, 0};
    TaskContext ctx_{};
};

TEST_F(NameBounds, HugeWidthsAndPrecisionsCostNothing) {
    struct Case {
        const char* file_template;
        TagRef tag;
        int code;
        const char* name;  // when code is RC_OK: the name in the data directory
    };
    const Case cases[] = {
        {"%.2110998611f", kFloat, RC_NAME_TOO_LONG, ""},
        {"a%2000000000db", kAnalog, RC_NAME_TOO_LONG, ""},
        {"%0128d", kAnalog, RC_NAME_TOO_LONG, ""},
        {"%.999999999e", kFloat, RC_NAME_TOO_LONG, ""},
        {"%.2000000000x", kAnalog, RC_NAME_TOO_LONG, ""},
        {"%#.2000000000g", kFloat, RC_NAME_TOO_LONG, ""},
        {"t%.2000000000g.dat", kFloat, RC_OK, "t1.5.dat"},      // g drops the zeros: 1.5
        {"t%.0000000900G.dat", kFloat, RC_OK, "t1.5.dat"},
        {"r%.999999999s.dat", kMessage, RC_OK, "rrun7.dat"},  // s: a maximum
        {"%127d", kAnalog, RC_NAME_TOO_LONG, ""},              // 127 characters and the NUL
        {"%5.3d", kAnalog, RC_OK, "  042"},
    };
    const long before = PeakRssKb();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file_template);
        char out[128];
        std::memset(out, 'Z', sizeof out);
        EXPECT_EQ(BuildDataFileName(ctx_, out, c.file_template, c.tag), c.code);
        ASSERT_NE(std::memchr(out, '\0', sizeof out), nullptr);
        if (c.code == RC_OK) {
            EXPECT_EQ(std::string(out), std::string("/srv/plant/LINE1/D2/op/DUOPLOT/") + c.name);
        }
    }
    EXPECT_LT(PeakRssKb() - before, 16 * 1024) << "a conversion made printf allocate";
}

}  // namespace
