#pragma once
// File operations that can be made to fail on purpose. Tests run as root, where permissions never
// refuse anything, so the rollback paths of installs and imports are driven by arming "the Nth call
// of operation X fails with errno E" here. Code whose failure paths need such tests calls the
// wrapped operations below (or asks InjectedFailure itself before a call of its own).
//
// Operation names: "create", "write", "sync", "mkdir", "link", "rename", "remove" (the wrappers
// below; "write" and "sync" also count Host::ReplaceFileContents's write of its temporary file and
// its syncs of that file and of its folder), "noreplace" (inside Rename without `replace`: its
// failure stands for a file system that refuses the no-replace flag) and "spawn"
// (Host::SpawnProcess, Host::SpawnWithPipes). A caller may use further names of its own; they are
// plain strings. Counting happens only while a failure is armed for that name, so production runs
// pay one relaxed load per call.
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace Host::FileOps {

// From now on, the `nth` call (1 = the next one) of `operation` fails with `error`. Arming a name
// again replaces its earlier arming and restarts its count.
void FailNthCall(std::string_view operation, unsigned nth, int error = 5 /* EIO */);
// As FailNthCall, but the `nth` call and every later one fail until a reset: a file system that
// never allows the operation.
void FailEveryCallFrom(std::string_view operation, unsigned nth, int error);
// Disarms every name.
void ResetFailuresForTest();
// Counts a call of `operation`; true, with errno set, when it is the armed one (which disarms it).
bool InjectedFailure(std::string_view operation);

// Each returns false with errno on failure.
// "create": a new regular file, never an existing one or a link's target; the descriptor is
// close-on-exec. -1 with errno on failure.
int CreateNew(const std::filesystem::path& path, mode_t mode);
// "write": all bytes, retried over short writes and EINTR.
bool WriteAll(int fd, const void* data, std::size_t size);
// "sync": the file's data and metadata (a folder's entries for a folder descriptor).
bool Sync(int fd);
// "sync" of a folder by path: its entries. A file system that cannot sync folders (EINVAL) counts
// as synced.
bool SyncFolder(const std::filesystem::path& folder);
// "mkdir": one level; false with EEXIST when anything of that name exists.
bool MakeFolder(const std::filesystem::path& path);
// "link": a hard link `to` of `from`; never replaces.
bool Link(const std::filesystem::path& from, const std::filesystem::path& to);
// "rename": atomic; `replace` false refuses an existing target (EEXIST). Where the file system
// refuses the no-replace flag (EINVAL or ENOSYS: network shares, some FUSE file systems), the
// target is looked up and the move made only when it is absent; nothing then keeps another
// writer from taking the name in between, so callers hold a lock of their own over it.
bool Rename(const std::filesystem::path& from, const std::filesystem::path& to, bool replace);
// "remove": a file or link (not a folder).
bool Remove(const std::filesystem::path& path);

} // namespace Host::FileOps
