// The ppdev backend: the kernel's parport driver through /dev/parportN.
#include <errno.h>
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <utility>

#include "platform/lpt_port.h"

namespace zkic::platform {
namespace {

constexpr uint8_t kDirectionInput = 0x20;  // control bit: data lines driven by the peripheral
constexpr uint8_t kControlLines = 0x0F;    // strobe, auto-feed, initialise, select-in
// A driver call interrupted by a signal is made again, at most this many times.
constexpr int kInterruptedRetries = 8;

int system_ioctl(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}

// One driver call; false when the driver refused it.
bool driver_call(const PpdevIoctl& ioctl, int fd, unsigned long request, void* arg) noexcept {
    for (int tries = 0;; ++tries) {
        if (ioctl(fd, request, arg) >= 0) return true;
        if (errno != EINTR || tries >= kInterruptedRetries) return false;
    }
}

class PpdevPort final : public LptPort {
  public:
    PpdevPort(int fd, uint16_t base, PpdevIoctl ioctl) noexcept
        : fd_(fd), base_(base), ioctl_(std::move(ioctl)) {}
    ~PpdevPort() override {
        // A refused release is no loss: closing the device releases the claim as well.
        driver_call(ioctl_, fd_, PPRELEASE, nullptr);
        close(fd_);
    }
    PpdevPort(const PpdevPort&) = delete;
    PpdevPort& operator=(const PpdevPort&) = delete;

    uint8_t in(uint16_t address) noexcept override {
        unsigned char value = 0xFF;
        switch (static_cast<uint16_t>(address - base_)) {
            case kLptData:
                read(PPRDATA, value);
                break;
            case kLptStatus:
                read(PPRSTATUS, value);
                break;
            case kLptControl:
                if (read(PPRCONTROL, value))
                    value = static_cast<uint8_t>((value & kControlLines) |
                                                 (reverse_ ? kDirectionInput : 0));
                break;
            default:
                break;
        }
        return value;
    }

    void out(uint16_t address, uint8_t value) noexcept override {
        switch (static_cast<uint16_t>(address - base_)) {
            case kLptData: {
                unsigned char v = value;
                call(PPWDATA, &v);
                break;
            }
            case kLptControl: {
                // The driver sets the data direction through its own call; writing bit 0x20
                // through PPWCONTROL works too but makes the kernel log a warning each time.
                bool reverse = (value & kDirectionInput) != 0;
                if (reverse != reverse_) {
                    int dir = reverse ? 1 : 0;
                    if (call(PPDATADIR, &dir)) reverse_ = reverse;
                }
                unsigned char lines = value & kControlLines;
                call(PPWCONTROL, &lines);
                break;
            }
            default:
                break;
        }
    }

    std::string_view kind() const noexcept override { return "ppdev"; }

    bool take_failure() noexcept override { return std::exchange(failed_, false); }

  private:
    bool call(unsigned long request, void* arg) noexcept {
        if (driver_call(ioctl_, fd_, request, arg)) return true;
        failed_ = true;
        return false;
    }
    // A refused read answers 0xFF, whatever the driver left in the byte.
    bool read(unsigned long request, unsigned char& value) noexcept {
        if (call(request, &value)) return true;
        value = 0xFF;
        return false;
    }

    int fd_;
    uint16_t base_;
    PpdevIoctl ioctl_;
    bool reverse_ = false;
    bool failed_ = false;
};

}  // namespace

std::unique_ptr<LptPort> open_ppdev_port(const std::filesystem::path& device, uint16_t base,
                                         PpdevFailure& failure, PpdevIoctl ioctl) noexcept {
    failure = PpdevFailure::Unavailable;
    if (!ioctl) ioctl = system_ioctl;
    int fd = open(device.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    // PPCLAIM blocks while another process has claimed the port; the lock makes a second user
    // of this library give up at once instead of hanging in the open.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) failure = PpdevFailure::Held;
        close(fd);
        return nullptr;
    }
    // Keeps other kernel drivers (lp) off the port. Refused while the port is shared, which
    // leaves a shared claim: that still works, so the result does not decide anything.
    driver_call(ioctl, fd, PPEXCL, nullptr);
    if (!driver_call(ioctl, fd, PPCLAIM, nullptr)) {
        close(fd);
        return nullptr;
    }
    // A port whose mode or data direction cannot be set would answer in a state nobody chose.
    int mode = IEEE1284_MODE_COMPAT;
    int forward = 0;
    if (!driver_call(ioctl, fd, PPSETMODE, &mode) || !driver_call(ioctl, fd, PPDATADIR, &forward)) {
        driver_call(ioctl, fd, PPRELEASE, nullptr);
        close(fd);
        return nullptr;
    }
    try {
        return std::make_unique<PpdevPort>(fd, base, std::move(ioctl));
    } catch (...) {
        driver_call(ioctl, fd, PPRELEASE, nullptr);
        close(fd);
        return nullptr;
    }
}

}  // namespace zkic::platform
