// A seeded soak through the emulator's fault layer: thousands of reads, writes and status
// requests on a 24C64 card, on the serial and the parallel channel, a fault injected at random
// into about a third of them.
//
//   - every call returns 0 or the code its fault stands for (a status of the library's table,
//     or -s for a status the fault made the reader send); a fault the library retried away gives
//     0;
//   - the call after a faulted one, with no fault, succeeds (after an unplug: once the reader is
//     plugged in again and the port reopened);
//   - the card's memory equals a model of what the calls wrote: a byte a successful write wrote
//     holds its value, a byte of a failed write holds the old or the new value (the reader may
//     have written it before the reply was lost), and a successful read shows what the model
//     allows.
//
// The run is reproducible: ZKIC_SOAK_SEED picks another seed, ZKIC_SOAK_EXCHANGES another
// length (the suite runs eight seeds of 400 on the serial channel); a failure names the seed and
// the step. It runs on the virtual test clock, so the time limits that faults run into cost no
// more real time than the clock's quiet wait (a fault that ends in a time-out costs about 20 ms
// over the pty: the serial seeds are many short runs that ctest runs side by side).
#include <gtest/gtest.h>

#include <bitset>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "eeprom_card_fixture.h"
#include "emu/cards/registry.h"
#include "emu/faults.h"
#include "emu/lpt_reader.h"
#include "link/parallel.h"
#include "link/serial.h"
#include "platform/lpt_port.h"
#include "zkic.h"

