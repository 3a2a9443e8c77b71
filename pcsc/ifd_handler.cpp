// The reader driver for pcscd (IFD handler, API version 3) on libzkic.
//
// One reader per reader.conf entry: pcscd gives each its own Lun high word, and the slots of one
// reader (the user card, then the SAM slots asked for in DEVICENAME) the low word. A reader's
// slots share its one library handle, under the reader's lock.
//
// DEVICENAME is the serial device (a path, or COM1 to COM30 as the library maps them), then
// options after ':': "baud=RATE" (default 115200) and "sams=N" (0 to 5 SAM slots, default 0), for
// example "/dev/ttyUSB0:sams=2". docs/pcsc.md has the rest.
//
// A reader whose port goes away (a USB-serial adapter pulled, an emulator stopped) or that stops
// answering is found by a presence poll: its line is lost, its port closed and its slots show no
// card, so that pcscd ends their sessions as for a removal, without an error on every poll.
// Presence polls then reopen the port by the same DEVICENAME, at most once per kReopenInterval,
// until the reader answers a status exchange; from then on the slots show their cards again. Each
// change of the line is one line on the log (standard error, which pcscd keeps).

// pcsc-lite's driver header declares the entry points without C linkage of its own.
extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "apdu.h"
#include "control_codes.h"
#include "ifd_state.h"
#include "storage_card.h"
#include "zkic.h"

namespace zkic::pcsc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kDefaultBaud = 115200;
// How often an empty SAM slot is tried with a reset (no session can be open on it).
constexpr auto kSamProbeInterval = std::chrono::milliseconds(1000);
// How often the port of a lost reader is reopened (pcscd polls every 400 ms or so).
constexpr auto kReopenInterval = std::chrono::milliseconds(1000);
// The longest command APDU a microprocessor card is sent: what the library's APDU layer takes
// (it chains anything longer than a block), every short APDU and extended ones up to 65535 data
// bytes.
constexpr size_t kMaxCommandApdu = ZKIC_APDU_MAX;

std::mutex g_table_lock;
std::array<Reader, kMaxReaders> g_readers;

void log_line(const char* what, std::string_view detail) {
    std::fprintf(stderr, "ifdzkic: %s%.*s\n", what, static_cast<int>(detail.size()), detail.data());
}

void log_reader(const Reader& r, const std::string& what) {
    std::fprintf(stderr, "ifdzkic: %s: %s\n", r.device.device.c_str(), what.c_str());
}

// One of the library's serial rates (ZKIC_RATES).
constexpr bool is_rate(int32_t baud) {
#define ZKIC_PCSC_RATE_(rate, code) \
    if (baud == (rate)) return true;
    ZKIC_RATES(ZKIC_PCSC_RATE_)
#undef ZKIC_PCSC_RATE_
    return false;
}

// Decimal digits only: from_chars alone would take a sign ("-0" as 0).
bool parse_number(std::string_view text, int32_t& out) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

// COM1 to COM30 (any letter case): the port index, else -1.
int32_t com_index(std::string_view device) {
    if (device.size() < 4 || device.size() > 5) return -1;
    for (size_t i = 0; i < 3; ++i)
        if ((device[i] | 0x20) != "com"[i]) return -1;
    int32_t n = 0;
    if (!parse_number(device.substr(3), n) || n < 1 || n > 30 || device[3] == '0') return -1;
    return n - 1;
}

Reader* reader_of(DWORD lun) {
    const size_t index = (lun >> 16) & 0xFFFF;
    return index < kMaxReaders ? &g_readers[index] : nullptr;
}

// The reader and slot of `lun`, under the reader's lock, when the reader is open and has that
// slot (else `reader` is null and nothing is held).
struct Target {
    std::unique_lock<std::mutex> lock;
    Reader* reader = nullptr;
    Slot* slot = nullptr;
    int number = 0;
};
Target target_of(DWORD lun) {
    Reader* r = reader_of(lun);
    if (!r) return {};
    std::unique_lock lock(r->lock);
    const size_t slot = lun & 0xFFFF;
    if (r->references <= 0 || slot > static_cast<size_t>(r->sams)) return {};
    return {std::move(lock), r, &r->slots[slot], static_cast<int>(slot)};
}

