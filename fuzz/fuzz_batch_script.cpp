// A batch's job script comes from outside: JobScript::load on any bytes against a small fixed data
// file (every column type, a secret one, an empty cell) must end, stay within its bounds and
// judge consistently. Checked on a load: the placeholders stand in order, apart, within the text
// as "$[...]", with their lines and blocks; each row filled in keeps every other byte of the
// text, every line break and every brace (so the runner's blocks and lines stay those of the
// script) and gives exactly " 0xNN" items and a blank in each placeholder's place; a block
// carries a secret exactly when a placeholder of a secret column stands in it. On a refusal: one
// line of words that names the script or the data file, and no value of the secret column.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "batch/data_file.h"
#include "batch/job_script.h"
#include "fuzz/batch_files.h"

namespace {

namespace batch = zkic::batch;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr std::string_view kData =
    "serial:hex,pin:hex:secret,holder:text,n:number\n"
    "0A1B,5EC7E7,Ann,300\n"
    "FF,,,18446744073709551615\n";

size_t count(std::string_view text, char c) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

bool is_item_run(std::string_view filled, size_t at, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i, at += 5) {
        if (filled.substr(at, 3) != " 0x") return false;
        for (size_t k = 3; k < 5; ++k) {
            const char d = filled[at + k];
            if (!((d >= '0' && d <= '9') || (d >= 'A' && d <= 'F'))) return false;
        }
    }
    return filled[at] == ' ';
}

void check_filled(const batch::JobScript& job, const batch::DataFile& data, size_t row) {
    const std::string& text = job.text();
    std::string filled;
    job.fill(data, row, filled);
    check(count(filled, '\n') == count(text, '\n'));
    check(count(filled, '{') == count(text, '{') && count(filled, '}') == count(text, '}'));
    // Walk text and filled side by side: everything but the placeholders stands as it was.
    size_t in_text = 0, in_filled = 0;
    for (const batch::Placeholder& p : job.placeholders()) {
        const size_t same = p.offset - in_text;
        check(filled.compare(in_filled, same, text, in_text, same) == 0);
        in_filled += same;
        const batch::Cell& cell = data.cell(row, p.column);
        const size_t bytes = p.form == batch::Form::BigEndian || p.form == batch::Form::LittleEndian
                                 ? static_cast<size_t>(p.width)
                                 : cell.bytes.size();
        check(in_filled + 5 * bytes + 1 <= filled.size());
        check(is_item_run(filled, in_filled, bytes));
        in_filled += 5 * bytes + 1;
        in_text = p.offset + p.length;
    }
    check(filled.compare(in_filled, std::string::npos, text, in_text, std::string::npos) == 0);
    batch::wipe(filled);
    check(filled.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static zkic::fuzzing::BatchFiles files;
    static const batch::DataFile cards = [] {
        std::string error;
        auto loaded = batch::DataFile::load(files.put("cards.csv", kData), error);
        check(loaded.has_value());
        return std::move(*loaded);
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string path = files.put("job.txt", text);
    std::string error;
    const auto job = batch::JobScript::load(path, cards, error);
    if (!job) {
        check(error.rfind(path, 0) == 0 || error.rfind(cards.path(), 0) == 0);
        check(error.find('\n') == std::string::npos);
        // The secret cell, as written or as items, only where the script itself holds it.
        for (const char* secret : {"5EC7E7", "0x5E 0xC7 0xE7"})
            check(error.find(secret) == std::string::npos ||
                  text.find(secret) != std::string::npos);
        return 0;
    }
    check(error.empty() && job->text() == text);
    const auto& placeholders = job->placeholders();
    check(placeholders.size() <= batch::kMaxPlaceholders);
    size_t end = 0;
    int32_t block = 0;
    for (const batch::Placeholder& p : placeholders) {
        check(p.offset >= end && p.length >= 4 && p.offset + p.length <= text.size());
        check(text.compare(p.offset, 2, "$[") == 0 && text[p.offset + p.length - 1] == ']');
        check(p.line ==
              static_cast<int32_t>(1 + count(std::string_view(text).substr(0, p.offset), '\n')));
        check(p.block >= block && p.column < cards.columns().size());
        end = p.offset + p.length;
        block = p.block;
    }
    for (int32_t b = 0; b <= block + 1; ++b) {
        const bool secret =
            std::any_of(placeholders.begin(), placeholders.end(), [&](const batch::Placeholder& p) {
                return p.block == b && cards.columns()[p.column].secret;
            });
        check(job->block_has_secret(cards, b) == secret);
    }
    for (size_t row = 0; row < cards.rows(); ++row)
        check_filled(*job, cards, row);
    check(job->fingerprint() == batch::fingerprint_of(text));
    return 0;
}
