// The family table (zkic_families) holds what the library's own functions do: every row's zones,
// reaches, protected bytes and check are tried on the shipped library, by the functions' names,
// against an emulated card of the family. A row that says one byte more or less than its
// functions take fails here, so a client that trusts the table refuses exactly what the library
// refuses.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "emu/cards/registry.h"
#include "emu_fixture.h"
#include "zkic.h"

namespace {

// The shipped library, its functions found by name as a program that links it finds them.
class Shipped {
  public:
    Shipped() : handle_(::dlopen(ZKIC_SHARED_LIB, RTLD_NOW | RTLD_LOCAL)) {}
    ~Shipped() {
        if (handle_) ::dlclose(handle_);
    }
    Shipped(const Shipped&) = delete;
    Shipped& operator=(const Shipped&) = delete;

    bool ok() const { return handle_ != nullptr; }
    template <class Fn>
    Fn fn(const std::string& name) const {
        return reinterpret_cast<Fn>(::dlsym(handle_, name.c_str()));
    }
    std::vector<zkic_family> rows() const {
        int32_t count = 0;
        const zkic_family* first = fn<const zkic_family* (*)(int32_t*)>("zkic_families")(&count);
        return {first, first + count};
    }

  private:
    void* handle_;
};

bool refused(int16_t status) {
    return status == IC_ERR_ADDRESS || status == IC_ERR_LENGTH;
}

// One kind of transfer of a family, called with an address and a length in bytes of the card (a
// zone's bytes for a zoned card) as the row counts them: the call turns them into words, pages
// or zone arguments as the family's functions take them.
struct Transfer {
    const char* verb;  // "srd", "swr", "ser"
    int32_t (*reach)(const zkic_zone&);
};
const Transfer kTransfers[] = {
    {"srd", [](const zkic_zone& z) { return z.read_reach; }},
    {"swr", [](const zkic_zone& z) { return z.write_reach; }},
    {"ser", [](const zkic_zone& z) { return z.erase_reach; }},
};

class FamilyTableTest : public EmulatorTest {
  protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        port_ = &add_reader();
        ASSERT_TRUE(lib_.ok()) << ::dlerror();
    }

    // The emulated card of the family, as zkic-emu names it; nullptr when it has none.
    static std::unique_ptr<zkic::emu::CardModel> card_of(const zkic_family& f) {
        return zkic::emu::make_card(zkic::emu::card_kind_named(f.suffix));
    }

    // Opens the shipped library on the emulated reader with a fresh card of the family in it.
    int32_t open_with_card(const zkic_family& f) {
        auto card = card_of(f);
        if (!card) return 0;
        port_->with_reader([&](zkic::emu::Reader& r) { r.insert_card(std::move(card)); });
        const std::string path = (port_dir() / "COM1").string();
        return lib_.fn<int32_t (*)(const char*, int32_t)>("zkic_open")(path.c_str(), 115200);
    }
    void close(int32_t icdev) { lib_.fn<int16_t (*)(int32_t)>("ic_exit")(icdev); }

    // The status of `verb`_suffix for `len` bytes at `addr` of zone `zone`.
    int16_t call(const zkic_family& f, int32_t icdev, const std::string& verb, int16_t zone,
                 int32_t addr, int32_t len) {
        const std::string name = verb + "_" + f.functions;
        std::vector<uint8_t> buffer(static_cast<size_t>(std::max(len, 1)) + 16, 0xFF);
        const int32_t a = addr / f.unit, n = len / f.unit;
        const auto s16 = [](int32_t v) { return static_cast<int16_t>(v); };
        if (verb == "ser") {
            if (f.addressing == ZKIC_ADDRESS_ZONED)
                return lib_.fn<int16_t (*)(int32_t, int16_t, int16_t, int16_t)>(name)(
                    icdev, zone, s16(a), s16(n));
            return lib_.fn<int16_t (*)(int32_t, int16_t, int16_t)>(name)(icdev, s16(a), s16(n));
        }
        using Flat = int16_t (*)(int32_t, int16_t, int16_t, uint8_t*);
        using Zoned = int16_t (*)(int32_t, int16_t, int16_t, int16_t, uint8_t*);
        using Paged = int16_t (*)(int32_t, int16_t, int16_t, int32_t, uint8_t*);
        switch (f.addressing) {
            case ZKIC_ADDRESS_ZONED:
                return lib_.fn<Zoned>(name)(icdev, zone, s16(a), s16(n), buffer.data());
            case ZKIC_ADDRESS_PAGED:
                return lib_.fn<Paged>(name)(icdev, s16(a / f.page_bytes), s16(a % f.page_bytes), n,
                                            buffer.data());
            default:
                return lib_.fn<Flat>(name)(icdev, s16(a), s16(n), buffer.data());
        }
    }

