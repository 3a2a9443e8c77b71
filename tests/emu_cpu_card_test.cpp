// The emulated microprocessor card without a transport: its ATR and activation, the T=1 blocks it
// takes, its ISO/IEC 7816-4 responder as a chat of APDUs and answers, long responses in parts,
// the PIN, the scripted mode, and the reader's routing of card-command frames to the slots.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cpu_fixture.h"
#include "emu/cards/cpu_card.h"
#include "emu/cards/registry.h"
#include "emu/reader.h"
#include "emu/statuses.h"

namespace {

namespace emu = zkic::emu;
using zkic::testing::Bytes;
using zkic::testing::card_frame;
using zkic::testing::plain_frame;
using zkic::testing::scripted;
using zkic::testing::t1;
using zkic::testing::with_sw;

const Bytes& kAtr = zkic::testing::kCpuAtr;

// Sends APDUs in I-blocks with the host's own alternating sequence bit, and checks each reply
// block (NAD, the card's alternating sequence bit, LEN, LRC) before giving its INF.
class Host {
  public:
    // Both sequence bits start at 0, so a Host has to be made while the card's own bit is at its
    // start, as after a reset. The card is held by reference and must outlive the Host.
    explicit Host(emu::CpuCard& card) : card_(card) {}

    // Wraps the APDU in an I-block with NAD 0 and gives back the response data followed by SW1
    // SW2. The checks are non-fatal, so a bad header byte is reported and the chat goes on.
    Bytes send(const Bytes& apdu) {
        // Bit 0x40 of the PCB is the I-block sequence number: 0x00 for the first block, 0x40 for
        // the second, 0x00 for the third.
        const emu::CardReply reply = card_.block(t1(0x00, next_ ? 0x40 : 0x00, apdu));
        next_ = !next_;
        EXPECT_EQ(reply.status, emu::kStatusOk);
        const Bytes& b = reply.data;
        // NAD, PCB, LEN and LRC make 4 bytes even with an empty INF. With fewer, the indexing and
        // the iterator range below would run outside the reply.
        if (b.size() < 4) {
            ADD_FAILURE() << "reply of " << b.size() << " bytes";
            return {};
        }
        EXPECT_EQ(b[0], 0x00);
        EXPECT_EQ(b[1], card_next_ ? 0x40 : 0x00);
        card_next_ = !card_next_;
        // LEN counts the INF alone, so an answer of 90 00 has LEN 2 and 6 bytes in total.
        EXPECT_EQ(b[2] + 4u, b.size());
        // Building the block again from its NAD, PCB and INF recomputes LEN and LRC, so equality
        // proves the received LRC.
        EXPECT_EQ(t1(b[0], b[1], Bytes(b.begin() + 3, b.end() - 1)), b);
        return Bytes(b.begin() + 3, b.end() - 1);
    }

  private:
    emu::CpuCard& card_;
    bool next_ = false;
    bool card_next_ = false;
};

Bytes text_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

struct Chat {
    Bytes apdu;
    Bytes answer;  // response data, SW1 SW2
};

// Plays the steps in order over one Host, so the selected file, the PIN state and any waiting data
// carry from step to step. A second chat on the same card needs a reset first, because the new
// Host starts its bits at 0 again. A failing step is named by its index and the later ones still
// run.
void run_chat(emu::CpuCard& card, const std::vector<Chat>& chat) {
    Host host(card);
    for (size_t i = 0; i < chat.size(); ++i)
        EXPECT_EQ(host.send(chat[i].apdu), chat[i].answer) << "step " << i;
}

TEST(EmuCpuCard, ResetGivesTheAtrAndActivatesUntilPowerOff) {
    emu::CpuCard card;
    const Bytes select_mf = t1(0x00, 0x00, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00});
    // Before the first reset the refusal comes as a reader status and not as an SW, since no APDU
    // is processed yet.
    EXPECT_EQ(card.block(select_mf).status, emu::kStatusNotReset);
    const emu::CardReply atr = card.reset();
    EXPECT_EQ(atr.status, emu::kStatusOk);
    EXPECT_EQ(atr.data, kAtr);
    EXPECT_TRUE(card.active());
    EXPECT_EQ(card.resets(), 1u);
    // The same block that was refused above is now answered, and with sequence bit 0: the refused
    // try did not advance the card's bit.
    EXPECT_EQ(card.block(select_mf).data, t1(0x00, 0x00, {0x90, 0x00}));
    card.power_off();
    EXPECT_FALSE(card.active());
    EXPECT_EQ(card.block(select_mf).status, emu::kStatusNotReset);

