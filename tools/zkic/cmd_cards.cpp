// The card commands: zkic read / write / erase / unlock / protect / counter <family>. Each works
// for every family registered in the card-family table (card_family.h); reads and writes go
// through the shared transfer code (transfer.h), with its progress bar.
//
// Card codes are secrets: they are read with read_secret (a regular file, ZKIC_CARD_CODE or a
// prompt without echo), never taken from the command line, never printed, and wiped after use.
// Everything a command needs from its user (numbers, data, the code) is read and checked before
// the reader is opened, so the port is never held while the tool waits for input.
//
// A wrong code costs one of the card's attempts, and the last one locks the card for good: the
// tool reads the attempts left with the family's counter before it presents a code, and refuses
// to spend the last one without --force.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <string>

#include "card_family.h"
#include "cli.h"
#include "data_io.h"
#include "detected_card.h"
#include "json.h"
#include "transfer.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

constexpr const char* kCodeEnv = "ZKIC_CARD_CODE";
constexpr std::string_view kCodeFileOption = "code-file";

// Addresses and lengths are numbers up to 32767 (the library's 16-bit arguments), and on a
// larger card (the flash cards) up to its end; within that, check_range holds them to the
// card's own limit, which its refusal names.
constexpr int64_t kMax16 = 32767;
int64_t max_address(const CardFamily& f) {
    return std::max<int64_t>(kMax16, int64_t{f.facts->size} - 1);
}
int64_t max_length(const CardFamily& f) {
    return std::max<int64_t>(kMax16, f.facts->size);
}

void list_families() {
    std::fprintf(stderr, "card families (the names in brackets mean the same):\n");
    for (const CardFamily* f : families()) {
        const std::string others = other_names(*f);
        const std::string name = std::string(f->name) + (others.empty() ? "" : " (" + others + ")");
        std::fprintf(stderr, "  %-24s %s\n", name.c_str(), description(*f).c_str());
    }
}

// The family named by the command's word; nullptr (after a message) otherwise.
const CardFamily* family_of(const Args& args) {
    if (args.words().empty()) {
        usage_error(args, "name the card family");
        list_families();
        return nullptr;
    }
    const std::string& name = args.words().front();
    const CardFamily* family = find_family(name);
    if (!family) {
        // A word of hexadecimal digits only is not repeated: it could be a code in the wrong
        // place. Every family name holds other letters.
        if (std::all_of(name.begin(), name.end(),
                        [](unsigned char c) { return std::isxdigit(c) != 0; }))
            usage_error(args, "unknown card family (the word is not shown: it could be a code)");
        else
            usage_error(args, "unknown card family '%s'", printable(name).c_str());
        list_families();
    }
    return family;
}

// The families that have an erase, as the help and the refusal name them: those erased by range
// first, then those erased only as a whole.
std::string erasable_families() {
    std::string by_range, whole;
    for (const CardFamily* f : families()) {
        std::string& list = f->erase_all ? whole : by_range;
        if (f->erase || f->erase_all) list += (list.empty() ? "" : ", ") + std::string(f->name);
    }
    return by_range + " (a range of bytes) and " + whole + " (the whole card only)";
}

int unsupported(const Args& args, const CardFamily& family) {
    if (std::string_view(args.command()) == "erase")
        return usage_error(args, "the %s cannot be erased: zkic erase works on %s", chip_of(family),
                           erasable_families().c_str());
    return usage_error(args, "the %s family has no such operation", family.name);
}

// "an SLE4442", "a 24C16": the chip's name as it is spoken.
std::string with_article(const char* chip) {
    return std::string(chip[0] == 'S' || chip[0] == 'A' ? "an " : "a ") + chip;
}

// What a card command does with --zone: the zones of the data (read, write, erase, protect),
// of the codes (unlock), or of the counters.
enum class ZoneUse { data, code, counter };

ZoneSet zones_for(const CardFamily& f, ZoneUse use) {
    switch (use) {
        case ZoneUse::code:
            return code_zones(f);
        case ZoneUse::counter:
            return counter_zones(f);
        default:
            return data_zones(f);
    }
}

// "0 to 4", "0 and 2", "0, 2 and 4".
std::string zone_list(ZoneSet set) {
    std::vector<int> zones;
    for (int z = 0; z < 16; ++z)
        if ((set >> z) & 1) zones.push_back(z);
    if (zones.empty()) return "none";
    const bool run =
        zones.size() > 2 && zones.back() - zones.front() + 1 == static_cast<int>(zones.size());
    if (run) return std::to_string(zones.front()) + " to " + std::to_string(zones.back());
    std::string text;
    for (size_t i = 0; i < zones.size(); ++i)
        text += (i == 0 ? "" : i + 1 == zones.size() ? " and " : ", ") + std::to_string(zones[i]);
    return text;
}

// What every card command starts with: the family and the zone, checked; later the reader.
struct Session {
    const CardFamily* family = nullptr;
    int16_t zone = 0;
    int32_t icdev = 0;

    void close() {
        close_reader(icdev);
        icdev = 0;
    }
    ~Session() { close(); }
};

