// zkic atr and zkic apdu: the ATR parser as a pure unit, and the two commands as a program against
// the emulated reader with microprocessor cards in its user slot and a SAM slot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cpu_fixture.h"
#include "link/trace.h"
#include "tool_runner.h"
#include "tools/zkic/atr.h"

namespace {

namespace atr = zkic::cli::atr;
using zkic::testing::Bytes;
using zkic::testing::run_tool;

// The parser test takes the same bytes that the emulated card sends, so the decoding expected
// there and the lines expected from the tool describe one ATR.
const Bytes& kAtr = zkic::testing::kCpuAtr;

// TS, T0 ... with the TCK the bytes need.
Bytes with_tck(Bytes atr) {
    // TS stays out of the check byte, so the XOR starts at T0. For 3B 80 80 1F 07 it runs 80, 00,
    // 1F, 18, and 18 is appended.
    uint8_t x = 0;
    for (size_t i = 1; i < atr.size(); ++i)
        x ^= atr[i];
    atr.push_back(x);
    return atr;
}

// A well-formed ATR of 34 bytes: every interface byte up to TD4, 15 historical bytes, TCK.
Bytes too_long() {
    // T0 FF announces TA1 to TD1 and 15 historical bytes. TD1 to TD3 are F1, each announcing four
    // more bytes, and TD4 01 ends the chain: 2 + 4 * 4 = 18 bytes. With 15 historical bytes and
    // the TCK that makes 34, one above the limit, so length is the only thing wrong.
    Bytes a = {0x3B, 0xFF, 0x11, 0x00, 0x00, 0xF1, 0x00, 0x00, 0x00,
               0xF1, 0xFE, 0x45, 0x00, 0xF1, 0xFE, 0x45, 0x00, 0x01};
    a.resize(a.size() + 15, 0x41);
    return with_tck(a);
}

struct AtrCase {
    const char* name;
    Bytes atr;
    bool valid;
    // Left empty, this list is not compared at all; it does not mean that no protocol may be
    // reported.
    std::vector<int> protocols;
    // Judged apart from validity: the 34-byte ATR is refused although its TCK is right.
    atr::Tck tck;
    const char* problem;  // a part of the problem text
};

// The table covers the verdict on whole ATRs, including those cut short, where what was read
// before the break still counts. The part below it checks the wording for single interface bytes.
// In the T=15 case only T=0 is listed as a protocol, yet the TCK is still required.
TEST(AtrParser, DecodesAndJudgesEveryShape) {
    const AtrCase cases[] = {
        {"the emulated card", kAtr, true, {0, 1}, atr::Tck::Ok, ""},
        {"the least ATR", {0x3B, 0x00}, true, {0}, atr::Tck::Absent, ""},
        {"historical bytes, T=0 only", {0x3B, 0x02, 0x14, 0x50}, true, {0}, atr::Tck::Absent, ""},
        {"inverse convention", {0x3F, 0x00}, true, {0}, atr::Tck::Absent, ""},
        {"T=1 only", {0x3B, 0x80, 0x01, 0x81}, true, {1}, atr::Tck::Ok, ""},
        {"T=15 asks for TCK too",
         with_tck({0x3B, 0x80, 0x80, 0x1F, 0x07}),
         true,
         {0},
         atr::Tck::Ok,
         ""},
        {"a wrong TCK", {0x3B, 0x80, 0x01, 0x82}, false, {1}, atr::Tck::Bad, "does not check"},
        {"no TCK", {0x3B, 0x80, 0x01}, false, {1}, atr::Tck::Absent, "TCK is missing"},
        {"TD1 missing", {0x3B, 0x90, 0x11}, false, {}, atr::Tck::Absent, "TD1 is announced"},
        {"historical bytes missing",
         {0x3B, 0x02, 0x14},
         false,
         {0},
         atr::Tck::Absent,
         "2 historical bytes are announced, 1 follow"},
        {"a byte after the end",
         {0x3B, 0x00, 0x00},
         false,
         {0},
         atr::Tck::Absent,
         "1 byte after the end"},
        {"TS 3A", {0x3A, 0x00}, false, {}, atr::Tck::Absent, "neither 3B"},
        {"empty", {}, false, {}, atr::Tck::Absent, "empty"},
        {"T0 missing", {0x3B}, false, {}, atr::Tck::Absent, "T0 is missing"},
        {"34 bytes", too_long(), false, {1}, atr::Tck::Ok, "more than 33"},
    };
    for (const AtrCase& c : cases) {
        SCOPED_TRACE(c.name);
        const atr::Decoded d = atr::parse(c.atr);
        EXPECT_EQ(d.valid, c.valid);
        // A problem text must be there exactly when the ATR is invalid. This line catches a stray
        // text on a valid ATR, because the empty part of a valid case is found in whatever text
        // there is.
        EXPECT_EQ(d.problem.empty(), c.valid) << d.problem;
        EXPECT_NE(d.problem.find(c.problem), std::string::npos) << d.problem;
        if (!c.protocols.empty()) {
            EXPECT_EQ(d.protocols, c.protocols);
        }
        EXPECT_EQ(d.tck, c.tck);
    }

    const atr::Decoded d = atr::parse(kAtr);
    EXPECT_FALSE(d.inverse);
    // Seven bytes come before the historical ones: TS, T0, TA1, TD1, TD2, TA3 and TB3. Eight
    // historical bytes and the TCK bring the total to 16.
    EXPECT_EQ(d.historical, Bytes(kAtr.begin() + 7, kAtr.end() - 1));
    // T0 98 announces TA1 and TD1, TD1 80 announces TD2, and TD2 31 announces TA3 and TB3, which
    // gives five.
    ASSERT_EQ(d.interface.size(), 5u);
    std::vector<std::string> meanings;
    for (const atr::InterfaceByte& b : d.interface)
        meanings.push_back(atr::byte_name(b) + " " + atr::meaning(b));
    EXPECT_EQ(meanings, (std::vector<std::string>{"TA1 Fi 372, Di 1 (f max 5 MHz)",
                                                  "TD1 T=0; TD2 follows", "TD2 T=1; TA3 TB3 follow",
                                                  "TA3 T=1 IFSC 254", "TB3 T=1 BWI 4, CWI 5"}));
    const atr::Decoded clock = atr::parse(with_tck({0x3B, 0x80, 0x80, 0x1F, 0x07}));
    // The size must hold before index 2 is used. The three bytes are TD1, TD2 and TA3, and TA3
    // holds the 07 whose meaning is checked next.
    ASSERT_EQ(clock.interface.size(), 3u);
    EXPECT_EQ(atr::meaning(clock.interface[2]), "clock stop not supported, class A, B and C");
    // The initializer gives letter, index and value. The high half of the value selects Fi and the
    // low half Di, so 96 is read as 9 and 6.
    EXPECT_EQ(atr::meaning({'A', 1, 0x96}), "Fi 512, Di 32 (f max 5 MHz)");
    EXPECT_EQ(atr::meaning({'A', 1, 0xA8}), "Fi 768, Di 12 (f max 7.5 MHz)");
    EXPECT_EQ(atr::meaning({'A', 1, 0x7F}), "Fi / Di: a reserved value");
    // The fourth field is the protocol the byte belongs to. It decides the reading: a TC byte is a
    // waiting time under T=0 and an error detection choice under T=1.
    EXPECT_EQ(atr::meaning({'C', 2, 0x0A, 0}), "T=0 waiting time integer WI 10");
    EXPECT_EQ(atr::meaning({'C', 3, 0x01, 1}), "T=1 error detection: CRC");
}

// ---------------------------------------------------------------------------------------------
// The tool

// The tool opens the port itself: the fixture's handle is closed first.
class CpuToolTest : public CpuCardTest {
  protected:
    void SetUp() override {
        CpuCardTest::SetUp();
        zkic::link::close_port(icdev_);
        icdev_ = 0;
    }
    void TearDown() override {
        for (const std::string& path : files_)
            std::filesystem::remove(path);
        CpuCardTest::TearDown();
    }