    // No memory-card command reaches it.
    for (uint8_t type : {0x00, 0x79, 0x80})
        EXPECT_EQ(card.command(0x61, Bytes{type, 0, 0, 0, 0, 0, 1}).status,
                  emu::kStatusCardRefused);
    EXPECT_EQ(emu::make_card("cpu")->kind(), "cpu");
}

TEST(EmuCpuCard, AnswersTheIso7816CommandsAsAChat) {
    emu::CpuCard card;
    card.reset();
    const Bytes app_name = {0xF0, 0x5A, 0x4B, 0x49, 0x43, 0x41, 0x50, 0x50};
    // SELECT by DF name: P1 is 04 and Lc 08 covers the eight name bytes appended next.
    Bytes select_app = {0x00, 0xA4, 0x04, 0x00, 0x08};
    select_app.insert(select_app.end(), app_name.begin(), app_name.end());
    // The trailing 00 is Le. With it the card returns the file control parameters, and without it
    // just the status, so both forms are kept for the chat.
    Bytes select_app_fcp = select_app;
    select_app_fcp.push_back(0x00);
    // Length 0x11 is 17: three bytes of tag 82, four of tag 83 with file identifier 1000, and tag
    // 84 with its length and the 8-byte name.
    Bytes app_fcp = {0x62, 0x11, 0x82, 0x01, 0x38, 0x83, 0x02, 0x10, 0x00, 0x84, 0x08};
    app_fcp.insert(app_fcp.end(), app_name.begin(), app_name.end());
    Bytes app_text = text_of("ZKIC");

    // The steps depend on their order, since each SELECT sets the file that later reads use. EF
    // 0001 holds 64 bytes, each equal to its offset, so a read at 0x3C finds 4 bytes: Le 08 gets
    // 6C 04 and Le 00 takes what is left. A two-byte write at 0x3F would end at 65 and is refused,
    // while one at 0x3E just fits. The parameters of EF 0001 take 2 + 11 = 13 bytes, hence 6C 0D
    // for a wrong Le.
    run_chat(
        card,
        {
            {{0x00}, {0x67, 0x00}},                                      // not an APDU
            {{0x00, 0xB0, 0x00, 0x00, 0x10}, {0x69, 0x86}},              // no current EF
            {{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x01}, {0x90, 0x00}},  // EF 0001
            {{0x00, 0xB0, 0x00, 0x00, 0x04}, {0x00, 0x01, 0x02, 0x03, 0x90, 0x00}},
            {{0x00, 0xB0, 0x00, 0x3C, 0x08}, {0x6C, 0x04}},  // 4 bytes left at 60
            {{0x00, 0xB0, 0x00, 0x3C, 0x00}, {0x3C, 0x3D, 0x3E, 0x3F, 0x90, 0x00}},
            {{0x00, 0xB0, 0x00, 0x40, 0x01}, {0x6B, 0x00}},              // at the end
            {{0x00, 0xB0, 0x81, 0x00, 0x01}, {0x6A, 0x81}},              // short file identifier
            {{0x00, 0xB0, 0x00, 0x00}, {0x67, 0x00}},                    // no Le
            {{0x00, 0xD6, 0x00, 0x3F, 0x02, 0xAA, 0xBB}, {0x67, 0x00}},  // past the end
            {{0x00, 0xD6, 0x00, 0x3E, 0x02, 0xAA, 0xBB}, {0x90, 0x00}},
            {{0x00, 0xB0, 0x00, 0x3D, 0x00}, {0x3D, 0xAA, 0xBB, 0x90, 0x00}},
            // SELECT with its file control parameters: Le 00, the exact Le, a wrong one, none.
            {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00},
             {0x62, 0x0B, 0x80, 0x02, 0x00, 0x40, 0x82, 0x01, 0x01, 0x83, 0x02, 0x00, 0x01, 0x90,
              0x00}},
            {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x01, 0x05}, {0x6C, 0x0D}},
            {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x01}, {0x90, 0x00}},
            {{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01}, {0x6A, 0x82}},  // EF 0101 is in the DF
            {{0x00, 0xA4, 0x04, 0x0C, 0x03, 0xF0, 0x5A, 0x4B}, {0x6A, 0x82}},  // a part of the name
            {{0x00, 0xA4, 0x02, 0x00, 0x02, 0x00, 0x01}, {0x6A, 0x86}},
            {select_app_fcp, with_sw(app_fcp, 0x90, 0x00)},
            {{0x00, 0xB0, 0x00, 0x00, 0x01}, {0x69, 0x86}},  // a DF leaves no EF
            {{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01}, {0x90, 0x00}},
            {{0x00, 0xB0, 0x00, 0x00, 0x04}, with_sw(app_text, 0x90, 0x00)},
            {{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}, {0x90, 0x00}},
            {select_app, {0x90, 0x00}},
            // Class, instruction, parameters.
            {{0x80, 0xB0, 0x00, 0x00, 0x01}, {0x6E, 0x00}},
            {{0x00, 0xCA, 0x00, 0x00, 0x00}, {0x6D, 0x00}},
            {{0x00, 0x84, 0x00, 0x00, 0x00}, {0x6C, 0x08}},
            {{0x00, 0x84, 0x00, 0x01, 0x08}, {0x6A, 0x86}},
            {{0x00, 0xC0, 0x00, 0x00, 0x10}, {0x69, 0x85}},  // nothing pending
            {{0x00, 0x20, 0x00, 0x02, 0x04, 0x31, 0x32, 0x33, 0x34}, {0x6A, 0x88}},
        });

    // GET CHALLENGE: Le 8 or 4 fresh bytes each time.
    card.reset();
    // The chat above used up its own Host. The reset brings the card's sequence bit back to 0 to
    // match this new one.
    Host host(card);
    const Bytes first = host.send({0x00, 0x84, 0x00, 0x00, 0x08});
    const Bytes second = host.send({0x00, 0x84, 0x00, 0x00, 0x04});
    // Eight challenge bytes and two status bytes make 10, four and two make 6. These are fatal
    // checks because the ranges below need at least that many bytes.
    ASSERT_EQ(first.size(), 10u);
    ASSERT_EQ(second.size(), 6u);
    EXPECT_EQ(Bytes(first.end() - 2, first.end()), (Bytes{0x90, 0x00}));
    // Compares the four leading bytes that both answers have, as their lengths differ. For truly
    // random bytes a chance match is about one in 2^32.
    EXPECT_NE(Bytes(first.begin(), first.begin() + 4), Bytes(second.begin(), second.begin() + 4));
}

