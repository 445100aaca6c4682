#pragma once
// Shared pieces of the save-data library's guest calls.
#include <cstring>
#include <filesystem>
#include <string_view>

#include "orbis/internals/save_data/save_data.h"

namespace Libraries::SaveData {

// The not-initialised answer without its log line.
s32 NotInitializedCode();
// "called with invalid parameter" and its code.
s32 InvalidParameter();
// A host failure that reached a guest call: logged, answered as an internal error.
s32 HostFailure(const std::filesystem::filesystem_error& e);

// Runs a call's body; a host file-system failure it lets through becomes an internal error
// instead of reaching the game's thread.
template <typename F>
s32 GuardHost(F&& body) {
    try {
        return body();
    } catch (const std::filesystem::filesystem_error& e) {
        return HostFailure(e);
    }
}

// The mount point name up to its terminator (at most the record's 16 bytes).
inline std::string_view MountPointName(const OrbisSaveDataMountPoint& mount_point) {
    return {mount_point.data, strnlen(mount_point.data, sizeof(mount_point.data))};
}

// A directory name the game gave, up to its terminator (at most the record's 32 bytes).
inline std::string_view DirNameText(const OrbisSaveDataDirName& name) {
    return {name.data, strnlen(name.data, sizeof(name.data))};
}

class SaveInstance;
// The common start of the calls on a mounted save: the not-initialised answer, the null checks,
// "called", and the save mounted at the name. Returns 0 with `*instance` set, or the call's answer.
s32 FindMountedSave(const OrbisSaveDataMountPoint* mount_point, bool pointers_valid, SaveInstance** instance);

} // namespace Libraries::SaveData
