// C entry points of the SLE4404, SLE4406 / SLE4436, AT88SC101 and AT88SC102 cards.
#include "cards/at88sc10x.h"
#include "cards/sle4404.h"
#include "zkic.h"

namespace c = zkic::cards;

extern "C" {

// Plain C symbols are put in front of the functions in zkic::cards: each entry hands its arguments
// on unchanged and returns the callee's int16_t as its own result. Nothing is checked, converted
// or kept here, so a negative length or a null pointer reaches the card function just as the
// caller gave it. The c:: prefix is essential: entry and callee share a name, and an unqualified
// call inside srd_4404 would find the global srd_4404 and recurse without end.
int16_t srd_4404(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) {
    return c::srd_4404(icdev, addr, len, out);
}
int16_t swr_4404(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return c::swr_4404(icdev, addr, len, data);
}
int16_t ser_4404(int32_t icdev, int16_t addr, int16_t len) {
    return c::ser_4404(icdev, addr, len);
}
// The code is const here and in wsc_4404, while rsc_4404 takes a writable buffer of the same
// length type. Keep that difference, since it lets the compiler reject a constant buffer passed to
// the reading entry.
int16_t csc_4404(int32_t icdev, int16_t len, const uint8_t* code) {
    return c::csc_4404(icdev, len, code);
}
int16_t wsc_4404(int32_t icdev, int16_t len, const uint8_t* code) {
    return c::wsc_4404(icdev, len, code);
}
int16_t rsc_4404(int32_t icdev, int16_t len, uint8_t* code) {
    return c::rsc_4404(icdev, len, code);
}
// The signature equals that of resct_4404, and the pairs csc/cesc, wsc/wesc and rsc/resc match in
// the same way. The names differ by one letter, so a mixed-up callee still compiles; compare both
// names by eye when editing.
int16_t rsct_4404(int32_t icdev, int16_t* count) {
    return c::rsct_4404(icdev, count);
}
int16_t cesc_4404(int32_t icdev, int16_t len, const uint8_t* code) {
    return c::cesc_4404(icdev, len, code);
}
int16_t wesc_4404(int32_t icdev, int16_t len, const uint8_t* code) {
    return c::wesc_4404(icdev, len, code);
}
int16_t resc_4404(int32_t icdev, int16_t len, uint8_t* code) {
    return c::resc_4404(icdev, len, code);
}
int16_t resct_4404(int32_t icdev, int16_t* count) {
    return c::resct_4404(icdev, count);
}
// The flag travels as a full int16_t and is not reduced to 0 or 1 here: a flag of 2 arrives in the
// card function as 2.
int16_t fakefus_4404(int32_t icdev, int16_t flag) {
    return c::fakefus_4404(icdev, flag);
}
int16_t clrpr_4404(int32_t icdev) {
    return c::clrpr_4404(icdev);
}
int16_t clrrd_4404(int32_t icdev) {
    return c::clrrd_4404(icdev);
}
int16_t psnl_4404(int32_t icdev) {
    return c::psnl_4404(icdev);
}
int16_t chk_4404(int32_t icdev) {
    return c::chk_4404(icdev);
}
int16_t srd_4406(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) {
    return c::srd_4406(icdev, addr, len, out);
}
int16_t swr_4406(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return c::swr_4406(icdev, addr, len, data);
}
// Unlike swr_4406 this takes an address but no length, so the caller cannot choose an extent.
int16_t eswc_4406(int32_t icdev, int16_t addr) {
    return c::eswc_4406(icdev, addr);
}
int16_t csc_4406(int32_t icdev, int16_t len, const uint8_t* code) {
    return c::csc_4406(icdev, len, code);
}
int16_t wsc_4406(int32_t icdev, int16_t len, const uint8_t* code) {
    return c::wsc_4406(icdev, len, code);
}
int16_t rsc_4406(int32_t icdev, int16_t len, uint8_t* code) {
    return c::rsc_4406(icdev, len, code);
}
int16_t rsct_4406(int32_t icdev, int16_t* count) {
    return c::rsct_4406(icdev, count);
}
int16_t psnl_4406(int32_t icdev) {
    return c::psnl_4406(icdev);
}
int16_t chk_4406(int32_t icdev) {
    return c::chk_4406(icdev);
}
// This calls its own card function instead of being a second name of chk_4406, so the two checks
// can give different results for the same handle.
int16_t chk_4436(int32_t icdev) {
    return c::chk_4436(icdev);
}
int16_t srd_101(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) {
    return c::srd_101(icdev, addr, len, out);
}
int16_t swr_101(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return c::swr_101(icdev, addr, len, data);
}
int16_t ser_101(int32_t icdev, int16_t addr, int16_t len) {
    return c::ser_101(icdev, addr, len);
}
int16_t csc_101(int32_t icdev, int16_t len, const uint8_t* code) {
    return c::csc_101(icdev, len, code);
}
int16_t rsc_101(int32_t icdev, int16_t len, uint8_t* code) {
    return c::rsc_101(icdev, len, code);
}
int16_t wsc_101(int32_t icdev, int16_t len, const uint8_t* code) {
    return c::wsc_101(icdev, len, code);
}
int16_t rsct_101(int32_t icdev, int16_t* count) {
    return c::rsct_101(icdev, count);
}
int16_t cesc_101(int32_t icdev, int16_t len, const uint8_t* code) {
    return c::cesc_101(icdev, len, code);
}
int16_t resc_101(int32_t icdev, int16_t len, uint8_t* code) {
    return c::resc_101(icdev, len, code);
}
int16_t wesc_101(int32_t icdev, int16_t len, const uint8_t* code) {
    return c::wesc_101(icdev, len, code);
}
int16_t resct_101(int32_t icdev, int16_t* count) {
    return c::resct_101(icdev, count);
}
int16_t clrpr_101(int32_t icdev) {
    return c::clrpr_101(icdev);
}
int16_t clrrd_101(int32_t icdev) {
    return c::clrrd_101(icdev);
}
int16_t fakefus_101(int32_t icdev, int16_t flag) {
    return c::fakefus_101(icdev, flag);
}
int16_t psnl_101(int32_t icdev) {
    return c::psnl_101(icdev);
}
int16_t chk_101(int32_t icdev) {
    return c::chk_101(icdev);
}
// The 102 entries that work on an address take the zone first, directly after the handle. Zone,
// address and length are all int16_t, so the compiler does not notice a swapped pair.
int16_t srd_102(int32_t icdev, int16_t zone, int16_t addr, int16_t len, uint8_t* out) {
    return c::srd_102(icdev, zone, addr, len, out);
}
int16_t swr_102(int32_t icdev, int16_t zone, int16_t addr, int16_t len, const uint8_t* data) {
    return c::swr_102(icdev, zone, addr, len, data);
}
int16_t ser_102(int32_t icdev, int16_t zone, int16_t addr, int16_t len) {
    return c::ser_102(icdev, zone, addr, len);
}
int16_t csc_102(int32_t icdev, int16_t len, const uint8_t* code) {
    return c::csc_102(icdev, len, code);
}
int16_t rsc_102(int32_t icdev, int16_t len, uint8_t* code) {
    return c::rsc_102(icdev, len, code);
}
int16_t wsc_102(int32_t icdev, int16_t len, const uint8_t* code) {
    return c::wsc_102(icdev, len, code);
}
int16_t rsct_102(int32_t icdev, int16_t* count) {
    return c::rsct_102(icdev, count);
}
// The zone comes before the length, while csc_102 has no zone at all. A call with (icdev, 1, 4,
// code) means zone 1 and length 4; swapped, it would compile just as well and mean zone 4 and
// length 1.
int16_t cesc_102(int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) {
    return c::cesc_102(icdev, zone, len, code);
}
int16_t wesc_102(int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) {
    return c::wesc_102(icdev, zone, len, code);
}
int16_t resc_102(int32_t icdev, int16_t zone, int16_t len, uint8_t* code) {
    return c::resc_102(icdev, zone, len, code);
}
int16_t resct_102(int32_t icdev, int16_t zone, int16_t* count) {
    return c::resct_102(icdev, zone, count);
}
// The zone is part of the call here and in clrrd_102, whereas clrpr_101 and clrrd_101 take the
// handle alone.
int16_t clrpr_102(int32_t icdev, int16_t zone) {
    return c::clrpr_102(icdev, zone);
}
int16_t clrrd_102(int32_t icdev, int16_t zone) {
    return c::clrrd_102(icdev, zone);
}
int16_t fakefus_102(int32_t icdev, int16_t flag) {
    return c::fakefus_102(icdev, flag);
}
int16_t psnl_102(int32_t icdev) {
    return c::psnl_102(icdev);
}
int16_t chk_102(int32_t icdev) {
    return c::chk_102(icdev);
}

}  // extern "C"
