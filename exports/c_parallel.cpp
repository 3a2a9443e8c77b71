// C entry of the parallel-port reader's open with reply mode search.
#include "session/init_45.h"
#include "zkic.h"

extern "C" {

int32_t Init_45(int32_t port) {
    return zkic::session::init_45(port);
}

}  // extern "C"
