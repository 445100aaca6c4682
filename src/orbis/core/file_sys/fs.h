#pragma once
// The mount table: guest path prefixes such as "/app0" mapped to host folders, with overlay
// folders ("-mods", then "-UPDATE" or "-patch") looked into before the game folder.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbis/core/file_sys/file.h"

namespace Core::FileSys {

// Guest paths of this many bytes or more are refused.
constexpr std::size_t kMaxGuestPath = 256;

constexpr std::string_view kModsSuffix = "-mods";
constexpr std::string_view kUpdateSuffix = "-UPDATE";
constexpr std::string_view kPatchSuffix = "-patch";

struct MountPoint {
    std::filesystem::path host_folder;
    std::string guest_path; // without trailing "/"
    bool read_only = false;
    std::vector<std::shared_ptr<IBackend>> backends; // lookup order; the base folder is last
};

// Collapses runs of "/"; nothing for paths of kMaxGuestPath bytes or more.
std::optional<std::string> NormalizeGuestPath(std::string_view guest);

// The sibling folder F-suffix of F (a ".zar" extension of F is removed first).
std::filesystem::path OverlayFolder(const std::filesystem::path& folder, std::string_view suffix);

// A backend for `folder` when it is a directory; nothing when it is missing or not a folder.
// Other host errors throw std::filesystem::filesystem_error.
std::shared_ptr<IBackend> MakeHostBackend(const std::filesystem::path& folder, bool read_only);

// The remainder of `guest` below the mount's prefix, with "." and ".." resolved; nothing when it
// climbs out of the mount.
std::optional<std::string> RelativePath(const MountPoint& mount, std::string_view guest);

// The rebuilt button-prompt archive: answers a replacement host file for a path under a game
// mount, or an empty path. Installed by the button-prompt models; nothing is redirected until then.
using PromptRedirectHook = std::function<std::filesystem::path(const MountPoint&, std::string_view relative)>;
void SetPromptRedirectHook(PromptRedirectHook hook);

class MountTable {
public:
    using ListCallback = std::function<void(const std::filesystem::path& host_path, bool is_file)>;

    void Mount(const std::filesystem::path& host_folder, std::string_view guest_path, bool read_only);
    void Unmount(std::string_view guest_path);
    std::optional<MountPoint> GetMount(std::string_view guest_path) const;

    // Empty when the path cannot be resolved. Host errors other than not-found throw
    // std::filesystem::filesystem_error.
    std::filesystem::path GetHostPath(std::string_view guest_path, bool* read_only = nullptr) const;
    bool Exists(std::string_view guest_path) const;
    bool IsDirectory(std::string_view guest_path) const;
    std::unique_ptr<IFile> OpenFile(std::string_view guest_path, s32 mode) const;
    std::optional<std::vector<u8>> ReadFile(std::string_view guest_path) const;
    // "." and ".." first, then the base folder's entries, then names only the overlays hold; each
    // name once, reported with the host path of the first backend that has it.
    void ListDirectory(std::string_view guest_path, const ListCallback& callback) const;

    // One entry of a listing: the first backend holding `relative`/`name`.
    static std::optional<std::pair<std::filesystem::path, bool>> ResolveEntry(const MountPoint& mount,
                                                                            std::string_view relative,
                                                                            std::string_view name);

private:
    mutable std::mutex mutex_;
    std::vector<MountPoint> mounts_;
};

// The process-wide table; GetMountTable creates it on first use, CreateMountTable replaces it.
void CreateMountTable();
MountTable& GetMountTable();

} // namespace Core::FileSys
