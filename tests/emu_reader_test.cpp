// The reader core without a transport: request frame in, reply frame out.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "emu/cards/registry.h"
#include "emu/reader.h"
#include "emu/statuses.h"
#include "emu_fixture.h"
#include "emu_test_card.h"

namespace emu = zkic::emu;
using emu::testing::reader_request;
using emu::testing::request;
using emu::testing::TestCard;

namespace {

struct Reply {
    // Differs from success, so an early return from ask() cannot pass for status 0.
    uint8_t status = 0xFF;
    std::vector<uint8_t> data;
};

// Parses the reply frame with the test's own checks.
Reply ask(emu::Reader& reader, const std::vector<uint8_t>& bytes) {
    // A new parser for each call, so no leftover bytes pass from one request to the next.
    emu::FrameParser parser;
    std::vector<emu::RequestFrame> frames;
    parser.feed(bytes, frames, std::chrono::steady_clock::now());
    EXPECT_EQ(frames.size(), 1u);
    // EXPECT only records a failure and lets the function go on, and ASSERT cannot be used in a
    // function that returns a value, so the missing frame is caught by hand.
    if (frames.empty()) return {};
    auto frame = reader.handle(frames[0]);
    EXPECT_TRUE(frame.has_value());
    if (!frame) return {};
    const auto& f = *frame;
    EXPECT_GE(f.size(), 5u);
    EXPECT_EQ(f[0], 0x55);
    // The length has its high byte first and counts data only. The other five bytes are start,
    // status, the two length bytes and the check.
    size_t length = (static_cast<size_t>(f[2]) << 8) | f[3];
    EXPECT_EQ(f.size(), length + 5);
    uint8_t check = 0;
    for (uint8_t b : f)
        check ^= b;
    // The loop includes the check byte itself, so an intact frame comes out as zero.
    EXPECT_EQ(check, 0);
    return {f[1], {f.begin() + 4, f.end() - 1}};
}

// The preprocessor does not treat braces as grouping, so the commas of a bare list would split the
// macro's arguments. The parentheses of this call hold them together.
std::vector<uint8_t> bytes(std::initializer_list<uint8_t> list) {
    return list;
}

}  // namespace

TEST(EmuReader, MemoryWriteReadAndBounds) {
    emu::Reader reader;
    EXPECT_EQ(ask(reader, reader_request(0xB6, 0x0010, {1, 2, 3})).status, 0);
    // Starting one byte early and ending one late shows that the write left its neighbours at
    // 0xFF. The count is two bytes, high byte first.
    EXPECT_EQ(ask(reader, reader_request(0xB7, 0x000F, {0, 5})).data, bytes({0xFF, 1, 2, 3, 0xFF}));

    struct Case {
        uint8_t command;
        uint16_t address;
        std::vector<uint8_t> data;
        uint8_t status;
    };
    // Memory is 0x01A0 = 416 bytes, addresses 0x0000 to 0x019F, and a request must end inside it:
    // 0x019F + 1 is allowed, 0x019F + 2 is not. The order matters, because the good write at
    // 0x019E leaves the 1, 2 that the refused write after it must not alter.
    const Case cases[] = {
        {0xB7, 0x019F, {0, 1}, emu::kStatusOk},          // last byte
        {0xB7, 0x019F, {0, 2}, emu::kStatusBadAddress},  // one past the end
        {0xB7, 0x0000, {0x01, 0xA0}, emu::kStatusOk},    // the whole memory
        {0xB7, 0xFFFF, {0xFF, 0xFF}, emu::kStatusBadAddress},
        {0xB6, 0x019E, {1, 2}, emu::kStatusOk},
        {0xB6, 0x019F, {1, 2}, emu::kStatusBadAddress},
        {0xB6, 0x01A0, {}, emu::kStatusOk},          // nothing to write
        {0xB7, 0x0000, {0}, emu::kStatusMalformed},  // count cut short
        {0xB1, 0x0000, {}, emu::kStatusMalformed},
        {0xB5, 0x0182, {0, 0}, emu::kStatusMalformed},
        {0xBF, 0x0000, {}, emu::kStatusUnknownCommand},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.command) << " @" << c.address);
        EXPECT_EQ(ask(reader, reader_request(c.command, c.address, c.data)).status, c.status);
    }
    // A refused write changed nothing.
    EXPECT_EQ(ask(reader, reader_request(0xB7, 0x019E, {0, 2})).data, bytes({1, 2}));

    // The payload ends after 0x80, 0, 0, before the two address bytes.
    auto truncated = request(0xB9, {0x80, 0, 0});
    EXPECT_EQ(ask(reader, truncated).status, emu::kStatusMalformed);
    EXPECT_EQ(ask(reader, request(0x61, {})).status, emu::kStatusMalformed);
    auto bad = reader_request(0xB6, 0, {9});
    // The last byte is the check. The parser still hands the damaged frame on, and the reader
    // answers it with a status instead of staying silent.
    bad.back() ^= 1;
    EXPECT_EQ(ask(reader, bad).status, emu::kStatusBadBcc);
    // The 9 from the frame with the bad check was not stored.
    EXPECT_EQ(reader.memory()[0], 0xFF);
}

