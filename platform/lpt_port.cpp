#include "platform/lpt_port.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

namespace zkic::platform {
namespace {

// The process's parallel port and the opener that reaches it.
struct Attachment {
    std::mutex lock;
    LptOpener opener;               // empty: the real backends
    std::shared_ptr<LptPort> port;  // from the current opener, for `base`
    uint16_t base = 0;
};

Attachment& attachment() {
    static Attachment a;
    return a;
}

constexpr uint16_t kLegacyBases[] = {0x378, 0x278, 0x3BC};

// The first number of a parport's base-addr file ("888\t1912": base, then the ECP high base).
std::optional<long> read_base(const std::filesystem::path& file) noexcept {
    std::ifstream in(file);
    long value = -1;
    if (!(in >> value) || value < 0) return std::nullopt;
    return value;
}

}  // namespace

void lpt_install_opener(LptOpener opener) {
    Attachment& a = attachment();
    std::shared_ptr<LptPort> dropped;  // released outside the lock
    std::lock_guard guard(a.lock);
    a.opener = std::move(opener);
    dropped = std::move(a.port);
}

std::shared_ptr<LptPort> lpt_attach(uint16_t base) noexcept {
    Attachment& a = attachment();
    std::lock_guard guard(a.lock);
    if (a.port && a.base == base) return a.port;
    // The old port goes before the new one opens (a ppdev device must be released before it can
    // be claimed again); a transfer still holding it keeps it alive until the transfer ends. No
    // port is no lasting answer: the next open asks again (a port held elsewhere may be free).
    a.port.reset();
    try {
        a.port = a.opener ? a.opener(base) : std::shared_ptr<LptPort>(lpt_open_backend(base));
    } catch (...) {
        a.port = nullptr;
    }
    a.base = base;
    return a.port;
}

std::shared_ptr<LptPort> lpt_attached() noexcept {
    Attachment& a = attachment();
    std::lock_guard guard(a.lock);
    return a.port;
}

std::optional<int> find_parport(uint16_t base, const std::filesystem::path& sysdir) noexcept {
    std::error_code ec;
    std::filesystem::directory_iterator it(sysdir, ec);
    if (ec) return std::nullopt;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        std::string name = it->path().filename().string();
        constexpr std::string_view prefix = "parport";
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        char* end = nullptr;
        long number = std::strtol(name.c_str() + prefix.size(), &end, 10);
        if (*end != '\0' || number < 0 || number > 255) continue;
        if (auto b = read_base(it->path() / "base-addr"); b && *b == base)
            return static_cast<int>(number);
    }
    return std::nullopt;
}

bool direct_io_allowed(uint16_t base, const std::filesystem::path& sysdir) noexcept {
    for (uint16_t legacy : kLegacyBases)
        if (base == legacy) return true;
    return find_parport(base, sysdir).has_value();
}

std::unique_ptr<LptPort> lpt_open_backend(uint16_t base) noexcept {
    if (auto parport = find_parport(base, kParportSysDir)) {
        const std::string device = "/dev/parport" + std::to_string(*parport);
        PpdevFailure failure = PpdevFailure::Unavailable;
        if (auto port = open_ppdev_port(device, base, failure)) return port;
        if (failure == PpdevFailure::Held) return nullptr;  // never around the lock's owner
    }
    if (direct_io_allowed(base, kParportSysDir)) return open_direct_port(base);
    return nullptr;
}

}  // namespace zkic::platform
