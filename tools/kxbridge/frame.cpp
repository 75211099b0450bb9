// frame.cpp - encoding and decoding of kxbridge frames (see frame.h).
#include "frame.h"

#include <cstring>

#include "wire_bytes.h"

namespace kxbridge {

namespace {

using wire::Cursor;
using wire::Put16;
using wire::Put32;
using wire::Put64;
using wire::Put8;
using wire::PutName;

// ValidNodeName also judges the length, so a length byte of 0 or of 32 and more fails here even
// when that many bytes are present. This serves both the sending node and each origin, with WHAT
// naming the field in the fault.
bool DecodeName(Cursor& c, std::string* name, const char* what) {
    uint8_t n = 0;
    if (!c.U8(&n, what) || !c.Bytes(n, name, what)) return false;
    if (!ValidNodeName(*name)) return c.Fail(std::string(what) + " is not a valid node name");
    return true;
}

// Births pass 0 for ORIGINS, as their body has no origin list. On false the vector may hold
// half-read entries, so the caller has to drop the whole frame.
bool DecodeEntries(Cursor& c, size_t origins, std::vector<TagEntry>* entries) {
    uint32_t count = 0;
    if (!c.U32(&count, "entry count")) return false;
    // Each entry takes at least its header: a count beyond that is a lie.
    if (count > (c.bytes.size() - c.at) / kEntryHeader)
        return c.Fail("entry count " + std::to_string(count) + " exceeds the bytes left");
    // Resizing comes after the count check because each entry costs at least 8 bytes of input:
    // with 80 bytes left, at most 10 entries are made, whatever count a short frame claims.
    entries->resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        TagEntry& e = (*entries)[i];
        uint16_t length = 0;
        if (!c.U16(&e.tag.type, "entry type") || !c.U16(&e.tag.index, "entry index") ||
            !c.U8(&e.flags, "entry flags") || !c.U8(&e.origin, "entry origin") ||
            !c.U16(&length, "entry value length"))
            return false;
        const std::string where = "entry " + std::to_string(i) + " (tag " +
                                  std::to_string(e.tag.type) + ":" + std::to_string(e.tag.index) + ")";
        const int size = ValueSize(e.tag.type);
        // This has to come before the length check: ValueSize answers -1 for a mailbox as it does
        // for a message, so a mailbox entry of up to 255 bytes would otherwise pass as text.
        if (e.tag.type >= KX_MAILBOX) return c.Fail(where + ": tag type carries no value");
        // Types of fixed size need the exact length (a KX_FLOAT with 4 bytes is refused), which
        // EntryValueToArea relies on when it copies without looking at the length.
        if (size >= 0 ? length != size : length > KX_MESSAGE_CAPACITY)
            return c.Fail(where + ": value length " + std::to_string(length) +
                          " does not fit its tag type");
        if ((e.flags & ~kEntryForced) != 0) return c.Fail(where + ": unknown flags");
        // With two origins, indexes 0 and 1 pass. With none, only 0 passes, which births need;
        // DecodeFrame then refuses data and write frames that have entries but no origins.
        if (e.origin >= origins && !(origins == 0 && e.origin == 0))
            return c.Fail(where + ": origin " + std::to_string(e.origin) + " beyond the " +
                          std::to_string(origins) + " origins");
        if (!c.Bytes(length, &e.value, "entry value")) return false;
    }
    return true;
}

}  // namespace

int ValueSize(uint16_t type) {
    switch (type) {
        case KX_DIGITAL:
        case KX_ANALOG:
            return 2;
        case KX_FLOAT:
            return 8;
        case KX_LONG:
            return 4;
        default:
            // No fixed size: DecodeEntries takes this as the message case, and EntryValueFromArea
            // as no bytes to copy.
            return -1;
    }
}

// Differs from ValueSize for messages, whose area is a record pointing at the text and not the
// text itself.
size_t AreaSize(uint16_t type) {
    switch (type) {
        case KX_DIGITAL:
        case KX_ANALOG:
            return sizeof(int16_t);
        case KX_FLOAT:
            return sizeof(double);
        case KX_MESSAGE:
            return sizeof(KxMessageValue);
        case KX_LONG:
            return sizeof(int32_t);
        default:
            return 0;
    }
}

// The allowed characters leave out the dot and the NATS wildcards, so a name is exactly one token
// of a subject and can be cut off again at a dot.
bool ValidNodeName(std::string_view name) {
    if (name.empty() || name.size() > kNodeNameMax) return false;
    for (char ch : name)
        if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
              ch == '_' || ch == '-'))
            return false;
    return true;
}

void EntryValueFromArea(uint16_t type, const void* area, std::string* value) {
    if (type == KX_MESSAGE) {
        KxMessageValue m;
        std::memcpy(&m, area, sizeof m);
        size_t n = m.text == nullptr ? 0 : m.length;
        // Capped at the limit DecodeEntries enforces, since one longer text would make the
        // receiver refuse the whole frame.
        if (n > KX_MESSAGE_CAPACITY) n = KX_MESSAGE_CAPACITY;
        value->assign(m.text == nullptr ? "" : m.text, n);
        return;
    }
    const int size = ValueSize(type);
    value->assign(static_cast<const char*>(area), size > 0 ? static_cast<size_t>(size) : 0);
}

