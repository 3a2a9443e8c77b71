// Finding the reader: probing ports in a fixed order with the status command, the shared port
// record that lets the next search start at the port found last, the rate search and the
// automatic rate change.
//
// A probe of port p at rate r opens the port, asks for the card state once and keeps the handle
// when the reader answers (status 0, or -131: a reply status of 0x83 still proves that a reader
// is attached); otherwise the handle is closed again. Ports that do not exist or are held by
// another program fail their probe at once, without a status.
//
// Port arguments are passed through unchanged: 0 to 29 name COM1 to COM30, other values up to
// 100 name COM1, and values above 100 are parallel-port I/O addresses.
#pragma once

#include <cstdint>

namespace zkic::session {

// The reader id of the usb_ functions: port index + 0x11.
inline constexpr uint8_t kFirstReaderId = 0x11;
inline constexpr uint8_t kLastReaderId = 0x2F;

int32_t ic_init(int32_t port, int32_t baud) noexcept;
int32_t auto_init(int32_t port, int32_t baud) noexcept;
int32_t usb_ic_init() noexcept;
int32_t usb_select_reader(int32_t id) noexcept;
// `list` receives at most 30 ids. Null pointers: nothing is probed or written.
int16_t usb_get_reader_list(uint8_t* list, uint8_t* count) noexcept;
int32_t chk_baud(int32_t port) noexcept;

// Reaches the reader on `port` at whatever rate it runs (its own rate first, then 9600, 115200,
// 19200, 38400, 57600) and switches it to `baud`. Returns the handle, the open error,
// IC_ERR_PORT when the port refuses a rate change, IC_ERR_NO_READER when no rate answered, or the
// status of the last probe at the new rate.
int32_t change_reader_rate(int32_t port, int32_t baud) noexcept;

}  // namespace zkic::session
