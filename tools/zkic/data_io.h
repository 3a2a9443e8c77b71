// Data in and out of the tool: input files (regular files only), standard input, the --out file
// and standard output, every write checked; bytes as hexadecimal text lines and hexdumps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli.h"

namespace zkic::cli {

// The most the data commands (des, hex) read: far beyond any card, small enough to hold in memory.
inline constexpr size_t kMaxInputBytes = size_t{256} << 20;

// Standard output. Every write goes through out() or out_bytes(), which remember the first
// failure with its reason; finish_stdout() flushes and closes standard output at the end of the
// program and turns any failure into "zkic: writing standard output: REASON" and kExitFailed.
// Called first: a standard stream the tool was started without is opened on /dev/null, so no
// port or file the tool opens takes its number; a missing standard output counts as a failed
// write (EBADF).
void guard_standard_streams();
bool out(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool out_bytes(std::span<const uint8_t> bytes);
int finish_stdout(int exit_code);

// Reads the regular file `path`, given with option --`option` (or as a word: ""), into `into`. A
// FIFO, a device, a directory or anything else that is not a regular file is refused without
// reading (a FIFO or a device could block for ever, or never end). Returns the number of bytes
// read; nothing, after a message naming the option and the reason, when the file is refused, cannot
// be read or holds more than into.size() bytes.
std::optional<size_t> read_regular_file(const Args& args, const std::string& path,
                                        const char* option, std::span<uint8_t> into);
// The same for a file of at most `limit` bytes, read into a vector of its size.
std::optional<std::vector<uint8_t>> read_regular_file(const Args& args, const std::string& path,
                                                      const char* option, size_t limit);

// Reads the input, at most `limit` bytes: --in FILE, a regular file; --in PIPE, a pipe or FIFO
// (what --in <(command) names), read to its end; --in - or no --in, all of standard input
// (whatever it is: a pipe, a terminal, a file). A device, a directory or a socket is refused.
// Nothing after a message when it is refused, cannot be read or holds more than `limit` bytes.
std::optional<std::vector<uint8_t>> read_input(const Args& args, size_t limit = kMaxInputBytes);

// Writes `bytes` to --out FILE, or to standard output (no --out, or --out -). FILE is replaced
// whole or not at all (through a temporary file beside it, script/output_file.h): a write that
// fails leaves the file that was there as it was. A symbolic link, a device, a FIFO or a
// directory is refused. --out - is flushed at once and refused with --json (both would go to
// standard output). False after a message on stderr ("zkic CMD: --out FILE cannot be written:
// REASON", "zkic CMD: --out - (standard output) cannot be written: REASON") when writing failed
// or was refused.
bool write_output(const Args& args, std::span<const uint8_t> bytes);

// Upper-case hexadecimal text of `bytes`, 32 bytes per line, every line ending in a newline.
std::string hex_lines(std::span<const uint8_t> bytes);

// Writes bytes as a hexdump (offset, 16 bytes per line, ASCII column) to standard output.
void hexdump(std::span<const uint8_t> bytes, uint32_t base_address = 0);

}  // namespace zkic::cli
