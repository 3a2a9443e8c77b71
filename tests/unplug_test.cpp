// Unplugging: the pseudo-terminal's master closed in the middle of a request or of a reply, for
// each receive operation, and a reader that goes away during discovery. Each call must fail with
// a negative status at once (well inside its time limit, on the test clock), without spinning
// (the calling thread's CPU time stays small), and the reader must be found again when it comes
// back. The parallel reader unplugged leaves its lines undriven: there the receive ends after one
// handshake limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emu/faults.h"
#include "emu/lpt_reader.h"
#include "emu_fixture.h"
#include "link/parallel.h"
#include "link/serial.h"
#include "link/transport.h"
#include "platform/lpt_port.h"
#include "tests/test_clock.h"
#include "zkic.h"

namespace {

namespace link = zkic::link;
using zkic::emu::Fault;
using zkic::testing::ms_since;
using Bytes = std::vector<uint8_t>;
using Ms = std::chrono::milliseconds;

int64_t thread_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A reader on a pty's master, run by a thread: it reads `request_bytes` bytes of the request
// (all of it when that is more: until 50 ms pass without a byte), writes `reply` (part of a
// reply) and closes the master.
class VanishingReader {
  public:
    VanishingReader(size_t request_bytes, Bytes reply)
        : request_bytes_(request_bytes), reply_(std::move(reply)) {
        char name[256] = {};
        int slave = -1;
        if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) return;
        path_ = name;
        icdev_ = zkic_open(name, 115200);
        ::close(slave);  // the library's descriptor is the slave side's only one
    }
    ~VanishingReader() {
        if (thread_.joinable()) thread_.join();
        if (master_ >= 0) ::close(master_);
        if (icdev_ > 0) ic_exit(icdev_);
    }

    int32_t handle() const { return icdev_; }

    void start() {
        thread_ = std::thread([this] {
            size_t got = 0;
            while (got < request_bytes_) {
                pollfd p{master_, POLLIN, 0};
                if (::poll(&p, 1, got == 0 ? 2000 : 50) <= 0) break;  // the request is over
                uint8_t b[64];
                const ssize_t n = ::read(master_, b, std::min(sizeof b, request_bytes_ - got));
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            if (!reply_.empty()) (void)!::write(master_, reply_.data(), reply_.size());
            // Give the bytes time to pass through the pty before it goes.
            std::this_thread::sleep_for(Ms(20));
            ::close(master_);
            master_ = -1;
        });
    }

  private:
    size_t request_bytes_;
    Bytes reply_;
    int master_ = -1;
    int32_t icdev_ = -1;
    std::string path_;
    std::thread thread_;
};

const Bytes kStatusRequest = zkic::emu::testing::reader_request(0xB9, 0);

TEST(Unplug, EveryReceiveFailsAtOnceWhenTheLinkGoesMidRequestOrMidReply) {
    struct Case {
        const char* name;
        size_t request_bytes;  // read by the reader before it goes
        Bytes reply;           // sent before it goes
    };
    const Case cases[] = {
        {"mid-request", 3, {}},
        {"after the request, before the reply", 100, {}},
        {"after the first reply byte", 100, {0x55}},
        {"mid-header", 100, {0x55, 0x00, 0x00}},
        {"mid-data", 100, {0x55, 0x00, 0x00, 0x10, 0x01, 0x02}},
        {"before the BCC", 100, {0x55, 0x00, 0x00, 0x01, 0x00}},
    };
    const struct {
        const char* name;
        link::Receive kind;
        int limit_ms;
    } receives[] = {
        {"recv_frame", link::Receive::Standard, link::kFirstByteMs},
        {"recv_frame_long", link::Receive::Long, link::kFirstByteLongMs},
        {"recv_frame_block", link::Receive::Block, 150 * 4},
    };
    int covered = 0;
    for (const auto& r : receives) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(r.name) + ", " + c.name);
            zkic::testing::RealTime real;  // the reader is a thread outside the test clock
            VanishingReader reader(c.request_bytes, c.reply);
            ASSERT_GT(reader.handle(), 0);
            reader.start();
            const auto start = zkic::testing::clock_now();
            const int64_t cpu = thread_cpu_ms();
            const int16_t sent = link::send_frame(reader.handle(), kStatusRequest);
            EXPECT_TRUE(sent == 0 || sent == IC_ERR_WRITE) << sent;
            std::array<uint8_t, 64> reply{};
            const int16_t s = link::receive(reader.handle(), reply, r.kind);
            EXPECT_EQ(s, IC_ERR_READ);
            // The hang-up ends the wait: far less than the time limit, and asleep meanwhile.
            EXPECT_LT(ms_since(start).count(), r.limit_ms);
            EXPECT_LT(thread_cpu_ms() - cpu, 50);
            // Every later call on the handle fails at once too.
            EXPECT_LT(link::exchange(reader.handle(), kStatusRequest, reply, r.kind), 0);
            ++covered;
        }
    }
    EXPECT_EQ(covered, 18);
}

