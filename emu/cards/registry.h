// The card models the emulator can put into a reader's slot, by name, and their image files.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emu/card.h"

namespace zkic::emu {

// A new card of the named kind in its factory state, or nullptr for an unknown kind.
std::unique_ptr<CardModel> make_card(std::string_view kind);

// How many bytes at the start of a card's image are its memory, byte for byte at the addresses
// the card's commands use (an EEPROM's image is its memory; an SLE4442's memory comes before its
// protection bits; a flash card's pages follow each other). 0 for a kind whose image holds no
// such range (files, zones, 16-bit words) and for an unknown kind.
size_t card_memory_at_image_start(std::string_view kind);

// Every kind make_card knows, in table order.
std::vector<std::string> card_kinds();

// The kind that `word` names (a kind, the card family's name in the library or the chip's, as
// 4442, sle4442, at24c02); "" when it names none.
std::string card_kind_named(std::string_view word);
// Every name of `kind`, its own first; none for an unknown kind.
std::vector<std::string> card_names(std::string_view kind);

// Largest card image file read (a flash card image is about half a megabyte).
inline constexpr std::uintmax_t kMaxCardImageSize = 4u << 20;

// A card of `kind` loaded from `image_path`. Throws std::runtime_error for an unknown kind, a
// file that cannot be read or is larger than kMaxCardImageSize, or an image the model refuses.
std::unique_ptr<CardModel> load_card(std::string_view kind,
                                     const std::filesystem::path& image_path);

// Writes the model's image to `path` (through a temporary file and a rename, so a crash never
// leaves half an image). Throws std::runtime_error when it cannot be written.
void save_card(const CardModel& model, const std::filesystem::path& path);

// Shared by reader and card images: reads a whole file of at most `limit` bytes, and writes one
// atomically (a new temporary file beside it, PATH.XXXXXX, renamed over it). Both throw
// std::runtime_error.
std::vector<uint8_t> read_image_file(const std::filesystem::path& path, std::uintmax_t limit);
void write_image_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);

}  // namespace zkic::emu
