// examples/read_protected_1608.c, built with the project, run as a program against an emulated
// AT88SC1608: it authenticates with the library's cipher and reads the zone that needs it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "emu/cards/crypto_card.h"
#include "emu/cards/registry.h"
#include "emu_fixture.h"
#include "fixture_codes.h"
#include "tool_runner.h"

namespace {

using zkic::testing::hex_text;
using zkic::testing::kDevelopmentSecret;
using zkic::testing::run_program;
using zkic::testing::ToolIo;
using zkic::testing::ToolRun;

// Runs the example as a separate program and judges it from outside, by exit status, printed text
// and the state left in the emulated card. SetUp puts a new card in the slot for each test, so an
// attempt spent in one test does not carry over to the next.
class ExampleTest : public EmulatorTest {
  protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        // COM3, where discovery looks first.
        port_ = &add_reader(3);
        port_->with_reader(
            [](zkic::emu::Reader& r) { r.insert_card(zkic::emu::make_card("at88sc1608")); });
    }
    std::string file(const char* name, const char* text) {
        const std::string path = (port_dir() / name).string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the program is started on it.
        std::ofstream(path) << text;
        return path;
    }
    ToolRun example(std::vector<std::string> args) {
        return run_program(ZKIC_EXAMPLE_READ_PROTECTED_1608, std::move(args), ToolIo{});
    }
    uint8_t attempts_counter() {
        return port_->with_reader([](zkic::emu::Reader& r) {
            return dynamic_cast<zkic::emu::CryptoCard*>(r.card())->config()[0x20];
        });
    }
    // Points at the port add_reader returned in SetUp; the fixture does not delete it.
    zkic::emu::PtyPort* port_ = nullptr;
};

TEST_F(ExampleTest, AuthenticatesAndReadsTheProtectedZone) {
    const std::string secret = hex_text(kDevelopmentSecret, " ") + "\n";
    ToolRun run = example({file("gc", secret.c_str())});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("card answers to reset: 3B B2 11 00"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("zone 1 before authentication: reader status 0xFA"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("authentication: accepted"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"Hello from zone 1, open after authentication...."), std::string::npos)
        << run.out;
    EXPECT_EQ(attempts_counter(), 0xFF);
}

TEST_F(ExampleTest, AWrongSecretIsRefusedAndCostsAnAttempt) {
    // Differs from the accepted secret only in the last byte, E0 instead of EF, and is written
    // without spaces, a form the program also reads.
    ToolRun run = example({file("gc", "0123456789ABCDE0")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("authentication refused"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("7 attempts left"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Hello"), std::string::npos) << run.out;
    // One refusal takes the counter from 0xFF to 0xFE, which leaves seven bits set and agrees with
    // the 7 attempts printed.
    EXPECT_EQ(attempts_counter(), 0xFE);
}

TEST_F(ExampleTest, RefusesWrongArguments) {
    EXPECT_EQ(example({}).status, 2);
    EXPECT_EQ(example({file("short", "0123")}).status, 2);
    EXPECT_EQ(example({file("bad", "0123456789ABCDEG")}).status, 2);
    const std::string secret = hex_text(kDevelopmentSecret);
    EXPECT_EQ(example({file("gc", secret.c_str()), "9"}).status, 2);
    EXPECT_EQ(example({(port_dir() / "missing").string()}).status, 2);
    EXPECT_TRUE(port_->log().empty());
    // Another zone: zone 0 is free on a fresh card, and reads after authentication too.
    ToolRun zone0 = example({file("gc", secret.c_str()), "0"});
    EXPECT_EQ(zone0.status, 0) << zone0.err;
    EXPECT_NE(zone0.out.find("zone 0 before authentication: readable"), std::string::npos);
}

}  // namespace
