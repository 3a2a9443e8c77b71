// A batch's journal: one SQLite file per job (WAL, synchronous FULL), the one record of which
// row went onto which card. A row is claimed in one transaction and its result recorded in
// another, each on disk before the call returns, so that a process killed at any moment leaves
// every row pending, in progress (claimed, result unknown), done or failed, never lost and never
// handed out twice. Secret columns never reach it: it holds row numbers, lines, labels (a
// non-secret column), card identities, readers, times, statuses and problems in words.
//
// States and transitions (docs/batch.md draws them):
//   pending      --claim-->   in_progress (a reader and a card's identity recorded)
//   in_progress  --finish-->  done | failed (the card recorded with the result)
//   in_progress of a run that ended without a result (killed, the link lost): "interrupted";
//                --resolve(done)--> done     (the card came back and read back complete)
//                --resolve(again)--> in_progress again, on the same card, in a new attempt
//                --resolve(failed)--> failed (the operator's decision; the card recorded)
//                --settle pending--> pending (the operator's decision: issue it anew)
//   failed       --retry-->   pending
// Every change is one transaction and adds or closes an attempt row.
//
// Several threads share one Journal: each call takes the journal's mutex. One process runs a job
// at a time (begin_run takes an exclusive lock on the file; status and report need none).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace zkic::batch {

enum class RowState { Pending, InProgress, Done, Failed };
// "pending", "in_progress", "done", "failed": the words the journal stores and reports show.
std::string_view state_name(RowState state);

// What a job was made from, kept in the journal when it is created and compared at every run.
struct JobInfo {
    std::string script_path;   // as given (absolute)
    std::string script_fingerprint;
    std::string data_path;     // absolute
    std::string data_fingerprint;
    std::string family;        // the family's suffix: "4442"
    std::string blank;         // the blank condition as given ("0x20:FFFFFF"), "" for none
    std::string identity;      // where a card's identity is read ("8:4"), "" for none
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
    std::string reader;     // of the latest attempt, "" when none
    std::string card;       // the card identity of the latest attempt (hex), "" when none
    int32_t attempts = 0;
    bool interrupted = false;  // in_progress and its attempt belongs to a run that has ended
    int16_t status = 0;        // of the latest finished attempt
    int32_t failed_block = -1;
    std::string problem;       // of the latest finished attempt, in words
};

struct AttemptRecord {
    int64_t id = 0;
    int32_t row = 0;
    int64_t run = 0;
    std::string reader;
    std::string card;
    double started = 0;  // seconds since 1970 (UTC)
    double ended = 0;    // 0 while open
    std::string outcome; // "", "done", "failed", "interrupted", "resumed", "settled"
    int16_t status = 0;
    int32_t failed_block = -1;
    std::string problem;
};

struct Counts {
    int32_t pending = 0, in_progress = 0, interrupted = 0, done = 0, failed = 0;
};

struct ReaderCounts {
    std::string reader;
    int32_t done = 0, failed = 0;
    double first_start = 0, last_end = 0;  // of its finished attempts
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
    // Opens an existing journal (read and write).
    static std::unique_ptr<Journal> open(const std::string& path, std::string& error);
    ~Journal();

    const JobInfo& job() const { return job_; }

    // Starts a run: takes the exclusive lock (refused when another process runs the job), and
    // records the run. Rows left in progress by earlier runs are interrupted from now on.
    std::optional<int64_t> begin_run(std::string_view readers, std::string& error);
    void end_run();

    // Claims the lowest pending row for `reader` and the card `card`: one transaction.
    std::optional<Claim> claim(std::string_view reader, std::string_view card);
    // Records the claim's result: one transaction.
    bool finish(const Claim& claim, const Outcome& outcome);
    // The row an interrupted or finished attempt left on this card: the latest attempt whose
    // card is `card` (non-empty). Nothing when the card has none.
    std::optional<RowRecord> row_of_card(std::string_view card);
    // Settles an interrupted row (the card came back, or the operator decided). Again opens a
    // new attempt on `reader` and `card` and returns its claim.
    std::optional<Claim> resolve(int32_t row, Resolution resolution, std::string_view reader,
                                 std::string_view card, std::string_view why, std::string& error);
    // failed -> pending.
    bool retry(int32_t row, std::string& error);

    Counts counts();
    std::vector<ReaderCounts> per_reader();
    std::vector<RowRecord> rows();
    std::optional<RowRecord> row(int32_t row);
    std::vector<AttemptRecord> attempts();
    // The journal's own cost: the seconds spent in claim() and finish() so far, and their count.
    double seconds_in_transactions() const;
    int64_t transactions() const;

  private:
    Journal() = default;
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    int lock_fd_ = -1;
    int64_t run_ = 0;
    JobInfo job_;
    double seconds_ = 0;
    int64_t transactions_ = 0;
};

}  // namespace zkic::batch
