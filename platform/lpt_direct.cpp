// The direct port I/O backend: ioperm() and in/out instructions on x86.
#include "platform/lpt_port.h"

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#endif

namespace zkic::platform {

#if defined(__x86_64__) || defined(__i386__)
namespace {

constexpr unsigned long kRegisterCount = 3;

class DirectPort final : public LptPort {
  public:
    explicit DirectPort(uint16_t base) noexcept : base_(base) {}
    ~DirectPort() override { ioperm(base_, kRegisterCount, 0); }
    DirectPort(const DirectPort&) = delete;
    DirectPort& operator=(const DirectPort&) = delete;

    // The permission covers base..base+2 only; anything else would fault, so it is refused here.
    uint8_t in(uint16_t address) noexcept override { return owns(address) ? inb(address) : 0xFF; }
    void out(uint16_t address, uint8_t value) noexcept override {
        if (owns(address)) outb(value, address);
    }
    std::string_view kind() const noexcept override { return "direct"; }

  private:
    bool owns(uint16_t address) const noexcept {
        return static_cast<uint16_t>(address - base_) < kRegisterCount;
    }
    uint16_t base_;
};

}  // namespace

std::unique_ptr<LptPort> open_direct_port(uint16_t base) noexcept {
    if (static_cast<unsigned long>(base) + kRegisterCount > 0x10000) return nullptr;
    if (ioperm(base, kRegisterCount, 1) != 0) return nullptr;  // needs CAP_SYS_RAWIO
    try {
        return std::make_unique<DirectPort>(base);
    } catch (...) {
        ioperm(base, kRegisterCount, 0);
        return nullptr;
    }
}

#else

std::unique_ptr<LptPort> open_direct_port(uint16_t) noexcept {
    return nullptr;
}

#endif

}  // namespace zkic::platform
