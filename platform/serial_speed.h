// Rate setting through termios2, so that rates without a termios constant (28800) work. Kept
// apart because <asm/termbits.h> clashes with <termios.h>.
#pragma once

#include <cstdint>
#include <optional>

namespace zkic::platform {

// Sets input and output rate; true when the port accepted it.
bool set_line_rate(int fd, uint32_t baud) noexcept;
// The output rate the port reports.
std::optional<uint32_t> line_rate(int fd) noexcept;

}  // namespace zkic::platform
