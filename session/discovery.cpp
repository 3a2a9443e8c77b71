#include "session/discovery.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "exports/alias.h"
#include "link/parallel.h"
#include "link/serial.h"
#include "link/status.h"
#include "link/transport.h"
#include "platform/serial_port.h"
#include "reader/services.h"
#include "session/port_record.h"
#include "zkic.h"

namespace zkic::session {

// Ports, frames and pauses of the link layer below.
using namespace zkic::link;

namespace {

constexpr int32_t kUsbRate = 115200;
// Port numbers here are zero-based indexes, so index 2 is COM3. The range 2 to 29 covers 28 ports;
// indexes 0 and 1 (COM1 and COM2) are tried separately after it.
constexpr int16_t kScanFirst = 2;  // COM3: USB-serial readers come first
constexpr int16_t kScanLast = 29;  // COM30
constexpr int kRecordPauseMs = 100;
constexpr int kBeforeClassicPortsMs = 500;
// Waited after the host side's rate was set, by opening or by set_host_rate, and before the reader
// is asked at that rate.
constexpr int kRateSettleMs = 100;
constexpr int kAfterSetBaudMs = 5;
constexpr int kRateSearchPauseMs = 500;
constexpr int kParallelModePauseMs = 2000;

// ---- The discovery report ----------------------------------------------------------------

// What was done on a port when the attempt was made.
enum class Step : uint8_t {
    probe,         // opened (or, parallel: addressed) and asked for the card state
    rate_change,   // the host side's rate of the open port changed, then asked
    after_switch,  // asked after set_baud moved the reader to the caller's rate
    mode_request,  // the parallel reader asked for a reply mode
};

enum class Outcome : uint8_t {
    answered,      // status 0: a reader
    answered_83,   // status 0x83: a reader without a card
    other_status,  // an answer that does not count as a reader
    no_answer,     // time-out, or a reply that was no valid frame
    busy,          // held by another program
    no_device,
    denied,
    not_a_port,    // the device is no terminal (a file, /dev/null, ...)
    open_error,    // any other open failure (see `error`, and `endpoint` for a remote port)
    rate_refused,  // the port refused the rate
    opened,        // zkic_open_port / zkic_open: the port is open, nothing was asked
};

struct Attempt {
    bool parallel;
    bool by_path;  // zkic_open: a device named by its path, not by a port index
    Step step;
    Outcome outcome;
    int16_t status;
    int32_t port;  // port index, or parallel I/O address
    int32_t rate;  // the rate the host side used, or the parallel mode (1: byte)
    int error;     // errno of a failed open
    char path[kReportPathCap];
    char endpoint[kReportPathCap];  // the remote port's HOST:PORT, when it was one
};

struct Counts {
    int answered;
    int other_status;
    int no_answer;
    int busy;
    int missing;
    int denied;
    int failed;
};

struct Report {
    bool started;
    report::Call call;
    int32_t port;
    int32_t baud;
    char call_path[kReportPathCap * 2];  // the path given to zkic_open ("" for none)

    bool record_opened;
    bool record_existed;
    bool record_write_failed;
    bool record_written;
    RecordProblem record_problem;
    int record_error;
    // A port index when below kNoRecordedPort; from that value on it means that no port was
    // recorded, and the report prints the raw number.
    uint8_t record_earlier;
    uint8_t record_now;
    char record_path[kReportPathCap * 2];

    int count;
    // Attempts made after the list was full. They are missing from `attempts` but included in
    // `counts`.
    int dropped;
    Counts counts;
    Attempt attempts[kMaxReportAttempts];