// 0 when the family and zone are good; otherwise the exit status after a message that names
// --zone and the zones the family has.
int begin(const Args& args, Session& session, ZoneUse use) {
    session.family = family_of(args);
    if (!session.family) return kExitUsage;
    const CardFamily& f = *session.family;
    const auto zone = args.number("zone", 0, 32767, 0);
    if (!zone) return kExitUsage;
    const ZoneSet allowed = zones_for(f, use);
    if (*zone >= 16 || ((allowed >> *zone) & 1) == 0) {
        const long long z = *zone;
        const char* chip = chip_of(f);
        if (!is_zoned(f)) return usage_error(args, "--zone: the %s has no zones", chip);
        if (use == ZoneUse::counter && counter_zones(f) != code_zones(f))
            return usage_error(args, "--zone %lld: the %s has counters in zones %s", z, chip,
                               zone_list(allowed).c_str());
        if (use != ZoneUse::data && has_password_sets(f))
            return usage_error(args,
                               "--zone %lld: the %s has %ss %s (for unlock and counter, --zone "
                               "names a %s)",
                               z, chip, code_zone_word(f), zone_list(allowed).c_str(),
                               code_zone_word(f));
        return usage_error(args, "--zone %lld: the %s has zones %s", z, chip,
                           zone_list(allowed).c_str());
    }
    session.zone = static_cast<int16_t>(*zone);
    return kExitOk;
}

// What a range of bytes is for: each has its own limit on some cards.
enum class Reach { read, write, erase, protect };

// How far `reach` may go from the start of the zone (of the card), as the family table says.
int32_t reach_end(const CardFamily& f, int16_t zone, Reach reach) {
    if (zone < 0 || zone >= f.facts->zone_count) return 0;
    const zkic_zone& z = f.facts->zones[zone];
    switch (reach) {
        case Reach::read:
            return z.read_reach;
        case Reach::erase:
            return z.erase_reach;
        case Reach::protect:
            return f.facts->protect_end > 0 ? f.facts->protect_end : z.write_reach;
        default:
            return z.write_reach;
    }
}

// 0 when `len` bytes at `addr` lie where `reach` may go in the zone; otherwise the usage exit
// after a message that names the limit: "the SLE4442 has 256 bytes: --addr + --len must not
// pass 256". Checked before the reader is opened: nothing reaches the card.
int check_range(const Args& args, const Session& session, Reach reach, int64_t addr, int64_t len) {
    const CardFamily& f = *session.family;
    const int32_t bytes = zone_bytes(f, session.zone);
    const int32_t end = reach_end(f, session.zone, reach);
    const std::string place =
        !is_zoned(f) ? std::string("the ") + chip_of(f)
                     : "zone " + std::to_string(session.zone) + " of the " + chip_of(f);
    const char* verb = reach == Reach::read ? "reads" : reach == Reach::erase ? "erases" : "writes";
    std::string where;
    if (end < bytes && reach == Reach::protect)
        where = place + " protects bytes 0\u2013" + std::to_string(end - 1) + " only";
    else if (end < bytes)
        where = place + " takes " + verb + " in bytes 0\u2013" + std::to_string(end - 1) + " only";
    else if (end > bytes)
        where = place + " has " + std::to_string(bytes) + " bytes, and " + verb +
                " may run on into the zones after it, up to " + std::to_string(end) +
                " bytes from its start";
    else
        where = place + " has " + std::to_string(bytes) + " bytes";
    // Addresses lie inside the zone, even where a transfer may run on past it, unless the
    // family counts them on.
    const int32_t last_address = (f.addresses_run_on ? end : std::min(bytes, end)) - 1;
    const bool data = reach == Reach::write || reach == Reach::protect;
    if (addr > last_address)
        return usage_error(args, "%s: --addr must be 0 to %d", where.c_str(), last_address);
    if (addr + len > end) {
        if (data)
            return usage_error(args, "%s: --addr + the %s of data must not pass %d", where.c_str(),
                               count_of(len, "byte", "bytes").c_str(), end);
        return usage_error(args, "%s: --addr + --len must not pass %d", where.c_str(), end);
    }
    const int32_t no_first = f.facts->no_erase_first, no_last = f.facts->no_erase_last;
    if (reach == Reach::erase && no_last > 0 && addr >= no_first && addr <= no_last)
        return usage_error(args,
                           "the %s never erases bytes %d\u2013%d: --addr must not be %d to %d",
                           chip_of(f), no_first, no_last, no_first, no_last);
    const int32_t unit = f.facts->unit;
    if (unit > 1 && (addr % unit != 0 || len % unit != 0))
        return usage_error(args, "the %s holds words of %d bytes: --addr and %s must be even",
                           chip_of(f), unit, data ? "the number of data bytes" : "--len");
    return kExitOk;
}

// --addr as a number up to 32767 (on a flash card, to its end); check_range then holds it to the
// card's own limit.
std::optional<int64_t> address_of(const Args& args, const CardFamily& f) {
    return args.number("addr", 0, max_address(f), 0);
}

// 0 when the reader is open; otherwise the exit status.
int open(const Args& args, Session& session) {
    session.icdev = open_reader(args);
    if (session.icdev <= 0) return kExitFailed;
    if (session.family->prepare) session.family->prepare(session.icdev);
    return kExitOk;
}

