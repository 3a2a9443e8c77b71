// Several emulated readers at once, one per COM<n> symlink in a port directory.
#pragma once

#include <filesystem>
#include <map>
#include <memory>

#include "emu/pty_port.h"

namespace zkic::emu {

class Emulator {
  public:
    // The directory must exist; the ports' symlinks are created in it.
    explicit Emulator(std::filesystem::path port_dir);
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // Creates <port_dir>/COM<com_number> (1 to 255). A link of that name into /dev/pts whose pty
    // is gone (left by an emulator that was killed) is replaced; anything else of that name makes
    // it throw std::runtime_error. Throws std::invalid_argument for a number out of range or
    // already in use, and what PtyPort throws.
    PtyPort& add_port(int com_number, ReaderConfig config = {});
    // Throws std::out_of_range for a port that does not exist.
    PtyPort& port(int com_number);
    // Stops the port and removes its symlink; an unknown number is ignored.
    void remove_port(int com_number);

    const std::filesystem::path& port_dir() const { return port_dir_; }
    // Port numbers in use, ascending.
    std::vector<int> port_numbers() const;

  private:
    std::filesystem::path port_dir_;
    std::map<int, std::unique_ptr<PtyPort>> ports_;
};

}  // namespace zkic::emu
