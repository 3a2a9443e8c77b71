// The batch journal on real files: creation and its refusals, claims from many threads, workers
// killed at random moments, interrupted rows and their resolution, the run lock across processes.
#include "batch/journal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_bytes.h"

namespace zkic::batch {
namespace {

namespace fs = std::filesystem;
using zkic::testing::read_file;
using zkic::testing::write_file;

// The values are compared field by field after a reopen, and the last test searches the raw file
// for the script path and the data fingerprint, so a change to either of those two must be made
// there as well.
JobInfo sample_job() {
    JobInfo job;
    job.script_path = "/srv/jobs/personalise.zks";
    job.script_fingerprint = "0123456789abcdef";
    job.data_path = "/srv/jobs/cards.csv";
    job.data_fingerprint = "fedcba9876543210";
    job.family = "4442";
    job.blank = "0x20:FFFFFF";
    job.identity = "8:4";
    return job;
}

std::vector<RowSeed> seeds(int n) {
    std::vector<RowSeed> rows;
    for (int i = 1; i <= n; ++i) {
        char label[32];
        std::snprintf(label, sizeof label, "holder-%04d", i);
        rows.push_back({i, i + 1, label});
    }
    return rows;
}

// A forked child running `body`, whose result is its exit code; killed and reaped if the test
// stops early. Forked before the test opens the journal itself: a child must not inherit an open
// SQLite connection to the same file.
class Child {
  public:
    // The body runs in a copy of the test's memory, so what it changes there is lost. Only its
    // exit code, the files it writes and a Signal built before the fork reach the test. A failed
    // fork leaves pid_ at -1, which is why tests check pid() first.
    explicit Child(const std::function<int()>& body) {
        // Text still buffered at the fork would be copied into the child and could be printed a
        // second time from there.
        std::fflush(nullptr);
        pid_ = ::fork();
        // _exit keeps the child from returning into the test runner and skips its exit handlers
        // and static destructors. The body's own locals are destroyed when it returns, so a
        // journal opened in it is closed first; a body that wants to stop without that must call
        // _exit itself.
        if (pid_ == 0) ::_exit(body());
    }
    ~Child() {
        if (pid_ > 0) kill_and_wait();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    // Its exit code, or 128 + the signal that ended it.
    int wait() {
        int status = 0;
        const pid_t pid = pid_;
        // Cleared before waiting, so that the destructor or a second call cannot signal or reap a
        // process number the system may have given to another process. A second wait() therefore
        // returns -1.
        pid_ = 0;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
        // A child ended by SIGKILL, signal 9, gives 137, which cannot be mistaken for the small
        // exit codes the bodies here return.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int kill_and_wait() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);  // never 0 or -1: those name a group or everyone
        return wait();
    }

  private:
    pid_t pid_ = -1;
};

// One byte through a pipe: a child tells the test it has reached a point, or waits for it.
class Signal {
  public:
    // Build it before the Child that uses it, because the fork is what gives both processes the
    // two ends. Both also keep the write end open, so a child that dies causes no end-of-file and
    // the waiting side notices only when its time runs out.
    Signal() {
        // With both ends at -1, raise() writes nothing and wait() runs out its time and returns
        // false, since poll skips negative descriptors. The test then fails at its check on
        // wait().
        if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Signal() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    // The negation uses the result of write, as some compilers still warn about an ignored result
    // after a plain cast to void.
    void raise() { (void)!::write(fds_[1], "x", 1); }
    // False after `seconds` without the byte (a child that failed before its point).
    bool wait(int seconds = 30) {
        pollfd p{fds_[0], POLLIN, 0};
        char c = 0;
        // Reading takes the byte out of the pipe, so one raise() satisfies one wait().
        return ::poll(&p, 1, seconds * 1000) == 1 && ::read(fds_[0], &c, 1) == 1;
    }

  private:
    int fds_[2];
};

class BatchJournal : public ::testing::Test {
  public:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zkic-journal-XXXXXX").string();
        // mkdtemp replaces the X characters inside the string itself, so afterwards pattern holds
        // the name of the new directory. Being fatal, a failure here keeps the test body from
        // running.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string path(const std::string& name = "job.journal") const { return dir_ / name; }

