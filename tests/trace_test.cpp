// The frame trace: one line per frame, and never a code or key in it.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "code_card_fixture.h"
#include "cpu_fixture.h"
#include "emu/frame_trace.h"
#include "link/serial.h"
#include "link/trace.h"
#include "tool_runner.h"
#include "zkic.h"

namespace {

// A code no fixture uses, easy to spot in hex.
constexpr std::array<uint8_t, 16> kCode = {0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5,
                                           0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5};

// A file that can't be opened gives an empty vector rather than an error, so callers must check
// for emptiness; expect_redacted does so first, or a missing trace would pass as one with no leak
// in it.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The hex tokens of a trace line: after time, handle and direction, up to the decoding.
std::vector<std::string> hex_of(const std::string& line) {
    // On a line without a decoding, find gives npos and substr then keeps the whole line.
    std::istringstream in(line.substr(0, line.find(" | ")));
    std::vector<std::string> tokens;
    std::string t;
    // The count is tested before the read, so at skip == 3 nothing more is extracted and the first
    // hex byte is left for the loop below.
    for (int skip = 0; skip < 3 && in >> t; ++skip) {
    }
    while (in >> t)
        tokens.push_back(t);
    return tokens;
}

// Turns the trace on into a fresh file for one test, and off again after it.
class TraceFile {
  public:
    // The process id keeps parallel test runs apart and the counter keeps objects within one
    // process apart. The old file is removed first, so the trace holds only what this object's
    // lifetime adds.
    TraceFile() {
        path_ = std::filesystem::temp_directory_path() /
                ("zkic-trace-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::remove(path_);
        EXPECT_EQ(zkic_trace_open(path_.c_str()), 0);
    }
    ~TraceFile() {
        zkic_trace_open(nullptr);
        std::filesystem::remove(path_);
    }
    // Turns the trace off before reading the file back. The destructor turns it off a second time,
    // so zkic_trace_open(nullptr) has to be harmless when no trace is open.
    std::vector<std::string> close() {
        zkic_trace_open(nullptr);
        return lines_of(path_);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

// Every line of a secret-bearing exchange: the code's hex nowhere, "**" in the request, and no
// reply data byte shown.
void expect_redacted(const std::vector<std::string>& lines, const std::string& what) {
    // ASSERT here returns from this helper only; the calling test carries on, so a caller that
    // indexes into the lines must check for emptiness itself.
    ASSERT_FALSE(lines.empty()) << what;
    bool masked = false;
    for (const std::string& line : lines) {
        // Both orders are searched because a leaked piece of the alternating pattern may begin on
        // either byte.
        EXPECT_EQ(line.find("5A A5"), std::string::npos) << what << ": " << line;
        EXPECT_EQ(line.find("A5 5A"), std::string::npos) << what << ": " << line;
        // Nor in the decoding (0x5AA5 = 23205, 0xA55A = 42330).
        EXPECT_EQ(line.find("23205"), std::string::npos) << what << ": " << line;
        EXPECT_EQ(line.find("42330"), std::string::npos) << what << ": " << line;
        const auto hex = hex_of(line);
        if (line.find("host>reader") != std::string::npos) {
            // One masked request is enough for the whole exchange, since other requests in it may
            // carry no secret.
            masked = masked || std::find(hex.begin(), hex.end(), "**") != hex.end();
        } else if (hex.size() > 4) {
            // The first four tokens of a reply are its header and may be shown. Everything from
            // index 4 on must be masked, the closing check byte included; a reply of four tokens
            // or fewer has nothing to test.
            for (size_t i = 4; i < hex.size(); ++i)
                EXPECT_EQ(hex[i], "**") << what << ": " << line;
        }
    }
    EXPECT_TRUE(masked) << what;
}

// One call shape for all exports, so a single loop can drive them although their own parameter
// orders differ. The kind names the card to insert before the call.
struct SecretCommand {
    const char* name;
    const char* kind;
    // Calls the export with `len` code bytes (or room for them).
    std::function<int16_t(int32_t icdev, int16_t len, uint8_t* code)> call;
};

#define CODE_IN(fn) [](int32_t d, int16_t n, uint8_t* c) { return fn(d, n, c); }
// Expands to the same lambda as CODE_IN; the separate name only marks the table rows where the
// buffer is filled by the call instead of read by it.
#define CODE_OUT(fn) CODE_IN(fn)
#define ZONE_CODE(fn) [](int32_t d, int16_t n, uint8_t* c) { return fn(d, 1, n, c); }
// This macro and the next differ only in where the length goes. With n = 3, csc_1608 is called as
// (d, 0, 3, 0, c) and csc_153 as (d, 0, 0, 3, c); swapping the macros would pass the length as a
// selector.
#define SET_LEN_WHICH(fn) [](int32_t d, int16_t n, uint8_t* c) { return fn(d, 0, n, 0, c); }
#define SET_WHICH_LEN(fn) [](int32_t d, int16_t n, uint8_t* c) { return fn(d, 0, 0, n, c); }

// Every export that presents, writes or reads a code or an authentication value.
const SecretCommand kSecretCommands[] = {
    {"csc_4442", "sle4442", CODE_IN(csc_4442)},
    {"wsc_4442", "sle4442", CODE_IN(wsc_4442)},
    {"rsc_4442", "sle4442", CODE_OUT(rsc_4442)},
    {"csc_4428", "sle4428", CODE_IN(csc_4428)},
    {"wsc_4428", "sle4428", CODE_IN(wsc_4428)},
    {"rsc_4428", "sle4428", CODE_OUT(rsc_4428)},
    {"csc_4404", "sle4404", CODE_IN(csc_4404)},
    {"wsc_4404", "sle4404", CODE_IN(wsc_4404)},
    {"rsc_4404", "sle4404", CODE_OUT(rsc_4404)},
    {"cesc_4404", "sle4404", CODE_IN(cesc_4404)},
    {"wesc_4404", "sle4404", CODE_IN(wesc_4404)},
    {"resc_4404", "sle4404", CODE_OUT(resc_4404)},
    {"csc_4406", "sle4406", CODE_IN(csc_4406)},
    {"wsc_4406", "sle4406", CODE_IN(wsc_4406)},
    {"rsc_4406", "sle4406", CODE_OUT(rsc_4406)},
    {"csc_101", "at88sc101", CODE_IN(csc_101)},
    {"wsc_101", "at88sc101", CODE_IN(wsc_101)},
    {"rsc_101", "at88sc101", CODE_OUT(rsc_101)},
    {"cesc_101", "at88sc101", CODE_IN(cesc_101)},
    {"wesc_101", "at88sc101", CODE_IN(wesc_101)},
    {"resc_101", "at88sc101", CODE_OUT(resc_101)},
    {"csc_102", "at88sc102", CODE_IN(csc_102)},
    {"wsc_102", "at88sc102", CODE_IN(wsc_102)},
    {"rsc_102", "at88sc102", CODE_OUT(rsc_102)},
    {"cesc_102", "at88sc102", ZONE_CODE(cesc_102)},
    {"wesc_102", "at88sc102", ZONE_CODE(wesc_102)},
    {"resc_102", "at88sc102", ZONE_CODE(resc_102)},
    {"csc_1604", "at88sc1604", ZONE_CODE(csc_1604)},
    {"wsc_1604", "at88sc1604", ZONE_CODE(wsc_1604)},
    {"rsc_1604", "at88sc1604", ZONE_CODE(rsc_1604)},
    {"cesc_1604", "at88sc1604", ZONE_CODE(cesc_1604)},
    {"wesc_1604", "at88sc1604", ZONE_CODE(wesc_1604)},
    {"resc_1604", "at88sc1604", ZONE_CODE(resc_1604)},
    {"csc_1604b", "at88sc1604b", ZONE_CODE(csc_1604b)},
    {"wsc_1604b", "at88sc1604b", ZONE_CODE(wsc_1604b)},
    {"rsc_1604b", "at88sc1604b", ZONE_CODE(rsc_1604b)},
    {"cesc_1604b", "at88sc1604b", ZONE_CODE(cesc_1604b)},
    {"wesc_1604b", "at88sc1604b", ZONE_CODE(wesc_1604b)},
    {"resc_1604b", "at88sc1604b", ZONE_CODE(resc_1604b)},
    {"init_auth_1608", "at88sc1608", CODE_IN(init_auth_1608)},
    {"csc_1608", "at88sc1608", SET_LEN_WHICH(csc_1608)},
    {"wsc_1608", "at88sc1608", SET_LEN_WHICH(wsc_1608)},
    {"rsc_1608", "at88sc1608", SET_LEN_WHICH(rsc_1608)},
    {"init_auth_153", "at88sc153", CODE_IN(init_auth_153)},
    {"csc_153", "at88sc153", SET_WHICH_LEN(csc_153)},
    {"wsc_153", "at88sc153", SET_WHICH_LEN(wsc_153)},
    {"rsc_153", "at88sc153", SET_WHICH_LEN(rsc_153)},
    {"cmp_dvsc", "sle4442", CODE_IN(cmp_dvsc)},
    {"swr_dvsc", "sle4442", CODE_IN(swr_dvsc)},
    {"srd_dvsc", "sle4442", CODE_OUT(srd_dvsc)},
};

class TraceTest : public CodeCardTest {};

TEST_F(TraceTest, EveryCodeCommandHidesItsCodeBytes) {
    start("sle4442");
    for (const SecretCommand& command : kSecretCommands) {
        SCOPED_TRACE(command.name);
        // A new card for each command, so that nothing an earlier row did to its card, such as a
        // rejected code, affects this one.
        port_->with_reader([&](zkic::emu::Reader& r) {
            r.remove_card();
            r.insert_card(zkic::emu::make_card(command.kind));
        });
        TraceFile trace;
        // The reader's side of the same exchanges.
        const auto reader_side = std::filesystem::path(trace.path().string() + "-reader");
        std::filesystem::remove(reader_side);
        {
            // The inner block ends this object's life before its file is read below. The port
            // holds a plain pointer to it, so set_trace(nullptr, 0) has to come before the closing
            // brace.
            zkic::emu::FrameTrace reader_trace(reader_side.string());
            port_->set_trace(&reader_trace, 1);
            // The first length the export takes: a refused length sends nothing.
            std::array<uint8_t, 16> code = kCode;
            // Starting from the length error makes the loop run at least once. It stops at the
            // first other result, success or not: an export that takes only 3 bytes is tried with
            // 1, 2 and 3. The final status is not checked, because a rejected code must be masked
            // as well.
            int16_t s = IC_ERR_LENGTH;
            for (int16_t len = 1; len <= 16 && s == IC_ERR_LENGTH; ++len) {
                // Refilled on each try, since the exports that read a code write into this buffer.
                code = kCode;
                s = command.call(icdev_, len, code.data());
            }
            port_->set_trace(nullptr, 0);
        }
        expect_redacted(trace.close(), command.name);
        expect_redacted(lines_of(reader_side), std::string(command.name) + ", reader side");
        std::filesystem::remove(reader_side);
    }
}

TEST_F(TraceTest, Sle4442UnlockWriteAndReadShowEveryFrameWithThePscMasked) {
    start("sle4442");
    const uint8_t factory[3] = {0xFF, 0xFF, 0xFF};
    ASSERT_EQ(csc_4442(icdev_, 3, factory), 0);
    ASSERT_EQ(wsc_4442(icdev_, 3, kCode.data()), 0);
    power_cycle();

    // Opened only after the new code is set and the card power-cycled, so the setup frames stay
    // out of the file and the count of six lines below holds.
    TraceFile trace;
    ASSERT_EQ(csc_4442(icdev_, 3, kCode.data()), 0);
    const uint8_t data[4] = {0x11, 0x22, 0x33, 0x44};
    ASSERT_EQ(swr_4442(icdev_, 64, 4, data), 0);
    uint8_t back[4] = {};
    ASSERT_EQ(srd_4442(icdev_, 64, 4, back), 0);
    const auto lines = trace.close();

    // Three requests, three replies, in order.
    ASSERT_EQ(lines.size(), 6u);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(i % 2 == 0 ? "host>reader" : "reader>host"), std::string::npos)
            << lines[i];
        // The spaces on both sides keep a handle such as 1 from matching inside a longer number.
        EXPECT_NE(lines[i].find(" " + std::to_string(icdev_) + " "), std::string::npos);
        EXPECT_EQ(lines[i].find("5A A5"), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find("A5 5A"), std::string::npos) << lines[i];
    }
    // The unlock: header and address shown, the three code bytes and the BCC not.
    const auto unlock = hex_of(lines[0]);
    // Nine header and address tokens (0 to 8), three code bytes (9 to 11) and the BCC (12) make
    // 13. The BCC is computed over the code too, so showing it would give part of the code away.
    ASSERT_EQ(unlock.size(), 13u) << lines[0];
    EXPECT_EQ(unlock[0], "AA");
    for (size_t i = 9; i < unlock.size(); ++i)
        EXPECT_EQ(unlock[i], "**");
    EXPECT_NE(lines[1].find("| ok"), std::string::npos) << lines[1];
    // The write and the read are ordinary frames, shown whole.
    EXPECT_NE(lines[2].find("11 22 33 44"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("| write, type"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("| ok, 0 data bytes"), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find("| read, type"), std::string::npos) << lines[4];
    // Address 64 is 0x0040 in the decoding.
    EXPECT_NE(lines[4].find("address 0x0040, count 4"), std::string::npos) << lines[4];
    EXPECT_NE(lines[5].find("11 22 33 44"), std::string::npos) << lines[5];
    EXPECT_EQ(lines[5].find("**"), std::string::npos) << lines[5];
}

TEST_F(TraceTest, AFailedReceiveIsALineWithItsCodeAndTheFileIsPrivate) {
    start("sle4442");
    port_->with_reader([](zkic::emu::Reader& r) { r.remove_card(); });
    TraceFile trace;
    struct stat st {};
    ASSERT_EQ(::stat(trace.path().c_str(), &st), 0);
    // Checked before any command is sent: the file must have its owner-only mode from the moment
    // it is opened.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int16_t state = 0;
    get_status(icdev_, &state);
    const auto lines = trace.close();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find("host>reader AA "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("reader>host"), std::string::npos) << lines[1];
}

TEST_F(TraceTest, ATraceThatCannotBeOpenedChangesNoResult) {
    start("sle4442");
    const auto dir =
        std::filesystem::temp_directory_path() / ("zkic-trace-link-" + std::to_string(::getpid()));
    std::filesystem::remove(dir);
    // The link's target can be opened for writing, so a refusal can only come from the link
    // itself.
    std::filesystem::create_symlink("/dev/null", dir);
    EXPECT_EQ(zkic_trace_open(dir.c_str()), IC_ERR_WRITE);  // never through a symbolic link
    // Removes the link, not what it points to.
    std::filesystem::remove(dir);
    uint8_t back[4] = {};
    EXPECT_EQ(srd_4442(icdev_, 0, 4, back), 0);
    EXPECT_EQ(zkic_trace_open(nullptr), 0);
}

// While alive, no regular file of the process may grow: a write fails with EFBIG, as on a full
// disk (SIGXFSZ, which would end the process, is ignored meanwhile).
class NoFileGrowth {
  public:
    NoFileGrowth() {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit none = saved_;
        none.rlim_cur = 0;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    }
    ~NoFileGrowth() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }
    NoFileGrowth(const NoFileGrowth&) = delete;
    NoFileGrowth& operator=(const NoFileGrowth&) = delete;

  private:
    rlimit saved_{};
    void (*old_handler_)(int) = SIG_DFL;
};

TEST_F(TraceTest, AFailedWriteStopsTheTraceAndIsReported) {
    start("sle4442");
    EXPECT_EQ(zkic_trace_status(), 1);  // off
    {
        TraceFile trace;
        EXPECT_EQ(zkic_trace_status(), 0);
        uint8_t back[4] = {};
        {
            const NoFileGrowth full;
            EXPECT_EQ(srd_4442(icdev_, 0, 4, back), 0);  // the result is not the trace's
        }
        EXPECT_EQ(zkic_trace_status(), IC_ERR_WRITE);
        EXPECT_EQ(srd_4442(icdev_, 0, 4, back), 0);  // the trace stays off
        EXPECT_TRUE(trace.close().empty());
    }
    EXPECT_EQ(zkic_trace_open(nullptr), 0);
    EXPECT_EQ(zkic_trace_status(), IC_ERR_WRITE);  // kept until the next open
    TraceFile fresh;
    EXPECT_EQ(zkic_trace_status(), 0);
}

// zkic_trace_secret: while on, every frame of the calling thread is traced (one line each) with
// nothing past its 4-byte header, requests and replies alike, and its decoding names no address;
// off again, the data show. Another thread's frames meanwhile are traced as ever.
TEST_F(TraceTest, ASecretThreadShowsOnlyTheHeadersOfItsFrames) {
    start("sle4442");
    auto& second = add_reader(2);
    second.with_reader(
        [](zkic::emu::Reader& r) { r.insert_card(zkic::emu::make_card("sle4442")); });
    const int32_t other = zkic::link::open_port(1, 115200);
    ASSERT_GT(other, 0);
    const uint8_t factory[3] = {0xFF, 0xFF, 0xFF};
    ASSERT_EQ(csc_4442(icdev_, 3, factory), 0);
    ASSERT_EQ(csc_4442(other, 3, factory), 0);
    const uint8_t data[4] = {0x3C, 0xC3, 0x69, 0x96};
    const std::string shown = "3C C3 69 96";
    auto own_lines = [](const std::vector<std::string>& lines, int32_t icdev) {
        std::vector<std::string> own;
        for (const std::string& line : lines)
            if (line.find(" " + std::to_string(icdev) + " ") != std::string::npos)
                own.push_back(line);
        return own;
    };

    TraceFile trace;
    EXPECT_EQ(zkic_trace_secret(1), 0);
    EXPECT_EQ(zkic_trace_secret(1), 0);  // not stacked: one off ends it
    ASSERT_EQ(swr_4442(icdev_, 64, 4, data), 0);
    uint8_t back[4] = {};
    ASSERT_EQ(srd_4442(icdev_, 64, 4, back), 0);
    std::thread([&] {
        EXPECT_EQ(swr_4442(other, 64, 4, data), 0);
        uint8_t theirs[4] = {};
        EXPECT_EQ(srd_4442(other, 64, 4, theirs), 0);
    }).join();
    EXPECT_EQ(zkic_trace_secret(0), 0);
    ASSERT_EQ(swr_4442(icdev_, 80, 4, data), 0);
    const auto lines = trace.close();

    const auto secret = own_lines(lines, icdev_);
    ASSERT_EQ(secret.size(), 6u);  // write, read, write: a request and a reply each
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(secret[i]);
        EXPECT_EQ(secret[i].find(shown), std::string::npos);
        EXPECT_EQ(secret[i].find("address"), std::string::npos);
        const auto hex = hex_of(secret[i]);
        ASSERT_GT(hex.size(), 4u);
        EXPECT_EQ(hex[0], i % 2 == 0 ? "AA" : "55");
        for (size_t b = 4; b < hex.size(); ++b)
            EXPECT_EQ(hex[b], "**");
    }
    EXPECT_NE(secret[0].find("| write"), std::string::npos) << secret[0];
    EXPECT_NE(secret[2].find("| read"), std::string::npos) << secret[2];
    EXPECT_NE(secret[3].find("| ok, 4 data bytes"), std::string::npos) << secret[3];
    // Off again: the data show.
    EXPECT_NE(secret[4].find(shown), std::string::npos) << secret[4];
    // The other thread's write and read show the data.
    const auto theirs = own_lines(lines, other);
    ASSERT_EQ(theirs.size(), 4u);
    EXPECT_NE(theirs[0].find(shown), std::string::npos) << theirs[0];
    EXPECT_NE(theirs[3].find(shown), std::string::npos) << theirs[3];
    zkic::link::close_port(other);
}

// A frame shown to its header only tells nothing of the bytes after it in its decoding: not the
// slot of a card command, not the type, zone or address of a memory-card command.
TEST(TraceFormat, AFrameShownToItsHeaderDecodesNoHiddenByte) {
    const std::vector<uint8_t> card_command = {0xAA, 0x60, 0x80, 0x0A, 0x23, 0,    0,
                                               0,    0,    0x00, 0x00, 0x01, 0x00, 0x00};
    const std::vector<uint8_t> memory_write = {0xAA, 0x60, 0x00, 0x07, 0x73, 0x00,
                                               0x05, 0x12, 0x34, 0x3C, 0xC3, 0x00};
    for (const auto& frame : {card_command, memory_write}) {
        std::array<char, zkic::link::kTraceLineSize> out{};
        const size_t n =
            zkic::link::format_line(out, 1.5, 5, zkic::link::Direction::HostToReader, frame, 4, 0);
        const std::string line(out.data(), n);
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find("slot"), std::string::npos);
        EXPECT_EQ(line.find("type"), std::string::npos);
        EXPECT_EQ(line.find("address"), std::string::npos);
        EXPECT_NE(line.find("| write"), std::string::npos);
        EXPECT_EQ(hex_of(line).size(), frame.size());
    }
}

TEST(TraceFormat, ALongFrameIsClippedToTheLineBuffer) {
    // As hex this frame needs well over 100,000 characters, against a buffer of 64. The newline
    // must survive the clipping, or the next line would run on from this one.
    std::vector<uint8_t> frame(70000, 0x42);
    std::array<char, 64> out{};
    const size_t n = zkic::link::format_line(out, 1.5, 5, zkic::link::Direction::HostToReader,
                                             frame, zkic::link::kNotSecret, 0);
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, out.size());
    EXPECT_EQ(out[n - 1], '\n');
}

