#include "orbis/core/file_sys/fs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <system_error>

#include "orbis/common/assert.h"
#include "orbis/common/util.h"
#include "orbis/core/file_sys/host_backend.h"
#include "orbis/core/file_sys/host_path.h"

namespace Core::FileSys {
namespace fs = std::filesystem;

namespace {

// Errors that mean "no such entry" rather than a failure of the host.
bool IsNotFound(const std::error_code& ec) {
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

bool HostExists(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec && !IsNotFound(ec)) {
        throw fs::filesystem_error("exists", path, ec);
    }
    return !ec && fs::exists(status);
}

std::string_view TrimTrailingSlashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    return path;
}

bool IsGameMount(std::string_view guest) { return guest == "/app0" || guest == "/hostapp"; }

std::mutex g_hook_mutex;
PromptRedirectHook g_prompt_redirect;

fs::path AskPromptRedirect(const MountPoint& mount, std::string_view relative) {
    PromptRedirectHook hook;
    {
        std::scoped_lock lock{g_hook_mutex};
        hook = g_prompt_redirect;
    }
    return hook ? hook(mount, relative) : fs::path{};
}

std::mutex g_table_mutex;
std::unique_ptr<MountTable> g_table;
std::atomic<MountTable*> g_table_ptr{nullptr};

} // namespace

std::optional<std::string> NormalizeGuestPath(std::string_view guest) {
    if (guest.size() >= kMaxGuestPath) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(guest.size());
    for (const char c : guest) {
        if (c == '/' && !out.empty() && out.back() == '/') {
            continue;
        }
        out += c;
    }
    return out;
}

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
    if (ec && !IsNotFound(ec)) {
        throw fs::filesystem_error("status", folder, ec);
    }
    if (ec || !fs::is_directory(status)) {
        return nullptr;
    }
    return std::make_shared<HostFsBackend>(folder, read_only);
}

std::optional<std::string> RelativePath(const MountPoint& mount, std::string_view guest) {
    std::string_view rest;
    if (guest.size() > mount.guest_path.size()) {
        rest = guest.substr(mount.guest_path.size() + 1);
    }
    return CleanRelativePath(rest);
}

void SetPromptRedirectHook(PromptRedirectHook hook) {
    std::scoped_lock lock{g_hook_mutex};
    g_prompt_redirect = std::move(hook);
}