    // A failed creation is recorded but does not stop the test, so a caller that goes on to use
    // the result checks for null. Dropping the result at once, as in make(3).reset(), leaves a
    // closed journal on disk, which is what tests that fork next need.
    std::unique_ptr<Journal> make(int rows, const std::string& name = "job.journal") {
        std::string error;
        auto journal = Journal::create(path(name), sample_job(), seeds(rows), error);
        EXPECT_NE(journal, nullptr) << error;
        return journal;
    }

    std::unique_ptr<Journal> reopen(const std::string& name = "job.journal") {
        std::string error;
        auto journal = Journal::open(path(name), error);
        EXPECT_NE(journal, nullptr) << error;
        return journal;
    }

    fs::path dir_;
};

// What a journal must hold at any moment, whatever killed its writer: every row in one of the
// four states, each in_progress row with exactly one open attempt and no other row with one, a
// done or failed row's latest attempt saying so, no row done twice, counts that add up.
void expect_consistent(Journal& journal, int expected_rows) {
    const auto rows = journal.rows();
    // A fatal failure leaves only this function; the calling test carries on. The rows, attempts
    // and counts are read by separate calls, so nothing may write to the journal while this runs.
    ASSERT_EQ(rows.size(), static_cast<size_t>(expected_rows));
    // Attempts keep the order in which attempts() returns them, and back() is taken below as the
    // latest, so the checks depend on that order being oldest first.
    std::map<int32_t, std::vector<AttemptRecord>> by_row;
    for (const auto& a : journal.attempts())
        by_row[a.row].push_back(a);
    Counts seen;
    for (const auto& r : rows) {
        const auto& attempts = by_row[r.row];
        SCOPED_TRACE("row " + std::to_string(r.row));
        EXPECT_EQ(r.attempts, static_cast<int32_t>(attempts.size()));
        int open = 0, done = 0;
        for (const auto& a : attempts) {
            // An end time of 0 marks an attempt as open, so the comparison adds 1 for each open
            // one.
            open += a.ended == 0;
            done += a.outcome == "done";
            if (a.ended != 0) {
                EXPECT_GE(a.ended, a.started);
            }
        }
        EXPECT_LE(done, 1) << "a row done twice";
        const std::string last = attempts.empty() ? "" : attempts.back().outcome;
        switch (r.state) {
            case RowState::Pending:
                ++seen.pending;
                EXPECT_EQ(open, 0);
                // A pending row was not yet claimed (no attempt), was put back by retry() (last
                // attempt "failed"), or was put back by resolve() with Resolution::Pending (last
                // attempt "settled").
                EXPECT_TRUE(last == "" || last == "failed" || last == "settled") << last;
                break;
            // Interrupted is a flag on an in-progress row, not a fifth state. The two are tallied
            // apart because counts() reports them apart: its in_progress leaves out the
            // interrupted rows.
            case RowState::InProgress:
                (r.interrupted ? seen.interrupted : seen.in_progress)++;
                EXPECT_EQ(open, 1);
                if (!attempts.empty()) {
                    EXPECT_EQ(attempts.back().ended, 0) << "the open attempt is the latest";
                }
                break;
            case RowState::Done:
                ++seen.done;
                EXPECT_EQ(open, 0);
                EXPECT_EQ(last, "done");
                break;
            case RowState::Failed:
                ++seen.failed;
                EXPECT_EQ(open, 0);
                EXPECT_EQ(last, "failed");
                break;
        }
    }
    const Counts counts = journal.counts();
    EXPECT_EQ(counts.pending, seen.pending);
    EXPECT_EQ(counts.in_progress, seen.in_progress);
    EXPECT_EQ(counts.interrupted, seen.interrupted);
    EXPECT_EQ(counts.done, seen.done);
    EXPECT_EQ(counts.failed, seen.failed);
}

// Gives 0 when the file is missing, so a write-ahead or lock file that was not made also fails the
// comparison with 0600. lstat looks at a link itself, not at its target, and the mask keeps the
// set-id and sticky bits in the comparison.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST_F(BatchJournal, CreatesAPrivateWalJournalThatOpensAgain) {
    // With an empty mask, permissions wider than 0600 requested at creation are not hidden by the
    // user's own umask. The mask belongs to the whole process, so it is put back before the first
    // check that could leave the test.
    const mode_t old_umask = ::umask(0);
    auto journal = make(3);
    ::umask(old_umask);
    ASSERT_NE(journal, nullptr);
    std::string error;
    ASSERT_TRUE(journal->begin_run("/dev/ttyUSB0", error)) << error;
    ASSERT_TRUE(journal->claim("/dev/ttyUSB0", "A1"));  // the write-ahead files exist now
    for (const char* suffix : {"", "-wal", "-shm", "-lock"})
        EXPECT_EQ(mode_of(path() + suffix), 0600u) << suffix;
    journal.reset();

