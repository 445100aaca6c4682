/*
 * Wraps the host's file mapping in two ways, one that throws a text naming the failed stage and
 * one that returns false, and reads bounded name fields from mapped bytes.
 */
#include "gpu/aot/mapped_file.h"

#include <cstring>
#include <stdexcept>

namespace Gpu::Aot {

MappedFile::MappedFile(const std::filesystem::path& path) : path_(path) {
    Host::MapStage failed = Host::MapStage::None;
    const Host::MapOptions options{.follow_links = true, .access = Host::MapOptions::Access::Random};
    if (file_.Map(path, options, &failed) == 0) {
        return;
    }
    // Any stage other than Open or Size, None included, gets the mapping text.
    const char* what = failed == Host::MapStage::Open ? "Cannot open " : failed == Host::MapStage::Size ? "Empty " : "Cannot map ";
    throw std::runtime_error(what + path.string());
}

bool MapFileReadOnly(ReadOnlyMapping& mapping, const std::filesystem::path& path, bool sequential) {
    const Host::MapOptions options{.follow_links = true,
                                   .access = sequential ? Host::MapOptions::Access::Sequential : Host::MapOptions::Access::Normal};
    return mapping.file.Map(path, options) == 0;
}

void ReadFixedString(std::span<const std::uint8_t> range, std::string& out, std::uint64_t offset, std::uint64_t width) {
    // Subtracting after the first test avoids the overflow that offset + width could have.
    if (offset > range.size() || width > range.size() - offset) {
        throw std::runtime_error(kOutsideRecord);
    }
    // An empty field may sit at the very end of the range, where there is no byte to look at.
    if (width == 0) {
        out.clear();
        return;
    }
    const auto* field = reinterpret_cast<const char*>(range.data() + offset);
    const void* nul = std::memchr(field, 0, static_cast<std::size_t>(width));
    out.assign(field, nul != nullptr ? static_cast<const char*>(nul) - field : static_cast<std::ptrdiff_t>(width));
}

} // namespace Gpu::Aot
