// The C++ side of a user of the installed library, built with find_package(zkic): the same calls
// as consumer.c through the C interface.
#include <zkic.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

bool ok(const char* call, int32_t status) {
    if (status >= 0) return true;
    std::fprintf(stderr, "%s: %s\n", call, zkic_strerror(status));
    return false;
}

}  // namespace

int main() {
    const int32_t icdev = ic_init(0, 115200);
    if (!ok("ic_init", icdev) || icdev == 0) return 1;
    int16_t state = -1;
    std::array<uint8_t, 18> version{};
    const bool worked = ok("get_status", get_status(icdev, &state)) &&
                        ok("srd_ver", srd_ver(icdev, 18, version.data()));
    if (worked) {
        const std::string text(version.begin(), version.end());
        std::printf("libzkic %s: card state %d, reader version \"%s\"\n", zkic_version(), state,
                    text.c_str());
    }
    return ok("ic_exit", ic_exit(icdev)) && worked ? 0 : 1;
}