class TraceCpuTest : public CpuCardTest {};

TEST_F(TraceCpuTest, AVerifyInsideAT1BlockHidesItsPin) {
    activate();
    // A T=1 block: NAD 00, PCB 00, LEN 08, then eight bytes of command: the VERIFY header 00 20 00
    // 01, the length 03 and the PIN 5A A5 5A.
    std::vector<uint8_t> block = {0x00, 0x00, 0x08, 0x00, 0x20, 0x00, 0x01, 0x03, 0x5A, 0xA5, 0x5A};
    uint8_t lrc = 0;
    // The LRC is the XOR of all bytes before it, here 0x8F.
    for (uint8_t b : block)
        lrc ^= b;
    block.push_back(lrc);
    TraceFile trace;
    std::array<uint8_t, 300> out{};
    cpu_protocol(icdev_, static_cast<int16_t>(block.size()), block.data(), out.data());
    const auto lines = trace.close();
    expect_redacted(lines, "VERIFY");
    // The command's header stays readable.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("00 20 00 01 03 **"), std::string::npos) << lines[0];
}

std::string hex_byte(uint8_t b) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

// One block of a command as the caller sends it: its PCB and its INF.
struct SentBlock {
    uint8_t pcb;
    zkic::testing::Bytes inf;
};

struct ReferenceDataCase {
    const char* name;
    std::vector<SentBlock> blocks;
};

