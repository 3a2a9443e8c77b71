#include "emu/emulator.h"

#include <stdexcept>
#include <string>

namespace zkic::emu {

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
    auto port = std::make_unique<PtyPort>(link, std::move(config));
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
