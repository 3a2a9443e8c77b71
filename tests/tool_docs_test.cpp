// The tools' reference: the manual pages render and list every command and option the help
// lists, they are what the tools print (one source), the bash completion completes commands,
// families and options, the udev rule is well formed, and cmake --install puts them in place.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tool_runner.h"
#include "tools/zkic/status_text.h"

namespace fs = std::filesystem;

namespace {

using zkic::testing::run_program;
using zkic::testing::run_tool;
using zkic::testing::ToolIo;
using zkic::testing::ToolRun;

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a shell command prints on standard output (standard error dropped), and its status.
ToolRun shell(const std::string& command) {
    return run_program("/bin/sh", {"-c", command}, ToolIo{});
}

// The command names of 'zkic help': the first word of each line under a "Commands:" heading.
std::vector<std::string> commands() {
    std::vector<std::string> names;
    std::istringstream lines(run_tool({"help"}).out);
    bool listing = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("Commands: ")) {
            listing = true;
        } else if (line.empty()) {
            listing = false;
        } else if (listing && line.starts_with("  ")) {
            names.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
    }
    return names;
}

// Every --option written in `text`: "--" after a character that is no word character, then a
// letter, then letters, digits and inner hyphens. (No std::regex: GCC 12 warns inside it under
// the sanitizers.)
std::set<std::string> options_in(const std::string& text) {
    std::set<std::string> found;
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
        if (at > 0 && word(text[at - 1])) continue;
        size_t end = at + 2;
        if (end >= text.size() || !std::islower(static_cast<unsigned char>(text[end]))) continue;
        while (end < text.size() && word(text[end]))
            ++end;
        while (text[end - 1] == '-')
            --end;
        found.insert(text.substr(at, end - at));
    }
    return found;
}

// The page as man renders it, or "" when man is not installed.
std::string rendered(const fs::path& page) {
    if (shell("command -v man").status != 0) return "";
    // man drops the overstrike of bold text itself when its output is no terminal.
    return shell("MANWIDTH=120 man -l -P cat '" + page.string() + "' 2>/dev/null").out;
}

const fs::path kMan = fs::path(ZKIC_BUILD_DIR) / "man";

TEST(ToolDocs, ManPagesAreWhatTheToolsPrint) {
    EXPECT_EQ(read_file(kMan / "zkic.1"), run_tool({"--man"}).out);
    EXPECT_EQ(read_file(kMan / "zkic-emu.1"), run_program(ZKIC_EMU_BIN, {"--man"}, ToolIo{}).out);
    EXPECT_EQ(read_file(fs::path(ZKIC_BUILD_DIR) / "completion" / "zkic"),
              run_tool({"--bash-completion"}).out);
    EXPECT_EQ(read_file(fs::path(ZKIC_BUILD_DIR) / "completion" / "zkic-emu"),
              run_program(ZKIC_EMU_BIN, {"--bash-completion"}, ToolIo{}).out);
    // Hidden: they take nothing more, and the help does not list them.
    EXPECT_EQ(run_tool({"--man", "extra"}).status, 2);
    EXPECT_EQ(run_tool({"help"}).out.find("--man"), std::string::npos);
}

TEST(ToolDocs, ManPagesRenderAndListEveryCommandAndOptionOfTheHelp) {
    const std::string zkic = rendered(kMan / "zkic.1");
    const std::string emu = rendered(kMan / "zkic-emu.1");
    if (zkic.empty()) {
        if (in_ci()) FAIL() << "man is not installed (scripts/setup.sh installs man-db)";
        GTEST_SKIP() << "man is not installed";
    }
    EXPECT_NE(zkic.find("NAME"), std::string::npos) << zkic;
    EXPECT_NE(zkic.find("SYNOPSIS"), std::string::npos);
    const std::vector<std::string> names = commands();
    ASSERT_GE(names.size(), 17u) << run_tool({"help"}).out;
    std::set<std::string> listed = options_in(run_tool({"help"}).out);
    for (const std::string& name : names) {
        EXPECT_NE(zkic.find("zkic " + name + "\n"), std::string::npos) << name;
        for (const std::string& option : options_in(run_tool({"help", name}).out))
            listed.insert(option);
    }
    for (const std::string& option : listed)
        EXPECT_NE(zkic.find(option), std::string::npos) << option << " is not in zkic(1)";

    ASSERT_FALSE(emu.empty());
    for (const std::string& option :
         options_in(run_program(ZKIC_EMU_BIN, {"--help"}, ToolIo{}).out))
        EXPECT_NE(emu.find(option), std::string::npos) << option << " is not in zkic-emu(1)";
    EXPECT_NE(emu.find("control commands"), std::string::npos);
}

TEST(ToolDocs, HelpOfEachCommandIsTheSameBothWaysAndFitsTheScreen) {
    for (const std::string& name : commands()) {
        const ToolRun help = run_tool({"help", name});
        EXPECT_EQ(help.status, 0) << name;
        EXPECT_EQ(help.out, run_tool({name, "--help"}).out) << name;
        EXPECT_EQ(help.out.rfind("usage: zkic " + name, 0), 0u) << help.out;
        std::istringstream lines(help.out);
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(line.size(), 100u) << name << ": " << line;
    }
    const std::string overview = run_tool({"help"}).out;
    for (const char* group : {"Commands: reader", "Commands: cards",
                              "Commands: microprocessor cards", "Commands: utilities"})
        EXPECT_NE(overview.find(group), std::string::npos) << group;
    // The reader group in its order.
    const size_t reader = overview.find("Commands: reader\n  list ");
    ASSERT_NE(reader, std::string::npos) << overview;
    EXPECT_LT(overview.find("\n  info ", reader), overview.find("\n  baud ", reader));
}

