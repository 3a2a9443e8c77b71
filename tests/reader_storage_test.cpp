// The reader's EEPROM, device code, serial number and counter, and the card identification code
// table. Against the emulated reader, and against a peer whose replies are changed where a
// read-back must differ.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <numeric>
#include <vector>

#include "emu_fixture.h"
#include "fixture_codes.h"
#include "link/serial.h"
#include "reader/code_table.h"
#include "reader/services.h"
#include "reader/storage.h"
#include "reader_peer.h"
#include "zkic.h"

namespace emu = zkic::emu;
using Bytes = std::vector<uint8_t>;
using Kind = emu::Fault::Kind;
using zkic::testing::bytes_of;
using zkic::testing::kReaderDeviceCode;
using zkic::testing::ReaderPeer;
using zkic::testing::Tamper;
using zkic::testing::tampered;

namespace {

// Fixture with up to two readers. The one on COM1 is the normal emulator, with a log and faults.
// The one on COM2 sits behind a ReaderPeer that may change its replies, for failures where the
// frame itself is well formed but its content is not what was written. The helpers reach into
// reader memory directly, so a test can set up or check a value without sending a frame that would
// show in the log.
class ReaderStorageTest : public EmulatorTest {
  protected:
    emu::PtyPort& open_reader() {
        auto& port = add_reader(1);
        icdev_ = zkic::link::open_port(0, 115200);
        EXPECT_GT(icdev_, 0);
        return port;
    }
    // A tampering peer on COM2 backed by its own emulated reader, and a handle to it.
    std::unique_ptr<ReaderPeer> open_peer(Tamper tamper) {
        // Shared between the fixture and the responder: the peer's thread carries out requests on
        // it, and the test looks at its memory. Tests do so after the host call has returned, when
        // the peer is no longer handling a request.
        peer_reader_ = std::make_shared<emu::Reader>();
        // The constructor has made the COM2 link by the time it returns, so the open below finds
        // it. The caller must hold the returned pointer for as long as it talks to the port,
        // because destroying the peer removes the link.
        auto peer =
            std::make_unique<ReaderPeer>(port_dir() / "COM2", tampered(peer_reader_, tamper));
        peer_icdev_ = zkic::link::open_port(1, 115200);
        EXPECT_GT(peer_icdev_, 0);
        return peer;
    }
    void TearDown() override {
        if (icdev_ > 0) ic_exit(icdev_);
        // By now the test body has ended and its peer is destroyed, so this closes a handle whose
        // other end no longer answers.
        if (peer_icdev_ > 0) ic_exit(peer_icdev_);
        EmulatorTest::TearDown();
    }
    uint8_t memory(emu::PtyPort& port, size_t at) {
        return port.with_reader([&](emu::Reader& r) { return r.memory()[at]; });
    }
    // Counts the memory write requests, command 0xB6, that reached the reader. Reads and
    // read-backs use 0xB7 and are not counted, so 0 means that a call gave up before changing
    // anything.
    static size_t writes_in(const emu::PtyPort& port) {
        size_t n = 0;
        for (const auto& e : port.log())
            n += e.frame.command == 0xB6;
        return n;
    }
    // Stores the counter with its least significant byte at the lowest address: 0x01020304 puts 04
    // at 0x0185 and 01 at 0x0188.
    void set_counter(emu::PtyPort& port, uint32_t v) {
        port.with_reader([&](emu::Reader& r) {
            for (int i = 0; i < 4; ++i)
                r.memory()[0x0185 + i] = static_cast<uint8_t>(v >> (8 * i));
        });
    }
    uint32_t counter(emu::PtyPort& port) {
        uint32_t v = 0;
        // The cast before the shift matters for the fourth byte: a plain uint8_t is promoted to
        // int, and shifting 0x80 or more by 24 would reach the sign bit.
        for (int i = 0; i < 4; ++i)
            v |= static_cast<uint32_t>(memory(port, 0x0185 + i)) << (8 * i);
        return v;
    }

    int32_t icdev_ = 0;
    int32_t peer_icdev_ = 0;
    std::shared_ptr<emu::Reader> peer_reader_;
};

// The address (payload bytes 3, 4) and data part of a reader memory write frame.
struct Written {
    uint16_t address;
    size_t data_bytes;
};
// Nine bytes precede the data (start, command, two of length, five of payload with the address
// last) and the BCC follows it, so ten are taken off: a 13-byte frame carries 3. In a read request
// the data part is the two-byte count. A frame shorter than ten bytes would make the size wrap.
Written written(const Bytes& frame) {
    return {static_cast<uint16_t>(frame[7] << 8 | frame[8]), frame.size() - 10};
}

}  // namespace

