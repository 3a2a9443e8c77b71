// Choosing a real parallel-port backend: the kernel's parport list and the addresses where direct
// port I/O is allowed; the ppdev backend's driver calls, and what a refused call does to a
// transfer of the parallel channel.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "link/parallel.h"
#include "link/transport.h"
#include "platform/lpt_channel.h"
#include "platform/lpt_port.h"
#include "zkic.h"

namespace {

namespace fs = std::filesystem;
using zkic::platform::direct_io_allowed;
using zkic::platform::find_parport;
using zkic::platform::LptPort;
using zkic::platform::open_ppdev_port;
using zkic::platform::PpdevFailure;

class ParportDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zkic-parport-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    void add(const std::string& name, const std::string& base_addr) {
        fs::create_directories(dir_ / name);
        std::ofstream(dir_ / name / "base-addr") << base_addr;
    }
    fs::path dir_;
};

TEST_F(ParportDir, MatchesTheBaseAddressOfEachParport) {
    add("parport0", "632\t1656\n");
    add("parport1", "888\t1912\n");
    add("parport2", "53248\t53256\n");  // a PCI card at 0xD000
    add("parportx", "956\n");           // not a parport directory name: ignored
    add("parport3", "garbage\n");       // unreadable base: ignored
    fs::create_directories(dir_ / "default");

    EXPECT_EQ(find_parport(888, dir_), 1);
    EXPECT_EQ(find_parport(632, dir_), 0);
    EXPECT_EQ(find_parport(0xD000, dir_), 2);
    EXPECT_EQ(find_parport(956, dir_), std::nullopt);
    EXPECT_EQ(find_parport(890, dir_), std::nullopt);
    EXPECT_EQ(find_parport(888, dir_ / "missing"), std::nullopt);
}

TEST_F(ParportDir, DirectIoOnlyWhereAParallelPortCanBe) {
    add("parport0", "53248\t53256\n");
    for (uint16_t legacy : {0x378, 0x278, 0x3BC})
        EXPECT_TRUE(direct_io_allowed(legacy, dir_));
    EXPECT_TRUE(direct_io_allowed(0xD000, dir_));
    // A caller's address never reaches other devices' I/O ports (timer, keyboard, DMA ...).
    for (uint16_t other : {0x0000, 0x0040, 0x0060, 0x0379, 0x03F8, 0xFFFF})
        EXPECT_FALSE(direct_io_allowed(other, dir_)) << other;
}

// A /dev/parportN locked by another process of the library is reported as held (then no direct
// port I/O is tried around it); a node that is missing or no parport is merely unavailable. A
// regular file stands in for the node: it opens, takes the lock and refuses the claim.
TEST_F(ParportDir, PpdevReportsAPortHeldByAnotherUser) {
    const fs::path node = dir_ / "parport0";
    std::ofstream(node).put('\0');
    PpdevFailure failure = PpdevFailure::Held;
    EXPECT_EQ(open_ppdev_port(dir_ / "parport9", 888, failure), nullptr);
    EXPECT_EQ(failure, PpdevFailure::Unavailable);

    EXPECT_EQ(open_ppdev_port(node, 888, failure), nullptr);
    EXPECT_EQ(failure, PpdevFailure::Unavailable);

    const int holder = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // The refused claim above left no descriptor holding the lock.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(open_ppdev_port(node, 888, failure), nullptr);
    EXPECT_EQ(failure, PpdevFailure::Held);
    ::close(holder);
}

// ---------------------------------------------------------------------------------------------
// The ppdev backend against a driver that records its calls and refuses the ones a test names.
// A regular file stands in for /dev/parportN (it opens and takes the lock; the calls never reach
// it).

constexpr uint16_t kBase = 888;

struct DriverCall {
    unsigned long request;
    int value;  // the byte or direction passed in, or -1

    bool operator==(const DriverCall&) const = default;
};

std::ostream& operator<<(std::ostream& os, const DriverCall& c) {
    return os << "{" << c.request << ", " << c.value << "}";
}

class FakeDriver {
  public:
    zkic::platform::PpdevIoctl ioctl() {
        return [this](int, unsigned long request, void* arg) {
            const bool passes_int = request == PPDATADIR || request == PPSETMODE;
            const bool passes_byte = request == PPWDATA || request == PPWCONTROL;
            int value = -1;
            if (passes_int) value = *static_cast<int*>(arg);
            if (passes_byte) value = *static_cast<unsigned char*>(arg);
            calls.push_back({request, value});
            if (refused.count(request)) {
                errno = EIO;
                return -1;
            }
            if (request == PPRSTATUS || request == PPRDATA || request == PPRCONTROL)
                *static_cast<unsigned char*>(arg) = registers;
            return 0;
        };
    }

