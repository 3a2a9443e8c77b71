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
#include "json.h"
#include "status_text.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

constexpr int16_t kRunnerRefused = 254;

constexpr char kRunUsage[] =
    "usage: zkic run [--quiet] [--json] [--port N | --device PATH] [--baud B] SCRIPT\n"
    "\n"
    "Runs the command script SCRIPT against the reader, block after block, and stops at the\n"
    "first block that fails. A block names a library function, its numbers, its data and the\n"
    "file its result goes to, e.g.\n"
    "  csc_4442(0, 3) { 0xFF 0xFF 0xFF }\n"
    "  swr_4442(0, 32, 0) { \"HELLO\" (0x00)*11 }\n"
    "  srd_4442(0, 0, 0, \"dump.bin/wb\") {}\n"
    "(docs/scripts.md describes the language and every command). Output files and included\n"
    "files are named relative to the current directory; \"*\" is standard output. An output\n"
    "file is put in place whole, through a temporary file beside it (NAME.zkic-tmp), or not at\n"
    "all; a symbolic link, a device or a FIFO at its name is refused.\n"
    "\n"
    "Each block is shown as it has run: its index, command, numbers, data length (never the\n"
    "data: they may be a code) and output file, and its result. On a failure the failing\n"
    "block's index, command and status are shown in words on standard error. --quiet shows only\n"
    "the failure.\n"
    "\n"
    "--json prints one object at the end instead of the lines: command, status, blocks (each\n"
    "index, command, p1, p2, p3, file, mode, data_length, status), failed_block (the index of\n"
    "the block that failed, also of one that cannot be parsed; null when none did)\n"
    "and problem (why the runner refused, null otherwise); a failure adds status_name, error and\n"
    "hint. A script that writes to standard output (\"*\") mixes its bytes into it.\n"
    "\n"
    "Exit status 0 when every block succeeded; 1 when a block failed or the script was refused\n"
    "(254: malformed, a '{' never closed, data too short, an unknown command, an output file\n"
    "that cannot be written); 2 when SCRIPT is missing or not a readable regular file.\n"
    "\n"
    "Examples:\n"
    "  zkic run examples/scripts/personalise_sle4442.txt\n"
    "  zkic run --port 3 dump_24c16.txt\n";

struct Progress {
    bool quiet = false;
    bool json = false;
    std::string blocks;   // the JSON array's items so far
    std::string problem;  // the runner's reason for its 254, when it gave one
    bool failed = false;
    int32_t failed_index = -1;  // the block that failed (-1: none, or the script as a whole)
};

std::string describe(const zkic_script_block& b) {
    std::string text = printable(b.command) + "(" + std::to_string(b.p1) + ", " +
                       std::to_string(b.p2) + ", " + std::to_string(b.p3) + ")";
    if (b.data_len >= 0) text += " with " + count_of(b.data_len, "data byte", "data bytes");
    if (*b.file) {
        if (std::strcmp(b.file, "*") == 0)
            text += " to standard output";
        else
            text += " to " + printable(b.file) + " (" + printable(b.mode) + ")";
    }
    return text;
}

void add_json_block(Progress& progress, const zkic_script_block& b) {
    std::string one =
        "{\"index\": " + std::to_string(b.index) + ", \"command\": " + json_string(b.command) +
        ", \"p1\": " + std::to_string(b.p1) + ", \"p2\": " + std::to_string(b.p2) +
        ", \"p3\": " + std::to_string(b.p3) +
        ", \"file\": " + (*b.file ? json_string(b.file) : "null") +
        ", \"mode\": " + (*b.file ? json_string(b.mode) : "null") +
        ", \"data_length\": " + (b.data_len >= 0 ? std::to_string(b.data_len) : "null") +
        ", \"status\": " + std::to_string(b.status) + "}";
    progress.blocks += (progress.blocks.empty() ? "" : ", ") + one;
}

// What to try after a block failed: the tool's hint for the status, except for the range codes,
// whose hints speak of the options of zkic read and write.
std::string block_hint(int32_t status) {
    if (status == IC_ERR_ADDRESS || status == IC_ERR_LENGTH)
        return "check the block's numbers against the card's size (docs/scripts.md, the length "
               "rule)";
    return std::string(status_hint(status));
}

void on_report(const zkic_script_block* b, void* user) {
    auto& progress = *static_cast<Progress*>(user);
    if (b->status != 0) {
        progress.failed = true;
        progress.failed_index = b->index;
        if (b->problem) progress.problem = b->problem;
    }
    if (b->index < 0) {  // the script as a whole was refused
        std::fprintf(stderr, "zkic run: the script was refused (254): %s\n",
                     b->problem ? b->problem : "it cannot be run");
        return;
    }
    if (progress.json) {
        if (*b->command) add_json_block(progress, *b);
    } else if (!progress.quiet && *b->command) {
        out("block %d: %s: %s\n", b->index, describe(*b).c_str(), b->status == 0 ? "ok" : "failed");
    }
    std::fflush(stdout);  // in order with what a block writes to standard output itself
    if (b->status == 0) return;

    const std::string index = "block " + std::to_string(b->index);
    if (!*b->command) {
        std::fprintf(stderr, "zkic run: %s cannot be run: %s (254)\n", index.c_str(),
                     b->problem ? b->problem : "it cannot be parsed");
    } else if (b->status == kRunnerRefused && b->problem) {
        std::fprintf(stderr, "zkic run: %s (%s) failed: the script runner refused it (254): %s\n",
                     index.c_str(), printable(b->command).c_str(), b->problem);
    } else {
        const std::string hint = block_hint(b->status);
        std::fprintf(stderr, "zkic run: %s (%s) failed: %s%s%s\n", index.c_str(),
                     printable(b->command).c_str(), status_text(b->status).c_str(),
                     hint.empty() ? "" : " \xE2\x80\x94 ", hint.c_str());
    }
}

void emit_result(const Progress& progress, int16_t status) {
    const int32_t failed_block = progress.failed_index;
    JsonObject object("run", status);
    if (status != 0) {
        const bool refused = status == kRunnerRefused;
        object.text("status_name", refused ? "refused by the script runner" : status_label(status))
            .text("error", refused ? "the script runner refused it (254): " + progress.problem
                                   : "block " + std::to_string(failed_block) +
                                         " failed: " + status_text(status))
            .hint(refused ? "see docs/scripts.md" : block_hint(status));
    }
    object.raw("blocks", "[" + progress.blocks + "]");
    if (failed_block >= 0)
        object.number("failed_block", failed_block);
    else
        object.null("failed_block");
    if (progress.problem.empty())
        object.null("problem");
    else
        object.text("problem", progress.problem);
    emit_json(object);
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
    progress.quiet = args.quiet();
    progress.json = args.json();
    int16_t failed_block = 0;
    const int16_t s = zkic_script_run(icdev, path.c_str(), &failed_block, on_report, &progress);
    close_reader(icdev);
    if (!progress.failed && s != 0)  // no report came (cannot happen; said all the same)
        std::fprintf(stderr, "zkic run: the script failed with status %d at block %d\n", s,
                     failed_block);
    if (progress.json)
        emit_result(progress, s);
    else if (s == 0 && !progress.quiet)
        out("the script ran to its end\n");
    return s == 0 ? kExitOk : kExitFailed;
}

const Registrar kRun({.name = "run",
                      .summary = "run a command script against the card (exp_dis)",
                      .usage = kRunUsage,
                      .run = run_script,
                      .reader = true,
                      .max_words = 1,
                      .json = true});

}  // namespace
}  // namespace zkic::cli