TEST(EmuCpuCard, ThePinHasThreeAttemptsAndGuardsEf0002) {
    emu::CpuCard card;
    card.reset();
    const Bytes verify_right = zkic::testing::verify_apdu(zkic::testing::kCpuPin);
    const Bytes verify_wrong = zkic::testing::verify_apdu(zkic::testing::kWrongCpuPin);
    const Bytes verify_none = {0x00, 0x20, 0x00, 0x01};
    const Bytes update = {0x00, 0xD6, 0x00, 0x00, 0x01, 0x77};
    run_chat(card,
             {
                 {{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x02}, {0x90, 0x00}},
                 {update, {0x69, 0x82}},
                 {verify_none, {0x63, 0xC3}},
                 {verify_wrong, {0x63, 0xC2}},
                 {verify_wrong, {0x63, 0xC1}},
                 {verify_right, {0x90, 0x00}},  // and the attempts are back
                 {verify_none, {0x90, 0x00}},
                 {update, {0x90, 0x00}},
                 {{0x00, 0xB0, 0x00, 0x00, 0x01}, {0x77, 0x90, 0x00}},
                 {verify_wrong, {0x63, 0xC2}},  // a wrong PIN withdraws the verification
                 {update, {0x69, 0x82}},
                 {{0x00, 0x20, 0x00, 0x01, 0x02, 0x31, 0x32}, {0x67, 0x00}},  // no attempt used
                 {verify_none, {0x63, 0xC2}},
             });
    // A reset drops the verification; three wrong PINs block it for good.
    card.reset();
    run_chat(card, {
                       {verify_right, {0x90, 0x00}},
                       {verify_wrong, {0x63, 0xC2}},
                       {verify_wrong, {0x63, 0xC1}},
                       {verify_wrong, {0x69, 0x83}},
                       {verify_right, {0x69, 0x83}},
                       {verify_none, {0x69, 0x83}},
                   });
    const Bytes image = card.save_image();
    ASSERT_EQ(image.size(), 301u);
    EXPECT_EQ(image[300], 0x00);
    EXPECT_EQ(Bytes(image.begin() + 296, image.begin() + 300),
              zkic::testing::bytes_of(zkic::testing::kCpuPin));
    EXPECT_EQ(image[0], 0x00);
    EXPECT_EQ(image[64], 0x77);  // EF 0002 as written

    // Images: the card's own reloads, a counter no chip holds is refused.
    emu::CpuCard loaded;
    ASSERT_TRUE(loaded.load_image(image));
    EXPECT_EQ(loaded.save_image(), image);
    Bytes odd = image;
    odd[300] = 0x08;
    EXPECT_FALSE(loaded.load_image(odd));
    EXPECT_FALSE(loaded.load_image(Bytes(300, 0)));
}

