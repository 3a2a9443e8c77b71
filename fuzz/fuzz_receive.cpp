// The three receive operations on both channels, fed any byte stream by a reader behind the real
// channel code (fake_reader.h): the serial receive loop on a pseudo-terminal, the parallel
// handshake at register level, each with its time limits and its buffer capacity check.
//
// Input: byte 0 picks the operation (bits 0-1: recv_frame, recv_frame_long, recv_frame_block),
// the channel (bits 2-3: serial, serial, parallel nibble mode, parallel byte mode) and whether the
// reader is unplugged once its bytes are used up (bit 4); bytes 1-2 the reply buffer's capacity
// (0 to 4199 bytes, allocated to the byte so that the sanitizers see a write past it); the rest is
// what the reader sends, all of it at once; or, with bit 5 set, pieces (a gap code and a count
// byte, then the bytes), which the serial recv_frame and recv_frame_long get one by one, each
// after its gap (0, 25, 175, 225, 1975, 2025, 7975 or 8025 ms) on the virtual clock.
//
// Checked against a model of the frame rules: the status (a stream that runs out gives
// IC_ERR_TIMEOUT, or IC_ERR_READ when the reader was unplugged), the frame in the buffer on 0 and
// IC_ERR_BCC, nothing written past the announced frame, and the time the call took on the
// virtual clock against its limits.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "fuzz/fake_reader.h"
#include "link/frame.h"
#include "link/transport.h"

