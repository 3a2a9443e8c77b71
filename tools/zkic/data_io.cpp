#include "tools/zkic/data_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zkic.h"

namespace zkic::cli {

std::optional<std::vector<uint8_t>> read_input(const Args& args) {
    const auto path = args.get("in");
    FILE* in = path ? std::fopen(path->c_str(), "rb") : stdin;
    if (!in) {
        std::fprintf(stderr, "zkic: cannot open %s: %s\n", path->c_str(), std::strerror(errno));
        return std::nullopt;
    }
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    bool too_long = false;
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
        if (data.size() + got > kMaxInputBytes) {
            too_long = true;
            break;
        }
        data.insert(data.end(), chunk, chunk + got);
    }
    const bool failed = std::ferror(in) != 0;
    if (path) std::fclose(in);
    const char* name = path ? path->c_str() : "standard input";
    if (failed) {
        std::fprintf(stderr, "zkic: reading %s failed\n", name);
        return std::nullopt;
    }
    if (too_long) {
        std::fprintf(stderr, "zkic: %s holds more than %zu MiB\n", name, kMaxInputBytes >> 20);
        return std::nullopt;
    }
    return data;
}

bool write_output(const Args& args, std::span<const uint8_t> bytes) {
    const auto path = args.get("out");
    FILE* out = path ? std::fopen(path->c_str(), "wb") : stdout;
    if (!out) {
        std::fprintf(stderr, "zkic: cannot create %s: %s\n", path->c_str(), std::strerror(errno));
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    ok = (path ? std::fclose(out) : std::fflush(out)) == 0 && ok;
    if (!ok) std::fprintf(stderr, "zkic: writing %s failed\n", path ? path->c_str() : "the output");
    return ok;
}

std::string hex_lines(std::span<const uint8_t> bytes) {
    constexpr size_t kPerLine = 32;
    std::string text;
    uint8_t line[2 * kPerLine + 1];
    for (size_t at = 0; at < bytes.size(); at += kPerLine) {
        const size_t n = std::min(kPerLine, bytes.size() - at);
        hex_asc(bytes.data() + at, line, static_cast<int32_t>(n));
        text.append(reinterpret_cast<const char*>(line), 2 * n);
        text.push_back('\n');
    }
    return text;
}

}  // namespace zkic::cli
