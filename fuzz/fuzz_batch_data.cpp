// A batch's data file comes from outside: DataFile::load on any bytes (written to a file of mode
// 0600, so secret columns load) must end, stay within its limits and judge consistently. Checked
// on a load: the header's names are column names and stand once, the cells keep their types'
// rules and limits, the rows' lines grow, labels are short and printable, the fingerprint is 16
// digits; on a refusal: one line of words that names the file.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "batch/data_file.h"
#include "fuzz/batch_files.h"

namespace {

namespace batch = zkic::batch;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void check_loaded(const batch::DataFile& data) {
    const auto& columns = data.columns();
    check(!columns.empty() && columns.size() <= batch::kMaxColumns);
    std::set<std::string> names;
    for (size_t c = 0; c < columns.size(); ++c) {
        check(batch::is_column_name(columns[c].name));
        check(names.insert(columns[c].name).second);
        check(data.column_named(columns[c].name) == c);
    }
    check(data.rows() >= 1 && data.rows() <= batch::kMaxRows);
    check(data.rows() * columns.size() <= batch::kMaxCells);
    int32_t last_line = 1;
    for (size_t r = 0; r < data.rows(); ++r) {
        check(data.line_of(r) > last_line);
        last_line = data.line_of(r);
        for (size_t c = 0; c < columns.size(); ++c) {
            const batch::Cell& cell = data.cell(r, c);
            check(cell.bytes.size() <= batch::kMaxCellBytes);
            if (columns[c].type == batch::ColumnType::Number) {
                check(!cell.bytes.empty() && cell.bytes.size() <= batch::kMaxCellBytes);
                uint64_t value = 0;
                for (char d : cell.bytes) {
                    check(d >= '0' && d <= '9');
                    value = value * 10 + static_cast<uint64_t>(d - '0');  // wraps past 2^64
                }
                check(value == cell.number);
            } else {
                check(cell.number == 0);
            }
        }
        const std::string label = data.label(r);
        check(label.size() <= 40);
        for (char c : label)
            check(c >= 0x20 && c < 0x7F);
    }
    const std::string fingerprint = data.fingerprint();
    check(fingerprint.size() == 16 &&
          fingerprint.find_first_not_of("0123456789abcdef") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static zkic::fuzzing::BatchFiles files;
    const std::string path =
        files.put("cards.csv", std::string_view(reinterpret_cast<const char*>(data), size));
    std::string error;
    const auto loaded = batch::DataFile::load(path, error);
    if (loaded) {
        check(error.empty());
        check_loaded(*loaded);
    } else {
        check(error.rfind(path, 0) == 0 && error.size() > path.size());
        check(error.find('\n') == std::string::npos && error.find('\r') == std::string::npos);
    }
    return 0;
}