// The reference data of these commands: old and new PINs and PUKs made of 5A and A5 bytes only,
// so that any one byte of them that reaches a trace shows.
const zkic::testing::Bytes kOld = {0x5A, 0xA5, 0x5A, 0xA5};
const zkic::testing::Bytes kNew = {0xA5, 0x5A, 0xA5, 0x5A};

zkic::testing::Bytes joined(std::initializer_list<zkic::testing::Bytes> parts) {
    zkic::testing::Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Every command that carries reference data, in its short forms with and without Le, in the
// extended form, in ISO command chaining (CLA 10) and cut into a chain of T=1 blocks (more-data
// bit 0x20), the command header cut too.
std::vector<ReferenceDataCase> reference_data_cases() {
    using zkic::testing::Bytes;
    const Bytes both = joined({kOld, kNew});
    return {
        {"VERIFY, case 3", {{0x00, joined({{0x00, 0x20, 0x00, 0x01, 0x04}, kOld})}}},
        {"VERIFY, case 4", {{0x00, joined({{0x00, 0x20, 0x00, 0x01, 0x04}, kOld, {0x00}})}}},
        {"VERIFY with the odd INS 21 (a data object)",
         {{0x00, joined({{0x00, 0x21, 0x00, 0x01, 0x06, 0x80, 0x04}, kOld})}}},
        {"CHANGE REFERENCE DATA, case 3", {{0x00, joined({{0x00, 0x24, 0x00, 0x01, 0x08}, both})}}},
        {"CHANGE REFERENCE DATA, case 4",
         {{0x00, joined({{0x00, 0x24, 0x00, 0x01, 0x08}, both, {0x00}})}}},
        {"CHANGE REFERENCE DATA, extended length",
         {{0x00, joined({{0x00, 0x24, 0x00, 0x01, 0x00, 0x00, 0x08}, both})}}},
        {"RESET RETRY COUNTER, case 3", {{0x00, joined({{0x00, 0x2C, 0x00, 0x01, 0x08}, both})}}},
        {"RESET RETRY COUNTER, case 4",
         {{0x00, joined({{0x00, 0x2C, 0x00, 0x01, 0x08}, both, {0x00}})}}},
        {"CHANGE REFERENCE DATA in command chaining",
         {{0x00, joined({{0x10, 0x24, 0x00, 0x01, 0x04}, kOld})},
          {0x40, joined({{0x00, 0x24, 0x00, 0x01, 0x04}, kNew})}}},
        {"VERIFY in a chain of two T=1 blocks",
         {{0x20, {0x00, 0x20, 0x00, 0x01, 0x04, 0x5A, 0xA5}}, {0x40, {0x5A, 0xA5}}}},
        {"CHANGE REFERENCE DATA in a chain of three T=1 blocks",
         {{0x20, joined({{0x00, 0x24, 0x00, 0x01, 0x08}, kOld})},
          {0x60, {0xA5, 0x5A}},
          {0x00, {0xA5, 0x5A}}}},
        {"RESET RETRY COUNTER in a T=1 chain cut after INS",
         {{0x20, {0x00, 0x2C}}, {0x40, joined({{0x00, 0x01, 0x08}, both})}}},
        {"RESET RETRY COUNTER in a T=1 chain cut before INS",
         {{0x20, {0x00}}, {0x40, joined({{0x2C, 0x00, 0x01, 0x08}, both})}}},
    };
}

// The library's exchanges a block can go through, to the user card and to a SAM.
struct BlockPath {
    const char* name;
    int slot;
    std::function<int16_t(int32_t icdev, const zkic::testing::Bytes& block)> send;
};

const BlockPath kBlockPaths[] = {
    {"cpu_protocol", 0,
     [](int32_t d, const zkic::testing::Bytes& b) {
         std::array<uint8_t, 300> out{};
         return cpu_protocol(d, static_cast<int16_t>(b.size()), b.data(), out.data());
     }},
    {"cpu_comres", 0,
     [](int32_t d, const zkic::testing::Bytes& b) {
         std::array<uint8_t, 300> out{};
         return cpu_comres(d, static_cast<int16_t>(b.size()), b.data(), out.data());
     }},
    {"sam_slt_protocol, slot 1", 1,
     [](int32_t d, const zkic::testing::Bytes& b) {
         std::array<uint8_t, 300> out{};
         int16_t len = 0;
         return sam_slt_protocol(d, 1, static_cast<int16_t>(b.size()), b.data(), &len, out.data());
     }},
};

// No byte of the reference data shows in any line: not in a request, not in a reply.
void expect_no_reference_data(const std::vector<std::string>& lines, const std::string& what) {
    ASSERT_FALSE(lines.empty()) << what;
    for (const std::string& line : lines)
        for (const std::string& token : hex_of(line))
            EXPECT_TRUE(token != "5A" && token != "A5") << what << ": " << line;
}

TEST_F(TraceCpuTest, EveryCommandWithReferenceDataHidesItOnBothSides) {
    insert_sam(1);
    const auto select = zkic::testing::t1(0x00, 0x00, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00});
    for (const BlockPath& path : kBlockPaths) {
        for (const ReferenceDataCase& c : reference_data_cases()) {
            const std::string what = std::string(c.name) + ", " + path.name;
            SCOPED_TRACE(what);
            activate(path.slot);
            TraceFile trace;
            const auto reader_side = std::filesystem::path(trace.path().string() + "-reader");
            std::filesystem::remove(reader_side);
            std::vector<std::string> host, reader;
            {
                zkic::emu::FrameTrace reader_trace(reader_side.string());
                port_->set_trace(&reader_trace, 1);
                for (const SentBlock& b : c.blocks)
                    path.send(icdev_, zkic::testing::t1(0x00, b.pcb, b.inf));
                host = trace.close();
                reader = lines_of(reader_side);
                // Once the command is through, the next one is shown whole.
                ASSERT_EQ(zkic_trace_open(trace.path().c_str()), 0);
                path.send(icdev_, select);
                port_->set_trace(nullptr, 0);
            }
            expect_no_reference_data(host, what);
            expect_no_reference_data(reader, what + ", reader side");
            // The first block's header stays readable: NAD, PCB, LEN, CLA and INS.
            ASSERT_FALSE(host.empty());
            const auto first = hex_of(host.front());
            const auto& inf = c.blocks.front().inf;
            ASSERT_GE(first.size(), 9 + 3 + std::min<size_t>(inf.size(), 2)) << host.front();
            for (size_t i = 0; i < std::min<size_t>(inf.size(), 2); ++i)
                EXPECT_EQ(first[12 + i], hex_byte(inf[i])) << host.front();
            const auto after = trace.close();  // appended to the lines above
            const std::string shown = "00 A4 00 00 02 3F 00";
            ASSERT_GT(after.size(), host.size());
            EXPECT_NE(after[host.size()].find(shown), std::string::npos) << after[host.size()];
            const auto reader_after = lines_of(reader_side);
            ASSERT_GT(reader_after.size(), reader.size());
            EXPECT_NE(reader_after[reader.size()].find(shown), std::string::npos)
                << reader_after[reader.size()];
            std::filesystem::remove(reader_side);
        }
    }
}

}  // namespace