    bool found;
    bool found_parallel;
    bool switched;
    int32_t found_port;
    int32_t found_rate;
    int32_t result;
};

// Zero-initialised per thread: nothing is constructed or allocated when a thread first uses it.
constinit thread_local Report t_report{};

// Copies `src` into `dst`, NUL-terminated; a text that does not fit keeps its end after "...".
void copy_tail(std::span<char> dst, std::string_view src) noexcept {
    if (src.size() < dst.size()) {
        std::memcpy(dst.data(), src.data(), src.size());
        dst[src.size()] = '\0';
        return;
    }
    // The four bytes set aside are the three dots and the NUL. With a 16-byte destination and a
    // 20-character text, the last 12 characters are kept: 3 + 12 + 1 = 16. The end is kept because
    // it is the part of a device path that tells ports apart. The destination needs at least 4
    // bytes, or this subtraction wraps around.
    const size_t keep = dst.size() - 4;
    std::memcpy(dst.data(), "...", 3);
    std::memcpy(dst.data() + 3, src.data() + src.size() - keep, keep);
    dst[dst.size() - 1] = '\0';
}

// Separates failures of the exchange itself from statuses a device sent back. The report shows the
// former as no answer and everything else that is not a reader's answer as another status.
bool transport_failure(int16_t status) noexcept {
    switch (status) {
        case IC_ERR_READ:
        case IC_ERR_WRITE:
        case IC_ERR_TIMEOUT:
        case IC_ERR_BCC:
        case IC_ERR_FRAME:
        case IC_ERR_LENGTH:
            return true;
        default:
            return false;
    }
}

Outcome classify_answer(int16_t status, Step step) noexcept {
    if (status == 0) return Outcome::answered;
    if (status == IC_ERR_STATUS_83) {
        // For a mode request only 0 is success.
        return step == Step::mode_request ? Outcome::other_status : Outcome::answered_83;
    }
    return transport_failure(status) ? Outcome::no_answer : Outcome::other_status;
}

Outcome classify_open(int32_t open_status, int error) noexcept {
    if (open_status == IC_ERR_PORT_BUSY) return Outcome::busy;
    switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return Outcome::no_device;
        case EACCES:
        case EPERM:
            return Outcome::denied;
        case ENOTTY:
            return Outcome::not_a_port;
        default:
            return Outcome::open_error;
    }
}

void count(Counts& c, Outcome outcome) noexcept {
    switch (outcome) {
        case Outcome::answered:
        case Outcome::answered_83:
            ++c.answered;
            break;
        case Outcome::other_status:
            ++c.other_status;
            break;
        case Outcome::no_answer:
            ++c.no_answer;
            break;
        case Outcome::busy:
            ++c.busy;
            break;
        case Outcome::no_device:
            ++c.missing;
            break;
        case Outcome::denied:
            ++c.denied;
            break;
        case Outcome::not_a_port:
        case Outcome::open_error:
        case Outcome::rate_refused:
            ++c.failed;
            break;
        case Outcome::opened:
            break;
    }
}

// The rate the host side of a serial port really runs at when `rate` was asked for.
int32_t host_rate(int32_t rate) noexcept {
    return is_supported_rate(rate) ? rate : 9600;
}

// Adds an attempt on port index (or parallel address) `port` to the report; returns its line,
// or nullptr when the report is full.
Attempt* note(bool parallel, int32_t port, int32_t rate, Step step, Outcome outcome, int16_t status,
              int error) noexcept {
    Report& r = t_report;
    count(r.counts, outcome);
    if (r.count >= kMaxReportAttempts) {
        ++r.dropped;
        return nullptr;
    }
    Attempt& a = r.attempts[r.count++];
    a.parallel = parallel;
    a.by_path = false;
    a.endpoint[0] = '\0';
    a.step = step;
    a.outcome = outcome;
    a.status = status;
    a.port = port;
    a.rate = parallel ? (rate == 1 ? 1 : 0) : host_rate(rate);
    a.error = error;
    a.path[0] = '\0';
    if (!parallel) copy_tail(a.path, port_path(static_cast<int16_t>(port)).view());
    return &a;
}

// A failed open's line takes the remote endpoint the open was to reach, when it had one.
void note_open_failure(Attempt* a) noexcept {
    if (a) copy_tail(a->endpoint, platform::last_open().endpoint);
}

bool parallel_port(int16_t port) noexcept {
    return port > kParallelThreshold;
}

// Opens (port, rate) for discovery; a failure goes into the report. Returns the handle or the
// open error.
int32_t open_noted(int16_t port, int32_t rate, bool quick) noexcept {
    int error = 0;
    const int32_t h = quick ? open_port_quick(port, rate, &error) : open_port(port, rate, &error);
    if (h <= 0)
        note_open_failure(note(false, port, rate, Step::probe, classify_open(h, error), 0, error));
    return h;
}

// Asks the reader behind `icdev` (opened for `port` at `rate`) for the card state once; the
// answer goes into the report.
int16_t ask_noted(int32_t icdev, int16_t port, int32_t rate, Step step) noexcept {
    int16_t state = 0;
    const int16_t s = reader::get_status0(icdev, &state);
    note(parallel_port(port), port, rate, step, classify_answer(s, step), s, 0);
    return s;
}

void note_found(bool parallel, int32_t port, int32_t rate) noexcept {
    Report& r = t_report;
    r.found = true;
    r.found_parallel = parallel;
    r.found_port = port;
    r.found_rate = parallel ? rate : host_rate(rate);
}

void note_record_opened(const PortRecord& record) noexcept {
    Report& r = t_report;
    r.record_opened = true;
    r.record_problem = record.problem();
    r.record_error = record.error();
    r.record_existed = record.existed_before();
    r.record_earlier = record.recorded_port();
    r.record_write_failed = record.write_failed();
    copy_tail(r.record_path, record.path());
}

void note_record_written(const PortRecord& record) noexcept {
    Report& r = t_report;
    // A record that is not held keeps the fields set by note_record_opened, so record_written
    // stays false and the first problem remains visible.
    if (!record.held()) return;
    r.record_written = !record.write_failed();
    r.record_write_failed = record.write_failed();
    // Replaces the error noted at opening, so that the text after "writing it failed" belongs to
    // this write.
    r.record_error = record.error();
    r.record_now = record.recorded_port();
}

// ---- Rendering ----

// Appends formatted text to a bounded buffer and counts the length the whole text needs.
class TextOut {
  public:
    TextOut(char* buf, size_t cap) noexcept : buf_(buf), cap_(cap) {
        if (cap_ > 0) buf_[0] = '\0';
    }
    // The format position is 2 because the implicit object pointer counts as argument 1 of a
    // member function.
    __attribute__((format(printf, 2, 3))) void add(const char* format, ...) noexcept {
        va_list args;
        va_start(args, format);
        // Once the text has reached the capacity, vsnprintf gets a null buffer of size 0, which is
        // allowed and only measures. This also keeps `cap_ - len_` from wrapping around.
        const bool room = len_ < cap_;
        const int n =
            std::vsnprintf(room ? buf_ + len_ : nullptr, room ? cap_ - len_ : 0, format, args);
        va_end(args);
        if (n > 0) len_ += static_cast<size_t>(n);
    }
    size_t length() const noexcept { return len_; }