TEST(EmuReader, RemovingACardAlwaysPowersItOff) {
    emu::Reader reader;
    auto card = std::make_unique<TestCard>();
    // The reader takes ownership with the move below, so a plain pointer is kept for looking at
    // the model. It stays valid because the removed card is held until the test ends.
    TestCard* model = card.get();
    reader.insert_card(std::move(card));
    // Never switched on with 0xB2 (memory cards are powered by every command), still reset.
    auto removed = reader.remove_card();
    EXPECT_EQ(removed.get(), model);
    EXPECT_EQ(model->power_offs, 1);
}

TEST(EmuReader, FreshMemoryLayout) {
    emu::Reader reader({.baud = 9600});
    auto memory = reader.memory();
    EXPECT_EQ(memory[0x0000], 0xFF);
    // The last byte before the mode byte at 0x0180.
    EXPECT_EQ(memory[0x017F], 0xFF);
    EXPECT_EQ(memory[emu::kModeByteAddress], 0x04);  // 9600
    EXPECT_EQ(memory[emu::kSettingAddress], 0x00);
    EXPECT_EQ(memory[emu::kCounterAddress], 0x00);
    // The text fills the last 16 bytes exactly, 0x0190 to 0x019F, with no terminator.
    EXPECT_EQ(std::string(memory.begin() + 0x0190, memory.end()), "ZKIC-EMU-0000001");
}

TEST(EmuReader, VersionTextIsCutToTheCount) {
    emu::Reader reader({.version = "EMU-READER 2.0"});
    EXPECT_EQ(ask(reader, reader_request(0xB0, 0, {0, 10})).data.size(), 10u);
    // Asking for 18 returns the 14 characters there are, without padding; the count is only an
    // upper limit.
    auto full = ask(reader, reader_request(0xB0, 0, {0, 18}));
    EXPECT_EQ(std::string(full.data.begin(), full.data.end()), "EMU-READER 2.0");
    // With a start position of 0, rfind() can match only at the very beginning, so this is a "does
    // not start with" test.
    EXPECT_NE(std::string(emu::ReaderConfig{}.version).rfind("VTQXA", 0), 0u);
    // A text of 19 characters is refused at construction, as is a baud rate the reader does not
    // support.
    EXPECT_THROW(emu::Reader({.version = std::string(19, 'x')}), std::invalid_argument);
    EXPECT_THROW(emu::Reader({.baud = 14400}), std::invalid_argument);
}

