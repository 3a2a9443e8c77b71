// zkic-emu's card feeder: it keeps a port's user slot fed with fresh cards, so that a batch that
// personalises card after card runs without hands, and takes each card out as an operator would
// once the host has signalled with the reader's beeper.
//
// A look at the slot (Feeder::step, run by the controller under the port's lock whenever the
// port reports a beep or a pull, a control command comes, or a time the feeder asked for comes):
//   - the slot is empty: DELAY after the feeder first found it so, fresh card number n goes in
//     (numbers count up from FIRST), made from the template image or the kind's blank card,
//     with n (4 bytes, most significant first) at the serial address when one is given;
//   - a card is in the slot and the host's last beep came while it was: DELAY after that beep's
//     sound ended, the card is taken out (its image saved first). Beeps in a row (one, or three
//     for a failure) are one signal, since each one put off the time again. Without a beep the
//     feeder never takes a card out, nor for a beep heard before it was set up.
// The feeder never waits itself: it tells the controller when it wants to look again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/card.h"
#include "emu/pty_port.h"
#include "tools/zkic-emu/options.h"

namespace zkic::emu_tool {

inline constexpr uint64_t kDefaultFeedDelayMs = 200;
inline constexpr uint64_t kMaxFeedDelayMs = 60000;
inline constexpr size_t kSerialBytes = 4;
// The numbers of the cards of COM<n>'s feeder of the command line start at n x this + 1.
inline constexpr uint32_t kPortNumbering = 1000000;

// Stores one option of `feed` (name without its dashes: "delay", "keep", "serial-at", "first")
// in `request`; throws std::runtime_error, in words, for an unknown option, one given twice or a
// value it does not take.
void set_feed_option(FeedRequest& request, std::string_view name, std::string_view value);

// A feeder's settings, every one checked.
struct FeedPlan {
    int com = 1;
    std::string kind;
    std::optional<fs::path> template_path;
    std::vector<uint8_t> template_image;  // empty: fresh cards are the kind's blank card
    std::chrono::milliseconds delay{kDefaultFeedDelayMs};
    std::optional<fs::path> keep;
    std::optional<size_t> serial_at;
    uint32_t first = 1;
};

// Checks a request for the port COM<com>: a known kind; a template that is a regular file the
// kind's model takes (read now, once); a serial address whose 4 bytes lie in the memory at the
// start of the kind's image; a keep directory that exists and takes new files (checked as an
// image of insert is). Throws std::runtime_error with the reason.
FeedPlan plan_feed(const FeedRequest& request, int com);

// Where a fed card keeps its image: DIR/COM<com>-<number, at least 6 digits>.img.
fs::path kept_image(const fs::path& dir, int com, uint64_t number);

class Feeder {
  public:
    using TimePoint = emu::PtyPort::Clock::time_point;

    explicit Feeder(FeedPlan plan) : plan_(std::move(plan)), next_(plan_.first) {}

    // One look at the slot at `now` (see the top of this file). `slot_image` is the image of the
    // card in the user slot as the controller keeps it: a fed card gets its kept image there (or
    // none), and a card taken out is saved to it first. Returns the time the feeder wants to look
    // again (nullopt: when the port or a command says something changed). A card it cannot make
    // or save stops it (stopped() says why); the card in the slot then stays there.
    std::optional<TimePoint> step(emu::Reader& reader, const emu::HeardBeep& beep,
                                  std::optional<fs::path>& slot_image, TimePoint now);

    // "24c02 from t.img, next card 1, delay 200 ms, serial at 0x10, images in DIR"; with
    // `count` the cards fed so far after the kind.
    std::string describe(bool count) const;
    const std::optional<std::string>& stopped() const { return stopped_; }

  private:
    FeedPlan plan_;
    uint64_t next_;  // beyond UINT32_MAX: no number is left
    uint64_t fed_ = 0;
    std::optional<TimePoint> refill_at_;    // the slot was found empty: the next card goes in then
    std::optional<uint64_t> beeps_before_;  // the beeps heard before the feeder's first look
    std::optional<std::string> stopped_;
};

}  // namespace zkic::emu_tool
