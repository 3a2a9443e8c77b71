// Files for the batch layer's fuzz targets: the layer reads its inputs from paths, so each input
// is written to a file of the target's own in a temporary directory, removed when it ends.
#pragma once

#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace zkic::fuzzing {

class BatchFiles {
  public:
    BatchFiles() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zkic-fuzz-batch-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir_ = pattern;
    }
    BatchFiles(const BatchFiles&) = delete;
    BatchFiles& operator=(const BatchFiles&) = delete;
    ~BatchFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Writes `bytes` to `name` (replaced) with mode 0600; the path.
    std::string put(const std::string& name, std::string_view bytes) {
        const std::string path = (dir_ / name).string();
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            if (!out) std::abort();
        }
        if (::chmod(path.c_str(), 0600) != 0) std::abort();
        return path;
    }

  private:
    std::filesystem::path dir_;
};

}  // namespace zkic::fuzzing