    journal = reopen();
    ASSERT_NE(journal, nullptr);
    const JobInfo job = journal->job();
    const JobInfo want = sample_job();
    EXPECT_EQ(job.script_path, want.script_path);
    EXPECT_EQ(job.script_fingerprint, want.script_fingerprint);
    EXPECT_EQ(job.data_path, want.data_path);
    EXPECT_EQ(job.data_fingerprint, want.data_fingerprint);
    EXPECT_EQ(job.family, want.family);
    EXPECT_EQ(job.blank, want.blank);
    EXPECT_EQ(job.identity, want.identity);
    const auto rows = journal->rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].row, 2);
    EXPECT_EQ(rows[1].line, 3);
    EXPECT_EQ(rows[1].label, "holder-0002");
    EXPECT_EQ(rows[1].state, RowState::Pending);
    // Row 1 was claimed and the journal closed without a finish(), so this shows that the claim
    // itself had reached the file.
    EXPECT_EQ(rows[0].state, RowState::InProgress);
    journal.reset();

    // Looked at from outside once nothing here has it open.
    sqlite3* db = nullptr;
    // Write-ahead mode is recorded in the database file, so a new connection reports it without
    // having set it. Opening read-only keeps this look from changing the file.
    ASSERT_EQ(sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// Makes a file at `path` that is not something the journal may take, or nothing at all.
using MakeFile = std::function<void(BatchJournal& test, const std::string& path)>;

void sqlite_exec(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

TEST_F(BatchJournal, RefusesInWords) {
    struct Case {
        const char* name;
        bool create;  // else open
        MakeFile make_file;
        const char* words;
    };
    const std::vector<Case> cases = {
        {"create over a file", true,
         [](BatchJournal&, const std::string& p) { write_file(p, "someone's notes\n"); },
         "already exists"},
        {"create at a dangling symbolic link", true,
         [](BatchJournal& t, const std::string& p) { fs::create_symlink(t.path("elsewhere"), p); },
         "symbolic link"},
        {"create beside a left-over -wal", true,
         [](BatchJournal&, const std::string& p) { write_file(p + "-wal", ""); },
         "-wal already exists"},
        {"open nothing", false, [](BatchJournal&, const std::string&) {}, "no such journal"},
        {"open a symbolic link to a journal", false,
         [](BatchJournal& t, const std::string& p) {
             // The returned journal is destroyed at the end of this statement, so the real file is
             // complete and closed before the link to it is tried.
             t.make(1, "real.journal");
             fs::create_symlink(t.path("real.journal"), p);
         },
         "symbolic link"},
        {"open a directory", false,
         [](BatchJournal&, const std::string& p) { fs::create_directory(p); },
         "not a regular file"},
        {"open a text file", false,
         [](BatchJournal&, const std::string& p) { write_file(p, "row,label\n1,x\n"); },
         "not a batch journal"},
        {"open an empty file", false,
         [](BatchJournal&, const std::string& p) { write_file(p, ""); }, "not a batch journal"},
        {"open another program's database", false,
         [](BatchJournal&, const std::string& p) {
             // The table shares a plausible name with a journal's data, so having such a table
             // must not be enough to be accepted.
             sqlite_exec(p, "CREATE TABLE rows (row INTEGER, state TEXT)");
         },
         "not a batch journal"},
        {"open a journal of version 2", false,
         [](BatchJournal& t, const std::string& p) {
             // make() puts its name under the test's directory, so passing only the last part of p
             // creates the journal at p itself. The next line then changes nothing but the version
             // number stored in the database.
             t.make(1, fs::path(p).filename());
             sqlite_exec(p, "PRAGMA user_version=2");
         },
         "version 2; this program reads version 1"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = path("case" + std::to_string(++n));
        c.make_file(*this, p);
        // Taken after make_file, so it includes that step's own changes. is_regular_file follows
        // links, so for the link to a real journal the target's bytes are compared. A missing
        // path, a directory, a dangling link and an empty file all give an empty vector and skip
        // the comparison below.
        const auto before = fs::is_regular_file(p) ? read_file(p) : std::vector<uint8_t>{};
        std::string error;
        auto journal =
            c.create ? Journal::create(p, sample_job(), seeds(2), error) : Journal::open(p, error);
        EXPECT_EQ(journal, nullptr);
        EXPECT_NE(error.find(c.words), std::string::npos) << error;
        EXPECT_NE(error.find(p), std::string::npos) << "names the file: " << error;
        if (!before.empty()) {
            EXPECT_EQ(read_file(p), before) << "left as it was";
        }
        EXPECT_FALSE(fs::exists(p + "-shm")) << "no write-ahead files made";
        if (c.create) {
            // Creating through the dangling link would have made its target, "elsewhere".
            EXPECT_FALSE(fs::exists(path("elsewhere")));
        }
    }
}

TEST_F(BatchJournal, ClaimsTheLowestPendingRowAndRecordsItsResult) {
    std::string error;
    std::vector<RowSeed> rows = seeds(4);
    // The seeds go in as 4, 3, 2, 1, so claims that come out as 1, 2, 3, 4 follow the row number
    // and not the order of insertion.
    std::reverse(rows.begin(), rows.end());
    auto journal = Journal::create(path(), sample_job(), rows, error);
    ASSERT_NE(journal, nullptr) << error;

    EXPECT_FALSE(journal->claim("R1", "C", &error));
    EXPECT_NE(error.find("needs a run"), std::string::npos) << error;
    ASSERT_TRUE(journal->begin_run("R1,R2", error)) << error;

    std::vector<Claim> claims;
    for (int i = 1; i <= 4; ++i) {
        // Odd claims go to R1 and even ones to R2. With the alternating results below, R1 ends
        // with rows 1 and 3 done and R2 with rows 2 and 4 failed, which the per-reader figures are
        // checked against.
        auto c = journal->claim(i % 2 ? "R1" : "R2", "CARD-" + std::to_string(i), &error);
        ASSERT_TRUE(c) << error;
        EXPECT_EQ(c->row, i);
        claims.push_back(*c);
    }
    EXPECT_FALSE(journal->claim("R1", "CARD-5", &error));
    // claim() returns nothing both when no row is left and when it fails; an empty error text is
    // how a caller tells the first from the second.
    EXPECT_EQ(error, "") << "no pending row is no failure";

    struct Result {
        Outcome outcome;
        RowState state;
    };
    // The third field is the failed block, with -1 for none. It cannot be 0, since block 0 is a
    // real place to fail, as the last result shows.
    const Result results[] = {
        {{true, 0, -1, ""}, RowState::Done},
        {{false, -133, 2, "block 2: the card is not a 4442"}, RowState::Failed},
        {{true, 0, -1, ""}, RowState::Done},
        {{false, -132, 0, "block 0: the reader did not answer in time"}, RowState::Failed},
    };
    for (size_t i = 0; i < claims.size(); ++i) {
        ASSERT_TRUE(journal->finish(claims[i], results[i].outcome, &error)) << error;
        const auto r = journal->row(claims[i].row);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->state, results[i].state);
        EXPECT_EQ(r->status, results[i].outcome.status);
        EXPECT_EQ(r->failed_block, results[i].outcome.failed_block);
        EXPECT_EQ(r->problem, results[i].outcome.problem);
        EXPECT_EQ(r->card, "CARD-" + std::to_string(i + 1));
        EXPECT_EQ(r->attempts, 1);
    }
    // The first claim already has its result, so a second finish() must be refused and cannot
    // replace what was recorded.
    EXPECT_FALSE(journal->finish(claims[0], {true, 0, -1, ""}, &error));
    EXPECT_NE(error.find("not an open attempt"), std::string::npos) << error;

    const Counts counts = journal->counts();
    EXPECT_EQ(counts.done, 2);
    EXPECT_EQ(counts.failed, 2);
    EXPECT_EQ(counts.pending + counts.in_progress + counts.interrupted, 0);
    const auto readers = journal->per_reader();
    ASSERT_EQ(readers.size(), 2u);
    EXPECT_EQ(readers[0].reader, "R1");
    EXPECT_EQ(readers[0].done, 2);
    EXPECT_EQ(readers[0].failed, 0);
    EXPECT_EQ(readers[1].failed, 2);
    EXPECT_LE(readers[0].first_start, readers[0].last_end);
    // Five claims, four that got a row and one that found none, plus five finishes, four stored
    // and one refused. The claim refused before begin_run() and begin_run() itself are not in the
    // expected sum.
    EXPECT_EQ(journal->transactions(), 5 + 5);  // the refused finish is a transaction too
    EXPECT_GT(journal->seconds_in_transactions(), 0);
    EXPECT_EQ(journal->row_of_card("CARD-2")->row, 2);
    EXPECT_FALSE(journal->row_of_card("CARD-9"));
    EXPECT_FALSE(journal->row_of_card(""));
    expect_consistent(*journal, 4);
}

TEST_F(BatchJournal, EightThreadsClaimEveryRowExactlyOnce) {
    constexpr int kRows = 200, kThreads = 8;
    auto journal = make(kRows);
    ASSERT_NE(journal, nullptr);
    std::string error;
    ASSERT_TRUE(journal->begin_run("8 readers", error)) << error;
    // Sized before the threads start, so each thread appends to its own element and no lock is
    // needed around the results. The journal is the one object they all share.
    std::vector<std::vector<int32_t>> claimed(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string reader = "R" + std::to_string(t);
            for (int k = 0;; ++k) {
                auto c = journal->claim(reader, reader + "-" + std::to_string(k));
                // The loop also ends if a claim fails, without reporting it here; the rows left
                // over then show up in the comparison after the join.
                if (!c) break;
                claimed[t].push_back(c->row);
                journal->finish(*c, {true, 0, -1, ""});
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::vector<int32_t> all;
    for (const auto& rows : claimed)
        all.insert(all.end(), rows.begin(), rows.end());
    std::sort(all.begin(), all.end());
    // Sorted claims must equal 1 to 200 exactly, so one comparison catches a row left out as well
    // as a row handed out twice.
    std::vector<int32_t> each(kRows);
    for (int i = 0; i < kRows; ++i)
        each[i] = i + 1;
    EXPECT_EQ(all, each);
    EXPECT_EQ(journal->counts().done, kRows);
    EXPECT_EQ(journal->attempts().size(), static_cast<size_t>(kRows));
    expect_consistent(*journal, kRows);
}

// A worker that claims and finishes rows, fails every third attempt and retries the failed rows
// until every row is done: there is always work for a kill to land in.
int work_until_done(const std::string& path) {
    std::string error;
    auto journal = Journal::open(path, error);
    // The exit codes tell the failures apart: 2 for a journal that could not be opened or run, 3
    // for a result that could not be stored.
    if (!journal || !journal->begin_run("R1", error)) return 2;
    for (;;) {
        if (auto c = journal->claim("R1", "card")) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));  // the card's work
            // attempt is the attempt's id in the journal, not a count for the row, so a retried
            // row gets a new id and can pass. If ids run from 1 without gaps, 300 rows fail at 3,
            // 6 up to 300, which is 100 rows; their retries, 301 to 400, fail 33 times, and so on
            // down to none.
            if (!journal->finish(*c, {c->attempt % 3 != 0, 0, -1, ""})) return 3;
            continue;
        }
        // In the loop below retry() stands to the left of the ||, so it is called for every failed
        // row; the other way round, the first success would keep the rest from being retried.
        bool retried = false;
        for (const auto& r : journal->rows())
            if (r.state == RowState::Failed) retried = journal->retry(r.row, error) || retried;
        if (!retried) return 0;
    }
}

TEST_F(BatchJournal, AWorkerKilledAtAnyMomentLosesNoRowAndHandsNoneOutTwice) {
    constexpr int kRows = 300;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::string name = "crash" + std::to_string(seed);
        make(kRows, name).reset();
        std::mt19937 random(seed);
        Child child([&] { return work_until_done(path(name)); });
        ASSERT_GT(child.pid(), 0);
        // The delay, 2 to 120 ms, comes from the seed and so repeats from run to run, though the
        // step the kill lands on still depends on scheduling.
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 120000)(random)));
        const int exit = child.kill_and_wait();
        // 0 is accepted because the worker may finish all its rows before the signal arrives: the
        // first pass sleeps only 300 times 100 microseconds, about 30 ms. A 2 or 3 would mean that
        // the worker itself failed.
        EXPECT_TRUE(exit == 128 + SIGKILL || exit == 0) << exit;

