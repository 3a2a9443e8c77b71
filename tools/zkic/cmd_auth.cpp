// zkic auth 1608|153: the host side of the crypto-memory cards' mutual authentication, with the
// library's cipher (SetInit / Authenticate) and the secret Gc from a regular file, the
// environment or a prompt without echo, never from the command line.
//
// The steps are the cards' convention (include/zkic.h, next to SetInit): read the cryptogram Ci
// (8 bytes at 0x20, its first byte the attempts counter), draw a random Q, compute
// SetInit(Ci, Gc, Q) and Authenticate(Ch, Ci_next), send Q and Ch, and read the cryptogram back:
// the card proved that it holds Gc when it now reads FF and bytes 1 to 7 of Ci_next.
#include <sys/random.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "cli.h"
#include "data_io.h"
#include "json.h"
#include "status_text.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

constexpr char kSecretVariable[] = "ZKIC_CARD_SECRET";
constexpr int16_t kBlock = 8;
constexpr int16_t kCryptogram = 0x20;

struct AuthFamily {
    std::string_view word;  // as typed: "1608"
    const char* name;
    int16_t (*read_config)(int32_t icdev, int16_t addr, int16_t len, uint8_t* out);
    int16_t (*init_auth)(int32_t icdev, int16_t len, const uint8_t* data);
};
constexpr AuthFamily kFamilies[] = {
    {"1608", "AT88SC1608", srdconfig_1608, init_auth_1608},
    {"153", "AT88SC153", srdconfig_153, init_auth_153},
};

// Wiped when it goes out of scope, whatever way the command ends.
template <int16_t N>
struct WipedBytes {
    std::array<uint8_t, N> bytes{};
    ~WipedBytes() { explicit_bzero(bytes.data(), bytes.size()); }
    uint8_t* data() { return bytes.data(); }
};

// The attempts left: the 1 bits of the counter byte.
int attempts(uint8_t counter) {
    return std::popcount(counter);
}

// A failure: the message on standard error (report_failure's for a status) and `note` after it,
// and with --json the failure's object with the card, "accepted": false and the attempts left
// (null when the counter could not be read).
int fail(const Args& args, const AuthFamily& family, std::optional<int32_t> status,
         const std::string& what, std::optional<int> attempts_left, const std::string& note = "") {
    std::string error = what;
    if (status) {
        report_failure(what.c_str(), *status);
        error += " failed: " + status_text(*status);
    } else {
        std::fprintf(stderr, "zkic auth: %s\n", what.c_str());
    }
    if (!note.empty()) std::fprintf(stderr, "zkic auth: %s\n", note.c_str());
    if (args.json()) {
        JsonObject object = failure_object("auth", status, error);
        object.text("card", family.name).boolean("accepted", false);
        if (attempts_left)
            object.number("attempts_left", *attempts_left);
        else
            object.null("attempts_left");
        emit_json(object);
    }
    return kExitFailed;
}