TEST(EmuReader, ModeByteChangesTheRateAndParallelMode) {
    emu::Reader reader;
    EXPECT_EQ(reader.rate(), 115200u);
    // The low nibble 8 selects 57600, and the high nibble switches parallel byte mode on.
    EXPECT_EQ(ask(reader, reader_request(0xB1, 0, {0xF8})).status, 0);
    EXPECT_EQ(reader.rate(), 57600u);
    EXPECT_TRUE(reader.parallel_byte_mode());
    // Low nibble 0 (the parallel-mode switch) keeps the rate.
    EXPECT_EQ(ask(reader, reader_request(0xB1, 0, {0x00})).status, 0);
    EXPECT_EQ(reader.rate(), 57600u);
    EXPECT_FALSE(reader.parallel_byte_mode());
    // The byte is stored as sent, so after a low nibble of 0 memory no longer tells the rate: it
    // reads 0x00 while the reader stays at 57600.
    EXPECT_EQ(ask(reader, reader_request(0xB7, 0x0180, {0, 1})).data, bytes({0x00}));
    // A memory write of the mode byte acts the same.
    EXPECT_EQ(ask(reader, reader_request(0xB6, 0x0180, {0x01})).status, 0);
    EXPECT_EQ(reader.rate(), 1200u);
    // Each of the nine rate codes must survive the trip to a baud rate and back, which also means
    // no two codes share a rate.
    for (uint8_t code = 1; code <= 9; ++code)
        EXPECT_EQ(emu::code_of_rate(emu::rate_of_code(code)), code);
}

TEST(EmuReader, DeviceCodeBeepPullAndStatus) {
    emu::Reader reader;
    ask(reader, reader_request(0xB6, 0x0182, {0x12, 0x34, 0x56}));
    // 0xB5 compares the three bytes sent with those stored at the address; one differing byte is
    // enough for a mismatch.
    EXPECT_EQ(ask(reader, reader_request(0xB5, 0x0182, {0x12, 0x34, 0x56})).status, 0);
    EXPECT_EQ(ask(reader, reader_request(0xB5, 0x0182, {0x12, 0x34, 0x57})).status,
              emu::kStatusDeviceCodeMismatch);

    // The count is in units of 10 ms: 25 gives 250 ms and 255 gives 2550 ms.
    ask(reader, reader_request(0xB4, 0, {0, 25}));
    ask(reader, reader_request(0xB4, 0, {0, 255}));
    EXPECT_EQ(reader.beeps_ms(), (std::vector<uint32_t>{250, 2550}));

    EXPECT_EQ(ask(reader, reader_request(0xB9, 0)).data, bytes({0x00}));
    auto card = std::make_unique<TestCard>();
    TestCard* model = card.get();
    reader.insert_card(std::move(card));
    EXPECT_EQ(ask(reader, reader_request(0xB9, 0)).data, bytes({0x01}));
    // A forced state hides what the slot really holds until it is reset to nullopt.
    reader.set_forced_card_state(0x07);
    EXPECT_EQ(ask(reader, reader_request(0xB9, 0)).data, bytes({0x07}));
    reader.set_forced_card_state(std::nullopt);

    ask(reader, reader_request(0xB2, 0));
    EXPECT_TRUE(reader.card_powered());
    ask(reader, reader_request(0xB3, 0));
    // The counters are read before the pull below, which takes the card out of the reader.
    EXPECT_EQ(model->power_ons, 1);
    EXPECT_EQ(model->power_offs, 1);

    EXPECT_EQ(ask(reader, reader_request(0xB8, 0)).status, 0);
    EXPECT_EQ(reader.pulls(), 1u);
    EXPECT_EQ(reader.card(), nullptr);
    EXPECT_EQ(ask(reader, reader_request(0xB9, 0)).data, bytes({0x00}));
}

