// zkic run SCRIPT: runs a command script against the reader through the library's script runner,
// showing each block's command and result as it runs. The script is checked whole before the
// reader is opened, so a malformed one never touches the card; a block that would present a
// card code on its last attempt is refused without --force.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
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

// The runner's own status for a script or block it would not run. on_report takes it as a refusal
// only when a reason comes with it, while emit_result goes by the number alone.
constexpr int16_t kRunnerRefused = 254;

constexpr char kRunUsage[] =
    "usage: zkic run [--force] [--quiet] [--json] [--port N | --device PATH] [--baud B] SCRIPT\n"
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
    "The whole script is checked before the reader is opened, and refused (nothing run) when a\n"
    "command has no { } of its own ({} when it has no data), when text other than blanks and\n"
    "# comment lines stands after the last block or between a head and its '{', when it has no\n"
    "block, a head or data part cannot be parsed, or a name runs no command.\n"
    "\n"
    "A wrong card code costs one attempt, and a wrong code on the last one locks the card for\n"
    "good: before a block that presents a code (csc_4442, csc_4428, csc_4404, cesc_4404,\n"
    "csc_4406, csc_102, cesc_102, csc_ and cesc_1604, csc_ and cesc_1604b) the attempts left are\n"
    "read with the card's counter, and with 1 left the block is refused (exit status 2; the\n"
    "blocks before it have run) unless --force is given. After a wrong code the attempts left\n"
    "are shown.\n"
    "\n"
    "Each block is shown as it has run: its index, line, head as written, data length (never\n"
    "the data: they may be a code) and result. On a failure the script's name, the block's\n"
    "line, index and head and the status are shown in words on standard error. --quiet shows\n"
    "only the failure.\n"
    "\n"
    "  --force             present a code on its last attempt\n"
    "\n"
    "--json prints one object at the end instead of the lines: command, status, blocks (each\n"
    "index, line, head, command, p1, p2, p3, file, mode, data_length, attempts_left, status),\n"
    "failed_block (the index of the block that failed or was refused; null when none did), line\n"
    "(of the fault; null when none) and problem (why the runner or the tool refused, null\n"
    "otherwise); a failure adds status_name, error and hint. A script that writes to standard\n"
    "output (\"*\") mixes its bytes into it.\n"
    "\n"
    "Exit status 0 when every block succeeded; 1 when a block failed or the runner refused it\n"
    "(254: data too short, an include that cannot be read, an output file that cannot be\n"
    "written); 2 when nothing was run for what SCRIPT holds (missing, not a regular file,\n"
    "refused by the check), or a block was refused on its code's last attempt.\n"
    "\n"
    "Examples:\n"
    "  zkic run examples/scripts/personalise_sle4442.txt\n"
    "  zkic run --port 3 dump_24c16.txt\n";

struct Progress {
    std::string script;  // its name as given, for messages
    bool quiet = false;
    bool json = false;
    bool force = false;
    bool checking = false;          // the check before the reader is opened: nothing runs
    std::string blocks;             // the JSON array's items so far
    std::string problem;            // why the runner or the tool refused, when it did
    std::string error;              // the failure in words, for the JSON object
    std::string status_name, hint;  // for the JSON object, when the tool refused a block
    bool failed = false;
    bool refused = false;       // nothing ran, or a code block was refused: exit status 2
    int32_t failed_index = -1;  // the block that failed (-1: none, or the script as a whole)
    int32_t failed_line = 0;    // the line of the fault (0: none)
};

// Script text as it may be shown: printable characters only ('?' for others). Heads are short:
// the runner bounds each of their parts.
std::string shown(const char* text) {
    std::string out;
    for (const char* c = text; *c; ++c)
        out.push_back(std::isprint(static_cast<unsigned char>(*c)) ? *c : '?');
    return out;
}

