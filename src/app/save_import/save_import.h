#pragma once
// Bringing this game's saves over from the two other runners: where each keeps them (discovery),
// which slots may be imported (scan) and their installation into the runtime's save folder through
// a staging folder, as one transaction (import).
//
// The other runners' folders are outside input: any name, link, special file or damaged metadata
// may be there. Everything is inspected without following links where a link could lead the
// import elsewhere, special files are never opened in a way that blocks, and nothing outside the
// runtime's saves and staging folders is written.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbis/common/types.h"

namespace Libraries::SaveData {
struct OrbisSaveDataParam;
}

namespace Zeph::SaveImport {

namespace fs = std::filesystem;

// The player's answer at the source prompt.
enum class Source : int { brinePS4 = 0, KelvarPort = 1 };
std::string_view SourceName(Source source);

struct SaveSlot {
    fs::path name; // one element: the slot folder, and its name among the runtime's saves
    s64 stamp = 0; // SAVEDATA's last write time in file-time ticks
};

struct SaveSet {
    fs::path folder;               // canonical title folder that was scanned
    std::vector<SaveSlot> slots;   // every slot that passed CheckSlot, newest first
    u64 alreadyPresent = 0;        // how many of them CheckDestination refused
    bool replacesAutosave = false; // an imported AUTOSAVE will push the runtime's present one aside
};

enum class SlotMetadata {
    SceSys,   // the slot's own sce_sys/param.sfo
    ParamBin, // KelvarPort: a sibling "<slot>.sce_sys" folder with param.bin
    Missing,  // KelvarPort: no metadata; the import writes default metadata
};

// ---- Discovery ----

// INSTALL_DIR_SAVEDATA of the game's param.sfo when present (even empty), else the game serial.
std::string InstalledSaveId();
// The existing title folders of `source` for `saveId`, in priority order, each once. An empty
// `chosenFolder` searches the source's usual places.
std::vector<fs::path> FindSaveFolders(Source source, const fs::path& gameFolder, const fs::path& chosenFolder,
                                      const fs::path& saveId);
// Appends the canonical path of `folder` when it is an existing folder not listed yet.
void AddFolderCandidate(std::vector<fs::path>& list, const fs::path& folder);
// The user folder a runner's settings file names; empty when it names none or cannot be read.
fs::path ReadLauncherUserFolder(const fs::path& file, Source source);
// Adds <entry>/savedata/<saveId> for every entry of `folder` named by digits only.
void AddNumberedUserFolders(std::vector<fs::path>& list, const fs::path& folder, const fs::path& saveId);
// The variable's value; empty when it is not set.
fs::path GetEnvPath(const char* name);
// folder/name exists and is not a folder, links followed.
bool IsRegularFileIn(const fs::path& folder, const fs::path& name);

// ---- Scan ----

// The first candidate folder with a slot to import, else the first whose slots are all present;
// nothing when no folder has a compatible slot. Never changes a file; every refusal is logged.
std::optional<SaveSet> Scan(Source source, const fs::path& gameFolder, const fs::path& chosenFolder);
// The slot's stamp, or nothing (with its reason logged).
std::optional<s64> CheckSlot(Source source, const fs::path& slot);
// Why the slot cannot go to `destination`; nothing when it can. Logs nothing.
std::optional<std::string> CheckDestination(const fs::path& sourceSlot, const fs::path& destination);
SlotMetadata DetectSlotMetadata(Source source, const fs::path& slot);
// The slot's path with ".sce_sys" appended: a sibling of the slot folder.
fs::path MetadataFolder(const fs::path& slot);
// What lstat says: a folder or a regular file, and no link.
bool IsPlainDirectory(const fs::path& path);
bool IsPlainFile(const fs::path& path);
// A save holds at most the platform's largest save quota, 32,768 blocks of 32 KiB.
inline constexpr u64 kSaveQuotaBytes = 1'073'741'824;
// The bytes the import copies of a slot: the sizes of its plain files (not of the other runner's
// backups, nor of an "sce_sys" that gets metadata of ours) and of the icon taken from beside it.
// Counting stops once the total passes `stop_above`; nothing when the slot cannot be walked.
std::optional<u64> SlotBytes(const fs::path& slot, SlotMetadata kind, u64 stop_above);
// Why a save's param.sfo is refused; nothing when it is sound.
std::optional<std::string> CheckParamSfo(const fs::path& paramSfo);
// One 1,328-byte record whose three texts are each NUL-terminated.
bool ReadParamBin(const fs::path& paramBin, Libraries::SaveData::OrbisSaveDataParam& out);
// "Save import: <path>: <reason>", written at every debug level.
void LogReason(const fs::path& path, std::string_view reason);

// ---- Import ----

// Installs the slots of `set` not present yet; the count installed. Throws with the sentence the
// player reads; after a failure the save folder holds what it held before.
u64 Import(Source source, const SaveSet& set);
// settings/saves.flag in the user folder: the player has dealt with the offer.
fs::path GetChoiceMarkerPath();
// Creates the marker; an existing one is success. Throws "Record save import choice failed ...".
void RecordChoice();
// Copies a regular file (never through a link, never into an existing file) with its write time,
// and throws when the source changed while it was read. The file's size is taken off `budget`;
// a file larger than what is left has changed since the slot was measured.
void CopyFileChecked(const fs::path& from, const fs::path& to, u64& budget);
// The game's save list shows the slot and its param.sfo is sound.
bool CheckInstalledSlot(const fs::path& slot);
// A move that never replaces, synced to the disk with both folders; false with errno. Where the
// file system cannot refuse to replace, the target is checked first: the import's lock keeps a
// second import away from the names meanwhile.
bool MoveNoReplace(const fs::path& from, const fs::path& to);
// The staging folder's name prefix: ".save-import-<pid>-<ms>".
inline constexpr std::string_view kStagingPrefix = ".save-import-";
// Removes the staging folders in `user_folder` left by processes that no longer run (they hold
// only copies).
void RemoveStaleStaging(const fs::path& user_folder);

} // namespace Zeph::SaveImport
