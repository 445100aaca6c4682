/*
 * Prepares a save's folder on the host, mounts it for the guest and closes it again. The path
 * helpers place everything under the folder given to Configure, so that must be set first.
 * SetupAndMount loads or creates param.sfo, tries a backup when the save is damaged, and leaves a
 * marker file while a writable save is open, unless told not to; Umount writes param.sfo back and
 * removes the marker. Instances sit in the array of MountSlots, where FindByMountPoint looks them
 * up. File failures travel as filesystem_error.
 */
#include "orbis/internals/save_data/save_instance.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <unordered_map>

#include "host/file_open.h"
#include "orbis/common/assert.h"
#include "orbis/common/io_file.h"
#include "orbis/common/log.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/internals/save_data/backup.h"

namespace Libraries::SaveData {

namespace fs = std::filesystem;

namespace {

// A local static is built on first use, so it is ready even for code that runs during static
// initialisation.
SaveDataConfig& Config() {
    static SaveDataConfig config;
    return config;
}

[[noreturn]] void ThrowDamaged(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::make_error_code(std::errc::illegal_byte_sequence));
}

// Empty input still creates the file, which is how the corruption marker is made. A failed open or
// a short write throws.
void WriteFile(const fs::path& path, const std::vector<u8>& bytes) {
    Common::IoFile file(path, Common::kFileCreate, Common::kFileBinary);
    if (!file.IsOpen()) {
        throw fs::filesystem_error("open", path, std::error_code(file.Error(), std::generic_category()));
    }
    if (!bytes.empty() && file.WriteRaw<u8>(bytes.data(), bytes.size()) != bytes.size()) {
        throw fs::filesystem_error("write", path, std::error_code(file.Error(), std::generic_category()));
    }
}

} // namespace

// Tests that the file can be opened under the size limit and closes it at once; the contents are
// left for PSF to check.
bool ParamSfoReadable(const fs::path& path, const fs::path& save_dir) {
    std::uint64_t size = 0;
    int error = 0;
    std::string why;
    const int fd = Host::OpenKeptFile(path, save_dir, PSF::kMaxFileSize, size, error, why);
    if (fd < 0) {
        LOG_ERROR(Lib_SaveData, "{}", why);
        return false;
    }
    ::close(fd);
    return true;
}

// Groups the errors that mean nothing can exist at the path, as opposed to the host failing to
// answer.
bool IsNotFound(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::filename_too_long;
}

// Gives false only when the path is surely absent; other errors throw, so an unreadable save is
// not mistaken for a new one and given a fresh param.sfo.
bool Exists(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec && !IsNotFound(ec)) {
        throw fs::filesystem_error("exists", path, ec);
    }
    return !ec && fs::exists(status);
}

void Configure(const SaveDataConfig& config) {
    Config() = config;
}

const fs::path& SavesRoot() {
    return Config().saves_folder;
}

s32 SystemLanguage() {
    return Config().system_language;
}

// Going through u8string makes the path read the bytes as UTF-8 whatever the host's narrow
// encoding is.
fs::path GetSaveDir(std::string_view dir_name) {
    return SavesRoot() / fs::path(std::u8string(dir_name.begin(), dir_name.end()));
}

fs::path GetParamSfoPath(const fs::path& save_dir) {
    return save_dir / "sce_sys" / "param.sfo";
}

bool IsSaveDirectory(const fs::path& dir, std::error_code& error) {
    error.clear();
    if (dir.filename().string().starts_with("sce_")) {
        return false;
    }
    const fs::file_status folder = fs::symlink_status(dir, error);
    if (error) {
        return false;
    }
    if (!fs::is_directory(folder)) {
        return false;
    }
    const fs::file_status param = fs::symlink_status(GetParamSfoPath(dir), error);
    if (error) {
        return false;
    }
    return fs::is_regular_file(param);
}

