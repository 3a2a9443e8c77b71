// Output files written whole or not at all: the new contents go to a temporary file beside the
// output, which is renamed over it only once every byte is written and synced. A write that fails
// (a full disk, say) leaves the file that was there exactly as it was, and no temporary file; a
// file that was not there is not created. Used by the script runner for its output files and by
// the zkic tool for --out.
//
// An output is never written through a link: a symbolic link at the name is refused (the rename
// would only replace the link, but the user meant the file it points to, and a link planted in a
// shared directory must not steer a write anywhere), and anything else that is not a regular file
// (a device, a FIFO, a directory) is refused too, as it cannot be replaced whole. A hard link
// planted at the name is not written through either: the rename gives the name a new file, and
// the file's other names keep what they had.
//
// The temporary file is NAME.zkic-tmp in the output's directory. One left behind by a killed
// writer is removed by the next write of the same name; one that a running writer holds (it keeps
// an flock on it until its rename) makes the second writer refuse, so two writers of one name
// never rename each other's half-written file into place.
//
// A new file gets mode 0666 less the umask, as a file created in place would. A file that was
// there keeps its read, write and execute bits (set-ID and sticky bits are dropped) and, where
// the writer may set them, its owner and group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zkic::script {

// What becomes of the bytes of a file that is there.
enum class Keep {
    nothing,     // replaced by the new bytes ("w")
    all,         // kept, the new bytes after them ("a")
    past_start,  // the new bytes over its start, the rest kept ("r+"; the file must be there)
};

// The suffix of the temporary file, and the longest output file name that leaves room for it
// within a file name's 255 bytes.
inline constexpr char kTemporarySuffix[] = ".zkic-tmp";
inline constexpr size_t kMaxOutputNameBytes = 255 - (sizeof kTemporarySuffix - 1);

// One output file being written. open() checks the name and creates the temporary file, so that
// an output that cannot be written is known before anything is done for it; commit() writes the
// contents and puts them in place. Dropped without a commit (or after a failed one), it leaves no
// temporary file and the output as it was.
class OutputFile {
  public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() { abandon(); }

    // False with the reason when `path` cannot be written: the reason follows the file's name in
    // a sentence ("is a symbolic link; ..."), so the caller puts its own name for it before.
    bool open(const std::string& path, Keep keep, std::string& problem);
    // Writes `bytes` (with what `keep` keeps of the file that was there) and renames the
    // temporary file over the output. False with the reason, the output as it was.
    bool commit(std::span<const uint8_t> bytes, std::string& problem);

  private:
    void abandon() noexcept;
    bool check(const std::string& path, std::string& problem);
    bool create_temporary(std::string& problem);
    bool write_contents(std::span<const uint8_t> bytes, int& error);

    Keep keep_ = Keep::nothing;
    std::string name_;       // the output's name within its directory
    std::string temporary_;  // the temporary file's name there
    int dir_ = -1;           // the output's directory
    int existing_ = -1;      // the file that was there (-1: none)
    int fd_ = -1;            // the temporary file, locked
};

// Writes `bytes` as the whole of `path` in one go (OutputFile with Keep::nothing).
bool write_whole_file(const std::string& path, std::span<const uint8_t> bytes,
                      std::string& problem);

}  // namespace zkic::script