TEST(EmuCpuCard, LongResponsesGoOutInPartsWithSixtyOne) {
    emu::CpuCard card;
    card.reset();
    // The limit counts response data without SW1 SW2, so a full part is 16 bytes plus the status.
    card.set_block_data_limit(16);
    // The three parts are bytes 0 to 47 of EF 0001, whose values equal their offsets, so a part
    // sent twice or out of order would show.
    Bytes part1, part2, part3;
    for (uint8_t i = 0; i < 16; ++i) {
        part1.push_back(i);
        part2.push_back(static_cast<uint8_t>(16 + i));
        part3.push_back(static_cast<uint8_t>(32 + i));
    }
    // Reading 0x30 = 48 bytes sends 16 and announces 61 20 for the other 32. Asking for 0x40 gets
    // 6C 20 and leaves the 32 waiting, so the next two GET RESPONSEs still collect them, with 61
    // 10 and then 90 00.
    run_chat(card, {
                       {{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x01}, {0x90, 0x00}},
                       {{0x00, 0xB0, 0x00, 0x00, 0x30}, with_sw(part1, 0x61, 0x20)},
                       {{0x00, 0xC0, 0x00, 0x00, 0x40}, {0x6C, 0x20}},  // more than is waiting
                       {{0x00, 0xC0, 0x00, 0x00, 0x10}, with_sw(part2, 0x61, 0x10)},
                       {{0x00, 0xC0, 0x00, 0x00, 0x10}, with_sw(part3, 0x90, 0x00)},
                       {{0x00, 0xC0, 0x00, 0x00, 0x10}, {0x69, 0x85}},
                       // Any other command drops what is waiting.
                       {{0x00, 0xB0, 0x00, 0x00, 0x30}, with_sw(part1, 0x61, 0x20)},
                       {{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x01}, {0x90, 0x00}},
                       {{0x00, 0xC0, 0x00, 0x00, 0x20}, {0x69, 0x85}},
                   });

    // EF 0002 with Le 00: its 200 bytes, 16 now and 61 B8 for the 184 waiting.
    card.reset();
    // The limit of 16 set earlier still holds after the reset. The reset itself is needed because
    // the nine steps before left the sequence bits at 1.
    run_chat(card, {
                       {{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x02}, {0x90, 0x00}},
                       {{0x00, 0xB0, 0x00, 0x00, 0x00}, with_sw(Bytes(16, 0x00), 0x61, 0xB8)},
                   });
}

