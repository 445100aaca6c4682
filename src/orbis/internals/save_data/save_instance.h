#pragma once
// Save folders on the host (saves root / directory name) and one save being mounted into the
// guest file system at "/savedata0" to "/savedata15".
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "orbis/common/types.h"
#include "orbis/core/file_format/psf.h"

namespace Libraries::SaveData {

inline constexpr u32 kBlockSize = 32768;
inline constexpr s32 kMinBlocks = 96;
inline constexpr s32 kMaxBlocks = 32768;
inline constexpr std::size_t kMountSlotCount = 16;

// What start-up hands the library.
struct SaveDataConfig {
    std::filesystem::path saves_folder;
    s32 system_language = 1;
};
void Configure(const SaveDataConfig& config);
const std::filesystem::path& SavesRoot();
s32 SystemLanguage();

// Whether the param.sfo at `path` may be read: whatever another program left at the name is taken
// only as a regular file of at most a PSF's size inside `folder` (a FIFO would block the mount, a
// link could hand the game a file from elsewhere); a refusal is logged with its reason.
bool ParamSfoReadable(const std::filesystem::path& path, const std::filesystem::path& folder);

// The host's "not found" answers: the path, or a folder on it, is not there.
bool IsNotFound(const std::error_code& ec);
// Whether something is at `path`; host errors other than "not found" are thrown as "exists".
bool Exists(const std::filesystem::path& path);

std::filesystem::path GetSaveDir(std::string_view dir_name);
std::filesystem::path GetParamSfoPath(const std::filesystem::path& save_dir);
// A folder that holds a save: not named "sce_...", a real folder (not a link) with a real
// param.sfo in its sce_sys folder.
bool IsSaveDirectory(const std::filesystem::path& dir, std::error_code& error);
// The MAINTITLE of a new save in a system language (languages without their own title get id 1's).
std::string_view DefaultSaveTitle(s32 language);
void MakeDefaultParamSfo(PSF& psf, std::string_view dir_name, std::string_view title_id);

class SaveInstance {
public:
    SaveInstance(s32 slot, s32 user_id, std::string title_id, std::string dir_name, s32 blocks);
    ~SaveInstance();
    SaveInstance(const SaveInstance&) = delete;
    SaveInstance& operator=(const SaveInstance&) = delete;

    // Creates a missing save, restores a damaged one from its backup, and mounts it. Throws
    // std::filesystem::filesystem_error; EILSEQ marks a damaged save.
    void SetupAndMount(bool read_only, bool copy_icon, bool no_corruption_marker, bool is_retry = false);
    // Writes param.sfo back, clears the corruption marker, unmounts. Throws like SetupAndMount.
    void Umount();

    std::filesystem::path GetIconPath() const;

    s32 slot;
    s32 userId;
    std::string titleId;
    std::string dirName;
    std::filesystem::path saveDir;
    std::filesystem::path paramSfoPath;
    std::filesystem::path corruptedPath;
    PSF psf;
    std::string mountPoint;
    s32 maxBlocks;
    bool exists = false;
    bool mounted = false;
    bool readOnly = false;
};

// The 16 mount slots; slot i holds the save mounted at "/savedata" + i.
using MountSlotArray = std::array<std::optional<SaveInstance>, kMountSlotCount>;
MountSlotArray& MountSlots();
// The instance mounted at exactly this mount point name, or null.
SaveInstance* FindByMountPoint(std::string_view mount_point);

} // namespace Libraries::SaveData
