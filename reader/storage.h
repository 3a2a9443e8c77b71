// The reader's own non-volatile memory: the 384-byte user EEPROM, the 3-byte device code, the
// 32-bit counter and the 16-byte serial number, all reached through the reader memory commands.
#pragma once

#include <cstdint>

namespace zkic::reader {

// Reader memory map.
inline constexpr uint16_t kEepromSize = 384;  // user EEPROM at 0x0000..0x017F
inline constexpr uint16_t kDeviceCodeAddress = 0x0182;
inline constexpr uint16_t kDeviceCodeSize = 3;
inline constexpr uint16_t kCounterAddress = 0x0185;  // 4 bytes, least significant first
inline constexpr uint16_t kSerialNumberAddress = 0x0190;
inline constexpr uint16_t kSerialNumberSize = 16;

// EEPROM transfers are cut into pieces of this many bytes (384 = 144 + 144 + 96).
inline constexpr uint16_t kEepromPiece = 144;

// A null buffer gives IC_ERR_LENGTH with nothing sent, like a bad length.
int16_t srd_eeprom(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept;
int16_t swr_eeprom(int32_t icdev, int16_t addr, int16_t len, const uint8_t* in) noexcept;
int16_t srd_dvsc(int32_t icdev, int16_t len, uint8_t* out) noexcept;
int16_t swr_dvsc(int32_t icdev, int16_t len, const uint8_t* in) noexcept;
int16_t cmp_dvsc(int32_t icdev, int16_t len, const uint8_t* code) noexcept;
int16_t srd_snr(int32_t icdev, int16_t len, uint8_t* out) noexcept;
int16_t swr_snr(int32_t icdev, int16_t len, const uint8_t* in) noexcept;

int16_t val_read(int32_t icdev, int32_t* value) noexcept;
// Writes the four counter bytes, nothing else (no read-back).
int16_t val_store(int32_t icdev, uint32_t value) noexcept;
int16_t val_set(int32_t icdev, int32_t value) noexcept;
int16_t val_inc(int32_t icdev, int32_t amount) noexcept;
int16_t val_dec(int32_t icdev, int32_t amount) noexcept;

}  // namespace zkic::reader
