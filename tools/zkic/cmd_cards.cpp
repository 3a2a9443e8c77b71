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
#include <deque>
#include <string>

#include "card_family.h"
#include "cli.h"
#include "data_io.h"
#include "family_names.h"
#include "json.h"
#include "transfer.h"

namespace zkic::cli {
namespace {

// Rows are copied in: a family may be registered from a temporary.
std::deque<CardFamily>& family_table() {
    static std::deque<CardFamily> rows;
    return rows;
}

constexpr const char* kCodeEnv = "ZKIC_CARD_CODE";
constexpr std::string_view kCodeFileOption = "code-file";

// Addresses and lengths go up to 32767 (the library's 16-bit arguments), and on a larger card
// (the flash cards) to its end.
constexpr int64_t kMax16 = 32767;
int64_t max_address(const CardFamily& f) {
    return std::max<int64_t>(kMax16, int64_t{f.size} - 1);
}
int64_t max_length(const CardFamily& f) {
    return std::max<int64_t>(kMax16, f.size);
}

// "sle4442" for 4442: the chip names that mean the family.
std::string chip_names(const CardFamily& f) {
    std::string names;
    for (const family_names::FamilyName& row : family_names::kFamilyNames)
        if (row.suffix == f.name && row.chip != row.suffix)
            names += (names.empty() ? "" : ", ") + std::string(row.chip);
    return names;
}

void list_families() {
    std::fprintf(stderr, "card families (the chip names in brackets mean the same):\n");
    for (const CardFamily* f : families()) {
        const std::string name =
            std::string(f->name) + (chip_names(*f).empty() ? "" : " (" + chip_names(*f) + ")");
        std::fprintf(stderr, "  %-24s %s\n", name.c_str(), f->description);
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

int unsupported(const Args& args, const CardFamily& family) {
    return usage_error(args, "the %s family has no such operation", family.name);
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

// 0 when the family and zone are good; otherwise the exit status.
int begin(const Args& args, Session& session) {
    session.family = family_of(args);
    if (!session.family) return kExitUsage;
    const auto zone = args.number("zone", 0, 32767, 0);
    if (!zone) return kExitUsage;
    if (*zone != 0 && !session.family->zones)
        return usage_error(args, "the %s family has no zones", session.family->name);
    session.zone = static_cast<int16_t>(*zone);
    return kExitOk;
}

// 0 when the reader is open; otherwise the exit status.
int open(const Args& args, Session& session) {
    session.icdev = open_reader(args);
    if (session.icdev <= 0) return kExitFailed;
    if (session.family->prepare) session.family->prepare(session.icdev);
    return kExitOk;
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
    if (!family.unlock || family.code_length == 0) {
        unsupported(args, family);
        return std::nullopt;
    }
    const std::string prompt = std::string("code of the ") + family.name + " card (hex): ";
    auto code = read_secret(args, kCodeFileOption, kCodeEnv, prompt.c_str());
    if (!code) return std::nullopt;
    const size_t expected =
        family.zone_code_length ? family.zone_code_length(zone) : family.code_length;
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
    if (!family.counter) return std::nullopt;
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

int run_read(const Args& args) {
    Session session;
    if (int rc = begin(args, session); rc != 0) return rc;
    const CardFamily& f = *session.family;
    if (!f.read) return unsupported(args, f);
    const auto addr = args.number("addr", 0, max_address(f), 0);
    if (!addr) return kExitUsage;
    const int32_t size = f.zone_size ? f.zone_size(session.zone) : f.size;
    const auto len = args.number("len", 1, max_length(f), std::max<int64_t>(1, size - *addr));
    if (!len) return kExitUsage;
    if (int rc = open(args, session); rc != 0) return rc;
    // The library refuses a length outside the card before anything is sent; the buffer only
    // has to hold what a valid length asks for.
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

// write and protect: data at --addr, optionally after presenting the code (--unlock).
int run_write_like(const Args& args, bool protect) {
    Session session;
    if (int rc = begin(args, session); rc != 0) return rc;
    const CardFamily& f = *session.family;
    auto op = protect ? f.protect : f.write;
    if (!op) return unsupported(args, f);
    const auto addr = args.number("addr", 0, max_address(f), 0);
    if (!addr) return kExitUsage;
    const bool unlock = args.has("unlock");
    if (!unlock && (args.has("force") || args.has("code-file")))
        return usage_error(args, "--%s goes with --unlock",
                           args.has("force") ? "force" : "code-file");
    auto data = input_data(args, f);
    if (!data) return kExitUsage;
    // Writes in any zone are unlocked by the card's code, which is zone 0's (the codes of the
    // other zones only unlock erasing).
    std::optional<Secret> code;
    if (unlock && !(code = read_code(args, f, 0))) return kExitUsage;
    if (int rc = open(args, session); rc != 0) return rc;
    if (code)
        if (int rc = present_code(args, session, 0, *code); rc != 0) return rc;
    const auto len = static_cast<int32_t>(data->size());
    // Protection is one call: the library checks the whole range it protected.
    const int16_t s =
        protect ? op(session.icdev, session.zone, static_cast<int32_t>(*addr), len, data->data())
                : write_card(f, op, session.icdev, session.zone, static_cast<int32_t>(*addr), *data,
                             args.has("quiet"));
    if (s != 0) return report_failure(protect ? "protecting the bytes" : "writing the card", s);
    session.close();
    if (args.json())
        emit_json(JsonObject(protect ? "protect" : "write", 0)
                      .text("family", f.name)
                      .number("zone", session.zone)
                      .number("address", *addr)
                      .number("length", len)
                      .boolean("unlocked", code.has_value()));
    else
        out("%s %s at %lld\n", protect ? "protected" : "wrote",
            count_of(len, "byte", "bytes").c_str(), static_cast<long long>(*addr));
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
    if (int rc = begin(args, session); rc != 0) return rc;
    const CardFamily& f = *session.family;
    if (!f.erase && !f.erase_all) return unsupported(args, f);
    if (f.erase_all) {
        if (args.has("addr") || args.has("len"))
            return usage_error(args, "the %s card is erased only as a whole: --%s does not apply",
                               f.name, args.has("addr") ? "addr" : "len");
        if (int rc = open(args, session); rc != 0) return rc;
        if (int16_t s = f.erase_all(session.icdev); s != 0)
            return report_failure("erasing the card", s);
        session.close();
        if (args.json())
            emit_json(JsonObject("erase", 0).text("family", f.name).boolean("whole_card", true));
        else
            out("erased the whole card\n");
        return kExitOk;
    }
    const auto addr = args.number("addr", 0, 32767, 0);
    if (!addr) return kExitUsage;
    const int32_t size = f.zone_size ? f.zone_size(session.zone) : f.size;
    const auto len = args.number("len", 1, 32767, std::max<int64_t>(1, size - *addr));
    if (!len) return kExitUsage;
    if (int rc = open(args, session); rc != 0) return rc;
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
    if (int rc = begin(args, session); rc != 0) return rc;
    auto code = read_code(args, *session.family, session.zone);
    if (!code) return kExitUsage;
    if (int rc = open(args, session); rc != 0) return rc;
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

int run_counter(const Args& args) {
    Session session;
    if (int rc = begin(args, session); rc != 0) return rc;
    const CardFamily& f = *session.family;
    if (!f.counter) return unsupported(args, f);
    if (int rc = open(args, session); rc != 0) return rc;
    int16_t count = 0;
    if (int16_t s = f.counter(session.icdev, session.zone, &count); s != 0)
        return report_failure("reading the counter", s);
    session.close();
    if (args.json())
        emit_json(JsonObject("counter", 0)
                      .text("family", f.name)
                      .number("zone", session.zone)
                      .number("attempts_left", count));
    else
        out("%d\n", count);
    return kExitOk;
}

// Paragraphs the card commands' help texts share; each starts with its blank line.
#define ZKIC_READER_OPTIONS                                                    \
    "  --port N, --device PATH, --baud B\n"                                    \
    "                      the reader (see 'zkic help'; default: discovery)\n" \
    "  --json              the result as one JSON object (keys below)\n"       \
    "  --quiet             nothing on standard error but errors (no progress bar)\n"
#define ZKIC_FAMILY_NOTE                                                                       \
    "\n"                                                                                       \
    "FAMILY is a card family, named by the library's suffix: 4442, 4432, 4428, 4418, 4404,\n"  \
    "4406, 4436, 101, 102, 1604, 1604b, 24c01a, 24c02, 24c04, 24c08, 24c16, 24c32, 24c64,\n"   \
    "93c46a, 93c46, 93c57, 93c66, 45d041, ssf1101, 1608, 153; or by the chip: sle4442,\n"      \
    "at88sc102, at24c16, at93c46, at45d041, at88sc1608, ... Run the command without one for\n" \
    "the list with what each holds ('zkic detect' tells which one a card is). For 1608 and\n"  \
    "153, --zone of unlock and counter names a password set.\n"
#define ZKIC_DATA_NOTE                                                                        \
    "\n"                                                                                      \
    "The data: --hex HEX, hexadecimal text (white space allowed between bytes; bytes with\n"  \
    "spaces go in one quoted argument: --hex '48 45 4C'), or --in FILE, the bytes of a\n"     \
    "regular file, or else the bytes on standard input (a pipe or a file, not a terminal);\n" \
    "1 to 32767 bytes (on a flash card up to its size). It is read before the reader is\n"    \
    "opened.\n"
#define ZKIC_TRANSFER_NOTE                                                                       \
    "\n"                                                                                         \
    "Addresses and lengths go from 0 to 32767, on a flash card to its end: there an address\n"   \
    "counts through the pages, A being page A / 264, offset A % 264 on the AT45D041 and block\n" \
    "A / 1024, offset A % 1024 on the SSF1101. A transfer that takes longer than a second\n"     \
    "shows its progress on standard error (bytes done, rate, time left) when standard error\n"   \
    "is a terminal; --quiet turns it off.\n"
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

const Registrar kRead(
    {.name = "read",
     .summary = "read a memory card (hexdump or raw bytes)",
     .usage = "usage: zkic read FAMILY [--addr A] [--len N] [--zone Z]\n"
              "       [--out FILE] [--json] [--quiet]\n"
              "\n"
              "Reads N bytes (default: to the end of the card, or of the\n"
              "zone) at address A (default 0) and prints them as a hexdump\n"
              "(address, 16 bytes, ASCII), or writes the raw bytes to FILE\n"
              "with --out (after the reader is closed again). FILE is a\n"
              "regular file, replaced whole or, when writing fails, left as\n"
              "it was.\n"
              "\n"
              "  --out FILE          the raw bytes into FILE\n" ZKIC_READER_OPTIONS "\n"
              "JSON keys: command, status, family, zone, address, length,\n"
              "data (hexadecimal text), or out (the file) with --out.\n" ZKIC_TRANSFER_NOTE
                  ZKIC_FAMILY_NOTE,
     .run = run_read,
     .flags = {"quiet"},
     .options = {"addr", "len", "zone", "out"},
     .reader = true,
     .max_words = 1,
     .json = true});

const Registrar kWrite(
    {.name = "write",
     .summary = "write bytes to a memory card",
     .usage =
         "usage: zkic write FAMILY [--addr A] [--hex HEX | --in FILE | < FILE] [--zone Z]\n"
         "       [--unlock [--code-file FILE] [--force]] [--json] [--quiet]\n"
         "\n"
         "Writes the data at address A (default 0) and prints how many bytes it wrote.\n"
         "Cards with a code refuse writes until it was presented (zkic unlock, or\n"
         "--unlock); protected bytes keep their value.\n"
         "\n"
         "  --unlock            present the card's code first, in the same session\n"
         "  --code-file FILE    the code (with --unlock)\n"
         "  --force             spend the code's last attempt (with --unlock)\n"
         "  --hex HEX, --in FILE  the data (see below)\n" ZKIC_READER_OPTIONS "\n"
         "JSON keys: command, status, family, zone, address, length, unlocked.\n" ZKIC_DATA_NOTE
             ZKIC_TRANSFER_NOTE ZKIC_FAMILY_NOTE ZKIC_CODE_NOTE ZKIC_ATTEMPTS_NOTE,
     .run = run_write,
     .flags = {"unlock", "force", "quiet"},
     .options = {"addr", "zone", "hex", "in", "code-file"},
     .reader = true,
     .max_words = 1,
     .json = true});

const Registrar kErase(
    {.name = "erase",
     .summary = "erase bytes of a memory card (back to 0xFF)",
     .usage = "usage: zkic erase FAMILY [--addr A] [--len N] [--zone Z] [--json]\n"
              "\n"
              "Erases N bytes at address A (default: A = 0, to the end of the card or of the\n"
              "zone), every bit back to 1, and prints how many it erased. The three-wire cards\n"
              "(93c46a, 93c46, 93c57, 93c66) and the ssf1101 are erased only as a whole, with\n"
              "the family's erase-all command: they take no --addr or --len. Cards with a code\n"
              "refuse erasing until it was presented (zkic unlock), some areas also until their\n"
              "erase code was.\n"
              "\n" ZKIC_READER_OPTIONS "\n"
              "JSON keys: command, status, family, whole_card (true for an erase-all), zone,\n"
              "address, length.\n" ZKIC_FAMILY_NOTE,
     .run = run_erase,
     .options = {"addr", "len", "zone"},
     .reader = true,
     .max_words = 1,
     .json = true});

const Registrar kUnlock(
    {.name = "unlock",
     .summary = "present a memory card's code",
     .usage = "usage: zkic unlock FAMILY [--code-file FILE] [--zone Z] [--force] [--json]\n"
              "\n"
              "Presents the card's code (with --zone, a zone's erase code). A wrong code costs\n"
              "one attempt (see zkic counter); a right one unlocks writing until the card is\n"
              "powered off. Exit status 0 when the card accepted the code, 1 when it refused.\n"
              "\n"
              "  --code-file FILE    the code\n"
              "  --force             spend the code's last attempt\n" ZKIC_READER_OPTIONS "\n"
              "JSON keys: command, status, family, zone, unlocked, attempts_left (null when the\n"
              "family has no counter).\n" ZKIC_FAMILY_NOTE ZKIC_CODE_NOTE ZKIC_ATTEMPTS_NOTE,
     .run = run_unlock,
     .flags = {"force"},
     .options = {"zone", "code-file"},
     .reader = true,
     .max_words = 1,
     .json = true});

const Registrar kProtect(
    {.name = "protect",
     .summary = "write bytes and protect them for good",
     .usage =
         "usage: zkic protect FAMILY [--addr A] [--hex HEX | --in FILE | < FILE]\n"
         "       [--unlock [--code-file FILE] [--force]] [--json]\n"
         "\n"
         "Writes the data at address A and protects them for good (SLE4442/4432: bytes 0\n"
         "to 31 only; the card checks the result). Protection cannot be undone.\n"
         "\n"
         "  --unlock            present the card's code first, in the same session\n"
         "  --code-file FILE    the code (with --unlock)\n"
         "  --force             spend the code's last attempt (with --unlock)\n"
         "  --hex HEX, --in FILE  the data (see below)\n" ZKIC_READER_OPTIONS "\n"
         "JSON keys: command, status, family, zone, address, length, unlocked.\n" ZKIC_DATA_NOTE
             ZKIC_FAMILY_NOTE ZKIC_CODE_NOTE ZKIC_ATTEMPTS_NOTE,
     .run = run_protect,
     .flags = {"unlock", "force"},
     .options = {"addr", "zone", "hex", "in", "code-file"},
     .reader = true,
     .max_words = 1,
     .json = true});

const Registrar kCounter(
    {.name = "counter",
     .summary = "show the attempts left for a memory card's code",
     .usage = "usage: zkic counter FAMILY [--zone Z] [--json]\n"
              "\n"
              "Prints the number of attempts the card's code (with --zone,\n"
              "the zone's erase code) has left; 0: the card refuses it for\n"
              "good.\n"
              "\n" ZKIC_READER_OPTIONS "\n"
              "JSON keys: command, status, family, zone, attempts_left.\n" ZKIC_FAMILY_NOTE,
     .run = run_counter,
     .options = {"zone"},
     .reader = true,
     .max_words = 1,
     .json = true});

}  // namespace

void register_family(const CardFamily& family) {
    family_table().push_back(family);
}

const CardFamily* find_family(std::string_view name) {
    const std::string_view suffix = family_names::suffix_of(name);
    for (const CardFamily& f : family_table())
        if (suffix == f.name) return &f;
    return nullptr;
}

std::vector<const CardFamily*> families() {
    std::vector<const CardFamily*> sorted;
    for (const CardFamily& f : family_table())
        sorted.push_back(&f);
    std::sort(sorted.begin(), sorted.end(), [](const CardFamily* a, const CardFamily* b) {
        return std::string_view(a->name) < std::string_view(b->name);
    });
    return sorted;
}

}  // namespace zkic::cli