        auto journal = reopen(name);
        ASSERT_NE(journal, nullptr);
        expect_consistent(*journal, kRows);
        EXPECT_EQ(journal->counts().in_progress, 0) << "its run is over: none is being issued";

        // The job goes on to its end from there.
        std::string error;
        ASSERT_TRUE(journal->begin_run("R2", error)) << error;
        for (const auto& r : journal->rows()) {
            // The worker finishes each claim before making the next, so a kill leaves at most one
            // such row. Resolution::Pending puts it back for the loop below and opens no new
            // attempt, hence the empty reader and card.
            if (r.state == RowState::InProgress) {
                EXPECT_TRUE(r.interrupted);
                EXPECT_TRUE(journal->resolve(r.row, Resolution::Pending, "", "", "killed", error))
                    << error;
            }
            if (r.state == RowState::Failed) {
                EXPECT_TRUE(journal->retry(r.row, error)) << error;
            }
        }
        while (auto c = journal->claim("R2", "card"))
            journal->finish(*c, {true, 0, -1, ""});
        EXPECT_EQ(journal->counts().done, kRows);
        expect_consistent(*journal, kRows);
    }
}

TEST_F(BatchJournal, ALiveRunHoldsTheJobAndItsRowsUntilItsProcessEnds) {
    make(3).reset();
    // Both must exist before the fork. The test does not raise never, so waiting on it keeps the
    // child alive with its journal open, and the time limit ends the child if the test process
    // dies first.
    Signal claimed, never;
    Child child([&] {
        std::string error;
        auto journal = Journal::open(path(), error);
        // Returning before the raise leaves the test waiting its full 30 seconds, after which the
        // check on claimed.wait() fails.
        if (!journal || !journal->begin_run("R1", error) || !journal->claim("R1", "C1")) return 2;
        claimed.raise();
        never.wait(300);  // until killed
        return 0;
    });
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(claimed.wait());

    auto journal = reopen();
    ASSERT_NE(journal, nullptr);
    EXPECT_EQ(journal->row(1)->state, RowState::InProgress);
    EXPECT_FALSE(journal->row(1)->interrupted) << "its process holds the lock";
    EXPECT_EQ(journal->counts().in_progress, 1);
    EXPECT_EQ(journal->counts().interrupted, 0);
    EXPECT_EQ(journal->attempts().at(0).outcome, "");
    std::string error;
    EXPECT_FALSE(journal->begin_run("R2", error));
    EXPECT_EQ(error,
              "the job is being run by another process (pid " + std::to_string(child.pid()) + ")");
    EXPECT_FALSE(journal->resolve(1, Resolution::Pending, "", "", "operator", error));
    EXPECT_NE(error.find("still running"), std::string::npos) << error;

    EXPECT_EQ(child.kill_and_wait(), 128 + SIGKILL);
    // This is the same Journal object that reported the row as running, and the test has resolved
    // nothing since. Whether a row is interrupted thus follows from whether its run is still alive
    // when it is read.
    EXPECT_TRUE(journal->row(1)->interrupted);
    EXPECT_EQ(journal->counts().interrupted, 1);
    EXPECT_EQ(journal->attempts().at(0).outcome, "interrupted");

    ASSERT_TRUE(journal->begin_run("R2", error)) << error;
    EXPECT_TRUE(journal->row(1)->interrupted) << "a row of an earlier run";
    // Row 1 is still in progress from the killed run, so this claim gets another row and the
    // journal now holds one interrupted row and one live one.
    auto mine = journal->claim("R2", "C2");
    ASSERT_TRUE(mine);
    // A status reader in this process sees this run alive, and its going does not disturb it.
    {
        // Closed at the end of this block, before the finish() below, which shows that the run can
        // still record results after a second Journal on the same file has come and gone.
        auto status = reopen();
        ASSERT_NE(status, nullptr);
        EXPECT_FALSE(status->row(mine->row)->interrupted);
        EXPECT_TRUE(status->row(1)->interrupted);
        EXPECT_EQ(status->counts().in_progress, 1);
    }
    EXPECT_TRUE(journal->finish(*mine, {true, 0, -1, ""}, &error)) << error;
    journal->end_run();
    journal.reset();

    // Ended in order: the next process runs it.
    Child next([&] {
        std::string error;
        auto journal = Journal::open(path(), error);
        return journal && journal->begin_run("R3", error) ? 0 : 1;
    });
    EXPECT_EQ(next.wait(), 0);
}

