#include "reader/services.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "link/frame.h"
#include "link/transport.h"
#include "zkic.h"

namespace zkic::reader {
namespace {

using link::exchange;
using link::reply_data;

constexpr uint8_t kReaderSubcode = 0x80;
constexpr uint8_t kStatusNoCard86 = 0x86;
constexpr uint8_t kStatusNoCard89 = 0x89;
constexpr int kStatusAttempts = 3;
constexpr int kRateChangePauseMs = 2000;  // the reader's time to come back at its new rate
constexpr int kBeepMsPerUnit = 10;

std::atomic<bool> g_newer_reader{false};

// Largest reply of a reader command: a memory read of up to 255 bytes.
using Reply = link::ReplyBuffer<255>;

// The 10-byte command without address or data.
int16_t simple_command(int32_t icdev, uint8_t command, Reply& reply) noexcept {
    link::Request<5> req(command, {kReaderSubcode, 0, 0, 0, 0});
    return exchange(icdev, req.view(), reply);
}

// One status exchange. Returns 0 with the state byte in `state_byte` (0 for the no-card
// statuses 0x86 and 0x89), a transport code, or -s.
int16_t status_exchange(int32_t icdev, uint8_t& state_byte) noexcept {
    Reply reply{};
    int16_t s = simple_command(icdev, kStatus, reply);
    // An absent card is an answer, not a failure: the call succeeds with state 0, so
    // status_with_retries does not repeat it.
    if (s == -kStatusNoCard86 || s == -kStatusNoCard89) {
        state_byte = 0;
        return 0;
    }
    if (s != 0) return s;
    auto data = reply_data(reply);
    state_byte = data.empty() ? 0 : data[0];
    return 0;
}

// Stops at the first success and otherwise returns the code of the last attempt; the codes of
// earlier attempts are lost. No pause is made here between attempts.
int16_t status_with_retries(int32_t icdev, uint8_t& state_byte) noexcept {
    int16_t s = 0;
    for (int attempt = 0; attempt < kStatusAttempts; ++attempt) {
        s = status_exchange(icdev, state_byte);
        if (s == 0) return 0;
    }
    return s;
}

// Folds the state byte into 0 to 3: those values pass unchanged and anything larger becomes 1, so
// 0x10 gives 1.
int16_t card_state_of(uint8_t v) noexcept {
    return v > 3 ? 1 : v;
}

// The reader's code for the rate `baud` (ZKIC_RATES), or 0 for a rate the reader does not know.
constexpr uint8_t rate_code(int32_t baud) noexcept {
#define ZKIC_RATE_CODE_(rate, code) \
    if (baud == (rate)) return (code);
    ZKIC_RATES(ZKIC_RATE_CODE_)
#undef ZKIC_RATE_CODE_
    return 0;
}

int16_t write_mode_byte(int32_t icdev, uint8_t b) noexcept {
    Reply reply{};
    link::Request<6> req(kWriteMode, {kReaderSubcode, 0, 0, 0, 0, b});
    return exchange(icdev, req.view(), reply);
}

}  // namespace

uint8_t mode_byte_for_rate(int32_t baud, uint8_t cur) noexcept {
    if (baud == 0) return cur & 0x0F;
    if (baud == 1) return cur | 0xF0;
    const uint8_t code = rate_code(baud) != 0 ? rate_code(baud) : rate_code(9600);
    return static_cast<uint8_t>((cur & 0xF0) | code);
}

bool newer_reader() noexcept {
    // Relaxed order is enough because the flag stands alone: no other data is published through
    // it.
    return g_newer_reader.load(std::memory_order_relaxed);
}

int16_t read_memory(int32_t icdev, uint16_t address, std::span<uint8_t> out) noexcept {
    // The length travels in a single byte, so 256 would go out as 0.
    if (out.size() > 255) return IC_ERR_LENGTH;
    Reply reply{};
    // The address goes out high byte first, then a zero and the length: 16 bytes at 0x0190 are
    // sent as 0x01, 0x90, 0x00, 0x10.
    link::Request<7> req(kReadMemory,
                         {kReaderSubcode, 0, 0, static_cast<uint8_t>(address >> 8),
                          static_cast<uint8_t>(address), 0, static_cast<uint8_t>(out.size())});
    if (int16_t s = exchange(icdev, req.view(), reply); s != 0) return s;
    auto data = reply_data(reply);
    // Exactly the bytes asked for: a short reply would leave stale bytes in `out`, which a
    // read-back check would then take for the written value.
    if (data.size() != out.size()) return IC_ERR_LENGTH;
    std::copy(data.begin(), data.end(), out.begin());
    return 0;
}

int16_t write_memory(int32_t icdev, uint16_t address, std::span<const uint8_t> data) noexcept {
    // The request buffer has room for 144 data bytes after the five fixed ones, so a larger block
    // is refused before the frame is built.
    if (data.size() > 144) return IC_ERR_LENGTH;
    Reply reply{};
    link::Request<5 + 144> req(
        kWriteMemory,
        {kReaderSubcode, 0, 0, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)},
        data);
    return exchange(icdev, req.view(), reply);
}

