/*
 * Runs the requests of a code-protected memory chip against one byte array, storage_, steered by
 * the chip's layout table. run() hands each action to its handler: reads go byte by byte through
 * region_at(), while changes pass user_gate() and then check_change() before a cell moves.
 * Presented codes go to SecurityCode objects, whose unlocked state those gates ask for later, so a
 * code has to be presented before the change it opens.
 */
#include "emu/cards/code_card.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>

namespace zkic::emu {

namespace {

constexpr uint8_t kWriteFlag = 0x80;  // control byte: the region may be written and erased
constexpr uint8_t kReadFlag = 0x40;   // control byte: the region reads without the user code

// The chip's bytes, then the state byte.
std::vector<uint8_t> fresh_image(const ChipLayout& layout) {
    std::vector<uint8_t> image(layout.factory.begin(), layout.factory.end());
    // Lands at index factory.size(), for example 172 on the AT88SC101, where that chip's
    // `personalised.at` points; 0 there means not personalised.
    image.push_back(0);
    return image;
}

}  // namespace

// layout_ is a reference and its spans are not copied, so the layout and the tables behind it must
// outlive the card.
CodeCard::CodeCard(const ChipLayout& layout)
    : CardEngine(layout.kind, layout.type, layout.commands, fresh_image(layout)),
      layout_(layout),
      user_(layout.user),
      erase_codes_(layout.erase_codes.begin(), layout.erase_codes.end()),
      zone_codes_(layout.zone_codes.begin(), layout.zone_codes.end()) {
    // A table fault shows at the first card made, not as a stray access in a test.
    for (const Region& r : layout.regions)
        if (r.bytes.end() > layout.factory.size() ||
            (r.erase_code >= 0 && static_cast<size_t>(r.erase_code) >= erase_codes_.size()) ||
            (r.control >= 0 && static_cast<size_t>(r.control) >= layout.controls.size()) ||
            (r.zone_code >= 0 && static_cast<size_t>(r.zone_code) >= zone_codes_.size()))
            throw std::logic_error("bad region in the chip layout of " + std::string(layout.kind));
}

bool CodeCard::image_ok(std::span<const uint8_t> image) const {
    // An image may carry other manufacturer bytes (another batch of the chip): commands cannot
    // change them, images can.
    return image.back() <= 1;
}

// Drops only what is held outside storage_: spent attempts and the personalisation flag stay in
// the image.
void CodeCard::forget() {
    user_.forget();
    fuse_ = false;
    for (SecurityCode& code : erase_codes_)
        code.forget();
    for (SecurityCode& code : zone_codes_)
        code.forget();
}

bool CodeCard::secret(const CardRequest& request) const {
    for (const CardCommand& row : layout_.commands)
        if (row.opcode == request.opcode &&
            (row.action == CodeAction::PresentCode || row.action == CodeAction::PresentEraseCode))
            return true;
    for (const Region& r : layout_.regions)
        if ((r.attrs & kSecret) && may_touch(request, r.bytes)) return true;
    // Code bytes are matched through the rules as well, so a code stays hidden even if its region
    // lacks kSecret.
    auto touches_code = [&request](const CodeRule& rule) { return may_touch(request, rule.code); };
    return touches_code(layout_.user) || std::ranges::any_of(layout_.erase_codes, touches_code) ||
           std::ranges::any_of(layout_.zone_codes, touches_code);
}

// The first matching region wins, so table order matters if regions overlap. nullptr means plain
// memory, which callers treat as having no attributes.
const Region* CodeCard::region_at(size_t address) const {
    for (const Region& r : layout_.regions)
        if (r.bytes.contains(address)) return &r;
    return nullptr;
}

// Call only with region.control >= 0: the cast would turn -1 into a huge index.
uint8_t CodeCard::control_of(const Region& region) const {
    return storage_[layout_.controls[static_cast<size_t>(region.control)]];
}

bool CodeCard::personalised() const {
    // With on_when_clear false, a set bit means personalised; with it true, a cleared bit gives
    // false != true, which is again personalised.
    const bool set = (storage_[layout_.personalised.at] & layout_.personalised.mask) != 0;
    return set != layout_.personalised.on_when_clear;
}

// Writes, erases and personalisation: kStatusOk when the user code allows them.
uint8_t CodeCard::user_gate() const {
    // Asked first, so that a locked card answers kStatusCardLocked and not a request for a code it
    // would refuse.
    if (user_.exhausted(storage_)) return kStatusCardLocked;
    if (!user_.unlocked()) return kStatusCodeRequired;
    return kStatusOk;
}

CardReply CodeCard::run(uint8_t action, const CardRequest& request) {
    switch (action) {
        case CodeAction::Read:
            return read(request.address, request.count());
        case CodeAction::Write:
            return change(Change::Write, request.address, request.data, request.data.size());
        case CodeAction::EraseWrite:
            return change(Change::EraseWrite, request.address, request.data, request.data.size());
        case CodeAction::Erase:
            return change(Change::Erase, request.address, {}, request.count());
        case CodeAction::PresentCode:
            return present_code(request);
        case CodeAction::PresentEraseCode:
            return present_erase_code(request);
        case CodeAction::Fuse:
            // Any value but 0xFF withdraws the signal. The request must carry at least one data
            // byte.
            fuse_ = request.data[0] == 0xFF;
            return {};
        case CodeAction::Personalise:
            return personalise();
        case CodeAction::EraseWithCarry:
            return erase_with_carry(request);
        default:
            return refuse(kStatusCardRefused);
    }
}

CardReply CodeCard::read(size_t address, size_t count) const {
    if (!range_inside(address, count, chip())) return refuse(kStatusCardAddress);
    CardReply r;
    r.data.reserve(count);
    for (size_t a = address; a < address + count; ++a) {
        const Region* region = region_at(a);
        bool hidden = region && (region->attrs & kSecret) && !user_.unlocked();
        // A control byte of 0x80 leaves its region writable but hidden until the user code is in;
        // 0xC0 shows it. Hidden bytes do not fail the read, they come back as 0x00.
        if (region && region->control >= 0 && !user_.unlocked() &&
            (control_of(*region) & kReadFlag) == 0)
            hidden = true;
        r.data.push_back(hidden ? 0x00 : storage_[a]);
    }
    return r;
}

// The order decides which refusal is reported: a region closed by its control byte answers
// kStatusProtected even when a zone or erase code is missing too.
uint8_t CodeCard::check_change(Change op, size_t address) const {
    const Region* region = region_at(address);
    const uint8_t attrs = region ? region->attrs : 0;
    if (attrs & kRom) return kStatusProtected;
    if ((attrs & kIssuer) && (personalised() || fuse_)) return kStatusProtected;
    if (region && region->control >= 0 && (control_of(*region) & kWriteFlag) == 0)
        return kStatusProtected;
    if (region && region->zone_code >= 0 &&
        !zone_codes_[static_cast<size_t>(region->zone_code)].unlocked())
        return kStatusCodeRequired;
    // A plain write only clears bits or replaces rewritable bytes, so it needs no erase code;
    // EraseWrite counts as an erase here.
    if (op != Change::Write) {
        if (attrs & kNoErase) return kStatusProtected;
        if (region && region->erase_code >= 0 &&
            !erase_codes_[static_cast<size_t>(region->erase_code)].unlocked())
            return kStatusCodeRequired;
    }
    return kStatusOk;
}

CardReply CodeCard::change(Change op, size_t address, std::span<const uint8_t> data, size_t count) {
    if (!range_inside(address, count, chip())) return refuse(kStatusCardAddress);
    if (uint8_t s = user_gate(); s != kStatusOk) return refuse(s);
    // All or nothing: every byte is checked before one changes.
    for (size_t i = 0; i < count; ++i)
        if (uint8_t s = check_change(op, address + i); s != kStatusOk) return refuse(s);
    // The checks above saw the old control bytes, so one write that clears a control byte's bit 7
    // still changes the governed bytes after it in the same request.
    for (size_t i = 0; i < count; ++i) {
        uint8_t& cell = storage_[address + i];
        const Region* region = region_at(address + i);
        const uint8_t attrs = region ? region->attrs : 0;
        switch (op) {
            case Change::Write:
                // Cell 0xF0 written with 0x3C becomes 0x30: bits at 0 stay 0 until an erase.
                cell = (attrs & kRewritable) ? data[i] : static_cast<uint8_t>(cell & data[i]);
                break;
            case Change::EraseWrite:
                // A control byte inside the range is skipped silently and the request still
                // succeeds.
                if (!(attrs & kControl)) cell = data[i];
                break;
            case Change::Erase:
                if (!(attrs & kControl)) cell = 0xFF;
                break;
        }
    }
    return {};
}

CardReply CodeCard::present_code(const CardRequest& request) {
    // A chip without zone codes takes any zone byte as a presentation of the user code.
    if (request.zone == 0 || zone_codes_.empty())
        return refuse(user_.present(storage_, request.data));
    const size_t index = request.zone - 1u;
    if (index >= zone_codes_.size()) return refuse(kStatusMalformed);
    return refuse(zone_codes_[index].present(storage_, request.data));
}

CardReply CodeCard::present_erase_code(const CardRequest& request) {
    size_t index = 0;
    // On the AT88SC102, zone 2 gives index 1, the code at byte 156. Without the flag the zone byte
    // is ignored and the first erase code is used.
    if (layout_.erase_code_by_zone) {
        if (request.zone == 0) return refuse(kStatusMalformed);
        index = request.zone - 1u;
    }
    // Also catches a chip that has no erase codes at all.
    if (index >= layout_.erase_codes.size()) return refuse(kStatusMalformed);
    return refuse(erase_codes_[index].present(storage_, request.data));
}

// Changes storage_ and not a session flag, so it outlasts forget(); repeating it changes nothing
// further.
CardReply CodeCard::personalise() {
    if (uint8_t s = user_gate(); s != kStatusOk) return refuse(s);
    uint8_t& byte = storage_[layout_.personalised.at];
    if (layout_.personalised.on_when_clear)
        byte = static_cast<uint8_t>(byte & ~layout_.personalised.mask);
    else
        byte = static_cast<uint8_t>(byte | layout_.personalised.mask);
    return {};
}

CardReply CodeCard::erase_with_carry(const CardRequest& request) {
    const size_t a = request.address;
    if (!layout_.carry_stages.contains(a)) return refuse(kStatusCardAddress);
    if (uint8_t s = user_gate(); s != kStatusOk) return refuse(s);
    uint8_t& stage = storage_[a];
    // At 0 there is no bit left to clear, and going on would still erase the next stage.
    if (stage == 0) return refuse(kStatusProtected);
    // For stage 0x3F, countl_zero gives 2, the mask is 0x80 >> 2 = 0x20, and the stage becomes
    // 0x1F.
    stage = static_cast<uint8_t>(stage & ~(0x80u >> std::countl_zero(stage)));
    // The last stage has no lower neighbour, so the byte behind the stages is left alone.
    if (layout_.carry_stages.contains(a + 1)) storage_[a + 1] = 0xFF;
    return {};
}

}  // namespace zkic::emu
