// The SLE4442/4432 and SLE4428/4418 rows of the card-family table.
#include "card_family.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

// The SLE4428 keeps its code in bytes 1022 and 1023: writes reach bytes 0 to 1020 only.
int32_t write_end_4428(int16_t) {
    return 1021;
}

const CardFamily kSle4442{.name = "4442",
                          .description = "SLE4442: 256 bytes, 3-byte code, bytes 0-31 protectable",
                          .size = 256,
                          .zones = kZone0,
                          .code_length = 3,
                          .read = flat_read<srd_4442>,
                          .write = flat_write<swr_4442>,
                          .unlock = flat_unlock<csc_4442>,
                          .protect = flat_write<pwr_4442>,
                          .counter = flat_counter<rsct_4442>,
                          .chip = "SLE4442",
                          .check = chk_4442,
                          .check_name = "chk_4442",
                          .protect_end = 32};
const CardFamily kSle4432{.name = "4432",
                          .description = "SLE4432: 256 bytes without code, bytes 0-31 protectable",
                          .size = 256,
                          .zones = kZone0,
                          .code_length = 0,
                          .read = flat_read<srd_4432>,
                          .write = flat_write<swr_4432>,
                          .unlock = nullptr,
                          .protect = flat_write<pwr_4432>,
                          .counter = nullptr,
                          .chip = "SLE4432",
                          .check = chk_4432,
                          .check_name = "chk_4432",
                          .protect_end = 32};
const CardFamily kSle4428{.name = "4428",
                          .description = "SLE4428: 1024 bytes, 2-byte code, every byte protectable",
                          .size = 1024,
                          .zones = kZone0,
                          .code_length = 2,
                          .read = flat_read<srd_4428>,
                          .write = flat_write<swr_4428>,
                          .unlock = flat_unlock<csc_4428>,
                          .protect = flat_write<wrwpb_4428>,
                          .counter = flat_counter<rsct_4428>,
                          .chip = "SLE4428",
                          .check = chk_4428,
                          .check_name = "chk_4428",
                          .write_end = write_end_4428};
// chk_4418 accepts any card without asking it; an SLE4418 carries the SLE4428's identification
// bytes, which chk_4428 looks for.
const CardFamily kSle4418{.name = "4418",
                          .description = "SLE4418: 1024 bytes without code, every byte protectable",
                          .size = 1024,
                          .zones = kZone0,
                          .code_length = 0,
                          .read = flat_read<srd_4418>,
                          .write = flat_write<swr_4418>,
                          .unlock = nullptr,
                          .protect = flat_write<wrwpb_4418>,
                          .counter = nullptr,
                          .chip = "SLE4418",
                          .check = chk_4428,
                          .check_name = "chk_4428"};

const FamilyRegistrar kRows[] = {FamilyRegistrar(kSle4442), FamilyRegistrar(kSle4432),
                                 FamilyRegistrar(kSle4428), FamilyRegistrar(kSle4418)};

}  // namespace
}  // namespace zkic::cli
