// SetInit and Authenticate: the authentication cipher as the exported pair, on one process-wide
// state (include/zkic.h documents the protocol they serve).
//
// The state is process-wide because callers rely on it across calls: SetInit loads it, the next
// Authenticate continues from it. A lock makes each call whole (a call never sees another
// thread's half-loaded blocks or half-clocked registers); it cannot make a pair whole: two
// threads that interleave their SetInit / Authenticate pairs get each other's results, so one
// authentication at a time is the caller's rule.
#include "crypto_cards/cipher.h"

#include <mutex>

#include "zkic.h"

namespace zkic::crypto_cards {
namespace {

// Both constant-initialised: the state is zero before any code of the library runs.
constinit std::mutex g_lock;
constinit AuthCipher g_cipher;

}  // namespace
}  // namespace zkic::crypto_cards

// C entry points, declared and documented in include/zkic.h.
extern "C" {

int16_t SetInit(const uint8_t* block1, const uint8_t* block2, const uint8_t* mix) {
    using namespace zkic::crypto_cards;
    std::lock_guard lock(g_lock);
    g_cipher.set_init(block1, block2, mix);
    return 0;
}

int16_t Authenticate(uint8_t* out1, uint8_t* out2) {
    using namespace zkic::crypto_cards;
    std::lock_guard lock(g_lock);
    g_cipher.authenticate(out1, out2);
    return 0;
}

}  // extern "C"
