/*
 * Maps guest paths to host files through a table of mounts, each holding an ordered list of
 * backends. Resolve normalises a path, finds its mount, asks the backends in turn and remembers
 * the answer; Exists, IsDirectory, OpenFile and ListDirectory start from that result. Remembered
 * answers depend on two counters, the folder cache's change count and the epoch moved by Mount and
 * Unmount. The mounts and the remembered answers have separate mutexes: Mount and Unmount take the
 * cache's while holding the mounts', so code holding the cache's must not ask for the mounts'.
 */
#include "orbis/core/file_sys/fs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <system_error>

#include "orbis/common/assert.h"
#include "orbis/common/util.h"
#include "orbis/core/file_sys/folder_cache.h"
#include "orbis/core/file_sys/host_backend.h"
#include "orbis/core/file_sys/host_path.h"

namespace Core::FileSys {
namespace fs = std::filesystem;

namespace {

// Errors that mean "no such entry" rather than a failure of the host.
bool IsNotFound(const std::error_code& ec) {
    // The values below are errno numbers, which mean something else in any other category.
    if (ec.category() != std::generic_category() && ec.category() != std::system_category()) {
        return false;
    }
    switch (ec.value()) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case EINVAL:
        return true;
    default:
        return false;
    }
}

// "/app0//" becomes "/app0", and "/" becomes empty. The result is a view into the argument and
// lives no longer than it.
std::string_view TrimTrailingSlashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    return path;
}

// Compares exactly, so trailing slashes must be gone before the call.
bool IsGameMount(std::string_view guest) { return guest == "/app0" || guest == "/hostapp"; }

std::mutex g_hook_mutex;
PromptRedirectHook g_prompt_redirect;

fs::path AskPromptRedirect(const MountPoint& mount, std::string_view relative) {
    // The hook is copied under the lock and called outside it, so a slow hook holds up nobody and
    // one that installs another hook does not deadlock.
    PromptRedirectHook hook;
    {
        std::scoped_lock lock{g_hook_mutex};
        hook = g_prompt_redirect;
    }
    return hook ? hook(mount, relative) : fs::path{};
}

// Guards creation and replacement of the table. g_table owns it, while g_table_ptr lets
// GetMountTable read it without the lock.
std::mutex g_table_mutex;
std::unique_ptr<MountTable> g_table;
std::atomic<MountTable*> g_table_ptr{nullptr};

} // namespace

std::optional<GuestPath> NormalizeGuestPath(const GuestPath& guest) {
    // The length is checked before slashes are collapsed, so a path that would only shrink below
    // the limit is refused as well.
    if (guest.Size() >= kMaxGuestPath) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(guest.Size());
    for (const char c : guest.View()) {
        // Skips a slash that follows one already written: "//app0///x" gives "/app0/x". A single
        // trailing slash stays.
        if (c == '/' && !out.empty() && out.back() == '/') {
            continue;
        }
        out += c;
    }
    return GuestPath(std::move(out));
}

// "/games/X.zar/" with "-mods" gives "/games/X-mods". The slashes must go first: with one at the
// end the path has no file name, so no extension would be found and the suffix would land inside
// the folder.
fs::path OverlayFolder(const fs::path& folder, std::string_view suffix) {
    const std::string_view text = TrimTrailingSlashes(folder.native());
    fs::path base = text.empty() ? folder : fs::path(std::string(text));
    if (base.extension() == ".zar") {
        base.replace_extension();
    }
    return fs::path(base.native() + std::string(suffix));
}

std::shared_ptr<IBackend> MakeHostBackend(const fs::path& folder, bool read_only) {
    std::error_code ec;
    const auto status = fs::status(folder, ec);
    // Only errors that mean absence may pass for a missing folder. Treating others that way would
    // silently mount a game without its overlay.
    if (ec && !IsNotFound(ec)) {
        throw fs::filesystem_error("status", folder, ec);
    }
    if (ec || !fs::is_directory(status)) {
        return nullptr;
    }
    return std::make_shared<HostFsBackend>(folder, read_only);
}

void SetPromptRedirectHook(PromptRedirectHook hook) {
    std::scoped_lock lock{g_hook_mutex};
    g_prompt_redirect = std::move(hook);
}

