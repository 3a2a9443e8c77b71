// The APDU layer's T=1 protocol as pure units: the IFSC of an ATR, one command's exchange of
// blocks (chats of the block the library sends and what comes back), and the 61xx / 6Cxx chain of
// commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu/apdu_chain.h"
#include "cpu/t1_link.h"
#include "cpu_fixture.h"
#include "zkic.h"

namespace {

namespace t1link = zkic::cpu::t1;
using zkic::testing::Bytes;
using zkic::testing::t1;
using zkic::testing::with_sw;

// ---------------------------------------------------------------------------------------------
// The IFSC of an ATR

TEST(T1Link, TheIfscIsTheFirstTaForT1FromTheThirdGroupOn) {
    const struct {
        const char* name;
        Bytes atr;
        uint8_t ifsc;
    } cases[] = {
        {"the emulated card's", zkic::testing::kCpuAtr, 254},
        {"TD1 and TD2 for T=1, TA2 (the specific mode) and TA3",
         {0x3B, 0x90, 0x11, 0x91, 0x01, 0x31, 0x40, 0x45},
         64},
        {"only TA2 after a TD1 for T=1", {0x3B, 0x90, 0x11, 0x11, 0x20}, 32},
        {"the first group for T=1 has no TA", {0x3B, 0x80, 0x80, 0x21, 0x45, 0x11, 0x40}, 32},
        {"T=15 first, then T=1", {0x3B, 0x80, 0x80, 0x9F, 0x81, 0x11, 0x80}, 128},
        {"the reserved 0xFF", {0x3B, 0x80, 0x80, 0x11, 0xFF}, 32},
        {"the reserved 0x00", {0x3B, 0x80, 0x80, 0x11, 0x00}, 32},
        {"cut before TA3", {0x3B, 0x80, 0x80, 0x11}, 32},
        {"T=0 only", {0x3B, 0x02, 0x14, 0x50}, 32},
        {"one byte", {0x3B}, 32},
        {"nothing", {}, 32},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t1link::ifsc_of_atr(c.atr), c.ifsc) << c.name;
}

// ---------------------------------------------------------------------------------------------
// One command's exchange

// What comes back for a block the library sent.
struct Reply {
    enum class Kind { Block, Failure, ReaderStatus, ResetAtr, ResetFailure } kind;
    Bytes block;
    int16_t code = 0;
};
Reply block(Bytes b) {
    return {Reply::Kind::Block, std::move(b)};
}
Reply failure(int16_t code) {
    return {Reply::Kind::Failure, {}, code};
}
Reply reader_status(uint8_t s) {
    return {Reply::Kind::ReaderStatus, {}, static_cast<int16_t>(-s)};
}
Reply reset_gives(Bytes atr) {
    return {Reply::Kind::ResetAtr, std::move(atr)};
}

// The library sends `sent` (empty: it asks for a reset), waiting `waits` base waits, and gets
// `reply`.
struct Step {
    Bytes sent;
    Reply reply;
    int waits = 1;
};

// I-, R- and S-blocks as the library sends them (NAD 00) and as the card answers (NAD 00).
Bytes i_block(int ns, const Bytes& inf, bool more = false) {
    return t1(0x00, static_cast<uint8_t>((ns ? 0x40 : 0x00) | (more ? 0x20 : 0x00)), inf);
}
Bytes r_block(int nr, uint8_t error = 0) {
    return t1(0x00, static_cast<uint8_t>(0x80 | (nr ? 0x10 : 0x00) | error), {});
}
Bytes s_block(uint8_t pcb, const Bytes& inf = {}) {
    return t1(0x00, pcb, inf);
}
const Bytes kIfsRequest = s_block(0xC1, {0xFE});
const Bytes kIfsResponse = s_block(0xE1, {0xFE});
const Bytes kResynchRequest = s_block(0xC0);
const Bytes kResynchResponse = s_block(0xE0);

t1link::LinkState in_step(uint8_t ns = 0, uint8_t nr = 0, uint8_t ifsc = 254) {
    t1link::LinkState s;
    s.synced = true;
    s.ifs_done = true;
    s.ns = ns;
    s.nr = nr;
    s.ifsc = s.atr_ifsc = ifsc;
    return s;
}

struct Outcome {
    int16_t result = 1;
    Bytes response;
    bool command_sent = false;
};

// Runs the exchange through `steps`; every block the library sends must be the next step's.
Outcome run_chat(t1link::LinkState& link, const Bytes& command, const std::vector<Step>& steps,
                 size_t capacity = ZKIC_RESPONSE_MAX) {
    Bytes storage(capacity);
    t1link::Exchange exchange(link, command, storage);
    size_t at = 0;
    for (;;) {
        const auto step = exchange.next();
        if (step.action == t1link::Exchange::Action::Done) break;
        if (at == steps.size()) {
            ADD_FAILURE() << "the library sends more than the chat has, at step " << at;
            return {};
        }
        const Step& s = steps[at++];
        if (step.action == t1link::Exchange::Action::Reset) {
            EXPECT_TRUE(s.sent.empty()) << "a reset at step " << at - 1;
        } else {
            EXPECT_EQ(Bytes(step.block.begin(), step.block.end()), s.sent) << "step " << at - 1;
            EXPECT_EQ(step.waits, s.waits) << "step " << at - 1;
        }
        switch (s.reply.kind) {
            case Reply::Kind::Block:
                exchange.take_block(s.reply.block);
                break;
            case Reply::Kind::Failure:
                exchange.take_failure(s.reply.code);
                break;
            case Reply::Kind::ReaderStatus:
                exchange.take_reader_status(s.reply.code);
                break;
            case Reply::Kind::ResetAtr:
                exchange.take_reset(0, s.reply.block);
                break;
            case Reply::Kind::ResetFailure:
                exchange.take_reset(s.reply.code, {});
                break;
        }
    }
    EXPECT_EQ(at, steps.size()) << "the chat has steps the library never took";
    return {exchange.result(), Bytes(storage.begin(), storage.begin() + exchange.response_size()),
            exchange.command_sent()};
}

const Bytes kSelect = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
const Bytes kOk = {0x90, 0x00};

TEST(T1Link, AFreshLinkAsksForIfsdFirstAndAnUnknownOneResynchronises) {
    t1link::LinkState fresh = t1link::state_after_reset(zkic::testing::kCpuAtr);
    EXPECT_EQ(fresh.ifsc, 254);
    Outcome o = run_chat(
        fresh, kSelect,
        {{kIfsRequest, block(kIfsResponse)}, {i_block(0, kSelect), block(i_block(0, kOk))}});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.response, kOk);
    EXPECT_TRUE(fresh.ifs_done);
    EXPECT_EQ(fresh.ns, 1);
    EXPECT_EQ(fresh.nr, 1);