std::string_view DefaultSaveTitle(s32 language) {
    static const std::unordered_map<s32, std::string_view> titles = {
        {0, "セーブデータ"},
        {1, "Saved Data"},
        {2, "Données sauvegardées"},
        {3, "Datos guardados"},
        {4, "Gespeicherte Daten"},
        {5, "Dati salvati"},
        {6, "Opgeslagen data"},
        {7, "Dados guardados"},
        {8, "Сохраненные данные"},
        {9, "저장 데이터"},
        {10, "保存数据"},
        {12, "Tallennetut tiedot"},
        {13, "Sparade data"},
        {14, "Gemte data"},
        {15, "Lagrede data"},
        {16, "Zapisane dane"},
        {17, "Dados salvos"},
        {19, "Kayıtlı Veriler"},
    };
    // Numbers missing from the table, such as 11 and 18, fall back to entry 1, "Saved Data".
    const auto it = titles.find(language);
    return it != titles.end() ? it->second : titles.at(1);
}

// SAVEDATA_BLOCKS starts as eight zero bytes; SetupAndMount sets the real count afterwards.
void MakeDefaultParamSfo(PSF& psf, std::string_view dir_name, std::string_view title_id) {
    psf.AddBinary("ACCOUNT_ID", std::vector<u8>(8, 0));
    psf.AddString("MAINTITLE", std::string(DefaultSaveTitle(SystemLanguage())));
    psf.AddString("SUBTITLE", "");
    psf.AddString("DETAIL", "");
    psf.AddString("SAVEDATA_DIRECTORY", std::string(dir_name));
    psf.AddInteger("SAVEDATA_LIST_PARAM", 0);
    psf.AddString("TITLE_ID", std::string(title_id));
    psf.AddBinary("SAVEDATA_BLOCKS", std::vector<u8>(8, 0));
}

// saveDir is built from the member dirName and paramSfoPath from saveDir, so the class must
// declare them in that order. Slot 3 gets the mount point "/savedata3".
SaveInstance::SaveInstance(s32 slot_, s32 user_id, std::string title_id, std::string dir_name, s32 blocks)
    : slot(slot_), userId(user_id), titleId(std::move(title_id)), dirName(std::move(dir_name)),
      saveDir(GetSaveDir(dirName)), paramSfoPath(GetParamSfoPath(saveDir)),
      corruptedPath(saveDir / "sce_sys" / "corrupted"), mountPoint("/savedata" + std::to_string(slot_)),
      maxBlocks(std::clamp(blocks, kMinBlocks, kMaxBlocks)) {}

// Umount can throw, and an exception leaving a destructor would end the program, so it is caught
// here.
SaveInstance::~SaveInstance() {
    if (mounted) {
        try {
            Umount();
        } catch (const fs::filesystem_error&) {
            // The guest mount is gone all the same; what could not be written stays as it was.
        }
    }
}

fs::path SaveInstance::GetIconPath() const {
    return saveDir / "sce_sys" / "icon0.png";
}

