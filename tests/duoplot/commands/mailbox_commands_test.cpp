// Mailbox commands: messages posted by the graphics task, read and handled
// one at a time against the chart table.
#include "commands/mailbox_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_kernel.h"
#include "frame/catalogue.h"
#include "frame/result_codes.h"
#include "frame/tag_values.h"

namespace duoplot {
namespace {

using test::EngineKernel;
using test::Name16;
using test::Ref;

// Lays out the 72 bytes by hand: view name at 0, object at 16, client at 32, command at 64 and
// parameter at 68. The view is copied raw, so a test can pass a name with no NUL or with odd bytes
// behind it; view16 must therefore hold at least 16 bytes. Object and client go through Name16
// first.
std::vector<uint8_t> Command(const std::string& view16, const char* object, const char* client,
                             uint32_t command, int32_t parameter = 0) {
    std::vector<uint8_t> m(72, 0);
    std::memcpy(m.data(), view16.data(), 16);
    std::memcpy(m.data() + 16, Name16(object).data(), 16);
    std::memcpy(m.data() + 32, Name16(client).data(), 16);
    std::memset(m.data() + 48, 0x5A, 16);  // reserved: never read
    std::memcpy(m.data() + 64, &command, 4);
    std::memcpy(m.data() + 68, &parameter, 4);
    return m;
}

// Each test posts one message and has the handler take it in the same thread, so the chart fields
// can be checked right after the call, with no loop or waiting involved.
class MailboxCommands : public ::testing::Test {
protected:
    static constexpr TagRef XZOOM = {KX_FLOAT, 1};
    static constexpr TagRef XPAN = {KX_FLOAT, 2};
    static constexpr TagRef MODE = {KX_DIGITAL, 1};

    void SetUp() override {
        k.Start();
        CatalogueClear();
        // The tests compare whole lines, so each format must keep the order and types of the
        // arguments passed for its key. "MBX_ACTIVE %d %s %s", for instance, gives "MBX_ACTIVE 509
        // CHART1 DISPLAY-A".
        for (const char* key : {"MBX_ACTIVE", "MBX_INACTIVE"}) CatalogueInsert(key, (std::string(key) + " %d %s %s").c_str());
        for (const char* key : {"DPPAN", "DPZOOM"}) CatalogueInsert(key, (std::string(key) + " %d %s").c_str());
        CatalogueInsert("DPUNKNOWN", "DPUNKNOWN <%s> <%s> <%s>");
        CatalogueInsert("KXREAD", "KXREAD %d");
        CatalogueInsert("MBX_SHORT", "MBX_SHORT %u %u");
        CatalogueInsert("DBG_MBX", "DBG_MBX %u %s");
        for (const char* key : {"DBG_ACTIVE", "DBG_RESET", "DBG_MODE"}) {
            CatalogueInsert(key, (std::string(key) + " %s %s").c_str());
        }
        for (const char* key : {"DBG_PAN", "DBG_ZOOM"}) CatalogueInsert(key, (std::string(key) + " %u %s").c_str());
        // The order of these calls fixes the indices used with Chart(): CHART1 is 0, CHART2 is 1,
        // CHART1B is 2 and LONG is 3. LONG's view name fills all sixteen bytes, leaving no room
        // for a NUL.
        test::AddTestChart("CHART1", "VIEW1", "OBJ1", 1, 100);
        test::AddTestChart("CHART2", "VIEW1", "OBJ2", 1, 100);
        test::AddTestChart("CHART1B", "VIEW1", "OBJ1", 1, 100);  // same names: never addressed
        test::AddTestChart("LONG", "ABCDEFGHIJKLMNOP", "OBJ1", 1, 100);
    }
    void TearDown() override {
        CatalogueClear();
        k.Stop();
    }
    ChartDef& Chart(uint32_t i) { return g_charts.charts[i]; }

    // Posts MESSAGE and handles it; the handler's result.
    int Handle(const std::vector<uint8_t>& message) {
        // data() of an empty vector may be null, so a zero-length message is posted with a valid
        // pointer instead.
        static const uint8_t nothing[1] = {0};
        const void* data = message.empty() ? nothing : message.data();
        // ASSERT_EQ cannot be used in a function that returns a value, so a failed post is
        // recorded and the handler is still called.
        EXPECT_EQ(k.PostCommand(data, static_cast<uint16_t>(message.size())), 0);
        return HandleMailboxMessage(k.ctx, buffer, value);
    }
    // Pads the view name to 16 bytes; a test that needs exact view bytes calls
    // Handle(Command(...)) directly.
    int Send(const char* view, const char* object, const char* client, uint32_t command, int32_t p = 0) {
        return Handle(Command(Name16(view), object, client, command, p));
    }
    std::string LastMessage() { return k.ReadText(EngineKernel::message_tag); }
    void ClearMessage() {
        KxMessageValue none{const_cast<char*>(""), 1, 0};
        rt_write(k.feeder_id, &EngineKernel::message_tag, 1, &none);
    }

