/*
 * Keeps a set of emulated reader ports keyed by COM number, each reachable through a COM<n>
 * symlink in one directory. Adding a port checks the number, clears a dead leftover link out of
 * the way, then builds the PtyPort and stores it in the map. The map owns the ports, so callers
 * get plain references that last until that number is removed or the Emulator is destroyed.
 */
#include "emu/emulator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zkic::emu {

namespace {

// A COM<n> link left by an emulator that was killed points into /dev/pts at a pty that is gone
// (the node vanishes with its master); it is removed. Anything else there belongs to somebody:
// a live pty (perhaps another emulator's), another file, a link elsewhere.
void remove_stale_link(const std::filesystem::path& link) {
    struct stat st {};
    // lstat looks at the link itself. A stat would follow a dangling link and report ENOENT, so
    // the stale link would pass as absent.
    if (::lstat(link.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw std::runtime_error(link.string() + ": " + std::strerror(errno));
    }
    // Always throws, so each check below can rely on the earlier ones having passed.
    auto refuse = [&](const std::string& why) {
        throw std::runtime_error(link.string() + " " + why + "; not replaced (remove it first)");
    };
    if (!S_ISLNK(st.st_mode)) refuse("exists and is not a link");
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(link, error);
    if (error) refuse("cannot be read (" + error.message() + ")");
    std::string number = target.filename().string();
    // "/dev/pts/7" passes; "/dev/pts/ptmx" or a relative target is refused, so a link made by
    // something else is kept.
    if (target.parent_path() != "/dev/pts" || number.empty() ||
        number.find_first_not_of("0123456789") != std::string::npos)
        refuse("points at " + target.string() + ", not at a pseudo-terminal");
    if (::lstat(target.c_str(), &st) == 0)
        refuse("points at " + target.string() + ", which is in use (another zkic-emu?)");
    // Just ENOENT proves the pty is gone; after another error, such as a denied permission, the
    // link stays.
    if (errno != ENOENT) refuse("points at " + target.string() + ": " + std::strerror(errno));
    // ENOENT here means that the link vanished in the meantime, which is the wanted result.
    if (::unlink(link.c_str()) != 0 && errno != ENOENT)
        throw std::runtime_error("cannot remove " + link.string() + ": " + std::strerror(errno));
}

}  // namespace

Emulator::Emulator(std::filesystem::path port_dir) : port_dir_(std::move(port_dir)) {
    if (!std::filesystem::is_directory(port_dir_))
        throw std::invalid_argument("not a directory: " + port_dir_.string());
}

Emulator::~Emulator() = default;

PtyPort& Emulator::add_port(int com_number, ReaderConfig config) {
    if (com_number < 1 || com_number > 255)
        throw std::invalid_argument("COM number out of range: " + std::to_string(com_number));
    if (ports_.count(com_number) != 0)
        throw std::invalid_argument("COM" + std::to_string(com_number) + " already exists");
    auto link = port_dir_ / ("COM" + std::to_string(com_number));
    remove_stale_link(link);
    auto port = std::make_unique<PtyPort>(link, std::move(config));
    // Taken before the move below empties `port`; the object stays at its heap address, so the
    // reference holds even as other ports come and go.
    PtyPort& result = *port;
    ports_.emplace(com_number, std::move(port));
    return result;
}

PtyPort& Emulator::port(int com_number) {
    auto it = ports_.find(com_number);
    if (it == ports_.end())
        throw std::out_of_range("no emulated port COM" + std::to_string(com_number));
    return *it->second;
}

void Emulator::remove_port(int com_number) {
    ports_.erase(com_number);
}

std::vector<int> Emulator::port_numbers() const {
    std::vector<int> numbers;
    for (const auto& [number, port] : ports_)
        numbers.push_back(number);
    return numbers;
}

}  // namespace zkic::emu