    // Unknown: RESYNCH, then IFS, then the command; the IFSC is 32 (no ATR seen).
    t1link::LinkState unknown;
    const Bytes forty(40, 0x11);
    o = run_chat(unknown, forty,
                 {{kResynchRequest, block(kResynchResponse)},
                  {kIfsRequest, block(kIfsResponse)},
                  {i_block(0, Bytes(40 - 8, 0x11), true), block(r_block(1))},
                  {i_block(1, Bytes(8, 0x11)), block(i_block(0, kOk))}});
    EXPECT_EQ(o.result, 0);
    EXPECT_TRUE(unknown.synced);
    EXPECT_EQ(unknown.ns, 0);  // two I-blocks
    EXPECT_EQ(unknown.nr, 1);

    // A card that takes no S(IFS) answers it with an R-block: it keeps IFSD 32.
    t1link::LinkState no_ifs = t1link::state_after_reset(zkic::testing::kCpuAtr);
    o = run_chat(
        no_ifs, kSelect,
        {{kIfsRequest, block(r_block(0, 0x02))}, {i_block(0, kSelect), block(i_block(0, kOk))}});
    EXPECT_EQ(o.result, 0);
    EXPECT_TRUE(no_ifs.ifs_done);
}

TEST(T1Link, ChainsTheCommandByTheIfscAndTakesAChainedResponse) {
    // IFSC 4: 10 bytes in 4 + 4 + 2, each part acknowledged by an R-block naming the next N(S).
    t1link::LinkState link = in_step(0, 0, 4);
    const Bytes command = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Outcome o = run_chat(link, command,
                         {{i_block(0, {1, 2, 3, 4}, true), block(r_block(1))},
                          {i_block(1, {5, 6, 7, 8}, true), block(r_block(0))},
                          // The card asks for the last part again: it did not take it.
                          {i_block(0, {9, 10}), block(r_block(0, 0x01))},
                          {i_block(0, {9, 10}), block(i_block(0, {0xAA, 0xBB}, true))},
                          // A chained response: the library asks for each next part.
                          {r_block(1), block(i_block(1, {0xCC}, true))},
                          {r_block(0), block(i_block(0, kOk))}});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.response, (Bytes{0xAA, 0xBB, 0xCC, 0x90, 0x00}));
    EXPECT_EQ(link.ns, 1);
    EXPECT_EQ(link.nr, 1);

    // The frame takes at most 246 INF bytes, whatever the IFSC says.
    link = in_step();
    o = run_chat(link, Bytes(261, 0x22),
                 {{i_block(0, Bytes(246, 0x22), true), block(r_block(1))},
                  {i_block(1, Bytes(15, 0x22)), block(i_block(0, kOk))}});
    EXPECT_EQ(o.result, 0);

    // A lost acknowledgement: the library asks with an R-block, the card sends it again.
    link = in_step(0, 0, 4);
    o = run_chat(link, {1, 2, 3, 4, 5},
                 {{i_block(0, {1, 2, 3, 4}, true), failure(IC_ERR_TIMEOUT)},
                  {r_block(0, 0x02), block(r_block(1))},
                  {i_block(1, {5}), block(i_block(0, kOk))}});
    EXPECT_EQ(o.result, 0);
}

