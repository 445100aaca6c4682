#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it at the end.
#include <filesystem>
#include <string>
#include <string_view>

namespace TestSupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `bytes` to `relative` below the folder, creating parent folders.
    std::filesystem::path Write(const std::filesystem::path& relative, std::string_view bytes) const;
    // The whole content of a file.
    static std::string Read(const std::filesystem::path& file);

private:
    std::filesystem::path path_;
};

} // namespace TestSupport
