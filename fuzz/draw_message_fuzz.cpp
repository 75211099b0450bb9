// Draw messages of the graphics task: the input is a run of messages, each a
// little-endian u16 length followed by that many bytes (cut at the end of the
// input), fed in turn into one frame store. Every complete frame must hold
// points of one plot count.
// fuzz-link: kxgraphframes
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kxgraph::FrameStore store;
    size_t at = 0;
    while (at + 2 <= size) {
        uint16_t length;
        std::memcpy(&length, data + at, 2);
        at += 2;
        size_t n = length < size - at ? length : size - at;
        // A copy of exactly n bytes, so any read beyond the message is caught.
        uint8_t* message = static_cast<uint8_t*>(std::malloc(n ? n : 1));
        if (n) std::memcpy(message, data + at, n);
        at += n;
        kxgraph::FeedResult r = kxgraph::FeedDrawMessage(store, message, n);
        std::free(message);
        if (r.event == kxgraph::EVENT_FRAME) {
            const kxgraph::Frame& f = store.displays.at(r.key).complete;
            if (f.points.empty()) std::abort();
            for (const auto& point : f.points) {
                if (point.size() != f.points[0].size()) std::abort();
            }
        }
    }
    return 0;
}
