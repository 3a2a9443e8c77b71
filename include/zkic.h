/*
 * zkic.h - contact smart-card reader library (serial, USB-serial and parallel-port readers).
 *
 * A caller opens a reader with a discovery function (ic_init, auto_init, usb_ic_init, ...),
 * receives a device handle `icdev`, passes it first to every reader and card function and gives
 * it back with ic_exit. Every reader and card function returns a signed 16-bit status: 0 for
 * success, a negative code from the list below, or -s for a status byte s reported by the reader
 * (library codes and reader statuses share one number space).
 *
 * Buffers are the caller's. Where a call receives no buffer size, its comment states how many
 * bytes it writes at most; the library never copies more, whatever the reader announces: a longer
 * reply ends the call with IC_ERR_LENGTH.
 *
 * Threads: one handle is used by one thread at a time. Discovery functions serialise themselves
 * across processes through the shared port record; the card identification code table and the
 * parallel port address are process-wide.
 */
#ifndef ZKIC_H
#define ZKIC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ----------------------------------------------------------------------------------------------
 * Status codes.
 *
 * ZKIC_STATUS_CODES(X) lists every library code as X(name, value, message); the constants below
 * and the library's own names and messages are generated from this one list.
 * ------------------------------------------------------------------------------------------- */
#define ZKIC_STATUS_CODES(X)                                                                      \
    X(IC_ERR_READ, -128, "reading from the port failed or the reader was unplugged")             \
    X(IC_ERR_WRITE, -129, "writing to the port failed, or a written value did not read back")    \
    X(IC_ERR_STATUS_83, -131, "the reader answered with status 0x83 (reader present, no card)")  \
    X(IC_ERR_TIMEOUT, -132, "the reader did not answer in time")                                 \
    X(IC_ERR_CARD_TYPE, -133, "the card is not of the expected type")                            \
    X(IC_ERR_UNDERFLOW, -135, "the counter would go below zero")                                 \
    X(IC_ERR_PORT, -136, "the port could not be opened, configured or closed")                   \
    X(IC_ERR_BCC, -138, "the reply's check byte (BCC) is wrong")                                 \
    X(IC_ERR_NO_READER, -141, "no reader answered (or a character is not a hexadecimal digit)")  \
    X(IC_ERR_FRAME, -142, "the reply does not start with 0x55")                                  \
    X(IC_ERR_LENGTH, -143, "a length is out of range, or a reply is longer than the call takes") \
    X(IC_ERR_ADDRESS, -144, "an address is out of range")                                        \
    X(IC_ERR_PORT_BUSY, -149, "the port is held by another program")                             \
    X(IC_ERR_SLOT, -201, "the slot number is out of range")

#define ZKIC_DEFINE_STATUS_(name, value, message) name = (value),
/** Library status codes (negative). A reader status s is returned as -s and may coincide. */
enum zkic_status { ZKIC_STATUS_CODES(ZKIC_DEFINE_STATUS_) };
#undef ZKIC_DEFINE_STATUS_

/** Device handle of the parallel-port reader whose replies are read four bits at a time. */
#define ICDEV_LPT_NIBBLE 6666
/** Device handle of the parallel-port reader whose replies are read eight bits at a time. */
#define ICDEV_LPT_BYTE 8888

/* ==============================================================================================
 * Frames and checksums
 * =========================================================================================== */

/**
 * Exclusive OR of the first `len` bytes of `data` (0 to 255); 0 when `len` is 0 or negative.
 * Use it for the BCC of a request frame over every byte before the BCC position.
 */
int16_t cr_bcc(int16_t len, const uint8_t *data);

/**
 * Checks a whole frame of `len` bytes, its final BCC included: 0 when the exclusive OR of all
 * bytes is 0, 118 (0x76) otherwise. A `len` of 0 or less gives 0.
 */
int16_t ck_bcc(int16_t len, const uint8_t *data);

/* ==============================================================================================
 * Opening and closing readers
 *
 * Port index i (0 to 29) names COM<i+1>; every other index names COM1. With ZKIC_PORT_DIR set,
 * COM<n> is the file $ZKIC_PORT_DIR/COM<n>; otherwise a built-in table maps COM names to Linux
 * serial devices (see the README). A port argument above 100 is a parallel port I/O address.
 * Handles: a serial handle is the port's file descriptor (never 0, 6666 or 8888); the
 * parallel-port reader is ICDEV_LPT_NIBBLE or ICDEV_LPT_BYTE.
 * =========================================================================================== */

/**
 * Closes a handle. A parallel-port handle (6666, 8888) needs no closing: 0, nothing touched.
 * Returns 0, or IC_ERR_PORT when the handle is not open.
 */
int16_t ic_exit(int32_t icdev);
/** The same entry as ic_exit. */
int16_t usb_ic_exit(int32_t icdev);

