// Whose a file is: the one rule for the files the library keeps its state in or writes to (the
// shared port record and its directory, the frame trace). Only a file of the caller's own that
// nobody else may write is used: anyone else who may write it could plant its content, shrink it
// under the caller, or read back what the caller puts into it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

namespace zkic::platform {

// It belongs to the effective user.
inline bool owned_by_caller(const struct stat& st) noexcept {
    return st.st_uid == ::geteuid();
}

// Its group or others may write it.
inline bool writable_by_others(const struct stat& st) noexcept {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace zkic::platform
