// The card commands: zkic read / write / unlock / protect / counter <family>. Each works for
// every family registered in the card-family table (tools/zkic/card_family.h).
//
// Card codes are secrets: they are read with read_secret (a file, ZKIC_CARD_CODE or a prompt
// without echo), never taken from the command line, never printed, and wiped after use.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/zkic/card_family.h"
#include "tools/zkic/cli.h"

namespace zkic::cli {
namespace {

// Rows are copied in: a family may be registered from a temporary.
std::deque<CardFamily>& family_table() {
    static std::deque<CardFamily> rows;
    return rows;
}

constexpr const char* kCodeEnv = "ZKIC_CARD_CODE";
constexpr const char* kCodeFileOption = "code-file";

// The largest data file `write` and `protect` take: more than any memory card holds.
constexpr std::streamsize kMaxDataFile = 1 << 20;

// A secret that wipes itself when it goes out of scope.
struct Code {
    std::vector<uint8_t> bytes;
    ~Code() { std::fill(bytes.begin(), bytes.end(), uint8_t{0}); }
};

void list_families() {
    std::fprintf(stderr, "card families:\n");
    for (const CardFamily* f : families())
        std::fprintf(stderr, "  %-10s %s\n", f->name, f->description);
}

// The family named by the first positional argument; nullptr (after a message) otherwise.
const CardFamily* family_of(const Args& args, const char* command) {
    if (args.positional().empty()) {
        std::fprintf(stderr, "zkic %s: name the card family\n", command);
        list_families();
        return nullptr;
    }
    const CardFamily* family = find_family(args.positional().front());
    if (!family) {
        std::fprintf(stderr, "zkic %s: unknown card family '%s'\n", command,
                     args.positional().front().c_str());
        list_families();
    }
    return family;
}

int unsupported(const CardFamily& family, const char* command) {
    std::fprintf(stderr, "zkic %s: the %s family has no such operation\n", command, family.name);
    return 2;
}

// The value of a 16-bit argument; false (after a message) when out of range or malformed.
bool number16(const Args& args, const char* command, std::string_view name, long fallback,
              int16_t& out) {
    long v = args.number(name, fallback);
    if (!args.error().empty()) {
        std::fprintf(stderr, "zkic %s: %s\n", command, args.error().c_str());
        return false;
    }
    if (v < -32768 || v > 32767) {
        std::fprintf(stderr, "zkic %s: --%.*s is out of range\n", command,
                     static_cast<int>(name.size()), name.data());
        return false;
    }
    out = static_cast<int16_t>(v);
    return true;
}

// The data of write/protect: --hex TEXT or --in FILE.
std::optional<std::vector<uint8_t>> input_data(const Args& args, const char* command) {
    if (args.has("hex") == args.has("in")) {
        std::fprintf(stderr, "zkic %s: give the data with either --hex HEX or --in FILE\n",
                     command);
        return std::nullopt;
    }
    if (auto text = args.get("hex")) {
        auto bytes = parse_hex(*text);
        if (!bytes) std::fprintf(stderr, "zkic %s: --hex is not hexadecimal text\n", command);
        return bytes;
    }
    std::ifstream in(*args.get("in"), std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "zkic %s: cannot read the --in file\n", command);
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    char c;
    while (in.get(c)) {
        if (static_cast<std::streamsize>(bytes.size()) >= kMaxDataFile) {
            std::fprintf(stderr, "zkic %s: the --in file is larger than any card\n", command);
            return std::nullopt;
        }
        bytes.push_back(static_cast<uint8_t>(c));
    }
    return bytes;
}

// Reads the family's code and presents it. 0, or the exit code after a message. The code is
// never printed: messages name the family and the status only.
int present_code(const Args& args, const CardFamily& family, int32_t icdev, int16_t zone,
                 const char* command) {
    if (!family.unlock || family.code_length == 0) return unsupported(family, command);
    std::string prompt = std::string("code of the ") + family.name + " card (hex): ";
    auto secret = read_secret(args, kCodeFileOption, kCodeEnv, prompt.c_str());
    if (!secret) return 2;
    Code code{std::move(*secret)};
    const size_t expected =
        family.zone_code_length ? family.zone_code_length(zone) : family.code_length;
    if (code.bytes.size() != expected) {
        std::fprintf(stderr, "zkic %s: the %s code has %zu bytes, %zu were given\n", command,
                     family.name, expected, code.bytes.size());
        return 2;
    }
    int16_t s = family.unlock(icdev, zone, code.bytes);
    if (s != 0) return report_failure("presenting the card code", s);
    return 0;
}

// What every card command starts with: the family, the zone, an open reader.
struct Session {
    const CardFamily* family = nullptr;
    int16_t zone = 0;
    int32_t icdev = 0;
    ~Session() { close_reader(icdev); }
};

// 0 when the session is ready; otherwise the exit code.
int begin(const Args& args, const char* command, Session& session) {
    session.family = family_of(args, command);
    if (!session.family) return 2;
    if (!number16(args, command, "zone", 0, session.zone)) return 2;
    if (session.zone != 0 && !session.family->zones) {
        std::fprintf(stderr, "zkic %s: the %s family has no zones\n", command,
                     session.family->name);
        return 2;
    }
    session.icdev = open_reader(args);
    return session.icdev > 0 ? 0 : 1;
}

int run_read(const Args& args) {
    Session session;
    if (int rc = begin(args, "read", session); rc != 0) return rc;
    const CardFamily& f = *session.family;
    if (!f.read) return unsupported(f, "read");
    int16_t addr = 0, len = 0;
    if (!number16(args, "read", "addr", 0, addr)) return 2;
    const int32_t size = f.zone_size ? f.zone_size(session.zone) : f.size;
    if (!number16(args, "read", "len", std::max<long>(1, size - addr), len)) return 2;
    // The library refuses a length outside the card before anything is sent; the buffer only
    // has to hold what a valid length asks for.
    std::vector<uint8_t> buf(static_cast<size_t>(std::max<int16_t>(len, 0)));
    if (int16_t s = f.read(session.icdev, session.zone, addr, len, buf.data()); s != 0)
        return report_failure("reading the card", s);
    if (auto path = args.get("out")) {
        std::ofstream out(*path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(buf.data()),
                  static_cast<std::streamsize>(buf.size()));
        if (!out) {
            std::fprintf(stderr, "zkic read: cannot write the --out file\n");
            return 1;
        }
        return 0;
    }
    hexdump(buf, static_cast<uint32_t>(addr));
    return 0;
}

// write and protect: data at --addr, optionally after presenting the code (--unlock).
int run_write_like(const Args& args, const char* command, bool protect) {
    Session session;
    if (int rc = begin(args, command, session); rc != 0) return rc;
    const CardFamily& f = *session.family;
    auto op = protect ? f.protect : f.write;
    if (!op) return unsupported(f, command);
    int16_t addr = 0;
    if (!number16(args, command, "addr", 0, addr)) return 2;
    auto data = input_data(args, command);
    if (!data) return 2;
    if (data->empty() || data->size() > 32767) {
        std::fprintf(stderr, "zkic %s: the data must hold 1 to 32767 bytes\n", command);
        return 2;
    }
    if (args.has("unlock")) {
        // Writes in any zone are unlocked by the card's code, which is zone 0's (the codes of
        // the other zones only unlock erasing).
        if (int rc = present_code(args, f, session.icdev, 0, command); rc != 0) return rc;
    }
    const auto len = static_cast<int16_t>(data->size());
    if (int16_t s = op(session.icdev, session.zone, addr, len, data->data()); s != 0)
        return report_failure(protect ? "protecting the bytes" : "writing the card", s);
    std::printf("%s %d bytes at %d\n", protect ? "protected" : "wrote", len, addr);
    return 0;
}

int run_write(const Args& args) {
    return run_write_like(args, "write", false);
}
int run_protect(const Args& args) {
    return run_write_like(args, "protect", true);
}

int run_unlock(const Args& args) {
    Session session;
    if (int rc = begin(args, "unlock", session); rc != 0) return rc;
    if (int rc = present_code(args, *session.family, session.icdev, session.zone, "unlock");
        rc != 0)
        return rc;
    std::printf("unlocked: the card accepts writes until it is powered off\n");
    return 0;
}

int run_counter(const Args& args) {
    Session session;
    if (int rc = begin(args, "counter", session); rc != 0) return rc;
    const CardFamily& f = *session.family;
    if (!f.counter) return unsupported(f, "counter");
    int16_t count = 0;
    if (int16_t s = f.counter(session.icdev, session.zone, &count); s != 0)
        return report_failure("reading the counter", s);
    std::printf("%d\n", count);
    return 0;
}

#define ZKIC_READER_OPTIONS "  --port N, --baud B   the reader (see 'zkic --help')\n"
#define ZKIC_FAMILY_NOTE                                                                   \
    "FAMILY is a card family (sle4442, sle4432, sle4428, sle4418, ...); run the command\n" \
    "without one for the list.\n"
#define ZKIC_CODE_NOTE                                                                          \
    "The code is hexadecimal text read from the file given with --code-file, else from the\n"   \
    "environment variable ZKIC_CARD_CODE, else from a prompt without echo. It is never taken\n" \
    "from the command line and never printed.\n"

const Registrar kRead(
    {"read",
     "read a memory card (hexdump or raw bytes)",
     "usage: zkic read FAMILY [--addr A] [--len N] [--zone Z] [--out FILE]\n"
     "\n"
     "Reads N bytes (default: to the end of the card, or of the zone) at address A (default 0)\n"
     "and prints them as a hexdump, or writes the raw bytes to FILE with "
     "--out.\n" ZKIC_READER_OPTIONS "\n" ZKIC_FAMILY_NOTE,
     run_read,
     {},
     {"addr", "len", "zone", "out"}});

const Registrar kWrite(
    {"write",
     "write bytes to a memory card",
     "usage: zkic write FAMILY [--addr A] (--hex HEX | --in FILE) [--zone Z] [--unlock\n"
     "       [--code-file FILE]]\n"
     "\n"
     "Writes the bytes of HEX (white space allowed between bytes) or of FILE at address A\n"
     "(default 0). With --unlock the card's code is presented first, in the same session.\n"
     "Cards with a code refuse writes until it was presented (zkic unlock, or --unlock);\n"
     "protected bytes keep their value.\n" ZKIC_READER_OPTIONS "\n" ZKIC_FAMILY_NOTE ZKIC_CODE_NOTE,
     run_write,
     {"unlock"},
     {"addr", "zone", "hex", "in", "code-file"}});

const Registrar kUnlock({"unlock",
                         "present a memory card's code",
                         "usage: zkic unlock FAMILY [--code-file FILE] [--zone Z]\n"
                         "\n"
                         "Presents the card's code. A wrong code costs one attempt (see zkic\n"
                         "counter); a right one unlocks writing until the card is powered off.\n"
                         "Exit status 0 when the card accepted the code.\n" ZKIC_READER_OPTIONS
                         "\n" ZKIC_FAMILY_NOTE ZKIC_CODE_NOTE,
                         run_unlock,
                         {},
                         {"zone", "code-file"}});

const Registrar kProtect(
    {"protect",
     "write bytes and protect them for good",
     "usage: zkic protect FAMILY [--addr A] (--hex HEX | --in FILE) [--unlock\n"
     "       [--code-file FILE]]\n"
     "\n"
     "Writes the bytes at address A and protects them for good (SLE4442/4432: bytes 0 to 31\n"
     "only; the card checks the result). Protection cannot be undone.\n" ZKIC_READER_OPTIONS
     "\n" ZKIC_FAMILY_NOTE ZKIC_CODE_NOTE,
     run_protect,
     {"unlock"},
     {"addr", "zone", "hex", "in", "code-file"}});

const Registrar kCounter({"counter",
                          "show the attempts left for a memory card's code",
                          "usage: zkic counter FAMILY [--zone Z]\n"
                          "\n"
                          "Prints the number of attempts the card's code has left (0: the card\n"
                          "is locked for good).\n" ZKIC_READER_OPTIONS "\n" ZKIC_FAMILY_NOTE,
                          run_counter,
                          {},
                          {"zone"}});

}  // namespace

void register_family(const CardFamily& family) {
    family_table().push_back(family);
}

const CardFamily* find_family(std::string_view name) {
    for (const CardFamily& f : family_table())
        if (name == f.name) return &f;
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
