// The zkic tool as one product, run as a separate program against emulated readers: the one
// grammar (global options before or after the command), family names, --json for every command
// group read back with a JSON reader, status messages that name the status and say what to try,
// data from standard input, zkic diff and zkic baud.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "emu/cards/registry.h"
#include "emu/faults.h"
#include "emu_fixture.h"
#include "json_check.h"
#include "tool_runner.h"
#include "tools/zkic/status_text.h"
#include "zkic.h"

namespace {

using zkic::testing::joined;

using zkic::testing::Json;
using zkic::testing::json_line;
using zkic::testing::run_tool;
using zkic::testing::ToolIo;
using zkic::testing::ToolRun;

// COM1: a reader with an SLE4442 (the emulated card's code FF FF FF); COM2: a reader with a
// microprocessor card; COM3: a reader with a 93C46.
class ToolProductTest : public EmulatorTest {
  protected:
    // googletest builds a new fixture object for each test and calls this first, so each test
    // starts with newly made cards. A byte written, a rate switched or a fault set in one test
    // does not carry over to the next.
    void SetUp() override {
        EmulatorTest::SetUp();
        com1_ = &add_reader(1);
        com1_->with_reader(
            [](zkic::emu::Reader& r) { r.insert_card(zkic::emu::make_card("sle4442")); });
        add_reader(2).with_reader(
            [](zkic::emu::Reader& r) { r.insert_card(zkic::emu::make_card("cpu")); });
        add_reader(3).with_reader(
            [](zkic::emu::Reader& r) { r.insert_card(zkic::emu::make_card("93c46")); });
    }

    // Data files share the directory that holds the emulated ports: file("COM1") is used below as
    // a device path. A data file must therefore not take the name of a port.
    std::string file(const std::string& name) const { return (port_dir() / name).string(); }
    // The bytes go out in binary and with the string's own length, so zero bytes survive. The
    // unnamed stream is destroyed at the end of the statement, which closes the file before a tool
    // run reads it.
    static void write_file(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // Not owned: it points at the port that add_reader(1) returned in SetUp. It is kept because
    // the tests inspect this port's log, set faults on it and ask its reader for the rate.
    zkic::emu::PtyPort* com1_ = nullptr;
};

TEST_F(ToolProductTest, GlobalOptionsGoBeforeTheCommandOrAfterIt) {
    // This run is the reference: the loop below compares the output of the other spellings with it
    // byte for byte.
    const ToolRun after = run_tool({"status", "--port", "1"});
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out, "card present\n");
    // The first element spells out its type because the list's element type is deduced from it;
    // the braced rows after it have no type of their own and convert to it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--port", "1", "status"},
          {"--port=1", "--baud", "115200", "status"},
          {"--device", file("COM1"), "status"},
          {"--device=" + file("COM1"), "status", "--baud", "115200"},
          {"--quiet", "status", "--port", "1"}}) {
        const ToolRun r = run_tool(args);
        EXPECT_EQ(r.status, 0) << joined(args) << ": " << r.err;
        EXPECT_EQ(r.out, after.out) << joined(args);
    }
    // The same read through the port index and through the device path.
    const ToolRun by_port = run_tool({"--port", "1", "read", "4442", "--len", "32"});
    const ToolRun by_path = run_tool({"--device", file("COM1"), "read", "4442", "--len", "32"});
    EXPECT_EQ(by_port.status, 0) << by_port.err;
    EXPECT_EQ(by_port.out, by_path.out);

    // One command line the tool must refuse, with a piece of the message expected on standard
    // error. The piece is searched for, so the text around it may change.
    struct Refusal {
        std::vector<std::string> args;
        const char* says;
    };
    // Two rows are easy to misread. The repeated --port carries the same value both times and is
    // still refused, so a duplicate is an error even when it does not conflict. The empty string
    // after --device reaches the tool as a real, empty argument; it is not a missing one.
    const Refusal refusals[] = {
        {{"--port", "1", "list"}, "--port is not taken by list"},
        {{"--port", "1", "--device", file("COM1"), "status"}, "either --port N or --device PATH"},
        {{"--port", "1", "status", "--port", "1"}, "--port is given twice"},
        {{"--bogus", "status"}, "unknown option --bogus before the command"},
        {{"--port", "1"}, "name a command after the options"},
        {{"--port", "1", "status", "stray"}, "argument 1 is a word status does not take"},
        {{"--device", "", "status"}, "--device needs a value"},
        {{"--port", "1", "help"}, "zkic help: takes no options"},
    };
    for (const Refusal& c : refusals) {
        // Emptied before the run, so that the check of the log at the end of the loop speaks for
        // this command line alone.
        com1_->clear_log();
        const ToolRun r = run_tool(c.args);
        // Exit status 2 stands for a command line that is refused, while 1 in the checks further
        // down stands for a well-formed command that failed. Scripts can tell the two apart, so a
        // new refusal belongs under 2.
        EXPECT_EQ(r.status, 2) << joined(c.args) << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << joined(c.args) << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_TRUE(com1_->log().empty()) << joined(c.args) << ": the reader was asked";
    }
    // A device that does not exist: the library's status by name, the cause and what to try.
    const ToolRun missing = run_tool({"--device", file("nothing-here"), "status"});
    // The command line itself is correct here, so the result is 1 and not 2: the failure comes
    // from opening the device.
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no such device, IC_ERR_PORT (-136)"), std::string::npos)
        << missing.err;
    EXPECT_NE(missing.err.find("is the reader plugged in?"), std::string::npos) << missing.err;
}