  private:
    char* buf_;
    size_t cap_;
    size_t len_ = 0;
};

// strerror_r comes in two flavours; both give a text here.
[[maybe_unused]] const char* error_text(int result, const char* buf) noexcept {
    return result == 0 ? buf : "unknown error";
}
[[maybe_unused]] const char* error_text(const char* result, const char*) noexcept {
    return result;
}

// Adds the name of a known status. Otherwise a value from -1 to -255 is shown as the positive
// byte, so -16 becomes 0x10 when it has no name. Zero, positive values and values below -255
// without a name add nothing.
void add_status(TextOut& out, int32_t status) noexcept {
    if (const char* name = status_name(status))
        out.add(" (%s)", name);
    else if (status < 0 && status >= -255)
        out.add(" (reader status 0x%02X)", static_cast<unsigned>(-status));
}

const char* mode_name(int32_t mode) noexcept {
    return mode == 1 ? "byte" : "nibble";
}

void add_attempt(TextOut& out, const Attempt& a) noexcept {
    if (a.parallel) {
        out.add("LPT 0x%04X %s mode%s: ", static_cast<unsigned>(a.port & 0xFFFF), mode_name(a.rate),
                a.step == Step::mode_request ? " request" : "");
    } else if (a.by_path) {
        out.add("%s at %d: ", a.path, static_cast<int>(a.rate));
    } else {
        out.add("COM%d (%s) at %d", port_com_number(static_cast<int16_t>(a.port)), a.path,
                static_cast<int>(a.rate));
        if (a.step == Step::rate_change) out.add(" (host rate changed)");
        if (a.step == Step::after_switch) out.add(" (after set_baud)");
        out.add(": ");
        if (a.step == Step::probe && a.outcome == Outcome::no_answer) out.add("opened, ");
    }
    switch (a.outcome) {
        case Outcome::answered:
            out.add("reader answered");
            break;
        case Outcome::answered_83:
            out.add("reader answered with status 0x83");
            break;
        case Outcome::other_status:
            out.add("answered with status 0x%02X, which is no reader's answer",
                    static_cast<unsigned>(-a.status) & 0xFF);
            break;
        case Outcome::no_answer:
            out.add(a.status == IC_ERR_TIMEOUT ? "no answer" : "no valid answer");
            add_status(out, a.status);
            break;
        case Outcome::busy:
            out.add("busy: held by another program");
            break;
        case Outcome::no_device:
            out.add("no such device");
            break;
        case Outcome::denied:
            out.add("permission denied");
            break;
        case Outcome::not_a_port:
            out.add("not a serial port");
            break;
        case Outcome::open_error: {
            char buf[128];
            const char* text = error_text(::strerror_r(a.error, buf, sizeof buf), buf);
            if (a.endpoint[0] && a.error == ECONNREFUSED)
                out.add("connection refused by %s", a.endpoint);
            else if (a.endpoint[0])
                out.add("cannot reach %s: %s", a.endpoint, text);
            else
                out.add("cannot open: %s", text);
            break;
        }
        case Outcome::rate_refused:
            out.add("the port refused the rate");
            break;
        case Outcome::opened:
            out.add("opened");
            break;
    }
    out.add("\n");
}

void add_call(TextOut& out, const Report& r) noexcept {
    switch (r.call) {
        case report::Call::ic_init:
        case report::Call::auto_init:
            out.add("%s(port %d, baud %d)\n",
                    r.call == report::Call::ic_init ? "ic_init" : "auto_init",
                    static_cast<int>(r.port), static_cast<int>(r.baud));
            break;
        case report::Call::usb_ic_init:
            out.add("usb_ic_init()\n");
            break;
        case report::Call::usb_select_reader:
            out.add("usb_select_reader(id 0x%02X)\n", static_cast<unsigned>(r.port) & 0xFF);
            break;
        case report::Call::usb_get_reader_list:
            out.add("usb_get_reader_list()\n");
            break;
        case report::Call::chk_baud:
            out.add("chk_baud(port %d)\n", static_cast<int>(r.port));
            break;
        case report::Call::init_45:
            out.add("Init_45(port 0x%04X)\n", static_cast<unsigned>(r.port) & 0xFFFF);
            break;
        case report::Call::zkic_open_port:
            out.add("zkic_open_port(port %d, baud %d)\n", static_cast<int>(r.port),
                    static_cast<int>(r.baud));
            break;
        case report::Call::zkic_open:
            out.add("zkic_open(%s, baud %d)\n", r.call_path[0] ? r.call_path : "no path",
                    static_cast<int>(r.baud));
            break;
    }
}

void add_record(TextOut& out, const Report& r) noexcept {
    // Calls that do not open the record, such as chk_baud, and a usb_select_reader call refused
    // for its id leave this false, and the report then has no record line.
    if (!r.record_opened) return;
    char buf[128];
    out.add("port record %s: ", r.record_path[0] ? r.record_path : "(none)");
    // A null text stands for no problem. Any other text ends the line here, since the earlier and
    // written ports mean nothing for a record that was not used.
    if (const char* problem = record_problem_text(r.record_problem)) {
        out.add("not used: %s", problem);
        if (r.record_error)
            out.add(" (%s)", error_text(::strerror_r(r.record_error, buf, sizeof buf), buf));
        out.add("\n");
        return;
    }
    if (r.record_existed && r.record_earlier < kNoRecordedPort)
        out.add("earlier port COM%d", r.record_earlier + 1);
    else if (r.record_existed)
        out.add("no earlier port (byte 1 is %u)", static_cast<unsigned>(r.record_earlier));
    else
        out.add("no earlier data");
    if (r.record_written) out.add("; port %u written", static_cast<unsigned>(r.record_now));
    if (r.record_write_failed)
        out.add("; writing it failed (%s)",
                error_text(::strerror_r(r.record_error, buf, sizeof buf), buf));
    out.add("\n");
}

// "2 answered nothing, 27 missing" from the counts.
void add_counts(TextOut& out, const Counts& c) noexcept {
    struct Item {
        int n;
        const char* what;
    };
    const Item items[] = {
        {c.answered, "answered"},
        {c.other_status, "answered with another status"},
        {c.no_answer, "answered nothing"},
        {c.busy, "busy"},
        {c.missing, "missing"},
        {c.denied, "permission denied"},
        {c.failed, "failed otherwise"},
    };
    // The separator also tells whether anything was printed. It starts as " (" and becomes ", "
    // after the first nonzero count, so the closing bracket is added only when one was opened.
    // Counts of 2 and 27 give " (2 answered nothing, 27 missing)"; with all counts zero nothing is
    // added.
    const char* separator = " (";
    for (const Item& item : items) {
        if (item.n == 0) continue;
        out.add("%s%d %s", separator, item.n, item.what);
        separator = ", ";
    }
    if (separator[0] == ',') out.add(")");
}

void add_conclusion(TextOut& out, const Report& r) noexcept {
    const Counts& c = r.counts;
    const int opened = c.answered + c.other_status + c.no_answer;
    if (r.dropped > 0) out.add("attempts not listed: %d\n", r.dropped);
    const bool direct = r.call == report::Call::zkic_open_port || r.call == report::Call::zkic_open;
    if (direct && r.result > 0) {
        out.add("port opened; returns handle %d\n", static_cast<int>(r.result));
        return;
    }
    if (r.call == report::Call::usb_get_reader_list) {
        out.add("readers answering: %d", c.answered);
    } else if (r.found && r.found_parallel) {
        out.add("parallel reader at 0x%04X answers in %s mode",
                static_cast<unsigned>(r.found_port) & 0xFFFF, mode_name(r.found_rate));
    } else if (r.found && r.call == report::Call::chk_baud) {
        out.add("reader on COM%d answers at %d",
                port_com_number(static_cast<int16_t>(r.found_port)),
                static_cast<int>(r.found_rate));
    } else if (r.found) {
        out.add("reader found on COM%d %s %d", port_com_number(static_cast<int16_t>(r.found_port)),
                r.switched ? "and switched to" : "at", static_cast<int>(r.found_rate));
    } else if (r.call == report::Call::chk_baud && r.result == IC_ERR_STATUS_83) {
        out.add("a reader answered with status 0x83; its rate is not reported");
    } else if (r.call == report::Call::usb_select_reader && r.count == 0 && r.dropped == 0) {
        out.add("reader id 0x%02X is outside 0x%02X to 0x%02X: no port tried",
                static_cast<unsigned>(r.port) & 0xFF, kFirstReaderId, kLastReaderId);
    } else if (r.count == 0 && r.dropped == 0) {
        out.add("no port tried");
    } else if (opened == 0) {
        out.add("no port could be opened");
        add_counts(out, c);
    } else {
        out.add("no reader found");
        add_counts(out, c);
    }
    if (r.found && r.result > 0 && r.call != report::Call::chk_baud)
        out.add("; returns handle %d\n", static_cast<int>(r.result));
    else {
        out.add("; returns %d", static_cast<int>(r.result));
        // -1 without any port opened is no reader's status.
        if (opened > 0 || status_name(r.result)) add_status(out, r.result);
        out.add("\n");
    }
}

// ---- The search ----

// The last probe status of a search; -1 while no port could be opened.
struct Search {
    int32_t last_status = -1;
    int32_t handle = 0;
    int16_t port = 0;
    int32_t rate = 0;