// Makes a single attempt, so a failure shows at once. `state` may be null and is written only on
// success.
int16_t get_status0(int32_t icdev, int16_t* state) noexcept {
    uint8_t v = 0;
    int16_t s = status_exchange(icdev, v);
    if (s == 0 && state) *state = card_state_of(v);
    return s;
}

int16_t get_status(int32_t icdev, int16_t* state) noexcept {
    uint8_t v = 0;
    int16_t s = status_with_retries(icdev, v);
    if (s == 0 && state) *state = card_state_of(v);
    return s;
}

// Tests one bit of the raw state byte, without the folding of card_state_of: slot 2 selects mask
// 0x04, so a state byte of 0x05 gives 1. Only the low byte of `slot` counts, and above 3 the mask
// is 0 and so is the flag.
int16_t get_status_DPEx(int32_t icdev, int32_t slot, int16_t* flag) noexcept {
    uint8_t v = 0;
    int16_t s = status_with_retries(icdev, v);
    if (s != 0) return s;
    const uint8_t slot_byte = static_cast<uint8_t>(slot);
    const uint8_t mask = slot_byte <= 3 ? static_cast<uint8_t>(1u << slot_byte) : 0;
    if (flag) *flag = (v & mask) ? 1 : 0;
    return 0;
}

int16_t srd_ver(int32_t icdev, int16_t len, uint8_t* buf) noexcept {
    if ((len != 10 && len != 18) || !buf) return IC_ERR_LENGTH;
    Reply reply{};
    link::Request<7> req(kVersion, {kReaderSubcode, 0, 0, 0, 0, 0, static_cast<uint8_t>(len)});
    if (int16_t s = exchange(icdev, req.view(), reply); s != 0) return s;
    // The count is the low length byte; never more than the caller asked for.
    const size_t n = std::min<size_t>(static_cast<size_t>(len), reply[3]);
    const auto data = reply_data(reply);
    // The smallest of three sizes is copied: the caller's length, the length byte of the reply and
    // the data that came in. The rest of `buf` stays as it was, and the caller is not told how
    // much was filled.
    std::copy_n(data.begin(), std::min(n, data.size()), buf);
    // The prefix is compared only when at least five bytes were copied; otherwise the comparison
    // would look at bytes the reader did not send.
    if (std::min(n, data.size()) >= 5 && std::memcmp(buf, "VTQXA", 5) == 0)
        g_newer_reader.store(true, std::memory_order_relaxed);
    return 0;
}

// The current mode byte must be read first, because only half of it changes and the whole byte is
// written back. The pause follows a successful write only, and is made for the values 0 and 1 as
// well as for rates.
int16_t set_baud(int32_t icdev, int32_t baud) noexcept {
    uint8_t cur = 0;
    if (int16_t s = read_memory(icdev, kModeByteAddress, {&cur, 1}); s != 0) return s;
    if (int16_t s = write_mode_byte(icdev, mode_byte_for_rate(baud, cur)); s != 0) return s;
    link::delay_ms(kRateChangePauseMs);
    return 0;
}

