// zkic run SCRIPT: runs a command script against the reader through the library's script runner,
// showing each block's command and result as it runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "data_io.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

constexpr int16_t kRunnerRefused = 254;

constexpr char kRunUsage[] =
    "usage: zkic run [--quiet] [--port N] [--baud B] SCRIPT\n"
    "\n"
    "Runs the command script SCRIPT against the reader, block after block, and stops at the\n"
    "first block that fails. A block names a library function, its numbers, its data and the\n"
    "file its result goes to, e.g.\n"
    "  csc_4442(0, 3) { 0xFF 0xFF 0xFF }\n"
    "  swr_4442(0, 32, 0) { \"HELLO\" (0x00)*11 }\n"
    "  srd_4442(0, 0, 0, \"dump.bin/wb\") {}\n"
    "(docs/scripts.md describes the language and every command). Output files and included\n"
    "files are named relative to the current directory; \"*\" is standard output.\n"
    "\n"
    "Each block is shown as it has run: its index, command, numbers, data length (never the\n"
    "data: they may be a code) and output file, and its result. On a failure the failing\n"
    "block's index, command and status are shown in words on standard error. --quiet shows only\n"
    "the failure.\n"
    "\n"
    "Exit status 0 when every block succeeded; 1 when a block failed or the script was refused\n"
    "(254: malformed, a '{' never closed, data too short, an unknown command, an output file\n"
    "that cannot be written); 2 when SCRIPT is missing or not a readable regular file.\n"
    "\n"
    "Examples:\n"
    "  zkic run examples/scripts/personalise_sle4442.txt\n"
    "  zkic run --port 2 dump_24c16.txt\n";

struct Progress {
    bool quiet = false;
    bool failed = false;
};

std::string describe(const zkic_script_block& b) {
    std::string text = std::string(b.command) + "(" + std::to_string(b.p1) + ", " +
                       std::to_string(b.p2) + ", " + std::to_string(b.p3) + ")";
    if (b.data_len >= 0) text += " with " + count_of(b.data_len, "data byte", "data bytes");
    if (*b.file) {
        text += std::string(" to ") +
                (std::strcmp(b.file, "*") == 0 ? "standard output" : printable(b.file));
        if (std::strcmp(b.file, "*") != 0) text += std::string(" (") + printable(b.mode) + ")";
    }
    return text;
}

void on_block(const zkic_script_block* b, void* user) {
    auto& progress = *static_cast<Progress*>(user);
    if (b->index < 0) return;  // the script as a whole: told after the run
    const std::string index = "block " + std::to_string(b->index);
    if (b->status == 0) {
        if (!progress.quiet) out("%s: %s: ok\n", index.c_str(), describe(*b).c_str());
        std::fflush(stdout);  // in order with what a block writes to standard output itself
        return;
    }
    progress.failed = true;
    if (!progress.quiet && *b->command)
        out("%s: %s: failed\n", index.c_str(), describe(*b).c_str());
    std::fflush(stdout);
    if (!*b->command) {
        std::fprintf(stderr, "zkic run: %s cannot be run: %s (254)\n", index.c_str(),
                     b->problem ? b->problem : "it cannot be parsed");
    } else if (b->status == kRunnerRefused && b->problem) {
        std::fprintf(stderr, "zkic run: %s (%s) failed: the script runner refused it (254): %s\n",
                     index.c_str(), printable(b->command).c_str(), b->problem);
    } else {
        const std::string what = index + " (" + printable(b->command) + ")";
        report_failure(what.c_str(), b->status);
    }
}

void on_script(const zkic_script_block* b, void* user) {
    if (b->index < 0) {
        static_cast<Progress*>(user)->failed = true;
        std::fprintf(stderr, "zkic run: the script was refused (254): %s\n",
                     b->problem ? b->problem : "it cannot be run");
        return;
    }
    on_block(b, user);
}

int run_script(const Args& args) {
    if (args.words().size() != 1)
        return usage_error(args, "give the script file, e.g. 'zkic run personalise.txt'");
    const std::string& path = args.words()[0];
    // Checked before the reader is opened: the port is never held for a script that is not there.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return usage_error(args, "%s: %s", printable(path).c_str(), std::strerror(errno));
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular)
        return usage_error(args, "%s: not a regular file; give a script file",
                           printable(path).c_str());

    const int32_t icdev = open_reader(args);
    if (icdev <= 0) return kExitFailed;
    Progress progress;
    progress.quiet = args.has("quiet");
    int16_t failed_block = 0;
    const int16_t s = zkic_script_run(icdev, path.c_str(), &failed_block, on_script, &progress);
    close_reader(icdev);
    if (s == 0) {
        if (!progress.quiet) out("the script ran to its end\n");
        return kExitOk;
    }
    if (!progress.failed)  // no report came (cannot happen; said all the same)
        std::fprintf(stderr, "zkic run: the script failed with status %d at block %d\n", s,
                     failed_block);
    return kExitFailed;
}

const Registrar kRun({.name = "run",
                      .summary = "run a command script against the card (exp_dis)",
                      .usage = kRunUsage,
                      .run = run_script,
                      .flags = {"quiet"},
                      .reader = true,
                      .max_words = 1});

}  // namespace
}  // namespace zkic::cli
