// The AT45D041 and SSF1101 flash-card rows of the card-family table. An address counts through
// the pages (blocks) as the family table sizes them: page a / page size, offset a % page size.
// Long transfers go in pieces of 16 pages and 4 blocks.
#include "card_family.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

constexpr char kAt45d041[] = "45d041";
constexpr char kSsf1101[] = "ssf1101";

// Asks the reader's version: a newer reader ("VTQXA...") then gets whole pages per frame.
void learn_reader_model(int32_t icdev) {
    uint8_t version[18] = {};
    srd_ver(icdev, 18, version);
}

const FamilyRegistrar kAt45d041Row({.name = kAt45d041,
                                    .read = paged_read<srd_45d041, kAt45d041>,
                                    .write = paged_write<swr_45d041, kAt45d041>,
                                    .unlock = nullptr,
                                    .protect = nullptr,
                                    .counter = nullptr,
                                    .prepare = learn_reader_model,
                                    .pages_per_call = 16,
                                    .kind = "flash"});
const FamilyRegistrar kSsf1101Row({.name = kSsf1101,
                                   .read = paged_read<srd_ssf1101, kSsf1101>,
                                   .write = paged_write<swr_ssf1101, kSsf1101>,
                                   .unlock = nullptr,
                                   .protect = nullptr,
                                   .counter = nullptr,
                                   .erase_all = eral_ssf1101,
                                   .pages_per_call = 4,
                                   .kind = "flash",
                                   .page_word = "block"});

}  // namespace
}  // namespace zkic::cli