RESPONSECODE failure_code(int16_t status) {
    return status == IC_ERR_STATUS_83 ? IFD_ICC_NOT_PRESENT : IFD_COMMUNICATION_ERROR;
}

bool is_atr(const uint8_t* atr, int16_t len) {
    return len >= 2 && (atr[0] == 0x3B || atr[0] == 0x3F);
}

// The protocol an answer to reset offers first: the one TD1 names, T=0 without TD1.
uint32_t first_offered_protocol(std::span<const uint8_t> atr) {
    if (atr.size() < 2 || !(atr[1] & 0x80)) return SCARD_PROTOCOL_T0;
    const size_t td1 = 2 + static_cast<size_t>(std::popcount(static_cast<unsigned>(atr[1] & 0x70)));
    if (td1 >= atr.size()) return SCARD_PROTOCOL_T0;
    return (atr[td1] & 0x0F) == 1 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
}

// The longest command APDU the slot's card takes through the driver.
uint32_t max_command_apdu(const Slot& slot) {
    return slot.kind == CardKind::Memory ? kMaxShortApdu : kMaxCommandApdu;
}

// The reader switches the contacts of every slot together: the power cycles of the user card's
// family detection end the sessions of the SAM slots too, which pcscd holds as powered.
void contacts_cycled(Reader& r) {
    for (Slot& s : r.slots) {
        if (s.kind != CardKind::None) s.show_removal = true;
        s.forget();
    }
}

int32_t open_port(const DeviceName& name) {
    return name.port_index >= 0 ? zkic_open_port(name.port_index, name.baud)
                                : zkic_open(name.device.c_str(), name.baud);
}

// Closes the port; nothing of the slots' sessions or presence stays.
void close_port(Reader& r) {
    if (r.icdev > 0) ic_exit(r.icdev);
    r.icdev = 0;
    for (Slot& s : r.slots) {
        s.forget();
        s.presence = Presence::Unknown;
        s.show_removal = false;
    }
}

// True when the reader has an open port: always while its line is up; for a lost line once a
// reopen (at most one per kReopenInterval) opened the port again.
bool port_ready(Reader& r) {
    if (r.icdev > 0) return true;
    const auto now = Clock::now();
    if (now - r.last_reopen < kReopenInterval) return false;
    r.last_reopen = now;
    const int32_t icdev = open_port(r.device);
    if (icdev <= 0) return false;  // not back yet: nothing logged, the loss was
    r.icdev = icdev;
    return true;
}

// Follows the status of a presence exchange: a failure of the line (a status that says the
// reader was not reached, other than an empty slot's 0x83) loses it; any answer of the reader
// brings a lost line back. False when the line is lost.
bool line_follows(Reader& r, int16_t status) {
    if (status != 0 && status != IC_ERR_STATUS_83 && link_failure(status)) {
        if (r.line == Line::Up)
            log_reader(r, std::string("the reader is gone (") + zkic_strerror(status) +
                              "); its slots show no card while its port is reopened by name, "
                              "once a second");
        r.line = Line::Lost;
        r.last_reopen = Clock::now();
        close_port(r);
        return false;
    }
    if (r.line == Line::Lost) log_reader(r, "the reader answers again on its reopened port");
    r.line = Line::Up;
    return true;
}

