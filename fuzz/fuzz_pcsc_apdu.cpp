// The PC/SC driver's memory-card commands as clients send them: any bytes as command APDUs,
// parsed by pcsc/apdu.h and answered by pcsc/storage_card.cpp (both compiled into this target;
// the driver's shared library is not built in a fuzz build) for an emulated card of each family
// the driver serves, on the emulated reader through the real serial code (fuzz/emu_rig.h).
//
// Input: byte 0 picks the family (storage_families(), in order); then at most 12 APDUs, each a
// length byte (0xFF: one more length byte is added to it, so up to 510) and that many bytes. A
// fresh card of the family (factory state: every code FF...) goes in for every input, and the
// session starts as a power-up starts it (zone 0; a two-wire chip the client names served as a
// 24C01A). FUZZ_DEBUG=1 shows every APDU and its answer.
//
// Checked:
//   - parse_short_apdu: an APDU it takes, written out again, is the input itself (nothing
//     dropped, nothing made up), its Lc is 1 to 255 and its Le 1 to 256; one it refuses is
//     shorter than 4 bytes, starts the extended form (an Lc of 00) or has an Lc that disagrees
//     with its length;
//   - every answer is a status word of the driver's table after at most 256 data bytes, and only
//     90 00 and 62 82 carry data; the emulated card stays in, so no answer is a failure of the
//     link;
//   - an APDU that does not parse is 67 00, another class 6E 00, an unknown instruction 6D 00;
//   - READ BINARY and READ PROTECTION answered 90 00 carry exactly the bytes asked for (Le, or up
//     to the end of the card or selected zone for Le 00), READ BINARY answered 62 82 the bytes up
//     to that end, fewer than Le; READ COUNTER one byte;
//   - what the card holds: a READ BINARY gives back the bytes of its zone that an UPDATE BINARY
//     or WRITE AND PROTECT answered 90 00 wrote (a write that failed, a code command or an
//     authentication leaves those bytes unknown; the crypto-memory cards' configuration zone,
//     whose codes and secret the card hides, is not followed).
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emu/cards/registry.h"
#include "fuzz/emu_rig.h"
#include "pcsc/apdu.h"
#include "pcsc/storage_card.h"

