/*
 * read_protected_1608: authenticates to an AT88SC1608 card with the library's cipher, then reads
 * a zone that only an authenticated host may read.
 *
 *   read_protected_1608 SECRET_FILE [ZONE]
 *
 * SECRET_FILE holds the card's secret Gc as 16 hexadecimal digits (spaces allowed); ZONE is the
 * user zone to read (default 1; a fresh emulated card keeps its zone 1 for authenticated hosts).
 * The reader is found by discovery (ic_init). Exit status: 0 when the card accepted and proved
 * that it holds the secret and the zone was read, 1 when something was refused, 2 for wrong
 * arguments.
 *
 * The steps are the cards' convention (see SetInit in zkic.h): read the cryptogram Ci from the
 * configuration zone, draw a random number Q, SetInit(Ci, Gc, Q), Authenticate(Ch, Ci_next),
 * send Q and Ch with init_auth_1608, and read the cryptogram back: a card that holds Gc now shows
 * FF and bytes 1 to 7 of Ci_next.
 */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zkic.h>

enum { kBlock = 8, kCryptogram = 0x20, kReadLength = 48 };

static void print_hex(const char* label, const uint8_t* bytes, int n) {
    printf("%s", label);
    for (int i = 0; i < n; ++i)
        printf(" %02X", bytes[i]);
    printf("\n");
}

/* The secret from a file: 16 hexadecimal digits, white space ignored. 0 on success. */
static int read_secret(const char* path, uint8_t secret[kBlock]) {
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    uint8_t digits[2 * kBlock + 1];
    int n = 0, c;
    while ((c = fgetc(f)) != EOF && n <= 2 * kBlock) {
        if (isspace(c)) continue;
        digits[n++] = (uint8_t)c;
    }
    fclose(f);
    if (n != 2 * kBlock) return -1;
    digits[n] = 0;
    /* asc_hex, the library's own conversion: 0, or IC_ERR_NO_READER for a bad digit. */
    int rc = asc_hex(digits, secret, kBlock);
    memset(digits, 0, sizeof digits);
    return rc == 0 ? 0 : -1;
}

static int random_bytes(uint8_t* out, size_t n) {
    FILE* f = fopen("/dev/urandom", "rb");
    if (!f) return -1;
    size_t got = fread(out, 1, n, f);
    fclose(f);
    return got == n ? 0 : -1;
}

/* The attempts left: the 1 bits of the counter byte. */
static int attempts(uint8_t counter) {
    int n = 0;
    for (; counter; counter &= (uint8_t)(counter - 1))
        ++n;
    return n;
}

static int authenticate(int32_t icdev, const uint8_t secret[kBlock]) {
    uint8_t ci[kBlock], q[kBlock], ch[kBlock], next[kBlock], values[2 * kBlock], after[kBlock];
    int16_t s = srdconfig_1608(icdev, kCryptogram, kBlock, ci);
    if (s != 0) {
        fprintf(stderr, "reading the cryptogram: %s\n", zkic_strerror(s));
        return -1;
    }
    if (ci[0] == 0) {
        fprintf(stderr, "the card has no authentication attempts left\n");
        return -1;
    }
    if (random_bytes(q, kBlock) != 0) {
        fprintf(stderr, "no random number\n");
        return -1;
    }
    SetInit(ci, secret, q);
    Authenticate(ch, next);
    memcpy(values, q, kBlock);
    memcpy(values + kBlock, ch, kBlock);
    s = init_auth_1608(icdev, 2 * kBlock, values);
    int16_t read_back = srdconfig_1608(icdev, kCryptogram, kBlock, after);

    /* Leave no copy of the secret in the cipher's state. */
    const uint8_t zero[kBlock] = {0};
    SetInit(zero, zero, zero);

    if (s != 0) {
        fprintf(stderr, "authentication refused: %s", zkic_strerror(s));
        if (read_back == 0) fprintf(stderr, "; %d attempts left", attempts(after[0]));
        fprintf(stderr, "\n");
        return -1;
    }
    next[0] = 0xFF; /* the card sets its attempts counter back to FF */
    if (read_back != 0 || memcmp(after, next, kBlock) != 0) {
        fprintf(stderr, "the card did not prove that it holds the secret\n");
        return -1;
    }
    printf("authentication: accepted, and the card's new cryptogram is the one expected\n");
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s SECRET_FILE [ZONE]\n", argv[0]);
        return 2;
    }
    char* end = NULL;
    const long zone = argc == 3 ? strtol(argv[2], &end, 10) : 1;
    if ((argc == 3 && (*argv[2] == 0 || *end != 0)) || zone < 0 || zone > 8) {
        fprintf(stderr, "ZONE is 0 to 8\n");
        return 2;
    }
    uint8_t secret[kBlock];
    if (read_secret(argv[1], secret) != 0) {
        fprintf(stderr, "%s: not a readable file of 16 hexadecimal digits\n", argv[1]);
        return 2;
    }

    int32_t icdev = ic_init(0, 115200);
    if (icdev <= 0) {
        fprintf(stderr, "no reader: %s\n", zkic_strerror(icdev));
        return 1;
    }
    int rc = 1;
    uint8_t atr[4], data[kReadLength];
    int16_t s;
    if (reset_1608(icdev, 4, atr) != 0) {
        fprintf(stderr, "no AT88SC1608 answers in the reader\n");
        goto done;
    }
    print_hex("card answers to reset:", atr, 4);

    s = srd_1608(icdev, (int16_t)zone, 0, kReadLength, data);
    printf("zone %ld before authentication: %s\n", zone, s == 0 ? "readable" : zkic_strerror(s));

    if (authenticate(icdev, secret) != 0) goto done;
    s = srd_1608(icdev, (int16_t)zone, 0, kReadLength, data);
    if (s != 0) {
        fprintf(stderr, "reading zone %ld: %s\n", zone, zkic_strerror(s));
        goto done;
    }
    printf("zone %ld:", zone);
    for (int i = 0; i < kReadLength; ++i)
        printf(" %02X", data[i]);
    printf("\n        \"");
    for (int i = 0; i < kReadLength; ++i)
        putchar(data[i] >= 0x20 && data[i] < 0x7F ? data[i] : '.');
    printf("\"\n");
    rc = 0;
done:
    memset(secret, 0, sizeof secret);
    ic_exit(icdev);
    return rc;
}
