// The first line of a remote port's entry file, as anyone who may write the port directory makes
// it: parse_endpoint takes a line only when it is one endpoint, and what it takes is what the line
// says. Checked against the rules themselves: the scheme, a host of the allowed characters (in
// brackets for an IPv6 address), a port of 1 to 65535 in digits, nothing else but blanks around.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/net_port.h"

namespace {

namespace platform = zkic::platform;

void check(bool ok) {
    if (!ok) std::abort();
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

bool plain_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

bool bracketed_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '.' || c == '%';
}

// The line as the rules read it: scheme, host, port; false when it is none.
bool model(std::string_view line, platform::Endpoint& out) {
    while (!line.empty() && blank(line.front()))
        line.remove_prefix(1);
    while (!line.empty() && blank(line.back()))
        line.remove_suffix(1);
    if (line.starts_with("tcp://")) {
        out.mode = platform::NetMode::Raw;
        line.remove_prefix(6);
    } else if (line.starts_with("rfc2217://")) {
        out.mode = platform::NetMode::Rfc2217;
        line.remove_prefix(10);
    } else {
        return false;
    }
    // The port: the digits after the last ':'.
    const size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view host = line.substr(0, colon);
    const std::string_view port = line.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    uint32_t number = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<uint32_t>(c - '0');
    }
    if (number < 1 || number > 65535) return false;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        for (const char c : host)
            if (!bracketed_host_char(c)) return false;
    } else {
        for (const char c : host)
            if (!plain_host_char(c)) return false;
    }
    if (host.empty() || host.size() >= sizeof out.host) return false;
    std::memcpy(out.host, host.data(), host.size());
    out.host[host.size()] = '\0';
    out.port = static_cast<uint16_t>(number);
    return true;
}

bool same(const platform::Endpoint& a, const platform::Endpoint& b) {
    return a.mode == b.mode && a.port == b.port && std::strcmp(a.host, b.host) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    platform::Endpoint parsed, expected;
    const bool taken = platform::parse_endpoint(line, parsed);
    check(taken == model(line, expected));
    if (!taken) return 0;
    check(same(parsed, expected));
    // The host is a terminated string inside its array, of the allowed characters only.
    check(std::memchr(parsed.host, '\0', sizeof parsed.host) != nullptr);
    // Written out again, the endpoint reads back the same.
    const bool bracket = std::strpbrk(parsed.host, ":%") != nullptr;
    const std::string again =
        std::string(parsed.mode == platform::NetMode::Raw ? "tcp://" : "rfc2217://") +
        (bracket ? "[" : "") + parsed.host + (bracket ? "]" : "") + ":" +
        std::to_string(parsed.port);
    platform::Endpoint back;
    check(platform::parse_endpoint(again, back));
    check(same(back, parsed));
    return 0;
}