// The area open to these calls is 384 bytes, 0 to 383. It ends right below 0x0180, where the
// reader keeps its mode byte, followed by the device code and the counter, so the limit keeps
// plain EEPROM writes away from them.
TEST_F(ReaderStorageTest, EepromRangesAreCheckedBeforeAnythingIsSent) {
    auto& port = open_reader();
    struct Case {
        int16_t addr, len, result;
    };
    // A start outside the area gives -144, a bad length or an end past the area gives -143. The
    // boundary is exact: 300 + 84 = 384 passes and 300 + 85 = 385 does not.
    const Case cases[] = {{383, 1, 0},   {0, 384, 0},    {384, 1, -144},
                          {-1, 1, -144}, {0, 385, -143}, {300, 85, -143},
                          {0, 0, -143},  {10, -1, -143}, {300, 84, 0}};
    std::array<uint8_t, 400> buf{};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.addr << "+" << c.len);
        port.clear_log();
        EXPECT_EQ(srd_eeprom(icdev_, c.addr, c.len, buf.data()), c.result);
        // Writes back what the read has just put into the buffer, so an accepted row leaves the
        // EEPROM content as it was.
        EXPECT_EQ(swr_eeprom(icdev_, c.addr, c.len, buf.data()), c.result);
        if (c.result != 0) {
            EXPECT_TRUE(port.log().empty());
        }
    }
    // The range is valid here, so it is the null buffer that is refused.
    EXPECT_EQ(srd_eeprom(icdev_, 0, 1, nullptr), IC_ERR_LENGTH);
}

TEST_F(ReaderStorageTest, LongTransfersGoInPiecesOf144) {
    auto& port = open_reader();
    std::array<uint8_t, 384> data;
    // Byte i holds i + 1 modulo 256. The pieces start at 0, 144 and 288 and so begin with 1, 145
    // and 33: different values, which lets the first data byte of a frame show that it was taken
    // from the right place.
    std::iota(data.begin(), data.end(), 1);
    port.clear_log();
    ASSERT_EQ(swr_eeprom(icdev_, 0, 384, data.data()), 0);
    auto log = port.log();
    ASSERT_EQ(log.size(), 3u);
    const Written expected[] = {{0, 144}, {144, 144}, {288, 96}};
    for (size_t k = 0; k < 3; ++k) {
        const Bytes& f = log[k].frame.bytes;
        EXPECT_EQ(f[1], 0xB6);
        // The length field counts the five payload bytes before the data too: 149 for a full piece
        // and 101 for the last one of 96.
        EXPECT_EQ((f[2] << 8 | f[3]), static_cast<int>(expected[k].data_bytes + 5));
        EXPECT_EQ(written(f).address, expected[k].address);
        EXPECT_EQ(written(f).data_bytes, expected[k].data_bytes);
        EXPECT_EQ(f[9], data[expected[k].address]);
    }
    for (size_t i = 0; i < 384; ++i)
        ASSERT_EQ(memory(port, i), data[i]) << i;

    port.clear_log();
    std::array<uint8_t, 384> back{};
    ASSERT_EQ(srd_eeprom(icdev_, 0, 384, back.data()), 0);
    EXPECT_EQ(back, data);
    log = port.log();
    ASSERT_EQ(log.size(), 3u);
    const uint8_t read_counts[] = {144, 144, 96};
    for (size_t k = 0; k < 3; ++k) {
        const Bytes& f = log[k].frame.bytes;
        EXPECT_EQ(f.size(), 12u);
        EXPECT_EQ(written(f).address, expected[k].address);
        // The count takes two bytes, high byte first. A piece is at most 144 long, so the high one
        // stays 0.
        EXPECT_EQ(f[9], 0);
        EXPECT_EQ(f[10], read_counts[k]);
    }

    port.clear_log();
    // Pieces are counted from the start address and not aligned to multiples of 144: 100 to 243
    // crosses 144 and still goes out as one frame.
    ASSERT_EQ(swr_eeprom(icdev_, 100, 144, data.data()), 0);
    log = port.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(written(log[0].frame.bytes).address, 100);
    EXPECT_EQ(written(log[0].frame.bytes).data_bytes, 144u);
}

