// The card side of ISO/IEC 7816 for the microprocessor card models: T=1 blocks as a card takes
// and sends them, short command APDUs, and the status words the models answer. The emulator's own
// code, apart from the library's T=1 unit, so that a fault on one side is not hidden by the same
// fault on the other.
//
// Block: NAD, PCB, LEN, INF (LEN bytes, at most 254), LRC (exclusive OR of the bytes before it).
// PCB: 0xxx xxxx an I-block (bit 0x40 its send sequence number N(S), 0x20 "more data follows"),
// 10xx xxxx an R-block (bit 0x10 N(R), the sequence number of the I-block its sender expects;
// low bits: 1 a parity or LRC error, 2 another error), 11xx xxxx an S-block (0x20 set in a
// response; 0xC0 resynchronise, 0xC1 IFS, 0xC2 abort, 0xC3 waiting time extension).
//
// Command APDU: CLA INS P1 P2 [Lc data] [Le], short (Lc and Le one byte, Le 0x00 standing for
// 256) or extended (00, then Lc in two bytes, the data and Le in two bytes; without data 00 and
// Le in two bytes; Le 00 00 standing for 65536).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zkic::emu::iso7816 {

inline constexpr size_t kMaxInf = 254;

enum class BlockKind { Information, Receive, Supervisory };

constexpr BlockKind kind_of(uint8_t pcb) {
    if ((pcb & 0x80) == 0) return BlockKind::Information;
    return (pcb & 0x40) == 0 ? BlockKind::Receive : BlockKind::Supervisory;
}

inline constexpr uint8_t kSequenceBit = 0x40;         // I-block N(S)
inline constexpr uint8_t kMoreBit = 0x20;             // I-block chaining
inline constexpr uint8_t kReceiveSequenceBit = 0x10;  // R-block N(R)
inline constexpr uint8_t kResponseBit = 0x20;         // S-block response
inline constexpr uint8_t kResynchRequest = 0xC0;
inline constexpr uint8_t kIfsRequest = 0xC1;
inline constexpr uint8_t kAbortRequest = 0xC2;
inline constexpr uint8_t kWtxRequest = 0xC3;
inline constexpr uint8_t kReceiveReady = 0x80;  // | kReceiveSequenceBit, | an error
inline constexpr uint8_t kLrcError = 0x01;
inline constexpr uint8_t kOtherError = 0x02;
inline constexpr uint8_t kReceiveLrcError = kReceiveReady | kLrcError;
inline constexpr uint8_t kReceiveOtherError = kReceiveReady | kOtherError;

struct T1Block {
    uint8_t nad = 0;
    uint8_t pcb = 0;
    std::span<const uint8_t> inf;
};

// The block in `bytes` when it is whole: at least 4 bytes, LEN the count between it and the LRC
// (at most 254), and a right LRC.
std::optional<T1Block> parse_t1_block(std::span<const uint8_t> bytes);
// A block with its LRC (an INF longer than 254 bytes is cut there).
std::vector<uint8_t> t1_block(uint8_t nad, uint8_t pcb, std::span<const uint8_t> inf);
// The NAD of an answer: source and destination addresses swapped.
constexpr uint8_t answer_nad(uint8_t nad) {
    return static_cast<uint8_t>(((nad & 0x07) << 4) | ((nad >> 4) & 0x07));
}

struct Apdu {
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    std::span<const uint8_t> data;
    std::optional<size_t> le;  // 1 to 256 (short), 1 to 65536 (extended)
};

// The APDU in `bytes` (cases 1 to 4, short or extended), or nothing when its length fits none of
// them (fewer than 4 bytes, an Lc of 0, an Lc that disagrees with the bytes).
std::optional<Apdu> decode_apdu(std::span<const uint8_t> bytes);

// Status words (SW1 SW2 as one number).
namespace sw {
inline constexpr uint16_t kOk = 0x9000;
inline constexpr uint16_t kMoreData = 0x6100;  // | the count waiting (0x00: 256 or more)
inline constexpr uint16_t kPinWrong = 0x63C0;  // | the attempts left
inline constexpr uint16_t kWrongLength = 0x6700;
inline constexpr uint16_t kIncompatibleFile = 0x6981;
inline constexpr uint16_t kSecurityNotSatisfied = 0x6982;
inline constexpr uint16_t kPinBlocked = 0x6983;
inline constexpr uint16_t kConditionsNotSatisfied = 0x6985;
inline constexpr uint16_t kNoCurrentEf = 0x6986;
inline constexpr uint16_t kWrongData = 0x6A80;
inline constexpr uint16_t kFunctionNotSupported = 0x6A81;
inline constexpr uint16_t kFileNotFound = 0x6A82;
inline constexpr uint16_t kWrongP1P2 = 0x6A86;
inline constexpr uint16_t kReferenceNotFound = 0x6A88;
inline constexpr uint16_t kOffsetOutside = 0x6B00;
inline constexpr uint16_t kExactLength = 0x6C00;  // | the exact Le
inline constexpr uint16_t kInsNotSupported = 0x6D00;
inline constexpr uint16_t kClaNotSupported = 0x6E00;
}  // namespace sw

}  // namespace zkic::emu::iso7816
