/*
 * Decides which slot folders of another runner can be imported, reading them but changing nothing.
 * Scan gathers the title folders for the installed save ID and two regional IDs, passes their
 * entries through CheckSlot and CheckDestination, and returns the first folder that still has
 * something to bring over. CheckSlot runs from name tests through lstat checks and metadata to the
 * size of the whole tree, so later steps rely on the earlier ones. The file primitives at the
 * centre open without following a link and test the opened descriptor. Reasons travel as text, and
 * are logged by CheckSlot and Scan.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/save_import/save_import.h"
#include "app/save_import/source_files.h"
#include "app/shell/shell.h"
#include "app/user_paths/user_paths.h"
#include "host/error.h"
#include "host/file_time.h"
#include "orbis/common/log.h"
#include "orbis/core/file_format/psf.h"
#include "orbis/internals/save_data/save_data.h"
#include "orbis/internals/save_data/save_instance.h"

namespace Zeph::SaveImport {

namespace {

// ReadParamBin reads the file straight into the struct, so the two sizes must be equal;
// MetadataRefusal spells the number out in its message.
constexpr std::size_t kParamBinSize = sizeof(Libraries::SaveData::OrbisSaveDataParam);
// The file is read whole into memory, so this also bounds the allocation; exactly 1 MiB still
// passes.
constexpr u64 kParamSfoMax = 1'048'576;
constexpr std::size_t kCompareBlock = 16'384;
// Counted in bytes, not letters: sixteen two-byte letters make 32 bytes and are refused.
constexpr std::size_t kMaxSlotName = 31;
// The "no save folder found" text in Scan repeats these IDs literally and has to change with them.
constexpr const char* kRegionalIds[] = {"CUSA09001", "CUSA09002"};
// Ties the literal in save_import.h to the save library's block limits: a change on one side alone
// stops the build.
static_assert(kSaveQuotaBytes == u64{Libraries::SaveData::kMaxBlocks} * Libraries::SaveData::kBlockSize);

const char* const kNotGameplay = "preferences or system metadata; not a gameplay slot";

// Folds ASCII letters by hand, independent of the locale, so "UserData" and "USERDATA" match as
// well.
bool IsUserData(const std::string& name) {
    std::string lower = name;
    for (char& c : lower) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return lower == "userdata";
}

// Whether anything is at the path; a question the host cannot answer counts as yes.
bool PresentOrUnknown(const fs::path& path) {
    struct stat st {};
    // Only ENOENT and ENOTDIR prove that nothing is there. With EACCES, for example, the answer is
    // yes, so CheckSlot refuses a slot whose corruption mark it cannot look for.
    return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// Both SAVEDATA files hold the same bytes.
bool SameContent(const fs::path& a, const fs::path& b) {
    SourceFile left(a);
    SourceFile right(b);
    if (!left || !right) {
        // A file that cannot be opened counts as different, so CheckDestination does not report it
        // as already present.
        return false;
    }
    std::vector<char> x(kCompareBlock);
    std::vector<char> y(kCompareBlock);
    for (;;) {
        const long n = ReadSome(left.fd, x.data(), x.size());
        const long m = ReadSome(right.fd, y.data(), y.size());
        // The order matters: a count of -1 cast to an unsigned length would be huge, and memcmp
        // may look at n bytes only once both blocks are known to hold that many.
        if (n < 0 || m < 0 || n != m || std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) != 0) {
            return false;
        }
        // Both counts are equal here, so zero means that the two files ended together without a
        // difference.
        if (n == 0) {
            return true;
        }
    }
}

// The detected kind picks the check: param.bin is read and tested, missing metadata is accepted
// because the import writes defaults, and a slot with its own sce_sys goes on below the switch.
std::optional<std::string> MetadataRefusal(Source source, const fs::path& slot) {
    switch (DetectSlotMetadata(source, slot)) {
    case SlotMetadata::ParamBin: {
        const fs::path folder = MetadataFolder(slot);
        // lstat spares only the last element of a path from being followed, so param.bin could
        // also be found through a linked folder. The folder therefore gets its own test.
        if (!IsPlainDirectory(folder)) {
            return "KelvarPort .sce_sys metadata directory is unreadable or a link";
        }
        Libraries::SaveData::OrbisSaveDataParam param{};
        if (!ReadParamBin(folder / "param.bin", param)) {
            return "invalid KelvarPort param.bin (expected 1328 bytes and terminated text fields)";
        }
        return std::nullopt;
    }
    case SlotMetadata::Missing:
        return std::nullopt;
    case SlotMetadata::SceSys:
        break;
    }
    // A slot laid out for the other source would fail the next check anyway; this test comes first
    // so that the reason tells the player which source to select.
    if (source == Source::brinePS4 && IsPlainFile(MetadataFolder(slot) / "param.bin") &&
        !Present(slot / "sce_sys" / "param.sfo")) {
        return "KelvarPort metadata found; select KelvarPort as the source";
    }
    if (!IsPlainDirectory(slot / "sce_sys")) {
        return "sce_sys is missing, unreadable or not a regular directory";
    }
    return CheckParamSfo(slot / "sce_sys" / "param.sfo");
}

// The length test must come first: the subtraction is unsigned and would wrap for a text shorter
// than the tail.
bool EndsWith(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

SourceFile::SourceFile(const fs::path& path) {
    // O_NOFOLLOW makes a link as the last element fail with ELOOP, O_NONBLOCK lets the open of a
    // FIFO without a writer return at once, and O_CLOEXEC keeps the descriptor out of programs
    // started meanwhile.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // The type is asked of the descriptor, not the path, so the answer holds for the very file
    // that will be read even if the name is swapped afterwards.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Saved before close, which may set errno itself. A folder, FIFO or device gives EINVAL.
        const int error = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        fd = -1;
        errno = error;
    }
}

SourceFile::~SourceFile() {
    if (fd >= 0) {
        ::close(fd);
    }
}

// Every lstat failure counts as absent, a denied folder included; PresentOrUnknown answers the
// other way round.
bool Present(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

long ReadSome(int fd, void* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        // EINTR means that a signal came before any byte was read, so the same call can be
        // repeated without losing data.
        if (n >= 0 || errno != EINTR) {
            return static_cast<long>(n);
        }
    }
}

bool ReadExactly(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const long n = ReadSome(fd, p, size);
        // Zero is the end of the file, here before `size` bytes arrived. A partial read is no
        // failure: 1,000 of 1,328 bytes lead to another read for the remaining 328.
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void LogReason(const fs::path& path, std::string_view reason) {
    // Names from other folders may hold line breaks; they must not start lines of their own.
    Common::Log::WriteLine(fmt::format("Save import: {}: {}", Common::Log::Escaped(path.native()), reason));
}

fs::path MetadataFolder(const fs::path& slot) {
    fs::path folder = slot;
    // += adds to the last element without a separator: "saves/SLOT" becomes "saves/SLOT.sce_sys",
    // where / would name a folder inside the slot.
    folder += ".sce_sys";
    return folder;
}

bool IsPlainDirectory(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsPlainFile(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A sibling param.bin wins over the slot's own param.sfo. Present also counts a link or a folder
// of that name, so a bad param.bin is refused later by MetadataRefusal instead of being taken for
// missing metadata and replaced by defaults.
SlotMetadata DetectSlotMetadata(Source source, const fs::path& slot) {
    if (source == Source::brinePS4) {
        return SlotMetadata::SceSys;
    }
    if (Present(MetadataFolder(slot) / "param.bin")) {
        return SlotMetadata::ParamBin;
    }
    if (!Present(slot / "sce_sys" / "param.sfo")) {
        return SlotMetadata::Missing;
    }
    return SlotMetadata::SceSys;
}

std::optional<std::string> CheckParamSfo(const fs::path& paramSfo) {
    if (!IsPlainFile(paramSfo)) {
        return "sce_sys/param.sfo is missing, unreadable or not a regular file";
    }
    struct stat st {};
    if (::stat(paramSfo.c_str(), &st) != 0) {
        return "could not read the size of sce_sys/param.sfo";
    }
    if (static_cast<u64>(st.st_size) > kParamSfoMax) {
        return "sce_sys/param.sfo exceeds 1 MiB";
    }
    SourceFile file(paramSfo);
    std::vector<u8> image;
    PSF psf;
    // The size is taken again from the opened file: it may have changed since the check.
    bool parsed = file && static_cast<u64>(file.st.st_size) <= kParamSfoMax;
    // The buffer is sized only after the limit was tested on the opened file. A file that could
    // not be opened or has grown past the limit ends in the "could not be parsed" reason.
    if (parsed) {
        image.resize(static_cast<std::size_t>(file.st.st_size));
        parsed = ReadExactly(file.fd, image.data(), image.size()) && psf.OpenFromBuffer(image);
    }
    if (!parsed) {
        return "sce_sys/param.sfo could not be parsed";
    }
    // A param.sfo for which GetBinary returns nothing is accepted; a value that is there must be 8
    // bytes long, so one of 4 bytes is refused.
    if (const auto blocks = psf.GetBinary("SAVEDATA_BLOCKS"); blocks && blocks->size() != 8) {
        return "invalid SAVEDATA_BLOCKS size in param.sfo";
    }
    return std::nullopt;
}

bool ReadParamBin(const fs::path& paramBin, Libraries::SaveData::OrbisSaveDataParam& out) {
    if (!IsPlainFile(paramBin)) {
        return false;
    }
    SourceFile file(paramBin);
    if (!file || static_cast<u64>(file.st.st_size) != kParamBinSize) {
        return false;
    }
    Libraries::SaveData::OrbisSaveDataParam record{};
    if (!ReadExactly(file.fd, &record, sizeof(record))) {
        return false;
    }
    // The search stays inside the field. Without a NUL there, a later read of the text as a C
    // string would run on into whatever follows it.
    const auto terminated = [](const char* text, std::size_t size) { return std::memchr(text, 0, size) != nullptr; };
    if (!terminated(record.title, sizeof(record.title)) || !terminated(record.subTitle, sizeof(record.subTitle)) ||
        !terminated(record.detail, sizeof(record.detail))) {
        return false;
    }
    // Assigned only after every check, so a failed call leaves the caller's record as it was.
    out = record;
    return true;
}

bool SkippedEntry(const fs::path& rel, SlotMetadata kind) {
    // Looking at the first element covers everything below a backup folder too. `rel` must not be
    // empty, since that element is read without a test.
    const fs::path first = *rel.begin();
    if (first == "sce_backup" || first == "sce_backup_tmp" || first == "sce_backup_old") {
        return true;
    }
    // Matches the folder itself but not "sce_sys/icon0.png", so a caller has to stop at a skipped
    // folder and not descend. A nested "data/sce_sys" is copied like other content.
    return kind != SlotMetadata::SceSys && rel == "sce_sys";
}

std::optional<u64> SlotBytes(const fs::path& slot, SlotMetadata kind, u64 stop_above) {
    u64 total = 0;
    struct stat st {};
    const fs::path icon = MetadataFolder(slot) / "icon0.png";
    // The icon beside the slot counts only when the slot's own sce_sys is not used, in step with
    // what SkippedEntry leaves out.
    if (kind != SlotMetadata::SceSys && IsPlainDirectory(MetadataFolder(slot)) && ::lstat(icon.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
        total += static_cast<u64>(st.st_size);
    }
    // Sizes as the host reports them: a sparse file costs its whole size once copied.
    std::error_code ec;
    fs::recursive_directory_iterator it(slot, fs::directory_options::none, ec);
    // Leaving early makes the result a partial sum, good only for telling that it is above the
    // limit. A failed increment sets ec and ends the loop, so ec is looked at again afterwards.
    for (; !ec && it != fs::recursive_directory_iterator() && total <= stop_above; it.increment(ec)) {
        if (SkippedEntry(it->path().lexically_relative(slot), kind)) {
            // Takes effect at the next increment, which `continue` still runs; without it the walk
            // would enter the skipped folder and count its files.
            it.disable_recursion_pending();
            continue;
        }
        // Links, folders and special files add nothing, as lstat describes the entry itself.
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            total += static_cast<u64>(st.st_size);
        }
    }
    if (ec) {
        return std::nullopt;
    }
    return total;
}

std::optional<s64> CheckSlot(Source source, const fs::path& slot) {
    u64 bytes = 0;
    return CheckSlot(source, slot, bytes);
}

// `bytes` has a meaning only when a stamp is returned, since the last check can still refuse after
// it was set.
std::optional<s64> CheckSlot(Source source, const fs::path& slot, u64& bytes) {
    const auto refuse = [&](std::string_view reason) -> std::optional<s64> {
        LogReason(slot, reason);
        return std::nullopt;
    };
    const std::string name = slot.filename().native();
    // The "sce_" prefix is matched in this exact case, userdata in any.
    if (IsUserData(name) || name.starts_with("sce_")) {
        return refuse(kNotGameplay);
    }
    if (name.empty() || name.size() > kMaxSlotName) {
        return refuse("invalid slot name length (maximum 31 UTF-8 bytes)");
    }
    // The name becomes a save directory the game reads as text.
    if (!IsValidUtf8(name)) {
        return refuse("slot name is not valid UTF-8");
    }
    if (!IsPlainDirectory(slot)) {
        return refuse("slot is unreadable or not a regular directory");
    }
    const fs::path savedata = slot / "SAVEDATA";
    if (!IsPlainFile(savedata)) {
        return refuse("SAVEDATA is missing, unreadable or not a regular file");
    }
    struct stat st {};
    if (::stat(savedata.c_str(), &st) != 0) {
        return refuse("could not read the size of SAVEDATA");
    }
    if (st.st_size == 0) {
        return refuse("SAVEDATA is empty");
    }
    // The mark counts by its presence alone, whatever its type or content.
    if (PresentOrUnknown(slot / "sce_sys" / "corrupted")) {
        return refuse("slot is marked as corrupted");
    }
    if (const auto reason = MetadataRefusal(source, slot)) {
        return refuse(*reason);
    }
    const std::optional<u64> measured = SlotBytes(slot, DetectSlotMetadata(source, slot), kSaveQuotaBytes);
    if (!measured) {
        return refuse("could not list the slot's files");
    }
    // Exactly 1,073,741,824 bytes are still accepted.
    if (*measured > kSaveQuotaBytes) {
        return refuse("the slot's files exceed the save quota of 1 GiB");
    }
    bytes = *measured;
    timespec written{};
    int error = 0;
    if (!Host::LastWriteTime(savedata, true, written, error)) {
        return refuse("could not read the modification time of SAVEDATA");
    }
    return Host::FileTimeTicks(written);
}

std::optional<std::string> CheckDestination(const fs::path& sourceSlot, const fs::path& destination) {
    struct stat st {};
    // lstat sees a dangling link as an entry, so such a name counts as taken.
    if (::lstat(destination.c_str(), &st) != 0) {
        return std::nullopt;
    }
    if (sourceSlot.filename() != "AUTOSAVE") {
        return "a destination slot with this name already exists";
    }
    if (!S_ISDIR(st.st_mode)) {
        return "destination AUTOSAVE is not a regular directory";
    }
    // Only SAVEDATA is compared, not the metadata or the icon. This keeps a repeated import from
    // replacing an AUTOSAVE with its own data.
    if (IsPlainFile(destination / "SAVEDATA") && SameContent(sourceSlot / "SAVEDATA", destination / "SAVEDATA")) {
        return "the same AUTOSAVE gameplay data is already present";
    }
    return std::nullopt;
}

std::optional<SaveSet> Scan(Source source, const fs::path& gameFolder, const fs::path& chosenFolder) {
    const fs::path saves = UserPath(UserPathKind::saves);
    const std::string saveId = InstalledSaveId();
    std::vector<fs::path> candidates = FindSaveFolders(source, gameFolder, chosenFolder, saveId);
    for (const char* regional : kRegionalIds) {
        // The installed ID was searched first, which gives its folders priority, and need not be
        // searched again.
        if (saveId != regional) {
            for (const fs::path& folder : FindSaveFolders(source, gameFolder, chosenFolder, regional)) {
                AddFolderCandidate(candidates, folder);
            }
        }
    }
    if (candidates.empty()) {
        const std::string text =
            fmt::format("no {} save folder found (installed save ID: {}; regional folders checked: CUSA09001, CUSA09002)",
                        SourceName(source), saveId);
        if (!chosenFolder.empty()) {
            LogReason(chosenFolder, text);
        } else {
            Common::Log::WriteLine("Save import: " + text);
        }
        return std::nullopt;
    }
    std::optional<SaveSet> fallback;
    for (const fs::path& folder : candidates) {
        SaveSet set{folder, {}, 0, false};
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        std::vector<fs::path> entries;
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            entries.push_back(it->path());
        }
        // An unreadable folder is passed over, and the later candidates still get their turn.
        if (ec) {
            LogReason(folder, "could not list the save folder: " + ec.message());
            continue;
        }
        // Directory order is unspecified. Sorting by path makes log and result repeatable, and the
        // stable sort below keeps this order among slots with equal stamps.
        std::sort(entries.begin(), entries.end());
        for (const fs::path& entry : entries) {
            const std::string name = entry.filename().native();
            // A slot's KelvarPort metadata folder, not a slot.
            if (source == Source::KelvarPort && EndsWith(name, ".sce_sys") && Present(entry / "param.bin") &&
                !Present(entry / "SAVEDATA")) {
                continue;
            }
            const std::optional<s64> stamp = CheckSlot(source, entry);
            if (!stamp) {
                continue;
            }
            // Slots already present are listed too; alreadyPresent only counts them.
            set.slots.push_back({entry.filename(), *stamp});
            const fs::path destination = saves / entry.filename();
            if (const auto reason = CheckDestination(entry, destination)) {
                ++set.alreadyPresent;
                LogReason(entry, *reason);
            } else if (name == "AUTOSAVE" && Present(destination)) {
                // CheckDestination raised no objection although something is there, so it is an
                // AUTOSAVE whose data was not found to be the same.
                set.replacesAutosave = true;
            }
        }
        if (set.slots.empty()) {
            LogReason(folder, "no compatible gameplay slots");
            continue;
        }
        std::stable_sort(set.slots.begin(), set.slots.end(),
                         [](const SaveSlot& a, const SaveSlot& b) { return a.stamp > b.stamp; });
        // With three slots and two present, one is left to import and this folder wins at once.
        // With three of three it can only become the fallback, and the search goes on.
        if (set.alreadyPresent < set.slots.size()) {
            return set;
        }
        if (!fallback) {
            fallback = std::move(set);
        }
    }
    return fallback;
}

} // namespace Zeph::SaveImport