// The completion script, sourced into bash: what it offers after a few words.
TEST(ToolDocs, CompletionOffersCommandsFamiliesAndOptions) {
    const std::string script = (fs::path(ZKIC_BUILD_DIR) / "completion" / "zkic").string();
    auto offers = [&](const std::string& words) {
        const std::string command = "source '" + script + "'; COMP_WORDS=(" + words +
                                    "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _zkic; "
                                    "printf '%s\\n' \"${COMPREPLY[@]}\"";
        return run_program("/bin/bash", {"--norc", "-c", command}, ToolIo{}).out;
    };
    EXPECT_EQ(offers("zkic ba"), "baud\nbatch\n");
    EXPECT_NE(offers("zkic ''").find("detect\n"), std::string::npos);
    EXPECT_NE(offers("zkic --port 3 read 44").find("4442\n"), std::string::npos);
    // Ports are offered as the COM numbers both tools take.
    EXPECT_EQ(offers("zkic --port 3"), "3\n30\n");
    EXPECT_EQ(offers("zkic status --port 0"), "\n");  // nothing
    EXPECT_NE(offers("zkic read sle44").find("sle4442\n"), std::string::npos);
    EXPECT_EQ(offers("zkic read 4442 --ad"), "--addr\n");
    EXPECT_NE(offers("zkic write 4442 --").find("--unlock\n"), std::string::npos);
    EXPECT_EQ(offers("zkic --baud 96"), "9600\n");
    EXPECT_EQ(offers("zkic des e"), "encrypt\n");
    EXPECT_EQ(offers("zkic help coun"), "counter\n");
    // Options a command refuses on purpose are not offered (a secret on the command line).
    EXPECT_EQ(offers("zkic des encrypt --key").find("--key\n"), std::string::npos);

    const std::string emu = (fs::path(ZKIC_BUILD_DIR) / "completion" / "zkic-emu").string();
    auto emu_offers = [&](const std::string& words) {
        const std::string command = "source '" + emu + "'; COMP_WORDS=(" + words +
                                    "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _zkic_emu; "
                                    "printf '%s\\n' \"${COMPREPLY[@]}\"";
        return run_program("/bin/bash", {"--norc", "-c", command}, ToolIo{}).out;
    };
    EXPECT_EQ(emu_offers("zkic-emu --scr"), "--script\n");
    EXPECT_NE(emu_offers("zkic-emu --card 44").find("4442\n"), std::string::npos);
    EXPECT_NE(emu_offers("zkic-emu --card at24").find("at24c16\n"), std::string::npos);
}

TEST(ToolDocs, UdevRuleGivesAStableLinkInTheDialoutGroup) {
    const std::string rules = read_file(fs::path(ZKIC_SOURCE_DIR) / "packaging" / "zkic.rules");
    // KEY==/+=/="VALUE" fields, separated by ", ".
    auto well_formed = [](const std::string& line) {
        const std::string vendor = "ATTRS{idVendor}==\"", product = "ATTRS{idProduct}==\"";
        auto hex4 = [&](const std::string& key) {
            const size_t at = line.find(key);
            if (at == std::string::npos || line.size() < at + key.size() + 5) return false;
            for (size_t i = 0; i < 4; ++i)
                if (!std::isxdigit(static_cast<unsigned char>(line[at + key.size() + i])))
                    return false;
            return line[at + key.size() + 4] == '"';
        };
        return line.starts_with("SUBSYSTEM==\"tty\", ") && hex4(vendor) && hex4(product) &&
               line.ends_with(", SYMLINK+=\"zkic\", GROUP=\"dialout\", MODE=\"0660\"");
    };
    std::istringstream lines(rules);
    int rows = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        EXPECT_TRUE(well_formed(line)) << line;
        ++rows;
    }
    EXPECT_GE(rows, 1);
    if (shell("udevadm verify --help >/dev/null 2>&1").status == 0) {
        EXPECT_EQ(shell("udevadm verify --no-summary '" + std::string(ZKIC_SOURCE_DIR) +
                        "/packaging/zkic.rules'")
                      .status,
                  0);
    }
}

TEST(ToolDocs, InstallPutsThePagesTheCompletionAndTheRuleInPlace) {
    char pattern[] = "/tmp/zkic-install-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path prefix = pattern;
    const ToolRun r = shell("cmake --install '" + std::string(ZKIC_BUILD_DIR) + "' --prefix '" +
                            prefix.string() + "' --component tools >/dev/null");
    EXPECT_EQ(r.status, 0);
    for (const char* file :
         {"share/man/man1/zkic.1.gz", "share/man/man1/zkic-emu.1.gz",
          "share/bash-completion/completions/zkic", "lib/udev/rules.d/60-zkic.rules"})
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    std::error_code ignored;
    fs::remove_all(prefix, ignored);
}

// The README's table of failures is the tool's own list: every library code with its name,
// meaning and what to try, and nothing else.
TEST(ToolDocs, ReadmeStatusTableIsTheToolsList) {
    std::istringstream readme(read_file(fs::path(ZKIC_SOURCE_DIR) / "README.md"));
    std::vector<std::string> rows;
    bool in_section = false;
    for (std::string line; std::getline(readme, line);) {
        if (line == "### When a command fails")
            in_section = true;
        else if (in_section && line.starts_with("#"))
            break;
        else if (in_section && line.starts_with("| -"))
            rows.push_back(line);
    }
    std::vector<std::string> expected;
    for (const zkic::cli::StatusName& row : zkic::cli::kStatusNames)
        expected.push_back("| " + std::to_string(row.status) + " | `" + std::string(row.name) +
                           "` | " + std::string(row.meaning) + " | " +
                           std::string(zkic::cli::status_hint(row.status)) + " |");
    EXPECT_EQ(rows, expected);
}

}  // namespace
