// The tool's des and hex commands, run as the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zkic.h"

namespace {

namespace fs = std::filesystem;

// What one run of the tool left behind. exit_code is the tool's exit status, or -1 when a signal
// ended it, a value no test expects, so a crash or a hang cannot pass for a refusal.
struct Outcome {
    int exit_code;
    std::string out, err;
};

// Reads the file as it stands, NUL and newline bytes included. A file that cannot be opened gives
// an empty string, not an error.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// bytes are written out before a tool started next can read them.
void spill(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time apart. Tests within one
        // process reuse the name in turn, which works because TearDown removes the whole
        // directory.
        dir_ = fs::temp_directory_path() / ("zkic-tool-test-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(const char* name) const { return dir_ / name; }

    // Runs zkic in its own session (no terminal to prompt on) with `input` on standard input and
    // `key` (when given) in ZKIC_DES_KEY; standard output goes to `out` (default: a file read
    // back into Outcome::out). A tool that hangs is killed after 30 s.
    Outcome zkic(std::vector<std::string> args, const std::string& input = "",
                 const char* key = nullptr, fs::path out = {}) {
        // Written on every run, even when empty: a tool that reads standard input then meets end
        // of file at once and cannot take the previous run's input.
        spill(path("stdin"), input);
        if (out.empty()) out = path("stdout");
        pid_t pid = fork();
        if (pid == 0) {
            setsid();
            // A pending alarm outlasts execv, so the limit applies to the tool itself. The
            // signal's default action ends it, and waitpid below returns.
            alarm(30);
            // The child redirects its own three standard streams. The tool inherits them through
            // execv, while the test program's streams stay as they were.
            std::freopen(path("stdin").c_str(), "rb", stdin);
            std::freopen(out.c_str(), "wb", stdout);
            std::freopen(path("stderr").c_str(), "wb", stderr);
            // The variable is removed when no key is given, so that one set in the tester's own
            // environment cannot make a no-key case succeed.
            if (key)
                setenv("ZKIC_DES_KEY", key, 1);
            else
                unsetenv("ZKIC_DES_KEY");
            // argv holds pointers into the strings of args, which is this call's own copy and
            // lives until execv replaces the process. The closing null pointer is what execv takes
            // as the end of the list.
            std::vector<char*> argv{const_cast<char*>(ZKIC_TOOL_BIN)};
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(ZKIC_TOOL_BIN, argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stream buffers
            // copied from the test program, and 127 differs from the 0, 1 and 2 that the tests
            // expect.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // The output files are read only after waitpid, when the tool has finished with them. With
        // another `out`, Outcome::out still comes from the default file, so it says nothing about
        // that run.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(path("stdout")),
                slurp(path("stderr"))};
    }

    fs::path dir_;
};

constexpr char kKey[] = "0123456789ABCDEF";
constexpr char kPlain[] = "4E6F772069732074";  // "Now is t"
constexpr char kCipher[] = "3FA40E8A984D4815";

TEST_F(ToolTest, DesKeyFromFileOrEnvironmentNeverShown) {
    // The newline at the end, as an editor would leave it, must not count as part of the key.
    spill(path("key"), std::string(kKey) + "\n");
    Outcome r = zkic({"des", "encrypt", "--key-file", path("key"), kPlain});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kCipher) + "\n");

    // The same key in another spelling, lower case with spaces between the bytes, and the data
    // from standard input instead of an argument.
    r = zkic({"des", "decrypt"}, std::string(kCipher) + "\n", "01 23 45 67 89 ab cd ef");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kPlain) + "\n");
    // Neither kPlain nor kCipher contains these digit runs, so a match could only come from the
    // key.
    for (const std::string& shown : {r.out, r.err}) {
        EXPECT_EQ(shown.find("0123456789"), std::string::npos);
        EXPECT_EQ(shown.find("89AB"), std::string::npos);
    }
}

TEST_F(ToolTest, DesRawFilesRoundTripWithPadding) {
    std::string data;
    // The cast wraps values above 255, so the data covers high bytes and a NUL. The last byte is
    // 44 * 11 = 484, less 256 = 228; as it is not zero, the padding after it can be told from
    // data.
    for (int i = 0; i < 45; ++i)
        data.push_back(static_cast<char>(i * 11));
    spill(path("plain.bin"), data);
    Outcome r = zkic({"des", "encrypt", "--raw", "--in", path("plain.bin"), "--out", path("c.bin")},
                     "", kKey);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fs::file_size(path("c.bin")), 48u);
    r = zkic({"des", "decrypt", "--raw", "--in", path("c.bin")}, "", kKey);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // DES works on blocks of 8 bytes, so 45 bytes are filled up with 3 zeros to 48. Decrypting
    // leaves the zeros in place: raw output does not carry the original length.
    EXPECT_EQ(r.out, data + std::string(3, '\0'));
}

