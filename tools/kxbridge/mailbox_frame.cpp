// mailbox_frame.cpp - the mailbox kinds' bodies (see mailbox_frame.h).
#include "mailbox_frame.h"

#include "wire_bytes.h"

namespace kxbridge {

namespace {

using wire::Cursor;

constexpr size_t kNamesMax = 255;

bool GetName(Cursor& c, std::string* out, const char* what) {
    uint8_t n = 0;
    if (!c.U8(&n, what) || !c.Bytes(n, out, what)) return false;
    if (n > kNodeNameMax) {
        // The cursor already stands behind the name, so going back n gives its first character: a
        // length byte of 40 at byte 10 leaves c.at at 51, and the text says byte 11.
        c.fault = std::string(what) + " of " + std::to_string(n) + " characters at byte " +
                  std::to_string(c.at - n) + ": at most " + std::to_string(kNodeNameMax);
        return false;
    }
    return true;
}

void PutNames(std::string* out, const std::vector<std::string>& names) {
    // The count travels in one byte, so names past the 255th are left out: of 300 names, 255 are
    // sent.
    const size_t n = std::min(names.size(), kNamesMax);
    wire::Put8(out, static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) wire::PutName(out, names[i]);
}

bool GetNames(Cursor& c, std::vector<std::string>* out, const char* what) {
    uint8_t n = 0;
    if (!c.U8(&n, what)) return false;
    out->resize(n);
    for (auto& name : *out)
        if (!GetName(c, &name, what)) return false;
    return true;
}

// The last step of both decoders: a fault noted by an earlier read is passed on, and a body with
// bytes left over is refused too, so a body must be used up exactly.
bool Finish(const Cursor& c, std::string* error) {
    if (!c.fault.empty()) {
        *error = c.fault;
        return false;
    }
    if (c.at != c.bytes.size()) {
        *error = std::to_string(c.bytes.size() - c.at) + " bytes after the body at byte " + std::to_string(c.at);
        return false;
    }
    return true;
}

}  // namespace

// The fixed fields take 27 bytes with the name's length byte, the figure MailboxMessageBytes
// counts with; a changed field has to change there and in DecodeMailboxMessages as well.
void EncodeMailboxMessages(const std::vector<MailboxMessage>& messages, std::string* body) {
    // The count has 16 bits, so a caller passes at most 65535 messages; SendBatches keeps to this
    // by sending a part once it holds 0xFFFF.
    wire::Put16(body, static_cast<uint16_t>(messages.size()));
    for (const MailboxMessage& m : messages) {
        wire::Put16(body, m.mailbox);
        wire::Put64(body, m.seq);
        wire::Put64(body, m.first);
        wire::Put16(body, m.type);
        wire::Put16(body, m.reply.type);
        wire::Put16(body, m.reply.index);
        wire::PutName(body, m.sender);
        wire::Put16(body, static_cast<uint16_t>(m.data.size()));
        body->append(m.data);
    }
}

bool DecodeMailboxMessages(std::string_view body, std::vector<MailboxMessage>* out, std::string* error) {
    Cursor c;
    c.bytes = body;
    uint16_t n = 0;
    // The result needs no check: a failed read leaves its text in c.fault, which keeps the loop
    // from starting and makes Finish refuse the body.
    c.U16(&n, "message count");
    out->clear();
    for (uint16_t i = 0; i < n && c.fault.empty(); ++i) {
        MailboxMessage m;
        uint16_t length = 0;
        // The reads run in wire order and stop at the first failure, so only complete messages are
        // added. Those read before a fault stay in the output, which callers therefore use only on
        // true.
        if (c.U16(&m.mailbox, "mailbox index") && c.U64(&m.seq, "seq") && c.U64(&m.first, "first seq") &&
            c.U16(&m.type, "type") &&
            c.U16(&m.reply.type, "reply type") && c.U16(&m.reply.index, "reply index") &&
            GetName(c, &m.sender, "sender name") && c.U16(&length, "data length") &&
            c.Bytes(length, &m.data, "data"))
            out->push_back(std::move(m));
    }
    return Finish(c, error);
}

void EncodeMailboxReport(const MailboxReport& report, std::string* body) {
    PutNames(body, report.wanted);
    PutNames(body, report.live);
    wire::Put16(body, static_cast<uint16_t>(report.mailboxes.size()));
    for (const MailboxHome& h : report.mailboxes) {
        wire::Put16(body, h.mailbox);
        wire::PutName(body, h.reader);
        wire::Put32(body, h.unread);
        const size_t n = std::min(h.acks.size(), kNamesMax);
        wire::Put8(body, static_cast<uint8_t>(n));
        for (size_t i = 0; i < n; ++i) {
            wire::PutName(body, h.acks[i].node);
            wire::Put64(body, h.acks[i].epoch);
            wire::Put64(body, h.acks[i].delivered);
            wire::Put64(body, h.acks[i].credit);
        }
    }
}

bool DecodeMailboxReport(std::string_view body, MailboxReport* out, std::string* error) {
    Cursor c;
    c.bytes = body;
    *out = MailboxReport{};
    uint16_t n = 0;
    if (GetNames(c, &out->wanted, "wanted task name") && GetNames(c, &out->live, "live task name"))
        c.U16(&n, "mailbox count");
    for (uint16_t i = 0; i < n && c.fault.empty(); ++i) {
        MailboxHome h;
        uint8_t acks = 0;
        // Leaving the loop is enough here, since the fault stays in the cursor and Finish turns it
        // into the refusal.
        if (!c.U16(&h.mailbox, "mailbox index") || !GetName(c, &h.reader, "reader name") ||
            !c.U32(&h.unread, "unread count") || !c.U8(&acks, "ack count"))
            break;
        for (uint8_t a = 0; a < acks && c.fault.empty(); ++a) {
            MailboxAck ack;
            if (GetName(c, &ack.node, "ack node") && c.U64(&ack.epoch, "ack epoch") &&
                c.U64(&ack.delivered, "delivered seq") && c.U64(&ack.credit, "credit seq"))
                h.acks.push_back(std::move(ack));
        }
        out->mailboxes.push_back(std::move(h));
    }
    return Finish(c, error);
}

// Every kind other than kMailboxMessages gets the state subject: node A gives kx.A.mbx.msg or
// kx.A.mbx.state.
std::string MailboxSubject(std::string_view node, FrameKind kind) {
    return "kx." + std::string(node) + (kind == kMailboxMessages ? ".mbx.msg" : ".mbx.state");
}

}  // namespace kxbridge
