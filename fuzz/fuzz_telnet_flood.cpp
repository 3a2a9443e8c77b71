// A server that never stops: the input, taken as a head and a body, becomes a flood of the head
// followed by the body again and again (kFloodBytes in all, cut into pieces as the first byte
// says), as an RFC 2217 port's codec meets it while a wait reads on. However long the flood:
// the data never grows, the answers stay within their bounds in all (a server that reads them
// and asks again gets no more than kMaxAnswersPerOption per option and direction), and once the
// session is broken nothing more comes out of it. A second flood, the body with every 0xFF taken
// out after IAC SB, is a sub-negotiation without end: no data at all, and the session breaks
// exactly past kMaxSubnegotiationLength.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/telnet.h"

namespace {

namespace telnet = zkic::platform::telnet;

constexpr size_t kFloodBytes = 64 * 1024;

// Every answer the codec may give to one server, however long it asks: one per option (256),
// direction (2) and time (kMaxAnswersPerOption), 3 bytes each.
constexpr size_t kMostAnswerBytes = 256 * 2 * telnet::kMaxAnswersPerOption * 3;

void check(bool ok) {
    if (!ok) std::abort();
}

// Feeds `head` then `body` over and over, `piece` bytes at a time, reading the queue as a server
// would; calls `after(data, fed)` after each piece with the data bytes it gave.
template <class After>
void feed(telnet::Session& s, const std::vector<uint8_t>& head, const std::vector<uint8_t>& body,
          size_t piece, After after) {
    std::vector<uint8_t> stream(head);
    while (stream.size() < kFloodBytes && !body.empty())
        stream.insert(stream.end(), body.begin(), body.end());
    for (size_t at = 0; at < stream.size(); at += piece) {
        const size_t n = std::min(piece, stream.size() - at);
        const bool was_broken = s.broken();
        const size_t data = s.decode(std::span<uint8_t>(stream).subspan(at, n));
        check(data <= n);
        check(!was_broken || data == 0);
        check(s.queued().size() <= telnet::kQueueSize);
        after(data, at + n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t piece = (static_cast<size_t>(data[0]) << 4) + 1;  // 1 to 4081 bytes
    const size_t head_size = std::min<size_t>(data[1] % 16, size - 2);
    const std::vector<uint8_t> head(data + 2, data + 2 + head_size);
    const std::vector<uint8_t> body(data + 2 + head_size, data + size);

    // Anything, again and again: bounded answers, and a broken session stays silent.
    telnet::Session s;
    s.start();
    s.consume_queued(s.queued().size());
    size_t answered = 0;
    feed(s, head, body, piece, [&](size_t, size_t) {
        answered += s.queued().size();
        s.consume_queued(s.queued().size());
    });
    check(answered <= kMostAnswerBytes);

    // A sub-negotiation that never ends: its bytes are never data, and the session breaks once
    // it has run past its length, not before.
    std::vector<uint8_t> no_iac;
    for (const uint8_t b : body)
        if (b != telnet::kIac) no_iac.push_back(b);
    if (no_iac.empty()) return 0;
    telnet::Session t;
    const std::vector<uint8_t> sb = {telnet::kIac, telnet::kSb};
    feed(t, sb, no_iac, piece, [&](size_t got, size_t fed) {
        check(got == 0);
        const size_t inside = fed > sb.size() ? fed - sb.size() : 0;
        check(t.broken() == (inside > telnet::kMaxSubnegotiationLength));
        check(t.queued().empty());
    });
    return 0;
}
