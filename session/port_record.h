// The shared port record: a 500-byte file whose byte 1 holds the port index where a reader last
// answered, shared by every process of the user, so that the next discovery tries that port
// first.
//
// File: "ZkUdpConfig.dat" in $ZKIC_STATE_DIR when set, else in
// ${XDG_STATE_HOME:-$HOME/.local/state}/zkic/. Missing directories are created 0700, the file
// 0600. The file is opened with O_NOFOLLOW (a symlink in its place is never followed), must be a
// regular file, and is mapped shared.
//
// The record is also the machine-wide lock around discovery: an exclusive flock on the file,
// held from open until the record is closed. A process that finds it held tries again after a
// pause, up to a bounded wait, and then goes on without the record, exactly as when the file
// cannot be opened or mapped. Without a record nothing is read or written back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// The record file's path (empty when neither ZKIC_STATE_DIR, XDG_STATE_HOME nor HOME is set).
std::string port_record_path();

class PortRecord {
  public:
    // Opens, locks and maps the record; on any failure the object holds no record.
    static PortRecord open(std::chrono::milliseconds lock_wait = kRecordLockWait) noexcept;

    PortRecord() noexcept = default;
    PortRecord(PortRecord&& other) noexcept;
    PortRecord& operator=(PortRecord&& other) noexcept;
    PortRecord(const PortRecord&) = delete;
    PortRecord& operator=(const PortRecord&) = delete;
    // Unmaps the view and closes the file, which releases the lock.
    ~PortRecord();

    bool mapped() const noexcept { return view_ != nullptr; }
    // The file already had its 500 bytes before this open: byte 1 holds an earlier call's data.
    bool existed_before() const noexcept { return existed_; }
    // Byte 1, or kNoRecordedPort when nothing is mapped.
    uint8_t recorded_port() const noexcept;
    // Writes the low byte of `port` to byte 1 when mapped.
    void record_port(int32_t port) noexcept;

  private:
    void release() noexcept;

    int fd_ = -1;
    uint8_t* view_ = nullptr;
    bool existed_ = false;
};

}  // namespace zkic::session
