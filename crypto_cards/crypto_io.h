// What the AT88SC1608 and AT88SC153 command sets share: the commands whose payload after the
// card-type byte is 00 00 00 00 and their data (answer to reset, code verification, the
// authentication values), built on the memory cards' one command helper.
#pragma once

#include <cstdint>

namespace zkic::crypto_cards {

enum Command : uint8_t {
    kReset = 0x63,        // count 4: the answer to reset
    kVerifyCode = 0x64,   // code address, set byte, the 3 code bytes
    kAuthValues = 0x6D,   // the 16 authentication bytes
    kPersonalise = 0x71,  // AT88SC1608: no data; AT88SC153: the fuse value (its fuse write)
    kReadFuse153 = 0x74,  // AT88SC153: count 1
};

// The answer to reset: `len` must be 4. An answer of 4 data bytes or more is a reset, and its
// first 4 bytes are copied to `atr`; a shorter one is IC_ERR_LENGTH, nothing copied.
int16_t reset(int32_t icdev, uint8_t type, int16_t len, uint8_t* atr) noexcept;
// The 16 authentication bytes: `len` must be 16.
int16_t init_auth(int32_t icdev, uint8_t type, int16_t len, const uint8_t* data) noexcept;
// Presents a 3-byte code (the caller checked `len`).
int16_t verify_code(int32_t icdev, uint8_t type, uint8_t code_address, uint8_t set_byte,
                    const uint8_t* code) noexcept;

}  // namespace zkic::crypto_cards