    // A file of raw APDU bytes for --in, removed after the test.
    std::string pin_file(const std::string& name, const Bytes& bytes) {
        const std::string path =
            ::testing::TempDir() + "/zkic-cpu-tool-" + std::to_string(::getpid()) + "-" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        files_.push_back(path);
        return path;
    }

  private:
    std::vector<std::string> files_;
};

TEST_F(CpuToolTest, AtrResetsAndDecodes) {
    auto r = run_tool({"atr", "--port", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* line :
         {"ATR:         3B 98 11 80 31 FE 45 5A 4B 49 43 2D 43 50 55 F3 (16 bytes)",
          "convention:  direct (TS 3B)", "T0:          0x98: TA1 TD1 follow; 8 historical bytes",
          "TA1:         0x11: Fi 372, Di 1 (f max 5 MHz)", "protocols:   T=0, T=1",
          "historical:  5A 4B 49 43 2D 43 50 55 (\"ZKIC-CPU\")", "TCK:         0xF3, right",
          "valid:       yes"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(frames(), std::vector<Bytes>{zkic::testing::card_frame(0x20, 0x20, {})});

    insert_sam(2);
    r = run_tool({"atr", "--port", "1", "--slot", "2", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"protocols\": [\"T=0\", \"T=1\"]"), std::string::npos) << r.out;
    EXPECT_EQ(frames(), std::vector<Bytes>{zkic::testing::card_frame(0x20, 0x22, {})});

    // An empty slot: the reader's refusal in words.
    r = run_tool({"atr", "--port", "1", "--slot", "5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("resetting the card in slot 5 failed"), std::string::npos) << r.err;
}

TEST_F(CpuToolTest, AtrParseGivesJsonWithoutAReader) {
    struct Case {
        const char* hex;
        int status;
        std::vector<const char*> parts;
    } cases[] = {
        {"3B 98 11 80 31 FE 45 5A 4B 49 43 2D 43 50 55 F3",
         0,
         {"{\"command\": \"atr\", \"status\": 0, \"atr\": \"3B98118031FE455A4B49432D435055F3\", "
          "\"valid\": true, \"convention\": "
          "\"direct\", \"protocols\": [\"T=0\", \"T=1\"], \"interface\": [{\"byte\": \"TA1\", "
          "\"value\": \"11\", \"meaning\": \"Fi 372, Di 1 (f max 5 MHz)\"}, ",
          "\"historical\": \"5A4B49432D435055\", \"tck\": \"ok\"}\n"}},
        {"3B02 1450", 0, {"\"protocols\": [\"T=0\"]", "\"tck\": \"absent\"", "\"valid\": true"}},
        {"3b800182", 1, {"\"valid\": false", "\"tck\": \"bad\"", "\"problem\": \"TCK 0x82"}},
        {"3B 90 11",
         1,
         {"\"valid\": false", "\"problem\": \"truncated: TD1 is announced",
          "\"interface\": [{\"byte\": \"TA1\""}},
        {"3A 00", 1, {"\"convention\": null", "\"problem\": \"TS 0x3A"}},
    };
    for (const Case& c : cases) {
        auto r = run_tool({"atr", "--parse", c.hex, "--json"});
        EXPECT_EQ(r.status, c.status) << c.hex << r.err;
        for (const char* part : c.parts)
            EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    }
    EXPECT_TRUE(frames().empty());

    auto r = run_tool({"atr", "--parse", "3B 02 14"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("valid:       no: truncated: 2 historical bytes are announced, 1 follow"),
              std::string::npos)
        << r.out;

    // Refusals: what --parse does not take, text that is no ATR, a slot out of range.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"atr", "--parse", "3B 00", "--port", "1"},
          {"atr", "--parse", "3B 00", "--slot", "1"},
          {"atr", "--parse", "3G 00"},
          {"atr", "--parse", "3B 0"},
          {"atr", "--slot", "6"},
          {"atr", "word"},
          {"atr", "--pars", "3B00"}}) {
        r = run_tool(args);
        EXPECT_EQ(r.status, 2) << args[1] << " " << args.back() << r.err;
        EXPECT_FALSE(r.err.empty());
    }
}

TEST_F(CpuToolTest, ApduSendsOneCommandAndSaysItsStatusWord) {
    struct Step {
        std::vector<std::string> args;
        int status;
        std::vector<const char*> parts;
    } steps[] = {
        // Before a reset the card takes no block.
        {{"apdu", "00", "A4", "00", "0C", "02", "00", "01"}, 1, {"not reset"}},
        {{"apdu", "--reset", "00A4000C020001"}, 0, {"data:    none", "status:  90 00: success"}},
        {{"apdu", "00 B0 00 00 10"},
         0,
         {"data:    16 bytes\n0000  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  "
          "................\n",
          "status:  90 00: success"}},
        // The library's 6Cxx handling: Le 00 becomes the exact 08.
        {{"apdu", "00", "84", "00", "00", "00"}, 0, {"data:    8 bytes", "90 00"}},
        // A PIN comes from a file, never from the command line.
        {{"apdu", "--in",
          pin_file("verify.apdu", zkic::testing::verify_apdu(zkic::testing::kWrongCpuPin))},
         1,
         {"status:  63 C2: verification failed: 2 attempts left"}},
        {{"apdu", "00", "B0", "00", "40", "01"},
         1,
         {"status:  6B 00: wrong parameters P1 P2: the offset lies outside the EF"}},
        // --out -: the raw bytes alone on standard output (checked below), the words on
        // standard error.
        {{"apdu", "--out", "-", "00 B0 00 00 04"},
         0,
         {"data:    4 bytes, on standard output\nstatus:  90 00: success"}},
    };
    for (const Step& s : steps) {
        std::vector<std::string> args = s.args;
        args.insert(args.begin() + 1, {"--port", "1"});
        auto r = run_tool(args);
        EXPECT_EQ(r.status, s.status) << args.back() << "\n" << r.out << r.err;
        for (const char* part : s.parts)
            EXPECT_NE((r.out + r.err).find(part), std::string::npos) << part << "\n"
                                                                     << r.out << r.err;
        if (s.args[1] == "--out") {
            EXPECT_EQ(r.out, std::string("\x00\x01\x02\x03", 4));
        }
    }

    // A SAM slot, with the whole response assembled behind 61xx.
    frames();
    insert_sam(3);
    on_card([](zkic::emu::CpuCard& c) { c.set_block_data_limit(16); }, 3);
    auto r = run_tool({"apdu", "--port", "1", "--slot", "3", "--reset", "00 A4 00 0C 02 00 01"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_tool({"apdu", "--port", "1", "--slot", "3", "00 B0 00 00 30"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("data:    48 bytes"), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find("0020  20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F   !\"#$%&'()*+,-./\n"),
        std::string::npos)
        << r.out;
    const auto sent = frames();
    ASSERT_FALSE(sent.empty());
    for (const Bytes& f : sent)
        EXPECT_EQ(f[4], 0x23);

    // Refusals before the reader is opened.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"apdu"},
                                                 {"apdu", "00", "A4", "00"},
                                                 {"apdu", "0", "0A4000C"},
                                                 {"apdu", "00 A4 00 0C", "--slot", "6"},
                                                 {"apdu", "--json=yes", "00 A4 00 0C"}}) {
        r = run_tool(args);
        EXPECT_EQ(r.status, 2) << args.back() << r.err;
    }
    // One byte more than the longest APDU, in words (one word that long is more than a command
    // line takes).
    std::vector<std::string> too_long = {"apdu"};
    for (size_t n = 0; n < ZKIC_APDU_MAX + 1; n += 1000)
        too_long.push_back(std::string(2 * std::min<size_t>(1000, ZKIC_APDU_MAX + 1 - n), '0'));
    r = run_tool(too_long);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("this one has 65545"), std::string::npos) << r.err;
    EXPECT_TRUE(frames().empty());

    // Past one block's 246 bytes the APDU is chained: the longest short one gets the card's own
    // answer (an instruction it does not know).
    r = run_tool({"apdu", "00 EE 00 00 FF " + std::string(2 * 255, '5') + " 00"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("6D 00"), std::string::npos) << r.out;
    EXPECT_GE(frames().size(), 2u);
}

// Other users can read a command line (ps, /proc): an APDU whose data field is a PIN or a PUK is
// refused there, whatever the words look like, and nothing is sent; the message points to --in.
TEST_F(CpuToolTest, ApduRefusesAPinOnTheCommandLine) {
    const std::vector<std::vector<std::string>> refused = {
        {"00 20 00 01 04 31 32 33 34"},
        {"00", "20", "00", "01", "04", "31", "32", "33", "34"},
        {"00200001043132333400"},
        {"00 21 00 01 06 80 04 31 32 33 34"},
        {"00 24 00 01 08 31 32 33 34 35 36 37 38"},
        {"10 24 00 01 04 31 32 33 34"},
        {"80 24 00 01 08 31 32 33 34 35 36 37 38"},
        {"00 2C 00 01 08 31 32 33 34 35 36 37 38"},
        {"00 28 00 01 04 31 32 33 34"},
    };
    for (const auto& words : refused) {
        std::vector<std::string> args = {"apdu", "--port", "1"};
        args.insert(args.end(), words.begin(), words.end());
        SCOPED_TRACE(words.front());
        const auto r = run_tool(args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("never taken from the command line"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--in FILE"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("31 32 33 34"), std::string::npos) << r.err;
        EXPECT_TRUE(frames().empty());
    }
    // A VERIFY without data asks for the attempts left: no PIN, taken as it stands.
    const auto attempts = run_tool({"apdu", "--port", "1", "--reset", "00 20 00 01"});
    EXPECT_NE(attempts.status, 2) << attempts.err;
    EXPECT_NE(attempts.out.find("status:  63 C3"), std::string::npos) << attempts.out;
    // The same PIN from a file is sent.
    const auto verified = run_tool(
        {"apdu", "--port", "1", "--in",
         pin_file("verify-right.apdu", zkic::testing::verify_apdu(zkic::testing::kCpuPin))});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_NE(verified.out.find("status:  90 00"), std::string::npos) << verified.out;
}

// The tool refuses exactly the commands whose data the library's trace hides.
TEST(CpuToolArgv, RefusesTheInstructionsTheTraceHides) {
    for (int ins = 0; ins < 256; ++ins) {
        char apdu[32];
        std::snprintf(apdu, sizeof apdu, "00 %02X 00 01 02 31 32", ins);
        SCOPED_TRACE(apdu);
        // No reader at that device: an APDU the tool takes fails there, with status 1.
        const auto r = run_tool({"apdu", "--device", "/nonexistent/zkic-reader", apdu});
        EXPECT_EQ(r.status, zkic::link::carries_reference_data(static_cast<uint8_t>(ins)) ? 2 : 1)
            << r.err;
    }
}

}  // namespace
