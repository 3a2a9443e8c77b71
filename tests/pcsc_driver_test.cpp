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

Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        if (text[i] == ' ') {
            --i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The driver's entry points, from the library pcscd would load.
struct Driver {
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

Bytes storage_atr(uint8_t standard, uint8_t type) {
    Bytes atr = {0x3B, 0x8F, 0x80,     0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                 0x03, 0x06, standard, 0xF0, type, 0x00, 0x00, 0x00, 0x00};
    uint8_t tck = 0;
    for (size_t i = 1; i < atr.size(); ++i)
        tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

const Bytes kCpuAtr = hex("3B98118031FE455A4B49432D435055F3");

class PcscDriver : public ::testing::Test {
  protected:
    // Each test has a reader number (the Lun's high word) of its own.
    static constexpr DWORD kLun = 3u << 16;

    void SetUp() override {
        if (!d.handle || !d.create || !d.presence)
            GTEST_FAIL() << "cannot load the driver " << ZKIC_PCSC_DRIVER << ": " << ::dlerror();
    }
    void TearDown() override {
        if (opened_) d.close(kLun);
    }

    // Starts the emulator with `cards` and opens the reader with DEVICENAME options `options`.
    void start(const std::vector<std::string>& cards, const std::string& options = "") {
        emu_ = std::make_unique<Emulator>(cards);
        ASSERT_TRUE(emu_->ready());
        std::string name = emu_->port() + options;
        ASSERT_EQ(d.create(kLun, name.data()), IFD_SUCCESS) << name;
        opened_ = true;
    }

    // Powers the card of `slot` up: its ATR, or empty when the driver refused (rc in *rc).
    Bytes power_up(DWORD slot = 0, RESPONSECODE* rc = nullptr, DWORD action = IFD_POWER_UP) {
        UCHAR atr[MAX_ATR_SIZE];
        DWORD length = sizeof atr;
        RESPONSECODE r = d.power(kLun | slot, action, atr, &length);
        if (rc) *rc = r;
        if (r != IFD_SUCCESS) return {};
        return Bytes(atr, atr + length);
    }

    // One APDU; the response, or empty with the driver's code in *rc.
    Bytes send(const Bytes& apdu, DWORD slot = 0, RESPONSECODE* rc = nullptr, DWORD room = 300) {
        SCARD_IO_HEADER pci{SCARD_PROTOCOL_T1, 0}, back{0, 0};
        UCHAR rx[300];
        DWORD length = room;
        RESPONSECODE r = d.transmit(kLun | slot, pci, const_cast<UCHAR*>(apdu.data()),
                                    static_cast<DWORD>(apdu.size()), rx, &length, &back);
        if (rc) *rc = r;
        if (r != IFD_SUCCESS) {
            EXPECT_EQ(length, 0u) << "a failed exchange must report no response bytes";
            return {};
        }
        return Bytes(rx, rx + length);
    }
    Bytes send(const std::string& apdu, DWORD slot = 0) { return send(hex(apdu), slot); }

    void swap_card(const std::string& kind) {
        ASSERT_EQ(emu_->command("swap " + kind).rfind("ok", 0), 0u);
    }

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
    const Row rows[] = {{"sle4442", 0x0F, 21}, {"sle4428", 0x10, 31}, {"sle4404", 0x00, 40},
                        {"24c01a", 0x0D, 1},   {"24c02", 0x0D, 2},    {"24c04", 0x0D, 3},
                        {"24c08", 0x0D, 4},    {"24c16", 0x0D, 5},    {"24c32", 0x0E, 6},
                        {"24c64", 0x0E, 7},    {"93c46", 0x00, 61},   {"93c57", 0x00, 62}};
    start({"--card", "sle4442"});
    for (const Row& row : rows) {
        swap_card(row.kind);
        EXPECT_EQ(power_up(), storage_atr(row.standard, row.type)) << row.kind;
        UCHAR atr[MAX_ATR_SIZE];
        DWORD length = sizeof atr;
        ASSERT_EQ(d.get(kLun, TAG_IFD_ATR, &length, atr), IFD_SUCCESS);
        EXPECT_EQ(Bytes(atr, atr + length), storage_atr(row.standard, row.type)) << row.kind;
    }
    // A card no family recognises and that gives no answer to reset: the power-up fails.
    swap_card("at88sc1608");
    RESPONSECODE rc = IFD_SUCCESS;
    EXPECT_TRUE(power_up(0, &rc).empty());
    EXPECT_EQ(rc, IFD_ERROR_POWER_ACTION);
    EXPECT_EQ(send("FFB0000010", 0).size(), 0u);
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
        {"FFB0010001", "6A82"},  // the first byte is not on the card
        {"FFB0FFFF01", "6A82"},
        {"FFB000FF02", "6B00"},        // runs past the end
        {"FFB000FF00", "FF9000"},      // Le 00: up to the end
        {"FFB00000", "6700"},          // no Le
        {"FFB0000001FF", "6700"},      // Lc 1, but no Le byte room: data where none belongs
        {"FFB00000020102", "6700"},    // data on a read
        {"FFB0000000000010", "6700"},  // the extended form
        {"FFB000000503", "6700"},      // Lc longer than what came
        {"FFD6000000", "6700"},        // Lc 0
        {"FFD60000", "6700"},
        {"FFD6000001AA", "6982"},  // not unlocked
        {"FFD6010001AA", "6A82"},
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
    EXPECT_EQ(send("FF20000003010203"), hex("63C2"));
    EXPECT_EQ(send("FF200000"), hex("63C2"));
    EXPECT_EQ(send("FF20000003010203"), hex("63C1"));
    EXPECT_EQ(send("FF20000003010203"), hex("63C0"));
    EXPECT_EQ(send("FF20000003FFFFFF"), hex("6983"));  // locked: the right code is not sent
    EXPECT_EQ(send("FF200000"), hex("6983"));
    EXPECT_EQ(send("FF34000001"), hex("009000"));
    EXPECT_EQ(send("FFD6004001AA"), hex("6982"));
    EXPECT_EQ(send("FFB0000002"), hex("A2139000"));  // reading still works
}

TEST_F(PcscDriver, UnlockedCardWritesChangesItsCodeAndProtects) {
    start({"--card", "sle4442"});
    ASSERT_FALSE(power_up().empty());
    EXPECT_EQ(send("FF20000003FFFFFF"), hex("9000"));
    EXPECT_EQ(send("FF200000"), hex("9000"));
    EXPECT_EQ(send("FFD6004003112233"), hex("9000"));
    EXPECT_EQ(send("FFB0004003"), hex("1122339000"));
    EXPECT_EQ(send("FF240000020102"), hex("6700"));
    EXPECT_EQ(send("FF24000003ABCDEF"), hex("9000"));

    EXPECT_EQ(send("FF32001C025566"), hex("9000"));  // written and protected for good
    EXPECT_EQ(send("FF30001C04"), hex("000001019000"));
    EXPECT_EQ(send("FFB0001C02"), hex("55669000"));
    EXPECT_EQ(send("FFD6001C017F"), hex("6581"));  // a protected byte keeps its value
    EXPECT_EQ(send("FFB0001C01"), hex("559000"));

    // A reset ends the unlocking; the new code unlocks, the old one no longer.
    ASSERT_FALSE(power_up(0, nullptr, IFD_RESET).empty());
    EXPECT_EQ(send("FFD6004001AA"), hex("6982"));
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
    EXPECT_EQ(send("FFB0040001"), hex("6A82"));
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
    EXPECT_EQ(send("FFB007FF02"), hex("6B00"));
    EXPECT_EQ(send("FFB0080001"), hex("6A82"));
    for (const char* no_code : {"FF20000003010203", "FF200000", "FF24000003010203", "FF34000001",
                                "FF30000001", "FF32000001AA"})
        EXPECT_EQ(send(no_code), hex("6A81")) << no_code;

    // A write-protected chip passes no size check (they write a byte): no family, no power-up.
    swap_card("24c16-wp");
    RESPONSECODE rc = IFD_SUCCESS;
    EXPECT_TRUE(power_up(0, &rc).empty());
    EXPECT_EQ(rc, IFD_ERROR_POWER_ACTION);
}

// The driver's limits are the library's family table's: for every card it serves, a read reaches
// the last byte of the card and no further, a write the end of the family's writes, WRITE AND
// PROTECT the end of its protection, and VERIFY takes a code of the family's length only. The
// family is the row of the number chk_card gave the card (the ATR's last card-name byte).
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
    int32_t count = 0;
    const zkic_family* rows = zkic_families(&count);
    start({"--card", "sle4442"});
    int served = 0;
    for (const zkic_family& f : std::span(rows, static_cast<size_t>(count))) {
        std::string kind = f.suffix;
        for (std::istringstream names(f.names); !zkic::emu::make_card(kind) && names >> kind;) {
        }
        if (!zkic::emu::make_card(kind)) continue;
        swap_card(kind);
        const Bytes atr = power_up();
        if (atr.size() != 20 || atr[1] != 0x8F) continue;  // not a card the driver serves
        const zkic_family* row = nullptr;
        for (const zkic_family& r : std::span(rows, static_cast<size_t>(count)))
            if (r.card_type == atr[14]) row = &r;
        ASSERT_NE(row, nullptr) << kind;
        SCOPED_TRACE(kind + " as " + row->suffix);
        ++served;
        const int size = row->size, write_end = row->zones[0].write_reach;
        EXPECT_EQ(send(apdu("FFB0", size - 1, {0x01})).size(), 3u);
        EXPECT_EQ(sw(send(apdu("FFB0", size - 1, {0x02}))), 0x6B00);
        EXPECT_EQ(sw(send(apdu("FFB0", size, {0x01}))), 0x6A82);
        EXPECT_NE(sw(send(apdu("FFD6", write_end - 1, {0x01, 0xFF}))), 0x6B00);
        EXPECT_EQ(sw(send(apdu("FFD6", write_end - 1, {0x02, 0xFF, 0xFF}))), 0x6B00);
        if (row->protect_end > 0) {
            EXPECT_EQ(sw(send(apdu("FF32", row->protect_end - 1, {0x02, 0xFF, 0xFF}))), 0x6B00);
        }
        if (const int code = row->zones[0].code_length; code > 0) {
            Bytes longer(static_cast<size_t>(code) + 2, 0xFF);
            longer[0] = static_cast<uint8_t>(code + 1);
            EXPECT_EQ(sw(send(apdu("FF20", 0, longer))), 0x6700);
            longer.pop_back();
            longer[0] = static_cast<uint8_t>(code);
            EXPECT_NE(sw(send(apdu("FF20", 0, longer))), 0x6700);
        }
    }
    EXPECT_GT(served, 10);
}

// Whatever a client sends, a memory card's answer is a documented status word, after at most 256
// data bytes with 90 00, and never a failed exchange.
TEST_F(PcscDriver, RandomApdusGetDocumentedStatusWords) {
    const std::set<uint16_t> documented = {0x9000, 0x6400, 0x6581, 0x6700, 0x6982, 0x6983,
                                           0x6985, 0x6A81, 0x6A82, 0x6B00, 0x6D00, 0x6E00};
    const uint8_t instructions[] = {0xB0, 0xD6, 0x20, 0x24, 0x30, 0x32, 0x34};
    std::mt19937 random(20);
    auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    start({"--card", "sle4442"});
    for (const char* kind : {"24c02", "sle4428", "sle4442"}) {
        swap_card(kind);
        ASSERT_FALSE(power_up().empty()) << kind;
        for (int i = 0; i < 400; ++i) {
            Bytes apdu(below(8) == 0 ? below(300) : 4 + below(40));
            for (uint8_t& b : apdu)
                b = static_cast<uint8_t>(random());
            if (apdu.size() > 0 && below(10) != 0) apdu[0] = 0xFF;
            if (apdu.size() > 1 && below(8) != 0) apdu[1] = instructions[below(7)];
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
            if (word != 0x9000) {
                EXPECT_EQ(response.size(), 2u) << "data with a refusal";
            }
        }
    }
}

TEST_F(PcscDriver, Sle4404BitsOnlyGoFromOneToZero) {
    start({"--card", "sle4404"});
    ASSERT_EQ(power_up(), storage_atr(0x00, 40));
    EXPECT_EQ(send("FFB0000002"), hex("B7A09000"));
    EXPECT_EQ(send("FFB0003401"), hex("6A82"));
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

    // A reader that is gone: a communication error, not an empty slot.
    ASSERT_EQ(emu_->command("unplug").rfind("ok", 0), 0u);
    EXPECT_EQ(d.presence(kLun), IFD_COMMUNICATION_ERROR);
    EXPECT_TRUE(power_up(0, &rc).empty());
    EXPECT_EQ(rc, IFD_COMMUNICATION_ERROR);  // no family detection on a reader that is gone
}

TEST_F(PcscDriver, SamSlotsAreSlotsOfTheReader) {
    start({"--card", "sle4442", "--sam", "1:cpu"}, ":sams=2");
    UCHAR value[4];
    DWORD length = sizeof value;
    ASSERT_EQ(d.get(kLun | 1, TAG_IFD_SLOTS_NUMBER, &length, value), IFD_SUCCESS);
    EXPECT_EQ(value[0], 3);
    EXPECT_EQ(d.presence(kLun | 1), IFD_ICC_PRESENT);
    EXPECT_EQ(d.presence(kLun | 2), IFD_ICC_NOT_PRESENT);
    RESPONSECODE rc = IFD_SUCCESS;
    EXPECT_TRUE(power_up(2, &rc).empty());
    EXPECT_EQ(rc, IFD_ERROR_POWER_ACTION);
    ASSERT_EQ(power_up(1), kCpuAtr);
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
    EXPECT_EQ(d.create(kThird, name.data()), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(d.create(17u << 16, name.data()), IFD_COMMUNICATION_ERROR);  // beyond 16 readers

    UCHAR atr[MAX_ATR_SIZE];
    DWORD length = sizeof atr;
    ASSERT_EQ(d.power(kOther, IFD_POWER_UP, atr, &length), IFD_SUCCESS);
    EXPECT_EQ(Bytes(atr, atr + length), kCpuAtr);
    EXPECT_EQ(power_up(), storage_atr(0x0F, 21));
    EXPECT_EQ(send("FFB0000001"), hex("A29000"));
    SCARD_IO_HEADER pci{SCARD_PROTOCOL_T1, 0};
    UCHAR command[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x01};
    UCHAR rx[8];
    DWORD rx_length = sizeof rx;
    EXPECT_EQ(d.transmit(kOther, pci, command, sizeof command, rx, &rx_length, nullptr),
              IFD_SUCCESS);
    EXPECT_EQ(Bytes(rx, rx + rx_length), hex("9000"));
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
    EXPECT_EQ(d.control(kLun, ZKIC_IOCTL_BEEP, beep, 2, rx, sizeof rx, &got),
              IFD_COMMUNICATION_ERROR);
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

}  // namespace

#else

TEST(PcscDriver, Built) {
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
        GTEST_FAIL() << "CI builds the PC/SC driver: libpcsclite-dev must be installed";
    GTEST_SKIP() << "the PC/SC driver is not built (libpcsclite-dev is missing)";
}

#endif