// The blocks a card takes and what it answers, in order: each step builds on the one before.
// (The card answered a chained I-block with an R-block 0x82 and every R-block with its last block
// once, and ran an I-block whose sequence bit was the last one's again: those steps changed.)
TEST(EmuCpuCard, TakesT1BlocksAsACardDoes) {
    emu::CpuCard card;
    card.set_ifsc(32);
    Bytes atr = kAtr;
    atr[5] = 32;  // TA3
    atr.back() ^= 0xFE ^ 32;
    EXPECT_EQ(card.reset().data, atr);
    const Bytes select_mf = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    Bytes wrong_lrc = t1(0x12, 0x40, select_mf);
    wrong_lrc.back() ^= 0x01;
    Bytes wrong_len = t1(0x12, 0x40, select_mf);
    wrong_len[2] = 0x06;
    const Bytes ok = t1(0x21, 0x00, {0x90, 0x00});
    const struct {
        const char* name;
        Bytes block;
        Bytes reply;
        unsigned commands_run;
    } steps[] = {
        // The NAD of an answer swaps the two addresses.
        {"an I-block", t1(0x12, 0x00, select_mf), ok, 1},
        {"an R-block naming the card's I-block", t1(0x12, 0x80, {}), ok, 1},
        {"the same I-block again: not run again", t1(0x12, 0x00, select_mf), ok, 1},
        // R-blocks name the host's next I-block: N(S) 1 now.
        {"a wrong LRC", wrong_lrc, t1(0x21, 0x91, {}), 1},
        {"LEN disagreeing", wrong_len, t1(0x21, 0x91, {}), 1},
        {"three bytes", {0x00, 0x00, 0x00}, t1(0x00, 0x91, {}), 1},
        {"an IFS request", t1(0x00, 0xC1, {0xFE}), t1(0x00, 0xE1, {0xFE}), 1},
        {"an S-block response from the host", t1(0x00, 0xE1, {0xFE}), t1(0x00, 0x92, {}), 1},
        {"an R-block naming an I-block the card has not sent", t1(0x00, 0x90, {}),
         t1(0x00, 0x92, {}), 1},
        {"an INF longer than the IFSC", t1(0x00, 0x40, Bytes(33, 0x00)), t1(0x00, 0x92, {}), 1},
        {"the answer to the host's last I-block, whatever came between", t1(0x12, 0x00, select_mf),
         ok, 1},
        // The sequence bits alternate; a resynchronisation starts both again.
        {"the next I-block", t1(0x00, 0x40, select_mf), t1(0x00, 0x40, {0x90, 0x00}), 2},
        {"and the one after", t1(0x00, 0x00, select_mf), t1(0x00, 0x00, {0x90, 0x00}), 3},
        {"RESYNCH", t1(0x00, 0xC0, {}), t1(0x00, 0xE0, {}), 3},
        {"N(S) 0 after it", t1(0x00, 0x00, select_mf), t1(0x00, 0x00, {0x90, 0x00}), 4},
        {"an S-block of an unknown kind", t1(0x00, 0xC5, {}), t1(0x00, 0x92, {}), 4},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(card.block(s.block).data, s.reply) << s.name;
        EXPECT_EQ(card.commands_run(), s.commands_run) << s.name;
    }
}

// A wrong PIN whose answer the host did not get: the host asks again with the same I-block (or
// an R-block), and the card answers once more without trying the PIN a second time.
TEST(EmuCpuCard, ARepeatedIBlockNeverRunsTwice) {
    emu::CpuCard card;
    card.reset();
    const Bytes verify_wrong = t1(0x00, 0x00, {0x00, 0x20, 0x00, 0x01, 0x04, '1', '2', '3', '5'});
    const Bytes answer = t1(0x00, 0x00, {0x63, 0xC2});
    EXPECT_EQ(card.block(verify_wrong).data, answer);
    EXPECT_EQ(card.block(verify_wrong).data, answer);
    EXPECT_EQ(card.block(t1(0x00, 0x80, {})).data, answer);  // R-block naming it
    EXPECT_EQ(card.block(verify_wrong).data, answer);
    EXPECT_EQ(card.save_image()[300], 0x06);  // two attempts left
    // The next I-block is a new command.
    EXPECT_EQ(card.block(t1(0x00, 0x40, {0x00, 0x20, 0x00, 0x01})).data,
              t1(0x00, 0x40, {0x63, 0xC2}));
}