// Runs the family's check before the command does anything to the card, so that a card of
// another family is not read, written or unlocked as this one (it would answer with plausible
// bytes: open lines read as FF). --force skips it. 0 when the card is of the family; otherwise
// the exit status after a message that names the check and the family `zkic detect` finds
// (chk_card, the same order of checks; it powers the card off between them). `not_done` says
// what did not happen: "nothing was read".
int check_family(const Args& args, const Session& session, const char* not_done) {
    const CardFamily& f = *session.family;
    const auto check_fn = check_of(f);
    if (!check_fn || args.has("force")) return kExitOk;
    const int16_t s = check_fn(session.icdev);
    if (s == 0) return kExitOk;
    const std::string check =
        std::string("the ") + chip_of(f) + " check (" + check_name_of(f) + ")";
    if (s != IC_ERR_CARD_TYPE) return report_failure(("running " + check).c_str(), s);
    const int16_t found = chk_card(session.icdev);
    const std::string finds = found == ZKIC_CARD_UNKNOWN
                                  ? "zkic detect recognises no family either (is there a card? "
                                    "'zkic status' tells)"
                                  : "zkic detect finds " + detected_text(found);
    const std::string error = "the card is not " + with_article(chip_of(f)) + ": it fails " + check;
    const std::string hint = std::string(not_done) + "; name the card's family, or give --force " +
                             "to go on as " + f.name;
    std::fprintf(stderr, "zkic %s: %s%s%s\nzkic %s: %s\nzkic %s: %s\n", args.command(),
                 error.c_str(), f.check_note ? "; " : "", f.check_note ? f.check_note : "",
                 args.command(), finds.c_str(), args.command(), hint.c_str());
    if (args.json()) {
        JsonObject object(args.command(), IC_ERR_CARD_TYPE);
        object.text("status_name", "IC_ERR_CARD_TYPE").text("error", error).text("hint", hint);
        object.number("card_type", found);
        if (const auto card = detected_card(found))
            object.text("detected_family", card->first);
        else
            object.null("detected_family");
        emit_json(object);
    }
    return kExitFailed;
}

// The data of write/protect: --hex TEXT, --in FILE or the bytes on standard input (not a
// terminal), 1 to max_length bytes.
std::optional<std::vector<uint8_t>> input_data(const Args& args, const CardFamily& family) {
    const auto max_data = static_cast<size_t>(max_length(family));
    constexpr const char* kGive =
        "give the data with either --hex HEX or --in FILE, or as bytes on standard input";
    if (args.has("hex") && args.has("in")) {
        usage_error(args, "%s, not both options", kGive);
        return std::nullopt;
    }
    std::optional<std::vector<uint8_t>> bytes;
    if (auto text = args.get("hex")) {
        bytes = parse_hex(*text);
        if (!bytes) usage_error(args, "--hex is not hexadecimal text");
    } else if (args.has("in")) {
        bytes = read_input(args, max_data);
    } else if (::isatty(STDIN_FILENO) == 1) {
        usage_error(args, "no data: %s", kGive);
        return std::nullopt;
    } else {
        bytes = read_input(args, max_data);
        if (bytes && bytes->empty()) {
            usage_error(args, "no data on standard input: %s", kGive);
            return std::nullopt;
        }
    }
    if (bytes && (bytes->empty() || bytes->size() > max_data)) {
        usage_error(args, "the data must hold 1 to %zu bytes", max_data);
        return std::nullopt;
    }
    return bytes;
}

// The family's code for `zone`, read and checked for its length before the card sees it.
std::optional<Secret> read_code(const Args& args, const CardFamily& family, int16_t zone) {
    const size_t expected = code_length(family, zone);
    if (!family.unlock || expected == 0) {
        unsupported(args, family);
        return std::nullopt;
    }
    const std::string prompt = std::string("code of the ") + family.name + " card (hex): ";
    auto code = read_secret(args, kCodeFileOption, kCodeEnv, prompt.c_str());
    if (!code) return std::nullopt;
    if (code->size() != expected) {
        usage_error(args, "the %s code has %s, %zu %s given", family.name,
                    count_of(static_cast<int64_t>(expected), "byte", "bytes").c_str(), code->size(),
                    code->size() == 1 ? "was" : "were");
        return std::nullopt;
    }
    return code;
}

// The attempts the code of `zone` has left; nothing when the family or the zone has no counter
// or it cannot be read.
std::optional<int> attempts_left(const CardFamily& family, int32_t icdev, int16_t zone) {
    if (!family.counter || ((counter_zones(family) >> zone) & 1) == 0) return std::nullopt;
    int16_t count = 0;
    if (family.counter(icdev, zone, &count) != 0) return std::nullopt;
    return count;
}

// Presents the code, unless it would spend the last attempt without --force. 0, or the exit
// status after a message. The code is never printed: messages name the family and the status.
int present_code(const Args& args, const Session& session, int16_t zone, const Secret& code) {
    const CardFamily& family = *session.family;
    const auto before = attempts_left(family, session.icdev, zone);
    if (before == 1) {
        if (!args.has("force"))
            return usage_error(args,
                               "the %s code has 1 attempt left: a wrong code now locks the card "
                               "for good. Check the code, then run again with --force to present "
                               "it on its last attempt.",
                               family.name);
        warn(args, "warning: presenting the code on its last attempt");
    }
    const int16_t s = family.unlock(session.icdev, zone, code.bytes());
    if (s == 0) return kExitOk;
    report_failure("presenting the card code", s);
    if (const auto after = attempts_left(family, session.icdev, zone)) {
        if (*after == 0)
            std::fprintf(stderr, "zkic %s: no attempts left: the card refuses this code for good\n",
                         args.command());
        else if (*after == 1)
            std::fprintf(stderr,
                         "zkic %s: warning: 1 attempt left: a wrong code now locks the card for "
                         "good (the next one needs --force)\n",
                         args.command());
        else
            std::fprintf(stderr, "zkic %s: %d attempts left\n", args.command(), *after);
    }
    return kExitFailed;
}

