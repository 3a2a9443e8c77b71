// Whole scripts run by exp_dis against the emulated reader: the first input byte picks the card
// in the slot, the rest is the script. Checked: the run ends with 0, 254 or an export's negative
// status, the failed-block index lies within the script's blocks, and the sanitizers see every
// byte the runner reads or writes (in a fuzz build the whole library is instrumented). The
// library's pauses are skipped and a reply wait that would time out ends after 50 ms of real time
// (fuzz/emu_rig.h), so a script of beeps and time-outs stays quick. Output files go to a work
// directory of the target's own (the current directory while it runs), emptied after every input;
// give the corpus directory as an absolute path (scripts/fuzz.sh does), as the target changes
// directory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "emu/cards/registry.h"
#include "fuzz/emu_rig.h"
#include "script/parser.h"
#include "zkic.h"

namespace {

namespace fs = std::filesystem;
using zkic::fuzzing::EmuRig;

const char* const kKinds[] = {"sle4442",   "sle4432",    "sle4428",     "sle4404", "sle4406",
                              "24c16",     "24c64",      "93c46a",      "93c46",   "at45d041",
                              "at88sc102", "at88sc1604", "at88sc1604b", "cpu"};

// The emulated reader, with the target's work directory as the current directory.
EmuRig& rig() {
    static EmuRig* r = [] {
        EmuRig* made = &zkic::fuzzing::emu_rig("fuzz-script");
        fs::current_path(made->work);
        return made;
    }();
    return *r;
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    // Blocks that would change the port's rate or write to the fuzzer's own output are left out.
    size_t from = 0, blocks = 0;
    std::string problem;
    while (const auto block = zkic::script::next_block(text, from)) {
        ++blocks;
        const auto head = zkic::script::parse_head(*block, problem);
        if (head && (head->name.starts_with("set_baud") || (head->has_file && head->file == "*")))
            return 0;
    }
    EmuRig& r = rig();
    r.port->with_reader([&](zkic::emu::Reader& reader) {
        reader.insert_card(zkic::emu::make_card(kKinds[data[0] % std::size(kKinds)]));
    });
    {
        std::ofstream script(r.work / "s.txt", std::ios::binary | std::ios::trunc);
        script.write(text.data(), static_cast<std::streamsize>(text.size()));
        std::ofstream inc(r.work / "a.bin", std::ios::binary | std::ios::trunc);
        for (int i = 0; i < 300; ++i)
            inc.put(static_cast<char>(i));
    }
    int16_t failed = -1;
    const int16_t s = exp_dis(r.icdev, "s.txt", &failed);
    check(s <= 0 || s == zkic::script::kRefused);
    check(failed >= 0 &&
          (s == 0 ? failed == 0 : static_cast<size_t>(failed) < std::max<size_t>(blocks, 1)));
    r.port->clear_log();  // the emulator keeps every frame until told otherwise
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(r.work, ignored))
        fs::remove_all(entry.path(), ignored);
    return 0;
}
