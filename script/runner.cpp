#include "script/runner.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "script/output_file.h"
#include "zkic.h"

namespace zkic::script {
namespace {

// ---- The shapes of the exports a block may name ----

using RangeWriteFn = int16_t (*)(int32_t, int16_t, int16_t, const uint8_t*);
using RangeReadFn = int16_t (*)(int32_t, int16_t, int16_t, uint8_t*);
using PagedWriteFn = int16_t (*)(int32_t, int16_t, int16_t, int32_t, const uint8_t*);
using PagedReadFn = int16_t (*)(int32_t, int16_t, int16_t, int32_t, uint8_t*);
using ZoneWriteFn = int16_t (*)(int32_t, int16_t, int16_t, int16_t, const uint8_t*);
using ZoneReadFn = int16_t (*)(int32_t, int16_t, int16_t, int16_t, uint8_t*);
using ZoneEraseFn = int16_t (*)(int32_t, int16_t, int16_t, int16_t);
using CodeInFn = int16_t (*)(int32_t, int16_t, const uint8_t*);
using CodeOutFn = int16_t (*)(int32_t, int16_t, uint8_t*);
using ZoneCodeInFn = int16_t (*)(int32_t, int16_t, int16_t, const uint8_t*);
using ZoneCodeOutFn = int16_t (*)(int32_t, int16_t, int16_t, uint8_t*);
using CounterFn = int16_t (*)(int32_t, int16_t*);
using ZoneCounterFn = int16_t (*)(int32_t, int16_t, int16_t*);
using PlainFn = int16_t (*)(int32_t);
using NumberFn = int16_t (*)(int32_t, int16_t);
using Number32Fn = int16_t (*)(int32_t, int32_t);
using EraseRangeFn = int16_t (*)(int32_t, int16_t, int16_t);
using StatusByteFn = int16_t (*)(int32_t, uint8_t*);

// ---- The end bounds of the card families, from the library's family table ----

// The row of family `suffix` (one with nothing in it for a name the table lacks: its commands
// then take no bytes, which a test of the runner would show).
const zkic_family& family(const char* suffix) {
    static const zkic_family kNone{};
    const zkic_family* f = zkic_family_named(suffix);
    return f ? *f : kNone;
}
// The card's size in its functions' units (the 93C46A's are 16-bit words).
int32_t card_size(const char* suffix) {
    const zkic_family& f = family(suffix);
    return f.unit > 0 ? f.size / f.unit : 0;
}
// Where protection ends (the SLE4442's 32), and where an erase from address 0 must stop: at
// the first address an erase may not start at (the SLE4404's 14).
int32_t protect_end(const char* suffix) {
    return family(suffix).protect_end;
}
int32_t erase_stop(const char* suffix) {
    return family(suffix).no_erase_first;
}

// The end bound of each zone of a zoned card; a zone outside the table is refused. The bound of
// a zone is its size, except where the command runs on past it (`reach`: the AT88SC1604's reads).
using Zones = std::span<const int32_t>;
std::vector<int32_t> zone_ends(const char* suffix, int32_t zkic_zone::*reach) {
    const zkic_family& f = family(suffix);
    std::vector<int32_t> ends;
    for (int16_t z = 0; z < f.zone_count; ++z)
        ends.push_back(f.zones[z].*reach);
    return ends;
}
const std::vector<int32_t> k102Zones = zone_ends("102", &zkic_zone::size);
const std::vector<int32_t> k1604WriteZones = zone_ends("1604", &zkic_zone::size);
const std::vector<int32_t> k1604ReadZones = zone_ends("1604", &zkic_zone::read_reach);
const std::vector<int32_t> k1604bWriteZones = zone_ends("1604b", &zkic_zone::size);
const std::vector<int32_t> k1604bReadZones = zone_ends("1604b", &zkic_zone::read_reach);

// ---- The calling patterns ----
//
// A write pattern names its read counterpart (`readback`), which ZKIC_SCRIPT_VERIFY calls after
// the write and ZKIC_SCRIPT_VERIFY_ONLY instead of it, with the same addresses, pieces, pages,
// words or zone; nullptr for a write that is not read back.

// What a range write leaves on the card for its read-back to find.
enum class Stored {
    bytes,            // the data (swr_ read back by srd_)
    protected_bytes,  // the data, each byte protected: `protection` gives the protection bits
                      // (pwr_4442 read back by prd_4442 and srd_4442)
    protected_pairs,  // the data, each byte protected: `readback` gives each byte and then its
                      // protection byte (wrwpb_ and pwr_ of the SLE4428/4418 read back by rdwpb_)
};

// W: s = p1, L by the length rule with n = p2; L data bytes.
struct RangeWrite {
    RangeWriteFn fn;
    int32_t end;
    RangeReadFn readback = nullptr;
    Stored stored = Stored::bytes;
    CodeOutFn protection = nullptr;  // Stored::protected_bytes: reads the protection bits
};
// R: s = p1, L by the length rule with n = p2; L bytes to the output file.
struct RangeRead {
    RangeReadFn fn;
    int32_t end;
};
// W and R in 2100-byte pieces.
struct PiecedWrite {
    RangeWriteFn fn;
    int32_t end;
    RangeReadFn readback = nullptr;
};
struct PiecedRead {
    RangeReadFn fn;
    int32_t end;
};
// W and R counted in 16-bit words: two bytes per unit of L.
struct WordWrite {
    RangeWriteFn fn;
    int32_t end;
    RangeReadFn readback = nullptr;
};
struct WordRead {
    RangeReadFn fn;
    int32_t end;
};
// Page = p1, offset = p2, n = p3, in 2100-byte pieces over pages of 264 bytes.
struct PagedWrite {
    PagedWriteFn fn;
    PagedReadFn readback = nullptr;
};
struct PagedRead {
    PagedReadFn fn;
};
// ZW, ZR, ZE: zone = p1, s = p2, n = p3, the end bound from the zone table.
struct ZoneWrite {
    ZoneWriteFn fn;
    Zones zones;
    ZoneReadFn readback = nullptr;
};
struct ZoneRead {
    ZoneReadFn fn;
    Zones zones;
};
struct ZoneErase {
    ZoneEraseFn fn;
    Zones zones;
};
// CI: p1 data bytes; ZCI: zone p1, p2 data bytes. `counter` reads the attempts left of the code
// the command presents (of zone p1 for ZCI); nullptr for a command that presents no card code
// (wsc_ writes one) or whose code has no counter (cmp_dvsc compares the reader's own).
// `readback` reads back the code a command writes (rsc_ after wsc_, resc_ after wesc_, srd_dvsc
// after swr_dvsc); `needs_code`: only once the card's code was presented, as it was before a
// card's code write, in the same session (VERIFY_ONLY, which presents none, skips those).
struct CodeIn {
    CodeInFn fn;
    CounterFn counter = nullptr;
    CodeOutFn readback = nullptr;
    bool needs_code = true;
};
struct ZoneCodeIn {
    ZoneCodeInFn fn;
    ZoneCounterFn counter = nullptr;
    ZoneCodeOutFn readback = nullptr;
    bool needs_code = true;
};
// CO: p1 bytes to the output file; ZCO: zone p1, p2 bytes.
struct CodeOut {
    CodeOutFn fn;
};
struct ZoneCodeOut {
    ZoneCodeOutFn fn;
};
// CT: the 16-bit result to the output file, low byte first; ZCT: of zone p1.
struct Counter {
    CounterFn fn;
};
struct ZoneCounter {
    ZoneCounterFn fn;
};
// P: (icdev); N1: (icdev, p1).
struct Plain {
    PlainFn fn;
};
struct Number {
    NumberFn fn;
};
struct Number32 {
    Number32Fn fn;
};
// E: s = p1, L by the length rule with n = p2, no data.
struct EraseRange {
    EraseRangeFn fn;
    int32_t end;
};
// One result byte to the output file.
struct StatusByte {
    StatusByteFn fn;
};
// The answer to reset, and one T=1 block exchange, to the output file.
struct CpuReset {};
struct CpuProtocol {};

using Pattern = std::variant<RangeWrite, RangeRead, PiecedWrite, PiecedRead, WordWrite, WordRead,
                             PagedWrite, PagedRead, ZoneWrite, ZoneRead, ZoneErase, CodeIn,
                             ZoneCodeIn, CodeOut, ZoneCodeOut, Counter, ZoneCounter, Plain, Number,
                             Number32, EraseRange, StatusByte, CpuReset, CpuProtocol>;

struct Row {
    std::string_view name;
    Pattern pattern;
};

// The command table, in comparison order: a block's name runs the first row whose name it starts
// with (so swr_1604b stands before swr_1604, and swr_93c46a before swr_93c46).
const Row kCommands[] = {
    {"swr_24c01a", RangeWrite{swr_24c01a, card_size("24c01a"), srd_24c01a}},
    {"srd_24c01a", RangeRead{srd_24c01a, card_size("24c01a")}},
    {"chk_24c01a", Plain{chk_24c01a}},
    {"swr_24c02", RangeWrite{swr_24c02, card_size("24c02"), srd_24c02}},
    {"srd_24c02", RangeRead{srd_24c02, card_size("24c02")}},
    {"chk_24c02", Plain{chk_24c02}},
    {"swr_24c04", RangeWrite{swr_24c04, card_size("24c04"), srd_24c04}},
    {"srd_24c04", RangeRead{srd_24c04, card_size("24c04")}},
    {"chk_24c04", Plain{chk_24c04}},
    {"swr_24c08", RangeWrite{swr_24c08, card_size("24c08"), srd_24c08}},
    {"srd_24c08", RangeRead{srd_24c08, card_size("24c08")}},
    {"chk_24c08", Plain{chk_24c08}},
    {"swr_24c16", RangeWrite{swr_24c16, card_size("24c16"), srd_24c16}},
    {"srd_24c16", RangeRead{srd_24c16, card_size("24c16")}},
    {"chk_24c16", Plain{chk_24c16}},
    {"swr_24c64", PiecedWrite{swr_24c64, card_size("24c64"), srd_24c64}},
    {"srd_24c64", PiecedRead{srd_24c64, card_size("24c64")}},
    {"chk_24c64", Plain{chk_24c64}},
    {"swr_93c46a", WordWrite{swr_93c46a, card_size("93c46a"), srd_93c46a}},
    {"srd_93c46a", WordRead{srd_93c46a, card_size("93c46a")}},
    {"eral_93c46a", Plain{eral_93c46a}},
    {"chk_93c46a", Plain{chk_93c46a}},
    {"swr_93c46", RangeWrite{swr_93c46, card_size("93c46"), srd_93c46}},
    {"srd_93c46", RangeRead{srd_93c46, card_size("93c46")}},
    {"eral_93c46", Plain{eral_93c46}},
    {"chk_93c46", Plain{chk_93c46}},
    {"swr_45d041", PagedWrite{swr_45d041, srd_45d041}},
    {"srd_45d041", PagedRead{srd_45d041}},
    {"rdstrg_45d041", StatusByte{rdstrg_45d041}},
    {"chk_45d041", Plain{chk_45d041}},
    {"swr_4442", RangeWrite{swr_4442, card_size("4442"), srd_4442}},
    {"srd_4442", RangeRead{srd_4442, card_size("4442")}},
    {"csc_4442", CodeIn{csc_4442, rsct_4442}},
    {"wsc_4442", CodeIn{.fn = wsc_4442, .readback = rsc_4442}},
    {"rsc_4442", CodeOut{rsc_4442}},
    {"rsct_4442", Counter{rsct_4442}},
    {"pwr_4442",
     RangeWrite{pwr_4442, protect_end("4442"), srd_4442, Stored::protected_bytes, prd_4442}},
    {"prd_4442", CodeOut{prd_4442}},
    {"chk_4442", Plain{chk_4442}},
    {"swr_4432", RangeWrite{swr_2042, card_size("4432"), srd_2042}},
    {"srd_4432", RangeRead{srd_2042, card_size("4432")}},
    {"pwr_4432",
     RangeWrite{pwr_2042, protect_end("4432"), srd_2042, Stored::protected_bytes, prd_2042}},
    {"prd_4432", CodeOut{prd_2042}},
    {"chk_4432", Plain{chk_4432}},
    {"swr_4404", RangeWrite{swr_4404, card_size("4404"), srd_4404}},
    {"srd_4404", RangeRead{srd_4404, card_size("4404")}},
    {"csc_4404", CodeIn{csc_4404, rsct_4404}},
    {"wsc_4404", CodeIn{.fn = wsc_4404, .readback = rsc_4404}},
    {"rsc_4404", CodeOut{rsc_4404}},
    {"rsct_4404", Counter{rsct_4404}},
    {"cesc_4404", CodeIn{cesc_4404, resct_4404}},
    {"wesc_4404", CodeIn{.fn = wesc_4404, .readback = resc_4404}},
    {"resc_4404", CodeOut{resc_4404}},
    {"resct_4404", Counter{resct_4404}},
    {"ser_4404", EraseRange{ser_4404, erase_stop("4404")}},
    {"fakefus_4404", Number{fakefus_4404}},
    {"clrpr_4404", Plain{clrpr_4404}},
    {"clrrd_4404", Plain{clrrd_4404}},
    {"psnl_4404", Plain{psnl_4404}},
    {"chk_4404", Plain{chk_4404}},
    {"swr_4406", RangeWrite{swr_4406, card_size("4406"), srd_4406}},
    {"srd_4406", RangeRead{srd_4406, card_size("4406")}},
    {"csc_4406", CodeIn{csc_4406, rsct_4406}},
    {"wsc_4406", CodeIn{.fn = wsc_4406, .readback = rsc_4406}},
    {"rsc_4406", CodeOut{rsc_4406}},
    {"rsct_4406", Counter{rsct_4406}},
    {"eswc_4406", Number{eswc_4406}},
    {"psnl_4406", Plain{psnl_4406}},
    {"chk_4406", Plain{chk_4406}},
    {"swr_4428", RangeWrite{swr_4428, card_size("4428"), srd_4428}},
    {"srd_4428", RangeRead{srd_4428, card_size("4428")}},
    {"wrwpb_4428", RangeWrite{wrwpb_4428, card_size("4428"), rdwpb_4428, Stored::protected_pairs}},
    {"rdwpb_4428", RangeRead{rdwpb_4428, card_size("4428")}},
    {"csc_4428", CodeIn{csc_4428, rsct_4428}},
    {"wsc_4428", CodeIn{.fn = wsc_4428, .readback = rsc_4428}},
    {"rsc_4428", CodeOut{rsc_4428}},
    {"rsct_4428", Counter{rsct_4428}},
    {"pwr_4428", RangeWrite{pwr_4428, card_size("4428"), rdwpb_4428, Stored::protected_pairs}},
    {"chk_4428", Plain{chk_4428}},
    {"swr_4418", RangeWrite{swr_4418, card_size("4418"), srd_4418}},
    {"srd_4418", RangeRead{srd_4418, card_size("4418")}},
    {"wrwpb_4418", RangeWrite{wrwpb_4418, card_size("4418"), rdwpb_4418, Stored::protected_pairs}},
    {"rdwpb_4418", RangeRead{rdwpb_4418, card_size("4418")}},
    {"pwr_4418", RangeWrite{pwr_4418, card_size("4418"), rdwpb_4418, Stored::protected_pairs}},
    {"chk_4418", Plain{auto_chk}},
    {"swr_102", ZoneWrite{swr_102, k102Zones, srd_102}},
    {"srd_102", ZoneRead{srd_102, k102Zones}},
    {"ser_102", ZoneErase{ser_102, k102Zones}},
    {"csc_102", CodeIn{csc_102, rsct_102}},
    {"wsc_102", CodeIn{.fn = wsc_102, .readback = rsc_102}},
    {"rsc_102", CodeOut{rsc_102}},
    {"rsct_102", Counter{rsct_102}},
    {"cesc_102", ZoneCodeIn{cesc_102, resct_102}},
    {"wesc_102", ZoneCodeIn{.fn = wesc_102, .readback = resc_102}},
    {"resc_102", ZoneCodeOut{resc_102}},
    {"resct_102", ZoneCounter{resct_102}},
    {"clrpr_102", Number{clrpr_102}},
    {"clrrd_102", Number{clrrd_102}},
    {"fakefus_102", Number{fakefus_102}},
    {"psnl_102", Plain{psnl_102}},
    {"chk_102", Plain{chk_102}},
    {"swr_1604b", ZoneWrite{swr_1604b, k1604bWriteZones, srd_1604b}},
    {"srd_1604b", ZoneRead{srd_1604b, k1604bReadZones}},
    {"ser_1604b", ZoneErase{ser_1604b, k1604bWriteZones}},
    {"csc_1604b", ZoneCodeIn{csc_1604b, rsct_1604b}},
    {"wsc_1604b", ZoneCodeIn{.fn = wsc_1604b, .readback = rsc_1604b}},
    {"cesc_1604b", ZoneCodeIn{cesc_1604b, resct_1604b}},
    {"wesc_1604b", ZoneCodeIn{.fn = wesc_1604b, .readback = resc_1604b}},
    {"rsc_1604b", ZoneCodeOut{rsc_1604b}},
    {"resc_1604b", ZoneCodeOut{resc_1604b}},
    {"rsct_1604b", ZoneCounter{rsct_1604b}},
    {"resct_1604b", ZoneCounter{resct_1604b}},
    {"clrpr_1604b", Number{clrpr_1604b}},
    {"clrrd_1604b", Number{clrrd_1604b}},
    {"fakefus_1604b", Number{fakefus_1604b}},
    {"psnl_1604b", Plain{psnl_1604b}},
    {"chk_1604b", Plain{chk_1604b}},
    {"swr_1604", ZoneWrite{swr_1604, k1604WriteZones, srd_1604}},
    {"srd_1604", ZoneRead{srd_1604, k1604ReadZones}},
    {"ser_1604", ZoneErase{ser_1604, k1604WriteZones}},
    {"csc_1604", ZoneCodeIn{csc_1604, rsct_1604}},
    {"wsc_1604", ZoneCodeIn{.fn = wsc_1604, .readback = rsc_1604}},
    {"cesc_1604", ZoneCodeIn{cesc_1604, resct_1604}},
    {"wesc_1604", ZoneCodeIn{.fn = wesc_1604, .readback = resc_1604}},
    {"rsc_1604", ZoneCodeOut{rsc_1604}},
    {"resc_1604", ZoneCodeOut{resc_1604}},
    {"rsct_1604", ZoneCounter{rsct_1604}},
    {"resct_1604", ZoneCounter{resct_1604}},
    {"clrpr_1604", Number{clrpr_1604}},
    {"clrrd_1604", Number{clrrd_1604}},
    {"fakefus_1604", Number{fakefus_1604}},
    {"psnl_1604", Plain{psnl_1604}},
    {"chk_1604", Plain{chk_1604}},
    {"srd_ver", CodeOut{srd_ver}},
    {"set_baud", Number32{set_baud}},
    {"cmp_dvsc", CodeIn{cmp_dvsc}},
    {"srd_dvsc", CodeOut{srd_dvsc}},
    {"swr_dvsc", CodeIn{.fn = swr_dvsc, .readback = srd_dvsc, .needs_code = false}},
    {"setsc_md", Number{setsc_md}},
    {"turn_on", Plain{turn_on}},
    {"turn_off", Plain{turn_off}},
    {"auto_pull", Plain{auto_pull}},
    {"get_status", Counter{get_status}},
    {"swr_eeprom", RangeWrite{swr_eeprom, 384, srd_eeprom}},
    {"srd_eeprom", RangeRead{srd_eeprom, 384}},
    {"srd_snr", CodeOut{srd_snr}},
    {"dv_beep", Number{dv_beep}},
    {"write_45", PagedWrite{Write_45, Read_45}},
    {"read_45", PagedRead{Read_45}},
    {"cpu_reset", CpuReset{}},
    {"cpu_protocol", CpuProtocol{}},
};

// Long transfers go in pieces of this many bytes; the AT45D041's pages and size are the family
// table's.
constexpr int64_t kPiece = 2100;
const int64_t kPageBytes = family("45d041").page_bytes;
const int64_t kFlashBytes = family("45d041").size;
// cpu_reset's buffer: 48 bytes filled with 0xEE, the ATR ends before three 0xEE in a row.
constexpr size_t kAtrBuffer = 48;
constexpr uint8_t kAtrFill = 0xEE;
// A T=1 block has at most 258 bytes.
constexpr size_t kBlockBytes = 258;

// What a data pointer of an export points to when it takes no bytes.
constexpr uint8_t kNoBytes[1] = {0};

Outcome refused(std::string why) {
    return Outcome{kRefused, std::move(why)};
}

std::string errno_text(int error) {
    return std::strerror(error);
}

// The output file of a block: checked, with its temporary file created beside it, before the
// card is touched, so that a file that cannot be written costs nothing; written once, after the
// export succeeded, in the way of its mode ("w" replaces the contents, "a" appends, "r+" writes
// over the start), and put in place whole by a rename (script/output_file.h). A block that fails
// leaves no file it would have created, and a file that was there exactly as it was. "*" is
// standard output.
class Output {
  public:
    // False with the reason when the block names no file that can be written.
    bool open(const Head& h, std::string& problem) {
        if (!h.has_file || h.file.empty()) {
            problem = "the command writes to a file, and the block names none";
            return false;
        }
        if (h.file == "*") {
            stdout_ = true;
            return true;
        }
        if (h.file.find('\0') != std::string::npos) {
            problem = "the output file name holds a NUL byte";
            return false;
        }
        if (h.file.size() > kMaxFileNameBytes) {
            problem = "the output file name is longer than " + std::to_string(kMaxFileNameBytes) +
                      " bytes";
            return false;
        }
        if (!writable_mode(h.mode)) {
            problem = "'" + printable(h.mode) +
                      "' is no output file mode (w, a or r+, each with b, t or neither)";
            return false;
        }
        name_ = h.file;
        const Keep keep = h.mode[0] == 'a'   ? Keep::all
                          : h.mode[0] == 'r' ? Keep::past_start
                                             : Keep::nothing;
        if (file_.open(name_, keep, problem)) return true;
        problem = "the output file " + printable(name_) + " " + problem;
        return false;
    }