    // Probes (port, rate); true with `handle` set when a reader answered.
    bool probe(int16_t p, int32_t r) noexcept {
        const int32_t h = open_noted(p, r, false);
        // A port that cannot be opened leaves last_status alone. The final result of a failed
        // search is therefore the status of the last port that did open, even if the missing ports
        // came later.
        if (h <= 0) return false;
        const int16_t s = ask_noted(h, p, r, Step::probe);
        last_status = s;
        if (reader::reader_answered(s)) {
            handle = h;
            port = p;
            rate = r;
            return true;
        }
        // Closing here leaves at most one port open during a search; on success the port stays
        // open for the caller.
        close_port(h);
        return false;
    }
};

bool answers(int32_t icdev, int16_t port, int32_t rate, Step step) noexcept {
    return reader::reader_answered(ask_noted(icdev, port, rate, step));
}

// The reader answered on `port`: records it and returns `handle`.
int32_t found(PortRecord& record, int16_t port, int32_t rate, int32_t handle) noexcept {
    // The port is written to the record before the note is taken, since the note copies the
    // outcome of that write. A failed write appears in the report but does not change the returned
    // handle.
    record.record_port(port);
    note_record_written(record);
    note_found(parallel_port(port), port, rate);
    return handle;
}

int32_t found(PortRecord& record, const Search& s) noexcept {
    return found(record, s.port, s.rate, s.handle);
}

PortRecord open_record() noexcept {
    PortRecord record = PortRecord::open();
    note_record_opened(record);
    return record;
}

// The common search of ic_init and auto_init, up to the classic ports; `record_pauses` says
// whether the two 100 ms pauses around the record probe are kept. True when a reader answered.
bool search(Search& s, const PortRecord& record, int16_t port, int32_t baud,
            bool record_pauses) noexcept {
    // The caller's port gets its early try only when a record existed, the port is in the scan
    // range and the rate is 115200. Port 5 at 9600 is thus first met in the scan below, at 115200.
    // Without an earlier record the scan starts at once, with no pauses.
    if (record.existed_before()) {
        if (port >= kScanFirst && port <= kScanLast && baud == kUsbRate && s.probe(port, kUsbRate))
            return true;
        if (record_pauses) delay_ms(kRecordPauseMs);
        const uint8_t p = record.recorded_port();
        if (p < kNoRecordedPort && s.probe(p, kUsbRate)) return true;
        if (record_pauses) delay_ms(kRecordPauseMs);
    }
    // May ask the caller's port or the recorded port a second time; ports already tried are not
    // skipped.
    for (int16_t i = kScanFirst; i <= kScanLast; ++i)
        if (s.probe(i, kUsbRate)) return true;
    delay_ms(kBeforeClassicPortsMs);
    // COM1 and COM2 last; the caller's rate is used for them only.
    if ((port == 0 || port == 1) && s.probe(port, baud)) return true;
    for (int16_t i : {0, 1})
        if (s.probe(i, kUsbRate)) return true;
    return false;
}

}  // namespace