// "s.txt, line 3, block 1 csc_4442(0, 3)": where a block stands.
std::string where(const Progress& progress, const zkic_script_block& b) {
    std::string text = printable(progress.script);
    if (b.line > 0) text += ", line " + std::to_string(b.line);
    if (b.index >= 0) text += ", block " + std::to_string(b.index);
    if (*b.head) text += std::string(" ") + shown(b.head);
    return text;
}

std::string describe(const zkic_script_block& b) {
    std::string text = "block " + std::to_string(b.index) + " (line " + std::to_string(b.line) +
                       "): " + shown(b.head);
    if (b.data_len >= 0) text += " with " + count_of(b.data_len, "data byte", "data bytes");
    return text;
}

std::string json_number_or_null(int32_t value, bool present) {
    return present ? std::to_string(value) : "null";
}

void add_json_block(Progress& progress, const zkic_script_block& b) {
    std::string one =
        "{\"index\": " + std::to_string(b.index) + ", \"line\": " + std::to_string(b.line) +
        ", \"head\": " + json_string(b.head) + ", \"command\": " + json_string(b.command) +
        ", \"p1\": " + std::to_string(b.p1) + ", \"p2\": " + std::to_string(b.p2) +
        ", \"p3\": " + std::to_string(b.p3) +
        ", \"file\": " + (*b.file ? json_string(b.file) : "null") +
        ", \"mode\": " + (*b.file ? json_string(b.mode) : "null") +
        ", \"data_length\": " + json_number_or_null(b.data_len, b.data_len >= 0) +
        ", \"attempts_left\": " + json_number_or_null(b.attempts_left, b.attempts_left >= 0) +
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

// Prints the failure on standard error and keeps it for the JSON object.
void tell(Progress& progress, const zkic_script_block& b, const std::string& message) {
    progress.failed = true;
    progress.failed_index = b.index;
    progress.failed_line = b.line;
    progress.error = message;
    if (b.problem) progress.problem = b.problem;
    std::fprintf(stderr, "zkic run: %s\n", message.c_str());
}

// After a block that presented a code and failed: the attempts its counter shows now.
void tell_attempts(const zkic_script_block& b) {
    if (b.attempts_left < 0 || b.status == 0) return;
    if (b.attempts_left == 0)
        std::fprintf(stderr, "zkic run: no attempts left: the card refuses this code for good\n");
    else if (b.attempts_left == 1)
        std::fprintf(stderr,
                     "zkic run: warning: 1 attempt left: a wrong code now locks the card for good "
                     "(the next one needs --force)\n");
    else
        std::fprintf(stderr, "zkic run: %d attempts left\n", b.attempts_left);
}

void on_report(const zkic_script_block* b, void* user) {
    auto& progress = *static_cast<Progress*>(user);
    if (progress.checking) {  // only a fault is reported: nothing has run
        progress.refused = true;
        tell(progress, *b,
             where(progress, *b) +
                 (b->index < 0 ? ": the script cannot be run: " : " cannot be run: ") +
                 (b->problem ? b->problem : "it cannot be parsed") + "; nothing was run");
        return;
    }
    if (b->index < 0) {  // the script as a whole, refused when it was run (it changed since)
        tell(progress, *b,
             printable(progress.script) + ": the script cannot be run (254): " +
                 (b->problem ? b->problem : "it cannot be parsed"));
        return;
    }
    if (progress.json) {
        if (*b->command) add_json_block(progress, *b);
    } else if (!progress.quiet && *b->command) {
        out("%s: %s\n", describe(*b).c_str(), b->status == 0 ? "ok" : "failed");
    }
    std::fflush(stdout);  // in order with what a block writes to standard output itself
    if (b->status == 0) return;

    if (!*b->command) {
        tell(progress, *b,
             where(progress, *b) +
                 " cannot be run: " + (b->problem ? b->problem : "it cannot be parsed") + " (254)");
    } else if (b->status == kRunnerRefused && b->problem) {
        tell(progress, *b,
             where(progress, *b) + " failed: the script runner refused it (254): " + b->problem);
    } else {
        const std::string hint = block_hint(b->status);
        tell(progress, *b,
             where(progress, *b) + " failed: " + status_text(b->status) +
                 (hint.empty() ? "" : " \xE2\x80\x94 ") + hint);
    }
    tell_attempts(*b);
}

// Before each block: a block that presents a card code on its last attempt runs only with
// --force.
int16_t on_check(const zkic_script_block* b, void* user) {
    auto& progress = *static_cast<Progress*>(user);
    if (b->attempts_left != 1) return 0;
    if (progress.force) {
        if (!progress.quiet)
            std::fprintf(stderr, "zkic run: warning: %s presents the code on its last attempt\n",
                         where(progress, *b).c_str());
        return 0;
    }
    progress.refused = true;
    const std::string before = b->index == 0
                                   ? ""
                                   : " (" + count_of(b->index, "block", "blocks") + " before it " +
                                         (b->index == 1 ? "has" : "have") + " run)";
    tell(progress, *b,
         where(progress, *b) +
             " not run: the code it presents has 1 attempt left, and a wrong code now locks the "
             "card for good. Check the code; last attempt: add --force to present it" +
             before);
    progress.problem = "the code has 1 attempt left; last attempt: add --force";
    progress.status_name = "refused: the code's last attempt";
    progress.hint = "check the code, then run again with --force";
    return 1;
}

void emit_result(const Progress& progress, int16_t status) {
    JsonObject object("run", status);
    if (status != 0) {
        const bool refused = status == kRunnerRefused;
        const std::string name =
            refused ? "refused by the script runner" : std::string(status_label(status));
        object.text("status_name", progress.status_name.empty() ? name : progress.status_name)
            .text("error", progress.error)
            .hint(!progress.hint.empty() ? progress.hint
                  : refused              ? "see docs/scripts.md"
                                         : block_hint(status));
    }
    object.raw("blocks", "[" + progress.blocks + "]");
    if (progress.failed_index >= 0)
        object.number("failed_block", progress.failed_index);
    else
        object.null("failed_block");
    if (progress.failed_line > 0)
        object.number("line", progress.failed_line);
    else
        object.null("line");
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

    Progress progress;
    progress.script = path;
    progress.quiet = args.quiet();
    progress.json = args.json();
    progress.force = args.has("force");
    int16_t failed_block = 0;

    // The whole script, checked before the reader is opened: a malformed one touches nothing.
    progress.checking = true;
    const int16_t checked = zkic_script_run_checked(0, path.c_str(), ZKIC_SCRIPT_CHECK_ONLY,
                                                    &failed_block, on_report, nullptr, &progress);
    if (checked != 0) {
        if (progress.json) emit_result(progress, checked);
        return kExitUsage;
    }
    progress.checking = false;

    const int32_t icdev = open_reader(args);
    if (icdev <= 0) return kExitFailed;
    const int16_t s = zkic_script_run_checked(icdev, path.c_str(),
                                              ZKIC_SCRIPT_STRICT | ZKIC_SCRIPT_COUNT_ATTEMPTS,
                                              &failed_block, on_report, on_check, &progress);
    close_reader(icdev);
    if (!progress.failed && s != 0)  // no report came (cannot happen; said all the same)
        std::fprintf(stderr, "zkic run: the script failed with status %d at block %d\n", s,
                     failed_block);
    if (progress.json)
        emit_result(progress, s);
    else if (s == 0 && !progress.quiet)
        out("the script ran to its end\n");
    if (progress.refused) return kExitUsage;
    return s == 0 ? kExitOk : kExitFailed;
}

const Registrar kRun({.name = "run",
                      .summary = "run a command script against the card (exp_dis)",
                      .usage = kRunUsage,
                      .run = run_script,
                      .flags = {"force"},
                      .reader = true,
                      .max_words = 1,
                      .json = true});

}  // namespace
}  // namespace zkic::cli
