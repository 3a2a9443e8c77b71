// Parallel-port register access: single-byte reads and writes of the data, status and control
// registers at base + 0, 1 and 2 (standard PC parallel-port layout).
//
// The real backends implement LptPort:
//   ppdev      /dev/parportN of the kernel's parport driver, found by matching the base address
//              against /proc/sys/dev/parport/parportN/base-addr. Claimed with PPCLAIM; control
//              bit 0x20 (data lines to input) becomes PPDATADIR, the other control bits go to
//              PPWCONTROL; status and data through PPRSTATUS, PPRDATA, PPWDATA.
//   direct     ioperm() and in/out instructions (x86 only, needs CAP_SYS_RAWIO). Only offered for
//              addresses where a parallel port can sit: a base the kernel lists as a parport, or
//              one of the legacy bases 0x378, 0x278, 0x3BC. An arbitrary address would let a
//              caller's argument write to any I/O port of the machine.
// lpt_open_backend() tries them in that order, with one exception: when /dev/parportN is locked
// by another process of this library, no direct port I/O is tried either; going around the lock
// would put this process's register writes in the middle of the other process's transfers.
//
// The process has one parallel port at a time (its I/O address is process-wide): lpt_attach()
// opens it and lpt_attached() hands it to each transfer. Ownership is shared, so a port replaced
// by an open at another address stays alive until the last transfer still using it has ended.
// Which backend an open reaches is decided by the installed opener: the real backends unless a
// test or an emulator installed its own (an emulated reader at register level, a recorder).
// When no backend is available the parallel channel has no port: its transfers fail with
// IC_ERR_TIMEOUT at once, serial readers are not affected.
//
// A register access that fails (a ppdev ioctl refused: device gone, port no longer claimed) is
// not a line state: the backend answers 0xFF for the read, drops the write and remembers the
// failure, and the channel asks for it at every handshake step (take_failure), so the transfer
// ends at once with IC_ERR_WRITE (sending) or IC_ERR_READ (receiving) instead of waiting out a
// handshake limit. The next transfer tries the port again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace zkic::platform {

// Register offsets from the base address.
inline constexpr uint16_t kLptData = 0;
inline constexpr uint16_t kLptStatus = 1;
inline constexpr uint16_t kLptControl = 2;

class LptPort {
  public:
    virtual ~LptPort() = default;
    // `address` is an absolute I/O address (base + offset). Backends bound to one base answer
    // 0xFF for reads outside base..base+2 and ignore such writes.
    virtual uint8_t in(uint16_t address) noexcept = 0;
    virtual void out(uint16_t address, uint8_t value) noexcept = 0;
    // Which backend this is, for diagnostics ("ppdev", "direct"; "simulated" for an emulated
    // port a test installed).
    virtual std::string_view kind() const noexcept = 0;
    // Whether a register access failed since the last call (the call forgets it). Backends whose
    // accesses cannot fail keep this default.
    virtual bool take_failure() noexcept { return false; }
};

// Opens a real backend for `base`: ppdev first, then direct port I/O; nullptr when neither is
// available.
std::unique_ptr<LptPort> lpt_open_backend(uint16_t base) noexcept;

// Gives the port that serves `base`, or nullptr when there is none.
using LptOpener = std::function<std::shared_ptr<LptPort>(uint16_t base)>;

// Makes `opener` the way every later lpt_attach() reaches a port (an empty opener: the real
// backends, through lpt_open_backend) and detaches the port attached before. For tests and
// emulators; the library installs none.
void lpt_install_opener(LptOpener opener);

// Attaches the port for `base` and returns it: the attached one when it was opened for `base`
// since the last lpt_install_opener(), else a new one from the opener (nullptr when it has
// none; the parallel channel then has no port, and the next attach asks the opener again).
std::shared_ptr<LptPort> lpt_attach(uint16_t base) noexcept;

// The port attached last (nullptr before the first attach and when none was available). The
// caller's copy keeps it alive while it is used.
std::shared_ptr<LptPort> lpt_attached() noexcept;

// The kernel's parport whose base address is `base`: its number N (for /dev/parportN), found in
// `sysdir` (normally /proc/sys/dev/parport). std::nullopt when none matches.
std::optional<int> find_parport(uint16_t base, const std::filesystem::path& sysdir) noexcept;

// Whether direct port I/O may be used at `base` (a kernel parport base or a legacy base).
bool direct_io_allowed(uint16_t base, const std::filesystem::path& sysdir) noexcept;

inline constexpr const char* kParportSysDir = "/proc/sys/dev/parport";

// Why open_ppdev_port gave no port: it could not be opened or claimed (no device node, no
// access, the kernel refused the claim), or another process holds its lock.
enum class PpdevFailure { Unavailable, Held };

// The ioctl(2) calls of the ppdev backend (fd, request, argument; -1 with errno on failure).
// lpt_open_backend uses ::ioctl; a test passes its own to make the driver fail.
using PpdevIoctl = std::function<int(int fd, unsigned long request, void* arg)>;

// Backend constructors, for lpt_open_backend; each gives nullptr when unavailable.
// open_ppdev_port opens `device` (normally /dev/parportN) for the port at `base` and drives it
// through `ioctl` (::ioctl when empty). A refused claim, mode or data direction at the open makes
// it unavailable.
std::unique_ptr<LptPort> open_ppdev_port(const std::filesystem::path& device, uint16_t base,
                                         PpdevFailure& failure, PpdevIoctl ioctl = {}) noexcept;
std::unique_ptr<LptPort> open_direct_port(uint16_t base) noexcept;

}  // namespace zkic::platform