TEST(T1Link, ALostOrGarbledAnswerIsAskedForAndTheCommandNeverSentAgain) {
    const struct {
        const char* name;
        Reply first;
        Bytes ask;  // what the library sends then
    } cases[] = {
        {"no reply", failure(IC_ERR_TIMEOUT), r_block(0, 0x02)},
        {"a wrong BCC", failure(IC_ERR_BCC), r_block(0, 0x01)},
        {"a wrong start byte", failure(IC_ERR_FRAME), r_block(0, 0x02)},
        {"a reply too long for a block", failure(IC_ERR_LENGTH), r_block(0, 0x02)},
        {"a reader status", reader_status(0x42), r_block(0, 0x02)},
        {"a wrong LRC", block({0x00, 0x00, 0x02, 0x90, 0x00, 0x93}), r_block(0, 0x01)},
        {"LEN disagreeing", block({0x00, 0x00, 0x03, 0x90, 0x00, 0x93}), r_block(0, 0x02)},
        {"the card's last I-block again", block(i_block(1, kOk)), r_block(0, 0x02)},
        {"a chained I-block without data", block(i_block(0, {}, true)), r_block(0, 0x02)},
        {"an R-block with INF", block(t1(0x00, 0x80, {0x00})), r_block(0, 0x02)},
        {"an S-block response to nothing", block(s_block(0xE3, {0x01})), r_block(0, 0x02)},
        {"a WTX request without its multiplier", block(s_block(0xC3)), r_block(0, 0x02)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t1link::LinkState link = in_step();
        const Outcome o = run_chat(
            link, kSelect, {{i_block(0, kSelect), c.first}, {c.ask, block(i_block(0, kOk))}});
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.response, kOk);
    }
}

TEST(T1Link, RecoveryGoesFromRBlocksToResynchToAReset) {
    const Bytes atr = zkic::testing::kCpuAtr;
    // Three tries of the answer, then RESYNCH: the command may have run.
    t1link::LinkState link = in_step(1, 0);
    Outcome o = run_chat(link, kSelect,
                         {{i_block(1, kSelect), failure(IC_ERR_TIMEOUT)},
                          {r_block(0, 0x02), failure(IC_ERR_TIMEOUT)},
                          {r_block(0, 0x02), failure(IC_ERR_BCC)},
                          {kResynchRequest, block(kResynchResponse)}});
    EXPECT_EQ(o.result, IC_ERR_T1_RESYNCH);
    EXPECT_TRUE(o.command_sent);
    EXPECT_TRUE(link.synced);
    EXPECT_FALSE(link.ifs_done);
    EXPECT_EQ(link.ns, 0);

    // Before the command went out, a resynchronisation lets it start again (once).
    link = t1link::state_after_reset(atr);
    o = run_chat(link, kSelect,
                 {{kIfsRequest, failure(IC_ERR_TIMEOUT)},
                  {kIfsRequest, failure(IC_ERR_TIMEOUT)},
                  {kIfsRequest, failure(IC_ERR_TIMEOUT)},
                  {kResynchRequest, block(kResynchResponse)},
                  {kIfsRequest, block(kIfsResponse)},
                  {i_block(0, kSelect), block(i_block(0, kOk))}});
    EXPECT_EQ(o.result, 0);

    // No RESYNCH response three times: the card is reset.
    std::vector<Step> lost = {
        {i_block(0, kSelect), failure(IC_ERR_TIMEOUT)}, {r_block(0, 0x02), failure(IC_ERR_TIMEOUT)},
        {r_block(0, 0x02), failure(IC_ERR_TIMEOUT)},    {kResynchRequest, failure(IC_ERR_TIMEOUT)},
        {kResynchRequest, block(i_block(0, kOk))},      {kResynchRequest, failure(IC_ERR_FRAME)}};
    lost.push_back({{}, reset_gives(atr)});
    link = in_step();
    o = run_chat(link, kSelect, lost);
    EXPECT_EQ(o.result, IC_ERR_T1_RESET);
    EXPECT_EQ(link.ifsc, 254);
    EXPECT_TRUE(link.synced);
    EXPECT_FALSE(link.ifs_done);
    // A reset that fails too gives its own code.
    lost.back() = {{}, {Reply::Kind::ResetFailure, {}, IC_ERR_TIMEOUT}};
    link = in_step();
    o = run_chat(link, kSelect, lost);
    EXPECT_EQ(o.result, IC_ERR_TIMEOUT);
    EXPECT_FALSE(link.synced);
}

