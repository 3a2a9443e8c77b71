// zkic batch: personalises a batch of cards on many readers at once, from a data file (one row
// per card) and a script with placeholders, with a journal that never issues a row twice
// (batch/). The subcommands: run, status, report, retry, settle.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "batch/data_file.h"
#include "batch/job_script.h"
#include "batch/journal.h"
#include "batch/station.h"
#include "card_family.h"
#include "cli.h"
#include "data_io.h"
#include "json.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

namespace fs = std::filesystem;
using batch::Event;
using Clock = std::chrono::steady_clock;

// The limits and exit statuses promised in this text are enforced elsewhere, so change them
// together: the --poll range and the ADDR:LEN and ADDR:HEX bounds in batch_run, and which
// subcommand takes which option in kSubs and kAllOptions. The registrar at the end of the file
// hands the text to the tool as the command's help.
constexpr char kBatchUsage[] =
    "usage: zkic batch run JOURNAL --readers LIST [--script FILE --data FILE.csv --family F]\n"
    "                  [--identity ADDR:LEN] [--blank ADDR:HEX] [--interrupted ask|again|fail]\n"
    "                  [--poll MS] [--baud B] [--json] [--quiet]\n"
    "       zkic batch status JOURNAL [--json]\n"
    "       zkic batch report JOURNAL --csv | --json\n"
    "       zkic batch retry JOURNAL ROW...\n"
    "       zkic batch settle JOURNAL ROW --done | --failed | --pending\n"
    "\n"
    "Personalises a batch of cards on many readers at once. A job is a script in the language\n"
    "of 'zkic run' whose data parts hold placeholders, $[serial] or $[balance:be4], filled from\n"
    "a data file in CSV with a header row and one row per card (docs/batch.md; the placeholders\n"
    "in docs/scripts.md). The header types its columns, NAME:hex, NAME:text or NAME:number,\n"
    "and marks secret ones (new codes, keys) NAME:hex:secret: those are never printed, traced\n"
    "or journalled, and a data file with a secret column must not be readable by others.\n"
    "\n"
    "run: the first run creates JOURNAL (an SQLite file, mode 0600) from --script, --data and\n"
    "--family (and --identity, --blank), which it keeps; a later run takes them from it and\n"
    "refuses a script or data file that has changed. Each reader of --readers gets a worker:\n"
    "it waits for a card, checks its family, reads its identity, checks that it is blank (with\n"
    "--blank), claims the next pending row, runs the script with the row filled in, reading\n"
    "back every write, records the result, beeps once (done) or three times (failed, refused)\n"
    "and waits for the card to be removed. The run ends when no row is pending. Ctrl-C\n"
    "finishes the cards in progress and stops; a second Ctrl-C stops at the next block and\n"
    "leaves those rows interrupted.\n"
    "\n"
    "  --readers LIST        COM numbers (3), ranges (3-10), COM names, device or entry-file\n"
    "                        paths and tcp://HOST:PORT or rfc2217://HOST:PORT, comma-separated\n"
    "  --script FILE         the job's script (first run)\n"
    "  --data FILE.csv       the job's data file (first run)\n"
    "  --family F            the cards' family: 4442, 24c16, ... (first run)\n"
    "  --identity ADDR:LEN   the bytes that tell one card from another (a serial number the\n"
    "                        script does not write); without it, a row interrupted by a\n"
    "                        crash can only be settled by hand (first run)\n"
    "  --blank ADDR:HEX      use only cards whose bytes at ADDR are HEX (first run)\n"
    "  --interrupted WHAT    a card whose row was interrupted (a crash, a lost reader) and\n"
    "                        that does not read back complete: ask (leave it for 'settle';\n"
    "                        the default), again (run the row again on it, from its first\n"
    "                        block: a code it changed already is refused and costs an\n"
    "                        attempt), fail (mark the row failed)\n"
    "  --poll MS             ask each reader for its card every MS ms (20 to 2000; 100)\n"
    "\n"
    "On a terminal, run shows a line per reader and a progress bar with cards per minute and\n"
    "the time left; otherwise a line per event. --json prints one JSON object per event and\n"
    "line (event, reader, row, label, card, percent, text, time) and a last one with event\n"
    "\"summary\" and the counts.\n"
    "\n"
    "status: pending, in progress, interrupted, done and failed rows, and per reader the cards\n"
    "done and failed and its cards per minute. report: every row (row, line, label, state,\n"
    "reader, card, attempts, status, failed_block, problem) as CSV or, with --json, the rows\n"
    "and every attempt. retry: a failed row is pending again (it goes onto a new card: destroy\n"
    "or reuse the old one). settle: an interrupted row is done (you checked the card), failed,\n"
    "or pending again (its card is lost or destroyed).\n"
    "\n"
    "Exit status 0 when the run ended with no row failed or interrupted (status, report,\n"
    "retry, settle: when they did what was asked); 1 when a row failed or was left\n"
    "interrupted, or the journal cannot be used; 2 for wrong arguments, a data file or script\n"
    "that is refused, or a job that does not match its journal.\n"
    "\n"
    "Examples:\n"
    "  zkic batch run job.db --script personalise.txt --data cards.csv --family 4442 \\\n"
    "      --identity 8:4 --readers 3-10\n"
    "  zkic batch status job.db\n"
    "  zkic batch report job.db --csv > job.csv\n"
    "  zkic batch settle job.db 42 --failed\n";

