// Serial ports served over the network (a serial-to-network server such as ser2net): the network
// channel (platform/channel.h). serial_open (serial_port.h) hands a port over to it when its path
// is a regular file (an entry file) whose first line names an endpoint:
//
//   tcp://HOST:PORT       raw: bytes pass unchanged, the line settings are the server's
//   rfc2217://HOST:PORT   telnet with the COM-PORT-OPTION: the rate, 8 data bits, no parity,
//                         one stop bit and no flow control are set by us, purges are sent to the
//                         server (PURGE-DATA) and 0xFF is escaped both ways
//
// HOST is a name, an IPv4 address or an IPv6 address in brackets ([::1]); PORT is 1 to 65535.
// Leading and trailing blanks and a CR before the newline are ignored; anything else is refused.
//
// Opening is bounded: connecting within kConnectMs (a refused port fails at once, a silent host
// after kConnectMs), and for RFC 2217 the server's agreement to the option and its confirmation
// of the rate within kNegotiateMs more. Host names go through the system's resolver first, whose
// own limits apply (numeric addresses need no lookup). The handle is the socket's descriptor. The
// entry file is held with flock while the port is open, so a second open of the same entry, here
// or in another process, is refused as busy, as for a local port. No socket is ever listened on.
//
// A connection the server closes, resets or only shuts for sending (a half-close: no reply can
// come any more) ends the read under way and every later read and write at once with a failure;
// nothing more is sent on it, so a request whose reply could never be read is never carried out.
//
// Every wait ends by its deadline, also while the server keeps sending what the wait is not
// waiting for (telnet commands without end, a sub-negotiation that never ends, stale data while
// the line is set up): the clock is looked at after every read, and a wait reads at most 4096
// such bytes, then sleeps out the rest of its limit and ends as a time-out. A session whose
// sub-negotiation ran past telnet::kMaxSubnegotiationLength is not read any more: every wait on
// it sleeps out its limit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/channel.h"
#include "platform/clock.h"

namespace zkic::platform {

inline constexpr int64_t kConnectMs = 1000;
inline constexpr int64_t kNegotiateMs = 1000;

// An entry file's first line is read from at most this many bytes.
inline constexpr size_t kMaxEntryLine = 512;

enum class NetMode { Raw, Rfc2217 };

struct Endpoint {
    NetMode mode = NetMode::Raw;
    char host[256] = {};  // without the brackets of an IPv6 address
    uint16_t port = 0;
};

// Parses the first line of an entry file (the text before the first newline). False for
// anything that is not one endpoint as above.
bool parse_endpoint(std::string_view line, Endpoint& out) noexcept;

// Opens the port the entry file at `path` names, at `baud` (RFC 2217; a raw endpoint keeps the
// server's rate), and enters it into the table of open channels with `timeouts` as its line's
// time-outs. Returns the descriptor (positive, never 0, 6666 or 8888), IC_ERR_PORT_BUSY when
// another open holds the entry, or IC_ERR_PORT; `error` receives the errno of the failure:
// EINVAL (no endpoint line), EHOSTUNREACH (the name does not resolve), ECONNREFUSED, ETIMEDOUT
// (no connection, agreement or rate confirmation in time), EPROTONOSUPPORT (the server refused
// the COM-PORT-OPTION), ECONNRESET (the server closed the connection while opening), ERANGE (the
// server confirmed another rate), EMFILE (kMaxOpenPorts are open). `endpoint`, when given,
// receives the endpoint the entry names as soon as it is read (its port stays 0 when the entry
// could not be read), so that a failure can name the host it could not reach.
//
// The channel's operations: a write sends all bytes by the line's write time-out; a read gives
// the data bytes that arrived (telnet commands taken out), 0 when the deadline passed first
// (also when nothing but telnet commands came by then); a purge throws away what has arrived,
// and for RFC 2217 asks the server to throw away what it has received from the device (sent
// with the next write); a rate change asks the server (RFC 2217) and waits kNegotiateMs for its
// confirmation, while a raw port takes only the rate it was opened at, the rate being the
// server's.
int32_t net_open(const char* path, uint32_t baud, const PortTimeouts& timeouts, int* error,
                 Endpoint* endpoint = nullptr) noexcept;

}  // namespace zkic::platform
