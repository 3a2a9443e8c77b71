#include "cpu/link_table.h"

#include <array>
#include <mutex>

namespace zkic::cpu {
namespace {

struct Entry {
    bool taken = false;
    int32_t icdev = 0;
    uint8_t slot = 0;
    uint64_t used = 0;  // when it was last stored, by a counter
    t1::LinkState state;
};

struct Table {
    std::mutex lock;
    std::array<Entry, kMaxLinks> entries{};
    uint64_t clock = 0;

    Entry* find(int32_t icdev, uint8_t slot) noexcept {
        for (Entry& e : entries)
            if (e.taken && e.icdev == icdev && e.slot == slot) return &e;
        return nullptr;
    }

    // The entry of `icdev` and `slot`, made when there is none: a free one, else the one stored
    // longest ago.
    Entry& entry(int32_t icdev, uint8_t slot) noexcept {
        if (Entry* e = find(icdev, slot)) return *e;
        Entry* pick = &entries[0];
        for (Entry& e : entries) {
            if (!e.taken) {
                pick = &e;
                break;
            }
            if (e.used < pick->used) pick = &e;
        }
        *pick = Entry{true, icdev, slot, 0, {}};
        return *pick;
    }
};

Table& table() noexcept {
    static Table t;
    return t;
}

}  // namespace

t1::LinkState load_link(int32_t icdev, uint8_t slot_code) noexcept {
    Table& t = table();
    std::lock_guard guard(t.lock);
    const Entry* e = t.find(icdev, slot_code);
    return e ? e->state : t1::LinkState{};
}

void store_link(int32_t icdev, uint8_t slot_code, const t1::LinkState& state) noexcept {
    Table& t = table();
    std::lock_guard guard(t.lock);
    Entry& e = t.entry(icdev, slot_code);
    e.state = state;
    e.used = ++t.clock;
}

void link_after_reset(int32_t icdev, uint8_t slot_code, std::span<const uint8_t> atr) noexcept {
    store_link(icdev, slot_code, t1::state_after_reset(atr));
}

void forget_link(int32_t icdev, uint8_t slot_code) noexcept {
    Table& t = table();
    std::lock_guard guard(t.lock);
    if (Entry* e = t.find(icdev, slot_code)) e->state = t1::LinkState{};
}

}  // namespace zkic::cpu
