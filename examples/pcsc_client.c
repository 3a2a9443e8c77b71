/*
 * pcsc_client - a PC/SC application reading a memory card in a ZKIC reader through pcscd.
 *
 *   pcsc_client [READER_NUMBER [ADDRESS [LENGTH]]]
 *
 * Lists the readers pcscd offers, connects to one (the first without an argument), prints the
 * card's answer to reset and, for a memory card (the storage-card ATR 3B 8F 80 01 80 4F ...),
 * reads LENGTH bytes (default 16, at most 256) at ADDRESS (default 0) with READ BINARY
 * (FF B0 P1 P2 Le); a card that ends before gives the bytes up to its end (status word 62 82).
 * Exit status 0 on success, 1 on a failure, 2 for a bad argument.
 */
#include <winscard.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void print_hex(const char* label, const unsigned char* bytes, unsigned long n) {
    printf("%s", label);
    for (unsigned long i = 0; i < n; ++i)
        printf(" %02X", bytes[i]);
    printf("\n");
}

static int number_arg(const char* text, long min, long max, long* out) {
    char* end = NULL;
    long v = strtol(text, &end, 0);
    if (!*text || *end || v < min || v > max) return 0;
    *out = v;
    return 1;
}

static int failed(const char* what, LONG rv) {
    fprintf(stderr, "pcsc_client: %s: %s\n", what, pcsc_stringify_error(rv));
    return 1;
}

int main(int argc, char** argv) {
    long wanted = 0, address = 0, length = 16;
    if (argc > 4 || (argc > 1 && !number_arg(argv[1], 0, 255, &wanted)) ||
        (argc > 2 && !number_arg(argv[2], 0, 0xFFFF, &address)) ||
        (argc > 3 && !number_arg(argv[3], 1, 256, &length))) {
        fprintf(stderr, "usage: pcsc_client [READER_NUMBER [ADDRESS [LENGTH]]]\n");
        return 2;
    }

    SCARDCONTEXT context;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &context);
    if (rv != SCARD_S_SUCCESS) return failed("SCardEstablishContext", rv);

    int status = 1;
    char* readers = NULL;
    DWORD readers_size = SCARD_AUTOALLOCATE;
    rv = SCardListReaders(context, NULL, (LPSTR)&readers, &readers_size);
    if (rv != SCARD_S_SUCCESS) {
        failed("SCardListReaders", rv);
        goto release;
    }
    /* A multi-string: names ended by NUL, the list by one more. */
    const char* chosen = NULL;
    long index = 0;
    for (const char* name = readers; *name; name += strlen(name) + 1, ++index) {
        printf("reader %ld: %s\n", index, name);
        if (index == wanted) chosen = name;
    }
    if (!chosen) {
        fprintf(stderr, "pcsc_client: there is no reader %ld\n", wanted);
        goto free_readers;
    }

    SCARDHANDLE card;
    DWORD protocol = 0;
    rv = SCardConnect(context, chosen, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                      &card, &protocol);
    if (rv != SCARD_S_SUCCESS) {
        failed("SCardConnect", rv);
        goto free_readers;
    }

    unsigned char atr[MAX_ATR_SIZE];
    DWORD atr_size = sizeof atr, state = 0, name_size = 0;
    rv = SCardStatus(card, NULL, &name_size, &state, &protocol, atr, &atr_size);
    if (rv != SCARD_S_SUCCESS) {
        failed("SCardStatus", rv);
        goto disconnect;
    }
    print_hex("ATR:", atr, atr_size);

    static const unsigned char storage_head[] = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F};
    if (atr_size < sizeof storage_head || memcmp(atr, storage_head, sizeof storage_head) != 0) {
        printf("not a memory card: nothing read\n");
        status = 0;
        goto disconnect;
    }
    printf("memory card: standard 0x%02X, card name %02X %02X\n", atr[12], atr[13], atr[14]);
    unsigned char command[5] = {0xFF, 0xB0, (unsigned char)(address >> 8), (unsigned char)address,
                                (unsigned char)(length & 0xFF)};
    unsigned char response[258];
    DWORD response_size = sizeof response;
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    rv = SCardTransmit(card, pci, command, sizeof command, NULL, response, &response_size);
    if (rv != SCARD_S_SUCCESS) {
        failed("SCardTransmit", rv);
        goto disconnect;
    }
    if (response_size < 2) {
        fprintf(stderr, "pcsc_client: a response without a status word\n");
        goto disconnect;
    }
    const unsigned sw = (unsigned)response[response_size - 2] << 8 | response[response_size - 1];
    if (sw != 0x9000 && sw != 0x6282) {
        fprintf(stderr, "pcsc_client: READ BINARY refused: %04X\n", sw);
        goto disconnect;
    }
    printf("read %lu bytes at %ld:", (unsigned long)(response_size - 2), address);
    print_hex("", response, response_size - 2);
    if (sw == 0x6282) printf("(the card ends there)\n");
    status = 0;

disconnect:
    SCardDisconnect(card, SCARD_LEAVE_CARD);
free_readers:
    SCardFreeMemory(context, readers);
release:
    SCardReleaseContext(context);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "pcsc_client: cannot write the output\n");
        return 1;
    }
    return status;
}
