// A batch's journal: one SQLite file per job (WAL, synchronous FULL), the one record of which
// row went onto which card. A row is claimed in one transaction and its result recorded in
// another, each on disk before the call returns, so that a process killed at any moment leaves
// every row pending, in progress (claimed, result unknown), done or failed, never lost and never
// handed out twice. Secret columns never reach it: it holds row numbers, lines, labels (a
// non-secret column), card identities, readers, times, statuses and problems in words.
//
// States and transitions (docs/batch-journal.md draws them and describes every table and column):
//   pending      --claim-->   in_progress (a reader and a card's identity recorded)
//   in_progress  --finish-->  done | failed (the card recorded with the result)
//   in_progress of a run that ended without a result (killed, the link lost): "interrupted";
//                --resolve(done)--> done     (the card came back and read back complete)
//                --resolve(again)--> in_progress again, on the same card, in a new attempt
//                --resolve(failed)--> failed (the operator's decision; the card recorded)
//                --settle pending--> pending (the operator's decision: issue it anew)
//   failed       --retry-->   pending
// Every change is one transaction and adds or closes an attempt row (retry only changes the
// row's state: its failed attempt stays as it was).
//
// Several threads share one Journal: each call takes the journal's mutex. One process runs a job
// at a time: begin_run takes an exclusive flock on PATH-lock, an empty file beside the journal,
// not on the journal itself, because SQLite's own POSIX locks on the database file are dropped
// when any descriptor of that file is closed in the process; nothing here ever opens a
// descriptor of the database file once SQLite has it. Status and report take no lock: they only
// try it, to tell whether the latest run's process is still alive.
//
// The journal lives on a local file system (WAL and flock need one). A process must not open and
// close the journal file itself while it has a Journal open on it (that would drop SQLite's locks).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zkic::batch {

enum class RowState { Pending, InProgress, Done, Failed };
// "pending", "in_progress", "done", "failed": the words the journal stores and reports show.
std::string_view state_name(RowState state);

// What a job was made from, kept in the journal when it is created and compared at every run.
struct JobInfo {
    std::string script_path;  // as given (absolute)
    std::string script_fingerprint;
    std::string data_path;  // absolute
    std::string data_fingerprint;
    std::string family;    // the family's suffix: "4442"
    std::string blank;     // the blank condition as given ("0x20:FFFFFF"), "" for none
    std::string identity;  // where a card's identity is read ("8:4"), "" for none
};

// A row as created from the data file.
struct RowSeed {
    int32_t row = 0;   // from 1
    int32_t line = 0;  // the data file line
    std::string label;
};

struct RowRecord {
    int32_t row = 0;
    int32_t line = 0;
    std::string label;
    RowState state = RowState::Pending;
    std::string reader;  // of the latest attempt, "" when none
    std::string card;    // the card identity of the latest attempt (hex), "" when none
    int32_t attempts = 0;
    // in_progress and its open attempt belongs to a run other than the live one: this
    // Journal's run; without one, the latest run not ended while its process still holds the lock.
    bool interrupted = false;
    int16_t status = 0;  // of the latest finished attempt
    int32_t failed_block = -1;
    std::string problem;  // of the latest finished attempt, in words
};

struct AttemptRecord {
    int64_t id = 0;
    int32_t row = 0;
    int64_t run = 0;
    std::string reader;
    std::string card;
    double started = 0;  // seconds since 1970 (UTC)
    double ended = 0;    // 0 while open
    // "" open; "done", "failed" (finish, or resolve Done/Failed); "resumed" (resolve Again: a new
    // attempt follows); "settled" (resolve Pending: the row is issued anew). "interrupted" is
    // never stored: attempts() shows it for an open attempt whose run is not the live one.
    std::string outcome;
    int16_t status = 0;
    int32_t failed_block = -1;
    std::string problem;
};

// The five add up to the job's rows: in_progress counts only the rows of the live run,
// interrupted the other in_progress rows.
struct Counts {
    int32_t pending = 0, in_progress = 0, interrupted = 0, done = 0, failed = 0;
};

struct ReaderCounts {
    std::string reader;
    int32_t done = 0, failed = 0;
    // Of its done and failed attempts, over every run (a job run in several sittings includes
    // the time between them).
    double first_start = 0, last_end = 0;
};

// A claimed row: what finish() and resolve() take.
struct Claim {
    int64_t attempt = 0;
    int32_t row = 0;
};

