#pragma once
// Facts about the running game, filled once by the start-up before any guest thread exists and
// read-only afterwards.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orbis/common/types.h"

class ElfInfo {
public:
    // The record, created empty on first use.
    static ElfInfo& Instance();
    // Replaces the record with a new empty one (destroying the old).
    static ElfInfo& Create();

    // Guarded getters: calling one before the record is filled is a failed assertion.
    const std::string& GameSerial() const;
    u32 FirmwareVer() const;
    u32 CompiledSdkVer() const;
    u32 GetPSFAttributes() const;

    // SYSTEM_VER as the platform compares it: the low 20 bits cleared.
    static constexpr u32 FirmwareFromRaw(u32 raw) { return raw & ~0xFFFFFu; }
    // The trophy files of `folder` ("trophyNN.trp" in any case) mapped to the NP ids they use.
    static std::map<s32, std::string> TrophyNpCommIds(const std::filesystem::path& folder,
                                                     const std::vector<std::string>& np_comm_ids);

    bool filled = false;
    std::string game_serial;
    std::string title;
    std::string app_version;
    u32 firmware_ver = 0;
    u32 raw_firmware_ver = 0;
    u32 compiled_sdk_ver = 0;
    u32 psf_attributes = 0;
    std::filesystem::path game_folder;
    std::vector<std::string> np_comm_ids;
    std::map<s32, std::string> trophy_np_comm_ids;
};
