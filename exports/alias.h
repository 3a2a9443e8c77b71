// Second names of exported entries.
//
// Every export is defined once, as an `extern "C"` function at the end of the file that
// implements it, and declared and documented in include/zkic.h. A second name is not a copy: it
// is the same entry under another symbol, written right after the entry it names:
//
//     int16_t chk_4442(int32_t icdev) { ... }
//     ZKIC_ALIAS(chk_4432, chk_4442);
//
// The alias takes its own declaration from include/zkic.h (which must be included), so the two
// names may differ in a pointer type the entry treats alike (uchar_float and uchar_long). The
// entry must be defined in the same file. In include/zkic.h a second name is documented with a
// comment that opens with "The same entry as <entry>."; tests/exports_test.cpp holds those
// comments against libzkic.so: each second name has its entry's address, and exports that share
// an address are all documented so.
#pragma once

#define ZKIC_ALIAS(name, entry) extern "C" __typeof__(name) name __attribute__((alias(#entry)))