namespace report {

void begin(Call call, int32_t port, int32_t baud) noexcept {
    Report& r = t_report;
    r.started = true;
    r.call = call;
    r.port = port;
    r.baud = baud;
    r.record_opened = false;
    r.record_existed = false;
    r.record_write_failed = false;
    r.record_written = false;
    r.record_problem = RecordProblem::none;
    r.record_error = 0;
    r.record_path[0] = '\0';
    r.call_path[0] = '\0';
    r.count = 0;
    r.dropped = 0;
    r.counts = Counts{};
    r.found = false;
    r.found_parallel = false;
    r.switched = false;
    r.result = 0;
}

void parallel_request(uint16_t address, int32_t mode, bool mode_request, int16_t status) noexcept {
    // The step decides how status 0x83 is judged: it counts as an answer to a probe but not to a
    // mode request.
    const Step step = mode_request ? Step::mode_request : Step::probe;
    note(true, address, mode, step, classify_answer(status, step), status, 0);
}

void parallel_found(uint16_t address, int32_t mode) noexcept {
    note_found(true, address, mode);
}

// Returns its argument unchanged so that an entry point can store and return the result in one
// statement.
int32_t finish(int32_t result) noexcept {
    t_report.result = result;
    return result;
}

}  // namespace report

int32_t discovery_report(char* buf, int32_t size) noexcept {
    const Report& r = t_report;
    // A null buffer or a size of 0 or less becomes capacity 0: nothing is written and the needed
    // length is still returned. A caller can measure first and then pass a buffer of that length
    // plus 1 for the NUL. Before the first report on this thread the result is 0 and a given
    // buffer holds an empty string.
    TextOut out(buf, buf && size > 0 ? static_cast<size_t>(size) : 0);
    if (!r.started) return 0;
    add_call(out, r);
    add_record(out, r);
    for (int i = 0; i < r.count; ++i)
        add_attempt(out, r.attempts[i]);
    add_conclusion(out, r);
    return static_cast<int32_t>(out.length());
}