int run(const Args& args) {
    const auto& words = args.words();
    const AuthFamily* family = nullptr;
    const zkic_family* named = words.empty() ? nullptr : zkic_family_named(words[0].c_str());
    for (const AuthFamily& f : kFamilies)
        if (named && named->suffix == f.word) family = &f;
    if (!family) return usage_error(args, "name the card: 1608 or 153 (see 'zkic auth --help')");
    if (args.has("secret"))
        return usage_error(args,
                           "the secret is never taken from the command line; use --secret-file "
                           "FILE or $%s",
                           kSecretVariable);

    auto secret = read_secret(args, "secret-file", kSecretVariable, "secret Gc (hex, 8 bytes): ");
    if (!secret) return kExitUsage;
    if (secret->size() != static_cast<size_t>(kBlock))
        return usage_error(args, "the secret Gc has 8 bytes, %zu %s given", secret->size(),
                           secret->size() == 1 ? "was" : "were");

    const int32_t icdev = open_reader(args);
    if (icdev <= 0) return kExitFailed;
    struct Closer {
        int32_t icdev;
        ~Closer() { close_reader(icdev); }
    } closer{icdev};

    std::array<uint8_t, kBlock> ci{};
    if (int16_t s = family->read_config(icdev, kCryptogram, kBlock, ci.data()); s != 0)
        return fail(args, *family, s, "reading the cryptogram", std::nullopt);
    const int before = attempts(ci[0]);
    if (before == 0)
        return fail(args, *family, std::nullopt,
                    "no attempts left: the " + std::string(family->name) +
                        " refuses every authentication for good",
                    0);
    if (before == 1) {
        if (!args.has("force"))
            return usage_error(args,
                               "the %s has 1 authentication attempt left: a wrong secret now "
                               "locks its authentication for good. Check the secret, then run "
                               "again with --force.",
                               family->name);
        warn(args, "warning: authenticating on the last attempt");
    }

    WipedBytes<kBlock> q, answer, next;
    WipedBytes<2 * kBlock> values;
    if (getrandom(q.data(), kBlock, 0) != kBlock) {
        std::fprintf(stderr, "zkic auth: cannot draw a random number: %s\n", std::strerror(errno));
        return kExitFailed;
    }
    SetInit(ci.data(), secret->bytes().data(), q.data());
    Authenticate(answer.data(), next.data());
    // The cipher keeps the blocks it was given: leave no copy of the secret there.
    const std::array<uint8_t, kBlock> zero{};
    SetInit(zero.data(), zero.data(), zero.data());
    std::memcpy(values.data(), q.data(), kBlock);
    std::memcpy(values.data() + kBlock, answer.data(), kBlock);
    const int16_t s = family->init_auth(icdev, 2 * kBlock, values.data());

    std::array<uint8_t, kBlock> after{};
    const int16_t read_back = family->read_config(icdev, kCryptogram, kBlock, after.data());
    const std::optional<int> left =
        read_back == 0 ? std::optional<int>(attempts(after[0])) : std::nullopt;
    if (s != 0)
        return fail(args, *family, s, "authenticating", left,
                    left ? "refused; " + std::to_string(*left) + " attempts left" : "");
    if (read_back != 0)
        return fail(args, *family, read_back, "reading the cryptogram back", std::nullopt);
    std::array<uint8_t, kBlock> expected = next.bytes;
    expected[0] = 0xFF;
    if (after != expected)
        return fail(args, *family, std::nullopt,
                    "the card took the answer, but its cryptogram is not the one expected: it "
                    "did not prove that it holds the secret",
                    left);
    if (args.json())
        emit_json(JsonObject("auth", 0)
                      .text("card", family->name)
                      .boolean("accepted", true)
                      .number("attempts_left", attempts(after[0])));
    else
        out("accepted: the %s proved that it holds the secret (its cryptogram moved on); %d "
            "attempts left\n",
            family->name, attempts(after[0]));
    return kExitOk;
}

constexpr char kUsage[] =
    "usage: zkic auth 1608|153 [--secret-file FILE] [--force] [--json]\n"
    "\n"
    "Mutual authentication with an AT88SC1608 (1608) or AT88SC153 (153) card: the card checks\n"
    "that the host knows its secret Gc, and the host checks the card's new cryptogram. On\n"
    "success the zones whose access byte asks for authentication open until the card is reset\n"
    "or powered off (zkic read / write with --zone). Prints whether the card accepted and the\n"
    "attempts left.\n"
    "\n"
    "The steps: read the cryptogram Ci (configuration bytes 0x20 to 0x27; 0x20 is the attempts\n"
    "counter), draw a random Q, compute SetInit(Ci, Gc, Q) and Authenticate(Ch, Ci_next), send Q\n"
    "and Ch, then read the cryptogram back: it must now be FF and bytes 1 to 7 of Ci_next.\n"
    "\n"
    "The secret: 8 bytes of hexadecimal text, read from\n"
    "  --secret-file FILE  the regular file FILE, else\n"
    "  $ZKIC_CARD_SECRET   the environment variable, else\n"
    "                      a prompt on the terminal, with echo off.\n"
    "It is never taken from the command line and never printed, and it is read before the\n"
    "reader is opened.\n"
    "\n"
    "Each refused attempt clears one bit of the attempts counter; with none left the card\n"
    "refuses every authentication for good. With 1 attempt left the tool authenticates only\n"
    "with --force (else exit status 2, with nothing sent).\n"
    "\n"
    "  --force             spend the last attempt\n"
    "  --json              the result as one JSON object: command, status, card, accepted,\n"
    "                      attempts_left (also when the card refused; null when the counter\n"
    "                      could not be read)\n"
    "  --port N, --device PATH, --baud B\n"
    "                      the reader (see 'zkic help'; default: discovery)\n"
    "\n"
    "Exit status 0 when the card accepted and proved itself, 1 when it refused (or did not prove\n"
    "itself), 2 for a missing or malformed secret.\n";

const Registrar registrar({.name = "auth",
                           .summary = "mutual authentication with an AT88SC1608 or AT88SC153",
                           .usage = kUsage,
                           .run = run,
                           .flags = {"force"},
                           // --secret is known only to be refused with its own message.
                           .options = {"secret-file", "secret"},
                           .reader = true,
                           .max_words = 1,
                           .json = true});

}  // namespace
}  // namespace zkic::cli
