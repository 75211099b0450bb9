// kxbridge frames: every kind survives encoding and decoding; every prefix
// of a frame and each kind of damaged field is refused with a text that
// names it, never read beyond the bytes given.
// test-link: kxbridge_core
#include <gtest/gtest.h>

#include <cstring>

#include "frame.h"

namespace {

using namespace kxbridge;

// VALUE holds the raw bytes of the tag's value, and ORIGIN is an index into the frame's origins,
// not a node name.
TagEntry Entry(uint16_t type, uint16_t index, std::string value, uint8_t flags = 0, uint8_t origin = 0) {
    TagEntry e;
    e.tag = {type, index};
    e.value = std::move(value);
    e.flags = flags;
    e.origin = origin;
    return e;
}

// Copies N bytes as they lie in memory. The length is explicit because numbers contain zero bytes.
std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// Values near the limits of their fields: a sequence number close to the top of 64 bits, index
// 65534, and messages of 255 characters and of none. The float entry is forced and has origin 1,
// which is AREA2. The offsets in the damage test are counted on this frame, so a change to the
// node, the origins or the first entry moves them.
Frame DataFrame() {
    Frame f;
    f.envelope = {FrameKind::kData, "AREA1", 0x1122334455667788ull, 0xFFFFFFFFFFFFFFF0ull};
    f.origins = {"AREA1", "AREA2"};
    const int16_t a = -5;
    const double d = 2.5;
    const int32_t l = 70000;
    f.entries = {Entry(KX_ANALOG, 7, Bytes(&a, 2)), Entry(KX_FLOAT, 0, Bytes(&d, 8), kEntryForced, 1),
                 Entry(KX_LONG, 65534, Bytes(&l, 4)), Entry(KX_MESSAGE, 3, std::string(255, 'x')),
                 Entry(KX_MESSAGE, 4, "")};
    return f;
}

void ExpectSame(const Frame& a, const Frame& b) {
    EXPECT_EQ(a.envelope.kind, b.envelope.kind);
    EXPECT_EQ(a.envelope.node, b.envelope.node);
    EXPECT_EQ(a.envelope.epoch, b.envelope.epoch);
    EXPECT_EQ(a.envelope.seq, b.envelope.seq);
    EXPECT_EQ(a.origins, b.origins);
    EXPECT_EQ(a.part, b.part);
    EXPECT_EQ(a.parts, b.parts);
    EXPECT_EQ(a.opaque, b.opaque);
    // Stops here when the counts differ, since the loop below indexes both lists by a's size. The
    // assertion leaves just this helper; the calling test goes on.
    ASSERT_EQ(a.entries.size(), b.entries.size());
    for (size_t i = 0; i < a.entries.size(); ++i) {
        EXPECT_EQ(a.entries[i].tag.type, b.entries[i].tag.type);
        EXPECT_EQ(a.entries[i].tag.index, b.entries[i].tag.index);
        EXPECT_EQ(a.entries[i].flags, b.entries[i].flags);
        EXPECT_EQ(a.entries[i].origin, b.entries[i].origin);
        EXPECT_EQ(a.entries[i].value, b.entries[i].value);
    }
}

TEST(KxbridgeFrame, EveryKindRoundTrips) {
    std::vector<Frame> frames;
    frames.push_back(DataFrame());
    Frame w = DataFrame();
    w.envelope.kind = FrameKind::kWrite;
    frames.push_back(w);
    Frame b;
    b.envelope = {FrameKind::kBirth, "N", 1, 9};
    b.part = 2;
    b.parts = 3;
    b.entries = DataFrame().entries;
    // This frame lists no origins, so the index 1 taken over from DataFrame would refer to
    // nothing; it goes back to the default 0.
    for (auto& e : b.entries) e.origin = 0;
    frames.push_back(b);
    Frame empty_birth;
    empty_birth.envelope = {FrameKind::kBirth, "N", 1, 0};
    frames.push_back(empty_birth);
    Frame hb;
    hb.envelope = {FrameKind::kHeartbeat, "a-b_C9", 3, 4};
    frames.push_back(hb);
    Frame req;
    // 31 characters is the longest node name the configuration accepts.
    req.envelope = {FrameKind::kBirthRequest, std::string(31, 'Z'), 5, 0};
    frames.push_back(req);
    Frame mbx;
    // Kind 17 carries its body in opaque instead of entries. The body starts with a zero byte, so
    // its length of 8 is given explicitly; without it the string would be empty.
    mbx.envelope = {static_cast<FrameKind>(17), "M", 6, 7};
    mbx.opaque = std::string("\0\1\2 body", 8);
    frames.push_back(mbx);
    for (const Frame& f : frames) {
        SCOPED_TRACE(static_cast<int>(f.envelope.kind));
        std::string bytes;
        EncodeFrame(f, &bytes);
        Frame back;
        std::string error;
        ASSERT_TRUE(DecodeFrame(bytes, &back, &error)) << error;
        ExpectSame(f, back);
    }
}

TEST(KxbridgeFrame, EveryPrefixIsRefusedAsTruncated) {
    std::string bytes;
    EncodeFrame(DataFrame(), &bytes);
    // Stops one byte short of the full frame, which is valid.
    for (size_t n = 0; n < bytes.size(); ++n) {
        SCOPED_TRACE(n);
        Frame f;
        std::string error;
        // A copy of exactly N bytes: the sanitizers catch any read beyond.
        const std::string prefix = bytes.substr(0, n);
        EXPECT_FALSE(DecodeFrame(prefix, &f, &error));
        // Which field runs out depends on N, so any text will do here.
        EXPECT_FALSE(error.empty());
    }
}

TEST(KxbridgeFrame, DamagedFieldsAreRefusedNamingThem) {
    std::string good;
    EncodeFrame(DataFrame(), &good);
    // Offsets in the data frame above: version 0, kind 1, node length 2, node
    // 3..7, epoch 8..15, seq 16..23, frame flags 24, origin count 25, origins
    // 26..37 (two of 1 + 5), entry count 38..41, first entry 42: type 42,
    // index 44, flags 46, origin 47, value length 48..49, value 50..51.
    struct Case {
        const char* what;
        size_t at;
        // Built from a literal, it ends at the first zero byte. A lone zero therefore needs
        // std::string(1, '\0'), and "\x04\x00" writes just the 4; the byte after it is already 0
        // in the good frame, so the length still reads as 4.
        std::string bytes;  // written at AT
        const char* expect; // in the error text
    };
    // Numbers are stored low byte first: ff ff at 38 turns the entry count 5 into 65535, far more
    // than the bytes left could hold. A length of 4 at 48 contradicts the two bytes of an analog.
    // Origin 2 is the first index past the two origins 0 and 1.
    const Case cases[] = {
        {"version", 0, "\x02", "version 2"},
        {"kind zero", 1, std::string(1, '\0'), "unknown kind 0"},
        {"kind between", 1, "\x09", "unknown kind 9"},
        {"node length zero", 2, std::string(1, '\0'), "node"},
        {"node character", 4, ".", "not a valid node name"},
        {"frame flags", 24, "\x02", "unknown frame flags"},
        {"origin count beyond", 25, "\x03", "origin"},
        {"entry count lie", 38, "\xff\xff\x00\x00", "exceeds the bytes left"},
        {"value length of analog", 48, "\x04\x00", "does not fit its tag type"},
        {"mailbox type", 42, "\x05\x00", "carries no value"},
        {"unknown type", 42, "\x09\x00", "carries no value"},
        {"flags", 46, "\x80", "unknown flags"},
        {"origin index", 47, "\x02", "origin 2 beyond the 2 origins"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = good;
        // Overwrites in place, so the frame keeps its length and the refusal comes from the
        // damaged field, not from a missing or surplus byte.
        bytes.replace(c.at, c.bytes.size(), c.bytes);
        Frame f;
        std::string error;
        EXPECT_FALSE(DecodeFrame(bytes, &f, &error));
        EXPECT_NE(error.find(c.expect), std::string::npos) << error;
    }
    Frame f;
    std::string error;
    EXPECT_FALSE(DecodeFrame(good + "x", &f, &error));
    EXPECT_NE(error.find("1 bytes after the frame's end"), std::string::npos) << error;
    Frame b;
    b.envelope = {FrameKind::kBirth, "N", 1, 0};
    b.part = 0;
    b.parts = 1;
    std::string birth;
    EncodeFrame(b, &birth);
    // With the one-letter node the header is 1 + 1 + 1 + 1 + 8 + 8 = 20 bytes, so byte 20 is the
    // low byte of part. Parts count from 0, hence part 1 of 1 is one too far.
    birth[20] = 1;  // part 1 of 1
    EXPECT_FALSE(DecodeFrame(birth, &f, &error));
    EXPECT_NE(error.find("part 1 of 1"), std::string::npos) << error;
}

TEST(KxbridgeFrame, ValuesToAndFromTheKernelsAreas) {
    // The 6 is the room including the closing zero, the 5 the length of the text; the entry's
    // value must take the 5 characters without the zero.
    KxMessageValue m{const_cast<char*>("hello"), 6, 5};
    std::string value;
    EntryValueFromArea(KX_MESSAGE, &m, &value);
    EXPECT_EQ(value, "hello");
    unsigned char area[sizeof(KxMessageValue)];
    EntryValueToArea(KX_MESSAGE, value, area);
    KxMessageValue back;
    // The area is a plain byte array without the struct's alignment, so it is copied out rather
    // than cast. It has room for the struct alone; the characters lie elsewhere, and are compared
    // before value is reused below.
    std::memcpy(&back, area, sizeof back);
    EXPECT_EQ(std::string(back.text, back.length), "hello");
    const double d = -1.25;
    EntryValueFromArea(KX_FLOAT, &d, &value);
    // value still held "hello", so a size of 8 also shows that it was replaced and not appended
    // to.
    ASSERT_EQ(value.size(), 8u);
    double out = 0;
    EntryValueToArea(KX_FLOAT, value, &out);
    EXPECT_EQ(out, d);
    // The subject is "kx.", the node and a short word for the kind, which need not match the
    // kind's name: a birth request goes to "req".
    EXPECT_EQ(Subject("AREA1", FrameKind::kData), "kx.AREA1.data");
    EXPECT_EQ(Subject("AREA1", FrameKind::kBirthRequest), "kx.AREA1.req");
}

}  // namespace