TEST_F(ToolProductTest, FamiliesAreNamedByTheLibrarysSuffixOrByTheChip) {
    const ToolRun suffix = run_tool({"--port", "1", "read", "4442", "--len", "16"});
    ASSERT_EQ(suffix.status, 0) << suffix.err;
    for (const char* alias : {"sle4442"}) {
        const ToolRun r = run_tool({"--port", "1", "read", alias, "--len", "16"});
        EXPECT_EQ(r.status, 0) << alias << ": " << r.err;
        EXPECT_EQ(r.out, suffix.out) << alias;
    }
    EXPECT_EQ(run_tool({"--port", "1", "counter", "sle4442"}).out,
              run_tool({"--port", "1", "counter", "4442"}).out);
    // The list of families shows both names.
    const ToolRun list = run_tool({"read"});
    // Without a family the command is incomplete, hence status 2, and the list of names goes to
    // standard error with the refusal. No port is needed to get it.
    EXPECT_EQ(list.status, 2);
    for (const char* row : {"4442 (sle4442)", "24c16 (at24c16)", "45d041 (at45d041)",
                            "1608 (at88sc1608)", "4432 (sle4432, 2042)"})
        EXPECT_NE(list.err.find(row), std::string::npos) << row << "\n" << list.err;
    // A two-wire card named by its chip, on the reader with the 93C46 (a card of another
    // family): the family's check refuses it in words, after the name was taken.
    const ToolRun chip = run_tool({"--port", "3", "read", "at24c02", "--len", "1"});
    // Status 1 shows that the name at24c02 was accepted: an unknown name would be a refused
    // command line. What fails is the check of the card in the reader.
    EXPECT_EQ(chip.status, 1) << chip.err;
    EXPECT_NE(chip.err.find("it fails the 24C02 check (chk_24c02)"), std::string::npos) << chip.err;
    // The same reader serves its own family, so the failure above came from the mismatch of card
    // and family and not from the port.
    EXPECT_EQ(run_tool({"--port", "3", "read", "at93c46", "--len", "2"}).status, 0);
}