TEST(EmuReader, CardCommandsGoToTheModelInTheSlot) {
    emu::Reader reader;
    // Type 0x79, two zero bytes, address 0x0020 and count 4. The model must later receive this
    // payload whole, type byte included.
    auto read = request(0x61, {0x79, 0, 0, 0, 0x20, 0, 0x04});
    EXPECT_EQ(ask(reader, read).status, emu::kStatusNoCard);

    auto card = std::make_unique<TestCard>();
    TestCard* model = card.get();
    model->next_reply = {0, {9, 8, 7, 6}};
    reader.insert_card(std::move(card));
    auto reply = ask(reader, read);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.data, bytes({9, 8, 7, 6}));
    EXPECT_EQ(model->commands, bytes({0x61}));
    EXPECT_EQ(model->last_payload, bytes({0x79, 0, 0, 0, 0x20, 0, 0x04}));

    // A memory card takes no card-command frame.
    std::vector<uint8_t> reset = {0xAA, 0x20, 0x80, 0x05, 0x20, 0, 0, 0, 0, 0x2F};
    // The last byte, 0x2F, is the correct exclusive OR of the nine before it, so the refusal is
    // about the kind of frame and not about a damaged one.
    EXPECT_EQ(ask(reader, reset).status, emu::kStatusUnsupported);

    // A write announcement that asks for raw data arms the raw-data expectation.
    model->next_reply = {0, {}, 3};
    ask(reader, request(0x60, {0x6F, 0, 0, 0, 0, 0, 3}));
    EXPECT_EQ(reader.raw_data_expected(), 3u);
    emu::FrameParser parser;
    // A raw frame is 0x66, the data and a check, with no length field, so the parser has to be
    // told how many data bytes to expect.
    parser.expect_raw_data(reader.raw_data_expected());
    std::vector<emu::RequestFrame> frames;
    std::vector<uint8_t> raw = {0x66, 4, 5, 6, 0x66 ^ 4 ^ 5 ^ 6};
    parser.feed(raw, frames, std::chrono::steady_clock::now());
    ASSERT_EQ(frames.size(), 1u);
    reader.handle(frames[0]);
    EXPECT_EQ(model->raw, bytes({4, 5, 6}));
    // The expectation covers one frame and is cleared once that has been handled.
    EXPECT_EQ(reader.raw_data_expected(), 0u);
}

TEST(EmuReader, ReaderImageRoundTripKeepsTheConfiguredRate) {
    // The process number keeps test runs going on at the same time from sharing a file.
    auto path = std::filesystem::temp_directory_path() /
                ("zkic-reader-image-" + std::to_string(::getpid()));
    {
        emu::Reader reader({.baud = 57600});
        ask(reader, reader_request(0xB6, 0x0000, {0xDE, 0xAD}));
        ask(reader, reader_request(0xB6, 0x0185, {0x78, 0x56, 0x34, 0x12}));
        reader.save_image_file(path);
    }
    EXPECT_EQ(std::filesystem::file_size(path), emu::kReaderMemorySize);
    emu::Reader reader({.baud = 9600});
    reader.load_image_file(path);
    EXPECT_EQ(ask(reader, reader_request(0xB7, 0x0000, {0, 2})).data, bytes({0xDE, 0xAD}));
    EXPECT_EQ(ask(reader, reader_request(0xB7, 0x0185, {0, 4})).data,
              bytes({0x78, 0x56, 0x34, 0x12}));
    // The image was saved at 57600, but the low nibble of the mode byte must become the code of
    // this reader's own 9600. Otherwise loading an image would change the rate the host has to
    // use.
    EXPECT_EQ(reader.memory()[emu::kModeByteAddress] & 0x0F, emu::code_of_rate(9600));
    EXPECT_EQ(reader.rate(), 9600u);

    // Only exactly 416 bytes are accepted. One too few returns false here, and the file with one
    // too many throws.
    EXPECT_FALSE(reader.load_image(std::vector<uint8_t>(415, 0)));
    std::filesystem::resize_file(path, 417);
    EXPECT_THROW(reader.load_image_file(path), std::runtime_error);
    // Neither refused image got in: the 415 zeros would have overwritten this byte.
    EXPECT_EQ(reader.memory()[0], 0xDE);
    std::filesystem::remove(path);
}