int32_t ic_init(int16_t port, int32_t baud) noexcept {
    report::begin(report::Call::ic_init, port, baud);
    PortRecord record = open_record();
    Search s;
    if (search(s, record, port, baud, true)) return report::finish(found(record, s));
    return report::finish(s.last_status);
}

int32_t auto_init(int16_t port, int32_t baud) noexcept {
    report::begin(report::Call::auto_init, port, baud);
    PortRecord record = open_record();
    Search s;
    if (search(s, record, port, baud, false)) return report::finish(found(record, s));
    // Reached only when no port answered in the search. Its own error is not returned, only noted
    // in the report; the caller gets the last status of the search instead.
    const int32_t h = change_reader_rate(port, baud);
    if (h > 0) return report::finish(found(record, port, baud, h));
    return report::finish(s.last_status);
}

// Brings the reader on one port to the caller's rate and returns an open handle, or an error after
// closing the port. It finds the rate the reader listens at now, sends set_baud at that rate, then
// moves the host side along. For a reader at 9600 and a wanted 115200, the first probe fails, the
// host goes to 9600 and gets an answer, set_baud is sent, and the host returns to 115200 for a
// last probe. It does not begin a report, so its attempts join the current one.
int32_t change_reader_rate(int16_t port, int32_t baud) noexcept {
    const int32_t h = open_noted(port, baud, true);
    if (h < 0) return h;
    delay_ms(kRateSettleMs);
    // The reader already uses the wanted rate, so there is nothing to switch.
    if (answers(h, port, baud, Step::probe)) return h;

    bool reached = false;
    for (int32_t rate : {9600, 115200, 19200, 38400, 57600}) {
        if (!set_host_rate(h, rate)) {
            note(parallel_port(port), port, rate, Step::rate_change, Outcome::rate_refused, 0, 0);
            close_port(h);
            return IC_ERR_PORT;
        }
        delay_ms(kRateSettleMs);
        if (answers(h, port, rate, Step::rate_change)) {
            reached = true;
            break;
        }
    }
    if (!reached) {
        close_port(h);
        return IC_ERR_NO_READER;
    }
    // Set before the switch is confirmed. This does no harm if the last probe fails, since the
    // report shows it only together with `found`.
    t_report.switched = true;
    reader::set_baud(h, baud);  // its result is judged by the probe at the new rate
    delay_ms(kAfterSetBaudMs);
    // The reader took an unknown rate as 9600; the host side follows it there.
    const int32_t new_rate = host_rate(baud);
    if (!set_host_rate(h, new_rate)) {
        note(false, port, new_rate, Step::after_switch, Outcome::rate_refused, 0, 0);
        close_port(h);
        return IC_ERR_PORT;
    }
    delay_ms(kRateSettleMs);
    const int16_t s = ask_noted(h, port, new_rate, Step::after_switch);
    if (reader::reader_answered(s)) return h;
    close_port(h);
    return s;
}

