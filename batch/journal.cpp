// The journal on SQLite: the schema, the claim and finish transactions and the run lock.
// docs/batch-journal.md describes the tables, the states and the lock for users.
#include "batch/journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace zkic::batch {

namespace {

// Marks the file as a batch journal ("ZKJB"), and the layout of its tables.
constexpr int32_t kApplicationId = 0x5A4B4A42;
// create writes this number into the file's user_version and connect wants exactly the same one
// back, so raising it makes the program refuse journals with the older layout.
constexpr int32_t kSchemaVersion = 1;
// How long a statement waits for another connection's lock before it fails as busy. It matters
// most for BEGIN IMMEDIATE, where two writers meet.
constexpr int kBusyTimeoutMs = 5000;
// A journal's longest value (a problem in words); bounds what a damaged file can hand back.
constexpr int kLongestValue = 1 << 20;
// begin_run tries the lock this often, 20 ms apart, because a status reader holds it shared for
// the instant it takes to look.
constexpr int kLockTries = 10;

// An attempt with ended = 0 is open, and the CHECK ties that to an empty outcome. The partial
// unique index refuses a second open attempt for a row, so a row has to have its old attempt
// closed before a new one is opened. In rows_by_state, entries of one state lie in row order, so
// the claim's "lowest pending row" comes straight from the index. The state and outcome words are
// repeated in state_name, resolution_outcome and the SQL below and have to change together.
constexpr const char* kSchema = R"sql(
CREATE TABLE job (
    id                 INTEGER PRIMARY KEY CHECK (id = 1),
    script_path        TEXT NOT NULL,
    script_fingerprint TEXT NOT NULL,
    data_path          TEXT NOT NULL,
    data_fingerprint   TEXT NOT NULL,
    family             TEXT NOT NULL,
    blank              TEXT NOT NULL,
    identity           TEXT NOT NULL,
    created            REAL NOT NULL
);
CREATE TABLE runs (
    id      INTEGER PRIMARY KEY,
    pid     INTEGER NOT NULL,
    readers TEXT NOT NULL,
    started REAL NOT NULL,
    ended   REAL NOT NULL DEFAULT 0
);
CREATE TABLE rows (
    row   INTEGER PRIMARY KEY CHECK (row >= 1),
    line  INTEGER NOT NULL,
    label TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'pending'
          CHECK (state IN ('pending', 'in_progress', 'done', 'failed'))
);
CREATE INDEX rows_by_state ON rows (state);
CREATE TABLE attempts (
    id           INTEGER PRIMARY KEY,
    row          INTEGER NOT NULL REFERENCES rows (row),
    run          INTEGER NOT NULL REFERENCES runs (id),
    reader       TEXT NOT NULL,
    card         TEXT NOT NULL,
    started      REAL NOT NULL,
    ended        REAL NOT NULL DEFAULT 0,
    outcome      TEXT NOT NULL DEFAULT ''
                 CHECK (outcome IN ('', 'done', 'failed', 'resumed', 'settled')),
    status       INTEGER NOT NULL DEFAULT 0,
    failed_block INTEGER NOT NULL DEFAULT -1,
    problem      TEXT NOT NULL DEFAULT '',
    CHECK ((ended = 0) = (outcome = ''))
);
CREATE INDEX attempts_by_row ON attempts (row, id);
CREATE INDEX attempts_by_card ON attempts (card, id);
CREATE UNIQUE INDEX one_open_attempt_per_row ON attempts (row) WHERE ended = 0;
)sql";

// Wall-clock seconds since the epoch, with a fraction, for the REAL time columns that other
// processes read later. The time spent in transactions is measured on the steady clock instead,
// which does not jump when the system time is set.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string errno_words(int error) {
    return std::strerror(error);
}

// One statement prepared for a single call (the kept ones are in Journal::Statements).
class Statement {
  public:
    // A statement that cannot be prepared stays null, which operator bool reports. Callers test
    // that before they bind or step, and the reason stays on the connection for failure().
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    // Finalizing a null statement does nothing, so a failed prepare needs no special case here.
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    explicit operator bool() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Resets a kept statement and drops its bindings when a use of it ends, whichever way.
class Use {
  public:
    // Takes a statement it does not own. Within a transaction, declare it after the Transaction:
    // it is then destroyed first, and the statement is reset before any rollback runs.
    explicit Use(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Use() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

  private:
    sqlite3_stmt* stmt_;
};

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may go away before the statement is
// stepped. The length is passed along, so the text needs no terminating NUL. Indexes count from 1.
bool bind(sqlite3_stmt* stmt, int index, std::string_view text) {
    return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
}
// Callers write int64_t{...} for smaller integers, because a plain int converts equally well to
// int64_t and to double and the call would be ambiguous.
bool bind(sqlite3_stmt* stmt, int index, int64_t value) {
    return sqlite3_bind_int64(stmt, index, value) == SQLITE_OK;
}
bool bind(sqlite3_stmt* stmt, int index, double value) {
    return sqlite3_bind_double(stmt, index, value) == SQLITE_OK;
}

// The text is asked for before its length, because reading it may convert the value and the length
// has to be that of the converted form. The result is a copy, since SQLite's pointer ends with the
// next step, reset or finalize. An SQL NULL gives an empty string.
std::string text_of(sqlite3_stmt* stmt, int column) {
    const auto* text = sqlite3_column_text(stmt, column);
    if (text == nullptr) return {};
    return {reinterpret_cast<const char*>(text),
            static_cast<size_t>(sqlite3_column_bytes(stmt, column))};
}

// Runs all the statements in `sql` in turn and stops at the first that fails, which is what lets
// the whole schema go in as one string. Rows it yields are dropped.
bool exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Ends a read transaction; one that cannot commit is rolled back, so that the connection is
// never left inside a transaction.
void end_read(sqlite3* db) {
    if (!exec(db, "COMMIT")) exec(db, "ROLLBACK");
}

// The value of a PRAGMA that answers one integer; nothing when the statement fails.
std::optional<int64_t> pragma_number(sqlite3* db, const char* sql) {
    // The first row's first column is the answer. A file that is not an SQLite database also ends
    // up as "nothing", as SQLite looks at the contents with the first read and not when the file
    // is opened.
    Statement stmt(db, sql);
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(stmt.get(), 0);
}

// The reverse of state_name, by comparing with each of its words. An unknown word gives nothing,
// which the readers below turn into Failed.
std::optional<RowState> state_of(std::string_view word) {
    for (RowState s : {RowState::Pending, RowState::InProgress, RowState::Done, RowState::Failed})
        if (word == state_name(s)) return s;
    return std::nullopt;
}

// The word that an attempt closed by resolve keeps in its outcome column; it has to be one the
// schema's CHECK allows. "resumed" means that another attempt took over at once, "settled" that
// the row went back to pending.
std::string_view resolution_outcome(Resolution resolution) {
    switch (resolution) {
        case Resolution::Done:
            return "done";
        case Resolution::Failed:
            return "failed";
        case Resolution::Again:
            return "resumed";
        case Resolution::Pending:
            return "settled";
    }
    return "settled";
}

// An empty file of our own beside the journal, opened for the lock (and kept open).
int open_lock_file(const std::string& journal_path, std::string& error) {
    // The lock has a file of its own because closing any descriptor of the database file would
    // drop the POSIX locks that SQLite holds on it in this process.
    const std::string path = journal_path + "-lock";
    // An existing lock file is taken as it is, but not through a symbolic link. O_CLOEXEC matters
    // for the lock itself: a flock belongs to the open file, so a program started from here that
    // inherited the descriptor could keep the job locked after this process ends.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open the journal's lock file " + path + ": " + errno_words(errno);
        return -1;
    }
    struct stat st {};
    // The check is made on the open descriptor and not on the path, so what is checked is the very
    // file that will be locked.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        error = "the journal's lock file " + path + " is not a regular file of this user";
        return -1;
    }
    return fd;
}

