#include "emu/cards/registry.h"

#include <fcntl.h>
#include <stdlib.h>  // mkostemp
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zkic::emu {

// The one table of card models: a row per kind, with its registry name, the other names it goes by
// (the card family's name in the library, 4442 as in srd_4442, and the chip's, blank-separated),
// the make_ function its model file defines, and how many bytes at the start of its image are its
// memory at their own addresses, one byte each (0: none are; a microprocessor card has files, the
// crypto-memory cards address zones, the 93C46A 16-bit words). A new model is its file in
// emu/cards/ and one row here. The emulator keeps its own names, as it keeps its own card models:
// it shares none of the library's code, so that one fault is never hidden by the same fault on the
// other side; a test holds them to the library's family table, name for name.
#define ZKIC_EMU_CARD_KINDS(X)                        \
    X("sle4404", "4404", make_sle4404, 52)            \
    X("sle4406", "4406", make_sle4406, 13)            \
    X("sle4436", "4436", make_sle4436, 13)            \
    X("at88sc101", "101", make_at88sc101, 172)        \
    X("at88sc102", "102", make_at88sc102, 178)        \
    X("sle4442", "4442", make_sle4442, 256)           \
    X("sle4432", "4432 2042", make_sle4432, 256)      \
    X("sle4428", "4428", make_sle4428, 1024)          \
    X("sle4418", "4418", make_sle4418, 1024)          \
    X("at45d041", "45d041", make_at45d041, 540672)    \
    X("ssf1101", "", make_ssf1101, 524288)            \
    X("at88sc1608", "1608", make_at88sc1608, 0)       \
    X("at88sc153", "153", make_at88sc153, 0)          \
    X("at88sc1604", "1604", make_at88sc1604, 2007)    \
    X("at88sc1604b", "1604b", make_at88sc1604b, 2042) \
    X("24c01a", "at24c01a", make_24c01a, 128)         \
    X("24c02", "at24c02", make_24c02, 256)            \
    X("24c04", "at24c04", make_24c04, 512)            \
    X("24c08", "at24c08", make_24c08, 1024)           \
    X("24c16", "at24c16", make_24c16, 2048)           \
    X("24c32", "at24c32", make_24c32, 4096)           \
    X("24c64", "at24c64", make_24c64, 8192)           \
    X("24c01a-wp", "", make_24c01a_wp, 128)           \
    X("24c02-wp", "", make_24c02_wp, 256)             \
    X("24c04-wp", "", make_24c04_wp, 512)             \
    X("24c08-wp", "", make_24c08_wp, 1024)            \
    X("24c16-wp", "", make_24c16_wp, 2048)            \
    X("24c32-wp", "", make_24c32_wp, 4096)            \
    X("24c64-wp", "", make_24c64_wp, 8192)            \
    X("93c46a", "at93c46a", make_93c46a, 0)           \
    X("93c46", "at93c46", make_93c46, 128)            \
    X("93c57", "at93c57", make_93c57, 256)            \
    X("93c66", "at93c66", make_93c66, 512)            \
    X("cpu", "", make_cpu_card, 0)

#define ZKIC_EMU_DECLARE_FACTORY(name, also, factory, memory) std::unique_ptr<CardModel> factory();
// Expanded outside the unnamed namespace below: inside it these would declare other functions,
// local to this file, and the models' definitions would not be linked.
ZKIC_EMU_CARD_KINDS(ZKIC_EMU_DECLARE_FACTORY)
#undef ZKIC_EMU_DECLARE_FACTORY

namespace {

struct CardKind {
    std::string_view name;
    std::string_view also;  // other names, blank-separated
    std::unique_ptr<CardModel> (*factory)();
    size_t memory;  // image bytes from 0 that are the memory at the same addresses
};

#define ZKIC_EMU_CARD_ROW(name, also, factory, memory) CardKind{name, also, factory, memory},
// A row holds only a name literal and a function address, so the table is a compile-time constant
// and no card exists until a factory is called.
constexpr CardKind kCardKinds[] = {ZKIC_EMU_CARD_KINDS(ZKIC_EMU_CARD_ROW)};
#undef ZKIC_EMU_CARD_ROW

// Takes its text from errno, so call it before close or unlink, either of which may change errno.
std::runtime_error file_error(const std::string& what, const std::filesystem::path& path) {
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

std::unique_ptr<CardModel> make_card(std::string_view kind) {
    for (const CardKind& row : kCardKinds)
        if (row.name == kind) return row.factory();
    return nullptr;
}

size_t card_memory_at_image_start(std::string_view kind) {
    for (const CardKind& row : kCardKinds)
        if (row.name == kind) return row.memory;
    return 0;
}

// The names of a row: its own first, then the others.
static std::vector<std::string> names_of(const CardKind& row) {
    std::vector<std::string> names{std::string(row.name)};
    for (size_t at = 0; at < row.also.size();) {
        const size_t end = std::min(row.also.find(' ', at), row.also.size());
        names.emplace_back(row.also.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

std::string card_kind_named(std::string_view word) {
    for (const CardKind& row : kCardKinds)
        for (const std::string& name : names_of(row))
            if (name == word) return std::string(row.name);
    return {};
}

std::vector<std::string> card_names(std::string_view kind) {
    for (const CardKind& row : kCardKinds)
        if (row.name == kind) return names_of(row);
    return {};
}

std::vector<std::string> card_kinds() {
    std::vector<std::string> names;
    for (const CardKind& row : kCardKinds)
        names.emplace_back(row.name);
    return names;
}

std::unique_ptr<CardModel> load_card(std::string_view kind,
                                     const std::filesystem::path& image_path) {
    std::unique_ptr<CardModel> card = make_card(kind);
    if (!card) throw std::runtime_error("unknown card kind '" + std::string(kind) + "'");
    std::vector<uint8_t> image = read_image_file(image_path, kMaxCardImageSize);
    if (!card->load_image(image))
        throw std::runtime_error("the " + std::string(kind) + " model refuses the image " +
                                 image_path.string());
    return card;
}

void save_card(const CardModel& model, const std::filesystem::path& path) {
    write_image_file(path, model.save_image());
}

std::vector<uint8_t> read_image_file(const std::filesystem::path& path, std::uintmax_t limit) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw file_error("cannot open", path);
    struct stat st {};
    // Tests the open descriptor, not the path, so the file checked is the one read even if the
    // path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("not a regular file: " + path.string());
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto error = file_error("cannot read", path);
            ::close(fd);
            throw error;
        }
        if (n == 0) break;
        // Tested before the append, so bytes never grows past limit, and on the bytes read, so a
        // file that grows meanwhile is caught too. A limit of 100000 takes chunks of 65536 and
        // 34464; one byte more throws.
        if (bytes.size() + static_cast<size_t>(n) > limit) {
            ::close(fd);
            throw std::runtime_error("image file too large: " + path.string());
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return bytes;
}

void write_image_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    // A new file of a name nobody could have planted (mkostemp creates it, 0600, or fails): a
    // fixed temporary name could be a link to another file, which O_TRUNC would empty.
    std::string name = path.string() + ".XXXXXX";
    // mkostemp overwrites the Xs inside name with the characters it chose, so the path is copied
    // only afterwards.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    const std::filesystem::path temporary = name;
    if (fd < 0) throw file_error("cannot create", temporary);
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked; done marks where the next call resumes. Empty
        // bytes skip the loop and give an empty file.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto error = file_error("cannot write", temporary);
            ::close(fd);
            ::unlink(temporary.c_str());
            throw error;
        }
        done += static_cast<size_t>(n);
    }
    bool synced = ::fsync(fd) == 0;
    // close stands first in the test so that it runs even after a failed fsync. Both must succeed
    // before the rename, or the old image could be replaced by data that never reached the disk.
    if (::close(fd) != 0 || !synced) {
        auto error = file_error("cannot write", temporary);
        ::unlink(temporary.c_str());
        throw error;
    }
    // Until this call the old file is untouched. The new one keeps the 0600 mode of the temporary,
    // whatever mode the old file had.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        auto error = file_error("cannot rename to", path);
        ::unlink(temporary.c_str());
        throw error;
    }
}

}  // namespace zkic::emu