// "3 bytes differ", "1 byte differs".
std::string differ_text(int64_t count) {
    return count_of(count, "byte", "bytes") + (count == 1 ? " differs" : " differ");
}

// Reads back the `data` just written at `addr` and compares: a card that ignores a write (a
// write-protected chip, a locked card) still acknowledges it. 0 when the card holds the data;
// otherwise kExitFailed after a message that names the bytes the card did not store.
int verify_written(const Args& args, const Session& session, int32_t addr,
                   std::span<const uint8_t> data) {
    const CardFamily& f = *session.family;
    std::vector<uint8_t> back(data.size());
    if (int16_t s =
            read_card(f, session.icdev, session.zone, addr, back, args.has("quiet"), "verifying");
        s != 0) {
        report_failure("reading back the bytes written", s);
        std::fprintf(stderr,
                     "zkic %s: the bytes were sent, but whether the card stored them is not known "
                     "(--no-verify skips the read-back)\n",
                     args.command());
        return kExitFailed;
    }
    int64_t first = -1, last = -1, count = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (back[i] == data[i]) continue;
        if (first < 0) first = static_cast<int64_t>(i);
        last = static_cast<int64_t>(i);
        ++count;
    }
    if (count == 0) return kExitOk;
    const int64_t from = addr + first, to = addr + last;
    char bytes[64];
    if (from == to)
        std::snprintf(bytes, sizeof bytes, "byte %lld", static_cast<long long>(from));
    else
        std::snprintf(bytes, sizeof bytes, "bytes %lld..%lld", static_cast<long long>(from),
                      static_cast<long long>(to));
    const std::string in_zone = !is_zoned(f) ? "" : " of zone " + std::to_string(session.zone);
    char reads[96];
    std::snprintf(reads, sizeof reads, "byte %lld reads %02X, %02X was written",
                  static_cast<long long>(from), back[static_cast<size_t>(first)],
                  data[static_cast<size_t>(first)]);
    const std::string error =
        std::string("the card did not store ") + bytes + in_zone + ": is it write-protected?";
    std::fprintf(stderr, "zkic %s: %s (%s; %s%s%s)\n", args.command(), error.c_str(),
                 differ_text(count).c_str(), reads, f.write_note ? "; " : "",
                 f.write_note ? f.write_note : "");
    if (args.json())
        emit_json(JsonObject(args.command(), std::nullopt)
                      .null("status_name")
                      .text("error", error)
                      .text("hint", std::string(f.write_note ? f.write_note : "") +
                                        (f.write_note ? "; " : "") +
                                        "a write-protected chip or area acknowledges a write "
                                        "it ignores; --no-verify skips the read-back")
                      .number("first_differing", from)
                      .number("last_differing", to)
                      .number("differing_bytes", count));
    return kExitFailed;
}

int run_read(const Args& args) {
    Session session;
    if (int rc = begin(args, session, ZoneUse::data); rc != 0) return rc;
    const CardFamily& f = *session.family;
    if (!f.read) return unsupported(args, f);
    const auto addr = address_of(args, f);
    if (!addr) return kExitUsage;
    const int32_t size = zone_bytes(f, session.zone);
    const auto len = args.number("len", 1, max_length(f), std::max<int64_t>(1, size - *addr));
    if (!len) return kExitUsage;
    if (int rc = check_range(args, session, Reach::read, *addr, *len); rc != 0) return rc;
    if (int rc = open(args, session); rc != 0) return rc;
    if (int rc = check_family(args, session, "nothing was read"); rc != 0) return rc;
    std::vector<uint8_t> buf(static_cast<size_t>(*len));
    const int16_t s = read_card(f, session.icdev, session.zone, static_cast<int32_t>(*addr), buf,
                                args.has("quiet"));
    // The port is let go before the output is written, which may wait (a pipe, a FIFO).
    session.close();
    if (s != 0) return report_failure("reading the card", s);
    if (args.has("out") && !write_output(args, buf)) return kExitFailed;
    if (args.json()) {
        JsonObject object("read", 0);
        object.text("family", f.name).number("zone", session.zone).number("address", *addr);
        object.number("length", *len);
        if (auto path = args.get("out"))
            object.text("out", *path);
        else
            object.hex("data", buf);
        emit_json(object);
    } else if (!args.has("out")) {
        hexdump(buf, static_cast<uint32_t>(*addr));
    }
    return kExitOk;
}

