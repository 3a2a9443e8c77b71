// The PC/SC driver's entry points called directly (dlopen, as pcscd loads it) against zkic-emu
// run as a program: answers to reset, the storage-card commands and their status words, hostile
// lengths, presence, SAM slots, control codes and capabilities. The same driver under a real
// pcscd: tests/pcsc_pcscd_test.sh.
#include <gtest/gtest.h>

#ifdef ZKIC_PCSC_DRIVER

extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "emu/cards/registry.h"
#include "emu_process.h"
#include "pcsc/control_codes.h"
#include "tests/test_clock.h"
#include "zkic.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits at a time; a lone last digit is dropped. A space may stand between bytes but
// not inside one: "0201 02" gives 02 01 02.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        if (text[i] == ' ') {
            // Together with the loop's += 2 this moves on by one character. For a space at index 0
            // the unsigned wrap-around is well defined and still ends at 1.
            --i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The driver's entry points, from the library pcscd would load.
struct Driver {
    // The pointer types come from ifdhandler.h through decltype, so calls are checked against the
    // header although the functions are only found at run time. A pointer stays null when its
    // symbol is missing.
    void* handle = nullptr;
    decltype(&IFDHCreateChannelByName) create = nullptr;
    decltype(&IFDHCloseChannel) close = nullptr;
    decltype(&IFDHGetCapabilities) get = nullptr;
    decltype(&IFDHSetCapabilities) set = nullptr;
    decltype(&IFDHSetProtocolParameters) protocol = nullptr;
    decltype(&IFDHPowerICC) power = nullptr;
    decltype(&IFDHTransmitToICC) transmit = nullptr;
    decltype(&IFDHControl) control = nullptr;
    decltype(&IFDHICCPresence) presence = nullptr;

    static Driver& get_loaded() {
        // Loaded on first use and kept for the whole process. The tests therefore share one driver
        // instance, and a channel that one of them left open would still be open in the next.
        static Driver d = [] {
            Driver x;
            x.handle = ::dlopen(ZKIC_PCSC_DRIVER, RTLD_NOW | RTLD_LOCAL);
            if (!x.handle) return x;
            auto sym = [&](auto& f, const char* name) {
                f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(::dlsym(x.handle, name));
            };
            sym(x.create, "IFDHCreateChannelByName");
            sym(x.close, "IFDHCloseChannel");
            sym(x.get, "IFDHGetCapabilities");
            sym(x.set, "IFDHSetCapabilities");
            sym(x.protocol, "IFDHSetProtocolParameters");
            sym(x.power, "IFDHPowerICC");
            sym(x.transmit, "IFDHTransmitToICC");
            sym(x.control, "IFDHControl");
            sym(x.presence, "IFDHICCPresence");
            return x;
        }();
        return d;
    }
};

