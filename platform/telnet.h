// The telnet side of a serial port served over the network with the COM-PORT-OPTION (RFC 2217):
// option negotiation, sub-negotiations, 0xFF escaping and the CR NUL rule of a stream that is not
// in binary mode. No I/O: the network port feeds it what the server sent and sends what it queues,
// so tests and fuzzers drive it directly.
//
// Everything from the server is hostile. Decoding works in place and never grows the data; an
// option request is answered at most kMaxAnswersPerOption times per option and direction, and
// answers are queued only while the outgoing queue has room (a server that floods requests gets
// silence, never an unbounded queue); a sub-negotiation keeps at most kMaxSubnegotiation bytes
// (the rest is dropped until its end) and may run kMaxSubnegotiationLength bytes in all: a longer
// one breaks the session for good (broken()), and nothing the server sends is decoded from then on.
// The state survives between calls, so a command cut across two reads is decoded as one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zkic::platform::telnet {

inline constexpr uint8_t kIac = 255;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kSe = 240;

inline constexpr uint8_t kOptBinary = 0;
inline constexpr uint8_t kOptEcho = 1;
inline constexpr uint8_t kOptSuppressGoAhead = 3;
inline constexpr uint8_t kOptComPort = 44;

// COM-PORT-OPTION commands, client to server; the server answers a command with its value + 100.
inline constexpr uint8_t kSetBaudRate = 1;
inline constexpr uint8_t kSetDataSize = 2;
inline constexpr uint8_t kSetParity = 3;
inline constexpr uint8_t kSetStopSize = 4;
inline constexpr uint8_t kSetControl = 5;
inline constexpr uint8_t kPurgeData = 12;
inline constexpr uint8_t kServerReply = 100;

inline constexpr uint8_t kParityNone = 1;
inline constexpr uint8_t kStopBitsOne = 1;
inline constexpr uint8_t kNoFlowControl = 1;
inline constexpr uint8_t kPurgeReceive = 1;  // the server's buffer of bytes from the device
inline constexpr uint8_t kPurgeBoth = 3;

inline constexpr size_t kMaxAnswersPerOption = 4;
inline constexpr size_t kMaxSubnegotiation = 32;
// No sub-negotiation of the COM-PORT-OPTION comes near this length (the longest, a signature, is
// a short text). A server that goes on past it without IAC SE has lost the telnet framing or is
// flooding: none of its later bytes can be told to be data, so the session takes none of them.
inline constexpr size_t kMaxSubnegotiationLength = 1024;
inline constexpr size_t kQueueSize = 256;
// Answers to the server are queued only below this; our own commands may use the rest.
inline constexpr size_t kAnswerRoom = 128;

class Session {
  public:
    // Queues the opening requests: binary mode both ways, and our COM-PORT-OPTION.
    void start() noexcept;

    // Decodes bytes received from the server in place: the data bytes move to the front and
    // their count is returned; commands are consumed (and answered through the queue). On a
    // broken session every byte is consumed and none is data.
    size_t decode(std::span<uint8_t> bytes) noexcept;

    // The server ran a sub-negotiation past kMaxSubnegotiationLength: the stream is lost.
    bool broken() const noexcept { return broken_; }

    // Encodes data for the server into `out` (0xFF doubled, CR followed by NUL while we do not
    // send in binary mode). Consumes whole input bytes only: returns how many input bytes were
    // taken and sets `written` to the bytes produced.
    size_t encode(std::span<const uint8_t> data, std::span<uint8_t> out,
                  size_t& written) const noexcept;

    // Queues a COM-PORT-OPTION command with its value (escaped). False when it does not fit.
    bool queue_com_port(uint8_t command, std::span<const uint8_t> value) noexcept;
    bool queue_baud_rate(uint32_t baud) noexcept;

    // What waits to go to the server, and its removal once sent.
    std::span<const uint8_t> queued() const noexcept { return {queue_.data(), queued_}; }
    void consume_queued(size_t n) noexcept;

    // The server agreed to (refused) our COM-PORT-OPTION.
    bool com_port_agreed() const noexcept { return local_[kSlotComPort].enabled; }
    bool com_port_refused() const noexcept { return com_port_refused_; }
    bool sending_binary() const noexcept { return local_[kSlotBinary].enabled; }
    bool receiving_binary() const noexcept { return remote_[kSlotBinary].enabled; }

    // The rates the server reported for SET-BAUDRATE, counted, and the last one.
    uint32_t baud_reports() const noexcept { return baud_reports_; }
    uint32_t reported_baud() const noexcept { return reported_baud_; }
    uint32_t purge_reports() const noexcept { return purge_reports_; }

  private:
    enum class State : uint8_t { Data, Iac, Verb, Sb, SbIac };
    struct Option {
        bool enabled = false;
        bool pending = false;  // we asked and wait for the answer
        uint8_t answers = 0;
    };
    // The options we keep: binary, suppress-go-ahead, COM-PORT. Everything else is refused.
    enum : uint8_t { kSlotBinary, kSlotSuppressGoAhead, kSlotComPort, kSlots };

    // The slot of an option we keep, or -1.
    static int slot_of(uint8_t option) noexcept;
    bool queue(std::span<const uint8_t> bytes) noexcept;
    void answer(uint8_t verb, uint8_t option, uint8_t& answers) noexcept;
    void ask(uint8_t verb, uint8_t option, Option& side) noexcept;
    void on_verb(uint8_t verb, uint8_t option) noexcept;
    void on_subnegotiation() noexcept;
    void on_iac_command(uint8_t command) noexcept;

    State state_ = State::Data;
    uint8_t verb_ = 0;
    bool last_was_cr_ = false;
    std::array<uint8_t, kMaxSubnegotiation> sb_{};
    size_t sb_length_ = 0;    // bytes kept, at most kMaxSubnegotiation
    size_t sb_received_ = 0;  // bytes of the sub-negotiation under way, kept or not
    bool sb_overflow_ = false;
    bool broken_ = false;

    std::array<Option, kSlots> local_{};   // our side: WILL / WONT, answered by DO / DONT
    std::array<Option, kSlots> remote_{};  // the server's side: DO / DONT, answered by WILL / WONT
    // Answers given to options we refuse, per option (bounded), for each direction.
    std::array<uint8_t, 256> refused_local_{};
    std::array<uint8_t, 256> refused_remote_{};
    bool com_port_refused_ = false;

    uint32_t baud_reports_ = 0;
    uint32_t reported_baud_ = 0;
    uint32_t purge_reports_ = 0;

    std::array<uint8_t, kQueueSize> queue_{};
    size_t queued_ = 0;
};

}  // namespace zkic::platform::telnet
