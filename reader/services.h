// Commands addressed to the reader itself: card state, version, rate and mode byte, beeper,
// card power, and the reader's own memory.
#pragma once

#include <cstdint>
#include <span>

namespace zkic::reader {

// Reader command bytes.
enum Command : uint8_t {
    kVersion = 0xB0,
    kWriteMode = 0xB1,
    kPowerOn = 0xB2,
    kPowerOff = 0xB3,
    kBeep = 0xB4,
    kCompareDeviceCode = 0xB5,
    kWriteMemory = 0xB6,
    kReadMemory = 0xB7,
    kCardPull = 0xB8,
    kStatus = 0xB9,
};

// Reader memory places.
inline constexpr uint16_t kModeByteAddress = 0x0180;
inline constexpr uint16_t kSettingAddress = 0x0181;

// The newer-reader flag: set once a version text starts with "VTQXA", never cleared. It is
// process-wide (a version reply on any handle sets it for every handle) and atomic, so threads
// using other handles read it safely.
bool newer_reader() noexcept;

int16_t get_status0(int32_t icdev, int16_t* state) noexcept;
int16_t get_status(int32_t icdev, int16_t* state) noexcept;
int16_t get_status_DPEx(int32_t icdev, int32_t slot, int16_t* flag) noexcept;
int16_t srd_ver(int32_t icdev, int16_t len, uint8_t* buf) noexcept;
int16_t set_baud(int32_t icdev, int32_t baud) noexcept;
// The mode byte set_baud writes for `baud` when the reader's current one is `cur`: 0 and 1 set
// the parallel reply mode (high four bits 0x0 / 0xF), a rate sets the low four bits to its code
// (the code ZKIC_RATES gives it; any other value -> 4, the code of 9600).
uint8_t mode_byte_for_rate(int32_t baud, uint8_t cur) noexcept;
// Writes the whole mode byte: 0xF0 (byte mode) when `byte_mode` is non-zero, else 0x0F.
int16_t set_reader_mode(int32_t icdev, int32_t byte_mode) noexcept;
int16_t setsc_md(int32_t icdev, int16_t mode) noexcept;
int16_t dv_beep(int32_t icdev, int16_t t) noexcept;
int16_t auto_pull(int32_t icdev) noexcept;
int16_t turn_on(int32_t icdev) noexcept;
int16_t turn_off(int32_t icdev) noexcept;

// One read (0xB7) of `out.size()` bytes (at most 255) of reader memory at `address`. A reply
// with another data count gives IC_ERR_LENGTH and leaves `out` untouched.
int16_t read_memory(int32_t icdev, uint16_t address, std::span<uint8_t> out) noexcept;
// One write (0xB6) of `data` (at most 144 bytes) at `address`.
int16_t write_memory(int32_t icdev, uint16_t address, std::span<const uint8_t> data) noexcept;

// Whether `probe_status` (a get_status0 result) proves that a reader answered: 0, or -131 for a
// reader that reports status 0x83.
constexpr bool reader_answered(int16_t probe_status) noexcept {
    return probe_status == 0 || probe_status == -131;
}

}  // namespace zkic::reader