// Whether `path` names something, and what (lstat: a symbolic link is not followed).
enum class PathKind { Missing, Regular, Symlink, Other, Unknown };
// ENOENT alone counts as missing. Another failure, such as a directory that may not be searched,
// is Unknown and leaves errno set, which Journal::open puts into its message.
PathKind kind_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? PathKind::Missing : PathKind::Unknown;
    if (S_ISLNK(st.st_mode)) return PathKind::Symlink;
    return S_ISREG(st.st_mode) ? PathKind::Regular : PathKind::Other;
}

}  // namespace

// These words are what the rows table stores. They match the schema's CHECK and the literals in
// the claim and count queries.
std::string_view state_name(RowState state) {
    switch (state) {
        case RowState::Pending:
            return "pending";
        case RowState::InProgress:
            return "in_progress";
        case RowState::Done:
            return "done";
        case RowState::Failed:
            return "failed";
    }
    return "failed";
}

// The words come from the connection's latest error, so call this before any further SQLite call
// on the connection replaces them.
std::string Journal::failure(std::string_view what) const {
    return "journal " + path_ + ": " + std::string(what) + ": " +
           (db_ != nullptr ? sqlite3_errmsg(db_) : "no database");
}

// Opens the SQLite connection on `path` (which exists and is a regular file), checks that it is
// a journal of this version unless `creating`, and sets the connection's pragmas.
std::unique_ptr<Journal> Journal::connect(const std::string& path, bool creating,
                                          std::string& error) {
    // From here on an early return destroys the Journal, and its destructor closes whatever was
    // opened so far.
    std::unique_ptr<Journal> journal(new Journal());
    journal->path_ = path;
    // SQLITE_OPEN_CREATE is left out, so a file that has vanished is an error and not a new empty
    // database. With NOMUTEX SQLite does not keep threads apart on this connection; mutex_ has to
    // do that.
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    // SQLite normally hands back a connection even when opening fails. It carries the error text
    // that failure() reads, and the destructor closes it.
    if (sqlite3_open_v2(path.c_str(), &journal->db_, flags, nullptr) != SQLITE_OK) {
        error = journal->failure("cannot open");
        return nullptr;
    }
    sqlite3* db = journal->db_;
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // The limit holds for writing too: a text longer than this cannot be bound, so the call that
    // records it fails.
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kLongestValue);
    // The file may come from anyone: nothing in it may run code of its own (no triggers, no
    // views, no functions called from its schema), and it may not be written around SQLite.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);

    if (!creating) {
        // Read-only checks first: a file that is not a journal is never changed.
        const auto application = pragma_number(db, "PRAGMA application_id");
        // Nothing comes back for a file that SQLite cannot read as a database. An empty file does
        // answer, with 0, and is turned away by the comparison that follows.
        if (!application) {
            error = path + " is not a batch journal (" + sqlite3_errmsg(db) + ")";
            return nullptr;
        }
        if (*application != kApplicationId) {
            error = path +
                    " is not a batch journal (an empty file or an SQLite database of "
                    "something else)";
            return nullptr;
        }
        // Equality is required, not "at least": a newer layout is refused just as an older one is.
        const auto version = pragma_number(db, "PRAGMA user_version");
        if (!version || *version != kSchemaVersion) {
            error = path + " is a batch journal of version " +
                    (version ? std::to_string(*version) : std::string("unknown")) +
                    "; this program reads version " + std::to_string(kSchemaVersion);
            return nullptr;
        }
    }
    {
        Statement mode(db, "PRAGMA journal_mode=WAL");
        if (!mode || sqlite3_step(mode.get()) != SQLITE_ROW || text_of(mode.get(), 0) != "wal") {
            error = journal->failure("cannot switch to write-ahead logging");
            return nullptr;
        }
    }
    // With write-ahead logging, FULL syncs the log at each commit. Under NORMAL a power cut could
    // take back the last commits, and a row already handed out would be pending again. Foreign
    // keys are off by default in SQLite and are set per connection, outside a transaction.
    if (!exec(db, "PRAGMA synchronous=FULL") || !exec(db, "PRAGMA foreign_keys=ON")) {
        error = journal->failure("cannot set the connection's pragmas");
        return nullptr;
    }
    // The lock file is opened here but not locked. begin_run takes the lock, so several processes
    // can have the journal open at once to look at it.
    journal->lock_fd_ = open_lock_file(path, error);
    if (journal->lock_fd_ < 0) return nullptr;
    return journal;
}