    Shipped lib_;
    zkic::emu::PtyPort* port_ = nullptr;
};

// From the last address where a transfer of each kind may start, it may take exactly as far as
// the zone's reach, and not one byte (one word) further; the first address past the zone is
// refused. Every family of the table has an emulated card, so no row goes untried.
TEST_F(FamilyTableTest, EveryZoneTakesExactlyWhatItsRowSays) {
    for (const zkic_family& f : lib_.rows()) {
        SCOPED_TRACE(f.suffix);
        const int32_t icdev = open_with_card(f);
        ASSERT_GT(icdev, 0) << "no emulated card or no reader for " << f.suffix;
        for (int16_t zone = 0; zone < f.zone_count; ++zone) {
            const zkic_zone& z = f.zones[zone];
            for (const Transfer& t : kTransfers) {
                const int32_t reach = t.reach(z);
                const bool has = std::string_view(t.verb) == "ser"
                                     ? (f.operations & ZKIC_FAMILY_ERASE) != 0
                                     : true;
                if (!has) {
                    EXPECT_EQ(reach, 0) << t.verb << " zone " << zone;
                    continue;
                }
                SCOPED_TRACE(std::string(t.verb) + " zone " + std::to_string(zone));
                const int32_t last = std::min(z.size, reach) - f.unit;
                const int32_t room = reach - last;
                EXPECT_FALSE(refused(call(f, icdev, t.verb, zone, last, room)))
                    << last << " + " << room;
                EXPECT_TRUE(refused(call(f, icdev, t.verb, zone, last, room + f.unit)))
                    << last << " + " << room + f.unit;
                EXPECT_TRUE(refused(call(f, icdev, t.verb, zone, z.size, f.unit))) << z.size;
            }
        }
        if (f.no_erase_last > 0) {
            EXPECT_FALSE(refused(call(f, icdev, "ser", 0, f.no_erase_first - 1, 1)));
            EXPECT_TRUE(refused(call(f, icdev, "ser", 0, f.no_erase_first, 1)));
            EXPECT_TRUE(refused(call(f, icdev, "ser", 0, f.no_erase_last, 1)));
            EXPECT_FALSE(refused(call(f, icdev, "ser", 0, f.no_erase_last + 1, 1)));
        }
        if (f.protect_end > 0) {
            EXPECT_FALSE(refused(call(f, icdev, "pwr", 0, f.protect_end - 1, 1)));
            EXPECT_TRUE(refused(call(f, icdev, "pwr", 0, f.protect_end - 1, 2)));
        }
        close(icdev);
    }
}

// A row's configuration zone is what its configuration functions reach: srdconfig_ reads its
// config_size bytes from 0. Where config_zone is one of the row's zones, of config_size bytes,
// srd_ of that zone reads the same bytes; where it stands after them, srd_ refuses that zone and
// srdconfig_ a read past config_size. A row without one says 0 for both.
TEST_F(FamilyTableTest, TheConfigurationZoneIsWhatTheConfigurationFunctionsReach) {
    using Config = int16_t (*)(int32_t, int16_t, int16_t, uint8_t*);
    using Zoned = int16_t (*)(int32_t, int16_t, int16_t, int16_t, uint8_t*);
    int tried = 0;
    for (const zkic_family& f : lib_.rows()) {
        SCOPED_TRACE(f.suffix);
        if (f.config_size == 0) {
            EXPECT_EQ(f.config_zone, 0);
            continue;
        }
        const auto srdconfig = lib_.fn<Config>(std::string("srdconfig_") + f.functions);
        ASSERT_NE(srdconfig, nullptr);
        const auto srd = lib_.fn<Zoned>(std::string("srd_") + f.functions);
        const int32_t icdev = open_with_card(f);
        ASSERT_GT(icdev, 0);
        const auto size = static_cast<int16_t>(f.config_size);
        std::vector<uint8_t> config(static_cast<size_t>(size)), as_zone(config.size());
        EXPECT_EQ(srdconfig(icdev, 0, size, config.data()), 0);
        if (f.config_zone < f.zone_count) {
            EXPECT_EQ(f.zones[f.config_zone].size, f.config_size);
            EXPECT_EQ(srd(icdev, f.config_zone, 0, size, as_zone.data()), 0);
            EXPECT_EQ(as_zone, config);
        } else {
            EXPECT_EQ(f.config_zone, f.zone_count);
            EXPECT_TRUE(refused(srd(icdev, f.config_zone, 0, 1, as_zone.data())));
            EXPECT_TRUE(
                refused(srdconfig(icdev, static_cast<int16_t>(size - 1), 2, config.data())));
        }
        ++tried;
        close(icdev);
    }
    EXPECT_EQ(tried, 2);  // the AT88SC1608 and the AT88SC153
}

