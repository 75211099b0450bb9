// kxbridge_mailbox_frame_test.cpp - the bodies of the mailbox frames: both
// kinds round-trip; every truncated prefix, a trailing byte and an overlong
// name are refused with a text naming what.
// test-link: kxbridge_core
#include <gtest/gtest.h>

#include <string>

#include "mailbox_frame.h"

namespace {

using namespace kxbridge;

// Builds fixed sample values, encodes them into bodies and decodes these again, to hold the
// encoder and decoder to each other. The two builders return equal values on every call, so a test
// can encode one call's result and compare the decoded fields with another's. One test expects
// intact bodies to come back field by field; the other damages bodies made from the same samples
// and expects a refusal with its reason in the error text.
std::vector<MailboxMessage> SomeMessages() {
    MailboxMessage a;
    a.mailbox = 3;
    // Every byte differs, so a swapped order or a lost half shows; first differs from seq in the
    // lowest byte alone, 01 against 08.
    a.seq = 0x0102030405060708ull;
    a.first = 0x0102030405060701ull;
    a.type = 0x21;
    a.reply = TagRef{KX_MAILBOX, 7};
    a.sender = "DUOPLOT";
    // The explicit length keeps the leading zero byte, at which a plain literal would end: 1 + 6 +
    // 1 = 8 bytes.
    a.data = std::string("\0binary\xff", 8);
    MailboxMessage b;
    b.mailbox = 1023;
    b.seq = 9;
    b.first = 9;
    b.reply = TagRef{KX_NO_TAG, KX_NO_TAG};
    // 65535 is the largest length 16 bits can hold.
    b.data = std::string(65535, 'x');
    return {a, b};
}

MailboxReport SomeReport() {
    MailboxReport r;
    r.wanted = {"GRAPH"};
    r.live = {"DUOPLOT", "FEEDER"};
    // Each ack holds node, epoch, delivered and credit; credit is 256 above delivered in both,
    // 1000 to 1256 and 0 to 256.
    r.mailboxes.push_back({3, "GRAPH", 17, {{"AREA1", 42, 1000, 1256}, {"AREA2", 7, 0, 256}}});
    r.mailboxes.push_back({4, "", 0, {}});
    return r;
}

TEST(KxbridgeMailboxFrame, BothKindsRoundTrip) {
    std::string body;
    EncodeMailboxMessages(SomeMessages(), &body);
    std::vector<MailboxMessage> got;
    std::string error;
    ASSERT_TRUE(DecodeMailboxMessages(body, &got, &error)) << error;
    ASSERT_EQ(got.size(), 2u);
    const auto want = SomeMessages();
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].mailbox, want[i].mailbox);
        EXPECT_EQ(got[i].seq, want[i].seq);
        EXPECT_EQ(got[i].first, want[i].first);
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].reply.type, want[i].reply.type);
        EXPECT_EQ(got[i].reply.index, want[i].reply.index);
        EXPECT_EQ(got[i].sender, want[i].sender);
        EXPECT_EQ(got[i].data, want[i].data);
    }
    // Ties the size function to the encoder: 2 bytes for the body, then each message's own size.
    EXPECT_EQ(body.size(), 2 + MailboxMessageBytes(want[0]) + MailboxMessageBytes(want[1]));

    body.clear();
    EncodeMailboxReport(SomeReport(), &body);
    MailboxReport r;
    ASSERT_TRUE(DecodeMailboxReport(body, &r, &error)) << error;
    EXPECT_EQ(r.wanted, SomeReport().wanted);
    EXPECT_EQ(r.live, SomeReport().live);
    ASSERT_EQ(r.mailboxes.size(), 2u);
    EXPECT_EQ(r.mailboxes[0].reader, "GRAPH");
    EXPECT_EQ(r.mailboxes[0].unread, 17u);
    ASSERT_EQ(r.mailboxes[0].acks.size(), 2u);
    EXPECT_EQ(r.mailboxes[0].acks[0].node, "AREA1");
    EXPECT_EQ(r.mailboxes[0].acks[0].epoch, 42u);
    EXPECT_EQ(r.mailboxes[0].acks[0].delivered, 1000u);
    EXPECT_EQ(r.mailboxes[0].acks[0].credit, 1256u);
    EXPECT_EQ(r.mailboxes[1].reader, "");
    EXPECT_EQ(MailboxSubject("AREA1", kMailboxMessages), "kx.AREA1.mbx.msg");
    EXPECT_EQ(MailboxSubject("AREA1", kMailboxState), "kx.AREA1.mbx.state");
}

TEST(KxbridgeMailboxFrame, TruncatedTrailingAndOverlongAreRefused) {
    std::string messages, report;
    auto small = SomeMessages();
    // Keeps the loop below short, as it decodes once for every byte of the body.
    small[1].data = "tail";
    EncodeMailboxMessages(small, &messages);
    EncodeMailboxReport(SomeReport(), &report);
    std::string error;
    // Starts at 0, so the empty body counts as truncated too, and stops one byte short of the
    // whole, valid body.
    for (size_t n = 0; n < messages.size(); ++n) {
        std::vector<MailboxMessage> out;
        EXPECT_FALSE(DecodeMailboxMessages(messages.substr(0, n), &out, &error)) << n;
        EXPECT_NE(error.find("truncated"), std::string::npos) << error;
    }
    for (size_t n = 0; n < report.size(); ++n) {
        MailboxReport out;
        EXPECT_FALSE(DecodeMailboxReport(report.substr(0, n), &out, &error)) << n;
        EXPECT_NE(error.find("truncated"), std::string::npos) << error;
    }
    std::vector<MailboxMessage> out;
    EXPECT_FALSE(DecodeMailboxMessages(messages + "x", &out, &error));
    EXPECT_NE(error.find("1 bytes after the body"), std::string::npos) << error;
    std::string overlong;
    auto named = SomeMessages();
    named[0].sender = std::string(40, 'N');
    // Leaves the overlong name as the one thing to refuse.
    named.resize(1);
    EncodeMailboxMessages(named, &overlong);
    EXPECT_FALSE(DecodeMailboxMessages(overlong, &out, &error));
    EXPECT_NE(error.find("sender name of 40 characters"), std::string::npos) << error;
}

}  // namespace
