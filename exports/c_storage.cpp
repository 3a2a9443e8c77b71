// C entry points of the reader's own memory: EEPROM, device code, serial number, counter.
#include "reader/storage.h"
#include "zkic.h"

namespace r = zkic::reader;

extern "C" {

// Each entry forwards to the zkic::reader function of the same name, and the r:: prefix prevents
// self-recursion. Addresses, lengths and buffers are passed on as given, and the callee's result
// is returned unchanged.
int16_t srd_eeprom(int32_t icdev, int16_t addr, int16_t len, uint8_t* buf) {
    return r::srd_eeprom(icdev, addr, len, buf);
}
int16_t swr_eeprom(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return r::swr_eeprom(icdev, addr, len, data);
}
int16_t srd_dvsc(int32_t icdev, int16_t len, uint8_t* code) {
    return r::srd_dvsc(icdev, len, code);
}
int16_t swr_dvsc(int32_t icdev, int16_t len, const uint8_t* code) {
    return r::swr_dvsc(icdev, len, code);
}
// The signature is the same as that of swr_dvsc, so calling the wrong one compiles without
// complaint.
int16_t cmp_dvsc(int32_t icdev, int16_t len, const uint8_t* code) {
    return r::cmp_dvsc(icdev, len, code);
}
int16_t srd_snr(int32_t icdev, int16_t len, uint8_t* snr) {
    return r::srd_snr(icdev, len, snr);
}
int16_t swr_snr(int32_t icdev, int16_t len, const uint8_t* snr) {
    return r::swr_snr(icdev, len, snr);
}
int16_t val_read(int32_t icdev, int32_t* value) {
    return r::val_read(icdev, value);
}
int16_t val_set(int32_t icdev, int32_t value) {
    return r::val_set(icdev, value);
}
// The amount is signed and passed on as it is: -5 reaches r::val_inc as -5, not as a decrement.
int16_t val_inc(int32_t icdev, int32_t amount) {
    return r::val_inc(icdev, amount);
}
int16_t val_dec(int32_t icdev, int32_t amount) {
    return r::val_dec(icdev, amount);
}

}  // extern "C"