// zkic-emu as a program with one port (COM1) and a control socket, in a directory of its own.
class Emulator {
  public:
    explicit Emulator(const std::vector<std::string>& cards)
        : dir_(make_directory()), process_(arguments(dir_, cards)), ready_(process_.wait_ready()) {}
    ~Emulator() {
        process_.stop(SIGTERM);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool ready() const { return ready_; }
    std::string port() const { return dir_ + "/ports/COM1"; }
    std::string dir() const { return dir_; }

    // One control command; its answer line.
    std::string command(const std::string& line) {
        return zkic::testing::ControlClient(dir_ + "/control").command(line);
    }

  private:
    static std::string make_directory() {
        char tmpl[] = "/tmp/zkic-pcsc-XXXXXX";
        return ::mkdtemp(tmpl) ? tmpl : "";
    }
    static std::vector<std::string> arguments(const std::string& dir,
                                              const std::vector<std::string>& cards) {
        std::vector<std::string> args = {
            "--dir",          dir + "/ports", "--port", "1", "--control-socket",
            dir + "/control", "--control",    "none"};
        args.insert(args.end(), cards.begin(), cards.end());
        return args;
    }

    std::string dir_;
    zkic::testing::EmuProcess process_;
    bool ready_;
};

// Builds the 20-byte ATR expected for a storage card: 19 fixed or given bytes and a check byte.
// The low digit of 8F announces 15 historical bytes, which run from the second 80 to the last 00.
Bytes storage_atr(uint8_t standard, uint8_t type) {
    Bytes atr = {0x3B, 0x8F, 0x80,     0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                 0x03, 0x06, standard, 0xF0, type, 0x00, 0x00, 0x00, 0x00};
    // TCK is the XOR of everything after the leading 3B, so the loop starts at 1 and ends before
    // TCK is appended. For standard 0F and type 21 (hex 15) it comes to 82.
    uint8_t tck = 0;
    for (size_t i = 1; i < atr.size(); ++i)
        tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

// The answer expected from the emulator's "cpu" card, in the user slot and in a SAM slot alike.
const Bytes kCpuAtr = hex("3B98118031FE455A4B49432D435055F3");

// Ties one emulator process to one reader of the shared driver. Tests normally call start(), then
// power_up(), then send(); the helpers address kLun, so a test with a second reader has to use the
// raw entry points for it.
class PcscDriver : public ::testing::Test {
  protected:
    // Each test has a reader number (the Lun's high word) of its own.
    static constexpr DWORD kLun = 3u << 16;

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the bodies can call
        // through the pointers without looking at the handle.
        if (!d.handle || !d.create || !d.presence)
            GTEST_FAIL() << "cannot load the driver " << ZKIC_PCSC_DRIVER << ": " << ::dlerror();
    }
    void TearDown() override {
        // Runs before the fixture's members are destroyed, so the channel is closed while the
        // emulator still lives. A test that calls create itself must close that channel itself.
        if (opened_) d.close(kLun);
    }

    // Starts the emulator with `cards` and opens the reader with DEVICENAME options `options`.
    void start(const std::vector<std::string>& cards, const std::string& options = "") {
        // An ASSERT in a helper leaves only the helper. After a failed start the test goes on, and
        // its own assertions on power_up() are what stop it.
        emu_ = std::make_unique<Emulator>(cards);
        ASSERT_TRUE(emu_->ready());
        // The entry point takes a non-const char*, hence a string of its own with the options
        // appended, as in ".../ports/COM1:sams=2".
        std::string name = emu_->port() + options;
        ASSERT_EQ(d.create(kLun, name.data()), IFD_SUCCESS) << name;
        opened_ = true;
    }

    // Powers the card of `slot` up: its ATR, or empty when the driver refused (rc in *rc).
    Bytes power_up(DWORD slot = 0, RESPONSECODE* rc = nullptr, DWORD action = IFD_POWER_UP) {
        // `length` goes in as the room in `atr` and comes back as the size of the answer. The slot
        // number is the low word of the Lun, so it can simply be ORed in.
        UCHAR atr[MAX_ATR_SIZE];
        DWORD length = sizeof atr;
        RESPONSECODE r = d.power(kLun | slot, action, atr, &length);
        if (rc) *rc = r;
        if (r != IFD_SUCCESS) return {};
        return Bytes(atr, atr + length);
    }

    // One APDU; the response, or empty with the driver's code in *rc.
    Bytes send(const Bytes& apdu, DWORD slot = 0, RESPONSECODE* rc = nullptr, DWORD room = 300) {
        // `room` is what the driver is told, while the real buffer has 300 bytes. A test can thus
        // pretend to have a small buffer, but must not pass more than 300.
        SCARD_IO_HEADER pci{SCARD_PROTOCOL_T1, 0}, back{0, 0};
        UCHAR rx[300];
        DWORD length = room;
        RESPONSECODE r = d.transmit(kLun | slot, pci, const_cast<UCHAR*>(apdu.data()),
                                    static_cast<DWORD>(apdu.size()), rx, &length, &back);
        if (rc) *rc = r;
        if (r != IFD_SUCCESS) {
            // Checked here so that every refused exchange in every test also proves the length was
            // cleared.
            EXPECT_EQ(length, 0u) << "a failed exchange must report no response bytes";
            return {};
        }
        return Bytes(rx, rx + length);
    }
    // Shorthand for hex text. Tests that need the driver's code or a smaller room call the other
    // form with hex().
    Bytes send(const std::string& apdu, DWORD slot = 0) { return send(hex(apdu), slot); }

    void swap_card(const std::string& kind) {
        // rfind with position 0 means "starts with". The new card is not powered by this: tests
        // call power_up() again to have its family detected.
        ASSERT_EQ(emu_->command("swap " + kind).rfind("ok", 0), 0u);
    }

    // Refers to the one driver of the process, not to a copy for each test.
    Driver& d = Driver::get_loaded();
    zkic::testing::RealTime real_time;  // the emulator is another process
    std::unique_ptr<Emulator> emu_;
    bool opened_ = false;
};

TEST_F(PcscDriver, DeviceNameOptionsAreCheckedAndBadOnesRefused) {
    Emulator emu({"--card", "sle4442"});
    ASSERT_TRUE(emu.ready());
    for (const std::string bad :
         {"", ":sams=1", "PORT:sams=6", "PORT:sams=-1", "PORT:sams=-0", "PORT:sams=+1",
          "PORT:baud=-9600", "PORT:baud=+9600", "PORT:baud=1234", "PORT:sams=1:sams=1",
          "PORT:sams=x", "PORT:sams=", "PORT:sams= 1", "/no/such/device", "PORT=1"}) {
        std::string name = bad;
        if (auto at = name.find("PORT"); at != std::string::npos) name.replace(at, 4, emu.port());
        EXPECT_EQ(d.create(kLun, name.data()), IFD_COMMUNICATION_ERROR) << name;
    }
    EXPECT_EQ(d.create(kLun, nullptr), IFD_COMMUNICATION_ERROR);

    // COM1 is the library's name: $ZKIC_PORT_DIR/COM1 here.
    setenv("ZKIC_PORT_DIR", (emu.dir() + "/ports").c_str(), 1);
    char com1[] = "COM1:baud=115200:sams=2";
    ASSERT_EQ(d.create(kLun, com1), IFD_SUCCESS);
    unsetenv("ZKIC_PORT_DIR");
    UCHAR value[8];
    DWORD length = sizeof value;
    ASSERT_EQ(d.get(kLun, TAG_IFD_SLOTS_NUMBER, &length, value), IFD_SUCCESS);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(value[0], 3);  // the user card and two SAM slots
    EXPECT_EQ(d.presence(kLun), IFD_ICC_PRESENT);
    EXPECT_EQ(d.presence(kLun | 3), IFD_COMMUNICATION_ERROR);  // no slot 3
    EXPECT_EQ(d.close(kLun), IFD_SUCCESS);
    EXPECT_EQ(d.presence(kLun), IFD_COMMUNICATION_ERROR);  // closed
}

TEST_F(PcscDriver, EveryServedFamilyGetsItsStorageCardAtr) {
    struct Row {
        const char* kind;
        uint8_t standard, type;
    };
    const Row rows[] = {{"sle4442", 0x0F, 21},    {"sle4428", 0x10, 31},   {"sle4404", 0x00, 40},
                        {"24c01a", 0x0D, 1},      {"24c02", 0x0D, 2},      {"24c04", 0x0D, 3},
                        {"24c08", 0x0D, 4},       {"24c16", 0x0D, 5},      {"24c32", 0x0E, 6},
                        {"24c64", 0x0E, 7},       {"93c46", 0x00, 61},     {"93c57", 0x00, 62},
                        {"sle4406", 0x00, 41},    {"sle4436", 0x00, 42},   {"at88sc102", 0x00, 51},
                        {"at88sc1608", 0x00, 70}, {"at88sc153", 0x00, 71}, {"24c01a-wp", 0x0D, 8},
                        {"24c16-wp", 0x0D, 8},    {"24c64-wp", 0x0D, 8}};
    start({"--card", "sle4442"});
    for (const Row& row : rows) {
        swap_card(row.kind);
        EXPECT_EQ(power_up(), storage_atr(row.standard, row.type)) << row.kind;
        UCHAR atr[MAX_ATR_SIZE];
        DWORD length = sizeof atr;
        ASSERT_EQ(d.get(kLun, TAG_IFD_ATR, &length, atr), IFD_SUCCESS);
        EXPECT_EQ(Bytes(atr, atr + length), storage_atr(row.standard, row.type)) << row.kind;
    }
    // Cards the driver does not serve, and that give no answer to reset: the power-up fails.
    // (The AT88SC101 is what chk_card calls an AT88SC102 with bytes 0F 0F.)
    for (const char* kind : {"at88sc101", "at88sc1604", "93c66"}) {
        swap_card(kind);
        RESPONSECODE rc = IFD_SUCCESS;
        EXPECT_TRUE(power_up(0, &rc).empty()) << kind;
        EXPECT_EQ(rc, IFD_ERROR_POWER_ACTION) << kind;
        EXPECT_EQ(send("FFB0000010", 0).size(), 0u);
    }
}

TEST_F(PcscDriver, StorageCommandsAnswerWithStatusWords) {
    start({"--card", "sle4442"});
    ASSERT_FALSE(power_up().empty());
    struct Case {
        const char* apdu;
        const char* response;
    };
    const Case cases[] = {
        {"FFB0000004", "A21310919000"},
        {"FFB0010001", "6B00"},  // the first byte is not on the card
        {"FFB0FFFF01", "6B00"},
        {"FFB000FF02", "FF6282"},  // runs past the end: the bytes there are
        {"FFB000FC10", "FFFFFFFF6282"},
        {"FFB000FF00", "FF9000"},      // Le 00: up to the end
        {"FFB00000", "6700"},          // no Le
        {"FFB0000001FF", "6700"},      // Lc 1, but no Le byte room: data where none belongs
        {"FFB00000020102", "6700"},    // data on a read
        {"FFB0000000000010", "6700"},  // the extended form
        {"FFB000000503", "6700"},      // Lc longer than what came
        {"FFD6000000", "6700"},        // Lc 0
        {"FFD60000", "6700"},
        {"FFD6000001AA", "6982"},  // not unlocked
        {"FFD6010001AA", "6B00"},
        {"FFD600FF02AAAA", "6B00"},
        {"FF2000000201 02", "6700"},  // a code of the wrong length
        {"FF20000103010203", "6B00"},
        {"FF34000002", "6700"},
        {"FF34000001", "039000"},
        {"FF34010001", "6B00"},
        {"FF2400000301 0203", "6982"},   // change the code: not unlocked
        {"FF30000004", "010101019000"},  // protection: every byte writable
        {"FF30002004", "010101019000"},  // bytes from 32 on have no protection bit
        {"FF32002001AA", "6B00"},        // only bytes 0 to 31 can be protected
        {"FF32000001AA", "6982"},
        {"00B0000004", "6E00"},
        {"FF00000000", "6D00"},
        {"FFCA000000", "6A81"},  // GET DATA: no serial number on these cards
        {"FF", "6700"},
        {"FFB000", "6700"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(send(c.apdu), hex(c.response)) << c.apdu;

    RESPONSECODE rc = IFD_SUCCESS;
    EXPECT_TRUE(send(hex("FFB0000010"), 0, &rc, 17).empty());  // 18 bytes do not fit in 17
    EXPECT_EQ(rc, IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(send(hex("FFB0000010"), 0, &rc, 18).size(), 18u);
    // An APDU longer than any short APDU.
    Bytes huge(400, 0xFF);
    EXPECT_EQ(send(huge), hex("6700"));
    EXPECT_EQ(send(Bytes{}), hex("6700"));
}

TEST_F(PcscDriver, WrongCodesCountDownAndLockTheCard) {
    start({"--card", "sle4442"});
    ASSERT_FALSE(power_up().empty());
    // The last digit of 63Cx is the number of tries left. The card starts with three, so the first
    // wrong code gives 2. The next command carries no data and only asks for the state, hence 2
    // again; two more wrong codes lead to 1 and 0.
    EXPECT_EQ(send("FF20000003010203"), hex("63C2"));
    EXPECT_EQ(send("FF200000"), hex("63C2"));
    EXPECT_EQ(send("FF20000003010203"), hex("63C1"));
    EXPECT_EQ(send("FF20000003010203"), hex("63C0"));
    EXPECT_EQ(send("FF20000003FFFFFF"), hex("6983"));  // locked: the right code is not sent
    EXPECT_EQ(send("FF200000"), hex("6983"));
    // FF34 reads the error counter, which gives 03 on a fresh card and 00 on this locked one.
    // Reading it needs no code.
    EXPECT_EQ(send("FF34000001"), hex("009000"));
    EXPECT_EQ(send("FFD6004001AA"), hex("6982"));
    EXPECT_EQ(send("FFB0000002"), hex("A2139000"));  // reading still works
}

TEST_F(PcscDriver, UnlockedCardWritesChangesItsCodeAndProtects) {
    start({"--card", "sle4442"});
    ASSERT_FALSE(power_up().empty());
    EXPECT_EQ(send("FF20000003FFFFFF"), hex("9000"));
    // Without data the verify command reports the state: 9000 once the code has been accepted,
    // where a locked-out card gives 6983 and others give 63Cx.
    EXPECT_EQ(send("FF200000"), hex("9000"));
    EXPECT_EQ(send("FFD6004003112233"), hex("9000"));
    EXPECT_EQ(send("FFB0004003"), hex("1122339000"));
    // A code of two bytes is refused by its length before anything changes. The three-byte one
    // that follows replaces FFFFFF with ABCDEF.
    EXPECT_EQ(send("FF240000020102"), hex("6700"));
    EXPECT_EQ(send("FF24000003ABCDEF"), hex("9000"));

    EXPECT_EQ(send("FF32001C025566"), hex("9000"));  // written and protected for good
    // 1C is byte 28. The two bytes just written there report 00, protected, and bytes 30 and 31
    // still report 01, writable.
    EXPECT_EQ(send("FF30001C04"), hex("000001019000"));
    EXPECT_EQ(send("FFB0001C02"), hex("55669000"));
    // The card is unlocked here, so the refusal comes from the protection: 7F does not take, and
    // the next read finds 55 as before.
    EXPECT_EQ(send("FFD6001C017F"), hex("6581"));  // a protected byte keeps its value
    EXPECT_EQ(send("FFB0001C01"), hex("559000"));

    // A reset ends the unlocking; the new code unlocks, the old one no longer.
    ASSERT_FALSE(power_up(0, nullptr, IFD_RESET).empty());
    EXPECT_EQ(send("FFD6004001AA"), hex("6982"));
    // The old code costs a try, leaving two. The right code then brings the counter back to three,
    // which the last line reads as 03.
    EXPECT_EQ(send("FF20000003FFFFFF"), hex("63C2"));
    EXPECT_EQ(send("FF20000003ABCDEF"), hex("9000"));
    EXPECT_EQ(send("FF34000001"), hex("039000"));
}

TEST_F(PcscDriver, Sle4428And24c16Commands) {
    start({"--card", "sle4428"});
    ASSERT_EQ(power_up(), storage_atr(0x10, 31));
    EXPECT_EQ(send("FFB0000004"), hex("922310919000"));
    EXPECT_EQ(send("FFB003FF01"), hex("009000"));  // the code byte reads as zero while locked
    EXPECT_EQ(send("FF200000020000"), hex("63C7"));
    EXPECT_EQ(send("FF20000002FFFF"), hex("9000"));
    EXPECT_EQ(send("FFD603FC01AA"), hex("9000"));  // the last data byte
    EXPECT_EQ(send("FFD603FD01AA"), hex("6B00"));  // the code's bytes are not data
    EXPECT_EQ(send("FFB0040001"), hex("6B00"));
    EXPECT_EQ(send("FFB003FE10"), hex("FFFF6282"));  // the code bytes, read when unlocked
    EXPECT_EQ(send("FF32010002A5A5"), hex("9000"));
    EXPECT_EQ(send("FF30010003"), hex("0000019000"));
    EXPECT_EQ(send("FF3003FC01"), hex("019000"));
    EXPECT_EQ(send("FF3003FC02"), hex("6B00"));  // no protection bits read for the code bytes
    EXPECT_EQ(send("FF3003FC00"), hex("019000"));
    EXPECT_EQ(send("FFD6010001A6"), hex("6581"));
    EXPECT_EQ(send("FF2400000299AA"), hex("9000"));
    EXPECT_EQ(send("FFB003FE02"), hex("99AA9000"));

    swap_card("24c16");
    ASSERT_EQ(power_up(), storage_atr(0x0D, 5));
    EXPECT_EQ(send("FFD607FE02ABCD"), hex("9000"));  // no code to present
    EXPECT_EQ(send("FFB007FE02"), hex("ABCD9000"));
    EXPECT_EQ(send("FFB007FF02"), hex("CD6282"));
    EXPECT_EQ(send("FFB0080001"), hex("6B00"));
    for (const char* no_code : {"FF20000003010203", "FF200000", "FF24000003010203", "FF34000001",
                                "FF30000001", "FF32000001AA"})
        EXPECT_EQ(send(no_code), hex("6A81")) << no_code;

    EXPECT_EQ(send("FFA40105"), hex("6A81"));  // a chip that chk_card sized: no SELECT CHIP
}

// The driver's limits are the library's family table's: for every card it serves, a read reaches
// the last byte of the card, or of each zone, and no further (one that runs past it gives the
// bytes up to it with 62 82, or the card refuses it), a read from past it is 6B 00; a write
// reaches the end of the family's writes (of the zone's), WRITE AND PROTECT the end of its
// protection, and VERIFY takes a code of the family's length only (a password set's length for
// the crypto-memory cards). A zoned card's zones are the row's, and its configuration zone is
// where the row puts it: one of the row's zones (the AT88SC1608's 8) or the one after them (the
// AT88SC153's 3); SELECT ZONE takes no zone after those. The family is the row of the number
// chk_card gave the card (the ATR's last card-name byte), or the card's own row for a family
// chk_card never reports (the driver's own numbers).
TEST_F(PcscDriver, ServedFamiliesEndWhereTheFamilyTableSays) {
    const auto apdu = [](const char* head, int address, const Bytes& tail) {
        char text[16];
        std::snprintf(text, sizeof text, "%s%04X", head, address);
        Bytes out = hex(text);
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    const auto sw = [](const Bytes& response) {
        return response.size() < 2 ? 0 : response[response.size() - 2] << 8 | response.back();
    };
    // A read from `last` of one byte is taken; of two, it gives the one byte with 62 82 (or the
    // card refuses it with 69 82); one from `end` is out of range.
    const auto reads_end_at = [&](int end) {
        const Bytes one = send(apdu("FFB0", end - 1, {0x01}));
        EXPECT_TRUE(one.size() == 3 || sw(one) == 0x6982) << end;
        const Bytes two = send(apdu("FFB0", end - 1, {0x02}));
        EXPECT_TRUE((two.size() == 3 && sw(two) == 0x6282) || sw(two) == 0x6982) << end;
        EXPECT_EQ(sw(send(apdu("FFB0", end, {0x01}))), 0x6B00) << end;
    };
    const auto writes_end_at = [&](int end) {
        EXPECT_NE(sw(send(apdu("FFD6", end - 1, {0x01, 0xFF}))), 0x6B00) << end;
        EXPECT_EQ(sw(send(apdu("FFD6", end - 1, {0x02, 0xFF, 0xFF}))), 0x6B00) << end;
    };
    // VERIFY (P2 `p2`) takes a code of `length` bytes, not one byte more.
    const auto takes_codes_of = [&](int p2, int length) {
        Bytes longer(static_cast<size_t>(length) + 2, 0xFF);
        longer[0] = static_cast<uint8_t>(length + 1);
        EXPECT_EQ(sw(send(apdu("FF20", p2, longer))), 0x6700) << p2;
        longer.pop_back();
        longer[0] = static_cast<uint8_t>(length);
        EXPECT_NE(sw(send(apdu("FF20", p2, longer))), 0x6700) << p2;
    };
    int32_t count = 0;
    const zkic_family* first = zkic_families(&count);
    const std::span<const zkic_family> rows(first, static_cast<size_t>(count));
    start({"--card", "sle4442"});
    int served = 0, zoned = 0, configuration = 0;
    for (const zkic_family& f : rows) {
        std::string kind = f.suffix;
        for (std::istringstream names(f.names); !zkic::emu::make_card(kind) && names >> kind;) {
        }
        if (!zkic::emu::make_card(kind)) continue;
        swap_card(kind);
        const Bytes atr = power_up();
        if (atr.size() != 20 || atr[1] != 0x8F) continue;  // not a card the driver serves
        const zkic_family* row = &f;
        for (const zkic_family& r : rows)
            if (r.card_type != ZKIC_CARD_UNKNOWN && r.card_type == atr[14]) row = &r;
        SCOPED_TRACE(kind + " as " + row->suffix);
        ++served;
        if (row->code_sets > 0) {
            takes_codes_of(0, row->set_code_length);
            takes_codes_of(row->code_sets - 1, row->set_code_length);
        } else if (const int code = row->zones[0].code_length; code > 0) {
            takes_codes_of(0, code);
        }
        if (row->addressing != ZKIC_ADDRESS_ZONED) {
            reads_end_at(row->size);
            writes_end_at(row->zones[0].write_reach);
            if (row->protect_end > 0) {
                EXPECT_EQ(sw(send(apdu("FF32", row->protect_end - 1, {0x02, 0xFF, 0xFF}))), 0x6B00);
            }
            continue;
        }
        ++zoned;
        const int zones = row->config_size > 0
                              ? std::max<int>(row->zone_count, row->config_zone + 1)
                              : row->zone_count;
        for (int z = 0; z < zones; ++z) {
            SCOPED_TRACE("zone " + std::to_string(z));
            ASSERT_EQ(send(Bytes{0xFF, 0xA4, 0x00, static_cast<uint8_t>(z)}), hex("9000"));
            const bool config = row->config_size > 0 && z == row->config_zone;
            configuration += config;
            const zkic_zone& zone = row->zones[z];
            reads_end_at(config ? row->config_size : zone.size);
            writes_end_at(config ? row->config_size : std::min(zone.size, zone.write_reach));
        }
        EXPECT_EQ(send(Bytes{0xFF, 0xA4, 0x00, static_cast<uint8_t>(zones)}), hex("6B00"));
    }
    EXPECT_GT(served, 15);
    EXPECT_EQ(zoned, 3);  // the AT88SC102, AT88SC1608 and AT88SC153
    EXPECT_EQ(configuration, 2);
}

// Whatever a client sends, a memory card's answer is a documented status word, after at most 256
// data bytes with 90 00, and never a failed exchange.
TEST_F(PcscDriver, RandomApdusGetDocumentedStatusWords) {
    const std::set<uint16_t> documented = {0x9000, 0x6282, 0x6400, 0x6581, 0x6700, 0x6982,
                                           0x6983, 0x6985, 0x6A81, 0x6B00, 0x6D00, 0x6E00};
    const uint8_t instructions[] = {0xB0, 0xD6, 0x20, 0x24, 0x30, 0x32, 0x34, 0xA4, 0x82};
    std::mt19937 random(20);
    auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    start({"--card", "sle4442"});
    for (const char* kind :
         {"24c02", "sle4428", "sle4442", "at88sc1608", "at88sc102", "24c16-wp"}) {
        swap_card(kind);
        ASSERT_FALSE(power_up().empty()) << kind;
        for (int i = 0; i < 400; ++i) {
            Bytes apdu(below(8) == 0 ? below(300) : 4 + below(40));
            for (uint8_t& b : apdu)
                b = static_cast<uint8_t>(random());
            if (apdu.size() > 0 && below(10) != 0) apdu[0] = 0xFF;
            if (apdu.size() > 1 && below(8) != 0)
                apdu[1] = instructions[below(std::size(instructions))];
            if (apdu.size() > 2 && below(2) == 0) apdu[2] = static_cast<uint8_t>(below(5));
            // Often an Lc that fits, with or without an Le after the data.
            if (apdu.size() > 5 && below(2) == 0) apdu[4] = static_cast<uint8_t>(apdu.size() - 5);
            if (apdu.size() > 6 && below(4) == 0) apdu[4] = static_cast<uint8_t>(apdu.size() - 6);
            RESPONSECODE rc = IFD_SUCCESS;
            const Bytes response = send(apdu, 0, &rc);
            ASSERT_EQ(rc, IFD_SUCCESS) << kind << " APDU " << i;
            ASSERT_GE(response.size(), 2u);
            ASSERT_LE(response.size(), 258u);
            const uint16_t word =
                static_cast<uint16_t>(response[response.size() - 2] << 8 | response.back());
            const bool counted = (word & 0xFFF0) == 0x63C0;
            EXPECT_TRUE(documented.count(word) || counted) << kind << " SW " << std::hex << word;
            if (word != 0x9000 && word != 0x6282) {
                EXPECT_EQ(response.size(), 2u) << "data with a refusal";
            }
        }
    }
}

TEST_F(PcscDriver, Sle4404BitsOnlyGoFromOneToZero) {
    start({"--card", "sle4404"});
    ASSERT_EQ(power_up(), storage_atr(0x00, 40));
    EXPECT_EQ(send("FFB0000002"), hex("B7A09000"));
    EXPECT_EQ(send("FFB0003401"), hex("6B00"));
    EXPECT_EQ(send("FFD6000B010F"), hex("6982"));
    EXPECT_EQ(send("FF200000020000"), hex("63C3"));
    EXPECT_EQ(send("FF20000002FFFF"), hex("9000"));
    EXPECT_EQ(send("FFD6000B010F"), hex("9000"));
    EXPECT_EQ(send("FFB0000B01"), hex("0F9000"));
    EXPECT_EQ(send("FFD6000B01F0"), hex("6581"));  // a cleared bit stays cleared
    EXPECT_EQ(send("FFB0000B01"), hex("009000"));
}

TEST_F(PcscDriver, MicroprocessorCardApdus) {
    start({"--card", "cpu"});
    ASSERT_EQ(power_up(), kCpuAtr);
    EXPECT_EQ(d.protocol(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    EXPECT_EQ(d.protocol(kLun, 0x8000, 0, 0, 0, 0), IFD_PROTOCOL_NOT_SUPPORTED);
    EXPECT_EQ(send("00A4000C020001"), hex("9000"));
    Bytes all;
    for (int i = 0; i < 64; ++i)
        all.push_back(static_cast<uint8_t>(i));
    Bytes ok = all;
    ok.push_back(0x90);
    ok.push_back(0x00);
    EXPECT_EQ(send("00B0000000"), ok);  // 61xx followed with GET RESPONSE
    EXPECT_EQ(send("00B0000050"), ok);  // 6C40: sent again with Le 40
    EXPECT_EQ(send("00B0000004"), hex("000102039000"));
    EXPECT_EQ(send("0020000104313233"), hex("6700"));  // the card's own refusal passes through
    EXPECT_EQ(send("002000010431323334"), hex("9000"));

    // Every length goes to the card, in chained blocks past one block's 246 bytes: an
    // instruction it does not know is its own 6D 00, a header cut short its own 67 00. Only an
    // empty APDU is answered 67 00 by the driver.
    Bytes long_apdu = hex("00EE0000FF");
    long_apdu.resize(long_apdu.size() + 255, 0x5B);
    long_apdu.push_back(0x00);  // 261 bytes
    EXPECT_EQ(send(long_apdu), hex("6D00"));
    EXPECT_EQ(send("00B000"), hex("6700"));
    EXPECT_EQ(send(Bytes{}), hex("6700"));
    RESPONSECODE rc = IFD_SUCCESS;
    EXPECT_TRUE(send(hex("00B0000004"), 0, &rc, 5).empty());
    EXPECT_EQ(rc, IFD_ERROR_INSUFFICIENT_BUFFER);

    // Power down, then a command: no card powered.
    UCHAR atr[MAX_ATR_SIZE];
    DWORD length = sizeof atr;
    EXPECT_EQ(d.power(kLun, IFD_POWER_DOWN, atr, &length), IFD_SUCCESS);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(send(hex("00B0000004"), 0, &rc).empty());
    EXPECT_EQ(rc, IFD_ICC_NOT_PRESENT);
}

TEST_F(PcscDriver, PresenceFollowsTheCard) {
    start({"--card", "sle4442"});
    EXPECT_EQ(d.presence(kLun), IFD_ICC_PRESENT);
    ASSERT_FALSE(power_up().empty());
    ASSERT_EQ(emu_->command("remove").rfind("ok", 0), 0u);
    EXPECT_EQ(d.presence(kLun), IFD_ICC_NOT_PRESENT);
    RESPONSECODE rc = IFD_SUCCESS;
    EXPECT_TRUE(send(hex("FFB0000001"), 0, &rc).empty());
    EXPECT_EQ(rc, IFD_ICC_NOT_PRESENT);
    ASSERT_EQ(emu_->command("insert sle4428").rfind("ok", 0), 0u);
    EXPECT_EQ(d.presence(kLun), IFD_ICC_PRESENT);
    EXPECT_EQ(power_up(), storage_atr(0x10, 31));

    // Taken out between two polls: the command itself finds the slot empty.
    ASSERT_EQ(emu_->command("remove").rfind("ok", 0), 0u);
    EXPECT_TRUE(send(hex("FFB0000001"), 0, &rc).empty());
    EXPECT_EQ(rc, IFD_ICC_NOT_PRESENT);
    ASSERT_EQ(emu_->command("insert cpu").rfind("ok", 0), 0u);
    EXPECT_EQ(power_up(), kCpuAtr);
    ASSERT_EQ(emu_->command("remove").rfind("ok", 0), 0u);
    EXPECT_TRUE(send(hex("00B0000001"), 0, &rc).empty());
    EXPECT_EQ(rc, IFD_ICC_NOT_PRESENT);
    ASSERT_EQ(emu_->command("insert sle4428").rfind("ok", 0), 0u);
    EXPECT_EQ(power_up(), storage_atr(0x10, 31));

    // A reader that is gone: the slot shows no card (the driver logs the loss once), and a
    // power-up fails at once, with no family detection on a line that is gone.
    ASSERT_EQ(emu_->command("unplug").rfind("ok", 0), 0u);
    EXPECT_EQ(d.presence(kLun), IFD_ICC_NOT_PRESENT);
    EXPECT_TRUE(power_up(0, &rc).empty());
    EXPECT_EQ(rc, IFD_COMMUNICATION_ERROR);
}

TEST_F(PcscDriver, SamSlotsAreSlotsOfTheReader) {
    // SAM n is slot n, next to the user card in slot 0. "1:cpu" fills the first SAM slot and
    // leaves the second, which ":sams=2" also opens, empty.
    start({"--card", "sle4442", "--sam", "1:cpu"}, ":sams=2");
    UCHAR value[4];
    DWORD length = sizeof value;
    ASSERT_EQ(d.get(kLun | 1, TAG_IFD_SLOTS_NUMBER, &length, value), IFD_SUCCESS);
    // The count is that of the whole reader, whichever slot's Lun asks.
    EXPECT_EQ(value[0], 3);
    EXPECT_EQ(d.presence(kLun | 1), IFD_ICC_PRESENT);
    EXPECT_EQ(d.presence(kLun | 2), IFD_ICC_NOT_PRESENT);
    RESPONSECODE rc = IFD_SUCCESS;
    EXPECT_TRUE(power_up(2, &rc).empty());
    EXPECT_EQ(rc, IFD_ERROR_POWER_ACTION);
    ASSERT_EQ(power_up(1), kCpuAtr);
    // The SAM is selected and read before the user card is powered; afterwards a storage read in
    // slot 0 must reach the user card although the SAM is still powered.
    EXPECT_EQ(send("00A4000C020001", 1), hex("9000"));
    EXPECT_EQ(send("00B0000002", 1), hex("00019000"));
    // The user card beside it.
    ASSERT_EQ(power_up(0), storage_atr(0x0F, 21));
    EXPECT_EQ(send("FFB0000001", 0), hex("A29000"));
    EXPECT_EQ(send("FFB0000001", 3), Bytes{});  // no slot 3
}

TEST_F(PcscDriver, ReadersOfOneDriverAreIndependent) {
    start({"--card", "sle4442"});
    Emulator other({"--card", "cpu"});
    ASSERT_TRUE(other.ready());
    constexpr DWORD kOther = 5u << 16;
    std::string name = other.port();
    ASSERT_EQ(d.create(kOther, name.data()), IFD_SUCCESS);
    // The same device twice: the port is taken.
    constexpr DWORD kThird = 6u << 16;
    // The device is refused under another Lun while kOther has it open. The channel of kOther must
    // survive the attempt, as it is powered up right after.
    EXPECT_EQ(d.create(kThird, name.data()), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(d.create(17u << 16, name.data()), IFD_COMMUNICATION_ERROR);  // beyond 16 readers

    UCHAR atr[MAX_ATR_SIZE];
    DWORD length = sizeof atr;
    ASSERT_EQ(d.power(kOther, IFD_POWER_UP, atr, &length), IFD_SUCCESS);
    EXPECT_EQ(Bytes(atr, atr + length), kCpuAtr);
    EXPECT_EQ(power_up(), storage_atr(0x0F, 21));
    EXPECT_EQ(send("FFB0000001"), hex("A29000"));
    // power_up() and send() are bound to kLun, so the second reader is driven through the entry
    // points directly.
    SCARD_IO_HEADER pci{SCARD_PROTOCOL_T1, 0};
    UCHAR command[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x01};
    UCHAR rx[8];
    DWORD rx_length = sizeof rx;
    // The last argument, the header for the reply, may be null.
    EXPECT_EQ(d.transmit(kOther, pci, command, sizeof command, rx, &rx_length, nullptr),
              IFD_SUCCESS);
    EXPECT_EQ(Bytes(rx, rx + rx_length), hex("9000"));
    // TearDown closes only kLun. The presence checks that follow show that closing one reader
    // leaves the other working.
    EXPECT_EQ(d.close(kOther), IFD_SUCCESS);
    EXPECT_EQ(d.presence(kOther), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(d.presence(kLun), IFD_ICC_PRESENT);
}

TEST_F(PcscDriver, ControlCodesAndCapabilities) {
    start({"--card", "sle4442"});
    UCHAR rx[64];
    DWORD got = 99;
    ASSERT_EQ(d.control(kLun, ZKIC_IOCTL_READER_VERSION, nullptr, 0, rx, sizeof rx, &got),
              IFD_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rx), got), "ZKIC-EMU V1.0");
    ASSERT_EQ(d.control(kLun, ZKIC_IOCTL_DRIVER_VERSION, nullptr, 0, rx, sizeof rx, &got),
              IFD_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rx), got).rfind("zkic 1.", 0), 0u);
    EXPECT_EQ(d.control(kLun, ZKIC_IOCTL_DRIVER_VERSION, nullptr, 0, rx, 3, &got),
              IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(got, 0u);
    UCHAR beep[2] = {1, 2};
    EXPECT_EQ(d.control(kLun, ZKIC_IOCTL_BEEP, beep, 1, rx, sizeof rx, &got), IFD_SUCCESS);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(d.control(kLun, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, rx, sizeof rx, &got),
              IFD_SUCCESS);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(d.control(kLun, ZKIC_PCSC_CTL_CODE(1), nullptr, 0, rx, sizeof rx, &got),
              IFD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(d.control(kLun, ZKIC_IOCTL_BEEP, beep, 1, rx, sizeof rx, nullptr),
              IFD_COMMUNICATION_ERROR);

    ASSERT_FALSE(power_up().empty());
    DWORD length = 5;
    EXPECT_EQ(d.get(kLun, TAG_IFD_ATR, &length, rx), IFD_ERROR_INSUFFICIENT_BUFFER);
    length = sizeof rx;
    EXPECT_EQ(d.get(kLun, SCARD_ATTR_ATR_STRING, &length, rx), IFD_SUCCESS);
    EXPECT_EQ(length, 20u);
    length = sizeof rx;
    EXPECT_EQ(d.get(kLun, SCARD_ATTR_VENDOR_NAME, &length, rx), IFD_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rx), length), "ZKIC");
    length = sizeof rx;
    EXPECT_EQ(d.get(kLun, SCARD_ATTR_VENDOR_IFD_SERIAL_NO, &length, rx), IFD_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rx), length), "ZKIC-EMU-0000001");
    length = sizeof rx;
    EXPECT_EQ(d.get(kLun, SCARD_ATTR_VENDOR_IFD_VERSION, &length, rx), IFD_SUCCESS);
    ASSERT_EQ(length, 4u);
    uint32_t version = 0;
    std::memcpy(&version, rx, 4);
    EXPECT_EQ(version >> 24, 1u);  // zkic 1.x
    length = sizeof rx;
    EXPECT_EQ(d.get(kLun, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, &length, rx), IFD_ERROR_TAG);
    EXPECT_EQ(d.set(kLun, TAG_IFD_ATR, 1, rx), IFD_ERROR_VALUE_READ_ONLY);
    EXPECT_EQ(d.set(kLun, 0x12345, 1, rx), IFD_ERROR_TAG);
    UCHAR atr[MAX_ATR_SIZE];
    length = sizeof atr;
    EXPECT_EQ(d.power(kLun, 999, atr, &length), IFD_NOT_SUPPORTED);
    EXPECT_EQ(d.power(kLun, IFD_POWER_UP, atr, nullptr), IFD_COMMUNICATION_ERROR);
    length = 19;  // one byte short of the storage-card ATR
    EXPECT_EQ(d.power(kLun, IFD_POWER_UP, atr, &length), IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 0u);
}

// The user card's family detection cycles the contacts of every slot, which ends a SAM's
// session behind pcscd's back: the SAM slot's next poll shows it empty once, so that pcscd sees
// a removal and an insertion and powers the SAM again.
TEST_F(PcscDriver, SamSessionEndedByTheUserCardsDetectionShowsOneRemoval) {
    start({"--card", "sle4442", "--sam", "1:cpu"}, ":sams=1");
    ASSERT_EQ(d.presence(kLun | 1), IFD_ICC_PRESENT);
    ASSERT_EQ(power_up(1), kCpuAtr);
    ASSERT_EQ(send("00A4000C020001", 1), hex("9000"));
    ASSERT_EQ(power_up(0), storage_atr(0x0F, 21));  // chk_card: the contacts go off and on
    RESPONSECODE rc = IFD_SUCCESS;
    EXPECT_TRUE(send(hex("00B0000002"), 1, &rc).empty());
    EXPECT_EQ(rc, IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(d.presence(kLun | 1), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(d.presence(kLun | 1), IFD_ICC_PRESENT);
    ASSERT_EQ(power_up(1), kCpuAtr);
    EXPECT_EQ(send("00A4000C020001", 1), hex("9000"));
    EXPECT_EQ(send("00B0000002", 1), hex("00019000"));
    EXPECT_EQ(send("FFB0000001", 0), hex("A29000"));  // the user card's session stays
    // Ended again, and shown once; a detection while the SAM has no session shows nothing.
    ASSERT_EQ(power_up(0), storage_atr(0x0F, 21));
    EXPECT_EQ(d.presence(kLun | 1), IFD_ICC_NOT_PRESENT);
    ASSERT_EQ(power_up(0), storage_atr(0x0F, 21));
    EXPECT_EQ(d.presence(kLun | 1), IFD_ICC_PRESENT);
}

// The crypto-memory cards share their commands; a row says what differs.
struct CryptoRow {
    const char* kind;
    uint8_t name;         // the ATR's card-name byte
    uint8_t config_zone;  // the zone number of the configuration zone
    uint8_t zone_size;    // user zones (the configuration zone: config_size)
    uint8_t config_size;
    uint8_t sets;  // password sets
    Bytes atr;     // the card's own answer to reset, at the start of its configuration zone
};
const CryptoRow kCryptoRows[] = {
    {"at88sc1608", 70, 8, 0, 128, 8, hex("3BB21100")},  // zone_size 0: 256
    {"at88sc153", 71, 3, 64, 64, 2, hex("2CAA55A1")},
};

// The client's half of the mutual authentication, as examples/read_protected_1608.c does it:
// Q, then Ch computed with the cipher from the card's cryptogram and its secret. `next` receives
// the cryptogram the card must show afterwards.
Bytes authentication_values(const Bytes& cryptogram, const Bytes& secret, Bytes& next) {
    const Bytes q = hex("0011223344556677");
    uint8_t ch[8], ci_next[8];
    SetInit(cryptogram.data(), secret.data(), q.data());
    Authenticate(ch, ci_next);
    const uint8_t zero[8] = {};
    SetInit(zero, zero, zero);
    next.assign(ci_next, ci_next + 8);
    next[0] = 0xFF;
    Bytes values = q;
    values.insert(values.end(), ch, ch + 8);
    return values;
}

Bytes with_sw(Bytes data, const char* sw) {
    const Bytes word = hex(sw);
    data.insert(data.end(), word.begin(), word.end());
    return data;
}

TEST_F(PcscDriver, CryptoMemoryCardsZonesPasswordsAndMutualAuthentication) {
    start({"--card", "sle4442"});
    const Bytes secret = hex("0123456789ABCDEF");  // the emulated cards' development secret
    for (const CryptoRow& row : kCryptoRows) {
        SCOPED_TRACE(row.kind);
        swap_card(row.kind);
        ASSERT_EQ(power_up(), storage_atr(0x00, row.name));
        const size_t zone_size = row.zone_size ? row.zone_size : 256;
        auto select = [&](int zone) {
            return send(Bytes{0xFF, 0xA4, 0x00, static_cast<uint8_t>(zone)});
        };
        auto read = [&](int address, int le) {
            return send(Bytes{0xFF, 0xB0, static_cast<uint8_t>(address >> 8),
                              static_cast<uint8_t>(address), static_cast<uint8_t>(le)});
        };

        // Zones: zone 0 selected at power-up; each zone's bytes from address 0.
        EXPECT_EQ(read(0, 2), hex("FFFF9000"));
        EXPECT_EQ(select(row.config_zone + 1), hex("6B00"));
        EXPECT_EQ(send(Bytes{0xFF, 0xA4, 0x00, 0x00, 0x00}), hex("6700"));  // no Le
        EXPECT_EQ(send("FFA40105"), hex("6A81"));  // SELECT CHIP: not a two-wire card
        EXPECT_EQ(select(row.config_zone), hex("9000"));
        EXPECT_EQ(read(0, 4), with_sw(row.atr, "9000"));
        EXPECT_EQ(read(row.config_size, 1), hex("6B00"));
        EXPECT_EQ(read(row.config_size - 2, 4).size(), 4u);  // two bytes and 62 82
        const Bytes cryptogram = [&] {
            Bytes c = read(0x20, 8);
            c.resize(c.size() - 2);
            return c;
        }();
        ASSERT_EQ(cryptogram, hex("FF00000000000000"));
        EXPECT_EQ(select(2), hex("9000"));  // a free zone: written and read back
        EXPECT_EQ(send("FFD6000003112233"), hex("9000"));
        EXPECT_EQ(read(0, 3), hex("1122339000"));
        EXPECT_EQ(read(static_cast<int>(zone_size) - 1, 2), hex("FF6282"));
        EXPECT_EQ(read(static_cast<int>(zone_size), 1), hex("6B00"));
        EXPECT_EQ(select(1), hex("9000"));  // zone 1 asks for an authentication
        EXPECT_EQ(read(0, 16), hex("6982"));
        EXPECT_EQ(send("FFD6000001AA"), hex("6982"));

        // Passwords: P2 is the set, with 08 for its second code; 63 Cx counts the attempts.
        EXPECT_EQ(send("FF20000003010203"), hex("63C7"));
        EXPECT_EQ(send("FF200000"), hex("63C7"));
        EXPECT_EQ(send("FF20000003FFFFFF"), hex("9000"));
        EXPECT_EQ(send("FF200000"), hex("9000"));
        EXPECT_EQ(send("FF20000803010203"), hex("63C7"));  // the second code has its own counter
        EXPECT_EQ(send("FF20000803FFFFFF"), hex("9000"));
        const Bytes last_set = {0xFF, 0x20, 0x00, static_cast<uint8_t>(row.sets - 1),
                                0x03, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(send(last_set), hex("9000"));
        for (const char* bad : {"FF20001003FFFFFF", "FF20010003FFFFFF"})
            EXPECT_EQ(send(bad), hex("6B00")) << bad;
        if (row.sets < 8) {  // a set the card does not have
            Bytes beyond = last_set;
            beyond[3] = row.sets;
            EXPECT_EQ(send(beyond), hex("6B00"));
        }
        EXPECT_EQ(send("FF2000000201 02"), hex("6700"));
        EXPECT_EQ(send("FF34000001"), hex("6A81"));  // the counters are VERIFY's to tell

        // The mutual authentication: a wrong Ch costs one attempt; a right one opens zone 1
        // and returns the card's new cryptogram, the one the client computed.
        Bytes wrong = hex("FF82000010");
        wrong.resize(wrong.size() + 16, 0x00);
        EXPECT_EQ(send(wrong), hex("63C7"));
        for (const char* bad : {"FF8200000F000102030405060708090A0B0C0D0E",
                                "FF82000010000102030405060708090A0B0C0D0E0F04"})
            EXPECT_EQ(send(bad), hex("6700")) << bad;
        // The refused attempt changed the cryptogram the card computes with.
        EXPECT_EQ(select(row.config_zone), hex("9000"));
        Bytes now = read(0x20, 8);
        now.resize(8);
        EXPECT_EQ(now[0], 0xFE);
        Bytes next;
        const Bytes values_now = authentication_values(now, secret, next);
        Bytes apdu = hex("FF82000010");
        apdu.insert(apdu.end(), values_now.begin(), values_now.end());
        apdu.push_back(0x08);
        EXPECT_EQ(send(apdu), with_sw(next, "9000"));
        EXPECT_EQ(select(1), hex("9000"));
        const Bytes greeting = read(0, 16);
        EXPECT_EQ(std::string(greeting.begin(), greeting.end() - 2), "Hello from zone ");
        EXPECT_EQ(greeting.size(), 18u);

        // A reset ends the authentication.
        ASSERT_FALSE(power_up(0, nullptr, IFD_RESET).empty());
        EXPECT_EQ(select(1), hex("9000"));
        EXPECT_EQ(read(0, 16), hex("6982"));
        EXPECT_EQ(send("FFA40108"), hex("6A81"));
    }
}

TEST_F(PcscDriver, At88sc102ZonesAndItsCode) {
    start({"--card", "at88sc102"});
    ASSERT_EQ(power_up(), storage_atr(0x00, 51));
    EXPECT_EQ(send("FFB0000002"), hex("71559000"));  // zone 0: the manufacturer code
    EXPECT_EQ(send("FFB0001501"), hex("FF9000"));    // zone 0 ends at 21
    EXPECT_EQ(send("FFB0001404"), hex("FFFF6282"));
    EXPECT_EQ(send("FFB0001601"), hex("6B00"));
    EXPECT_EQ(send("FFA40003"), hex("6B00"));
    EXPECT_EQ(send("FFA40001"), hex("9000"));
    EXPECT_EQ(send("FFB0004510"), hex("006282"));  // zone 1: 70 bytes (its erase code: 00)
    EXPECT_EQ(send("FFD6000102 1234"), hex("6982"));
    EXPECT_EQ(send("FF2000000201 02"), hex("63C3"));
    EXPECT_EQ(send("FF20000002FFFF"), hex("9000"));
    EXPECT_EQ(send("FFD6000102 1234"), hex("9000"));
    EXPECT_EQ(send("FFB0000103"), hex("1234FF9000"));
    EXPECT_EQ(send("FFD6000101FF"), hex("6581"));  // its bits only go from 1 to 0
    EXPECT_EQ(send("FFA40002"), hex("9000"));
    EXPECT_EQ(send("FFD6005502AAAA"), hex("6B00"));  // zone 2: 86 bytes
    EXPECT_EQ(send("FFD6005501AA"), hex("9000"));
    EXPECT_EQ(send("FFB0005501"), hex("AA9000"));
    EXPECT_EQ(send("FF34000001"), hex("049000"));
    EXPECT_EQ(send("FF82000010000102030405060708090A0B0C0D0E0F"), hex("6A81"));
}

TEST_F(PcscDriver, Sle4436AndSle4406ThirteenBytesAndATransportCode) {
    start({"--card", "sle4436"});
    struct Row {
        const char* kind;
        uint8_t name;
        const char* manufacturer;
    };
    for (const Row& row : {Row{"sle4436", 42, "E8319000"}, Row{"sle4406", 41, "98209000"}}) {
        SCOPED_TRACE(row.kind);
        swap_card(row.kind);
        ASSERT_EQ(power_up(), storage_atr(0x00, row.name));
        EXPECT_EQ(send("FFB0000002"), hex(row.manufacturer));
        EXPECT_EQ(send("FFB0000C04"), hex("006282"));  // the code reads 00 until presented
        EXPECT_EQ(send("FFB0000D01"), hex("6B00"));
        EXPECT_EQ(send("FFD600020100"), hex("6982"));
        EXPECT_EQ(send("FF20000003010203"), hex("63C7"));
        EXPECT_EQ(send("FF34000001"), hex("079000"));
        EXPECT_EQ(send("FF20000003FFFFFF"), hex("9000"));
        EXPECT_EQ(send("FF34000001"), hex("089000"));
        EXPECT_EQ(send("FFD60002010F"), hex("9000"));
        EXPECT_EQ(send("FFD6000201F0"), hex("6581"));  // a cleared bit stays cleared
        EXPECT_EQ(send("FFD600000100"), hex("6581"));  // the manufacturer bytes never change
        EXPECT_EQ(send("FFA40000"), hex("6A81"));
    }
}

TEST_F(PcscDriver, TwoWireChipWhoseWritesDoNotTakeIsNamedByTheClient) {
    start({"--card", "24c16-wp"});
    ASSERT_EQ(power_up(), storage_atr(0x0D, 8));
    // Before SELECT CHIP: the 128 bytes every two-wire chip has.
    EXPECT_EQ(send("FFB0007E04"), hex("FFFF6282"));
    EXPECT_EQ(send("FFB0008001"), hex("6B00"));
    EXPECT_EQ(send("FFD600000100"), hex("6581"));  // written, but nothing took
    for (const char* not_a_chip : {"FFA40115", "FFA40108", "FFA40100", "FFA40163"})
        EXPECT_EQ(send(not_a_chip), hex("6B00")) << not_a_chip;
    EXPECT_EQ(send("FFA40000"), hex("6A81"));  // no zones
    EXPECT_EQ(send("FFA40105"), hex("9000"));  // a 24C16: 2048 bytes
    EXPECT_EQ(send("FFB007FE04"), hex("FFFF6282"));
    EXPECT_EQ(send("FFB0080001"), hex("6B00"));
    EXPECT_EQ(send("FFD607FF0100"), hex("6581"));
    EXPECT_EQ(send("FFA40101"), hex("9000"));  // named again: a 24C01A
    EXPECT_EQ(send("FFB0008001"), hex("6B00"));
    // A reset forgets the name.
    ASSERT_EQ(power_up(0, nullptr, IFD_RESET), storage_atr(0x0D, 8));
    EXPECT_EQ(send("FFB007FF01"), hex("6B00"));
}

// An input the control code does not take is the client's mistake, never a failed line: pcscd
// turns the driver's "request not supported" into SCARD_E_UNSUPPORTED_FEATURE (it has no code
// for a wrong parameter of a driver), and nothing reaches the reader.
TEST_F(PcscDriver, ControlCodesRefuseInputsOfTheWrongSize) {
    start({"--card", "sle4442"});
    struct Case {
        DWORD code;
        DWORD input;
    };
    const Case cases[] = {{ZKIC_IOCTL_BEEP, 2},
                          {ZKIC_IOCTL_BEEP, 200},
                          {ZKIC_IOCTL_READER_VERSION, 1},
                          {ZKIC_IOCTL_DRIVER_VERSION, 4},
                          {CM_IOCTL_GET_FEATURE_REQUEST, 1}};
    UCHAR input[256] = {1, 2, 3, 4};
    UCHAR rx[64];
    const std::string frames = emu_->command("status");
    for (const Case& c : cases) {
        DWORD got = 99;
        EXPECT_EQ(d.control(kLun, c.code, input, c.input, rx, sizeof rx, &got), IFD_NOT_SUPPORTED)
            << std::hex << c.code << " with " << std::dec << c.input << " bytes";
        EXPECT_EQ(got, 0u);
    }
    EXPECT_EQ(emu_->command("status"), frames) << "a refused input reached the reader";
    DWORD got = 99;
    EXPECT_EQ(d.control(kLun, ZKIC_PCSC_CTL_CODE(1), nullptr, 0, rx, sizeof rx, &got),
              IFD_ERROR_NOT_SUPPORTED);  // an unknown code stays apart from a wrong input
}

TEST_F(PcscDriver, PresenceProtocolInputSizeAndReaderTypeAttributes) {
    start({"--card", "sle4442", "--sam", "1:cpu"}, ":sams=1");
    auto attribute = [&](DWORD slot, DWORD tag, RESPONSECODE want = IFD_SUCCESS) {
        UCHAR value[64];
        DWORD length = sizeof value;
        EXPECT_EQ(d.get(kLun | slot, tag, &length, value), want) << std::hex << tag;
        return Bytes(value, value + (want == IFD_SUCCESS ? length : 0));
    };
    auto dword = [](uint32_t v) {
        return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                     static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    };
    // ICC presence: 2 a card in the slot, 0 none (whether powered or not).
    EXPECT_EQ(attribute(0, SCARD_ATTR_ICC_PRESENCE), Bytes{2});
    EXPECT_EQ(attribute(1, SCARD_ATTR_ICC_PRESENCE), Bytes{0});  // the SAM was never tried
    EXPECT_EQ(d.presence(kLun | 1), IFD_ICC_PRESENT);
    EXPECT_EQ(attribute(1, SCARD_ATTR_ICC_PRESENCE), Bytes{2});

    // The protocol: the card's first offered one after a power-up, then the one pcscd set.
    ASSERT_EQ(power_up(), storage_atr(0x0F, 21));
    EXPECT_EQ(attribute(0, SCARD_ATTR_CURRENT_PROTOCOL_TYPE), dword(SCARD_PROTOCOL_T0));
    EXPECT_EQ(d.protocol(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    EXPECT_EQ(attribute(0, SCARD_ATTR_CURRENT_PROTOCOL_TYPE), dword(SCARD_PROTOCOL_T1));
    EXPECT_EQ(d.protocol(kLun, 0x8000, 0, 0, 0, 0), IFD_PROTOCOL_NOT_SUPPORTED);
    EXPECT_EQ(attribute(0, SCARD_ATTR_CURRENT_PROTOCOL_TYPE), dword(SCARD_PROTOCOL_T1));

    // The longest command APDU: every short APDU for a memory card; for a microprocessor card
    // what the APDU layer takes (it chains blocks).
    EXPECT_EQ(attribute(0, SCARD_ATTR_MAXINPUT), dword(261));
    ASSERT_EQ(power_up(1), kCpuAtr);
    EXPECT_EQ(attribute(1, SCARD_ATTR_MAXINPUT), dword(ZKIC_APDU_MAX));
    EXPECT_EQ(attribute(1, SCARD_ATTR_CURRENT_PROTOCOL_TYPE), dword(SCARD_PROTOCOL_T0));

    const Bytes type = attribute(0, SCARD_ATTR_VENDOR_IFD_TYPE);
    EXPECT_EQ(std::string(type.begin(), type.end()), "ZKIC serial reader");
    for (DWORD tag : {SCARD_ATTR_ICC_PRESENCE, SCARD_ATTR_CURRENT_PROTOCOL_TYPE,
                      SCARD_ATTR_MAXINPUT, SCARD_ATTR_VENDOR_IFD_TYPE}) {
        UCHAR one[1] = {0};
        EXPECT_EQ(d.set(kLun, tag, 1, one), IFD_ERROR_VALUE_READ_ONLY) << std::hex << tag;
        UCHAR small[1];
        DWORD length = tag == SCARD_ATTR_ICC_PRESENCE ? 0 : 1;
        EXPECT_EQ(d.get(kLun, tag, &length, small), IFD_ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(length, 0u);
    }

    // A card taken out, and a reader gone: no card.
    ASSERT_EQ(emu_->command("remove").rfind("ok", 0), 0u);
    EXPECT_EQ(attribute(0, SCARD_ATTR_ICC_PRESENCE), Bytes{0});
    EXPECT_EQ(d.presence(kLun), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(attribute(0, SCARD_ATTR_CURRENT_PROTOCOL_TYPE), dword(0));  // nothing powered
    ASSERT_EQ(emu_->command("insert sle4442").rfind("ok", 0), 0u);
    ASSERT_EQ(emu_->command("unplug").rfind("ok", 0), 0u);
    EXPECT_EQ(d.presence(kLun), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(attribute(0, SCARD_ATTR_ICC_PRESENCE), Bytes{0});
}

// Every length of a short APDU reaches the storage-card layer and gets its answer there: the
// driver sets no limit of its own below 261 bytes for memory cards.
TEST_F(PcscDriver, StorageApdusOfEveryShortLengthReachTheCardLayer) {
    start({"--card", "24c02"});
    ASSERT_EQ(power_up(), storage_atr(0x0D, 2));
    for (size_t length = 1; length <= 261; ++length) {
        Bytes apdu = {0xFF, 0xD6, 0x00, 0x00};
        if (length >= 6) apdu.push_back(static_cast<uint8_t>(std::min<size_t>(length - 5, 255)));
        apdu.resize(length, static_cast<uint8_t>(length));
        // Case 3 (Lc then its data) from 6 to 260 bytes: written; 261 bytes carry an Le too.
        const bool write = length >= 6 && length <= 260;
        EXPECT_EQ(send(apdu), hex(write ? "9000" : "6700")) << length << " bytes";
        if (write && length >= 247) {
            Bytes read = send(Bytes{0xFF, 0xB0, 0x00, 0x00, static_cast<uint8_t>(length - 5)});
            ASSERT_EQ(read.size(), length - 3);
            EXPECT_EQ(read[length - 6], static_cast<uint8_t>(length)) << length << " bytes";
        }
    }
}

// What the driver writes to standard error, its log under pcscd, while an instance lives.
class DriverLog {
  public:
    DriverLog() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~DriverLog() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }
    // The lines written so far that hold `text`.
    size_t lines_with(const std::string& text) {
        std::fflush(stderr);
        std::string all;
        char chunk[512];
        for (off_t at = 0;;) {
            ssize_t n = ::pread(::fileno(file_), chunk, sizeof chunk, at);
            if (n <= 0) break;
            all.append(chunk, static_cast<size_t>(n));
            at += n;
        }
        size_t count = 0;
        for (size_t start = 0; start < all.size();) {
            size_t end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            if (all.substr(start, end - start).find(text) != std::string::npos) ++count;
            start = end + 1;
        }
        return count;
    }

  private:
    int saved_ = -1;
    FILE* file_ = nullptr;
};

constexpr const char* kLostLine = "the reader is gone";
constexpr const char* kBackLine = "the reader answers again";

// Polls the slot as pcscd does (every 100 ms here) until it shows a card, for at most 5 s.
bool card_shows_again(Driver& d, DWORD lun) {
    for (int i = 0; i < 50; ++i) {
        if (d.presence(lun) == IFD_ICC_PRESENT) return true;
        ::usleep(100 * 1000);
    }
    return false;
}

TEST_F(PcscDriver, ReaderUnpluggedAndReplugged_IsReopenedAndReportsItsCardAgain) {
    start({"--card", "sle4442", "--sam", "1:cpu"}, ":sams=1");
    DriverLog log;
    for (int round = 1; round <= 2; ++round) {
        ASSERT_EQ(power_up(), storage_atr(0x0F, 21));
        ASSERT_EQ(power_up(1), kCpuAtr);
        ASSERT_EQ(emu_->command("unplug").rfind("ok", 0), 0u);
        // Gone: every poll shows both slots empty (pcscd ends the card's sessions as for a
        // removal) instead of an error per poll; commands fail without a line to send them on.
        for (int poll = 0; poll < 5; ++poll) {
            EXPECT_EQ(d.presence(kLun), IFD_ICC_NOT_PRESENT) << "round " << round;
            EXPECT_EQ(d.presence(kLun | 1), IFD_ICC_NOT_PRESENT) << "round " << round;
        }
        RESPONSECODE rc = IFD_SUCCESS;
        EXPECT_TRUE(power_up(0, &rc).empty());
        EXPECT_EQ(rc, IFD_COMMUNICATION_ERROR);
        EXPECT_TRUE(send(hex("FFB0000001"), 0, &rc).empty());
        EXPECT_EQ(rc, IFD_ICC_NOT_PRESENT);  // the card's session ended with the line
        ASSERT_EQ(emu_->command("replug").rfind("ok", 0), 0u);

        ASSERT_TRUE(card_shows_again(d, kLun)) << "round " << round;
        EXPECT_EQ(d.presence(kLun | 1), IFD_ICC_PRESENT);
        EXPECT_EQ(power_up(), storage_atr(0x0F, 21));
        EXPECT_EQ(send("FFB0000001"), hex("A29000"));
        EXPECT_EQ(power_up(1), kCpuAtr);
        EXPECT_EQ(send("00A4000C020001", 1), hex("9000"));
        EXPECT_EQ(send("00B0000002", 1), hex("00019000"));
        // One line per change of state, however many polls saw it.
        EXPECT_EQ(log.lines_with(kLostLine), static_cast<size_t>(round));
        EXPECT_EQ(log.lines_with(kBackLine), static_cast<size_t>(round));
    }
}

// A restarted emulator is a new pty behind the same name, as a replugged USB-serial adapter is
// a new device node behind the same by-id link: the driver reopens it by its DEVICENAME.
TEST_F(PcscDriver, EmulatorRestartedBehindTheSameName_IsReopened) {
    char tmpl[] = "/tmp/zkic-pcsc-name-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string name = dir + "/reader";
    auto point_name_at = [&](const std::string& port) {
        const std::string next = dir + "/next";
        ASSERT_EQ(::symlink(port.c_str(), next.c_str()), 0);
        ASSERT_EQ(::rename(next.c_str(), name.c_str()), 0);
    };
    emu_ = std::make_unique<Emulator>(std::vector<std::string>{"--card", "sle4442"});
    ASSERT_TRUE(emu_->ready());
    point_name_at(emu_->port());
    std::string device = name;
    ASSERT_EQ(d.create(kLun, device.data()), IFD_SUCCESS);
    opened_ = true;
    DriverLog log;
    ASSERT_EQ(power_up(), storage_atr(0x0F, 21));
    ASSERT_EQ(send("FFD6004001AA"), hex("6982"));

    emu_.reset();  // the emulator stops: its pty is gone
    for (int poll = 0; poll < 5; ++poll)
        EXPECT_EQ(d.presence(kLun), IFD_ICC_NOT_PRESENT);
    emu_ = std::make_unique<Emulator>(std::vector<std::string>{"--card", "24c16"});
    ASSERT_TRUE(emu_->ready());
    point_name_at(emu_->port());

    ASSERT_TRUE(card_shows_again(d, kLun));
    EXPECT_EQ(power_up(), storage_atr(0x0D, 5));  // the new emulator's card
    EXPECT_EQ(send("FFD6000001AA"), hex("9000"));
    EXPECT_EQ(log.lines_with(kLostLine), 1u);
    EXPECT_EQ(log.lines_with(kBackLine), 1u);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace

#else

// Stands in for the suite when the driver is not built. The test is skipped on a developer's
// machine but fails where CI is "true", so a missing package cannot quietly drop the driver tests
// there.
TEST(PcscDriver, Built) {
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
        GTEST_FAIL() << "CI builds the PC/SC driver: libpcsclite-dev must be installed";
    GTEST_SKIP() << "the PC/SC driver is not built (libpcsclite-dev is missing)";
}

#endif