struct Outcome {
    bool done = false;  // false: failed
    int16_t status = 0;
    int32_t failed_block = -1;
    std::string problem;
};

enum class Resolution { Done, Again, Failed, Pending };

class Journal {
  public:
    // Creates the journal `path` (it must not exist; mode 0600) for `job` with `rows`.
    static std::unique_ptr<Journal> create(const std::string& path, const JobInfo& job,
                                           const std::vector<RowSeed>& rows, std::string& error);
    // Opens an existing journal (read and write). Refused in words: a missing file, a symbolic
    // link, a file that is not a batch journal, a journal of another version.
    static std::unique_ptr<Journal> open(const std::string& path, std::string& error);
    // Ends an open run (end_run) and closes the journal.
    ~Journal();

    const JobInfo& job() const { return job_; }

    // Starts a run: takes the exclusive lock (refused when another process runs the job), and
    // records the run. Rows left in progress by earlier runs are interrupted from now on.
    // `readers` is kept with the run as it is given (the ports, for the report).
    std::optional<int64_t> begin_run(std::string_view readers, std::string& error);
    // Records the run's end and lets the lock go; rows still in progress become interrupted.
    void end_run();

    // Claims the lowest pending row for `reader` and the card `card`: one transaction. Needs a
    // run. Nothing when no row is pending (`error` left empty) or on a failure (`error` says it).
    std::optional<Claim> claim(std::string_view reader, std::string_view card,
                               std::string* error = nullptr);
    // Records the claim's result: one transaction. Refused (false, `error` says why) when the
    // claim's attempt is not an open attempt of this run (resolved meanwhile, say).
    bool finish(const Claim& claim, const Outcome& outcome, std::string* error = nullptr);
    // The row an interrupted or finished attempt left on this card: the latest attempt whose
    // card is `card` (non-empty). Nothing when the card has none.
    std::optional<RowRecord> row_of_card(std::string_view card);
    // Settles an interrupted row (the card came back, or the operator decided), or a row in
    // progress in this Journal's own run (the worker lost the card's link): one transaction
    // that closes the row's open attempt, `why` kept as its problem. A row that another
    // process's live run is issuing is refused. Done, Failed: the row is done or failed; the
    // claim of the closed attempt is returned. Pending: the row is pending again (the card is
    // given up); the closed attempt's claim is returned. Again (needs a run): the old attempt is
    // "resumed" and a new one opens on `reader` and `card`; its claim is returned. `reader` and
    // `card` are used by Again only.
    std::optional<Claim> resolve(int32_t row, Resolution resolution, std::string_view reader,
                                 std::string_view card, std::string_view why, std::string& error);
    // failed -> pending: one transaction; another state is refused in words.
    bool retry(int32_t row, std::string& error);

    Counts counts();
    std::vector<ReaderCounts> per_reader();
    std::vector<RowRecord> rows();
    std::optional<RowRecord> row(int32_t row);
    std::vector<AttemptRecord> attempts();
    // The journal's own cost: the seconds spent in claim() and finish() so far (steady clock,
    // from the mutex taken to the commit), and their count.
    double seconds_in_transactions() const;
    int64_t transactions() const;

    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

  private:
    // The statements of every claim and finish, prepared once.
    struct Statements {
        sqlite3_stmt* begin = nullptr;
        sqlite3_stmt* commit = nullptr;
        sqlite3_stmt* rollback = nullptr;
        sqlite3_stmt* claim_row = nullptr;
        sqlite3_stmt* open_attempt = nullptr;
        sqlite3_stmt* close_attempt = nullptr;
        sqlite3_stmt* set_state = nullptr;
    };

    Journal() = default;
    static std::unique_ptr<Journal> connect(const std::string& path, bool creating,
                                            std::string& error);
    bool prepare(std::string& error);
    void end_run_locked();
    // The run whose in_progress rows are not interrupted: run_, or without one the latest run
    // not ended while another process (or Journal) holds the lock; 0 for none.
    int64_t live_run();
    std::vector<RowRecord> load_rows(int32_t only);
    std::string failure(std::string_view what) const;

    mutable std::mutex mutex_;
    std::string path_;
    sqlite3* db_ = nullptr;
    Statements statements_;
    int lock_fd_ = -1;
    int64_t run_ = 0;
    JobInfo job_;
    double seconds_ = 0;
    int64_t transactions_ = 0;
};

}  // namespace zkic::batch
