// The block exchange of the microprocessor cards and SAMs end to end (cpu_protocol, sam_protocol,
// sam_slt_protocol) against replies from the fuzzer behind the real serial channel
// (fake_reader.h): 61xx and 6Cxx chains of any length, blocks whose LEN disagrees, reply frames
// that are over-long, short or broken.
//
// Input: byte 0 picks the function (bits 0-1) and the slot of sam_slt_protocol (bits 2-4, 6 and 7
// out of range); byte 1 the request's INF length (at most 40), then its bytes; the rest is the
// replies (parse_chunks; a chunk control byte with bits 7 and 4 set wraps data in a T=1 block).
//
// Checked: the status; at most 1 + 32 follow-up blocks plus two failed exchanges; on success
// the output is one block (LEN at out[2], at most 254) and nothing past it is written, and
// sam_slt_protocol's length equals out[2]; on failure neither the output nor the length is
// touched; an out-of-range slot sends nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fake_reader.h"

namespace {

using namespace zkic::fuzzing;

constexpr uint8_t kCanary = 0xC3;
constexpr int16_t kUntouched = -7;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    FuzzClock& clock = fuzz_clock();
    const int function = data[0] & 0x03;  // 0 cpu_protocol, 1 sam_protocol, 2 and 3 sam_slt
    const uint8_t slot = (data[0] >> 2) & 0x07;
    const size_t n = std::min<size_t>(data[1] % 41, size - 2);
    // NAD, PCB, LEN, INF, then the LRC.
    std::vector<uint8_t> block(3 + n);
    block[2] = static_cast<uint8_t>(n);
    std::copy_n(data + 2, n, block.begin() + 3);
    uint8_t lrc = 0;
    for (uint8_t b : block)
        lrc ^= b;
    block.push_back(lrc);

    static PtyReader* pty = new PtyReader;
    pty->ready();
    std::deque<Bytes> chunks = parse_chunks({data + 2 + n, size - 2 - n});
    pty->set_chunks(std::move(chunks), false);
    clock.reader = pty;
    const int32_t icdev = pty->handle();

    std::vector<uint8_t> out(258, kCanary);
    int16_t out_len = kUntouched;
    const int16_t len = static_cast<int16_t>(block.size());
    int16_t s = 0;
    if (function == 0)
        s = cpu_protocol(icdev, len, block.data(), out.data());
    else if (function == 1)
        s = sam_protocol(icdev, len, block.data(), out.data());
    else
        s = sam_slt_protocol(icdev, slot, len, block.data(), &out_len, out.data());
    const size_t requests = pty->requests();

    bool ok = is_status(s) && !clock.endless_wait && requests <= 1 + 32 + 2;
    if (function >= 2 && slot > 5) ok = ok && s == IC_ERR_SLOT && requests == 0;
    if (s == 0) {
        const size_t block_size = static_cast<size_t>(out[2]) + 4;
        ok = ok && out[2] <= 254;
        for (size_t i = block_size; i < out.size(); ++i)
            ok = ok && out[i] == kCanary;
        if (function >= 2) ok = ok && out_len == out[2];
    } else {
        for (uint8_t b : out)
            ok = ok && b == kCanary;
        ok = ok && out_len == kUntouched;
    }
    if (!ok) {
        std::fprintf(stderr, "function %d slot %u: status %d, %zu requests, out_len %d\n", function,
                     slot, s, requests, out_len);
        std::abort();
    }
    return 0;
}
