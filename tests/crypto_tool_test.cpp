// zkic auth and the card commands of the AT88SC1608 and AT88SC153 families, as a program against
// the emulated reader: the secret from a file or the environment, never shown and never sent,
// the attempts counter, the last-attempt rule, zones opened by authentication and by codes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "emu/cards/crypto_card.h"
#include "emu/cards/registry.h"
#include "emu_fixture.h"
#include "fixture_codes.h"
#include "tool_runner.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zkic::testing::hex_text;
using zkic::testing::kDevelopmentSecret;
using zkic::testing::lower_case;
using zkic::testing::run_tool;
using zkic::testing::shows;
using zkic::testing::shows_bytes;
using zkic::testing::ToolRun;

// Whether the fresh card's secret shows in `text`: whole, or its first four bytes, in any usual
// spelling.
bool shows_secret(const std::string& text) {
    return shows_bytes(text, kDevelopmentSecret) ||
           shows_bytes(text, std::span(kDevelopmentSecret).first(4));
}

class CryptoToolTest : public EmulatorTest {
  protected:
    // A card of `kind` with some configuration bytes replaced, in the reader on COM1.
    void insert(const char* kind, std::initializer_list<std::pair<size_t, uint8_t>> config = {}) {
        port_ = &add_reader();
        auto card = zkic::emu::make_card(kind);
        config_offset_ = dynamic_cast<zkic::emu::CryptoCard&>(*card).config_offset();
        Bytes image = card->save_image();
        for (auto [at, value] : config)
            image[config_offset_ + at] = value;
        ASSERT_TRUE(card->load_image(image));
        port_->with_reader([&](zkic::emu::Reader& r) { r.insert_card(std::move(card)); });
        secret_file_ = (port_dir() / "gc").string();
        std::ofstream(secret_file_) << lower_case(hex_text(kDevelopmentSecret, " ")) << "\n";
    }
    // The tool on the emulated reader's port.
    ToolRun tool(std::vector<std::string> args, const char* code = nullptr) {
        args.insert(args.end(), {"--port", "1"});
        return run_tool(std::move(args), code);
    }
    ToolRun auth(const char* family, const std::string& secret_file,
                 std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"auth", family, "--secret-file", secret_file};
        args.insert(args.end(), more.begin(), more.end());
        return tool(args);
    }
    Bytes config() {
        return port_->with_reader([](zkic::emu::Reader& r) {
            auto* card = dynamic_cast<zkic::emu::CryptoCard*>(r.card());
            return Bytes(card->config().begin(), card->config().end());
        });
    }
    size_t frames_with(uint8_t command) const {
        size_t n = 0;
        for (const auto& f : port_->log())
            n += f.frame.command == command;
        return n;
    }
    bool secret_on_the_wire() const {
        const auto& gc = kDevelopmentSecret;
        for (const auto& f : port_->log()) {
            const auto& b = f.frame.bytes;
            if (std::search(b.begin(), b.end(), gc.begin(), gc.end()) != b.end()) return true;
        }
        return false;
    }
    std::string file(const char* name, const char* text) {
        const std::string path = (port_dir() / name).string();
        std::ofstream(path) << text;
        return path;
    }

    // Null until insert() has run.
    zkic::emu::PtyPort* port_ = nullptr;
    size_t config_offset_ = 0;
    std::string secret_file_;
};

