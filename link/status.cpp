#include "link/status.h"

#include <cstdio>

#include "zkic.h"

namespace zkic::link {
namespace {

struct Entry {
    int32_t value;
    const char* name;
    const char* message;
};

#define ZKIC_STATUS_ENTRY_(name, value, message) {value, #name, message},
constexpr Entry kEntries[] = {ZKIC_STATUS_CODES(ZKIC_STATUS_ENTRY_)};
#undef ZKIC_STATUS_ENTRY_

const Entry* find(int32_t status) noexcept {
    for (const Entry& e : kEntries)
        if (e.value == status) return &e;
    return nullptr;
}

}  // namespace

const char* status_name(int32_t status) noexcept {
    const Entry* e = find(status);
    return e ? e->name : nullptr;
}

const char* status_message(int32_t status) noexcept {
    const Entry* e = find(status);
    return e ? e->message : nullptr;
}

}  // namespace zkic::link

// C entry points, declared and documented in include/zkic.h.
extern "C" {

const char* zkic_strerror(int32_t status) {
    // A value that is no library code is described in a per-thread buffer, so the text stays
    // valid until this thread's next call.
    thread_local char text[160];
    const char* name = zkic::link::status_name(status);
    const char* message = zkic::link::status_message(status);
    if (name && message)
        std::snprintf(text, sizeof text, "%s (%d): %s", name, static_cast<int>(status), message);
    else if (status < 0 && status >= -255)
        std::snprintf(text, sizeof text, "reader status 0x%02X (%d)",
                      static_cast<unsigned>(-status), static_cast<int>(status));
    else
        std::snprintf(text, sizeof text, "status %d", static_cast<int>(status));
    return text;
}

}  // extern "C"