RESPONSECODE power_up(Reader& r, int number, Slot& slot) {
    slot.forget();
    if (r.icdev <= 0) return IFD_COMMUNICATION_ERROR;  // the line is lost
    uint8_t atr[33] = {};
    int16_t len = 0;
    const int16_t s = sam_slt_reset(r.icdev, static_cast<uint8_t>(number), &len, atr);
    if (s == 0 && is_atr(atr, len)) {
        slot.kind = CardKind::Cpu;
        slot.presence = Presence::Present;
        slot.atr_length = static_cast<size_t>(std::min<int16_t>(len, 33));
        std::copy(atr, atr + slot.atr_length, slot.atr.begin());
        slot.protocol = first_offered_protocol(std::span(slot.atr).first(slot.atr_length));
        return IFD_SUCCESS;
    }
    if (s == IC_ERR_STATUS_83) {
        slot.presence = Presence::Absent;
        return IFD_ERROR_POWER_ACTION;
    }
    // A reader that does not answer is no reason to try twenty card families on it.
    if (link_failure(s)) return failure_code(s);
    if (number != 0) return IFD_ERROR_POWER_ACTION;
    // No answer to reset in the user slot: a memory card, if a family recognises it.
    const StorageFamily* family = detect_storage_family(r.icdev);
    contacts_cycled(r);
    if (!family) return IFD_ERROR_POWER_ACTION;
    slot.kind = CardKind::Memory;
    slot.presence = Presence::Present;
    slot.storage = start_session(*family);
    std::array<uint8_t, kStorageAtrSize> storage{};
    storage_atr(*family, storage);
    std::copy(storage.begin(), storage.end(), slot.atr.begin());
    slot.atr_length = storage.size();
    slot.protocol = first_offered_protocol(storage);
    return IFD_SUCCESS;
}

RESPONSECODE power_down(Reader& r, Slot& slot) {
    slot.forget();
    if (r.icdev <= 0) return IFD_SUCCESS;  // the line is lost: no card has power from here
    const bool others = std::any_of(r.slots.begin(), r.slots.end(),
                                    [](const Slot& s) { return s.kind != CardKind::None; });
    if (others) return IFD_SUCCESS;  // the other slots keep their power
    const int16_t s = sam_power_down(r.icdev);
    return s == 0 ? IFD_SUCCESS : failure_code(s);
}

// One command APDU to a microprocessor card or SAM, over T=1 through the library's APDU layer
// (which numbers the blocks, never runs a command twice, follows 61xx with GET RESPONSE and
// repeats a 6Cxx command with the right Le).
RESPONSECODE cpu_transmit(Reader& r, int number, Slot& slot, std::span<const uint8_t> apdu,
                          PUCHAR rx, DWORD capacity, DWORD& rx_length) {
    if (apdu.empty() || apdu.size() > kMaxCommandApdu) {
        // Nothing the library could send: answered here. Anything else goes to the card, which
        // answers a malformed APDU itself.
        if (capacity < 2) return IFD_ERROR_INSUFFICIENT_BUFFER;
        rx[0] = sw::kWrongLength >> 8;
        rx[1] = sw::kWrongLength & 0xFF;
        rx_length = 2;
        return IFD_SUCCESS;
    }
    std::array<uint8_t, ZKIC_RESPONSE_MAX> out{};
    int32_t length = 0;
    const int16_t s = zkic_transmit(r.icdev, static_cast<uint8_t>(number), apdu.data(),
                                    static_cast<int32_t>(apdu.size()), out.data(),
                                    static_cast<int32_t>(out.size()), &length);
    if (s != 0) {
        if (s == IC_ERR_STATUS_83) {
            slot.forget();
            slot.presence = Presence::Absent;
        }
        return failure_code(s);
    }
    const size_t size = static_cast<size_t>(length);
    if (size < 2) return IFD_COMMUNICATION_ERROR;
    if (size > capacity) return IFD_ERROR_INSUFFICIENT_BUFFER;
    std::copy(out.begin(), out.begin() + static_cast<long>(size), rx);
    rx_length = static_cast<DWORD>(size);
    return IFD_SUCCESS;
}