namespace {

namespace pcsc = zkic::pcsc;
using Bytes = std::vector<uint8_t>;

constexpr size_t kMostApdus = 12;

std::string hex(std::span<const uint8_t> bytes) {
    std::string text;
    for (uint8_t b : bytes) {
        char two[4];
        std::snprintf(two, sizeof two, "%02X ", b);
        text += two;
    }
    return text;
}

[[noreturn]] void fail(const std::string& what, std::span<const uint8_t> apdu) {
    std::fprintf(stderr, "pcsc apdu: %s (APDU %s)\n", what.c_str(), hex(apdu).c_str());
    std::abort();
}

// The emulator's kind of a family: its name's first word in lower case ("SLE4432 (A2 ...)"); a
// 24C16 whose writes do not take for the two-wire chips the client names.
std::string kind_of(const pcsc::StorageFamily& family) {
    if (family.chip_named_by_client) return "24c16-wp";
    std::string kind(family.name);
    kind = kind.substr(0, kind.find(' '));
    for (char& c : kind)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return kind;
}

// A parsed APDU written out again.
Bytes encode(const pcsc::Apdu& a) {
    Bytes b = {a.cla, a.ins, a.p1, a.p2};
    if (a.has_data) {
        b.push_back(static_cast<uint8_t>(a.data.size()));
        b.insert(b.end(), a.data.begin(), a.data.end());
    }
    if (a.has_le) b.push_back(a.le_any ? 0 : static_cast<uint8_t>(a.le));
    return b;
}

void check_parse(std::span<const uint8_t> apdu, const std::optional<pcsc::Apdu>& parsed) {
    if (parsed) {
        const pcsc::Apdu& a = *parsed;
        if (encode(a) != Bytes(apdu.begin(), apdu.end())) fail("parsed, not written back", apdu);
        if (a.has_data && (a.data.empty() || a.data.size() > 255)) fail("bad Lc", apdu);
        if (a.has_data && (a.data.data() < apdu.data() ||
                           a.data.data() + a.data.size() > apdu.data() + apdu.size()))
            fail("data outside the APDU", apdu);
        if (a.has_le && (a.le < 1 || a.le > 256 || a.le_any != (a.le == 256))) fail("bad Le", apdu);
        return;
    }
    const size_t n = apdu.size();
    const bool too_short = n < 4;
    const bool extended = n > 5 && apdu[4] == 0;
    const bool lc_disagrees = n > 5 && n != 5u + apdu[4] && n != 6u + apdu[4];
    if (!too_short && !extended && !lc_disagrees) fail("a short APDU refused", apdu);
}

bool documented_sw(uint16_t sw) {
    namespace s = pcsc::sw;
    switch (sw) {
        case s::kOk:
        case s::kEndReached:
        case s::kExecutionError:
        case s::kMemoryFailure:
        case s::kWrongLength:
        case s::kSecurityNotSatisfied:
        case s::kBlocked:
        case s::kConditionsNotSatisfied:
        case s::kFunctionNotSupported:
        case s::kWrongParameters:
        case s::kInsNotSupported:
        case s::kClassNotSupported:
            return true;
        default:
            return (sw & 0xFFF0) == 0x63C0;
    }
}

// The bytes a successful read of `a` carries: Le, or for Le 00 up to `end`.
size_t asked_for(const pcsc::Apdu& a, size_t end) {
    const size_t address = a.p1p2();
    if (a.le_any && address < end) return std::min<size_t>(a.le, end - address);
    return a.le;
}

// What the card is known to hold, byte by byte of each zone (a card without zones: zone 0).
class Memory {
  public:
    void forget() { bytes_.clear(); }
    void forget(size_t zone, size_t address, size_t count) {
        for (size_t i = 0; i < count; ++i)
            bytes_.erase(key(zone, address + i));
    }
    void wrote(size_t zone, size_t address, std::span<const uint8_t> data) {
        for (size_t i = 0; i < data.size(); ++i)
            bytes_[key(zone, address + i)] = data[i];
    }
    bool matches(size_t zone, size_t address, std::span<const uint8_t> read) const {
        for (size_t i = 0; i < read.size(); ++i)
            if (auto known = bytes_.find(key(zone, address + i));
                known != bytes_.end() && known->second != read[i])
                return false;
        return true;
    }

