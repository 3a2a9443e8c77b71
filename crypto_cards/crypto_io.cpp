#include "crypto_cards/crypto_io.h"

#include "cards/card_io.h"
#include "link/trace.h"
#include "zkic.h"

namespace zkic::crypto_cards {

namespace {
constexpr int16_t kAtrLength = 4;
constexpr int16_t kAuthLength = 16;  // the random number Q, then the answer Ch
constexpr int16_t kCodeLength = 3;
}  // namespace

int16_t reset(int32_t icdev, uint8_t type, int16_t len, uint8_t* atr) noexcept {
    if (len != kAtrLength) return IC_ERR_LENGTH;
    // The request asks for 4 bytes, but how much the card answers is the card's: a longer
    // answer is a reset all the same, and only its first 4 bytes are taken.
    return cards::read_command_leading(icdev, kReset, cards::Target{type}, 0, kAtrLength,
                                       {atr, kAtrLength});
}

int16_t init_auth(int32_t icdev, uint8_t type, int16_t len, const uint8_t* data) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != kAuthLength) return IC_ERR_LENGTH;
    return cards::card_command(icdev, kAuthValues, cards::Target{type}, 0, {data, kAuthLength});
}

int16_t verify_code(int32_t icdev, uint8_t type, uint8_t code_address, uint8_t set_byte,
                    const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    // Reads exactly three bytes from `code` unchecked, so the pointer must be valid for them.
    const uint8_t tail[2 + kCodeLength] = {code_address, set_byte, code[0], code[1], code[2]};
    return cards::card_command(icdev, kVerifyCode, cards::Target{type}, 0, tail);
}

}  // namespace zkic::crypto_cards