// Every command that reports data prints one JSON object with "command" and "status" and its
// documented keys, for each command group.
TEST_F(ToolProductTest, JsonForEveryCommandGroup) {
    // The two files differ in one byte, at index 3: 'L' (4C) against 'l' (6C). The diff checks at
    // the end of this test rest on these values.
    write_file(file("a.bin"), "HELLO");
    write_file(file("b.bin"), "HELlO");
    // A null code leaves ZKIC_CARD_CODE unset in the tool's environment, so those rows must work
    // without a card code.
    struct Case {
        std::vector<std::string> args;
        const char* code;  // ZKIC_CARD_CODE
        std::vector<std::string> keys;
    };
    // The rows run in order against the same cards, and each must exit with 0. The write of 4142
    // at address 64 leaves the bytes that are read back after the loop, so a row that overwrites
    // them would break that check. The diff row compares a file with itself because differing
    // files give exit status 1.
    const Case cases[] = {
        // reader
        {{"--json", "--port", "1", "status"}, nullptr, {"card", "state", "words", "status_83"}},
        {{"--json", "--port", "1", "info"},
         nullptr,
         {"version", "serial_number", "device_code", "counter", "card"}},
        {{"list", "--json"}, nullptr, {"readers", "busy"}},
        {{"--json", "--port", "1", "beep", "--time", "0"}, nullptr, {"ms"}},
        {{"--json", "--port", "1", "baud", "--baud", "115200"}, nullptr, {"baud", "changed"}},
        // cards
        {{"--json", "--port", "1", "detect"}, nullptr, {"card_type", "name", "family"}},
        {{"--json", "--port", "1", "read", "4442", "--addr", "64", "--len", "4"},
         nullptr,
         {"family", "zone", "address", "length", "data"}},
        {{"--json", "--port", "1", "write", "4442", "--addr", "64", "--hex", "4142", "--unlock"},
         "FFFFFF",
         {"family", "zone", "address", "length", "unlocked"}},
        {{"--json", "--port", "1", "protect", "4442", "--addr", "20", "--hex", "5A", "--unlock"},
         "FFFFFF",
         {"family", "zone", "address", "length", "unlocked"}},
        {{"--json", "--port", "1", "unlock", "4442"},
         "FFFFFF",
         {"family", "zone", "unlocked", "attempts_left"}},
        {{"--json", "--port", "1", "counter", "4442"},
         nullptr,
         {"family", "zone", "attempts_left"}},
        {{"--json", "--port", "3", "erase", "93c46"}, nullptr, {"family", "whole_card"}},
        // microprocessor cards
        {{"--json", "--port", "2", "atr"}, nullptr, {"atr", "valid", "protocols", "tck"}},
        {{"--json", "--port", "2", "apdu", "--reset", "00 A4 00 00 02 00 01"},
         nullptr,
         {"slot", "data", "sw", "sw_words", "ok"}},
        // utilities
        {{"diff", file("a.bin"), file("a.bin"), "--json"},
         nullptr,
         {"equal", "size_a", "size_b", "differing_bytes", "ranges"}},
    };
    for (const Case& c : cases) {
        const ToolRun r = run_tool(c.args, c.code);
        SCOPED_TRACE(joined(c.args));
        EXPECT_EQ(r.status, 0) << r.err;
        const auto object = json_line(r.out);
        // An ASSERT ends the whole test here, which is needed because the lines below dereference
        // the object.
        ASSERT_TRUE(object) << "not one JSON object on one line: " << r.out;
        std::string command;
        // Derives the expected command name from the arguments: the first word that neither starts
        // with "--" nor with a digit. For --json --port 1 status, the two options and the 1 are
        // skipped and "status" remains. A new row whose option value before the command starts
        // with a letter, such as a device path, would be taken for the command. The cast is there
        // because isdigit is undefined for negative char values.
        for (const std::string& word : c.args)
            if (command.empty() && !word.starts_with("--") &&
                !std::isdigit(static_cast<unsigned char>(word[0])))
                command = word;
        EXPECT_EQ((*object)["command"].text, command) << r.out;
        // The type is checked besides the value, so that the zero is known to come from a JSON
        // number.
        EXPECT_EQ((*object)["status"].type, Json::Type::Number) << r.out;
        EXPECT_EQ((*object)["status"].number, 0) << r.out;
        for (const std::string& key : c.keys)
            EXPECT_TRUE(object->has(key)) << key << " in " << r.out;
    }

    // What the keys hold.
    auto read = json_line(
        run_tool({"--json", "--port", "1", "read", "4442", "--addr", "64", "--len", "2"}).out);
    ASSERT_TRUE(read);
    // These are the two bytes that the write row of the table put at address 64, so the value also
    // proves that the write reached the card.
    EXPECT_EQ((*read)["data"].text, "4142");
    EXPECT_EQ((*read)["family"].text, "4442");
    EXPECT_EQ((*read)["address"].number, 64);
    auto detect = json_line(run_tool({"--json", "--port", "1", "detect"}).out);
    ASSERT_TRUE(detect);
    EXPECT_EQ((*detect)["family"].text, "4442");
    EXPECT_EQ((*detect)["card_type"].number, ZKIC_CARD_SLE4442);
    auto list = json_line(run_tool({"list", "--json"}).out);
    ASSERT_TRUE(list);
    // The size is asserted before items[0] is used, so a shorter list ends the test instead of
    // indexing past its end.
    ASSERT_EQ((*list)["readers"].items.size(), 3u) << "COM1 to COM3";
    EXPECT_EQ((*list)["readers"].items[0]["com"].text, "COM3");  // discovery order: COM3 first
    EXPECT_EQ((*list)["readers"].items[0]["baud"].number, 115200);
    auto diff = json_line(run_tool({"diff", file("a.bin"), file("b.bin"), "--json"}).out);
    ASSERT_TRUE(diff);
    EXPECT_FALSE((*diff)["equal"].boolean);
    ASSERT_EQ((*diff)["ranges"].items.size(), 1u);
    EXPECT_EQ((*diff)["ranges"].items[0]["address"].number, 3);
    EXPECT_EQ((*diff)["ranges"].items[0]["a"].text, "4C");
    EXPECT_EQ((*diff)["ranges"].items[0]["b"].text, "6C");
    auto apdu = json_line(run_tool({"--json", "--port", "2", "apdu", "00 B0 00 00 04"}).out);
    ASSERT_TRUE(apdu);
    // The status word is two bytes, hence four hex digits. Its value is left open here.
    EXPECT_EQ((*apdu)["sw"].text.size(), 4u);

    // A failure: one object with the library status, its name, the message and what to try.
    struct Failure {
        std::vector<std::string> args;
        int32_t status;
    };
    // Set after the runs on COM1 that must succeed, because the fault stays in force: both COM1
    // rows below expect the framing error from this one call.
    com1_->set_fault({zkic::emu::Fault::Kind::WrongStart, 0x00, -1});
    // Port 6 has no reader in this fixture, so its row fails at the port without help from the
    // fault.
    const Failure failures[] = {
        {{"--json", "--port", "6", "status"}, IC_ERR_PORT},
        {{"--json", "--port", "1", "read", "4442", "--len", "4"}, IC_ERR_FRAME},
        {{"--json", "--port", "1", "info"}, IC_ERR_FRAME},
    };
    for (const Failure& f : failures) {
        const ToolRun r = run_tool(f.args);
        SCOPED_TRACE(joined(f.args));
        // A failure is reported on both streams: the JSON object on standard output, checked
        // first, and the message for people on standard error, which must carry the same status
        // label.
        EXPECT_EQ(r.status, 1) << r.err;
        const auto object = json_line(r.out);
        ASSERT_TRUE(object) << r.out;
        EXPECT_EQ((*object)["status"].number, f.status) << r.out;
        EXPECT_EQ((*object)["status_name"].text, zkic::cli::status_label(f.status)) << r.out;
        EXPECT_NE(r.err.find(zkic::cli::status_label(f.status)), std::string::npos) << r.err;
    }
    const auto port = json_line(run_tool({"--json", "--port", "6", "status"}).out);
    ASSERT_TRUE(port);
    EXPECT_NE((*port)["error"].text.find("IC_ERR_PORT (-136)"), std::string::npos);
    EXPECT_FALSE((*port)["hint"].text.empty());
}