    EngineKernel k;
    // Work areas handed to the handler. They are not cleared between calls, so bytes of an earlier
    // message may still be there when a shorter one is handled.
    uint8_t buffer[MESSAGE_BUFFER_SIZE];
    uint8_t value[24];
};

TEST_F(MailboxCommands, ActivationTakesTheGraphTagsAndAsksForAFullRedraw) {
    ChartDef& c = Chart(0);
    c.xzoom_tag = XZOOM;
    c.xpan_tag = XPAN;
    c.mode_tag = MODE;
    c.mode_on = 0;
    k.WriteDouble(XZOOM, 50.0);
    k.WriteDouble(XPAN, 100.9);  // truncated to 100
    k.WriteInt16(MODE, 1);
    // Drops the traces made so far, so that the next comparison sees this command's lines only.
    EngineKernel::TakeTraces();
    EXPECT_EQ(Send("view1", "OBJ1", "DISPLAY-A", MBXCMD_ACTIVATE), 0);  // view name upper-cased
    EXPECT_EQ(EngineKernel::TakeTraces(),
              (std::vector<std::string>{"DBG_MBX 1 CHART1", "DBG_ACTIVE CHART1 DISPLAY-A"}));
    EXPECT_EQ(c.active, 1);
    ASSERT_EQ(c.client_count, 1u);
    EXPECT_EQ(std::memcmp(c.clients[0].bytes, Name16("DISPLAY-A").data(), 16), 0);
    EXPECT_EQ(c.view_width, 50u);
    // A view of width 50 leaves 100 - 50 = 50 to pan over, so the pan of 100 ends at 50, without
    // an error status. The limit has to use the new width: with the full width of 100 it would be
    // 0.
    EXPECT_EQ(c.xpan_offset, 50u);
    EXPECT_EQ(c.mode_on, 1);
    EXPECT_EQ(c.redraw, REDRAW_FULL);
    EXPECT_EQ(c.draw_request, 1u);
    EXPECT_EQ(c.status, 0u);
    EXPECT_EQ(Chart(2).active, 0);  // the later chart of the same names is never addressed

    // The same client again changes nothing.
    c.redraw = 0;
    // The tag now differs from the width in use, so a second reading of the graph tags would show
    // up as a width of 20 below.
    k.WriteDouble(XZOOM, 20.0);
    EXPECT_EQ(Send("VIEW1", "OBJ1", "DISPLAY-A", MBXCMD_ACTIVATE), 0);
    EXPECT_EQ(EngineKernel::TakeTraces(), (std::vector<std::string>{"DBG_MBX 1 CHART1"}));
    EXPECT_EQ(c.client_count, 1u);
    EXPECT_EQ(c.redraw, 0);
    EXPECT_EQ(c.view_width, 50u);

    // A held mode tag: the full redraw sends the held display values.
    k.WriteInt16(MODE, 0);
    EXPECT_EQ(Send("VIEW1", "OBJ1", "DISPLAY-B", MBXCMD_ACTIVATE), 0);
    EXPECT_EQ(c.client_count, 2u);
    EXPECT_EQ(c.mode_on, 0);
    // draw_request falls from 1 to 0 while redraw is still set to full: a held chart is redrawn
    // for a new client, but the two fields do not move together.
    EXPECT_EQ(c.draw_request, 0u);
    EXPECT_EQ(c.redraw, REDRAW_FULL);
    EXPECT_EQ(c.view_width, 20u);
}

TEST_F(MailboxCommands, ActivationWithAZoomOutOfRangeIsReportedAndStillDrawn) {
    ChartDef& c = Chart(0);
    c.xzoom_tag = XZOOM;
    k.WriteDouble(XZOOM, 150.0);
    // The result is 0 although the zoom was refused: a bad setting is reported through the message
    // and the chart's status, not through the handler's return value.
    EXPECT_EQ(Send("VIEW1", "OBJ1", "DISPLAY-A", MBXCMD_ACTIVATE), 0);
    EXPECT_EQ(LastMessage(), "MBX_ACTIVE 509 CHART1 DISPLAY-A");
    EXPECT_EQ(c.status, static_cast<uint32_t>(RC_XZOOM_ABOVE));
    EXPECT_EQ(c.active, 1);
    EXPECT_EQ(c.redraw, REDRAW_FULL);
    EXPECT_EQ(c.view_width, 100u);
}

TEST_F(MailboxCommands, ChartsAreFoundByBothNamesOverAllSixteenBytes) {
    struct Case {
        std::string view16;
        const char* object;
        int chart;  // -1: none
    };
    std::string long_lower = "abcdefghijklmnop";  // 16 characters, no NUL
    std::string trailing = Name16("VIEW1");
    // The NUL of "VIEW1" is at index 5, so the name reads the same as a C string and only a
    // comparison of all sixteen bytes tells the two apart.
    trailing[10] = 'X';  // a byte after the NUL differs
    const Case cases[] = {
        {Name16("view1"), "OBJ1", 0},
        {Name16("View1"), "OBJ2", 1},
        {long_lower, "OBJ1", 3},
        {Name16("VIEW1"), "obj1", -1},
        {trailing, "OBJ1", -1},
    };
    int round = 0;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.view16);
        for (uint32_t i = 0; i < g_charts.count; ++i) Chart(i).redraw = 0;
        // Without this, the second unknown name would pass on the message left by the first.
        ClearMessage();
        // A new client id each round, because activating a known client leaves redraw alone. If
        // "obj1" wrongly matched CHART1 under the id already used there, redraw would stay 0 and
        // the mistake would go unnoticed.
        const std::string client = std::string("D").append(std::to_string(++round));
        EXPECT_EQ(Handle(Command(tc.view16, tc.object, client.c_str(), MBXCMD_ACTIVATE)), 0);
        for (int i = 0; i < static_cast<int>(g_charts.count); ++i) {
            // All charts are checked, including index 2, which has the same names as index 0 and
            // must stay untouched.
            EXPECT_EQ(Chart(i).redraw, i == tc.chart ? REDRAW_FULL : 0) << i;
        }
        if (tc.chart < 0) {
            EXPECT_EQ(LastMessage().rfind("DPUNKNOWN <", 0), 0u) << LastMessage();
        }
    }
    Send("nobody", "OBJ9", "D7", MBXCMD_ACTIVATE);
    // The view name is printed in its upper-cased form, the one used for the search.
    EXPECT_EQ(LastMessage(), "DPUNKNOWN <NOBODY> <OBJ9> <D7>");
}

