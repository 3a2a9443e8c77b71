#include "transfer.h"

#include <algorithm>

#include "progress.h"

namespace zkic::cli {
namespace {

size_t piece_of(const CardFamily& family) {
    return static_cast<size_t>(std::max<int32_t>(family.piece, 1));
}

// Runs one(offset, count) for each piece of `total` bytes at `addr`, with the progress bar
// between. Only a transfer that lies inside the card (the zone) is cut: any other goes to the
// library whole, which checks it as a whole before anything is sent (or applies its own rules,
// as to a zone read that runs on past its zone), so no piece of it is written first.
template <class OnePiece>
int16_t in_pieces(const CardFamily& family, int16_t zone, int32_t addr, const char* verb,
                  size_t total, bool quiet, OnePiece&& one) {
    const int64_t size = zone_bytes(family, zone);
    const bool inside = addr >= 0 && static_cast<int64_t>(total) <= size - addr;
    if (!inside) return one(0, total);
    Progress progress(verb, total, !quiet);
    const size_t piece = piece_of(family);
    for (size_t done = 0; done < total;) {
        const size_t n = std::min(piece, total - done);
        if (int16_t s = one(done, n); s != 0) return s;
        done += n;
        progress.update(done);
    }
    return 0;
}

}  // namespace

int16_t read_card(const CardFamily& family, int32_t icdev, int16_t zone, int32_t addr,
                  std::span<uint8_t> out, bool quiet, const char* verb) {
    return in_pieces(family, zone, addr, verb, out.size(), quiet, [&](size_t done, size_t n) {
        return family.read(icdev, zone, addr + static_cast<int32_t>(done), static_cast<int32_t>(n),
                           out.data() + done);
    });
}

int16_t write_card(const CardFamily& family, WriteOp op, int32_t icdev, int16_t zone, int32_t addr,
                   std::span<const uint8_t> data, bool quiet) {
    return in_pieces(family, zone, addr, "writing", data.size(), quiet, [&](size_t done, size_t n) {
        return op(icdev, zone, addr + static_cast<int32_t>(done), static_cast<int32_t>(n),
                  data.data() + done);
    });
}

}  // namespace zkic::cli