TEST(T1Link, AReaderThatRefusesIsNotAnsweredWithAReset) {
    // The reader answers the last RESYNCH with a status: the call ends with it, no reset.
    std::vector<Step> refused;
    refused.push_back({i_block(0, kSelect), reader_status(0xFE)});
    refused.push_back({r_block(0, 0x02), reader_status(0xFE)});
    refused.push_back({r_block(0, 0x02), reader_status(0xFE)});
    for (int i = 0; i < 3; ++i)
        refused.push_back({kResynchRequest, reader_status(0xFE)});
    t1link::LinkState link = in_step();
    Outcome o = run_chat(link, kSelect, refused);
    EXPECT_EQ(o.result, -0xFE);
    EXPECT_FALSE(link.synced);

    // No card, a port gone: at once.
    for (const Reply& r : {reader_status(0x83), failure(IC_ERR_READ), failure(IC_ERR_WRITE)}) {
        link = in_step();
        o = run_chat(link, kSelect, {{i_block(0, kSelect), r}});
        EXPECT_EQ(o.result, r.code);
        EXPECT_FALSE(link.synced);
    }
}

TEST(T1Link, ACardOutOfStepIsResynchronisedAndGetsTheCommand) {
    // The card waits for N(S) 0 while the library's numbering says 1 (a handle number used
    // again): its R-block names the other sequence bit, and it has not run the command.
    t1link::LinkState link = in_step(1, 1);
    const Outcome o = run_chat(link, kSelect,
                               {{i_block(1, kSelect), block(r_block(0, 0x02))},
                                {kResynchRequest, block(kResynchResponse)},
                                {kIfsRequest, block(kIfsResponse)},
                                {i_block(0, kSelect), block(i_block(0, kOk))}});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.response, kOk);
}

TEST(T1Link, WaitingTimeExtensionIsAnsweredAndBounded) {
    // S(WTX request) 3: the response carries 3 and the next block may take 3 base waits.
    t1link::LinkState link = in_step();
    Outcome o = run_chat(link, kSelect,
                         {{i_block(0, kSelect), block(s_block(0xC3, {0x03}))},
                          {s_block(0xE3, {0x03}), block(s_block(0xC3, {0xC8})), 3},
                          // 200 asked: at most 30 base waits for one block.
                          {s_block(0xE3, {0xC8}), failure(IC_ERR_TIMEOUT), 30},
                          {r_block(0, 0x02), block(i_block(0, kOk))}});
    EXPECT_EQ(o.result, 0);

    // At most 150 base waits in one call: five grants of 30, then the sixth request ends it.
    std::vector<Step> greedy = {{i_block(0, kSelect), block(s_block(0xC3, {0xFF}))}};
    for (int i = 0; i < 5; ++i)
        greedy.push_back({s_block(0xE3, {0xFF}), block(s_block(0xC3, {0xFF})), 30});
    link = in_step();
    o = run_chat(link, kSelect, greedy);
    EXPECT_EQ(o.result, IC_ERR_T1_WTX);
    EXPECT_FALSE(link.synced);
}

TEST(T1Link, TheCardsOwnRequestsAreAnsweredOrEndTheCall) {
    // S(IFS request) from the card: answered, and its IFSC from then on.
    t1link::LinkState link = in_step();
    Outcome o = run_chat(link, kSelect,
                         {{i_block(0, kSelect), block(s_block(0xC1, {0x20}))},
                          {s_block(0xE1, {0x20}), block(i_block(0, kOk))}});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(link.ifsc, 0x20);

    // S(ABORT request): the card refuses; the link is unknown.
    link = in_step();
    o = run_chat(link, kSelect, {{i_block(0, kSelect), block(s_block(0xC2))}});
    EXPECT_EQ(o.result, IC_ERR_T1_ABORTED);
    EXPECT_FALSE(link.synced);

    // A response longer than the room for it.
    link = in_step();
    o = run_chat(link, kSelect, {{i_block(0, kSelect), block(i_block(0, Bytes(6, 0x01)))}}, 5);
    EXPECT_EQ(o.result, IC_ERR_LENGTH);
    EXPECT_FALSE(link.synced);
}