// Mounting "/games/X" at "/app0" tries "/games/X-mods", then "/games/X-UPDATE", then
// "/games/X-patch" only if there was no "-UPDATE" folder, and puts "/games/X" last. The table
// changes only at the end, so a host error thrown on the way leaves the mounts as they were.
void MountTable::Mount(const fs::path& host_folder, std::string_view guest_path, bool read_only) {
    std::scoped_lock lock{mutex_};
    const std::string guest{TrimTrailingSlashes(guest_path)};
    const bool game = IsGameMount(guest);
    std::vector<std::shared_ptr<IBackend>> backends;
    if (game) {
        // Overlays are looked at once, when mounting, and never written.
        if (auto mods = MakeHostBackend(OverlayFolder(host_folder, kModsSuffix), true)) {
            backends.push_back(std::move(mods));
        }
        auto update = MakeHostBackend(OverlayFolder(host_folder, kUpdateSuffix), true);
        if (!update) {
            update = MakeHostBackend(OverlayFolder(host_folder, kPatchSuffix), true);
        }
        if (update) {
            backends.push_back(std::move(update));
        }
    }
    auto base = MakeHostBackend(host_folder, read_only);
    if (!base) {
        ASSERT_MSG(false, "Mount: base path does not resolve to a backend: {}", host_folder.string());
        return;
    }
    // The base must stay last: Resolve, Open and ListDirectory all take backends.back() for it.
    backends.push_back(std::move(base));
    mounts_.push_back(std::make_shared<const MountPoint>(MountPoint{host_folder, guest, read_only, game, std::move(backends)}));
    // What a path resolves to may change with the mounts.
    ForgetResolutions();
}

// Removes every mount at this guest path. Paths resolved earlier share ownership of their mount
// and stay usable.
void MountTable::Unmount(std::string_view guest_path) {
    std::scoped_lock lock{mutex_};
    const std::string_view guest = TrimTrailingSlashes(guest_path);
    std::erase_if(mounts_, [&](const auto& m) { return m->guest_path == guest; });
    ForgetResolutions();
}

std::shared_ptr<const MountPoint> MountTable::GetMount(const GuestPath& guest_path) const {
    std::scoped_lock lock{mutex_};
    // Mounts are tried in the order they were added, and the first that covers the path wins.
    for (const auto& m : mounts_) {
        if (guest_path.IsUnder(m->guest_path)) {
            return m;
        }
    }
    return nullptr;
}

namespace {

// The prompt archive replaces only files served by the game folder itself.
void AddRedirect(ResolvedPath& path) {
    // Compares backend pointers, so a file supplied by an overlay keeps its own content.
    if (path.mount->game && path.entry.kind == EntryKind::File && path.backend == path.mount->backends.back()) {
        path.redirect = AskPromptRedirect(*path.mount, path.relative);
    }
}

// Enough for every path a game touches; past it the cache starts again rather than grow.
constexpr std::size_t kMaxResolutions = 16384;

} // namespace

std::optional<ResolvedPath> MountTable::Resolve(const GuestPath& guest_path) const {
    // Read before any lookup, which also drops stale listings. Whatever is resolved after this is
    // at least as new as this count.
    const u64 changes = FolderChanges();
    u64 epoch;
    std::optional<ResolvedPath> path;
    {
        std::scoped_lock lock{cache_mutex_};
        if (changes != resolved_changes_) {
            resolved_.clear();
            resolved_changes_ = changes;
        }
        if (const auto it = resolved_.find(guest_path.Text()); it != resolved_.end()) {
            path = it->second;
        }
        // Taken under the same lock as the lookup, so a Mount or Unmount during the work below
        // shows up as a different epoch.
        epoch = mounts_epoch_;
    }
    if (path) {
        AddRedirect(*path);
        return path;
    }
    bool lasting = false;
    path = ResolveFresh(guest_path, lasting);
    if (!path || !lasting) {
        return path;
    }
    // Kept only when nothing changed while it was worked out.
    if (FolderChanges() == changes) {
        std::scoped_lock lock{cache_mutex_};
        // Checks both counters again under the lock, because another thread may have moved either
        // since. A result worked out against old mounts is still returned but not kept.
        if (resolved_changes_ == changes && mounts_epoch_ == epoch) {
            if (resolved_.size() >= kMaxResolutions) {
                resolved_.clear();
            }
            // Stored before the redirect is added, so the hook is asked on every call and a hook
            // installed later takes effect at once.
            resolved_.emplace(guest_path.Text(), *path);
        }
    }
    AddRedirect(*path);
    return path;
}