// Chained commands by the IFSC, chained responses by the IFSD and the send limit, and the
// S-blocks, as a chat of blocks.
TEST(EmuCpuCard, ChainsBothWaysAndAnswersSupervisoryBlocks) {
    emu::CpuCard card;
    card.set_ifsc(5);
    card.reset();
    card.set_block_data_limit(40);
    card.set_send_block_limit(16);
    Bytes ef0001(40);
    for (size_t i = 0; i < ef0001.size(); ++i)
        ef0001[i] = static_cast<uint8_t>(i);
    const Bytes part1(ef0001.begin(), ef0001.begin() + 16);
    const Bytes part2(ef0001.begin() + 16, ef0001.begin() + 32);
    const Bytes part3 = with_sw(Bytes(ef0001.begin() + 32, ef0001.end()), 0x90, 0x00);
    const struct {
        const char* name;
        Bytes block;
        Bytes reply;
    } steps[] = {
        // SELECT EF 0001 in parts of at most 5 bytes, each acknowledged.
        {"a first part", t1(0x00, 0x20, {0x00, 0xA4, 0x00, 0x0C, 0x02}), t1(0x00, 0x90, {})},
        {"its acknowledgement lost", t1(0x00, 0x80, {}), t1(0x00, 0x90, {})},
        {"the last part", t1(0x00, 0x40, {0x00, 0x01}), t1(0x00, 0x00, {0x90, 0x00})},
        // READ BINARY of 40 bytes: 42 bytes of response in parts of 16.
        {"a read", t1(0x00, 0x00, {0x00, 0xB0, 0x00, 0x00, 0x28}), t1(0x00, 0x60, part1)},
        {"the next part", t1(0x00, 0x80, {}), t1(0x00, 0x20, part2)},
        {"that part again", t1(0x00, 0x80, {}), t1(0x00, 0x20, part2)},
        {"the last part of it", t1(0x00, 0x90, {}), t1(0x00, 0x40, part3)},
        // IFS, then ABORT in the middle of a chained command.
        {"an IFS request", t1(0x00, 0xC1, {0x08}), t1(0x00, 0xE1, {0x08})},
        {"a first part again", t1(0x00, 0x60, {0x00, 0xA4, 0x00, 0x0C, 0x02}), t1(0x00, 0x80, {})},
        {"ABORT", t1(0x00, 0xC2, {}), t1(0x00, 0xE2, {})},
        {"a new command", t1(0x00, 0x00, {0x00, 0xB0, 0x00, 0x00, 0x04}),
         t1(0x00, 0x00, with_sw({0, 1, 2, 3}, 0x90, 0x00))},
        // RESYNCH in the middle of a chained response: both numberings start again, IFSD 32.
        {"a read again", t1(0x00, 0x40, {0x00, 0xB0, 0x00, 0x00, 0x28}),
         t1(0x00, 0x60, {0, 1, 2, 3, 4, 5, 6, 7})},
        {"RESYNCH", t1(0x00, 0xC0, {}), t1(0x00, 0xE0, {})},
        {"an R-block after it: the last block again", t1(0x00, 0x90, {}), t1(0x00, 0xE0, {})},
        {"a read after it", t1(0x00, 0x00, {0x00, 0xB0, 0x00, 0x00, 0x28}), t1(0x00, 0x20, part1)},
    };
    for (const auto& s : steps)
        EXPECT_EQ(card.block(s.block).data, s.reply) << s.name;
    EXPECT_EQ(card.ifsd(), 32);
    EXPECT_EQ(card.commands_run(), 5u);
}

