/*
 * Holds one process-wide record of game facts and works out which NP id each trophy file uses.
 * Instance() and Create() share one static slot, so a reference taken earlier dangles once
 * Create() replaces the record. The getters assert `filled`, so the code that fills the record has
 * to set that flag before calling them.
 */
#include "orbis/core/loader/elf_info.h"

#include <algorithm>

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
    // A folder that cannot be opened sets `ec` and yields an empty map; an error midway keeps the
    // entries found so far.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = Common::ToLower(it->path().filename().string());
        // Ten is "trophy" plus ".trp", so prefix and suffix cannot overlap; "trophy.trp" itself
        // passes as number 0.
        if (name.size() < 10 || !name.starts_with("trophy") || !name.ends_with(".trp")) {
            continue;
        }
        // The leading digits after "trophy", 0 when there are none. The run is capped so a long
        // one cannot overflow: any index that large is past the list anyway.
        u64 number = 0;
        for (std::size_t i = 6; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
            number = std::min<u64>(number * 10 + static_cast<u64>(name[i] - '0'), 1u << 30);
        }
        if (number < np_comm_ids.size()) {
            // "trophy1.trp" and "trophy01.trp" both write key 1 with the same id, so directory
            // order does not matter.
            out[static_cast<s32>(number)] = np_comm_ids[static_cast<std::size_t>(number)];
        }
    }
    return out;
}
