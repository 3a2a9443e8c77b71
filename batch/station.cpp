// The station's workers: see station.h for the loop each one runs.
#include "batch/station.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <thread>

namespace zkic::batch {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxReaders = 256;
constexpr int kReopenEveryMs = 1000;
constexpr int16_t kBeepTime = 10;  // x 10 ms
constexpr int kBeepGapMs = 100;
constexpr int16_t kRunnerRefused = 254;
// Get-status failures in a row after which a reader counts as lost (get_status itself asks up
// to three times).
constexpr int kLostAfter = 2;

std::string hex_of(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

bool all_digits(std::string_view text) {
    if (text.empty() || text.size() > 3) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// COM number of "7" or "COM7" (any letter case), 1 to 30; 0 otherwise.
int com_number(std::string_view text) {
    if (text.size() > 3 && (text[0] == 'c' || text[0] == 'C') &&
        (text[1] == 'o' || text[1] == 'O') && (text[2] == 'm' || text[2] == 'M'))
        text.remove_prefix(3);
    if (!all_digits(text)) return 0;
    const int n = std::atoi(std::string(text).c_str());
    return n >= 1 && n <= 30 ? n : 0;
}

ReaderSpec com_reader(int n) {
    return ReaderSpec{.name = "COM" + std::to_string(n), .port = n - 1, .path = {}};
}

std::string status_words(int16_t status) {
    if (status == kRunnerRefused) return "the script runner refused the block (254)";
    const char* text = zkic_strerror(status);
    return std::string(text ? text : "failed") + " (" + std::to_string(status) + ")";
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

std::vector<ReaderSpec> parse_readers(std::string_view text, std::string& error) {
    std::vector<ReaderSpec> readers;
    auto add = [&](ReaderSpec spec) {
        for (const ReaderSpec& r : readers)
            if (r.name == spec.name) {
                error = "the reader " + spec.name + " is named twice";
                return false;
            }
        if (readers.size() >= kMaxReaders) {
            error = "at most " + std::to_string(kMaxReaders) + " readers";
            return false;
        }
        readers.push_back(std::move(spec));
        return true;
    };
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string_view item = text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (item.empty()) {
            error = "an empty entry in the reader list";
            return {};
        }
        const size_t dash = item.find('-');
        if (item.starts_with("tcp://") || item.starts_with("rfc2217://")) {
            if (item.size() > 200 || item.find_first_of(" \t\r\n") != std::string_view::npos) {
                error = "a remote reader is named tcp://HOST:PORT or rfc2217://HOST:PORT";
                return {};
            }
            if (!add(ReaderSpec{.name = std::string(item), .port = -1, .path = std::string(item)}))
                return {};
        } else if (item.find('/') != std::string_view::npos) {
            if (item.size() > 4000) {
                error = "a reader path is too long";
                return {};
            }
            if (!add(ReaderSpec{.name = std::string(item), .port = -1, .path = std::string(item)}))
                return {};
        } else if (dash != std::string_view::npos) {
            const int first = com_number(item.substr(0, dash)),
                      last = com_number(item.substr(dash + 1));
            if (first == 0 || last == 0 || last < first) {
                error =
                    "a range of readers is written FIRST-LAST, COM numbers from 1 to 30 "
                    "(3-10)";
                return {};
            }
            for (int n = first; n <= last; ++n)
                if (!add(com_reader(n))) return {};
        } else {
            const int n = com_number(item);
            if (n == 0) {
                error =
                    "a reader is a COM number from 1 to 30 (3 or COM3), a range (3-10), a "
                    "device path or tcp://HOST:PORT";
                return {};
            }
            if (!add(com_reader(n))) return {};
        }
    }
    return readers;
}

std::string_view event_name(Event::Kind kind) {
    switch (kind) {
        case Event::Kind::Waiting:
            return "waiting";
        case Event::Kind::Writing:
            return "writing";
        case Event::Kind::Done:
            return "done";
        case Event::Kind::Failed:
            return "failed";
        case Event::Kind::Refused:
            return "refused";
        case Event::Kind::Interrupted:
            return "interrupted";
        case Event::Kind::Removed:
            return "removed";
        case Event::Kind::LinkLost:
            return "link_lost";
        case Event::Kind::LinkBack:
            return "link_back";
        case Event::Kind::NoRows:
            return "no_rows";
        case Event::Kind::Stopped:
            return "stopped";
    }
    return "";
}

// One reader's loop, on its own thread with its own handle.
class Station::Worker {
  public:
    Worker(Station& station, size_t index) : st_(station), index_(index) {
        const ReaderSpec& spec = st_.config_.readers[index];
        name_ = spec.name;
        if (spec.port < 0) {
            path_ = spec.path;
            if (spec.path.starts_with("tcp://") || spec.path.starts_with("rfc2217://"))
                path_ = st_.entry_dir_ + "/reader-" + std::to_string(index);
        }
    }
    ~Worker() { close(); }

    void run() {
        while (!stopping()) {
            if (!connected() && !reconnect()) break;
            // A row this reader lost with its card still in it is judged before the worker ends.
            if (pending() == 0 && lost_row_ == 0) {
                tell(Event::Kind::NoRows, 0, {}, "no row is pending");
                return;
            }
            tell(Event::Kind::Waiting);
            if (!wait_for_card()) continue;
            if (handle_card() == After::Top) continue;
            if (st_.stop_.load() > 0) break;
            wait_for_removal();
        }
        tell(Event::Kind::Stopped);
    }

  private:
    // What the loop does once a card was handled: wait for its removal, or start over (the
    // reader was lost, or no row was left to claim).
    enum class After { WaitRemoval, Top };

    bool stopping() const { return st_.stop_.load() > 0; }
    bool connected() const { return icdev_ > 0; }

    void tell(Event::Kind kind, int32_t row = 0, std::string label = {}, std::string text = {},
              int percent = 0) {
        Event e;
        e.reader = index_;
        e.kind = kind;
        e.row = row;
        e.label = std::move(label);
        e.card = card_;
        e.text = std::move(text);
        e.percent = percent;
        st_.emit(e);
    }

    int32_t pending() { return st_.journal_.counts().pending; }

    void close() {
        if (icdev_ > 0) ic_exit(icdev_);
        icdev_ = 0;
    }

    // Opens the reader and sees that it answers; false when it does not.
    bool open() {
        const ReaderSpec& spec = st_.config_.readers[index_];
        const int32_t h = spec.port >= 0 ? zkic_open_port(spec.port, st_.config_.baud)
                                         : zkic_open(path_.c_str(), st_.config_.baud);
        if (h <= 0) {
            open_problem_ = "cannot be opened: " + std::string(std::strerror(zkic_last_os_error()));
            return false;
        }
        int16_t state = 0;
        const int16_t s = get_status(h, &state);
        if (s != 0 && s != -131) {
            ic_exit(h);
            open_problem_ = "does not answer: " + status_words(s);
            return false;
        }
        icdev_ = h;
        return true;
    }

    // Opens the reader, again every second until it answers or the station stops.
    bool reconnect() {
        close();
        bool told = false;
        while (!stopping()) {
            if (open()) {
                if (told || lost_) tell(Event::Kind::LinkBack);
                lost_ = false;
                return true;
            }
            if (!told) tell(Event::Kind::LinkLost, 0, {}, name_ + " " + open_problem_);
            told = true;
            sleep_ms(kReopenEveryMs);
        }
        return false;
    }

    After lose_link(const std::string& why) {
        close();
        lost_ = true;
        tell(Event::Kind::LinkLost, 0, {}, why);
        return After::Top;
    }

    // 1 a card is in, 0 none, -1 the reader does not answer.
    int card_state() {
        int16_t state = 0;
        const int16_t s = get_status(icdev_, &state);
        if (s == -131) return 0;
        if (s != 0) return -1;
        return (state & 1) ? 1 : 0;
    }

    // Waits for a card; false when the reader was lost or the station stops.
    bool wait_for_card() {
        int failures = 0;
        while (!stopping()) {
            const int present = card_state();
            if (present == 1) return true;
            if (present < 0) {
                if (++failures >= kLostAfter) {
                    (void)lose_link(name_ + " stopped answering");
                    return false;
                }
            } else {
                failures = 0;
            }
            sleep_ms(st_.config_.poll_ms);
        }
        return false;
    }

    void wait_for_removal() {
        int failures = 0;
        while (!stopping()) {
            if (!connected() && !reconnect()) return;
            const int present = card_state();
            if (present == 0) {
                tell(Event::Kind::Removed);
                card_.clear();
                return;
            }
            if (present < 0 && ++failures >= kLostAfter) {
                (void)lose_link(name_ + " stopped answering");
                failures = 0;
                continue;
            }
            if (present > 0) {
                failures = 0;
                // A card swapped for another between two looks (a feeder is quick) was removed
                // all the same: the identity tells them apart.
                if (!card_.empty() && swapped()) {
                    tell(Event::Kind::Removed);
                    card_.clear();
                    return;
                }
            }
            sleep_ms(st_.config_.poll_ms);
        }
    }

    // Whether the card in the reader shows another identity than the one handled.
    bool swapped() {
        std::vector<uint8_t> bytes;
        const StationConfig& c = st_.config_;
        return read_bytes(c.identity_addr, c.identity_len, bytes) && hex_of(bytes) != card_;
    }

    void beep(int times) {
        for (int i = 0; i < times && connected(); ++i) {
            if (i > 0) sleep_ms(kBeepGapMs);
            dv_beep(icdev_, kBeepTime);
        }
    }

    After refuse(const std::string& why) {
        tell(Event::Kind::Refused, 0, {}, why);
        beep(3);
        return After::WaitRemoval;
    }

    bool read_bytes(int32_t addr, int32_t len, std::vector<uint8_t>& out) {
        out.assign(static_cast<size_t>(len), 0);
        return st_.config_.read(icdev_, addr, len, out.data()) == 0;
    }

    After handle_card() {
        card_.clear();
        const StationConfig& c = st_.config_;
        if (c.check && c.check(icdev_) != 0) {
            const int present = card_state();
            if (present < 0) return lose_link(name_ + " stopped answering");
            if (present == 0) return After::Top;  // taken out before it could be checked
            return refuse("not a " + c.chip + " card");
        }
        std::vector<uint8_t> bytes;
        if (c.identity_len > 0) {
            if (!read_bytes(c.identity_addr, c.identity_len, bytes)) {
                if (card_state() < 0) return lose_link(name_ + " stopped answering");
                return refuse("its identity cannot be read");
            }
            card_ = hex_of(bytes);
            // Another card than the one of the row this reader lost: that row stays
            // interrupted, for its card's return (to any reader, or a later run).
            if (lost_row_ != 0 && card_ != lost_card_) lost_row_ = 0;
            if (std::optional<RowRecord> known = st_.journal_.row_of_card(card_))
                if (known->state != RowState::Pending) return handle_known_card(*known);
        }
        if (!c.blank.empty()) {
            if (!read_bytes(c.blank_addr, static_cast<int32_t>(c.blank.size()), bytes)) {
                if (card_state() < 0) return lose_link(name_ + " stopped answering");
                return refuse("its blank bytes cannot be read");
            }
            if (bytes != c.blank)
                return refuse("not blank: the bytes at " + std::to_string(c.blank_addr) +
                              " differ from the job's blank condition");
        }
        std::optional<Claim> claim = st_.journal_.claim(name_, card_);
        if (!claim) return After::Top;  // nothing pending any more: the loop ends
        return run_row(*claim);
    }

    // A card the journal has met before, whose row is not pending (a row settled to pending
    // leaves its card free for a new row).
    After handle_known_card(const RowRecord& known) {
        switch (known.state) {
            case RowState::Done:
                tell(Event::Kind::Refused, known.row, known.label,
                     "this card already holds row " + std::to_string(known.row));
                beep(1);
                return After::WaitRemoval;
            case RowState::Failed:
                return refuse("this card failed row " + std::to_string(known.row) +
                              " (zkic batch retry issues the row anew)");
            case RowState::Pending:
            case RowState::InProgress:
                break;
        }
        bool lost = false;
        {
            std::lock_guard lock(st_.lost_mutex_);
            lost = st_.lost_rows_.erase(known.row) > 0;
        }
        if (!known.interrupted && !lost)
            return refuse("a card with this identity is being written on another reader (row " +
                          std::to_string(known.row) + ")");
        return judge(known);
    }

    // An interrupted row's card is back: complete means every write of the script reads back,
    // the last block's included (blocks run in order, so the whole script had run).
    After judge(const RowRecord& known) {
        const size_t index = static_cast<size_t>(known.row - 1);
        std::string text;
        st_.script_.fill(st_.data_, index, text);
        Run run;
        run.worker = this;
        run.row = known.row;
        int16_t failed = 0;
        const int16_t s = zkic_script_run_text(
            icdev_, text.data(), static_cast<int32_t>(text.size()),
            ZKIC_SCRIPT_STRICT | ZKIC_SCRIPT_VERIFY_ONLY, &failed, on_block, on_check, &run);
        zkic_trace_secret(0);
        wipe(text);
        if (s != 0 && s != IC_ERR_WRITE && card_state() < 0) {
            lost_rows_add(known.row);
            return lose_link(name_ + " stopped answering while row " + std::to_string(known.row) +
                             " was read back");
        }
        if (known.row == lost_row_) lost_row_ = 0;
        const bool complete = s == 0 && run.last_verified;
        std::string error;
        if (complete) {
            st_.journal_.resolve(known.row, Resolution::Done, name_, card_,
                                 "the card came back and reads back complete", error);
            tell(Event::Kind::Done, known.row, known.label, "interrupted, and complete");
            beep(1);
            return After::WaitRemoval;
        }
        switch (st_.config_.interrupted) {
            case Interrupted::Again:
                if (std::optional<Claim> claim =
                        st_.journal_.resolve(known.row, Resolution::Again, name_, card_,
                                             "run again on the same card", error))
                    return run_row(*claim);
                return refuse("row " + std::to_string(known.row) +
                              " cannot be run again: " + error);
            case Interrupted::Fail:
                st_.journal_.resolve(known.row, Resolution::Failed, name_, card_,
                                     "interrupted, and not complete on its card", error);
                tell(Event::Kind::Failed, known.row, known.label,
                     "interrupted, and not complete on its card");
                beep(3);
                return After::WaitRemoval;
            case Interrupted::Ask:
                tell(Event::Kind::Interrupted, known.row, known.label,
                     "row " + std::to_string(known.row) +
                         " was interrupted on this card and is not complete: settle it "
                         "(zkic batch settle), or run with --interrupted again");
                beep(3);
                return After::WaitRemoval;
        }
        return After::WaitRemoval;
    }

    void lost_rows_add(int32_t row) {
        lost_row_ = row;
        lost_card_ = card_;
        std::lock_guard lock(st_.lost_mutex_);
        st_.lost_rows_.insert(row);
    }

    // What one script run tells the worker through the runner's callbacks.
    struct Run {
        Worker* worker = nullptr;
        int32_t row = 0;
        std::string label;
        bool writing = false;        // a real run (false: a read-back of an interrupted row)
        bool last_verified = false;  // the last block run was read back and matched
        int32_t last_index = -1;
        int32_t failed_index = -1;
        std::string problem;        // the failing block and its problem, in words
        bool stopped = false;       // refused at a block boundary on a stop request
        bool last_attempt = false;  // refused: a code on its last attempt
    };

    static std::string block_where(const zkic_script_block& b) {
        std::string head;
        for (const char* c = b.head; *c && head.size() < 80; ++c)
            head.push_back(*c >= 0x20 && *c < 0x7F ? *c : '?');
        return "block " + std::to_string(b.index) + " (line " + std::to_string(b.line) + ") " +
               head;
    }

    static int16_t on_check(const zkic_script_block* b, void* user) {
        Run& run = *static_cast<Run*>(user);
        Worker& w = *run.worker;
        if (w.st_.stop_.load() > 1) {
            run.stopped = true;
            return 1;
        }
        if (b->attempts_left == 1) {
            run.last_attempt = true;
            run.problem = block_where(*b) + " presents a code on its last attempt: not run";
            return 1;
        }
        zkic_trace_secret(w.st_.script_.block_has_secret(w.st_.data_, b->index) ? 1 : 0);
        return 0;
    }

    static void on_block(const zkic_script_block* b, void* user) {
        Run& run = *static_cast<Run*>(user);
        Worker& w = *run.worker;
        zkic_trace_secret(0);
        if (b->index < 0) {
            run.problem = std::string("the script was refused: ") +
                          (b->problem ? b->problem : "it cannot be parsed");
            return;
        }
        run.last_index = b->index;
        run.last_verified = b->status == 0 && b->verified == 1;
        if (b->status != 0) {
            run.failed_index = b->index;
            run.problem = block_where(*b) + ": " +
                          (b->problem ? std::string(b->problem) : status_words(b->status));
            return;
        }
        if (run.writing) {
            const int32_t blocks = std::max<int32_t>(1, w.st_.script_.blocks());
            w.tell(Event::Kind::Writing, run.row, run.label, {},
                   static_cast<int>((b->index + 1) * 100 / blocks));
        }
    }

    After run_row(const Claim& claim) {
        const size_t index = static_cast<size_t>(claim.row - 1);
        const std::string label = st_.data_.label(index);
        tell(Event::Kind::Writing, claim.row, label, {}, 0);
        std::string text;
        st_.script_.fill(st_.data_, index, text);
        Run run;
        run.worker = this;
        run.row = claim.row;
        run.label = label;
        run.writing = true;
        int16_t failed = 0;
        const int16_t s = zkic_script_run_text(
            icdev_, text.data(), static_cast<int32_t>(text.size()),
            ZKIC_SCRIPT_STRICT | ZKIC_SCRIPT_VERIFY | ZKIC_SCRIPT_COUNT_ATTEMPTS, &failed, on_block,
            on_check, &run);
        zkic_trace_secret(0);
        wipe(text);
        if (s == 0) {
            st_.journal_.finish(
                claim, Outcome{.done = true, .status = 0, .failed_block = -1, .problem = {}});
            tell(Event::Kind::Done, claim.row, label);
            beep(1);
            return After::WaitRemoval;
        }
        if (run.stopped) {
            // Left in progress: the card holds part of the row; it is judged when it comes back.
            lost_rows_add(claim.row);
            tell(Event::Kind::Interrupted, claim.row, label,
                 "stopped at block " + std::to_string(failed) + " on request");
            return After::WaitRemoval;
        }
        const int present = run.last_attempt ? 1 : card_state();
        if (present < 0) {
            // The reader stopped answering during the script: what the card holds is unknown.
            lost_rows_add(claim.row);
            tell(Event::Kind::Interrupted, claim.row, label,
                 "the reader stopped answering during " +
                     (run.problem.empty() ? std::string("the script") : run.problem));
            return lose_link(name_ + " stopped answering");
        }
        std::string why = run.problem.empty() ? status_words(s) : run.problem;
        if (present == 0) why = "the card was taken out: " + why;
        st_.journal_.finish(
            claim,
            Outcome{.done = false, .status = s, .failed_block = run.failed_index, .problem = why});
        tell(Event::Kind::Failed, claim.row, label, why);
        beep(3);
        return After::WaitRemoval;
    }

    Station& st_;
    size_t index_;
    std::string name_;
    std::string path_;
    int32_t icdev_ = 0;
    bool lost_ = false;
    std::string open_problem_;
    std::string card_;  // the identity of the card in the reader (hex), "" when unknown
    // The row this reader lost (its reader stopped answering during the row's script), and
    // its card: 0 once judged, or once another card is in the reader.
    int32_t lost_row_ = 0;
    std::string lost_card_;
};

Station::Station(StationConfig config, const DataFile& data, const JobScript& script,
                 Journal& journal, std::function<void(const Event&)> on_event)
    : config_(std::move(config)),
      data_(data),
      script_(script),
      journal_(journal),
      on_event_(std::move(on_event)) {}

Station::~Station() {
    if (!entry_dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(entry_dir_, ignored);
    }
}

void Station::emit(const Event& event) {
    std::lock_guard lock(event_mutex_);
    if (on_event_) on_event_(event);
}

void Station::request_stop(bool now) {
    int want = now ? 2 : 1;
    int was = stop_.load();
    while (was < want && !stop_.compare_exchange_weak(was, want)) {
    }
}

void Station::run() {
    // Entry files for remote readers, in a private directory (0700).
    for (const ReaderSpec& r : config_.readers) {
        if (!(r.path.starts_with("tcp://") || r.path.starts_with("rfc2217://"))) continue;
        if (entry_dir_.empty()) {
            const char* tmp = std::getenv("TMPDIR");
            std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zkic-batch-XXXXXX";
            if (::mkdtemp(templ.data()) == nullptr) break;
            entry_dir_ = templ;
        }
    }
    for (size_t i = 0; i < config_.readers.size(); ++i) {
        const ReaderSpec& r = config_.readers[i];
        if (entry_dir_.empty() ||
            !(r.path.starts_with("tcp://") || r.path.starts_with("rfc2217://")))
            continue;
        const std::string entry = entry_dir_ + "/reader-" + std::to_string(i);
        const int fd = ::open(entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        const std::string line = r.path + "\n";
        const bool written =
            ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fd);
        if (!written) ::unlink(entry.c_str());
    }
    std::vector<std::unique_ptr<Worker>> workers;
    for (size_t i = 0; i < config_.readers.size(); ++i)
        workers.push_back(std::make_unique<Worker>(*this, i));
    std::vector<std::thread> threads;
    for (auto& w : workers)
        threads.emplace_back([&w] { w->run(); });
    for (std::thread& t : threads)
        t.join();
}

}  // namespace zkic::batch
