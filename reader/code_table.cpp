/*
 * Keeps a process-wide table of code rows behind one mutex, so one thread can fill a row while
 * another compares against it. A row stores a count and raw bytes but no code width; the width
 * comes from the candidate at comparison time. The C entry point only forwards to the namespaced
 * function.
 */
#include "reader/code_table.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "zkic.h"

namespace zkic::reader {
namespace {

struct Row {
    int16_t count = 0;
    std::array<uint8_t, kCodeAreaBytes> area{};
};

struct Table {
    std::mutex lock;
    std::array<Row, kCodeRows> rows{};
};

Table& table() {
    static Table t;
    return t;
}

}  // namespace

int16_t set_code(int16_t row, int16_t count, int16_t len, const uint8_t* codes) noexcept {
    if (row < 0 || row >= kCodeRows || len < 0) return 0;
    Table& t = table();
    std::lock_guard guard(t.lock);
    Row& r = t.rows[static_cast<size_t>(row)];
    // A negative count is kept: the row then holds no usable code.
    r.count = std::min<int16_t>(count, kMaxCodesPerRow);
    const size_t n = std::min<size_t>(static_cast<size_t>(len), kCodeAreaBytes);
    // A null pointer or a zero length updates the count alone; bytes past n keep what an earlier
    // call left there.
    if (n > 0 && codes) std::memcpy(r.area.data(), codes, n);
    return 0;
}

bool has_codes(int row) noexcept {
    if (row < 0 || row >= kCodeRows) return false;
    Table& t = table();
    std::lock_guard guard(t.lock);
    return t.rows[static_cast<size_t>(row)].count > 0;
}

bool matches_code(int row, std::span<const uint8_t> candidate) noexcept {
    if (row < 0 || row >= kCodeRows || candidate.empty()) return false;
    Table& t = table();
    std::lock_guard guard(t.lock);
    const Row& r = t.rows[static_cast<size_t>(row)];
    const size_t w = candidate.size();
    for (int i = 0; i < r.count; ++i) {
        const size_t at = static_cast<size_t>(i) * w;
        // With 6-byte codes, i = 15 ends at byte 96 and is compared, while i = 16 would end at
        // byte 102 and stops the scan even if the count is 20.
        if (at + w > r.area.size()) break;
        if (std::equal(candidate.begin(), candidate.end(), r.area.begin() + at)) return true;
    }
    return false;
}

}  // namespace zkic::reader

// C entry points, declared and documented in include/zkic.h.
extern "C" {

int16_t set_code(int16_t row, int16_t count, int16_t len, const uint8_t* codes) {
    return zkic::reader::set_code(row, count, len, codes);
}

}  // extern "C"
