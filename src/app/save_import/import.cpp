/*
 * Copies another launcher's save slots into the game's saves folder, with a roll back on failure.
 * Import takes a lock, clears staging folders left by dead processes and makes a new one.
 * RunImport then copies, converts and checks the slots there, and starts renaming them into place
 * only when the copies have passed. A Transaction records how far the renames got, and an
 * exception from RunImport makes Import undo them from that record. Changes in the source are
 * caught by comparing stamps, sizes and write times.
 */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "app/save_import/save_import.h"
#include "app/save_import/source_files.h"
#include "app/shell/shell.h"
#include "app/user_paths/user_paths.h"
#include "host/clock.h"
#include "host/file_ops.h"
#include "orbis/common/log.h"
#include "orbis/core/file_format/psf.h"
#include "orbis/internals/save_data/dialog/save_dialog.h"
#include "orbis/internals/save_data/save_data.h"
#include "orbis/internals/save_data/save_instance.h"

namespace Zeph::SaveImport {

namespace {

constexpr u64 kImportedSaveBlocks = 32'768;
constexpr std::size_t kCopyChunk = 1 << 20;

std::mutex ImportMutex;

[[noreturn]] void ThrowFs(const char* operation, const fs::path& path, int error) {
    throw fs::filesystem_error(operation, path, std::error_code(error, std::generic_category()));
}
[[noreturn]] void ThrowFs(const char* operation, const fs::path& a, const fs::path& b, int error) {
    throw fs::filesystem_error(operation, a, b, std::error_code(error, std::generic_category()));
}

void MakeFolderOrThrow(const fs::path& path) {
    if (!Host::FileOps::MakeFolder(path)) {
        ThrowFs("create_directory", path, errno);
    }
}

// Copies the next `size` bytes of `in` to `out`; the count copied, fewer when `in` ends first,
// -1 with errno.
s64 CopyContent(int in, int out, u64 size) {
    u64 left = size;
    while (left > 0) {
        // Null offsets make the kernel advance both descriptors' own positions, so the loop below
        // can go on by hand from where this one stopped.
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::min<u64>(left, kCopyChunk), 0);
        if (n == 0) {
            return static_cast<s64>(size - left);
        }
        if (n > 0) {
            left -= static_cast<u64>(n);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
            return -1;
        }
        break; // the kernel cannot copy between these files: by hand
    }
    // At least one byte, so the buffer is not empty when nothing is left, and at most kCopyChunk:
    // 300 bytes left give a buffer of 300, while 5 MiB left give 1 MiB, refilled on each pass.
    std::vector<char> buffer(static_cast<std::size_t>(std::min<u64>(std::max<u64>(left, 1), kCopyChunk)));
    while (left > 0) {
        const long n = ReadSome(in, buffer.data(), static_cast<std::size_t>(std::min<u64>(left, buffer.size())));
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        if (!Host::FileOps::WriteAll(out, buffer.data(), static_cast<std::size_t>(n))) {
            return -1;
        }
        left -= static_cast<u64>(n);
    }
    return static_cast<s64>(size - left);
}

void SetWriteTime(const fs::path& path, const timespec& time) {
    const timespec times[2] = {{0, UTIME_OMIT}, time};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        ThrowFs("last_write_time", path, errno);
    }
}

timespec WriteTimeOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        ThrowFs("last_write_time", path, errno);
    }
    return st.st_mtim;
}

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Writes the converted metadata for a slot that StageSlot has already copied; the staged SAVEDATA
// must exist, as its write time is the fallback for param.sfo. Defaults go in first, and the
// values of param.bin, when the slot has one, are applied after them.
void WriteMetadata(SlotMetadata kind, const fs::path& metadataFolder, const fs::path& staged,
                   const std::string& name, const std::string& saveId, u64& budget) {
    PSF psf;
    Libraries::SaveData::MakeDefaultParamSfo(psf, name, saveId);
    psf.AddBinaryU64("SAVEDATA_BLOCKS", kImportedSaveBlocks);
    timespec time = WriteTimeOf(staged / "SAVEDATA");
    if (kind == SlotMetadata::ParamBin) {
        Libraries::SaveData::OrbisSaveDataParam param{};
        if (!IsPlainDirectory(metadataFolder) || !ReadParamBin(metadataFolder / "param.bin", param)) {
            throw std::runtime_error("A save's metadata changed during import.");
        }
        Libraries::SaveData::ParamToPsf(&param, psf);
        time = WriteTimeOf(metadataFolder / "param.bin");
    }
    MakeFolderOrThrow(staged / "sce_sys");
    const fs::path paramSfo = Libraries::SaveData::GetParamSfoPath(staged);
    if (!psf.Encode(paramSfo)) {
        throw std::runtime_error("Could not write the converted save metadata.");
    }
    SetWriteTime(paramSfo, time);
    if (IsPlainDirectory(metadataFolder) && IsPlainFile(metadataFolder / "icon0.png")) {
        CopyFileChecked(metadataFolder / "icon0.png", staged / "sce_sys" / "icon0.png", budget);
    }
}

