// The control codes of the ZKIC reader driver for pcscd (SCardControl), for clients to include.
// The driver's docs (docs/pcsc.md) describe them with their inputs and outputs.
#ifndef ZKIC_PCSC_CONTROL_CODES_H
#define ZKIC_PCSC_CONTROL_CODES_H

/* pcsc-lite's SCARD_CTL_CODE(code) is 0x42000000 + code. */
#define ZKIC_PCSC_CTL_CODE(code) (0x42000000 + (code))

/* Sounds the beeper: input none (100 ms) or one byte T (T x 10 ms); no output. */
#define ZKIC_IOCTL_BEEP ZKIC_PCSC_CTL_CODE(3600)
/* The reader's version text, as the reader sends it (up to 18 bytes); no input. */
#define ZKIC_IOCTL_READER_VERSION ZKIC_PCSC_CTL_CODE(3601)
/* The driver's and library's version, "zkic X.Y.Z" (no terminating zero); no input. */
#define ZKIC_IOCTL_DRIVER_VERSION ZKIC_PCSC_CTL_CODE(3602)

#endif
