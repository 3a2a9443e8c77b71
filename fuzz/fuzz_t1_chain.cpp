// A card's reply blocks are outside input: whatever a card sends, one exchange's chain must end
// within its bounds and never build a block or an answer longer than its storage. The first input
// byte gives the request block's length (4 to 250, its bytes are the input's next ones, padded
// with 0x00); the rest is a sequence of replies, each a length byte and that many bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cpu/t1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zkic::cpu;
    if (size == 0) return 0;
    const size_t n = kMinRequestBlock + data[0] % (kMaxRequestBlock - kMinRequestBlock + 1);
    std::vector<uint8_t> request(n, 0x00);
    size_t at = 1;
    for (size_t i = 0; i < n && at < size; ++i)
        request[i] = data[at++];

    Chain chain(request);
    int takes = 0;
    while (at < size && !chain.done()) {
        const size_t len = data[at++];
        const size_t got = std::min(len, size - at);
        const std::vector<uint8_t> reply(data + at, data + at + got);
        at += got;
        const int16_t s = chain.take(reply);
        ++takes;
        if (takes > kMaxFollowUps + 1) __builtin_trap();
        if (s != 0) return 0;
        if (chain.block().size() > kMaxRequestBlock || chain.block().size() < kMinRequestBlock)
            __builtin_trap();
    }
    if (chain.done()) {
        const auto answer = chain.answer();
        if (answer.size() > kMaxBlock || answer.size() < 4) __builtin_trap();
        if (static_cast<size_t>(answer[2]) + 4 != answer.size()) __builtin_trap();
    }
    return 0;
}