// Presence of a SAM: the reader's status byte does not cover the SAM slots, so an empty or
// unknown slot is tried with a reset (at most once a second); a SAM that answered stays present
// until an exchange finds its slot empty.
RESPONSECODE sam_presence(Reader& r, int number, Slot& slot) {
    if (slot.presence == Presence::Present) {
        int16_t state = 0;
        const int16_t s = get_status0(r.icdev, &state);
        if (!line_follows(r, s)) return IFD_ICC_NOT_PRESENT;
        return s == 0 || s == IC_ERR_STATUS_83 ? IFD_ICC_PRESENT : IFD_COMMUNICATION_ERROR;
    }
    const auto now = Clock::now();
    if (slot.presence == Presence::Absent && now - slot.last_probe < kSamProbeInterval)
        return IFD_ICC_NOT_PRESENT;
    slot.last_probe = now;
    uint8_t atr[33] = {};
    int16_t len = 0;
    const int16_t s = sam_slt_reset(r.icdev, static_cast<uint8_t>(number), &len, atr);
    if (!line_follows(r, s)) return IFD_ICC_NOT_PRESENT;
    // An empty slot or one the reader does not have: no SAM to offer.
    slot.presence = s == 0 && is_atr(atr, len) ? Presence::Present : Presence::Absent;
    return slot.presence == Presence::Present ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
}

// SCARD_ATTR_ICC_PRESENCE: 2 a card in the slot, 0 none (the reader cannot swallow a card, so
// 1 is never given). The user slot asks the reader; a SAM slot says what its last poll found.
uint8_t icc_presence(Reader& r, int number, const Slot& slot) {
    if (r.icdev <= 0) return 0;
    if (number != 0) return slot.presence == Presence::Present ? 2 : 0;
    int16_t state = 0;
    return get_status0(r.icdev, &state) == 0 && (state & 1) ? 2 : 0;
}

// A 32-bit attribute value, least significant byte first (a PC/SC DWORD).
std::array<uint8_t, 4> dword(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

RESPONSECODE open_reader(DWORD lun, const DeviceName& name) {
    std::lock_guard table(g_table_lock);
    Reader* r = reader_of(lun);
    if (!r) return IFD_COMMUNICATION_ERROR;
    std::lock_guard lock(r->lock);
    if (r->references > 0) {  // another slot of a reader that is open already
        ++r->references;
        return IFD_SUCCESS;
    }
    const int32_t icdev = open_port(name);
    if (icdev <= 0) {
        log_line("cannot open the reader: ", zkic_strerror(icdev));
        return IFD_COMMUNICATION_ERROR;
    }
    r->icdev = icdev;
    r->device = name;
    r->line = Line::Up;
    r->sams = name.sams;
    r->references = 1;
    for (Slot& s : r->slots) {
        s.forget();
        s.presence = Presence::Unknown;
    }
    return IFD_SUCCESS;
}

// Copies `value` to a capability buffer of *length bytes.
RESPONSECODE give(PDWORD length, PUCHAR value, const void* data, size_t size) {
    if (*length < size) {
        *length = 0;
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    if (size) std::memcpy(value, data, size);
    *length = static_cast<DWORD>(size);
    return IFD_SUCCESS;
}

}  // namespace

bool parse_device_name(std::string_view text, DeviceName& out) {
    out = DeviceName{};
    // Options are the trailing ":key=value" parts; a device path may hold ':' itself.
    bool baud_seen = false, sams_seen = false;
    while (true) {
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) break;
        const std::string_view option = text.substr(colon + 1);
        const size_t eq = option.find('=');
        if (eq == std::string_view::npos) break;
        const std::string_view key = option.substr(0, eq);
        if (key != "baud" && key != "sams") break;
        int32_t value = 0;
        if (!parse_number(option.substr(eq + 1), value)) return false;
        if (key == "baud") {
            if (baud_seen || !is_rate(value)) return false;
            out.baud = value;
            baud_seen = true;
        } else {
            if (sams_seen || value < 0 || value > kMaxSams) return false;
            out.sams = value;
            sams_seen = true;
        }
        text = text.substr(0, colon);
    }
    if (text.empty() || text.find('=') != std::string_view::npos) return false;
    out.device = std::string(text);
    out.port_index = com_index(out.device);
    return true;
}

}  // namespace zkic::pcsc

using namespace zkic::pcsc;