int32_t usb_ic_init() noexcept {
    report::begin(report::Call::usb_ic_init);
    PortRecord record = open_record();
    Search s;
    // Follows the pattern of search but with other pauses and no caller's port: one pause after
    // the recorded port was tried, and 100 ms instead of 500 ms before COM1 and COM2. All probes
    // run at 115200.
    if (record.existed_before()) {
        const uint8_t p = record.recorded_port();
        if (p < kNoRecordedPort && s.probe(p, kUsbRate)) return report::finish(found(record, s));
        delay_ms(kRecordPauseMs);
    }
    for (int16_t i = kScanFirst; i <= kScanLast; ++i)
        if (s.probe(i, kUsbRate)) return report::finish(found(record, s));
    delay_ms(kRecordPauseMs);
    for (int16_t i : {0, 1})
        if (s.probe(i, kUsbRate)) return report::finish(found(record, s));
    return report::finish(s.last_status);
}

int32_t usb_select_reader(int32_t id) noexcept {
    report::begin(report::Call::usb_select_reader, id);
    // Only the low byte of the id counts, so 286 (0x11E) is taken as 30. Ids outside the range are
    // refused before the record is opened or a port is touched.
    const uint8_t id_byte = static_cast<uint8_t>(id);
    if (id_byte < kFirstReaderId || id_byte > kLastReaderId) return report::finish(IC_ERR_PORT);
    const int16_t index = id_byte - kFirstReaderId;  // 30 opens COM1
    PortRecord record = open_record();
    const int32_t h = open_noted(index, kUsbRate, false);
    if (h <= 0) return report::finish(h);
    const int16_t s = ask_noted(h, index, kUsbRate, Step::probe);
    if (reader::reader_answered(s)) return report::finish(found(record, index, kUsbRate, h));
    close_port(h);
    return report::finish(s);
}

int16_t usb_get_reader_list(uint8_t* list, uint8_t* count) noexcept {
    // Returns before begin, so a call with a null pointer leaves the previous report as it was.
    if (!list || !count) return 0;
    report::begin(report::Call::usb_get_reader_list);
    *count = 0;
    // The list receives at most 30 ids, 28 from the scan plus COM1 and COM2, and the caller must
    // provide that room because no size is passed. Ids follow the order of the scan, so COM3 (id
    // 32) comes before COM1 (id 30). Every opened port is closed again and the port record is left
    // alone.
    auto try_port = [&](int16_t i) {
        const int32_t h = open_noted(i, kUsbRate, false);
        if (h <= 0) return;
        if (answers(h, i, kUsbRate, Step::probe))
            list[(*count)++] = static_cast<uint8_t>(i + kFirstReaderId);
        close_port(h);
    };
    for (int16_t i = kScanFirst; i <= kScanLast; ++i)
        try_port(i);
    try_port(0);
    try_port(1);
    report::finish(0);
    return 0;
}

int32_t open_port_directly(int16_t port, int32_t baud) noexcept {
    report::begin(report::Call::zkic_open_port, port, baud);
    const int32_t h = open_noted(port, baud, false);
    if (h > 0) note(parallel_port(port), port, baud, Step::probe, Outcome::opened, 0, 0);
    return report::finish(h);
}

