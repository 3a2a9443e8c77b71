// One READ BINARY of 16 bytes from an SLE4442 through pcscd and the PC/SC driver (libpcsclite's
// SCardTransmit, pcscd's IPC, the driver, the library), against the same read with srd_4442
// called directly, alternated in one run on two ports of one unpaced emulator. pcscd runs
// privately: this process moves into a mount namespace of its own with a tmpfs over /run/pcscd
// (needs root), so a system pcscd is never met.
#ifdef ZKIC_PCSC_DRIVER

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "emu/cards/registry.h"
#include "emu/emulator.h"
#include "emu/pty_port.h"
#include "link/serial.h"
#include "raw_pty.h"
#include "zkic.h"

namespace {

using Clock = std::chrono::steady_clock;

// Partially reorders the caller's vector in place and needs at least one element. With an even
// count it takes the upper middle value: for 4 samples, index 2, the third smallest.
double median(std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// This process's own /run/pcscd, once.
bool private_run_dir() {
    // The static initialiser runs once, and its result, failure included, is what later calls
    // return, so the mounts are never stacked.
    static const bool done = [] {
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
        // Marks the whole mount tree private first; with shared propagation the tmpfs mounted
        // below would also appear in the namespace this process came from.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        ::mkdir("/run/pcscd", 0755);
        return ::mount("tmpfs", "/run/pcscd", "tmpfs", 0, "mode=0755") == 0;
    }();
    return done;
}

// Returns the child's pid, or -1 when fork fails. A failed exec still yields a positive pid here,
// because the child only then exits with 127; the caller notices it when connect_card runs out of
// time. The -f option keeps pcscd in the foreground, so this pid is the daemon's own and can be
// signalled and waited for.
pid_t start_pcscd(const std::filesystem::path& conf) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execlp("pcscd", "pcscd", "-f", "-c", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Connects to the first reader once pcscd shows a card in it.
bool connect_card(SCARDCONTEXT& context, SCARDHANDLE& card) {
    // pcscd needs time to create its socket, load the driver and see the card, so failures are
    // retried every 50 ms for about 20 s.
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) ==
            SCARD_S_SUCCESS) {
            char readers[256];
            DWORD size = sizeof readers;
            // The list is a run of NUL-terminated names, so passing the buffer as a plain string
            // below selects the first one.
            if (SCardListReaders(context, nullptr, readers, &size) == SCARD_S_SUCCESS) {
                DWORD protocol = 0;
                if (SCardConnect(context, readers, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card,
                                 &protocol) == SCARD_S_SUCCESS)
                    return true;
            }
            SCardReleaseContext(context);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void BM_PcscReadOverhead(benchmark::State& state) {
    if (!private_run_dir()) {
        state.SkipWithError("needs root for a private mount namespace with its own /run/pcscd");
        return;
    }
    const auto dir = zkic::bench::make_port_dir();
    // Set before the fork, so pcscd and the driver in it inherit the variable as well.
    setenv("ZKIC_PORT_DIR", dir.c_str(), 1);
    {
        zkic::emu::Emulator emu(dir);
        // One port for each path: pcscd's driver holds COM1, the direct calls use COM2, and both
        // carry the same kind of card.
        for (int com : {1, 2})
            emu.add_port(com).with_reader(
                [](zkic::emu::Reader& r) { r.insert_card(zkic::emu::make_card("sle4442")); });
        const auto conf = dir / "reader.conf";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before pcscd starts.
        std::ofstream(conf) << "FRIENDLYNAME \"ZKIC bench\"\nDEVICENAME " << (dir / "COM1").string()
                            << "\nLIBPATH " ZKIC_PCSC_DRIVER "\nCHANNELID 0\n";
        const pid_t pcscd = start_pcscd(conf);
        SCARDCONTEXT context = 0;
        SCARDHANDLE card = 0;
        const int32_t icdev = zkic::link::open_port(1, 115200);  // COM2
        const uint8_t command[] = {0xFF, 0xB0, 0x00, 0x00, 0x10};
        uint8_t response[258], direct[16];
        if (pcscd <= 0 || icdev <= 0 || !connect_card(context, card)) {
            state.SkipWithError("pcscd with the driver did not come up");
        } else {
            std::vector<double> through_pcscd, library;
            through_pcscd.reserve(1 << 16);
            library.reserve(1 << 16);
            using us = std::chrono::duration<double, std::micro>;
            for (auto _ : state) {
                // The size is both input and output: after a good read it holds 18, so it must be
                // set back to the full buffer each time.
                DWORD size = sizeof response;
                const auto t0 = Clock::now();
                const LONG rv = SCardTransmit(card, SCARD_PCI_T1, command, sizeof command, nullptr,
                                              response, &size);
                const auto t1 = Clock::now();
                const int16_t s = srd_4442(icdev, 0, 16, direct);
                const auto t2 = Clock::now();
                // 16 data bytes plus 90 00 make 18, which puts the 90 at index 16.
                if (rv != SCARD_S_SUCCESS || size != 18 || response[16] != 0x90 || s != 0 ||
                    !std::equal(direct, direct + 16, response)) {
                    state.SkipWithError("the two reads did not give the same 16 bytes");
                    break;
                }
                // Samples stop at the reserved capacity, so no push_back reallocates during the
                // run.
                if (library.size() < library.capacity()) {
                    through_pcscd.push_back(us(t1 - t0).count());
                    library.push_back(us(t2 - t1).count());
                }
            }
            if (!library.empty()) {
                const double p = median(through_pcscd), l = median(library);
                state.counters["pcsc_us"] = p;
                state.counters["srd_4442_us"] = l;
                state.counters["pcsc_overhead_ratio"] = p / l;
            }
        }
        if (card) SCardDisconnect(card, SCARD_LEAVE_CARD);
        if (context) SCardReleaseContext(context);
        if (icdev > 0) zkic::link::close_port(icdev);
        // The check matters because kill with -1 would signal every process it may reach. Waiting
        // reaps the daemon before its directory is removed.
        if (pcscd > 0) {
            ::kill(pcscd, SIGTERM);
            ::waitpid(pcscd, nullptr, 0);
        }
    }
    std::filesystem::remove_all(dir);
    unsetenv("ZKIC_PORT_DIR");
}
BENCHMARK(BM_PcscReadOverhead)->Unit(benchmark::kMicrosecond)->Iterations(3000);

}  // namespace

#endif  // ZKIC_PCSC_DRIVER