// The check of each row is the export its name names, it takes a fresh card of the family, and
// chk_card reports the card as detected_as says; detect_order is chk_card's order, counted from
// 1 over the rows that have a probe.
TEST_F(FamilyTableTest, ChecksAndDetectionAreWhatTheRowsSay) {
    std::set<int16_t> places;
    int16_t probes = 0;
    for (const zkic_family& f : lib_.rows()) {
        SCOPED_TRACE(f.suffix);
        EXPECT_EQ(f.struct_size, sizeof(zkic_family));
        ASSERT_NE(f.check, nullptr);
        EXPECT_EQ(reinterpret_cast<void*>(f.check), lib_.fn<void*>(f.check_name));
        EXPECT_EQ(std::string(f.check_name), std::string("chk_") + f.suffix);
        if (f.card_type != ZKIC_CARD_UNKNOWN) {
            ++probes;
            EXPECT_TRUE(places.insert(f.detect_order).second) << f.detect_order;
        }
        const int32_t icdev = open_with_card(f);
        ASSERT_GT(icdev, 0);
        EXPECT_EQ(f.check(icdev), 0);
        if (f.detected_as != ZKIC_CARD_UNKNOWN) {
            EXPECT_EQ(lib_.fn<int16_t (*)(int32_t)>("chk_card")(icdev), f.detected_as);
        }
        close(icdev);
    }
    ASSERT_FALSE(places.empty());
    EXPECT_EQ(*places.begin(), 1);
    EXPECT_EQ(*places.rbegin(), probes);
}

// Names: the lookup takes a suffix or another name in any letter case, and nothing else.
TEST(FamilyTable, LookupTakesEveryNameOfARowAndNoOther) {
    int32_t count = 0;
    const zkic_family* rows = zkic_families(&count);
    ASSERT_GT(count, 0);
    EXPECT_EQ(zkic_families(nullptr), rows);
    std::set<std::string> seen;
    for (const zkic_family& f : std::span(rows, static_cast<size_t>(count))) {
        std::vector<std::string> names = {f.suffix};
        std::istringstream others(f.names);
        for (std::string name; others >> name;)
            names.push_back(name);
        for (std::string name : names) {
            EXPECT_TRUE(seen.insert(name).second) << name << " names two families";
            EXPECT_EQ(zkic_family_named(name.c_str()), &f) << name;
            std::transform(name.begin(), name.end(), name.begin(), ::toupper);
            EXPECT_EQ(zkic_family_named(name.c_str()), &f) << name;
        }
    }
    for (const char* none : {"", " ", "4442 ", "sle", "sle4442 2042", "chk_4442", "cpu"})
        EXPECT_EQ(zkic_family_named(none), nullptr) << '"' << none << '"';
    EXPECT_EQ(zkic_family_named(nullptr), nullptr);
}

// zkic-emu's own names of its card kinds (its registry rows) name every family as the table does,
// and no other: a card kind and a tool family of one name are one family. Kinds of no family (the
// microprocessor card, the write-protected EEPROMs) go by their own name only.
TEST(FamilyTable, TheEmulatorsNamesAreTheTables) {
    int32_t n = 0;
    const std::span<const zkic_family> rows(zkic_families(&n), static_cast<size_t>(n));
    std::set<std::string> families_seen;
    for (const std::string& kind : zkic::emu::card_kinds()) {
        const std::vector<std::string> names = zkic::emu::card_names(kind);
        const std::set<std::string> emulator(names.begin(), names.end());
        EXPECT_EQ(emulator.size(), names.size()) << kind << ": a name twice";
        const zkic_family* f = zkic_family_named(kind.c_str());
        if (!f) {
            EXPECT_EQ(emulator, std::set<std::string>{kind}) << kind;
            continue;
        }
        std::set<std::string> table{f->suffix};
        std::istringstream others(f->names);
        for (std::string name; others >> name;)
            table.insert(name);
        EXPECT_EQ(emulator, table) << kind;
        EXPECT_TRUE(families_seen.insert(f->suffix).second) << f->suffix << ": two kinds";
    }
    for (const zkic_family& f : rows)
        EXPECT_TRUE(families_seen.contains(f.suffix)) << f.suffix << ": no emulated card";
}

}  // namespace