// The first run stores paths in this form and later runs compare against it as text, so a relative
// name still matches when the tool is started from another directory. From /srv/jobs,
// "./new/../cards.csv" becomes "/srv/jobs/cards.csv". Symbolic links are not resolved: the same
// file reached through a link counts as a different path. If the current directory cannot be
// determined, the path is returned as given.
std::string absolute(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

// "ADDR:REST" with ADDR a number: the number and the rest.
bool split_address(std::string_view text, int64_t& addr, std::string& rest) {
    // Splits at the first colon, so "8:4" gives 8 and "4". The rest may come back empty and is
    // left for the caller to check. On failure neither output has been written.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    // The upper limit is the largest int32_t, which lets batch_run narrow the address later
    // without loss.
    std::optional<int64_t> a = parse_number(text.substr(0, colon), 0, 0x7FFFFFFF);
    if (!a) return false;
    addr = *a;
    rest = std::string(text.substr(colon + 1));
    return true;
}

// Seconds since the epoch with three decimals, for example 1700000000.250. json_event puts the
// text into its object unquoted, as a JSON number, so it must stay purely numeric.
std::string now_text() {
    const auto t = std::chrono::system_clock::now();
    const double s = std::chrono::duration<double>(t.time_since_epoch()).count();
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", s);
    return text;
}

// Rounds to the nearest second before splitting, so 89.6 becomes 90 and prints as "1:30". There is
// no hours field: 4000 seconds print as "66:40". Negative input is treated as zero.
std::string minutes_seconds(double seconds) {
    if (seconds < 0) seconds = 0;
    const long long s = static_cast<long long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

// What the operator sees of a run: one line per reader and a bar on a terminal, one line per
// event otherwise, one JSON object per event with --json.
class Display {
  public:
    // Chosen once in batch_run. Quiet still reports failed and interrupted rows, on standard
    // error.
    enum class Mode { Terminal, Lines, Json, Quiet };

    // Keeps references to the readers and the journal, so both must outlive the display; in
    // batch_run they are locals declared before it. It has to be built before the station runs,
    // because the journal's counts at this moment are the baseline for the rate in bar_line.
    Display(Mode mode, const std::vector<batch::ReaderSpec>& readers, batch::Journal& journal)
        : mode_(mode), readers_(readers), journal_(journal), start_(Clock::now()) {
        lines_.assign(readers.size(), "starting");
        const batch::Counts c = journal.counts();
        // Rows finished in earlier runs. Without subtracting them, a resumed job would count old
        // cards as if they had been made since start_ and show far too high a rate.
        done_at_start_ = c.done + c.failed;
    }

    // The station's callback. The mutex keeps events and the signal thread's notes from mixing
    // their output or changing the drawing state together. e.reader is an index into the list
    // given to the constructor, and it selects both the name and the status line.
    void on_event(const Event& e) {
        std::lock_guard lock(mutex_);
        const std::string& reader = readers_[e.reader].name;
        // Counted before the mode is looked at, so that the summary and the exit status of
        // batch_run are right in every mode, Quiet included.
        if (e.kind == Event::Kind::Done) ++done_;
        if (e.kind == Event::Kind::Failed) ++failed_;
        switch (mode_) {
            case Mode::Json:
                return json_event(reader, e);
            case Mode::Lines:
                return line_event(reader, e);
            case Mode::Terminal:
                lines_[e.reader] = describe(e);
                // Writing events report progress and can come quickly, so they go through the time
                // limit in draw. Any other kind changes what the operator has to know or do and is
                // drawn at once.
                return draw(e.kind != Event::Kind::Writing);
            case Mode::Quiet:
                if (e.kind == Event::Kind::Failed || e.kind == Event::Kind::Interrupted)
                    std::fprintf(stderr, "zkic batch: %s: %s\n", reader.c_str(),
                                 describe(e).c_str());
                return;
        }
    }

    // Draws once more without the time limit, so that the last state left on the screen is current
    // even if the latest progress event was skipped.
    void finish() {
        std::lock_guard lock(mutex_);
        if (mode_ == Mode::Terminal) draw(true);
    }

    // A note for the operator on standard error; on a terminal above the readers' lines, which
    // are drawn again below it.
    void note(const std::string& text) {
        // Takes the same mutex as on_event, because the signal thread calls this while events may
        // be arriving. The drawing helpers do not lock: they rely on their caller holding this
        // mutex, and locking it again there would deadlock.
        std::lock_guard lock(mutex_);
        if (mode_ == Mode::Terminal && drawn_) {
            // Moves up over the reader lines and the bar, hence the + 1, and erases from there to
            // the end of the screen.
            out("\x1b[%zuA\r\x1b[J", lines_.size() + 1);
            // The erasing goes through buffered standard output and the note through standard
            // error. Without the flush the note could appear first and then be erased.
            std::fflush(stdout);
            // Tells the next draw that there is no old block to move up over. Left true, the
            // redraw would climb over the note and the lines above it.
            drawn_ = false;
        }
        std::fprintf(stderr, "zkic batch: %s\n", text.c_str());
        if (mode_ == Mode::Terminal) draw(true);
    }

    // This run's counts, unlike the journal's totals for the whole job. They are read without the
    // mutex; batch_run asks for them after station.run() has returned.
    int done() const { return done_; }
    int failed() const { return failed_; }

  private:
    static std::string row_text(const Event& e) {
        std::string text = "row " + std::to_string(e.row);
        if (!e.label.empty()) text += " (" + e.label + ")";
        return text;
    }

    // The wording shared by the terminal lines, the event lines and the quiet mode's errors. JSON
    // output does not use it: there the event's fields go out separately, so changing a phrase
    // here leaves the JSON unchanged.
    static std::string describe(const Event& e) {
        switch (e.kind) {
            case Event::Kind::Waiting:
                return "waiting for a card";
            case Event::Kind::Writing:
                return row_text(e) + " writing " + std::to_string(e.percent) + " %";
            case Event::Kind::Done:
                return row_text(e) + " done" + (e.text.empty() ? "" : ": " + e.text);
            case Event::Kind::Failed:
                return row_text(e) + " failed: " + e.text;
            case Event::Kind::Refused:
                return "card refused: " + e.text + (e.card.empty() ? "" : " (card " + e.card + ")");
            case Event::Kind::Interrupted:
                return row_text(e) + " interrupted: " + e.text;
            case Event::Kind::Removed:
                return "card removed";
            case Event::Kind::LinkLost:
                return "no reader: " + e.text + " (asked again every second)";
            case Event::Kind::LinkBack:
                return "reader answers again";
            case Event::Kind::NoRows:
                return "no row left: finished";
            case Event::Kind::Stopped:
                return "stopped";
        }
        return "";
    }

    // Writes the object by hand as a single line. Strings go through json_string for quoting, and
    // a row number of 0 or less, meaning the event concerns no row, becomes null; real rows are
    // numbered from 1. Progress events are included here, although line_event drops them.
    void json_event(const std::string& reader, const Event& e) {
        std::string line =
            "{\"event\": " + json_string(batch::event_name(e.kind)) +
            ", \"reader\": " + json_string(reader) +
            ", \"row\": " + (e.row > 0 ? std::to_string(e.row) : "null") +
            ", \"label\": " + json_string(e.label) + ", \"card\": " + json_string(e.card) +
            ", \"percent\": " + std::to_string(e.percent) + ", \"text\": " + json_string(e.text) +
            ", \"time\": " + now_text() + "}\n";
        out("%s", line.c_str());
        // Standard output to a pipe is normally buffered in blocks; flushing lets a program
        // reading the events see each one as it happens.
        std::fflush(stdout);
    }

    // Leaves out the routine events, which would fill a log without saying anything about a row's
    // outcome.
    void line_event(const std::string& reader, const Event& e) {
        if (e.kind == Event::Kind::Writing || e.kind == Event::Kind::Waiting ||
            e.kind == Event::Kind::Removed)
            return;
        out("%s: %s\n", reader.c_str(), describe(e).c_str());
        std::fflush(stdout);
    }

    // Redraws the whole block in place: one line per reader, then the bar. The text is collected
    // first and written in one call, which limits flicker. The caller must hold mutex_.
    void draw(bool force) {
        const auto now = Clock::now();
        // An unforced redraw within 200 ms of the previous one is dropped. The new text is already
        // in lines_, so the next draw shows it. The first draw is never dropped, as drawn_ is
        // still false.
        if (!force && drawn_ && now - last_draw_ < std::chrono::milliseconds(200)) return;
        last_draw_ = now;
        std::string text;
        // Returns the cursor to the first reader line; the block is lines_.size() + 1 rows high,
        // so with 8 readers it moves up 9. The number must match the count of newlines written
        // below, and the one in note.
        if (drawn_) text += "\x1b[" + std::to_string(lines_.size() + 1) + "A";
        size_t width = 0;
        for (const auto& r : readers_)
            width = std::max(width, r.name.size());
        for (size_t i = 0; i < lines_.size(); ++i) {
            std::string name = readers_[i].name;
            name.resize(width, ' ');
            std::string line = name + "  " + lines_[i];
            if (line.size() > 100) line.resize(100);
            // Each line is cleared before it is written, otherwise the end of a longer earlier
            // text would remain behind a shorter new one.
            text += "\r\x1b[2K" + line + "\n";
        }
        text += "\r\x1b[2K" + bar_line() + "\n";
        out("%s", text.c_str());
        std::fflush(stdout);
        drawn_ = true;
    }

    // Takes the totals from the journal on every draw, so the bar covers the whole job and not
    // just this run. Interrupted rows are counted within in_progress, so they belong to the total
    // but not to the finished part.
    std::string bar_line() {
        const batch::Counts c = journal_.counts();
        const int total = c.pending + c.in_progress + c.done + c.failed;
        const int finished = c.done + c.failed;
        constexpr int kWidth = 24;
        // A job without rows counts as complete, which also avoids dividing by zero. With 8 of 32
        // rows finished the part is 0.25, giving 6 of the 24 marks and 25 %. Both conversions
        // round down, so 100 % appears only when all rows are finished.
        const double part = total == 0 ? 1.0 : static_cast<double>(finished) / total;
        std::string bar(kWidth, '.');
        bar.replace(0, static_cast<size_t>(part * kWidth), static_cast<size_t>(part * kWidth), '#');
        const double minutes = std::chrono::duration<double>(Clock::now() - start_).count() / 60;
        const int this_run = finished - done_at_start_;
        char text[200];
        int n = std::snprintf(text, sizeof text, "[%s] %d/%d cards %3d%%  %d done, %d failed",
                              bar.c_str(), finished, total, static_cast<int>(part * 100), c.done,
                              c.failed);
        // The rate needs at least one card finished in this run; before that there is no estimate
        // and the division below would be by zero. Example: 6 cards in 3 minutes is 2.0 cards/min,
        // and with 5 rows still open 5 / 2 * 60 = 150 seconds, shown as "2:30 left".
        if (this_run > 0 && minutes > 0 && n > 0) {
            const double rate = this_run / minutes;
            std::snprintf(text + n, sizeof text - static_cast<size_t>(n),
                          "  %.1f cards/min  %s left", rate,
                          minutes_seconds((c.pending + c.in_progress) / rate * 60).c_str());
        }
        return text;
    }

    Mode mode_;
    const std::vector<batch::ReaderSpec>& readers_;
    batch::Journal& journal_;
    // Guards the status lines, the drawing state and the two counters of this run, as well as the
    // order of output.
    std::mutex mutex_;
    std::vector<std::string> lines_;
    Clock::time_point start_, last_draw_{};
    // True while the block of reader lines stands directly above the cursor; draw and note use it
    // to decide whether to move up.
    bool drawn_ = false;
    int done_ = 0, failed_ = 0, done_at_start_ = 0;
};

// Ctrl-C (SIGINT) and SIGTERM, taken by a thread of their own while the station runs: the
// first finishes the cards in progress, the second stops at the next block.
class StopSignals {
  public:
    // Blocks both signals in the calling thread. Threads created afterwards inherit the mask, so
    // this object must exist before the station starts any worker; otherwise a signal could be
    // delivered to a worker and end the process in the middle of a card. Blocked signals stay
    // pending until the watching thread collects them.
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    // The watching thread is joined before the old mask returns. Until then both signals stay
    // blocked, so after stop() a further Ctrl-C does not cut short the closing of the run or the
    // summary in batch_run.
    ~StopSignals() {
        stop();
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    // Starts the thread that turns signals into stop requests. It holds references to the station
    // and the display, so stop() must be called before either goes away. With quiet the requests
    // still take effect; only the notes are left out.
    void watch(batch::Station& station, Display& display, bool quiet) {
        thread_ = std::thread([this, &station, quiet, &display] {
            int count = 0;
            while (!done_.load()) {
                timespec wait{0, 200 * 1000 * 1000};
                // Waits at most 200 ms for a signal. A timeout or an interrupted wait returns a
                // negative value and leads back to the test of done_, which is how stop() gets the
                // thread to end without sending it a signal.
                if (sigtimedwait(&set_, nullptr, &wait) < 0) continue;
                ++count;
                // False for the first signal, true for the second and any later one, which asks
                // for the quicker stop.
                station.request_stop(count > 1);
                if (!quiet)
                    display.note(count == 1 ? "stopping: the cards in progress finish first "
                                              "(Ctrl-C again stops at the next block)"
                                            : "stopping at the next block");
            }
        });
    }
    // May be called repeatedly: batch_run calls it, then the destructor does so again, and the
    // joinable test makes the second call do nothing. It can take up to about 200 ms, the length
    // of one wait.
    void stop() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
    }

  private:
    sigset_t set_{}, old_{};
    std::thread thread_;
    std::atomic<bool> done_{false};
};

// Reports the cause itself and returns null, so callers just return kExitFailed. A journal that
// cannot be used is a failure of the work, not a wrong argument.
std::unique_ptr<batch::Journal> open_journal(const std::string& path) {
    std::string error;
    auto journal = batch::Journal::open(path, error);
    if (!journal) std::fprintf(stderr, "zkic batch: %s\n", error.c_str());
    return journal;
}

// An option given to a later run must say what the journal says.
bool matches(const Args& args, const char* option, const std::string& recorded,
             const std::string& given) {
    // The comparison is of text, not of meaning: --identity 0x8:4 does not match a recorded 8:4,
    // though both name the same bytes. Callers bring paths and family names into the recorded form
    // first. On a mismatch the message is already printed and the caller returns kExitUsage.
    if (given == recorded) return true;
    usage_error(args,
                "--%s differs from the job's (%s); the journal keeps what the first run "
                "was given: leave --%s out, or start a new journal",
                option, recorded.empty() ? "none" : printable(recorded).c_str(), option);
    return false;
}

// Runs or resumes a job in a fixed order: check the options, take the job from the journal or from
// the options, check it against the card family, load the data and the script, and only then
// create the journal or compare fingerprints. A refused first run therefore leaves no journal
// behind, and the corrected command can be given again as a first run.
int batch_run(const Args& args, const std::string& journal_path) {
    if (args.port_index() || args.device())
        return usage_error(args, "name the readers with --readers (COM numbers, paths, tcp://)");
    if (!args.get("readers")) return usage_error(args, "give the readers, e.g. --readers 3-10");
    std::string error;
    // An empty list is the sign of a refused --readers value, with the reason in error.
    std::vector<batch::ReaderSpec> readers = batch::parse_readers(*args.get("readers"), error);
    if (readers.empty()) return usage_error(args, "--readers: %s", error.c_str());
    batch::Interrupted policy = batch::Interrupted::Ask;
    if (auto v = args.get("interrupted")) {
        if (*v == "ask")
            policy = batch::Interrupted::Ask;
        else if (*v == "again")
            policy = batch::Interrupted::Again;
        else if (*v == "fail")
            policy = batch::Interrupted::Fail;
        else
            return usage_error(args, "--interrupted is ask, again or fail");
    }
    // number() returns the default 100 when --poll is absent. Nothing means the value was bad and
    // the message has been printed.
    const std::optional<int64_t> poll = args.number("poll", 20, 2000, 100);
    if (!poll) return kExitUsage;

    // What the job is: from the options on the first run, from the journal afterwards.
    batch::JobInfo job;
    // symlink_status looks at the name itself, so a dangling link counts as existing and goes to
    // open_journal instead of being taken for a new job.
    const bool exists = fs::exists(fs::symlink_status(journal_path));
    std::unique_ptr<batch::Journal> journal;
    if (exists) {
        journal = open_journal(journal_path);
        if (!journal) return kExitFailed;
        job = journal->job();
        if (auto v = args.get("script");
            v && !matches(args, "script", job.script_path, absolute(*v)))
            return kExitUsage;
        if (auto v = args.get("data"); v && !matches(args, "data", job.data_path, absolute(*v)))
            return kExitUsage;
        if (auto v = args.get("identity"); v && !matches(args, "identity", job.identity, *v))
            return kExitUsage;
        if (auto v = args.get("blank"); v && !matches(args, "blank", job.blank, *v))
            return kExitUsage;
        // The journal holds the family's own name from the table, so the given word is looked up
        // first and f->name is compared. An unknown word needs its message here, while for a
        // mismatch matches has already printed one.
        if (auto v = args.get("family")) {
            const CardFamily* f = find_family(*v);
            if (!f || !matches(args, "family", job.family, f->name)) {
                if (!f) return usage_error(args, "--family: no such family");
                return kExitUsage;
            }
        }
    } else {
        if (!args.get("script") || !args.get("data") || !args.get("family"))
            return usage_error(args,
                               "%s does not exist: a new job needs --script, --data and --family",
                               printable(journal_path).c_str());
        job.script_path = absolute(*args.get("script"));
        job.data_path = absolute(*args.get("data"));
        const CardFamily* f = find_family(*args.get("family"));
        if (!f || !f->read)
            return usage_error(args, "--family: %s",
                               f ? "the family has no read function"
                                 : "no such family (zkic read --help lists them)");
        job.family = f->name;
        // Empty stands for "not given". This is unambiguous because Args refuses an option with an
        // empty value.
        job.identity = args.get("identity").value_or("");
        job.blank = args.get("blank").value_or("");
    }

    // Looked up again by name so that new and resumed jobs share one path. A journal can name a
    // family that this build of the tool does not have, or one without a read function, and then
    // the run is refused.
    const CardFamily* family = find_family(job.family);
    if (!family || !family->read) return usage_error(args, "the job's family is unknown");
    batch::StationConfig config;
    config.readers = readers;
    config.baud = args.baud();
    config.poll_ms = static_cast<int>(*poll);
    config.interrupted = policy;
    config.chip = chip_of(*family);
    config.check = check_of(*family);
    // Captures the family pointer by value, so the function does not depend on this local
    // variable. The fixed 0 is the same zone number that zone_bytes gets below, so the bounds are
    // checked against the memory that is read.
    config.read = [family](int32_t icdev, int32_t addr, int32_t len, uint8_t* out) {
        return family->read(icdev, 0, addr, len, out);
    };
    const int32_t size = zone_bytes(*family, 0);
    if (!job.identity.empty()) {
        int64_t addr = 0;
        std::string rest;
        std::optional<int64_t> len;
        // The order of the tests matters: split_address fills rest before it is parsed, and len is
        // set before it is used in the sum. With a size of 256, "8:4" passes as 12 is within it,
        // and "254:4" is refused as 258 is not. The sum is 64-bit and cannot overflow.
        if (!split_address(job.identity, addr, rest) || !(len = parse_number(rest, 1, 64)) ||
            addr + *len > size)
            return usage_error(args, "--identity is ADDR:LEN, 1 to 64 bytes inside the %s's %d",
                               chip_of(*family), size);
        config.identity_addr = static_cast<int32_t>(addr);
        config.identity_len = static_cast<int32_t>(*len);
    }
    if (!job.blank.empty()) {
        int64_t addr = 0;
        std::string rest;
        std::optional<std::vector<uint8_t>> bytes;
        // Same scheme as --identity, but the length comes from the number of hexadecimal bytes:
        // "32:FFFF" covers two bytes from address 32. Text that is not hexadecimal, or no bytes at
        // all, is refused.
        if (!split_address(job.blank, addr, rest) || !(bytes = parse_hex(rest)) || bytes->empty() ||
            bytes->size() > 256 || addr + static_cast<int64_t>(bytes->size()) > size)
            return usage_error(args, "--blank is ADDR:HEX, 1 to 256 bytes inside the %s's %d",
                               chip_of(*family), size);
        config.blank_addr = static_cast<int32_t>(addr);
        config.blank = *bytes;
    }

    // Loaded before the script because JobScript::load takes the data file as an argument. A
    // failure of either is a matter of what was given, hence kExitUsage and not kExitFailed.
    std::optional<batch::DataFile> data = batch::DataFile::load(job.data_path, error);
    if (!data) {
        std::fprintf(stderr, "zkic batch: %s\n", error.c_str());
        return kExitUsage;
    }
    std::optional<batch::JobScript> script = batch::JobScript::load(job.script_path, *data, error);
    if (!script) {
        std::fprintf(stderr, "zkic batch: %s\n", error.c_str());
        return kExitUsage;
    }
    // A journal's rows are known by number, so resuming with other contents could put the wrong
    // data on a card or mix two scripts in one batch. The same paths are not enough; the contents
    // must give the recorded fingerprints.
    if (exists) {
        if (script->fingerprint() != job.script_fingerprint)
            return usage_error(args,
                               "%s has changed since the job was made: a job keeps its "
                               "script (start a new journal for a new script)",
                               printable(job.script_path).c_str());
        if (data->fingerprint() != job.data_fingerprint)
            return usage_error(args,
                               "%s has changed since the job was made (its header or a "
                               "column that is not secret): a job keeps its data",
                               printable(job.data_path).c_str());
    } else {
        // The fingerprints are stored with the job when the journal is created, for the comparison
        // that a later run makes above.
        job.script_fingerprint = script->fingerprint();
        job.data_fingerprint = data->fingerprint();
        // One seed per data row. The row number starts at 1 and is the one the operator gives to
        // retry and settle; the line number is kept beside it because the two differ, for instance
        // by the header row.
        std::vector<batch::RowSeed> seeds;
        seeds.reserve(data->rows());
        for (size_t i = 0; i < data->rows(); ++i)
            seeds.push_back({static_cast<int32_t>(i + 1), data->line_of(i), data->label(i)});
        journal = batch::Journal::create(journal_path, job, seeds, error);
        if (!journal) {
            std::fprintf(stderr, "zkic batch: %s\n", error.c_str());
            return kExitFailed;
        }
    }
    std::string names;
    for (const auto& r : readers)
        names += (names.empty() ? "" : ",") + r.name;
    // Recorded before any worker starts. If the journal cannot note the run, no card is touched.
    if (!journal->begin_run(names, error)) {
        std::fprintf(stderr, "zkic batch: %s\n", error.c_str());
        return kExitFailed;
    }
    if (job.identity.empty())
        warn(args,
             "the job names no --identity: a row interrupted by a crash or a lost reader "
             "cannot be matched with its card and must be settled by hand");

    // --json comes first, so with --json --quiet the events are still printed as JSON. Without
    // either option a terminal gets the redrawn block, and a pipe or a file gets plain lines free
    // of control sequences.
    Display::Mode mode = args.json()                    ? Display::Mode::Json
                         : args.quiet()                 ? Display::Mode::Quiet
                         : ::isatty(STDOUT_FILENO) == 1 ? Display::Mode::Terminal
                                                        : Display::Mode::Lines;
    Display display(mode, readers, *journal);
    // Must stay before the station is built and run, so that the blocked signals are inherited by
    // its threads.
    StopSignals signals;
    batch::Station station(config, *data, *script, *journal,
                           [&display](const Event& e) { display.on_event(e); });
    signals.watch(station, display, args.quiet());
    station.run();
    // Ends the signal thread before the final drawing, so no note can arrive after it, and before
    // the station and the display go out of scope.
    signals.stop();
    display.finish();
    journal->end_run();

    // Read again after the run has ended. These are totals for the whole job, while display.done()
    // and display.failed() cover this run.
    const batch::Counts c = journal->counts();
    if (mode == Display::Mode::Json) {
        JsonObject o("batch", 0);
        o.text("event", "summary")
            .number("pending", c.pending)
            .number("in_progress", c.in_progress)
            .number("interrupted", c.interrupted)
            .number("done", c.done)
            .number("failed", c.failed)
            .number("done_this_run", display.done())
            .number("failed_this_run", display.failed());
        emit_json(o);
    } else if (!args.quiet()) {
        out("%d done, %d failed this run; the job: %d done, %d failed, %d pending, %d in "
            "progress (%d interrupted)\n",
            display.done(), display.failed(), c.done, c.failed, c.pending, c.in_progress,
            c.interrupted);
        if (c.interrupted > 0)
            out("interrupted rows wait for their cards: put each back into a reader and run "
                "again, or settle it: zkic batch settle %s ROW --done|--failed|--pending\n",
                printable(journal_path).c_str());
        if (station.stopping() && c.pending > 0)
            out("stopped on request: %d rows are left pending; run again to go on\n", c.pending);
    }
    // Rows that failed in earlier runs do not count against this one, but interrupted rows do
    // whichever run left them, as they still need the operator. A run stopped on request with rows
    // merely pending ends with success.
    return display.failed() > 0 || c.interrupted > 0 ? kExitFailed : kExitOk;
}

// Only reads the journal and needs no reader. The JSON and the text form show the same counts; a
// reader's rate spans its first start to its last end, so pauses and time between runs lower it.
int batch_status(const Args& args, const std::string& path) {
    auto journal = open_journal(path);
    if (!journal) return kExitFailed;
    const batch::Counts c = journal->counts();
    const auto readers = journal->per_reader();
    if (args.json()) {
        std::string list;
        for (const auto& r : readers) {
            const double minutes = (r.last_end - r.first_start) / 60;
            // A reader whose recorded span is zero gets a rate of 0 here and no rate in the text
            // form, avoiding a division by zero. Failed cards count too, since they also took up
            // the reader's time.
            const double rate = minutes > 0 ? (r.done + r.failed) / minutes : 0;
            char rate_text[32];
            std::snprintf(rate_text, sizeof rate_text, "%.2f", rate);
            list += std::string(list.empty() ? "" : ", ") +
                    "{\"reader\": " + json_string(r.reader) +
                    ", \"done\": " + std::to_string(r.done) +
                    ", \"failed\": " + std::to_string(r.failed) +
                    ", \"cards_per_minute\": " + rate_text + "}";
        }
        JsonObject o("batch status", 0);
        o.number("pending", c.pending)
            .number("in_progress", c.in_progress)
            .number("interrupted", c.interrupted)
            .number("done", c.done)
            .number("failed", c.failed)
            .raw("readers", "[" + list + "]");
        emit_json(o);
        return kExitOk;
    }
    // Interrupted rows are already within in_progress; adding them again would count them twice.
    const int total = c.pending + c.in_progress + c.done + c.failed;
    out("%s: %d rows: %d pending, %d in progress (%d interrupted), %d done, %d failed\n",
        printable(path).c_str(), total, c.pending, c.in_progress, c.interrupted, c.done, c.failed);
    for (const auto& r : readers) {
        const double minutes = (r.last_end - r.first_start) / 60;
        out("  %-16s %d done, %d failed", printable(r.reader).c_str(), r.done, r.failed);
        if (minutes > 0) out(", %.1f cards/min", (r.done + r.failed) / minutes);
        out("\n");
    }
    return kExitOk;
}

// A CSV field: quoted when it holds a comma, a quote or a line break (RFC 4180).
std::string csv_field(std::string_view text) {
    // Quotes inside a quoted field are doubled: the text 5" card, blue becomes "5"" card, blue".
    // Text without any of the four characters is returned unchanged, so ordinary labels stay
    // unquoted.
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string field = "\"";
    for (char c : text) {
        if (c == '"') field += '"';
        field += c;
    }
    return field + "\"";
}

int batch_report(const Args& args, const std::string& path) {
    // Equal means both or neither was given; exactly one format has to be chosen.
    if (args.has("csv") == args.json()) return usage_error(args, "give --csv or --json");
    auto journal = open_journal(path);
    if (!journal) return kExitFailed;
    const auto rows = journal->rows();
    // The interrupted flag is kept apart from the row's state and takes precedence here, so the
    // report sets these rows apart from those merely in progress. Both output formats use it.
    auto state_of = [](const batch::RowRecord& r) {
        return r.interrupted ? std::string("interrupted") : std::string(batch::state_name(r.state));
    };
    if (args.has("csv")) {
        out("row,line,label,state,reader,card,attempts,status,failed_block,problem\n");
        // The order of the values must match the header line above. A negative failed_block means
        // there is none and gives an empty field, where the JSON form writes null.
        for (const auto& r : rows)
            out("%d,%d,%s,%s,%s,%s,%d,%d,%s,%s\n", r.row, r.line, csv_field(r.label).c_str(),
                state_of(r).c_str(), csv_field(r.reader).c_str(), r.card.c_str(), r.attempts,
                r.status, r.failed_block >= 0 ? std::to_string(r.failed_block).c_str() : "",
                csv_field(r.problem).c_str());
        return kExitOk;
    }
    std::string list;
    for (const auto& r : rows)
        list += std::string(list.empty() ? "" : ", ") + "{\"row\": " + std::to_string(r.row) +
                ", \"line\": " + std::to_string(r.line) + ", \"label\": " + json_string(r.label) +
                ", \"state\": " + json_string(state_of(r)) +
                ", \"reader\": " + json_string(r.reader) + ", \"card\": " + json_string(r.card) +
                ", \"attempts\": " + std::to_string(r.attempts) +
                ", \"status\": " + std::to_string(r.status) + ", \"failed_block\": " +
                (r.failed_block >= 0 ? std::to_string(r.failed_block) : "null") +
                ", \"problem\": " + json_string(r.problem) + "}";
    std::string attempts;
    // The history behind the rows: a row that was retried can appear here several times, once for
    // each attempt. This is offered in JSON only, as the CSV form has one line per row.
    for (const auto& a : journal->attempts()) {
        char times[80];
        std::snprintf(times, sizeof times, "\"started\": %.3f, \"ended\": %.3f", a.started,
                      a.ended);
        attempts += std::string(attempts.empty() ? "" : ", ") + "{\"id\": " + std::to_string(a.id) +
                    ", \"row\": " + std::to_string(a.row) + ", \"run\": " + std::to_string(a.run) +
                    ", \"reader\": " + json_string(a.reader) +
                    ", \"card\": " + json_string(a.card) + ", " + times +
                    ", \"outcome\": " + json_string(a.outcome) +
                    ", \"status\": " + std::to_string(a.status) + ", \"failed_block\": " +
                    (a.failed_block >= 0 ? std::to_string(a.failed_block) : "null") +
                    ", \"problem\": " + json_string(a.problem) + "}";
    }
    JsonObject o("batch report", 0);
    o.raw("rows", "[" + list + "]").raw("attempts", "[" + attempts + "]");
    emit_json(o);
    return kExitOk;
}

// Shared by retry and settle. Words 0 and 1 are the subcommand and the journal, so rows start at
// index 2. All numbers are checked before the caller opens the journal, so a typing error in the
// last one leaves the earlier rows untouched as well.
std::optional<std::vector<int32_t>> row_numbers(const Args& args) {
    std::vector<int32_t> rows;
    for (size_t i = 2; i < args.words().size(); ++i) {
        std::optional<int64_t> n = parse_number(args.words()[i], 1, 1000000);
        if (!n) {
            // Positions are counted from 1 in messages: in "retry job.db x" the bad word has index
            // 2 and is reported as word 3.
            usage_error(args, "word %zu: a row number from 1", i + 1);
            return std::nullopt;
        }
        rows.push_back(static_cast<int32_t>(*n));
    }
    if (rows.empty()) {
        usage_error(args, "give the row numbers (zkic batch report lists them)");
        return std::nullopt;
    }
    return rows;
}

int batch_retry(const Args& args, const std::string& path) {
    std::optional<std::vector<int32_t>> rows = row_numbers(args);
    if (!rows) return kExitUsage;
    auto journal = open_journal(path);
    if (!journal) return kExitFailed;
    int exit = kExitOk;
    // Rows are handled one at a time. One that is refused is reported and the rest are still
    // tried; those already changed stay changed, and the exit status is then kExitFailed.
    for (int32_t row : *rows) {
        std::string error;
        if (journal->retry(row, error)) {
            if (!args.quiet()) out("row %d is pending again\n", row);
        } else {
            std::fprintf(stderr, "zkic batch retry: %s\n", error.c_str());
            exit = kExitFailed;
        }
    }
    return exit;
}

int batch_settle(const Args& args, const std::string& path) {
    // Adds up the three flags as 0 or 1. Anything but 1 is refused, since no answer, or two at
    // once, would leave the row's outcome to a guess.
    const int given = args.has("done") + args.has("failed") + args.has("pending");
    if (given != 1) return usage_error(args, "give one of --done, --failed and --pending");
    std::optional<std::vector<int32_t>> rows = row_numbers(args);
    if (!rows) return kExitUsage;
    const batch::Resolution how = args.has("done")     ? batch::Resolution::Done
                                  : args.has("failed") ? batch::Resolution::Failed
                                                       : batch::Resolution::Pending;
    auto journal = open_journal(path);
    if (!journal) return kExitFailed;
    int exit = kExitOk;
    for (int32_t row : *rows) {
        std::string error;
        // Looked up so that the card recorded for the row is passed on with the decision. For a
        // row the journal does not return, the card is empty and resolve still has the last word.
        std::optional<batch::RowRecord> record = journal->row(row);
        const std::string card = record ? record->card : "";
        // "operator" takes the place of a reader's name, which marks the decision as made by hand.
        journal->resolve(row, how, "operator", card, "settled by the operator", error);
        // Success is judged by the message staying empty, so error must be a new string for each
        // row; one shared by the loop would make every row after a refused one look refused too.
        if (error.empty()) {
            if (!args.quiet())
                out("row %d is %s\n", row,
                    how == batch::Resolution::Done     ? "done"
                    : how == batch::Resolution::Failed ? "failed"
                                                       : "pending again");
        } else {
            std::fprintf(stderr, "zkic batch settle: %s\n", error.c_str());
            exit = kExitFailed;
        }
    }
    return exit;
}

// Options of each subcommand (the command's rules allow the union of them).
struct Sub {
    const char* name;
    // Called with the parsed arguments and the journal's path, and returns the exit status of the
    // tool.
    int (*run)(const Args&, const std::string&);
    // Options without their dashes, the general ones such as quiet and trace included. What is
    // missing here is refused by run_batch if it is listed in kAllOptions.
    std::initializer_list<std::string_view> takes;
    bool rows;  // takes row numbers after the journal
};
// A new subcommand needs an entry here, and its options must also be added to kAllOptions and to
// the registrar below; the messages in run_batch name the subcommands in words of their own.
const Sub kSubs[] = {
    {"run",
     batch_run,
     {"readers", "script", "data", "family", "identity", "blank", "interrupted", "poll", "baud",
      "json", "quiet", "trace"},
     false},
    {"status", batch_status, {"json", "quiet", "trace"}, false},
    {"report", batch_report, {"csv", "json", "quiet", "trace"}, false},
    {"retry", batch_retry, {"quiet", "trace"}, true},
    {"settle", batch_settle, {"done", "failed", "pending", "quiet", "trace"}, true},
};
constexpr std::string_view kAllOptions[] = {
    "readers", "script", "data",  "family", "identity", "blank",  "interrupted", "poll", "baud",
    "json",    "quiet",  "trace", "csv",    "done",     "failed", "pending",     "port", "device"};

// Args has checked the words against the union of all subcommands' options; this narrows them to
// the chosen one. It finds the subcommand, requires a journal, refuses extra words and foreign
// options, and then passes control on. All of this happens before a journal or a reader is opened.
int run_batch(const Args& args) {
    if (args.words().empty())
        return usage_error(args,
                           "give what to do: run, status, report, retry or settle "
                           "(zkic batch --help)");
    const std::string& what = args.words()[0];
    const Sub* sub = nullptr;
    for (const Sub& s : kSubs)
        if (what == s.name) sub = &s;
    if (!sub)
        return usage_error(args, "word 1: run, status, report, retry or settle, not %s",
                           printable(what).c_str());
    if (args.words().size() < 2)
        return usage_error(args, "give the job's journal file, e.g. 'zkic batch %s job.db'",
                           sub->name);
    if (!sub->rows && args.words().size() > 2)
        return usage_error(args, "word 3: 'batch %s' takes one journal", sub->name);
    // For 'batch status job.db --csv' the loop reaches csv, finds it given but not among the
    // options of status, and refuses it by name instead of ignoring it.
    for (std::string_view option : kAllOptions) {
        if (!args.has(option)) continue;
        bool taken = false;
        for (std::string_view t : sub->takes)
            taken = taken || t == option;
        if (!taken)
            return usage_error(args, "'batch %s' does not take --%.*s", sub->name,
                               static_cast<int>(option.size()), option.data());
    }
    return sub->run(args, args.words()[1]);
}

// Registers the command during static initialisation. .reader is set for the sake of --baud, which
// run takes, and .max_words has no limit because retry and settle accept a list of rows; run_batch
// applies the tighter rule for the others.
const Registrar kBatch({.name = "batch",
                        .summary = "personalise a batch of cards on many readers from a data file",
                        .usage = kBatchUsage,
                        .run = run_batch,
                        .flags = {"csv", "done", "failed", "pending"},
                        .options = {"readers", "script", "data", "family", "identity", "blank",
                                    "interrupted", "poll"},
                        .reader = true,
                        .max_words = kAnyWords,
                        .json = true});

}  // namespace
}  // namespace zkic::cli
