// Running a whole script: the script file read into memory, the block count and brace check, each
// block's data and head parsed in memory and dispatched, the include items read from their files.
// No work file is made: the block text and its data never leave memory, so nothing in the
// current directory can be planted in their way, and two scripts run side by side in one
// directory without touching each other's data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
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

// Tells the caller's report function about a block (or, with index -1, the script).
struct Reporter {
    zkic_script_report fn;
    void* user;

    void operator()(int32_t index, const Head* head, int32_t data_len, int16_t status,
                    const std::string& problem) const {
        if (!fn) return;
        zkic_script_block b{};
        b.index = index;
        b.command = head ? head->name.c_str() : "";
        b.p1 = head ? head->p[0] : 0;
        b.p2 = head ? head->p[1] : 0;
        b.p3 = head ? head->p[2] : 0;
        b.file = head && head->has_file ? head->file.c_str() : "";
        b.mode = head && head->has_file ? head->mode.c_str() : "";
        b.data_len = data_len;
        b.status = status;
        b.problem = problem.empty() ? nullptr : problem.c_str();
        fn(&b, user);
    }
};

int16_t run(int32_t icdev, const char* path, int16_t* failed_block, const Reporter& report) {
    if (failed_block) *failed_block = 0;
    std::string script, problem;
    if (!read_script(path, script, problem)) {
        report(-1, nullptr, -1, kRefused, problem);
        return kRefused;
    }
    const BlockCount count = count_blocks(script);
    if (!count.balanced) {
        report(-1, nullptr, -1, kRefused,
               "the '{' at byte " + std::to_string(count.open_at) + " is never closed");
        return kRefused;
    }
    if (count.blocks > kMaxBlocks) {
        report(-1, nullptr, -1, kRefused,
               "the script has more than " + std::to_string(kMaxBlocks) + " blocks");
        return kRefused;
    }

    FileIncludes includes;
    std::vector<uint8_t> data;
    size_t from = 0;
    for (size_t i = 0; i < count.blocks; ++i) {
        const int32_t index = static_cast<int32_t>(i);
        const auto block = next_block(script, from);
        if (!block) {  // cannot happen: every counted block ends with a '}'
            report(index, nullptr, -1, kRefused, "the block has no closing '}'");
            return kRefused;
        }
        // A block that cannot be parsed leaves the failed-block index at 0.
        if (!parse_data(*block, includes, data, problem)) {
            report(index, nullptr, -1, kRefused, "the data part: " + problem);
            return kRefused;
        }
        const auto head = parse_head(*block, problem);
        if (!head) {
            report(index, nullptr, -1, kRefused, "the command head: " + problem);
            return kRefused;
        }
        const int32_t data_len = data.empty() ? -1 : static_cast<int32_t>(data.size());
        const Outcome outcome = dispatch(icdev, *head, data);
        report(index, &*head, data_len, outcome.status, outcome.problem);
        if (outcome.status != 0) {
            if (failed_block) *failed_block = static_cast<int16_t>(i);
            return outcome.status;
        }
    }
    return 0;
}

}  // namespace
}  // namespace zkic::script

int16_t zkic_script_run(int32_t icdev, const char* path, int16_t* failed_block,
                        zkic_script_report report, void* user) {
    try {
        return zkic::script::run(icdev, path, failed_block, {report, user});
    } catch (...) {  // out of memory: nothing crosses the C boundary
        return zkic::script::kRefused;
    }
}

int16_t exp_dis(int32_t icdev, const char* path, int16_t* failed_block) {
    return zkic_script_run(icdev, path, failed_block, nullptr, nullptr);
}