    // Writes the block's result; false with the reason on a failed write.
    bool write(std::span<const uint8_t> bytes, std::string& problem) {
        if (stdout_) {
            const bool ok = (bytes.empty() ||
                             std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size()) &&
                            std::fflush(stdout) == 0;
            if (!ok) problem = "writing standard output: " + errno_text(errno);
            stdout_ = false;
            return ok;
        }
        if (file_.commit(bytes, problem)) return true;
        problem = "the output file " + printable(name_) + " " + problem;
        return false;
    }

  private:
    std::string name_;
    OutputFile file_;
    bool stdout_ = false;
};

// One block being run: its head, its data, the reader and what becomes of its writes.
struct Block {
    int32_t icdev;
    const Head& head;
    const std::vector<uint8_t>& data;
    Verify verify = Verify::none;

    // Whether a write block sends its write, and whether it reads it back.
    bool writes() const { return verify != Verify::only; }
    bool reads_back() const { return verify != Verify::none; }
    int32_t p1() const { return head.p[0]; }
    int32_t p2() const { return head.p[1]; }
    int32_t p3() const { return head.p[2]; }
    // The data length of the length rule: -1 for a block without data.
    int64_t d() const { return data.empty() ? -1 : static_cast<int64_t>(data.size()); }
};

// A value for a 16-bit argument of an export. A value that does not fit is refused rather than
// cut to 16 bits, which could turn an address far outside the card into one inside it.
bool narrow(int64_t value, const char* what, int16_t& into, Outcome& outcome) {
    if (value < std::numeric_limits<int16_t>::min() ||
        value > std::numeric_limits<int16_t>::max()) {
        outcome = refused(std::string(what) + " " + std::to_string(value) +
                          " does not fit the export's 16-bit argument");
        return false;
    }
    into = static_cast<int16_t>(value);
    return true;
}

bool narrow32(int64_t value, const char* what, int32_t& into, Outcome& outcome) {
    if (value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
        outcome = refused(std::string(what) + " " + std::to_string(value) +
                          " does not fit the export's 32-bit argument");
        return false;
    }
    into = static_cast<int32_t>(value);
    return true;
}

// The first `n` data bytes; nothing (with the refusal) when the block has fewer. A count of 0 or
// less takes no byte: the export refuses that length itself.
const uint8_t* take(const Block& b, int64_t n, Outcome& outcome) {
    if (n <= 0) return kNoBytes;
    if (static_cast<uint64_t>(n) > b.data.size()) {
        outcome = refused("the command needs " + std::to_string(n) + " data bytes, the block has " +
                          std::to_string(b.data.size()));
        return nullptr;
    }
    return b.data.data();
}

// Opens the output file, runs `call` into a buffer of `size` bytes and writes the first
// `written(buffer)` bytes of it; a failed call leaves no output file it created.
template <class Call, class Written>
Outcome read_to_file(const Block& b, size_t size, Call&& call, Written&& written) {
    Output out;
    std::string problem;
    if (!out.open(b.head, problem)) return refused(problem);
    // Never smaller than the 2100 bytes of a piece, whatever length the block asked for, so an
    // export that writes more than the length it is given still writes inside the buffer.
    std::vector<uint8_t> buffer(std::max(size, static_cast<size_t>(kPiece)));
    if (const int16_t s = call(buffer.data()); s != 0) return Outcome{s, {}};
    const size_t n = std::min(written(buffer), buffer.size());
    if (!out.write({buffer.data(), n}, problem)) return refused(problem);
    return {};
}

template <class Call>
Outcome read_to_file(const Block& b, size_t size, Call&& call) {
    return read_to_file(b, size, std::forward<Call>(call),
                        [size](const std::vector<uint8_t>&) { return size; });
}

// A long transfer of `total` bytes in pieces of kPiece: one(done, n) moves n bytes starting
// `done` bytes in. It stops at the first non-zero status, and with 0 once a piece has covered
// the end (a total of 0 or less is still one call, whose length the export refuses).
template <class One>
int16_t in_pieces(int64_t total, One&& one) {
    for (int64_t done = 0;; done += kPiece) {
        const int64_t n = std::min(total - done, kPiece);
        if (const int16_t s = one(done, n); s != 0) return s;
        if (total - done <= kPiece) return 0;
    }
}

// ---- Reading back what a block wrote ----

// What the card gives back: wiped when dropped, as it holds what the block wrote (a key, a code).
// `n` bytes and never less than a piece, so an export that writes more than the length it is
// given still writes inside it.
class ReadBack {
  public:
    explicit ReadBack(size_t n) : bytes_(std::max(n, static_cast<size_t>(kPiece))) {}
    ReadBack(const ReadBack&) = delete;
    ReadBack& operator=(const ReadBack&) = delete;
    ~ReadBack() { explicit_bzero(bytes_.data(), bytes_.size()); }
    uint8_t* data() { return bytes_.data(); }
    uint8_t operator[](size_t i) const { return bytes_[i]; }

