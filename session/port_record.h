// The shared port record: a 500-byte file whose byte 1 holds the port index where a reader last
// answered, shared by every process of the user, so that the next discovery tries that port
// first.
//
// File: "ZkUdpConfig.dat" in $ZKIC_STATE_DIR when set, else in
// ${XDG_STATE_HOME:-$HOME/.local/state}/zkic/. Missing directories are created 0700, the file
// 0600. The file is opened with O_NOFOLLOW (a symlink in its place is never followed) inside the
// directory that was checked, and must be a regular file.
//
// Only a record of the caller's own is used: the directory and the file must belong to the
// effective user and be writable by nobody else (no group or other write bit). Anyone else who
// may write there could steer discovery to their port, or shrink the file under the caller.
//
// The file is read and written with pread/pwrite, never mapped: a mapped file that another
// process shrinks, or a full disk under it, would kill the caller with SIGBUS. A short or failed
// read means "no earlier data"; a failed write is ignored (it is kept for the discovery report)
// and discovery goes on.
//
// The record is also the machine-wide lock around discovery: an exclusive flock on the file,
// held from open until the record is closed. A process that finds it held tries again after a
// pause, up to a bounded wait, and then goes on without the record, exactly as when the file
// cannot be opened or is not the caller's own. Without a record nothing is read or written back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zkic::session {

inline constexpr size_t kPortRecordSize = 500;
inline constexpr size_t kRecordPortByte = 1;
// Byte 1 values from here on mean "no port".
inline constexpr uint8_t kNoRecordedPort = 30;

// How long discovery waits for another process's discovery to finish, and the pause between two
// attempts to take the lock.
inline constexpr std::chrono::milliseconds kRecordLockWait{10000};
inline constexpr std::chrono::milliseconds kRecordLockPause{10};

// What the bytes read from a record file say. Only a whole record (all 500 bytes read; a longer
// file's bytes past them are not looked at) holds an earlier call's data: its byte 1, whatever
// its value, is the recorded port (values from kNoRecordedPort on mean "none"). Fewer bytes (a
// new file, one shrunk meanwhile, a failed read) hold nothing, and the record is set up anew.
struct RecordContents {
    bool existed = false;
    uint8_t port = kNoRecordedPort;
};
RecordContents parse_port_record(std::span<const uint8_t> bytes) noexcept;

// The record file's path (empty when neither ZKIC_STATE_DIR, XDG_STATE_HOME nor HOME is set).
std::string port_record_path();

// Why a record is not used.
enum class RecordProblem : uint8_t {
    none,
    no_state_directory,     // ZKIC_STATE_DIR, XDG_STATE_HOME and HOME all unset
    directory_unavailable,  // it could not be created or opened (see error())
    directory_not_own,
    directory_shared,  // group or others may write it
    file_unavailable,  // it could not be opened (see error(); ELOOP: a symlink)
    not_regular_file,
    file_not_own,
    file_shared,
    lock_timeout,  // another process held the lock for the whole wait
    lock_failed,   // see error()
};

// "its directory is not the caller's own" and so on; nullptr for none.
const char* record_problem_text(RecordProblem problem) noexcept;

class PortRecord {
  public:
    // Opens, checks, locks and reads the record; on any failure the object holds no record and
    // problem() says why.
    static PortRecord open(std::chrono::milliseconds lock_wait = kRecordLockWait) noexcept;

    PortRecord() noexcept = default;
    PortRecord(PortRecord&& other) noexcept;
    PortRecord& operator=(PortRecord&& other) noexcept;
    PortRecord(const PortRecord&) = delete;
    PortRecord& operator=(const PortRecord&) = delete;
    // Closes the file, which releases the lock.
    ~PortRecord();

    // The record is open, the caller's own and locked: its byte 1 may be written.
    bool held() const noexcept { return fd_ >= 0; }
    // The file held its 500 bytes before this open and they were read: byte 1 holds an earlier
    // call's data.
    bool existed_before() const noexcept { return existed_; }
    // Byte 1 as read at open or as written since, else kNoRecordedPort (a file just set up is
    // never taken to name a port).
    uint8_t recorded_port() const noexcept;
    // Writes the low byte of `port` to byte 1 when held. A failed write is only remembered.
    void record_port(int32_t port) noexcept;

    RecordProblem problem() const noexcept { return problem_; }
    // The errno of the call behind problem(), or of the last failed write; 0 when none.
    int error() const noexcept { return error_; }
    bool write_failed() const noexcept { return write_failed_; }
    // The path the record was looked for at (empty when there was none).
    const std::string& path() const noexcept { return path_; }

  private:
    void take(std::chrono::milliseconds lock_wait);
    void release() noexcept;
    void fail(RecordProblem problem, int error = 0) noexcept;
    void note_write(int error) noexcept;

    int fd_ = -1;
    bool existed_ = false;
    bool write_failed_ = false;
    uint8_t recorded_ = kNoRecordedPort;
    RecordProblem problem_ = RecordProblem::none;
    int error_ = 0;
    std::string path_;
};

}  // namespace zkic::session
