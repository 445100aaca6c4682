/*
 * Turns a guest-relative path into a host path that stays under a root. JoinInsideRoot first
 * cleans the text, then joins it one component at a time with a fallback that ignores case, and
 * last resolves links and compares the result with the canonical root. Cleaning has to come first,
 * because the join treats ".." like any other name. Two process-wide caches, each with its own
 * mutex, remember folder names by lower case and the canonical forms of roots.
 */
#include "orbis/core/file_sys/host_path.h"

#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "orbis/common/util.h"
#include "orbis/core/file_sys/folder_cache.h"

namespace Core::FileSys {
namespace fs = std::filesystem;

namespace {

// Per folder: lower-case name -> name on disk. Refreshed whenever a lookup misses, so a folder
// that changed since it was read is read again before a name is declared missing.
struct CaseCache {
    // Held while a folder is read from disk too, so case lookups run one at a time.
    std::mutex mutex;
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> folders;
};

CaseCache& Cache() {
    static CaseCache cache;
    return cache;
}

std::unordered_map<std::string, std::string> ReadFolder(const fs::path& folder) {
    std::unordered_map<std::string, std::string> names;
    std::error_code ec;
    // Errors go into ec instead of being thrown: an unreadable folder gives an empty map, and a
    // failure part way gives the names read so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        names.emplace(Common::ToLower(name), name); // the first of several case variants wins
    }
    return names;
}

std::optional<std::string> FindCaseVariant(const fs::path& folder, std::string_view name) {
    const std::string key = folder.string();
    const std::string lower = Common::ToLower(name);
    CaseCache& cache = Cache();
    std::scoped_lock lock{cache.mutex};
    auto it = cache.folders.find(key);
    if (it != cache.folders.end()) {
        auto hit = it->second.find(lower);
        if (hit != it->second.end()) {
            std::error_code ec;
            // A remembered name may have been deleted or renamed since, so it is confirmed on disk
            // before use. The link itself is tested, not its target; StaysInside deals with
            // dangling links later.
            if (fs::exists(fs::symlink_status(folder / hit->second, ec))) {
                return hit->second;
            }
        }
    }
    auto names = ReadFolder(folder);
    auto found = names.find(lower);
    std::optional<std::string> result;
    if (found != names.end()) {
        result = found->second;
    }
    cache.folders[key] = std::move(names);
    return result;
}

bool EntryExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

} // namespace

std::optional<std::string> CleanRelativePath(std::string_view relative) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The "<=" allows a last pass with an empty segment, which is dropped, so "a/" gives "a" and
    // "" gives "". For "a/../../b" the first ".." removes "a" and the second finds nothing left,
    // so the path is refused.
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) {
            end = relative.size();
        }
        const std::string_view part = relative.substr(start, end - start);
        if (part == "..") {
            if (parts.empty()) {
                return std::nullopt;
            }
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (const auto part : parts) {
        if (!out.empty()) {
            out += '/';
        }
        out += part;
    }
    return out;
}

fs::path JoinCaseInsensitive(const fs::path& root, std::string_view relative) {
    fs::path current = root;
    std::size_t start = 0;
    bool missing = false;
    while (start < relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) {
            end = relative.size();
        }
        const std::string_view part = relative.substr(start, end - start);
        start = end + 1;
        if (part.empty()) {
            continue;
        }
        // Once a component is missing nothing below it can exist, so the rest is appended without
        // further lookups. With only "Data" on disk, "data/new/A.bin" becomes "Data/new/A.bin".
        if (!missing && !EntryExists(current / part)) {
            if (auto variant = FindCaseVariant(current, part)) {
                current /= *variant;
                continue;
            }
            missing = true;
        }
        current /= std::string(part);
    }
    return current;
}

// Canonical forms of mount roots, which are few and do not move while mounted.
static std::optional<fs::path> CanonicalRoot(const fs::path& root) {
    static std::mutex mutex;
    static std::unordered_map<std::string, fs::path> roots;
    std::scoped_lock lock{mutex};
    if (auto it = roots.find(root.native()); it != roots.end()) {
        return it->second;
    }
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(root, ec);
    // A failure is not remembered, so the next call tries again.
    if (ec) {
        return std::nullopt;
    }
    roots.emplace(root.native(), canonical);
    return canonical;
}

bool StaysInside(const fs::path& root, const fs::path& path) {
    std::error_code ec;
    const auto canonical_root = CanonicalRoot(root);
    if (!canonical_root) {
        return false;
    }
    const fs::path& base = *canonical_root;
    // The weak form accepts a path whose tail does not exist, which lets a file be checked before
    // it is created.
    const fs::path target = fs::weakly_canonical(path, ec);
    if (ec) {
        return false;
    }
    // The canonical form resolves every link of the part that exists; a link still in it is a
    // dangling one, which a create would follow to wherever it points.
    for (fs::path at = target; at.has_relative_path(); at = at.parent_path()) {
        const fs::file_status status = fs::symlink_status(at, ec);
        if (fs::is_symlink(status)) {
            return false;
        }
        // Links at and above an existing entry are already resolved, so the climb can stop here.
        // For "/r/a/new/x" with only "/r/a" present, "x" and "new" are tested and "a" ends the
        // loop.
        if (fs::exists(status)) {
            break;
        }
    }
    // Both sides are canonical, so a root that is itself reached through a link still matches.
    return Common::PathStartsWith(target, base);
}

std::optional<fs::path> JoinInsideRoot(const fs::path& root, std::string_view relative) {
    auto clean = CleanRelativePath(relative);
    if (!clean) {
        return std::nullopt;
    }
    // A path such as "a/.." cleans to nothing and means the root itself, which needs no check.
    if (clean->empty()) {
        return root;
    }
    fs::path joined = JoinCaseInsensitive(root, *clean);
    if (!StaysInside(root, joined)) {
        return std::nullopt;
    }
    return joined;
}

// The canonical roots stay remembered; only name listings are dropped.
void ClearCaseCacheForTest() {
    CaseCache& cache = Cache();
    std::scoped_lock lock{cache.mutex};
    cache.folders.clear();
    ForgetFolders();
}

} // namespace Core::FileSys