// Messages name the status, say what it means and what to try, from the header's one list.
TEST_F(ToolProductTest, MessagesNameTheStatusAndSayWhatToTry) {
    for (const zkic::cli::StatusName& row : zkic::cli::kStatusNames) {
        EXPECT_FALSE(zkic::cli::status_hint(row.status).empty()) << row.name;
        // Looks for the status among the codes that have two meanings. Finding none means one
        // meaning, and then the tool's text must equal the library's zkic_strerror.
        const auto shared = std::find_if(
            std::begin(zkic::cli::kSharedMeanings), std::end(zkic::cli::kSharedMeanings),
            [&](const zkic::cli::SharedMeaning& m) { return m.status == row.status; });
        if (shared == std::end(zkic::cli::kSharedMeanings)) {
            EXPECT_EQ(zkic::cli::status_text(row.status), zkic_strerror(row.status)) << row.name;
            continue;
        }
        // A code of two meanings says the one of its context, not both.
        const std::string code = zkic::cli::status_code(row.status) + ": ";
        // Without a context argument the reader's meaning is used; the conversion meaning has to
        // be asked for, as in the next check.
        EXPECT_EQ(zkic::cli::status_text(row.status), code + std::string(shared->reader));
        EXPECT_EQ(zkic::cli::status_text(row.status, zkic::cli::Context::conversion),
                  code + std::string(shared->conversion));
    }
    // A reader status is kept as its negated byte: 0xF0 is 240, so the status is -240. The refused
    // write below follows the same rule, with 0xF3 as -243.
    EXPECT_EQ(zkic::cli::status_label(-240), "reader status 0xF0");
    EXPECT_NE(zkic::cli::status_text(-240).find("the card refused the code"), std::string::npos);

    com1_->set_fault({zkic::emu::Fault::Kind::WrongStart, 0x00, -1});
    const ToolRun frame = run_tool({"--port", "1", "status"});
    EXPECT_EQ(frame.status, 1);
    // The three escaped bytes are a dash in UTF-8. The blank after the last escape matters, since
    // a hex digit there would be read as part of the escape.
    EXPECT_NE(frame.err.find("zkic: reading the card state failed: IC_ERR_FRAME (-142): the reply "
                             "does not start with 0x55 \xE2\x80\x94 something else answers on "
                             "this port, or the reader runs at another rate: try 'zkic list "
                             "--all-rates'"),
              std::string::npos)
        << frame.err;
    // The fault would otherwise spoil the next command too, and the write would fail with the
    // framing error before the card could refuse it.
    com1_->clear_faults();
    const ToolRun refused =
        run_tool({"--port", "1", "write", "4442", "--addr", "64", "--hex", "01"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("reader status 0xF3 (-243): the card needs its code first (zkic "
                               "unlock, or --unlock)"),
              std::string::npos)
        << refused.err;
}

TEST_F(ToolProductTest, DataComesFromHexAFileOrStandardInput) {
    write_file(file("data.bin"), "HELLO");
    // The write below names neither --hex nor --in, so its data must come from this standard
    // input. The card code travels separately, in the environment.
    ToolIo io;
    io.code = "FFFFFF";
    io.stdin_path = file("data.bin");
    ToolRun r = run_tool({"--port", "1", "write", "4442", "--addr", "64", "--unlock"}, io);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote 5 bytes at 64\n");
    r = run_tool({"--port", "1", "read", "4442", "--addr", "64", "--len", "5"});
    // Address 64 prints as 0040 in hex. A row has room for 16 bytes; five are shown, so 11 places
    // of three columns each are blank, which keeps the text column aligned.
    EXPECT_EQ(r.out, "0040  48 45 4C 4C 4F" + std::string(11 * 3, ' ') + "  HELLO\n");
    // The same bytes by --hex and by --in, then the images compared.
    ASSERT_EQ(run_tool({"--port", "1", "read", "4442", "--out", file("before.bin")}).status, 0);
    // Address 66 is the third byte of HELLO at 64, so 4C becomes 6C there and the two images
    // differ in that byte alone.
    r = run_tool({"--port", "1", "write", "4442", "--addr", "66", "--hex", "6C", "--unlock"},
                 "FFFFFF");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(run_tool({"--port", "1", "read", "4442", "--out", file("after.bin")}).status, 0);
    r = run_tool({"diff", file("before.bin"), file("after.bin")});
    // The exit status of diff carries the result: 1 for files that differ, 0 for equal ones as
    // checked below, and 2 for files it refuses.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("0040 < 48 45 4C 4C 4F"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0040 > 48 45 6C 4C 4F"), std::string::npos) << r.out;
    // The marks stand under the changed byte: seven columns for "0040 < " and six for the two
    // bytes before it make 13 blanks.
    EXPECT_NE(r.out.find("\n             ^^\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 byte differ"), std::string::npos) << r.out;
    // Writes the whole saved image back, which undoes the change at 66. The comparison with a
    // fresh read must then find all 256 bytes equal.
    r = run_tool({"--port", "1", "write", "4442", "--in", file("before.bin"), "--unlock"},
                 "FFFFFF");
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(run_tool({"--port", "1", "read", "4442", "--out", file("again.bin")}).status, 0);
    r = run_tool({"diff", file("before.bin"), file("again.bin")});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "the files are the same (256 bytes)\n");

    // An APDU from a file or standard input, its response data into a file.
    ASSERT_EQ(run_tool({"--port", "2", "apdu", "--reset", "00 A4 00 0C 02 00 01"}).status, 0);
    // The length is given because the command starts with a zero byte; a string built from the
    // bare literal would be empty.
    write_file(file("read.apdu"), std::string("\x00\xB0\x00\x00\x04", 5));
    // No --reset here: the read depends on the file selected by the run before, and that selection
    // has to last from one run of the tool to the next.
    r = run_tool({"--port", "2", "apdu", "--in", file("read.apdu"), "--out", file("resp.bin")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("data:    4 bytes, in "), std::string::npos) << r.out;
    std::ifstream response(file("resp.bin"), std::ios::binary);
    // The empty braces make the end-of-stream iterator, so the whole file is compared. The
    // expected string needs its length for the same leading zero byte.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(response), {}),
              std::string("\x00\x01\x02\x03", 4));
    ToolIo apdu_in;
    apdu_in.stdin_path = file("read.apdu");
    r = run_tool({"--port", "2", "apdu"}, apdu_in);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("0000  00 01 02 03"), std::string::npos) << r.out;

    // Empty standard input, two sources, and files diff cannot read: refused before the reader.
    com1_->clear_log();
    // The first row gives no data source, and run_tool then connects standard input to /dev/null,
    // so the data is empty. /dev/zero has no end: a tool that tried to read it whole would hang
    // until the runner's 30-second alarm killed it, and the status would be -1 instead of 2.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--port", "1", "write", "4442"},
          {"--port", "1", "write", "4442", "--hex", "01", "--in", file("data.bin")},
          {"diff", file("data.bin")},
          {"diff", file("data.bin"), file("missing.bin")},
          {"diff", file("data.bin"), "/dev/zero"}}) {
        r = run_tool(args);
        EXPECT_EQ(r.status, 2) << joined(args) << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // The log was cleared once before the loop, so this covers all the rows together.
    EXPECT_TRUE(com1_->log().empty());
}