  private:
    std::vector<uint8_t> bytes_;
};

// A read-back that failed: the read's status, and why in words.
Outcome unreadable(int16_t status) {
    return Outcome{status,
                   std::string("the write could not be read back: ") + zkic_strerror(status)};
}

// The outcome of a read-back of `n` entries (bytes, words): verified when `stored(i)` holds for
// each, else IC_ERR_WRITE with the first and last entry it does not hold for, as `range(first,
// last)` names them in the block's addressing. Never a value: they may be a code or a key.
template <class Kept, class Range>
Outcome compared(size_t n, Kept&& stored, Range&& range) {
    std::optional<size_t> first;
    size_t last = 0;
    for (size_t i = 0; i < n; ++i) {
        if (stored(i)) continue;
        if (!first) first = i;
        last = i;
    }
    if (!first) return Outcome{0, {}, true};
    return Outcome{IC_ERR_WRITE, "the card did not store " + range(*first, last), false};
}

std::string bytes_range(int64_t first, int64_t last) {
    return "bytes " + std::to_string(first) + ".." + std::to_string(last);
}

// The SLE4442's protection bits (prd_4442): bit 7 - a % 8 of byte a / 8, 0 once byte a is
// protected.
constexpr size_t kProtectionBytes = 4;
bool protected_by_bits(const std::array<uint8_t, kProtectionBytes>& bits, int64_t address) {
    if (address < 0 || address >= static_cast<int64_t>(8 * kProtectionBytes)) return false;
    return ((bits[static_cast<size_t>(address / 8)] >> (7 - address % 8)) & 1) == 0;
}

// rdwpb_: the reader's byte for a protection bit shows the bit in its lowest bit, 0 for a
// protected byte (the emulated reader sends 0x00 protected, 0x01 writable).
bool protected_pair(uint8_t protection) {
    return (protection & 1) == 0;
}

// ---- Each pattern ----

// The range [s, s + l) read back and compared with the `bytes` written there: the bytes alone,
// or with their protection (Stored).
Outcome read_back(const RangeWrite& p, const Block& b, int16_t s, int16_t l, const uint8_t* bytes) {
    const size_t n = l > 0 ? static_cast<size_t>(l) : 0;
    std::array<uint8_t, kProtectionBytes> bits{};
    if (p.stored == Stored::protected_bytes) {
        if (const int16_t st = p.protection(b.icdev, kProtectionBytes, bits.data()); st != 0)
            return unreadable(st);
    }
    const bool pairs = p.stored == Stored::protected_pairs;
    ReadBack got(pairs ? 2 * n : n);
    if (const int16_t st = p.readback(b.icdev, s, l, got.data()); st != 0) return unreadable(st);
    return compared(
        n,
        [&](size_t i) {
            switch (p.stored) {
                case Stored::protected_bytes:
                    return got[i] == bytes[i] &&
                           protected_by_bits(bits, s + static_cast<int64_t>(i));
                case Stored::protected_pairs:
                    return got[2 * i] == bytes[i] && protected_pair(got[2 * i + 1]);
                case Stored::bytes:
                    break;
            }
            return got[i] == bytes[i];
        },
        [&](size_t first, size_t last) {
            return bytes_range(s + static_cast<int64_t>(first), s + static_cast<int64_t>(last));
        });
}

Outcome run(const RangeWrite& p, const Block& b) {
    Outcome o;
    const int64_t len = length_rule(b.p1(), b.d(), b.p2(), p.end);
    int16_t s = 0, l = 0;
    const uint8_t* bytes = take(b, len, o);
    if (!bytes || !narrow(b.p1(), "the address", s, o) || !narrow(len, "the length", l, o))
        return o;
    if (b.writes()) {
        if (const int16_t st = p.fn(b.icdev, s, l, bytes); st != 0) return Outcome{st, {}};
    }
    if (!b.reads_back() || !p.readback) return {};
    return read_back(p, b, s, l, bytes);
}

Outcome run(const RangeRead& p, const Block& b) {
    Outcome o;
    const int64_t len = length_rule(b.p1(), b.d(), b.p2(), p.end);
    int16_t s = 0, l = 0;
    if (!narrow(b.p1(), "the address", s, o) || !narrow(len, "the length", l, o)) return o;
    return read_to_file(b, l > 0 ? static_cast<size_t>(l) : 0,
                        [&](uint8_t* buf) { return p.fn(b.icdev, s, l, buf); });
}

Outcome run(const WordWrite& p, const Block& b) {
    Outcome o;
    // The data count in words, rounded down (a block without data counts 0 words).
    const int64_t words = static_cast<int64_t>(b.data.size() / 2);
    const int64_t len = length_rule(b.p1(), words, b.p2(), p.end);
    int16_t s = 0, l = 0;
    const uint8_t* bytes = take(b, 2 * len, o);
    if (!bytes || !narrow(b.p1(), "the address", s, o) || !narrow(len, "the length", l, o))
        return o;
    if (b.writes()) {
        if (const int16_t st = p.fn(b.icdev, s, l, bytes); st != 0) return Outcome{st, {}};
    }
    if (!b.reads_back() || !p.readback) return {};
    const size_t count = l > 0 ? static_cast<size_t>(l) : 0;
    ReadBack got(2 * count);
    if (const int16_t st = p.readback(b.icdev, s, l, got.data()); st != 0) return unreadable(st);
    return compared(
        count,
        [&](size_t i) { return got[2 * i] == bytes[2 * i] && got[2 * i + 1] == bytes[2 * i + 1]; },
        [&](size_t first, size_t last) {
            return "words " + std::to_string(s + static_cast<int64_t>(first)) + ".." +
                   std::to_string(s + static_cast<int64_t>(last));
        });
}

Outcome run(const WordRead& p, const Block& b) {
    Outcome o;
    const int64_t len = length_rule(b.p1(), b.d(), b.p2(), p.end);
    int16_t s = 0, l = 0;
    if (!narrow(b.p1(), "the address", s, o) || !narrow(len, "the length", l, o)) return o;
    return read_to_file(b, l > 0 ? 2 * static_cast<size_t>(l) : 0,
                        [&](uint8_t* buf) { return p.fn(b.icdev, s, l, buf); });
}

Outcome run(const PiecedWrite& p, const Block& b) {
    Outcome o;
    const int64_t total = length_rule(b.p1(), b.d(), b.p2(), p.end);
    // The whole length is checked first: a block whose data run out is refused before its first
    // piece is written, not half-way through.
    if (!take(b, total, o)) return o;
    if (b.writes()) {
        const int16_t s = in_pieces(total, [&](int64_t done, int64_t n) -> int16_t {
            int16_t addr = 0, len = 0;
            if (!narrow(b.p1() + done, "the address", addr, o) || !narrow(n, "the length", len, o))
                return kRefused;
            return p.fn(b.icdev, addr, len, n > 0 ? b.data.data() + done : kNoBytes);
        });
        if (s != 0) return s == kRefused && !o.problem.empty() ? o : Outcome{s, {}};
    }
    if (!b.reads_back() || !p.readback) return {};
    // Read back in the same pieces.
    const size_t n_bytes = total > 0 ? static_cast<size_t>(total) : 0;
    ReadBack got(n_bytes + static_cast<size_t>(kPiece));
    const int16_t s = in_pieces(total, [&](int64_t done, int64_t n) -> int16_t {
        int16_t addr = 0, len = 0;
        if (!narrow(b.p1() + done, "the address", addr, o) || !narrow(n, "the length", len, o))
            return kRefused;
        return p.readback(b.icdev, addr, len, got.data() + done);
    });
    if (s == kRefused && !o.problem.empty()) return o;
    if (s != 0) return unreadable(s);
    return compared(
        n_bytes, [&](size_t i) { return got[i] == b.data[i]; },
        [&](size_t first, size_t last) {
            return bytes_range(b.p1() + static_cast<int64_t>(first),
                               b.p1() + static_cast<int64_t>(last));
        });
}

Outcome run(const PiecedRead& p, const Block& b) {
    Outcome o;
    const int64_t total = length_rule(b.p1(), b.d(), b.p2(), p.end);
    Output out;
    std::string problem;
    if (!out.open(b.head, problem)) return refused(problem);
    std::vector<uint8_t> bytes;
    const int16_t s = in_pieces(total, [&](int64_t done, int64_t n) -> int16_t {
        int16_t addr = 0, len = 0;
        if (!narrow(b.p1() + done, "the address", addr, o) || !narrow(n, "the length", len, o))
            return kRefused;
        if (bytes.size() + static_cast<size_t>(kPiece) > kMaxDataBytes) {
            o = refused("the read asks for more than " + std::to_string(kMaxDataBytes) + " bytes");
            return kRefused;
        }
        const size_t at = bytes.size();
        bytes.resize(at + static_cast<size_t>(std::max<int64_t>(n, 1)));
        const int16_t st = p.fn(b.icdev, addr, len, bytes.data() + at);
        bytes.resize(at + static_cast<size_t>(std::max<int64_t>(n, 0)));
        return st;
    });
    if (s != 0) return s == kRefused && !o.problem.empty() ? o : Outcome{s, {}};
    if (!out.write(bytes, problem)) return refused(problem);
    return {};
}

// The position `done` bytes after (page, offset), as the pieces move on: each piece advances the
// page by (offset + page * 264 + 2100) / 264 and the offset to (offset + 2100) mod 264.
struct PagePosition {
    int64_t page, offset;
    void advance() {
        const int64_t next_page = (offset + page * kPageBytes + kPiece) / kPageBytes;
        offset = (offset + kPiece) % kPageBytes;
        page = next_page;
    }
};

template <class Fn, class Data>
int16_t paged(const Block& b, int64_t total, Outcome& o, Fn fn, Data data) {
    PagePosition at{b.p1(), b.p2()};
    return in_pieces(total, [&](int64_t done, int64_t n) -> int16_t {
        int16_t page = 0, offset = 0;
        int32_t len = 0;
        if (done > 0) at.advance();
        if (!narrow(at.page, "the page", page, o) || !narrow(at.offset, "the offset", offset, o) ||
            !narrow32(n, "the length", len, o))
            return kRefused;
        const auto bytes = data(done, n);
        if (!bytes) {
            o = refused("the read asks for more than " + std::to_string(kMaxDataBytes) + " bytes");
            return kRefused;
        }
        return fn(b.icdev, page, offset, len, bytes);
    });
}

Outcome run(const PagedWrite& p, const Block& b) {
    Outcome o;
    const int64_t total = length_rule(b.p2(), b.d(), b.p3(), kFlashBytes);
    if (!take(b, total, o)) return o;
    if (b.writes()) {
        const int16_t s = paged(b, total, o, p.fn, [&](int64_t done, int64_t n) {
            return n > 0 ? b.data.data() + done : kNoBytes;
        });
        if (s != 0) return s == kRefused && !o.problem.empty() ? o : Outcome{s, {}};
    }
    if (!b.reads_back() || !p.readback) return {};
    // Read back over the same pages and pieces.
    const size_t n_bytes = total > 0 ? static_cast<size_t>(total) : 0;
    ReadBack got(n_bytes + static_cast<size_t>(kPiece));
    const int16_t s =
        paged(b, total, o, p.readback, [&](int64_t done, int64_t) { return got.data() + done; });
    if (s == kRefused && !o.problem.empty()) return o;
    if (s != 0) return unreadable(s);
    // A byte's place: its flash address (page x 264 + offset), and its page and offset.
    auto place = [&](size_t i) {
        const int64_t at = int64_t{b.p1()} * kPageBytes + b.p2() + static_cast<int64_t>(i);
        return std::pair{at, "page " + std::to_string(at / kPageBytes) + " offset " +
                                 std::to_string(at % kPageBytes)};
    };
    return compared(
        n_bytes, [&](size_t i) { return got[i] == b.data[i]; },
        [&](size_t first, size_t last) {
            const auto [from, from_text] = place(first);
            const auto [to, to_text] = place(last);
            return bytes_range(from, to) + " (" + from_text + " to " + to_text + ")";
        });
}

Outcome run(const PagedRead& p, const Block& b) {
    Outcome o;
    const int64_t total = length_rule(b.p2(), b.d(), b.p3(), kFlashBytes);
    Output out;
    std::string problem;
    if (!out.open(b.head, problem)) return refused(problem);
    std::vector<uint8_t> bytes;
    uint8_t spare[1];
    const int16_t s = paged(b, total, o, p.fn, [&](int64_t, int64_t n) -> uint8_t* {
        if (n <= 0) return spare;
        if (bytes.size() + static_cast<size_t>(n) > kMaxDataBytes) return nullptr;
        bytes.resize(bytes.size() + static_cast<size_t>(n));
        return bytes.data() + bytes.size() - static_cast<size_t>(n);
    });
    if (s != 0) return s == kRefused && !o.problem.empty() ? o : Outcome{s, {}};
    if (!out.write(bytes, problem)) return refused(problem);
    return {};
}

// The end bound of zone p1; nothing (with the refusal) for a zone outside the table.
bool zone_end(Zones zones, const Block& b, int32_t& end, Outcome& o) {
    if (b.p1() < 0 || static_cast<size_t>(b.p1()) >= zones.size()) {
        o = refused("zone " + std::to_string(b.p1()) + " is outside the card's zones (0 to " +
                    std::to_string(zones.size() - 1) + ")");
        return false;
    }
    end = zones[static_cast<size_t>(b.p1())];
    return true;
}

Outcome run(const ZoneWrite& p, const Block& b) {
    Outcome o;
    int32_t end = 0;
    if (!zone_end(p.zones, b, end, o)) return o;
    const int64_t len = length_rule(b.p2(), b.d(), b.p3(), end);
    int16_t zone = 0, s = 0, l = 0;
    const uint8_t* bytes = take(b, len, o);
    if (!bytes || !narrow(b.p1(), "the zone", zone, o) || !narrow(b.p2(), "the address", s, o) ||
        !narrow(len, "the length", l, o))
        return o;
    if (b.writes()) {
        if (const int16_t st = p.fn(b.icdev, zone, s, l, bytes); st != 0) return Outcome{st, {}};
    }
    if (!b.reads_back() || !p.readback) return {};
    const size_t n = l > 0 ? static_cast<size_t>(l) : 0;
    ReadBack got(n);
    if (const int16_t st = p.readback(b.icdev, zone, s, l, got.data()); st != 0)
        return unreadable(st);
    return compared(
        n, [&](size_t i) { return got[i] == bytes[i]; },
        [&](size_t first, size_t last) {
            return bytes_range(s + static_cast<int64_t>(first), s + static_cast<int64_t>(last)) +
                   " of zone " + std::to_string(zone);
        });
}

Outcome run(const ZoneRead& p, const Block& b) {
    Outcome o;
    int32_t end = 0;
    if (!zone_end(p.zones, b, end, o)) return o;
    const int64_t len = length_rule(b.p2(), b.d(), b.p3(), end);
    int16_t zone = 0, s = 0, l = 0;
    if (!narrow(b.p1(), "the zone", zone, o) || !narrow(b.p2(), "the address", s, o) ||
        !narrow(len, "the length", l, o))
        return o;
    return read_to_file(b, l > 0 ? static_cast<size_t>(l) : 0,
                        [&](uint8_t* buf) { return p.fn(b.icdev, zone, s, l, buf); });
}

Outcome run(const ZoneErase& p, const Block& b) {
    Outcome o;
    int32_t end = 0;
    if (!zone_end(p.zones, b, end, o)) return o;
    const int64_t len = length_rule(b.p2(), b.d(), b.p3(), end);
    int16_t zone = 0, s = 0, l = 0;
    if (!narrow(b.p1(), "the zone", zone, o) || !narrow(b.p2(), "the address", s, o) ||
        !narrow(len, "the length", l, o))
        return o;
    return Outcome{p.fn(b.icdev, zone, s, l), {}};
}

// A code read back with `read(buffer)` and compared, in memory only, with the `n` bytes written.
template <class Read>
Outcome code_read_back(int16_t n, const uint8_t* bytes, Read&& read) {
    const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
    ReadBack got(count);
    if (const int16_t st = read(got.data()); st != 0) return unreadable(st);
    return compared(
        count, [&](size_t i) { return got[i] == bytes[i]; },
        [](size_t first, size_t last) {
            return bytes_range(static_cast<int64_t>(first), static_cast<int64_t>(last)) +
                   " of the code";
        });
}

Outcome run(const CodeIn& p, const Block& b) {
    Outcome o;
    int16_t n = 0;
    const uint8_t* bytes = take(b, b.p1(), o);
    if (!bytes || !narrow(b.p1(), "the length", n, o)) return o;
    if (b.writes()) {
        if (const int16_t st = p.fn(b.icdev, n, bytes); st != 0) return Outcome{st, {}};
    }
    if (!b.reads_back() || !p.readback) return {};
    return code_read_back(n, bytes, [&](uint8_t* buf) { return p.readback(b.icdev, n, buf); });
}

Outcome run(const ZoneCodeIn& p, const Block& b) {
    Outcome o;
    int16_t zone = 0, n = 0;
    const uint8_t* bytes = take(b, b.p2(), o);
    if (!bytes || !narrow(b.p1(), "the zone", zone, o) || !narrow(b.p2(), "the length", n, o))
        return o;
    if (b.writes()) {
        if (const int16_t st = p.fn(b.icdev, zone, n, bytes); st != 0) return Outcome{st, {}};
    }
    if (!b.reads_back() || !p.readback) return {};
    return code_read_back(n, bytes,
                          [&](uint8_t* buf) { return p.readback(b.icdev, zone, n, buf); });
}

Outcome run(const CodeOut& p, const Block& b) {
    Outcome o;
    int16_t n = 0;
    if (!narrow(b.p1(), "the length", n, o)) return o;
    return read_to_file(b, n > 0 ? static_cast<size_t>(n) : 0,
                        [&](uint8_t* buf) { return p.fn(b.icdev, n, buf); });
}

Outcome run(const ZoneCodeOut& p, const Block& b) {
    Outcome o;
    int16_t zone = 0, n = 0;
    if (!narrow(b.p1(), "the zone", zone, o) || !narrow(b.p2(), "the length", n, o)) return o;
    return read_to_file(b, n > 0 ? static_cast<size_t>(n) : 0,
                        [&](uint8_t* buf) { return p.fn(b.icdev, zone, n, buf); });
}

// The 16-bit result, low byte first.
template <class Call>
Outcome counter_to_file(const Block& b, Call&& call) {
    return read_to_file(b, 2, [&](uint8_t* buf) {
        int16_t value = 0;
        const int16_t s = call(&value);
        buf[0] = static_cast<uint8_t>(static_cast<uint16_t>(value) & 0xFF);
        buf[1] = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
        return s;
    });
}

Outcome run(const Counter& p, const Block& b) {
    return counter_to_file(b, [&](int16_t* value) { return p.fn(b.icdev, value); });
}

Outcome run(const ZoneCounter& p, const Block& b) {
    Outcome o;
    int16_t zone = 0;
    if (!narrow(b.p1(), "the zone", zone, o)) return o;
    return counter_to_file(b, [&](int16_t* value) { return p.fn(b.icdev, zone, value); });
}

Outcome run(const Plain& p, const Block& b) {
    return Outcome{p.fn(b.icdev), {}};
}

Outcome run(const Number& p, const Block& b) {
    Outcome o;
    int16_t v = 0;
    if (!narrow(b.p1(), "the argument", v, o)) return o;
    return Outcome{p.fn(b.icdev, v), {}};
}

Outcome run(const Number32& p, const Block& b) {
    return Outcome{p.fn(b.icdev, b.p1()), {}};
}

Outcome run(const EraseRange& p, const Block& b) {
    Outcome o;
    const int64_t len = length_rule(b.p1(), b.d(), b.p2(), p.end);
    int16_t s = 0, l = 0;
    if (!narrow(b.p1(), "the address", s, o) || !narrow(len, "the length", l, o)) return o;
    return Outcome{p.fn(b.icdev, s, l), {}};
}

Outcome run(const StatusByte& p, const Block& b) {
    return read_to_file(b, 1, [&](uint8_t* buf) { return p.fn(b.icdev, buf); });
}

Outcome run(const CpuReset&, const Block& b) {
    return read_to_file(
        b, kAtrBuffer,
        [&](uint8_t* buf) {
            std::fill_n(buf, kAtrBuffer, kAtrFill);
            return cpu_reset(b.icdev, buf);
        },
        [](const std::vector<uint8_t>& buf) {
            // Up to the first place where three fill bytes follow one another.
            for (size_t i = 0; i + 2 < kAtrBuffer; ++i)
                if (buf[i] == kAtrFill && buf[i + 1] == kAtrFill && buf[i + 2] == kAtrFill)
                    return i;
            return kAtrBuffer;
        });
}

Outcome run(const CpuProtocol&, const Block& b) {
    Outcome o;
    const int64_t len = length_rule(0, b.d(), b.p1(), 256);
    int16_t l = 0;
    const uint8_t* block = take(b, len, o);
    if (!block || !narrow(len, "the length", l, o)) return o;
    return read_to_file(
        b, kBlockBytes, [&](uint8_t* reply) { return cpu_protocol(b.icdev, l, block, reply); },
        // NAD, PCB, LEN, the LEN bytes of INF, the LRC.
        [](const std::vector<uint8_t>& reply) { return size_t{3} + reply[2] + 1; });
}

const Row* find(std::string_view name) {
    for (const Row& row : kCommands)
        if (name.starts_with(row.name)) return &row;
    return nullptr;
}

// The counter of the code the row's command presents, when it has one.
struct CodeCounter {
    CounterFn flat = nullptr;
    ZoneCounterFn zoned = nullptr;
};
CodeCounter code_counter(const Row& row) {
    if (const auto* p = std::get_if<CodeIn>(&row.pattern)) return {p->counter, nullptr};
    if (const auto* p = std::get_if<ZoneCodeIn>(&row.pattern)) return {nullptr, p->counter};
    return {};
}

// Whether the row's command is a write with a read counterpart, and whether that counterpart
// reads without a code presented first (VERIFY_ONLY runs those alone).
struct Counterpart {
    bool any = false;
    bool in_place = false;
};
Counterpart counterpart(const Row& row) {
    return std::visit(
        [](const auto& p) -> Counterpart {
            if constexpr (requires { p.readback; }) {
                const bool any = p.readback != nullptr;
                if constexpr (requires { p.needs_code; })
                    return {any, any && !p.needs_code};
                else
                    return {any, any};
            } else {
                return {};
            }
        },
        row.pattern);
}

const Row* row_named(std::string_view name) {
    for (const Row& row : kCommands)
        if (row.name == name) return &row;
    return nullptr;
}

}  // namespace

bool names_a_command(const Head& head, std::string& problem) {
    if (head.too_long) {
        problem =
            "the command name is longer than " + std::to_string(kMaxNameChars) + " characters";
        return false;
    }
    if (!find(head.name)) {
        // A name that holds a '{' ran on into the data part (no '(' before it), whose text may
        // be a secret value: it is not shown.
        if (head.name.find('{') != std::string::npos)
            problem =
                "no command is named so: the name runs into the data part (the head has "
                "no '(' before its '{')";
        else
            problem = "no command is named '" + printable(head.name) + "'";
        return false;
    }
    return true;
}

int32_t attempts_left(int32_t icdev, const Head& head) {
    std::string ignored;
    if (!names_a_command(head, ignored)) return -1;
    const CodeCounter counter = code_counter(*find(head.name));
    int16_t count = 0;
    if (counter.flat) return counter.flat(icdev, &count) == 0 ? count : -1;
    if (!counter.zoned) return -1;
    // The zone of a zoned code is p1; one that does not fit the counter's argument is refused
    // when the block runs.
    int16_t zone = 0;
    Outcome unused;
    if (!narrow(head.p[0], "the zone", zone, unused)) return -1;
    return counter.zoned(icdev, zone, &count) == 0 ? count : -1;
}

bool counts_attempts(std::string_view name) {
    const Row* row = row_named(name);
    if (!row) return false;
    const CodeCounter counter = code_counter(*row);
    return counter.flat || counter.zoned;
}

bool is_verified(std::string_view name) {
    const Row* row = row_named(name);
    return row && counterpart(*row).any;
}

bool is_verified_in_place(std::string_view name) {
    const Row* row = row_named(name);
    return row && counterpart(*row).in_place;
}

Outcome dispatch(int32_t icdev, const Head& head, const std::vector<uint8_t>& data, Verify verify) {
    std::string problem;
    if (!names_a_command(head, problem)) return refused(problem);
    const Row* row = find(head.name);
    // Without changing the card only the writes read back in place run: every other block is
    // skipped, unrun (no exchange, no output file).
    if (verify == Verify::only && !counterpart(*row).in_place) return {};
    const Block block{icdev, head, data, verify};
    return std::visit([&](const auto& pattern) { return run(pattern, block); }, row->pattern);
}

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    for (const Row& row : kCommands)
        names.push_back(row.name);
    return names;
}

}  // namespace zkic::script