namespace {

constexpr size_t kNot = zkic::link::kNotSecret;
constexpr size_t kInf = zkic::link::kCardFrameHeader + 3;   // a block's INF, as frame offset
constexpr size_t kData = zkic::link::kCardFrameHeader + 8;  // an APDU's byte 5

struct RuleStep {
    int32_t icdev;
    uint8_t slot;
    zkic::testing::Bytes block;  // as sent, LRC left out: the rule never looks at it
    size_t hidden_from;
};

// The blocks of one handle and slot go through the rule in order; the chain state is kept for
// each handle and slot apart.
TEST(TraceRule, EachHandleAndSlotFollowsItsOwnChain) {
    using zkic::testing::Bytes;
    const struct {
        const char* name;
        std::vector<RuleStep> steps;
    } cases[] = {
        {"an R-block and an S-block inside a chain leave it open",
         {{901, 0x20, {0x00, 0x20, 0x07, 0x00, 0x20, 0x00, 0x01, 0x04, 0x5A, 0xA5}, kData},
          {901, 0x20, {0x00, 0x80, 0x00}, kNot},
          {901, 0x20, {0x00, 0xC3, 0x01, 0x10}, kNot},
          {901, 0x20, {0x00, 0x40, 0x02, 0x5A, 0xA5}, kInf},
          {901, 0x20, {0x00, 0x00, 0x04, 0x00, 0xB0, 0x00, 0x00}, kNot}}},
        {"a block shorter than its prologue changes nothing",
         {{902, 0x20, {0x00, 0x20, 0x05, 0x00, 0x24, 0x00, 0x01, 0x04}, kData},
          {902, 0x20, {0x00, 0x40}, kNot},
          {902, 0x20, {0x00, 0x00, 0x04, 0x5A, 0xA5, 0x5A, 0xA5}, kInf},
          {902, 0x20, {0x00, 0x40, 0x04, 0x00, 0xA4, 0x00, 0x00}, kNot}}},
        {"a chain of other data is shown",
         {{903, 0x20, {0x00, 0x20, 0x07, 0x00, 0xD6, 0x00, 0x00, 0x04, 0x11, 0x22}, kNot},
          {903, 0x20, {0x00, 0x40, 0x02, 0x33, 0x44}, kNot}}},
        {"another slot and another handle are not in the chain",
         {{904, 0x20, {0x00, 0x20, 0x07, 0x00, 0x2C, 0x00, 0x01, 0x04, 0x5A, 0xA5}, kData},
          {904, 0x21, {0x00, 0x00, 0x05, 0x00, 0xB0, 0x00, 0x00, 0x02}, kNot},
          {905, 0x20, {0x00, 0x00, 0x05, 0x00, 0xB0, 0x00, 0x00, 0x02}, kNot},
          {904, 0x20, {0x00, 0x40, 0x02, 0x5A, 0xA5}, kInf},
          {904, 0x20, {0x00, 0x00, 0x05, 0x00, 0xB0, 0x00, 0x00, 0x02}, kNot}}},
        {"without a data field, only what follows the header",
         {{906, 0x20, {0x00, 0x00, 0x04, 0x00, 0x20, 0x00, 0x01}, kData},
          {906, 0x20, {0x00, 0x40, 0x05, 0x00, 0xB0, 0x00, 0x00, 0x02}, kNot}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const RuleStep& s = c.steps[i];
            EXPECT_EQ(zkic::link::card_block_secret_from(s.icdev, s.slot, s.block), s.hidden_from)
                << "block " << i;
        }
    }
}

// More secret chains open at once than the library keeps: from then on every block's INF is
// hidden, none shown by mistake. (In a child: that state lasts for the process.)
TEST(TraceRule, MoreOpenChainsThanKeptHideEveryBlock) {
    EXPECT_TRUE(zkic::testing::passes_in_child_process([] {
        const zkic::testing::Bytes opens = {0x00, 0x20, 0x06, 0x00, 0x20, 0x00, 0x01, 0x04, 0x5A};
        const zkic::testing::Bytes read = {0x00, 0x00, 0x05, 0x00, 0xB0, 0x00, 0x00, 0x02};
        for (int32_t icdev = 1000; icdev < 1000 + int32_t{zkic::link::kMaxSecretChains}; ++icdev)
            EXPECT_EQ(zkic::link::card_block_secret_from(icdev, 0x20, opens), kData);
        EXPECT_EQ(zkic::link::card_block_secret_from(2000, 0x20, read), kNot);
        EXPECT_EQ(zkic::link::card_block_secret_from(2001, 0x20, opens), kData);  // no room
        EXPECT_EQ(zkic::link::card_block_secret_from(2002, 0x20, read), kInf);
        EXPECT_EQ(zkic::link::card_block_secret_from(1000, 0x20, read), kInf);
    }));
}

}  // namespace

// A program may start with a standard descriptor closed: the trace file must not take its place
// and receive what the program writes to standard output.
TEST(TraceDescriptor, ATraceFileNeverTakesAStandardDescriptor) {
    const std::string path = ::testing::TempDir() + "/zkic-trace-fd-" + std::to_string(::getpid());
    // Done in a child process so that closing standard output leaves the test runner's own output
    // alone.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(STDOUT_FILENO);
        // open() hands out the lowest free descriptor, which is now 1, so the library has to move
        // its file elsewhere.
        const bool opened = zkic_trace_open(path.c_str()) == 0;
        // Must be read while the trace is still open: once it is closed, descriptor 1 would be
        // free again even if the trace had taken it.
        const bool still_closed = ::fcntl(STDOUT_FILENO, F_GETFD) == -1;
        zkic_trace_open(nullptr);
        ::_exit(opened && still_closed ? 0 : 1);
    }
    int status = 0;
    // The child's exit code is its only report, as a failed expectation there would not reach this
    // process.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::filesystem::remove(path);
}

