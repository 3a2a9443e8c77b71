// Data in and out of the tool's data commands (des, hex): a file given with --in / --out, else
// standard input / output; bytes as hexadecimal text lines.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/zkic/cli.h"

namespace zkic::cli {

// The most the data commands read: far beyond any card, small enough to hold in memory.
inline constexpr size_t kMaxInputBytes = size_t{256} << 20;

// Reads all of --in FILE, or of standard input. Returns nothing (after a message on stderr) when
// the file cannot be read or holds more than kMaxInputBytes.
std::optional<std::vector<uint8_t>> read_input(const Args& args);

// Writes `bytes` to --out FILE (created or replaced), or to standard output. Returns false after
// a message on stderr when writing failed.
bool write_output(const Args& args, std::span<const uint8_t> bytes);

// Upper-case hexadecimal text of `bytes`, 32 bytes per line, every line ending in a newline.
std::string hex_lines(std::span<const uint8_t> bytes);

}  // namespace zkic::cli