// The parallel reader unplugged (its lines left undriven) before its reply and in the middle of
// it, for each receive and both reply modes: the receive ends with IC_ERR_TIMEOUT after one
// handshake limit, not later; once the reader is back the next exchange succeeds.
TEST(UnplugParallel, EveryReceiveEndsAfterOneHandshakeLimitAndTheReaderWorksWhenBack) {
    auto sim = std::make_shared<zkic::emu::LptReader>();
    zkic::platform::lpt_install_opener([sim](uint16_t) { return sim; });
    const struct {
        const char* name;
        link::Receive kind;
        int first_ms;
    } receives[] = {
        {"recv_frame", link::Receive::Standard, link::kLptFirstByteMs},
        {"recv_frame_long", link::Receive::Long, link::kFirstByteLongMs},
        {"recv_frame_block", link::Receive::Block, link::kLptFirstByteMs},
    };
    for (const bool byte_mode : {false, true}) {
        sim->set_byte_mode(byte_mode);
        const int32_t icdev = link::lpt_open(0x378, byte_mode ? 1 : 0);
        for (const auto& r : receives) {
            for (const uint32_t after : {0u, 1u, 3u, 5u}) {
                SCOPED_TRACE(std::string(r.name) + (byte_mode ? ", byte mode" : ", nibble mode") +
                             ", after " + std::to_string(after) + " reply bytes");
                ASSERT_TRUE(sim->set_fault(Fault{Fault::Kind::Unplug, after, 1}));
                std::array<uint8_t, 64> reply{};
                const auto start = zkic::testing::clock_now();
                EXPECT_EQ(link::exchange(icdev, kStatusRequest, reply, r.kind), IC_ERR_TIMEOUT);
                // The first byte's limit when nothing came, else one 800 ms step (and the
                // careful first byte's other steps).
                EXPECT_LE(ms_since(start).count(),
                          (after == 0 ? r.first_ms : link::kLptStepMs) + 2 * link::kLptStepMs);
                EXPECT_FALSE(sim->plugged());
                sim->replug();
                EXPECT_EQ(link::exchange(icdev, kStatusRequest, reply, r.kind), 0);
            }
        }
    }
    zkic::platform::lpt_install_opener({});
}

class UnplugDiscovery : public EmulatorTest {};

// The reader goes during the probe of discovery (mid-reply, and before its reply); discovery
// fails with a negative status, quickly; once it is back, discovery finds it on the same port.
TEST_F(UnplugDiscovery, DiscoveryFailsWhileTheReaderIsGoneAndFindsItWhenItIsBack) {
    for (uint32_t after : {0u, 2u}) {
        SCOPED_TRACE("unplugged after " + std::to_string(after) + " reply bytes");
        auto& port = add_reader(3);  // COM3, where discovery starts
        port.set_fault(Fault{Fault::Kind::Unplug, after, 1});
        const int64_t cpu = thread_cpu_ms();
        const auto start = zkic::testing::clock_now();
        const int32_t gone = ic_init(2, 115200);
        EXPECT_LT(gone, 0);
        EXPECT_LT(ms_since(start).count(), 10000);  // no probe waited out a time limit
        EXPECT_LT(thread_cpu_ms() - cpu, 200);
        EXPECT_FALSE(port.plugged());

        port.replug();
        const int32_t found = ic_init(2, 115200);
        ASSERT_GT(found, 0);
        int16_t state = -1;
        EXPECT_EQ(get_status(found, &state), 0);
        EXPECT_EQ(ic_exit(found), 0);
        emulator().remove_port(3);
    }
}

}  // namespace