// Copies the slot's plain folders and files; anything else ends the import.
void StageSlot(const fs::path& source, const fs::path& staged, SlotMetadata kind, u64& budget) {
    std::error_code ec;
    fs::recursive_directory_iterator it(source, fs::directory_options::none, ec);
    if (ec) {
        ThrowFs("recursive_directory_iterator::recursive_directory_iterator", source, ec.value());
    }
    // A folder is visited before its contents, so the target folder exists by the time a file is
    // copied into it.
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            ThrowFs("recursive_directory_iterator::operator++", source, ec.value());
        }
        const fs::path& entry = it->path();
        const fs::path rel = entry.lexically_relative(source);
        if (SkippedEntry(rel, kind)) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        // lstat does not follow links, so a link reaches the last branch instead of being copied
        // as its target.
        const bool known = ::lstat(entry.c_str(), &st) == 0;
        if (known && S_ISDIR(st.st_mode)) {
            MakeFolderOrThrow(staged / rel);
        } else if (known && S_ISREG(st.st_mode)) {
            CopyFileChecked(entry, staged / rel, budget);
        } else {
            it.disable_recursion_pending();
            LogReason(entry, "link or unreadable entry inside the slot");
            throw std::runtime_error("A save contains a link or an unreadable file.");
        }
    }
    // A failed increment also ends the iteration, so the error is tested again here; otherwise a
    // partial copy would pass for a whole one.
    if (ec) {
        ThrowFs("recursive_directory_iterator::operator++", source, ec.value());
    }
}

// The copies must fit on the disk before the first byte is written.
void CheckFreeSpace(const fs::path& staging, const fs::path& slot, u64 needed) {
    std::error_code ec;
    const fs::space_info space = fs::space(staging, ec);
    if (ec) {
        return; // unknown: a full disk still ends the copy with its error
    }
    if (needed > space.available) {
        LogReason(slot, fmt::format("the slot needs {} bytes, the disk has {} bytes free", needed, space.available));
        throw std::runtime_error("There is not enough free disk space to import the saves.");
    }
}

// The name must be free in staging too, since a slot waiting there may itself be called AUTOSAVE -
// OLD and would later find its place taken. When the plain name is in use, numbering starts at
// (2).
fs::path ArchiveName(const fs::path& saves, const fs::path& staging) {
    const auto free = [&](const std::string& name) { return !Present(saves / name) && !Present(staging / name); };
    if (free("AUTOSAVE - OLD")) {
        return "AUTOSAVE - OLD";
    }
    for (u64 n = 2;; ++n) {
        const std::string name = fmt::format("AUTOSAVE - OLD ({})", n);
        if (free(name)) {
            return name;
        }
    }
}

// The record that the roll back relies on. The names in staged are in install order, and the first
// `installed` of them lie in saves. The archive is the full path of the displaced AUTOSAVE, empty
// when none was moved.
struct Transaction {
    fs::path saves;
    fs::path staging;
    std::vector<fs::path> staged;
    std::size_t installed = 0;
    fs::path archive;

    void RollBack() const {
        // Runs newest first and ahead of the archive: an imported AUTOSAVE must give up its name
        // before the original can take it back, because these moves do not replace. With installed
        // at 2, index 1 moves and then index 0.
        for (std::size_t i = installed; i-- > 0;) {
            if (!MoveNoReplace(saves / staged[i], staging / staged[i])) {
                Common::Log::WriteLine(Win32FailureText("Roll back imported save"));
            }
        }
        if (!archive.empty() && !MoveNoReplace(archive, saves / "AUTOSAVE")) {
            LogReason(archive, Win32FailureText("Restore original AUTOSAVE"));
        }
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    }
};

