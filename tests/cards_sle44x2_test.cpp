// SLE4442/4432 and SLE4428/4418 card functions against the emulated reader over a real pty: the
// frames they send, the argument checks, the pieces of long transfers, the second names, and the
// chips' behaviour (codes, error counters, protection, unplugged links).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <future>
#include <map>
#include <numeric>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "emu/cards/registry.h"
#include "emu_fixture.h"
#include "emu_test_card.h"
#include "fixture_codes.h"
#include "link/serial.h"
#include "tests/test_clock.h"
#include "zkic.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zkic::emu::Fault;
using zkic::emu::testing::request;

// The fixture gives a test one emulated reader on a pty and an open library handle to it, but no
// card. A test inserts the card it needs, calls the library through icdev_, then judges the result
// from outside: frames() shows what went over the link and image() what the card's memory holds.
class Sle44Test : public EmulatorTest {
  protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        port_ = &add_reader();
        // The port has to be opened after add_reader(), since the library needs a reader to find
        // behind it.
        open();
    }
    void TearDown() override {
        // TearDown runs even when the open in SetUp failed, so the handle is closed only if it is
        // a real one. Closing comes before the base class takes its part down.
        if (icdev_ > 0) zkic::link::close_port(icdev_);
        EmulatorTest::TearDown();
    }

    // Overwrites icdev_ without closing the old handle, so a test that reopens after an unplug
    // must call close_port first. A failed assertion here leaves only this helper; it is recorded,
    // but the caller goes on.
    void open() {
        icdev_ = zkic::link::open_port(0, 115200);
        ASSERT_GT(icdev_, 0);
    }
    // Moves a new card of this kind into the reader, so the reader owns it and later access goes
    // through with_reader. Tests also call it to swap cards midway: the new card starts without
    // the codes, protection or data of the one before.
    void insert(std::string_view kind) {
        auto card = zkic::emu::make_card(kind);
        ASSERT_NE(card, nullptr) << kind;
        port_->with_reader([&](zkic::emu::Reader& r) { r.insert_card(std::move(card)); });
    }
    // Inserts a card that gives one fixed reply, written as status and data. {0, {0x88, 0x15}} is
    // a success with two bytes; {0xE7, {}} is a refusal that the library hands back as -0xE7.
    zkic::emu::testing::TestCard& insert_test_card(zkic::emu::CardReply reply) {
        return zkic::emu::testing::insert_test_card(*port_, std::move(reply));
    }
    // The request frames the reader received since the last clear.
    std::vector<Bytes> frames() const {
        // The frame bytes are copied, so the list stays comparable after further traffic or a
        // clear_log().
        std::vector<Bytes> out;
        for (const auto& f : port_->log())
            out.push_back(f.frame.bytes);
        return out;
    }
    // Takes the memory from the emulator's side and not through the library, so a check on what
    // was written does not depend on the read functions under test.
    Bytes image() const {
        return port_->with_reader([](zkic::emu::Reader& r) { return r.card()->save_image(); });
    }

    // Not owned here: it points at the reader that add_reader() returned in SetUp.
    zkic::emu::PtyPort* port_ = nullptr;
    // Above 0 while a port is open; TearDown relies on that to decide whether to close.
    int32_t icdev_ = 0;
};

// Answers each command byte with the reply the test sets (success without data otherwise).
class PerCommandCard : public zkic::emu::CardModel {
  public:
    std::string_view kind() const override { return "per-command"; }
    zkic::emu::CardReply command(uint8_t command, std::span<const uint8_t>) override {
        // Looks up without operator[], so asking for an unset command adds no entry to the map.
        // The reply is returned by value and can be given again to the next frame with that
        // command.
        auto it = replies.find(command);
        return it == replies.end() ? zkic::emu::CardReply{} : it->second;
    }
    // This card has no memory to save or load, so image() would be empty with it inserted.
    std::vector<uint8_t> save_image() const override { return {}; }
    bool load_image(std::span<const uint8_t>) override { return false; }

    // Keyed by the command byte of the frame. Fill it before the card is moved into the reader, as
    // the test gives up its pointer there.
    std::map<uint8_t, zkic::emu::CardReply> replies;
};

// Test data in which a misplaced piece shows. Steps of 7 modulo 256 give 256 different values
// before repeating, so pattern(1024, 3) starts 3, 10, 17 and holds 243 at offset 144 (3 + 1008 =
// 1011, less 768). No two 144-byte pieces of it begin alike.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

// ---------------------------------------------------------------------------------------------
// Frames and pieces

struct FrameCase {
    const char* name;
    // The kind put in the reader before the call; it need not be the chip in the function's name,
    // as the 4442 functions also run on an sle4432.
    const char* card;
    // Gets the handle as an argument, so the table's lambdas need no capture.
    std::function<int16_t(int32_t)> call;
    // The complete list expected in this order; an extra, missing or reordered frame fails the
    // row.
    std::vector<Bytes> frames;
};

