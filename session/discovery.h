// Finding the reader: probing ports in a fixed order with the status command, the shared port
// record that lets the next search start at the port found last, the rate search and the
// automatic rate change, and the report of what the calling thread's last search met.
//
// A probe of port p at rate r opens the port, asks for the card state once and keeps the handle
// when the reader answers (status 0, or -131: a reply status of 0x83 still proves that a reader
// is attached); otherwise the handle is closed again. Ports that do not exist or are held by
// another program fail their probe at once, without a status.
//
// Ports are the int16_t of port_argument() (link/serial.h): 0 to 29 name COM1 to COM30, other
// values up to 100 and all negative ones name COM1, and values above 100 are parallel-port I/O
// addresses.
#pragma once

#include <cstdint>

namespace zkic::session {

// The reader id of the usb_ functions: port index + 0x11.
inline constexpr uint8_t kFirstReaderId = 0x11;
inline constexpr uint8_t kLastReaderId = 0x2F;

int32_t ic_init(int16_t port, int32_t baud) noexcept;
int32_t auto_init(int16_t port, int32_t baud) noexcept;
int32_t usb_ic_init() noexcept;
int32_t usb_select_reader(int32_t id) noexcept;
// `list` receives at most 30 ids. Null pointers: nothing is probed or written.
int16_t usb_get_reader_list(uint8_t* list, uint8_t* count) noexcept;
int32_t chk_baud(int16_t port) noexcept;

// zkic_open_port and zkic_open: one port opened without asking the reader anything, its one
// attempt in the report.
int32_t open_port_directly(int16_t port, int32_t baud) noexcept;
int32_t open_path_directly(const char* path, int32_t baud) noexcept;

// Reaches the reader on `port` at whatever rate it runs (its own rate first, then 9600, 115200,
// 19200, 38400, 57600) and switches it to `baud`. Returns the handle, the open error,
// IC_ERR_PORT when the port refuses a rate change, IC_ERR_NO_READER when no rate answered, or the
// status of the last probe at the new rate. Its steps go into the running report.
int32_t change_reader_rate(int16_t port, int32_t baud) noexcept;

// The discovery report: what the calling thread's last discovery call (ic_init, auto_init,
// usb_ic_init / usb_auto_init, usb_select_reader, usb_get_reader_list, chk_baud, Init_45) or
// direct open (zkic_open_port, zkic_open) met.
// It lives in fixed thread-local storage: each call starts it afresh and nothing on the probe
// path allocates. One line per attempt, at most kMaxReportAttempts of them (no call makes more
// than 40: auto_init's full search and rate change); further attempts are counted in the
// conclusion but not listed. A device path of kReportPathCap characters or more keeps its last
// kReportPathCap - 4 after "...".
inline constexpr int kMaxReportAttempts = 64;
inline constexpr int kReportPathCap = 64;

// Writes the report as text (a line for the call, one for the port record when the call used it,
// one per attempt, and the conclusion) into `buf`, at most `size` bytes, NUL-terminated whenever
// size > 0, and returns the length the whole text needs without the NUL; 0 (and an empty text)
// when this thread ran no discovery yet. A null `buf` or a size of 0 or less writes nothing.
int32_t discovery_report(char* buf, int32_t size) noexcept;

namespace report {

enum class Call : uint8_t {
    ic_init,
    auto_init,
    usb_ic_init,
    usb_select_reader,
    usb_get_reader_list,
    chk_baud,
    init_45,
    zkic_open_port,
    zkic_open
};

// Starts the calling thread's report of a call; `port` is its port (index, address or reader
// id) and `baud` its rate, where it has them.
void begin(Call call, int32_t port = 0, int32_t baud = 0) noexcept;
// A mode request or status probe sent to the parallel reader at `address` (mode 1: byte mode,
// else nibble mode), with its result.
void parallel_request(uint16_t address, int32_t mode, bool mode_request, int16_t status) noexcept;
// The parallel reader at `address` answered in `mode`.
void parallel_found(uint16_t address, int32_t mode) noexcept;
// Ends the report with the call's result.
int32_t finish(int32_t result) noexcept;

}  // namespace report

}  // namespace zkic::session