u64 RunImport(Source source, const SaveSet& set, Transaction& t) {
    const std::string saveId = InstalledSaveId();
    for (const SaveSlot& slot : set.slots) {
        const fs::path from = set.folder / slot.name;
        const fs::path staged = t.staging / slot.name;
        // A slot refused for its destination is skipped with a logged reason, and the import goes
        // on with the others unless none is left.
        if (const auto reason = CheckDestination(from, t.saves / slot.name)) {
            LogReason(from, *reason);
            continue;
        }
        u64 bytes = 0;
        const std::optional<s64> stamp = CheckSlot(source, from, bytes);
        if (!stamp || *stamp != slot.stamp) {
            LogReason(from, "slot changed since discovery");
            throw std::runtime_error("The source saves changed. Search again.");
        }
        CheckFreeSpace(t.staging, from, bytes);
        const SlotMetadata kind = DetectSlotMetadata(source, from);
        MakeFolderOrThrow(staged);
        // From here bytes is the copy budget: each file lowers it, so a slot that grew past its
        // measured size stops the import.
        StageSlot(from, staged, kind, bytes);
        if (kind != SlotMetadata::SceSys) {
            WriteMetadata(kind, MetadataFolder(from), staged, slot.name.native(), saveId, bytes);
        }
        // Checked while still in staging, so a copy that cannot be read stops the import before
        // the saves folder is changed.
        if (!CheckInstalledSlot(staged) || Libraries::SaveData::Dialog::GetGameplaySlotStamp(staged) != slot.stamp) {
            LogReason(from, "staged data or metadata failed validation");
            throw std::runtime_error("A copied save could not be read by the game.");
        }
        t.staged.push_back(slot.name);
    }
    if (t.staged.empty()) {
        throw std::runtime_error("There are no new saves to import.");
    }
    std::error_code ec;
    fs::create_directories(t.saves, ec);
    if (ec) {
        ThrowFs("create_directories", t.saves, ec.value());
    }
    for (const fs::path& name : t.staged) {
        const fs::path destination = t.saves / name;
        // AUTOSAVE is the one name that may push an existing folder aside; for other names an
        // occupied destination makes the move fail.
        if (name == "AUTOSAVE" && IsPlainDirectory(destination)) {
            const fs::path archive = t.saves / ArchiveName(t.saves, t.staging);
            if (!MoveNoReplace(destination, archive)) {
                throw std::runtime_error(Win32FailureText("Archive current autosave"));
            }
            // Set only after the move succeeded, so a roll back does not try to restore an archive
            // that was not made.
            t.archive = archive;
            LogReason(archive, "preserved previous AUTOSAVE");
        }
        if (!MoveNoReplace(t.staging / name, destination)) {
            throw std::runtime_error(Win32FailureText("Install save"));
        }
        // Counted before the check, so that a slot which fails it is moved back as well.
        ++t.installed;
        if (!CheckInstalledSlot(destination)) {
            throw std::runtime_error("The game could not detect an imported save.");
        }
    }
    // Still inside the range that is undone: if the marker cannot be written, the installed saves
    // are rolled back too.
    RecordChoice();
    return t.installed;
}

} // namespace

fs::path GetChoiceMarkerPath() {
    return UserFolder() / "settings" / "saves.flag";
}

// A marker that already exists counts as success, so a later import can record the choice again.
void RecordChoice() {
    const int fd = Host::FileOps::CreateNew(GetChoiceMarkerPath(), 0644);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno != EEXIST) {
        throw std::runtime_error(Win32FailureText("Record save import choice"));
    }
}

