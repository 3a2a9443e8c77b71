// Emulated SLE4442 / SLE4432 and SLE4428 / SLE4418 chips.
//
// Requests: payload[0] card-type byte (0x79; 0x77 SLE4428, 0x76 SLE4418), payload[1..2] 0x00 and
// zone, payload[3..4] address (high byte first), then a 16-bit count (reads) or the data (writes).
// A wrong type byte or an unknown command: kStatusCardRefused; a short payload: kStatusMalformed;
// a range past the end of the card: kStatusCardAddress. Refusals carry no data and change nothing.
//
// SLE4442 ("sle4442"): 256 bytes; protection bits for bytes 0 to 31 (1 = writable); an error
// counter of 3 attempts (0x07) and the PSC (factory FF FF FF).
//   0x61 read n bytes          0x60 write               0x74 read the 4 protection bytes
//   0x75 write and protect     0x64 compare the PSC     0x66 write the PSC
//   0x65 / 0x67 read the security memory: 4 bytes, the error counter, then the PSC (zeros while
//   locked)
// Compare: no attempts left -> kStatusCardLocked (for good); a wrong code clears one counter bit
// and locks the card again -> kStatusWrongCode; the right one restores 0x07 and unlocks writing
// until power-off. While locked, 0x60, 0x75 and 0x66 give kStatusCodeRequired. A write leaves
// protected bytes as they are and answers kStatusProtected when one of them was to change (the
// writable bytes of the request are written).
// SLE4432 ("sle4432"): the same memory without security memory: writes need no code, and the
// security commands 0x64 to 0x67 give kStatusCardRefused.
//
// SLE4428 ("sle4428"): 1024 bytes, a protection bit per byte; byte 1021 is the error counter (8
// attempts, 0xFF) and bytes 1022-1023 the PSC (factory FF FF), which read as zeros while locked.
//   0x61 read     0x60 write     0x6D write and protect     0x6F protect bytes holding the data
//   0x6E read with protection: two bytes per card byte, the data, then 0x01 (writable) or 0x00
//        (protected)
//   0x64 compare the 2-byte PSC (as the SLE4442, 8 attempts)     0x67 read the counter (1 byte)
// While locked every write gives kStatusCodeRequired. The counter byte is written by the chip
// alone (a write there is a protected byte). 0x6F leaves a byte holding other data writable and
// answers kStatusDataMismatch.
// SLE4418 ("sle4418"): the same without PSC and counter: bytes 1021-1023 are ordinary bytes,
// 0x64 and 0x67 give kStatusCardRefused.
//
// Fresh cards: identification bytes at the start (SLE4442/4432: A2 13 10 91 FF FF 81 15,
// SLE4428/4418: 92 23 10 91), every other byte 0xFF, every byte writable.
// Images: SLE4442/4432 264 bytes (memory, 4 protection bytes, counter, PSC; the counter byte at
// most 0x07); SLE4428/4418 1152 bytes (memory, then 128 protection bytes, bit 7 - a % 8 of byte
// a / 8, 1 = writable). Other sizes or contents are refused.
#pragma once

#include <memory>

#include "emu/card.h"

namespace zkic::emu {

std::unique_ptr<CardModel> make_sle4442();
std::unique_ptr<CardModel> make_sle4432();
std::unique_ptr<CardModel> make_sle4428();
std::unique_ptr<CardModel> make_sle4418();

}  // namespace zkic::emu
