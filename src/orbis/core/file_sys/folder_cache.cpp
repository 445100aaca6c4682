/*
 * Answers path lookups from trees of folder listings held in memory, one tree per root path. A
 * lookup walks its tree one component at a time and lists a sub-folder when it first has to pass
 * through it. Lookups do not read the host's pending reports themselves: FolderChanges drains
 * them, drops the listings they concern and moves the counter, so a caller asks for the counter
 * first and looks up afterwards. One mutex guards the trees and the watch map, and a single
 * process-wide instance serves the three functions at the end.
 */
#include "orbis/core/file_sys/folder_cache.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "orbis/common/log.h"
#include "orbis/common/util.h"

namespace Core::FileSys {
namespace fs = std::filesystem;

namespace {

// Only changes to what a folder's names are and where they lead matter; writes into files do not.
constexpr u32 kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// Whatever is neither a folder nor a link counts as File, devices and sockets included.
enum class Kind : u8 { File, Directory, Link };

struct Node;

struct Name {
    Kind kind;
    std::unique_ptr<Node> child; // the sub-folder's listing, once it was needed
};

// One listed folder. Sub-folders hang below their parent, so forgetting a folder forgets
// everything read through it: a folder moved elsewhere is never taken for its old path.
struct Node {
    Node* parent = nullptr;
    std::string name; // the key in the parent, or the root's path text
    // Descriptor from inotify; also the key under which watches_ lists this node.
    int watch = -1;
    std::unordered_map<std::string, Name> names;
    std::unordered_map<std::string, std::string> lower; // lower-case name -> first name listed
};

class Folders {
public:
    // With "Data" on disk and "data/new/x.bin" asked, the first round finds "Data" through the
    // lower-case map, and the second finds no "new", so the answer is root/Data/new/x.bin,
    // Missing. The mutex is held throughout, so no node on the way can be dropped during the walk.
    std::optional<BackendEntry> Locate(const fs::path& root, std::string_view relative) {
        std::scoped_lock lock{mutex_};
        if (!Ready()) {
            return std::nullopt;
        }
        Node* node = Root(root);
        if (!node) {
            return std::nullopt;
        }
        fs::path current = root;
        if (relative.empty()) {
            return BackendEntry{.host_path = std::move(current), .kind = EntryKind::Directory, .remembered = true};
        }
        std::size_t start = 0;
        while (start <= relative.size()) {
            std::size_t end = relative.find('/', start);
            if (end == std::string_view::npos) {
                end = relative.size();
            }
            const std::size_t part_start = start;
            const std::string_view part = relative.substr(start, end - start);
            const bool last = end == relative.size();
            start = end + 1;
            auto it = node->names.find(std::string(part));
            // The exact name is tried first, so with both "Foo" and "foo" in a folder each can
            // still be reached by its own spelling.
            if (it == node->names.end()) {
                if (auto variant = node->lower.find(Common::ToLower(part)); variant != node->lower.end()) {
                    it = node->names.find(variant->second);
                }
            }
            if (it == node->names.end()) {
                // Missing here: the rest is joined as given.
                current /= std::string(relative.substr(part_start));
                return BackendEntry{.host_path = std::move(current), .kind = EntryKind::Missing, .remembered = true};
            }
            // This holds for the last component too: even the kind of a link's target could change
            // without a report from the watched folders.
            if (it->second.kind == Kind::Link) {
                return std::nullopt;
            }
            // The map's key is joined rather than the requested text, which gives the path its
            // on-disk case.
            current /= it->first;
            if (last) {
                const EntryKind kind = it->second.kind == Kind::Directory ? EntryKind::Directory : EntryKind::File;
                return BackendEntry{.host_path = std::move(current), .kind = kind, .remembered = true};
            }
            if (it->second.kind != Kind::Directory) {
                // Nothing lies below a file.
                current /= std::string(relative.substr(start));
                return BackendEntry{.host_path = std::move(current), .kind = EntryKind::Missing, .remembered = true};
            }
            if (!it->second.child) {
                // The child gets the on-disk name, not the requested one, because Drop later uses
                // it as the key into the parent's names.
                it->second.child = List(current, node, it->first);
                if (!it->second.child) {
                    return std::nullopt;
                }
            }
            node = it->second.child.get();
        }
        return std::nullopt;
    }

    u64 Changes() {
        // Until the first watch instance exists there is nothing to drain, so the mutex is
        // skipped. The counter may still be above zero through ForgetAll.
        if (!watching_.load(std::memory_order_acquire)) {
            return changes_.load();
        }
        std::scoped_lock lock{mutex_};
        Drain();
        return changes_.load();
    }

    void ForgetAll() {
        std::scoped_lock lock{mutex_};
        while (!roots_.empty()) {
            Drop(roots_.begin()->second.get());
        }
        ++changes_;
    }

private:
    // Creates the inotify instance on first use. A failure is remembered and not tried again, so
    // the warning appears once and later lookups return nothing at once.
    bool Ready() {
        if (fd_ >= 0) {
            return true;
        }
        if (failed_) {
            return false;
        }
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) {
            failed_ = true;
            LOG_WARNING(Common_Filesystem,
                        "Host folders cannot be watched (errno {}: {}); paths are resolved on every call", errno,
                        std::strerror(errno));
            return false;
        }
        watching_.store(true, std::memory_order_release);
        return true;
    }

