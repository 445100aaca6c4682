/*
 * Finds the folders that may hold another launcher's saves for one save id, in order of
 * preference. FindSaveFolders first gathers root folders, from the folder the user picked or
 * otherwise from environment variables and likely places, then looks under each root for the
 * layouts of the chosen source. Both stages add paths through AddFolderCandidate, which keeps
 * existing folders and drops repeats, so the order of the calls is the order of preference.
 * Missing variables, files and settings turn into empty paths that later steps pass over.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/save_import/save_import.h"
#include "app/save_import/source_files.h"
#include "app/shell/shell.h"
#include "host/file_open.h"
#include "orbis/core/file_format/psf.h"
#include "orbis/core/loader/elf_info.h"

namespace Zeph::SaveImport {

namespace {

constexpr u64 kSettingsFileMax = 1'048'576;

// Folds ASCII letters only, so 'C' matches 'c' while other bytes must be equal. Both ends are
// given to std::equal, so strings of different length compare unequal.
bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

bool AllDigits(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The settings file's bytes: regular files only (links followed), at most 1 MiB.
bool ReadSettingsFile(const fs::path& file, std::string& out) {
    int error = 0;
    const int fd = Host::OpenForReading(file, error);
    if (fd < 0) {
        return false;
    }
    // Type and size are read from the open descriptor, so they describe the file that is read even
    // if the path is replaced meanwhile. Checking the size before the resize bounds the memory
    // taken.
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<u64>(st.st_size) <= kSettingsFileMax;
    if (ok) {
        out.resize(static_cast<std::size_t>(st.st_size));
        ok = ReadExactly(fd, out.data(), out.size());
    }
    ::close(fd);
    return ok;
}

// A member of another type than asked gives no folder, as a missing one does.
std::string StringMember(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) {
        return {};
    }
    return it->get<std::string>();
}

} // namespace

std::string_view SourceName(Source source) {
    return source == Source::brinePS4 ? "brinePS4" : "KelvarPort";
}

std::string InstalledSaveId() {
    if (const auto id = GameParamSfo().GetString("INSTALL_DIR_SAVEDATA")) {
        return std::string(*id);
    }
    // Filled by start-up before any scan runs; read as a field so that an unfilled record (tests)
    // gives an empty id rather than an assertion.
    return ElfInfo::Instance().game_serial;
}

fs::path GetEnvPath(const char* name) {
    const char* value = std::getenv(name);
    return value ? fs::path(value) : fs::path();
}

bool IsRegularFileIn(const fs::path& folder, const fs::path& name) {
    struct stat st {};
    return ::stat((folder / name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// An empty path, a missing folder or a non-directory is dropped silently. A repeat is dropped too,
// so a folder keeps the place of its first mention. With /a/link pointing to /a/real, adding both
// leaves a single /a/real.
void AddFolderCandidate(std::vector<fs::path>& list, const fs::path& folder) {
    if (folder.empty()) {
        return;
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return;
    }
    // Links resolved; compared exactly, since ignoring case would merge two real folders here.
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) {
        return;
    }
    fs::path canonical(resolved);
    std::free(resolved);
    if (std::find(list.begin(), list.end(), canonical) == list.end()) {
        list.push_back(std::move(canonical));
    }
}

fs::path ReadLauncherUserFolder(const fs::path& file, Source source) {
    std::string bytes;
    if (!ReadSettingsFile(file, bytes)) {
        return {};
    }
    // With exceptions turned off, malformed or empty text yields a discarded value, which is not
    // an object and so ends in the empty path below.
    const nlohmann::json root = nlohmann::json::parse(bytes, nullptr, false);
    if (!root.is_object()) {
        return {};
    }
    std::string value;
    if (source == Source::brinePS4) {
        const auto general = root.find("General");
        if (general == root.end() || !general->is_object()) {
            return {};
        }
        value = StringMember(*general, "home_dir");
    } else {
        value = StringMember(root, "user_dir");
    }
    if (value.empty()) {
        return {};
    }
    // An absolute value replaces the settings file's folder, a relative one is joined to it: for
    // /emu/config.json, "home" gives /emu/home and "/mnt/home" stays /mnt/home.
    return file.parent_path() / fs::path(value);
}

void AddNumberedUserFolders(std::vector<fs::path>& list, const fs::path& folder, const fs::path& saveId) {
    if (folder.empty()) {
        return;
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    std::vector<fs::path> found;
    // A listing error ends the loop but keeps the users found so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (AllDigits(it->path().filename().string())) {
            found.push_back(it->path() / "savedata" / saveId);
        }
    }
    // The listing's order is the file system's; sorted, the priority among users is stable.
    std::sort(found.begin(), found.end());
    // Names sort as text, so users 1, 2 and 10 are offered as 1, 10, 2.
    for (const fs::path& candidate : found) {
        AddFolderCandidate(list, candidate);
    }
}

std::vector<fs::path> FindSaveFolders(Source source, const fs::path& gameFolder, const fs::path& chosenFolder,
                                      const fs::path& saveId) {
    std::vector<fs::path> result;
    std::vector<fs::path> roots;
    std::vector<fs::path> late;
    const std::string id = saveId.string();
    if (!chosenFolder.empty()) {
        AddFolderCandidate(roots, chosenFolder);
        AddFolderCandidate(roots, chosenFolder / "user");
        fs::path picked = chosenFolder.lexically_normal();
        // A trailing slash leaves an empty last name, so it is removed before names are compared:
        // /s/ABC/ becomes /s/ABC.
        if (picked.filename().empty()) {
            picked = picked.parent_path();
        }
        // A title folder picked directly, or the one above a picked slot.
        if (EqualIgnoringCase(picked.filename().string(), id)) {
            // With id ABC, picking /s/abc adds that folder, while picking /s/abc/SLOT adds /s/abc.
            // A filled roots list shows that the picked folder exists.
            AddFolderCandidate(result, picked);
        } else if (!roots.empty() && EqualIgnoringCase(picked.parent_path().filename().string(), id)) {
            AddFolderCandidate(result, picked.parent_path());
        }
        AddFolderCandidate(result, picked / saveId);
    } else {
        const fs::path appdata = GetEnvPath("APPDATA");
        const fs::path local = GetEnvPath("LOCALAPPDATA");
        if (source == Source::brinePS4) {
            // Without this test an unset variable would give a relative path, searched under the
            // current folder.
            if (!appdata.empty()) {
                AddFolderCandidate(roots, appdata / "brinePS4");
            }
        } else {
            AddFolderCandidate(roots, GetEnvPath("KELVAR_USER_DIR"));
            for (const char* name : {"KELVAR_PORT_DIR", "KELVAR_DATA_DIR"}) {
                if (const fs::path value = GetEnvPath(name); !value.empty()) {
                    AddFolderCandidate(roots, value);
                    AddFolderCandidate(roots, value / "user");
                }
            }
        }
        const fs::path executable = ExecutableFolder();
        std::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        // Earlier bases win over later ones; an unreadable current folder becomes an empty path,
        // which the loop skips.
        const fs::path bases[] = {gameFolder, gameFolder.parent_path(), executable, executable.parent_path(),
                                  ec ? fs::path() : cwd, local};
        for (const fs::path& base : bases) {
            if (base.empty()) {
                continue;
            }
            if (source == Source::brinePS4) {
                // A base is a root itself only when a launcher's file lies in it; the named
                // subfolders need no such proof.
                if (IsRegularFileIn(base, "brinePS4.exe") || IsRegularFileIn(base, "brinePS4QtLauncher.exe")) {
                    AddFolderCandidate(roots, base);
                    AddFolderCandidate(roots, base / "user");
                }
                for (const char* sub : {"brinePS4", "brinePS4QtLauncher"}) {
                    AddFolderCandidate(roots, base / sub);
                    AddFolderCandidate(roots, base / sub / "user");
                }
            } else {
                if (IsRegularFileIn(base, "KelvarPort.exe") || IsRegularFileIn(base, "kelvarport.ini") ||
                    !ReadLauncherUserFolder(base / "settings.json", Source::KelvarPort).empty()) {
                    AddFolderCandidate(roots, base);
                    AddFolderCandidate(roots, base / "user");
                }
                AddFolderCandidate(roots, base / "KelvarPort");
                AddFolderCandidate(roots, base / "KelvarPort" / "user");
            }
        }
    }
    for (const fs::path& root : roots) {
        if (source == Source::brinePS4) {
            AddNumberedUserFolders(result, ReadLauncherUserFolder(root / "config.json", Source::brinePS4), saveId);
            AddNumberedUserFolders(result, root / "home", saveId);
            // The picked folder may itself be the one that holds the numbered users; automatic
            // roots are not tried this way.
            if (!chosenFolder.empty()) {
                AddNumberedUserFolders(result, root, saveId);
            }
            // Held back until all roots have offered their numbered users, so this layout ranks
            // last overall and not just within its own root.
            AddFolderCandidate(late, root / "savedata" / "1" / saveId);
        } else {
            if (const fs::path user = ReadLauncherUserFolder(root / "settings.json", Source::KelvarPort);
                !user.empty()) {
                AddFolderCandidate(result, user / "savedata" / "1" / saveId);
            }
            AddFolderCandidate(result, root / "savedata" / "1" / saveId);
        }
    }
    for (const fs::path& folder : late) {
        AddFolderCandidate(result, folder);
    }
    return result;
}

} // namespace Zeph::SaveImport
