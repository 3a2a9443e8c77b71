// A batch's job script: where placeholders may stand (the runner's blocks and quotes), their
// forms and what each becomes when a row is filled in, the checks against the data file, the
// runner's strict check with row 1 filled in, and the limits.
#include <gtest/gtest.h>

#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#include "batch/data_file.h"
#include "batch/job_script.h"
#include "batch_data_fixture.h"

namespace {

using zkic::batch::DataFile;
using zkic::batch::Form;
using zkic::batch::JobScript;

// What a placeholder becomes: " 0xNN" for each byte written as "0A 1B", then a blank.
std::string items(const std::string& hex) {
    std::istringstream bytes(hex);
    std::string out, byte;
    while (bytes >> byte)
        out += " 0x" + byte;
    return out + " ";
}

class BatchJobScriptTest : public zkic::testing::BatchFilesTest {
  protected:
    void SetUp() override {
        BatchFilesTest::SetUp();
        data_path_ = put("cards.csv",
                         "serial:hex,pin:hex:secret,holder:text,balance:number\n"
                         "0A1B,123456,Ann,300\n"
                         "\n"
                         "FFEE,ABCDEF,,70000\n");
        std::string error;
        auto data = DataFile::load(data_path_, error);
        ASSERT_TRUE(data) << error;
        data_.emplace(std::move(*data));
    }
    std::optional<JobScript> load(std::string_view text) {
        path_ = put("job.txt", text);
        return JobScript::load(path_, *data_, error_);
    }
    std::string fill(const JobScript& job, size_t row) {
        std::string out;
        job.fill(*data_, row, out);
        return out;
    }
    std::string data_path_, path_, error_;
    std::optional<DataFile> data_;
};

TEST_F(BatchJobScriptTest, FillsEveryFormOnItsOwnLine) {
    const std::string text =
        "# serial, holder, balance\n"
        "swr_4442(0, 32, 0) { $[serial] $[holder]\n"
        "  $[balance:be4] $[balance:le3] $[balance:dec] }\n"
        "csc_4442(0, 3) {$[pin]}\n"
        "swr_4442(0, 64, 0) { $[serial]12 (0x00)*2 }\n"
        "srd_4442(0, 0, 0, \"dump.bin/wb\") {}\n";
    const auto job = load(text);
    ASSERT_TRUE(job) << error_;
    const struct {
        size_t column;
        Form form;
        int width;
        int32_t line, block;
    } expected[] = {
        {0, Form::Bytes, 0, 2, 0},     {2, Form::Bytes, 0, 2, 0},
        {3, Form::BigEndian, 4, 3, 0}, {3, Form::LittleEndian, 3, 3, 0},
        {3, Form::Decimal, 0, 3, 0},   {1, Form::Bytes, 0, 4, 1},
        {0, Form::Bytes, 0, 5, 2},
    };
    ASSERT_EQ(job->placeholders().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const auto& p = job->placeholders()[i];
        EXPECT_EQ(p.column, expected[i].column);
        EXPECT_EQ(p.form, expected[i].form);
        EXPECT_EQ(p.width, expected[i].width);
        EXPECT_EQ(p.line, expected[i].line);
        EXPECT_EQ(p.block, expected[i].block);
        EXPECT_EQ(text.substr(p.offset, 2), "$[");
        EXPECT_EQ(text[p.offset + p.length - 1], ']');
    }
    EXPECT_EQ(job->text(), text);

    EXPECT_EQ(fill(*job, 0),
              "# serial, holder, balance\n"
              "swr_4442(0, 32, 0) { " +
                  items("0A 1B") + " " + items("41 6E 6E") + "\n  " + items("00 00 01 2C") + " " +
                  items("2C 01 00") + " " + items("33 30 30") +
                  " }\n"
                  "csc_4442(0, 3) {" +
                  items("12 34 56") +
                  "}\n"
                  "swr_4442(0, 64, 0) { " +
                  items("0A 1B") +
                  "12 (0x00)*2 }\n"
                  "srd_4442(0, 0, 0, \"dump.bin/wb\") {}\n");
    // An empty text cell leaves only the blank; 70000 is 0x011170.
    EXPECT_EQ(fill(*job, 1),
              "# serial, holder, balance\n"
              "swr_4442(0, 32, 0) { " +
                  items("FF EE") + "  " + "\n  " + items("00 01 11 70") + " " + items("70 11 01") +
                  " " + items("37 30 30 30 30") +
                  " }\n"
                  "csc_4442(0, 3) {" +
                  items("AB CD EF") +
                  "}\n"
                  "swr_4442(0, 64, 0) { " +
                  items("FF EE") +
                  "12 (0x00)*2 }\n"
                  "srd_4442(0, 0, 0, \"dump.bin/wb\") {}\n");

    // What `out` held before is replaced, whatever its size.
    std::string out(100000, 'x');
    job->fill(*data_, 0, out);
    EXPECT_EQ(out, fill(*job, 0));
}

TEST_F(BatchJobScriptTest, LeavesPlaceholdersInQuotesAsText) {
    const std::string text =
        "swr_4442(0, 32, 0) { \"$[serial]\" '$[pin] \"' $[serial] \"'$[pin]\" }\n"
        "swr_4442(0, 64, 0) { '$[pin]' }\n";
    const auto job = load(text);
    ASSERT_TRUE(job) << error_;
    ASSERT_EQ(job->placeholders().size(), 1u);
    EXPECT_EQ(fill(*job, 0), "swr_4442(0, 32, 0) { \"$[serial]\" '$[pin] \"' " + items("0A 1B") +
                                 " \"'$[pin]\" }\n"
                                 "swr_4442(0, 64, 0) { '$[pin]' }\n");
    EXPECT_FALSE(job->block_has_secret(*data_, 0));
    EXPECT_FALSE(job->block_has_secret(*data_, 1));
}

TEST_F(BatchJobScriptTest, RefusesPlaceholdersOutsideADataPart) {
    const std::string outside =
        ": a placeholder outside a block's data part (in a head, a comment "
        "or between blocks): only data parts take values";
    const std::string runs_into =
        ": the block's head does not end before its '{' (a name, '(', "
        "the arguments and ')' come first): the runner would read the "
        "values of its data part as part of its head";
    const struct {
        const char* name;
        const char* text;
        std::string message;  // after the path
    } cases[] = {
        {"in a head", "swr_4442(0, $[balance:dec], 0) { 1 }\n", " line 1" + outside},
        {"in a head's file name", "swr_4442(0, 32, 0) { 1 }\nsrd_4442(0, 0, 0, \"$[serial]\") {}\n",
         " line 2" + outside},
        {"in a comment", "# writes $[pin]\nswr_4442(0, 32, 0) { 1 }\n", " line 1" + outside},
        {"after the last block", "swr_4442(0, 32, 0) { 1 }\n\n$[serial]\n", " line 3" + outside},
        {"after a quote that a '}' ended", "swr_4442(0, 32, 0) { 'a }\n$[serial]\n",
         " line 2" + outside},
        {"in an include's file name", "swr_4442(0, 32, 0) {\n <cards/$[serial].bin> }\n",
         " line 2: a placeholder in an include's file name"},
        // The runner reads a head on past a '{' until it ends: its values would be the head's.
        {"a head without its ')'", "csc_4442(0, 3) { 1 2 3 }\nswr_4442(0, 0,\n { $[pin] ) }\n",
         " line 3" + runs_into},
        {"a head without its '('", "swr_4442 { $[pin] (1)*1 (0, 32, 0) }\n", " line 1" + runs_into},
        {"a head in a comment", "# swr_4442(0, 32, 0) {\n $[pin] }\n", " line 1" + runs_into},
        {"an output file never closed", "srd_4442(0, 0, 0, \"a.bin { $[pin] \" ) }\n",
         " line 1" + runs_into},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(load(c.text));
        EXPECT_EQ(error_, path_ + c.message);
        EXPECT_EQ(error_.find("0x12"), std::string::npos);  // the secret pin's first byte
    }
}

TEST_F(BatchJobScriptTest, RefusesMalformedPlaceholdersWithTheirLine) {
    const std::string forms =
        " is no placeholder: $[NAME], $[NAME:be1] to $[NAME:be8], "
        "$[NAME:le1] to $[NAME:le8] or $[NAME:dec]";
    const std::string unclosed = ": a '$[' without its ']' on the same line";
    const struct {
        const char* written;
        std::string message;  // after "line 3"
    } cases[] = {
        {"$[pin", unclosed},
        {"$[pin\n]", unclosed},
        {"$[pin } ]", unclosed},
        {"$[]", ": $[]" + forms},
        {"$[ pin]", ": $[ pin]" + forms},
        {"$[1x]", ": $[1x]" + forms},
        {"$[balance:be9]", ": $[balance:be9]" + forms},
        {"$[balance:be0]", ": $[balance:be0]" + forms},
        {"$[balance:BE2]", ": $[balance:BE2]" + forms},
        {"$[balance:be2:x]", ": $[balance:be2:x]" + forms},
        {"$[balance:dec1]", ": $[balance:dec1]" + forms},
        {"$[balance:]", ": $[balance:]" + forms},
        {"$[nope]", ": $[nope] names no column of DATA"},
        {"$[balance]",
         ": $[balance]: balance is a number column: give it a form "
         "($[balance:be4], :le4, :dec, ...)"},
        {"$[serial:be2]",
         ": $[serial:be2]: only a number column takes a form, and serial is not "
         "one"},
        {"$[holder:dec]",
         ": $[holder:dec]: only a number column takes a form, and holder is not "
         "one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_FALSE(load(std::string("csc_4442(0, 3) { 1 2 3 }\n\nswr_4442(0, 32, 0) { 1 ") +
                          c.written + " }\n"));
        std::string message = c.message;
        if (const size_t data = message.find("DATA"); data != std::string::npos)
            message.replace(data, 4, data_path_);
        EXPECT_EQ(error_, path_ + " line 3" + message);
    }
}

TEST_F(BatchJobScriptTest, RefusesANumberThatDoesNotFitItsWidthNamingTheRowOnly) {
    const struct {
        const char* placeholder;
        std::string message;  // empty: loads
    } cases[] = {
        {"$[balance:be2]",
         ": $[balance:be2]: row 2 (line 4 of DATA) holds a number that does not "
         "fit 2 bytes"},
        {"$[balance:le1]",
         ": $[balance:le1]: row 1 (line 2 of DATA) holds a number that does not "
         "fit 1 byte"},
        {"$[balance:be3]", ""},
        {"$[balance:le8]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.placeholder);
        const auto job = load(std::string("swr_4442(0, 32, 0) {\n ") + c.placeholder + " }\n");
        if (c.message.empty()) {
            EXPECT_TRUE(job) << error_;
            continue;
        }
        EXPECT_FALSE(job);
        std::string message = c.message;
        message.replace(message.find("DATA"), 4, data_path_);
        EXPECT_EQ(error_, path_ + " line 2" + message);
        EXPECT_EQ(error_.find("70000"), std::string::npos);
    }
}

TEST_F(BatchJobScriptTest, TellsWhichBlocksCarryASecret) {
    const auto job = load(
        "csc_4442(0, 3) { $[pin] }\n"
        "swr_4442(0, 32, 0) { $[serial] '$[pin]' }\n"
        "swr_4442(0, 48, 0) { 1 }\n"
        "swr_4442(0, 64, 0) { $[holder] $[balance:dec]\n $[pin] }\n");
    ASSERT_TRUE(job) << error_;
    const bool expected[] = {true, false, false, true, false};
    for (int32_t block = 0; block < 5; ++block)
        EXPECT_EQ(job->block_has_secret(*data_, block), expected[block]) << block;
    EXPECT_FALSE(job->block_has_secret(*data_, -1));
}

TEST_F(BatchJobScriptTest, ChecksTheScriptStrictlyWithRowOneFilledIn) {
    const std::string refused = ": the script cannot be run (with row 1 of ";
    const struct {
        const char* name;
        const char* text;
        int32_t line;
    } cases[] = {
        {"no such command", "csc_4442(0, 3) { $[pin] }\nnosuch_4442(0) { $[pin] }\n", 2},
        {"a block after placeholders",
         "swr_4442(0, 32, 0) {\n $[serial]\n $[pin] }\n"
         "swr_4442(0, 32, 0) { 12a $[serial] }\n",
         4},
        {"a block never closed", "swr_4442(0, 32, 0) { $[pin]\n", 1},
        {"no block", "# nothing\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(load(c.text));
        const std::string where = " line " + std::to_string(c.line);
        EXPECT_EQ(error_.rfind(path_ + where + refused + data_path_ + " filled in): ", 0), 0u)
            << error_;
        // Neither the secret value nor its bytes.
        EXPECT_EQ(error_.find("123456"), std::string::npos) << error_;
        EXPECT_EQ(error_.find("0x12 0x34"), std::string::npos) << error_;
    }
    // Without placeholders a script is the runner's as it stands.
    const auto plain = load("srd_4442(0, 0, 0, \"dump.bin/wb\") {}\n");
    ASSERT_TRUE(plain) << error_;
    EXPECT_EQ(fill(*plain, 1), plain->text());
    // Nothing is left behind in the directory.
    EXPECT_EQ(zkic::testing::listing(dir()), (std::set<std::string>{"cards.csv", "job.txt"}));
}

TEST_F(BatchJobScriptTest, HoldsToItsLimits) {
    std::string many;
    for (size_t i = 0; i < zkic::batch::kMaxPlaceholders; ++i)
        many += "$[serial]";
    EXPECT_TRUE(load("swr_4442(0, 0, 0) { " + many + " }\n")) << error_;
    EXPECT_FALSE(load("swr_4442(0, 0, 0) { " + many + "$[serial] }\n"));
    EXPECT_EQ(error_, path_ + " line 1: more than 65536 placeholders");

    // With the longest cell, 4096 bytes of 5 characters each, 3300 placeholders pass 64 MiB.
    const std::string wide = put("wide.csv", "big\nx\n" + std::string(4096, 'y') + "\n");
    std::string error;
    const auto data = DataFile::load(wide, error);
    ASSERT_TRUE(data) << error;
    const auto bigs = [](int n) {
        std::string text = "swr_4442(0, 0, 0) { ";
        for (int i = 0; i < n; ++i)
            text += "$[big]";
        return text + " }\n";
    };
    path_ = put("job.txt", bigs(3300));
    EXPECT_FALSE(JobScript::load(path_, *data, error_));
    EXPECT_EQ(error_, path_ + ": filled in with the longest cells of " + wide +
                          " the script would pass 67108864 bytes, more than the runner reads");
    // Row 1 gives 300 bytes of data, row 2 1,228,800: more than a block takes (1 MiB).
    path_ = put("job.txt", bigs(300));
    EXPECT_FALSE(JobScript::load(path_, *data, error_));
    EXPECT_EQ(error_.rfind(path_ + " line 1: the script cannot be run (with the longest cells of " +
                               wide +
                               " filled in): the data part: the data part holds more than "
                               "1048576 bytes",
                           0),
              0u)
        << error_;
    path_ = put("job.txt", bigs(256));
    EXPECT_TRUE(JobScript::load(path_, *data, error_)) << error_;

    path_ = put("big.txt", "");
    ASSERT_EQ(::truncate(path_.c_str(), (off_t{64} << 20) + 1), 0);
    EXPECT_FALSE(JobScript::load(path_, *data_, error_));
    EXPECT_EQ(error_, path_ + ": longer than 67108864 bytes");

    EXPECT_FALSE(JobScript::load(dir().string(), *data_, error_));
    EXPECT_EQ(error_, dir().string() + ": not a regular file");
}

TEST_F(BatchJobScriptTest, FingerprintsTheTextAlone) {
    EXPECT_EQ(zkic::batch::fingerprint_of(""), "cbf29ce484222325");
    EXPECT_EQ(zkic::batch::fingerprint_of("a"), "af63dc4c8601ec8c");
    const std::string text = "swr_4442(0, 32, 0) { $[serial] }\n";
    const auto job = load(text);
    ASSERT_TRUE(job) << error_;
    EXPECT_EQ(job->fingerprint(), zkic::batch::fingerprint_of(text));
}

}  // namespace