    Node* Root(const fs::path& root) {
        // The key is the path's text, so two spellings of one folder get separate trees. The empty
        // slot made here has to be erased when listing fails, since ForgetAll and Drain
        // dereference every root they find.
        auto& slot = roots_[root.native()];
        if (!slot) {
            slot = List(root, nullptr, root.native());
            if (!slot) {
                roots_.erase(root.native());
                return nullptr;
            }
        }
        return slot.get();
    }

    // Watches the folder, then reads it, so that no change after the read goes unreported.
    std::unique_ptr<Node> List(const fs::path& folder, Node* parent, const std::string& name) {
        // Below a root only real folders are listed: a link that took a folder's place is refused.
        const u32 mask = kWatchMask | IN_ONLYDIR | (parent ? IN_DONT_FOLLOW : 0);
        // A folder that is already watched under another path yields the same descriptor. The new
        // mask replaces the old one, which loses nothing because the reported events are the same
        // for every listing.
        const int watch = ::inotify_add_watch(fd_, folder.c_str(), mask);
        if (watch < 0) {
            if (errno == ENOSPC && !warned_full_) {
                warned_full_ = true;
                LOG_WARNING(Common_Filesystem, "The host's limit of watched folders is reached; further folders are "
                                               "resolved on every call");
            }
            return nullptr;
        }
        auto node = std::make_unique<Node>();
        node->parent = parent;
        node->name = name;
        node->watch = watch;
        // Registered before the read, so Unwatch can undo it if the folder cannot be opened.
        watches_[watch].push_back(node.get());
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) {
            Unwatch(node.get());
            return nullptr;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view entry_name = entry->d_name;
            if (entry_name == "." || entry_name == "..") {
                continue;
            }
            unsigned char type = entry->d_type;
            // Some file systems leave the type out of the entry. The lookup must not follow links,
            // or a link would be remembered as its target. If it fails, the entry counts as a
            // file.
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
                }
            }
            const Kind kind = type == DT_DIR ? Kind::Directory : type == DT_LNK ? Kind::Link : Kind::File;
            std::string owned{entry_name};
            // The lower-case map needs the name first, as the next line moves it away.
            node->lower.emplace(Common::ToLower(owned), owned); // the first of several case variants wins
            node->names.emplace(std::move(owned), Name{kind, nullptr});
        }
        ::closedir(dir);
        return node;
    }

    // Takes the node and everything listed below it out of watches_, without freeing them. The
    // host's watch goes only with its last user: if two listings share descriptor 5, the first
    // call leaves the other registered and still reported on.
    void Unwatch(Node* node) {
        for (auto& [name, entry] : node->names) {
            if (entry.child) {
                Unwatch(entry.child.get());
            }
        }
        auto it = watches_.find(node->watch);
        if (it == watches_.end()) {
            return;
        }
        std::erase(it->second, node);
        if (it->second.empty()) {
            ::inotify_rm_watch(fd_, node->watch);
            watches_.erase(it);
        }
    }

    // Frees the node and its whole subtree, so the pointer is dead afterwards. Unwatch has to run
    // first, or watches_ would keep pointers to freed nodes.
    void Drop(Node* node) {
        Unwatch(node);
        if (node->parent) {
            // The name stays in the parent's listing with no child, which makes the next lookup
            // through it list the folder afresh.
            node->parent->names[node->name].child.reset();
        } else {
            roots_.erase(node->name);
        }
    }

    // Reads until the queue is empty; the caller holds the mutex. The descriptor is non-blocking,
    // so an empty queue ends the loop instead of stalling it.
    void Drain() {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof(buffer));
            if (got <= 0) {
                return; // EAGAIN: nothing pending
            }
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Records vary in length: a 16-byte header followed by a padded name, so a name
                // field of 16 bytes moves on by 32. Stepping before the event is handled keeps the
                // early continue below correct.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                // The queue ran full and reports were lost. Any listing may be stale, so all of
                // them go.
                if (event->mask & IN_Q_OVERFLOW) {
                    while (!roots_.empty()) {
                        Drop(roots_.begin()->second.get());
                    }
                    ++changes_;
                    continue;
                }
                // Every listing behind the watch is read again when next needed.
                bool known = false;
                // The entry is looked up anew each round because Drop can remove several nodes of
                // this descriptor, and the map entry itself with the last one.
                for (auto it = watches_.find(event->wd); it != watches_.end() && !it->second.empty();
                     it = watches_.find(event->wd)) {
                    known = true;
                    Drop(it->second.back());
                }
                // Removing a watch queues a closing report for its descriptor. By then it is no
                // longer in watches_, so it does not move the counter.
                if (known) {
                    ++changes_;
                }
            }
        }
    }

    std::mutex mutex_;
    int fd_ = -1;
    bool failed_ = false;
    bool warned_full_ = false;
    std::atomic<bool> watching_{false};
    std::atomic<u64> changes_{0};
    std::unordered_map<std::string, std::unique_ptr<Node>> roots_;
    // Non-owning pointers, several per descriptor when one folder is reached by different paths.
    // The nodes belong to roots_ and to their parents.
    std::unordered_map<int, std::vector<Node*>> watches_;
};

// Never destroyed: threads may resolve paths while the process ends.
Folders& TheFolders() {
    static Folders* folders = new Folders;
    return *folders;
}

} // namespace

std::optional<BackendEntry> LocateListed(const fs::path& root, std::string_view relative) {
    return TheFolders().Locate(root, relative);
}

u64 FolderChanges() { return TheFolders().Changes(); }

void ForgetFolders() { TheFolders().ForgetAll(); }

} // namespace Core::FileSys
