// The SLE4442/4432 and SLE4428/4418 rows of the card-family table.
#include "tools/zkic/card_family.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

// The families have no zones: the zone argument is always 0 and not passed on.
template <int16_t (*F)(int32_t, int16_t, int16_t, uint8_t*)>
int16_t read(int32_t icdev, int16_t, int16_t addr, int16_t len, uint8_t* out) {
    return F(icdev, addr, len, out);
}
template <int16_t (*F)(int32_t, int16_t, int16_t, const uint8_t*)>
int16_t write(int32_t icdev, int16_t, int16_t addr, int16_t len, const uint8_t* data) {
    return F(icdev, addr, len, data);
}
template <int16_t (*F)(int32_t, int16_t, const uint8_t*)>
int16_t unlock(int32_t icdev, int16_t, std::span<const uint8_t> code) {
    return F(icdev, static_cast<int16_t>(code.size()), code.data());
}
template <int16_t (*F)(int32_t, int16_t*)>
int16_t counter(int32_t icdev, int16_t, int16_t* count) {
    return F(icdev, count);
}

const CardFamily kSle4442{"sle4442",
                          "SLE4442: 256 bytes, 3-byte code, bytes 0-31 protectable",
                          256,
                          false,
                          3,
                          read<srd_4442>,
                          write<swr_4442>,
                          unlock<csc_4442>,
                          write<pwr_4442>,
                          counter<rsct_4442>};
const CardFamily kSle4432{"sle4432",
                          "SLE4432: 256 bytes without code, bytes 0-31 protectable",
                          256,
                          false,
                          0,
                          read<srd_4432>,
                          write<swr_4432>,
                          nullptr,
                          write<pwr_4432>,
                          nullptr};
const CardFamily kSle4428{"sle4428",
                          "SLE4428: 1024 bytes, 2-byte code, every byte protectable",
                          1024,
                          false,
                          2,
                          read<srd_4428>,
                          write<swr_4428>,
                          unlock<csc_4428>,
                          write<wrwpb_4428>,
                          counter<rsct_4428>};
const CardFamily kSle4418{"sle4418",
                          "SLE4418: 1024 bytes without code, every byte protectable",
                          1024,
                          false,
                          0,
                          read<srd_4418>,
                          write<swr_4418>,
                          nullptr,
                          write<wrwpb_4418>,
                          nullptr};

const FamilyRegistrar kRows[] = {FamilyRegistrar(kSle4442), FamilyRegistrar(kSle4432),
                                 FamilyRegistrar(kSle4428), FamilyRegistrar(kSle4418)};

}  // namespace
}  // namespace zkic::cli
