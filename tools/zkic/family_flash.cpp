// The AT45D041 and SSF1101 flash-card rows of the card-family table. An address counts through
// the pages: page a / 264 and offset a % 264 on the AT45D041, block a / 1024 and offset a % 1024
// on the SSF1101. Long transfers go in pieces of 16 pages and 4 blocks.
#include "card_family.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

// Asks the reader's version: a newer reader ("VTQXA...") then gets whole pages per frame.
void learn_reader_model(int32_t icdev) {
    uint8_t version[18] = {};
    srd_ver(icdev, 18, version);
}

const FamilyRegistrar kAt45d041({.name = "45d041",
                                 .description = "AT45D041 flash, 2048 pages of 264 bytes (540672)",
                                 .size = 2048 * 264,
                                 .zones = kZone0,
                                 .code_length = 0,
                                 .read = paged_read<srd_45d041, 264>,
                                 .write = paged_write<swr_45d041, 264>,
                                 .unlock = nullptr,
                                 .protect = nullptr,
                                 .counter = nullptr,
                                 .piece = 16 * 264,
                                 .prepare = learn_reader_model,
                                 .chip = "AT45D041",
                                 .check = chk_45d041,
                                 .check_name = "chk_45d041"});
const FamilyRegistrar kSsf1101({.name = "ssf1101",
                                .description = "SSF1101 flash, 512 blocks of 1024 bytes (524288)",
                                .size = 512 * 1024,
                                .zones = kZone0,
                                .code_length = 0,
                                .read = paged_read<srd_ssf1101, 1024>,
                                .write = paged_write<swr_ssf1101, 1024>,
                                .unlock = nullptr,
                                .protect = nullptr,
                                .counter = nullptr,
                                .erase_all = eral_ssf1101,
                                .piece = 4 * 1024,
                                .chip = "SSF1101",
                                .check = chk_ssf1101,
                                .check_name = "chk_ssf1101"});

}  // namespace
}  // namespace zkic::cli
