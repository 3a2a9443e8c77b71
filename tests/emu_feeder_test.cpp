// zkic-emu's card feeder (feed, --feed): a batch host on the library writes card after card,
// beeps, and the feeder takes each card out and puts the next in, numbered, its image kept.
// The emulator is another process on the real clock; the tests read its answers as they come
// and check times only from below (a card never comes or goes before its delay).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "emu/cards/registry.h"
#include "emu_fixture.h"
#include "emu_process.h"
#include "tests/test_clock.h"
#include "zkic.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using zkic::testing::EmuProcess;
using Bytes = std::vector<uint8_t>;

namespace {

using SteadyClock = std::chrono::steady_clock;

class EmuFeederTest : public EmulatorTest {
  protected:
    // Asks `command` until its answer holds `text` (at most 10 s); the last answer.
    static std::string await(EmuProcess& emu, const std::string& command, const std::string& text) {
        const auto end = SteadyClock::now() + std::chrono::seconds(10);
        std::string answer;
        do {
            answer = emu.command(command);
            if (answer.find(text) != std::string::npos) break;
            std::this_thread::sleep_for(milliseconds(5));
        } while (SteadyClock::now() < end);
        return answer;
    }
    static std::string await_card(EmuProcess& emu, const std::string& kind) {
        return await(emu, "status", "card=" + kind + " ");
    }
    static milliseconds since(SteadyClock::time_point start) {
        return std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start);
    }
    static Bytes read_24c02(int32_t icdev, int16_t addr, int16_t len) {
        Bytes data(static_cast<size_t>(len));
        if (srd_24c02(icdev, addr, len, data.data()) != 0) return {};
        return data;
    }
    static Bytes serial(uint32_t n) {
        return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    }
    std::vector<std::string> emu_args(std::vector<std::string> more) const {
        std::vector<std::string> args{"--dir", port_dir().string()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
};

// The batch host's cycle: a card comes the delay after the command, the host reads its number,
// beeps, and the delay after the beep ended the card goes, the delay after that the next one
// comes, numbered one more. Without a further beep that one stays.
TEST_F(EmuFeederTest, ABeepAndThenQuietTakeTheCardOutAndTheNextComes) {
    zkic::testing::RealTime real_time;
    EmuProcess emu(emu_args({}));
    ASSERT_TRUE(emu.wait_ready());
    const milliseconds delay(300), beep(50);
    const auto fed_at = SteadyClock::now();
    EXPECT_EQ(emu.command("feed 24c02 --delay 300 --serial-at 0x10 --first 41"),
              "ok feeding 24c02, next card 41, delay 300 ms, serial at 0x10");
    EXPECT_NE(await_card(emu, "24c02").find("card=24c02"), std::string::npos);
    EXPECT_GE(since(fed_at), delay);

    const int32_t icdev = zkic_open_port(0, 115200);
    ASSERT_GT(icdev, 0);
    EXPECT_EQ(read_24c02(icdev, 0x10, 4), serial(41));
    const auto beeped_at = SteadyClock::now();
    ASSERT_EQ(dv_beep(icdev, 5), 0);
    EXPECT_NE(await(emu, "status", "card=none").find("card=none"), std::string::npos);
    EXPECT_GE(since(beeped_at), beep + delay);
    EXPECT_NE(await(emu, "feed", "2 cards fed").find("ok feeding 24c02, 2 cards fed, next card 43"),
              std::string::npos);
    EXPECT_GE(since(beeped_at), beep + 2 * delay);
    EXPECT_EQ(read_24c02(icdev, 0x10, 4), serial(42));

    // No beep, no removal: the card stays however long the host works on it.
    std::this_thread::sleep_for(3 * delay);
    EXPECT_EQ(emu.command("feed"),
              "ok feeding 24c02, 2 cards fed, next card 43, delay 300 ms, serial at 0x10");
    EXPECT_EQ(read_24c02(icdev, 0x10, 4), serial(42));
    ic_exit(icdev);
    EXPECT_EQ(emu.command("quit"), "ok bye");
    EXPECT_EQ(emu.stop(0), 0);
}

// Three beeps in a row (a failed card) are one signal: one card out, one in, and the beeps that
// came for the old card never take out the new one.
TEST_F(EmuFeederTest, ThreeQuickBeepsAreOneRemoval) {
    zkic::testing::RealTime real_time;
    EmuProcess emu(emu_args({}));
    ASSERT_TRUE(emu.wait_ready());
    ASSERT_EQ(emu.command("feed 24c02 --delay 600 --serial-at 0"),
              "ok feeding 24c02, next card 1, delay 600 ms, serial at 0x0");
    await_card(emu, "24c02");
    const int32_t icdev = zkic_open_port(0, 115200);
    ASSERT_GT(icdev, 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(dv_beep(icdev, 5), 0);
    EXPECT_NE(await(emu, "feed", "2 cards fed").find("2 cards fed"), std::string::npos);
    await_card(emu, "24c02");
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_EQ(emu.command("feed"),
              "ok feeding 24c02, 2 cards fed, next card 3, delay 600 ms, "
              "serial at 0x0");
    EXPECT_EQ(read_24c02(icdev, 0, 4), serial(2));
    ic_exit(icdev);
    EXPECT_EQ(emu.command("quit"), "ok bye");
    EXPECT_EQ(emu.stop(0), 0);
}

// Whatever empties the slot, the feeder fills it: remove, the host's card pull; a card swapped
// in is taken out on a beep like a fed one. Every fed card's image is kept under its number,
// with what the host wrote to it, saved when it leaves the slot (or when the emulator stops).
TEST_F(EmuFeederTest, EveryWayOutRefeedsAndEachKeptImageHoldsWhatTheHostWrote) {
    zkic::testing::RealTime real_time;
    const fs::path keep = port_dir() / "kept";
    fs::create_directory(keep);
    const fs::path swapped = port_dir() / "swapped.img";
    EmuProcess emu(emu_args({}));
    ASSERT_TRUE(emu.wait_ready());
    ASSERT_EQ(
        emu.command("feed 24c02 --delay 100 --serial-at 0x10 --keep " + keep.string()),
        "ok feeding 24c02, next card 1, delay 100 ms, serial at 0x10, images in " + keep.string());
    await_card(emu, "24c02");
    const int32_t icdev = zkic_open_port(0, 115200);
    ASSERT_GT(icdev, 0);
    auto write_text = [&](const std::string& text) {
        return swr_24c02(icdev, 0x40, static_cast<int16_t>(text.size()),
                         reinterpret_cast<const uint8_t*>(text.data()));
    };

    ASSERT_EQ(write_text("card one"), 0);  // out by a beep
    ASSERT_EQ(dv_beep(icdev, 2), 0);
    await(emu, "feed", "2 cards fed");
    ASSERT_EQ(write_text("card two"), 0);  // out by remove
    EXPECT_EQ(emu.command("remove"), "ok removed 24c02");
    await(emu, "feed", "3 cards fed");
    EXPECT_EQ(read_24c02(icdev, 0x10, 4), serial(3));
    ASSERT_EQ(write_text("card three"), 0);  // out by the host's pull
    ASSERT_EQ(auto_pull(icdev), 0);
    await(emu, "feed", "4 cards fed");
    ASSERT_EQ(write_text("card four"), 0);  // swapped for a card of another kind
    EXPECT_EQ(emu.command("swap 24c04:" + swapped.string()), "ok swapped 24c02 for 24c04");
    ASSERT_EQ(dv_beep(icdev, 2), 0);  // which leaves on a beep, saved to its own image
    await(emu, "feed", "5 cards fed");
    ASSERT_EQ(write_text("card five"), 0);  // still in when the emulator stops
    ic_exit(icdev);
    EXPECT_EQ(emu.command("quit"), "ok bye");
    EXPECT_EQ(emu.stop(0), 0);

    const char* texts[] = {"card one", "card two", "card three", "card four", "card five"};
    for (uint32_t n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        char name[32];
        std::snprintf(name, sizeof name, "COM1-%06u.img", n);
        const Bytes image = zkic::emu::read_image_file(keep / name, 1024);
        ASSERT_EQ(image.size(), 256u);
        EXPECT_EQ(Bytes(image.begin() + 0x10, image.begin() + 0x14), serial(n));
        const std::string text = texts[n - 1];
        EXPECT_EQ(std::string(image.begin() + 0x40, image.begin() + 0x40 + text.size()), text);
    }
    EXPECT_FALSE(fs::exists(keep / "COM1-000006.img"));
    EXPECT_EQ(zkic::emu::read_image_file(swapped, 1024).size(), 512u);
}

// Fresh cards come from the template, which is only read: what the host writes to one card is
// on no other, nor in the template.
TEST_F(EmuFeederTest, FreshCardsComeFromTheTemplateWhichStaysAsItWas) {
    zkic::testing::RealTime real_time;
    const fs::path template_path = port_dir() / "template.img";
    Bytes pattern(256);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<uint8_t>(i ^ 0x5A);
    zkic::emu::write_image_file(template_path, pattern);
    ASSERT_EQ(::chmod(template_path.c_str(), 0400), 0);
    EmuProcess emu(emu_args({}));
    ASSERT_TRUE(emu.wait_ready());
    ASSERT_EQ(emu.command("feed at24c02:" + template_path.string() + " --delay 0 --serial-at 0x80"),
              "ok feeding 24c02 from " + template_path.string() + ", next card 1, delay 0 ms, " +
                  "serial at 0x80");
    EXPECT_NE(emu.command("status").find("card=24c02"), std::string::npos);
    const int32_t icdev = zkic_open_port(0, 115200);
    ASSERT_GT(icdev, 0);
    EXPECT_EQ(read_24c02(icdev, 0, 16), Bytes(pattern.begin(), pattern.begin() + 16));
    EXPECT_EQ(read_24c02(icdev, 0x80, 4), serial(1));
    const Bytes scribble(16, 0x00);
    ASSERT_EQ(swr_24c02(icdev, 0, 16, scribble.data()), 0);
    ASSERT_EQ(dv_beep(icdev, 1), 0);
    await(emu, "feed", "2 cards fed");
    EXPECT_EQ(read_24c02(icdev, 0, 16), Bytes(pattern.begin(), pattern.begin() + 16));
    EXPECT_EQ(read_24c02(icdev, 0x80, 4), serial(2));
    ic_exit(icdev);
    EXPECT_EQ(emu.command("quit"), "ok bye");
    EXPECT_EQ(emu.stop(0), 0);
    EXPECT_EQ(zkic::emu::read_image_file(template_path, 1024), pattern);
}

// The serial goes to the card address the family's own read function sees, on the kinds whose
// image starts with their memory; the registry's memory sizes fit the images.
TEST_F(EmuFeederTest, TheSerialIsAtTheAddressTheFamilysReadSees) {
    for (const std::string& kind : zkic::emu::card_kinds()) {
        const size_t memory = zkic::emu::card_memory_at_image_start(kind);
        if (memory != 0) {
            EXPECT_LE(memory, zkic::emu::make_card(kind)->save_image().size()) << kind;
        }
    }
    zkic::testing::RealTime real_time;
    using Read = int16_t (*)(int32_t, int16_t, int16_t, uint8_t*);
    struct Case {
        const char* kind;
        Read read;
        int16_t address;
    };
    const Case cases[] = {
        {"24c02", srd_24c02, 252},    {"24c64", srd_24c64, 8188}, {"sle4442", srd_4442, 0x40},
        {"sle4428", srd_4428, 0x100}, {"93c66", srd_93c66, 508},  {"sle4404", srd_4404, 16},
    };
    EmuProcess emu(emu_args({}));
    ASSERT_TRUE(emu.wait_ready());
    const int32_t icdev = zkic_open_port(0, 115200);
    ASSERT_GT(icdev, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(emu.command("feed off"), "ok feeder off");  // else it refills the slot at once
        EXPECT_EQ(emu.command("remove").rfind("ok removed", 0), 0u);
        ASSERT_EQ(emu.command("feed " + std::string(c.kind) + " --delay 0 --first 0x0A0B0C0D " +
                              "--serial-at " + std::to_string(c.address))
                      .rfind("ok feeding", 0),
                  0u);
        Bytes data(4);
        ASSERT_EQ(c.read(icdev, c.address, 4, data.data()), 0);
        EXPECT_EQ(data, serial(0x0A0B0C0D));
    }
    ic_exit(icdev);
    EXPECT_EQ(emu.command("quit"), "ok bye");
    EXPECT_EQ(emu.stop(0), 0);
}

// feed off stops feeding and leaves the card; unplug and replug leave feeder and card alone; a
// refused feed leaves the one that is on as it was; the refusals say what is wrong.
TEST_F(EmuFeederTest, OffUnplugAndRefusals) {
    const fs::path keep = port_dir() / "kept";
    fs::create_directory(keep);
    const fs::path fifo = port_dir() / "fifo.img";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path wrong_size = port_dir() / "wrong.img";
    zkic::emu::write_image_file(wrong_size, Bytes(17, 0));
    EmuProcess emu(emu_args({}));
    ASSERT_TRUE(emu.wait_ready());
    const std::string kFeedUsage =
        "(usage: feed KIND[:TEMPLATE] [--delay MS] [--keep DIR] [--serial-at ADDR] [--first N] | "
        "feed off | feed)";
    const std::pair<std::string, std::string> cases[] = {
        {"feed", "ok feeder off"},
        {"feed 24c02 --delay 0 --first 7", "ok feeding 24c02, next card 7, delay 0 ms"},
        {"status", "ok COM1 115200 baud card=24c02 powered=no frames=0 plugged=yes"},
        {"unplug", "ok unplugged"},
        {"status", "ok COM1 115200 baud card=24c02 powered=no frames=0 plugged=no"},
        {"replug", "ok replugged " + (port_dir() / "COM1").string()},
        {"feed", "ok feeding 24c02, 1 card fed, next card 8, delay 0 ms"},
        // Refused, in words; the feeder on stays as it was.
        {"feed sle4443", "error: unknown card kind 'sle4443' (known: " +
                             [] {
                                 std::string list;
                                 for (const std::string& kind : zkic::emu::card_kinds())
                                     list += (list.empty() ? "" : ", ") + kind;
                                 return list;
                             }() +
                             ")"},
        {"feed :x.img", "error: a card needs a kind (KIND[:TEMPLATE])"},
        {"feed 24c02 --serial-at 253",
         "error: --serial-at 0xFD: 24c02 cards have 256 bytes of memory, so the 4 serial bytes "
         "start at 0xFC at most"},
        {"feed 24c02 --serial-at 0x100000000",
         "error: --serial-at takes a card address (decimal or 0x hexadecimal), not "
         "'0x100000000'"},
        {"feed cpu --serial-at 0",
         "error: --serial-at: cpu cards have no memory that is one range of bytes from address 0"},
        {"feed 1608 --serial-at 0",
         "error: --serial-at: at88sc1608 cards have no memory that is one range of bytes from "
         "address 0"},
        {"feed 93c46a --serial-at 0",
         "error: --serial-at: 93c46a cards have no memory that is one range of bytes from "
         "address 0"},
        {"feed 24c02 --keep " + (port_dir() / "missing").string(),
         "error: cannot save the image " + (port_dir() / "missing" / "COM1-000001.img").string() +
             ": its directory " + (port_dir() / "missing").string() + " does not exist"},
        {"feed 24c02 --keep " + fifo.string(),
         "error: cannot save the image " + (fifo / "COM1-000001.img").string() +
             ": its directory " + fifo.string() + " is not a directory"},
        {"feed 24c02 --delay 60001", "error: --delay takes 0 to 60000 ms, not '60001'"},
        {"feed 24c02 --delay -1", "error: --delay takes 0 to 60000 ms, not '-1'"},
        {"feed 24c02 --delay", "error: --delay needs a value"},
        {"feed 24c02 --delay 5 --delay 6", "error: --delay given twice"},
        {"feed 24c02 --first 4294967296",
         "error: --first takes a card number of 0 to 4294967295, not '4294967296'"},
        {"feed 24c02 --speed 3", "error: unknown feed option '--speed' " + kFeedUsage},
        {"feed 24c02 fast", "error: unknown feed option 'fast' " + kFeedUsage},
        {"feed 24c02 --slot 1", "error: feed fills the user slot only: it takes no --slot"},
        {"feed --delay 5", "error: feed needs a card kind first " + kFeedUsage},
        {"feed off now",
         "error: usage: feed KIND[:TEMPLATE] [--delay MS] [--keep DIR] "
         "[--serial-at ADDR] [--first N] | feed off | feed"},
        {"feed 24c02:" + (port_dir() / "none.img").string(),
         "error: the template " + (port_dir() / "none.img").string() + " does not exist"},
        {"feed 24c02:" + fifo.string(),
         "error: the template " + fifo.string() + " is not a regular file"},
        {"feed 24c02:" + wrong_size.string(),
         "error: the 24c02 model refuses the image " + wrong_size.string()},
        {"feed", "ok feeding 24c02, 1 card fed, next card 8, delay 0 ms"},
        // Off: the card stays, and an empty slot stays empty.
        {"feed off", "ok feeder off"},
        {"status", "ok COM1 115200 baud card=24c02 powered=no frames=0 plugged=yes"},
        {"remove", "ok removed 24c02"},
        {"status", "ok COM1 115200 baud card=none powered=no frames=0 plugged=yes"},
        {"feed", "ok feeder off"},
        {"help",
         "ok commands: status insert swap remove save fault faults slow feed unplug replug ports "
         "help quit"},
        {"quit", "ok bye"},
    };
    for (const auto& [command, reply] : cases)
        EXPECT_EQ(emu.command(command), reply) << command;
    EXPECT_EQ(emu.stop(0), 0);
    EXPECT_TRUE(fs::is_empty(keep));
}

// A beep heard before the feeder was set up takes no card out; an image the feeder cannot save
// stops it, with the card left in the slot, and says so; the emulator's exit status too.
TEST_F(EmuFeederTest, AnEarlierBeepCountsForNothingAndAFailedSaveStopsTheFeeder) {
    zkic::testing::RealTime real_time;
    const fs::path keep = port_dir() / "kept";
    fs::create_directory(keep);
    EmuProcess emu(emu_args({}));
    ASSERT_TRUE(emu.wait_ready());
    ASSERT_EQ(emu.command("insert 24c02"), "ok inserted 24c02");
    const int32_t icdev = zkic_open_port(0, 115200);
    ASSERT_GT(icdev, 0);
    ASSERT_EQ(dv_beep(icdev, 1), 0);
    ASSERT_EQ(emu.command("feed 24c02 --delay 0 --keep " + keep.string()).rfind("ok feeding", 0),
              0u);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(emu.command("feed"),
              "ok feeding 24c02, 0 cards fed, next card 1, delay 0 ms, images in " + keep.string());
    ASSERT_EQ(emu.command("remove"), "ok removed 24c02");
    EXPECT_NE(emu.command("status").find("card=24c02"), std::string::npos);  // card 1

    fs::remove(keep);  // the kept image can no longer be saved
    ASSERT_EQ(dv_beep(icdev, 1), 0);
    const std::string stopped = await(emu, "feed", "stopped");
    EXPECT_EQ(
        stopped.rfind(
            "ok feeder off (it stopped: cannot create " + (keep / "COM1-000001.img").string(), 0),
        0u)
        << stopped;
    EXPECT_NE(emu.command("status").find("card=24c02"), std::string::npos);
    EXPECT_NE(emu.errors().find("zkic-emu: COM1: the feeder stopped: cannot create"),
              std::string::npos)
        << emu.errors();
    ic_exit(icdev);
    EXPECT_EQ(emu.command("quit"), "ok bye");
    EXPECT_EQ(emu.stop(0), 1);  // the card in the slot could not be saved at the end either
}

// A card the host pulls out (0xB8) leaves the slot as one that remove takes out: saved to its
// image, fed or not. (A pulled card was once dropped, and what the host wrote to it lost.)
TEST_F(EmuFeederTest, ACardTheHostPullsIsSavedToItsImage) {
    zkic::testing::RealTime real_time;
    const fs::path image = port_dir() / "pulled.img";
    EmuProcess emu(emu_args({"--card", "24c02:" + image.string()}));
    ASSERT_TRUE(emu.wait_ready());
    const int32_t icdev = zkic_open_port(0, 115200);
    ASSERT_GT(icdev, 0);
    const uint8_t data[] = {0xC0, 0xFF, 0xEE};
    ASSERT_EQ(swr_24c02(icdev, 7, 3, data), 0);
    ASSERT_EQ(auto_pull(icdev), 0);
    ic_exit(icdev);
    EXPECT_NE(emu.command("status").find("card=none"), std::string::npos);
    ASSERT_TRUE(fs::is_regular_file(image));
    const Bytes saved = zkic::emu::read_image_file(image, 1024);
    ASSERT_EQ(saved.size(), 256u);
    EXPECT_EQ(Bytes(saved.begin() + 7, saved.begin() + 10), Bytes(data, data + 3));
    // Out of the slot, it is not saved again at the end (a card put in later has no image).
    EXPECT_EQ(emu.command("insert 24c02"), "ok inserted 24c02");
    EXPECT_EQ(emu.command("quit"), "ok bye");
    EXPECT_EQ(emu.stop(0), 0);
    EXPECT_EQ(zkic::emu::read_image_file(image, 1024), saved);
}

// With several ports, a command names its port as every other does.
TEST_F(EmuFeederTest, WithSeveralPortsFeedNamesItsPort) {
    EmuProcess emu(emu_args({"--port", "1", "--port", "3"}));
    ASSERT_TRUE(emu.wait_ready());
    EXPECT_EQ(emu.command("feed 24c02"),
              "error: several ports (COM1 COM3): say which with --com N");
    EXPECT_EQ(emu.command("--com 3 feed 24c02 --delay 0"),
              "ok feeding 24c02, next card 1, delay 0 ms");
    EXPECT_EQ(emu.command("--com 1 feed"), "ok feeder off");
    EXPECT_NE(emu.command("--com 3 status").find("card=24c02"), std::string::npos);
    EXPECT_NE(emu.command("--com 1 status").find("card=none"), std::string::npos);
    EXPECT_EQ(emu.command("quit"), "ok bye");
    EXPECT_EQ(emu.stop(0), 0);
}

// --feed and its options feed every port from the start, no control channel needed; the kept
// images carry each port's number, so two ports never write the same file.
TEST_F(EmuFeederTest, CommandLineFeedsEveryPort) {
    zkic::testing::RealTime real_time;
    const fs::path keep = port_dir() / "kept";
    fs::create_directory(keep);
    EmuProcess emu(
        emu_args({"--port", "1", "--port", "2", "--control", "none", "--feed", "24c02",
                  "--feed-delay", "0", "--feed-keep", keep.string(), "--feed-serial-at", "0x10"}));
    ASSERT_TRUE(emu.wait_ready());
    const int32_t com1 = zkic_open_port(0, 115200);
    const int32_t com2 = zkic_open_port(1, 115200);
    ASSERT_GT(com1, 0);
    ASSERT_GT(com2, 0);
    auto await_serial = [&](int32_t icdev, uint32_t n) {
        const auto end = SteadyClock::now() + std::chrono::seconds(10);
        Bytes data;
        while ((data = read_24c02(icdev, 0x10, 4)) != serial(n) && SteadyClock::now() < end)
            std::this_thread::sleep_for(milliseconds(5));
        return data;
    };
    // Each port numbers its cards apart: COM<n> from n x 1000000 + 1.
    EXPECT_EQ(await_serial(com1, 1000001), serial(1000001));
    EXPECT_EQ(await_serial(com2, 2000001), serial(2000001));
    ASSERT_EQ(dv_beep(com2, 1), 0);
    EXPECT_EQ(await_serial(com2, 2000002), serial(2000002));
    EXPECT_EQ(read_24c02(com1, 0x10, 4), serial(1000001));
    ic_exit(com1);
    ic_exit(com2);
    EXPECT_EQ(emu.stop(SIGTERM), 0);
    for (const char* name : {"COM1-1000001.img", "COM2-2000001.img", "COM2-2000002.img"})
        EXPECT_TRUE(fs::is_regular_file(keep / name)) << name;
    EXPECT_FALSE(fs::exists(keep / "COM1-000002.img"));
}

TEST_F(EmuFeederTest, CommandLineRefusals) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // part of what it says on standard error
    };
    const Case cases[] = {
        {{"--feed", "nope"}, "--feed: unknown card kind 'nope'"},
        {{"--feed", "24c02", "--feed", "24c04"}, "--feed given twice"},
        {{"--feed-delay", "5"}, "--feed-delay needs --feed KIND"},
        {{"--feed", "24c02", "--feed-delay", "60001"},
         "--feed-delay takes 0 to 60000 ms, not '60001'"},
        {{"--feed", "24c02", "--feed-delay", "5", "--feed-delay", "5"}, "--feed-delay given twice"},
        {{"--feed", "cpu", "--feed-serial-at", "0"},
         "--feed-serial-at: cpu cards have no memory that is one range of bytes from address 0"},
        {{"--feed", "24c02", "--feed-serial-at", "0x100"},
         "--feed-serial-at 0x100: 24c02 cards have 256 bytes of memory"},
        {{"--feed-keep", "/no/such/dir", "--feed", "24c02"},
         "--feed: cannot save the image /no/such/dir/COM1-000001.img: its directory "
         "/no/such/dir does not exist"},
        {{"--feed", "24c02:"}, "--feed: a template path is empty"},
        {{"--feed"}, "--feed needs a value"},
    };
    for (const Case& c : cases) {
        EmuProcess emu(emu_args(c.args));
        const int status = emu.stop(0);
        EXPECT_EQ(status, 2) << c.message;
        if (status == -1) emu.stop(SIGKILL);
        EXPECT_NE(emu.errors().find(c.message), std::string::npos)
            << c.message << " / " << emu.errors();
    }
    EXPECT_FALSE(fs::exists(port_dir() / "COM1"));
    // The help names the command and the options.
    EmuProcess help({"--help"});
    EXPECT_EQ(help.stop(0), 0);
    const std::string text = help.rest_of_output();
    for (const char* word : {"--feed KIND[:TEMPLATE]", "--feed-delay MS", "--feed-keep DIR",
                             "--feed-serial-at ADDR", "feed KIND[:TEMPLATE] [--delay MS]"})
        EXPECT_NE(text.find(word), std::string::npos) << word;
}

}  // namespace