TEST_F(MailboxCommands, ModeCommands) {
    ChartDef& c = Chart(0);
    Send("VIEW1", "OBJ1", "D1", MBXCMD_ACTIVATE);
    // Replaces the full redraw left by the activation, so the check below can tell that holding
    // the chart leaves the pending kind as it was.
    c.redraw = REDRAW_UPDATE;  // a pending update
    c.view_changed = 1;
    Send("VIEW1", "OBJ1", "D1", MBXCMD_MODE, 0);
    EXPECT_EQ(c.mode_on, 0);
    EXPECT_EQ(c.view_changed, 0);
    EXPECT_EQ(c.redraw, REDRAW_UPDATE);  // still drawn in this cycle

    c.redraw = 0;
    c.draw_request = 0;
    // Any non-zero parameter means live: 7 is stored as 1.
    Send("VIEW1", "OBJ1", "D1", MBXCMD_MODE, 7);
    EXPECT_EQ(c.mode_on, 1);
    EXPECT_EQ(c.redraw, REDRAW_UPDATE);
    EXPECT_EQ(c.draw_request, 1u);

    c.redraw = 0;  // already live: nothing, not even a trace of the mode
    EngineKernel::TakeTraces();
    Send("VIEW1", "OBJ1", "D1", MBXCMD_MODE, 7);
    EXPECT_EQ(c.redraw, 0);
    EXPECT_EQ(EngineKernel::TakeTraces(), (std::vector<std::string>{"DBG_MBX 3 CHART1"}));

    // Switching a chart that is not displayed to live asks for no redraw.
    ChartDef& other = Chart(1);
    other.mode_on = 0;
    Send("VIEW1", "OBJ2", "D1", MBXCMD_MODE, 1);
    EXPECT_EQ(other.mode_on, 1);
    EXPECT_EQ(other.redraw, 0);
}

