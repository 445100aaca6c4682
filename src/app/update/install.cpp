/*
 * Puts the files of an unpacked release into the install folder so that a failure at any step can
 * be undone. Install checks every name before it touches the disk, writes all files into a private
 * staging folder, and only then swaps them in one by one through Replace, the program last. The
 * vector of InstallStep records is the shared state: Replace sets its flags as it goes, and
 * RollBack reads them backwards to decide what each file needs. The restart callback runs inside
 * the same try block, so a program that does not start is undone like a failed write.
 */
#include "app/update/install.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <regex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "app/update/download.h"
#include "host/error.h"
#include "host/file_ops.h"

namespace Zeph::Update {

namespace fs = std::filesystem;

namespace {

// The result points into the constant table, so it stays valid for the whole run. Null means that
// the name may not be installed.
const AcceptedName* Accepted(const std::string& name) {
    // One compiled pattern per row (empty for exact rows), made once.
    static const std::vector<std::regex> patterns = [] {
        std::vector<std::regex> out;
        for (const AcceptedName& row : kAcceptedNames) {
            out.emplace_back(row.pattern ? std::string(row.name) : std::string(), std::regex::ECMAScript);
        }
        return out;
    }();
    // patterns[i] belongs to row i, so both lists must keep the same length and order; this is why
    // exact rows get an empty regex too. regex_match needs the whole name to fit.
    for (std::size_t i = 0; i < std::size(kAcceptedNames); ++i) {
        const AcceptedName& row = kAcceptedNames[i];
        if (row.pattern ? std::regex_match(name, patterns[i]) : row.name == name) {
            return &row;
        }
    }
    return nullptr;
}

// Changes ASCII letters only and ignores the locale. Install uses the result just for comparing,
// while the files keep the names they came with.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Reads errno, so call it directly after the failed operation, before another call can change it.
[[noreturn]] void ThrowFailure(const std::string& operation) {
    ThrowRuntimeError(Host::FailureText(operation, errno));
}

// A missing path is a plain false. Other errors, such as a folder that may not be searched, throw,
// because taking them for "missing" would make Replace skip the backup.
bool Exists(const fs::path& path) {
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    if (ec) {
        throw fs::filesystem_error("exists", path, ec);
    }
    return exists;
}

// Removed with whatever is left in it, unless kept for a failed rollback.
struct StagingFolder {
    fs::path path;
    bool keep = false;
    ~StagingFolder() {
        if (!keep) {
            // The destructor may run while an exception is on its way, so a failed removal is
            // swallowed instead of thrown.
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    }
};

// One file's way from staging to its target. Neither backed_up nor installed: the target is
// untouched. Only backed_up: the backup was made, but the new file did not follow. Only installed:
// there was no old file. Both: the old file was replaced.
struct InstallStep {
    fs::path staged;
    fs::path target;
    fs::path backup;
    bool executable = false;
    bool backed_up = false;
    bool moved = false; // the backup is the target itself, moved aside: its only copy
    bool installed = false;
};

// Each folder of `name` below the install folder, made when missing, must be a real folder.
void MakeFolders(const fs::path& install_folder, const std::string& name) {
    fs::path folder = install_folder;
    const fs::path relative(name);
    // Stops before the last component, which is the file itself: "licenses/a.txt" makes
    // "licenses", and "zeph" makes nothing.
    for (auto it = relative.begin(); it != relative.end() && std::next(it) != relative.end(); ++it) {
        folder /= *it;
        if (!Host::FileOps::MakeFolder(folder) && errno != EEXIST) {
            ThrowRuntimeError("The update destination is not a plain folder: " + folder.string());
        }
        struct stat st {};
        // EEXIST above also covers a file or a link of that name. lstat does not follow links, so
        // a link to a folder is refused as well and nothing is installed through it.
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            ThrowRuntimeError("The update destination is not a plain folder: " + folder.string());
        }
    }
}

void Stage(const ArchiveFile& file, const InstallStep& step) {
    const int fd = Host::FileOps::CreateNew(step.staged, step.executable ? 0755 : 0644);
    if (fd < 0) {
        ThrowFailure("Create " + step.staged.string());
    }
    // The contents are synced before any rename, so that a target does not get its new name while
    // its data is still unwritten.
    if (!Host::FileOps::WriteAll(fd, file.data.data(), file.data.size()) || !Host::FileOps::Sync(fd)) {
        // close may change errno, so the cause of the failure is kept across it.
        const int error = errno;
        ::close(fd);
        errno = error;
        ThrowFailure("Write " + step.staged.string());
    }
    ::close(fd);
}

// The file system makes no second name of a file (FAT, exFAT, some network shares).
bool LinkRefused(int error) {
    return error == EPERM || error == EXDEV || error == EOPNOTSUPP || error == EMLINK || error == ENOSYS;
}

// The backup is a second name of the target, so the target's path never goes missing; the
// staged file then replaces the target in one rename. Without second names the target moves to
// the backup instead, and its path is empty until the staged file follows.
void Replace(InstallStep& step, const fs::path& install_folder) {
    if (Exists(step.target)) {
        // The program's backup lies outside the staging folder and so outlives it. The one from
        // the previous install goes first, because a link cannot be made under a name that is
        // taken.
        if (step.target.filename() == kExecutableName) {
            step.backup = install_folder / kExecutableBackupName;
            Host::FileOps::Remove(step.backup);
        }
        if (Host::FileOps::Link(step.target, step.backup)) {
            step.backed_up = true;
        } else if (LinkRefused(errno)) {
            if (!Host::FileOps::Rename(step.target, step.backup, false)) {
                ThrowFailure("Move " + step.target.string());
            }
            step.backed_up = true;
            step.moved = true;
        } else {
            ThrowFailure("Back up " + step.target.string());
        }
    }
    // The last argument is true only when the target's path is still occupied, that is after a
    // link. After a move, or when there was no old file, the path is empty.
    if (!Host::FileOps::Rename(step.staged, step.target, step.backed_up && !step.moved)) {
        ThrowFailure("Install " + step.target.string());
    }
    step.installed = true;
}

// Puts every replaced file back, the last first; returns the lines of what could not be.
std::string RollBack(std::vector<InstallStep>& steps) {
    std::string noted;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        const InstallStep& step = *it;
        // A step with both flags gets its backup renamed over the new file, which also takes
        // zeph.update.old back to zeph.
        if (step.backed_up && step.installed) {
            if (!Host::FileOps::Rename(step.backup, step.target, true)) {
                noted += "\n" + Host::FailureText("Restore " + step.target.string(), errno);
            }
        } else if (step.installed) {
            if (!Host::FileOps::Remove(step.target)) {
                noted += "\n" + Host::FailureText("Restore " + step.target.string(), errno);
            }
        } else if (step.moved) {
            // Moved aside and never replaced: it goes back to its place.
            if (!Host::FileOps::Rename(step.backup, step.target, false)) {
                noted += "\n" + Host::FailureText("Restore " + step.target.string(), errno);
            }
        } else if (step.backed_up) {
            // The target was never replaced: only the second name goes.
            Host::FileOps::Remove(step.backup);
        }
    }
    // Empty when everything was restored; Install decides by this whether the staging folder may
    // go.
    return noted;
}

} // namespace