// 300 bytes need three pieces, 144 + 144 + 12, and the refused one is in the middle. That shows
// both halves of the rule: what came before the failure stays done, and what would come after it
// is not sent.
TEST_F(ReaderStorageTest, TheFirstFailingPieceEndsATransfer) {
    std::array<uint8_t, 300> data;
    data.fill(0x5A);
    // The second piece of each transfer is refused (and not carried out).
    auto reader = std::make_shared<emu::Reader>();
    // Numbers the requests over both transfers. 0 and 1 are the first two pieces of the write, 2
    // and 3 those of the read. This works because the write stops after its refused piece; a third
    // write request would shift the numbers of the read.
    auto count = std::make_shared<size_t>(0);
    ReaderPeer peer_port(port_dir() / "COM2", [reader, count](const emu::RequestFrame& f) {
        const size_t n = (*count)++;
        if (n == 1 || n == 3) return std::optional<Bytes>(emu::make_reply(0x44, {}));
        return reader->handle(f);
    });
    auto* peer = &peer_port;
    peer_reader_ = reader;
    peer_icdev_ = zkic::link::open_port(1, 115200);
    ASSERT_GT(peer_icdev_, 0);
    EXPECT_EQ(swr_eeprom(peer_icdev_, 0, 300, data.data()), -0x44);
    EXPECT_EQ(peer->frames().size(), 2u);  // the third piece was not sent
    EXPECT_EQ(peer_reader_->memory()[0], 0x5A);
    EXPECT_EQ(peer_reader_->memory()[144], 0xFF);  // fresh EEPROM, never written

    std::array<uint8_t, 300> back;
    back.fill(0x11);
    EXPECT_EQ(srd_eeprom(peer_icdev_, 0, 300, back.data()), -0x44);
    // Index 143 is the last byte of the first piece and 144 the first of the refused one, which
    // keeps the 0x11 fill.
    EXPECT_EQ(back[143], 0x5A);  // the first piece stays in the buffer
    EXPECT_EQ(back[144], 0x11);
    EXPECT_EQ(peer->frames().size(), 4u);
}

// The reply is framed again after the byte is dropped, so it arrives intact and only its data is
// too short, such as 15 bytes for a serial number of 16. The length check has to come before the
// copy, or the caller's buffer would be changed.
TEST_F(ReaderStorageTest, AShortReplyIsNoReadBack) {
    // Every memory read answers one byte short: nothing may be taken from it.
    auto peer = open_peer({[](size_t, const emu::RequestFrame& f, uint8_t&, Bytes& d) {
        if (f.command == 0xB7 && !d.empty()) d.pop_back();
    }});
    std::array<uint8_t, 16> snr;
    snr.fill(0x33);
    EXPECT_EQ(srd_snr(peer_icdev_, 16, snr.data()), IC_ERR_LENGTH);
    EXPECT_EQ(snr[0], 0x33);
    const uint8_t code[3] = {1, 2, 3};
    // The write itself is answered normally; it is the read-back that comes short. The result is
    // therefore the length error and not IC_ERR_WRITE, which stands for a full read-back that
    // differs.
    EXPECT_EQ(swr_dvsc(peer_icdev_, 3, code), IC_ERR_LENGTH);
    int32_t v = 77;
    EXPECT_EQ(val_read(peer_icdev_, &v), IC_ERR_LENGTH);
    EXPECT_EQ(v, 77);
}