// Compares the whole log of one call with the expected requests. This is about what is sent, not
// whether the card agrees: a write to a locked sle4428 or a comparison with a wrong code still has
// to produce its frame.
TEST_F(Sle44Test, EachFunctionSendsItsFramesInPieces) {
    // Static, so the lambdas below can use it without capturing it.
    static const Bytes d3 = {0x11, 0x22, 0x33};
    // The data of a frame here is a type byte (0x79 for the 4442 functions, 0x77 for the 4428
    // ones, 0x76 for the 4418 ones), two zeros, then the address with its high byte first. After
    // that come the bytes to write, or for a read a two-byte count. Address 300 is 0x01, 0x2C and
    // 1018 is 0x03, 0xFA.
    std::vector<FrameCase> cases = {
        {"srd_4442 0,256: 144 at 0 then 112 at 144",
         "sle4442",
         [](int32_t h) {
             uint8_t b[256];
             return srd_4442(h, 0, 256, b);
         },
         {request(0x61, {0x79, 0, 0, 0, 0, 0, 144}), request(0x61, {0x79, 0, 0, 0, 144, 0, 112})}},
        {"swr_4442",
         "sle4432",
         [](int32_t h) { return swr_4442(h, 10, 3, d3.data()); },
         {request(0x60, {0x79, 0, 0, 0, 10, 0x11, 0x22, 0x33})}},
        {"swr_4442 0,256: 144 at 0 then 112 at 144",
         "sle4432",
         [](int32_t h) { return swr_4442(h, 0, 256, Bytes(256, 0x5A).data()); },
         {request(0x60, [] {
              // Five header bytes, then resize() keeps them and fills the rest with 0x5A, which
              // makes a full piece of 144 data bytes.
              Bytes p = {0x79, 0, 0, 0, 0};
              p.resize(5 + 144, 0x5A);
              return p;
          }()),
          request(0x60, [] {
              // The second piece starts where the first ended, at 144, and carries the remaining
              // 256 - 144 = 112 bytes.
              Bytes p = {0x79, 0, 0, 0, 144};
              p.resize(5 + 112, 0x5A);
              return p;
          }())}},
        {"pwr_4442: the write, then the protection bits and the bytes read back",
         "sle4432",
         [](int32_t h) { return pwr_4442(h, 30, 2, d3.data()); },
         {request(0x75, {0x79, 0, 0, 0, 30, 0x11, 0x22}), request(0x74, {0x79, 0, 0, 0, 0, 0, 4}),
          request(0x61, {0x79, 0, 0, 0, 30, 0, 2})}},
        {"prd_4442",
         "sle4442",
         [](int32_t h) {
             uint8_t b[4];
             return prd_4442(h, 4, b);
         },
         {request(0x74, {0x79, 0, 0, 0, 0, 0, 4})}},
        {"csc_4442",
         "sle4442",
         [](int32_t h) { return csc_4442(h, 3, d3.data()); },
         {request(0x64, {0x79, 0, 0, 0, 0, 0x11, 0x22, 0x33})}},
        {"wsc_4442",
         "sle4442",
         [](int32_t h) { return wsc_4442(h, 3, d3.data()); },
         {request(0x66, {0x79, 0, 0, 0, 0, 0x11, 0x22, 0x33})}},
        {"rsc_4442",
         "sle4442",
         [](int32_t h) {
             // Three bytes are enough although the frame asks for 4: the first byte of the reply
             // is the error counter, and the library keeps it back from the caller.
             uint8_t b[3];
             return rsc_4442(h, 3, b);
         },
         {request(0x65, {0x79, 0, 0, 0, 0, 0, 4})}},
        {"rsct_4442",
         "sle4442",
         [](int32_t h) {
             // The count comes back through the pointer, the return value being the status. The
             // 4442 call fetches 4 bytes for it, the 4428 call further down just 1.
             int16_t n;
             return rsct_4442(h, &n);
         },
         {request(0x67, {0x79, 0, 0, 0, 0, 0, 4})}},
        {"chk_4442 reads 2 bytes at 6",
         "sle4442",
         [](int32_t h) { return chk_4442(h); },
         {request(0x61, {0x79, 0, 0, 0, 6, 0, 2})}},
        {"rdwpb_4428 0,100: 72 then 28 card bytes",
         "sle4428",
         [](int32_t h) {
             // Each card byte comes back as two bytes, the value and its protection flag, so 100
             // card bytes need 200 here. For the same reason a piece covers 72 card bytes: their
             // reply is 144 bytes long.
             uint8_t b[200];
             return rdwpb_4428(h, 0, 100, b);
         },
         {request(0x6E, {0x77, 0, 0, 0, 0, 0, 72}), request(0x6E, {0x77, 0, 0, 0, 72, 0, 28})}},
        {"srd_4418 at 1023",
         "sle4418",
         [](int32_t h) {
             // The last address of the chip, 1023, is 0x03, 0xFF in the frame.
             uint8_t b[1];
             return srd_4418(h, 1023, 1, b);
         },
         {request(0x61, {0x76, 0, 0, 0x03, 0xFF, 0, 1})}},
        {"swr_4428 at 1018",
         "sle4428",
         [](int32_t h) { return swr_4428(h, 1018, 3, d3.data()); },
         {request(0x60, {0x77, 0, 0, 0x03, 0xFA, 0x11, 0x22, 0x33})}},
        {"wrwpb_4418 at 1000",
         "sle4418",
         [](int32_t h) { return wrwpb_4418(h, 1000, 3, d3.data()); },
         {request(0x6D, {0x76, 0, 0, 0x03, 0xE8, 0x11, 0x22, 0x33})}},
        {"pwr_4418",
         "sle4418",
         [](int32_t h) { return pwr_4418(h, 300, 3, d3.data()); },
         {request(0x6F, {0x76, 0, 0, 0x01, 0x2C, 0x11, 0x22, 0x33})}},
        {"csc_4428",
         "sle4428",
         [](int32_t h) { return csc_4428(h, 2, d3.data()); },
         {request(0x64, {0x77, 0, 0, 0, 0, 0x11, 0x22})}},
        {"wsc_4428 writes 1022 with the plain write",
         "sle4428",
         [](int32_t h) { return wsc_4428(h, 2, d3.data()); },
         {request(0x60, {0x77, 0, 0, 0x03, 0xFE, 0x11, 0x22})}},
        {"rsc_4428 is srd_4428(1022, 2)",
         "sle4428",
         [](int32_t h) {
             // The code of the SLE4428 lies in its ordinary address space at 1022 and 1023, so
             // reading it is a plain read at 0x03, 0xFE.
             uint8_t b[2];
             return rsc_4428(h, 2, b);
         },
         {request(0x61, {0x77, 0, 0, 0x03, 0xFE, 0, 2})}},
        {"rsct_4428",
         "sle4428",
         [](int32_t h) {
             int16_t n;
             return rsct_4428(h, &n);
         },
         {request(0x67, {0x77, 0, 0, 0, 0, 0, 1})}},
        {"chk_4428 reads 4 bytes at 0",
         "sle4428",
         [](int32_t h) { return chk_4428(h); },
         {request(0x61, {0x77, 0, 0, 0, 0, 0, 4})}},
    };
    // srd_4428 over the whole card: 7 pieces of 144 and one of 16 at 0, 144, ..., 1008.
    FrameCase whole{"srd_4428 0,1024",
                    "sle4428",
                    [](int32_t h) {
                        uint8_t b[1024];
                        return srd_4428(h, 0, 1024, b);
                    },
                    {}};
    // Builds the eight expected reads. For k = 3 the address is 432, sent as 0x01, 0xB0; for k = 7
    // it is 1008, sent as 0x03, 0xF0, with 1024 - 1008 = 16 bytes left to read.
    for (int k = 0; k < 8; ++k) {
        const int a = 144 * k;
        whole.frames.push_back(
            request(0x61, {0x77, 0, 0, static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a), 0,
                           static_cast<uint8_t>(k < 7 ? 144 : 16)}));
    }
    cases.push_back(whole);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new card for each row, so an attempt spent or a byte protected by one row cannot
        // change what the next one sends. This matters for pwr_4442, which stops early when a step
        // fails.
        insert(c.card);
        port_->clear_log();
        // The status is dropped on purpose: several rows are refused by the card, and only their
        // frames count here.
        c.call(icdev_);
        EXPECT_EQ(frames(), c.frames);
    }
}