namespace {

using zkic::emu::Fault;
using Kind = zkic::emu::Fault::Kind;
using Bytes = std::vector<uint8_t>;

constexpr size_t kCardSize = 8192;  // 24C64

unsigned env_number(const char* name, unsigned fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

// The values each card byte may hold.
class CardMemoryModel {
  public:
    explicit CardMemoryModel(const Bytes& image) : may_(image.size()) {
        for (size_t i = 0; i < image.size(); ++i)
            may_[i].set(image[i]);
    }
    void wrote(size_t addr, const Bytes& data) {
        for (size_t i = 0; i < data.size(); ++i) {
            may_[addr + i].reset();
            may_[addr + i].set(data[i]);
        }
    }
    void may_have_written(size_t addr, const Bytes& data) {
        for (size_t i = 0; i < data.size(); ++i)
            may_[addr + i].set(data[i]);
    }
    // Whether `seen` at addr is allowed; then it is what the byte holds.
    bool saw(size_t addr, const Bytes& seen) {
        for (size_t i = 0; i < seen.size(); ++i)
            if (!may_[addr + i].test(seen[i])) return false;
        wrote(addr, seen);
        return true;
    }
    size_t first_wrong(const Bytes& image) const {
        for (size_t i = 0; i < image.size(); ++i)
            if (!may_[i].test(image[i])) return i;
        return image.size();
    }

  private:
    std::vector<std::bitset<256>> may_;
};

struct Figures {
    unsigned exchanges = 0, faults = 0, faulted_failures = 0, retried_away = 0, unplugs = 0;
};

// Where the soak's reader sits: the serial port (a pty) or the parallel port, emulated at register
// level in this process, answering in nibble or byte mode.
enum class Channel { Serial, ParallelNibble, ParallelByte };

class SoakTest : public MemoryCardTest {
  protected:
    void TearDown() override {
        if (lpt_) zkic::platform::lpt_install_opener({});
        MemoryCardTest::TearDown();
    }

    // The reader of the channel, with a fresh 24C64 in its slot; the handle on it.
    void use(Channel channel) {
        channel_ = channel;
        if (channel == Channel::Serial) {
            insert("24c64");
            handle_ = icdev_;
            return;
        }
        auto sim = std::make_shared<zkic::emu::LptReader>();
        sim->reader().insert_card(zkic::emu::make_card("24c64"));
        sim->set_byte_mode(channel == Channel::ParallelByte);
        zkic::platform::lpt_install_opener([sim](uint16_t) { return sim; });
        lpt_ = sim;
        handle_ = zkic::link::lpt_open(0x378, channel == Channel::ParallelByte ? 1 : 0);
    }
    bool parallel() const { return channel_ != Channel::Serial; }
    bool set_fault(const Fault& f) { return lpt_ ? lpt_->set_fault(f) : port_->set_fault(f); }
    void clear_faults() { lpt_ ? lpt_->clear_faults() : port_->clear_faults(); }
    Bytes card_image() { return lpt_ ? lpt_->reader().card()->save_image() : image(); }

    // A fault for the next call and the result it stands for (besides 0 when retried away).
    Fault random_fault(std::mt19937& rng, int16_t& code) {
        std::uniform_int_distribution<int> pick(0, 11);
        std::uniform_int_distribution<int> status(1, 255);
        Fault f;
        f.count = 1;
        switch (pick(rng)) {
            case 0:
                f.kind = Kind::NoReply;
                code = IC_ERR_TIMEOUT;
                break;
            case 1:
                f.kind = Kind::CutAfter;
                f.value = std::uniform_int_distribution<uint32_t>(0, 5)(rng);
                code = IC_ERR_TIMEOUT;
                break;
            case 2:
                f.kind = Kind::WrongStart;
                f.value = std::uniform_int_distribution<uint32_t>(0, 255)(rng);
                code = IC_ERR_FRAME;
                break;
            case 3:
                f.kind = Kind::FlipBcc;
                f.value = std::uniform_int_distribution<uint32_t>(1, 255)(rng);
                code = IC_ERR_BCC;
                break;
            case 4:
                f.kind = Kind::DelayFirst;
                f.value = parallel() ? 3600 : 2600;  // past the first byte's 3000 / 2000 ms
                code = IC_ERR_TIMEOUT;
                break;
            case 5:
                f.kind = Kind::DelayFirst;
                f.value = 300;  // late, still in time
                code = 0;
                break;
            case 6:
                f.kind = Kind::DelayBetween;
                f.value = parallel() ? 900 : 400;  // past the 800 / 200 ms between bytes
                code = IC_ERR_TIMEOUT;
                break;
            case 7:
                f.kind = Kind::OverLong;
                f.value = std::uniform_int_distribution<uint32_t>(1000, 65535)(rng);
                code = IC_ERR_LENGTH;
                break;
            case 8:
            case 9:
                f.kind = case_refuse(rng) ? Kind::Refuse : Kind::ForceStatus;
                f.value = static_cast<uint32_t>(status(rng));
                code = static_cast<int16_t>(-static_cast<int>(f.value));
                break;
            default:
                f.kind = Kind::Unplug;
                f.value = std::uniform_int_distribution<uint32_t>(0, 4)(rng);
                // A parallel reader that is gone leaves its lines undriven: a time-out.
                code = parallel() ? IC_ERR_TIMEOUT : IC_ERR_READ;
                break;
        }
        return f;
    }
    static bool case_refuse(std::mt19937& rng) { return rng() & 1; }

    Channel channel_ = Channel::Serial;
    std::shared_ptr<zkic::emu::LptReader> lpt_;
    int32_t handle_ = -1;

    void reopen() {
        if (lpt_) {
            lpt_->replug();
            return;
        }
        port_->replug();
        zkic::link::close_port(icdev_);
        icdev_ = handle_ = zkic::link::open_port(0, 115200);
        ASSERT_GT(icdev_, 0);
    }

    void run(Channel channel, unsigned seed, unsigned exchanges, Figures& fig) {
        use(channel);
        CardMemoryModel model(card_image());
        std::mt19937 rng(seed);
        bool after_fault = false;
        for (unsigned step = 0; step < exchanges; ++step) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(step));
            int16_t code = 0;
            const bool faulted = !after_fault && rng() % 3 == 0;
            Fault fault;
            if (faulted) {
                fault = random_fault(rng, code);
                ASSERT_TRUE(set_fault(fault));
                ++fig.faults;
            }
            const int op = static_cast<int>(rng() % 10);
            int16_t s = 0;
            if (op < 5) {
                const size_t len = 1 + rng() % 48;
                const size_t addr = rng() % (kCardSize - len + 1);
                Bytes data(len);
                for (uint8_t& b : data)
                    b = static_cast<uint8_t>(rng());
                s = swr_24c64(handle_, static_cast<int16_t>(addr), static_cast<int16_t>(len),
                              data.data());
                if (s == 0)
                    model.wrote(addr, data);
                else
                    model.may_have_written(addr, data);
            } else if (op < 9) {
                const size_t len = 1 + rng() % 200;
                const size_t addr = rng() % (kCardSize - len + 1);
                Bytes out(len, 0xA5);
                s = srd_24c64(handle_, static_cast<int16_t>(addr), static_cast<int16_t>(len),
                              out.data());
                if (s == 0) {
                    ASSERT_TRUE(model.saw(addr, out)) << "read at " << addr;
                }
            } else {
                int16_t state = -1;
                s = get_status(handle_, &state);
                // Reply statuses 0x86 and 0x89 mean "no card": a state of 0, not a failure.
                const bool no_card =
                    faulted && (fault.kind == Kind::ForceStatus || fault.kind == Kind::Refuse) &&
                    (fault.value == 0x86 || fault.value == 0x89);
                if (s == 0) {
                    ASSERT_EQ(state, no_card ? 0 : 1);
                }
            }
            ++fig.exchanges;
            if (after_fault) {
                ASSERT_EQ(s, 0) << "the call after a fault";
            }
            if (faulted) {
                // An unplugged port fails the read of the reply, or the write of a retry.
                const bool unplug_write = fault.kind == Kind::Unplug && s == IC_ERR_WRITE;
                ASSERT_TRUE(s == 0 || s == code || unplug_write)
                    << "fault " << zkic::emu::fault_kind_info(fault.kind)->name << " "
                    << fault.value << " gave " << s << ", not " << code;
                if (s == 0 && code != 0) ++fig.retried_away;
                if (s != 0) ++fig.faulted_failures;
                if (fault.kind == Kind::Unplug) {
                    ++fig.unplugs;
                    reopen();
                }
                clear_faults();  // one the call did not reach (a retried status)
            } else {
                ASSERT_EQ(s, 0);
            }
            after_fault = faulted;
        }
        const Bytes card = card_image();
        EXPECT_EQ(model.first_wrong(card), card.size()) << "the card differs from the model";
    }
};

