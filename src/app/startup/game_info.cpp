#include "app/startup/game_info.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "app/shell/shell.h"
#include "app/startup/game_info_files.h"
#include "orbis/core/file_format/psf.h"
#include "orbis/core/loader/elf.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/common/log.h"

namespace Zeph {

namespace {

constexpr u32 kProcessParamType = 0x61000001;
constexpr u64 kProcessParamReadSize = 96;
constexpr u64 kSdkVersionOffset = 16;

void ReadProcessParameters(const std::filesystem::path& eboot, ElfInfo& info) {
    Core::Loader::Elf elf;
    elf.Open(eboot);
    if (!elf.IsElfFile()) {
        return;
    }
    for (const auto& header : elf.GetProgramHeaders()) {
        if (header.p_type != kProcessParamType) {
            continue;
        }
        std::array<u8, kProcessParamReadSize> bytes{};
        const u64 want = std::min(header.p_filesz, kProcessParamReadSize);
        const bool stored = !elf.IsSelfFile() || elf.FindSegmentSource(header.p_offset).has_value();
        const u64 got = !stored ? 0 : elf.LoadSegment(reinterpret_cast<u64>(bytes.data()), header.p_offset, want);
        // The SDK version decides memory and kernel rules: never take it from bytes not read.
        if (got < kSdkVersionOffset + 4) {
            throw std::runtime_error("Invalid process parameters in eboot.bin");
        }
        info.compiled_sdk_ver = u32{bytes[16]} | u32{bytes[17]} << 8 | u32{bytes[18]} << 16 | u32{bytes[19]} << 24;
    }
}

// The file holds a few communication ids of at most a few hundred bytes each; far larger sizes
// come from damaged or sparse files and are refused before anything is allocated.
constexpr std::uintmax_t kNpBindMax = 0x100000;

std::vector<std::string> ReadNpBind(const std::filesystem::path& file) {
    try {
        const std::vector<unsigned char> bytes = ReadWholeFile(file, kNpBindMax);
        return ParseNpBind(bytes);
    } catch (const std::exception& e) {
        std::error_code ec;
        // A missing file is common; anything else in its place is worth a line.
        if (std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
            LOG_WARNING(Loader, "npbind.dat ignored: {}", e.what());
        }
        return {};
    }
}

} // namespace

void ReadGameInformation(const std::filesystem::path& game_folder, ElfInfo& info) {
    InitGameParamSfo();
    PSF& psf = GameParamSfo();
    if (!psf.Open(game_folder / "sce_sys" / "param.sfo")) {
        throw std::runtime_error("Invalid game param.sfo");
    }
    info.game_folder = game_folder;
    info.title = std::string(psf.GetString("TITLE").value_or("Pale Oath Saga"));
    info.game_serial = std::string(psf.GetString("TITLE_ID").value_or("CUSA09002"));
    info.app_version = std::string(psf.GetString("APP_VER").value_or("01.00"));
    const u32 system_ver = static_cast<u32>(psf.GetInteger("SYSTEM_VER").value_or(0));
    info.firmware_ver = ElfInfo::FirmwareFromRaw(system_ver);
    info.raw_firmware_ver = system_ver;

    ReadProcessParameters(game_folder / "eboot.bin", info);
    info.psf_attributes = static_cast<u32>(psf.GetInteger("ATTRIBUTE").value_or(0));

    info.np_comm_ids = ReadNpBind(game_folder / "sce_sys" / "npbind.dat");
    info.trophy_np_comm_ids = ElfInfo::TrophyNpCommIds(game_folder / "sce_sys" / "trophy", info.np_comm_ids);
    info.filled = true;
}

} // namespace Zeph
