// The tool's --json objects where they were thin: zkic auth tells the attempts left whatever the
// outcome, a failure's object carries "hint" only when there is something to try (never an empty
// one), and des and hex print their result as an object too.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "emu/cards/crypto_card.h"
#include "emu/cards/registry.h"
#include "emu_fixture.h"
#include "fixture_codes.h"
#include "json_check.h"
#include "tool_runner.h"

namespace {

using zkic::testing::joined;

using zkic::testing::Json;
using zkic::testing::json_line;
using zkic::testing::run_tool;
using zkic::testing::ToolIo;
using zkic::testing::ToolRun;

class ToolJsonTest : public EmulatorTest {
  protected:
    std::string file(const std::string& name, const std::string& bytes) {
        const std::string path = (port_dir() / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // A reader on COM1 with a card of `kind`; for a crypto-memory card with its attempts
    // counter (configuration byte 0x20) set to `counter`.
    void insert(const char* kind, int counter = -1) {
        zkic::emu::PtyPort& port = add_reader();
        auto card = zkic::emu::make_card(kind);
        if (counter >= 0) {
            auto& crypto = dynamic_cast<zkic::emu::CryptoCard&>(*card);
            std::vector<uint8_t> image = card->save_image();
            image[crypto.config_offset() + 0x20] = static_cast<uint8_t>(counter);
            ASSERT_TRUE(card->load_image(image));
        }
        port.with_reader([&](zkic::emu::Reader& r) { r.insert_card(std::move(card)); });
    }
};

TEST_F(ToolJsonTest, AuthTellsTheAttemptsLeftWhateverTheOutcome) {
    const std::string right =
        file("gc", zkic::testing::hex_text(zkic::testing::kDevelopmentSecret) + "\n");
    const std::string wrong = file("wrong", "0123456789ABCDEE\n");
    struct Case {
        const char* name;
        int counter;  // the card's attempts counter before (-1: a fresh card's, FF)
        std::string secret;
        int exit;
        bool accepted;
        int attempts_left;
        bool has_status;  // a library or reader status (not null)
    };
    const Case cases[] = {
        {"accepted", -1, right, 0, true, 8, true},
        {"a wrong secret", -1, wrong, 1, false, 7, true},
        {"a locked card", 0x00, right, 1, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        insert("at88sc1608", c.counter);
        const ToolRun r =
            run_tool({"--json", "--port", "1", "auth", "1608", "--secret-file", c.secret});
        EXPECT_EQ(r.status, c.exit) << r.err;
        const auto object = json_line(r.out);
        ASSERT_TRUE(object) << "not one JSON object on one line: " << r.out;
        EXPECT_EQ((*object)["command"].text, "auth");
        EXPECT_EQ((*object)["card"].text, "AT88SC1608") << r.out;
        EXPECT_EQ((*object)["accepted"].type, Json::Type::Bool) << r.out;
        EXPECT_EQ((*object)["accepted"].boolean, c.accepted) << r.out;
        ASSERT_EQ((*object)["attempts_left"].type, Json::Type::Number) << r.out;
        EXPECT_EQ((*object)["attempts_left"].number, c.attempts_left) << r.out;
        EXPECT_EQ((*object)["status"].type, c.has_status ? Json::Type::Number : Json::Type::Null)
            << r.out;
        if (!c.accepted) {
            EXPECT_FALSE((*object)["error"].text.empty()) << r.out;
        }
        emulator().remove_port(1);
    }
}

// Every failure object: "hint" is left out when the tool has nothing to suggest (a status the
// reader reported, a failure without a status), and holds words when it is there.
TEST_F(ToolJsonTest, FailuresCarryAHintOnlyWhenThereIsOne) {
    insert("sle4442");
    const std::string wrong_code = file("code", "010203\n");
    const std::string script = file("unlock.txt", "csc_4442(0, 3) { 0x01 0x02 0x03 }\n");
    struct Case {
        std::vector<std::string> args;
        bool hint;  // whether the object has one
    };
    const Case cases[] = {
        // a status the reader reported: the error says it all
        {{"unlock", "4442", "--code-file", wrong_code}, false},
        {{"write", "4442", "--addr", "64", "--hex", "00"}, false},
        {{"run", script}, false},
        // a crypto-memory command on another card: no status, the message says why
        {{"auth", "1608", "--secret-file",
          file("gc", zkic::testing::hex_text(zkic::testing::kDevelopmentSecret) + "\n")},
         false},
        // a library status: what to try (the flash card's commands fail on an SLE4442)
        {{"read", "45d041", "--force", "--len", "4"}, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--json", "--port", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(joined(args));
        const ToolRun r = run_tool(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out.find("\"hint\": \"\""), std::string::npos) << r.out;
        const auto object = json_line(r.out);
        ASSERT_TRUE(object) << r.out;
        EXPECT_FALSE((*object)["error"].text.empty()) << r.out;
        EXPECT_EQ(object->has("hint"), c.hint) << r.out;
        if (c.hint) {
            EXPECT_FALSE((*object)["hint"].text.empty()) << r.out;
        }
    }
}

TEST_F(ToolJsonTest, DesAndHexPrintTheirResultAsAnObject) {
    const std::string key = file("des.key", "0011223344556677\n");
    const std::string pin = file("pin", "PIN");
    struct Case {
        std::vector<std::string> args;
        std::string stdin_path;
        std::string operation;
        int length;
        std::string data;  // the result's bytes in hexadecimal
    };
    const std::string plain = "0123456789ABCDEF";
    const std::string cipher = run_tool({"des", "encrypt", "--key-file", key, plain}).out;
    ASSERT_EQ(cipher.size(), 17u) << cipher;
    const Case cases[] = {
        {{"des", "encrypt", "--key-file", key, plain}, "", "encrypt", 8, cipher.substr(0, 16)},
        {{"des", "decrypt", "--key-file", key, cipher.substr(0, 16)}, "", "decrypt", 8, plain},
        {{"des", "encrypt", "--key-file", key, "--raw", "--in", pin},
         "",
         "encrypt",
         8,
         run_tool({"des", "encrypt", "--key-file", key, "50494E"}).out.substr(0, 16)},
        {{"hex", "encode"}, pin, "encode", 3, "50494E"},
        {{"hex", "decode", "50", "49", "4e"}, "", "decode", 3, "50494E"},
        {{"hex", "dump", "--in", pin}, "", "dump", 3, "50494E"},
        {{"hex", "bcc", "AA01"}, "", "bcc", 3, "AA01AB"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        SCOPED_TRACE(joined(args));
        ToolIo io;
        io.stdin_path = c.stdin_path;
        const ToolRun r = run_tool(args, io);
        EXPECT_EQ(r.status, 0) << r.err;
        const auto object = json_line(r.out);
        ASSERT_TRUE(object) << "not one JSON object on one line: " << r.out;
        EXPECT_EQ((*object)["command"].text, c.args[0]);
        EXPECT_EQ((*object)["status"].number, 0);
        EXPECT_EQ((*object)["operation"].text, c.operation);
        EXPECT_EQ((*object)["length"].number, c.length) << r.out;
        EXPECT_EQ((*object)["data"].text, c.data) << r.out;
    }
    const auto bcc = json_line(run_tool({"hex", "bcc", "AA01", "--json"}).out);
    ASSERT_TRUE(bcc);
    EXPECT_EQ((*bcc)["bcc"].text, "AB");

    // With --out the result goes to the file, as without --json, and the object names it.
    const std::string out = (port_dir() / "cipher.txt").string();
    const ToolRun to_file =
        run_tool({"des", "encrypt", "--key-file", key, "--out", out, "--json", plain});
    EXPECT_EQ(to_file.status, 0) << to_file.err;
    const auto object = json_line(to_file.out);
    ASSERT_TRUE(object) << to_file.out;
    EXPECT_EQ((*object)["out"].text, out);
    EXPECT_FALSE(object->has("data"));
    std::ifstream written(out);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), cipher);

    // A usage error prints no object, as for every command.
    const ToolRun bad = run_tool({"hex", "decode", "5G", "--json"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
}

}  // namespace
