/* A program as a user of the installed library writes it: finds the reader, reads the card state
 * and the reader's version text, closes the handle. Exit status 0 only when every call worked. */
#include <stdio.h>
#include <zkic.h>

int main(void) {
    int32_t icdev = ic_init(0, 115200);
    if (icdev <= 0) {
        fprintf(stderr, "ic_init: %s\n", zkic_strerror(icdev));
        return 1;
    }
    int16_t state = -1;
    int16_t s = get_status(icdev, &state);
    if (s != 0) {
        fprintf(stderr, "get_status: %s\n", zkic_strerror(s));
        ic_exit(icdev);
        return 1;
    }
    uint8_t version[19] = {0};
    s = srd_ver(icdev, 18, version);
    if (s != 0) {
        fprintf(stderr, "srd_ver: %s\n", zkic_strerror(s));
        ic_exit(icdev);
        return 1;
    }
    printf("libzkic %s: card state %d, reader version \"%s\"\n", zkic_version(), state,
           (const char*)version);
    return ic_exit(icdev) == 0 ? 0 : 1;
}