// Eight seeds of 400 exchanges each on the serial channel, and two of 800 on each mode of the
// parallel channel (ctest runs them side by side); ZKIC_SOAK_SEED and ZKIC_SOAK_EXCHANGES give
// one run of another seed and length instead of each.
struct SoakCase {
    Channel channel;
    unsigned seed;
    unsigned exchanges;
};

void PrintTo(const SoakCase& c, std::ostream* os) {
    *os << "channel " << static_cast<int>(c.channel) << ", seed " << c.seed << ", " << c.exchanges
        << " exchanges";
}

std::string soak_case_name(const ::testing::TestParamInfo<SoakCase>& info) {
    static const char* const kNames[] = {"Serial", "ParallelNibble", "ParallelByte"};
    return std::string(kNames[static_cast<int>(info.param.channel)]) + "_" +
           std::to_string(info.param.seed);
}

class SeededSoak : public SoakTest, public ::testing::WithParamInterface<SoakCase> {};

TEST_P(SeededSoak, EveryFaultEndsInItsStatusAndTheCardHoldsWhatWasWritten) {
    const unsigned seed = env_number("ZKIC_SOAK_SEED", GetParam().seed);
    const unsigned exchanges = env_number("ZKIC_SOAK_EXCHANGES", GetParam().exchanges);
    Figures fig;
    run(GetParam().channel, seed, exchanges, fig);
    static const char* const kNames[] = {"serial", "parallel nibble", "parallel byte"};
    std::printf(
        "soak (%s): seed %u, %u exchanges, %u faults injected (%u failed with their "
        "status, %u retried away, %u unplugs), no wrong result\n",
        kNames[static_cast<int>(GetParam().channel)], seed, fig.exchanges, fig.faults,
        fig.faulted_failures, fig.retried_away, fig.unplugs);
    EXPECT_GT(fig.faults, exchanges / 5);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, SeededSoak,
    ::testing::Values(
        SoakCase{Channel::Serial, 20261223u, 400}, SoakCase{Channel::Serial, 1u, 400},
        SoakCase{Channel::Serial, 4242u, 400}, SoakCase{Channel::Serial, 777u, 400},
        SoakCase{Channel::Serial, 31337u, 400}, SoakCase{Channel::Serial, 2u, 400},
        SoakCase{Channel::Serial, 90210u, 400}, SoakCase{Channel::Serial, 65535u, 400},
        SoakCase{Channel::ParallelNibble, 5u, 800}, SoakCase{Channel::ParallelNibble, 6u, 800},
        SoakCase{Channel::ParallelByte, 7u, 800}, SoakCase{Channel::ParallelByte, 8u, 800}),
    soak_case_name);

}  // namespace
