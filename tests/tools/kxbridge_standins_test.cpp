// The stand-ins of one bridge against an in-process kernel: the names that
// messages from other nodes carry cannot take the kernel's task slots from
// local tasks.
// test-link: kxbridge_core
#include <gtest/gtest.h>

#include <string>

#include "kxkernel.h"
#include "kxkernel_inproc.h"
#include "mailbox_standins.h"

namespace {

TEST(KxbridgeStandIns, SendersOfOneNodeStandInUpToTheBoundAndLocalTasksKeepRoom) {
    const uint32_t counts[6] = {1, 1, 1, 1, 1, 1};
    ASSERT_EQ(kx_inproc_start(counts, 0), 0);
    kxbridge::StandIns s;
    s.bridge_id = rt_register("KXBRIDGE", "", "", "", "");
    ASSERT_GE(s.bridge_id, 0);
    ASSERT_GE(rt_register("LOCAL", "", "", "", ""), 0);
    EXPECT_EQ(kxbridge::StandInEnsure(&s, "LOCAL", "X", nullptr), -1);  // held by a local task
    int stood = 0;
    for (int i = 0; i < 300; ++i)
        if (kxbridge::StandInEnsure(&s, std::string("T").append(std::to_string(i)), "X", nullptr) >= 0) ++stood;
    EXPECT_EQ(stood, static_cast<int>(kxbridge::kStandInMax));
    EXPECT_LE(s.refused.size(), kxbridge::kStandInMax);
    EXPECT_GE(kxbridge::StandInEnsure(&s, "T0", "X", nullptr), 0);  // one that stands stays found
    EXPECT_GE(rt_register("LATER", "", "", "", ""), 0);
    // The node reports its live tasks: the others end and make room, but
    // one that a message was just delivered for stays a while (the report
    // may be older than that message).
    const int64_t now = 5'000'000'000;
    kxbridge::StandInDelivered(&s, "T1", now);
    kxbridge::StandInSync(&s, "X", {"T0", "T299"}, nullptr, now + 10'000'000);
    EXPECT_EQ(s.ids.size(), 3u);
    EXPECT_GE(kxbridge::StandInId(s, "T1"), 0);
    EXPECT_GE(kxbridge::StandInId(s, "T299"), 0);
    kxbridge::StandInSync(&s, "X", {"T0", "T299"}, nullptr, now + kxbridge::kStandInGraceNs);
    EXPECT_EQ(s.ids.size(), 2u);
    EXPECT_LT(kxbridge::StandInId(s, "T1"), 0);
    kxbridge::StandInDropAll(&s);
    kx_inproc_stop();
}

}  // namespace
