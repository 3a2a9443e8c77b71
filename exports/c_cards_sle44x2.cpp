// C entry points of the SLE4442/4432 and SLE4428/4418 cards. Second names are aliases of the one
// entry defined here.
#include "cards/sle4428.h"
#include "cards/sle4442.h"
#include "zkic.h"

namespace c = zkic::cards;

extern "C" {

// Calls pass straight through to zkic::cards with arguments and result unchanged, and several
// exported names lead to one body. The 4442 entries carry most of the 4432 and 2042 names as
// aliases, while the 4428 and 4418 entries each forward to a card function of their own. The c::
// prefix keeps an entry from calling itself, because both functions have the same name.
int16_t srd_4442(int32_t icdev, int16_t addr, int16_t len, uint8_t* buf) {
    return c::srd_4442(icdev, addr, len, buf);
}
int16_t swr_4442(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return c::swr_4442(icdev, addr, len, data);
}
// There is no start address, unlike pwr_4442: the caller gives a length and a buffer.
int16_t prd_4442(int32_t icdev, int16_t len, uint8_t* bits) {
    return c::prd_4442(icdev, len, bits);
}
int16_t pwr_4442(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return c::pwr_4442(icdev, addr, len, data);
}
int16_t csc_4442(int32_t icdev, int16_t len, const uint8_t* code) {
    return c::csc_4442(icdev, len, code);
}
int16_t wsc_4442(int32_t icdev, int16_t len, const uint8_t* code) {
    return c::wsc_4442(icdev, len, code);
}
int16_t rsc_4442(int32_t icdev, int16_t len, uint8_t* code) {
    return c::rsc_4442(icdev, len, code);
}
int16_t rsct_4442(int32_t icdev, int16_t* count) {
    return c::rsct_4442(icdev, count);
}
int16_t chk_4442(int32_t icdev) {
    return c::chk_4442(icdev);
}
// This is a real entry with its own card function, although the other 2042 names are aliases of
// 4442 entries. Turning it into an alias would replace its check with that of chk_4442.
int16_t chk_2042(int32_t icdev) {
    return c::chk_2042(icdev);
}

// The string is a symbol name that must be defined in this same translation unit. It matches
// because extern "C" leaves srd_4442 unmangled. The parameter list is written out by hand and has
// to follow any change to the target, since both names run the same code.
int16_t srd_4432(int32_t, int16_t, int16_t, uint8_t*) __attribute__((alias("srd_4442")));
int16_t srd_2042(int32_t, int16_t, int16_t, uint8_t*) __attribute__((alias("srd_4442")));
int16_t swr_4432(int32_t, int16_t, int16_t, const uint8_t*) __attribute__((alias("swr_4442")));
int16_t swr_2042(int32_t, int16_t, int16_t, const uint8_t*) __attribute__((alias("swr_4442")));
int16_t prd_4432(int32_t, int16_t, uint8_t*) __attribute__((alias("prd_4442")));
int16_t prd_2042(int32_t, int16_t, uint8_t*) __attribute__((alias("prd_4442")));
int16_t pwr_4432(int32_t, int16_t, int16_t, const uint8_t*) __attribute__((alias("pwr_4442")));
int16_t pwr_2042(int32_t, int16_t, int16_t, const uint8_t*) __attribute__((alias("pwr_4442")));
// From here to rsct_2042 the names exist for 2042 alone; there is no 4432 counterpart.
int16_t csc_2042(int32_t, int16_t, const uint8_t*) __attribute__((alias("csc_4442")));
int16_t wsc_2042(int32_t, int16_t, const uint8_t*) __attribute__((alias("wsc_4442")));
int16_t rsc_2042(int32_t, int16_t, uint8_t*) __attribute__((alias("rsc_4442")));
int16_t rsct_2042(int32_t, int16_t*) __attribute__((alias("rsct_4442")));
// Both names have one address, so the code cannot tell which was called: chk_4432 and chk_4442
// give the same answer for the same card.
int16_t chk_4432(int32_t) __attribute__((alias("chk_4442")));

int16_t srd_4428(int32_t icdev, int16_t addr, int16_t len, uint8_t* buf) {
    return c::srd_4428(icdev, addr, len, buf);
}
int16_t swr_4428(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return c::swr_4428(icdev, addr, len, data);
}
int16_t rdwpb_4428(int32_t icdev, int16_t addr, int16_t len, uint8_t* buf) {
    return c::rdwpb_4428(icdev, addr, len, buf);
}
int16_t wrwpb_4428(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return c::wrwpb_4428(icdev, addr, len, data);
}
int16_t pwr_4428(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return c::pwr_4428(icdev, addr, len, data);
}
int16_t csc_4428(int32_t icdev, int16_t len, const uint8_t* code) {
    return c::csc_4428(icdev, len, code);
}
int16_t wsc_4428(int32_t icdev, int16_t len, const uint8_t* code) {
    return c::wsc_4428(icdev, len, code);
}
int16_t rsc_4428(int32_t icdev, int16_t len, uint8_t* code) {
    return c::rsc_4428(icdev, len, code);
}
int16_t rsct_4428(int32_t icdev, int16_t* count) {
    return c::rsct_4428(icdev, count);
}
int16_t chk_4428(int32_t icdev) {
    return c::chk_4428(icdev);
}

// The 4418 entries are separate functions, not aliases of the 4428 ones, so a change to srd_4428
// does not reach srd_4418 through this layer.
int16_t srd_4418(int32_t icdev, int16_t addr, int16_t len, uint8_t* buf) {
    return c::srd_4418(icdev, addr, len, buf);
}
int16_t swr_4418(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return c::swr_4418(icdev, addr, len, data);
}
int16_t rdwpb_4418(int32_t icdev, int16_t addr, int16_t len, uint8_t* buf) {
    return c::rdwpb_4418(icdev, addr, len, buf);
}
int16_t wrwpb_4418(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return c::wrwpb_4418(icdev, addr, len, data);
}
int16_t pwr_4418(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return c::pwr_4418(icdev, addr, len, data);
}
int16_t chk_4418(int32_t icdev) {
    return c::chk_4418(icdev);
}
// Despite its general name this runs chk_4418 and nothing else; any change to that check changes
// this one too.
int16_t auto_chk(int32_t) __attribute__((alias("chk_4418")));

}  // extern "C"
