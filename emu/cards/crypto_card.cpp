/*
 * Emulates the AT88SC1608 and AT88SC153 crypto-memory cards with one class, whose differences lie
 * in two constant layout tables. A request's opcode is mapped by the layout's command table to an
 * action, which run() hands to its handler. Reads and writes first turn the request into a storage
 * range, then pass the gate for a user zone or the configuration zone. Password verification and
 * authentication open those gates until the card is reset or forgets its state. The storage holds
 * the user zones, the configuration zone and one fuse byte, in that order, so attempt counters and
 * fuses outlive a reset.
 */
#include "emu/cards/crypto_card.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "crypto_cards/cipher.h"

namespace zkic::emu {

namespace {

// Request opcodes of the crypto-memory cards (besides opcode::kRead / kWrite).
constexpr uint8_t kReset = 0x63;
constexpr uint8_t kVerify = 0x64;
constexpr uint8_t kAuthenticate = 0x6D;
constexpr uint8_t kPersonaliseOrFuse = 0x71;  // 1608: personalise; 153: write a fuse value
constexpr uint8_t kReadFuse = 0x74;           // 153

// An unscoped enum inside a struct keeps the names qualified while the values still convert to the
// plain uint8_t that run() takes.
struct Action {
    enum : uint8_t { Read, Write, Reset, Verify, Authenticate, WriteFuse, ReadFuse };
};

// The middle number agrees with the data its handler uses: 5 for verify (address, set byte, three
// password bytes), 16 for authenticate (two blocks of 8), and 0 for the fuse command, as
// write_fuse() returns before it looks at data on this chip.
constexpr CardCommand kCommands1608[] = {
    {opcode::kRead, 2, Action::Read},
    {opcode::kWrite, 1, Action::Write},
    {kReset, 2, Action::Reset},
    {kVerify, 5, Action::Verify},
    {kAuthenticate, 16, Action::Authenticate},
    {kPersonaliseOrFuse, 0, Action::WriteFuse},
};
constexpr CardCommand kCommands153[] = {
    {opcode::kRead, 2, Action::Read},
    {opcode::kWrite, 1, Action::Write},
    {kReset, 2, Action::Reset},
    {kVerify, 5, Action::Verify},
    {kAuthenticate, 16, Action::Authenticate},
    {kPersonaliseOrFuse, 1, Action::WriteFuse},
    {kReadFuse, 2, Action::ReadFuse},
};

// Configuration places both chips share (addresses inside the configuration zone).
constexpr Field kAtr{0x00, 8};             // 0x63 returns its first bytes
// Nc, Ci and Gc lie back to back: 0x19 + 7 = 0x20, 0x20 + 8 = 0x28, 0x28 + 8 = 0x30, which is
// kIssuerEnd.
constexpr Field kIdentification{0x19, 7};  // Nc
constexpr Field kCryptogram{0x20, 8};      // Ci; byte 0 is the attempts counter
constexpr Field kSecret{0x28, 8};          // Gc
constexpr uint16_t kIssuerEnd = 0x30;      // issuer bytes run from the access bytes to here
// Three fuses, a 1 bit meaning intact; write_fuse() also uses this as the mask of the bits a
// request may name.
constexpr uint8_t kFreshFuses = 0x07;
constexpr uint8_t kPersonalisedFuse = 0x04;
constexpr uint8_t kDemoZone = 1;
// As zone_gate() splits it, 0xCF is password mode 3, authentication mode 0 and all set bits 1; the
// set number has no effect while the password mode is open.
constexpr uint8_t kDemoAccess = 0xCF;  // no password, authentication for reads and writes
constexpr std::string_view kGreeting = "Hello from zone 1, open after authentication.";
constexpr uint8_t kDevelopmentSecret[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

constexpr unsigned kModeOpen = 0x3;  // a two-bit mode of an access byte: nothing needed

// The password codes of `Sets` sets whose first counter byte is storage byte `first_counter`.
template <size_t Sets>
constexpr std::array<CodeRule, 2 * Sets> password_codes(uint16_t first_counter) {
    // Each code takes four bytes, the counter and then the password, and code i belongs to set i /
    // 2. With the first counter at 2112, rule 3 has its counter at 2124 and its password at 2125
    // to 2127. verify() relies on this order when it indexes codes_ with 2 * set + which.
    std::array<CodeRule, 2 * Sets> rules{};
    for (size_t i = 0; i < 2 * Sets; ++i) {
        const auto counter = static_cast<uint16_t>(first_counter + 4 * i);
        rules[i] = CodeRule{{static_cast<uint16_t>(counter + 1), 3},
                            {counter, 1},
                            0xFF,
                            SpendOrder::LowestBitFirst,
                            /*right_code_restores=*/true,
                            /*wrong_code_relocks=*/true};
    }
    return rules;
}

// --- AT88SC1608: 8 zones of 256 bytes, then the configuration zone at 2048 ---
constexpr uint8_t kRom1608[] = {0x3B, 0xB2, 0x11, 0x00, 0x10, 0x80, 0x00, 0x08,
                                0x16, 0x08, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kIdentification1608[] = {0x16, 0x08, 0x00, 0x00, 0x00, 0x00, 0x01};
// The argument is a storage offset and must equal zones * zone_size + password_sets of the layout
// below, here 8 * 256 + 0x40.
constexpr auto kCodes1608 = password_codes<8>(2048 + 0x40);
// factory_rom has to match the rom range in length, 16 bytes here, because fresh_image() copies
// all of it and the access bytes follow directly.
constexpr CryptoLayout kLayout1608{
    .kind = "at88sc1608",
    .type = 0x74,
    .zones = 8,
    .zone_size = 256,
    .config_size = 128,
    .config_zone = 8,
    .config_area = true,
    .sets = 8,
    .rom = {0x00, 0x10},
    .access_bytes = 0x10,
    .password_sets = 0x40,
    .set_byte_base = 0x00,
    .set_shift = 0,
    .fuse_commands = false,
    .codes = kCodes1608,
    .commands = kCommands1608,
    .factory_rom = kRom1608,
    .identification = kIdentification1608,
};

// --- AT88SC153: 3 zones of 64 bytes, then the configuration zone at 192 ---
constexpr uint8_t kRom153[] = {0x2C, 0xAA, 0x55, 0xA1, 0x00, 0x00,
                               0x00, 0x00, 0x15, 0x30, 0xFF, 0xFF};
constexpr uint8_t kIdentification153[] = {0x01, 0x53, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr auto kCodes153 = password_codes<2>(192 + 0x30);
// The set byte differs from the 1608's: base 0xB3 with the set number shifted by 2, so the first
// codes of sets 0 and 1 use 0xB3 and 0xB7, the second ones 0xBB and 0xBF.
constexpr CryptoLayout kLayout153{
    .kind = "at88sc153",
    .type = 0x75,
    .zones = 3,
    .zone_size = 64,
    .config_size = 64,
    .config_zone = 3,
    .config_area = false,
    .sets = 2,
    .rom = {0x00, 0x0C},
    .access_bytes = 0x0C,
    .password_sets = 0x30,
    .set_byte_base = 0xB3,
    .set_shift = 2,
    .fuse_commands = true,
    .codes = kCodes153,
    .commands = kCommands153,
    .factory_rom = kRom153,
    .identification = kIdentification153,
};

std::vector<uint8_t> fresh_image(const CryptoLayout& layout) {
    const std::span<const uint8_t> rom = layout.factory_rom, identification = layout.identification;
    const size_t config = size_t{layout.zones} * layout.zone_size;
    // One byte more than the zones, for the fuses: 2177 bytes for the 1608, 257 for the 153. The
    // 0xFF fill also gives full attempt counters, passwords of FF FF FF and access bytes that
    // leave the zones open, apart from the demo zone set below.
    std::vector<uint8_t> image(config + layout.config_size + 1, 0xFF);
    const size_t demo = size_t{kDemoZone} * layout.zone_size;
    std::copy(kGreeting.begin(), kGreeting.end(), image.begin() + static_cast<long>(demo));
    std::copy(rom.begin(), rom.end(), image.begin() + static_cast<long>(config));
    std::copy(identification.begin(), identification.end(),
              image.begin() + static_cast<long>(config + kIdentification.at));
    image[config + layout.access_bytes + kDemoZone] = kDemoAccess;
    // Starts one byte in, so that the attempts counter in byte 0 of Ci keeps its 0xFF.
    std::fill_n(image.begin() + static_cast<long>(config + kCryptogram.at + 1),
                kCryptogram.size - 1, 0x00);
    std::copy(std::begin(kDevelopmentSecret), std::end(kDevelopmentSecret),
              image.begin() + static_cast<long>(config + kSecret.at));
    image.back() = kFreshFuses;
    return image;
}

// A fuse byte the cards can reach: bits cleared in the order 1, 2, 4.
constexpr bool fuses_ok(uint8_t fuse) {
    // Any other value means a later fuse was blown before an earlier one: in 0x05, bit 2 is gone
    // while bit 1 is intact.
    return fuse == 0x07 || fuse == 0x06 || fuse == 0x04 || fuse == 0x00;
}

}  // namespace

// A range of a request: where it lies in the storage and what kind of memory it is.
struct CryptoCard::Place {
    // Two addresses are kept because copying needs the storage offset, while the gates and the
    // masking in read() work with addresses inside the zone.
    size_t at = 0;     // storage offset of the first byte
    int zone = -1;     // user zone, or -1 for the configuration zone
    size_t first = 0;  // address inside the zone
};

CryptoCard::CryptoCard(const CryptoLayout& layout)
    : CardEngine(layout.kind, layout.type, layout.commands, fresh_image(layout)),
      layout_(layout),
      codes_(layout.codes.begin(), layout.codes.end()) {}

bool CryptoCard::image_ok(std::span<const uint8_t> image) const {
    return fuses_ok(image.back());
}

void CryptoCard::forget() {
    // Only the memory of what was opened goes; used-up attempts are in the storage and stay used
    // up.
    for (SecurityCode& code : codes_)
        code.forget();
    authenticated_ = false;
}

// Verifying a password and authenticating carry secrets, and so do the configuration bytes
// that hold the passwords and the secret Gc.
bool CryptoCard::secret(const CardRequest& request) const {
    if (request.opcode == kVerify || request.opcode == kAuthenticate) return true;
    // These two conditions mirror the two routes to the configuration zone in find_place(); a new
    // route there needs adding here, or its secrets would not be reported.
    const unsigned area = request.page >> 8;
    const bool config = (area == 0 && request.zone == layout_.config_zone) ||
                        (area == 1 && layout_.config_area && request.zone == 0);
    if (!config) return false;
    const Field passwords{layout_.password_sets, static_cast<uint16_t>(8u * layout_.sets)};
    return may_touch(request, passwords) || may_touch(request, kSecret);
}

int CryptoCard::set_of(size_t config_address) const {
    const size_t first = layout_.password_sets;
    // For the 1608 the sets fill 0x40 to 0x7F, so address 0x4D gives (0x4D - 0x40) / 8 = set 1.
    // Callers must test for -1 before using the result as a set.
    if (config_address < first || config_address >= first + 8u * layout_.sets) return -1;
    return static_cast<int>((config_address - first) / 8);
}

CardReply CryptoCard::run(uint8_t action, const CardRequest& request) {
    switch (action) {
        case Action::Read:
            return read(request);
        case Action::Write:
            return write(request);
        case Action::Reset:
            return answer_to_reset(request);
        case Action::Verify:
            return verify(request);
        case Action::Authenticate:
            return authenticate(request);
        case Action::WriteFuse:
            return write_fuse(request);
        case Action::ReadFuse:
            return read_fuse(request);
    }
    return refuse(kStatusCardRefused);
}

// The high byte of page picks the area and zone picks the zone in it. place is complete only when
// the result is kStatusOk, and its zone must come in as -1, since the configuration branches leave
// it untouched.
uint8_t CryptoCard::find_place(const CardRequest& request, size_t count, Place& place) const {
    const unsigned area = request.page >> 8;
    size_t size = 0;
    if (area == 0 && request.zone < layout_.zones) {
        place.zone = request.zone;
        place.at = size_t{request.zone} * layout_.zone_size;
        size = layout_.zone_size;
    } else if (area == 0 && request.zone == layout_.config_zone) {
        place.at = config_offset();
        size = layout_.config_size;
    } else if (area == 1 && layout_.config_area && request.zone == 0) {
        place.at = config_offset();
        // Just this route reaches the fuse byte: on the 1608, address 0x80 in area 1 reads it,
        // while the same address through zone 8 is out of range.
        size = size_t{layout_.config_size} + 1;  // the fuse byte follows
    } else if (area > 1 || (area == 1 && !layout_.config_area)) {
        return kStatusMalformed;
    } else {
        return kStatusCardAddress;
    }
    // Zones adjoin in the storage, so without this check a long request would run on into the next
    // zone, past that zone's own gate.
    if (!range_inside(request.address, count, Field{0, static_cast<uint16_t>(size)}))
        return kStatusCardAddress;
    place.first = request.address;
    place.at += request.address;
    return kStatusOk;
}

uint8_t CryptoCard::zone_gate(int zone, bool write) const {
    // Bits 7-6 are the password mode, bits 5-4 the authentication mode, and the low bits the set.
    // Modes 0 and 1 ask for both reads and writes, 2 for writes alone, 3 for neither. On the 1608,
    // 0xB5 is password mode 2, authentication mode 3, set 5: reads are free and writes need that
    // set's write code.
    const uint8_t access = config()[layout_.access_bytes + static_cast<size_t>(zone)];
    const unsigned password = access >> 6, authentication = (access >> 4) & 0x3;
    // Works as a mask only while the number of sets is a power of two: 8 gives 0x7, 2 gives 0x1.
    const int set = access & (layout_.sets - 1);
    const bool needs_auth = write ? authentication != kModeOpen : authentication < 2;
    if (needs_auth && !authenticated_) return kStatusAuthRequired;
    const bool needs_code = write ? password != kModeOpen : password < 2;
    if (needs_code && !(write ? write_code_open(set) : read_code_open(set)))
        return kStatusCodeRequired;
    return kStatusOk;
}

uint8_t CryptoCard::config_write_gate(size_t config_address) const {
    if (layout_.rom.contains(config_address) || config_address >= layout_.config_size)
        return kStatusProtected;  // manufacturer bytes and the fuse byte
    // Until personalisation all bytes outside the manufacturer's can be written, secrets included.
    // The test above comes first so that those and the fuse byte are refused in either state.
    if (!personalised()) return kStatusOk;
    if (config_address >= layout_.access_bytes && config_address < kIssuerEnd)
        return kStatusProtected;
    const int set = set_of(config_address);
    if (set >= 0 && !write_code_open(set)) return kStatusCodeRequired;
    return kStatusOk;
}

CardReply CryptoCard::read(const CardRequest& request) {
    const size_t count = request.count();
    Place place;
    if (uint8_t s = find_place(request, count, place); s != kStatusOk) return refuse(s);
    if (place.zone >= 0) {
        if (uint8_t s = zone_gate(place.zone, false); s != kStatusOk) return refuse(s);
    }
    CardReply reply;
    reply.data.assign(storage_.begin() + static_cast<long>(place.at),
                      storage_.begin() + static_cast<long>(place.at + count));
    // Configuration reads are not refused; hidden bytes are replaced by 0xFF, so the reply keeps
    // its length.
    if (place.zone < 0) {
        for (size_t i = 0; i < count; ++i) {
            const size_t address = place.first + i;
            const int set = set_of(address);
            // The first byte of each group of four is the attempt counter and stays readable: in
            // set 1 of the 1608, 0x4C is shown, while 0x4D to 0x4F are password bytes.
            const bool code_byte = set >= 0 && (address - layout_.password_sets) % 4 != 0;
            // Gc is hidden in every state. Passwords are hidden only once the card is
            // personalised, and then shown to a holder of that set's write code.
            if (kSecret.contains(address) || (code_byte && personalised() && !write_code_open(set)))
                reply.data[i] = 0xFF;
        }
    }
    return reply;
}

CardReply CryptoCard::write(const CardRequest& request) {
    const std::span<const uint8_t> data = request.data;
    Place place;
    if (uint8_t s = find_place(request, data.size(), place); s != kStatusOk) return refuse(s);
    if (place.zone >= 0) {
        if (uint8_t s = zone_gate(place.zone, true); s != kStatusOk) return refuse(s);
    } else {
        // All or nothing: one refused byte refuses the whole write.
        for (size_t i = 0; i < data.size(); ++i)
            if (uint8_t s = config_write_gate(place.first + i); s != kStatusOk) return refuse(s);
    }
    std::copy(data.begin(), data.end(), storage_.begin() + static_cast<long>(place.at));
    return {};
}

CardReply CryptoCard::answer_to_reset(const CardRequest& request) {
    const size_t count = request.count();
    if (count == 0 || count > kAtr.size) return refuse(kStatusCardAddress);
    // Comes after the count check, so a refused request leaves the verified codes and the
    // authentication in place.
    forget();
    const auto atr = config().first(count);
    return CardReply{kStatusOk, {atr.begin(), atr.end()}, 0};
}

CardReply CryptoCard::verify(const CardRequest& request) {
    const uint8_t address = request.data[0], set_byte = request.data[1];
    // Needed before the subtraction, which would wrap for an address below the password sets.
    if (address < layout_.password_sets) return refuse(kStatusMalformed);
    const size_t offset = address - layout_.password_sets;
    if (offset % 4 != 0 || offset >= 8u * layout_.sets) return refuse(kStatusMalformed);
    const size_t set = offset / 8, which = offset % 8 / 4;
    // On the 1608, address 0x5C gives offset 28, set 3, second code, so the set byte must be 0x0B
    // and codes_[7] is tried. A mismatch is refused before present(), so it costs no attempt.
    const auto expected = static_cast<uint8_t>(layout_.set_byte_base | set << layout_.set_shift |
                                               (which != 0 ? 0x08 : 0x00));
    if (set_byte != expected) return refuse(kStatusMalformed);
    const uint8_t s = codes_[2 * set + which].present(storage_, request.data.subspan(2));
    return refuse(s);  // no data either way
}

CardReply CryptoCard::authenticate(const CardRequest& request) {
    // Cleared first, so a failed or locked attempt also ends an earlier authentication.
    authenticated_ = false;
    const Field cryptogram{static_cast<uint16_t>(config_offset() + kCryptogram.at),
                           kCryptogram.size};
    const Field secret{static_cast<uint16_t>(config_offset() + kSecret.at), kSecret.size};
    // A view into the storage, as is attempts, so the changes below are lasting.
    std::span<uint8_t> ci = bytes(cryptogram);
    uint8_t& attempts = ci[0];
    if (attempts == 0) return refuse(kStatusCardLocked);

    // The first 8 bytes go into the cipher with Ci and Gc; the other 8 are the reader's proof,
    // compared with the answer the card works out itself.
    const auto q = request.data.first(8), ch = request.data.subspan(8, 8);
    crypto_cards::AuthCipher cipher;
    cipher.set_init(ci.data(), bytes(secret).data(), q.data());
    std::array<uint8_t, 8> answer{}, next{};
    cipher.authenticate(answer.data(), next.data());
    if (!std::equal(answer.begin(), answer.end(), ch.begin())) {
        // 0xFF becomes 0xFE, then 0xFC, and so on: eight failures in a row reach 0, after which
        // the check above refuses every further attempt.
        attempts = static_cast<uint8_t>(attempts & (attempts - 1));  // the lowest 1 bit goes
        return refuse(kStatusAuthRefused);
    }
    std::copy(next.begin(), next.end(), ci.begin());
    // Must follow the copy, which puts next[0] over the counter. The rest of next stays as the Ci
    // the following authentication starts from.
    attempts = 0xFF;
    authenticated_ = true;
    return {};
}

CardReply CryptoCard::write_fuse(const CardRequest& request) {
    uint8_t& fuses = storage_[fuse_at()];
    if (!layout_.fuse_commands) {  // personalisation blows every fuse
        fuses = 0x00;
        return {};
    }
    const uint8_t value = request.data[0];
    if (value & ~kFreshFuses) return refuse(kStatusMalformed);
    // The bits are worked out on a copy, so a refused request blows nothing: 0x05 on fresh fuses
    // clears bit 1, then meets bit 2 intact at bit 4, and the stored byte stays 0x07.
    uint8_t after = fuses;
    for (uint8_t bit : {uint8_t{1}, uint8_t{2}, kPersonalisedFuse}) {
        if (!(value & bit)) continue;
        // bit - 1 masks all lower fuses, 0x3 for bit 4. A request for 0x03 passes, as 0x07 goes to
        // 0x06 and then 0x04, which keeps the byte among the values fuses_ok() accepts.
        if (after & (bit - 1)) return refuse(kStatusProtected);  // an earlier fuse still intact
        after = static_cast<uint8_t>(after & ~bit);
    }
    fuses = after;
    return {};
}

CardReply CryptoCard::read_fuse(const CardRequest& request) {
    // Only the 153's command table leads here; the 1608's fuse byte is read as part of its
    // configuration area.
    if (request.count() != 1) return refuse(kStatusMalformed);
    return CardReply{kStatusOk, {fuse()}, 0};
}

std::unique_ptr<CardModel> make_at88sc1608() {
    return std::make_unique<CryptoCard>(kLayout1608);
}

std::unique_ptr<CardModel> make_at88sc153() {
    return std::make_unique<CryptoCard>(kLayout153);
}

}  // namespace zkic::emu
