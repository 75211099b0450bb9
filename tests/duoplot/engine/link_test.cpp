// The link to the graphics task: opening, the announcement, pacing options,
// sending and waiting for the graphics mailbox to empty.
#include "engine/graphics_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <thread>

#include "frame/task.h"
#include "frame/tag_values.h"
#include "kxkernel_inproc.h"
#include "loader_fixture.h"

namespace duoplot::test {
namespace {

// Runs the link calls against the in-process kernel while the test itself plays the graphics task.
// A test opens `link`, the code under test queues messages in GRAPH_MAILBOX, and ReadGraphics
// takes them out under graph_id, so they stay queued until a test reads them or ends that task. A
// successful opening leaves one announcement at the head of the mailbox, which a test has to read
// or count before it judges its own messages. TearDown closes the link before the base fixture
// goes down, including in tests whose opening failed or never ran.
class LinkTest : public LoaderFixture {
protected:
    void TearDown() override {
        CloseGraphicsLink(link);
        LoaderFixture::TearDown();
    }
    // Takes the next message of the graphics mailbox into BUFFER.
    bool ReadGraphics(MailboxHeader& h, uint8_t* buffer, uint16_t size) {
        // The header is rebuilt for each read, so no type, length or sender from the previous
        // message can pass for the new one.
        h = MailboxHeader{};
        h.data = buffer;
        h.buffer_size = size;
        // With nothing queued this returns false instead of waiting; the polling loops and the
        // check for a single announcement depend on that.
        return rt_read_mailbox(graph_id, graph_id, GRAPH_MAILBOX, &h, 0) == 0;
    }
    GraphicsLink link{};
};

TEST_F(LinkTest, OpeningAnnouncesTheLinkAndMakesTheTaskDirectory) {
    ASSERT_EQ(OpenGraphicsLink(link, g_task, TASK_MAILBOX, LINK_SLOTS), 0);
    EXPECT_EQ(link.own_task_id, uint16_t(g_task.task_id));
    EXPECT_EQ(link.graphics_task_id, uint16_t(graph_id));
    EXPECT_TRUE(SameTag(link.graphics_mailbox, GRAPH_MAILBOX));
    EXPECT_TRUE(SameTag(link.own_mailbox, TASK_MAILBOX));
    EXPECT_EQ(link.header.buffer_size, 6912);
    EXPECT_EQ(link.pacing_pause, 0u);

    uint8_t buffer[64];
    MailboxHeader h;
    ASSERT_TRUE(ReadGraphics(h, buffer, sizeof buffer));
    EXPECT_EQ(h.type, 0x0E05);
    EXPECT_EQ(h.data_length, 0);
    EXPECT_TRUE(SameTag(h.reply, TASK_MAILBOX));
    EXPECT_EQ(h.sender, uint16_t(g_task.task_id));
    EXPECT_FALSE(ReadGraphics(h, buffer, sizeof buffer));  // one message only

    EXPECT_TRUE(std::filesystem::is_directory(AppDir() + "/plant/d1/op/DUOPLOT"));
}

TEST_F(LinkTest, SentDataIsCopiedBeforeTheSendReturns) {
    ASSERT_EQ(OpenGraphicsLink(link, g_task, TASK_MAILBOX, LINK_SLOTS), 0);
    uint8_t buffer[8192];
    MailboxHeader h;
    ASSERT_TRUE(ReadGraphics(h, buffer, sizeof buffer));  // the announcement

    // Both messages are built in storage that belongs to the link and is used again for later
    // sends.
    ChartMessage& m = link.short_message;
    std::memset(&m, 0, sizeof m);
    std::memcpy(m.view_name, "VIEW", 4);
    m.command = CMD_CHART_CLEAR;
    ASSERT_EQ(SendLinkMessage(link, MSG_DRAW, &m, sizeof m), 0);
    // The first message is still queued here. Had the send kept only a pointer, the read below
    // would find CMD_CHART_BEGIN instead of CMD_CHART_CLEAR.
    m.command = CMD_CHART_BEGIN;  // rewritten at once, as the drawing does
    auto* list = reinterpret_cast<PlotListMessage*>(link.long_buffer);
    list->command = CMD_POINT;
    list->plot_count = 3;
    ASSERT_EQ(SendLinkMessage(link, MSG_DRAW, list, uint16_t(PlotListSize(3))), 0);

    ASSERT_TRUE(ReadGraphics(h, buffer, sizeof buffer));
    EXPECT_EQ(h.type, MSG_DRAW);
    EXPECT_EQ(h.data_length, 60);
    uint32_t command = 0;
    // The command sits at byte 48 in the short message and in the plot list alike, so one offset
    // serves both reads.
    std::memcpy(&command, buffer + 48, 4);
    EXPECT_EQ(command, CMD_CHART_CLEAR);
    EXPECT_EQ(std::memcmp(buffer, "VIEW", 4), 0);
    ASSERT_TRUE(ReadGraphics(h, buffer, sizeof buffer));
    EXPECT_EQ(h.data_length, 212);  // a chart of 3 plots
    std::memcpy(&command, buffer + 48, 4);
    EXPECT_EQ(command, CMD_POINT);
}

TEST_F(LinkTest, PlotListsOfUpTo131PlotsFitTheLongBuffer) {
    EXPECT_EQ(PlotListSize(3), 212u);
    EXPECT_EQ(MAX_LINK_PLOTS, 131u);
    // Together with the next line this pins the limit from both sides: 131 plots fit and 132 do
    // not, so the constant and the buffer size must change together.
    EXPECT_LE(PlotListSize(MAX_LINK_PLOTS), LINK_BUFFER_SIZE);
    EXPECT_GT(PlotListSize(MAX_LINK_PLOTS + 1), LINK_BUFFER_SIZE);
}

TEST_F(LinkTest, PacingOptions) {
    struct Case { const char* options; uint32_t pause; };
    // A pause needs an -n number above 0, before or after the -s: "-s20 -n999" gives 20, "-n0
    // -s20" gives 0. Options may run together, the first -s wins, and a space after -n leaves it
    // without a number. "-s1500" is expected to give 150.
    constexpr Case cases[] = {
        {"-n5 -s20", 20}, {"-s20", 0}, {"-n0 -s20", 0}, {"-n5 -s1500", 150}, {"-nx -s20", 0},
        {"-n1", 0}, {"-d2-n12-s7", 7}, {"-n5 -s20 -s30", 20}, {"-n 5 -s20", 0}, {"-s20 -n999", 20}, {"", 0},
    };
    // The options are looked up by task id, and no opening has filled it in here.
    link.own_task_id = uint16_t(g_task.task_id);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        ASSERT_EQ(kx_inproc_set_task(TASK_NAME, c.options, TASK_STATUS_TAG, TASK_MESSAGE_TAG), 0);
        // Without the reset, a pause from the case before could show up in one that expects 0.
        link.pacing_pause = 0;  // as the opening leaves it
        EXPECT_EQ(ReadLinkOptions(link), 0);
        EXPECT_EQ(link.pacing_pause, c.pause);
    }
    link.own_task_id = 999;  // no option text for an unknown task
    EXPECT_EQ(ReadLinkOptions(link), 112);
}

TEST_F(LinkTest, PacingIsReadWhenTheLinkOpens) {
    // The option text has to be in place before the opening, which reads it once the link knows
    // its task.
    ASSERT_EQ(kx_inproc_set_task(TASK_NAME, "-n5 -s20", TASK_STATUS_TAG, TASK_MESSAGE_TAG), 0);
    ASSERT_EQ(OpenGraphicsLink(link, g_task, TASK_MAILBOX, LINK_SLOTS), 0);
    EXPECT_EQ(link.pacing_pause, 20u);
}

class LinkWithoutGraphTest : public LinkTest {
protected:
    // GoogleTest constructs the fixture before it calls SetUp, so the flag is already set when the
    // base fixture builds its tasks.
    LinkWithoutGraphTest() { with_graph_task = false; }
};

TEST_F(LinkWithoutGraphTest, NoGraphicsTaskGivesTheKernelsCode) {
    EXPECT_EQ(OpenGraphicsLink(link, g_task, TASK_MAILBOX, LINK_SLOTS), KX_ENOTASK);
}

class LinkWithoutGlobalTableTest : public LinkTest {
protected:
    LinkWithoutGlobalTableTest() { with_global_table = false; }
};

TEST_F(LinkWithoutGlobalTableTest, NoGraphicsMailboxGives105) {
    EXPECT_EQ(OpenGraphicsLink(link, g_task, TASK_MAILBOX, LINK_SLOTS), 105);
    // A failed opening leaves no buffer behind, and TearDown still calls CloseGraphicsLink on this
    // link.
    EXPECT_EQ(link.long_buffer, nullptr);
}

TEST_F(LinkTest, WaitingEndsWhenTheMailboxIsEmptyOrCannotBeCounted) {
    ASSERT_EQ(OpenGraphicsLink(link, g_task, TASK_MAILBOX, LINK_SLOTS), 0);
    std::atomic<bool> waited{false};
    std::thread reader([&] {
        // The graphics task takes the announcement a little later.
        uint8_t buffer[64];
        MailboxHeader h;
        while (!ReadGraphics(h, buffer, sizeof buffer)) std::this_thread::yield();
        waited = true;
    });
    EXPECT_TRUE(WaitGraphicsMailboxEmpty(link));
    // The wait can return between the read and the store to `waited`, so the flag is only checked
    // after the join.
    reader.join();
    EXPECT_TRUE(waited);
    EXPECT_TRUE(WaitGraphicsMailboxEmpty(link));  // empty: returns at once

    // One message stays queued, so the true result below comes from the failed count and not from
    // an empty mailbox.
    ASSERT_EQ(SendLinkMessage(link, MSG_DRAW, &link.short_message, sizeof link.short_message), 0);
    // Only a copy gets the bad mailbox tag; TearDown still closes the intact link.
    GraphicsLink broken = link;
    broken.graphics_mailbox = {5, 999};  // the count call fails
    EXPECT_TRUE(WaitGraphicsMailboxEmpty(broken));
    EXPECT_EQ(broken.stopped, 0);
}

TEST_F(LinkTest, AStopRequestEndsTheWaitForAGraphicsTaskThatNeverReads) {
    ASSERT_EQ(OpenGraphicsLink(link, g_task, TASK_MAILBOX, LINK_SLOTS), 0);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The stop is addressed to the task that waits, not to the graphics task.
        rt_request_stop(probe_id, TASK_NAME);
    });
    EXPECT_FALSE(WaitGraphicsMailboxEmpty(link));  // the announcement is never taken
    stopper.join();
    EXPECT_EQ(link.stopped, 1);
    int count = 0;
    ASSERT_EQ(rt_mailbox_count(probe_id, GRAPH_MAILBOX, &count), 0);
    // Giving up the wait takes nothing out of the mailbox.
    EXPECT_EQ(count, 1);
}

