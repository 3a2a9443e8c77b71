// Names and messages of the library's status codes, generated from the list in zkic.h.
#pragma once

#include <cstdint>

namespace zkic::link {

// "IC_ERR_TIMEOUT" for -132; nullptr for a value that is no library code.
const char* status_name(int32_t status) noexcept;
// "the reader did not answer in time" for -132; nullptr for a value that is no library code.
const char* status_message(int32_t status) noexcept;

}  // namespace zkic::link