// Where the frame test looks at requests, this one checks that the data of each piece ends up at
// the right place in the card and in the caller's buffer.
TEST_F(Sle44Test, LongTransfersLandAtTheirOffsets) {
    insert("sle4418");
    // The SLE4418 takes writes without a code, so the whole card can be filled at once: seven
    // pieces of 144 bytes and one of 16.
    const Bytes data = pattern(1024, 3);
    ASSERT_EQ(swr_4418(icdev_, 0, 1024, data.data()), 0);
    Bytes back(1024);
    ASSERT_EQ(srd_4418(icdev_, 0, 1024, back.data()), 0);
    EXPECT_EQ(back, data);

    // 100 card bytes with protection: 200 output bytes, the second piece's 56 at offset 144.
    Bytes pairs(201, 0xEE);
    // Reads 900 to 971 in the first piece and 972 to 999 in the second. The buffer has one byte
    // more than the 200 needed, as a guard against writing too far.
    ASSERT_EQ(rdwpb_4418(icdev_, 900, 100, pairs.data()), 0);
    for (size_t i = 0; i < 100; ++i) {
        // Value and flag alternate: card byte 900 + i is at 2 * i, its flag right after it. A flag
        // of 0x01 means writable, 0x00 protected.
        EXPECT_EQ(pairs[2 * i], data[900 + i]) << i;
        EXPECT_EQ(pairs[2 * i + 1], 0x01) << i;  // still writable
    }
    EXPECT_EQ(pairs[200], 0xEE);  // nothing past 2 * len

    // The same on the SLE4428 from address 0: 72 + 28 card bytes fill 144 + 56 output bytes.
    insert("sle4428");
    // The SLE4428 is locked, so nothing is written first; a plain read of the same range supplies
    // the values to compare with.
    Bytes plain(100);
    ASSERT_EQ(srd_4428(icdev_, 0, 100, plain.data()), 0);
    pairs.assign(201, 0xEE);
    ASSERT_EQ(rdwpb_4428(icdev_, 0, 100, pairs.data()), 0);
    for (size_t i = 0; i < 100; ++i)
        EXPECT_EQ(pairs[2 * i], plain[i]) << i;
    EXPECT_EQ(pairs[200], 0xEE);

    insert("sle4432");
    const Bytes small = pattern(256, 9);
    // The SLE4432 accepts this without a code too. The 256 bytes go out as 144 and 112.
    ASSERT_EQ(swr_4442(icdev_, 0, 256, small.data()), 0);
    Bytes back4(256);
    ASSERT_EQ(srd_4442(icdev_, 0, 256, back4.data()), 0);
    EXPECT_EQ(back4, small);
}

// ---------------------------------------------------------------------------------------------
// Argument checks: refused calls send nothing; calls at the edge are sent.

TEST_F(Sle44Test, ArgumentChecksComeBeforeAnyFrame) {
    // One card does for the whole table, because the limits belong to the function that is called
    // and not to the card in the reader.
    insert("sle4418");
    // Large enough for the longest request below, so a length check that stopped working would
    // show as a failed row and not as an overrun of this buffer.
    uint8_t buf[2048] = {};
    struct Case {
        const char* name;
        std::function<int16_t()> call;
        int16_t refused;  // 0: accepted, frames go out
    };
    const int32_t h = icdev_;
    // Pairs of calls on both sides of each limit. The address is judged before the length, so
    // srd_4442 at 256 gives an address error. swr_4442 still accepts 256 as an address and then
    // fails on the length. Writes with the 4428 functions must end below 1021: 1020 with 1 byte
    // passes and 1000 with 22 does not, while srd_4428 reads up to 1023.
    const std::vector<Case> cases = {
        {"srd_4442 255,1", [&] { return srd_4442(h, 255, 1, buf); }, 0},
        {"srd_4442 255,2", [&] { return srd_4442(h, 255, 2, buf); }, IC_ERR_LENGTH},
        {"srd_4442 256,1", [&] { return srd_4442(h, 256, 1, buf); }, IC_ERR_ADDRESS},
        {"srd_4442 -1,1", [&] { return srd_4442(h, -1, 1, buf); }, IC_ERR_ADDRESS},
        {"srd_4442 0,0", [&] { return srd_4442(h, 0, 0, buf); }, IC_ERR_LENGTH},
        {"swr_4442 256,1", [&] { return swr_4442(h, 256, 1, buf); }, IC_ERR_LENGTH},
        {"swr_4442 257,1", [&] { return swr_4442(h, 257, 1, buf); }, IC_ERR_ADDRESS},
        {"swr_4442 0,-5", [&] { return swr_4442(h, 0, -5, buf); }, IC_ERR_LENGTH},
        {"pwr_4442 31,1", [&] { return pwr_4442(h, 31, 1, buf); }, 0},
        {"pwr_4442 31,2", [&] { return pwr_4442(h, 31, 2, buf); }, IC_ERR_LENGTH},
        {"pwr_4442 32,1", [&] { return pwr_4442(h, 32, 1, buf); }, IC_ERR_ADDRESS},
        {"prd_4442 len 3", [&] { return prd_4442(h, 3, buf); }, IC_ERR_LENGTH},
        {"csc_4442 len 4", [&] { return csc_4442(h, 4, buf); }, IC_ERR_LENGTH},
        {"wsc_4442 len 2", [&] { return wsc_4442(h, 2, buf); }, IC_ERR_LENGTH},
        {"rsc_4442 len 4", [&] { return rsc_4442(h, 4, buf); }, IC_ERR_LENGTH},
        {"srd_4428 1023,1", [&] { return srd_4428(h, 1023, 1, buf); }, 0},
        {"srd_4428 1024,1", [&] { return srd_4428(h, 1024, 1, buf); }, IC_ERR_ADDRESS},
        {"swr_4428 1020,1", [&] { return swr_4428(h, 1020, 1, buf); }, 0},
        {"swr_4428 1021,1", [&] { return swr_4428(h, 1021, 1, buf); }, IC_ERR_ADDRESS},
        {"swr_4428 1000,22", [&] { return swr_4428(h, 1000, 22, buf); }, IC_ERR_LENGTH},
        {"rdwpb_4428 1021,1", [&] { return rdwpb_4428(h, 1021, 1, buf); }, IC_ERR_ADDRESS},
        {"wrwpb_4428 0,1022", [&] { return wrwpb_4428(h, 0, 1022, buf); }, IC_ERR_LENGTH},
        {"pwr_4428 1021,1", [&] { return pwr_4428(h, 1021, 1, buf); }, IC_ERR_ADDRESS},
        {"swr_4418 1023,1", [&] { return swr_4418(h, 1023, 1, buf); }, 0},
        {"rdwpb_4418 1023,1", [&] { return rdwpb_4418(h, 1023, 1, buf); }, 0},
        {"srd_4418 0,1025", [&] { return srd_4418(h, 0, 1025, buf); }, IC_ERR_LENGTH},
        {"csc_4428 len 3", [&] { return csc_4428(h, 3, buf); }, IC_ERR_LENGTH},
        {"wsc_4428 len 1", [&] { return wsc_4428(h, 1, buf); }, IC_ERR_LENGTH},
        {"rsc_4428 len 3", [&] { return rsc_4428(h, 3, buf); }, IC_ERR_LENGTH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port_->clear_log();
        const int16_t s = c.call();
        if (c.refused != 0) {
            EXPECT_EQ(s, c.refused);
            // The empty log shows that the refusal came from the library and that the card was not
            // asked.
            EXPECT_TRUE(frames().empty());
        } else {
            // The first frame is the call's own; pwr_4442 goes on to read the protection bits
            // (the SLE4418 does not speak the SLE4442's protocol: the protect write reaches no
            // chip, the bits read as 1, and the call ends with IC_ERR_WRITE).
            const auto sent = frames();
            // An accepted row is judged by its frames alone, since the card may still refuse the
            // call. The check for an empty list is fatal, as there would be nothing further to
            // look at.
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.size(), std::string_view(c.name).starts_with("pwr_4442") ? 2u : 1u);
        }
    }
}