// Saving never writes through a name planted beside the image: a hard link at the old fixed
// temporary name keeps its other file whole, and no temporary file is left behind.
TEST(EmuCardImages, SavingLeavesPlantedNamesAlone) {
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::temp_directory_path() / ("zkic-image-dir-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process number may have left; creating the hard
    // link would fail on an existing name.
    fs::remove_all(dir);
    fs::create_directory(dir);
    const fs::path other = dir / "other", image = dir / "card.img";
    emu::write_image_file(other, std::vector<uint8_t>{9, 9, 9});
    fs::create_hard_link(other, dir / "card.img.tmp");
    emu::write_image_file(image, std::vector<uint8_t>{1, 2});
    EXPECT_EQ(emu::read_image_file(image, 64), (std::vector<uint8_t>{1, 2}));
    // Both names of a hard link lead to the same content, so writing through card.img.tmp would
    // have changed this file to 1, 2.
    EXPECT_EQ(emu::read_image_file(other, 64), (std::vector<uint8_t>{9, 9, 9}));
    // The three entries are other, card.img and the planted card.img.tmp.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
    fs::remove_all(dir);
}

TEST(EmuCardImages, SaveAndLoadThroughTheRegistryHelpers) {
    auto path =
        std::filesystem::temp_directory_path() / ("zkic-card-image-" + std::to_string(::getpid()));
    TestCard card;
    card.image = {1, 2, 3, 4, 5, 6, 7, 8};
    emu::save_card(card, path);
    EXPECT_EQ(emu::read_image_file(path, 64), card.image);
    // The second argument is a size limit: an image of 8 bytes against a limit of 7 throws and is
    // not cut short.
    EXPECT_THROW(emu::read_image_file(path, 7), std::runtime_error);
    // The image file exists here, so the unknown name is what fails. load_card() throws for it,
    // while make_card() returns null.
    EXPECT_THROW(emu::load_card("no-such-card", path), std::runtime_error);
    EXPECT_EQ(emu::make_card("no-such-card"), nullptr);
    for (const std::string& kind : emu::card_kinds()) {
        auto model = emu::make_card(kind);
        ASSERT_NE(model, nullptr) << kind;
        EXPECT_EQ(model->kind(), kind);
        // Every registered model reloads its own fresh image.
        EXPECT_TRUE(model->load_image(model->save_image())) << kind;
    }
    std::filesystem::remove(path);
}

TEST(EmuStatuses, ValuesAreUniqueAndClearOfTheLibrarysOwnMeanings) {
    std::set<uint8_t> seen;
    // By reference, because the lookup below is compared by address and a copy would never match.
    for (const emu::StatusInfo& row : emu::kStatusTable) {
        SCOPED_TRACE(std::string(row.name));
        EXPECT_TRUE(seen.insert(row.value).second) << "duplicate value";
        // The lookup must return this very row of the table, not just one with an equal value.
        EXPECT_EQ(emu::status_info(row.value), &row);
        EXPECT_FALSE(row.meaning.empty());
        // Success, "no card" and "busy" are the readers' own statuses, meant as the library
        // reads them (-131: a reader is here; 0x94: the flash-card writes ask again).
        if (row.value == emu::kStatusOk || row.value == emu::kStatusNoCard ||
            row.value == emu::kStatusBusy)
            continue;
        // 0x80..0x97 read as the library's transport and block codes, 0xC9 as its slot error,
        // 0x86 and 0x89 as "card state 0", 0x94 as "busy, retry".
        EXPECT_FALSE(row.value >= 0x80 && row.value <= 0x97);
        EXPECT_NE(row.value, 0xC9);
    }
}