TEST_F(ReaderStorageTest, DeviceCodeAndSerialNumber) {
    auto& port = open_reader();
    std::array<uint8_t, 3> code = kReaderDeviceCode;
    std::array<uint8_t, 16> snr;
    std::iota(snr.begin(), snr.end(), 0x40);

    for (int16_t len : {2, 4, 0, -3}) {
        EXPECT_EQ(srd_dvsc(icdev_, len, code.data()), IC_ERR_LENGTH);
        EXPECT_EQ(swr_dvsc(icdev_, len, code.data()), IC_ERR_LENGTH);
        EXPECT_EQ(cmp_dvsc(icdev_, len, code.data()), IC_ERR_LENGTH);
    }
    for (int16_t len : {15, 17, 0}) {
        EXPECT_EQ(srd_snr(icdev_, len, snr.data()), IC_ERR_LENGTH);
        EXPECT_EQ(swr_snr(icdev_, len, snr.data()), IC_ERR_LENGTH);
    }
    EXPECT_TRUE(port.log().empty());

    ASSERT_EQ(swr_dvsc(icdev_, 3, code.data()), 0);
    auto log = port.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].frame.bytes, emu::testing::reader_request(0xB6, 0x0182, bytes_of(code)));
    EXPECT_EQ(log[0].frame.bytes.size(), 13u);
    EXPECT_EQ(log[1].frame.bytes, emu::testing::reader_request(0xB7, 0x0182, {0x00, 0x03}));
    uint8_t back[3] = {};
    ASSERT_EQ(srd_dvsc(icdev_, 3, back), 0);
    EXPECT_EQ(Bytes(back, back + 3), bytes_of(code));

    port.clear_log();
    EXPECT_EQ(cmp_dvsc(icdev_, 3, code.data()), 0);
    EXPECT_EQ(port.log()[0].frame.bytes,
              emu::testing::reader_request(0xB5, 0x0182, bytes_of(code)));
    std::array<uint8_t, 3> other = code;
    other[2] ^= 0xFF;
    EXPECT_EQ(cmp_dvsc(icdev_, 3, other.data()), -0xE5);  // the reader's mismatch status

    port.clear_log();
    ASSERT_EQ(swr_snr(icdev_, 16, snr.data()), 0);
    log = port.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].frame.bytes.size(), 26u);
    EXPECT_EQ(log[0].frame.bytes[3], 21);
    EXPECT_EQ(written(log[0].frame.bytes).address, 0x0190);
    std::array<uint8_t, 16> snr_back{};
    ASSERT_EQ(srd_snr(icdev_, 16, snr_back.data()), 0);
    EXPECT_EQ(snr_back, snr);
}

// The writes reach the reader's memory unchanged; just the replies to 0xB7 have the lowest bit of
// their first byte flipped. A call that returned success on the write's own status, without
// comparing the read-back, would pass here with 0.
TEST_F(ReaderStorageTest, WritesThatDoNotReadBackFail) {
    // The peer's reader answers every read-back with its first data byte changed.
    auto peer = open_peer({[](size_t, const emu::RequestFrame& f, uint8_t&, Bytes& d) {
        if (f.command == 0xB7 && !d.empty()) d[0] ^= 0x01;
    }});
    const uint8_t code[3] = {1, 2, 3};
    const std::array<uint8_t, 16> snr{};
    EXPECT_EQ(swr_dvsc(peer_icdev_, 3, code), IC_ERR_WRITE);
    EXPECT_EQ(swr_snr(peer_icdev_, 16, snr.data()), IC_ERR_WRITE);
    EXPECT_EQ(val_set(peer_icdev_, 1000), IC_ERR_WRITE);
    // Its first read is changed as well. The stored 1000 is read as 1001, 1002 is written, and the
    // read-back says 1003, so the comparison fails.
    EXPECT_EQ(val_inc(peer_icdev_, 1), IC_ERR_WRITE);
    EXPECT_EQ(setsc_md(peer_icdev_, 5), IC_ERR_WRITE);
    EXPECT_EQ(peer_reader_->memory()[0x0181], 0xFF);  // it was written as 0xFF all the same
}