TEST_F(CryptoToolTest, Auth1608OpensTheZoneAndMovesTheCryptogramOn) {
    insert("at88sc1608");
    ToolRun closed = tool({"read", "at88sc1608", "--zone", "1", "--len", "5"});
    EXPECT_EQ(closed.status, 1);
    EXPECT_NE(closed.err.find("mutual authentication"), std::string::npos) << closed.err;

    const Bytes before = config();
    ToolRun ok = auth("1608", secret_file_);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out,
              "accepted: the AT88SC1608 proved that it holds the secret (its cryptogram "
              "moved on); 8 attempts left\n");
    EXPECT_FALSE(shows_secret(ok.out + ok.err));
    EXPECT_FALSE(secret_on_the_wire());
    const Bytes after = config();
    EXPECT_EQ(after[0x20], 0xFF);
    EXPECT_NE(Bytes(after.begin() + 0x21, after.begin() + 0x28),
              Bytes(before.begin() + 0x21, before.begin() + 0x28));

    // The card stays powered between runs of the tool: the zone is open now.
    ToolRun read = tool({"read", "at88sc1608", "--zone", "1", "--len", "5"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out.rfind("0000  48 65 6C 6C 6F", 0), 0u) << read.out;
    ToolRun write = tool({"write", "at88sc1608", "--zone", "1", "--addr", "250", "--hex", "AB"});
    EXPECT_EQ(write.status, 0) << write.err;

    // Each authentication starts from the cryptogram the last one left.
    EXPECT_EQ(auth("1608", secret_file_).status, 0);
    EXPECT_NE(config(), after);
}

TEST_F(CryptoToolTest, AWrongSecretIsRefusedAndCounted) {
    insert("at88sc1608");
    // Differs from the right secret in the last byte only, EE for EF.
    ToolRun wrong = auth("1608", file("wrong", "0123456789ABCDEE"));
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("the secret is wrong"), std::string::npos) << wrong.err;
    EXPECT_NE(wrong.err.find("refused; 7 attempts left"), std::string::npos) << wrong.err;
    // One failure takes the counter from 0xFF to 0xFE.
    EXPECT_EQ(config()[0x20], 0xFE);
    EXPECT_TRUE(wrong.out.empty());
    // The right secret restores the counter.
    ToolRun ok = auth("1608", secret_file_);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(config()[0x20], 0xFF);
}

