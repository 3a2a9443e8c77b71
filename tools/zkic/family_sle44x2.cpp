// The SLE4442/4432 and SLE4428/4418 rows of the card-family table.
#include "card_family.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

// The values are positional: name, description, size, zones, code length, read, write, unlock,
// protect, counter. A member inserted among these in CardFamily would shift them. Protecting takes
// an address and data as writing does, so flat_write wraps pwr_4442 too; the 0-31 limit stands
// only in the description.
const CardFamily kSle4442{"4442",
                          "SLE4442: 256 bytes, 3-byte code, bytes 0-31 protectable",
                          256,
                          false,
                          3,
                          flat_read<srd_4442>,
                          flat_write<swr_4442>,
                          flat_unlock<csc_4442>,
                          flat_write<pwr_4442>,
                          flat_counter<rsct_4442>};
// With no code, the length is 0 and both unlock and counter are null; these three change together.
// Protection remains available.
const CardFamily kSle4432{"4432",
                          "SLE4432: 256 bytes without code, bytes 0-31 protectable",
                          256,
                          false,
                          0,
                          flat_read<srd_4432>,
                          flat_write<swr_4432>,
                          nullptr,
                          flat_write<pwr_4432>,
                          nullptr};
// Protection goes through wrwpb_4428 here, in the slot where the 4442 row has pwr_4442.
const CardFamily kSle4428{"4428",
                          "SLE4428: 1024 bytes, 2-byte code, every byte protectable",
                          1024,
                          false,
                          2,
                          flat_read<srd_4428>,
                          flat_write<swr_4428>,
                          flat_unlock<csc_4428>,
                          flat_write<wrwpb_4428>,
                          flat_counter<rsct_4428>};
// Combines the 4428 row's size and style of protection with the null code entries of the 4432 row.
const CardFamily kSle4418{"4418",
                          "SLE4418: 1024 bytes without code, every byte protectable",
                          1024,
                          false,
                          0,
                          flat_read<srd_4418>,
                          flat_write<swr_4418>,
                          nullptr,
                          flat_write<wrwpb_4418>,
                          nullptr};

// Must stay below the four rows: objects in one file are initialized in order of definition.
const FamilyRegistrar kRows[] = {FamilyRegistrar(kSle4442), FamilyRegistrar(kSle4432),
                                 FamilyRegistrar(kSle4428), FamilyRegistrar(kSle4418)};

}  // namespace
}  // namespace zkic::cli
