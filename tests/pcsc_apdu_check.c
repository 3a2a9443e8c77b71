/*
 * pcsc_apdu_check - a C client of pcscd for the driver's tests: runs steps against one reader
 * and checks every answer.
 *
 *   pcsc_apdu_check READER STEP...
 *
 * Steps:  atr:HEX          connect (if not connected) and compare the card's ATR
 *         COMMAND=RESPONSE  SCardTransmit the command APDU (hex) and compare the whole response
 *         reset            reconnect, resetting the card
 *         absent, present  disconnect, then wait (SCardGetStatusChange, 20 s at most) until the
 *                          reader shows no card / a card; prints "waiting" once it watches
 * Exit status 0 when every step matched, 1 at the first that did not (named on stderr), 2 for a
 * bad step.
 */
#include <winscard.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Set up once in main before the first step and used by the connect and status calls, so steps
   share one context. */
static SCARDCONTEXT context;
static SCARDHANDLE card;
/* Says whether `card` holds a live handle. connect_card sets it, wait_for clears it, and main
   reads it to decide on the final disconnect. */
static int connected;
static DWORD protocol;

/* Pairs digits through `high`, where -1 means no digit is pending. Whitespace is skipped even
   inside a byte, so "9 0 00" gives 90 00. Returns (size_t)-1 for a character that is not hex, an
   odd number of digits or more than `room` bytes; empty text gives 0. */
static size_t parse_hex(const char* text, size_t n, unsigned char* out, size_t room) {
    size_t count = 0;
    int high = -1;
    for (size_t i = 0; i < n; ++i) {
        int c = (unsigned char)text[i];
        if (isspace(c)) continue;
        int v = isdigit(c) ? c - '0' : isxdigit(c) ? (tolower(c) - 'a' + 10) : -1;
        if (v < 0) return (size_t)-1;
        if (high < 0) {
            high = v;
        } else {
            if (count == room) return (size_t)-1;
            out[count++] = (unsigned char)(high << 4 | v);
            high = -1;
        }
    }
    return high < 0 ? count : (size_t)-1;
}

static void print_hex(FILE* f, const unsigned char* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        fprintf(f, "%02X", b[i]);
}

/* With SCARD_LEAVE_CARD a live connection is kept as it is, so consecutive APDU steps see the
   state that earlier ones left on the card. Without a connection the disposition plays no part: a
   `reset` as the first step merely connects. */
static int connect_card(const char* reader, DWORD disposition) {
    LONG rv;
    if (connected && disposition == SCARD_LEAVE_CARD) return 1;
    if (connected) {
        rv = SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                            disposition, &protocol);
    } else {
        rv = SCardConnect(context, reader, SCARD_SHARE_SHARED,
                          SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
    }
    if (rv != SCARD_S_SUCCESS) {
        fprintf(stderr, "connect: %s\n", pcsc_stringify_error(rv));
        return 0;
    }
    connected = 1;
    return 1;
}

static int wait_for(const char* reader, int want_card) {
    if (connected) {
        /* The handle is given up before watching, so the next ATR or APDU step has to connect
           afresh to whatever card is there by then. */
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        connected = 0;
    }
    SCARD_READERSTATE state;
    memset(&state, 0, sizeof state);
    state.szReader = reader;
    /* UNAWARE makes the first call report the current state at once, which catches a reader that
       is already as wanted. */
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    int announced = 0;
    for (int round = 0; round < 200; ++round) {
        /* The first round only takes a snapshot. Later rounds block up to 20 s each, and a state
           change that is not the wanted one starts another round. */
        LONG rv = SCardGetStatusChange(context, announced ? 20000 : 0, &state, 1);
        if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) {
            fprintf(stderr, "SCardGetStatusChange: %s\n", pcsc_stringify_error(rv));
            return 0;
        }
        if (rv == SCARD_E_TIMEOUT && announced) break;
        const int has_card = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
        if (has_card == want_card) {
            printf("%s\n", want_card ? "present" : "absent");
            fflush(stdout);
            return 1;
        }
        if (!announced) {
            printf("waiting\n");
            /* Stdout is buffered when it is a pipe, so without the flush a script waiting for this
               line before moving the card would not see it in time. */
            fflush(stdout);
            announced = 1;
        }
        /* Handing back the state just seen makes the next call block until something differs. If
           it stayed UNAWARE, each call would return immediately and the 200 rounds would be used
           up at once. */
        state.dwCurrentState = state.dwEventState & ~(DWORD)SCARD_STATE_CHANGED;
    }
    fprintf(stderr, "the reader never showed %s\n", want_card ? "a card" : "no card");
    return 0;
}

