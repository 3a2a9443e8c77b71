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
// entry must be defined in the same file. tests/exports_test.cpp reads the uses of this macro and
// checks that each second name resolves to its entry's address in libzkic.so.
#pragma once

#define ZKIC_ALIAS(name, entry) extern "C" __typeof__(name) name __attribute__((alias(#entry)))