// A slow command: the card works 1 s, asks for 2 s more with S(WTX request), then for what is
// left; every reply names the time it waits for (the reader holds the reply back that long).
TEST(EmuCpuCard, ASlowCommandAsksForWaitingTimeWhileItWorks) {
    emu::CpuCard card;
    card.reset();
    card.set_slow(3500);
    const Bytes select = t1(0x00, 0x00, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00});
    const Bytes ask_two = t1(0x00, 0xC3, {0x02});
    emu::CardReply r = card.block(select);
    EXPECT_EQ(r.data, ask_two);
    EXPECT_EQ(r.delay, std::chrono::milliseconds(1000));
    EXPECT_EQ(card.commands_run(), 1u);  // it ran when it came; only its answer waits
    // At work, any other block gets the request again; the host's response lets it go on.
    EXPECT_EQ(card.block(select).data, ask_two);
    EXPECT_EQ(card.block(t1(0x00, 0x80, {})).data, ask_two);
    r = card.block(t1(0x00, 0xE3, {0x02}));
    EXPECT_EQ(r.data, t1(0x00, 0xC3, {0x01}));
    EXPECT_EQ(r.delay, std::chrono::milliseconds(2000));
    r = card.block(t1(0x00, 0xE3, {0x01}));
    EXPECT_EQ(r.data, t1(0x00, 0x00, {0x90, 0x00}));
    EXPECT_EQ(r.delay, std::chrono::milliseconds(500));
    EXPECT_EQ(card.wtx_requests(), 2u);
    EXPECT_EQ(card.commands_run(), 1u);

    // RESYNCH ends the work; a command of at most 1 s needs no extension.
    card.block(t1(0x00, 0x40, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}));
    EXPECT_EQ(card.block(t1(0x00, 0xC0, {})).data, t1(0x00, 0xE0, {}));
    card.set_slow(700);
    r = card.block(select);
    EXPECT_EQ(r.data, t1(0x00, 0x00, {0x90, 0x00}));
    EXPECT_EQ(r.delay, std::chrono::milliseconds(700));
}

TEST(EmuCpuCard, ScriptedModeGivesTheListedRepliesInOrder) {
    emu::CpuCard card;  // not reset: a script answers all the same
    const Bytes any = t1(0x00, 0x00, {0x00, 0xB0, 0x00, 0x00, 0x00});
    card.set_script({scripted({0x01, 0x02}), scripted({}, 0x42)});
    EXPECT_EQ(card.script_left(), 2u);
    EXPECT_EQ(card.block(any).data, (Bytes{0x01, 0x02}));
    // A scripted entry carries its own status, so a script can stage a reader-level refusal as
    // well as raw reply bytes, which need not form a valid T=1 block.
    const emu::CardReply refused = card.block(any);
    EXPECT_EQ(refused.status, 0x42);
    EXPECT_EQ(card.script_left(), 0u);
    // Used up: the responder answers again.
    EXPECT_EQ(card.block(any).status, emu::kStatusNotReset);

    // With the second argument true the last entry stays in place: 0A is given once, then 0B on
    // each call, and script_left stops at 1.
    card.set_script({scripted({0x0A}), scripted({0x0B})}, true);
    EXPECT_EQ(card.block(any).data, (Bytes{0x0A}));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(card.block(any).data, (Bytes{0x0B}));
    EXPECT_EQ(card.script_left(), 1u);
    // An empty script ends the repetition and hands the blocks back to the responder, which
    // refuses as the card was not reset.
    card.set_script({});
    EXPECT_EQ(card.block(any).status, emu::kStatusNotReset);
}

// ---------------------------------------------------------------------------------------------
// The reader's contact units

struct Reply {
    // Stays 0xFF when ask gets no usable answer, so a comparison with an expected status such as 0
    // fails.
    uint8_t status = 0xFF;
    Bytes data;
};

// Feeds the bytes through a fresh parser, so nothing is left over from an earlier request, and
// hands the one resulting frame to the reader. In the answer the status is at index 1, the data
// starts at index 4 and the last byte is dropped, which is why fewer than 5 bytes count as no
// answer.
Reply ask(emu::Reader& reader, const Bytes& bytes) {
    emu::FrameParser parser;
    std::vector<emu::RequestFrame> frames;
    parser.feed(bytes, frames, std::chrono::steady_clock::now());
    EXPECT_EQ(frames.size(), 1u);
    if (frames.empty()) return {};
    const auto frame = reader.handle(frames[0]);
    if (!frame || frame->size() < 5) return {};
    return {(*frame)[1], Bytes(frame->begin() + 4, frame->end() - 1)};
}

