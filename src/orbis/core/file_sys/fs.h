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
#include <unordered_map>
#include <vector>

#include "orbis/core/file_sys/file.h"
#include "orbis/core/file_sys/guest_path.h"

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
    // "/app0" and "/hostapp": overlays were looked for when mounting, and the prompt archive may
    // replace the game's own files.
    bool game = false;
    std::vector<std::shared_ptr<IBackend>> backends; // lookup order; the base folder is last
};

// A guest path resolved once against the mount table: the mount, the path inside it, the first
// backend holding it (the base folder when none does) and the host path there.
struct ResolvedPath {
    std::shared_ptr<const MountPoint> mount;
    std::string relative; // cleaned; empty for the mount's own folder
    std::shared_ptr<IBackend> backend;
    BackendEntry entry; // host path empty when it would leave the backend's root
    // The rebuilt prompt archive's replacement for a file of the game folder; usually empty.
    std::filesystem::path redirect;

    bool Exists() const { return entry.kind != EntryKind::Missing; }
    bool IsDirectory() const { return entry.kind == EntryKind::Directory; }
    bool ReadOnly() const { return mount->read_only; }
    // The host file the guest sees under this path.
    const std::filesystem::path& HostPath() const { return redirect.empty() ? entry.host_path : redirect; }
};

// Collapses runs of "/"; nothing for paths of kMaxGuestPath bytes or more.
std::optional<GuestPath> NormalizeGuestPath(const GuestPath& guest);

// The sibling folder F-suffix of F (a ".zar" extension of F is removed first).
std::filesystem::path OverlayFolder(const std::filesystem::path& folder, std::string_view suffix);

// A backend for `folder` when it is a directory; nothing when it is missing or not a folder.
// Other host errors throw std::filesystem::filesystem_error.
std::shared_ptr<IBackend> MakeHostBackend(const std::filesystem::path& folder, bool read_only);

// The rebuilt button-prompt archive: answers a replacement host file for a path under a game
// mount, or an empty path. Installed by the button-prompt models; nothing is redirected until then.
using PromptRedirectHook = std::function<std::filesystem::path(const MountPoint&, std::string_view relative)>;
void SetPromptRedirectHook(PromptRedirectHook hook);

// Every call may throw std::filesystem::filesystem_error for host errors other than not-found.
class MountTable {
public:
    using ListCallback = std::function<void(const std::filesystem::path& host_path, bool is_file)>;

    void Mount(const std::filesystem::path& host_folder, std::string_view guest_path, bool read_only);
    void Unmount(std::string_view guest_path);
    // The mount holding the path (as given, not normalised); null when none does.
    std::shared_ptr<const MountPoint> GetMount(const GuestPath& guest_path) const;

    // Nothing when the path is too long, not mounted or climbs out of its mount. Answers are
    // remembered by guest path until the host reports a change in a folder they were read from,
    // or the mounts change.
    std::optional<ResolvedPath> Resolve(const GuestPath& guest_path) const;
    // Opens a resolved file in a host access mode; CreateTruncate creates it in the base folder.
    // Null when the mount refuses the mode or the host does not open it.
    static std::unique_ptr<IFile> Open(const ResolvedPath& path, s32 mode);

    // Shorthands over Resolve. GetHostPathForTest is empty when the path cannot be resolved.
    std::filesystem::path GetHostPathForTest(const GuestPath& guest_path, bool* read_only = nullptr) const;
    bool Exists(const GuestPath& guest_path) const;
    bool IsDirectory(const GuestPath& guest_path) const;
    std::unique_ptr<IFile> OpenFile(const GuestPath& guest_path, s32 mode) const;
    std::optional<std::vector<u8>> ReadFile(const GuestPath& guest_path) const;
    // "." and ".." first, then the base folder's entries, then names only the overlays hold; each
    // name once, reported with the host path of the first backend that has it.
    void ListDirectory(const GuestPath& guest_path, const ListCallback& callback) const;

    // One entry of a listing: the first backend holding `relative`/`name`.
    static std::optional<std::pair<std::filesystem::path, bool>> ResolveEntry(const MountPoint& mount,
                                                                            std::string_view relative,
                                                                            std::string_view name);

private:
    // Resolve without the cache; `lasting` says whether the answer holds until the folder
    // listings report a change.
    std::optional<ResolvedPath> ResolveFresh(const GuestPath& guest_path, bool& lasting) const;
    void ForgetResolutions();

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<const MountPoint>> mounts_;

    // Resolutions by guest path as given, valid while FolderChanges answers `resolved_changes_`
    // and the mounts stay as they were (`mounts_epoch_`).
    mutable std::mutex cache_mutex_;
    mutable std::unordered_map<std::string, ResolvedPath> resolved_;
    mutable u64 resolved_changes_ = 0;
    u64 mounts_epoch_ = 0;
};

// The process-wide table; GetMountTable creates it on first use, CreateMountTableForTest replaces it.
void CreateMountTableForTest();
MountTable& GetMountTable();

} // namespace Core::FileSys