int32_t open_path_directly(const char* path, int32_t baud) noexcept {
    report::begin(report::Call::zkic_open, 0, baud);
    if (path == nullptr || *path == '\0') {
        platform::forget_last_open();
        return report::finish(IC_ERR_PORT);
    }
    const std::string_view given(path);
    copy_tail(t_report.call_path, given);
    int error = 0;
    const int32_t h = link::open_path(path, baud, &error);
    Attempt* a = h > 0 ? note(false, 0, baud, Step::probe, Outcome::opened, 0, 0)
                       : note(false, 0, baud, Step::probe, classify_open(h, error), 0, error);
    if (a) {
        a->by_path = true;
        copy_tail(a->path, given);
        if (h <= 0) note_open_failure(a);
    }
    return report::finish(h);
}

int32_t chk_baud(int16_t port) noexcept {
    report::begin(report::Call::chk_baud, port);
    if (port >= kParallelThreshold) {
        // A parallel address: nibble mode first, then byte mode. (Port 100 itself opens COM1;
        // its handles are closed like every other.)
        for (int32_t mode : {0, 1}) {
            if (mode == 1) delay_ms(kParallelModePauseMs);
            const int32_t h = open_noted(port, mode, true);
            // A nibble-mode success returns 0, which is a valid result here and not a missing one.
            // The port is closed before the answer is judged, so both outcomes release it.
            const bool ok = h > 0 && answers(h, port, mode, Step::probe);
            if (h > 0) close_port(h);
            if (ok) {
                note_found(parallel_port(port), port, mode);
                return report::finish(mode);
            }
        }
        return report::finish(IC_ERR_NO_READER);
    }
    int32_t h = open_noted(port, 9600, true);
    if (h < 0) return report::finish(h);
    int16_t s = ask_noted(h, port, 9600, Step::probe);
    close_port(h);
    // Only status 0 proves the rate. Status 0x83 ends the search with that status instead of a
    // rate, here and in the loop below.
    if (s == 0) {
        note_found(false, port, 9600);
        return report::finish(9600);
    }
    if (s == IC_ERR_STATUS_83) return report::finish(s);
    // The port is opened anew for each rate instead of changing the rate of an open one. A failed
    // open ends the search with its error. If no rate gets an answer, the eight pauses of 500 ms
    // alone add up to 4 seconds.
    for (int32_t rate : {115200, 38400, 57600, 19200, 28800, 4800, 2400, 1200}) {
        h = open_noted(port, rate, false);
        if (h < 0) return report::finish(h);
        s = ask_noted(h, port, rate, Step::probe);
        if (s == 0) {
            close_port(h);
            note_found(false, port, rate);
            return report::finish(rate);
        }
        delay_ms(kRateSearchPauseMs);
        close_port(h);
        if (s == IC_ERR_STATUS_83) return report::finish(s);
    }
    return report::finish(IC_ERR_NO_READER);
}

}  // namespace zkic::session

// C entry points, declared and documented in include/zkic.h.
extern "C" {

int32_t ic_init(int32_t port, int32_t baud) {
    return zkic::session::ic_init(zkic::link::port_argument(port), baud);
}

int32_t auto_init(int32_t port, int32_t baud) {
    return zkic::session::auto_init(zkic::link::port_argument(port), baud);
}

int32_t usb_ic_init(void) {
    return zkic::session::usb_ic_init();
}
ZKIC_ALIAS(usb_auto_init, usb_ic_init);

// The id is passed on at full width; session::usb_select_reader cuts it to a byte itself, and the
// report keeps the value as given.
int32_t usb_select_reader(int32_t id) {
    return zkic::session::usb_select_reader(id);
}

int16_t usb_get_reader_list(uint8_t* list, uint8_t* count) {
    return zkic::session::usb_get_reader_list(list, count);
}

int32_t chk_baud(int32_t port) {
    return zkic::session::chk_baud(zkic::link::port_argument(port));
}

int32_t zkic_discovery_report(char* buf, int32_t size) {
    return zkic::session::discovery_report(buf, size);
}

int32_t zkic_open_port(int32_t port, int32_t baud) {
    return zkic::session::open_port_directly(zkic::link::port_argument(port), baud);
}

int32_t zkic_open(const char* path, int32_t baud) {
    return zkic::session::open_path_directly(path, baud);
}

int32_t zkic_last_os_error(void) {
    return zkic::platform::last_open().error;
}

}  // extern "C"
