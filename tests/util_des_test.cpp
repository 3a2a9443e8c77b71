/*
 * Checks DES_Encrypt and DES_Decrypt and their wrappers ic_encrypt and ic_decrypt against tables
 * of known ciphertexts, then at the edges of their contract. known_answers turns the tables into
 * key, plaintext and ciphertext triples, which are run in both directions through the four
 * functions. The later tests cover padding, key length, overlapping buffers, very large and
 * refused lengths, and concurrent calls; several compute their reference with a simpler call to
 * the same functions, so they rely on the known answers being right. Guarded buffers reveal writes
 * past the end of the output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "zkic.h"

namespace {

using Block = std::array<uint8_t, 8>;

// Takes two digits at a time, so "0123..." gives 0x01, 0x23 and so on. The text must have at least
// 16 characters, because each pair is copied by length without looking for the terminating zero;
// further characters are ignored.
Block block_of(const char* hex) {
    Block b{};
    for (size_t i = 0; i < 8; ++i)
        b[i] = static_cast<uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
    return b;
}

// The digits are upper case like those of the tables, so the result can be compared with a table
// entry as text.
std::string hex_of(const uint8_t* p, size_t n) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kDigits[p[i] >> 4]);
        s.push_back(kDigits[p[i] & 15]);
    }
    return s;
}

// The ciphertext stays as the table's text so that a mismatch is printed in readable hexadecimal;
// block_of converts it where bytes are needed.
struct KnownAnswer {
    Block key;
    Block plain;
    const char* cipher;
};

// Variable plaintext test: key 01 01 ... 01, plaintext with bit i set (bit 1 first).
constexpr const char* kVariablePlaintext[64] = {
    "95F8A5E5DD31D900", "DD7F121CA5015619", "2E8653104F3834EA", "4BD388FF6CD81D4F",
    "20B9E767B2FB1456", "55579380D77138EF", "6CC5DEFAAF04512F", "0D9F279BA5D87260",
    "D9031B0271BD5A0A", "424250B37C3DD951", "B8061B7ECD9A21E5", "F15D0F286B65BD28",
    "ADD0CC8D6E5DEBA1", "E6D5F82752AD63D1", "ECBFE3BD3F591A5E", "F356834379D165CD",
    "2B9F982F20037FA9", "889DE068A16F0BE6", "E19E275D846A1298", "329A8ED523D71AEC",
    "E7FCE22557D23C97", "12A9F5817FF2D65D", "A484C3AD38DC9C19", "FBE00A8A1EF8AD72",
    "750D079407521363", "64FEED9C724C2FAF", "F02B263B328E2B60", "9D64555A9A10B852",
    "D106FF0BED5255D7", "E1652C6B138C64A5", "E428581186EC8F46", "AEB5F5EDE22D1A36",
    "E943D7568AEC0C5C", "DF98C8276F54B04B", "B160E4680F6C696F", "FA0752B07D9C4AB8",
    "CA3A2B036DBC8502", "5E0905517BB59BCF", "814EEB3B91D90726", "4D49DB1532919C9F",
    "25EB5FC3F8CF0621", "AB6A20C0620D1C6F", "79E90DBC98F92CCA", "866ECEDD8072BB0E",
    "8B54536F2F3E64A8", "EA51D3975595B86B", "CAFFC6AC4542DE31", "8DD45A2DDF90796C",
    "1029D55E880EC2D0", "5D86CB23639DBEA9", "1D1CA853AE7C0C5F", "CE332329248F3228",
    "8405D1ABE24FB942", "E643D78090CA4207", "48221B9937748A23", "DD7C0BBD61FAFD54",
    "2FBC291A570DB5C4", "E07C30D7E4E26E12", "0953E2258E8E90A1", "5B711BC4CEEBF2EE",
    "CC083F1E6D9E85F6", "D2FD8867D50D2DFE", "06E7EA22CE92708F", "166B40B44ABA4BD6"};

// Variable key test: plaintext 0, key 01 01 ... 01 with the i-th non-parity bit set.
constexpr const char* kVariableKey[56] = {
    "95A8D72813DAA94D", "0EEC1487DD8C26D5", "7AD16FFB79C45926", "D3746294CA6A6CF3",
    "809F5F873C1FD761", "C02FAFFEC989D1FC", "4615AA1D33E72F10", "2055123350C00858",
    "DF3B99D6577397C8", "31FE17369B5288C9", "DFDD3CC64DAE1642", "178C83CE2B399D94",
    "50F636324A9B7F80", "A8468EE3BC18F06D", "A2DC9E92FD3CDE92", "CAC09F797D031287",
    "90BA680B22AEB525", "CE7A24F350E280B6", "882BFF0AA01A0B87", "25610288924511C2",
    "C71516C29C75D170", "5199C29A52C9F059", "C22F0A294A71F29F", "EE371483714C02EA",
    "A81FBD448F9E522F", "4F644C92E192DFED", "1AFA9A66A6DF92AE", "B3C1CC715CB879D8",
    "19D032E64AB0BD8B", "3CFAA7A7DC8720DC", "B7265F7F447AC6F3", "9DB73B3C0D163F54",
    "8181B65BABF4A975", "93C9B64042EAA240", "5570530829705592", "8638809E878787A0",
    "41B9A79AF79AC208", "7A9BE42F2009A892", "29038D56BA6D2745", "5495C6ABF1E5DF51",
    "AE13DBD561488933", "024D1FFA8904E389", "D1399712F99BF02E", "14C1D7C1CFFEC79E",
    "1DE5279DAE3BED6F", "E941A33F85501303", "DA99DBBC9A03F379", "B7FC92F91D8E92E9",
    "AE8E5CAA3CA04E85", "9CC62DF43B6EED74", "D863DBB5C59A91A0", "A1AB2190545B91D7",
    "0875041E64C570F7", "5A594528BEBEF1CC", "FCDB3291DE21F0C0", "869EFD7F9F265A09"};

// Permutation operation test: plaintext 0.
constexpr const char* kPermutation[32][2] = {
    {"1046913489980131", "88D55E54F54C97B4"}, {"1007103489988020", "0C0CC00C83EA48FD"},
    {"10071034C8980120", "83BC8EF3A6570183"}, {"1046103489988020", "DF725DCAD94EA2E9"},
    {"1086911519190101", "E652B53B550BE8B0"}, {"1086911519580101", "AF527120C485CBB0"},
    {"5107B01519580101", "0F04CE393DB926D5"}, {"1007B01519190101", "C9F00FFC74079067"},
    {"3107915498080101", "7CFD82A593252B4E"}, {"3107919498080101", "CB49A2F9E91363E3"},
    {"10079115B9080140", "00B588BE70D23F56"}, {"3107911598080140", "406A9A6AB43399AE"},
    {"1007D01589980101", "6CB773611DCA9ADA"}, {"9107911589980101", "67FD21C17DBB5D70"},
    {"9107D01589190101", "9592CB4110430787"}, {"1007D01598980120", "A6B7FF68A318DDD3"},
    {"1007940498190101", "4D102196C914CA16"}, {"0107910491190401", "2DFA9F4573594965"},
    {"0107910491190101", "B46604816C0E0774"}, {"0107940491190401", "6E7E6221A4F34E87"},
    {"19079210981A0101", "AA85E74643233199"}, {"1007911998190801", "2E5A19DB4D1962D6"},
    {"10079119981A0801", "23A866A809D30894"}, {"1007921098190101", "D812D961F017D320"},
    {"100791159819010B", "055605816E58608F"}, {"1004801598190101", "ABD88E8B1B7716F1"},
    {"1004801598190102", "537AC95BE69DA1E1"}, {"1004801598190108", "AED0F6AE3C25CDD8"},
    {"1002911598100104", "B3E35A5EE53E7B8D"}, {"1002911598190104", "61C79C71921A2EF8"},
    {"1002911598100201", "E2F5728F0995013C"}, {"1002911698100101", "1AEAC39A61F0A464"}};

// Substitution table test.
constexpr const char* kSubstitution[19][3] = {
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
    {"07A1133E4A0B2686", "0248D43806F67172", "868EBB51CAB4599A"},
    {"3849674C2602319E", "51454B582DDF440A", "7178876E01F19B2A"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "AF37FB421F8C4095"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "86A560F10EC6D85B"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "0CD3DA020021DC09"},
    {"43297FAD38E373FE", "762514B829BF486A", "EA676B2CB7DB2B7A"},
    {"07A7137045DA2A16", "3BDD119049372802", "DFD64A815CAF1A0F"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "5C513C9C4886C088"},
    {"37D06BB516CB7546", "164D5E404F275232", "0A2AEEAE3FF4AB77"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "EF1BF03E5DFA575A"},
    {"584023641ABA6176", "004BD6EF09176062", "88BF0DB6D70DEE56"},
    {"025816164629B007", "480D39006EE762F2", "A1F9915541020B56"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "6FBF1CAFCFFD0556"},
    {"4FB05E1515AB73A7", "072D43A077075292", "2F22E49BAB7CA1AC"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "5A6B612CC26CCE4A"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "5F4C038ED12B2E41"},
    {"1C587F1C13924FEF", "305532286D6F295A", "63FAC0D034D9F793"}};

// Yields 64 + 56 + 32 + 19 = 171 triples. The first two groups compute their changing bit from the
// table index, so the order of the entries in kVariablePlaintext and kVariableKey matters.
std::vector<KnownAnswer> known_answers() {
    std::vector<KnownAnswer> all;
    const Block odd_parity_zero = block_of("0101010101010101");
    for (int i = 0; i < 64; ++i) {
        Block plain{};
        // Bits count from the most significant end of byte 0: i = 0 sets 0x80 in byte 0, and i = 9
        // sets 0x40 in byte 1.
        plain[i / 8] = static_cast<uint8_t>(0x80 >> (i % 8));
        all.push_back({odd_parity_zero, plain, kVariablePlaintext[i]});
    }
    for (int i = 0; i < 56; ++i) {
        Block key = odd_parity_zero;
        // Seven key bits are taken from each byte: i = 6 stays at bit 6, i = 7 moves on to bit 8,
        // the top of byte 1, and i = 55 gives bit 62, which is 0x02 in byte 7.
        int bit = i + i / 7;  // skips the parity bit of every byte
        // The bit is added to the 0x01 already there, so the byte becomes 0x81, for example, with
        // even parity. That does no harm, since DES does not use the parity bit in the
        // computation.
        key[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
        all.push_back({key, Block{}, kVariableKey[i]});
    }
    for (const auto& row : kPermutation)
        all.push_back({block_of(row[0]), Block{}, row[1]});
    for (const auto& row : kSubstitution)
        all.push_back({block_of(row[0]), block_of(row[1]), row[2]});
    return all;
}

TEST(Des, KnownAnswersThroughEveryEntry) {
    for (const KnownAnswer& t : known_answers()) {
        SCOPED_TRACE("key " + hex_of(t.key.data(), 8) + " plain " + hex_of(t.plain.data(), 8));
        Block out{};
        // The DES functions return the number of bytes written, while the wrappers further down
        // return 0 on success.
        EXPECT_EQ(DES_Encrypt(t.key.data(), 8, t.plain.data(), 8, out.data()), 8);
        EXPECT_EQ(hex_of(out.data(), 8), t.cipher);
        // Decryption starts from the table's ciphertext and not from the output just computed, so
        // an encryption error cannot carry over into this check.
        const Block cipher = block_of(t.cipher);
        EXPECT_EQ(DES_Decrypt(t.key.data(), 8, cipher.data(), 8, out.data()), 8);
        EXPECT_EQ(out, t.plain);

        Block wrapped{};
        EXPECT_EQ(ic_encrypt(t.key.data(), t.plain.data(), 8, wrapped.data()), 0);
        EXPECT_EQ(wrapped, cipher);
        EXPECT_EQ(ic_decrypt(t.key.data(), cipher.data(), 8, wrapped.data()), 0);
        EXPECT_EQ(wrapped, t.plain);
    }
}

// Many blocks in one call: every block is encrypted on its own (electronic codebook).
TEST(Des, ManyBlocksInOneCallMatchTheBlocksOneByOne) {
    std::vector<uint8_t> plain(64 * 8, 0), expected;
    for (int i = 0; i < 64; ++i) {
        // Block i starts at byte 8 * i and has its single bit in byte i / 8 of the block: i = 10
        // sets 0x20 in byte 81.
        plain[8 * i + i / 8] = static_cast<uint8_t>(0x80 >> (i % 8));
        const Block c = block_of(kVariablePlaintext[i]);
        expected.insert(expected.end(), c.begin(), c.end());
    }
    const Block key = block_of("0101010101010101");
    std::vector<uint8_t> out(plain.size());
    EXPECT_EQ(
        DES_Encrypt(key.data(), 8, plain.data(), static_cast<uint32_t>(plain.size()), out.data()),
        512);
    EXPECT_EQ(out, expected);
    // Input and output are the same buffer here, so this also covers decryption in place over many
    // blocks.
    EXPECT_EQ(DES_Decrypt(key.data(), 8, out.data(), static_cast<uint32_t>(out.size()), out.data()),
              512);
    EXPECT_EQ(out, plain);
}

constexpr uint8_t kGuard = 0xC5;

// A buffer of `size` bytes followed by guard bytes that no call may touch.
struct Guarded {
    // The whole buffer starts as guard bytes and the usable part is then overwritten with the fill
    // value. Inside the constructor size means the parameter, so sizing bytes does not depend on
    // the member, which is initialised after it. The 16 guard bytes have room for two extra DES
    // blocks.
    explicit Guarded(size_t size, uint8_t fill = 0xEE) : bytes(size + 16, kGuard), size(size) {
        std::fill(bytes.begin(), bytes.begin() + static_cast<long>(size), fill);
    }
    uint8_t* data() { return bytes.data(); }
    // Notices a changed byte in the 16 behind the usable part; a write further out, or one that
    // happens to store 0xC5, goes unnoticed.
    bool guard_intact() const {
        return std::all_of(bytes.begin() + static_cast<long>(size), bytes.end(),
                           [](uint8_t b) { return b == kGuard; });
    }
    std::vector<uint8_t> bytes;
    size_t size;
};

TEST(Des, PartialLastBlockIsZeroPadded) {
    const Block key = block_of("0123456789ABCDEF");
    const uint8_t plain[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    Guarded out(16);
    // Eleven bytes are rounded up to two blocks, so the caller must provide 16 bytes of output for
    // them.
    EXPECT_EQ(DES_Encrypt(key.data(), 8, plain, 11, out.data()), 16);
    EXPECT_TRUE(out.guard_intact());

    // The initialiser sets the remaining five elements to zero, which spells out the padding that
    // the call above is expected to add by itself.
    uint8_t padded[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    uint8_t expected[16];
    DES_Encrypt(key.data(), 8, padded, 16, expected);
    EXPECT_TRUE(std::equal(expected, expected + 16, out.data()));

    Guarded back(16);
    EXPECT_EQ(DES_Decrypt(key.data(), 8, out.data(), 16, back.data()), 16);
    // The padding comes back as zeros and the length as 16: the ciphertext does not record that
    // the input had eleven bytes.
    EXPECT_TRUE(std::equal(padded, padded + 16, back.data()));
    EXPECT_TRUE(back.guard_intact());

    // Decryption pads a partial block in the same way.
    Guarded partial(8);
    // The three given bytes are treated as a block whose other five bytes are zero. The result is
    // a full block of output, but not the start of the original plaintext.
    EXPECT_EQ(DES_Decrypt(key.data(), 8, expected, 3, partial.data()), 8);
    uint8_t three_padded[8] = {expected[0], expected[1], expected[2]};
    uint8_t reference[8];
    DES_Decrypt(key.data(), 8, three_padded, 8, reference);
    EXPECT_TRUE(std::equal(reference, reference + 8, partial.data()));
    EXPECT_TRUE(partial.guard_intact());
}

TEST(Des, EmptyInputWritesNothing) {
    const Block key = block_of("0123456789ABCDEF");
    // With no usable bytes data() points at the first guard byte, so even a single byte written
    // would be noticed. The null input shows that a length of 0 is enough to keep the input from
    // being read.
    Guarded out(0);
    EXPECT_EQ(DES_Encrypt(key.data(), 8, nullptr, 0, out.data()), 0);
    EXPECT_EQ(DES_Decrypt(key.data(), 8, nullptr, 0, out.data()), 0);
    EXPECT_EQ(ic_encrypt(key.data(), nullptr, 0, out.data()), 0);
    EXPECT_EQ(ic_decrypt(key.data(), nullptr, 0, out.data()), 0);
    EXPECT_TRUE(out.guard_intact());
}

// The effective key is eight bytes long: shorter keys are filled up with zeros, longer ones cut
// off, and lengths below 0 count as 0.
TEST(Des, KeyLengthsAndParityBits) {
    const uint8_t plain[8] = {0x4E, 0x6F, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74};
    auto encrypt = [&](const uint8_t* key, int16_t key_len) {
        Block out{};
        DES_Encrypt(key, key_len, plain, 8, out.data());
        return out;
    };
    const uint8_t long_key[12] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC,
                                  0xDF, 0xF1, 0xAA, 0xBB, 0xCC, 0xDD};
    const uint8_t five_padded[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0, 0, 0};
    const uint8_t zero[8] = {};
    EXPECT_EQ(encrypt(long_key, 5), encrypt(five_padded, 8));
    EXPECT_EQ(encrypt(long_key, 12), encrypt(long_key, 8));  // bytes past 8 are not used
    EXPECT_EQ(encrypt(long_key, 0), encrypt(zero, 8));
    EXPECT_EQ(encrypt(long_key, -3), encrypt(zero, 8));  // a negative length counts as 0
    // A null key goes with the lowest 16-bit length, so the length has to be brought up to 0
    // before the key is touched; negating it in 16 bits would give -32768 again.
    EXPECT_EQ(encrypt(nullptr, -32768), encrypt(zero, 8));
    // Guards the comparisons above against passing merely because the key has no influence at all.
    EXPECT_NE(encrypt(long_key, 8), encrypt(zero, 8));

    uint8_t flipped[8];
    for (int i = 0; i < 8; ++i)
        flipped[i] = static_cast<uint8_t>(long_key[i] ^ 0x01);
    EXPECT_EQ(encrypt(flipped, 8), encrypt(long_key, 8));
}

// The same buffer, or buffers overlapping either way, give what separate buffers give.
TEST(Des, InPlaceAndOverlappingBuffers) {
    const Block key = block_of("133457799BBCDFF1");
    // 45 bytes are no multiple of eight, so the overlap cases also include the padded last block.
    std::vector<uint8_t> plain(45);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<uint8_t>(i * 37 + 1);
    std::vector<uint8_t> expected(48);
    ASSERT_EQ(DES_Encrypt(key.data(), 8, plain.data(), 45, expected.data()), 48);

    // With a shift of 3 the first output block lands on input bytes 3 to 10, which the second
    // block still has to read; a simple ascending loop would therefore encrypt its own output.
    // Negative shifts set the same trap for a descending loop, and 0 is the plain in-place case.
    for (long shift : {0L, 3L, 8L, 21L, -5L, -8L, -13L}) {
        SCOPED_TRACE("output shifted by " + std::to_string(shift));
        std::vector<uint8_t> area(200, 0);
        // Leaves room on both sides: the outputs start at index 51 at the lowest (shift -13) and
        // end before index 133 at the highest (shift 21).
        uint8_t* in = area.data() + 64;
        std::copy(plain.begin(), plain.end(), in);
        uint8_t* out = in + shift;
        EXPECT_EQ(DES_Encrypt(key.data(), 8, in, 45, out), 48);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out));
        EXPECT_EQ(DES_Decrypt(key.data(), 8, out, 48, out), 48);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out));
        EXPECT_TRUE(std::all_of(out + 45, out + 48, [](uint8_t b) { return b == 0; }));
    }
}

// Far beyond the 7984 bytes older versions could hold: processed whole, nothing written past m.
TEST(Des, LargeInputRoundTripsWithinItsLength) {
    const Block key = block_of("0E329232EA6D0D73");
    // 100003 bytes are 12500 full blocks and three bytes more, which makes 12501 blocks or 100008
    // bytes of output.
    const size_t n = 100003, m = 100008;
    std::vector<uint8_t> plain(n);
    for (size_t i = 0; i < n; ++i)
        plain[i] = static_cast<uint8_t>(i ^ (i >> 8));
    Guarded cipher(m);
    EXPECT_EQ(DES_Encrypt(key.data(), 8, plain.data(), n, cipher.data()), static_cast<int32_t>(m));
    EXPECT_TRUE(cipher.guard_intact());

    // The last full block and the padded tail, each on its own.
    Block block{};
    // 99992 is 12499 * 8, the start of the last full block. Blocks do not depend on each other, so
    // encrypting this one alone must give the same eight bytes.
    DES_Encrypt(key.data(), 8, plain.data() + 99992, 8, block.data());
    EXPECT_TRUE(std::equal(block.begin(), block.end(), cipher.data() + 99992));
    DES_Encrypt(key.data(), 8, plain.data() + 100000, 3, block.data());
    EXPECT_TRUE(std::equal(block.begin(), block.end(), cipher.data() + 100000));

    Guarded back(m);
    EXPECT_EQ(DES_Decrypt(key.data(), 8, cipher.data(), m, back.data()), static_cast<int32_t>(m));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.data()));
    EXPECT_TRUE(std::all_of(back.data() + n, back.data() + m, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(back.guard_intact());
}

TEST(Des, LengthsBeyondTheResultRangeAreRefused) {
    const Block key = block_of("0E329232EA6D0D73");
    uint8_t data[8] = {};
    Guarded out(0);
    // The result is a signed 32-bit byte count, and the largest multiple of eight it can hold is
    // 0x7FFFFFF8. A length of 0x7FFFFFF9 would round up to 0x80000000 and is the first one
    // refused. The input has just eight bytes and the output none, so the check must come before
    // any data is touched.
    EXPECT_EQ(DES_Encrypt(key.data(), 8, data, 0xFFFFFFFFu, out.data()), IC_ERR_LENGTH);
    EXPECT_EQ(DES_Decrypt(key.data(), 8, data, 0x7FFFFFF9u, out.data()), IC_ERR_LENGTH);
    EXPECT_TRUE(out.guard_intact());
}

TEST(Des, WrappersUseTheLowSixteenBitsOfTheLength) {
    const Block key = block_of("0E329232EA6D0D73");
    const uint8_t plain[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Block expected{};
    DES_Encrypt(key.data(), 8, plain, 5, expected.data());
    Guarded out(8);
    // 0x30005 has 5 in its low 16 bits, so five bytes are encrypted and padded to one block, just
    // as in the reference call.
    EXPECT_EQ(ic_encrypt(key.data(), plain, 0x30005, out.data()), 0);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.data()));
    EXPECT_TRUE(out.guard_intact());

    Guarded none(0);
    // The low 16 bits are 0 here: the call succeeds as for empty input and writes nothing.
    EXPECT_EQ(ic_decrypt(key.data(), plain, 0x10000, none.data()), 0);
    EXPECT_TRUE(none.guard_intact());
}

// Runs four chains one after the other for the reference and then again in four threads. Key
// schedule or work data shared between calls would mix the chains, and the 100 chained rounds
// would carry one such mix-up through to the final result.
TEST(Des, ParallelCallsDoNotDisturbEachOther) {
    std::vector<std::vector<uint8_t>> expected(4), got(4);
    std::vector<uint8_t> plain(4096);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<uint8_t>(i * 7);
    // Each thread chains 100 encryptions with its own key and key length.
    auto run = [&](int t, std::vector<uint8_t>& out) {
        // The first byte differs for each thread (0, 16, 32, 48) in bits that are not parity bits,
        // and the key lengths run from 5 to 8, so no two threads use the same key.
        const uint8_t key[8] = {static_cast<uint8_t>(t * 16), 1, 2, 3, 4, 5, 6, 7};
        // 4096 is a multiple of eight, so no padding is added and the repeated in-place calls stay
        // within the vector.
        out = plain;
        for (int round = 0; round < 100; ++round)
            DES_Encrypt(key, static_cast<int16_t>(t + 5), out.data(),
                        static_cast<uint32_t>(out.size()), out.data());
    };
    for (int t = 0; t < 4; ++t)
        run(t, expected[t]);
    std::vector<std::thread> threads;
    // std::ref is needed because std::thread copies its arguments, and run must fill the element
    // of got itself. The vector already has its four elements, so these references stay valid;
    // plain is shared but just read.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(run, t, std::ref(got[t]));
    // The results may be compared only after every thread has finished writing, and a std::thread
    // destroyed without a join would end the program.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(got, expected);
}

}  // namespace
