// mailbox_frame.h - the bodies of the mailbox kinds of kxbridge frames
// (frame.h holds the envelope), encoded and decoded here only.
//
// Little-endian throughout; a name is u8 length + characters (at most 31).
//   messages (kind 16, on kx.HOME.mbx.msg): u16 count, then per message
//             u16 mailbox index, u64 seq (per sending node, epoch and
//             mailbox, from 1), u64 first (the lowest seq of that mailbox
//             the sender holds unacknowledged, this one included), u16 type, u16 reply type, u16 reply index,
//             name of the sender task, u16 data length, data
//   state    (kind 17, on kx.NODE.mbx.state): names wanted (u8 count, names:
//             tasks of other nodes this node's tasks address), names live (u8
//             count, names: this node's tasks other nodes stand in for), u16
//             mailbox count, then per exported mailbox u16 index, name of its
//             reader ("" none), u32 messages unread, u8 ack count, per ack
//             name of the sending node, u64 its epoch, u64 messages delivered
//             (the highest seq in order), u64 credit (the highest seq it may
//             send)
// Decoding checks every length against the bytes left; a body that fails is
// refused whole with a text naming what and at which byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame.h"
#include "kxkernel.h"

namespace kxbridge {

constexpr FrameKind kMailboxMessages = static_cast<FrameKind>(16);
constexpr FrameKind kMailboxState = static_cast<FrameKind>(17);

struct MailboxMessage {
    uint16_t mailbox = 0;  // index of the mailbox tag (type 5)
    uint64_t seq = 0;
    uint64_t first = 0;  // the sender's lowest unacknowledged seq of the mailbox (1 .. seq)
    uint16_t type = 0;
    TagRef reply{KX_NO_TAG, KX_NO_TAG};
    std::string sender;  // the sending task's name ("" unknown)
    std::string data;    // at most KX_MAILBOX_MESSAGE_MAX bytes
};

struct MailboxAck {
    std::string node;
    uint64_t epoch = 0;
    uint64_t delivered = 0;
    uint64_t credit = 0;
};

struct MailboxHome {
    uint16_t mailbox = 0;
    std::string reader;
    uint32_t unread = 0;
    std::vector<MailboxAck> acks;
};

struct MailboxReport {
    std::vector<std::string> wanted;
    std::vector<std::string> live;
    std::vector<MailboxHome> mailboxes;
};

// Bytes a message adds to a messages body.
inline size_t MailboxMessageBytes(const MailboxMessage& m) { return 27 + m.sender.size() + m.data.size(); }

void EncodeMailboxMessages(const std::vector<MailboxMessage>& messages, std::string* body);
bool DecodeMailboxMessages(std::string_view body, std::vector<MailboxMessage>* out, std::string* error);
void EncodeMailboxReport(const MailboxReport& report, std::string* body);
bool DecodeMailboxReport(std::string_view body, MailboxReport* out, std::string* error);

// kx.NODE.mbx.msg and kx.NODE.mbx.state.
std::string MailboxSubject(std::string_view node, FrameKind kind);

}  // namespace kxbridge