// Prepares the statements that claim, finish, resolve and retry share. They name the tables, so
// create calls this after its COMMIT. When one fails, those prepared before it stay in statements_
// for the destructor to finalize.
bool Journal::prepare(std::string& error) {
    struct Kept {
        sqlite3_stmt** stmt;
        const char* sql;
    };
    // claim_row picks and marks the lowest pending row in one statement: with row 1 done and rows
    // 2 and 3 pending it returns 2. close_attempt and set_state name what they expect to find (an
    // open attempt of this run, the old state), so a change count of 0 tells the caller that the
    // journal was not as expected.
    const Kept kept[] = {
        {&statements_.begin, "BEGIN IMMEDIATE"},
        {&statements_.commit, "COMMIT"},
        {&statements_.rollback, "ROLLBACK"},
        {&statements_.claim_row,
         "UPDATE rows SET state = 'in_progress' WHERE row = "
         "(SELECT row FROM rows WHERE state = 'pending' ORDER BY row LIMIT 1) RETURNING row"},
        {&statements_.open_attempt,
         "INSERT INTO attempts (row, run, reader, card, started) VALUES (?1, ?2, ?3, ?4, ?5)"},
        {&statements_.close_attempt,
         "UPDATE attempts SET ended = ?1, outcome = ?2, status = ?3, failed_block = ?4, "
         "problem = ?5 WHERE id = ?6 AND row = ?7 AND run = ?8 AND ended = 0"},
        {&statements_.set_state, "UPDATE rows SET state = ?1 WHERE row = ?2 AND state = ?3"},
    };
    for (const Kept& k : kept) {
        if (sqlite3_prepare_v3(db_, k.sql, -1, SQLITE_PREPARE_PERSISTENT, k.stmt, nullptr) !=
            SQLITE_OK) {
            error = failure("cannot prepare its statements");
            return false;
        }
    }
    return true;
}

namespace {

// One transaction on the kept BEGIN IMMEDIATE / COMMIT / ROLLBACK: rolled back unless committed.
class Transaction {
  public:
    // BEGIN IMMEDIATE takes the write lock at once. What a caller reads afterwards cannot be
    // changed by another process before it writes, and a busy journal shows up here instead of
    // halfway through. Callers have to test open().
    Transaction(sqlite3_stmt* begin, sqlite3_stmt* commit, sqlite3_stmt* rollback)
        : commit_(commit), rollback_(rollback) {
        Use use(begin);
        open_ = sqlite3_step(begin) == SQLITE_DONE;
    }
    // Callers declare the Transaction before the statements they use in it, so this runs after
    // those have been reset or finalized.
    ~Transaction() {
        if (!open_) return;
        Use use(rollback_);
        sqlite3_step(rollback_);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool open() const { return open_; }
    // When the COMMIT fails, open_ stays true and the destructor rolls the work back, so a false
    // result means that nothing of it was kept.
    bool commit() {
        Use use(commit_);
        if (sqlite3_step(commit_) != SQLITE_DONE) return false;
        open_ = false;
        return true;
    }

  private:
    sqlite3_stmt* commit_;
    sqlite3_stmt* rollback_;
    bool open_ = false;
};

}  // namespace

std::unique_ptr<Journal> Journal::create(const std::string& path, const JobInfo& job,
                                         const std::vector<RowSeed>& rows, std::string& error) {
    // This look is there for a clear message; the O_EXCL below is what decides. The default also
    // takes PathKind::Unknown, so a path that cannot be examined is refused.
    switch (kind_of(path)) {
        case PathKind::Missing:
            break;
        case PathKind::Symlink:
            error = path + " is a symbolic link: a journal is created as a new file only";
            return nullptr;
        default:
            error = path + " already exists: a journal is created for a new job only";
            return nullptr;
    }
    // Left-over write-ahead files would be taken for the new journal's own.
    for (const char* suffix : {"-wal", "-shm"}) {
        // Checked before anything is created. It also means that remove_files, which deletes these
        // two names after a failure, does not delete the files of an earlier journal found here.
        if (kind_of(path + suffix) != PathKind::Missing) {
            error = path + suffix + " already exists (left by an earlier journal of that name)";
            return nullptr;
        }
    }
    // O_EXCL makes the test and the creation one step: if another process creates the path after
    // the look above, this fails and leaves that file alone. Past this point the file is ours to
    // delete.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + path + ": " + errno_words(errno);
        return nullptr;
    }
    // 0600 whatever the umask; SQLite gives PATH-wal and PATH-shm the same mode. The descriptor
    // is closed before SQLite opens the file, so it can drop none of SQLite's locks.
    const bool moded = ::fchmod(fd, 0600) == 0;
    // Kept now because the close that follows may change errno.
    const int chmod_error = errno;
    ::close(fd);
    // For failures after the file was created. PATH-lock is not among the names; open_lock_file
    // accepts one that is already there.
    auto remove_files = [&path] {
        for (const char* suffix : {"", "-wal", "-shm"})
            ::unlink((path + suffix).c_str());
    };
    if (!moded) {
        remove_files();
        error = "cannot set the mode of " + path + ": " + errno_words(chmod_error);
        return nullptr;
    }

