/*
 * Turns the text report of a port search or a failed open into explanations for the user: what
 * failed and what to try. report_lines splits the report, parse_attempt takes port, path and
 * outcome from a line, and the explain functions choose the attempt worth telling: the first one
 * for a single open, the most telling one for a search. Outcomes are recognised by their wording,
 * so the phrases matched here must stay the same as those in the report. The only outside state
 * read is ZKIC_PORT_DIR, which decides whether emulated readers are mentioned.
 */
#include "open_report.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "status_text.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

// Compared with the whole outcome, not as a prefix, and printed again by search_listing for the
// grouped ports.
constexpr std::string_view kNoDevice = "no such device";

bool all_digits(std::string_view text) {
    // The test for empty text matters: all_of is true for an empty range, and a bare "COM" would
    // then pass as a port.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// Where " at RATE" ends in `line` when it starts at `at`: at the ": " before the outcome, or at
// " (" of a rate-change note; npos when the text there is no rate.
size_t rate_end(std::string_view line, size_t at) {
    size_t end = at;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])))
        ++end;
    if (end == at) return std::string_view::npos;
    // What follows the digits must fit too, so that " at 2" inside a path is not taken for a rate.
    // In "/dev/ttyS0 at 9600: busy" the result is the position of the colon.
    if (line.substr(end).starts_with(": ") || line.substr(end).starts_with(" (")) return end;
    return std::string_view::npos;
}

// The COM number of "COM12"; 0 for anything else.
int com_number(std::string_view port) {
    if (!port.starts_with("COM") || !all_digits(port.substr(3))) return 0;
    // atoi needs a null-terminated string, which a view into a longer line is not, hence the copy.
    return std::atoi(std::string(port.substr(3)).c_str());
}

// "COM3, COM5 to COM30, COM1": the numbers in their order, runs of consecutive ones as ranges.
std::string ports_text(const std::vector<int>& numbers) {
    std::string text;
    for (size_t i = 0; i < numbers.size();) {
        // j moves to the last number of the run that starts at i. The numbers 3, 4, 7, 8, 9 give
        // "COM3, COM4, COM7 to COM9": a run of two is written as a list, a longer one as a range.
        size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1)
            ++j;
        text += (text.empty() ? "" : ", ") + ("COM" + std::to_string(numbers[i]));
        if (j > i) text += (j == i + 1 ? ", COM" : " to COM") + std::to_string(numbers[j]);
        i = j + 1;
    }
    return text;
}

bool port_dir_set() {
    // A variable that is set but empty counts as not set.
    const char* dir = std::getenv("ZKIC_PORT_DIR");
    return dir && *dir;
}

// The kinds of attempt, the most telling first.
enum class Rank { busy, garbled, foreign_status, denied, open_failed, silent, missing, other };

// Sorts an outcome by its opening words. explain_search_failure compares the results with <, so
// the order of the enumerators is the order of preference and moving one changes which port is
// reported.
Rank rank_of(const ReportAttempt& a) {
    const std::string_view o = a.outcome;
    if (o.starts_with("busy")) return Rank::busy;
    if (o.starts_with("opened, no valid answer")) return Rank::garbled;
    if (o.starts_with("answered with status")) return Rank::foreign_status;
    if (o.starts_with("permission denied")) return Rank::denied;
    if (o == kNoDevice) return Rank::missing;
    if (o.starts_with("opened, no answer")) return Rank::silent;
    if (o.starts_with("not a serial port") || o.starts_with("connection refused") ||
        o.starts_with("cannot ") || o.starts_with("the port refused"))
        return Rank::open_failed;
    return Rank::other;
}

// The library code named in parentheses at the end of an outcome: "no valid answer (IC_ERR_BCC)".
std::optional<int32_t> named_status(std::string_view outcome) {
    const size_t open = outcome.rfind('(');
    if (open == std::string_view::npos || !outcome.ends_with(")")) return std::nullopt;
    // The closing parenthesis has been checked, so it lies after `open` and the length cannot go
    // below zero; the 2 takes off both parentheses.
    const std::string_view name = outcome.substr(open + 1, outcome.size() - open - 2);
    for (const StatusName& row : kStatusNames)
        if (row.name == name) return row.status;
    return std::nullopt;
}

// What to try for an open failure of the report, by its words (the search's attempts carry no
// errno of their own).
std::string_view open_failure_hint(std::string_view outcome) {
    if (outcome.starts_with("not a serial port")) return os_error_hint(ENOTTY);
    if (outcome.starts_with("connection refused")) return os_error_hint(ECONNREFUSED);
    if (outcome.starts_with("cannot reach")) return "docs/remote-readers.md says how to check it";
    return {};
}

