// A batch station: one worker thread per reader, each with its own handle, taking rows of one
// job from its journal and putting them onto the cards an operator (or an emulator's feeder)
// puts into its reader.
//
// A worker's loop, for each card:
//   1. wait for a card: the card state at most every poll_ms (a sleeping wait, never a busy
//      one); a reader that stops answering is closed and opened again every second;
//   2. the family's check (a card of another family is refused);
//   3. the card's identity (bytes at a chosen address; "" when the job names none);
//   4. a card the journal knows: one that already holds a row (done), one whose row failed, or
//      one whose row was interrupted (a run killed, the link lost): that row is judged by reading
//      back what its script writes (complete: done; otherwise as `interrupted` says);
//   5. the blank condition (bytes at an address equal given bytes), when the job has one;
//   6. claim the next pending row, run the script with the row's values filled in, reading back
//      each write (a difference fails the row), and record the result;
//   7. signal: one beep when done, three when failed or refused;
//   8. wait until the card is removed.
// A row whose outcome the worker cannot know (the link lost during its script) stays in
// progress: it is judged when its card comes back.
//
// Stopping: request_stop() lets every card in progress finish and claims nothing more; a second
// request (request_stop(true)) stops at the next block boundary, leaving the row in progress
// (interrupted) for its card's return. The run ends by itself once no row is pending.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "batch/data_file.h"
#include "batch/job_script.h"
#include "batch/journal.h"
#include "zkic.h"

namespace zkic::batch {

// One reader of a station, as the operator named it.
struct ReaderSpec {
    std::string name;   // as shown: "COM3", "/dev/ttyUSB0", "tcp://host:2000"
    int32_t port = -1;  // the library's port index for a COM name (COM3: 2), -1 otherwise
    std::string path;   // the device, entry file or endpoint for the others
};

// The reader list of --readers: comma-separated COM numbers (3), ranges (3-10), COM names
// (COM12), device or entry-file paths (/dev/ttyUSB0) and remote endpoints (tcp://HOST:PORT,
// rfc2217://HOST:PORT). At most 256 readers, each once. Nothing, with `error`, when malformed.
std::vector<ReaderSpec> parse_readers(std::string_view text, std::string& error);

// Reads `len` bytes at `addr` of the card (the family's read function, zone 0).
using ReadBytes = std::function<int16_t(int32_t icdev, int32_t addr, int32_t len, uint8_t* out)>;

enum class Interrupted {
    Ask,    // leave the row interrupted for the operator (zkic batch settle)
    Again,  // run the row again on the same card
    Fail,   // mark the row failed, with its card
};

struct StationConfig {
    std::vector<ReaderSpec> readers;
    int32_t baud = 115200;
    std::string chip;                             // "SLE4442", for messages
    std::function<int16_t(int32_t icdev)> check;  // the family's check (0: this family)
    ReadBytes read = nullptr;
    int32_t identity_addr = 0, identity_len = 0;  // 0 bytes: cards have no identity
    int32_t blank_addr = 0;
    std::vector<uint8_t> blank;  // empty: no blank condition
    Interrupted interrupted = Interrupted::Ask;
    int poll_ms = 100;
};

// What a worker tells the operator. The texts never hold a value of the data file but the
// row's label.
struct Event {
    enum class Kind {
        Waiting,      // for a card
        Writing,      // row `row`, `percent` of its blocks run
        Done,         // row `row` is on the card
        Failed,       // row `row` failed on the card: `text` says why
        Refused,      // the card was not used: `text` says why
        Interrupted,  // row `row` was left in progress: `text` says why
        Removed,      // the card was taken out
        LinkLost,     // the reader stopped answering: `text`
        LinkBack,     // it answers again
        NoRows,       // nothing left to claim: the worker ends
        Stopped,      // the worker ended on request
    };
    size_t reader = 0;  // index into StationConfig::readers
    Kind kind = Kind::Waiting;
    int32_t row = 0;
    int percent = 0;
    std::string label;
    std::string card;  // the card's identity (hex), when read
    std::string text;
};
std::string_view event_name(Event::Kind kind);

class Station {
  public:
    // `on_event` is called from the workers' threads, one call at a time (the station holds a
    // lock around it).
    Station(StationConfig config, const DataFile& data, const JobScript& script, Journal& journal,
            std::function<void(const Event&)> on_event);
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Runs every worker to its end; returns when all have ended.
    void run();
    // From any thread or a signal-handling thread: finish the cards in progress and stop
    // (`now`: stop at the next block boundary).
    void request_stop(bool now = false);
    bool stopping() const { return stop_.load() > 0; }

  private:
    class Worker;
    void emit(const Event& event);

    StationConfig config_;
    const DataFile& data_;
    const JobScript& script_;
    Journal& journal_;
    std::function<void(const Event&)> on_event_;
    std::mutex event_mutex_;
    std::atomic<int> stop_{0};  // 0 run, 1 finish the cards in progress, 2 at the next block
    // Rows of this run whose worker lost its reader during their script: judged like the rows
    // an earlier run left, when their card is seen again.
    std::mutex lost_mutex_;
    std::set<int32_t> lost_rows_;
    // The entry files of tcp:// and rfc2217:// readers (the library opens a remote port through
    // a file that names it), in a directory of the station's own, removed at the end.
    std::string entry_dir_;
};

}  // namespace zkic::batch
