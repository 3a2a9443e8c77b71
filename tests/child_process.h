// Checks that change process-wide state for good (the newer-reader flag, say) run in a child
// process of their own, so that the state never reaches the tests after them.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace zkic::testing {

// Runs `checks` in a forked child and tells whether they all passed there (the child reports its
// failures as usual). Whatever the checks need of the emulator is made inside them: the
// parent's threads do not live on in the child.
template <class F>
bool passes_in_child_process(F checks) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        checks();
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zkic::testing
