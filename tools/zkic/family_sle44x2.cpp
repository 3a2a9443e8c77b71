// The SLE4442/4432 and SLE4428/4418 rows of the card-family table.
#include "card_family.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

const FamilyRegistrar kRows[] = {
    FamilyRegistrar({.name = "4442",
                     .read = flat_read<srd_4442>,
                     .write = flat_write<swr_4442>,
                     .unlock = flat_unlock<csc_4442>,
                     .protect = flat_write<pwr_4442>,
                     .counter = flat_counter<rsct_4442>}),
    FamilyRegistrar({.name = "4432",
                     .read = flat_read<srd_4432>,
                     .write = flat_write<swr_4432>,
                     .unlock = nullptr,
                     .protect = flat_write<pwr_4432>,
                     .counter = nullptr}),
    FamilyRegistrar({.name = "4428",
                     .read = flat_read<srd_4428>,
                     .write = flat_write<swr_4428>,
                     .unlock = flat_unlock<csc_4428>,
                     .protect = flat_write<wrwpb_4428>,
                     .counter = flat_counter<rsct_4428>}),
    // chk_4418 accepts any card without asking it; an SLE4418 carries the SLE4428's
    // identification bytes, which chk_4428 looks for.
    FamilyRegistrar({.name = "4418",
                     .read = flat_read<srd_4418>,
                     .write = flat_write<swr_4418>,
                     .unlock = nullptr,
                     .protect = flat_write<wrwpb_4418>,
                     .counter = nullptr,
                     .check = chk_4428,
                     .check_name = "chk_4428"}),
};

}  // namespace
}  // namespace zkic::cli
