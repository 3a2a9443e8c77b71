// Reply frames from a reader are outside input: checking one must never read past it, whatever
// its length field says.
#include <cstddef>
#include <cstdint>
#include <span>

#include "link/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> frame(data, size);
    size_t frame_size = 0;
    if (size >= zkic::link::kHeaderSize &&
        zkic::link::check_reply_header(frame, size, frame_size) == 0) {
        if (frame_size > size) __builtin_trap();
    }
    if (zkic::link::check_reply(frame) == 0) {
        auto data_part = zkic::link::reply_data(frame);
        if (data_part.data() + data_part.size() > data + size) __builtin_trap();
    }
    return 0;
}