TEST_F(ToolTest, DesRefusals) {
    // 20 digits make 10 bytes, where a DES key such as kKey has 16 digits for 8 bytes.
    spill(path("long-key"), "00112233445566778899");
    const struct {
        std::vector<std::string> args;
        const char* key;
        int exit_code;
    } cases[] = {
        // A key or data that cannot be used is a usage error (2), as for the card codes.
        {{"des", "encrypt", "00"}, nullptr, 2},  // no key, no terminal
        {{"des", "encrypt", "--key-file", path("long-key"), "00"}, nullptr, 2},
        {{"des", "encrypt", "0G"}, kKey, 2},  // data not hex
        {{"des", "encrypt", "--key-file", path("missing"), "00"}, nullptr, 2},
        {{"des", "sign", "00"}, kKey, 2},
        {{"des", "encrypt", "--key", kKey, "00"}, nullptr, 2},  // never from the command line
        {{"des", "encrypt", std::string("--key=") + kKey, "00"}, kKey, 2},
    };
    for (const auto& c : cases) {
        Outcome r = zkic(c.args, "", c.key);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args[1] << ": " << r.err;
        EXPECT_TRUE(r.out.empty());
        EXPECT_FALSE(r.err.empty());
        // Holds also for the cases that pass the key as an argument: the message may name the
        // option but must not echo its value.
        EXPECT_EQ(r.err.find("0123456789"), std::string::npos) << r.err;
    }
}

TEST_F(ToolTest, HexCommands) {
    // The explicit length 5 keeps the NUL and the byte after it; built from the literal alone, the
    // string would end after "PIN".
    Outcome r = zkic({"hex", "encode"}, std::string("PIN\0\xff", 5));
    EXPECT_EQ(r.out, "50494E00FF\n");
    r = zkic({"hex", "decode", "50 49", "4e"});
    EXPECT_EQ(r.out, "PIN");
    r = zkic({"hex", "decode"}, "5049\n4E\n");
    EXPECT_EQ(r.out, "PIN");
    // The check byte follows the data: AA xor 01 = AB.
    r = zkic({"hex", "bcc", "aa01"});
    EXPECT_EQ(r.out, "AA01AB\n");

    // Input that is not hexadecimal text is a usage error (2), like every unusable input.
    r = zkic({"hex", "decode", "12G4"});
    EXPECT_EQ(r.exit_code, 2);
    // Positions count from 1: in "12G4" the G is character 3.
    EXPECT_NE(r.err.find("character 3"), std::string::npos) << r.err;
    r = zkic({"hex", "bcc", "AA0"});
    EXPECT_EQ(r.exit_code, 2);
}

// Key files and --in files must be regular files: a FIFO (which would block the tool for ever),
// a device (which may never end) or a directory is refused at once, saying what it is. (--in
// also reads a pipe or FIFO, to its end without waiting for a writer: tool_out_file_test.cpp.)
TEST_F(ToolTest, SecretsAndInputsComeFromRegularFilesOnly) {
    spill(path("key"), kKey);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const struct {
        const char* kind;
        std::string file;
    } kinds[] = {{"a FIFO", path("fifo")},
                 {"a directory", dir_.string()},
                 {"a character device", "/dev/zero"}};
    for (const auto& k : kinds) {
        const std::vector<std::string> cases[] = {
            {"des", "encrypt", "--key-file", k.file, "00"},
            {"des", "encrypt", "--key-file", path("key"), "--in", k.file},
            {"hex", "encode", "--in", k.file},
            {"hex", "decode", "--in", k.file},
        };
        for (const auto& args : cases) {
            // Skips the FIFO in the three cases that name it after --in, where it is accepted. In
            // the key file case the last argument but one is the file itself, so that case still
            // runs.
            if (k.file == path("fifo") && args[args.size() - 2] == "--in") continue;
            Outcome r = zkic(args);
            EXPECT_EQ(r.exit_code, 2) << k.kind << ": " << args[0] << " " << args[2];
            EXPECT_NE(r.err.find(k.kind), std::string::npos) << r.err;
            EXPECT_TRUE(r.out.empty());
        }
    }
}