    // `true` skips the test of the journal's marks, which are not written until the end of the
    // transaction below.
    auto journal = connect(path, true, error);
    if (!journal) {
        remove_files();
        return nullptr;
    }
    sqlite3* db = journal->db_;
    // The tables, the job and its rows, and the marks that make the file a journal: one
    // transaction, so that a journal is whole or not there.
    bool made = exec(db, "BEGIN IMMEDIATE");
    // `made` carries the first failure through the steps that follow: once it is false, no later
    // step runs. The open transaction is then dropped when the connection closes.
    made = made && exec(db, kSchema);
    if (made) {
        // The id is fixed at 1 and the table's CHECK allows no other, so a journal describes
        // exactly one job.
        Statement insert(db,
                         "INSERT INTO job (id, script_path, script_fingerprint, data_path, "
                         "data_fingerprint, family, blank, identity, created) "
                         "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        made = insert && bind(insert.get(), 1, job.script_path) &&
               bind(insert.get(), 2, job.script_fingerprint) &&
               bind(insert.get(), 3, job.data_path) &&
               bind(insert.get(), 4, job.data_fingerprint) && bind(insert.get(), 5, job.family) &&
               bind(insert.get(), 6, job.blank) && bind(insert.get(), 7, job.identity) &&
               bind(insert.get(), 8, now_seconds()) && sqlite3_step(insert.get()) == SQLITE_DONE;
    }
    if (made) {
        // One statement serves all the rows, and the state is left out so that each starts as
        // 'pending'. An empty `rows` gives a journal without rows.
        Statement insert(db, "INSERT INTO rows (row, line, label) VALUES (?1, ?2, ?3)");
        made = static_cast<bool>(insert);
        for (size_t i = 0; made && i < rows.size(); ++i) {
            // Resets the statement at the end of each pass; SQLite refuses to bind to one that has
            // been stepped and not reset.
            Use use(insert.get());
            made = bind(insert.get(), 1, int64_t{rows[i].row}) &&
                   bind(insert.get(), 2, int64_t{rows[i].line}) &&
                   bind(insert.get(), 3, rows[i].label) &&
                   sqlite3_step(insert.get()) == SQLITE_DONE;
            // The message is made here, while the connection's error still belongs to this row. A
            // row number that is below 1 or used twice fails the table's rules and undoes the
            // whole creation.
            if (!made) error = journal->failure("cannot record row " + std::to_string(rows[i].row));
        }
    }
    made = made && exec(db, ("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str()) &&
           exec(db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str()) &&
           exec(db, "COMMIT");
    // By now the transaction is committed, so a failure here leaves a whole journal on disk, which
    // the cleanup below deletes as well.
    made = made && journal->prepare(error);
    if (!made) {
        if (error.empty()) error = journal->failure("cannot create its tables");
        // The error text is taken first, because it needs the connection. The connection is then
        // closed before its files are unlinked, so SQLite is not still working on files without a
        // name.
        journal.reset();
        remove_files();
        return nullptr;
    }
    journal->job_ = job;
    return journal;
}

std::unique_ptr<Journal> Journal::open(const std::string& path, std::string& error) {
    // Sorts out the path first, so that the user reads what is wrong in plain words. connect
    // refuses a symbolic link once more through its own open flags.
    switch (kind_of(path)) {
        case PathKind::Regular:
            break;
        case PathKind::Missing:
            error = path + ": no such journal";
            return nullptr;
        case PathKind::Symlink:
            error = path + " is a symbolic link: give the journal's own path";
            return nullptr;
        case PathKind::Other:
            error = path + " is not a regular file";
            return nullptr;
        case PathKind::Unknown:
            error = "cannot look at " + path + ": " + errno_words(errno);
            return nullptr;
    }
    auto journal = connect(path, false, error);
    if (!journal) return nullptr;
    {
        // The block ends the statement, and with it the read it holds open, before the kept
        // statements are prepared.
        Statement read(journal->db_,
                       "SELECT script_path, script_fingerprint, data_path, data_fingerprint, "
                       "family, blank, identity FROM job WHERE id = 1");
        if (!read || sqlite3_step(read.get()) != SQLITE_ROW) {
            error = journal->failure("cannot read the job's facts");
            return nullptr;
        }
        // Result columns count from 0 in the order of the SELECT, unlike bound values, which count
        // from 1.
        JobInfo& job = journal->job_;
        job.script_path = text_of(read.get(), 0);
        job.script_fingerprint = text_of(read.get(), 1);
        job.data_path = text_of(read.get(), 2);
        job.data_fingerprint = text_of(read.get(), 3);
        job.family = text_of(read.get(), 4);
        job.blank = text_of(read.get(), 5);
        job.identity = text_of(read.get(), 6);
    }
    if (!journal->prepare(error)) return nullptr;
    return journal;
}

// The order matters. Ending the run needs the connection and the lock descriptor, and
// sqlite3_close refuses to close a connection that still has unfinalized statements. It copes with
// a half-built Journal too: null statements and a null connection are ignored, and a negative
// descriptor is skipped.
Journal::~Journal() {
    std::lock_guard lock(mutex_);
    if (run_ != 0) end_run_locked();
    for (sqlite3_stmt* stmt :
         {statements_.begin, statements_.commit, statements_.rollback, statements_.claim_row,
          statements_.open_attempt, statements_.close_attempt, statements_.set_state})
        sqlite3_finalize(stmt);
    sqlite3_close(db_);
    // A descriptor of the lock file, never of the database: closing it drops only the flock.
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

// The flock, not the runs row, says that a run is alive: the kernel drops it when the process
// dies, while the row of a crashed run keeps ended = 0. The row serves to give attempts a run to
// belong to and to name the process.
std::optional<int64_t> Journal::begin_run(std::string_view readers, std::string& error) {
    std::lock_guard lock(mutex_);
    if (run_ != 0) {
        error = "a run of this job is already open here (run " + std::to_string(run_) + ")";
        return std::nullopt;
    }
    bool locked = false;
    // Ten tries with nine pauses between them, about 180 ms in all. A lock held elsewhere or an
    // interrupting signal is worth another try; other errors end the call at once.
    for (int i = 0; i < kLockTries && !locked; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        locked = ::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0;
        if (!locked && errno != EWOULDBLOCK && errno != EINTR) {
            error = "cannot lock " + path_ + "-lock: " + errno_words(errno);
            return std::nullopt;
        }
    }
    if (!locked) {
        // Crashed runs have ended = 0 as well, so the newest is taken as the holder. When there is
        // none to be found, the message goes out without a pid.
        Statement holder(db_, "SELECT pid FROM runs WHERE ended = 0 ORDER BY id DESC LIMIT 1");
        error = "the job is being run by another process";
        if (holder && sqlite3_step(holder.get()) == SQLITE_ROW)
            error += " (pid " + std::to_string(sqlite3_column_int64(holder.get(), 0)) + ")";
        return std::nullopt;
    }
    // Recorded after the lock is held, so two processes cannot both enter a run for the same time.
    // If the record fails the lock is given back; otherwise the job would look busy with no run in
    // it.
    Statement insert(db_, "INSERT INTO runs (pid, readers, started) VALUES (?1, ?2, ?3)");
    if (!insert || !bind(insert.get(), 1, int64_t{::getpid()}) || !bind(insert.get(), 2, readers) ||
        !bind(insert.get(), 3, now_seconds()) || sqlite3_step(insert.get()) != SQLITE_DONE) {
        error = failure("cannot record the run");
        ::flock(lock_fd_, LOCK_UN);
        return std::nullopt;
    }
    // SQLite numbers the rows of this table from 1, which leaves 0 free to mean "no run open" in
    // run_ and in what live_run returns.
    run_ = sqlite3_last_insert_rowid(db_);
    return run_;
}

void Journal::end_run() {
    std::lock_guard lock(mutex_);
    end_run_locked();
}

// For callers that already hold mutex_: end_run and the destructor. Without an open run it does
// nothing, so ending twice does no harm.
void Journal::end_run_locked() {
    if (run_ == 0) return;
    // When this fails (a full disk) the run stays "not ended"; the lock going tells the same.
    Statement update(db_, "UPDATE runs SET ended = ?1 WHERE id = ?2");
    // The end is written before the lock is released, so the next process to get the lock finds
    // this run already marked as ended.
    if (update && bind(update.get(), 1, now_seconds()) && bind(update.get(), 2, run_))
        sqlite3_step(update.get());
    ::flock(lock_fd_, LOCK_UN);
    run_ = 0;
}

// The id of the run now being carried out, here or in another process, or 0. The caller holds
// mutex_. The own run has to be answered first: asking for a shared lock on lock_fd_ would turn
// this process's exclusive lock into a shared one, and the unlock after it would give the job
// away.
int64_t Journal::live_run() {
    if (run_ != 0) return run_;
    int locked = -1;
    do {
        locked = ::flock(lock_fd_, LOCK_SH | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    // Getting the shared lock proves that no process holds the exclusive one. It is released at
    // once, because a begin_run elsewhere fails for as long as it is held.
    if (locked == 0) {
        ::flock(lock_fd_, LOCK_UN);
        return 0;  // nobody runs the job
    }
    // Another process has the lock, and the newest run without an end is taken as its run. Between
    // its taking the lock and its recording the run there may be none, which gives 0.
    Statement latest(db_, "SELECT id FROM runs WHERE ended = 0 ORDER BY id DESC LIMIT 1");
    if (latest && sqlite3_step(latest.get()) == SQLITE_ROW)
        return sqlite3_column_int64(latest.get(), 0);
    return 0;
}

// Marks the lowest pending row as in progress and opens its attempt in one transaction, so the
// caller holds a claim only after both are committed. An empty result has two meanings: with an
// empty `error` no row is pending, otherwise the claim failed.
std::optional<Claim> Journal::claim(std::string_view reader, std::string_view card,
                                    std::string* error) {
    std::lock_guard lock(mutex_);
    // The clock starts once mutex_ is held. The time counted includes waiting for another
    // process's SQLite lock but not waiting for other threads here.
    const auto start = std::chrono::steady_clock::now();
    std::string why;
    std::optional<Claim> claimed;
    if (run_ == 0) {
        why = "a claim needs a run (begin_run)";
    } else {
        // Counts transactions asked for, so a claim that finds no pending row or fails to begin is
        // counted too. resolve and retry do not count theirs.
        ++transactions_;
        Transaction transaction(statements_.begin, statements_.commit, statements_.rollback);
        if (!transaction.open()) {
            why = failure("cannot begin a claim");
        } else {
            Use use_claim(statements_.claim_row);
            const int step = sqlite3_step(statements_.claim_row);
            if (step == SQLITE_ROW) {
                Claim c;
                c.row = sqlite3_column_int(statements_.claim_row, 0);
                // Run the UPDATE to its end before the next statement (RETURNING).
                if (sqlite3_step(statements_.claim_row) != SQLITE_DONE) {
                    why = failure("cannot claim a row");
                } else {
                    // If this insert fails, the transaction is rolled back and the row is pending
                    // again; no row is left in progress without an attempt.
                    sqlite3_stmt* open = statements_.open_attempt;
                    Use use_open(open);
                    if (bind(open, 1, int64_t{c.row}) && bind(open, 2, run_) &&
                        bind(open, 3, reader) && bind(open, 4, card) &&
                        bind(open, 5, now_seconds()) && sqlite3_step(open) == SQLITE_DONE) {
                        c.attempt = sqlite3_last_insert_rowid(db_);
                        // The claim is handed out after the COMMIT succeeds and not before.
                        // Otherwise a reader could work on a row that the rollback has just made
                        // pending for someone else.
                        if (transaction.commit())
                            claimed = c;
                        else
                            why = failure("cannot commit a claim");
                    } else {
                        why = failure("cannot open an attempt");
                    }
                }
            } else if (step == SQLITE_DONE) {
                // Nothing was changed; this just ends the transaction. `why` stays empty, which is
                // how the caller learns that the rows have run out.
                transaction.commit();  // no row is pending
            } else {
                why = failure("cannot claim a row");
            }
        }
    }
    // The transaction has gone out of scope here, so a rollback is part of the measured time.
    seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Written on success too, so that a message from an earlier call does not linger.
    if (error != nullptr) *error = why;
    return claimed;
}

// Closes the attempt and moves its row to done or failed in one transaction. The attempt has to be
// open, belong to this run and match the claim's row, so a claim can be finished once. If row 3's
// attempt 7 was resolved in the meantime, the UPDATE matches nothing and the row keeps the state
// that resolve gave it.
bool Journal::finish(const Claim& claim, const Outcome& outcome, std::string* error) {
    std::lock_guard lock(mutex_);
    const auto start = std::chrono::steady_clock::now();
    std::string why;
    if (run_ == 0) {
        why = "a result needs a run (begin_run)";
    } else {
        ++transactions_;
        Transaction transaction(statements_.begin, statements_.commit, statements_.rollback);
        sqlite3_stmt* close = statements_.close_attempt;
        sqlite3_stmt* set = statements_.set_state;
        const std::string_view word = outcome.done ? "done" : "failed";
        if (!transaction.open()) {
            why = failure("cannot begin a result");
        } else {
            Use use_close(close);
            Use use_set(set);
            // A chain of steps in which the first to fail fills `why`; the Transaction then rolls
            // back what the earlier ones did.
            if (!bind(close, 1, now_seconds()) || !bind(close, 2, word) ||
                !bind(close, 3, int64_t{outcome.status}) ||
                !bind(close, 4, int64_t{outcome.failed_block}) ||
                !bind(close, 5, outcome.problem) || !bind(close, 6, claim.attempt) ||
                !bind(close, 7, int64_t{claim.row}) || !bind(close, 8, run_) ||
                sqlite3_step(close) != SQLITE_DONE) {
                why = failure("cannot record the result of row " + std::to_string(claim.row));
            } else if (sqlite3_changes(db_) != 1) {
                // An UPDATE that matches no row still succeeds in SQLite, so the change count is
                // what tells a closed or foreign attempt from a recorded result.
                why = "row " + std::to_string(claim.row) + ": attempt " +
                      std::to_string(claim.attempt) +
                      " is not an open attempt of this run (resolved or finished already)";
            } else if (!bind(set, 1, word) || !bind(set, 2, int64_t{claim.row}) ||
                       !bind(set, 3, state_name(RowState::InProgress)) ||
                       sqlite3_step(set) != SQLITE_DONE) {
                why = failure("cannot set the state of row " + std::to_string(claim.row));
            } else if (sqlite3_changes(db_) != 1) {
                why = "row " + std::to_string(claim.row) +
                      " is not in progress although its attempt was open: the journal is damaged";
            } else if (!transaction.commit()) {
                why = failure("cannot commit the result of row " + std::to_string(claim.row));
            }
        }
    }
    seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (error != nullptr) *error = why;
    // `why` is empty exactly when the COMMIT went through.
    return why.empty();
}

// Goes by the card's latest attempt, open or closed. The record returned describes the row as a
// whole, so its reader and card may come from a later attempt with another card.
std::optional<RowRecord> Journal::row_of_card(std::string_view card) {
    if (card.empty()) return std::nullopt;
    int32_t row = 0;
    {
        // The inner block gives mutex_ back before row() is called, which locks it itself.
        std::lock_guard lock(mutex_);
        Statement latest(db_, "SELECT row FROM attempts WHERE card = ?1 ORDER BY id DESC LIMIT 1");
        if (!latest || !bind(latest.get(), 1, card) || sqlite3_step(latest.get()) != SQLITE_ROW)
            return std::nullopt;
        row = sqlite3_column_int(latest.get(), 0);
    }
    return this->row(row);
}

// Settles a row whose attempt was left open. Again closes that attempt and opens another under the
// current run, with the row staying in progress, and returns the new claim. The other resolutions
// set the row's state and return the claim of the attempt just closed. Everything happens in one
// transaction, so a failure leaves the row as it was.
std::optional<Claim> Journal::resolve(int32_t row, Resolution resolution, std::string_view reader,
                                      std::string_view card, std::string_view why,
                                      std::string& error) {
    std::lock_guard lock(mutex_);
    const std::string name = "row " + std::to_string(row);
    if (resolution == Resolution::Again && run_ == 0) {
        error = name + ": issuing it again needs a run (begin_run)";
        return std::nullopt;
    }
    if (resolution == Resolution::Again && reader.empty()) {
        error = name + ": issuing it again needs the reader it goes on";
        return std::nullopt;
    }
    // Equals run_ when a run is open here; otherwise it is another process's run, or 0.
    const int64_t live = live_run();
    Transaction transaction(statements_.begin, statements_.commit, statements_.rollback);
    if (!transaction.open()) {
        error = failure("cannot begin to resolve " + name);
        return std::nullopt;
    }
    // The LEFT JOINs keep the row even when it has no open attempt. No result therefore means that
    // the row does not exist, and a NULL attempt id means that the row and its attempts disagree.
    Statement look(db_,
                   "SELECT rows.state, attempts.id, attempts.run, runs.pid FROM rows "
                   "LEFT JOIN attempts ON attempts.row = rows.row AND attempts.ended = 0 "
                   "LEFT JOIN runs ON runs.id = attempts.run WHERE rows.row = ?1");
    if (!look || !bind(look.get(), 1, int64_t{row})) {
        error = failure("cannot look at " + name);
        return std::nullopt;
    }
    const int step = sqlite3_step(look.get());
    if (step == SQLITE_DONE) {
        error = name + ": no such row in this job";
        return std::nullopt;
    }
    if (step != SQLITE_ROW) {
        error = failure("cannot look at " + name);
        return std::nullopt;
    }
    const std::string state = text_of(look.get(), 0);
    if (state != state_name(RowState::InProgress)) {
        error = name + " is " + state + ": only a row in progress can be resolved" +
                (state == state_name(RowState::Failed) ? " (retry puts a failed row back)" : "");
        return std::nullopt;
    }
    if (sqlite3_column_type(look.get(), 1) == SQLITE_NULL) {
        error = name + " is in progress without an open attempt: the journal is damaged";
        return std::nullopt;
    }
    Claim old;
    old.row = row;
    old.attempt = sqlite3_column_int64(look.get(), 1);
    const int64_t old_run = sqlite3_column_int64(look.get(), 2);
    const int64_t old_pid = sqlite3_column_int64(look.get(), 3);
    // The reset drops the current result row, so all its values are copied out above. It also ends
    // the read before the same tables are written.
    sqlite3_reset(look.get());
    // Refuses just an attempt that another process is still working on. If run 4 crashed and run 5
    // is ours, a row left by run 4 passes (4 is not the live run). If run 5 belongs to another
    // process, its row is refused (5 is live and not ours). An open attempt of our own run passes
    // as well.
    if (old_run == live && old_run != run_) {
        error = name + " is being issued by run " + std::to_string(old_run) +
                " of another process (pid " + std::to_string(old_pid) + "), which is still running";
        return std::nullopt;
    }

    // The kept close_attempt does not fit here, as it wants an attempt of the current run. Status
    // and failed_block keep their defaults of 0 and -1, because no result came back; `why` goes
    // into the problem column.
    Statement close(db_,
                    "UPDATE attempts SET ended = ?1, outcome = ?2, problem = ?3 "
                    "WHERE id = ?4 AND ended = 0");
    if (!close || !bind(close.get(), 1, now_seconds()) ||
        !bind(close.get(), 2, resolution_outcome(resolution)) || !bind(close.get(), 3, why) ||
        !bind(close.get(), 4, old.attempt) || sqlite3_step(close.get()) != SQLITE_DONE ||
        sqlite3_changes(db_) != 1) {
        error = failure("cannot close the attempt of " + name);
        return std::nullopt;
    }
    std::optional<Claim> result = old;
    // The old attempt has to be closed by now, since the unique index allows a row one open
    // attempt.
    if (resolution == Resolution::Again) {
        sqlite3_stmt* open = statements_.open_attempt;
        Use use_open(open);
        if (!bind(open, 1, int64_t{row}) || !bind(open, 2, run_) || !bind(open, 3, reader) ||
            !bind(open, 4, card) || !bind(open, 5, now_seconds()) ||
            sqlite3_step(open) != SQLITE_DONE) {
            error = failure("cannot open a new attempt for " + name);
            return std::nullopt;
        }
        result = Claim{sqlite3_last_insert_rowid(db_), row};
    } else {
        // Resolution::Pending makes the row available to the next claim. The update below expects
        // the row to be in progress and fails on a change count other than 1.
        const RowState next = resolution == Resolution::Done     ? RowState::Done
                              : resolution == Resolution::Failed ? RowState::Failed
                                                                 : RowState::Pending;
        sqlite3_stmt* set = statements_.set_state;
        Use use_set(set);
        if (!bind(set, 1, state_name(next)) || !bind(set, 2, int64_t{row}) ||
            !bind(set, 3, state_name(RowState::InProgress)) || sqlite3_step(set) != SQLITE_DONE ||
            sqlite3_changes(db_) != 1) {
            error = failure("cannot set the state of " + name);
            return std::nullopt;
        }
    }
    if (!transaction.commit()) {
        error = failure("cannot commit the resolution of " + name);
        return std::nullopt;
    }
    return result;
}

// Puts a failed row back to pending, so a later claim takes it in row order, ahead of higher
// pending rows. Its attempts stay in the journal, and the next one adds to their number.
bool Journal::retry(int32_t row, std::string& error) {
    std::lock_guard lock(mutex_);
    const std::string name = "row " + std::to_string(row);
    Transaction transaction(statements_.begin, statements_.commit, statements_.rollback);
    if (!transaction.open()) {
        error = failure("cannot begin to retry " + name);
        return false;
    }
    Statement look(db_, "SELECT state FROM rows WHERE row = ?1");
    if (!look || !bind(look.get(), 1, int64_t{row})) {
        error = failure("cannot look at " + name);
        return false;
    }
    const int step = sqlite3_step(look.get());
    if (step == SQLITE_DONE) {
        error = name + ": no such row in this job";
        return false;
    }
    if (step != SQLITE_ROW) {
        error = failure("cannot look at " + name);
        return false;
    }
    const std::string state = text_of(look.get(), 0);
    sqlite3_reset(look.get());
    if (state != state_name(RowState::Failed)) {
        error = name + " is " + state + ": only a failed row can be retried";
        return false;
    }
    sqlite3_stmt* set = statements_.set_state;
    Use use_set(set);
    // The COMMIT is the last link of the chain, so it is not reached unless exactly one row
    // changed from failed to pending.
    if (!bind(set, 1, state_name(RowState::Pending)) || !bind(set, 2, int64_t{row}) ||
        !bind(set, 3, state_name(RowState::Failed)) || sqlite3_step(set) != SQLITE_DONE ||
        sqlite3_changes(db_) != 1 || !transaction.commit()) {
        error = failure("cannot retry " + name);
        return false;
    }
    return true;
}

// How many rows are in each state, with those in progress split into the ones being issued now and
// the interrupted ones. If the read transaction cannot begin, the counts are returned as they
// start out.
Counts Journal::counts() {
    std::lock_guard lock(mutex_);
    Counts counts;
    const int64_t live = live_run();
    // Both reads in one read transaction, so that they see the same moment.
    if (!exec(db_, "BEGIN")) return counts;
    {
        Statement by_state(db_, "SELECT state, count(*) FROM rows GROUP BY state");
        while (by_state && sqlite3_step(by_state.get()) == SQLITE_ROW) {
            const auto state = state_of(text_of(by_state.get(), 0));
            const auto n = sqlite3_column_int(by_state.get(), 1);
            // A state word that is not known counts as failed, so the row still appears in one of
            // the counts.
            switch (state.value_or(RowState::Failed)) {
                case RowState::Pending:
                    counts.pending += n;
                    break;
                case RowState::InProgress:
                    counts.in_progress += n;
                    break;
                case RowState::Done:
                    counts.done += n;
                    break;
                case RowState::Failed:
                    counts.failed += n;
                    break;
            }
        }
        // Rows in progress without an open attempt of the live run. With 5 in progress and 2 of
        // them held by the live run, interrupted becomes 3 and in_progress drops to 2. When nobody
        // runs the job `live` is 0, which matches no run, and all of them count as interrupted.
        Statement interrupted(db_,
                              "SELECT count(*) FROM rows WHERE state = 'in_progress' AND NOT "
                              "EXISTS (SELECT 1 FROM attempts WHERE attempts.row = rows.row AND "
                              "attempts.ended = 0 AND attempts.run = ?1)");
        if (interrupted && bind(interrupted.get(), 1, live) &&
            sqlite3_step(interrupted.get()) == SQLITE_ROW) {
            counts.interrupted = sqlite3_column_int(interrupted.get(), 0);
            counts.in_progress -= counts.interrupted;
        }
    }
    // Both statements ended with the block above, so neither is still reading when the transaction
    // closes.
    end_read(db_);
    return counts;
}

// Counts attempts, not rows: a row that failed and then succeeded on a retry adds one to each
// number. Open, resumed and settled attempts are left out. Comparisons are 0 or 1 in SQLite, so
// sum(outcome = 'done') counts the matches.
std::vector<ReaderCounts> Journal::per_reader() {
    std::lock_guard lock(mutex_);
    std::vector<ReaderCounts> readers;
    Statement read(db_,
                   "SELECT reader, sum(outcome = 'done'), sum(outcome = 'failed'), min(started), "
                   "max(ended) FROM attempts WHERE outcome IN ('done', 'failed') "
                   "GROUP BY reader ORDER BY reader");
    while (read && sqlite3_step(read.get()) == SQLITE_ROW) {
        ReaderCounts r;
        r.reader = text_of(read.get(), 0);
        r.done = sqlite3_column_int(read.get(), 1);
        r.failed = sqlite3_column_int(read.get(), 2);
        r.first_start = sqlite3_column_double(read.get(), 3);
        r.last_end = sqlite3_column_double(read.get(), 4);
        readers.push_back(std::move(r));
    }
    return readers;
}

// The rows (or the one row `only`, when not 0) with what their attempts say: two ordered reads,
// merged, rather than a query per row.
std::vector<RowRecord> Journal::load_rows(int32_t only) {
    // The caller holds mutex_. The transaction begun below lets both reads see the same moment, so
    // an attempt cannot turn up whose row was read in an older state.
    std::vector<RowRecord> records;
    const int64_t live = live_run();
    if (!exec(db_, "BEGIN")) return records;
    {
        Statement rows(db_, only != 0 ? "SELECT row, line, label, state FROM rows WHERE row = ?1"
                                      : "SELECT row, line, label, state FROM rows ORDER BY row");
        Statement attempts(db_, only != 0 ? "SELECT row, run, reader, card, ended, status, "
                                            "failed_block, problem FROM attempts WHERE row = ?1 "
                                            "ORDER BY id"
                                          : "SELECT row, run, reader, card, ended, status, "
                                            "failed_block, problem FROM attempts ORDER BY row, id");
        // If a statement cannot be prepared or bound, both loops are skipped and the result is
        // empty.
        const bool ready = rows && attempts &&
                           (only == 0 || (bind(rows.get(), 1, int64_t{only}) &&
                                          bind(attempts.get(), 1, int64_t{only})));
        while (ready && sqlite3_step(rows.get()) == SQLITE_ROW) {
            RowRecord r;
            r.row = sqlite3_column_int(rows.get(), 0);
            r.line = sqlite3_column_int(rows.get(), 1);
            r.label = text_of(rows.get(), 2);
            r.state = state_of(text_of(rows.get(), 3)).value_or(RowState::Failed);
            records.push_back(std::move(r));
        }
        // The run of each row's open attempt, 0 for none.
        std::vector<int64_t> open_run(records.size(), 0);
        // The position in `records`, which moves forward only, as both reads are ordered by row.
        // With rows 1, 2, 3 and attempts for rows 1, 1, 3 it stays at 0 for the first two and then
        // passes row 2 to reach 2.
        size_t at = 0;
        while (ready && sqlite3_step(attempts.get()) == SQLITE_ROW) {
            const int32_t row = sqlite3_column_int(attempts.get(), 0);
            while (at < records.size() && records[at].row < row)
                ++at;
            if (at == records.size()) break;
            if (records[at].row != row) continue;
            RowRecord& r = records[at];
            ++r.attempts;
            // Attempts of a row come in id order, so later ones overwrite earlier ones and the
            // latest attempt's reader and card remain.
            r.reader = text_of(attempts.get(), 2);
            r.card = text_of(attempts.get(), 3);
            // An open attempt has no result yet, so it does not touch status, failed_block and
            // problem. A row being tried again therefore still shows what its last closed attempt
            // reported.
            if (sqlite3_column_double(attempts.get(), 4) == 0) {
                open_run[at] = sqlite3_column_int64(attempts.get(), 1);
            } else {
                r.status = static_cast<int16_t>(sqlite3_column_int(attempts.get(), 5));
                r.failed_block = sqlite3_column_int(attempts.get(), 6);
                r.problem = text_of(attempts.get(), 7);
            }
        }
        // The same rule as in counts(): in progress, but with no open attempt or one of a run that
        // is no longer live. The test for 0 is needed because `live` is 0 too when nobody runs the
        // job.
        for (size_t i = 0; i < records.size(); ++i)
            records[i].interrupted = records[i].state == RowState::InProgress &&
                                     (open_run[i] == 0 || open_run[i] != live);
    }
    end_read(db_);
    return records;
}

std::vector<RowRecord> Journal::rows() {
    std::lock_guard lock(mutex_);
    return load_rows(0);
}

std::optional<RowRecord> Journal::row(int32_t row) {
    // load_rows takes 0 to mean all rows, so without this test row 0 would come back as the first
    // row of the job.
    if (row == 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto records = load_rows(row);
    if (records.empty()) return std::nullopt;
    return std::move(records.front());
}

// The whole history in the order the attempts were opened. A single SELECT sees one moment by
// itself, so no transaction is opened around it.
std::vector<AttemptRecord> Journal::attempts() {
    std::lock_guard lock(mutex_);
    std::vector<AttemptRecord> records;
    const int64_t live = live_run();
    Statement read(db_,
                   "SELECT id, row, run, reader, card, started, ended, outcome, status, "
                   "failed_block, problem FROM attempts ORDER BY id");
    while (read && sqlite3_step(read.get()) == SQLITE_ROW) {
        AttemptRecord a;
        a.id = sqlite3_column_int64(read.get(), 0);
        a.row = sqlite3_column_int(read.get(), 1);
        a.run = sqlite3_column_int64(read.get(), 2);
        a.reader = text_of(read.get(), 3);
        a.card = text_of(read.get(), 4);
        a.started = sqlite3_column_double(read.get(), 5);
        a.ended = sqlite3_column_double(read.get(), 6);
        a.outcome = text_of(read.get(), 7);
        a.status = static_cast<int16_t>(sqlite3_column_int(read.get(), 8));
        a.failed_block = sqlite3_column_int(read.get(), 9);
        a.problem = text_of(read.get(), 10);
        // "interrupted" is made up for the reader here; the journal stores an empty outcome, and
        // the schema would refuse this word. An open attempt of the live run keeps its empty
        // outcome.
        if (a.ended == 0 && a.run != live) a.outcome = "interrupted";
        records.push_back(std::move(a));
    }
    return records;
}

// The total for claim and finish, the two methods that add to it. It is read under mutex_ because
// other threads may be adding at the same time.
double Journal::seconds_in_transactions() const {
    std::lock_guard lock(mutex_);
    return seconds_;
}

// Divides seconds_in_transactions() into a mean per transaction. The two are read under separate
// locks, so a claim or finish may fall between the calls.
int64_t Journal::transactions() const {
    std::lock_guard lock(mutex_);
    return transactions_;
}

}  // namespace zkic::batch