  private:
    static size_t key(size_t zone, size_t address) { return zone << 16 | address; }
    std::map<size_t, uint8_t> bytes_;
};

// The bytes READ BINARY reaches in the session's window: the card's or the selected zone's.
size_t window_size(const pcsc::StorageSession& session) {
    const pcsc::StorageFamily& f = *session.family;
    return f.zone_count == 0 ? f.size : f.zones[session.zone].size;
}

// The zone the driver serves as the family's configuration zone (the family table's), or -1.
int config_zone(const pcsc::StorageFamily& family) {
    const zkic_family* row = zkic_family_named(family.name);
    return family.zone_count > 0 && row && row->config_size > 0 ? row->config_zone : -1;
}

void check_answer(const pcsc::StorageSession& session, std::span<const uint8_t> apdu,
                  const pcsc::StorageResult& result, std::span<const uint8_t> out, Memory& memory) {
    const pcsc::StorageFamily& family = *session.family;
    if (result.failure != 0)
        fail("a link failure " + std::to_string(result.failure) + " with the card in", apdu);
    if (result.length < 2 || result.length > pcsc::kMaxStorageResponse)
        fail("an answer of " + std::to_string(result.length) + " bytes", apdu);
    const size_t data = result.length - 2;
    const uint16_t sw = static_cast<uint16_t>(out[data] << 8 | out[data + 1]);
    if (!documented_sw(sw)) fail("status word " + std::to_string(sw) + " is not documented", apdu);
    if (sw != pcsc::sw::kOk && sw != pcsc::sw::kEndReached && data != 0)
        fail("data with a refusal", apdu);

    const std::optional<pcsc::Apdu> parsed = pcsc::parse_short_apdu(apdu);
    if (!parsed) {
        if (sw != pcsc::sw::kWrongLength) fail("an APDU that does not parse not 67 00", apdu);
        return;
    }
    const pcsc::Apdu& a = *parsed;
    if (a.cla != 0xFF) {
        if (sw != pcsc::sw::kClassNotSupported) fail("another class not 6E 00", apdu);
        return;
    }
    const size_t address = a.p1p2();
    const bool followed = session.zone != config_zone(family);
    switch (a.ins) {
        case pcsc::kInsReadBinary: {
            const size_t end = window_size(session);
            if (sw == pcsc::sw::kEndReached) {
                if (address >= end || data != end - address || data >= a.le)
                    fail("READ BINARY: 62 82 not with the bytes up to the end", apdu);
            } else if (sw != pcsc::sw::kOk) {
                return;
            } else if (data != asked_for(a, end)) {
                fail("READ BINARY: not the bytes asked", apdu);
            }
            if (followed && !memory.matches(session.zone, address, out.first(data)))
                fail("READ BINARY: not what was written", apdu);
            return;
        }
        case pcsc::kInsReadProtection: {
            if (sw != pcsc::sw::kOk) return;
            const size_t end =
                family.protection == pcsc::Protection::PerByte ? family.writable_end : family.size;
            if (data != asked_for(a, end)) fail("READ PROTECTION: not the bytes asked", apdu);
            for (uint8_t bit : out.first(data))
                if (bit > 1) fail("READ PROTECTION: a byte not 00 or 01", apdu);
            return;
        }
        case pcsc::kInsReadCounter:
            if (sw == pcsc::sw::kOk && data != 1) fail("READ COUNTER: not one byte", apdu);
            return;
        case pcsc::kInsUpdateBinary:
        case pcsc::kInsWriteProtect:
            if (data != 0) fail("data in the answer to a write", apdu);
            if (sw == pcsc::sw::kOk && followed)
                memory.wrote(session.zone, address, a.data);
            else
                memory.forget(session.zone, address, a.data.size());
            return;
        case pcsc::kInsVerify:
        case pcsc::kInsChangeCode:
        case pcsc::kInsAuthenticate:
            // A code in the card's memory (SLE4404) and its attempt counter change with these,
            // and what an access byte lets through.
            memory.forget();
            return;
        case pcsc::kInsSelect:
            if (data != 0) fail("data in the answer to SELECT", apdu);
            return;
        case pcsc::kInsGetData:
            return;
        default:
            if (sw != pcsc::sw::kInsNotSupported) fail("an unknown instruction not 6D 00", apdu);
            return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::span<const pcsc::StorageFamily> families = pcsc::storage_families();
    const pcsc::StorageFamily& family = families[data[0] % families.size()];
    zkic::fuzzing::EmuRig& rig = zkic::fuzzing::emu_rig("fuzz-pcsc");
    rig.port->with_reader([&](zkic::emu::Reader& reader) {
        reader.insert_card(zkic::emu::make_card(kind_of(family)));
    });

    pcsc::StorageSession session = pcsc::start_session(family);
    Memory memory;
    size_t at = 1;
    for (size_t done = 0; done < kMostApdus && at < size; ++done) {
        size_t length = data[at++];
        if (length == 0xFF && at < size) length += data[at++];
        length = std::min(length, size - at);
        // Exactly the APDU's bytes, so that a read past them is caught.
        const Bytes apdu(data + at, data + at + length);
        at += length;

        check_parse(apdu, pcsc::parse_short_apdu(apdu));
        std::vector<uint8_t> out(pcsc::kMaxStorageResponse, 0xA5);
        const pcsc::StorageResult result = pcsc::storage_transmit(
            rig.icdev, session, apdu, std::span<uint8_t, pcsc::kMaxStorageResponse>(out));
        if (std::getenv("FUZZ_DEBUG"))
            std::fprintf(stderr, "%s: %s-> %s(failure %d)\n", family.name, hex(apdu).c_str(),
                         hex(std::span(out).first(result.length)).c_str(), result.failure);
        check_answer(session, apdu, result, out, memory);
    }
    rig.port->clear_log();  // the emulator keeps every frame until told otherwise
    return 0;
}
