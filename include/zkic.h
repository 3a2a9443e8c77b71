/** @file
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
 * reply ends the call with IC_ERR_LENGTH. Its comment also states how many bytes it reads from
 * each const buffer (its length argument, a fixed-size code or key, a block); a text (const
 * char *) is read up to its zero byte.
 *
 * Threads: one handle is used by one thread at a time. Discovery functions serialise themselves
 * across processes through the shared port record; the card identification code table, the
 * parallel port address and the state of the authentication cipher (SetInit / Authenticate: one
 * authentication at a time) are process-wide.
 *
 * Port arguments (ic_init, auto_init, chk_baud, zkic_open_port) are 16-bit signed values passed
 * in 32 bits: only the low 16 bits count, read as int16_t. So 65539 is port index 3 (COM4), a
 * value whose low 16 bits are 0x8000 or more is a negative index (COM1), and 0x10378 is 888, the
 * parallel address 0x378 (above 100).
 *
 * Remote readers: a port whose path (a COM entry of ZKIC_PORT_DIR, or the path of zkic_open) is
 * a regular file whose first line is "tcp://HOST:PORT" or "rfc2217://HOST:PORT" is a serial port
 * on another machine behind ser2net (raw, or telnet with RFC 2217), used like a local one.
 * Connecting takes at most 1000 ms, RFC 2217's agreement and rate confirmation at most 1000 ms
 * more. A connection the server drops (closes, resets or half-closes) ends a receive under way
 * with IC_ERR_READ at once, and every later exchange at its send with IC_ERR_WRITE (nothing is
 * sent any more). A server that sends nothing but telnet commands holds no wait past its limit:
 * a reply then ends with IC_ERR_TIMEOUT, an open with IC_ERR_PORT. See docs/remote-readers.md.
 *
 * Frame trace: with the environment variable ZKIC_TRACE set to a file name (or "-" for standard
 * error) when the library is loaded, or after zkic_trace_open, the library writes one line per
 * frame it sends or receives: seconds since the first traced frame, the handle, the direction
 * (host>reader or reader>host), the frame in hex, and a short decoding (command, card type,
 * zone, address, length; for a reply its status in words). A receive that got no frame is a
 * line with "-" and the code. The bytes of codes and keys (security codes presented, written or
 * read, the device code, the authentication values of the crypto-memory cards, and in T=1
 * blocks the data of every ISO/IEC 7816-4 command that carries a PIN or another reference
 * value: VERIFY, CHANGE REFERENCE DATA, ENABLE and DISABLE VERIFICATION REQUIREMENT, RESET RETRY
 * COUNTER, INS 20, 21, 24 to 29, 2C and 2D, with every further block of a T=1 chain such a block
 * begins) are written as "**"; so is every byte past the header of the frames of a thread that
 * called zkic_trace_secret(1). The file is opened for appending without waiting (a FIFO no one
 * reads holds nothing up), created with mode 0600 and never through a symbolic link; it must be
 * a regular file of the caller's own that group and others may not write (as the shared port
 * record): anything else is refused, zkic_trace_open then setting errno to EINVAL (no regular
 * file) or EACCES (another's or a shared file). When the file cannot be opened or written, the
 * trace stops silently and no call's result changes. Off, the trace costs nothing notable.
 */
#ifndef ZKIC_H
#define ZKIC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ----------------------------------------------------------------------------------------------
 * Status codes.
 * ------------------------------------------------------------------------------------------- */

/**
 * ZKIC_STATUS_CODES(X) lists every library code as X(name, value, message); the constants below
 * and the library's own names and messages are generated from this one list.
 */
#define ZKIC_STATUS_CODES(X)                                                                     \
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
    X(IC_ERR_CHAIN, -150, "the card did not end its 61xx/6Cxx chain within 32 follow-up blocks") \
    X(IC_ERR_BLOCK, -151, "the card's reply is no T=1 block (too short, or LEN disagrees)")      \
    X(IC_ERR_T1_ABORTED, -152, "the card refused the exchange (it sent S(ABORT))")               \
    X(IC_ERR_T1_RESYNCH, -153, "no valid answer: T=1 resynchronised, the APDU may have run")     \
    X(IC_ERR_T1_RESET, -154, "T=1 link lost, the card was reset: the APDU may have run")         \
    X(IC_ERR_T1_WTX, -155, "the card asked for too much time (WTX): the APDU may have run")      \
    X(IC_ERR_SLOT, -201, "the slot number is out of range")

#define ZKIC_DEFINE_STATUS_(name, value, message) name = (value),
/** Library status codes (negative). A reader status s is returned as -s and may coincide. */
enum zkic_status { ZKIC_STATUS_CODES(ZKIC_DEFINE_STATUS_) };
#undef ZKIC_DEFINE_STATUS_

/**
 * ZKIC_RATES(X) lists the serial rates the reader runs at, slowest first, as X(baud, code):
 * `code` is what set_baud writes into the low four bits of the reader's mode byte for that rate.
 * A port opened at any other rate runs at 9600, and set_baud takes any other rate for 9600 (code
 * 4). The library, the zkic tool, the PC/SC driver and the Python binding take every list of
 * rates from this one.
 */
#define ZKIC_RATES(X) \
    X(1200, 1)        \
    X(2400, 2)        \
    X(4800, 3)        \
    X(9600, 4)        \
    X(19200, 5)       \
    X(28800, 6)       \
    X(38400, 7)       \
    X(57600, 8)       \
    X(115200, 9)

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
 * Checks a whole frame, the `len` bytes of `data` with its final BCC: 0 when the exclusive OR of
 * all bytes is 0, 118 (0x76) otherwise. A `len` of 0 or less gives 0.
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
 *
 * A serial port is taken exclusively (flock): while a handle is open, another open of the same
 * port, from this or any other process, fails with IC_ERR_PORT_BUSY, as does an open of a
 * terminal that another program holds in exclusive mode. A missing device, a permission error
 * or any other failure gives IC_ERR_PORT. The port is set to raw 8N1 at a supported rate (one of
 * ZKIC_RATES, 1200 to 115200; any other rate means 9600); closing puts its previous terminal
 * settings back.
 *
 * Replies on a serial port: the first byte must arrive within 2000 ms (8000 ms for the slow card
 * commands), each further byte within 200 ms of the one before, or within the port's read
 * time-out for one byte when that is longer (300 ms at 9600 baud, 600 ms at 4800). A reader
 * unplugged mid-reply gives IC_ERR_READ at once.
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
 * followed). It is read and written with pread/pwrite, so a full disk or a file shrunk by someone
 * else only costs the record. A record whose file or directory is not the caller's own, or that
 * group or others may write, is not used. Its flock serialises discovery between processes: a
 * call waits up to 10 s for another process's discovery, then goes on without the record.
 *
 * Returns the handle (positive), or the last probe status (negative), -1 when no port could be
 * opened at all. zkic_discovery_report tells these cases apart afterwards.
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
 * Finds a reader at 115200 baud: the recorded port (when the record holds data; a 100 ms pause
 * when it does not answer), then COM3 to COM30, a 100 ms pause, COM1 and COM2. Records the port
 * found. Returns the handle, the last probe status, or -1 when no port opened.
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
 * Opens the parallel-port reader at I/O address `port` (any value; its low 16 bits become the
 * process-wide port address, as for a port argument above 100) and finds its reply mode: returns
 * ICDEV_LPT_BYTE or ICDEV_LPT_NIBBLE, or IC_ERR_PORT when the reader does not answer. Asks for
 * byte mode twice, then nibble mode twice, with an 800 ms pause after each of the first three
 * unanswered requests; then asks for the status over ICDEV_LPT_NIBBLE, where an answer of 0 or
 * reply status 0x83 (-131) still gives ICDEV_LPT_NIBBLE. A reader that does not answer makes
 * this take several seconds (up to about 18). The registers are reached through ppdev or direct
 * port I/O (see docs/parallel-port.md); without either, parallel transfers give IC_ERR_TIMEOUT at
 * once.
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
/** Copies the library version text "VKTQ###DRVSFT-V1.20" and its zero byte (20 bytes); a null
 * `buf` gets nothing. Always 0. */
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
 * 100) bytes of `codes` at the start of the row's area (the rest keeps its contents). Always
 * returns 0; a row outside 0 to 8 or a negative length is ignored and changes nothing, a null
 * `codes` copies no bytes.
 */
int16_t set_code(int16_t row, int16_t count, int16_t len, const uint8_t *codes);

/* ==============================================================================================
 * Memory cards
 * =========================================================================================== */

/* -- memory cards: begin -- */
/* -- SLE4442 / SLE4432 and SLE4428 / SLE4418 cards --
 *
 * Shared by every memory-card family: arguments are checked before anything is sent (an address
 * outside the card is IC_ERR_ADDRESS, a length below 1 or running past the end IC_ERR_LENGTH);
 * a refusal of the reader or card comes back as -s; a transfer longer than 144 bytes goes in
 * pieces of 144 (72 card bytes for reads with protection bits), in order, and the first failure
 * ends it with the pieces before it done. Reads write exactly the bytes they state to `out`; a
 * reply with another data count fails with IC_ERR_LENGTH. Counters are written only on success.
 */

/* SLE4442 / SLE4432 (card-type byte 0x79): 256 bytes; bytes 0 to 31 can be protected for good
 * (protection bit of address a: bit 7 - a % 8 of byte a / 8, 1 = still writable). The SLE4442
 * locks writes until its 3-byte security code (PSC) is presented; 3 wrong codes in a row lock
 * the card for good. The *_4432 and *_2042 names are the same entries as the *_4442 ones. */
