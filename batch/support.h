// What the batch layer's files share: reading an input file whole, naming outside text in a
// message, and the running FNV-1a hash behind fingerprint_of.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zkic::batch {

// Reads the regular file `path` (a symbolic link to one is fine) whole into `bytes`, at most
// `limit` bytes, and its mode bits into `mode`. A FIFO, a directory or a device is refused
// without waiting on it (the open does not block). On a refusal `bytes` is wiped and `error` says
// why, in words, after the path ("cards.csv: not a regular file").
bool read_input_file(const std::string& path, size_t limit, std::string& bytes, mode_t& mode,
                     std::string& error);

// `text` as it may stand in a message: at most `limit` characters, every byte that is not
// printable ASCII as '?'.
std::string printable(std::string_view text, size_t limit);

// 64-bit FNV-1a, fed piece by piece.
class Fnv1a {
  public:
    void add(std::string_view bytes);
    // 16 hexadecimal digits, lower case.
    std::string hex() const;

  private:
    uint64_t hash_ = 0xcbf29ce484222325ULL;
};

}  // namespace zkic::batch
