// Replays a fuzz target's corpus without libFuzzer, so that the ordinary build and the sanitizer
// build run every seed, and every input that once found a fault, as a test of the suite.
//
// Usage: replay_<target> PATH...: each file, and each file of each directory (in name order),
// goes once through the target's LLVMFuzzerTestOneInput, in a buffer of exactly its size (a read
// past it is caught by the sanitizers). A target's check aborts the process; the input's name is
// printed before it runs, so the failing one is the last named. Every input is read before the
// first runs: a target may change the current directory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

struct Input {
    std::string name;
    std::vector<char> bytes;
};

bool read_input(const fs::path& path, std::vector<Input>& into) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return false;
    }
    into.push_back({path.string(), {std::istreambuf_iterator<char>(in), {}}});
    if (in.bad()) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return false;
    }
    return true;
}

bool collect(const fs::path& path, std::vector<Input>& into) {
    std::error_code error;
    if (!fs::is_directory(path, error)) return read_input(path, into);
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(path, error))
        if (entry.is_regular_file()) files.push_back(entry.path());
    if (error) {
        std::fprintf(stderr, "replay: cannot list %s: %s\n", path.c_str(), error.message().c_str());
        return false;
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files)
        if (!read_input(file, into)) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Input> inputs;
    for (int i = 1; i < argc; ++i)
        if (!collect(fs::absolute(argv[i]), inputs)) return 2;
    if (inputs.empty()) {
        std::fprintf(stderr, "replay: no inputs (give the corpus directory or files)\n");
        return 2;
    }
    for (const Input& input : inputs) {
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", input.name.c_str(), input.bytes.size());
        // A buffer of its own and of exactly the input's size, as libFuzzer passes it.
        const size_t size = input.bytes.size();
        std::unique_ptr<uint8_t[]> data(new uint8_t[size]);
        std::copy(input.bytes.begin(), input.bytes.end(), data.get());
        LLVMFuzzerTestOneInput(data.get(), size);
    }
    std::printf("replay: %zu inputs, none failed\n", inputs.size());
    return 0;
}