/** Reads `len` bytes at `addr` (0 to 255, addr + len <= 256) into `out`. */
int16_t srd_4442(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
/** Writes `len` bytes at `addr` (addr + len <= 256); protected bytes keep their value. */
int16_t swr_4442(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** Reads the 4 bytes of protection bits (`len` must be 4). */
int16_t prd_4442(int32_t icdev, int16_t len, uint8_t *bits);
/**
 * Writes `len` bytes at `addr` (0 to 31, addr + len <= 32) and protects them for good, then reads
 * the protection bits and the bytes back: IC_ERR_READ when either read fails, whatever the
 * failure (a time-out, a damaged reply, the reader's refusal, a reply of another length);
 * IC_ERR_WRITE when a byte of the range is not protected or does not hold the data. A failure of
 * the write itself is returned as it comes (-s, a transport code).
 */
int16_t pwr_4442(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** Presents the 3-byte PSC (`len` must be 3). A wrong code costs one attempt and comes back as
 * -s; a right one unlocks writing until the card is powered off. */
int16_t csc_4442(int32_t icdev, int16_t len, const uint8_t *code);
/** Stores a new 3-byte PSC (`len` must be 3; the card must be unlocked). */
int16_t wsc_4442(int32_t icdev, int16_t len, const uint8_t *code);
/** Reads the 3-byte PSC into `code` (`len` must be 3); a locked card shows zeros. */
int16_t rsc_4442(int32_t icdev, int16_t len, uint8_t *code);
/** The PSC attempts left: *count = number of 1 bits of the error counter (3 for a fresh card, 0
 * for a card locked for good). */
int16_t rsct_4442(int32_t icdev, int16_t *count);
/**
 * 0 when the card is an SLE4442/4432: bytes 6 and 7 equal one of the 2-byte codes of row 8 of
 * the code table (set_code), or byte 6 is 0x81, 0x88 or 0xA0 and byte 7 is 0x15; else
 * IC_ERR_CARD_TYPE. A failed read is returned as it is.
 */
int16_t chk_4442(int32_t icdev);
/** 0 when bytes 0 to 3 read A2 13 10 91 and bytes 6, 7 read 82 15; else IC_ERR_CARD_TYPE. */
int16_t chk_2042(int32_t icdev);
/** The same entry as srd_4442. */
int16_t srd_4432(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
/** The same entry as srd_4442. */
int16_t srd_2042(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
/** The same entry as swr_4442. */
int16_t swr_4432(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** The same entry as swr_4442. */
int16_t swr_2042(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** The same entry as prd_4442. */
int16_t prd_4432(int32_t icdev, int16_t len, uint8_t *bits);
/** The same entry as prd_4442. */
int16_t prd_2042(int32_t icdev, int16_t len, uint8_t *bits);
/** The same entry as pwr_4442. */
int16_t pwr_4432(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** The same entry as pwr_4442. */
int16_t pwr_2042(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** The same entry as csc_4442. */
int16_t csc_2042(int32_t icdev, int16_t len, const uint8_t *code);
/** The same entry as wsc_4442. */
int16_t wsc_2042(int32_t icdev, int16_t len, const uint8_t *code);
/** The same entry as rsc_4442. */
int16_t rsc_2042(int32_t icdev, int16_t len, uint8_t *code);
/** The same entry as rsct_4442. */
int16_t rsct_2042(int32_t icdev, int16_t *count);
/** The same entry as chk_4442. */
int16_t chk_4432(int32_t icdev);

/* SLE4428 (card-type byte 0x77) / SLE4418 (0x76): 1024 bytes, each with its own protection bit.
 * The SLE4428 keeps its 2-byte PSC in bytes 1022-1023 and an error counter of 8 attempts; its
 * writes and reads with protection bits end at address 1020 (addr + len <= 1021). Every SLE4418
 * function and srd_4428 reach the whole card (addr 0 to 1023, addr + len <= 1024). */
/** Reads `len` bytes at `addr` into `out`. */
int16_t srd_4428(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
int16_t srd_4418(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
/** Writes `len` bytes at `addr`; protected bytes keep their value. */
int16_t swr_4428(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
int16_t swr_4418(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/**
 * Reads `len` card bytes with their protection state: 2 * len bytes to `out`, for each card byte
 * the data byte and then the byte the reader reports for its protection bit, passed on unchanged
 * (the emulated reader sends 0x00 for a protected byte and 0x01 for a writable one).
 */
int16_t rdwpb_4428(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
int16_t rdwpb_4418(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
/** Writes `len` bytes at `addr` with protection bits: each byte is written, then protected if it
 * holds the data. */
int16_t wrwpb_4428(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
int16_t wrwpb_4418(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** Protects the bytes at `addr` that already hold the `len` bytes of `data`; a byte holding other
 * data stays open. */
int16_t pwr_4428(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
int16_t pwr_4418(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** Presents the 2-byte PSC (`len` must be 2); a wrong code costs one attempt and comes back as
 * -s; a right one unlocks writing until power-off. */
int16_t csc_4428(int32_t icdev, int16_t len, const uint8_t *code);
/** Stores a new 2-byte PSC at 1022-1023 (`len` must be 2; the card must be unlocked). */
int16_t wsc_4428(int32_t icdev, int16_t len, const uint8_t *code);
/** Reads the PSC: exactly srd_4428(icdev, 1022, 2, code) (`len` must be 2). */
int16_t rsc_4428(int32_t icdev, int16_t len, uint8_t *code);
/** The PSC attempts left: *count = number of 1 bits of the error counter (8 for a fresh card). */
int16_t rsct_4428(int32_t icdev, int16_t *count);
/**
 * 0 when bytes 0 to 3 equal one of the 4-byte codes of row 6 of the code table, or read
 * 92 23 10 91; else IC_ERR_CARD_TYPE. A failed read is returned as it is.
 */
int16_t chk_4428(int32_t icdev);
/** Always 0, without any exchange. auto_chk is the same entry. */
int16_t chk_4418(int32_t icdev);
/** The same entry as chk_4418. */
int16_t auto_chk(int32_t icdev);

/* -- Two-wire (I2C) EEPROM cards 24C01A to 24C64 and three-wire EEPROM cards 93C46A to 93C66 --
 *
 * Plain memory without security logic: any byte reads and writes. An address outside the card
 * is IC_ERR_ADDRESS, a length below 1 or running past the end IC_ERR_LENGTH (the exceptions are
 * stated where they are). Transfers go in pieces of 144 bytes, piece k at addr + 144 * k, in
 * order; the first failure ends them with the pieces before it done. The reader handles the
 * chips' write cycles: no pause is needed.
 *
 * The chips carry no type identification, so each check function writes one byte near the top
 * of the size it tests, reads it back, and looks for the write wrapping round onto a lower
 * address, as it does on a smaller chip; it then writes the byte back as it found it. A check
 * returns 0 when the card is of its size and IC_ERR_CARD_TYPE otherwise, also for every failure
 * on the way (a missing reader, a refusal). The value written differs from the bytes the test
 * compares it with and from the byte it overwrites, so a chip that ignores writes (a
 * write-protected chip) fails every check. A check leaves every byte of the card as it was when
 * its writes succeed: the 24C32 and 24C64 commands also change one byte of a chip with one-byte
 * addresses (byte 15, respectively 31, where a two-byte address lands), which chk_24c16,
 * chk_24c32 and chk_24c64 read first and write back last through the 24C16 commands.
 *
 * Two-wire cards, by card-type byte: 24C01A (0x60, 128 bytes) and 24C02 (0x61, 256 bytes) with a
 * one-byte address in the frame, the piece address taken modulo 256; 24C04 (0x62, 512), 24C08
 * (0x62, 1024), 24C16 (0x64, 2048), 24C32 (0x65, 4096) and 24C64 (0x66, 8192) with two. Reads
 * are command 0x61, writes 0x62.
 */
/** Reads `len` bytes at `addr` (0 to 127, addr + len <= 128) into `out`. */
int16_t srd_24c01a(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
/** Writes `len` bytes at `addr` (0 to 127, addr + len <= 128). */
int16_t swr_24c01a(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** 0 when byte 127 takes a write and the 24C02 test fails (a write at 255 lands on 127). */
int16_t chk_24c01a(int32_t icdev);
/** Reads `len` bytes at `addr` (0 to 255, addr + len <= 256) into `out`. */
int16_t srd_24c02(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
/** Writes `len` bytes at `addr` (0 to 255, addr + len <= 256). */
int16_t swr_24c02(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** 0 when the 24C02 test passes (a write at 255 does not land on 127) and the 24C04 test fails
 * (511 on 255). */
int16_t chk_24c02(int32_t icdev);
/** Reads `len` bytes at `addr` (0 to 511, addr + len <= 512) into `out`. */
int16_t srd_24c04(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
/** Writes `len` bytes at `addr` (0 to 511); a length running past 512 is IC_ERR_ADDRESS here. */
int16_t swr_24c04(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** 0 when the 24C04 test passes and the 24C08 test fails (1023 on 511). */
int16_t chk_24c04(int32_t icdev);
/** Reads `len` bytes at `addr` (0 to 1023, addr + len <= 1024) into `out`. */
int16_t srd_24c08(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
/** Writes `len` bytes at `addr` (0 to 1023, addr + len <= 1024). */
int16_t swr_24c08(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** 0 when the 24C08 test passes and the 24C16 test fails (2047 on 1023). */
int16_t chk_24c08(int32_t icdev);
/** Reads `len` bytes at `addr` (0 to 2047, addr + len <= 2048) into `out`. */
int16_t srd_24c16(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
/** Writes `len` bytes at `addr` (0 to 2047, addr + len <= 2048). */
int16_t swr_24c16(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** 0 when the 24C16 test passes and the 24C32 test fails (4095 against 3840: a 24C16 reads both
 * at 16). Keeps byte 15, on which the 24C32 write lands. */
int16_t chk_24c16(int32_t icdev);
/** Reads `len` bytes at `addr` (0 to 4095, addr + len <= 4096) into `out`. */
int16_t srd_24c32(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
/** Writes `len` bytes at `addr` (0 to 4095, addr + len <= 4096). */
int16_t swr_24c32(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** 0 when the 24C32 test passes and chk_24c64 fails. Keeps byte 15. */
int16_t chk_24c32(int32_t icdev);
/** Reads `len` bytes at `addr` (0 to 8191, addr + len <= 8192) into `out`. srd_24c64(icdev, 0,
 * 8192, out) sends 57 frames (56 of 144 bytes and one of 128). */
int16_t srd_24c64(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
/** Writes `len` bytes at `addr` (0 to 8191, addr + len <= 8192). */
int16_t swr_24c64(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** 0 when a write at 8191 reads back and shows neither at 4095 (a 24C32) nor at 7936 (where a
 * chip with one-byte addresses reads it). Keeps byte 31. */
int16_t chk_24c64(int32_t icdev);

/* Three-wire cards, by card-type byte: 93C46A (0x68, 64 words of 16 bits; addresses and lengths
 * count words, two bytes per word travel in the order the reader delivers them, one frame),
 * 93C46 (0x69, 128 bytes, one frame), 93C57 (0x6A, 256 bytes, the piece address taken modulo
 * 256) with a one-byte address and the write command 0x60; 93C66 (0x6B, 512 bytes) with a
 * two-byte address and the write command 0x62. Reads are command 0x61, erase-all 0x78. The
 * 93C57 and 93C66 tests read the byte they wrote back as well, so that a card that ignores the
 * write (no three-wire chip at all) never passes them. */
/** Reads `len` words at word `addr` (0 to 63, addr + len <= 64): 2 * len bytes to `out`. */
int16_t srd_93c46a(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
/** Writes `len` words (2 * len bytes of `data`) at word `addr` (addr + len <= 64). */
int16_t swr_93c46a(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** Erases the whole card (every bit 1). Returns 0, a transport code, or -s. */
int16_t eral_93c46a(int32_t icdev);
/** 0 when word 63, each of its bytes plus 1, reads back with its first byte (the word is written
 * back as it was). */
int16_t chk_93c46a(int32_t icdev);
/** Reads `len` bytes at `addr` (0 to 127, addr + len <= 128) into `out`. */
int16_t srd_93c46(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
/** Writes `len` bytes at `addr` (0 to 127, addr + len <= 128). */
int16_t swr_93c46(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** Erases the whole card (every bit 1). Returns 0, a transport code, or -s. */
int16_t eral_93c46(int32_t icdev);
/** 0 when byte 127 takes a write and the 93C57 test fails (a write at 255 lands on 127). */
int16_t chk_93c46(int32_t icdev);
/** Reads `len` bytes at `addr` (0 to 255) into `out`; a length running past 256 is
 * IC_ERR_ADDRESS here. */
int16_t srd_93c57(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
/** Writes `len` bytes at `addr` (0 to 255, addr + len <= 256). */
int16_t swr_93c57(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** Erases the whole card (every bit 1). Returns 0, a transport code, or -s. */
int16_t eral_93c57(int32_t icdev);
/** 0 when the 93C57 test passes (a write at 255 reads back and does not land on 127) and
 * chk_93c66 fails. */
int16_t chk_93c57(int32_t icdev);
/** Reads `len` bytes at `addr` (0 to 511, addr + len <= 512) into `out`. */
int16_t srd_93c66(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
/** Writes `len` bytes at `addr` (0 to 511, addr + len <= 512). */
int16_t swr_93c66(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** Erases the whole card (every bit 1). Returns 0, a transport code, or -s. */
int16_t eral_93c66(int32_t icdev);
/** 0 when a write at 511 reads back and does not land on 255. */
int16_t chk_93c66(int32_t icdev);
/* -- SLE4404, SLE4406 / SLE4436, AT88SC101 and AT88SC102 cards --
 *
 * Arguments are checked before anything is sent: an address outside the card or zone is
 * IC_ERR_ADDRESS, a length below 1 or running past the end IC_ERR_LENGTH. Reads write exactly
 * `len` bytes to `out`; code reads write the code's length. A refusal of the card or reader
 * comes back as -s (psnl_4404 alone returns +s). Counters (`*count`) are written only after a
 * successful read. In a two-piece transfer (more than 144 bytes) the first piece stays done when
 * the second fails.
 */

/* SLE4404: 52 bytes (0 to 51). User code at 8-9, its error counter in bits 4-7 of byte 10,
 * control byte 14, erase code 40-43, erase-code error counter 44-51 (64 bits). */
/** Reads `len` bytes at `addr` (0 to 51, addr + len <= 52). */
int16_t srd_4404(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
/** Writes `len` bytes at `addr` (card bits go from 1 to 0 only). */
int16_t swr_4404(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** Erases (sets to 0xFF) `len` bytes at `addr`. A start address of 14 to 39 is refused with
 * IC_ERR_ADDRESS (the card never erases them); a range that starts below 14 and runs into them
 * is sent, and the card refuses it. */
int16_t ser_4404(int32_t icdev, int16_t addr, int16_t len);
/** Presents the 2-byte user code (`len` must be 2); a wrong code costs one attempt: -s. */
int16_t csc_4404(int32_t icdev, int16_t len, const uint8_t *code);
/** Stores a new 2-byte user code: erases bytes 8-9, then writes the code there. */
int16_t wsc_4404(int32_t icdev, int16_t len, const uint8_t *code);
/** Reads the 2-byte user code. */
int16_t rsc_4404(int32_t icdev, int16_t len, uint8_t *code);
/** The user code's attempts left: the 1 bits of bits 4 to 7 of byte 10 (0 to 4). */
int16_t rsct_4404(int32_t icdev, int16_t *count);
/** Presents the 4-byte erase code (`len` must be 4); a wrong code costs one attempt: -s. */
int16_t cesc_4404(int32_t icdev, int16_t len, const uint8_t *code);
/** Stores a new 4-byte erase code: erases bytes 40-43, then writes the code there. */
int16_t wesc_4404(int32_t icdev, int16_t len, const uint8_t *code);
/** Reads the 4-byte erase code. */
int16_t resc_4404(int32_t icdev, int16_t len, uint8_t *code);
/** The erase code's attempts left: the 1 bits of bytes 44 to 51 (0 to 64). */
int16_t resct_4404(int32_t icdev, int16_t *count);
/** Sets the fuse signal: 0xFF for a non-zero `flag`, 0x00 for 0. */
int16_t fakefus_4404(int32_t icdev, int16_t flag);
/** Clears bit 7 of control byte 14 (reads it; writes only when the bit is still set). */
int16_t clrpr_4404(int32_t icdev);
/** Clears bit 6 of control byte 14 (reads it; writes only when the bit is still set). */
int16_t clrrd_4404(int32_t icdev);
/** Personalises the card. Returns 0, a transport code, or the card's refusal status s as +s. */
int16_t psnl_4404(int32_t icdev);
/** 0 when bytes 0-1 read 0xB7 0xA0 or 0x81 0x24 or match a code of table row 3; else
 * IC_ERR_CARD_TYPE, or the read failure. */
int16_t chk_4404(int32_t icdev);

/* SLE4406 / SLE4436: 13 bytes (0 to 12). Personalisation bit 7 of byte 8, error counter byte 9,
 * transport code 10-12. */
/** Reads `len` bytes at `addr` (0 to 12, addr + len <= 13). */
int16_t srd_4406(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
/** Writes `len` bytes at `addr`. */
int16_t swr_4406(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** Erase with carry at `addr` (8 to 12, else IC_ERR_ADDRESS). */
int16_t eswc_4406(int32_t icdev, int16_t addr);
/** Presents the 3-byte transport code, then reads bytes 10-12: IC_ERR_WRITE when they differ
 * from the code. */
int16_t csc_4406(int32_t icdev, int16_t len, const uint8_t *code);
/** Writes a new 3-byte code at 10. */
int16_t wsc_4406(int32_t icdev, int16_t len, const uint8_t *code);
/** Reads the 3-byte code at 10. */
int16_t rsc_4406(int32_t icdev, int16_t len, uint8_t *code);
/** Attempts left: the 1 bits of byte 9 (0 to 8). */
int16_t rsct_4406(int32_t icdev, int16_t *count);
/** Personalises: clears bit 7 of byte 8 when it is still set. */
int16_t psnl_4406(int32_t icdev);
/** 0 when bytes 0-1 read 0x98 0x20, byte 2 reads 0x22, or bytes 0-1 match a code of table row
 * 4; IC_ERR_CARD_TYPE otherwise, a failed read included (a time-out, -s, no reader): the result
 * is only ever 0 or IC_ERR_CARD_TYPE. */
int16_t chk_4406(int32_t icdev);
/** As chk_4406 with 0xE8 0x31 / byte 2 0x5F: 0 or IC_ERR_CARD_TYPE. */
int16_t chk_4436(int32_t icdev);

/* AT88SC101: 172 bytes (0 to 171). Code 10-11, its attempt counter byte 12, control byte 22,
 * erase code 150-153, erase counter 154-169. */
/** Reads `len` bytes at `addr` (0 to 171, addr + len <= 172). */
int16_t srd_101(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
/** Writes `len` bytes at `addr`. */
int16_t swr_101(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** Erases `len` bytes at `addr`. */
int16_t ser_101(int32_t icdev, int16_t addr, int16_t len);
/** Presents the 2-byte code; a wrong code costs one attempt: -s. */
int16_t csc_101(int32_t icdev, int16_t len, const uint8_t *code);
/** Reads the 2-byte code. */
int16_t rsc_101(int32_t icdev, int16_t len, uint8_t *code);
/** Stores a new 2-byte code: erases 10-11, then, only if that worked, writes the code. */
int16_t wsc_101(int32_t icdev, int16_t len, const uint8_t *code);
/** Attempts left: the 1 bits of byte 12 (0 to 8). */
int16_t rsct_101(int32_t icdev, int16_t *count);
/** Presents the 4-byte erase code. */
int16_t cesc_101(int32_t icdev, int16_t len, const uint8_t *code);
/** Reads the 4-byte erase code. */
int16_t resc_101(int32_t icdev, int16_t len, uint8_t *code);
/** Stores a new 4-byte erase code: erases 150-153, then writes the code. */
int16_t wesc_101(int32_t icdev, int16_t len, const uint8_t *code);
/** The erase counter: the 1 bits of bytes 154 to 169 (0 to 128). */
int16_t resct_101(int32_t icdev, int16_t *count);
/** Clears bit 7 of control byte 22 (writes only when the bit is still set). */
int16_t clrpr_101(int32_t icdev);
/** Clears bit 6 of control byte 22 (writes only when the bit is still set). */
int16_t clrrd_101(int32_t icdev);
/** Sets the fuse signal: 0xFF for a non-zero `flag`, 0x00 for 0. */
int16_t fakefus_101(int32_t icdev, int16_t flag);
/** Personalises the card. */
int16_t psnl_101(int32_t icdev);
/** 0 when bytes 0-1 read 0x0F 0x0F; IC_ERR_CARD_TYPE otherwise, or the read failure. */
int16_t chk_101(int32_t icdev);

/* AT88SC102: zone 0 (22 bytes, absolute 0), zone 1 (70 bytes, absolute 22), zone 2 (86 bytes,
 * absolute 92); `addr` is inside the zone. Reads and erases may run on to absolute 178, writes
 * stay inside the zone. A zone outside 0 to 2 is IC_ERR_ADDRESS, except for swr_102 and ser_102
 * (IC_ERR_LENGTH); a length below 1 is tested first. Zone 0: code 10-11, attempt counter bits
 * 4-7 of byte 12. Zones 1 and 2: control byte at 0, erase code at 64 (6 bytes in zone 1, 4 in
 * zone 2); zone 2: erase counter 68-83. */
/** Reads `len` bytes of `zone` at `addr`. */
int16_t srd_102(int32_t icdev, int16_t zone, int16_t addr, int16_t len, uint8_t *out);
/** Writes `len` bytes of `zone` at `addr` (one command). */
int16_t swr_102(int32_t icdev, int16_t zone, int16_t addr, int16_t len, const uint8_t *data);
/** Erases `len` bytes of `zone` at `addr`. */
int16_t ser_102(int32_t icdev, int16_t zone, int16_t addr, int16_t len);
/** Presents the 2-byte code; a wrong code costs one attempt: -s. */
int16_t csc_102(int32_t icdev, int16_t len, const uint8_t *code);
/** Reads the 2-byte code. */
int16_t rsc_102(int32_t icdev, int16_t len, uint8_t *code);
/** Stores a new 2-byte code: erases zone 0 bytes 10-11, then writes the code. */
int16_t wsc_102(int32_t icdev, int16_t len, const uint8_t *code);
/** Attempts left: the 1 bits of bits 4 to 7 of zone 0 byte 12 (0 to 4). */
int16_t rsct_102(int32_t icdev, int16_t *count);
/** Presents the erase code of zone 1 (`len` 6) or zone 2 (`len` 4): `len` bytes of `code`. */
int16_t cesc_102(int32_t icdev, int16_t zone, int16_t len, const uint8_t *code);
/** Stores a new erase code of zone 1 (`len` 6) or zone 2 (`len` 4), `len` bytes of `code`: erases
 * it, then writes the code. */
int16_t wesc_102(int32_t icdev, int16_t zone, int16_t len, const uint8_t *code);
/** Reads the erase code of zone 1 (`len` 6) or zone 2 (`len` 4): `len` bytes into `code`. */
int16_t resc_102(int32_t icdev, int16_t zone, int16_t len, uint8_t *code);
/** The erase counter of zone 2 (`zone` must be 2): the 1 bits of its 16 bytes (0 to 128). */
int16_t resct_102(int32_t icdev, int16_t zone, int16_t *count);
/** Clears bit 7 of the control byte of zone 1 or 2 (writes only when the bit is still set). */
int16_t clrpr_102(int32_t icdev, int16_t zone);
/** Clears bit 6 of the control byte of zone 1 or 2 (writes only when the bit is still set). */
int16_t clrrd_102(int32_t icdev, int16_t zone);
/** Sets the fuse signal: 0xFF for a non-zero `flag`, 0x00 for 0. */
int16_t fakefus_102(int32_t icdev, int16_t flag);
/** Personalises the card. */
int16_t psnl_102(int32_t icdev);
/** 0 when bytes 0-1 of zone 0 read 0x0F 0x0F, 0x71 0x55, 0x17 0xAA or 0x77 0x57, or match a code
 * of table row 0; IC_ERR_CARD_TYPE otherwise, or the read failure. */
int16_t chk_102(int32_t icdev);

/* -- AT88SC1604 and AT88SC1604B cards --
 *
 * Requests as the AT88SC102's: card-type byte (0x7C AT88SC1604, 0x7D AT88SC1604B), 0x00, the
 * zone byte, the absolute address (high byte first), then a count (reads 0x61, erases 0x76) or
 * the data (writes 0x60). `addr` is inside the zone; reads may run on to the card's end, writes
 * and erases stay inside the zone; longer transfers go in pieces of 144 bytes. Checks, before
 * anything is sent: a length below 1 is IC_ERR_LENGTH, then a zone outside 0 to 4 or an address
 * outside the zone IC_ERR_ADDRESS, then a length past the bound IC_ERR_LENGTH.
 *
 *   zone | AT88SC1604: base, size, reads up to | AT88SC1604B: base, size, reads up to
 *   0    |    0,   21, 2007                    |    0,  21, 2042
 *   1    |   27, 1195, 1980                    |   27, 512, 2015
 *   2    | 1227,  256,  780                    |  545, 512, 1497
 *   3    | 1488,  256,  519                    | 1063, 512,  979
 *   4    | 1749,  258,  258                    | 1581, 461,  461
 *
 * Zone 0: bytes 0-1 identify the family (16 04 on an AT88SC1604, 16 0B on an AT88SC1604B),
 * 2-9 issuer area, 10-11 the card's code, 12 its attempt counter (every bit counts). Zones 1 to
 * 4: byte 0 is the zone's control byte (bit 7 = 0 protects the zone against writes, bit 6 = 0
 * hides it from reads without the code). Right before each of zones 1 to 4 lie its code (2
 * bytes), its erase code (2 bytes) and its attempt counter; on the AT88SC1604B one more byte,
 * the erase code's own counter (the AT88SC1604 counts both codes of a zone in one). Codes and
 * erase codes are 2 bytes; the code functions check the zone first (IC_ERR_ADDRESS), then the
 * length (IC_ERR_LENGTH). Code frames carry the zone byte and the code's absolute address:
 * present code 0x64, present erase code 0x68; a new code is stored by an erase (0x76) of its two
 * bytes and, only when that worked, the write after erase 0x66. Fuse 0x80 with 0xFF or 0x00,
 * personalise 0x73. Counters (`*count`) are written only after a successful read. The replies to
 * writes and erases (0x60, 0x76, 0x66) may take the reader up to 8000 ms to begin (the card
 * programs its EEPROM first); every other reply 2000 ms.
 */
/** Reads `len` bytes of `zone` at `addr`. */
int16_t srd_1604(int32_t icdev, int16_t zone, int16_t addr, int16_t len, uint8_t *out);
/** Writes `len` bytes of `zone` at `addr`. */
int16_t swr_1604(int32_t icdev, int16_t zone, int16_t addr, int16_t len, const uint8_t *data);
/** Erases (sets to 0xFF) `len` bytes of `zone` at `addr`. */
int16_t ser_1604(int32_t icdev, int16_t zone, int16_t addr, int16_t len);
/** Presents the 2-byte code of `zone` (0: the card's code); a wrong code costs one attempt: -s. */
int16_t csc_1604(int32_t icdev, int16_t zone, int16_t len, const uint8_t *code);
/** Stores a new 2-byte code of `zone`: erases it, then writes the code. */
int16_t wsc_1604(int32_t icdev, int16_t zone, int16_t len, const uint8_t *code);
/** Reads the 2-byte code of `zone`. */
int16_t rsc_1604(int32_t icdev, int16_t zone, int16_t len, uint8_t *code);
/** Attempts left of the code of `zone`: the 1 bits of its counter byte (0 to 8). */
int16_t rsct_1604(int32_t icdev, int16_t zone, int16_t *count);
/** Presents the 2-byte erase code of `zone` (1 to 4). */
int16_t cesc_1604(int32_t icdev, int16_t zone, int16_t len, const uint8_t *code);
/** Stores a new 2-byte erase code of `zone` (1 to 4): erases it, then writes the code. */
int16_t wesc_1604(int32_t icdev, int16_t zone, int16_t len, const uint8_t *code);
/** Reads the 2-byte erase code of `zone` (1 to 4). */
int16_t resc_1604(int32_t icdev, int16_t zone, int16_t len, uint8_t *code);
/** Attempts left of the erase code of `zone` (1 to 4): the zone's one counter on this card. */
int16_t resct_1604(int32_t icdev, int16_t zone, int16_t *count);
/** Clears bit 7 of the control byte of `zone` (1 to 4; writes only when the bit is still set). */
int16_t clrpr_1604(int32_t icdev, int16_t zone);
/** Clears bit 6 of the control byte of `zone` (1 to 4; writes only when the bit is still set). */
int16_t clrrd_1604(int32_t icdev, int16_t zone);
/** Sets the fuse signal: 0xFF for a non-zero `flag`, 0x00 for 0. */
int16_t fakefus_1604(int32_t icdev, int16_t flag);
/** Personalises the card. */
int16_t psnl_1604(int32_t icdev);
/** 0 when bytes 0-1 of zone 0 read 0x16 0x04 or match a 2-byte code of table row 1;
 * IC_ERR_CARD_TYPE otherwise, or the read failure. */
int16_t chk_1604(int32_t icdev);
/** Reads `len` bytes of `zone` at `addr`. */
int16_t srd_1604b(int32_t icdev, int16_t zone, int16_t addr, int16_t len, uint8_t *out);
/** Writes `len` bytes of `zone` at `addr`. */
int16_t swr_1604b(int32_t icdev, int16_t zone, int16_t addr, int16_t len, const uint8_t *data);
/** Erases (sets to 0xFF) `len` bytes of `zone` at `addr`. */
int16_t ser_1604b(int32_t icdev, int16_t zone, int16_t addr, int16_t len);
/** Presents the 2-byte code of `zone` (0: the card's code); a wrong code costs one attempt: -s. */
int16_t csc_1604b(int32_t icdev, int16_t zone, int16_t len, const uint8_t *code);
/** Stores a new 2-byte code of `zone`: erases it, then writes the code. */
int16_t wsc_1604b(int32_t icdev, int16_t zone, int16_t len, const uint8_t *code);
/** Reads the 2-byte code of `zone`. */
int16_t rsc_1604b(int32_t icdev, int16_t zone, int16_t len, uint8_t *code);
/** Attempts left of the code of `zone`: the 1 bits of its counter byte (0 to 8). */
int16_t rsct_1604b(int32_t icdev, int16_t zone, int16_t *count);
/** Presents the 2-byte erase code of `zone` (1 to 4). */
int16_t cesc_1604b(int32_t icdev, int16_t zone, int16_t len, const uint8_t *code);
/** Stores a new 2-byte erase code of `zone` (1 to 4): erases it, then writes the code. */
int16_t wesc_1604b(int32_t icdev, int16_t zone, int16_t len, const uint8_t *code);
/** Reads the 2-byte erase code of `zone` (1 to 4). */
int16_t resc_1604b(int32_t icdev, int16_t zone, int16_t len, uint8_t *code);
/** Attempts left of the erase code of `zone` (1 to 4): the 1 bits of its own counter byte. */
int16_t resct_1604b(int32_t icdev, int16_t zone, int16_t *count);
/** Clears bit 7 of the control byte of `zone` (1 to 4; writes only when the bit is still set). */
int16_t clrpr_1604b(int32_t icdev, int16_t zone);
/** Clears bit 6 of the control byte of `zone` (1 to 4; writes only when the bit is still set). */
int16_t clrrd_1604b(int32_t icdev, int16_t zone);
/** Sets the fuse signal: 0xFF for a non-zero `flag`, 0x00 for 0. */
int16_t fakefus_1604b(int32_t icdev, int16_t flag);
/** Personalises the card. */
int16_t psnl_1604b(int32_t icdev);
/** 0 when bytes 0-1 of zone 0 read 0x16 0x0B or match a 2-byte code of table row 2;
 * IC_ERR_CARD_TYPE otherwise, or the read failure. */
int16_t chk_1604b(int32_t icdev);

/* -- AT45D041 and SSF1101 flash cards --
 *
 * Both cards are addressed by page (block) and offset, with 32-bit lengths; a transfer may run
 * on across page ends up to the card's end. Argument checks come first and send nothing: a
 * length below 1 is IC_ERR_LENGTH (swr_ssf1101 alone returns 0 for it, writing nothing), a page
 * or block outside the card (a negative one too) or an offset outside the page IC_ERR_ADDRESS,
 * a length running past the card's end IC_ERR_LENGTH. A transfer goes in segments that never
 * cross a page end; the first segment that fails for good ends it, with the segments before it
 * done. Reads write exactly `len` bytes to `out`; a reply with another data count counts as a
 * failed try. Retried tries wait through the library's pause (delay_ms).
 */

/* AT45D041 (card-type byte 0x6E): 2048 pages of 264 bytes (540672 bytes), page 0 to 2047,
 * offset 0 to 263. A frame carries at most 144 data bytes on the older reader and a whole page
 * on the newer reader, the one whose version text, read with srd_ver, starts with "VTQXA" (the
 * newer-reader flag; it holds for the process once set). Frames: write 0x60 and read 0x61 with
 * the payload 0x6E, page (2 bytes), offset (2 bytes), then the data or a 2-byte count; the status
 * register 0x77 with 0x6E 00 00 00 00. */
/**
 * Writes `len` bytes at (page, offset). On the newer reader this is Write_45. On the older
 * reader chk_45d041 must pass first (else IC_ERR_WRITE), then the data go in segments of
 * min(144, room left in the page) bytes: swr_45d041(icdev, 0, 100, 300, data) writes 144 bytes at
 * page 0 offset 100, 20 at offset 244, 136 at page 1 offset 0. A segment whose exchange fails in
 * transport is tried again after 300 ms, up to 11 tries; one the reader answers with status 0x94
 * (busy) is tried again after 300 ms, up to 4 tries (the fourth gives -148); any other status
 * ends the call as -s.
 */
int16_t swr_45d041(int32_t icdev, int16_t page, int16_t offset, int32_t len, const uint8_t *data);
/**
 * Reads `len` bytes at (page, offset) into `out`. On the newer reader this is Read_45. On the
 * older reader chk_45d041 must pass first (else IC_ERR_READ), then the segments are cut as for
 * swr_45d041; a transport failure is tried again after 300 ms, up to 11 tries; a reply status
 * ends the call as -s.
 */
int16_t srd_45d041(int32_t icdev, int16_t page, int16_t offset, int32_t len, uint8_t *out);
/**
 * The newer reader's write of `len` bytes of `data` at (page, offset): one frame per page piece
 * (up to 264 bytes, to the page end), each tried up to 4 times without a pause, whatever failed
 * (transport or reply status); the last failure is returned. No presence check.
 */
int16_t Write_45(int32_t icdev, int16_t page, int16_t offset, int32_t len, const uint8_t *data);
/**
 * The newer reader's read: page pieces as for Write_45, each requested twice in a row with the
 * same frame (each request up to 4 tries); the first reply's data go to `out` (len bytes), the
 * second's are not used. No presence check.
 */
int16_t Read_45(int32_t icdev, int16_t page, int16_t offset, int32_t len, uint8_t *out);
/**
 * Reads the card's status register: four status exchanges in a row, then the first data byte of
 * the fourth reply goes to `*status` (1 byte). The first failure ends it (*status untouched); a
 * reply without data gives IC_ERR_LENGTH.
 */
int16_t rdstrg_45d041(int32_t icdev, uint8_t *status);
/**
 * 0 when the status register (rdstrg_45d041) reads anything but 0x00 and 0xFF, tried up to 3
 * times (up to 12 status exchanges); IC_ERR_CARD_TYPE after three readings of 0x00 or 0xFF. A
 * failed reading is returned at once.
 */
int16_t chk_45d041(int32_t icdev);

/* SSF1101 (card-type byte 0x6F): 512 blocks of 1024 bytes (524288 bytes), block 0 to 511,
 * offset 0 to 1023; a segment is the rest of the block or of the transfer, whichever is shorter.
 * Frames: the write announcement 0x60 and the read 0x61 carry 0x6F, block, offset, count (2
 * bytes each); the data frame after an announcement is 0x66, the data, then the exclusive OR of
 * 0x66 and the data; status 0x77 and erase-all 0x78 carry 0x6F 00 00 00 00. On a serial port
 * the status and erase exchanges give the reader longer read time-outs (the first byte and each
 * further one: 2000 ms for a status reply, 3000 ms for the erase's) for their one exchange; the
 * port's own time-outs are never changed. */
/**
 * Writes `len` bytes at (block, offset); a `len` of 0 or less writes nothing and returns 0 (after
 * the address check). Each segment is an announcement and a data frame; swr_ssf1101(icdev, 0,
 * 1000, 100, data) sends 24 bytes at block 0 offset 1000, then 76 at block 1 offset 0. A
 * transport failure of either frame starts the segment again with its announcement after 300 ms,
 * up to 5 tries; so does a reply status 0x94 (busy) to either frame, up to 4 tries (the fourth
 * gives -148); any other status ends the call as -s.
 */
int16_t swr_ssf1101(int32_t icdev, int16_t block, int16_t offset, int32_t len, const uint8_t *data);
/**
 * Reads `len` bytes at (block, offset) into `out`, each segment with the whole-block receive. A
 * transport failure is tried again after 300 ms, up to 11 tries; a reply status after 300 ms, up
 * to 4 tries (the fourth is returned as -s).
 */
int16_t srd_ssf1101(int32_t icdev, int16_t block, int16_t offset, int32_t len, uint8_t *out);
/** Erases the whole card (one exchange, widened time-outs): 0, a transport code or -s. */
int16_t eral_ssf1101(int32_t icdev);
/**
 * 0 when the card's status byte is 0x0F. A status read is four status exchanges (the fourth
 * reply's first data byte counts); up to 3 reads, so up to 12 status frames before
 * IC_ERR_CARD_TYPE. A failed exchange is returned at once.
 */
int16_t chk_ssf1101(int32_t icdev);

/* -- Card type detection -- */
/** The card type numbers chk_card returns. */
enum zkic_card_type {
    ZKIC_CARD_UNKNOWN = 0,      /**< no family recognised the card (or no card, or no reader) */
    ZKIC_CARD_24C01A = 1,       /**< chk_24c01a */
    ZKIC_CARD_24C02 = 2,        /**< chk_24c02 */
    ZKIC_CARD_24C04 = 3,        /**< chk_24c04 */
    ZKIC_CARD_24C08 = 4,        /**< chk_24c08 */
    ZKIC_CARD_24C16 = 5,        /**< chk_24c16 */
    ZKIC_CARD_24C32 = 6,        /**< chk_24c32 */
    ZKIC_CARD_24C64 = 7,        /**< chk_24c64 */
    ZKIC_CARD_AT45D041 = 10,    /**< chk_45d041 */
    ZKIC_CARD_SSF1101 = 12,     /**< chk_ssf1101 */
    ZKIC_CARD_SLE4442 = 21,     /**< chk_4442: an SLE4442 or SLE4432 */
    ZKIC_CARD_SLE2042 = 22,     /**< chk_2042: SLE4432 commands, bytes A2 13 10 91 .. 82 15 */
    ZKIC_CARD_SLE4428 = 31,     /**< chk_4428: an SLE4428, or an SLE4418 (its identification) */
    ZKIC_CARD_SLE4404 = 40,     /**< chk_4404 */
    ZKIC_CARD_SLE4406 = 41,     /**< chk_4406 */
    ZKIC_CARD_AT88SC102 = 51,   /**< chk_102: an AT88SC102, or an AT88SC101 (0F 0F) */
    ZKIC_CARD_AT88SC1604 = 52,  /**< chk_1604 */
    ZKIC_CARD_AT88SC1604B = 53, /**< chk_1604b */
    ZKIC_CARD_93C46A = 60,      /**< chk_93c46a */
    ZKIC_CARD_93C46 = 61,       /**< chk_93c46 */
    ZKIC_CARD_93C57 = 62        /**< chk_93c57 */
};
/**
 * Which memory-card family the card in the reader belongs to: asks the check functions in this
 * order, with turn_off before each so that every check starts from a fresh power-up, and returns
 * the number of the first that accepts the card: chk_4404 (40), chk_4406 (41), chk_102 (51),
 * chk_1604 (52), chk_1604b (53), chk_4428 (31), chk_4442 (21), chk_2042 (22), chk_45d041 (10),
 * chk_93c46a (60), chk_93c46 (61), chk_93c57 (62), chk_24c16 (5), chk_24c08 (4), chk_24c04 (3),
 * chk_24c02 (2), chk_24c01a (1), chk_24c64 (7), chk_24c32 (6), chk_ssf1101 (12). The card is
 * left as that check left it. When none does: turn_off once more, and 0 (21 power-offs and 20
 * probes in all). No failure is reported: without a reader every probe fails and the result is
 * 0. The SLE4436, SLE4418, AT88SC101, 93C66, AT88SC153 and AT88SC1608 are never reported (the
 * SLE4418 and the AT88SC101 come back as 31 and 51). The EEPROM probes write a byte and put it
 * back (see chk_24c16 ...). The family table (zkic_families) gives each family's number
 * (card_type), its place in this order (detect_order) and what a card of it comes back as
 * (detected_as).
 */
int16_t chk_card(int32_t icdev);
/* -- memory cards: end -- */

/* ==============================================================================================
 * Crypto-memory cards: AT88SC1608, AT88SC153 and their authentication cipher
 * =========================================================================================== */

/* -- crypto-memory cards: begin -- */
/*
 * The authentication cipher. The AT88SC1608 and AT88SC153 admit a host after a mutual
 * authentication in which card and host compute the same values with this cipher. The library
 * talks to no card here, stores no key and supplies no random numbers: the application loads
 * the three inputs with SetInit, computes the two outputs with Authenticate and carries values
 * to the card with init_auth_1608 / init_auth_153.
 *
 * The cards' convention (the emulated cards of zkic-emu follow it, so an application written
 * against them works on a card):
 *   - The configuration zone holds the cryptogram Ci at 0x20 to 0x27; its first byte, 0x20, is
 *     the authentication attempts counter (FF on a fresh card, one bit cleared by each refused
 *     attempt, 00: authentication locked for good). The secret Gc is at 0x28 to 0x2F and never
 *     readable. The card's identification number tells the host which Gc the card holds.
 *   - The host reads Ci (8 bytes at 0x20: srdconfig_1608 / srdconfig_153), draws an 8-byte
 *     random number Q and calls SetInit(Ci, Gc, Q), then Authenticate(Ch, Ci_next): Ch is the
 *     challenge answer, Ci_next the card's next cryptogram.
 *   - It sends Q followed by Ch, 16 bytes, with init_auth_*. The card computes the same from its
 *     own Ci and Gc. When Ch matches, it writes Ci_next over its cryptogram and then sets the
 *     attempts counter (byte 0x20) back to FF, and the zones that ask for authentication open
 *     until the card is reset or powered off; otherwise it clears one bit of the counter and
 *     refuses.
 *   - The host confirms the card by reading the cryptogram back: FF followed by bytes 1 to 7 of
 *     Ci_next. A card that does not hold Gc cannot produce them.
 *   The tool (`zkic auth 1608|153`) and examples/read_protected_1608.c do exactly this.
 *
 * The cipher's state (its registers and the three stored blocks) is process-wide: SetInit loads
 * it and the next Authenticate continues from it, on any thread. Each call is made whole by a
 * lock, but a pair is not: two authentications must not be interleaved (one thread's SetInit,
 * another's SetInit, then the first one's Authenticate computes the second one's values). Run
 * one authentication at a time.
 */
/**
 * Stores the 8 bytes at each of `block1`, `block2` and `mix` (each must point at 8 bytes; nothing
 * is checked) and clears the cipher's registers. For an authentication: SetInit(Ci, Gc, Q).
 * Returns 0.
 */
int16_t SetInit(const uint8_t *block1, const uint8_t *block2, const uint8_t *mix);
/**
 * Absorbs the stored blocks into the registers as they are, then writes 8 bytes to each of
 * `out1` and `out2`: for an authentication, out1 = Ch (the challenge answer), out2 = Ci_next
 * (the card's next cryptogram). The registers keep their final state: a second Authenticate
 * without a new SetInit continues from it and gives other values, so SetInit precedes every
 * Authenticate whose result is to match the card. Same inputs, same outputs; all-zero inputs
 * give all-zero outputs. Returns 0.
 */
int16_t Authenticate(uint8_t *out1, uint8_t *out2);

/* AT88SC1608 (card-type byte 0x74): user zones 0 to 7 of 256 bytes and zone 8 of 128 bytes;
 * the configuration zone (access bytes at 0x10 + zone, password set i at 0x40 + 8i: the first
 * code's counter byte and 3-byte code, then at +4 the second code's, the fuse byte at 0x80).
 * Arguments are checked before anything is sent. A refusal of the reader or card comes back as
 * -s. `which` selects a set's code: 0 the first, any other value the second. */
/** Resets the card; the first 4 bytes of its answer to reset into `atr` (`len` must be 4). A
 * longer answer is a reset all the same (only 4 bytes are copied); a shorter one is
 * IC_ERR_LENGTH, nothing copied. */
int16_t reset_1608(int32_t icdev, int16_t len, uint8_t *atr);
/** 0 when the card answers a reset (reset_1608: 4 bytes or more; the ATR is not examined); any
 * failure gives IC_ERR_CARD_TYPE. */
int16_t chk_1608(int32_t icdev);
/** Sends the 16 authentication bytes, Q then Ch (`len` must be 16); see SetInit. */
int16_t init_auth_1608(int32_t icdev, int16_t len, const uint8_t *data);
/**
 * Reads `len` bytes from `addr` of `zone` on into the following zones, up to the end of zone 8
 * (addr + len <= 2176 - 256 x zone), into `out` (len bytes). Checks: len below 1 is
 * IC_ERR_LENGTH; a zone outside 0 to 8, an addr outside the zone (0 to 255; zone 8: 0 to 127) or
 * a range past zone 8 is IC_ERR_ADDRESS. The read is cut at every zone boundary and within a
 * zone into commands of at most 144 bytes (a whole card, zone 0 addr 0 len 2176, is 17
 * commands). The first failure ends it; the parts before it stay in `out`.
 */
int16_t srd_1608(int32_t icdev, int16_t zone, int16_t addr, int16_t len, uint8_t *out);
/**
 * Writes `len` bytes from `addr` of `zone`, cut like srd_1608. A write from zones 0 to 7 ends
 * by the end of zone 7 (addr + len <= 256 x (8 - zone)); one in zone 8 stays in its 128 bytes.
 * Checks as srd_1608. The parts written before a failure stay written.
 */
int16_t swr_1608(int32_t icdev, int16_t zone, int16_t addr, int16_t len, const uint8_t *data);
/**
 * Reads `len` bytes of the configuration zone at `addr` into `out`, in one command. The
 * configuration locations run from 0x00 to 0x80: len below 1 is IC_ERR_LENGTH, an addr below 0
 * or addr + len above 0x81 IC_ERR_ADDRESS, and a reply with another number of bytes than `len`
 * fails with IC_ERR_LENGTH (nothing past the reply is ever copied).
 */
int16_t srdconfig_1608(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
/** Writes `len` bytes to the configuration zone at `addr`, in one command; limits as
 * srdconfig_1608. */
int16_t swrconfig_1608(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** The fuse byte (configuration location 0x80) into out[0] (`len` must be 1). */
int16_t srfus_1608(int32_t icdev, int16_t len, uint8_t *out);
/**
 * Presents the 3-byte code `which` of password set `set` (0 to 7): checks len != 3
 * (IC_ERR_LENGTH), then the set (IC_ERR_ADDRESS). The command carries the code's counter
 * address 0x40 + 8 x set (+4 for the second code) and the set byte set (+0x08 for the second
 * code). A wrong code costs one attempt of the code's counter and comes back as -s.
 */
int16_t csc_1608(int32_t icdev, int16_t set, int16_t len, int16_t which, const uint8_t *code);
/** Writes code `which` of `set` at 0x41 + 8 x set (+4): checks the set (IC_ERR_ADDRESS) first,
 * then len != 3 (IC_ERR_LENGTH). */
int16_t wsc_1608(int32_t icdev, int16_t set, int16_t len, int16_t which, const uint8_t *code);
/** Reads code `which` of `set` (3 bytes) from the same place; checks as wsc_1608. */
int16_t rsc_1608(int32_t icdev, int16_t set, int16_t len, int16_t which, uint8_t *code);
/** Reads the counter byte of code `which` of `set` (0x40 + 8 x set, +4) into out[0]; checks the
 * set, then len != 1. */
int16_t rsct_1608(int32_t icdev, int16_t set, int16_t len, int16_t which, uint8_t *out);
/** Reads the access byte of `zone` (0 to 7, location 0x10 + zone) into out[0]; checks the zone
 * (IC_ERR_ADDRESS), then len != 1. */
int16_t rac_1608(int32_t icdev, int16_t zone, int16_t len, uint8_t *out);
/** Writes the access byte of `zone`, the 1 byte of `data`; checks as rac_1608. */
int16_t wac_1608(int32_t icdev, int16_t zone, int16_t len, const uint8_t *data);
/** Personalises the card (one command; the card blows its fuses). */
int16_t psnl_1608(int32_t icdev);

/* AT88SC153 (card-type byte 0x75): user zones 0 to 2 of 64 bytes; the 64-byte configuration zone
 * (access bytes at 0x0C + zone, the configuration byte at 0x18, the authentication attempts
 * counter at 0x20, password set i at 0x30 + 8i like the AT88SC1608's); a fuse byte with its own
 * commands. Every transfer is one command. Checks run before anything is sent; a negative addr
 * is IC_ERR_ADDRESS. Note the code functions take (set, which, len), the AT88SC1608 ones
 * (set, len, which); `which` is 0 for the first code, any other value the second. */
/** Resets the card; the first 4 bytes of its answer to reset into `atr` (`len` must be 4). A
 * longer answer is a reset all the same (only 4 bytes are copied); a shorter one is
 * IC_ERR_LENGTH, nothing copied. */
int16_t reset_153(int32_t icdev, int16_t len, uint8_t *atr);
/** 0 when the card answers a reset (reset_153) whose first 4 bytes are 2C AA 55 A1, the bytes
 * after them not looked at; IC_ERR_CARD_TYPE for any failure or another ATR. */
int16_t chk_153(int32_t icdev);
/** Sends the 16 authentication bytes, Q then Ch (`len` must be 16); see SetInit. */
int16_t init_auth_153(int32_t icdev, int16_t len, const uint8_t *data);
/** Reads `len` (1 to 64, else IC_ERR_LENGTH) bytes of `zone` (0 to 2) at `addr` (addr + len <=
 * 64), else IC_ERR_ADDRESS, into `out`. */
int16_t srd_153(int32_t icdev, int16_t zone, int16_t addr, int16_t len, uint8_t *out);
/** Writes `len` bytes of `zone` at `addr`; checks as srd_153. */
int16_t swr_153(int32_t icdev, int16_t zone, int16_t addr, int16_t len, const uint8_t *data);
/** Reads `len` (1 to 64) bytes of the configuration zone at `addr` (addr + len <= 64). */
int16_t srdconfig_153(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
/** Writes `len` bytes of the configuration zone at `addr`; checks as srdconfig_153. */
int16_t swrconfig_153(int32_t icdev, int16_t addr, int16_t len, const uint8_t *data);
/** Reads the access byte of `zone` (0 to 2, location 0x0C + zone); checks the zone
 * (IC_ERR_ADDRESS), then len != 1 (IC_ERR_LENGTH). */
int16_t rac_153(int32_t icdev, int16_t zone, int16_t len, uint8_t *out);
/** Writes the access byte of `zone`, the 1 byte of `data`; checks as rac_153. */
int16_t wac_153(int32_t icdev, int16_t zone, int16_t len, const uint8_t *data);
/** Reads the authentication attempts counter (location 0x20; `len` must be 1). */
int16_t rautht_153(int32_t icdev, int16_t len, uint8_t *out);
/** Reads the configuration byte (location 0x18; `len` must be 1). */
int16_t rdcr_153(int32_t icdev, int16_t len, uint8_t *out);
/** Writes the configuration byte (location 0x18; `len` must be 1). */
int16_t wdcr_153(int32_t icdev, int16_t len, const uint8_t *data);
/**
 * Presents the 3-byte code `which` of password set `set` (0 or 1): checks len != 3, then the
 * set. The command carries the counter address 0x30 + 8 x set (+4 for the second code) and the
 * set byte 0xB3 (+0x08 for the second code, +0x04 for set 1). A wrong code costs one attempt
 * and comes back as -s.
 */
int16_t csc_153(int32_t icdev, int16_t set, int16_t which, int16_t len, const uint8_t *code);
/** Writes code `which` of `set` at 0x31 + 8 x set (+4): checks the set, then len != 3. */
int16_t wsc_153(int32_t icdev, int16_t set, int16_t which, int16_t len, const uint8_t *code);
/** Reads code `which` of `set` (3 bytes) from the same place; checks as wsc_153. */
int16_t rsc_153(int32_t icdev, int16_t set, int16_t which, int16_t len, uint8_t *code);
/** Reads the counter byte of code `which` of `set` (0x30 + 8 x set, +4); checks the set, then
 * len != 1. */
int16_t rsct_153(int32_t icdev, int16_t set, int16_t which, int16_t len, uint8_t *out);
/** Reads the fuse byte into out[0] (`len` must be 1). */
int16_t srfus_153(int32_t icdev, int16_t len, uint8_t *out);
/**
 * Writes the fuse value `fuse`, then reads the fuse byte back. The card clears its fuse bits one
 * at a time, the bit of value 1 first, then 2, then 4: after 1 the byte must read 6, after 2 it
 * must read 4, after 4 it must read 0. Returns 0 on that match; IC_ERR_WRITE for another
 * read-back, and for any other value (which has reached the card all the same); a failed write
 * or read returns its own status.
 */
int16_t swfus_153(int32_t icdev, uint8_t fuse);
/** Personalises the card: swfus_153 with the fuse value 4. */
int16_t psnl_153(int32_t icdev);
/* -- crypto-memory cards: end -- */

/* ==============================================================================================
 * The card-family table
 * =========================================================================================== */

/* -- card families: begin -- */
/*
 * One row for each memory-card and crypto-memory card family the library drives, made from the
 * very tables its commands check their arguments against: a program that names families, sizes
 * a buffer, offers a zone or refuses a range before it calls the library (the zkic tool, the
 * PC/SC driver, the Python package) reads them here and keeps no copy of its own.
 *
 * Addresses are those of the family's functions: a card without zones has one zone, zone 0,
 * which is the whole card; a zoned card's functions take the zone and an address counted from
 * its first byte; a paged card's take a page (block) and an offset, and zone 0 then counts the
 * bytes of the card through its pages (address a is page a / page_bytes, offset a % page_bytes).
 * The table is constant: rows are never changed or freed while the library is loaded.
 *
 * Binary compatibility: fields are only ever added at the end of struct zkic_family, and
 * struct_size says how far the library's rows reach; a program built against an older header
 * reads the fields it knows, one built against a newer header reads a field only when
 * struct_size covers it (offsetof(struct zkic_family, field) < struct_size), and steps from row
 * to row by struct_size, not by its own sizeof.
 */

/** The most zones a family has: the AT88SC1608's 9. */
#define ZKIC_FAMILY_MAX_ZONES 9

/** What a family's functions do: the bits of zkic_family.operations. */
enum zkic_family_operation {
    ZKIC_FAMILY_READ = 1,      /**< reads a range (srd_) */
    ZKIC_FAMILY_WRITE = 2,     /**< writes a range (swr_) */
    ZKIC_FAMILY_ERASE = 4,     /**< erases a range, every bit back to 1 (ser_) */
    ZKIC_FAMILY_ERASE_ALL = 8, /**< erases the whole card at once (eral_) */
    ZKIC_FAMILY_PROTECT = 16,  /**< writes bytes and protects them for good (pwr_, wrwpb_) */
    ZKIC_FAMILY_CODE = 32,     /**< presents a security code (csc_), which unlocks writing */
    ZKIC_FAMILY_COUNTER = 64,  /**< reads what a code's counter has left (rsct_) */
    ZKIC_FAMILY_CHECK = 128    /**< tells whether the card is of the family (chk_) */
};

/** How a family's functions address the card: zkic_family.addressing. */
enum zkic_family_addressing {
    ZKIC_ADDRESS_FLAT = 0,  /**< (addr, len): one zone, the whole card */
    ZKIC_ADDRESS_ZONED = 1, /**< (zone, addr, len), addr counted from the zone's first byte */
    ZKIC_ADDRESS_PAGED = 2  /**< (page, offset, len), a transfer running on across page ends */
};

/** The check function of a family: 0 when the card in the reader is of the family,
 *  IC_ERR_CARD_TYPE when it is not, another status when the check could not be made. */
typedef int16_t (*zkic_card_check)(int32_t icdev);

/** A zone of a family: where it lies and how far each transfer may run from its first byte. */
/* The fields and their comments stand in columns. */
/* clang-format off */
struct zkic_zone {
    int32_t base;        /**< its first byte's place in the card's memory (0 for zone 0) */
    int32_t size;        /**< its bytes: the addresses a transfer in it may start at, 0 to size - 1 */
    int32_t read_reach;  /**< how far a read may reach from the zone's first byte: size, or more
                              where reads run on into the zones after it (addr + len <= this) */
    int32_t write_reach; /**< the same for a write: less than size where the zone's last bytes
                              take none (the SLE4428's code), more where writes run on */
    int32_t erase_reach; /**< the same for an erase of a range; 0 where there is none */
    int16_t code_length; /**< bytes of the code presented for the zone (for a card without zones,
                              the card's code): csc_; 0 when it has none */
    int16_t code_attempts;     /**< wrong codes a fresh card takes before the code locks for
                                    good, as its counter (rsct_) shows them; 0 without a counter */
    int16_t erase_code_length; /**< bytes of the zone's erase code (cesc_), 0 when it has none */
    int16_t erase_attempts;    /**< what the erase code's counter (resct_) shows on a fresh card:
                                    wrong erase codes or, for the AT88SC101 and AT88SC102, erases
                                    left; 0 without one */
};
/* clang-format on */

/** One card family: its names, its card, its zones and codes, what its functions do. */
/* The fields and their comments stand in columns. */
/* clang-format off */
struct zkic_family {
    uint32_t struct_size;   /**< the bytes of one row as the library lays it out (see above) */
    const char *suffix;     /**< the suffix of its functions, its own name: "4442", "24c16",
                                 "1604b" (srd_4442, srd_24c16, srd_1604b) */
    const char *chip;       /**< the chip as messages name it: "SLE4442", "24C16" */
    const char *names;      /**< its other names, lower case, separated by single spaces: the
                                 chip's ("sle4442", "at24c16") and the second suffix of its
                                 functions ("sle4432 2042"); "" when there are none */
    const char *functions;  /**< the suffix of its read, write and code functions: suffix, or
                                 that of the family whose functions it takes ("4406" for the
                                 SLE4436, whose own function is its check) */
    uint8_t type_byte;      /**< the card-type byte its request frames begin with */
    uint8_t addressing;     /**< enum zkic_family_addressing */
    int16_t card_type;      /**< the number (enum zkic_card_type) that chk_card returns when the
                                 family's own probe recognises the card; 0 when chk_card has no
                                 probe for the family */
    int16_t detect_order;   /**< the place of that probe in chk_card's order, 1 for the first;
                                 0 when it has none */
    int16_t detected_as;    /**< what chk_card returns for a card of the family: card_type, the
                                 number of an earlier probe that takes the card too (51 for an
                                 AT88SC101, as for the AT88SC102), or 0 when it returns none */
    uint32_t operations;    /**< enum zkic_family_operation bits */
    int32_t size;           /**< bytes of the card's memory, addresses 0 to size - 1 (a zoned card:
                                 every zone and the bytes between them; the crypto-memory cards:
                                 the user zones) */
    int32_t unit;           /**< bytes per address: 2 where the functions count 16-bit words
                                 (93C46A: addresses and lengths in words, data 2 bytes each) */
    int32_t page_bytes;     /**< bytes per page (block) of a paged card; 0 for the others */
    int32_t piece;          /**< the most data bytes of one frame: a longer transfer goes in
                                 pieces of this size */
    int32_t protect_end;    /**< protection reaches the addresses below this (SLE4442: 32); 0
                                 when the family has none */
    int32_t no_erase_first; /**< the first of the addresses where an erase may not start (the
                                 SLE4404's 14 to 39); 0 with no_erase_last 0 when there are none */
    int32_t no_erase_last;  /**< the last of them */
    int16_t code_sets;      /**< password sets, whose write codes csc_ presents by set number
                                 (AT88SC1608: 8); 0 for families whose codes go by zone */
    int16_t set_code_length; /**< bytes of each code of a password set; 0 without sets */
    int16_t set_attempts;   /**< wrong codes a set's counter takes on a fresh card; 0 without */
    int16_t zone_count;     /**< zones, 1 to ZKIC_FAMILY_MAX_ZONES (1 for a card without zones) */
    struct zkic_zone zones[ZKIC_FAMILY_MAX_ZONES]; /**< zones 0 to zone_count - 1; the rest 0 */
    zkic_card_check check;  /**< its check function (chk_ and the suffix), NULL for none */
    const char *check_name; /**< that function's name: "chk_4442"; "" for none */
    int32_t config_size;    /**< bytes of the configuration zone (the access bytes, the password
                                 sets, the cryptogram), which srdconfig_ and swrconfig_ reach at 0
                                 to config_size - 1: 128 for the AT88SC1608 (its fuse byte, at
                                 0x80, lies past them), 64 for the AT88SC153; 0 for a family
                                 without one */
    int16_t config_zone;    /**< the zone number the configuration zone goes by: one of the row's
                                 zones where the zoned functions reach it as that zone too
                                 (AT88SC1608: zone 8, of config_size bytes), else zone_count, the
                                 number its own frames give it after the user zones (AT88SC153:
                                 3, which srd_ and swr_ refuse); 0 when config_size is 0 */
};
/* clang-format on */

/**
 * The family table: every row, one per family, in no particular order (detect_order gives
 * chk_card's). Sets *count (when not NULL) to the number of rows and returns the first row;
 * never NULL. The rows are constant and live as long as the library is loaded.
 */
const struct zkic_family *zkic_families(int32_t *count);
/**
 * The row of the family named `name`: its suffix or one of its other names, in any letter case
 * ("4442", "SLE4442", "at24c16"); NULL for a name of no family and for NULL.
 */
const struct zkic_family *zkic_family_named(const char *name);
/* -- card families: end -- */

/* ==============================================================================================
 * Microprocessor cards and SAMs (T=1 blocks)
 * =========================================================================================== */

/* -- microprocessor cards: begin -- */
/*
 * A microprocessor card sits in the user slot (slot number 0, slot code 0x20) or in one of the
 * SAM slots 1 to 5 (slot codes 0x21 to 0x25). The reader does the card signalling; the caller
 * passes whole T=1 blocks: NAD, PCB, LEN, INF (LEN bytes: the command APDU), LRC (exclusive OR of
 * the bytes before it). The library sends each block in a card-command frame: AA, 0x20 (reset)
 * or 0x21 (block), 0x80, 5 + n, slot code, 00 00 00 00, the n block bytes, and a BCC over bytes
 * 0 to 8 (the first frame of sam_protocol and sam_slt_protocol: over every byte before it; for a
 * block with a right LRC the two are equal, and a wrong LRC reaches the reader as a wrong BCC).
 *
 * Limits, the same for every function here (nothing is sent when an argument is refused):
 *   - a request block has 4 (NAD, PCB, LEN, LRC) to 250 bytes (n + 5 fills the frame's length
 *     byte): any other n, or a null buffer or length pointer, is IC_ERR_LENGTH;
 *   - an ATR has at most 33 bytes: ATR buffers need 33 bytes, and a reader announcing more gives
 *     IC_ERR_LENGTH (a failed attempt);
 *   - a T=1 block has at most 258 bytes (INF up to 254): reply and output buffers need 258
 *     bytes, whatever chain produced them, and a reply announcing more gives IC_ERR_LENGTH (a
 *     failed exchange);
 *   - the block exchange sends at most 32 follow-up blocks (GET RESPONSE and repeated commands);
 *     a card that asks for one more gets no answer: IC_ERR_CHAIN. Assembled response data that
 *     would pass 254 INF bytes end it with IC_ERR_LENGTH; a reply that is no T=1 block (fewer
 *     than 4 bytes, or a LEN that disagrees with its length, or LEN 255) with IC_ERR_BLOCK. None
 *     of these is retried.
 *
 * The block exchange (cpu_protocol, sam_protocol, sam_slt_protocol) carries out the status words
 * 61xx and 6Cxx itself:
 *   - 6Cxx (wrong length, xx the exact one): the block just sent goes again with its last INF
 *     byte (the Le) = xx, the follow-up PCB and a new LRC. A 6Cxx answer to a GET RESPONSE thus
 *     repeats the GET RESPONSE with Le = xx. A block without INF has no Le: 6Cxx is its answer.
 *   - 61xx (xx more bytes waiting): the reply's response data are kept and a GET RESPONSE block
 *     follows: the caller's NAD, the follow-up PCB, 05, 00 C0 00 00 xx, LRC.
 *   - any other status word, or a reply with LEN below 2 (no status word), ends the exchange.
 * The follow-up PCB is 0x40 when the caller's PCB is 0x00, and 0x00 otherwise, in every
 * follow-up block. The output: NAD and PCB of the last reply, L, the response data of every 61xx
 * reply in order followed by the whole INF of the last reply (its data and SW1 SW2), and the last
 * reply's LRC as received; L counts that INF exactly (it is at most 254). With no 61xx reply the
 * output is the card's reply block itself. The output is written only when the exchange
 * succeeds. A send or receive failure or a reply status s counts as a failed exchange and the
 * same frame is sent again; the third failure of one call, over all its blocks, ends it with its
 * code (a transport code, or -s).
 */
/**
 * Resets the user card and copies its ATR to `atr` (33 bytes; only the reader's count of bytes
 * is written). Sends AA 20 80 05 20 00 00 00 00 2F; up to four attempts, none after a success
 * and no pause between them; the fourth failure is returned (a transport code, or -s). The ATR
 * length is not returned: it follows from the ATR itself.
 */
int16_t cpu_reset(int32_t icdev, uint8_t *atr);
/**
 * Sends the T=1 block `block` (`len` bytes) to the user card and writes its complete answer to
 * `out` (258 bytes), carrying out 61xx and 6Cxx as described above.
 */
int16_t cpu_protocol(int32_t icdev, int16_t len, const uint8_t *block, uint8_t *out);
/**
 * Sends the block `block` (`len` bytes) to the user card and copies the reply data, unexamined
 * (a 61xx status word included), to `out` (258 bytes). Up to three attempts; no 61xx or 6Cxx
 * handling. LEN at out[2] tells the block's length.
 */
int16_t cpu_comres(int32_t icdev, int16_t len, const uint8_t *block, uint8_t *out);
/**
 * Sets the card communication rate of slot `slot` (0 to 3: slot codes 0x20 to 0x23; any other
 * value is IC_ERR_SLOT with nothing sent) to the reader's rate code `rate`, passed on unchanged:
 * AA 22 00 06, slot code, 00 00 00 00, rate, BCC. One attempt.
 */
int16_t set_card_baud(int32_t icdev, uint8_t slot, uint8_t rate);
/** Switches the contact power on: the frame of turn_on, AA B2 00 05 80 00 00 00 00 BCC. */
int16_t sam_power_on(int32_t icdev);
/** Switches the contact power off: the frame of turn_off, AA B3 00 05 80 00 00 00 00 BCC. */
int16_t sam_power_down(int32_t icdev);
/**
 * Resets the SAM in slot 1 (AA 20 80 05 21 00 00 00 00 2E; one attempt) and copies its ATR to
 * `atr` (33 bytes). *len is set to 0 first and to the ATR's length on success.
 */
int16_t sam_reset(int32_t icdev, int16_t *len, uint8_t *atr);
/**
 * As sam_reset for slot number `slot`: 0 (the user card, with the frame of cpu_reset but one
 * attempt) to 5. *len is set to 0 first; a slot above 5 then returns IC_ERR_SLOT, nothing sent.
 */
int16_t sam_slt_reset(int32_t icdev, uint8_t slot, int16_t *len, uint8_t *atr);
/**
 * Passes the selector byte on to the reader unchanged (its meaning is the reader's):
 * AA 23 00 06 21 00 00 00 00, selector, BCC. One attempt.
 */
int16_t sam_select(int32_t icdev, uint8_t selector);
/** The block exchange of cpu_protocol (`len` bytes of `block`) with the SAM in slot 1 (258-byte
 * `out`). */
int16_t sam_protocol(int32_t icdev, int16_t len, const uint8_t *block, uint8_t *out);
/**
 * The block exchange of cpu_protocol (`len` bytes of `block`) with slot number `slot` (0 the user
 * card, 1 to 5 the SAMs; any other value is IC_ERR_SLOT with nothing sent) and its slot code in
 * every frame (258-byte `out`). On success *out_len receives L, out[2] (0 to 254); on any failure
 * it is left untouched.
 */
int16_t sam_slt_protocol(int32_t icdev, uint8_t slot, int16_t len, const uint8_t *block,
                         int16_t *out_len, uint8_t *out);
/** cpu_comres (`len` bytes of `block`) with the SAM in slot 1 (258-byte `out`). */
int16_t sam_comres(int32_t icdev, int16_t len, const uint8_t *block, uint8_t *out);
/* -- microprocessor cards: end -- */

/* ==============================================================================================
 * The APDU layer: ISO/IEC 7816-3 T=1 for whole command APDUs
 * =========================================================================================== */

/* -- APDU layer: begin -- */
/*
 * zkic_transmit sends one command APDU to the card in a slot and returns its response APDU. It
 * runs the T=1 protocol itself, as ISO/IEC 7816-3 defines it, on top of single block exchanges:
 * each block goes out in one card-command frame (AA 21 80 5+n, slot code, 00 00 00 00, block,
 * BCC over bytes 0 to 8) and the reply frame is read once. No frame is sent a second time after
 * the card may have seen it, so a command never runs twice on the card, whatever happens on the
 * line. (cpu_protocol and its kin above keep their own retries, which send the same frame again.)
 *
 * The link of each handle and slot: the library numbers its I-blocks (N(S)) and follows the
 * card's, per handle and slot. A reset through the library (cpu_reset, sam_reset, sam_slt_reset)
 * starts the slot's link afresh and takes the card's IFSC from its ATR (TA of the first group of
 * interface bytes for T=1, from the third on; 32 when there is none). A slot whose link the
 * library does not know (no reset through this handle, or blocks sent with cpu_protocol,
 * cpu_comres, sam_protocol, sam_slt_protocol or sam_comres since) starts with S(RESYNCH request),
 * which numbers both sides from 0 again and keeps the card's state (selected files, verified
 * PINs), with IFSC 32. After every reset and resynchronisation the library sends S(IFS request)
 * with IFSD 254; a card that answers it with an R-block keeps IFSD 32.
 * The link state belongs to the handle's number, and ic_exit does not drop it: a handle that a
 * later open gets with the same number starts from it. When another program may have used the
 * card in between, reset it: a card that waits for the other sequence bit is found out of step
 * and resynchronised, and the command then sent, but one whose numbering moved on by two would
 * take the first block for its last one again and answer it with its last answer.
 *
 * Chaining: an APDU longer than the card's IFSC (and than 246 bytes, what a card-command frame
 * holds) goes out in chained I-blocks (M bit); a response the card chains is put together. So
 * every short APDU (up to 261 bytes: CLA INS P1 P2, Lc, 255 data bytes, Le) and every extended
 * one (up to ZKIC_APDU_MAX bytes) gets through, and responses up to ZKIC_RESPONSE_MAX bytes.
 *
 * Waiting time: a card that needs more time sends S(WTX request) with a multiplier m; the
 * library answers S(WTX response) with the same m and waits m base waits for the card's next
 * block (the first-byte limit of a reply: 2000 ms on a serial port, 3000 ms on the parallel one),
 * at most 30 base waits (60 s on a serial port) for one block and 150 (300 s) over one call. A
 * card asking for more ends the call with IC_ERR_T1_WTX.
 *
 * Error recovery, in the standard's order. When no valid block answers one the library sent (no
 * reply in time, a reply frame that is garbled or cut, a reader status, a block that is no valid
 * T=1 block or not the one expected), the library asks for the card's block with an R-block (or
 * sends the same S(request) again), up to 2 times, so 3 transmissions in all. It sends an I-block
 * again only when the card asks for it with an R-block naming it: the card did not take it. Then
 * up to 3 S(RESYNCH request) (at once when the card answers the command's last I-block with an
 * R-block naming the other sequence bit: the two sides are out of step). When that brings the link
 * back before the command's last block went out (the command cannot have run), the command starts
 * again, once; after the last block it ends the call with IC_ERR_T1_RESYNCH. When no S(RESYNCH
 * response) comes, the card is reset (one attempt) and the call ends with IC_ERR_T1_RESET, or with
 * the reset's failure; but when the reader itself answers the last S(RESYNCH request) with a reply
 * status s (it refuses the slot's blocks: a card that was not reset is answered so), the call ends
 * with -s and the card is not reset behind the caller's back.
 *
 * Status words: as the block exchange does, the library carries out 61xx (GET RESPONSE
 * 00 C0 00 00 xx, the data of every 61xx response kept in order) and 6Cxx (the same command with
 * its Le set to xx, for a short APDU that has a Le; a command without one takes 6Cxx as its
 * answer), at most 32 follow-up commands in one call (IC_ERR_CHAIN).
 *
 * Failures, and what they tell (resp is written only on success):
 *   IC_ERR_SLOT        a slot above 5; nothing sent;
 *   IC_ERR_LENGTH      apdu_len outside 1 to ZKIC_APDU_MAX, a null apdu, resp or resp_len, or a
 *                      negative resp_cap; nothing sent. Also a response longer than resp_cap
 *                      (*resp_len then says how long it is) or than ZKIC_RESPONSE_MAX;
 *   IC_ERR_STATUS_83   the reader reports no card in the slot: the card was removed;
 *   IC_ERR_READ, IC_ERR_WRITE  the port failed (the reader was unplugged);
 *   IC_ERR_T1_ABORTED  the card refused the exchange with S(ABORT request);
 *   IC_ERR_T1_RESYNCH  the line lost the card's answer: the link is in step again, but the
 *                      command may have run;
 *   IC_ERR_T1_RESET    the link could not be brought back: the card was reset (its state is
 *                      lost) and the command may have run; a reset that failed too gives its
 *                      own code instead (IC_ERR_TIMEOUT: the reader no longer answers);
 *   IC_ERR_T1_WTX      the card wanted more time than the limits above;
 *   -s                 the reader refused every try with reply status s (see above);
 *   IC_ERR_CHAIN       a 33rd 61xx/6Cxx follow-up asked for.
 * After IC_ERR_STATUS_83, IC_ERR_READ, IC_ERR_WRITE, IC_ERR_T1_ABORTED, IC_ERR_T1_WTX, -s and a
 * response that was too long for the library, the link is unknown: the next call resynchronises.
 */
/** The longest command APDU zkic_transmit takes: an extended one with 65535 data bytes. */
#define ZKIC_APDU_MAX 65544
/** The longest response zkic_transmit returns: 4096 data bytes and SW1 SW2. */
#define ZKIC_RESPONSE_MAX 4098
/**
 * Sends the command APDU `apdu` (`apdu_len` bytes, 1 to ZKIC_APDU_MAX) to the card in slot
 * `slot` (0 the user card, 1 to 5 the SAMs, as sam_slt_protocol; any other value is IC_ERR_SLOT
 * with nothing sent) over T=1 as described above, and writes its response APDU (response data,
 * SW1 SW2) to `resp` (at most `resp_cap` bytes; only on success). *resp_len receives the
 * response's length on success (and for IC_ERR_LENGTH when it is longer than resp_cap), 0 on
 * any other failure.
 */
int16_t zkic_transmit(int32_t icdev, uint8_t slot, const uint8_t *apdu, int32_t apdu_len,
                      uint8_t *resp, int32_t resp_cap, int32_t *resp_len);
/* -- APDU layer: end -- */

/* ==============================================================================================
 * Command scripts
 * =========================================================================================== */

/* -- command scripts: begin -- */
/*
 * A command script is a text file of blocks; each block names one export, gives its numbers,
 * carries the data to write and names the output file for what is read, e.g.
 *
 *     csc_4442(0, 3) { 0xFF 0xFF 0xFF }
 *     swr_4442(0, 32, 0) { "HELLO" (0x00)*11 }
 *     srd_4442(0, 0, 0, "dump.bin/wb") {}
 *
 * docs/scripts.md describes the language: the head `name(handle, p1, p2, p3, "file/mode")`
 * (the handle written there is ignored), the data items (quoted text, bytes, groups `( ... )*N`,
 * includes `<file>[offset][count]`), the length rule and every command with its pattern.
 *
 * The runner's own failures are the positive status 254: the script cannot be read, is longer
 * than 64 MiB or has more than 32767 blocks; a '{' is never closed (nothing has run then); a
 * block cannot be parsed (its head or data part is malformed or its data pass 1 MiB, an include
 * cannot be read or holds fewer bytes than asked for); a block names no command of the table, or
 * a name longer than 20 characters; its data are shorter than the command needs; its output file
 * cannot be opened or written; a number does not fit the export's 16-bit argument; a zoned
 * command names a zone outside the card's zone table. Everything else a block returns is the
 * export's own status.
 *
 * The block text and its data are held in memory: the runner creates no work files, so
 * scripts run side by side in one directory. Output files and includes are named relative to
 * the current directory; an output file name holds no '/' (it ends the name: "name/mode"), and
 * "*" names standard output. The mode is "w" (replace), "a" (append) or "r+" (write over the
 * start of an existing file), each with or without "b" or "t" (both mean nothing here); any
 * other mode, "r" and "rb" included, is refused with 254 before the card is touched. An output
 * file is written whole or not at all: to a temporary file beside it (NAME.zkic-tmp), renamed
 * over it once complete ("a" and "r+" copy the old contents first). A block that fails, on the
 * card or in the write, creates no file and leaves a file that existed before exactly as it was.
 * A symbolic link, a device, a FIFO or a directory at the name is refused with 254, never
 * written through. A new file gets 0666 less the umask; an existing one keeps its mode.
 */
/** What zkic_script_run did with one block, for its report function. */
/* The fields and their comments stand in columns. */
/* clang-format off */
struct zkic_script_block {
    int32_t index;        /* the block's index from 0; -1 for the script as a whole */
    const char *command;  /* the command name, lower case; "" when the head was not parsed */
    int32_t p1, p2, p3;   /* the head's numbers (0 when not given) */
    const char *file;     /* the output file named, "*" for standard output, "" for none */
    const char *mode;     /* its mode as written ("w" when none was given), "" for none */
    int32_t data_len;     /* the bytes of the data part, -1 for a block without data */
    int16_t status;       /* 0, the export's status, or 254 */
    /** Why, in words, when the runner itself gave 254 or a read-back of ZKIC_SCRIPT_VERIFY
     *  failed (never a data byte); NULL otherwise. */
    const char *problem;
    /** The script line (from 1) of the block's command name; for the script as a whole the line
     *  of the fault, 0 when there is none. (This field and the two after it follow the ones
     *  above, which keep their places.) */
    int32_t line;
    /** The head as written: the name, then the handle and the arguments in their order, blanks
     *  dropped, as csc_4442(0, 3) or srd_4442(0, 0, 0, "dump.bin/wb"); "" when not parsed. */
    const char *head;
    /** With ZKIC_SCRIPT_COUNT_ATTEMPTS, for a block that presents a card code with an attempt
     *  counter: the attempts it shows, before the block in the check call, after it in the
     *  report. -1 otherwise, and when the counter cannot be read. */
    int32_t attempts_left;
    /** 1 when this block's writes were read back and matched (ZKIC_SCRIPT_VERIFY,
     *  ZKIC_SCRIPT_VERIFY_ONLY), 0 otherwise: every other block, one whose write failed, one
     *  that VERIFY_ONLY skipped, and in the check call. (This field follows the ones above,
     *  which keep their places.) */
    int32_t verified;
};
/* clang-format on */
/** Called by zkic_script_run after each block, and once with index -1 for a script it refused
 *  as a whole. The strings live until the function returns. */
typedef void (*zkic_script_report)(const struct zkic_script_block *block, void *user);
/**
 * Runs the command script `path` against the open reader `icdev`: block after block, each as a
 * call of the export it names with `icdev` (the handle in the block's head is ignored), until a
 * block fails. *failed_block (when not NULL) is set to 0 first, and to the failing block's index
 * when a block's command returns a non-zero status. Returns 0 when every block succeeded (also
 * for a script without blocks), the failing block's status otherwise, or 254 (see above; for a
 * block that cannot be parsed *failed_block stays 0). Blocks before a failing one have taken
 * effect on the card. Calls `report` (when not NULL) with `user` after every block it ran, and
 * for the block or script it refused. Text after the last block is not looked at, nor is the
 * text between a head's ')' and its '{' (a command written without its { } there is taken with
 * the next block's data part, and that block's own head is never run): exp_dis runs scripts so.
 * zkic_script_run_checked with ZKIC_SCRIPT_STRICT refuses such scripts.
 */
int16_t zkic_script_run(int32_t icdev, const char *path, int16_t *failed_block,
                        zkic_script_report report, void *user);

/**
 * Flags of zkic_script_run_checked. STRICT: before any block runs, the whole script is checked,
 * and refused with 254 (nothing run, *failed_block 0) when: it has no block; text other than
 * blanks, line ends, ';' and comment lines stands after the last block (a command there, written
 * without its { }, would never run) or between a head's ')' and its '{' (a command written
 * without its { }); a head holds more than four numbers after the handle, or text after its
 * output file; a head or a data part cannot be parsed (the files of include items are not read
 * then: an earlier block may write them); a name runs no command of the table. `report` is
 * called once for the fault, with its block's index (-1 for the script as a whole), line and
 * problem in words.
 */
#define ZKIC_SCRIPT_STRICT 1
/** CHECK_ONLY: the check of STRICT and nothing else: no block runs and `icdev` is not used; 0
 *  when the script passes it. */
#define ZKIC_SCRIPT_CHECK_ONLY 2
/** COUNT_ATTEMPTS: before each block that presents a card code with an attempt counter
 *  (csc_4442, csc_4428, csc_4404, cesc_4404, csc_4406, csc_102, cesc_102, csc_ and cesc_1604,
 *  csc_ and cesc_1604b), and after it, the runner reads the attempts left with the family's
 *  counter (rsct_4442, resct_102, ...) into attempts_left. */
#define ZKIC_SCRIPT_COUNT_ATTEMPTS 4
/**
 * VERIFY: after each write block that succeeded, the runner reads back what it wrote with the
 * command's read counterpart, over the same addresses, pieces, pages, words or zone, and
 * compares in memory:
 * - swr_ of every family by its srd_ (swr_4432 by srd_4432, write_45 by read_45, swr_eeprom by
 *   srd_eeprom): the bytes;
 * - pwr_4442 and pwr_4432 by prd_4442 and srd_4442: each written byte must hold its data and its
 *   protection bit must be 0 (protected);
 * - wrwpb_ and pwr_ of the SLE4428/4418 by rdwpb_: each byte must hold its data and its
 *   protection byte must have its lowest bit 0 (protected);
 * - the code writes wsc_4442, wsc_4428, wsc_4404, wesc_4404, wsc_4406, wsc_102, wesc_102, wsc_
 *   and wesc_ of the 1604 and 1604B by their rsc_ and resc_ (each family shows a code once its
 *   card code was presented in the session, as a code write needs), and swr_dvsc by srd_dvsc.
 *   Codes are compared in memory only; their read-backs are traced with the code hidden.
 * A difference makes the block's status IC_ERR_WRITE with the problem "the card did not store
 * bytes N..M" (the first and last address that differ, in the block's own addressing: "of zone
 * Z" for a zoned card, "words N..M" on the 93C46A, the flash address with its pages and
 * offsets on the AT45D041, "of the code" for a code write); a read-back that fails makes it the
 * read's status with the problem "the write could not be read back: " and the status in words.
 * The run stops there as at any failure. No value is ever in a problem. The read-back bytes are
 * wiped after the comparison. Every other block (reads, erases, code presentations, plain
 * commands) runs as without the flag, and is not verified.
 */
#define ZKIC_SCRIPT_VERIFY 8
/**
 * VERIFY_ONLY: the script runs without changing the card. A write block that VERIFY reads back
 * in place (every one listed there but the code writes wsc_ and wesc_, whose read-back needs a
 * code presented) is not written: its counterpart reads the card and compares with the bytes it
 * would write (a difference or a failed read as with VERIFY: the run stops there; a match: status
 * 0, verified 1). Every other block (code presentations and code writes, erases, plain commands,
 * reads with their output files) is skipped: not run, no exchange, no file written, reported with
 * status 0 and verified 0; with COUNT_ATTEMPTS no counter is read. Its data are still parsed and
 * a block that names no command is still refused with 254. So when every verifiable block matched
 * and the last block of the script was verified, the card holds everything the script writes.
 * Implies VERIFY's comparison; with CHECK_ONLY the run is refused with 254.
 */
#define ZKIC_SCRIPT_VERIFY_ONLY 16
/** Called by zkic_script_run_checked before each block runs, once its head and data are parsed
 *  (status 0): 0 runs the block; anything else refuses it, and the run stops there. */
typedef int16_t (*zkic_script_check)(const struct zkic_script_block *block, void *user);
/**
 * zkic_script_run with `flags` (ZKIC_SCRIPT_STRICT, ZKIC_SCRIPT_CHECK_ONLY,
 * ZKIC_SCRIPT_COUNT_ATTEMPTS, ZKIC_SCRIPT_VERIFY, ZKIC_SCRIPT_VERIFY_ONLY; 0 runs as
 * zkic_script_run does) and `check` (when not NULL) called with `user` before each block. A
 * block that `check` refuses is not run and not reported: the result is 254 with *failed_block
 * set to its index. The counter reads of COUNT_ATTEMPTS and the read-backs of VERIFY are the only
 * exchanges beside the blocks' own. A flag outside these five, and VERIFY_ONLY with CHECK_ONLY,
 * is refused with 254, nothing run.
 */
int16_t zkic_script_run_checked(int32_t icdev, const char *path, uint32_t flags,
                                int16_t *failed_block, zkic_script_report report,
                                zkic_script_check check, void *user);
/**
 * Exactly zkic_script_run_checked, but the script is the `text_len` bytes at `text` (0 to 64 MiB;
 * a NUL byte is a byte like any other, and `text` needs no NUL after them): nothing of the script
 * touches the file system (include items and output files still do, as in a script file). A
 * negative `text_len`, a null `text` with a positive `text_len`, or a `text_len` past 64 MiB is
 * refused with 254, nothing run (a null `text` with `text_len` 0 is an empty script). The text is
 * used where it stands: never copied anywhere lasting, never quoted in a problem (a data item at
 * fault is named by its line and column), and the blocks' data bytes are wiped once the run is
 * over, so it may carry secret values.
 */
int16_t zkic_script_run_text(int32_t icdev, const char *text, int32_t text_len, uint32_t flags,
                             int16_t *failed_block, zkic_script_report report,
                             zkic_script_check check, void *user);
/** Runs the command script `path` against `icdev`: zkic_script_run without a report. */
int16_t exp_dis(int32_t icdev, const char *path, int16_t *failed_block);
/* -- command scripts: end -- */

/* ==============================================================================================
 * Conversions and DES
 * =========================================================================================== */

/* -- conversions and DES: begin -- */
/*
 * None of these talks to a reader. Multi-byte numbers are stored least significant byte first;
 * hexadecimal text uses 0-9 and A-F, two characters per byte, high nibble first. The results are
 * 0 unless stated otherwise.
 */

/** Stores `value` in out[0..3], least significant byte first. */
int16_t long_uchar(int32_t value, uint8_t *out);
/**
 * Stores the IEEE single-precision bit pattern of `value` in out[0..3], least significant byte
 * first: 1.0f gives 00 00 80 3F. An entry of its own, not a second name of long_uchar: a float
 * argument is passed in a floating-point register and an int32_t in an integer register.
 */
int16_t float_uchar(float value, uint8_t *out);
/** Stores `value` in out[0..1], least significant byte first. */
int16_t short_uchar(int16_t value, uint8_t *out);
/** *out = the 16-bit value of the 2 bytes at `in`: in[0] (low byte) and in[1]. */
int16_t uchar_short(const uint8_t *in, int16_t *out);
/** *out = the 32-bit value of the 4 bytes at `in`: in[0] (lowest byte) to in[3]. */
int16_t uchar_long(const uint8_t *in, int32_t *out);
/**
 * The same entry as uchar_long: the 4 bytes, least significant first, become the bit pattern of
 * *out (00 00 80 3F gives 1.0f).
 */
int16_t uchar_float(const uint8_t *in, float *out);

/**
 * Converts 2 x `count` hexadecimal characters of the zero-terminated `text` into `count` bytes
 * at `out`. First every letter a-z of the whole text, up to its terminating zero, becomes A-Z in
 * place (the caller's text is modified), so digits of either case are accepted.
 * Returns 0, or IC_ERR_NO_READER (-141) at the first pair holding anything but 0-9 and A-F (the
 * terminating zero of a text that is too short included, and every byte from 0x80 up): the bytes
 * before that pair are stored, the pair and everything after it are not, and nothing after the
 * bad character is read. A count of 0 or less converts nothing and returns 0.
 */
int16_t asc_hex(uint8_t *text, uint8_t *out, int32_t count);

/**
 * Writes the 2 x `count` upper-case hexadecimal characters of the `count` bytes at `in` and a
 * zero byte to `text` (2 x count + 1 bytes). A count of 0 writes only the zero byte; a negative
 * count writes nothing and returns IC_ERR_LENGTH (-143).
 */
int16_t hex_asc(const uint8_t *in, uint8_t *text, int32_t count);

/**
 * Copies `len` bytes from `src` to `dst` (the areas may overlap). A negative len copies nothing
 * and returns IC_ERR_LENGTH (-143).
 */
int16_t asc_asc(const uint8_t *src, uint8_t *dst, int32_t len);

/**
 * Returns a ^ b (a byte, not a status). `xor` is an operator keyword in C++ (and a macro after
 * <iso646.h>): there, call the same exported symbol as zkic_xor, which GCC and Clang bind to it
 * with an assembler label.
 */
#ifndef __cplusplus
/* clang-format off: the formatter takes xor for the C++ operator. */
uint8_t xor (uint8_t a, uint8_t b);
/* clang-format on */
#endif
#if defined(__GNUC__) || defined(__clang__)
uint8_t zkic_xor(uint8_t a, uint8_t b) __asm__("xor");
#endif

/**
 * Turns a frame written as hexadecimal text into its bytes and BCC, in place: with n = len / 2
 * (an odd last character is ignored), the first 2 x n characters (0-9, A-F, a-f) become n bytes,
 * followed by their BCC (the exclusive OR of the n bytes, 0 when n is 0) and a zero byte, written
 * over the start of `text`. "AA01" with len 4 becomes AA 01 AB 00 and returns 0xAB.
 * Returns the BCC (0 to 255). `text` needs room for max(len, n + 2) bytes; only its first
 * 2 x n characters are read, so it need not be zero-terminated, and the bytes after the n + 2
 * written ones are left as they were (not upper-cased). The conversion runs in the text itself,
 * so every len up to 32767 is converted whole (no 596-character limit).
 * Refusals leave the text untouched: IC_ERR_NO_READER (-141) when one of the 2 x n characters is
 * no hexadecimal digit, IC_ERR_LENGTH (-143) for a negative len.
 */
int16_t comm_bcc(int16_t len, uint8_t *text);

/*
 * DES: single DES as FIPS 46-3 defines it, in electronic codebook mode with zero padding.
 * The key is the first `key_len` bytes of `key` completed with 0x00 bytes to 8 (a key_len of 8 or
 * more uses 8 bytes, a negative one counts as 0, the all-zero key); the parity bits (the lowest
 * bit of each key byte) are ignored. `len` data bytes are processed as m = 8 x ceil(len / 8)
 * bytes, a partial last block completed with 0x00 bytes, and exactly m bytes are written to
 * `out`. `data` and `out` may be the same buffer or overlap in any way. There is no length limit
 * besides the result's range: no working area, every input is processed whole. No allocation and
 * no shared state: calls may run in parallel.
 */

/**
 * Encrypts `len` bytes of `data` with the min(key_len, 8) bytes of `key` (see above) into
 * m = 8 x ceil(len / 8) bytes at `out` and returns m (0, nothing written, for len 0). A len above
 * 2147483640, whose m would not fit the result, writes nothing and returns IC_ERR_LENGTH (-143).
 */
int32_t DES_Encrypt(const uint8_t *key, int16_t key_len, const uint8_t *data, uint32_t len,
                    uint8_t *out);
/**
 * Decrypts like DES_Encrypt encrypts (a partial last block is zero-padded, too); returns m, or
 * IC_ERR_LENGTH with nothing written for a len above 2147483640.
 */
int32_t DES_Decrypt(const uint8_t *key, int16_t key_len, const uint8_t *data, uint32_t len,
                    uint8_t *out);
/**
 * DES_Encrypt(key, 8, data, len & 0xFFFF, out), returning 0: only the low 16 bits of len count,
 * and the caller computes the output length m from them.
 */
int16_t ic_encrypt(const uint8_t *key, const uint8_t *data, uint32_t len, uint8_t *out);
/** DES_Decrypt(key, 8, data, len & 0xFFFF, out), returning 0. */
int16_t ic_decrypt(const uint8_t *key, const uint8_t *data, uint32_t len, uint8_t *out);
/* -- conversions and DES: end -- */

/* ==============================================================================================
 * Library extensions (zkic_ prefix): what the tools and applications need beyond the reader's
 * command set.
 * =========================================================================================== */

/**
 * The status's name and meaning as one static text, e.g.
 * "IC_ERR_TIMEOUT (-132): the reader did not answer in time", or "reader status 0xF0 (-240)" for
 * a value that is no library code. Never NULL; the text must not be freed.
 */
const char *zkic_strerror(int32_t status);
/** The library's version as "MAJOR.MINOR.PATCH" (static text). */
const char *zkic_version(void);
/**
 * Opens serial port index `port` (as ic_init maps it: index i is COM<i+1>, so 2 opens COM3; only
 * its low 16 bits count, and above 100 it is a parallel address, `baud` 1 then asking for the
 * byte-mode handle) at `baud` without discovery and without asking the reader anything. Returns
 * the handle (close it with ic_exit) or IC_ERR_PORT / IC_ERR_PORT_BUSY. A failure's cause is told
 * by zkic_last_os_error and by zkic_discovery_report (the port, its device and what happened).
 */
int32_t zkic_open_port(int32_t port, int32_t baud);
/**
 * Opens the serial device at `path` (for example "/dev/ttyUSB0" or a /dev/serial/by-id link) at
 * `baud` like zkic_open_port, for a reader on a port the COM table does not name: no discovery,
 * nothing asked of the reader. A rate that is not one of the serial rates opens at 9600. A
 * regular file whose first line is tcp://HOST:PORT or rfc2217://HOST:PORT opens that remote port
 * (docs/remote-readers.md).
 * Returns the handle (close it with ic_exit), IC_ERR_PORT_BUSY when another program holds the
 * device, or IC_ERR_PORT (also for a NULL or empty path). A failure's cause is told by
 * zkic_last_os_error and by zkic_discovery_report, as for zkic_open_port.
 */
int32_t zkic_open(const char *path, int32_t baud);
/**
 * Why the calling thread's last serial port open failed: the operating system's error number
 * (an errno value of <errno.h>), taken right at the system call that failed, or 0 when that open
 * succeeded, when the open was of a parallel port, for a NULL or empty path, and before the
 * thread's first open. Every open counts: zkic_open, zkic_open_port and each port that a
 * discovery function (ic_init, ...) tries, so after a search it is the cause on the last port
 * tried. Per thread; no other call changes it.
 *
 * ENOENT, ENODEV, ENXIO: no such device. EACCES, EPERM: permission denied (a user outside the
 * group dialout). EWOULDBLOCK (flock) or EBUSY (a terminal in exclusive mode): another program
 * holds the port (the open returned IC_ERR_PORT_BUSY). ENOTTY: the device is no serial port.
 * ENAMETOOLONG: the port's path does not fit. EMFILE: too many ports open. EINVAL: the rate
 * was not taken, or a remote entry file names no endpoint. For a remote port (see the top of this
 * file) the cause of the connection: ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH (the name does not
 * resolve), EPROTONOSUPPORT (the server refused RFC 2217), ECONNRESET, ERANGE (the server
 * confirmed another rate).
 */
int32_t zkic_last_os_error(void);
/**
 * What the calling thread's last discovery call (ic_init, auto_init, usb_ic_init / usb_auto_init,
 * usb_select_reader, usb_get_reader_list, chk_baud, Init_45) or direct open (zkic_open_port,
 * zkic_open) met, as text: a line naming the call, a line on the port record (when the call used
 * it: the earlier port, or why it was not used, and whether writing it failed), one line per
 * attempt, then the conclusion with the result. An attempt line names the port and its device as
 * "COM4 (/dev/ttyUSB1)" (zkic_open: the path alone; a parallel port: its address and mode), the
 * rate, and what happened: "reader answered", "reader answered with status 0x83", "answered with
 * status 0x42, which is no reader's answer", "opened, no answer (IC_ERR_TIMEOUT)", "busy: held by
 * another program", "no such device", "permission denied", "not a serial port", "connection
 * refused by HOST:PORT" or "cannot reach HOST:PORT: <errno text>" (a remote port), "cannot open:
 * <errno text>", or for a direct open that succeeded "opened".
 * The conclusion is e.g. "reader found on COM3 at 115200; returns handle 5", "no port could be
 * opened (1 busy, 30 missing); returns -1" or "port opened; returns handle 5".
 *
 * The report lives in fixed per-thread storage (nothing is allocated while ports are probed):
 * at most 64 attempt lines (no call makes more than 40), further attempts only counted in the
 * conclusion; a device path of 64 characters or more shows its last 60 after "...".
 * Writes at most `size` bytes (always NUL-terminated when size > 0; nothing for a null `buf` or
 * a size of 0 or less) and returns the length the whole text needs, without the NUL (as
 * snprintf); 0 when this thread ran no discovery yet. The documented results of the discovery
 * functions are unchanged.
 */
int32_t zkic_discovery_report(char *buf, int32_t size);
/**
 * Sends the frame trace (see the top of this file) to the file `path` from now on, or to
 * standard error for "-"; NULL stops it. A trace already open is closed first. Returns 0, or
 * IC_ERR_WRITE when the file cannot be opened or is refused (no regular file, another user's, or
 * one group or others may write: see the top of this file; errno says which), the trace then
 * being off. Process-wide; meant for
 * a program's start, before other threads use the library.
 */
int16_t zkic_trace_open(const char *path);
/**
 * How the frame trace fares: 0 while it is on and every line was written, IC_ERR_WRITE when a
 * write failed (the trace stopped there; a full disk, say), 1 when it is off (never opened, or
 * stopped with zkic_trace_open(NULL)). The last failure is kept until the next zkic_trace_open.
 */
int16_t zkic_trace_status(void);
/**
 * For the calling thread only: while `on` is non-zero, every frame the library traces for this
 * thread is written with all its bytes after the 4-byte header as "**" (requests and replies;
 * the decoding then names only the command and the lengths), so that data the library cannot
 * know to be secret (a key written with swr_4442, the values a personalisation writes) never
 * reach the trace. The frames are still traced, one line each. 0 turns it off; the state is not
 * stacked (a second on needs one off). Other threads' frames are unaffected. Returns 0. Costs
 * nothing while the trace is off. The emulator's own trace (zkic-emu --trace) is a test device's
 * and hides only what its card models know to be codes.
 */
int16_t zkic_trace_secret(int32_t on);
/* -- library extensions: end -- */

#ifdef __cplusplus
}
#endif

#endif /* ZKIC_H */