    std::vector<DriverCall> calls;
    std::set<unsigned long> refused;
    uint8_t registers = 0x00;  // what every register read answers
};

class PpdevDriver : public ParportDir {
  protected:
    void SetUp() override {
        ParportDir::SetUp();
        node_ = dir_ / "parport0";
        std::ofstream(node_).put('\0');
    }
    std::unique_ptr<zkic::platform::LptPort> open(PpdevFailure& failure) {
        return open_ppdev_port(node_, kBase, failure, driver_.ioctl());
    }
    fs::path node_;
    FakeDriver driver_;
};

TEST_F(PpdevDriver, RegistersBecomeDriverCalls) {
    PpdevFailure failure = PpdevFailure::Held;
    auto port = open(failure);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->kind(), "ppdev");
    EXPECT_EQ(driver_.calls,
              (std::vector<DriverCall>{
                  {PPEXCL, -1}, {PPCLAIM, -1}, {PPSETMODE, IEEE1284_MODE_COMPAT}, {PPDATADIR, 0}}));
    driver_.calls.clear();
    driver_.registers = 0xC3;
    port->out(kBase + 2, 0x27);  // data lines to input: the direction goes through its own call
    port->out(kBase + 2, 0x25);  // same direction: only the lines
    EXPECT_EQ(port->in(kBase + 2), 0x23);  // the control lines, and the direction bit as set
    port->out(kBase + 2, 0x0D);
    port->out(kBase, 0x5A);
    EXPECT_EQ(port->in(kBase + 1), 0xC3);
    EXPECT_EQ(port->in(kBase), 0xC3);
    // Outside the port's three registers nothing reaches the driver.
    port->out(kBase + 3, 0x00);
    EXPECT_EQ(port->in(kBase - 1), 0xFF);
    EXPECT_FALSE(port->take_failure());
    port.reset();
    EXPECT_EQ(driver_.calls, (std::vector<DriverCall>{{PPDATADIR, 1},
                                                      {PPWCONTROL, 0x07},
                                                      {PPWCONTROL, 0x05},
                                                      {PPRCONTROL, -1},
                                                      {PPDATADIR, 0},
                                                      {PPWCONTROL, 0x0D},
                                                      {PPWDATA, 0x5A},
                                                      {PPRSTATUS, -1},
                                                      {PPRDATA, -1},
                                                      {PPRELEASE, -1}}));
}

