/*
 * Inspects a game folder and its executable without changing them. The folder checks look for a
 * packed game or a regular eboot.bin. The version check collects the loadable segments from the
 * ELF headers, maps each fingerprint address to a file offset and compares the bytes there; one
 * miss rejects the file.
 */
#include "app/startup/game_folder.h"

#include <array>
#include <cstring>
#include <system_error>
#include <vector>

#include "orbis/common/util.h"
#include "orbis/core/loader/elf.h"

namespace Zeph {

namespace {

// Only the first `length` bytes are compared; the array is sized for the longest entry, and
// shorter ones leave its tail zero.
struct Fingerprint {
    u64 address;
    std::array<u8, 5> bytes;
    std::size_t length;
};

constexpr Fingerprint kVersionFingerprint[] = {
    {0xDB, {0x00, 0x00, 0x00, 0xB0}, 4},
    {0x210A76, {0x83, 0x7F, 0x20, 0x1F}, 4},
    {0x21E3CD, {0xBF, 0x40, 0x04, 0x00, 0x00}, 5},
};

} // namespace

bool HasPackedGame(const std::filesystem::path& game_folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(game_folder, ec);
    // An error when opening or advancing ends the loop, so a folder that fails halfway counts as
    // holding no packed game unless one was found before.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (Common::ToLower(it->path().extension().string()) == ".fpkg") {
            return true;
        }
    }
    return false;
}

bool HasEboot(const std::filesystem::path& folder) {
    const std::filesystem::path eboot = folder / "eboot.bin";
    std::error_code ec;
    const auto status = std::filesystem::status(eboot, ec);
    // A missing file can set the error code too, so the type is tested as well; otherwise plain
    // absence could end in the throw.
    if (ec && status.type() != std::filesystem::file_type::not_found) {
        // Names the platform treats as "not found": a too long or invalid name, a loop of links.
        if (ec != std::errc::filename_too_long && ec != std::errc::too_many_symbolic_link_levels &&
            ec != std::errc::invalid_argument) {
            throw std::filesystem::filesystem_error("status", eboot, ec);
        }
        return false;
    }
    return status.type() == std::filesystem::file_type::regular;
}

bool MatchesSupportedVersion(std::span<const LoadableSegment> loadable, const SegmentReader& read) {
    for (const Fingerprint& test : kVersionFingerprint) {
        const LoadableSegment* found = nullptr;
        for (const LoadableSegment& segment : loadable) {
            // Written so that no sum can wrap on hostile header values.
            if (segment.vaddr <= test.address && segment.file_size >= test.length &&
                test.address - segment.vaddr <= segment.file_size - test.length) {
                found = &segment;
                break;
            }
        }
        if (found == nullptr) {
            return false;
        }
        // With vaddr 0 and file_offset 0x4000, address 0xDB is read at 0x40DB. A sum smaller than
        // file_offset has wrapped around and is refused.
        const u64 offset = found->file_offset + (test.address - found->vaddr);
        if (offset < found->file_offset) {
            return false;
        }
        std::array<u8, 5> bytes{};
        if (!read(offset, std::span<u8>(bytes.data(), test.length)) ||
            std::memcmp(bytes.data(), test.bytes.data(), test.length) != 0) {
            return false;
        }
    }
    return true;
}

bool EbootMatchesSupportedVersion(const std::filesystem::path& eboot) {
    Core::Loader::Elf elf;
    elf.Open(eboot);
    if (!elf.IsElfFile()) {
        return false;
    }
    std::vector<LoadableSegment> loadable;
    for (const auto& header : elf.GetProgramHeaders()) {
        // Type 1 is PT_LOAD in the ELF format, the segments that are mapped into memory.
        if (header.p_type == 1) {
            loadable.push_back({header.p_vaddr, header.p_offset, header.p_filesz});
        }
    }
    return MatchesSupportedVersion(loadable, [&](u64 offset, std::span<u8> out) {
        // The reader treats a SELF offset outside its segment table as impossible; here it is
        // outside input.
        if (elf.IsSelfFile() && !elf.FindSegmentSource(offset)) {
            return false;
        }
        return elf.LoadSegment(reinterpret_cast<u64>(out.data()), offset, out.size()) == out.size();
    });
}

} // namespace Zeph