// The caller passes is_retry as false; the function sets it when it calls itself after a restore,
// which limits recovery to one attempt.
void SaveInstance::SetupAndMount(bool read_only, bool copy_icon, bool no_corruption_marker, bool is_retry) {
    if (mounted) {
        UNREACHABLE_MSG("Save instance is already mounted");
    }
    if (!Exists(paramSfoPath)) {
        exists = false;
        fs::create_directories(saveDir / "sce_sys");
        MakeDefaultParamSfo(psf, dirName, titleId);
        // Written before Encode, so the new file on disk already holds the block count that is
        // read back further down.
        psf.AddBinaryU64("SAVEDATA_BLOCKS", static_cast<u64>(static_cast<s64>(maxBlocks)));
        if (!psf.Encode(paramSfoPath)) {
            throw fs::filesystem_error("Failed to write param.sfo", paramSfoPath,
                                       std::make_error_code(std::errc::permission_denied));
        }
        if (copy_icon) {
            const auto icon = Core::FileSys::GetMountTable().ReadFile(
                Core::FileSys::GuestPath("/app0/sce_sys/save_data.png"));
            if (icon) {
                const fs::path icon_path = GetIconPath();
                if (Exists(icon_path)) {
                    fs::remove(icon_path);
                }
                WriteFile(icon_path, *icon);
            }
        }
        exists = true;
    } else {
        exists = true;
        bool damaged = false;
        const char* what = nullptr;
        fs::path where;
        // ParamSfoReadable comes first, so a file it refuses is not handed to PSF at all.
        if (!ParamSfoReadable(paramSfoPath, saveDir) || !psf.Open(paramSfoPath)) {
            damaged = true;
            what = "Failed to read param.sfo";
            where = paramSfoPath;
        } else if (!no_corruption_marker && Exists(corruptedPath)) {
            damaged = true;
            what = "Corrupted save data";
            where = corruptedPath;
        }
        if (damaged) {
            // Damage that remains after a restore is an error for the caller, since another
            // restore would bring back the same files.
            if (is_retry) {
                ThrowDamaged(what, where);
            }
            if (Backup::Restore(saveDir)) {
                // Drops whatever the failed read left behind, so the restored file is decoded into
                // an empty PSF.
                psf = PSF();
                SetupAndMount(read_only, copy_icon, no_corruption_marker, true);
                return;
            }
            // Nothing to restore: the save is mounted as found.
        }
    }
    // Stays on disk until Umount removes it. If the program ends before that, the next mount finds
    // the marker and treats the save as damaged.
    if (!read_only && !no_corruption_marker) {
        WriteFile(corruptedPath, {});
    }
    // The file's own count wins over the constructor's; kMaxBlocks applies when the entry is
    // absent or shorter than 4 bytes. Only the first 4 bytes are used.
    maxBlocks = kMaxBlocks;
    if (const auto blocks = psf.GetBinary("SAVEDATA_BLOCKS"); blocks && blocks->size() >= 4) {
        u32 low = 0;
        std::memcpy(&low, blocks->data(), 4);
        maxBlocks = static_cast<s32>(low);
    }
    // mounted is set after Mount returns, so if that throws, the destructor does not try to
    // unmount.
    Core::FileSys::GetMountTable().Mount(saveDir, mountPoint, read_only);
    mounted = true;
    readOnly = read_only;
}

void SaveInstance::Umount() {
    if (!mounted) {
        UNREACHABLE_MSG("Save instance is not mounted");
    }
    // Cleared before anything can throw, so the destructor does not run Umount a second time after
    // a failure.
    mounted = false;
    // The guest mount goes whatever fails below: an instance left unmounted but still in its
    // slot and the mount table would make every later call on it an invariant failure.
    struct GuestUnmount {
        // Declared ahead of the steps that can fail; its destructor runs last on each way out,
        // after param.sfo and the marker are dealt with.
        const std::string& point;
        ~GuestUnmount() { Core::FileSys::GetMountTable().Unmount(point); }
    } guest_unmount{mountPoint};
    // A read-only save skips the write and counts as written.
    const bool written = readOnly || psf.Encode(paramSfoPath);
    psf = PSF();
    if (!written) {
        // The corruption marker stays: the save was not closed cleanly.
        throw fs::filesystem_error("Failed to write param.sfo", paramSfoPath,
                                   std::make_error_code(std::errc::permission_denied));
    }
    // A marker that is already absent is no error, as happens for a save mounted without one.
    std::error_code ec;
    if (!fs::remove(corruptedPath, ec) && ec && !IsNotFound(ec)) {
        throw fs::filesystem_error("remove", corruptedPath, ec);
    }
}

MountSlotArray& MountSlots() {
    static MountSlotArray slots;
    return slots;
}

// The pointer refers into the slot array and holds only until that slot is emptied or refilled.
// Null when no mounted save has the name.
SaveInstance* FindByMountPoint(std::string_view mount_point) {
    for (auto& slot : MountSlots()) {
        if (slot && slot->mountPoint == mount_point) {
            return &*slot;
        }
    }
    return nullptr;
}

} // namespace Libraries::SaveData