namespace {

using namespace zkic::fuzzing;
namespace link = zkic::link;

constexpr uint8_t kCanary = 0xEE;

// What the receive must return for `stream`, all of it there at once, into `capacity` bytes.
// The serial block receive reads the whole header before it looks at the start byte.
int16_t expected(const Bytes& stream, size_t capacity, bool unplugged, bool whole_header,
                 size_t& frame_size) {
    const int16_t ran_out = unplugged ? IC_ERR_READ : IC_ERR_TIMEOUT;
    frame_size = 0;
    if (capacity < link::kFrameOverhead) return IC_ERR_LENGTH;
    if (stream.empty()) return ran_out;
    if (whole_header && stream.size() < link::kHeaderSize) return ran_out;
    if (stream[0] != link::kReplyStart) return IC_ERR_FRAME;
    if (stream.size() < link::kHeaderSize) return ran_out;
    const size_t size = link::announced_length(stream) + link::kFrameOverhead;
    if (size > capacity) return IC_ERR_LENGTH;
    if (stream.size() < size) return ran_out;
    frame_size = size;
    uint8_t x = 0;
    for (size_t i = 0; i < size; ++i)
        x ^= stream[i];
    return x == 0 ? 0 : IC_ERR_BCC;
}

// A failed check names itself and the call's figures before the fuzzer takes the input.
int16_t g_status = 0, g_expected = 0;
int64_t g_took = 0;
#define CHECK(cond)                                                                             \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "check failed: %s (status %d, expected %d, %lld ms)\n", #cond, \
                         g_status, g_expected, static_cast<long long>(g_took));                 \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    FuzzClock& clock = fuzz_clock();
    const uint8_t control = data[0];
    const link::Receive kind = static_cast<link::Receive>((control & 0x03) % 3);
    const int channel = (control >> 2) & 0x03;
    const bool unplug = (control & 0x10) != 0;
    const size_t capacity = ((static_cast<size_t>(data[1]) << 8) | data[2]) % 4200;
    // Timed: the serial recv_frame and recv_frame_long get the stream in pieces, each some time
    // after the one before (the gaps lie 25 ms off the limits, on either side).
    const bool timed = (control & 0x20) && channel < 2 && kind != link::Receive::Block;
    Bytes stream;
    std::deque<PtyReader::Timed> pieces;
    if (control & 0x20) {
        static constexpr int kGapsMs[] = {0, 25, 175, 225, 1975, 2025, 7975, 8025};
        for (size_t at = 3; at + 2 <= size && stream.size() < kMaxChunk;) {
            const auto gap = std::chrono::milliseconds(kGapsMs[data[at] & 7]);
            const size_t n =
                std::min<size_t>({data[at + 1], size - at - 2, kMaxChunk - stream.size()});
            if (n > 0) pieces.push_back({gap, Bytes(data + at + 2, data + at + 2 + n)});
            stream.insert(stream.end(), data + at + 2, data + at + 2 + n);
            at += 2 + n;
        }
    } else {
        stream.assign(data + 3, data + std::min(size, 3 + kMaxChunk));
    }
    // What arrives in time: the pieces before the first one that comes after its wait ended
    // (first byte: the receive's first-byte limit; later ones: 200 ms after the one before).
    Bytes in_time = stream;
    bool late_piece = false;
    if (timed) {
        in_time.clear();
        const int first_ms =
            kind == link::Receive::Long ? link::kFirstByteLongMs : link::kFirstByteMs;
        for (size_t i = 0; i < pieces.size(); ++i) {
            const int limit = i == 0 ? first_ms : link::kNextByteMs;
            if (pieces[i].gap.count() >= limit) {
                late_piece = true;
                break;
            }
            in_time.insert(in_time.end(), pieces[i].bytes.begin(), pieces[i].bytes.end());
        }
    }

    int32_t icdev = 0;
    if (channel < 2) {
        static PtyReader* pty = new PtyReader;
        pty->ready();
        pty->set_chunks({}, unplug);
        if (timed)
            pty->start_timed(pieces, clock.now());
        else
            pty->feed(stream);
        clock.reader = pty;
        icdev = pty->handle();
    } else {
        LptStreamReader& lpt = lpt_reader();
        icdev = link::lpt_open(LptStreamReader::kBase, channel == 3 ? 1 : 0);
        lpt.ready(stream);
        lpt.set_chunks({}, unplug);
        clock.reader = nullptr;
    }

    std::vector<uint8_t> reply(capacity, kCanary);
    const int64_t start = clock.now_ms();
    const int16_t s = link::receive(icdev, reply, kind);
    const int64_t took = clock.now_ms() - start;
    CHECK(!clock.endless_wait);

    size_t frame_size = 0;
    // A piece still to come keeps the reader plugged in: the wait for it times out.
    const int16_t want = expected(in_time, capacity, unplug && !late_piece,
                                  channel < 2 && kind == link::Receive::Block, frame_size);
    g_status = s;
    g_expected = want;
    g_took = took;
    CHECK(s == want);
    if (s == 0 || s == IC_ERR_BCC)
        for (size_t i = 0; i < frame_size; ++i)
            CHECK(reply[i] == stream[i]);
    // The receive may fill the announced frame once its header passed, and the header before.
    size_t written = link::kHeaderSize;
    if (in_time.size() >= link::kHeaderSize && in_time[0] == link::kReplyStart &&
        link::announced_length(in_time) + link::kFrameOverhead <= capacity)
        written = link::announced_length(in_time) + link::kFrameOverhead;
    for (size_t i = written; i < reply.size(); ++i)
        CHECK(reply[i] == kCanary);

    // One wait at most runs out (every byte there is, is there at once): the first byte's limit,
    // or on the block receive the port's time-outs for the two reads; on the parallel channel one
    // handshake step, the 1 ms pause before the reply, and the clock's microsecond per look.
    int64_t limit = 0;
    if (channel < 2) {
        // At 115200 baud a read of n bytes may take 150 ms per byte.
        const int64_t rest = stream.size() >= link::kHeaderSize
                                 ? 150 * static_cast<int64_t>(link::announced_length(stream) + 1)
                                 : 0;
        limit = kind == link::Receive::Block  ? 150 * 4 + rest + 5
                : kind == link::Receive::Long ? link::kFirstByteLongMs + 5
                                              : link::kFirstByteMs + 5;
        // Timed: each piece in time came within its wait's limit, and one wait may run out.
        if (timed) limit += static_cast<int64_t>(pieces.size()) * link::kNextByteMs;
    } else {
        limit = (kind == link::Receive::Long ? link::kFirstByteLongMs : link::kLptFirstByteMs) +
                link::kLptStepMs + 1 + 200;
    }
    CHECK(took <= limit);
    return 0;
}