TEST_F(PpdevDriver, APortThatCannotBeSetUpIsNotOffered) {
    struct Case {
        unsigned long refused;
        bool offered;
        bool released;  // claimed, so released before the descriptor is closed
    };
    const Case cases[] = {
        {PPEXCL, true, false},  // a shared claim still works
        {PPCLAIM, false, false},
        {PPSETMODE, false, true},
        {PPDATADIR, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        driver_.calls.clear();
        driver_.refused = {c.refused};
        PpdevFailure failure = PpdevFailure::Held;
        auto port = open(failure);
        EXPECT_EQ(port != nullptr, c.offered);
        if (!c.offered) {
            EXPECT_EQ(failure, PpdevFailure::Unavailable);
            EXPECT_EQ(driver_.calls.back() == (DriverCall{PPRELEASE, -1}), c.released);
        }
    }
}

TEST_F(PpdevDriver, ARefusedCallIsRememberedUntilAskedFor) {
    PpdevFailure failure;
    auto port = open(failure);
    ASSERT_NE(port, nullptr);
    driver_.registers = 0x80;
    driver_.refused = {PPRSTATUS};
    EXPECT_EQ(port->in(kBase + 1), 0xFF);  // whatever the driver left in the byte
    EXPECT_EQ(port->in(kBase), 0x80);
    EXPECT_TRUE(port->take_failure());
    EXPECT_FALSE(port->take_failure());
    driver_.refused = {PPWCONTROL};
    port->out(kBase + 2, 0x24);
    EXPECT_TRUE(port->take_failure());
}

// A refused driver call during a transfer is an I/O error of that transfer, reported at once: not
// the handshake line read as high or low until the step's limit has passed. The driver calls made
// after the refusal are counted (a time-out would poll the status register thousands of times).
TEST_F(PpdevDriver, ARefusedCallEndsTheTransferAtOnceWithTheIoError) {
    struct Case {
        const char* name;
        unsigned long refused;
        uint8_t registers;  // every register read, the handshake line included
        std::function<int16_t()> transfer;
        int16_t expected;
    };
    namespace link = zkic::link;
    const uint8_t frame[] = {0xAA, 0x01, 0x00, 0x00, 0xAB};
    const Case cases[] = {
        {"status read, sending", PPRSTATUS, 0x80,
         [&] { return link::send_frame(ICDEV_LPT_BYTE, frame); }, IC_ERR_WRITE},
        {"data write, sending", PPWDATA, 0x80, [&] { return zkic::platform::lpt_write_byte(0x5A); },
         IC_ERR_WRITE},
        {"status read, first reply byte", PPRSTATUS, 0x00,
         [] {
             uint8_t b = 0;
             return zkic::platform::lpt_read_first_byte(ICDEV_LPT_NIBBLE, b, link::kLptStepMs);
         },
         IC_ERR_READ},
        {"control write, byte mode", PPWCONTROL, 0x00,
         [] {
             uint8_t b = 0;
             return zkic::platform::lpt_read_byte(ICDEV_LPT_BYTE, b);
         },
         IC_ERR_READ},
        // The open left the data lines turned to input (control 0x24); a request turns them.
        {"direction change, sending", PPDATADIR, 0x80,
         [&] { return link::send_frame(ICDEV_LPT_BYTE, frame); }, IC_ERR_WRITE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver_.refused.clear();
        PpdevFailure failure;
        std::shared_ptr<zkic::platform::LptPort> port = open(failure);
        ASSERT_NE(port, nullptr);
        zkic::platform::lpt_install_opener([port](uint16_t) { return port; });
        link::lpt_open(kBase, 0);
        driver_.registers = c.registers;
        driver_.refused = {c.refused};
        driver_.calls.clear();

        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.transfer(), c.expected);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::milliseconds(link::kLptStepMs));
        EXPECT_LE(driver_.calls.size(), 10u);
        // The port is left idle, as after a time-out.
        ASSERT_FALSE(driver_.calls.empty());
        EXPECT_EQ(driver_.calls.back(), (DriverCall{PPWCONTROL, 0x24 & 0x0F}));
        // Nothing is left over for the next transfer, which tries the port again.
        EXPECT_FALSE(port->take_failure());
        zkic::platform::lpt_install_opener({});
    }
}

// A port that knows when the attachment has let go of it.
struct CountedPort final : LptPort {
    explicit CountedPort(uint16_t b) : base(b) {}
    uint8_t in(uint16_t) noexcept override { return 0xFF; }
    void out(uint16_t, uint8_t) noexcept override {}
    std::string_view kind() const noexcept override { return "simulated"; }
    uint16_t base;
};

// The process's one port: kept while opens ask for its address, replaced for another address or
// after a new opener; a replaced port lives on while someone still holds it.
TEST(LptAttach, OneSharedPortPerAddressAndOpener) {
    std::vector<std::weak_ptr<CountedPort>> opened;
    zkic::platform::lpt_install_opener([&](uint16_t base) {
        auto port = std::make_shared<CountedPort>(base);
        opened.push_back(port);
        return port;
    });
    EXPECT_EQ(zkic::platform::lpt_attached(), nullptr);
    std::shared_ptr<LptPort> first = zkic::platform::lpt_attach(888);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(zkic::platform::lpt_attach(888), first);
    EXPECT_EQ(zkic::platform::lpt_attached(), first);
    ASSERT_EQ(opened.size(), 1u);

    std::shared_ptr<LptPort> second = zkic::platform::lpt_attach(0x278);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_NE(second, first);
    EXPECT_EQ(static_cast<CountedPort&>(*second).base, 0x278);
    EXPECT_FALSE(opened[0].expired());  // still held here
    first.reset();
    EXPECT_TRUE(opened[0].expired());  // and freed by the last holder

    // A new opener detaches the port; the next open asks the new opener, even for the same base.
    int asked = 0;
    zkic::platform::lpt_install_opener([&](uint16_t) {
        ++asked;
        return std::shared_ptr<LptPort>();
    });
    EXPECT_EQ(zkic::platform::lpt_attached(), nullptr);
    second.reset();
    EXPECT_TRUE(opened[1].expired());
    // Without a port every open asks again: a port held by another process may be free by then.
    EXPECT_EQ(zkic::platform::lpt_attach(0x278), nullptr);
    EXPECT_EQ(zkic::platform::lpt_attach(0x278), nullptr);
    EXPECT_EQ(asked, 2);

    // The real backends: nothing at an address where no parallel port can be.
    zkic::platform::lpt_install_opener({});
    EXPECT_EQ(zkic::platform::lpt_attach(0x10), nullptr);
}

}  // namespace
