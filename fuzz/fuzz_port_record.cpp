// The shared port record as anything that may write the caller's state directory left it: any
// bytes, of any length, in the record file. parse_port_record takes a record only when it is
// whole, and PortRecord::open on the same bytes in a real file ($ZKIC_STATE_DIR, a private
// directory) reads exactly what parse_port_record says.
//
// Input: the file's bytes (at most 1200 of them; more are cut off).
//
// Checked: parse_port_record against the rule itself (500 bytes or more: an earlier call's
// record, byte 1 its port; fewer: nothing); open() holds the record, says whether it existed
// and what port it names as parse_port_record does; a record that existed is left as it was, any
// other is set up as 500 zero bytes; record_port changes byte 1 and nothing else; and the next
// open reads back the port written.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "session/port_record.h"

namespace {

namespace session = zkic::session;
using Bytes = std::vector<uint8_t>;

constexpr size_t kMostBytes = 1200;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "port record: %s\n", what);
    std::abort();
}

// The record's path in a private state directory, set up once.
const std::string& record_path() {
    static const std::string path = [] {
        char dir[] = "/tmp/zkic-fuzz-record-XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        ::setenv("ZKIC_STATE_DIR", dir, 1);
        static const std::filesystem::path root(dir);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        });
        return session::port_record_path();
    }();
    return path;
}

void write_file(const std::string& path, std::span<const uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0, "cannot write the record file");
    check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
          "short write of the record file");
    ::close(fd);
}

Bytes read_file(const std::string& path) {
    Bytes bytes(kMostBytes + 1);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "cannot read the record file");
    const ssize_t n = ::read(fd, bytes.data(), bytes.size());
    ::close(fd);
    check(n >= 0, "read of the record file failed");
    bytes.resize(static_cast<size_t>(n));
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, std::min(size, kMostBytes));

    const session::RecordContents parsed = session::parse_port_record(bytes);
    const bool whole = bytes.size() >= session::kPortRecordSize;
    check(parsed.existed == whole,
          "parse_port_record took a record that is not whole, or not one "
          "that is");
    check(parsed.port == (whole ? bytes[session::kRecordPortByte] : session::kNoRecordedPort),
          "parse_port_record gave another port than byte 1 says");

    const std::string& path = record_path();
    write_file(path, bytes);
    // Byte 1 written afterwards: a value the bytes did not hold, and that may name no port.
    const uint8_t written = static_cast<uint8_t>(bytes.empty() ? 7 : bytes.back() ^ 0x5A);
    {
        session::PortRecord record = session::PortRecord::open(std::chrono::milliseconds(0));
        check(record.held() && record.problem() == session::RecordProblem::none,
              "the caller's own record was not held");
        check(record.existed_before() == parsed.existed, "open() and parse_port_record disagree");
        check(record.recorded_port() == parsed.port, "open() read another port");

        const Bytes after_open = read_file(path);
        if (parsed.existed)
            check(after_open == Bytes(bytes.begin(), bytes.end()), "a whole record was changed");
        else
            check(after_open == Bytes(session::kPortRecordSize, 0),
                  "a record that was not whole was not set up as 500 zero bytes");

        record.record_port(written);
        check(!record.write_failed() && record.recorded_port() == written,
              "record_port did not take");
        Bytes expected = after_open;
        expected[session::kRecordPortByte] = written;
        check(read_file(path) == expected, "record_port changed more than byte 1");
    }
    session::PortRecord again = session::PortRecord::open(std::chrono::milliseconds(0));
    check(again.held() && again.existed_before() && again.recorded_port() == written,
          "the next open did not read the port written");
    return 0;
}