void Install(const std::vector<ArchiveFile>& files, const fs::path& install_folder,
             const std::function<void()>& restart) {
    std::vector<std::string> seen;
    bool has_executable = false;
    for (const ArchiveFile& file : files) {
        if (!Accepted(file.name)) {
            ThrowRuntimeError("Unexpected file in the release: " + file.name);
        }
        // Names that differ only in case count as duplicates, since they would be one file on a
        // file system that ignores case.
        std::string lower = Lower(file.name);
        if (file.data.empty() || std::find(seen.begin(), seen.end(), lower) != seen.end()) {
            ThrowRuntimeError("Invalid release contents.");
        }
        seen.push_back(std::move(lower));
        has_executable = has_executable || file.name == kExecutableName;
    }
    if (!has_executable) {
        ThrowRuntimeError("The release has no zeph.");
    }

    const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    // Staging inside the install folder normally keeps both on one file system, which links and
    // renames need. Process id and clock keep the name apart from that of another run.
    StagingFolder staging{install_folder / fmt::format(".zeph-update-{}-{}", static_cast<u32>(::getpid()), ticks)};
    if (!Host::FileOps::MakeFolder(staging.path)) {
        const int error = errno;
        staging.keep = true; // not ours: it was never made
        ThrowRuntimeError(Host::FailureText("Create " + staging.path.string(), error));
    }

    std::vector<InstallStep> steps;
    try {
        for (const ArchiveFile& file : files) {
            const AcceptedName& accepted = *Accepted(file.name);
            InstallStep step;
            step.target = install_folder / file.name;
            // A skipped file gets no step, so RollBack cannot touch it either.
            if (accepted.only_when_missing && Exists(step.target)) {
                continue;
            }
            MakeFolders(install_folder, file.name);
            // Staging is flat: "licenses/a.txt" becomes "a.txt" with the backup "a.txt.old". This
            // relies on no two accepted names sharing a last component; a new row in the table
            // must keep that true.
            const std::string last = fs::path(file.name).filename().string();
            step.staged = staging.path / last;
            step.backup = staging.path / (last + ".old");
            step.executable = accepted.executable;
            Stage(file, step);
            steps.push_back(std::move(step));
        }
        // The program goes last, so a new zeph is in place only after the files that belong to it.
        // The order zeph, a.txt, zeph_debug.sh becomes a.txt, zeph_debug.sh, zeph.
        std::stable_partition(steps.begin(), steps.end(),
                              [](const InstallStep& s) { return s.target.filename() != kExecutableName; });
        for (InstallStep& step : steps) {
            Replace(step, install_folder);
        }
        Host::FileOps::SyncFolder(install_folder);
        restart();
    } catch (...) {
        const std::string noted = RollBack(steps);
        if (noted.empty()) {
            throw;
        }
        // The folder may now hold the only copy of an old file, so it must outlive this function.
        staging.keep = true;
        ThrowRuntimeError("Could not restore every file. Backups: " + staging.path.string() + noted);
    }
}

// The folder is made absolute so that it does not depend on the new process's working directory:
// "/g" is passed as "/g/.". Level 0 adds no debug argument, and level 5 gives "--debug=2" just as
// level 2 does.
std::vector<std::string> RestartArguments(const fs::path& program, const fs::path& game_folder, u32 debug_level) {
    std::vector<std::string> args{program.string(), "--game-dir", (fs::absolute(game_folder) / ".").string()};
    if (debug_level == 1) {
        args.emplace_back("--debug");
    } else if (debug_level >= 2) {
        args.emplace_back("--debug=2");
    }
    return args;
}

} // namespace Zeph::Update