/**
 * Finds a reader and returns its handle. A probe opens a port and asks for the card state once;
 * a reader answering with status 0 or 0x83 counts as found. Ports that do not exist or are held
 * by another program fail their probe at once.
 *
 * Order: when the shared port record holds data from an earlier call, `port` first (only when it
 * is 2 to 29 and `baud` is 115200), a 100 ms pause, the recorded port at 115200, a 100 ms pause;
 * then COM3 to COM30 at 115200; a 500 ms pause; then `port` at `baud` when it is 0 or 1, and
 * COM1 and COM2 at 115200. So `baud` is used for COM1/COM2 only, and a parallel address is never
 * probed. The port found is written to the record for the next call in any process.
 *
 * The shared port record is the file ZkUdpConfig.dat in $ZKIC_STATE_DIR, else in
 * ${XDG_STATE_HOME:-$HOME/.local/state}/zkic/ (created 0700 / 0600; a symlink there is not
 * followed). Its flock serialises discovery between processes: a call waits up to 10 s for
 * another process's discovery, then goes on without the record.
 *
 * Returns the handle (positive), or the last probe status (negative), -1 when no port could be
 * opened at all.
 */
int32_t ic_init(int32_t port, int32_t baud);

/**
 * Like ic_init without the two 100 ms pauses around the record probe. When that search finds
 * nothing, it reaches the reader on `port` at whatever rate it runs (`baud` first, then 9600,
 * 115200, 19200, 38400, 57600; an address above 100 opens the parallel reader instead), switches
 * it to `baud` with set_baud (a rate the reader does not know means 9600, for the host side too)
 * and records `port` (its low byte). Takes about 2.2 s more per rate tried and 2 s for the switch.
 * Returns the handle, or the last status of the search's own probes (-1 when no port opened);
 * the failure of the rate change itself is not reported.
 */
int32_t auto_init(int32_t port, int32_t baud);

/**
 * Finds a reader at 115200 baud: the recorded port (when the record holds data), then COM3 to
 * COM30, a 100 ms pause, COM1 and COM2. Records the port found. Returns the handle, the last
 * probe status, or -1 when no port opened.
 */
int32_t usb_ic_init(void);
/** The same entry as usb_ic_init. */
int32_t usb_auto_init(void);

/**
 * Opens the reader with id `id` (low byte used): id = port index + 0x11, 0x11 to 0x2F (0x2F opens
 * COM1), at 115200 baud, and records its index when it answers. Returns the handle, the probe
 * status, the open error (IC_ERR_PORT, IC_ERR_PORT_BUSY), or IC_ERR_PORT for an id outside 0x11
 * to 0x2F (nothing touched, not even the record).
 */
int32_t usb_select_reader(int32_t id);

/**
 * Lists the readers answering at 115200 baud, COM3 to COM30 first, then COM1, COM2: their ids
 * go to `list` (at least 30 bytes; at most 30 are written), their number to `*count`. Every
 * handle is closed again; the port record is not used. Returns 0 (also for a null pointer, when
 * nothing is probed or written).
 */
int16_t usb_get_reader_list(uint8_t *list, uint8_t *count);

/**
 * Finds the rate of the reader on a COM port index (9600, 115200, 38400, 57600, 19200, 28800,
 * 4800, 2400, 1200 tried in that order, with a 500 ms pause after each silent rate from 115200
 * on) and returns it. For 100 or more (a parallel address) returns the reader's reply mode:
 * 0 nibble, 1 byte (nibble mode is tried first, byte mode after a 2000 ms pause). Returns -131
 * when the reader answered status 0x83 (its rate is then not reported), IC_ERR_NO_READER when
 * none answered, or the port's open error (COM ports). Closes every handle it opened.
 */
int32_t chk_baud(int32_t port);

/**
 * Opens the parallel-port reader at I/O address `port` and finds its reply mode: returns
 * ICDEV_LPT_BYTE or ICDEV_LPT_NIBBLE, or IC_ERR_PORT when the reader does not answer.
 */
int32_t Init_45(int32_t port);

/* ==============================================================================================
 * Reader status and control
 * =========================================================================================== */

/**
 * Reads the card state once (no retry): *state = 0 (no card), 1 to 3 (card present bits of slots
 * 0 and 1; any larger state byte gives 1; a reply without data gives 0). Reply statuses 0x86 and
 * 0x89 give 0. A reader status 0x83 (reader present, card absent) returns -131 and leaves *state
 * untouched. Discovery uses this call as its probe.
 */
int16_t get_status0(int32_t icdev, int16_t *state);
/**
 * As get_status0, with up to three attempts: a transport failure or a reply status other than
 * 0, 0x86 and 0x89 tries again; after the third failure its code is returned.
 */
int16_t get_status(int32_t icdev, int16_t *state);
/**
 * Whether slot `slot` (0 to 3, low byte used) holds a card: *flag = 1 or 0 (0 for any other
 * slot). Up to three attempts.
 */
int16_t get_status_DPEx(int32_t icdev, int32_t slot, int16_t *flag);
/**
 * Reads the reader's version text: `len` must be 10 or 18 (else IC_ERR_LENGTH, nothing sent);
 * writes at most `len` bytes to `buf` (no terminating zero is added), and only as many as the
 * reader sent. A text starting with "VTQXA" marks the reader as a newer model for the process
 * (the AT45D041 functions then use page-wide transfers).
 */