void MountTable::Mount(const fs::path& host_folder, std::string_view guest_path, bool read_only) {
    std::scoped_lock lock{mutex_};
    const std::string guest{TrimTrailingSlashes(guest_path)};
    std::vector<std::shared_ptr<IBackend>> backends;
    if (IsGameMount(guest)) {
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
    backends.push_back(std::move(base));
    mounts_.push_back(MountPoint{host_folder, guest, read_only, std::move(backends)});
}

void MountTable::Unmount(std::string_view guest_path) {
    std::scoped_lock lock{mutex_};
    const std::string_view guest = TrimTrailingSlashes(guest_path);
    std::erase_if(mounts_, [&](const MountPoint& m) { return m.guest_path == guest; });
}

std::optional<MountPoint> MountTable::GetMount(std::string_view guest_path) const {
    std::scoped_lock lock{mutex_};
    for (const auto& m : mounts_) {
        if (guest_path == m.guest_path ||
            (guest_path.size() > m.guest_path.size() && guest_path.starts_with(m.guest_path) &&
             guest_path[m.guest_path.size()] == '/')) {
            return m;
        }
    }
    return std::nullopt;
}

fs::path MountTable::GetHostPath(std::string_view guest_path, bool* read_only) const {
    const auto normal = NormalizeGuestPath(guest_path);
    if (!normal) {
        return {};
    }
    const auto mount = GetMount(*normal);
    if (!mount) {
        return {};
    }
    if (read_only) {
        *read_only = mount->read_only;
    }
    const auto relative = RelativePath(*mount, *normal);
    if (!relative) {
        return {};
    }
    if (relative->empty()) {
        return mount->host_folder;
    }
    const auto base = JoinInsideRoot(mount->host_folder, *relative);
    if (normal->starts_with("/app0") || normal->starts_with("/hostapp")) {
        const fs::path mods_root = OverlayFolder(mount->host_folder, kModsSuffix);
        fs::path update_root = OverlayFolder(mount->host_folder, kUpdateSuffix);
        if (!HostExists(update_root)) {
            update_root = OverlayFolder(mount->host_folder, kPatchSuffix);
        }
        for (const auto& root : {mods_root, update_root}) {
            if (auto candidate = JoinInsideRoot(root, *relative); candidate && HostExists(*candidate)) {
                return *candidate;
            }
        }
    }
    if (IsGameMount(mount->guest_path)) {
        if (fs::path redirect = AskPromptRedirect(*mount, *relative); !redirect.empty()) {
            return redirect;
        }
    }
    return base.value_or(fs::path{});
}

namespace {
// A guest path taken apart: the mount that holds it and the path inside the mount.
struct ResolvedPath {
    MountPoint mount;
    std::string relative;
};

std::optional<ResolvedPath> Resolve(const MountTable& table, std::string_view guest_path) {
    auto normal = NormalizeGuestPath(guest_path);
    if (!normal) {
        return std::nullopt;
    }
    auto mount = table.GetMount(*normal);
    if (!mount) {
        return std::nullopt;
    }
    auto relative = RelativePath(*mount, *normal);
    if (!relative) {
        return std::nullopt;
    }
    return ResolvedPath{std::move(*mount), std::move(*relative)};
}
} // namespace

bool MountTable::Exists(std::string_view guest_path) const {
    const auto path = Resolve(*this, guest_path);
    return path && std::any_of(path->mount.backends.begin(), path->mount.backends.end(),
                               [&](const auto& b) { return b->Exists(path->relative); });
}

bool MountTable::IsDirectory(std::string_view guest_path) const {
    const auto path = Resolve(*this, guest_path);
    if (!path) {
        return false;
    }
    for (const auto& b : path->mount.backends) {
        if (b->Exists(path->relative)) {
            return b->IsDirectory(path->relative);
        }
    }
    return false;
}

std::unique_ptr<IFile> MountTable::OpenFile(std::string_view guest_path, s32 mode) const {
    const auto path = Resolve(*this, guest_path);
    if (!path || path->mount.backends.empty() || (mode != OpenMode::Read && path->mount.read_only)) {
        return nullptr;
    }
    const MountPoint* mount = &path->mount;
    const std::string* relative = &path->relative;
    if (mode == OpenMode::CreateTruncate) {
        return mount->backends.back()->OpenFile(*relative, mode);
    }
    for (const auto& b : mount->backends) {
        if (!b->Exists(*relative) || b->IsDirectory(*relative)) {
            continue;
        }
        if (mode == OpenMode::Read && b == mount->backends.back() && IsGameMount(mount->guest_path)) {
            if (fs::path redirect = AskPromptRedirect(*mount, *relative); !redirect.empty()) {
                auto file = std::make_unique<HostFile>(redirect, OpenMode::Read);
                if (file->IsOpen()) {
                    return file;
                }
            }
        }
        return b->OpenFile(*relative, mode);
    }
    return nullptr;
}

std::optional<std::vector<u8>> MountTable::ReadFile(std::string_view guest_path) const {
    auto file = OpenFile(guest_path, OpenMode::Read);
    if (!file) {
        return std::nullopt;
    }
    const u64 size = file->Size();
    std::vector<u8> bytes(size);
    if (size == 0) {
        return bytes;
    }
    const s64 read = file->ReadRaw(bytes.data(), size);
    if (read < 0 || static_cast<u64>(read) != size) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::pair<fs::path, bool>> MountTable::ResolveEntry(const MountPoint& mount, std::string_view relative,
                                                                 std::string_view name) {
    const std::string path = relative.empty() ? std::string(name) : std::string(relative) + "/" + std::string(name);
    for (const auto& b : mount.backends) {
        if (!b->Exists(path)) {
            continue;
        }
        auto host = JoinInsideRoot(b->Root(), path);
        if (!host) {
            continue;
        }
        return std::make_pair(std::move(*host), b->IsDirectory(path));
    }
    return std::nullopt;
}

void MountTable::ListDirectory(std::string_view guest_path, const ListCallback& callback) const {
    const auto path = Resolve(*this, guest_path);
    if (!path || path->mount.backends.empty()) {
        return;
    }
    const MountPoint* mount = &path->mount;
    const std::string* relative = &path->relative;
    const auto& base = mount->backends.back();
    const auto dir = JoinInsideRoot(base->Root(), *relative);
    if (!dir) {
        return;
    }
    callback(*dir / ".", false);
    callback(*dir / "..", false);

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
            if (auto resolved = ResolveEntry(*mount, *relative, entry.name)) {
                names.insert(std::move(key));
                callback(resolved->first, !resolved->second);
            }
        }
    };
    list(*base);
    for (auto it = std::next(mount->backends.rbegin()); it != mount->backends.rend(); ++it) {
        list(**it);
    }
}

void CreateMountTable() {
    std::scoped_lock lock{g_table_mutex};
    g_table = std::make_unique<MountTable>();
    g_table_ptr.store(g_table.get());
}

MountTable& GetMountTable() {
    if (MountTable* table = g_table_ptr.load()) {
        return *table;
    }
    std::scoped_lock lock{g_table_mutex};
    if (!g_table) {
        g_table = std::make_unique<MountTable>();
        g_table_ptr.store(g_table.get());
    }
    return *g_table;
}

} // namespace Core::FileSys