TEST_F(CryptoToolTest, TheLastAttemptNeedsForceAndALockedCardIsNotTried) {
    // 0x10 has a single bit set: one attempt left.
    insert("at88sc153", {{0x20, 0x10}});
    ToolRun refused = auth("153", secret_file_);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("1 authentication attempt left"), std::string::npos) << refused.err;
    // The log still covers everything since insert(), so zero here means that the refusal came
    // before any such command went out.
    EXPECT_EQ(frames_with(0x6D), 0u);
    ToolRun forced = auth("153", secret_file_, {"--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.err.find("last attempt"), std::string::npos);
    EXPECT_NE(forced.out.find("8 attempts left"), std::string::npos) << forced.out;

    // Rewrites the counter in the card that is already in the reader, since the forced run above
    // has restored its attempts.
    port_->with_reader([&](zkic::emu::Reader& r) {
        Bytes image = r.card()->save_image();
        image[config_offset_ + 0x20] = 0x00;
        ASSERT_TRUE(r.card()->load_image(image));
    });
    // Drops the frames of the forced run, which would otherwise count in the check for 0x6D below.
    port_->clear_log();
    ToolRun locked = auth("153", secret_file_, {"--force"});
    EXPECT_EQ(locked.status, 1);
    EXPECT_NE(locked.err.find("no attempts left"), std::string::npos) << locked.err;
    EXPECT_EQ(frames_with(0x6D), 0u);
}

TEST_F(CryptoToolTest, TheSecretComesFromAFileOrTheEnvironmentAndIsChecked) {
    insert("at88sc153");
    ::setenv("ZKIC_CARD_SECRET", lower_case(hex_text(kDevelopmentSecret)).c_str(), 1);
    ToolRun env = tool({"auth", "153"});
    ::unsetenv("ZKIC_CARD_SECRET");
    EXPECT_EQ(env.status, 0) << env.err;
    EXPECT_FALSE(shows_secret(env.out + env.err));

    const std::string fifo = (port_dir() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {"no secret (no terminal to prompt on)", {"auth", "153"}, "no secret given"},
        {"seven bytes",
         {"auth", "153", "--secret-file", file("short", "0123456789ABCD")},
         "8 bytes, 7 were given"},
        {"not hexadecimal",
         {"auth", "153", "--secret-file", file("text", "secret!")},
         "not hexadecimal"},
        {"a FIFO", {"auth", "153", "--secret-file", fifo}, "regular file"},
        {"on the command line",
         {"auth", "153", "--secret", hex_text(kDevelopmentSecret)},
         "never taken from the command line"},
        {"no card word", {"auth", "--secret-file", secret_file_}, "1608 or 153"},
        {"another card", {"auth", "1604", "--secret-file", secret_file_}, "1608 or 153"},
        {"two words", {"auth", "153", "1608", "--secret-file", secret_file_}, ""},
        {"an unknown option",
         {"auth", "153", "--zone", "1", "--secret-file", secret_file_},
         "zone"},
    };
    port_->clear_log();
    for (const auto& c : cases) {
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        EXPECT_FALSE(shows_secret(r.out + r.err)) << c.name;
    }
    EXPECT_TRUE(port_->log().empty());  // none of them reached the reader
}

TEST_F(CryptoToolTest, CardCommandsOf1608ZonesAndPasswordSets) {
    // Zone 3 wants set 4's write code for writes (password mode 10, set 100): code 44 45 46.
    const size_t set4 = 0x40 + 8 * 4;
    insert("at88sc1608", {{0x13, 0xBC}, {set4 + 1, 0x44}, {set4 + 2, 0x45}, {set4 + 3, 0x46}});
    EXPECT_EQ(tool({"counter", "at88sc1608", "--zone", "4"}).out,
              "8 attempts left of the write code of password set 4\n");
    ToolRun refused = tool({"write", "at88sc1608", "--zone", "3", "--hex", "01 02"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("needs its code"), std::string::npos) << refused.err;

    ToolRun wrong = tool({"unlock", "at88sc1608", "--zone", "4"}, "000000");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("7 attempts left"), std::string::npos) << wrong.err;
    ToolRun unlock = tool({"unlock", "at88sc1608", "--zone", "4"}, "444546");
    EXPECT_EQ(unlock.status, 0) << unlock.err;
    EXPECT_FALSE(shows(unlock.out + unlock.err, {"444546", "44 45 46"}));
    EXPECT_EQ(tool({"counter", "at88sc1608", "--zone", "4"}).out,
              "8 attempts left of the write code of password set 4\n");
    ToolRun write = tool({"write", "at88sc1608", "--zone", "3", "--addr", "254", "--hex", "01 02"});
    EXPECT_EQ(write.status, 0) << write.err;
    ToolRun read = tool({"read", "at88sc1608", "--zone", "3", "--addr", "254", "--len", "2"});
    EXPECT_EQ(read.out.rfind("00FE  01 02", 0), 0u) << read.out;

    // Zone 8 (the configuration zone) reads 128 bytes by default: 8 lines of 16.
    ToolRun zone8 = tool({"read", "at88sc1608", "--zone", "8"});
    ASSERT_EQ(zone8.status, 0) << zone8.err;
    EXPECT_EQ(std::count(zone8.out.begin(), zone8.out.end(), '\n'), 8) << zone8.out;
    // Long transfers go in pieces from the zone given on into the following ones: zones 2 to 7
    // written and read whole (6 x 256 bytes; zone 3 is open now), the address counted from zone
    // 2's start.
    std::string data(1536, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    const std::string in = (port_dir() / "data").string();
    std::ofstream(in, std::ios::binary).write(data.data(), static_cast<std::streamsize>(1536));
    ToolRun long_write = tool({"write", "at88sc1608", "--zone", "2", "--in", in});
    EXPECT_EQ(long_write.status, 0) << long_write.err;
    const std::string out = (port_dir() / "out").string();
    ToolRun long_read =
        tool({"read", "at88sc1608", "--zone", "2", "--len", "1536", "--out", out, "--quiet"});
    ASSERT_EQ(long_read.status, 0) << long_read.err;
    std::ifstream back(out, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), data);
    EXPECT_EQ(tool({"read", "at88sc1608", "--zone", "7", "--addr", "300", "--len", "1"}).status, 0);
    // Zone 8 has 128 bytes: refused before the card is asked.
    EXPECT_EQ(tool({"read", "at88sc1608", "--zone", "7", "--addr", "400", "--len", "1"}).status, 2);
    // Zones and password sets the card does not have, likewise.
    EXPECT_EQ(tool({"read", "at88sc1608", "--zone", "9"}).status, 2);
    EXPECT_EQ(tool({"unlock", "at88sc1608", "--zone", "8"}, "000000").status, 2);
    EXPECT_EQ(tool({"protect", "at88sc1608", "--hex", "00"}).status, 2);
}

// --zone of unlock and counter names a password set on these cards and a zone with a code on
// the AT88SC102 and 1604 families; one the card has not is refused before the reader is asked
// anything, with the zones it has. (It used to reach the library, whose IC_ERR_ADDRESS came
// with a hint about --addr, which unlock and counter do not take.)
TEST_F(CryptoToolTest, AZoneTheCardHasNotIsNamedWithTheZonesItHas) {
    insert("at88sc1608");
    struct Case {
        std::vector<std::string> args;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {{"unlock", "at88sc1608", "--zone", "8"},
         "000000",
         "zkic unlock: --zone 8: the AT88SC1608 has password sets 0 to 7"},
        {{"counter", "1608", "--zone", "8"},
         nullptr,
         "zkic counter: --zone 8: the AT88SC1608 has password sets 0 to 7"},
        {{"unlock", "at88sc153", "--zone", "2"},
         "FFFFFF",
         "zkic unlock: --zone 2: the AT88SC153 has password sets 0 and 1"},
        {{"unlock", "at88sc102", "--zone", "3"},
         "0000",
         "zkic unlock: --zone 3: the AT88SC102 has zones 0 to 2"},
        {{"counter", "1604", "--zone", "5"},
         nullptr,
         "zkic counter: --zone 5: the AT88SC1604 has zones 0 to 4"},
        {{"unlock", "1604b", "--zone", "9"},
         "0000",
         "zkic unlock: --zone 9: the AT88SC1604B has zones 0 to 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const size_t frames = port_->log().size();
        ToolRun run = tool(c.args, c.code);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("--addr"), std::string::npos) << run.err;
        EXPECT_EQ(port_->log().size(), frames) << "nothing is sent";
    }
    // A zone the card has, without a counter of its own: refused before the card is asked, and
    // the message names the zones that have one, not --addr.
    const size_t frames = port_->log().size();
    ToolRun no_counter = tool({"counter", "at88sc102", "--zone", "1"});
    EXPECT_EQ(no_counter.status, 2);
    EXPECT_NE(no_counter.err.find("--zone 1: the AT88SC102 has counters in zones 0 and 2"),
              std::string::npos)
        << no_counter.err;
    EXPECT_EQ(no_counter.err.find("--addr"), std::string::npos) << no_counter.err;
    EXPECT_EQ(port_->log().size(), frames) << "nothing is sent";
}

TEST_F(CryptoToolTest, CardCommandsOf153) {
    insert("at88sc153");
    ToolRun write =
        tool({"write", "at88sc153", "--zone", "2", "--addr", "60", "--hex", "0A0B0C0D"});
    EXPECT_EQ(write.status, 0) << write.err;
    ToolRun read = tool({"read", "at88sc153", "--zone", "2"});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(std::count(read.out.begin(), read.out.end(), '\n'), 4) << read.out;
    EXPECT_NE(read.out.find("0030  FF FF FF FF FF FF FF FF FF FF FF FF 0A 0B 0C 0D"),
              std::string::npos)
        << read.out;
    EXPECT_EQ(
        tool({"write", "at88sc153", "--zone", "2", "--addr", "61", "--hex", "0A0B0C0D"}).status,
        2);  // past the zone: refused before the card is asked
    EXPECT_EQ(tool({"counter", "at88sc153", "--zone", "1"}).out,
              "8 attempts left of the write code of password set 1\n");
    ToolRun unlock = tool({"unlock", "at88sc153", "--zone", "1"}, "FFFFFF");
    EXPECT_EQ(unlock.status, 0) << unlock.err;
    EXPECT_EQ(tool({"unlock", "at88sc153", "--zone", "2"}, "FFFFFF").status, 2);  // sets 0, 1
    EXPECT_EQ(tool({"unlock", "at88sc153", "--zone", "1"}, "FFFF").status, 2);    // 3 bytes
}

}  // namespace