// The wait sleeps through a stream of reads and ends once the last message
// is taken, not before.
TEST_F(LinkTest, WaitingEndsAtTheReadThatEmptiesTheMailbox) {
    ASSERT_EQ(OpenGraphicsLink(link, g_task, TASK_MAILBOX, LINK_SLOTS), 0);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(SendLinkMessage(link, MSG_DRAW, &link.short_message, sizeof link.short_message), 0);
    std::atomic<int> taken{0};
    std::thread reader([&] {
        uint8_t buffer[256];
        MailboxHeader h;
        // 201 is the announcement plus the 200 draw messages.
        while (taken < 201) {
            if (ReadGraphics(h, buffer, sizeof buffer)) ++taken;
            else std::this_thread::yield();
        }
    });
    EXPECT_TRUE(WaitGraphicsMailboxEmpty(link));
    int count = -1;
    // Counted before the join on purpose: once the reader has finished, the mailbox would be empty
    // however early the wait had returned.
    ASSERT_EQ(rt_mailbox_count(probe_id, GRAPH_MAILBOX, &count), 0);
    EXPECT_EQ(count, 0);  // the announcement and every draw message were taken first
    reader.join();
    EXPECT_EQ(taken, 201);
    EXPECT_EQ(link.stopped, 0);
}

// A graphics task that ends (its mailbox emptied by the kernel) ends the wait.
TEST_F(LinkTest, WaitingEndsWhenTheGraphicsTaskEnds) {
    ASSERT_EQ(OpenGraphicsLink(link, g_task, TASK_MAILBOX, LINK_SLOTS), 0);
    uint8_t buffer[64];
    MailboxHeader h;
    ASSERT_TRUE(ReadGraphics(h, buffer, sizeof buffer));  // GRAPH reads: it owns the mailbox
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(SendLinkMessage(link, MSG_DRAW, &link.short_message, sizeof link.short_message), 0);
    std::thread ender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rt_exit(graph_id);
    });
    EXPECT_TRUE(WaitGraphicsMailboxEmpty(link));
    ender.join();
    // The end of the graphics task counts as an emptied mailbox, not as a stop request, so the
    // result is true and the flag stays 0.
    EXPECT_EQ(link.stopped, 0);
}

}  // namespace
}  // namespace duoplot::test