TEST_F(BatchJournal, ResolvesAnInterruptedRowEachWay) {
    // Eight rows leave 5 to 8 untouched, so that a pending row is at hand for the refusals further
    // down.
    make(8).reset();
    // An earlier run that claimed rows 1 to 4 and ended without their results.
    Child child([&] {
        std::string error;
        auto journal = Journal::open(path(), error);
        if (!journal || !journal->begin_run("R1", error)) return 2;
        for (int i = 1; i <= 4; ++i)
            if (!journal->claim("R1", "CARD-" + std::to_string(i))) return 3;
        ::_exit(0);  // no end_run, as when killed
    });
    ASSERT_EQ(child.wait(), 0);

    auto journal = reopen();
    ASSERT_NE(journal, nullptr);
    std::string error;
    // Resolution::Again opens a new attempt, which has to belong to a run. The refusal must leave
    // row 4 as it was, because the last case of the loop resolves it.
    EXPECT_FALSE(journal->resolve(4, Resolution::Again, "R2", "CARD-4", "", error));
    EXPECT_NE(error.find("needs a run"), std::string::npos) << error;
    ASSERT_TRUE(journal->begin_run("R2", error)) << error;

    struct Case {
        Resolution resolution;
        RowState state;
        const char* old_outcome;
        bool new_attempt;
    };
    // Case i is applied to row i, so afterwards row 1 is done, row 2 failed, row 3 pending and row
    // 4 in progress under a new attempt. The checks after the loop build on these states.
    const Case cases[] = {
        {Resolution::Done, RowState::Done, "done", false},
        {Resolution::Failed, RowState::Failed, "failed", false},
        {Resolution::Pending, RowState::Pending, "settled", false},
        {Resolution::Again, RowState::InProgress, "resumed", true},
    };
    for (int i = 1; i <= 4; ++i) {
        const Case& c = cases[i - 1];
        SCOPED_TRACE(c.old_outcome);
        const std::string card = "CARD-" + std::to_string(i);
        const auto found = journal->row_of_card(card);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->row, i);
        EXPECT_TRUE(found->interrupted);
        const auto claim =
            journal->resolve(i, c.resolution, "R2", card, "the operator said", error);
        ASSERT_TRUE(claim) << error;
        EXPECT_EQ(claim->row, i);
        const auto r = journal->row(i);
        EXPECT_EQ(r->state, c.state);
        // This holds for Resolution::Again too: the row is still in progress, but its open attempt
        // now belongs to the live run.
        EXPECT_FALSE(r->interrupted);
        std::vector<AttemptRecord> attempts;
        for (const auto& a : journal->attempts())
            if (a.row == i) attempts.push_back(a);
        ASSERT_EQ(attempts.size(), c.new_attempt ? 2u : 1u);
        EXPECT_EQ(attempts[0].outcome, c.old_outcome);
        // The operator's words go on the old attempt, which keeps the reader that made it. With
        // Resolution::Again, R2 appears only on the second attempt.
        EXPECT_EQ(attempts[0].problem, "the operator said");
        EXPECT_EQ(attempts[0].reader, "R1");
        if (c.new_attempt) {
            EXPECT_EQ(attempts[1].id, claim->attempt);
            EXPECT_EQ(attempts[1].reader, "R2");
            EXPECT_EQ(attempts[1].ended, 0);
            EXPECT_TRUE(journal->finish(*claim, {true, 0, -1, ""}, &error)) << error;
            EXPECT_EQ(journal->row(i)->state, RowState::Done);
        }
    }
    // The settled row is issued anew; a row of this run whose link was lost can be resolved.
    auto again = journal->claim("R2", "CARD-3b");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->row, 3);
    EXPECT_TRUE(journal->resolve(3, Resolution::Done, "R2", "CARD-3b", "read back complete", error))
        << error;
    // One attempt settled by the loop and one resolved as done here; resolving closes the open
    // attempt and adds none.
    EXPECT_EQ(journal->row(3)->attempts, 2);
    expect_consistent(*journal, 8);

    // Refusals, and retry.
    struct Refusal {
        int32_t row;
        const char* words;
    };
    // Each row is in a state reached above: 5 not yet claimed, 1 resolved as done, 2 resolved as
    // failed, and 99 beyond the eight rows of the job.
    const Refusal refusals[] = {
        {5, "row 5 is pending: only a row in progress can be resolved"},
        {1, "row 1 is done: only a row in progress"},
        {2,
         "row 2 is failed: only a row in progress can be resolved (retry puts a failed row back)"},
        {99, "row 99: no such row in this job"},
    };
    for (const Refusal& r : refusals) {
        EXPECT_FALSE(journal->resolve(r.row, Resolution::Done, "R2", "", "", error));
        EXPECT_NE(error.find(r.words), std::string::npos) << error;
    }
    EXPECT_FALSE(journal->retry(5, error));
    EXPECT_EQ(error, "row 5 is pending: only a failed row can be retried");
    EXPECT_FALSE(journal->retry(99, error));
    EXPECT_EQ(error, "row 99: no such row in this job");
    ASSERT_TRUE(journal->retry(2, error)) << error;
    EXPECT_EQ(journal->row(2)->state, RowState::Pending);
    // Row 2 comes before the untouched rows 5 to 8 because it has the lowest number among those
    // pending, even though it was put back last.
    EXPECT_EQ(journal->claim("R2", "CARD-2b")->row, 2);
    expect_consistent(*journal, 8);
}