// Neither -1 nor 12345 was ever opened, and there is no reader, so a 0 shows that these functions
// do not use the handle. Their success therefore says nothing about the card in a reader.
TEST(Sle44NoReader, Chk4418AnswersWithoutAnyExchange) {
    EXPECT_EQ(chk_4418(-1), 0);
    EXPECT_EQ(auto_chk(12345), 0);
}

// ---------------------------------------------------------------------------------------------
// Second names are the same entries, in the shipped library.

TEST(Sle44Aliases, SecondNamesAreTheSameEntry) {
    // The names are looked up in the shared library itself, because an alias is a matter of its
    // exported symbols. RTLD_NOW resolves its references at once, so an unresolved one fails here,
    // and RTLD_LOCAL keeps its symbols from serving libraries loaded later.
    void* lib = ::dlopen(ZKIC_SHARED_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    const std::vector<std::pair<const char*, std::vector<const char*>>> groups = {
        {"srd_4442", {"srd_4432", "srd_2042"}},
        {"swr_4442", {"swr_4432", "swr_2042"}},
        {"prd_4442", {"prd_4432", "prd_2042"}},
        {"pwr_4442", {"pwr_4432", "pwr_2042"}},
        {"csc_4442", {"csc_2042"}},
        {"wsc_4442", {"wsc_2042"}},
        {"rsc_4442", {"rsc_2042"}},
        {"rsct_4442", {"rsct_2042"}},
        {"chk_4442", {"chk_4432"}},
        {"chk_4418", {"auto_chk"}},
    };
    for (const auto& [main_name, others] : groups) {
        void* entry = ::dlsym(lib, main_name);
        // Without this check a main name and a second name that were both missing would compare
        // equal as two null pointers.
        ASSERT_NE(entry, nullptr) << main_name;
        for (const char* other : others)
            EXPECT_EQ(::dlsym(lib, other), entry) << other << " vs " << main_name;
    }
    // Functions of their own.
    EXPECT_NE(::dlsym(lib, "chk_2042"), ::dlsym(lib, "chk_4442"));
    // These two have to be separate, as they send different type bytes, 0x76 and 0x77.
    EXPECT_NE(::dlsym(lib, "srd_4418"), ::dlsym(lib, "srd_4428"));
    ::dlclose(lib);
}

// ---------------------------------------------------------------------------------------------
// Library-side checks fed by a card that answers what the test says.

// What pwr_4442 makes of the card's answers to its two read-backs: a read that does not give its
// 4 bytes of protection bits or its bytes is IC_ERR_READ, whatever went wrong with it; bits or
// bytes that show the write did not take are IC_ERR_WRITE. The data are written at 0.
TEST_F(Sle44Test, Pwr4442VerifiesProtectionAndData) {
    using zkic::emu::CardReply;
    // One bit per address, highest bit first, 0 meaning protected. 0x0F has its upper four bits
    // clear, so addresses 0 to 3 are protected.
    const CardReply kProtected0to3 = {0, {0x0F, 0xFF, 0xFF, 0xFF}};  // 4 to 31 still writable
    // Serves as the answer to the byte read in the rows about the bits. It matches their data of
    // four zeros, so the verdict there can come from the bits alone.
    const CardReply kZeros = {0, {0, 0, 0, 0}};
    struct Case {
        const char* name;
        CardReply bits;   // the reply to the protection-bit read (0x74)
        CardReply bytes;  // the reply to the read of the bytes (0x61)
        Bytes data;
        int16_t expected;
    };
    // The order of the steps shows in the rows: the bits are judged first, then the bytes. In 0x10
    // only the bit for address 3 is set, which is enough to fail a write of 0 to 3. A reply with
    // too many bytes is as much a read error as one with too few.
    const Case cases[] = {
        {"bits: reply without data", {0, {}}, kZeros, {0, 0, 0, 0}, IC_ERR_READ},
        {"bits: 3 bytes instead of 4", {0, {0, 0, 0}}, kZeros, {0, 0, 0, 0}, IC_ERR_READ},
        {"bits: the reader refuses", {0xE7, {}}, kZeros, {0, 0, 0, 0}, IC_ERR_READ},
        {"bits: all still writable",
         {0, {0xFF, 0xFF, 0xFF, 0xFF}},
         kZeros,
         {0, 0, 0, 0},
         IC_ERR_WRITE},
        {"bits: address 3 still writable",
         {0, {0x10, 0, 0, 0}},
         kZeros,
         {0, 0, 0, 0},
         IC_ERR_WRITE},
        {"bytes: the reader refuses", kProtected0to3, {0xE7, {}}, {0, 0, 0, 0}, IC_ERR_READ},
        {"bytes: 3 instead of 4", kProtected0to3, {0, {0, 0, 0}}, {0, 0, 0, 0}, IC_ERR_READ},
        {"bytes: 5 instead of 4", kProtected0to3, {0, {0, 0, 0, 0, 0}}, {0, 0, 0, 0}, IC_ERR_READ},
        {"bytes: other data", kProtected0to3, kZeros, {1, 2, 3, 4}, IC_ERR_WRITE},
        {"protected and equal", kProtected0to3, {0, {1, 2, 3, 4}}, {1, 2, 3, 4}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto card = std::make_unique<PerCommandCard>();
        // No reply is set for 0x75, the protecting write, so it succeeds without data and the
        // result depends on the two read-backs.
        card->replies[0x74] = c.bits;
        card->replies[0x61] = c.bytes;
        port_->with_reader([&](zkic::emu::Reader& r) { r.insert_card(std::move(card)); });
        EXPECT_EQ(pwr_4442(icdev_, 0, 4, c.data.data()), c.expected);
    }
    // A refused write ends it before any read, with the refusal.
    insert_test_card({0xF3, {}});
    port_->clear_log();
    EXPECT_EQ(pwr_4442(icdev_, 0, 4, Bytes(4).data()), -0xF3);
    EXPECT_EQ(frames().size(), 1u);
}

// A read-back that fails on the link is IC_ERR_READ as well: pwr_4442 reports whether the card
// was seen to take the write, and it was not. The write's own failure is returned as it comes.
// Reply `n` of the call (1 the write, 2 the protection bits, 3 the bytes) gets the fault; the
// replies before it are held back long enough for the fault to be set in between.
TEST_F(Sle44Test, Pwr4442ReportsAFailedReadBackAsAReadError) {
    using Kind = Fault::Kind;
    struct Case {
        const char* name;
        // Also the number of frames the call should send, as it stops at the exchange that fails.
        size_t reply;
        Fault fault;
        int16_t expected;
    };
    const Case cases[] = {
        {"write: no reply", 1, {Kind::NoReply}, IC_ERR_TIMEOUT},
        {"write: bad BCC", 1, {Kind::FlipBcc}, IC_ERR_BCC},
        {"bits: no reply", 2, {Kind::NoReply}, IC_ERR_READ},
        {"bits: bad BCC", 2, {Kind::FlipBcc}, IC_ERR_READ},
        {"bits: reader refuses", 2, {Kind::ForceStatus, 0x21}, IC_ERR_READ},
        {"bytes: wrong start byte", 3, {Kind::WrongStart}, IC_ERR_READ},
        {"bytes: reply cut after its header", 3, {Kind::CutAfter, 4}, IC_ERR_READ},
        {"bytes: bad BCC", 3, {Kind::FlipBcc}, IC_ERR_READ},
        {"bytes: reader refuses", 3, {Kind::ForceStatus, 0x21}, IC_ERR_READ},
    };
    constexpr uint32_t kHoldMs = 300;
    const Bytes data(4, 0x00);  // the test card shows 0 for everything: protected, equal
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each reply is four zeros. As protection bits they mean protected, as bytes they equal
        // the data, so without a fault the call would succeed.
        insert_test_card({0, {0x00, 0x00, 0x00, 0x00}});
        port_->clear_log();
        std::thread injector;
        if (c.reply == 1) {
            // The first reply needs no second thread: the fault can be in place before the call
            // starts.
            port_->set_fault(c.fault);
        } else {
            // For reply 3 the first two replies are each held for 300 ms. The injector waits for
            // the second frame and swaps the fault in while its reply is still held, so the third
            // reply is the one that gets it.
            port_->set_fault(Fault{Kind::DelayFirst, kHoldMs, static_cast<int>(c.reply - 1)});
            injector = std::thread([&] {
                // If the frames do not come in time no fault is set, and the row fails on its
                // expected value.
                if (port_->wait_for_frames(c.reply - 1, std::chrono::milliseconds(5000)))
                    port_->set_fault(c.fault);
            });
        }
        EXPECT_EQ(pwr_4442(icdev_, 0, 4, data.data()), c.expected);
        // Joined before the faults are cleared; a late injector could otherwise set its fault on
        // the next row. The check above is not fatal, so the join is reached even when it fails.
        if (injector.joinable()) injector.join();
        EXPECT_EQ(frames().size(), c.reply);  // nothing after the failed exchange
        port_->clear_faults();
    }
    // The same card and data without a fault succeed, which ties the errors above to the faults.
    insert_test_card({0, {0x00, 0x00, 0x00, 0x00}});
    EXPECT_EQ(pwr_4442(icdev_, 0, 4, data.data()), 0);
}

TEST_F(Sle44Test, CheckFunctionsAndCounters) {
    // set_code stores these as rows of a table the check functions consult besides their built-in
    // codes: row 8 for chk_4442, row 6 for chk_4428.
    const Bytes row8 = {0x12, 0x34, 0x56, 0x78};  // two 2-byte codes
    const Bytes row6 = {0xDE, 0xAD, 0xBE, 0xEF};  // one 4-byte code
    struct Case {
        const char* name;
        bool with_table;
        Bytes reply;
        std::function<int16_t(int32_t)> call;
        int16_t expected;
    };
    // Table codes match at code boundaries only. Row 8 holds 12 34 and 56 78, so a card showing 34
    // 56 is refused although those bytes stand side by side in the table. Codes from the table add
    // to the fixed ones and do not replace them.
    const std::vector<Case> cases = {
        {"4442 88 15", false, {0x88, 0x15}, chk_4442, 0},
        {"4442 81 15", false, {0x81, 0x15}, chk_4442, 0},
        {"4442 A0 15", false, {0xA0, 0x15}, chk_4442, 0},
        {"4442 88 16", false, {0x88, 0x16}, chk_4442, IC_ERR_CARD_TYPE},
        {"4442 table code", false, {0x56, 0x78}, chk_4442, IC_ERR_CARD_TYPE},
        {"4442 with row 8: its second code", true, {0x56, 0x78}, chk_4442, 0},
        {"4442 with row 8: the fixed ones still", true, {0x88, 0x15}, chk_4442, 0},
        {"4442 with row 8: other", true, {0x34, 0x56}, chk_4442, IC_ERR_CARD_TYPE},
        {"4432 is 4442", true, {0x12, 0x34}, chk_4432, 0},
        {"4442 short reply", false, {0x88}, chk_4442, IC_ERR_LENGTH},
        {"2042", false, {0xA2, 0x13, 0x10, 0x91, 0, 0, 0x82, 0x15}, chk_2042, 0},
        {"2042 wrong",
         false,
         {0xA2, 0x13, 0x10, 0x91, 0, 0, 0x81, 0x15},
         chk_2042,
         IC_ERR_CARD_TYPE},
        {"4428 fixed", false, {0x92, 0x23, 0x10, 0x91}, chk_4428, 0},
        {"4428 other", false, {0x92, 0x23, 0x10, 0x90}, chk_4428, IC_ERR_CARD_TYPE},
        {"4428 with row 6", true, {0xDE, 0xAD, 0xBE, 0xEF}, chk_4428, 0},
        {"4428 without row 6", false, {0xDE, 0xAD, 0xBE, 0xEF}, chk_4428, IC_ERR_CARD_TYPE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A count of 0 empties the row, so rows that want no table are not affected by the one
        // before them.
        set_code(8, c.with_table ? 2 : 0, 4, row8.data());
        set_code(6, c.with_table ? 1 : 0, 4, row6.data());
        insert_test_card({0, c.reply});
        EXPECT_EQ(c.call(icdev_), c.expected);
    }
    // set_code takes no handle: the table is not tied to this test's port, and would stay filled
    // for later tests in the same process.
    set_code(8, 0, 0, nullptr);
    set_code(6, 0, 0, nullptr);

    // A failed read is passed on unchanged.
    insert_test_card({0xE7, {}});
    EXPECT_EQ(chk_4442(icdev_), -0xE7);

    struct Count {
        Bytes reply;
        std::function<int16_t(int32_t, int16_t*)> call;
        int16_t expected;
    };
    // The attempts left are the number of bits set in the first byte, wherever they stand: 0x07
    // gives 3 and 0x81 gives 2. The AA and FF bytes that follow would spoil the result if they
    // were counted too.
    for (const auto& c : std::vector<Count>{{{0x07, 0xAA, 0xAA, 0xAA}, rsct_4442, 3},
                                            {{0x00, 0xFF, 0xFF, 0xFF}, rsct_4442, 0},
                                            {{0xFF}, rsct_4428, 8},
                                            {{0x81}, rsct_4428, 2}}) {
        insert_test_card({0, c.reply});
        // Starts at a value no counter can give, so a count that was never stored is noticed, also
        // where 0 is expected.
        int16_t n = -1;
        EXPECT_EQ(c.call(icdev_, &n), 0);
        EXPECT_EQ(n, c.expected);
    }
    // rsc_4442 hands out bytes 1 to 3 only.
    insert_test_card({0, {0x07, 0x01, 0x02, 0x03}});
    // The fourth byte is a guard: it must still be 0xEE after a read of 3.
    std::array<uint8_t, 4> code{0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(rsc_4442(icdev_, 3, code.data()), 0);
    EXPECT_EQ(code, (std::array<uint8_t, 4>{1, 2, 3, 0xEE}));
}

// ---------------------------------------------------------------------------------------------
// The emulated SLE4442

const Bytes kFactoryPsc = {0xFF, 0xFF, 0xFF};

// Follows a card through its life: locked, unlocked with the factory code, given a new code,
// powered off, and unlocked again.
TEST_F(Sle44Test, Sle4442UnlockWriteReadBackUntilPowerOff) {
    insert("sle4442");
    const Bytes data = pattern(200, 1);
    EXPECT_EQ(swr_4442(icdev_, 40, 200, data.data()), -0xF3);  // locked
    Bytes psc(3);
    ASSERT_EQ(rsc_4442(icdev_, 3, psc.data()), 0);
    EXPECT_EQ(psc, Bytes(3, 0));  // hidden while locked

    ASSERT_EQ(csc_4442(icdev_, 3, kFactoryPsc.data()), 0);
    ASSERT_EQ(swr_4442(icdev_, 40, 200, data.data()), 0);
    Bytes back(200);
    ASSERT_EQ(srd_4442(icdev_, 40, 200, back.data()), 0);
    EXPECT_EQ(back, data);
    ASSERT_EQ(rsc_4442(icdev_, 3, psc.data()), 0);
    EXPECT_EQ(psc, kFactoryPsc);

    const Bytes fresh = zkic::testing::bytes_of(zkic::testing::kNewSle4442Code);
    // The new code can be stored because the card is still unlocked from the comparison above.
    ASSERT_EQ(wsc_4442(icdev_, 3, fresh.data()), 0);
    // Cutting the power ends the unlocked state. Without it the write that follows would succeed
    // and the new code would not be put to the test.
    ASSERT_EQ(turn_off(icdev_), 0);
    EXPECT_EQ(swr_4442(icdev_, 40, 1, data.data()), -0xF3);
    // The factory code is now a wrong one and costs an attempt, which leaves 2 of 3.
    EXPECT_EQ(csc_4442(icdev_, 3, kFactoryPsc.data()), -0xF0);
    int16_t left = 0;
    ASSERT_EQ(rsct_4442(icdev_, &left), 0);
    EXPECT_EQ(left, 2);
    EXPECT_EQ(csc_4442(icdev_, 3, fresh.data()), 0);
    ASSERT_EQ(rsct_4442(icdev_, &left), 0);
    EXPECT_EQ(left, 3);  // a right code gives the attempts back
}

TEST_F(Sle44Test, Sle4442ThreeWrongCodesLockForGood) {
    insert("sle4442");
    const Bytes wrong = {0x00, 0x00, 0x01};
    // The counter is read after each failure, so a step of more or less than one attempt shows at
    // once.
    for (int16_t expected_left : {2, 1, 0}) {
        EXPECT_EQ(csc_4442(icdev_, 3, wrong.data()), -0xF0);
        int16_t left = -1;
        ASSERT_EQ(rsct_4442(icdev_, &left), 0);
        EXPECT_EQ(left, expected_left);
    }
    // The correct code is refused as well, with -0xF1 for a locked card in place of the -0xF0 for
    // a wrong code. The power cycle that follows does not bring attempts back.
    EXPECT_EQ(csc_4442(icdev_, 3, kFactoryPsc.data()), -0xF1);
    ASSERT_EQ(turn_off(icdev_), 0);
    EXPECT_EQ(csc_4442(icdev_, 3, kFactoryPsc.data()), -0xF1);
    int16_t left = -1;
    ASSERT_EQ(rsct_4442(icdev_, &left), 0);
    EXPECT_EQ(left, 0);
    // Taken from the emulator, to show that the refused write left no trace anywhere in the card.
    const Bytes before = image();
    EXPECT_EQ(swr_4442(icdev_, 100, 1, wrong.data()), -0xF3);
    EXPECT_EQ(image(), before);
}

TEST_F(Sle44Test, Sle4442ProtectedBytesStayUnchanged) {
    insert("sle4442");
    const Bytes before = image();
    const Bytes data = {0xA1, 0xB2};
    // On a locked card pwr_4442 reports the refusal and changes nothing.
    EXPECT_EQ(pwr_4442(icdev_, 4, 2, data.data()), -0xF3);
    EXPECT_EQ(image(), before);

    ASSERT_EQ(csc_4442(icdev_, 3, kFactoryPsc.data()), 0);
    ASSERT_EQ(pwr_4442(icdev_, 4, 2, data.data()), 0);
    std::array<uint8_t, 4> bits{};
    ASSERT_EQ(prd_4442(icdev_, 4, bits.data()), 0);
    // Addresses 4 and 5 are bits 3 and 2 of the first byte, counting from the highest bit.
    // Clearing them turns 0xFF into 0xF3.
    EXPECT_EQ(bits, (std::array<uint8_t, 4>{0xF3, 0xFF, 0xFF, 0xFF}));

    // A write over bytes 3..6: 3 and 6 change, the protected 4 and 5 keep their value.
    const Bytes other = {0x01, 0x02, 0x03, 0x04};
    // The -0xF2 does not mean that nothing was written: the unprotected bytes of the range have
    // taken their new values. A caller has to read back to know what the card holds.
    EXPECT_EQ(swr_4442(icdev_, 3, 4, other.data()), -0xF2);
    Bytes back(4);
    ASSERT_EQ(srd_4442(icdev_, 3, 4, back.data()), 0);
    EXPECT_EQ(back, (Bytes{0x01, 0xA1, 0xB2, 0x04}));
    // Protecting them again with other data fails the verification.
    EXPECT_EQ(pwr_4442(icdev_, 4, 2, other.data()), -0xF2);
}

TEST_F(Sle44Test, Sle4432NeedsNoCodeAndHasNoSecurityMemory) {
    insert("sle4432");
    const Bytes data = {1, 2, 3};
    EXPECT_EQ(swr_4432(icdev_, 0, 3, data.data()), 0);
    // There is no code on this chip to compare with and no counter to read, so both calls come
    // back with -0xE7. The other calls use second names, which lead to the same functions as the
    // 4442 ones.
    EXPECT_EQ(csc_2042(icdev_, 3, kFactoryPsc.data()), -0xE7);
    int16_t left = 0;
    EXPECT_EQ(rsct_2042(icdev_, &left), -0xE7);
    EXPECT_EQ(pwr_4432(icdev_, 0, 3, data.data()), 0);
}

// ---------------------------------------------------------------------------------------------
// The emulated SLE4428 / SLE4418

TEST_F(Sle44Test, Sle4428CodeCounterAndProtection) {
    insert("sle4428");
    const Bytes data = pattern(300, 5);
    EXPECT_EQ(swr_4428(icdev_, 0, 300, data.data()), -0xF3);
    Bytes code(2);
    ASSERT_EQ(rsc_4428(icdev_, 2, code.data()), 0);
    EXPECT_EQ(code, Bytes(2, 0));  // hidden while locked

    const Bytes factory = {0xFF, 0xFF};
    ASSERT_EQ(csc_4428(icdev_, 2, factory.data()), 0);
    // Sent as pieces of 144, 144 and 12 bytes, from address 10 on.
    ASSERT_EQ(swr_4428(icdev_, 10, 300, data.data()), 0);
    Bytes back(300);
    ASSERT_EQ(srd_4428(icdev_, 10, 300, back.data()), 0);
    EXPECT_EQ(back, data);

    // Write-and-protect two bytes, protect-if-equal one more, one refused for other data.
    const Bytes two = {0x55, 0x66};
    ASSERT_EQ(wrwpb_4428(icdev_, 500, 2, two.data()), 0);
    // pwr_4428 protects a byte only if the card already holds the value given. The write above put
    // data[0] at 10, so this one matches.
    ASSERT_EQ(pwr_4428(icdev_, 10, 1, data.data()), 0);
    // Flipping one bit makes sure that the value differs from the one at 11: 12 becomes 13.
    const Bytes not_there = {static_cast<uint8_t>(data[1] ^ 1)};
    EXPECT_EQ(pwr_4428(icdev_, 11, 1, not_there.data()), -0xF8);
    Bytes pairs(8);
    // Two card bytes fill four output bytes, so the second read goes to offset 4. The flag of
    // address 11 is still 0x01, since its protection was refused.
    ASSERT_EQ(rdwpb_4428(icdev_, 10, 2, pairs.data()), 0);
    ASSERT_EQ(rdwpb_4428(icdev_, 500, 2, pairs.data() + 4), 0);
    EXPECT_EQ(pairs, (Bytes{data[0], 0x00, data[1], 0x01, 0x55, 0x00, 0x66, 0x00}));
    const Bytes over = {0x00, 0x00};
    EXPECT_EQ(swr_4428(icdev_, 500, 2, over.data()), -0xF2);
    ASSERT_EQ(srd_4428(icdev_, 500, 2, back.data()), 0);
    EXPECT_EQ(back[0], 0x55);
    EXPECT_EQ(back[1], 0x66);

    // New code, power off, eight wrong attempts lock the card for good.
    const Bytes fresh = {0x42, 0x43};
    // Stored with a plain write at 1022, so it works only while the card is unlocked.
    ASSERT_EQ(wsc_4428(icdev_, 2, fresh.data()), 0);
    ASSERT_EQ(rsc_4428(icdev_, 2, code.data()), 0);
    EXPECT_EQ(code, fresh);
    ASSERT_EQ(turn_off(icdev_), 0);
    // The SLE4428 allows eight attempts, so the count runs from 7 after the first failure down to
    // 0. The factory code serves as the wrong one, having just been replaced.
    for (int16_t left = 7; left >= 0; --left) {
        EXPECT_EQ(csc_4428(icdev_, 2, factory.data()), -0xF0);
        int16_t n = -1;
        ASSERT_EQ(rsct_4428(icdev_, &n), 0);
        EXPECT_EQ(n, left);
    }
    EXPECT_EQ(csc_4428(icdev_, 2, fresh.data()), -0xF1);
    EXPECT_EQ(swr_4428(icdev_, 0, 1, data.data()), -0xF3);
}

TEST_F(Sle44Test, Sle4418WritesTheWholeCardWithoutCode) {
    insert("sle4418");
    const Bytes tail = {1, 2, 3};
    // On the SLE4418 the last three bytes are ordinary memory. The 4428 write functions refuse
    // these same addresses, because that chip keeps its counter and code there.
    ASSERT_EQ(swr_4418(icdev_, 1021, 3, tail.data()), 0);
    Bytes back(3);
    ASSERT_EQ(srd_4418(icdev_, 1021, 3, back.data()), 0);
    EXPECT_EQ(back, tail);
    // The SLE4428's type byte selects the protocol both chips speak: the SLE4418 answers the read,
    // and its identification is the SLE4428's, as on a real reader.
    EXPECT_EQ(chk_4428(icdev_), 0);
}

// ---------------------------------------------------------------------------------------------
// Unplugged links

TEST_F(Sle44Test, AnUnplugBetweenPiecesKeepsTheEarlierPiecesOnly) {
    struct Case {
        const char* name;
        uint32_t unplug_after;  // bytes of the first piece's reply that still arrive
    };
    // In both cases the request has reached the card and just the reply is lost, with none or two
    // of its bytes arriving.
    for (const Case& c : {Case{"before the first reply", 0}, Case{"during the first reply", 2}}) {
        SCOPED_TRACE(c.name);
        // A new card for each case, as the case before ends with all 432 bytes written.
        insert("sle4418");
        const Bytes data = pattern(432, 11);
        port_->set_fault(Fault{Fault::Kind::Unplug, c.unplug_after, 1});
        // The data make three pieces of 144. The call reports a failure but not how much was
        // written.
        EXPECT_LT(swr_4418(icdev_, 0, 432, data.data()), 0);
        const Bytes card = image();
        // The card had stored the first piece before its reply was cut off, so that piece stays.
        // The 288 bytes after it keep the 0xFF of a new card, as no further piece was sent.
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + 144, card.begin()));
        EXPECT_EQ(Bytes(card.begin() + 144, card.begin() + 432), Bytes(288, 0xFF));

        port_->replug();
        // The old handle belongs to the lost link and is closed before open() replaces it. The
        // write is then repeated from the start, which is harmless for the piece already stored.
        zkic::link::close_port(icdev_);
        open();
        ASSERT_EQ(swr_4418(icdev_, 0, 432, data.data()), 0);
        Bytes back(432);
        ASSERT_EQ(srd_4418(icdev_, 0, 432, back.data()), 0);
        EXPECT_EQ(back, data);
    }
}

TEST_F(Sle44Test, AnUnplugByHandBetweenPiecesOfA4442Write) {
    insert("sle4442");
    // The unlock comes before the delay is set, so that the delay falls on the first reply of the
    // write and not on this one.
    ASSERT_EQ(csc_4442(icdev_, 3, kFactoryPsc.data()), 0);
    const Bytes data = pattern(256, 21);
    // The first reply waits long enough for the test to pull the cable after the first frame.
    // The puller takes part in the test clock, so the delay does not pass while it is at work.
    port_->set_fault(Fault{Fault::Kind::DelayFirst, 300, 1});
    // Removes the frame of the code comparison above, which is not the one the puller should wait
    // for.
    port_->clear_log();
    std::promise<void> joined;
    std::thread puller([&] {
        zkic::testing::TestClock::get().join_current_thread();
        joined.set_value();
        if (port_->wait_for_frames(1, std::chrono::milliseconds(2000))) port_->unplug();
    });
    // The write must not start until the puller has joined the test clock; otherwise the delay
    // could run out before the cable is pulled.
    joined.get_future().wait();
    EXPECT_LT(swr_4442(icdev_, 0, 256, data.data()), 0);
    // The puller uses this test's locals by reference, so it must end before they go out of scope.
    // After the join the unplug is also over before the card is examined.
    puller.join();
    const Bytes card = image();
    EXPECT_TRUE(std::equal(data.begin() + 8, data.begin() + 144, card.begin() + 8));
    EXPECT_EQ(Bytes(card.begin() + 144, card.begin() + 256), Bytes(112, 0xFF));

    port_->replug();
    zkic::link::close_port(icdev_);
    open();
    // Read through the reopened port, to show that the link works again and the second piece is
    // still missing.
    Bytes back(256);
    ASSERT_EQ(srd_4442(icdev_, 0, 256, back.data()), 0);
    EXPECT_EQ(Bytes(back.begin() + 144, back.end()), Bytes(112, 0xFF));
    // Still unlocked: the card kept its power while the link was gone.
    EXPECT_EQ(swr_4442(icdev_, 144, 112, data.data() + 144), 0);
}

// ---------------------------------------------------------------------------------------------
// Card images

TEST(Sle44Images, RoundTripAndRefusals) {
    for (const char* kind : {"sle4442", "sle4432", "sle4428", "sle4418"}) {
        SCOPED_TRACE(kind);
        auto card = zkic::emu::make_card(kind);
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->kind(), kind);
        Bytes img = card->save_image();
        // Makes the image differ from that of a new card, so the comparison fails if load_image
        // accepts it without storing it.
        img[50] = 0x5A;
        auto other = zkic::emu::make_card(kind);
        ASSERT_TRUE(other->load_image(img));
        EXPECT_EQ(other->save_image(), img);
        // An image has one exact size for each kind: a byte less is refused, and so is a byte
        // more.
        Bytes shorter(img.begin(), img.end() - 1);
        EXPECT_FALSE(other->load_image(shorter));
        img.push_back(0);
        EXPECT_FALSE(other->load_image(img));
    }
    auto card = zkic::emu::make_card("sle4442");
    Bytes img = card->save_image();
    ASSERT_EQ(img.size(), 264u);
    // The counter sits at 260, with the three code bytes behind it at 261 to 263. It has one bit
    // per attempt, so 0x07 is the full count of 3 and 0x0F would be four. The image has the right
    // size and is refused for this value.
    img[260] = 0x0F;  // an error counter with more than 3 attempts
    EXPECT_FALSE(card->load_image(img));
}

}  // namespace