namespace {

// A directory of its own for one test, removed after it.
class TempDir {
  public:
    TempDir() {
        std::string pattern = ::testing::TempDir() + "/zkic-trace-dir-XXXXXX";
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
        EXPECT_FALSE(path_.empty());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// An empty regular file of the test's own with `mode` (umask aside).
std::string file_with_mode(const std::string& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
    return path;
}

struct RefusedTracePath {
    const char* name;
    bool needs_root;
    // Makes the path in `dir`; a descriptor it must keep open goes to `held`.
    std::function<std::string(const TempDir& dir, std::vector<int>& held)> make;
};

const RefusedTracePath kRefusedTracePaths[] = {
    {"a FIFO no one reads", false,
     [](const TempDir& d, std::vector<int>&) {
         EXPECT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
         return d / "fifo";
     }},
    {"a FIFO with a reader", false,
     [](const TempDir& d, std::vector<int>& held) {
         EXPECT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
         held.push_back(::open((d / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         EXPECT_GE(held.back(), 0);
         return d / "fifo";
     }},
    {"a character device", false, [](const TempDir&, std::vector<int>&) { return "/dev/null"; }},
    {"a directory", false, [](const TempDir& d, std::vector<int>&) { return d.path(); }},
    {"a symbolic link to a file of the caller's", false,
     [](const TempDir& d, std::vector<int>&) {
         file_with_mode(d / "target", 0600);
         std::filesystem::create_symlink(d / "target", d / "link");
         return d / "link";
     }},
    {"a file the group may write", false,
     [](const TempDir& d, std::vector<int>&) { return file_with_mode(d / "t", 0620); }},
    {"a file others may write", false,
     [](const TempDir& d, std::vector<int>&) { return file_with_mode(d / "t", 0602); }},
    {"a file of another user", true,
     [](const TempDir& d, std::vector<int>&) {
         const std::string path = file_with_mode(d / "t", 0600);
         EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         return path;
     }},
};

// A trace path that is no private regular file of the caller's is refused, at once, by the
// library and by the emulator alike, and nothing is written to it.
TEST(TraceOpen, RefusesWhatIsNoPrivateRegularFileAndNeverWaits) {
    for (const RefusedTracePath& c : kRefusedTracePaths) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) {
            std::printf("skipped without root: %s\n", c.name);
            continue;
        }
        TempDir dir;
        std::vector<int> held;
        const std::string path = c.make(dir, held);
        // In a child that an alarm ends: a regression blocks in open(), and the case fails.
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(5);
            int failed = zkic_trace_open(path.c_str()) == IC_ERR_WRITE ? 0 : 1;
            failed |= zkic_trace_status() == 1 ? 0 : 2;  // off
            try {
                zkic::emu::FrameTrace refused(path);
                failed |= 4;
            } catch (const std::runtime_error&) {
            }
            ::_exit(failed);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the opens did not return within 5 s";
        const int failed = WEXITSTATUS(status);
        EXPECT_EQ(failed & 1, 0) << "zkic_trace_open did not refuse it";
        EXPECT_EQ(failed & 2, 0) << "zkic_trace_status did not say the trace is off";
        EXPECT_EQ(failed & 4, 0) << "the emulator's FrameTrace did not refuse it";
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ(st.st_size, 0);
        }
        for (int fd : held)
            ::close(fd);
    }
}

// What stays open as before: a new file, and a file of the caller's that others may read.
TEST(TraceOpen, OpensANewFileAndAPrivateOneOfTheCallers) {
    TempDir dir;
    const std::string readable = file_with_mode(dir / "readable", 0644);
    for (const std::string& path : {dir / "new", readable}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(zkic_trace_open(path.c_str()), 0);
        EXPECT_EQ(zkic_trace_status(), 0);
        EXPECT_EQ(zkic_trace_open(nullptr), 0);
        EXPECT_NO_THROW(zkic::emu::FrameTrace{path});
    }
}

// Sets an environment variable for the programs a test starts (no other thread runs then).
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// The same when a program loads the library, or pcscd the PC/SC driver, at run time: the load
// returns (in a child that an alarm ends otherwise) and the trace is off.
TEST(TraceStart, LoadingTheLibraryOrTheDriverNeverWaitsOnAFifo) {
    TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<const char*> libraries = {ZKIC_SHARED_LIB};
#ifdef ZKIC_PCSC_DRIVER
    libraries.push_back(ZKIC_PCSC_DRIVER);
#endif
    for (const char* library : libraries) {
        SCOPED_TRACE(library);
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(5);
            ::setenv("ZKIC_TRACE", fifo.c_str(), 1);
            void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
            if (!handle) ::_exit(2);
            using Status = int16_t (*)();
            const auto status = reinterpret_cast<Status>(::dlsym(handle, "zkic_trace_status"));
            ::_exit(status && status() != 1 ? 3 : 0);  // the driver exports none of its own
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the load did not return within 5 s";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not loaded, 3: the trace is on";
    }
}

// A FIFO as the trace path: the library's trace is read before main, so a blocking open would
// hang every program linked with it before it could do anything. The programs run with a time
// limit (run_program kills them after 30 s), so a regression fails instead of hanging.
TEST(TraceStart, AProgramWhoseTraceIsAFifoStartsAndRuns) {
    TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const zkic::testing::ToolIo io;
    {
        const ScopedEnv env("ZKIC_TRACE", fifo);
        const auto tool = zkic::testing::run_program(ZKIC_TOOL_BIN, {"hex", "--help"}, io);
        EXPECT_EQ(tool.status, 0) << tool.err;
        EXPECT_NE(tool.out.find("usage: zkic hex"), std::string::npos) << tool.out;
        const auto emu = zkic::testing::run_program(ZKIC_EMU_BIN, {"--help"}, io);
        EXPECT_EQ(emu.status, 0) << emu.err;
        EXPECT_NE(emu.out.find("--trace"), std::string::npos) << emu.out;
    }
    // Asked for on the command line, the trace is refused with a message, at once.
    const auto tool =
        zkic::testing::run_program(ZKIC_TOOL_BIN, {"--trace=" + fifo, "hex", "--help"}, io);
    EXPECT_EQ(tool.status, 1) << tool.err;
    EXPECT_NE(tool.err.find("cannot open the trace file"), std::string::npos) << tool.err;
    EXPECT_NE(tool.err.find("regular file"), std::string::npos) << tool.err;
    const auto emu = zkic::testing::run_program(
        ZKIC_EMU_BIN, {"--dir", dir / "ports", "--card", "sle4442", "--trace=" + fifo}, io);
    EXPECT_EQ(emu.status, 1) << emu.err;
    EXPECT_NE(emu.err.find("cannot open the trace file"), std::string::npos) << emu.err;
    EXPECT_NE(emu.err.find("no regular file"), std::string::npos) << emu.err;
    EXPECT_EQ(emu.out.find("ready"), std::string::npos) << emu.out;
}

}  // namespace