// write and protect: data at --addr, optionally after presenting the code (--unlock), then read
// back (unless --no-verify).
int run_write_like(const Args& args, bool protect) {
    Session session;
    if (int rc = begin(args, session, ZoneUse::data); rc != 0) return rc;
    const CardFamily& f = *session.family;
    auto op = protect ? f.protect : f.write;
    if (!op) return unsupported(args, f);
    const auto addr = address_of(args, f);
    if (!addr) return kExitUsage;
    const bool unlock = args.has("unlock");
    if (!unlock && args.has("code-file"))
        return usage_error(args, "--code-file goes with --unlock");
    auto data = input_data(args, f);
    if (!data) return kExitUsage;
    const auto len = static_cast<int32_t>(data->size());
    if (int rc = check_range(args, session, protect ? Reach::protect : Reach::write, *addr, len);
        rc != 0)
        return rc;
    // Writes in any zone are unlocked by the card's code, which is zone 0's (the codes of the
    // other zones only unlock erasing).
    std::optional<Secret> code;
    if (unlock && !(code = read_code(args, f, 0))) return kExitUsage;
    if (int rc = open(args, session); rc != 0) return rc;
    if (int rc = check_family(args, session, "nothing was written"); rc != 0) return rc;
    if (code)
        if (int rc = present_code(args, session, 0, *code); rc != 0) return rc;
    // Protection is one call: the library checks the whole range it protected.
    const int16_t s =
        protect ? op(session.icdev, session.zone, static_cast<int32_t>(*addr), len, data->data())
                : write_card(f, op, session.icdev, session.zone, static_cast<int32_t>(*addr), *data,
                             args.has("quiet"));
    if (s != 0) return report_failure(protect ? "protecting the bytes" : "writing the card", s);
    const bool verify = !args.has("no-verify");
    if (verify)
        if (int rc = verify_written(args, session, static_cast<int32_t>(*addr), *data); rc != 0)
            return rc;
    session.close();
    if (args.json())
        emit_json(JsonObject(protect ? "protect" : "write", 0)
                      .text("family", f.name)
                      .number("zone", session.zone)
                      .number("address", *addr)
                      .number("length", len)
                      .boolean("unlocked", code.has_value())
                      .boolean("verified", verify));
    else
        out("%s %s at %lld%s\n", protect ? "protected" : "wrote",
            count_of(len, "byte", "bytes").c_str(), static_cast<long long>(*addr),
            verify ? "" : " (not read back: --no-verify)");
    return kExitOk;
}

int run_write(const Args& args) {
    return run_write_like(args, false);
}
int run_protect(const Args& args) {
    return run_write_like(args, true);
}

// erase: a range of bytes, or the whole card for a family erased only as a whole.
int run_erase(const Args& args) {
    Session session;
    if (int rc = begin(args, session, ZoneUse::data); rc != 0) return rc;
    const CardFamily& f = *session.family;
    if (!f.erase && !f.erase_all) return unsupported(args, f);
    if (f.erase_all) {
        if (args.has("addr") || args.has("len"))
            return usage_error(args, "the %s card is erased only as a whole: --%s does not apply",
                               f.name, args.has("addr") ? "addr" : "len");
        if (int rc = open(args, session); rc != 0) return rc;
        if (int rc = check_family(args, session, "nothing was erased"); rc != 0) return rc;
        if (int16_t s = f.erase_all(session.icdev); s != 0)
            return report_failure("erasing the card", s);
        session.close();
        if (args.json())
            emit_json(JsonObject("erase", 0).text("family", f.name).boolean("whole_card", true));
        else
            out("erased the whole card\n");
        return kExitOk;
    }
    const auto addr = address_of(args, f);
    if (!addr) return kExitUsage;
    const int32_t size = zone_bytes(f, session.zone);
    const auto len = args.number("len", 1, max_length(f), std::max<int64_t>(1, size - *addr));
    if (!len) return kExitUsage;
    if (int rc = check_range(args, session, Reach::erase, *addr, *len); rc != 0) return rc;
    if (int rc = open(args, session); rc != 0) return rc;
    if (int rc = check_family(args, session, "nothing was erased"); rc != 0) return rc;
    if (int16_t s = f.erase(session.icdev, session.zone, static_cast<int16_t>(*addr),
                            static_cast<int16_t>(*len));
        s != 0)
        return report_failure("erasing the card", s);
    session.close();
    if (args.json())
        emit_json(JsonObject("erase", 0)
                      .text("family", f.name)
                      .boolean("whole_card", false)
                      .number("zone", session.zone)
                      .number("address", *addr)
                      .number("length", *len));
    else
        out("erased %s at %lld\n", count_of(*len, "byte", "bytes").c_str(),
            static_cast<long long>(*addr));
    return kExitOk;
}

int run_unlock(const Args& args) {
    Session session;
    if (int rc = begin(args, session, ZoneUse::code); rc != 0) return rc;
    auto code = read_code(args, *session.family, session.zone);
    if (!code) return kExitUsage;
    if (int rc = open(args, session); rc != 0) return rc;
    if (int rc = check_family(args, session, "no code was presented"); rc != 0) return rc;
    if (int rc = present_code(args, session, session.zone, *code); rc != 0) return rc;
    const auto left = attempts_left(*session.family, session.icdev, session.zone);
    session.close();
    if (args.json()) {
        JsonObject object("unlock", 0);
        object.text("family", session.family->name).number("zone", session.zone);
        object.boolean("unlocked", true);
        if (left)
            object.number("attempts_left", *left);
        else
            object.null("attempts_left");
        emit_json(object);
    } else {
        out("unlocked: the card accepts writes until it is powered off\n");
    }
    return kExitOk;
}

// The counter in words: what the number counts.
std::string counter_words(const CardFamily& f, int16_t zone, int count) {
    if (f.counter_text) return f.counter_text(zone, count);
    const std::string_view word = f.code_word;
    return attempts_left_text(count,
                              word == "code" ? "the card's code" : "the " + std::string(word));
}

int run_counter(const Args& args) {
    Session session;
    if (int rc = begin(args, session, ZoneUse::counter); rc != 0) return rc;
    const CardFamily& f = *session.family;
    if (!f.counter) return unsupported(args, f);
    if (int rc = open(args, session); rc != 0) return rc;
    if (int rc = check_family(args, session, "the counter was not read"); rc != 0) return rc;
    int16_t count = 0;
    if (int16_t s = f.counter(session.icdev, session.zone, &count); s != 0)
        return report_failure("reading the counter", s);
    session.close();
    const std::string words = counter_words(f, session.zone, count);
    if (args.json())
        emit_json(JsonObject("counter", 0)
                      .text("family", f.name)
                      .number("zone", session.zone)
                      .number("attempts_left", count)
                      .text("counts", words));
    else
        out("%s\n", words.c_str());
    return kExitOk;
}