int16_t set_reader_mode(int32_t icdev, int32_t byte_mode) noexcept {
    return write_mode_byte(icdev, byte_mode != 0 ? 0xF0 : 0x0F);
}

int16_t setsc_md(int32_t icdev, int16_t mode) noexcept {
    const uint8_t m = mode != 0 ? 0xFF : 0x00;
    if (int16_t s = write_memory(icdev, kSettingAddress, {&m, 1}); s != 0) return s;
    // Starts as the complement of m, so it can equal m only if the read really filled it.
    uint8_t back = static_cast<uint8_t>(~m);
    if (int16_t s = read_memory(icdev, kSettingAddress, {&back, 1}); s != 0) return s;
    return back == m ? 0 : IC_ERR_WRITE;
}

int16_t dv_beep(int32_t icdev, int16_t t) noexcept {
    // The length has to fit one byte: a negative t becomes 2 and anything above 255 becomes 255,
    // so t = 300 leads to a wait of 2550 ms.
    const uint8_t len = t < 0 ? 2 : (t > 255 ? 255 : static_cast<uint8_t>(t));
    link::Request<7> req(kBeep, {kReaderSubcode, 0, 0, 0, 0, 0, len});
    // Sent and received separately rather than through exchange, so that the length of the beep
    // can be waited out in between.
    if (int16_t s = link::send_frame(icdev, req.view()); s != 0) return s;
    // The reader answers when the beep is over.
    link::delay_ms(len * kBeepMsPerUnit);
    Reply reply{};
    if (int16_t s = link::recv_frame(icdev, reply); s != 0) return s;
    return link::status_result(reply);
}

int16_t auto_pull(int32_t icdev) noexcept {
    Reply reply{};
    return simple_command(icdev, kCardPull, reply);
}

int16_t turn_on(int32_t icdev) noexcept {
    Reply reply{};
    return simple_command(icdev, kPowerOn, reply);
}

int16_t turn_off(int32_t icdev) noexcept {
    Reply reply{};
    return simple_command(icdev, kPowerOff, reply);
}

}  // namespace zkic::reader

// C entry points, declared and documented in include/zkic.h.
extern "C" {

int16_t get_status0(int32_t icdev, int16_t* state) {
    return zkic::reader::get_status0(icdev, state);
}

int16_t get_status(int32_t icdev, int16_t* state) {
    return zkic::reader::get_status(icdev, state);
}

int16_t get_status_DPEx(int32_t icdev, int32_t slot, int16_t* flag) {
    return zkic::reader::get_status_DPEx(icdev, slot, flag);
}

int16_t srd_ver(int32_t icdev, int16_t len, uint8_t* buf) {
    return zkic::reader::srd_ver(icdev, len, buf);
}

int16_t set_baud(int32_t icdev, int32_t baud) {
    return zkic::reader::set_baud(icdev, baud);
}

int16_t setsc_md(int32_t icdev, int16_t mode) {
    return zkic::reader::setsc_md(icdev, mode);
}

int16_t dv_beep(int32_t icdev, int16_t t) {
    return zkic::reader::dv_beep(icdev, t);
}

int16_t auto_pull(int32_t icdev) {
    return zkic::reader::auto_pull(icdev);
}

int16_t turn_on(int32_t icdev) {
    return zkic::reader::turn_on(icdev);
}

int16_t turn_off(int32_t icdev) {
    return zkic::reader::turn_off(icdev);
}

int16_t lib_ver(uint8_t* buf) {
    static constexpr char kVersion[] = "VKTQ###DRVSFT-V1.20";
    static_assert(sizeof kVersion == 20);
    // `buf` must have room for 20 bytes, the 19 characters and the terminating zero. A null
    // pointer copies nothing and still gives 0.
    if (buf) std::memcpy(buf, kVersion, sizeof kVersion);
    return 0;
}

const char* zkic_version(void) {
    return ZKIC_VERSION_TEXT;
}

}  // extern "C"