TEST(EmuReaderContacts, CardCommandFramesReachTheCardOfTheirSlot) {
    emu::Reader reader;
    reader.insert_card(std::make_unique<emu::CpuCard>());
    reader.insert_sam(3, std::make_unique<emu::CpuCard>());
    const Bytes select = t1(0x00, 0x00, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00});

    // Command 0x20 resets the card in a slot and 0x21 passes it a block. The low digit of the slot
    // code picks the slot: 0x23 is SAM slot 3 and 0x20 the user card.
    Reply r = ask(reader, card_frame(0x20, 0x23, {}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, kAtr);
    EXPECT_TRUE(reader.sam_powered(3));
    EXPECT_FALSE(reader.card_powered());
    // Looks at the cards themselves as well as the reader's power flags, to prove that the reset
    // reached slot 3 and left the user card alone.
    EXPECT_TRUE(dynamic_cast<emu::CpuCard*>(reader.sam(3))->active());
    EXPECT_FALSE(dynamic_cast<emu::CpuCard*>(reader.card())->active());
    EXPECT_EQ(ask(reader, card_frame(0x21, 0x23, select)).data, t1(0x00, 0x00, {0x90, 0x00}));
    EXPECT_EQ(ask(reader, card_frame(0x21, 0x20, select)).status, emu::kStatusNotReset);

    // Slot 4 is a valid but empty SAM slot, so a reset there finds no card, whereas code 0x26 is
    // outside the range and malformed. For the rate command even slot 4 is malformed, in line with
    // card_rate_code(4) throwing below.
    const struct {
        const char* name;
        Bytes frame;
        uint8_t status;
    } refusals[] = {
        {"an empty SAM slot", card_frame(0x20, 0x24, {}), emu::kStatusNoCard},
        {"slot code 0x26", card_frame(0x20, 0x26, {}), emu::kStatusMalformed},
        {"no slot code", {0xAA, 0x21, 0x80, 0x00, 0xAA ^ 0x21 ^ 0x80}, emu::kStatusMalformed},
        {"a rate for slot 4", plain_frame(0x22, {0x24, 0, 0, 0, 0, 0x05}), emu::kStatusMalformed},
        {"a rate without its code", plain_frame(0x22, {0x20, 0, 0, 0, 0}), emu::kStatusMalformed},
        {"another card-command frame", card_frame(0x24, 0x20, {}), emu::kStatusUnknownCommand},
    };
    for (const auto& c : refusals)
        EXPECT_EQ(ask(reader, c.frame).status, c.status) << c.name;

    // The contact power goes off for every slot at once, and the cards with it.
    ask(reader, card_frame(0x20, 0x20, {}));
    EXPECT_TRUE(reader.card_powered());
    EXPECT_EQ(ask(reader, emu::testing::reader_request(0xB3, 0)).status, 0);
    EXPECT_FALSE(reader.card_powered());
    EXPECT_FALSE(reader.sam_powered(3));
    EXPECT_EQ(ask(reader, card_frame(0x21, 0x23, select)).status, emu::kStatusNotReset);
    // Switching the contact power on again sets the slot's flag but does not activate the card. It
    // needs a new reset before it takes blocks, so the next request is still refused.
    EXPECT_EQ(ask(reader, emu::testing::reader_request(0xB2, 0)).status, 0);
    EXPECT_TRUE(reader.sam_powered(3));
    EXPECT_EQ(ask(reader, card_frame(0x21, 0x23, select)).status, emu::kStatusNotReset);

    // A memory card in the user slot takes no card-command frame.
    reader.insert_card(emu::make_card("sle4442"));
    // This insertion replaced the CPU card in the user slot, so the reset that worked there before
    // is now unsupported.
    EXPECT_EQ(ask(reader, card_frame(0x20, 0x20, {})).status, emu::kStatusUnsupported);

    // Slot 0 is the user slot and does not count as a SAM slot, and 6 lies past the last one. Both
    // throw instead of returning null, which is kept for a valid slot that is empty.
    EXPECT_THROW(reader.insert_sam(0, std::make_unique<emu::CpuCard>()), std::out_of_range);
    EXPECT_THROW(reader.sam(6), std::out_of_range);
    EXPECT_THROW(reader.card_rate_code(4), std::out_of_range);
    // Removing hands the card to the caller. The slot was powered by the request above, so the
    // last check shows that removal clears its power flag too.
    auto taken = reader.remove_sam(3);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(reader.sam(3), nullptr);
    EXPECT_FALSE(reader.sam_powered(3));
}

}  // namespace