// Paragraphs the card commands' help texts share; each starts with its blank line.
#define ZKIC_READER_OPTIONS                                                    \
    "  --port N, --device PATH, --baud B\n"                                    \
    "                      the reader (see 'zkic help'; default: discovery)\n" \
    "  --json              the result as one JSON object (keys below)\n"       \
    "  --quiet             nothing on standard error but errors (no progress bar)\n"
#define ZKIC_DATA_NOTE                                                                       \
    "\n"                                                                                     \
    "The data: --hex HEX, hexadecimal text (white space allowed between bytes; bytes with\n" \
    "spaces go in one quoted argument: --hex '48 45 4C'), or --in FILE, the bytes of a\n"    \
    "regular file or a pipe (--in <(...)), or else (or with --in -) the bytes on standard\n" \
    "input (a pipe or a file, not a terminal);\n"                                            \
    "1 to 32767 bytes (on a flash card up to its size). It is read before the reader is\n"   \
    "opened.\n"
#define ZKIC_CHECK_NOTE                                                                         \
    "\n"                                                                                        \
    "Before anything else reaches the card, the command runs the family's check from the\n"     \
    "library, chk_ and the family's name (chk_4442, chk_24c16, chk_45d041, ...); every\n"       \
    "family has one, with two exceptions to the name: 4418 runs chk_4428 (chk_4418 accepts\n"   \
    "any card; an SLE4418 carries the SLE4428's identification), and 1608 and 153 read the\n"   \
    "answer to reset they keep in their configuration zone (chk_1608 and chk_153 reset the\n"   \
    "card, which would end an unlock or authentication). The EEPROM checks write one byte\n"    \
    "and put it back, so a write-protected EEPROM fails them. A card that fails the check is\n" \
    "left as it is (exit status 1), and the tool names the family 'zkic detect' finds for it\n" \
    "(those checks power the card off: an unlock is lost). --force skips the check.\n"
#define ZKIC_VERIFY_NOTE                                                                        \
    "\n"                                                                                        \
    "After the write the command reads the bytes back and compares them: a card that ignored\n" \
    "some (a write-protected chip or area, a code not presented) fails with exit status 1,\n"   \
    "e.g. 'the card did not store bytes 16..19: is it write-protected?'. --no-verify skips\n"   \
    "the read-back; the output then says so.\n"
#define ZKIC_CODE_NOTE                                                                       \
    "\n"                                                                                     \
    "The code is hexadecimal text read from the regular file given with --code-file, else\n" \
    "from the environment variable ZKIC_CARD_CODE, else from a prompt without echo. It is\n" \
    "never taken from the command line and never printed. It is read, and its length\n"      \
    "checked, before the reader is opened.\n"
#define ZKIC_ATTEMPTS_NOTE                                                                     \
    "\n"                                                                                       \
    "Each wrong code costs one attempt, and a wrong code on the last one locks the card for\n" \
    "good: when the card's counter shows 1 attempt left, the code is presented only with\n"    \
    "--force (else exit status 2, with nothing sent). After a wrong code the attempts left\n"  \
    "are shown.\n"
#define ZKIC_FORCE_OPTION \
    "  --force             go on with a card that fails the family's check (see below)\n"
#define ZKIC_FORCE_UNLOCK_OPTION                                                        \
    "  --force             go on with a card that fails the family's check, and with\n" \
    "                      --unlock present the code on its last attempt\n"

// The paragraphs that name families or their sizes are made from the library's family table
// (not from the tool's rows, which other files register in an order of their own).

std::string family_note() {
    std::vector<std::string> suffixes, names, sets;
    for (const zkic_family& f : table_rows()) {
        suffixes.emplace_back(f.suffix);
        std::istringstream others(f.names);
        for (std::string name; others >> name;)
            names.push_back(name);
        if (f.code_sets > 0) sets.emplace_back(f.suffix);
    }
    std::string text =
        "FAMILY is a card family, named by the library's suffix: " +
        listed(suffixes, ", ", " and ") +
        "; or by another of its names: " + listed(names, ", ", " and ") +
        " (any letter case). Run the command without one for the list with what each holds "
        "('zkic detect' tells which one a card is).";
    if (!sets.empty())
        text += " For " + listed(sets, " and ", " and ") +
                ", --zone of unlock and counter names a password set.";
    return "\n" + wrapped(text);
}

std::string transfer_note() {
    std::vector<std::string> pages;
    for (const zkic_family& f : table_rows())
        if (f.addressing == ZKIC_ADDRESS_PAGED)
            pages.push_back(std::to_string(f.page_bytes) + " on the " + f.chip);
    std::string text =
        "Addresses and lengths are checked against the card (or the zone) before the reader is "
        "opened: a range past its end is refused with the card's limit (exit status 2).";
    if (!pages.empty())
        text +=
            " On a flash card an address counts through its pages (blocks): A is page A / N, "
            "offset A % N, with N " +
            listed(pages, ", ", " and ") + ".";
    text +=
        " A transfer that takes longer than a second shows its progress on standard error "
        "(bytes done, rate, time left) when standard error is a terminal; --quiet turns it "
        "off.";
    return "\n" + wrapped(text);
}