extern "C" {

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    if (!DeviceName) return IFD_COMMUNICATION_ERROR;
    zkic::pcsc::DeviceName parsed;
    const std::string_view text(DeviceName, strnlen(DeviceName, 4096));
    if (!parse_device_name(text, parsed)) {
        log_line("DEVICENAME not understood: ", text);
        return IFD_COMMUNICATION_ERROR;
    }
    return open_reader(Lun, parsed);
}

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
    // CHANNELID n is COM<n>.
    if (Channel < 1 || Channel > 30) return IFD_COMMUNICATION_ERROR;
    zkic::pcsc::DeviceName name;
    name.device = "COM" + std::to_string(Channel);
    name.port_index = static_cast<int32_t>(Channel - 1);
    name.baud = kDefaultBaud;
    return open_reader(Lun, name);
}

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    std::lock_guard table(g_table_lock);
    Reader* r = reader_of(Lun);
    if (!r) return IFD_SUCCESS;
    std::lock_guard lock(r->lock);
    if (r->references <= 0) return IFD_SUCCESS;
    if (--r->references > 0) return IFD_SUCCESS;
    if (r->icdev > 0) sam_power_down(r->icdev);
    close_port(*r);
    r->line = Line::Up;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    if (!Length || !Value) return IFD_COMMUNICATION_ERROR;
    if (Tag == TAG_IFD_SIMULTANEOUS_ACCESS) {
        const uint8_t n = kMaxReaders;
        return give(Length, Value, &n, 1);
    }
    if (Tag == TAG_IFD_THREAD_SAFE) {  // readers each have their own lock
        const uint8_t yes = 1;
        return give(Length, Value, &yes, 1);
    }
    Target t = target_of(Lun);
    if (!t.reader) {
        *Length = 0;
        return IFD_COMMUNICATION_ERROR;
    }
    switch (Tag) {
        case TAG_IFD_ATR:
        case SCARD_ATTR_ATR_STRING:
            return give(Length, Value, t.slot->atr.data(), t.slot->atr_length);
        case TAG_IFD_SLOTS_NUMBER: {
            const uint8_t n = static_cast<uint8_t>(1 + t.reader->sams);
            return give(Length, Value, &n, 1);
        }
        case TAG_IFD_SLOT_THREAD_SAFE: {  // the slots of a reader share its one line
            const uint8_t no = 0;
            return give(Length, Value, &no, 1);
        }
        case SCARD_ATTR_VENDOR_NAME: {
            static constexpr char kVendor[] = "ZKIC";
            return give(Length, Value, kVendor, sizeof kVendor - 1);
        }
        case SCARD_ATTR_VENDOR_IFD_SERIAL_NO: {  // the reader's own serial number
            uint8_t serial[16] = {};
            if (t.reader->icdev <= 0 || srd_snr(t.reader->icdev, sizeof serial, serial) != 0) {
                *Length = 0;
                return IFD_COMMUNICATION_ERROR;
            }
            return give(Length, Value, serial, sizeof serial);
        }
        case SCARD_ATTR_VENDOR_IFD_VERSION: {  // the library's: 0xMMmmbbbb, four bytes
            uint32_t parts[3] = {};
            std::sscanf(zkic_version(), "%u.%u.%u", &parts[0], &parts[1], &parts[2]);
            const uint32_t version =
                (parts[0] & 0xFF) << 24 | (parts[1] & 0xFF) << 16 | (parts[2] & 0xFFFF);
            return give(Length, Value, &version, sizeof version);
        }
        case SCARD_ATTR_VENDOR_IFD_TYPE: {
            static constexpr char kType[] = "ZKIC serial reader";
            return give(Length, Value, kType, sizeof kType - 1);
        }
        case SCARD_ATTR_ICC_PRESENCE: {
            const uint8_t presence = icc_presence(*t.reader, t.number, *t.slot);
            return give(Length, Value, &presence, 1);
        }
        case SCARD_ATTR_CURRENT_PROTOCOL_TYPE: {  // 0 while no card is powered
            const auto value = dword(t.slot->protocol);
            return give(Length, Value, value.data(), value.size());
        }
        case SCARD_ATTR_MAXINPUT: {
            const auto value = dword(max_command_apdu(*t.slot));
            return give(Length, Value, value.data(), value.size());
        }
        default:
            *Length = 0;
            return IFD_ERROR_TAG;
    }
}

RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value) {
    (void)Length;
    (void)Value;
    if (!target_of(Lun).reader) return IFD_COMMUNICATION_ERROR;
    switch (Tag) {
        case TAG_IFD_ATR:
        case SCARD_ATTR_ATR_STRING:
        case TAG_IFD_SLOTS_NUMBER:
        case TAG_IFD_SIMULTANEOUS_ACCESS:
        case TAG_IFD_THREAD_SAFE:
        case TAG_IFD_SLOT_THREAD_SAFE:
        case SCARD_ATTR_VENDOR_NAME:
        case SCARD_ATTR_VENDOR_IFD_SERIAL_NO:
        case SCARD_ATTR_VENDOR_IFD_VERSION:
        case SCARD_ATTR_VENDOR_IFD_TYPE:
        case SCARD_ATTR_ICC_PRESENCE:
        case SCARD_ATTR_CURRENT_PROTOCOL_TYPE:
        case SCARD_ATTR_MAXINPUT:
            return IFD_ERROR_VALUE_READ_ONLY;
        default:
            return IFD_ERROR_TAG;
    }
}

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1,
                                       UCHAR PTS2, UCHAR PTS3) {
    (void)Flags;
    (void)PTS1;
    (void)PTS2;
    (void)PTS3;
    Target t = target_of(Lun);
    if (!t.reader) return IFD_COMMUNICATION_ERROR;
    if (t.slot->kind == CardKind::None) return IFD_COMMUNICATION_ERROR;
    // The reader does the card signalling and its rates; every command travels the same way,
    // so the protocol a client picks changes nothing here.
    if (Protocol != SCARD_PROTOCOL_T0 && Protocol != SCARD_PROTOCOL_T1)
        return IFD_PROTOCOL_NOT_SUPPORTED;
    t.slot->protocol = Protocol;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    if (!Atr || !AtrLength) return IFD_COMMUNICATION_ERROR;
    const DWORD capacity = *AtrLength;
    *AtrLength = 0;
    Target t = target_of(Lun);
    if (!t.reader) return IFD_COMMUNICATION_ERROR;
    switch (Action) {
        case IFD_POWER_DOWN:
            return power_down(*t.reader, *t.slot);
        case IFD_POWER_UP:
        case IFD_RESET: {
            const RESPONSECODE rc = power_up(*t.reader, t.number, *t.slot);
            if (rc != IFD_SUCCESS) return rc;
            const size_t n = t.slot->atr_length;
            if (n > capacity) return IFD_ERROR_INSUFFICIENT_BUFFER;
            std::copy(t.slot->atr.begin(), t.slot->atr.begin() + static_cast<long>(n), Atr);
            *AtrLength = static_cast<DWORD>(n);
            return IFD_SUCCESS;
        }
        default:
            return IFD_NOT_SUPPORTED;
    }
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                               PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
    if (!RxLength) return IFD_COMMUNICATION_ERROR;
    const DWORD capacity = *RxLength;
    *RxLength = 0;
    if (!RxBuffer || (!TxBuffer && TxLength > 0)) return IFD_COMMUNICATION_ERROR;
    Target t = target_of(Lun);
    if (!t.reader) return IFD_COMMUNICATION_ERROR;
    if (RecvPci) *RecvPci = SendPci;
    const std::span<const uint8_t> apdu(TxBuffer, TxLength);
    switch (t.slot->kind) {
        case CardKind::None:
            return IFD_ICC_NOT_PRESENT;
        case CardKind::Cpu: {
            DWORD length = 0;
            const RESPONSECODE rc =
                cpu_transmit(*t.reader, t.number, *t.slot, apdu, RxBuffer, capacity, length);
            if (rc == IFD_SUCCESS) *RxLength = length;
            return rc;
        }
        case CardKind::Memory: {
            std::array<uint8_t, kMaxStorageResponse> out{};
            const StorageResult result =
                storage_transmit(t.reader->icdev, t.slot->storage, apdu, out);
            if (result.failure != 0) {
                if (result.failure == IC_ERR_STATUS_83) t.slot->forget();
                return failure_code(result.failure);
            }
            if (result.length > capacity) return IFD_ERROR_INSUFFICIENT_BUFFER;
            std::copy(out.begin(), out.begin() + static_cast<long>(result.length), RxBuffer);
            *RxLength = static_cast<DWORD>(result.length);
            return IFD_SUCCESS;
        }
    }
    return IFD_COMMUNICATION_ERROR;
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength,
                         PUCHAR RxBuffer, DWORD RxLength, LPDWORD pdwBytesReturned) {
    if (!pdwBytesReturned) return IFD_COMMUNICATION_ERROR;
    *pdwBytesReturned = 0;
    if ((!TxBuffer && TxLength > 0) || (!RxBuffer && RxLength > 0)) return IFD_COMMUNICATION_ERROR;
    Target t = target_of(Lun);
    if (!t.reader || t.reader->icdev <= 0) return IFD_COMMUNICATION_ERROR;
    auto answer = [&](const void* data, size_t size) -> RESPONSECODE {
        if (size > RxLength) return IFD_ERROR_INSUFFICIENT_BUFFER;
        if (size) std::memcpy(RxBuffer, data, size);
        *pdwBytesReturned = static_cast<DWORD>(size);
        return IFD_SUCCESS;
    };
    // An input a code does not take: pcscd has no code for a driver's wrong parameter, and
    // "request not supported" (SCARD_E_UNSUPPORTED_FEATURE for the client) at least never says
    // that the line failed. Nothing is sent then.
    constexpr RESPONSECODE kWrongInput = IFD_NOT_SUPPORTED;
    switch (dwControlCode) {
        case ZKIC_IOCTL_BEEP: {
            if (TxLength > 1) return kWrongInput;
            const int16_t time = TxLength == 1 ? TxBuffer[0] : 10;
            const int16_t s = dv_beep(t.reader->icdev, time);
            return s == 0 ? answer(nullptr, 0) : IFD_COMMUNICATION_ERROR;
        }
        case ZKIC_IOCTL_READER_VERSION: {
            if (TxLength != 0) return kWrongInput;
            uint8_t text[18] = {};
            if (srd_ver(t.reader->icdev, sizeof text, text) != 0) return IFD_COMMUNICATION_ERROR;
            size_t n = sizeof text;
            while (n > 0 && text[n - 1] == 0)
                --n;
            return answer(text, n);
        }
        case ZKIC_IOCTL_DRIVER_VERSION: {
            if (TxLength != 0) return kWrongInput;
            const std::string text = std::string("zkic ") + zkic_version();
            return answer(text.data(), text.size());
        }
        case CM_IOCTL_GET_FEATURE_REQUEST:  // no PIN pad, no other features
            if (TxLength != 0) return kWrongInput;
            return answer(nullptr, 0);
        default:
            return IFD_ERROR_NOT_SUPPORTED;
    }
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
    Target t = target_of(Lun);
    if (!t.reader) return IFD_COMMUNICATION_ERROR;
    Reader& r = *t.reader;
    if (!port_ready(r)) return IFD_ICC_NOT_PRESENT;  // lost, and not reopened (yet)
    if (std::exchange(t.slot->show_removal, false)) return IFD_ICC_NOT_PRESENT;
    if (t.number != 0) return sam_presence(r, t.number, *t.slot);
    int16_t state = 0;
    const int16_t s = get_status0(r.icdev, &state);
    if (!line_follows(r, s)) return IFD_ICC_NOT_PRESENT;
    if (s != 0 && s != IC_ERR_STATUS_83) return IFD_COMMUNICATION_ERROR;  // a refusal
    if (s != 0 || !(state & 1)) {
        t.slot->forget();
        return IFD_ICC_NOT_PRESENT;
    }
    return IFD_ICC_PRESENT;
}

}  // extern "C"
