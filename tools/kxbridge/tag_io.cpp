// tag_io.cpp - frame entries to and from the kernel (see tag_io.h).
#include "tag_io.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kxbridge {

// Works through TAGS in chunks, each in three passes over the same order: sum the sizes, lay out
// the area, then decode it after a single rt_read. For 5000 tags that means one call for 4096 and
// one for 904. A failed call returns at once, and ENTRIES then holds just the chunks read before
// it.
int ReadEntries(int16_t id, const std::vector<TagRef>& tags, std::vector<TagEntry>* entries) {
    entries->clear();
    entries->reserve(tags.size());
    std::vector<unsigned char> area;
    std::vector<std::array<char, KX_MESSAGE_CAPACITY + 1>> texts;
    for (size_t at = 0; at < tags.size(); at += kTagIoChunk) {
        const size_t n = std::min(kTagIoChunk, tags.size() - at);
        size_t bytes = 0, messages = 0;
        for (size_t i = at; i < at + n; ++i) {
            bytes += AreaSize(tags[i].type);
            messages += tags[i].type == KX_MESSAGE;
        }
        area.assign(bytes, 0);
        // Sized before the layout pass takes addresses into it; growing it after that could move
        // the buffers and leave the area's records pointing at freed memory.
        texts.resize(messages);
        // Message records point at their text buffers before the read.
        size_t offset = 0, m = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (tags[i].type == KX_MESSAGE) {
                KxMessageValue v{texts[m++].data(), KX_MESSAGE_CAPACITY + 1, 0};
                // Copied bytewise because the record sits at whatever offset the preceding values
                // add up to.
                std::memcpy(area.data() + offset, &v, sizeof v);
            }
            offset += AreaSize(tags[i].type);
        }
        if (rt_read(id, tags.data() + at, static_cast<int>(n), area.data()) != 0) return rt_errno(id);
        offset = 0;
        for (size_t i = at; i < at + n; ++i) {
            TagEntry e;
            e.tag = tags[i];
            EntryValueFromArea(tags[i].type, area.data() + offset, &e.value);
            offset += AreaSize(tags[i].type);
            entries->push_back(std::move(e));
        }
    }
    return 0;
}

// The caller hands over pointers, so the entries of a run need not be neighbours; tags and values
// are packed here in the same order.
int WriteRun(int16_t id, const TagEntry* const* first, size_t count, bool forced) {
    std::vector<TagRef> tags(count);
    size_t bytes = 0;
    for (size_t i = 0; i < count; ++i) {
        tags[i] = first[i]->tag;
        bytes += AreaSize(first[i]->tag.type);
    }
    std::vector<unsigned char> area(bytes);
    size_t offset = 0;
    for (size_t i = 0; i < count; ++i) {
        EntryValueToArea(first[i]->tag.type, first[i]->value, area.data() + offset);
        offset += AreaSize(first[i]->tag.type);
    }
    const int r = forced ? rt_forced_write(id, tags.data(), static_cast<int>(count), area.data())
                         : rt_write(id, tags.data(), static_cast<int>(count), area.data());
    return r == 0 ? 0 : rt_errno(id);
}

}  // namespace kxbridge