// `lasting` stays as the caller set it on the early returns, so paths that are too long, unmounted
// or climbing out are not remembered.
std::optional<ResolvedPath> MountTable::ResolveFresh(const GuestPath& guest_path, bool& lasting) const {
    const auto normal = NormalizeGuestPath(guest_path);
    if (!normal) {
        return std::nullopt;
    }
    auto mount = GetMount(*normal);
    if (!mount || mount->backends.empty()) {
        return std::nullopt;
    }
    std::string_view rest;
    // For "/app0/data/a.bin" the mount's path has 5 bytes, so the rest starts at 6: "data/a.bin".
    // For "/app0" itself it stays empty, and the size check keeps substr from starting past the
    // end.
    if (normal->Size() > mount->guest_path.size()) {
        rest = normal->View().substr(mount->guest_path.size() + 1);
    }
    auto relative = CleanRelativePath(rest);
    if (!relative) {
        return std::nullopt;
    }
    ResolvedPath path{std::move(mount), std::move(*relative), nullptr, {}, {}};
    const auto& backends = path.mount->backends;
    const auto& base = backends.back();
    lasting = true;
    // The mount's own folder is the base folder, whatever the overlays hold.
    if (!path.relative.empty()) {
        for (const auto& backend : backends) {
            if (backend == base) {
                break;
            }
            auto entry = backend->Locate(path.relative);
            // An overlay that lacks the file counts too: if its answer were not watched, a file
            // added there later would go unnoticed behind the remembered one.
            lasting = lasting && entry && entry->remembered;
            if (entry && entry->kind != EntryKind::Missing) {
                path.backend = backend;
                path.entry = std::move(*entry);
                return path;
            }
        }
    }
    path.backend = base;
    auto entry = base->Locate(path.relative);
    lasting = lasting && entry && entry->remembered;
    // Without an entry the path is still returned, as Missing with an empty host path, so callers
    // must not take a result for an existing file.
    if (entry) {
        path.entry = std::move(*entry);
    }
    return path;
}

// Moving the epoch matters as much as clearing: it stops a resolution already under way from
// storing an answer made with the old mounts.
void MountTable::ForgetResolutions() {
    std::scoped_lock lock{cache_mutex_};
    resolved_.clear();
    ++mounts_epoch_;
}

std::unique_ptr<IFile> MountTable::Open(const ResolvedPath& path, s32 mode) {
    if (mode != OpenMode::Read && path.mount->read_only) {
        return nullptr;
    }
    if (mode == OpenMode::CreateTruncate) {
        // New files go to the base folder only; overlays are never written.
        const auto& base = path.mount->backends.back();
        // The entry names the overlay's place, so the base is asked for its own. Creating
        // "data/a.bin" when "-mods" holds it goes to the game folder's "data/a.bin".
        if (path.backend != base) {
            auto entry = base->Locate(path.relative);
            return entry ? base->OpenLocated(*entry, mode) : nullptr;
        }
        return base->OpenLocated(path.entry, mode);
    }
    // The other modes need a file that Resolve found; folders and missing paths give null.
    if (path.entry.kind != EntryKind::File) {
        return nullptr;
    }
    if (mode == OpenMode::Read && !path.redirect.empty()) {
        // A replacement that does not open falls through to the game's own file.
        if (auto file = std::make_unique<HostFile>(path.redirect, OpenMode::Read); file->IsOpen()) {
            return file;
        }
    }
    return path.backend->OpenLocated(path.entry, mode);
}

fs::path MountTable::GetHostPathForTest(const GuestPath& guest_path, bool* read_only) const {
    const auto path = Resolve(guest_path);
    // When the path is too long or not mounted, the flag is left untouched, so callers should give
    // it a value beforehand.
    if (read_only) {
        if (path) {
            *read_only = path->ReadOnly();
        } else if (const auto normal = NormalizeGuestPath(guest_path)) {
            // A path that climbs out of its mount still tells the mount's kind.
            if (const auto mount = GetMount(*normal)) {
                *read_only = mount->read_only;
            }
        }
    }
    return path ? path->HostPath() : fs::path{};
}

bool MountTable::Exists(const GuestPath& guest_path) const {
    const auto path = Resolve(guest_path);
    return path && path->Exists();
}

