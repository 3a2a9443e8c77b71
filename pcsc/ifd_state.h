// The driver's state per reader and slot, and its reading of reader.conf's DEVICENAME.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "storage_card.h"

namespace zkic::pcsc {

inline constexpr size_t kMaxReaders = 16;
inline constexpr int kMaxSams = 5;

enum class CardKind : uint8_t { None, Cpu, Memory };
enum class Presence : uint8_t { Unknown, Present, Absent };

// One slot: the card powered in it (None until a power-up succeeds) and its answer to reset.
struct Slot {
    CardKind kind = CardKind::None;
    std::array<uint8_t, 33> atr{};
    size_t atr_length = 0;
    StorageSession storage;  // memory cards
    uint32_t protocol = 0;   // SCARD_PROTOCOL_T0 or _T1: the ATR's first, then what pcscd set
    Presence presence = Presence::Unknown;  // SAM slots only
    std::chrono::steady_clock::time_point last_probe{};
    // Its session ended without pcscd's knowing (the contacts cycled for another slot): the next
    // presence poll shows the slot empty once, so that pcscd powers its card again.
    bool show_removal = false;

    // The card lost power or left: nothing of its session stays.
    void forget() noexcept {
        kind = CardKind::None;
        atr.fill(0);
        atr_length = 0;
        storage = StorageSession{};
        protocol = 0;
    }
};

// DEVICENAME: the device (a path, or COM1 to COM30), then ":baud=RATE" and ":sams=N".
struct DeviceName {
    std::string device;
    int32_t port_index = -1;  // COM<n>: n - 1
    int32_t baud = 115200;
    int sams = 0;
};
// False for an empty device, a repeated option, or a value out of range.
bool parse_device_name(std::string_view text, DeviceName& out);

// The state of a reader's line. Lost: a presence poll found the reader gone or silent; the port
// is closed, and presence polls reopen it by its DEVICENAME at most once per reopen interval
// until the reader answers a status exchange again.
enum class Line : uint8_t { Up, Lost };

struct Reader {
    std::mutex lock;
    int references = 0;  // the slots pcscd created: the reader exists while this is above 0
    int32_t icdev = 0;   // the open port; 0 while the line is lost and not reopened yet
    DeviceName device;   // reopened by this
    Line line = Line::Up;
    std::chrono::steady_clock::time_point last_reopen{};
    int sams = 0;
    std::array<Slot, 1 + kMaxSams> slots;
};

}  // namespace zkic::pcsc
