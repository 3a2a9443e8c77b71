// What a network port's server sends: the telnet stream of an RFC 2217 port, decoded in pieces
// cut where the input's first byte says, then our own encoding decoded back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/telnet.h"

namespace {

namespace telnet = zkic::platform::telnet;

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = static_cast<size_t>(data[0] % 16) + 1;
    std::vector<uint8_t> stream(data + 1, data + size);

    // The server's bytes, in pieces: the data never grows, the queue keeps its bounds.
    telnet::Session s;
    s.start();
    for (size_t at = 0; at < stream.size(); at += piece) {
        const size_t n = std::min(piece, stream.size() - at);
        std::vector<uint8_t> chunk(stream.begin() + static_cast<long>(at),
                                   stream.begin() + static_cast<long>(at + n));
        check(s.decode(chunk) <= n);
        check(s.queued().size() <= telnet::kQueueSize);
        if (at % 3 == 0) s.consume_queued(s.queued().size() / 2);
    }
    s.queue_baud_rate(static_cast<uint32_t>(size) * 0x01010101u);

    // Whatever the agreed modes, our encoding decodes back to the data on a peer in the same
    // modes (the stream itself taken as the data).
    telnet::Session sender, receiver;
    if (data[0] & 0x80) {
        sender.start();
        receiver.start();
        std::vector<uint8_t> agree = {telnet::kIac, telnet::kDo,   telnet::kOptBinary,
                                      telnet::kIac, telnet::kWill, telnet::kOptBinary};
        sender.decode(agree);
        agree = {telnet::kIac, telnet::kDo,   telnet::kOptBinary,
                 telnet::kIac, telnet::kWill, telnet::kOptBinary};
        receiver.decode(agree);
    }
    std::vector<uint8_t> wire(2 * stream.size() + 1);
    size_t written = 0;
    check(sender.encode(stream, wire, written) == stream.size());
    wire.resize(written);
    std::vector<uint8_t> back;
    for (size_t at = 0; at < wire.size(); at += piece) {
        const size_t n = std::min(piece, wire.size() - at);
        std::vector<uint8_t> chunk(wire.begin() + static_cast<long>(at),
                                   wire.begin() + static_cast<long>(at + n));
        chunk.resize(receiver.decode(chunk));
        back.insert(back.end(), chunk.begin(), chunk.end());
    }
    check(back == stream);
    return 0;
}
