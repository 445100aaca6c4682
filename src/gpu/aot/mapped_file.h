#pragma once
// Read-only mappings of the game's files for the ahead-of-time build, and the bounded reader of
// fixed-width name fields. Game files are never copied: readers work on the mapped bytes, with a
// bounds check before every read.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "host/file_map.h"

namespace Gpu::Aot {

// The one failure text of every asset reader whose read would leave the bytes it may see.
inline constexpr const char* kOutsideRecord = "Asset range outside record";

// A whole game file, mapped by the constructor for reads by offset. Throws a runtime error
// "Cannot open <path>", "Empty <path>" or "Cannot map <path>"; no file stays open after a throw.
class MappedFile {
public:
    explicit MappedFile(const std::filesystem::path& path);
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const std::uint8_t* data() const { return file_.data(); }
    std::uint64_t size() const { return file_.size(); }
    std::span<const std::uint8_t> bytes() const { return {file_.data(), static_cast<std::size_t>(file_.size())}; }

private:
    std::filesystem::path path_;
    Host::MappedFile file_;
};

// A mapping that reports failure as a result, for readers that go through files one at a time.
struct ReadOnlyMapping {
    Host::MappedFile file;

    const std::uint8_t* data() const { return file.data(); }
    std::uint64_t size() const { return file.size(); }
    void Close() { file.Reset(); }
};

// Maps the whole file (links followed); false when it is missing, empty or cannot be mapped.
// `sequential` hints a front-to-back scan, otherwise no hint is given.
bool MapFileReadOnly(ReadOnlyMapping& mapping, const std::filesystem::path& path, bool sequential);

// The NUL-padded field of `width` bytes at `offset` of `range`: its bytes up to the first NUL,
// or all of them. Throws kOutsideRecord when the field does not lie wholly inside the range.
void ReadFixedString(std::span<const std::uint8_t> range, std::string& out, std::uint64_t offset, std::uint64_t width);

} // namespace Gpu::Aot