int16_t srd_ver(int32_t icdev, int16_t len, uint8_t *buf);
/**
 * Switches the reader's serial rate (1200 to 115200; other values mean 9600), or with 0 / 1 the
 * parallel reader's reply mode (nibble / byte): reads the mode byte, rewrites its low (rate) or
 * high (mode) four bits. A failing read changes nothing. The host side keeps its rate: reopen or
 * change it afterwards. Waits 2000 ms for the reader to switch.
 */
int16_t set_baud(int32_t icdev, int32_t baud);
/** Stores 0x00 (mode 0) or 0xFF (any other mode) in the reader's setting byte; IC_ERR_WRITE when
 * it does not read back. */
int16_t setsc_md(int32_t icdev, int16_t mode);
/** Beeps for `t` x 10 ms (a negative t means 2, above 255 means 255) and waits that long. */
int16_t dv_beep(int32_t icdev, int16_t t);
/** The reader's card-pull action. */
int16_t auto_pull(int32_t icdev);
/** Powers the card. */
int16_t turn_on(int32_t icdev);
/** Removes power from the card. */
int16_t turn_off(int32_t icdev);
/** Copies the library version text "VKTQ###DRVSFT-V1.20" and its zero byte (20 bytes). */
int16_t lib_ver(uint8_t *buf);

/* ==============================================================================================
 * Reader storage: EEPROM (384 bytes), device code, counter, serial number
 * =========================================================================================== */

/*
 * Reads of reader memory take exactly the bytes asked for: a reply with another data count gives
 * IC_ERR_LENGTH and the buffer part it was meant for stays as it was. A null buffer gives
 * IC_ERR_LENGTH with nothing sent.
 */

/**
 * Reads `len` bytes of the reader's user EEPROM at `addr` (0 to 383, else IC_ERR_ADDRESS;
 * len >= 1 and addr + len <= 384, else IC_ERR_LENGTH; nothing sent then). Read in pieces of 144
 * bytes; the first failure is returned, pieces already read stay in `buf`.
 */
int16_t srd_eeprom(int32_t icdev, int16_t addr, int16_t len, uint8_t *buf);
/**
 * Writes `len` bytes to the reader's user EEPROM at `addr` (the checks of srd_eeprom), in pieces
 * of 144 bytes; the first failure is returned, pieces already written stay written. No read-back.
 */
int16_t swr_eeprom(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** Reads the 3-byte device code (`len` must be 3, else IC_ERR_LENGTH). */
int16_t srd_dvsc(int32_t icdev, int16_t len, uint8_t *code);
/** Writes the 3-byte device code and reads it back (IC_ERR_WRITE when it differs). */
int16_t swr_dvsc(int32_t icdev, int16_t len, const uint8_t *code);
/** Asks the reader to compare `code` (3 bytes) with its device code: 0 on a match, -s for the
 * reader's status s otherwise. */
int16_t cmp_dvsc(int32_t icdev, int16_t len, const uint8_t *code);
/** Reads the 16-byte serial number (`len` must be 16, else IC_ERR_LENGTH). */
int16_t srd_snr(int32_t icdev, int16_t len, uint8_t *snr);
/** Writes the 16-byte serial number and reads it back (IC_ERR_WRITE when it differs). */
int16_t swr_snr(int32_t icdev, int16_t len, const uint8_t *snr);
/** Reads the reader's 32-bit counter (stored least significant byte first). */
int16_t val_read(int32_t icdev, int32_t *value);
/** Sets the counter and reads it back (IC_ERR_WRITE when it differs). */
int16_t val_set(int32_t icdev, int32_t value);
/** Adds `amount` to the counter (wrapping modulo 2^32) and reads it back (IC_ERR_WRITE). */
int16_t val_inc(int32_t icdev, int32_t amount);
/**
 * Subtracts `amount`; IC_ERR_UNDERFLOW (-135) without writing when the result, read as a signed
 * 32-bit value, is negative (so also for a counter at 0x80000000 or above). Then reads it back.
 */
int16_t val_dec(int32_t icdev, int32_t amount);
/**
 * Fills row `row` (0 to 8) of the card identification code table that the card check functions
 * use: min(count, 20) codes (a negative count is kept: the row then offers no code), min(len,
 * 100) code bytes at the start of the row's area (the rest keeps its contents). Always returns 0;
 * a row outside 0 to 8 or a negative length is ignored and changes nothing, a null `codes` copies
 * no bytes.
 */
int16_t set_code(int16_t row, int16_t count, int16_t len, const uint8_t *codes);

/* ==============================================================================================
 * Memory cards
 * =========================================================================================== */

/* -- memory cards: begin -- */
/* -- memory cards: end -- */

/* ==============================================================================================
 * Conversions and DES
 * =========================================================================================== */

/* -- conversions and DES: begin -- */
/* -- conversions and DES: end -- */

#ifdef __cplusplus
}
#endif

#endif /* ZKIC_H */