// Every write is checked, the last flush and close of standard output included.
TEST_F(ToolTest, FailedWritesExitNonZeroWithTheReason) {
    spill(path("data"), std::string(3000, 'x'));
    spill(path("key"), kKey);
    const struct {
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {{"hex", "dump"}, std::string(3000, 'y')},  // zkic hex dump < f > /dev/full
        {{"hex", "dump", "--in", path("data")}, ""},
        {{"hex", "encode", "--in", path("data")}, ""},
        {{"hex", "encode", "--in", path("data"), "--out", "/dev/full"}, ""},
        {{"hex", "decode", "4142", "--out", "/dev/full"}, ""},
        {{"hex", "bcc", "AA01"}, ""},
        {{"des", "encrypt", "--key-file", path("key"), "00"}, ""},
        {{"des", "encrypt", "--key-file", path("key"), "--raw", "--out", "/dev/full", "00"}, ""},
        {{"--help"}, ""},
        {{"help", "des"}, ""},
        {{"--version"}, ""},
    };
    for (const auto& c : cases) {
        // On Linux each write to /dev/full fails with ENOSPC, whose text is the "No space left on
        // device" looked for below.
        Outcome r = zkic(c.args, c.input, nullptr, "/dev/full");
        // 1 stands for output that could not be written, apart from the 2 for unusable arguments
        // or input.
        EXPECT_EQ(r.exit_code, 1) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
        // --out takes regular files only: /dev/full there is refused in words.
        const bool to_device = std::find(c.args.begin(), c.args.end(), "/dev/full") != c.args.end();
        EXPECT_NE(r.err.find(to_device ? "is a character device" : "No space left on device"),
                  std::string::npos)
            << r.err;
    }
    // A --out file that cannot be written says which and why.
    Outcome r = zkic({"hex", "decode", "4142", "--out", dir_.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("is a directory"), std::string::npos) << r.err;
}

TEST_F(ToolTest, ArgumentsTheDataCommandsDoNotTakeAreRefused) {
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"des", "encrypt", "--port", "1", "00"}, "--port is not taken by des"},
        {{"hex", "encode", "--baud", "9600"}, "--baud is not taken by hex"},
        {{"hex", "encode", "-x"}, "unknown option -x"},
        {{"hex", "bcc", "--raw", "AA"}, "unknown option --raw"},
        {{"des", "encrypt", "--raw=yes", "00"}, "--raw takes no value"},
        {{"des", "encrypt", "--in", path("data"), "00"}, "either as HEX words or with --in"},
        {{"hex", "encode", "stray"}, "reads its bytes from --in"},
        {{"hex", "dump", "--out", path("out")}, "standard output only"},
        {{"des", "encrypt", "--key-file"}, "--key-file needs a value"},
        {{"hex", "encode", "--in", "a", "--in", "b"}, "--in is given twice"},
        {{"hex", "frobnicate"}, "say encode, decode, bcc or dump"},
    };
    spill(path("data"), "00");
    for (const auto& c : cases) {
        // The key is set for every case, so a des command cannot be refused merely for lacking
        // one.
        Outcome r = zkic(c.args, "", kKey);
        EXPECT_EQ(r.exit_code, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // The refused hex dump named this file; the refusal must come before it is created.
    EXPECT_FALSE(fs::exists(path("out")));
}

TEST_F(ToolTest, HelpAndVersion) {
    Outcome help_read = zkic({"help", "read"});
    EXPECT_EQ(help_read.exit_code, 0);
    // rfind with position 0 tries only the start of the text, so a result of 0 means that the
    // output begins with this usage line.
    EXPECT_EQ(help_read.out.rfind("usage: zkic read FAMILY", 0), 0u) << help_read.out;
    EXPECT_EQ(help_read.out, zkic({"read", "--help"}).out);

    Outcome overview = zkic({"help"});
    EXPECT_EQ(overview.exit_code, 0);
    EXPECT_EQ(overview.out, zkic({"--help"}).out);
    EXPECT_NE(overview.out.find("Exit status:"), std::string::npos) << overview.out;
    for (const char* command : {"beep", "counter", "des", "hex", "info", "list", "protect", "read",
                                "status", "unlock", "write"}) {
        // The newline and two spaces before the name, and the space after it, require an entry in
        // the command list; a mention elsewhere in the text does not count.
        EXPECT_NE(overview.out.find(std::string("\n  ") + command + " "), std::string::npos)
            << command;
        Outcome r = zkic({command, "--help"});
        EXPECT_EQ(r.exit_code, 0) << command;
        EXPECT_EQ(r.out.rfind(std::string("usage: zkic ") + command, 0), 0u) << r.out;
    }

    Outcome version = zkic({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    // The expected text comes from the library linked into this test, so the tool and the library
    // must report the same version.
    EXPECT_EQ(version.out, std::string("zkic ") + zkic_version() + "\n");

    // The first case has no arguments at all, hence the check for empty before wrong[0] is
    // printed.
    for (const std::vector<std::string>& wrong : {std::vector<std::string>{},
                                                  {"help", "nosuch"},
                                                  {"help", "read", "write"},
                                                  {"--version", "now"},
                                                  {"nosuch"}}) {
        Outcome r = zkic(wrong);
        EXPECT_EQ(r.exit_code, 2) << (wrong.empty() ? "" : wrong[0]);
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_FALSE(r.err.empty());
    }
}

}  // namespace
