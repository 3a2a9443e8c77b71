// Why the tool has no reader, in words: read from the library's report of the open or the search
// (zkic_discovery_report, whose attempt lines zkic.h documents) and the operating system's cause
// (zkic_last_os_error). A failed open names the device and the cause; a failed search leads with
// the most telling thing it met and lists the ports without a device on one line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zkic::cli {

// One attempt line of the report: "COM4 (/dev/ttyUSB1) at 115200: no such device", or for a
// device opened by its path "/dev/zkic at 115200: permission denied".
struct ReportAttempt {
    std::string port;     // "COM4"; empty for a device named by its path
    std::string path;     // "/dev/ttyUSB1"
    std::string outcome;  // "no such device"
    std::string line;     // the whole line
};

// The attempt of one report line; nothing for the other lines (the call, the port record, the
// conclusion, a parallel port).
std::optional<ReportAttempt> parse_attempt(std::string_view line);

// The report's lines, without their newlines.
std::vector<std::string> report_lines(std::string_view report);

// What went wrong and what to try, each in a few words.
struct Explanation {
    std::string what;
    std::string hint;
};

// "COM4 (/dev/ttyUSB1)", or the path alone for a device named by its path.
std::string port_label(const ReportAttempt& attempt);

// A port the command named (--port or --device) could not be opened: `status` is the open's
// result, `os_error` the errno of zkic_last_os_error, `report` the open's report. `what` is
// "COM4 (/dev/ttyUSB1) failed: no such device, IC_ERR_PORT (-136)" (to follow "opening "); the
// hint follows from the cause.
Explanation explain_open_failure(std::string_view report, int32_t status, int os_error,
                                 const std::string& fallback_label);

// A search found no reader: the most telling of its attempts (a busy port, then a garbled answer,
// a status no reader gives, a refused permission, another open failure, a silent device, and
// last the ports without a device). `baud` is the rate the command was given; `also_at_baud`
// says whether the tool asked every port at that rate as well.
Explanation explain_search_failure(std::span<const ReportAttempt> attempts, int32_t baud,
                                   bool also_at_baud);

// The report's lines as the tool lists them under its headline: each as it is, except that the
// attempts of ports without a device make one line, "COM3, COM5 to COM30, COM1, COM2: no such
// device", where the first of them was.
std::vector<std::string> search_listing(std::string_view report);

// The note for a search that found nothing without ZKIC_PORT_DIR (empty when it is set): the
// ports are the Linux devices, and an emulated reader is found only through ZKIC_PORT_DIR.
std::string port_dir_note(std::span<const ReportAttempt> attempts);

}  // namespace zkic::cli