// zkic baud: the rate found, and a switch to another rate that the reader keeps.
TEST_F(ToolProductTest, BaudFindsAndSwitchesTheReadersRate) {
    ToolRun r = run_tool({"--port", "1", "baud"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "115200 baud\n");
    r = run_tool({"--port", "1", "baud", "--set", "9600"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "the reader runs at 9600 baud now\n");
    // Asks the emulated reader itself, so the check does not rest on what the tool printed about
    // the switch.
    EXPECT_EQ(com1_->with_reader([](zkic::emu::Reader& reader) { return reader.rate(); }), 9600u);
    // A new process that names the rate outright: it succeeds because the reader kept 9600 after
    // the tool that switched it had ended.
    r = run_tool({"--device", file("COM1"), "--baud", "9600", "status"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Here --baud is the global option that states the rate to talk at, while --set asks for a new
    // one. This run therefore reports 9600 and requests no switch.
    r = run_tool({"--port", "1", "--baud", "9600", "baud", "--json"});
    auto object = json_line(r.out);
    ASSERT_TRUE(object) << r.out << r.err;
    EXPECT_EQ((*object)["baud"].number, 9600);
    // Three refusals: no reader named, a number that is not an accepted rate, and a word that is
    // no number. Status 2 marks them as errors of the command line, not of the reader.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"baud"},
                                                 {"--port", "1", "baud", "--set", "12345"},
                                                 {"--port", "1", "baud", "--set", "fast"}}) {
        r = run_tool(args);
        EXPECT_EQ(r.status, 2) << joined(args) << ": " << r.err;
    }
}

}  // namespace
