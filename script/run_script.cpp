// Running a whole script: the script file read into memory (or a script the caller holds in
// memory, used where it stands), the block count and brace check, each block's data and head
// parsed in memory and dispatched, the include items read from their files. No work file is
// made: the block text and its data never leave memory, so nothing in the current directory can
// be planted in their way, and two scripts run side by side in one directory without touching
// each other's data. A script held in memory may carry secret values: it is never copied, and
// the data bytes of the blocks are wiped once the run is over.
#include <fcntl.h>
#include <string.h>  // explicit_bzero
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "script/parser.h"
#include "script/runner.h"
#include "zkic.h"

namespace zkic::script {
namespace {

// A descriptor that closes itself.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Include items: regular files, opened read-only relative to the current directory. A FIFO or a
// device is refused (it could block, or never end).
class FileIncludes final : public IncludeSource {
  public:
    bool append(std::string_view path, uint64_t offset, uint64_t count, size_t limit,
                std::vector<uint8_t>& into, std::string& problem) override {
        const std::string name(path);
        Fd f(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (f.fd < 0) {
            problem = std::strerror(errno);
            return false;
        }
        struct stat st {};
        if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            problem = "not a regular file";
            return false;
        }
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        if (offset > size || (count != 0 && count > size - offset)) {
            problem = "the file holds " + std::to_string(size) + " bytes, fewer than asked for";
            return false;
        }
        const uint64_t n = count != 0 ? count : size - offset;
        if (n > limit - into.size()) {
            problem = "more than " + std::to_string(limit) + " data bytes";
            return false;
        }
        const size_t at = into.size();
        into.resize(at + static_cast<size_t>(n));
        for (uint64_t done = 0; done < n;) {
            const ssize_t got =
                ::pread(f.fd, into.data() + at + done, static_cast<size_t>(n - done),
                        static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                into.resize(at);
                problem = got < 0 ? std::strerror(errno) : "the file became shorter while read";
                return false;
            }
            done += static_cast<uint64_t>(got);
        }
        return true;
    }
};

// Reads the whole script, at most kMaxScriptBytes; false with the reason.
bool read_script(const char* path, std::string& text, std::string& problem) {
    if (!path || !*path) {
        problem = "no script file named";
        return false;
    }
    Fd f(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (f.fd < 0) {
        problem = std::string("cannot open the script: ") + std::strerror(errno);
        return false;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            problem = std::string("cannot read the script: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        if (static_cast<size_t>(n) > kMaxScriptBytes - text.size()) {
            problem = "the script is longer than " + std::to_string(kMaxScriptBytes) + " bytes";
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
    }
}

// Include items as a check sees them: their syntax is checked by the parser, their files are not
// read (an earlier block of the script may write them).
class UnreadIncludes final : public IncludeSource {
  public:
    bool append(std::string_view, uint64_t, uint64_t, size_t, std::vector<uint8_t>&,
                std::string&) override {
        return true;
    }
};

// The line of each offset of the script, counted onward from the last one asked for (the
// offsets asked for never go back).
class Lines {
  public:
    explicit Lines(std::string_view text) : text_(text) {}
    int32_t at(size_t offset) {
        offset = std::min(offset, text_.size());
        for (; at_ < offset; ++at_)
            if (text_[at_] == '\n') ++line_;
        return line_;
    }

  private:
    std::string_view text_;
    size_t at_ = 0;
    int32_t line_ = 1;
};

// Where `offset` stands in the script, as a problem names a data item at fault (it never quotes
// one): "line L, column C", both from 1, the column in bytes.
std::string position(std::string_view script, size_t offset) {
    offset = std::min(offset, script.size());
    const std::string_view before = script.substr(0, offset);
    const auto line = std::count(before.begin(), before.end(), '\n') + 1;
    const size_t line_end = before.rfind('\n');
    const size_t column = offset - (line_end == std::string_view::npos ? 0 : line_end + 1) + 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// What the caller is told of a block (index -1: the script as a whole).
struct Seen {
    int32_t index = -1;
    const Head* head = nullptr;
    int32_t line = 0;
    int32_t data_len = -1;
    int16_t status = 0;
    std::string problem;
    int32_t attempts_left = -1;
    bool verified = false;
};

// The caller's functions: the report after each block, the check before it.
struct Caller {
    zkic_script_report report;
    zkic_script_check check;
    void* user;

    static zkic_script_block view(const Seen& s) {
        zkic_script_block b{};
        const Head* h = s.head;
        b.index = s.index;
        b.command = h ? h->name.c_str() : "";
        b.p1 = h ? h->p[0] : 0;
        b.p2 = h ? h->p[1] : 0;
        b.p3 = h ? h->p[2] : 0;
        b.file = h && h->has_file ? h->file.c_str() : "";
        b.mode = h && h->has_file ? h->mode.c_str() : "";
        b.data_len = s.data_len;
        b.status = s.status;
        b.problem = s.problem.empty() ? nullptr : s.problem.c_str();
        b.line = s.line;
        b.head = h ? h->written.c_str() : "";
        b.attempts_left = s.attempts_left;
        b.verified = s.verified ? 1 : 0;
        return b;
    }
    void tell(const Seen& s) const {
        if (!report) return;
        const zkic_script_block b = view(s);
        report(&b, user);
    }
    // Whether the caller lets the block run.
    bool allows(const Seen& s) const {
        if (!check) return true;
        const zkic_script_block b = view(s);
        return check(&b, user) == 0;
    }
};

constexpr uint32_t kKnownFlags = ZKIC_SCRIPT_STRICT | ZKIC_SCRIPT_CHECK_ONLY |
                                 ZKIC_SCRIPT_COUNT_ATTEMPTS | ZKIC_SCRIPT_VERIFY |
                                 ZKIC_SCRIPT_VERIFY_ONLY;

// Why `flags` cannot be run; nothing when they can.
std::optional<std::string> flags_refused(uint32_t flags) {
    if ((flags & ~kKnownFlags) != 0) return "unknown flags " + std::to_string(flags & ~kKnownFlags);
    if ((flags & ZKIC_SCRIPT_VERIFY_ONLY) != 0 && (flags & ZKIC_SCRIPT_CHECK_ONLY) != 0)
        return std::string(
            "ZKIC_SCRIPT_VERIFY_ONLY reads the card and ZKIC_SCRIPT_CHECK_ONLY "
            "uses no reader: they cannot be given together");
    return std::nullopt;
}

// The runner's refusal of a whole script: reported once with index -1.
int16_t refuse_script(const Caller& caller, int32_t line, std::string why) {
    Seen s;
    s.line = line;
    s.status = kRefused;
    s.problem = std::move(why);
    caller.tell(s);
    return kRefused;
}

// The data bytes of the blocks, wiped when the run is over (they may be a key or a code).
struct WipedData {
    std::vector<uint8_t> bytes;
    WipedData() = default;
    WipedData(const WipedData&) = delete;
    WipedData& operator=(const WipedData&) = delete;
    ~WipedData() {
        if (bytes.capacity() > 0) explicit_bzero(bytes.data(), bytes.capacity());
    }
};

// The strict check of a whole script (the flag ZKIC_SCRIPT_STRICT): every block parsed, with
// nothing in it that its run would pass over, and nothing after the last block. Tells the caller
// of the first fault; true when there is none.
bool check_script(std::string_view script, size_t blocks, const Caller& caller) {
    Lines lines(script);
    UnreadIncludes includes;
    WipedData wiped;
    std::vector<uint8_t>& data = wiped.bytes;
    std::string problem;
    size_t from = 0;
    auto refuse = [&](int32_t index, const Head* head, size_t at, std::string why) {
        Seen s;
        s.index = index;
        s.head = head;
        s.line = lines.at(at);
        s.status = kRefused;
        s.problem = std::move(why);
        caller.tell(s);
        return false;
    };
    for (size_t i = 0; i < blocks; ++i) {
        const int32_t index = static_cast<int32_t>(i);
        const size_t start = from;
        const auto block = next_block(script, from);
        if (!block) return refuse(index, nullptr, start, "the block has no closing '}'");
        const auto head = parse_head(*block, problem);
        if (!head)
            return refuse(index, nullptr, start + head_start(*block),
                          "the command head: " + problem);
        const size_t name_at = start + head->name_at;
        if (const auto fault = check_block_text(*block, *head))
            return refuse(index, &*head, name_at, fault->problem);
        if (!names_a_command(*head, problem)) return refuse(index, &*head, name_at, problem);
        if (size_t at = 0; !parse_data(*block, includes, data, problem, &at))
            return refuse(index, &*head, name_at,
                          "the data part: " + problem + " (" + position(script, start + at) + ")");
    }
    const std::string_view rest = script.substr(std::min(from, script.size()));
    if (const auto fault = check_text_after_blocks(rest))
        return refuse(-1, nullptr, from + fault->at, fault->problem);
    if (blocks == 0)
        return refuse(-1, nullptr, 0,
                      "the script has no block: a command runs only with its { } ({} when it "
                      "has no data)");
    return true;
}

// Runs the script `script` (its flags checked, *failed_block already 0): the one runner of a
// script file and of a script held in memory.
int16_t run(int32_t icdev, std::string_view script, uint32_t flags, int16_t* failed_block,
            const Caller& caller) {
    const BlockCount count = count_blocks(script);
    if (!count.balanced)
        return refuse_script(
            caller, Lines(script).at(count.open_at),
            "the '{' at byte " + std::to_string(count.open_at) + " is never closed");
    if (count.blocks > kMaxBlocks)
        return refuse_script(caller, 0,
                             "the script has more than " + std::to_string(kMaxBlocks) + " blocks");
    if ((flags & (ZKIC_SCRIPT_STRICT | ZKIC_SCRIPT_CHECK_ONLY)) != 0 &&
        !check_script(script, count.blocks, caller))
        return kRefused;
    if ((flags & ZKIC_SCRIPT_CHECK_ONLY) != 0) return 0;
    const Verify verify = (flags & ZKIC_SCRIPT_VERIFY_ONLY) != 0 ? Verify::only
                          : (flags & ZKIC_SCRIPT_VERIFY) != 0    ? Verify::after_write
                                                                 : Verify::none;
    // A run that changes nothing presents no code, so it has no attempts to count.
    const bool count_attempts = (flags & ZKIC_SCRIPT_COUNT_ATTEMPTS) != 0 && verify != Verify::only;

    Lines lines(script);
    FileIncludes includes;
    WipedData wiped;
    std::vector<uint8_t>& data = wiped.bytes;
    std::string problem;
    size_t from = 0;
    for (size_t i = 0; i < count.blocks; ++i) {
        Seen s;
        s.index = static_cast<int32_t>(i);
        const size_t start = from;
        const auto block = next_block(script, from);
        s.line = lines.at(block ? start + head_start(*block) : start);
        if (!block) {  // cannot happen: every counted block ends with a '}'
            s.status = kRefused;
            s.problem = "the block has no closing '}'";
            caller.tell(s);
            return kRefused;
        }
        // A block that cannot be parsed leaves the failed-block index at 0.
        if (size_t at = 0; !parse_data(*block, includes, data, problem, &at)) {
            s.status = kRefused;
            s.problem = "the data part: " + problem + " (" + position(script, start + at) + ")";
            caller.tell(s);
            return kRefused;
        }
        const auto head = parse_head(*block, problem);
        if (!head) {
            s.status = kRefused;
            s.problem = "the command head: " + problem;
            caller.tell(s);
            return kRefused;
        }
        s.head = &*head;
        s.data_len = data.empty() ? -1 : static_cast<int32_t>(data.size());
        if (count_attempts) s.attempts_left = attempts_left(icdev, *head);
        if (!caller.allows(s)) {
            if (failed_block) *failed_block = static_cast<int16_t>(i);
            return kRefused;
        }
        const Outcome outcome = dispatch(icdev, *head, data, verify);
        s.status = outcome.status;
        s.problem = outcome.problem;
        s.verified = outcome.verified;
        if (count_attempts && s.attempts_left >= 0) s.attempts_left = attempts_left(icdev, *head);
        caller.tell(s);
        if (outcome.status != 0) {
            if (failed_block) *failed_block = static_cast<int16_t>(i);
            return outcome.status;
        }
    }
    return 0;
}

// A script file: read whole into memory, then run.
int16_t run_file(int32_t icdev, const char* path, uint32_t flags, int16_t* failed_block,
                 const Caller& caller) {
    if (failed_block) *failed_block = 0;
    if (const auto why = flags_refused(flags)) return refuse_script(caller, 0, *why);
    std::string script, problem;
    if (!read_script(path, script, problem)) return refuse_script(caller, 0, problem);
    return run(icdev, script, flags, failed_block, caller);
}

// A script the caller holds: run where it stands, never copied.
int16_t run_text(int32_t icdev, const char* text, int32_t text_len, uint32_t flags,
                 int16_t* failed_block, const Caller& caller) {
    if (failed_block) *failed_block = 0;
    if (const auto why = flags_refused(flags)) return refuse_script(caller, 0, *why);
    if (text_len < 0)
        return refuse_script(caller, 0,
                             "the script's length " + std::to_string(text_len) + " is negative");
    if (!text && text_len > 0) return refuse_script(caller, 0, "no script text (a null pointer)");
    if (static_cast<size_t>(text_len) > kMaxScriptBytes)
        return refuse_script(
            caller, 0, "the script is longer than " + std::to_string(kMaxScriptBytes) + " bytes");
    const std::string_view script =
        text_len > 0 ? std::string_view(text, static_cast<size_t>(text_len)) : std::string_view();
    return run(icdev, script, flags, failed_block, caller);
}

}  // namespace
}  // namespace zkic::script

int16_t zkic_script_run_checked(int32_t icdev, const char* path, uint32_t flags,
                                int16_t* failed_block, zkic_script_report report,
                                zkic_script_check check, void* user) {
    try {
        return zkic::script::run_file(icdev, path, flags, failed_block, {report, check, user});
    } catch (...) {  // out of memory: nothing crosses the C boundary
        return zkic::script::kRefused;
    }
}

int16_t zkic_script_run_text(int32_t icdev, const char* text, int32_t text_len, uint32_t flags,
                             int16_t* failed_block, zkic_script_report report,
                             zkic_script_check check, void* user) {
    try {
        return zkic::script::run_text(icdev, text, text_len, flags, failed_block,
                                      {report, check, user});
    } catch (...) {  // out of memory: nothing crosses the C boundary
        return zkic::script::kRefused;
    }
}

int16_t zkic_script_run(int32_t icdev, const char* path, int16_t* failed_block,
                        zkic_script_report report, void* user) {
    return zkic_script_run_checked(icdev, path, 0, failed_block, report, nullptr, user);
}

int16_t exp_dis(int32_t icdev, const char* path, int16_t* failed_block) {
    return zkic_script_run(icdev, path, failed_block, nullptr, nullptr);
}