std::string erase_usage() {
    std::vector<std::string> by_range, whole;
    for (const zkic_family& f : table_rows()) {
        if (f.operations & ZKIC_FAMILY_ERASE) by_range.emplace_back(f.suffix);
        if (f.operations & ZKIC_FAMILY_ERASE_ALL) whole.emplace_back(f.suffix);
    }
    return "usage: zkic erase FAMILY [--addr A] [--len N] [--zone Z] [--force] [--json]\n\n" +
           wrapped(
               "Erases N bytes at address A (default: A = 0, to the end of the card or of the "
               "zone), every bit back to 1, and prints how many it erased. It works on the "
               "families " +
               listed(by_range, ", ", " and ") + " (a range of bytes), and " +
               listed(whole, ", ", " and ") +
               ", which are erased only as a whole with the family's erase-all command: they "
               "take no --addr or --len. The other families have no erase (write 0xFF bytes "
               "instead). Cards with a code refuse erasing until it was presented (zkic "
               "unlock), some areas also until their erase code was.") +
           "\n" ZKIC_FORCE_OPTION ZKIC_READER_OPTIONS
           "\n"
           "JSON keys: command, status, family, whole_card (true for an erase-all), zone,\n"
           "address, length.\n" ZKIC_CHECK_NOTE +
           family_note();
}

std::string protect_usage() {
    std::vector<std::string> limits;
    for (const zkic_family& f : table_rows())
        if (f.protect_end > 0 && f.protect_end < f.size)
            limits.push_back(std::string(f.chip) + ": bytes 0 to " +
                             std::to_string(f.protect_end - 1) + " only");
    return "usage: zkic protect FAMILY [--addr A] [--hex HEX | --in FILE | < FILE]\n"
           "       [--unlock [--code-file FILE]] [--force] [--no-verify] [--json]\n\n" +
           wrapped("Writes the data at address A and protects them for good (" +
                   listed(limits, "; ", "; ") +
                   "; the library checks the protection bits), then reads the data back. "
                   "Protection cannot be undone.") +
           "\n"
           "  --unlock            present the card's code first, in the same session\n"
           "  --code-file FILE    the code (with --unlock)\n" ZKIC_FORCE_UNLOCK_OPTION
           "  --no-verify         do not read the bytes back\n"
           "  --hex HEX, --in FILE  the data (see below)\n" ZKIC_READER_OPTIONS
           "\n"
           "JSON keys: as for zkic write.\n" ZKIC_DATA_NOTE ZKIC_VERIFY_NOTE ZKIC_CHECK_NOTE +
           family_note() + ZKIC_CODE_NOTE ZKIC_ATTEMPTS_NOTE;
}

// What --zone of zkic counter names on a zoned card: "--zone 0 the card's code, --zone 1-4 the
// zone's code", "--zone N the write code of password set N (0-7)".
std::string counted_by_zone(const zkic_family& f) {
    if (f.code_sets > 0)
        return "--zone N the write code of password set N (0 to " +
               std::to_string(f.code_sets - 1) + ")";
    std::vector<std::string> parts;
    std::vector<int> zone_codes, erase_counters;
    for (int z = 0; z < f.zone_count; ++z) {
        if (f.zones[z].code_attempts > 0 && z > 0) zone_codes.push_back(z);
        if (f.zones[z].code_attempts == 0 && f.zones[z].erase_attempts > 0)
            erase_counters.push_back(z);
    }
    if (f.zones[0].code_attempts > 0) parts.emplace_back("--zone 0 the card's code");
    if (!zone_codes.empty())
        parts.push_back("--zone " + std::to_string(zone_codes.front()) + "-" +
                        std::to_string(zone_codes.back()) + " the zone's code");
    for (int z : erase_counters)
        parts.push_back("--zone " + std::to_string(z) + " the erases left of zone " +
                        std::to_string(z) + " (its erase counter)");
    return listed(parts, ", ", ", ");
}

std::string counter_usage() {
    // Families that count alike are named together: "1604, 1604b: ...".
    std::vector<std::pair<std::string, std::vector<std::string>>> by_words;
    for (const zkic_family& f : table_rows()) {
        if ((f.operations & ZKIC_FAMILY_COUNTER) == 0 || f.addressing != ZKIC_ADDRESS_ZONED)
            continue;
        const std::string words = counted_by_zone(f);
        auto same = std::find_if(by_words.begin(), by_words.end(),
                                 [&](const auto& entry) { return entry.first == words; });
        if (same == by_words.end())
            by_words.push_back({words, {f.suffix}});
        else
            same->second.emplace_back(f.suffix);
    }
    std::vector<std::string> zoned;
    for (const auto& [words, suffixes] : by_words)
        zoned.push_back(listed(suffixes, ", ", ", ") + ": " + words);
    return "usage: zkic counter FAMILY [--zone Z] [--force] [--json]\n\n" +
           wrapped(
               "Prints the card's counter and what it counts: the attempts left of the "
               "card's code ('3 attempts left of the card's code'; 0: the card refuses the "
               "code for good). On cards with zones --zone names the counter: " +
               listed(zoned, "; ", "; ") + ".") +
           "\n" ZKIC_FORCE_OPTION ZKIC_READER_OPTIONS
           "\n"
           "JSON keys: command, status, family, zone, attempts_left (the number), counts (the\n"
           "line as printed).\n" ZKIC_CHECK_NOTE +
           family_note();
}