void EntryValueToArea(uint16_t type, const std::string& value, void* area) {
    if (type == KX_MESSAGE) {
        KxMessageValue m;
        // The record borrows the string's bytes; the cast is needed because its text pointer is
        // not const.
        m.text = const_cast<char*>(value.data());
        m.size = static_cast<uint16_t>(value.size());
        m.length = static_cast<uint16_t>(value.size());
        std::memcpy(area, &m, sizeof m);
        return;
    }
    // The length comes from the type and not from VALUE, so a value shorter than its type's size
    // would be read past its end. DecodeEntries has matched the two for decoded entries.
    std::memcpy(area, value.data(), AreaSize(type));
}

// OUT is appended to and not cleared, so a caller reusing a buffer empties it first. The order of
// fields here must stay that of DecodeFrame.
void EncodeFrame(const Frame& frame, std::string* out) {
    const Envelope& v = frame.envelope;
    Put8(out, kFrameVersion);
    Put8(out, static_cast<uint8_t>(v.kind));
    PutName(out, v.node);
    Put64(out, v.epoch);
    Put64(out, v.seq);
    auto entries = [&] {
        Put32(out, static_cast<uint32_t>(frame.entries.size()));
        for (const TagEntry& e : frame.entries) {
            Put16(out, e.tag.type);
            Put16(out, e.tag.index);
            Put8(out, e.flags);
            Put8(out, e.origin);
            Put16(out, static_cast<uint16_t>(e.value.size()));
            out->append(e.value);
        }
    };
    switch (v.kind) {
        case FrameKind::kData:
        case FrameKind::kWrite:
            Put8(out, frame.flags);
            // The count is one byte: 256 origins would be written as 0 while all their names still
            // followed, so callers keep to kOriginsMax.
            Put8(out, static_cast<uint8_t>(frame.origins.size()));
            for (const std::string& o : frame.origins) PutName(out, o);
            entries();
            break;
        case FrameKind::kBirth:
            Put16(out, frame.part);
            Put16(out, frame.parts);
            entries();
            break;
        case FrameKind::kBirthRequest:
        case FrameKind::kHeartbeat:
            break;
        default:
            // The body has no length of its own; it runs to the end of the frame.
            out->append(frame.opaque);
            break;
    }
}

// Each step runs only while ok holds, so the error names the first fault met. OUT is filled along
// the way and is not to be used after false.
bool DecodeFrame(std::string_view bytes, Frame* out, std::string* error) {
    *out = Frame{};
    Cursor c{bytes, 0, {}};
    uint8_t version = 0, kind = 0;
    Envelope& v = out->envelope;
    bool ok = c.U8(&version, "version") && c.U8(&kind, "kind");
    if (ok && version != kFrameVersion)
        ok = c.Fail("version " + std::to_string(version) + ", this bridge reads " +
                    std::to_string(kFrameVersion));
    // Kinds 6 to 15 belong to nobody and are refused, while 16 and up pass with their body unread.
    if (ok && (kind == 0 || (kind > 5 && kind < 16))) ok = c.Fail("unknown kind " + std::to_string(kind));
    v.kind = static_cast<FrameKind>(kind);
    ok = ok && DecodeName(c, &v.node, "node") && c.U64(&v.epoch, "epoch") && c.U64(&v.seq, "seq");
    if (ok) {
        switch (v.kind) {
            case FrameKind::kData:
            case FrameKind::kWrite: {
                uint8_t origins = 0;
                ok = c.U8(&out->flags, "frame flags") && c.U8(&origins, "origin count");
                if (ok && (out->flags & ~kFrameMore) != 0) ok = c.Fail("unknown frame flags");
                for (uint8_t i = 0; ok && i < origins; ++i) {
                    out->origins.emplace_back();
                    ok = DecodeName(c, &out->origins.back(), "origin");
                }
                ok = ok && DecodeEntries(c, out->origins.size(), &out->entries);
                if (ok && !out->entries.empty() && out->origins.empty())
                    ok = c.Fail("entries without origins");
                break;
            }
            case FrameKind::kBirth:
                ok = c.U16(&out->part, "part") && c.U16(&out->parts, "parts");
                // Parts count from 0, so a birth of 3 has parts 0, 1 and 2. OnBirth indexes its
                // list of received parts with this number and depends on the check.
                if (ok && (out->parts == 0 || out->part >= out->parts))
                    ok = c.Fail("part " + std::to_string(out->part) + " of " +
                                std::to_string(out->parts));
                ok = ok && DecodeEntries(c, 0, &out->entries);
                break;
            case FrameKind::kBirthRequest:
            case FrameKind::kHeartbeat:
                break;
            default:
                out->opaque.assign(bytes.substr(c.at));
                // Moves to the end so that the check for trailing bytes below accepts a body it
                // has not parsed.
                c.at = bytes.size();
                break;
        }
    }
    if (ok && c.at != bytes.size())
        ok = c.Fail(std::to_string(bytes.size() - c.at) + " bytes after the frame's end");
    if (!ok) *error = c.fault;
    return ok;
}

// ImporterHandle compares these leaves with the kind inside the frame, so a leaf changed here must
// be changed there too.
std::string Subject(std::string_view node, FrameKind kind) {
    const char* leaf = kind == FrameKind::kData           ? "data"
                       : kind == FrameKind::kBirth        ? "birth"
                       : kind == FrameKind::kBirthRequest ? "req"
                       : kind == FrameKind::kHeartbeat    ? "hb"
                                                          : "write";
    return "kx." + std::string(node) + "." + leaf;
}

}  // namespace kxbridge
