// The SYNOPSIS of a manual page from the first lines of a help text: the command lines
// themselves, without the help's "usage: " (and its lines that stood under the forms after
// "usage: " moved left with them).
#pragma once

#include <string>
#include <string_view>

namespace zkic::cli {

inline std::string man_synopsis(std::string_view usage) {
    constexpr std::string_view kUsage = "usage: ";
    if (!usage.starts_with(kUsage)) return std::string(usage);
    const std::string indent(kUsage.size(), ' ');
    std::string out;
    usage.remove_prefix(kUsage.size());
    while (!usage.empty()) {
        const size_t end = usage.find('\n');
        std::string_view line = usage.substr(0, end);
        if (!out.empty() && line.starts_with(indent)) line.remove_prefix(indent.size());
        out += line;
        if (end == std::string_view::npos) break;
        out += '\n';
        usage.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace zkic::cli