// ---------------------------------------------------------------------------------------------
// The 61xx / 6Cxx chain of commands

TEST(ApduChain, TheLeOfAShortApdu) {
    const struct {
        Bytes apdu;
        std::optional<size_t> le;
    } cases[] = {
        {{0x00, 0xB0, 0x00, 0x00}, std::nullopt},                    // case 1
        {{0x00, 0xB0, 0x00, 0x00, 0x10}, 4},                         // case 2
        {{0x00, 0xD6, 0x00, 0x00, 0x01, 0x77}, std::nullopt},        // case 3
        {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00}, 7},       // case 4
        {{0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x00}, std::nullopt},  // extended case 2
        {{0x00, 0xD6, 0x00, 0x00, 0x02, 0x77}, std::nullopt},        // Lc longer than the data
        {{0x00}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zkic::cpu::short_le_at(c.apdu), c.le) << testing::PrintToString(c.apdu);
}

// Runs the chain with `responses` for the commands it sends; returns the commands.
std::vector<Bytes> chain_commands(zkic::cpu::ApduChain& chain, const std::vector<Bytes>& responses,
                                  int16_t& result) {
    std::vector<Bytes> sent;
    result = 0;
    for (const Bytes& r : responses) {
        if (chain.done()) break;
        const auto c = chain.command();
        sent.emplace_back(c.begin(), c.end());
        std::copy(r.begin(), r.end(), chain.space().begin());
        result = chain.take(r.size());
        if (result != 0) break;
    }
    return sent;
}

TEST(ApduChain, SixtyOneAndSixCAreCarriedOutAsTheBlockExchangeDoes) {
    const Bytes read = {0x00, 0xB0, 0x00, 0x00, 0x00};
    int16_t s = 0;
    zkic::cpu::ApduChain two(read);
    EXPECT_EQ(chain_commands(two,
                             {with_sw({1, 2}, 0x61, 0x05), with_sw({3}, 0x6C, 0x02),
                              with_sw({3, 4}, 0x61, 0x00), with_sw({5}, 0x90, 0x00)},
                             s),
              (std::vector<Bytes>{read,
                                  {0x00, 0xC0, 0x00, 0x00, 0x05},
                                  {0x00, 0xC0, 0x00, 0x00, 0x02},
                                  {0x00, 0xC0, 0x00, 0x00, 0x00}}));
    EXPECT_EQ(s, 0);
    ASSERT_TRUE(two.done());
    const auto answer = two.answer();
    EXPECT_EQ(Bytes(answer.begin(), answer.end()), (Bytes{1, 2, 3, 4, 5, 0x90, 0x00}));

    // 6Cxx sends a command with a short Le again with the exact one; without one it is the
    // answer. A response without a status word is one too.
    const struct {
        const char* name;
        Bytes apdu;
        size_t commands;
    } six_c[] = {
        {"case 4", {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00}, 2},
        {"case 1", {0x00, 0x20, 0x00, 0x01}, 1},
        {"case 3", {0x00, 0xD6, 0x00, 0x00, 0x01, 0x77}, 1},
        {"extended", {0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x00}, 1},
    };
    for (const auto& c : six_c) {
        zkic::cpu::ApduChain chain(c.apdu);
        const auto sent = chain_commands(chain, {{0x6C, 0x0D}, with_sw({9}, 0x90, 0x00)}, s);
        EXPECT_EQ(sent.size(), c.commands) << c.name;
        if (sent.size() == 2) {
            EXPECT_EQ(sent[1].back(), 0x0D) << c.name;
        }
        EXPECT_TRUE(chain.done()) << c.name;
    }
    zkic::cpu::ApduChain bare(read);
    chain_commands(bare, {{0x90}}, s);
    EXPECT_EQ(bare.answer().size(), 1u);

    // The 33rd follow-up is refused.
    zkic::cpu::ApduChain endless(read);
    EXPECT_EQ(chain_commands(endless, std::vector<Bytes>(40, {0x61, 0x00}), s).size(), 33u);
    EXPECT_EQ(s, IC_ERR_CHAIN);
    EXPECT_EQ(endless.follow_ups(), 32);
}

}  // namespace
