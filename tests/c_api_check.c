/* A C caller of the conversions and DES, built as C against the shared library: it checks the
 * header's C declarations, the ones C++ cannot see (`xor`) and the float argument of
 * float_uchar, which travels in a floating-point register. Exits 0 when every check passes. */
#include <stdio.h>
#include <string.h>

#include "zkic.h"

static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "c_api_check: %s failed\n", what);
        ++failures;
    }
}

int main(void) {
    uint8_t out[8] = {0};
    static const uint8_t one[4] = {0x00, 0x00, 0x80, 0x3F};
    float f = 0.0f;
    int32_t l = 0;

    check(xor(0x5A, 0xFF) == 0xA5, "xor");
    check(zkic_xor(0x0F, 0xF0) == 0xFF, "zkic_xor");

    check(float_uchar(1.0f, out) == 0 && memcmp(out, one, 4) == 0, "float_uchar(1.0f)");
    check(uchar_float(one, &f) == 0 && f == 1.0f, "uchar_float");
    check(long_uchar(0x3F800000, out) == 0 && memcmp(out, one, 4) == 0, "long_uchar");
    check(uchar_long(one, &l) == 0 && l == 0x3F800000, "uchar_long");
    /* uchar_float is a second name of uchar_long; float_uchar must stay an entry of its own.
     * Both are compared as void (*)(void), the cast GCC allows between any function types. */
    check((void (*)(void))uchar_float == (void (*)(void))uchar_long, "uchar_float is uchar_long");
    check((void (*)(void))float_uchar != (void (*)(void))long_uchar,
          "float_uchar is its own entry");

    {
        static const uint8_t key[8] = {0x7C, 0xA1, 0x10, 0x45, 0x4A, 0x1A, 0x6E, 0x57};
        static const uint8_t plain[8] = {0x01, 0xA1, 0xD6, 0xD0, 0x39, 0x77, 0x67, 0x42};
        static const uint8_t cipher[8] = {0x69, 0x0F, 0x5B, 0x0D, 0x9A, 0x26, 0x93, 0x9B};
        check(DES_Encrypt(key, 8, plain, 8, out) == 8 && memcmp(out, cipher, 8) == 0,
              "DES_Encrypt");
        check(ic_decrypt(key, cipher, 8, out) == 0 && memcmp(out, plain, 8) == 0, "ic_decrypt");
    }
    {
        uint8_t text[] = "aa01";
        check(comm_bcc(4, text) == 0xAB && text[0] == 0xAA && text[2] == 0xAB, "comm_bcc");
    }

    if (failures == 0) printf("c_api_check: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
