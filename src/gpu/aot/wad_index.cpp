/*
 * Stores the program catalog as a 24-byte header followed by raw Program records, and gives it
 * back only when the header and the records pass their checks. ReadWadIndex maps the file and
 * leaves the checking to DecodeWadIndex; WriteWadIndex encodes the catalog and replaces the file.
 * Records are copied in their memory layout, so a change to Program's fields needs a new
 * kWadIndexVersion, or old files could be read with the wrong meaning.
 */
#include "gpu/aot/wad_index.h"

#include <cstring>

#include "gpu/aot/bounded_read.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "host/file_map.h"
#include "host/file_replace.h"

namespace Gpu::Aot {

namespace {

// A record the writer can have made for files of these sizes.
bool RecordFits(const Program& p, std::span<const std::uint64_t> fileSizes) {
    // The index is tested first because it selects the file size used below.
    if (p.fileIndex >= fileSizes.size() || !KeptStageType(p.type)) {
        return false;
    }
    const std::uint64_t size = fileSizes[p.fileIndex];
    return Fits(size, p.codeOffset, p.codeSize) && Fits(size, p.fetchOffset, p.fetchSize);
}

} // namespace

std::string WadIndexFileName() {
    return std::string("wad") + Zeph::PieceHash::FileSuffix() + ".index";
}

std::vector<std::uint8_t> EncodeWadIndex(std::uint64_t key, std::uint32_t fileCount, std::span<const Program> programs) {
    std::vector<std::uint8_t> out(kWadIndexHeaderBytes + sizeof(Program) * programs.size());
    const auto count = static_cast<std::uint32_t>(programs.size());
    // Header layout: magic at 0, version at 4, file count at 8, record count at 12, key at 16,
    // records from 24.
    std::memcpy(out.data(), kWadIndexMagic, 4);
    std::memcpy(out.data() + 4, &kWadIndexVersion, 4);
    std::memcpy(out.data() + 8, &fileCount, 4);
    std::memcpy(out.data() + 12, &count, 4);
    std::memcpy(out.data() + 16, &key, 8);
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!programs.empty()) {
        std::memcpy(out.data() + kWadIndexHeaderBytes, programs.data(), sizeof(Program) * programs.size());
    }
    return out;
}

std::optional<std::vector<Program>> DecodeWadIndex(std::span<const std::uint8_t> bytes, std::uint64_t key,
                                                   std::span<const std::uint64_t> fileSizes) {
    // The length test has to come first, since the others read at fixed offsets inside the header.
    if (bytes.size() < kWadIndexHeaderBytes || std::memcmp(bytes.data(), kWadIndexMagic, 4) != 0 ||
        ReadLe<std::uint32_t>(bytes, 4) != kWadIndexVersion || ReadLe<std::uint32_t>(bytes, 8) != fileSizes.size() ||
        ReadLe<std::uint64_t>(bytes, 16) != key) {
        return std::nullopt;
    }
    const std::uint64_t count = ReadLe<std::uint32_t>(bytes, 12);
    // Dividing the space left avoids an overflowing product and refuses a damaged count before
    // memory is requested for it: 4,294,967,295 records in a small file fail here.
    if (count > (bytes.size() - kWadIndexHeaderBytes) / sizeof(Program)) {
        return std::nullopt;
    }
    std::vector<Program> programs(count);
    if (count != 0) {
        std::memcpy(programs.data(), bytes.data() + kWadIndexHeaderBytes, sizeof(Program) * count);
    }
    // One record the writer cannot have made means the file is damaged: none of it is trusted.
    for (const Program& p : programs) {
        if (!RecordFits(p, fileSizes)) {
            return std::nullopt;
        }
    }
    return programs;
}

std::optional<std::vector<Program>> ReadWadIndex(const std::filesystem::path& path, std::uint64_t key,
                                                 std::span<const std::uint64_t> fileSizes) {
    Host::MappedFile file;
    if (file.Map(path) != 0) {
        return std::nullopt;
    }
    // Decoding copies the records out, so the result does not depend on the mapping, which is
    // local to this call.
    return DecodeWadIndex({file.data(), static_cast<std::size_t>(file.size())}, key, fileSizes);
}

bool WriteWadIndex(const std::filesystem::path& path, std::uint64_t key, std::uint32_t fileCount,
                   std::span<const Program> programs) {
    const std::vector<std::uint8_t> bytes = EncodeWadIndex(key, fileCount, programs);
    std::filesystem::path temp = path;
    return Host::ReplaceFileContents(path, bytes.data(), bytes.size(), Host::TempPath(temp)).error == 0;
}

} // namespace Gpu::Aot
