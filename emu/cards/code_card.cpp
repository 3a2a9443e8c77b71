#include "emu/cards/code_card.h"

#include <algorithm>

namespace zkic::emu {

namespace {

enum : uint8_t {
    kWrite = 0x60,
    kRead = 0x61,
    kPresent = 0x64,
    kEraseWrite = 0x66,
    kPresentErase = 0x68,
    kErase = 0x76,
    kFuse = 0x80,
};

// Payload: type, 0x00, zone, address high, address low, then a count or data.
constexpr size_t kHeader = 5;

size_t address_of(std::span<const uint8_t> p) {
    return (static_cast<size_t>(p[3]) << 8) | p[4];
}
size_t count_of(std::span<const uint8_t> p) {
    return (static_cast<size_t>(p[5]) << 8) | p[6];
}

CardReply refuse(uint8_t status) {
    return CardReply{status, {}};
}

}  // namespace

CodeCard::CodeCard(const ChipLayout& layout)
    : layout_(layout), memory_(layout.factory.begin(), layout.factory.end()) {}

const Region* CodeCard::region_at(size_t address) const {
    for (const Region& r : layout_.regions)
        if (address >= r.begin && address < r.end) return &r;
    return nullptr;
}

uint8_t CodeCard::attrs_at(size_t address) const {
    const Region* r = region_at(address);
    return r ? r->attrs : 0;
}

bool CodeCard::locked() const {
    const CodeKey& k = layout_.user;
    for (size_t i = 0; i < k.counter_length; ++i)
        if (memory_[k.counter_at + i] & k.counter_mask) return false;
    return k.counter_length != 0;
}

void CodeCard::forget() {
    unlocked_ = false;
    fuse_ = false;
    erase_unlocked_.fill(false);
}

CardReply CodeCard::command(uint8_t command, std::span<const uint8_t> payload) {
    if (payload.size() < kHeader || payload[0] != layout_.type) return refuse(kStatusMalformed);
    const size_t address = address_of(payload);
    const std::span<const uint8_t> tail = payload.subspan(kHeader);
    switch (command) {
        case kRead:
            if (tail.size() < 2) return refuse(kStatusMalformed);
            return read(address, count_of(payload));
        case kWrite:
            return change(Op::Write, address, tail, tail.size());
        case kEraseWrite:
            if (!layout_.has_erase) break;
            return change(Op::EraseWrite, address, tail, tail.size());
        case kErase:
            if (!layout_.has_erase) break;
            if (tail.size() < 2) return refuse(kStatusMalformed);
            return change(Op::Erase, address, {}, count_of(payload));
        case kPresent:
            return present(layout_.user, tail, true);
        case kPresentErase: {
            const int k = erase_key_of(payload);
            if (k < 0 || static_cast<size_t>(k) >= layout_.erase_keys.size())
                return refuse(kStatusMalformed);
            CardReply r = present(layout_.erase_keys[static_cast<size_t>(k)], tail, false);
            if (r.status == kStatusOk) erase_unlocked_[static_cast<size_t>(k)] = true;
            return r;
        }
        case kFuse:
            if (tail.empty()) return refuse(kStatusMalformed);
            fuse_ = tail[0] == 0xFF;
            return {};
        default:
            if (command == layout_.personalise_command && command != 0) {
                if (locked()) return refuse(kStatusCardLocked);
                if (!unlocked_) return refuse(kStatusCodeRequired);
                personalised_ = true;
                return {};
            }
            break;
    }
    return special(command, payload);
}

CardReply CodeCard::special(uint8_t, std::span<const uint8_t>) {
    return refuse(kStatusCardRefused);
}

int CodeCard::erase_key_of(std::span<const uint8_t>) const {
    return 0;
}

CardReply CodeCard::read(size_t address, size_t count) const {
    if (count == 0 || address + count > memory_.size()) return refuse(kStatusCardAddress);
    CardReply r;
    r.data.reserve(count);
    for (size_t a = address; a < address + count; ++a) {
        const Region* region = region_at(a);
        bool hidden = region && (region->attrs & kSecret) && !unlocked_;
        if (region && region->control >= 0 && !unlocked_ &&
            (memory_[layout_.controls[static_cast<size_t>(region->control)]] & 0x40) == 0)
            hidden = true;
        r.data.push_back(hidden ? 0x00 : memory_[a]);
    }
    return r;
}

uint8_t CodeCard::check_change(Op op, size_t address) const {
    const Region* region = region_at(address);
    const uint8_t attrs = region ? region->attrs : 0;
    if (attrs & kRom) return kStatusProtected;
    if ((attrs & kIssuer) && (personalised() || fuse_)) return kStatusProtected;
    if (region && region->control >= 0 &&
        (memory_[layout_.controls[static_cast<size_t>(region->control)]] & 0x80) == 0)
        return kStatusProtected;
    if (op != Op::Write) {
        if (attrs & kNoErase) return kStatusProtected;
        if (region && region->erase_key >= 0 &&
            !erase_unlocked_[static_cast<size_t>(region->erase_key)])
            return kStatusCodeRequired;
    }
    return kStatusOk;
}

CardReply CodeCard::change(Op op, size_t address, std::span<const uint8_t> data, size_t count) {
    if (count == 0 || address + count > memory_.size()) return refuse(kStatusCardAddress);
    if (locked()) return refuse(kStatusCardLocked);
    if (!unlocked_) return refuse(kStatusCodeRequired);
    // All or nothing: every byte is checked before one changes.
    for (size_t i = 0; i < count; ++i)
        if (uint8_t s = check_change(op, address + i); s != kStatusOk) return refuse(s);
    for (size_t i = 0; i < count; ++i) {
        uint8_t& cell = memory_[address + i];
        const uint8_t attrs = attrs_at(address + i);
        switch (op) {
            case Op::Write:
                cell = (attrs & kRewritable) ? data[i] : static_cast<uint8_t>(cell & data[i]);
                break;
            case Op::EraseWrite:
                if (!(attrs & kControl)) cell = data[i];
                break;
            case Op::Erase:
                if (!(attrs & kControl)) cell = 0xFF;
                break;
        }
    }
    return {};
}

CardReply CodeCard::present(const CodeKey& key, std::span<const uint8_t> code, bool restore) {
    if (code.size() < key.length) return refuse(kStatusMalformed);
    uint8_t* counter = memory_.data() + key.counter_at;
    // The first counting bit that is still 1, most significant bit of the first byte first.
    uint8_t* byte = nullptr;
    uint8_t bit = 0;
    for (size_t i = 0; i < key.counter_length && !byte; ++i)
        for (int b = 7; b >= 0; --b)
            if ((key.counter_mask & counter[i] & (1u << b)) != 0) {
                byte = counter + i;
                bit = static_cast<uint8_t>(1u << b);
                break;
            }
    if (key.counter_length != 0 && !byte) return refuse(kStatusCardLocked);
    if (!std::equal(code.begin(), code.begin() + key.length, memory_.begin() + key.at)) {
        if (byte) *byte = static_cast<uint8_t>(*byte & ~bit);
        return refuse(kStatusWrongCode);
    }
    if (restore) {
        unlocked_ = true;
        for (size_t i = 0; i < key.counter_length; ++i)
            counter[i] |= key.counter_mask;
    }
    return {};
}

std::vector<uint8_t> CodeCard::save_image() const {
    std::vector<uint8_t> image = memory_;
    image.push_back(personalised_ ? 1 : 0);
    return image;
}

bool CodeCard::load_image(std::span<const uint8_t> image) {
    // An image may carry other manufacturer bytes (another batch of the chip): commands cannot
    // change them, images can.
    if (image.size() != memory_.size() + 1 || image.back() > 1) return false;
    std::copy(image.begin(), image.end() - 1, memory_.begin());
    personalised_ = image.back() == 1;
    forget();
    return true;
}

}  // namespace zkic::emu
