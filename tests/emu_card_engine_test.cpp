// The shared parts of the emulator's card models, without a reader: the request decoder, the one
// refusal rule every model follows, and the security-code component with its attempt counter
// (alone, and as every chip family configures it).
#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "emu/cards/engine.h"
#include "emu/cards/registry.h"
#include "emu/cards/security_code.h"
#include "emu/statuses.h"

namespace emu = zkic::emu;

namespace {

using Bytes = std::vector<uint8_t>;

// Payload of a memory-card request: type, 00, zone, address, then the command data.
Bytes payload(uint8_t type, uint16_t address, Bytes data = {}, uint8_t zone = 0) {
    Bytes p = {type, 0x00, zone, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

Bytes count(size_t n) {
    return {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

// Every registered kind with its card-type byte and memory size (in the units its reads count:
// words of the 93C46A).
struct KindRow {
    const char* kind;
    uint8_t type;
    size_t memory;       // what a request at zone 0 reaches (the crypto-memory cards: their zone 0)
    bool wraps = false;  // an EEPROM: addresses run on modulo the size instead of being refused
    size_t unit_bytes = 1;  // reply bytes per unit of a read's count
};
constexpr KindRow kKinds[] = {
    {"sle4404", 0x7A, 52},          {"sle4406", 0x7B, 13},          {"sle4436", 0x7B, 13},
    {"at88sc101", 0x71, 172},       {"at88sc102", 0x72, 178},       {"sle4442", 0x79, 256},
    {"sle4432", 0x79, 256},         {"sle4428", 0x77, 1024},        {"sle4418", 0x76, 1024},
    {"at88sc1608", 0x74, 256},      {"at88sc153", 0x75, 64},        {"at88sc1604", 0x7C, 2007},
    {"at88sc1604b", 0x7D, 2042},    {"24c01a", 0x60, 128, true},    {"24c02", 0x61, 256, true},
    {"24c04", 0x62, 512, true},     {"24c08", 0x62, 1024, true},    {"24c16", 0x64, 2048, true},
    {"24c32", 0x65, 4096, true},    {"24c64", 0x66, 8192, true},    {"24c01a-wp", 0x60, 128, true},
    {"24c02-wp", 0x61, 256, true},  {"24c04-wp", 0x62, 512, true},  {"24c08-wp", 0x62, 1024, true},
    {"24c16-wp", 0x64, 2048, true}, {"24c32-wp", 0x65, 4096, true}, {"24c64-wp", 0x66, 8192, true},
    {"93c46a", 0x68, 64, true, 2},  {"93c46", 0x69, 128, true},     {"93c57", 0x6A, 256, true},
    {"93c66", 0x6B, 512, true},
};
// The microprocessor card models: they take no memory-card command at all (their refusal is in
// tests/emu_cpu_card_test.cpp).
constexpr const char* kMicroprocessorKinds[] = {"cpu"};

// The flash cards, addressed by page (bytes 1..2) and offset (bytes 3..4).
struct PagedKindRow {
    const char* kind;
    uint8_t type;
    uint16_t pages;
    uint16_t page_bytes;
};
constexpr PagedKindRow kPagedKinds[] = {{"at45d041", 0x6E, 2048, 264},
                                        {"ssf1101", 0x6F, 512, 1024}};

Bytes paged(uint8_t type, uint16_t page, uint16_t offset, Bytes data = {}) {
    Bytes p = {type, static_cast<uint8_t>(page >> 8), static_cast<uint8_t>(page),
               static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

}  // namespace

TEST(EmuCardRequest, DecoderReadsTheHeaderAndLeavesTheDataWhole) {
    const Bytes p = {0x72, 0x00, 0x02, 0x01, 0x23, 0x00, 0x10, 0xEE};
    const auto r = emu::decode_card_request(0x61, p);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->opcode, 0x61);
    EXPECT_EQ(r->type, 0x72);
    EXPECT_EQ(r->zone, 0x02);
    EXPECT_EQ(r->page, 0x0002);
    EXPECT_EQ(r->address, 0x0123);
    EXPECT_EQ(Bytes(r->data.begin(), r->data.end()), (Bytes{0x00, 0x10, 0xEE}));
    EXPECT_EQ(r->count(), 0x0010u);

    // The header alone: no data, no count.
    const auto bare = emu::decode_card_request(0x71, Bytes{0x7A, 0, 0, 0, 0});
    ASSERT_TRUE(bare.has_value());
    EXPECT_TRUE(bare->data.empty());
    // Bytes 1..2 as the flash card's page number.
    EXPECT_EQ(emu::decode_card_request(0x61, Bytes{0x6E, 0x07, 0xFF, 0, 0})->page, 0x07FF);
    EXPECT_EQ(bare->count(), 0u);
    for (size_t n = 0; n < emu::kCardRequestHeader; ++n)
        EXPECT_FALSE(emu::decode_card_request(0x61, Bytes(n, 0x79)).has_value()) << n;
}

TEST(EmuCardRequest, RangesAndFlagBits) {
    constexpr emu::Field memory{0, 32};
    EXPECT_TRUE(emu::range_inside(0, 32, memory));
    EXPECT_TRUE(emu::range_inside(31, 1, memory));
    EXPECT_FALSE(emu::range_inside(31, 2, memory));
    EXPECT_FALSE(emu::range_inside(32, 1, memory));
    EXPECT_FALSE(emu::range_inside(0, 0, memory));  // an empty range is refused too
    EXPECT_FALSE(emu::range_inside(SIZE_MAX, 2, memory));
    EXPECT_FALSE(emu::range_inside(1, SIZE_MAX, memory));

    Bytes storage = {0x00, 0xFF, 0xFF};
    constexpr emu::Field flags{1, 2};
    EXPECT_TRUE(emu::flag_bit(storage, flags, 0));
    emu::clear_flag_bit(storage, flags, 0);   // bit 7 of the first flag byte
    emu::clear_flag_bit(storage, flags, 15);  // bit 0 of the second
    EXPECT_EQ(storage, (Bytes{0x00, 0x7F, 0xFE}));
    EXPECT_FALSE(emu::flag_bit(storage, flags, 15));
    EXPECT_TRUE(emu::flag_bit(storage, flags, 14));
}

// What a card does not take is refused the same way by every model, and changes nothing. (Which
// requests reach a model at all is the reader's protocol table: tests/emu_protocol_test.cpp.)
TEST(EmuCardEngine, EveryModelRefusesTheSameWay) {
    ASSERT_EQ(emu::card_kinds().size(),
              std::size(kKinds) + std::size(kPagedKinds) + std::size(kMicroprocessorKinds));
    for (const KindRow& row : kKinds) {
        SCOPED_TRACE(row.kind);
        auto card = emu::make_card(row.kind);
        ASSERT_NE(card, nullptr);
        const Bytes before = card->save_image();
        const uint8_t write = row.type <= 0x66 ? 0x62 : 0x60;  // the two-wire cards write with 0x62
        struct Case {
            const char* name;
            uint8_t opcode;
            Bytes payload;
            uint8_t status;
            bool ranged = false;  // a range refusal, which an EEPROM's wrap-around never gives
        };
        const Case all_cases[] = {
            {"an opcode no card takes", 0x5F, payload(row.type, 0, count(1)),
             emu::kStatusCardRefused},
            {"payload shorter than the header", 0x61, {row.type, 0, 0}, emu::kStatusMalformed},
            {"read without its count", 0x61, payload(row.type, 0, {0x01}), emu::kStatusMalformed},
            {"write without data", write, payload(row.type, 0), emu::kStatusMalformed},
            {"read past the end", 0x61, payload(row.type, 0, count(row.memory + 1)),
             emu::kStatusCardAddress, true},
            {"read at the end", 0x61,
             payload(row.type, static_cast<uint16_t>(row.memory), count(1)),
             emu::kStatusCardAddress, true},
            {"read of nothing", 0x61, payload(row.type, 0, count(0)), emu::kStatusCardAddress},
            {"write past the end", write,
             payload(row.type, static_cast<uint16_t>(row.memory - 1), {0xFF, 0xFF}),
             emu::kStatusCardAddress, true},
        };
        for (const Case& c : all_cases) {
            if (c.ranged && row.wraps) continue;
            SCOPED_TRACE(c.name);
            const emu::CardReply reply = card->command(c.opcode, c.payload);
            EXPECT_EQ(reply.status, c.status);
            EXPECT_TRUE(reply.data.empty());
            EXPECT_EQ(reply.expect_raw_data, 0u);
        }
        EXPECT_EQ(card->save_image(), before);

        // The whole memory reads in one request (the engine takes what the model serves).
        const emu::CardReply all = card->command(0x61, payload(row.type, 0, count(row.memory)));
        EXPECT_EQ(all.status, emu::kStatusOk);
        EXPECT_EQ(all.data.size(), row.memory * row.unit_bytes);
        // An EEPROM reads on past its end from its start, as the chip's address counter runs.
        if (row.wraps) {
            const emu::CardReply around = card->command(
                0x61, payload(row.type, static_cast<uint16_t>(row.memory - 1), count(2)));
            ASSERT_EQ(around.status, emu::kStatusOk);
            const size_t u = row.unit_bytes;
            EXPECT_EQ(Bytes(around.data.begin() + static_cast<long>(u), around.data.end()),
                      Bytes(all.data.begin(), all.data.begin() + static_cast<long>(u)));
        }
    }
}

// The flash cards follow the same rule, with page and offset in place of zone and address. (Which
// requests reach them at all is the reader's protocol table: tests/emu_protocol_test.cpp.)
TEST(EmuCardEngine, TheFlashCardsRefuseTheSameWay) {
    for (const PagedKindRow& row : kPagedKinds) {
        SCOPED_TRACE(row.kind);
        auto card = emu::make_card(row.kind);
        ASSERT_NE(card, nullptr);
        const Bytes before = card->save_image();
        EXPECT_EQ(before.size(), size_t{row.pages} * row.page_bytes);
        const uint16_t last = static_cast<uint16_t>(row.pages - 1);
        struct Case {
            const char* name;
            uint8_t opcode;
            Bytes payload;
            uint8_t status;
        };
        const Case cases[] = {
            {"an opcode no card takes", 0x5F, paged(row.type, 0, 0, count(1)),
             emu::kStatusCardRefused},
            {"payload shorter than the header", 0x61, {row.type, 0, 0}, emu::kStatusMalformed},
            {"read without its count", 0x61, paged(row.type, 0, 0, {0x01}), emu::kStatusMalformed},
            {"write without data", 0x60, paged(row.type, 0, 0), emu::kStatusMalformed},
            {"a page past the last", 0x61, paged(row.type, row.pages, 0, count(1)),
             emu::kStatusCardAddress},
            {"an offset past the page", 0x61, paged(row.type, 0, row.page_bytes, count(1)),
             emu::kStatusCardAddress},
            {"read past the end", 0x61, paged(row.type, last, 1, count(row.page_bytes)),
             emu::kStatusCardAddress},
            {"read of nothing", 0x61, paged(row.type, 0, 0, count(0)), emu::kStatusCardAddress},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const emu::CardReply reply = card->command(c.opcode, c.payload);
            EXPECT_EQ(reply.status, c.status);
            EXPECT_TRUE(reply.data.empty());
            EXPECT_EQ(reply.expect_raw_data, 0u);
        }
        EXPECT_EQ(card->save_image(), before);

        // A read runs on across page ends up to the last byte of the card.
        const emu::CardReply tail =
            card->command(0x61, paged(row.type, static_cast<uint16_t>(row.pages - 2), 1,
                                      count(2 * row.page_bytes - 1u)));
        EXPECT_EQ(tail.status, emu::kStatusOk);
        EXPECT_EQ(tail.data, Bytes(2 * row.page_bytes - 1u, 0xFF));  // erased flash
    }
}

// --- the security-code component alone ------------------------------------------------------

TEST(EmuSecurityCode, CountsDownLocksAndRestoresAsItsRuleSays) {
    // Storage: code at 0..1 (AB CD), counter at 2..3.
    struct Case {
        const char* name;
        emu::CodeRule rule;
        Bytes counter;                   // fresh counter bytes
        std::vector<Bytes> after_wrong;  // counter bytes after each wrong code, to the end
        bool restores;
    };
    using emu::SpendOrder;
    const Case cases[] = {
        {"lowest bit first, 3 attempts",
         {{0, 2}, {2, 1}, 0x07, SpendOrder::LowestBitFirst, true, true},
         {0x07, 0x00},
         {{0x06, 0x00}, {0x04, 0x00}, {0x00, 0x00}},
         true},
        {"highest bit first, upper nibble counts",
         {{0, 2}, {2, 1}, 0xF0, SpendOrder::HighestBitFirst},
         {0xFF, 0x00},
         {{0x7F, 0x00}, {0x3F, 0x00}, {0x1F, 0x00}, {0x0F, 0x00}},
         true},
        {"two counter bytes, first byte first, not restored",
         {{0, 2}, {2, 2}, 0xFF, SpendOrder::HighestBitFirst, false},
         {0x80, 0x03},
         {{0x00, 0x03}, {0x00, 0x01}, {0x00, 0x00}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes storage = {0xAB, 0xCD, c.counter[0], c.counter[1]};
        emu::SecurityCode code(c.rule);
        const unsigned fresh = code.attempts_left(storage);
        EXPECT_EQ(fresh, c.after_wrong.size());

        // One wrong code, then the right one.
        EXPECT_EQ(code.present(storage, Bytes{0xAB, 0xCC}), emu::kStatusWrongCode);
        EXPECT_EQ(Bytes(storage.begin() + 2, storage.end()), c.after_wrong[0]);
        EXPECT_FALSE(code.unlocked());
        EXPECT_EQ(code.present(storage, Bytes{0xAB, 0xCD, 0x99}), emu::kStatusOk);
        EXPECT_TRUE(code.unlocked());
        EXPECT_EQ(code.attempts_left(storage), c.restores ? fresh : fresh - 1);
        code.forget();
        EXPECT_FALSE(code.unlocked());

        // From fresh: every attempt used up in order, then locked for good.
        storage = {0xAB, 0xCD, c.counter[0], c.counter[1]};
        for (const Bytes& expected : c.after_wrong) {
            EXPECT_FALSE(code.exhausted(storage));
            EXPECT_EQ(code.present(storage, Bytes{0x00, 0x00}), emu::kStatusWrongCode);
            EXPECT_EQ(Bytes(storage.begin() + 2, storage.end()), expected);
        }
        EXPECT_TRUE(code.exhausted(storage));
        const Bytes locked = storage;
        EXPECT_EQ(code.present(storage, Bytes{0xAB, 0xCD}), emu::kStatusCardLocked);
        EXPECT_EQ(code.present(storage, Bytes{0x00, 0x00}), emu::kStatusCardLocked);
        EXPECT_FALSE(code.unlocked());
        EXPECT_EQ(storage, locked);
        // Too few bytes are refused before anything else.
        EXPECT_EQ(code.present(storage, Bytes{0xAB}), emu::kStatusMalformed);
    }
}

TEST(EmuSecurityCode, UnlimitedAttemptsAndRelocking) {
    Bytes storage = {0x11, 0x22, 0x33};
    const emu::CodeRule unlimited{{0, 3}, {}, 0, emu::SpendOrder::HighestBitFirst, false};
    emu::SecurityCode code(unlimited);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(code.present(storage, Bytes{0, 0, 0}), emu::kStatusWrongCode);
    EXPECT_FALSE(code.exhausted(storage));
    EXPECT_EQ(code.present(storage, Bytes{0x11, 0x22, 0x33}), emu::kStatusOk);
    EXPECT_EQ(storage, (Bytes{0x11, 0x22, 0x33}));

    // A wrong code after a right one: the unlock stays unless the rule relocks.
    for (bool relocks : {false, true}) {
        SCOPED_TRACE(relocks ? "relocks" : "keeps the unlock");
        Bytes s = {0x42, 0xFF};
        const emu::CodeRule rule{{0, 1}, {1, 1}, 0xFF, emu::SpendOrder::LowestBitFirst,
                                 true,   relocks};
        emu::SecurityCode c(rule);
        ASSERT_EQ(c.present(s, Bytes{0x42}), emu::kStatusOk);
        EXPECT_EQ(c.present(s, Bytes{0x43}), emu::kStatusWrongCode);
        EXPECT_EQ(c.unlocked(), !relocks);
    }
}

// --- the component as each chip family configures it -----------------------------------------

namespace {

struct FamilyCode {
    const char* name;
    const char* kind;
    uint8_t type;
    uint8_t opcode;  // 0x64 user code, 0x68 erase code
    uint8_t zone;
    Bytes right;         // the factory code
    emu::Field counter;  // in the card image (size 0: unlimited)
    uint8_t counting_bits;
    Bytes after_first_wrong;  // the counter bytes after one wrong code
    bool restores;
};

const FamilyCode kFamilyCodes[] = {
    {"SLE4442 PSC", "sle4442", 0x79, 0x64, 0, Bytes(3, 0xFF), {260, 1}, 0x07, {0x06}, true},
    {"SLE4428 PSC", "sle4428", 0x77, 0x64, 0, Bytes(2, 0xFF), {1021, 1}, 0xFF, {0xFE}, true},
    {"SLE4404 user code", "sle4404", 0x7A, 0x64, 0, Bytes(2, 0xFF), {10, 1}, 0xF0, {0x7F}, true},
    {"SLE4404 erase code",
     "sle4404",
     0x7A,
     0x68,
     0,
     Bytes(4, 0xFF),
     {44, 8},
     0xFF,
     {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     false},
    {"SLE4406 transport code",
     "sle4406",
     0x7B,
     0x64,
     0,
     Bytes(3, 0xFF),
     {9, 1},
     0xFF,
     {0x7F},
     true},
    {"SLE4436 transport code",
     "sle4436",
     0x7B,
     0x64,
     0,
     Bytes(3, 0xFF),
     {9, 1},
     0xFF,
     {0x7F},
     true},
    {"AT88SC101 code", "at88sc101", 0x71, 0x64, 0, Bytes(2, 0xFF), {12, 1}, 0xFF, {0x7F}, true},
    {"AT88SC101 erase code",
     "at88sc101",
     0x71,
     0x68,
     0,
     Bytes(4, 0xFF),
     {154, 16},
     0xFF,
     [] {
         Bytes b(16, 0xFF);
         b[0] = 0x7F;
         return b;
     }(),
     false},
    {"AT88SC102 code", "at88sc102", 0x72, 0x64, 0, Bytes(2, 0xFF), {12, 1}, 0xF0, {0x7F}, true},
    {"AT88SC102 zone 1 erase code", "at88sc102", 0x72, 0x68, 1, Bytes(6, 0xFF), {}, 0, {}, false},
    {"AT88SC102 zone 2 erase code",
     "at88sc102",
     0x72,
     0x68,
     2,
     Bytes(4, 0xFF),
     {160, 16},
     0xFF,
     [] {
         Bytes b(16, 0xFF);
         b[0] = 0x7F;
         return b;
     }(),
     false},
};

class FamilyCodeTest : public ::testing::TestWithParam<FamilyCode> {
  protected:
    uint8_t present(emu::CardModel& card, const Bytes& code) const {
        return card.command(GetParam().opcode, payload(GetParam().type, 0, code, GetParam().zone))
            .status;
    }
    Bytes counter(const emu::CardModel& card) const {
        const Bytes image = card.save_image();
        const emu::Field f = GetParam().counter;
        return Bytes(image.begin() + f.at, image.begin() + static_cast<long>(f.end()));
    }
    unsigned attempts(const emu::CardModel& card) const {
        unsigned n = 0;
        for (uint8_t b : counter(card))
            n += static_cast<unsigned>(
                std::popcount(static_cast<uint8_t>(b & GetParam().counting_bits)));
        return n;
    }
    Bytes wrong() const {
        Bytes w = GetParam().right;
        w.back() ^= 0x5A;
        return w;
    }
};

void PrintTo(const FamilyCode& c, std::ostream* os) {
    *os << c.name;
}

}  // namespace

TEST_P(FamilyCodeTest, WrongCodesCountDownRightOnesUnlockAndZeroLocks) {
    const FamilyCode& c = GetParam();
    auto card = emu::make_card(c.kind);
    ASSERT_NE(card, nullptr);
    const unsigned fresh = attempts(*card);
    EXPECT_EQ(fresh, static_cast<unsigned>(c.counter.size) * std::popcount(c.counting_bits));

    EXPECT_EQ(present(*card, wrong()), emu::kStatusWrongCode);
    EXPECT_EQ(counter(*card), c.after_first_wrong);
    EXPECT_EQ(present(*card, c.right), emu::kStatusOk);
    EXPECT_EQ(attempts(*card), c.restores || fresh == 0 ? fresh : fresh - 1);
    // A presentation needs the whole code.
    const Bytes cut(c.right.begin(), c.right.end() - 1);
    EXPECT_EQ(present(*card, cut), emu::kStatusMalformed);

    // Used up attempt by attempt; then even the right code is refused, and nothing changes.
    card = emu::make_card(c.kind);
    const unsigned tries = fresh == 0 ? 200 : fresh;
    for (unsigned i = 0; i < tries; ++i) {
        ASSERT_EQ(present(*card, wrong()), emu::kStatusWrongCode) << i;
        EXPECT_EQ(attempts(*card), fresh == 0 ? 0 : fresh - 1 - i);
    }
    if (fresh == 0) {
        EXPECT_EQ(present(*card, c.right), emu::kStatusOk);  // unlimited attempts
        return;
    }
    const Bytes image = card->save_image();
    EXPECT_EQ(present(*card, c.right), emu::kStatusCardLocked);
    EXPECT_EQ(present(*card, wrong()), emu::kStatusCardLocked);
    EXPECT_EQ(card->save_image(), image);
    // The image keeps the used-up counter: a reloaded card is still locked.
    auto reloaded = emu::make_card(c.kind);
    ASSERT_TRUE(reloaded->load_image(image));
    EXPECT_EQ(present(*reloaded, c.right), emu::kStatusCardLocked);
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyCodeTest, ::testing::ValuesIn(kFamilyCodes),
                         [](const auto& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

// An unlock lasts until the card loses power.
TEST(EmuCardEngine, PowerOffForgetsEveryUnlock) {
    struct Case {
        const char* kind;
        uint8_t type;
        Bytes code;
        uint16_t write_at;  // a byte the unlocked code lets the host write
    };
    const Case cases[] = {
        {"sle4442", 0x79, Bytes(3, 0xFF), 100},  {"sle4428", 0x77, Bytes(2, 0xFF), 100},
        {"sle4404", 0x7A, Bytes(2, 0xFF), 11},   {"sle4406", 0x7B, Bytes(3, 0xFF), 3},
        {"at88sc101", 0x71, Bytes(2, 0xFF), 30}, {"at88sc102", 0x72, Bytes(2, 0xFF), 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        auto card = emu::make_card(c.kind);
        const Bytes write = payload(c.type, c.write_at, {0x00});
        EXPECT_EQ(card->command(0x60, write).status, emu::kStatusCodeRequired);
        ASSERT_EQ(card->command(0x64, payload(c.type, 0, c.code)).status, emu::kStatusOk);
        card->power_on();  // switching on a card that is on resets nothing
        EXPECT_EQ(card->command(0x60, write).status, emu::kStatusOk);
        card->power_off();
        EXPECT_EQ(card->command(0x60, write).status, emu::kStatusCodeRequired);
    }
}