// Copies one file and fails if it changed meanwhile: the copy must reach exactly the size seen at
// the open, and the write time must be the same before and after. On failure a partial target
// stays behind; for staged copies, RollBack deletes it with the staging folder.
void CopyFileChecked(const fs::path& from, const fs::path& to, u64& budget) {
    SourceFile in(from);
    if (!in) {
        ThrowFs("copy_file", from, to, errno);
    }
    const timespec before = in.st.st_mtim;
    const u64 size = static_cast<u64>(in.st.st_size);
    // With a budget of 100, files of 60 and 50 bytes fail at the second, as 50 exceeds the 40
    // left.
    if (size > budget) {
        throw std::runtime_error("The source save changed during import.");
    }
    budget -= size;
    const int out = Host::FileOps::CreateNew(to, 0644);
    if (out < 0) {
        ThrowFs("copy_file", from, to, errno);
    }
    const s64 copied = CopyContent(in.fd, out, size);
    char probe = 0;
    // Exactly the size measured at the open: a file that grew or shrank meanwhile has changed.
    const long more = copied < 0 ? 0 : ReadSome(in.fd, &probe, 1);
    // Saved at once, because fstat may change errno. After a failed copy the probe read is not
    // made, so this is still the copy's own error.
    const int error = errno;
    struct stat after {};
    const bool stat_ok = ::fstat(in.fd, &after) == 0;
    const int stat_error = errno;
    if (copied < 0 || more < 0) {
        ::close(out);
        ThrowFs("copy_file", from, to, error);
    }
    if (!stat_ok) {
        ::close(out);
        ThrowFs("last_write_time", from, stat_error);
    }
    if (static_cast<u64>(copied) != size || more != 0 || !SameTime(before, after.st_mtim)) {
        ::close(out);
        throw std::runtime_error("The source save changed during import.");
    }
    // Set after the last write, since a write would move the time again.
    const timespec times[2] = {{0, UTIME_OMIT}, before};
    if (::futimens(out, times) != 0) {
        const int time_error = errno;
        ::close(out);
        ThrowFs("last_write_time", to, time_error);
    }
    ::close(out);
}

bool CheckInstalledSlot(const fs::path& slot) {
    return Libraries::SaveData::Dialog::GetGameplaySlotStamp(slot).has_value() &&
           !CheckParamSfo(slot / "sce_sys" / "param.sfo").has_value();
}

bool MoveNoReplace(const fs::path& from, const fs::path& to) {
    if (!Host::FileOps::Rename(from, to, false)) {
        return false;
    }
    // The move is done; the syncs only make it last, and a failed one cannot undo it.
    const int error = errno;
    Host::FileOps::SyncFolder(to.parent_path());
    if (from.parent_path() != to.parent_path()) {
        Host::FileOps::SyncFolder(from.parent_path());
    }
    errno = error;
    return true;
}

void RemoveStaleStaging(const fs::path& user_folder) {
    std::error_code ec;
    fs::directory_iterator it(user_folder, ec);
    std::vector<fs::path> stale;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (!name.starts_with(kStagingPrefix) || !IsPlainDirectory(it->path())) {
            continue;
        }
        const std::string rest = name.substr(kStagingPrefix.size());
        const std::size_t dash = rest.find('-');
        // One to nine digits must stand before the dash, which keeps std::stol and the cast to
        // pid_t in range. In 4321-77 both the dash and the first non-digit are at 4, while 43x1-77
        // is passed over because its first non-digit is at 2.
        if (dash == 0 || dash == std::string::npos || dash > 9 ||
            rest.find_first_not_of("0123456789") != dash) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
        // A live process of that number may be importing; only a number nobody holds is safe.
        if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) {
            stale.push_back(it->path());
        }
    }
    for (const fs::path& folder : stale) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
}

u64 Import(Source source, const SaveSet& set) {
    std::lock_guard lock(ImportMutex);
    RemoveStaleStaging(UserFolder());
    Transaction t;
    t.saves = UserPath(UserPathKind::saves);
    // The name holds the process number and the steady clock in milliseconds: process 4321 at
    // 5,000,000,000 ns gets 4321-5000 after the prefix, the form that RemoveStaleStaging parses.
    t.staging = UserFolder() / fmt::format("{}{}-{}", kStagingPrefix, ::getpid(), Host::SteadyNanos() / 1'000'000);
    if (!Host::FileOps::MakeFolder(t.staging)) {
        if (errno == EEXIST) {
            throw std::runtime_error("Could not prepare the save import folder.");
        }
        ThrowFs("create_directory", t.staging, errno);
    }
    u64 installed = 0;
    try {
        installed = RunImport(source, set, t);
    } catch (...) {
        t.RollBack();
        throw;
    }
    std::error_code ignored;
    // The saves are already in place, so a failure to delete the staging folder is ignored and
    // does not turn the import into an error.
    fs::remove_all(t.staging, ignored);
    return installed;
}

} // namespace Zeph::SaveImport