// Subtraction is refused when the result has its top bit set: 5 - 6 does, and so does 0x80000005 -
// 1, although that one does not pass below zero as an unsigned number. A refusal sends no write.
// Addition has no such check and wraps from 0xFFFFFFFF to 0. A negative amount is taken as it is,
// so subtracting -3 from 5 gives 8.
TEST_F(ReaderStorageTest, CounterArithmetic) {
    auto& port = open_reader();
    struct Case {
        const char* name;
        uint32_t before;
        std::function<int16_t(int32_t)> call;
        int16_t result;
        uint32_t after;
        size_t writes;
    };
    const Case cases[] = {
        {"dec below zero", 5, [](int32_t h) { return val_dec(h, 6); }, IC_ERR_UNDERFLOW, 5, 0},
        {"dec to zero", 5, [](int32_t h) { return val_dec(h, 5); }, 0, 0, 1},
        {"dec negative amount", 5, [](int32_t h) { return val_dec(h, -3); }, 0, 8, 1},
        {"dec into the sign bit", 0x80000005u, [](int32_t h) { return val_dec(h, 1); },
         IC_ERR_UNDERFLOW, 0x80000005u, 0},
        {"inc wraps", 0xFFFFFFFFu, [](int32_t h) { return val_inc(h, 1); }, 0, 0, 1},
        {"inc", 41, [](int32_t h) { return val_inc(h, 1); }, 0, 42, 1},
        {"set", 0, [](int32_t h) { return val_set(h, -2); }, 0, 0xFFFFFFFEu, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set directly in memory, before the log is cleared, so the frames counted below come from
        // the tested call.
        set_counter(port, c.before);
        port.clear_log();
        EXPECT_EQ(c.call(icdev_), c.result);
        EXPECT_EQ(counter(port), c.after);
        EXPECT_EQ(writes_in(port), c.writes);
    }
    // Least significant byte first, in reader memory and in the frame.
    set_counter(port, 0x01020304);
    int32_t v = 0;
    ASSERT_EQ(val_read(icdev_, &v), 0);
    EXPECT_EQ(v, 0x01020304);
    port.clear_log();
    ASSERT_EQ(val_set(icdev_, 0x0A0B0C0D), 0);
    EXPECT_EQ(port.log()[0].frame.bytes,
              emu::testing::reader_request(0xB6, 0x0185, {0x0D, 0x0C, 0x0B, 0x0A}));
    // A failed first read leaves the counter untouched.
    port.clear_log();
    // The first exchange of val_inc is the read of the old value. Its error ends the call at once:
    // with a second try the reply would have been good and the counter would have gone up by one.
    port.set_fault({Kind::FlipBcc, 0, 1});
    EXPECT_EQ(val_inc(icdev_, 1), IC_ERR_BCC);
    EXPECT_EQ(writes_in(port), 0u);
    EXPECT_EQ(counter(port), 0x0A0B0C0Du);
}

// The table is filled without a reader handle, so no emulator is needed here. The steps build on
// each other: row 8 is filled once and then checked again after each later call that must not
// disturb it.
TEST(CodeTable, RowsAreFilledWithinTheirBounds) {
    using zkic::reader::has_codes;
    using zkic::reader::kCodeRows;
    using zkic::reader::matches_code;
    std::array<uint8_t, 150> codes;
    std::iota(codes.begin(), codes.end(), 0);
    // Both the count of 25 and the length of 150 are too large. They are cut to the limits and not
    // refused, so the call returns 0.
    EXPECT_EQ(::set_code(8, 25, 150, codes.data()), 0);
    // At most 20 codes and 100 bytes are kept: the 20th 5-byte code is bytes 95 to 99.
    const uint8_t twentieth[5] = {95, 96, 97, 98, 99};
    EXPECT_TRUE(matches_code(8, twentieth));
    const uint8_t past_the_area[2] = {100, 101};
    EXPECT_FALSE(matches_code(8, past_the_area));

    // A shorter fill keeps the rest of the area.
    const uint8_t first[2] = {0xA0, 0xA1};
    // The count is passed as 20 again although only two bytes come with it, so the twentieth code,
    // left over from the first fill, is still on offer.
    EXPECT_EQ(::set_code(8, 20, 2, first), 0);
    EXPECT_TRUE(matches_code(8, first));
    EXPECT_TRUE(matches_code(8, twentieth));

    // A negative count is stored: the row then offers no code.
    EXPECT_EQ(::set_code(6, -1, 2, first), 0);
    EXPECT_FALSE(has_codes(6));
    EXPECT_FALSE(matches_code(6, first));

    // Rows outside 0 to 8 and negative lengths change nothing anywhere, and still return 0.
    const uint8_t marker[2] = {0xEE, 0xEF};
    for (int16_t row : {-1, 9, 100, -32768})
        EXPECT_EQ(::set_code(row, 1, 2, marker), 0);
    EXPECT_EQ(::set_code(3, 1, -1, marker), 0);
    EXPECT_EQ(::set_code(3, 1, 2, nullptr), 0);
    // Looks for the marker in every row and not just in row 3, since a write with a bad row number
    // could land in a neighbouring one.
    for (int row = 0; row < kCodeRows; ++row)
        EXPECT_FALSE(matches_code(row, marker)) << row;
    EXPECT_TRUE(matches_code(8, first));
}
