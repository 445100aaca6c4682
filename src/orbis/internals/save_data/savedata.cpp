/*
 * Mounts and unmounts save folders for the guest through a fixed table of slots, where a filled
 * slot stands for one mounted save. The mount calls all end in SaveDataMount, which checks the
 * request, claims a slot, prepares the folder and writes the mount point back to the guest. That
 * mount point is the key by which the info and unmount calls find the slot again.
 * sceSaveDataInitialize has to come first, since it records the title id and the firmware version
 * that many branches here and in the search code depend on. Unmounting can also queue a backup, so
 * the backup thread is started and stopped along with the library.
 */
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "orbis/common/io_file.h"
#include "orbis/common/log.h"
#include "orbis/core/file_format/psf.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/internals/save_data/backup.h"
#include "orbis/internals/save_data/save_data.h"
#include "orbis/internals/save_data/save_data_internal.h"
#include "orbis/internals/save_data/save_instance.h"

namespace Libraries::SaveData {

namespace fs = std::filesystem;

// sceSaveDataTerminate clears this flag but leaves the version and title id below as they were, so
// a call after termination still gets its error code by the recorded version.
bool LibraryInitialized = false;
u32 LibraryFirmwareVersion = 0;
std::string LibraryTitleId;

// Used by entry points that want the refused call logged; sceSaveDataTerminate takes the bare code
// instead.
s32 NotInitializedResult() {
    LOG_INFO(Lib_SaveData, "called without initialize");
    return NotInitializedCode();
}

s32 NotInitializedCode() {
    // The thresholds are tested one after the other and the first one above the version decides.
    // Before the first initialize the version is 0.
    if (LibraryFirmwareVersion < kFirmwareNotInitUserService) {
        return kErrorInternal;
    }
    if (LibraryFirmwareVersion < kFirmwareNotInitLibrary) {
        return kErrorUserServiceNotInitialized;
    }
    return kErrorNotInitialized;
}

s32 InvalidParameter() {
    LOG_INFO(Lib_SaveData, "called with invalid parameter");
    return kErrorParameter;
}

// Unmounts the slot's save and empties the slot, also when the unmount reports a host failure
// (which is rethrown): the save is no longer mounted either way.
void UmountAndFree(std::optional<SaveInstance>& slot) {
    // The destructor empties the slot on both ways out, a normal return and an exception from
    // Umount. The caller must pass a filled slot, because it is dereferenced unchecked.
    struct Free {
        std::optional<SaveInstance>& slot;
        ~Free() { slot.reset(); }
    } free{slot};
    slot->Umount();
}

s32 HostFailure(const fs::filesystem_error& e) {
    LOG_ERROR(Lib_SaveData, "Save data host failure: {}", e.what());
    return kErrorInternal;
}

// Writes the output only on success, so a caller must not use it after false.
bool IsSafeDirName(const OrbisSaveDataDirName& name, std::string* out) {
    const std::size_t length = strnlen(name.data, sizeof(name.data));
    // A length equal to the array size means that no terminating zero was found, so a name filling
    // the whole field is refused rather than cut.
    if (length == 0 || length == sizeof(name.data)) {
        return false;
    }
    const std::string_view text(name.data, length);
    // The name becomes one folder below the saves root and nothing else.
    if (text == "." || text == ".." || text.find('/') != std::string_view::npos) {
        return false;
    }
    *out = std::string(text);
    return true;
}

namespace {

// Expects non-null pointers, which the entry points check. Checks that need no slot run first;
// from the emplace on, each early return relies on Discard to empty the slot again.
s32 SaveDataMount(const OrbisSaveDataMount2* request, OrbisSaveDataMountResult* result, std::string title_id) {
    if (request->userId < 0) {
        return kErrorInvalidLoginUser;
    }
    std::string dir_name;
    if (!IsSafeDirName(*request->dirName, &dir_name)) {
        return InvalidParameter();
    }
    const fs::path save_dir = GetSaveDir(dir_name);
    // A save waiting for its backup is refused before a slot is touched, except when the recorded
    // firmware version is 0.
    if (Backup::IsQueued(save_dir) && LibraryFirmwareVersion != 0) {
        return kErrorBackupBusy;
    }
    const u32 mode = request->mountMode;
    const bool create = (mode & kMountCreate) != 0;
    // Below this firmware version the flag is ignored, not rejected: a request carrying it alone
    // is then handled as a plain mount and fails with kErrorNotFound if the save is missing.
    const bool create_if_missing = (mode & kMountCreateIfMissing) && LibraryFirmwareVersion >= kFirmwareCreateIfMissing;
    if (create && create_if_missing) {
        return InvalidParameter();
    }

    auto& slots = MountSlots();
    // kMountSlotCount doubles as "none found". The loop runs on after the first free slot because
    // a later slot may already hold the same folder: with slot 0 free and the save in slot 2, the
    // answer must be kErrorBusy.
    std::size_t free_slot = kMountSlotCount;
    for (std::size_t i = 0; i < kMountSlotCount; ++i) {
        if (slots[i]) {
            if (slots[i]->dirName == dir_name) {
                return kErrorBusy;
            }
        } else if (free_slot == kMountSlotCount) {
            free_slot = i;
        }
    }
    if (free_slot == kMountSlotCount) {
        return kErrorMountFull;
    }

    std::optional<SaveInstance>& slot = slots[free_slot];
    // The instance is built before the save is known to be mountable, because the checks below
    // read its paths, mount point and block quota.
    slot.emplace(static_cast<s32>(free_slot), request->userId, std::move(title_id), dir_name,
                 static_cast<s32>(static_cast<u32>(request->blocks)));
    SaveInstance& instance = *slot;
    // The slot is filled only by a mount that succeeds.
    struct Discard {
        // Removes the half-prepared instance on any return or exception until keep is set. Without
        // it a failed mount would use up a slot and make later mounts of the same folder answer
        // kErrorBusy.
        std::optional<SaveInstance>& slot;
        bool keep = false;
        ~Discard() {
            if (!keep) {
                slot.reset();
            }
        }
    } discard{slot};

    try {
        Backup::RestoreLostParams(save_dir);
    } catch (const fs::filesystem_error& e) {
        return HostFailure(e);
    }
    // Looked up after RestoreLostParams, so that the check sees param.sfo as that call leaves it.
    instance.exists = Exists(instance.paramSfoPath);
    if (Core::FileSys::GetMountTable().GetMount(Core::FileSys::GuestPath(instance.mountPoint))) {
        // Slots and guest mounts went apart: nothing the game did, so refuse instead of guessing.
        LOG_ERROR(Lib_SaveData, "Save instance should not be mounted: {}", instance.mountPoint);
        return kErrorInternal;
    }

    bool created = false;
    if (create || create_if_missing) {
        // Plain create insists on a new save, while create-if-missing falls through and mounts the
        // existing one.
        if (create && instance.exists) {
            return kErrorExists;
        }
        if (!instance.exists) {
            if (request->blocks < static_cast<u64>(kMinBlocks) || request->blocks > static_cast<u64>(kMaxBlocks)) {
                LOG_INFO(Lib_SaveData, "called with invalid block size");
            }
            // The root has to exist before its free space can be asked for, since fs::space throws
            // on a missing path.
            fs::create_directories(SavesRoot());
            const u64 available = fs::space(SavesRoot()).available;
            const u64 needed = static_cast<u64>(instance.maxBlocks) * kBlockSize;
            if (needed > available) {
                // Reports the shortfall in whole blocks, not the total size: 100 blocks needed
                // with room for 60 gives 40.
                result->requiredBlocks = (needed - available) / kBlockSize;
                return kErrorNoSpaceFs;
            }
            created = true;
        }
    } else if (!instance.exists) {
        return kErrorNotFound;
    }

    try {
        // The third argument is forced to true on firmware older than kFirmwareCorruptionMarker,
        // whatever the guest passed.
        instance.SetupAndMount((mode & kMountReadOnly) != 0, (mode & kMountCopyIcon) != 0,
                               (mode & kMountNoCorruptionMarker) != 0 ||
                                   LibraryFirmwareVersion < kFirmwareCorruptionMarker);
    } catch (const fs::filesystem_error& e) {
        // This error code is how SetupAndMount's failure is told apart as broken data; the guest
        // gets a separate result for it, and another for a full disk.
        if (e.code() == std::errc::illegal_byte_sequence) {
            LOG_ERROR(Lib_SaveData, "Corrupted save data");
            return kErrorBrokenSaveData;
        }
        if (e.code() == std::errc::no_space_on_device) {
            return kErrorNoSpaceFs;
        }
        LOG_ERROR(Lib_SaveData, "Failed to mount save data: {}", e.what());
        return kErrorInternal;
    }

    // Clearing the whole field and copying at most its size minus one keeps the guest's string
    // terminated.
    std::memset(result->mountPoint.data, 0, sizeof(result->mountPoint.data));
    std::memcpy(result->mountPoint.data, instance.mountPoint.data(),
                std::min(instance.mountPoint.size(), sizeof(result->mountPoint.data) - 1));
    if (LibraryFirmwareVersion >= kFirmwareCreateIfMissing) {
        // 1 tells the guest that create-if-missing made a new save. A plain create reports 0, and
        // older firmware leaves the field untouched.
        result->mountStatus = create_if_missing && created ? 1 : 0;
    }
    // Set last, when nothing after it can fail.
    discard.keep = true;
    return 0;
}

} // namespace

s32 sceSaveDataInitialize(const void* /*params*/) {
    LOG_DEBUG(Lib_SaveData, "called");
    LibraryInitialized = true;
    // A game may name another title's save folder in its param.sfo; without that entry its own
    // serial is used.
    if (const auto id = GameParamSfo().GetString("INSTALL_DIR_SAVEDATA")) {
        LibraryTitleId = std::string(*id);
    } else {
        LibraryTitleId = ElfInfo::Instance().GameSerial();
    }
    LibraryFirmwareVersion = ElfInfo::Instance().FirmwareVer();
    Backup::StartThread();
    return 0;
}

s32 sceSaveDataTerminate() {
    LOG_DEBUG(Lib_SaveData, "called");
    if (!LibraryInitialized) {
        return NotInitializedCode();
    }
    return GuardHost([] {
        for (auto& slot : MountSlots()) {
            if (!slot) {
                continue;
            }
            // Newer firmware refuses at the first filled slot and the library stays initialized.
            // Older firmware unmounts what is left; if one unmount throws, that slot is empty but
            // the flag below stays set, so the call can be repeated.
            if (LibraryFirmwareVersion >= kFirmwareTerminateBusy) {
                return kErrorBusy;
            }
            UmountAndFree(slot);
        }
        LibraryInitialized = false;
        Backup::StopThread();
        return 0;
    });
}

s32 sceSaveDataMount(const OrbisSaveDataMount* mount, OrbisSaveDataMountResult* result) {
    if (mount == nullptr) {
        // Null is passed on so that the initialization check still comes before the parameter
        // check.
        return sceSaveDataMount2(nullptr, result);
    }
    const OrbisSaveDataMount2 request{mount->userId, 0, mount->dirName, mount->blocks, mount->mountMode};
    return sceSaveDataMount2(&request, result);
}

s32 sceSaveDataMount2(const OrbisSaveDataMount2* mount, OrbisSaveDataMountResult* result) {
    if (!LibraryInitialized) {
        return NotInitializedResult();
    }
    if (mount == nullptr || mount->dirName == nullptr || result == nullptr) {
        return InvalidParameter();
    }
    // Logged after the null checks because it dereferences dirName.
    LOG_DEBUG(Lib_SaveData, "called dirName: {}, mode: {:0b}, blocks: {}", DirNameText(*mount->dirName),
              mount->mountMode, mount->blocks);
    return GuardHost([&] { return SaveDataMount(mount, result, LibraryTitleId); });
}

s32 sceSaveDataTransferringMount(const OrbisSaveDataTransferringMount* mount, OrbisSaveDataMountResult* result) {
    LOG_DEBUG(Lib_SaveData, "called");
    if (!LibraryInitialized) {
        return NotInitializedResult();
    }
    if (mount == nullptr || mount->titleId == nullptr || mount->dirName == nullptr || result == nullptr) {
        return InvalidParameter();
    }
    // Title ids are a few characters; a runaway one is cut rather than read without end.
    const std::string title_id(mount->titleId, strnlen(mount->titleId, 64));
    LOG_DEBUG(Lib_SaveData, "called titleId: {}, dirName: {}", title_id, DirNameText(*mount->dirName));
    // Read-only without a create flag, so the zero block count is not used to make a save: a
    // missing one ends in kErrorNotFound.
    const OrbisSaveDataMount2 request{mount->userId, 0, mount->dirName, 0, kMountReadOnly};
    return GuardHost([&] { return SaveDataMount(&request, result, title_id); });
}

s32 sceSaveDataGetMountInfo(const OrbisSaveDataMountPoint* mount_point, OrbisSaveDataMountInfo* info) {
    if (!LibraryInitialized) {
        return NotInitializedResult();
    }
    if (mount_point == nullptr || info == nullptr) {
        return InvalidParameter();
    }
    LOG_DEBUG(Lib_SaveData, "called");
    return GuardHost([&] {
        const SaveInstance* instance = FindByMountPoint(MountPointName(*mount_point));
        if (instance == nullptr) {
            return kErrorNotMounted;
        }
        const u64 used = Common::DirectorySize(instance->saveDir) / kBlockSize;
        const u64 blocks = static_cast<u64>(instance->maxBlocks);
        info->blocks = blocks;
        // A folder holding more than its quota has no free blocks, not a wrapped-around count.
        info->freeBlocks = used >= blocks ? 0 : blocks - used;
        return 0;
    });
}

s32 sceSaveDataUmount(const OrbisSaveDataMountPoint* mount_point, bool with_backup) {
    LOG_DEBUG(Lib_SaveData, "called");
    if (!LibraryInitialized) {
        return NotInitializedResult();
    }
    if (mount_point == nullptr) {
        return InvalidParameter();
    }
    const std::string_view name = MountPointName(*mount_point);
    LOG_DEBUG(Lib_SaveData, "Umount mountPoint:{}", name);
    return GuardHost([&] {
        for (auto& slot : MountSlots()) {
            if (!slot || slot->mountPoint != name) {
                continue;
            }
            // Copied because UmountAndFree destroys the instance, and the backup request needs
            // these values afterwards. The request comes after the unmount, so a failed unmount
            // queues no backup.
            const s32 user = slot->userId;
            const std::string title = slot->titleId;
            const std::string dir = slot->dirName;
            UmountAndFree(slot);
            if (with_backup) {
                Backup::StartThread();
                Backup::NewRequest(user, title, dir, Backup::kOriginUmount);
            }
            return 0;
        }
        // An unknown mount point gives kErrorNotFound here, where sceSaveDataGetMountInfo answers
        // kErrorNotMounted.
        return kErrorNotFound;
    });
}

// Host failures are swallowed so that each slot is emptied and the globals return to their
// starting values.
void ResetForTest() {
    for (auto& slot : MountSlots()) {
        if (slot && slot->mounted) {
            try {
                slot->Umount();
            } catch (const fs::filesystem_error&) {
            }
        }
        slot.reset();
    }
    Backup::ResetForTest();
    LibraryInitialized = false;
    LibraryFirmwareVersion = 0;
    LibraryTitleId.clear();
}

} // namespace Libraries::SaveData