bool MountTable::IsDirectory(const GuestPath& guest_path) const {
    const auto path = Resolve(guest_path);
    return path && path->IsDirectory();
}

std::unique_ptr<IFile> MountTable::OpenFile(const GuestPath& guest_path, s32 mode) const {
    const auto path = Resolve(guest_path);
    return path ? Open(*path, mode) : nullptr;
}

std::optional<std::vector<u8>> MountTable::ReadFile(const GuestPath& guest_path) const {
    auto file = OpenFile(guest_path, OpenMode::Read);
    if (!file) {
        return std::nullopt;
    }
    const u64 size = file->Size();
    std::vector<u8> bytes(size);
    // An empty file is a success with no bytes, distinct from the nothing returned on failure.
    if (size == 0) {
        return bytes;
    }
    const s64 read = file->ReadRaw(bytes.data(), size);
    // A short read counts as failure, so callers get the whole file or nothing.
    if (read < 0 || static_cast<u64>(read) != size) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::pair<fs::path, bool>> MountTable::ResolveEntry(const MountPoint& mount, std::string_view relative,
                                                                 std::string_view name) {
    // An empty `relative` means the mount's own folder, where a joined "/" would make the path
    // absolute.
    const std::string path = relative.empty() ? std::string(name) : std::string(relative) + "/" + std::string(name);
    for (const auto& b : mount.backends) {
        auto entry = b->Locate(path);
        if (!entry || entry->kind == EntryKind::Missing) {
            continue;
        }
        // The flag here is true for a folder, the reverse of what ListCallback expects, so
        // ListDirectory negates it.
        return std::make_pair(std::move(entry->host_path), entry->kind == EntryKind::Directory);
    }
    return std::nullopt;
}

void MountTable::ListDirectory(const GuestPath& guest_path, const ListCallback& callback) const {
    const auto path = Resolve(guest_path);
    if (!path) {
        return;
    }
    const MountPoint* mount = path->mount.get();
    const std::string* relative = &path->relative;
    const auto& base = mount->backends.back();
    // Asked of the base even when an overlay holds the folder, so "." and ".." carry the base's
    // paths. A folder missing there still gets a joined host path, which lets one held only by an
    // overlay be listed.
    const auto located = base->Locate(*relative);
    if (!located || located->host_path.empty()) {
        return;
    }
    const fs::path& dir = located->host_path;
    callback(dir / ".", false);
    callback(dir / "..", false);

    // Names are kept case-folded: the game's host matched names ignoring case, so "Foo" in the
    // game folder and "foo" in an overlay are one entry.
    std::set<std::string> names;
    auto list = [&](const IBackend& backend) {
        auto enumeration = backend.OpenDirectory(*relative);
        if (!enumeration) {
            return;
        }
        DirectoryEntry entry;
        while (enumeration->Next(entry)) {
            std::string key = Common::ToLower(entry.name);
            if (names.contains(key)) {
                continue;
            }
            // The backend being listed supplies the name, but the host path comes from lookup
            // order. With "a.bin" in both the base and "-mods", the base's pass reports the
            // "-mods" path, and the later pass over "-mods" skips the name.
            if (auto resolved = ResolveEntry(*mount, *relative, entry.name)) {
                // Recorded only once resolved, so a name that could not be resolved here may still
                // be reported from a later folder.
                names.insert(std::move(key));
                callback(resolved->first, !resolved->second);
            }
        }
    };
    list(*base);
    // rbegin is the base, already listed, so this runs from the overlay next to it back to the
    // first. The order affects only the sequence of names, not which host path each gets.
    for (auto it = std::next(mount->backends.rbegin()); it != mount->backends.rend(); ++it) {
        list(**it);
    }
}

void CreateMountTableForTest() {
    std::scoped_lock lock{g_table_mutex};
    // Destroys the previous table, so references obtained from GetMountTable before this call must
    // not be used again.
    g_table = std::make_unique<MountTable>();
    g_table_ptr.store(g_table.get());
}

MountTable& GetMountTable() {
    if (MountTable* table = g_table_ptr.load()) {
        return *table;
    }
    std::scoped_lock lock{g_table_mutex};
    // Checked again under the lock, since another thread may have created the table after the
    // unlocked read.
    if (!g_table) {
        g_table = std::make_unique<MountTable>();
        g_table_ptr.store(g_table.get());
    }
    return *g_table;
}

} // namespace Core::FileSys
