// A batch's data file from outside: the CSV quoting rules, the header and its types, the checks
// of every cell (UTF-8, hexadecimal, numbers), the limits, what a secret column demands of the
// file's permissions, and that no message, label or fingerprint shows a secret cell.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "batch/data_file.h"
#include "batch_data_fixture.h"

namespace {

using zkic::batch::ColumnType;
using zkic::batch::DataFile;
using Rows = std::vector<std::vector<std::string>>;

class BatchDataFileTest : public zkic::testing::BatchFilesTest {
  protected:
    std::optional<DataFile> load(std::string_view text, mode_t mode = 0600) {
        path_ = put("cards.csv", text, mode);
        return DataFile::load(path_, error_);
    }
    static Rows cells_of(const DataFile& data) {
        Rows rows(data.rows());
        for (size_t r = 0; r < data.rows(); ++r)
            for (size_t c = 0; c < data.columns().size(); ++c)
                rows[r].push_back(data.cell(r, c).bytes);
        return rows;
    }
    static std::vector<int32_t> lines_of(const DataFile& data) {
        std::vector<int32_t> lines;
        for (size_t r = 0; r < data.rows(); ++r)
            lines.push_back(data.line_of(r));
        return lines;
    }
    std::string path_;
    std::string error_;
};

TEST_F(BatchDataFileTest, ReadsTheQuotingRulesAndKeepsEachRecordsFirstLine) {
    const struct {
        const char* name;
        std::string text;
        Rows rows;
        std::vector<int32_t> lines;
    } cases[] = {
        {"LF", "a,b\n1,2\n3,4\n", {{"1", "2"}, {"3", "4"}}, {2, 3}},
        {"CRLF, no break at the end", "a,b\r\n1,2\r\n3,4", {{"1", "2"}, {"3", "4"}}, {2, 3}},
        {"commas in quotes", "a,b\n\"x,y\",\",\"\n", {{"x,y", ","}}, {2}},
        {"line breaks in quotes",
         "a,b\n\"l1\nl2\",z\n5,\"\r\n\"\n7,8\n",
         {{"l1\nl2", "z"}, {"5", "\r\n"}, {"7", "8"}},
         {2, 4, 6}},
        {"doubled quotes", "a\n\"say \"\"hi\"\"\"\n\"\"\"\"\n", {{"say \"hi\""}, {"\""}}, {2, 3}},
        {"blanks are part of the field", "a,b\n x , y \n", {{" x ", " y "}}, {2}},
        {"empty fields", "a,b,c\n,,\n\"\",x,\n", {{"", "", ""}, {"", "x", ""}}, {2, 3}},
        {"lines of nothing are passed over", "a\n\n1\n\r\n\n2\n", {{"1"}, {"2"}}, {3, 6}},
        {"a byte-order mark is dropped",
         "\xEF\xBB\xBF"
         "a\n1\n",
         {{"1"}},
         {2}},
        {"UTF-8 of 2, 3 and 4 bytes",
         "a\n\xC3\x84\xE2\x82\xAC\xF0\x9F\x98\x80\n",
         {{"\xC3\x84\xE2\x82\xAC\xF0\x9F\x98\x80"}},
         {2}},
        {"a carriage return at the very end", "a\n1\r", {{"1"}}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = load(c.text);
        ASSERT_TRUE(data) << error_;
        ASSERT_EQ(data->columns().size(), c.rows[0].size());
        EXPECT_EQ(data->columns()[0].name, "a");
        EXPECT_EQ(cells_of(*data), c.rows);
        EXPECT_EQ(lines_of(*data), c.lines);
    }
}

TEST_F(BatchDataFileTest, ReadsTheHeadersNamesTypesAndSecrets) {
    const auto data = load(
        "serial:hex,pin:hex:secret,note:secret,holder:text,n:number,_x9\n"
        "12 ab\t34,00,s,h, 42 ,\n");
    ASSERT_TRUE(data) << error_;
    const struct {
        const char* name;
        ColumnType type;
        bool secret;
    } expected[] = {{"serial", ColumnType::Hex, false}, {"pin", ColumnType::Hex, true},
                    {"note", ColumnType::Text, true},   {"holder", ColumnType::Text, false},
                    {"n", ColumnType::Number, false},   {"_x9", ColumnType::Text, false}};
    ASSERT_EQ(data->columns().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(data->columns()[i].name, expected[i].name);
        EXPECT_EQ(data->columns()[i].type, expected[i].type) << expected[i].name;
        EXPECT_EQ(data->columns()[i].secret, expected[i].secret) << expected[i].name;
        EXPECT_EQ(data->column_named(expected[i].name), i);
    }
    EXPECT_FALSE(data->column_named("Serial"));
    EXPECT_TRUE(data->has_secrets());
    EXPECT_EQ(data->cell(0, 0).bytes, "\x12\xab\x34");
    EXPECT_EQ(data->cell(0, 4).bytes, "42");  // the digits without the blanks around them
    EXPECT_EQ(data->cell(0, 4).number, 42u);
}

TEST_F(BatchDataFileTest, TakesNumbersFromZeroTo2To64Less1AsWritten) {
    const auto data = load("n:number\n0\n007\n18446744073709551615\n");
    ASSERT_TRUE(data) << error_;
    EXPECT_EQ(data->cell(0, 0).number, 0u);
    EXPECT_EQ(data->cell(1, 0).number, 7u);
    EXPECT_EQ(data->cell(1, 0).bytes, "007");
    EXPECT_EQ(data->cell(2, 0).number, 18446744073709551615u);
}

// Each refusal names the line, the row and the column, never the cell: the values in these
// files contain "VALUE" where a message could show one.
TEST_F(BatchDataFileTest, RefusesMalformedFilesNamingLineRowAndColumnOnly) {
    const struct {
        const char* name;
        std::string text;
        std::string message;  // after the path
    } cases[] = {
        {"too few fields", "a,b\n1,2\nVALUE\n", " line 3 (row 2): 1 field, the header has 2"},
        {"too many fields", "a,b\n1,VALUE,3\n", " line 2 (row 1): more fields than the header's 2"},
        {"a record's line, not the fault's", "a,b\n\"x\ny\",1\nVALUE\n",
         " line 4 (row 2): 1 field, the header has 2"},
        {"overlong UTF-8", "a\nVALUE\xC0\xAF\n", " line 2 (row 1), column a: not valid UTF-8"},
        {"overlong 3 bytes", "a\nVALUE\xE0\x80\xAF\n",
         " line 2 (row 1), column a: not valid UTF-8"},
        {"a surrogate", "a\nVALUE\xED\xA0\x80\n", " line 2 (row 1), column a: not valid UTF-8"},
        {"above U+10FFFF", "a\nVALUE\xF4\x90\x80\x80\n",
         " line 2 (row 1), column a: not valid UTF-8"},
        {"cut short", "a\nVALUE\xE2\x82\n", " line 2 (row 1), column a: not valid UTF-8"},
        {"a lone continuation byte", "a\n\x80VALUE\n",
         " line 2 (row 1), column a: not valid UTF-8"},
        {"a bad header byte", "a\xFF\n1\n",
         " line 1 (the header), column 1: no column name (a "
         "letter or '_', then letters, digits or '_', at most "
         "32 characters)"},
        {"not hexadecimal", "k:hex\n12VALUE\n",
         " line 2 (row 1), column k: not hexadecimal digit pairs"},
        {"an odd digit count", "k:hex:secret\n0A1\n",
         " line 2 (row 1), column k: not hexadecimal digit pairs"},
        {"a blank inside a pair", "k:hex\n0 A\n",
         " line 2 (row 1), column k: not hexadecimal digit pairs"},
        {"a 0x prefix", "k:hex\n0x12\n", " line 2 (row 1), column k: not hexadecimal digit pairs"},
        {"a negative number", "n:number\n-1\n", " line 2 (row 1), column n: not a decimal number"},
        {"an empty number", "x,n:number\nVALUE,\n",
         " line 2 (row 1), column n: not a decimal number"},
        {"a number with a point", "n:number\n1.5\n",
         " line 2 (row 1), column n: not a decimal number"},
        {"2^64", "n:number\n18446744073709551616\n",
         " line 2 (row 1), column n: a number above 18446744073709551615"},
        {"a duplicate name", "a,b,a:hex\n1,2,3\n",
         " line 1 (the header), column 3 (a): the name stands in column 1 too"},
        {"a name with a digit first", "a,1b\n1,2\n",
         " line 1 (the header), column 2: no column name (a letter or '_', then letters, digits or "
         "'_', at most 32 characters)"},
        {"a blank before a name", "a, b\n1,2\n",
         " line 1 (the header), column 2: no column name (a letter or '_', then letters, digits or "
         "'_', at most 32 characters)"},
        {"a name of 33 characters", "abcdefghijklmnopqrstuvwxyz0123456\n1\n",
         " line 1 (the header), column 1: no column name (a letter or '_', then letters, digits or "
         "'_', at most 32 characters)"},
        {"an empty name", "a,\n1,2\n",
         " line 1 (the header), column 2: no column name (a letter or '_', then letters, digits or "
         "'_', at most 32 characters)"},
        {"an unknown type", "a:hexa\n1\n",
         " line 1 (the header), column 1 (a): an unknown type (the types are hex, text and "
         "number)"},
        {"secret before the type", "a:secret:hex\n1\n",
         " line 1 (the header), column 1 (a): not NAME, NAME:TYPE, NAME:secret or "
         "NAME:TYPE:secret"},
        {"a part after secret", "a:hex:secret:x\n1\n",
         " line 1 (the header), column 1 (a): not NAME, NAME:TYPE, NAME:secret or "
         "NAME:TYPE:secret"},
        {"a quote inside a field", "a\nVAL\"UE\n",
         " line 2 (row 1): not valid CSV: a quote inside a field that does not start with one, or "
         "something other than a comma or a line end after a closing quote"},
        {"text after a closing quote", "a,b\n\"VALUE\"x,1\n",
         " line 2 (row 1): not valid CSV: a quote inside a field that does not start with one, or "
         "something other than a comma or a line end after a closing quote"},
        {"a blank before a quote", "a,b\n1, \"VALUE\"\n",
         " line 2 (row 1): not valid CSV: a quote inside a field that does not start with one, or "
         "something other than a comma or a line end after a closing quote"},
        {"a quote never closed", "a\n1\n\"VALUE\n\n",
         " line 3 (row 2): a quoted field is never closed"},
        {"a carriage return alone", "a\nVALUE\r2\n",
         " line 2: a carriage return outside quotes is not followed by a line feed (a "
         "record ends with CRLF or LF)"},
        {"a carriage return alone on an empty line", "a\n1\n\r\r\n",
         " line 3: a carriage return outside quotes is not followed by a line feed (a "
         "record ends with CRLF or LF)"},
        {"an empty file", "", ": no header row (the file is empty)"},
        {"only a byte-order mark", "\xEF\xBB\xBF", ": no header row (the file is empty)"},
        {"a header alone", "a,b\r\n", ": no row after the header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(load(c.text));
        EXPECT_EQ(error_, path_ + c.message);
        EXPECT_EQ(error_.find("VALUE"), std::string::npos);
        EXPECT_EQ(error_.find('\n'), std::string::npos);
    }
}

TEST_F(BatchDataFileTest, RefusesASecretColumnOthersOrItsGroupMayRead) {
    const struct {
        mode_t mode;
        const char* header;
        const char* who;  // nullptr: loads
    } cases[] = {
        {0600, "serial,pin:hex:secret", nullptr},
        {0400, "serial,pin:hex:secret", nullptr},
        {0700, "serial,pin:secret", nullptr},
        {0644, "serial,pin:hex", nullptr},  // no secret column
        {0644, "serial,pin:hex:secret", "its group and others"},
        {0640, "serial,pin:hex:secret,key:hex:secret", "its group"},
        {0604, "serial,pin:secret", "others"},
        {0660, "serial,pin:secret", "its group"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.header) + " mode " + std::to_string(c.mode));
        const auto data = load(std::string(c.header) + "\n1,1234\n", c.mode);
        if (!c.who) {
            EXPECT_TRUE(data) << error_;
            continue;
        }
        EXPECT_FALSE(data);
        EXPECT_EQ(error_, path_ + " holds the secret column pin and " + c.who +
                              " may read it: run chmod 600 " + path_);
    }
    // A path that is not one word of a command line is quoted in the command.
    const std::string odd = put("my cards.csv", "pin:secret\n1\n", 0644);
    EXPECT_FALSE(DataFile::load(odd, error_));
    EXPECT_EQ(error_, odd +
                          " holds the secret column pin and its group and others may read it: "
                          "run chmod 600 '" +
                          odd + "'");
}

TEST_F(BatchDataFileTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
    const std::string fifo = (dir() / "fifo.csv").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(DataFile::load(fifo, error_));  // does not wait for a writer
    EXPECT_EQ(error_, fifo + ": not a regular file");

    EXPECT_FALSE(DataFile::load(dir().string(), error_));
    EXPECT_EQ(error_, dir().string() + ": not a regular file");

    const std::string missing = (dir() / "missing.csv").string();
    EXPECT_FALSE(DataFile::load(missing, error_));
    EXPECT_EQ(error_, missing + ": cannot open: No such file or directory");

    const std::string target = put("real.csv", "pin:secret\n1\n");
    const std::string link = (dir() / "link.csv").string();
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const auto data = DataFile::load(link, error_);
    ASSERT_TRUE(data) << error_;  // the permissions looked at are the file's, not the link's
    EXPECT_EQ(data->path(), link);
}

TEST_F(BatchDataFileTest, HoldsToItsLimits) {
    std::string header;
    for (int i = 0; i < 64; ++i)
        header += (i ? ",c" : "c") + std::to_string(i);
    std::string row(63, ',');
    EXPECT_TRUE(load(header + "\n" + row + "\n")) << error_;
    EXPECT_FALSE(load(header + ",c64\n" + row + ",\n"));
    EXPECT_EQ(error_, path_ + " line 1 (the header): more than 64 columns");

    const std::string cell(4096, 'x');
    for (const std::string& written : {cell, "\"" + cell + "\""}) {
        const auto data = load("a,b\n" + written + ",1\n");
        ASSERT_TRUE(data) << error_;
        EXPECT_EQ(data->cell(0, 0).bytes, cell);
    }
    const char* const too_long = " line 2 (row 1), column a: longer than 4096 bytes";
    for (const std::string& written : {cell + "x", "\"" + cell + "x\"", std::string(1 << 20, 'x'),
                                       "\"" + std::string(1 << 20, '\n')}) {
        EXPECT_FALSE(load("a,b\n" + written + ",1\n"));
        EXPECT_EQ(error_, path_ + too_long);
    }
    // Doubled quotes count once.
    EXPECT_TRUE(load("a\n\"" + std::string(4094, 'x') + "\"\"\"\"\"\n")) << error_;

    std::string rows = "n:number\n";
    for (int i = 0; i < 1'000'000; ++i)
        rows += "1\n";
    const auto million = load(rows);
    ASSERT_TRUE(million) << error_;
    EXPECT_EQ(million->rows(), 1'000'000u);
    EXPECT_EQ(million->line_of(999'999), 1'000'001);
    EXPECT_FALSE(load(rows + "1\n"));
    EXPECT_EQ(error_, path_ + " line 1000002 (row 1000001): more than 1000000 rows");

    // Cells in all: 64 empty ones a row, 125,001 rows.
    std::string wide = header + "\n";
    for (int i = 0; i < 125'001; ++i)
        wide += row + "\n";
    EXPECT_FALSE(load(wide));
    EXPECT_EQ(error_,
              path_ + " line 125002 (row 125001): more than 8000000 cells (rows times columns)");

    // 64 MiB and one byte, refused by its size before it is read.
    path_ = put("big.csv", "");
    ASSERT_EQ(::truncate(path_.c_str(), (off_t{64} << 20) + 1), 0);
    EXPECT_FALSE(DataFile::load(path_, error_));
    EXPECT_EQ(error_, path_ + ": longer than 67108864 bytes");
}

TEST_F(BatchDataFileTest, LabelsARowByItsFirstColumnThatIsNoSecret) {
    const struct {
        const char* name;
        std::string text;
        std::string label;
    } cases[] = {
        {"a text column", "holder,pin:secret\nAnn Lee,1234\n", "Ann Lee"},
        {"a secret first column is passed over", "pin:hex:secret,serial:hex\n1234,0a1b\n", "0A1B"},
        {"hex as 40 digits at most", "serial:hex\n" + std::string(60, 'a') + "\n",
         std::string(40, 'A')},
        {"not printable ASCII", "holder\n\xC3\x84x\ty\x7F\n", "??x?y?"},
        {"40 characters at most", "holder\n" + std::string(50, 'h') + "\n", std::string(40, 'h')},
        {"a number as written", "n:number,pin:secret\n007,1\n", "007"},
        {"every column secret", "pin:secret,key:hex:secret\n1234,00\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = load(c.text);
        ASSERT_TRUE(data) << error_;
        EXPECT_EQ(data->label(0), c.label);
    }
}

TEST_F(BatchDataFileTest, FingerprintsTheHeaderAndEveryCellButTheSecretOnes) {
    const auto fingerprint = [&](const std::string& text) {
        const auto data = load(text);
        EXPECT_TRUE(data) << error_;
        return data ? data->fingerprint() : std::string();
    };
    const std::string base = fingerprint("serial:hex,pin:hex:secret,n:number\n0a1b,1234,5\n");
    EXPECT_EQ(base.size(), 16u);
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The same data written otherwise, or other secrets: the same fingerprint.
    EXPECT_EQ(fingerprint("serial:hex,pin:hex:secret,n:number\r\n\"0A 1B\",99999999,5"), base);
    // Anything else that is not secret changes it.
    for (const char* other : {
             "serial:hex,pin:hex:secret,n:number\n0a1c,1234,5\n",
             "serial:hex,pin:hex:secret,n:number\n0a1b,1234,05\n",
             "serial:hex,pin:hex,n:number\n0a1b,1234,5\n",
             "serial:text,pin:hex:secret,n:number\n0a1b,1234,5\n",
             "serial:hex,pin:hex:secret,m:number\n0a1b,1234,5\n",
             "serial:hex,pin:hex:secret,n:number\n0a1b,1234,5\n0a1b,1234,5\n",
         })
        EXPECT_NE(fingerprint(other), base) << other;
    // Cells are told apart where they end, and the rows of only secret columns by their count.
    EXPECT_NE(fingerprint("a,b\nxy,z\n"), fingerprint("a,b\nx,yz\n"));
    EXPECT_NE(fingerprint("pin:secret\n1\n"), fingerprint("pin:secret\n1\n1\n"));
}

TEST_F(BatchDataFileTest, KeepsItsCellsWhenMoved) {
    auto data = load("pin:hex:secret,serial:hex\n1234,0a1b\n");
    ASSERT_TRUE(data) << error_;
    DataFile moved = std::move(*data);
    EXPECT_EQ(moved.cell(0, 0).bytes, "\x12\x34");
    EXPECT_EQ(moved.label(0), "0A1B");
    auto other = load("a\n1\n");
    ASSERT_TRUE(other) << error_;
    moved = std::move(*other);
    EXPECT_EQ(moved.columns().size(), 1u);
    EXPECT_EQ(moved.cell(0, 0).bytes, "1");
}

}  // namespace