// The journal keeps what it is given in plain view, so that a scan of its file for a job's secret
// values (elsewhere) would find one if any path ever let one in.
TEST_F(BatchJournal, FileHoldsTheLabelsIdentitiesAndWordsItWasGiven) {
    std::vector<RowSeed> rows = {{1, 2, "Zebra-Holder-0001"}, {2, 3, "Zebra-Holder-0002"}};
    std::string error;
    auto journal = Journal::create(path(), sample_job(), rows, error);
    ASSERT_NE(journal, nullptr) << error;
    ASSERT_TRUE(journal->begin_run("/dev/ttyUSB7", error)) << error;
    auto c = journal->claim("/dev/ttyUSB7", "04A1B2C3D4E5");
    ASSERT_TRUE(c);
    // A failed result is used because it carries problem text, one of the strings looked for in
    // the file.
    ASSERT_TRUE(journal->finish(*c, {false, -144, 3, "block 3 did not read back"}));
    journal.reset();  // the last connection folds the write-ahead log into the file

    const auto bytes = read_file(path());
    // SQLite stores text uncompressed, so short values like these can be found as plain runs of
    // bytes without reading the tables.
    const std::string text(bytes.begin(), bytes.end());
    for (const char* given :
         {"Zebra-Holder-0001", "Zebra-Holder-0002", "/dev/ttyUSB7", "04A1B2C3D4E5",
          "block 3 did not read back", "/srv/jobs/personalise.zks", "fedcba9876543210"})
        EXPECT_NE(text.find(given), std::string::npos) << given;
}

}  // namespace
}  // namespace zkic::batch