TEST_F(MailboxCommands, ResetKeepsTheOtherClientsAndDropsThePendingRedraw) {
    ChartDef& c = Chart(0);
    for (const char* d : {"D1", "D2", "D3"}) Send("VIEW1", "OBJ1", d, MBXCMD_ACTIVATE);
    ASSERT_EQ(c.client_count, 3u);
    c.view_changed = 1;
    // The three activations left a full redraw pending. Removing D2 closes the gap in the list, so
    // D3 moves from index 2 to 1, and the pending redraw is dropped though the chart stays
    // displayed.
    Send("VIEW1", "OBJ1", "D2", MBXCMD_RESET);
    ASSERT_EQ(c.client_count, 2u);
    EXPECT_EQ(std::memcmp(c.clients[0].bytes, Name16("D1").data(), 16), 0);
    EXPECT_EQ(std::memcmp(c.clients[1].bytes, Name16("D3").data(), 16), 0);
    EXPECT_EQ(c.active, 1);
    EXPECT_EQ(c.redraw, 0);
    EXPECT_EQ(c.view_changed, 0);

    // A client that is not in the list: the chart is not displayed, the list stays.
    Send("VIEW1", "OBJ1", "D9", MBXCMD_RESET);
    // active is therefore not simply "the list has clients": here it is 0 with D1 and D3 still
    // listed.
    EXPECT_EQ(c.active, 0);
    EXPECT_EQ(c.client_count, 2u);
    // A known client activating again does not bring it back; a new one does.
    Send("VIEW1", "OBJ1", "D1", MBXCMD_ACTIVATE);
    EXPECT_EQ(c.active, 0);
    Send("VIEW1", "OBJ1", "D4", MBXCMD_ACTIVATE);
    EXPECT_EQ(c.active, 1);
    EXPECT_EQ(c.client_count, 3u);

    for (const char* d : {"D1", "D3", "D4"}) Send("VIEW1", "OBJ1", d, MBXCMD_RESET);
    EXPECT_EQ(c.client_count, 0u);
    // Removing the last client leaves a null list pointer, not an empty allocation.
    EXPECT_EQ(c.clients, nullptr);
    EXPECT_EQ(c.active, 0);
}

TEST_F(MailboxCommands, PanAndZoom) {
    ChartDef& c = Chart(0);
    Send("VIEW1", "OBJ1", "D1", MBXCMD_ACTIVATE);
    c.redraw = 0;
    Send("VIEW1", "OBJ1", "D1", MBXCMD_ZOOM, 50);
    EXPECT_EQ(c.view_width, 50u);
    EXPECT_EQ(c.view_changed, 1);
    EXPECT_EQ(c.redraw, REDRAW_UPDATE);

    c.redraw = 0;
    Send("VIEW1", "OBJ1", "D1", MBXCMD_PAN, 30);
    EXPECT_EQ(c.xpan_offset, 30u);
    EXPECT_EQ(c.redraw, REDRAW_UPDATE);

    c.redraw = 0;
    // Out of range is corrected, not ignored: the offset goes from 30 to 0, the error is reported
    // and the chart is drawn at the corrected position.
    Send("VIEW1", "OBJ1", "D1", MBXCMD_PAN, -5);
    EXPECT_EQ(c.xpan_offset, 0u);
    EXPECT_EQ(LastMessage(), "DPPAN 506 CHART1");
    EXPECT_EQ(c.status, static_cast<uint32_t>(RC_XPAN_BELOW));
    EXPECT_EQ(c.redraw, REDRAW_UPDATE);

    // Held: the window moves, nothing is drawn.
    c.redraw = 0;
    c.mode_on = 0;
    // Holding suppresses only the drawing; the range check, the message and the corrected width of
    // 100 still apply.
    Send("VIEW1", "OBJ1", "D1", MBXCMD_ZOOM, 150);
    EXPECT_EQ(c.view_width, 100u);
    EXPECT_EQ(LastMessage(), "DPZOOM 509 CHART1");
    EXPECT_EQ(c.redraw, 0);
}

