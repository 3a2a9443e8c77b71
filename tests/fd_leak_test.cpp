// No descriptor is left behind: the number of entries of /proc/self/fd is the same before and
// after many cycles of every way a handle is opened and closed, a failed open included.
#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "emu_fixture.h"
#include "zkic.h"

namespace {

size_t open_descriptors() {
    size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 0;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n - 1;  // the directory's own descriptor
}

class FdLeakTest : public EmulatorTest {};

TEST_F(FdLeakTest, OpenAndCloseCyclesLeaveNoDescriptorBehind) {
    add_reader(3);  // COM3, port index 2
    const std::string com3 = (port_dir() / "COM3").string();
    // A first discovery creates the record's directory and file; the cycles then find them.
    const int32_t first = ic_init(2, 115200);
    ASSERT_GT(first, 0);
    ASSERT_EQ(ic_exit(first), 0);

    const struct {
        const char* name;
        std::function<void()> cycle;
    } ways[] = {
        {"zkic_open_port",
         [] {
             const int32_t h = zkic_open_port(2, 115200);
             ASSERT_GT(h, 0);
             int16_t state = -1;
             EXPECT_EQ(get_status(h, &state), 0);
             EXPECT_EQ(ic_exit(h), 0);
         }},
        {"zkic_open",
         [&com3] {
             const int32_t h = zkic_open(com3.c_str(), 115200);
             ASSERT_GT(h, 0);
             EXPECT_EQ(ic_exit(h), 0);
         }},
        {"ic_init",
         [] {
             const int32_t h = ic_init(2, 115200);
             ASSERT_GT(h, 0);
             EXPECT_EQ(ic_exit(h), 0);
         }},
        {"busy port",
         [] {
             const int32_t h = zkic_open_port(2, 115200);
             ASSERT_GT(h, 0);
             EXPECT_EQ(zkic_open_port(2, 115200), IC_ERR_PORT_BUSY);
             EXPECT_EQ(ic_exit(h), 0);
         }},
        {"missing port", [] { EXPECT_EQ(zkic_open_port(7, 115200), IC_ERR_PORT); }},
        {"not a terminal", [] { EXPECT_EQ(zkic_open("/dev/null", 115200), IC_ERR_PORT); }},
        {"chk_baud", [] { EXPECT_EQ(chk_baud(2), 115200); }},
        {"usb_get_reader_list",
         [] {
             uint8_t list[30] = {};
             uint8_t count = 0;
             EXPECT_EQ(usb_get_reader_list(list, &count), 0);
             EXPECT_EQ(count, 1);
         }},
        {"closed twice",
         [] {
             const int32_t h = zkic_open_port(2, 115200);
             ASSERT_GT(h, 0);
             EXPECT_EQ(ic_exit(h), 0);
             EXPECT_EQ(ic_exit(h), IC_ERR_PORT);
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        way.cycle();  // anything opened once for good (the trace, a cache) is opened now
        const size_t before = open_descriptors();
        for (int i = 0; i < 40; ++i)
            way.cycle();
        EXPECT_EQ(open_descriptors(), before);
    }
}

}  // namespace
