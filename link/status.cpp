#include "link/status.h"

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