/* Returns 1 for a match, 0 for a mismatch or a PC/SC error and -1 for text that is no step; main
   turns these into exit status 0, 1 and 2. */
static int step(const char* reader, const char* text) {
    unsigned char want[300], got[300];
    if (strcmp(text, "absent") == 0) return wait_for(reader, 0);
    if (strcmp(text, "present") == 0) return wait_for(reader, 1);
    if (strcmp(text, "reset") == 0) return connect_card(reader, SCARD_RESET_CARD);
    if (strncmp(text, "atr:", 4) == 0) {
        size_t n = parse_hex(text + 4, strlen(text + 4), want, sizeof want);
        if (n == (size_t)-1) return -1;
        if (!connect_card(reader, SCARD_LEAVE_CARD)) return 0;
        DWORD size = sizeof got, st = 0, name_size = 0;
        LONG rv = SCardStatus(card, NULL, &name_size, &st, &protocol, got, &size);
        if (rv != SCARD_S_SUCCESS) {
            fprintf(stderr, "SCardStatus: %s\n", pcsc_stringify_error(rv));
            return 0;
        }
        /* The length is compared first, so a matching prefix does not pass and memcmp looks only
           at bytes that were received. */
        if (size != n || memcmp(got, want, n) != 0) {
            fprintf(stderr, "ATR ");
            print_hex(stderr, got, size);
            fprintf(stderr, ", expected %s\n", text + 4);
            return 0;
        }
        return 1;
    }
    const char* eq = strchr(text, '=');
    if (!eq) return -1;
    unsigned char command[300];
    size_t nc = parse_hex(text, (size_t)(eq - text), command, sizeof command);
    size_t nw = parse_hex(eq + 1, strlen(eq + 1), want, sizeof want);
    /* An empty command is refused, but nothing after the '=' is valid and expects zero response
       bytes. */
    if (nc == (size_t)-1 || nw == (size_t)-1 || nc == 0) return -1;
    if (!connect_card(reader, SCARD_LEAVE_CARD)) return 0;
    DWORD size = sizeof got;
    /* The header must name the protocol that is active on the connection, and connect_card lets
       either T=0 or T=1 be negotiated. */
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    LONG rv = SCardTransmit(card, pci, command, (DWORD)nc, NULL, got, &size);
    if (rv != SCARD_S_SUCCESS) {
        fprintf(stderr, "SCardTransmit %s: %s\n", text, pcsc_stringify_error(rv));
        return 0;
    }
    if (size != nw || memcmp(got, want, nw) != 0) {
        fprintf(stderr, "%.*s answered ", (int)(eq - text), text);
        print_hex(stderr, got, size);
        fprintf(stderr, ", expected %s\n", eq + 1);
        return 0;
    }
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: pcsc_apdu_check READER STEP...\n");
        return 2;
    }
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &context);
    if (rv != SCARD_S_SUCCESS) {
        fprintf(stderr, "SCardEstablishContext: %s\n", pcsc_stringify_error(rv));
        return 1;
    }
    int status = 0;
    for (int i = 2; i < argc && status == 0; ++i) {
        int r = step(argv[1], argv[i]);
        if (r < 0) {
            /* Steps begin at argv[2], so i - 1 numbers them from 1. */
            fprintf(stderr, "step %d is no step: %s\n", i - 1, argv[i]);
            status = 2;
        } else if (r == 0) {
            fprintf(stderr, "step %d failed: %s\n", i - 1, argv[i]);
            status = 1;
        }
    }
    /* Reached after a failed step too, since the loop ends through `status` and does not return. */
    if (connected) SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    return status;
}
