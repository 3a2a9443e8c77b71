#include "batch/support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "batch/job_script.h"

namespace zkic::batch {

namespace {

// A descriptor closed when it goes out of scope.
struct Descriptor {
    int fd;
    explicit Descriptor(int f) : fd(f) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

bool refuse(const std::string& path, const std::string& why, std::string& bytes,
            std::string& error) {
    wipe(bytes);
    error = path + ": " + why;
    return false;
}

}  // namespace

bool read_input_file(const std::string& path, size_t limit, std::string& bytes, mode_t& mode,
                     std::string& error) {
    wipe(bytes);
    // O_NONBLOCK: a FIFO at the path opens at once (and is refused below) instead of waiting for
    // a writer.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd < 0)
        return refuse(path, std::string("cannot open: ") + std::strerror(errno), bytes, error);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        return refuse(path, std::string("cannot look at it: ") + std::strerror(errno), bytes,
                      error);
    if (!S_ISREG(st.st_mode)) return refuse(path, "not a regular file", bytes, error);
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit)
        return refuse(path, "longer than " + std::to_string(limit) + " bytes", bytes, error);
    mode = st.st_mode;
    // One byte more than its size: a file that grows while it is read fills it and is refused,
    // and the buffer never moves (no copy of its bytes is left behind).
    const size_t capacity = static_cast<size_t>(st.st_size) + 1;
    bytes.resize(capacity);
    size_t done = 0;
    while (done < capacity) {
        const ssize_t got = ::read(file.fd, bytes.data() + done, capacity - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0)
            return refuse(path, std::string("cannot read: ") + std::strerror(errno), bytes, error);
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    if (done == capacity) return refuse(path, "grew while it was read", bytes, error);
    bytes.resize(done);
    return true;
}

std::string printable(std::string_view text, size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit));
    for (char c : text.substr(0, limit)) {
        const unsigned char u = static_cast<unsigned char>(c);
        out += u >= 0x20 && u < 0x7F ? c : '?';
    }
    return out;
}

void Fnv1a::add(std::string_view bytes) {
    for (char c : bytes) {
        hash_ ^= static_cast<unsigned char>(c);
        hash_ *= 0x100000001b3ULL;
    }
}

std::string Fnv1a::hex() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 0; i < 16; ++i)
        out[static_cast<size_t>(i)] = kDigits[(hash_ >> (60 - 4 * i)) & 0xF];
    return out;
}

}  // namespace zkic::batch
