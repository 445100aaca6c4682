#include "orbis/core/loader/elf_info.h"

#include <cstdlib>
#include <system_error>

#include "orbis/common/assert.h"
#include "orbis/common/util.h"

namespace {
std::unique_ptr<ElfInfo>& Slot() {
    static std::unique_ptr<ElfInfo> slot;
    return slot;
}
} // namespace

ElfInfo& ElfInfo::Instance() {
    auto& slot = Slot();
    if (!slot) {
        slot = std::make_unique<ElfInfo>();
    }
    return *slot;
}

ElfInfo& ElfInfo::Create() {
    Slot() = std::make_unique<ElfInfo>();
    return *Slot();
}

const std::string& ElfInfo::GameSerial() const {
    ASSERT(filled);
    return game_serial;
}

u32 ElfInfo::FirmwareVer() const {
    ASSERT(filled);
    return firmware_ver;
}

u32 ElfInfo::CompiledSdkVer() const {
    ASSERT(filled);
    return compiled_sdk_ver;
}

u32 ElfInfo::GetPSFAttributes() const {
    ASSERT(filled);
    return psf_attributes;
}

std::map<s32, std::string> ElfInfo::TrophyNpCommIds(const std::filesystem::path& folder,
                                                    const std::vector<std::string>& np_comm_ids) {
    std::map<s32, std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = Common::ToLower(it->path().filename().string());
        if (name.size() < 10 || !name.starts_with("trophy") || !name.ends_with(".trp")) {
            continue;
        }
        // atol semantics: leading digits after "trophy", 0 when there are none.
        const long number = std::atol(name.c_str() + 6);
        if (number >= 0 && static_cast<unsigned long>(number) < np_comm_ids.size()) {
            out[static_cast<s32>(number)] = np_comm_ids[static_cast<std::size_t>(number)];
        }
    }
    return out;
}