// Shared by both explain functions; the path, not the COM name, goes in because fuser works on
// files.
std::string busy_hint(const std::string& path) {
    return "close it ('fuser -v " + path + "' shows which)";
}

}  // namespace

std::vector<std::string> report_lines(std::string_view report) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < report.size()) {
        size_t end = report.find('\n', at);
        // A last line without a newline still counts, and a final newline adds no empty line:
        // "a\n\nb\n" gives "a", "" and "b".
        if (end == std::string_view::npos) end = report.size();
        lines.emplace_back(report.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Reads one report line of either form; nothing when it has no rate or no outcome. "COM4
// (/dev/ttyS3) at 9600: busy" gives port "COM4", path "/dev/ttyS3" and outcome "busy". A line that
// starts with a path leaves the port empty, which later code uses to tell the two forms apart.
std::optional<ReportAttempt> parse_attempt(std::string_view line) {
    ReportAttempt a;
    a.line = line;
    // 0 can stand for "not found" because a rate always has a port or path before it.
    size_t rate_at = 0;
    if (const size_t paren = line.find(" (");
        paren != std::string_view::npos && com_number(line.substr(0, paren)) > 0) {
        // "COM4 (PATH) at RATE...": the path ends at the first ") at RATE" after it.
        a.port = line.substr(0, paren);
        // A path may itself contain ") at ", so each match is tried until a real rate follows; the
        // 5 is the length of that text.
        for (size_t close = line.find(") at ", paren); close != std::string_view::npos;
             close = line.find(") at ", close + 1)) {
            if (rate_end(line, close + 5) != std::string_view::npos) {
                a.path = line.substr(paren + 2, close - paren - 2);
                rate_at = close + 5;
                break;
            }
        }
    } else if (line.starts_with("/")) {
        // "PATH at RATE: ...", a device named by its path.
        for (size_t at = line.find(" at "); at != std::string_view::npos;
             at = line.find(" at ", at + 1)) {
            if (rate_end(line, at + 4) != std::string_view::npos) {
                a.path = line.substr(0, at);
                rate_at = at + 4;
                break;
            }
        }
    }
    if (rate_at == 0) return std::nullopt;
    // Searching from the rate on skips any ": " within the path, and also steps over a rate-change
    // note.
    const size_t colon = line.find(": ", rate_at);
    if (colon == std::string_view::npos) return std::nullopt;
    a.outcome = line.substr(colon + 2);
    return a;
}

std::string port_label(const ReportAttempt& attempt) {
    return attempt.port.empty() ? attempt.path : attempt.port + " (" + attempt.path + ")";
}

Explanation explain_open_failure(std::string_view report, int32_t status, int os_error,
                                 const std::string& fallback_label) {
    std::optional<ReportAttempt> attempt;
    for (const std::string& line : report_lines(report))
        if (!attempt) attempt = parse_attempt(line);
    // Only the first line that parses is used. If none does, the caller's label stands in for both
    // the port's name and its path.
    Explanation e;
    const std::string code = status_code(status);
    if (attempt) {
        e.what = port_label(*attempt) + " failed: " + attempt->outcome + ", " + code;
    } else {
        e.what = fallback_label + " failed: " + status_text(status);
    }
    const std::string path = attempt ? attempt->path : fallback_label;
    // The most specific advice wins: a busy port first, since its hint can name the path, then the
    // system error, and the library status only when the error has no hint.
    if (status == IC_ERR_PORT_BUSY)
        e.hint = "another program holds it: " + busy_hint(path);
    else if (std::string_view h = os_error_hint(os_error); !h.empty())
        e.hint = h;
    else
        e.hint = status_hint(status);
    // These errors mean that no device is there, which is also what a user of the emulator sees
    // without the variable. The note is added only for a COM name, not for a device given by its
    // path.
    if ((os_error == ENOENT || os_error == ENODEV || os_error == ENXIO) && !port_dir_set() &&
        attempt && !attempt->port.empty())
        e.hint +=
            "; an emulated reader (zkic-emu) is found only with ZKIC_PORT_DIR set to its --dir";
    return e;
}

Explanation explain_search_failure(std::span<const ReportAttempt> attempts, int32_t baud,
                                   bool also_at_baud) {
    Explanation e;
    const ReportAttempt* top = nullptr;
    Rank best = Rank::other;
    std::vector<int> missing;
    for (const ReportAttempt& a : attempts) {
        const Rank r = rank_of(a);
        // A port may appear once for each rate tried, so its number is collected only once; the
        // size is the count of ports in the message below.
        if (r == Rank::missing &&
            std::find(missing.begin(), missing.end(), com_number(a.port)) == missing.end())
            missing.push_back(com_number(a.port));
        // The strict comparison keeps the earliest of equally ranked attempts. Without the test of
        // `top`, a search with nothing but Rank::other would pick no attempt.
        if (!top || r < best) {
            top = &a;
            best = r;
        }
    }
    if (!top) {
        e.what = "no port was tried";
        e.hint = status_hint(IC_ERR_NO_READER);
        return e;
    }
    const std::string label = port_label(*top);
    switch (best) {
        case Rank::busy:
            e.what = label + " is held by another program";
            e.hint = busy_hint(top->path);
            break;
        case Rank::garbled: {
            const std::optional<int32_t> code = named_status(top->outcome);
            e.what = "a device on " + label + " gave no valid answer";
            // Without a known code in the outcome the hint stays empty.
            if (code) {
                e.what += ": " + std::string(status_meaning(*code));
                e.hint = status_hint(*code);
            }
            break;
        }
        case Rank::foreign_status:
            e.what = "a device on " + label + " " + top->outcome;
            e.hint = "is another kind of device on that port?";
            break;
        case Rank::denied:
            e.what = "permission denied on " + label;
            e.hint = os_error_hint(EACCES);
            break;
        case Rank::open_failed:
            e.what = label + ": " + top->outcome;
            e.hint = open_failure_hint(top->outcome);
            break;
        case Rank::silent:
            e.what = "a device on " + label + " opened but did not answer";
            // also_at_baud tells that the search tried `baud` besides 115200; advising --baud
            // again would then not help.
            if (also_at_baud)
                e.hint = "is the reader powered? it answered neither at 115200 nor at " +
                         std::to_string(baud) + " baud: try 'zkic list --all-rates'";
            else
                e.hint =
                    "is the reader powered, and at 115200 baud? name its rate with --baud B, or "
                    "try 'zkic list --all-rates'";
            break;
        // Reached only when no attempt ranks higher, so one busy or silent port is enough to
        // suppress this message.
        case Rank::missing:
            e.what = "none of the " + std::to_string(missing.size()) + " ports has a device";
            e.hint = "is the reader plugged in?";
            break;
        case Rank::other:
            e.what = label + ": " + top->outcome;
            break;
    }
    return e;
}

// Shortens the report for display in two passes: the first collects the COM ports without a
// device, the second puts one line for all of them where the first stood. With COM3 and COM5
// missing and COM4 busy, the listing is "COM3, COM5: no such device", then COM4's line unchanged.
std::vector<std::string> search_listing(std::string_view report) {
    const std::vector<std::string> lines = report_lines(report);
    std::vector<int> missing;
    for (const std::string& line : lines)
        if (auto a = parse_attempt(line); a && a->outcome == kNoDevice) {
            const int n = com_number(a->port);
            if (n > 0 && std::find(missing.begin(), missing.end(), n) == missing.end())
                missing.push_back(n);
        }
    std::vector<std::string> listing;
    bool grouped = false;
    for (const std::string& line : lines) {
        auto a = parse_attempt(line);
        // A single missing port keeps its full line, path included. Lines that do not parse, or
        // name a device by path, are kept too.
        if (a && a->outcome == kNoDevice && com_number(a->port) > 0 && missing.size() > 1) {
            if (!grouped) listing.push_back(ports_text(missing) + ": " + std::string(kNoDevice));
            grouped = true;
            continue;
        }
        listing.push_back(line);
    }
    return listing;
}

std::string port_dir_note(std::span<const ReportAttempt> attempts) {
    if (port_dir_set()) return {};
    std::string note = "without ZKIC_PORT_DIR the ports are Linux devices";
    // The first attempt serves as the example of how a COM name maps to a device; one given by
    // path has no such mapping to show.
    if (!attempts.empty() && !attempts.front().port.empty())
        note += " (" + attempts.front().port + " is " + attempts.front().path +
                "; the README's 'Ports on Linux' has the table)";
    return note +
           "; an emulated reader (zkic-emu) is found only with ZKIC_PORT_DIR set to its --dir";
}

}  // namespace zkic::cli
