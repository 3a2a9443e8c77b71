// Choosing a real parallel-port backend: the kernel's parport list and the addresses where direct
// port I/O is allowed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/lpt_port.h"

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