const std::string kReadUsage =
    "usage: zkic read FAMILY [--addr A] [--len N] [--zone Z]\n"
    "       [--out FILE] [--force] [--json] [--quiet]\n"
    "\n"
    "Reads N bytes (default: to the end of the card, or of the\n"
    "zone) at address A (default 0) and prints them as a hexdump\n"
    "(address, 16 bytes, ASCII), or writes the raw bytes to FILE\n"
    "with --out (after the reader is closed again).\n"
    "\n"
    "  --out FILE          the raw bytes into FILE (replaced whole or not at all;\n"
    "                      --out -: on standard output)\n" ZKIC_FORCE_OPTION ZKIC_READER_OPTIONS
    "\n"
    "JSON keys: command, status, family, zone, address, length,\n"
    "data (hexadecimal text), or out (the file) with --out.\n" +
    transfer_note() + ZKIC_CHECK_NOTE + family_note();

const Registrar kRead({.name = "read",
                       .summary = "read a memory card (hexdump or raw bytes)",
                       .usage = kReadUsage.c_str(),
                       .run = run_read,
                       .flags = {"force", "quiet"},
                       .options = {"addr", "len", "zone", "out"},
                       .reader = true,
                       .max_words = 1,
                       .json = true});

const std::string kWriteUsage =
    "usage: zkic write FAMILY [--addr A] [--hex HEX | --in FILE | < FILE] [--zone Z]\n"
    "       [--unlock [--code-file FILE]] [--force] [--no-verify] [--json] [--quiet]\n"
    "\n"
    "Writes the data at address A (default 0), reads it back, and prints how many bytes\n"
    "it wrote. Cards with a code refuse writes until it was presented (zkic unlock, or\n"
    "--unlock); protected bytes keep their value. A card image saved with 'zkic read\n"
    "--out FILE' is restored with --in FILE.\n"
    "\n"
    "  --unlock            present the card's code first, in the same session\n"
    "  --code-file FILE    the code (with --unlock)\n" ZKIC_FORCE_UNLOCK_OPTION
    "  --no-verify         do not read the bytes back\n"
    "  --hex HEX, --in FILE  the data (see below)\n" ZKIC_READER_OPTIONS
    "\n"
    "JSON keys: command, status, family, zone, address, length, unlocked, verified (false\n"
    "with --no-verify); a read-back that differs: status null, error, hint,\n"
    "first_differing, last_differing, differing_bytes.\n" ZKIC_DATA_NOTE ZKIC_VERIFY_NOTE +
    transfer_note() + ZKIC_CHECK_NOTE + family_note() + ZKIC_CODE_NOTE ZKIC_ATTEMPTS_NOTE;

const Registrar kWrite({.name = "write",
                        .summary = "write bytes to a memory card",
                        .usage = kWriteUsage.c_str(),
                        .run = run_write,
                        .flags = {"unlock", "force", "no-verify", "quiet"},
                        .options = {"addr", "zone", "hex", "in", "code-file"},
                        .reader = true,
                        .max_words = 1,
                        .json = true});

const std::string kEraseUsage = erase_usage();
const Registrar kErase({.name = "erase",
                        .summary = "erase bytes of a memory card (back to 0xFF)",
                        .usage = kEraseUsage.c_str(),
                        .run = run_erase,
                        .flags = {"force"},
                        .options = {"addr", "len", "zone"},
                        .reader = true,
                        .max_words = 1,
                        .json = true});

const std::string kUnlockUsage =
    "usage: zkic unlock FAMILY [--code-file FILE] [--zone Z] [--force] [--json]\n"
    "\n"
    "Presents the card's code (with --zone, a zone's erase code). A wrong code costs\n"
    "one attempt (see zkic counter); a right one unlocks writing until the card is\n"
    "powered off. Exit status 0 when the card accepted the code, 1 when it refused.\n"
    "\n"
    "  --code-file FILE    the code\n"
    "  --force             go on with a card that fails the family's check, and\n"
    "                      present the code on its last attempt\n" ZKIC_READER_OPTIONS
    "\n"
    "JSON keys: command, status, family, zone, unlocked, attempts_left (null when the\n"
    "family has no counter).\n" ZKIC_CHECK_NOTE +
    family_note() + ZKIC_CODE_NOTE ZKIC_ATTEMPTS_NOTE;
const Registrar kUnlock({.name = "unlock",
                         .summary = "present a memory card's code",
                         .usage = kUnlockUsage.c_str(),
                         .run = run_unlock,
                         .flags = {"force"},
                         .options = {"zone", "code-file"},
                         .reader = true,
                         .max_words = 1,
                         .json = true});

const std::string kProtectUsage = protect_usage();
const Registrar kProtect({.name = "protect",
                          .summary = "write bytes and protect them for good",
                          .usage = kProtectUsage.c_str(),
                          .run = run_protect,
                          .flags = {"unlock", "force", "no-verify"},
                          .options = {"addr", "zone", "hex", "in", "code-file"},
                          .reader = true,
                          .max_words = 1,
                          .json = true});

const std::string kCounterUsage = counter_usage();
const Registrar kCounter(
    {.name = "counter",
     .summary = "show what a memory card's counter has left (attempts of its code)",
     .usage = kCounterUsage.c_str(),
     .run = run_counter,
     .flags = {"force"},
     .options = {"zone"},
     .reader = true,
     .max_words = 1,
     .json = true});

}  // namespace
}  // namespace zkic::cli
