// The tool's des and hex commands, run as the real binary.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int exit_code;
    std::string out, err;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spill(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zkic-tool-test-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(const char* name) const { return dir_ / name; }

    // Runs zkic in its own session (no terminal to prompt on) with `input` on standard input and
    // `key` (when given) in ZKIC_DES_KEY.
    Outcome zkic(std::vector<std::string> args, const std::string& input = "",
                 const char* key = nullptr) {
        spill(path("stdin"), input);
        pid_t pid = fork();
        if (pid == 0) {
            setsid();
            std::freopen(path("stdin").c_str(), "rb", stdin);
            std::freopen(path("stdout").c_str(), "wb", stdout);
            std::freopen(path("stderr").c_str(), "wb", stderr);
            if (key)
                setenv("ZKIC_DES_KEY", key, 1);
            else
                unsetenv("ZKIC_DES_KEY");
            std::vector<char*> argv{const_cast<char*>(ZKIC_TOOL_BIN)};
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(ZKIC_TOOL_BIN, argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(path("stdout")),
                slurp(path("stderr"))};
    }

    fs::path dir_;
};

constexpr char kKey[] = "0123456789ABCDEF";
constexpr char kPlain[] = "4E6F772069732074";  // "Now is t"
constexpr char kCipher[] = "3FA40E8A984D4815";

TEST_F(ToolTest, DesKeyFromFileOrEnvironmentNeverShown) {
    spill(path("key"), std::string(kKey) + "\n");
    Outcome r = zkic({"des", "encrypt", "--key-file", path("key"), kPlain});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kCipher) + "\n");

    r = zkic({"des", "decrypt"}, std::string(kCipher) + "\n", "01 23 45 67 89 ab cd ef");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kPlain) + "\n");
    for (const std::string& shown : {r.out, r.err}) {
        EXPECT_EQ(shown.find("0123456789"), std::string::npos);
        EXPECT_EQ(shown.find("89AB"), std::string::npos);
    }
}

TEST_F(ToolTest, DesRawFilesRoundTripWithPadding) {
    std::string data;
    for (int i = 0; i < 45; ++i)
        data.push_back(static_cast<char>(i * 11));
    spill(path("plain.bin"), data);
    Outcome r = zkic({"des", "encrypt", "--raw", "--in", path("plain.bin"), "--out", path("c.bin")},
                     "", kKey);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fs::file_size(path("c.bin")), 48u);
    r = zkic({"des", "decrypt", "--raw", "--in", path("c.bin")}, "", kKey);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, data + std::string(3, '\0'));
}

TEST_F(ToolTest, DesRefusals) {
    spill(path("long-key"), "00112233445566778899");
    const struct {
        std::vector<std::string> args;
        const char* key;
        int exit_code;
    } cases[] = {
        {{"des", "encrypt", "00"}, nullptr, 1},  // no key, no terminal
        {{"des", "encrypt", "--key-file", path("long-key"), "00"}, nullptr, 1},
        {{"des", "encrypt", "0G"}, kKey, 1},  // data not hex
        {{"des", "encrypt", "--key-file", path("missing"), "00"}, nullptr, 1},
        {{"des", "sign", "00"}, kKey, 2},
        {{"des", "encrypt", "--key", kKey, "00"}, nullptr, 2},  // never from the command line
        {{"des", "encrypt", std::string("--key=") + kKey, "00"}, kKey, 2},
    };
    for (const auto& c : cases) {
        Outcome r = zkic(c.args, "", c.key);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args[1] << ": " << r.err;
        EXPECT_TRUE(r.out.empty());
        EXPECT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find("0123456789"), std::string::npos) << r.err;
    }
}

TEST_F(ToolTest, HexCommands) {
    Outcome r = zkic({"hex", "encode"}, std::string("PIN\0\xff", 5));
    EXPECT_EQ(r.out, "50494E00FF\n");
    r = zkic({"hex", "decode", "50 49", "4e"});
    EXPECT_EQ(r.out, "PIN");
    r = zkic({"hex", "decode"}, "5049\n4E\n");
    EXPECT_EQ(r.out, "PIN");
    r = zkic({"hex", "bcc", "aa01"});
    EXPECT_EQ(r.out, "AA01AB\n");

    r = zkic({"hex", "decode", "12G4"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("character 3"), std::string::npos) << r.err;
    r = zkic({"hex", "bcc", "AA0"});
    EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
