// The ppdev backend: the kernel's parport driver through /dev/parportN.
#include <errno.h>
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/lpt_port.h"

namespace zkic::platform {
namespace {

constexpr uint8_t kDirectionInput = 0x20;  // control bit: data lines driven by the peripheral
constexpr uint8_t kControlLines = 0x0F;    // strobe, auto-feed, initialise, select-in

class PpdevPort final : public LptPort {
  public:
    PpdevPort(int fd, uint16_t base) noexcept : fd_(fd), base_(base) {}
    ~PpdevPort() override {
        ioctl(fd_, PPRELEASE);
        close(fd_);
    }
    PpdevPort(const PpdevPort&) = delete;
    PpdevPort& operator=(const PpdevPort&) = delete;

    uint8_t in(uint16_t address) noexcept override {
        unsigned char value = 0xFF;
        switch (static_cast<uint16_t>(address - base_)) {
            case kLptData:
                ioctl(fd_, PPRDATA, &value);
                break;
            case kLptStatus:
                ioctl(fd_, PPRSTATUS, &value);
                break;
            case kLptControl:
                ioctl(fd_, PPRCONTROL, &value);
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
                ioctl(fd_, PPWDATA, &v);
                break;
            }
            case kLptControl: {
                // The driver sets the data direction through its own call; writing bit 0x20
                // through PPWCONTROL works too but makes the kernel log a warning each time.
                bool reverse = (value & kDirectionInput) != 0;
                if (reverse != reverse_) {
                    int dir = reverse ? 1 : 0;
                    if (ioctl(fd_, PPDATADIR, &dir) == 0) reverse_ = reverse;
                }
                unsigned char lines = value & kControlLines;
                ioctl(fd_, PPWCONTROL, &lines);
                break;
            }
            default:
                break;
        }
    }

    std::string_view kind() const noexcept override { return "ppdev"; }

  private:
    int fd_;
    uint16_t base_;
    bool reverse_ = false;
};

}  // namespace

std::unique_ptr<LptPort> open_ppdev_port(const std::filesystem::path& device, uint16_t base,
                                         PpdevFailure& failure) noexcept {
    failure = PpdevFailure::Unavailable;
    int fd = open(device.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    // PPCLAIM blocks while another process has claimed the port; the lock makes a second user
    // of this library give up at once instead of hanging in the open.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) failure = PpdevFailure::Held;
        close(fd);
        return nullptr;
    }
    ioctl(fd, PPEXCL);  // keeps other kernel drivers (lp) off the port; refused when shared
    int mode = IEEE1284_MODE_COMPAT;
    if (ioctl(fd, PPCLAIM) != 0) {
        close(fd);
        return nullptr;
    }
    ioctl(fd, PPSETMODE, &mode);
    int forward = 0;
    ioctl(fd, PPDATADIR, &forward);
    try {
        return std::make_unique<PpdevPort>(fd, base);
    } catch (...) {
        ioctl(fd, PPRELEASE);
        close(fd);
        return nullptr;
    }
}

}  // namespace zkic::platform