TEST_F(MailboxCommands, OtherCommandCodesDoNothing) {
    ChartDef& c = Chart(0);
    for (uint32_t code : {0u, 6u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(code);
        EngineKernel::TakeTraces();
        Send("VIEW1", "OBJ1", "D1", code, 1);
        // The chart is looked up and traced before the code is acted on, so even an unknown code
        // leaves a DBG_MBX line. It is printed unsigned: 0xFFFFFFFF appears as 4294967295.
        EXPECT_EQ(EngineKernel::TakeTraces(), (std::vector<std::string>{"DBG_MBX " + std::to_string(code) + " CHART1"}));
        EXPECT_EQ(c.active, 0);
        EXPECT_EQ(c.redraw, 0);
        EXPECT_EQ(c.client_count, 0u);
    }
}

// Names and client ids come from the graphics task: whatever bytes they hold,
// what is printed carries no control byte and no more than 16 characters.
TEST_F(MailboxCommands, OutsideBytesAreShownSafely) {
    ChartDef& c = Chart(0);
    c.xzoom_tag = XZOOM;
    k.WriteDouble(XZOOM, 150.0);  // the activation reports 509 with the client id
    const std::string bad_client("\x1b[2J\x07rng\x7f\xff\r\nEND!", 16);  // full, no NUL
    const std::string bad_view = Name16("v\x1biew\x08");
    struct Case {
        const char* name;
        std::string view16;
        const char* object;
        uint32_t command;
        std::vector<std::string> traces;
    };
    // The rows run in order on one chart: the second adds the client that the third removes. The
    // expected lists hold message lines as well as DBG_ traces.
    const Case cases[] = {
        {"unknown chart", bad_view, "OB\tJ", MBXCMD_ACTIVATE,
         {"DPUNKNOWN <V?IEW?> <OB?J> <?[2J?rng????END!>"}},
        {"activation", Name16("VIEW1"), "OBJ1", MBXCMD_ACTIVATE,
         {"DBG_MBX 1 CHART1", "DBG_ACTIVE CHART1 ?[2J?rng????END!", "MBX_ACTIVE 509 CHART1 ?[2J?rng????END!"}},
        {"reset", Name16("VIEW1"), "OBJ1", MBXCMD_RESET,
         {"DBG_MBX 2 CHART1", "DBG_RESET CHART1 ?[2J?rng????END!"}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<uint8_t> m = Command(tc.view16, "", "", tc.command);
        // Object and client overwrite the blank fields directly, so the client's raw bytes reach
        // the handler unchanged.
        std::memcpy(m.data() + 16, Name16(tc.object).data(), 16);
        std::memcpy(m.data() + 32, bad_client.data(), 16);
        EngineKernel::TakeTraces();
        EXPECT_EQ(Handle(m), 0);
        EXPECT_EQ(EngineKernel::TakeTraces(), tc.traces);
    }
    // The reset in the last row wrote no message, so the activation's text is still in the tag.
    EXPECT_EQ(LastMessage(), "MBX_ACTIVE 509 CHART1 ?[2J?rng????END!");
}

TEST_F(MailboxCommands, ShortAndFailedReads) {
    ChartDef& c = Chart(0);
    std::vector<uint8_t> m = Command(Name16("VIEW1"), "OBJ1", "D1", MBXCMD_ACTIVATE);
    // One byte short of a full command, which cuts the end of the parameter; even a command that
    // does not need the parameter is refused.
    m.resize(71);
    EXPECT_EQ(Handle(m), 0);  // read, but refused
    EXPECT_EQ(LastMessage(), "MBX_SHORT 71 72");
    EXPECT_EQ(c.active, 0);
    EXPECT_EQ(Handle({}), 0);
    EXPECT_EQ(LastMessage(), "MBX_SHORT 0 72");

    // An empty mailbox: the read fails.
    EXPECT_EQ(HandleMailboxMessage(k.ctx, buffer, value), -1);
    EXPECT_EQ(LastMessage(), "KXREAD 428");

    // A longer message than the buffer is cut and removed; the read fails.
    std::vector<uint8_t> big = Command(Name16("VIEW1"), "OBJ1", "D1", MBXCMD_ACTIVATE);
    // The first 72 bytes are still a valid activation, so active staying 0 below shows that a cut
    // message is not acted on.
    big.resize(MESSAGE_BUFFER_SIZE + 100, 0x41);
    EXPECT_EQ(Handle(big), -1);
    EXPECT_EQ(LastMessage(), "KXREAD 433");
    EXPECT_EQ(c.active, 0);

    // Longer than a command but within the buffer: the extra bytes are not read.
    m = Command(Name16("VIEW1"), "OBJ1", "D1", MBXCMD_ACTIVATE);
    m.resize(200, 0x41);
    // This also shows that the oversized message no longer blocks the mailbox: the activation
    // posted after it is the one handled.
    EXPECT_EQ(Handle(m), 0);
    EXPECT_EQ(c.active, 1);
}

}  // namespace
}  // namespace duoplot
