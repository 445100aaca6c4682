#include "orbis/internals/save_data/save_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <thread>
#include <unordered_map>

#include "host/dialog.h"
#include "host/file_open.h"
#include "host/file_replace.h"
#include "orbis/common/io_file.h"
#include "orbis/common/log.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/internals/save_data/backup.h"
#include "orbis/internals/save_data/save_data.h"
#include "orbis/internals/save_data/save_data_internal.h"
#include "orbis/internals/save_data/save_instance.h"

namespace Libraries::SaveData {

namespace fs = std::filesystem;

namespace SaveMemory {

namespace {

constexpr int kPersistAttempts = 10;

std::mutex g_mutex;
// Records keep their place: GetParamSfo hands out a pointer into one.
std::unordered_map<u32, std::unique_ptr<Slot>> g_slots;
std::chrono::milliseconds g_retry_wait{1000};

void ShowOnScreen(const std::string& text) {
    Host::ShowMessageBox("Save data", text, Host::DialogIcon::Error);
}
UserMessage g_user_message = &ShowOnScreen;

// The slot's record, created empty when missing; the caller holds g_mutex.
Slot& SlotLocked(u32 slot_id) {
    auto& slot = g_slots[slot_id];
    if (!slot) {
        slot = std::make_unique<Slot>();
        slot->folder = FolderPath(slot_id);
    }
    return *slot;
}

// The icon as a whole new file moved over the old, synced: a kill or a crash never leaves half of it.
void WriteBytes(const fs::path& path, const void* bytes, u64 size) {
    const Host::ReplaceResult result = Host::ReplaceFileContents(path, bytes, static_cast<std::size_t>(size));
    if (result.error != 0 && result.stage != Host::ReplaceStage::Sync) {
        throw fs::filesystem_error("write", path, std::error_code(result.error, std::generic_category()));
    }
}

// Writes the whole block as memory.dat: 0 or the errno. It goes to a new file moved over the old,
// so a process killed in the middle leaves the last block whole. Another program may have left
// anything at the name; only a regular file (or nothing) is replaced, and `settled` is set when
// what is there is no such file, which no retry changes. `durable`: the file and its folder entry
// reach the disk before this returns (the game's Sync asks for that; its Sets do not).
int WriteMemoryFile(const fs::path& path, const std::vector<u8>& bytes, bool& settled, bool durable) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        settled = true;
        return S_ISLNK(st.st_mode) ? ELOOP : Host::kNotRegularFile;
    }
    const Host::ReplaceResult result = Host::ReplaceFileContents(path, bytes.data(), bytes.size(), {}, durable);
    // A folder or a link put at the temporary name is no more than one at the name itself.
    settled = result.error == EISDIR || result.error == ELOOP;
    return result.error;
}

// memory.dat for reading, as a regular file inside the slot's folder; -1 when nothing is there
// (silently) or what is there is refused (with its reason in the log).
int OpenMemoryFile(const Slot& slot, std::uint64_t& size) {
    int error = 0;
    std::string why;
    const int fd = Host::OpenKeptFile(slot.folder / "memory.dat", slot.folder, ~std::uint64_t{0}, size, error, why);
    if (fd < 0 && error != ENOENT) {
        LOG_ERROR(Lib_SaveData, "{}", why);
    }
    return fd;
}

// Fills the copy from memory.dat once per Setup, before anything reads, changes or writes it: the
// file is rewritten whole, so a copy that never held the stored block would cut it. The copy is
// the declared block: a shorter file leaves zeros, a longer one is read as far as the block goes.
void LoadLocked(Slot& slot) {
    if (slot.loaded) {
        return;
    }
    slot.loaded = true;
    slot.memory.assign(slot.memorySize, 0);
    std::uint64_t file_size = 0;
    const int fd = slot.memory.empty() ? -1 : OpenMemoryFile(slot, file_size);
    for (std::size_t done = 0; fd >= 0 && done < slot.memory.size();) {
        const ssize_t n = ::pread(fd, slot.memory.data() + done, slot.memory.size() - done,
                                  static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

void PersistLocked(u32 slot_id, bool durable) {
    Slot& slot = SlotLocked(slot_id);
    LoadLocked(slot);
    const fs::path path = slot.folder / "memory.dat";
    fs::create_directories(slot.folder);
    std::string last_error;
    for (int attempt = 0; attempt < kPersistAttempts; ++attempt) {
        bool settled = false;
        const int error = WriteMemoryFile(path, slot.memory, settled, durable);
        if (error == 0) {
            return;
        }
        last_error = Host::OpenFailureText("write", path, error);
        if (settled) {
            break;
        }
        std::this_thread::sleep_for(g_retry_wait);
    }
    g_user_message("Failed to persist save memory:\n" + last_error + "\nat " + path.string());
}

} // namespace

std::string FolderName(u32 slot_id) {
    return slot_id == 0 ? std::string("sce_sdmemory") : "sce_sdmemory" + std::to_string(slot_id);
}

fs::path FolderPath(u32 slot_id) {
    return SavesRoot() / FolderName(slot_id);
}

u64 Setup(s32 user_id, u32 slot_id, const std::string& title_id, u64 memory_size) {
    std::lock_guard lock(g_mutex);
    Slot& slot = SlotLocked(slot_id);
    slot.userId = user_id;
    slot.titleId = title_id;
    slot.memory.clear();
    slot.loaded = false;
    slot.memorySize = memory_size;
    slot.psf = PSF();
    MakeDefaultParamSfo(slot.psf, FolderName(slot_id), title_id);
    const fs::path param = slot.folder / "sce_sys" / "param.sfo";
    Backup::RestoreLostParams(slot.folder);
    if (!Exists(param)) {
        return 0;
    }
    if (!ParamSfoReadable(param, slot.folder) || !slot.psf.Open(param) || Exists(slot.folder / "corrupted")) {
        if (!Backup::Restore(slot.folder)) {
            return 0;
        }
    }
    std::uint64_t size = 0;
    const int fd = OpenMemoryFile(slot, size);
    if (fd < 0) {
        return 0;
    }
    ::close(fd);
    return size;
}

bool IsSetUp(u32 slot_id) {
    std::lock_guard lock(g_mutex);
    return g_slots.contains(slot_id);
}

PSF* GetParamSfo(u32 slot_id) {
    std::lock_guard lock(g_mutex);
    return &SlotLocked(slot_id).psf;
}

void WriteParamSfo(u32 slot_id) {
    std::lock_guard lock(g_mutex);
    Slot& slot = SlotLocked(slot_id);
    fs::create_directories(slot.folder / "sce_sys");
    const fs::path path = slot.folder / "sce_sys" / "param.sfo";
    if (!slot.psf.Encode(path)) {
        LOG_ERROR(Lib_SaveData, "Failed to encode param.sfo");
        throw fs::filesystem_error("Failed to write param.sfo", path,
                                   std::make_error_code(std::errc::permission_denied));
    }
}

void WriteIcon(u32 slot_id, const void* bytes, u64 size) {
    std::lock_guard lock(g_mutex);
    const fs::path path = SlotLocked(slot_id).folder / "sce_sys" / "icon0.png";
    if (bytes != nullptr) {
        WriteBytes(path, bytes, size);
        return;
    }
    std::error_code ec;
    if (!fs::remove(path, ec) && ec && !IsNotFound(ec)) {
        throw fs::filesystem_error("remove", path, ec);
    }
    const auto icon = Core::FileSys::GetMountTable().ReadFile(Core::FileSys::GuestPath("/app0/sce_sys/save_data.png"));
    if (icon) {
        fs::create_directories(path.parent_path());
        WriteBytes(path, icon->data(), icon->size());
    }
}

void Persist(u32 slot_id, bool take_lock) {
    if (take_lock) {
        std::lock_guard lock(g_mutex);
        PersistLocked(slot_id, true);
    } else {
        PersistLocked(slot_id, true);
    }
}

void WriteRange(u32 slot_id, const void* bytes, u64 size, u64 offset) {
    std::lock_guard lock(g_mutex);
    Slot& slot = SlotLocked(slot_id);
    LoadLocked(slot);
    if (slot.memory.size() < offset + size) {
        slot.memory.resize(offset + size, 0);
    }
    if (size > 0) {
        std::memcpy(slot.memory.data() + offset, bytes, size);
    }
    PersistLocked(slot_id, false);
    Backup::NewRequest(slot.userId, slot.titleId, FolderName(slot_id), Backup::kOriginSaveMemoryWrite);
}

void ReadRange(u32 slot_id, void* bytes, u64 size, u64 offset) {
    std::lock_guard lock(g_mutex);
    Slot& slot = SlotLocked(slot_id);
    LoadLocked(slot);
    if (offset >= slot.memory.size()) {
        return;
    }
    const u64 n = std::min<u64>(size, slot.memory.size() - offset);
    std::memcpy(bytes, slot.memory.data() + offset, n);
}

u64 ReadIcon(u32 slot_id, void* bytes, u64 capacity) {
    std::lock_guard lock(g_mutex);
    Common::IoFile file(SlotLocked(slot_id).folder / "sce_sys" / "icon0.png", Common::kFileRead, Common::kFileBinary);
    if (!file.IsOpen()) {
        return 0;
    }
    const u64 n = std::min<u64>(file.GetSize(), bytes != nullptr ? capacity : 0);
    return n > 0 ? file.ReadRaw<u8>(bytes, n) : 0;
}

void TellPlayer(const std::string& text) {
    g_user_message(text);
}

void SetUserMessage(UserMessage message) {
    g_user_message = message ? message : &ShowOnScreen;
}

void SetRetryWaitForTest(std::chrono::milliseconds wait) {
    g_retry_wait = wait;
}

void ResetForTest() {
    std::lock_guard lock(g_mutex);
    g_slots.clear();
}

} // namespace SaveMemory

namespace {

// Far above what a save-memory block holds on the platform.
constexpr u64 kMaxMemoryBytes = u64{1} << 30;

u32 SlotIdOf(u32 slot_id) {
    return LibraryFirmwareVersion >= kFirmwareMemorySlots ? slot_id : 0;
}

} // namespace

s32 sceSaveDataSetupSaveDataMemory2(const OrbisSaveDataMemorySetup2* setup, OrbisSaveDataMemorySetupResult* result) {
    if (!LibraryInitialized) {
        return NotInitializedResult();
    }
    if (setup == nullptr) {
        return InvalidParameter();
    }
    if (setup->memorySize > kMaxMemoryBytes) {
        return InvalidParameter();
    }
    const u32 slot_id = SlotIdOf(setup->slotId);
    LOG_DEBUG(Lib_SaveData, "called");
    const fs::path folder = SaveMemory::FolderPath(slot_id);
    for (const auto& slot : MountSlots()) {
        if (slot && slot->saveDir == folder) {
            return kErrorBusy;
        }
    }
    u64 existed = 0;
    try {
        existed = SaveMemory::Setup(setup->userId, slot_id, LibraryTitleId, setup->memorySize);
        if (existed == 0) {
            const bool with_init = LibraryFirmwareVersion >= kFirmwareCreateIfMissing;
            if (with_init && setup->initParam != nullptr) {
                ParamToPsf(setup->initParam, *SaveMemory::GetParamSfo(slot_id));
            }
            SaveMemory::WriteParamSfo(slot_id);
            if (with_init && setup->initIcon != nullptr) {
                SaveMemory::WriteIcon(slot_id, setup->initIcon->buf, setup->initIcon->bufSize);
            } else {
                SaveMemory::WriteIcon(slot_id, nullptr, 0);
            }
        }
    } catch (const fs::filesystem_error& e) {
        LOG_ERROR(Lib_SaveData, "Failed to create/load save memory: {}", e.what());
        SaveMemory::TellPlayer(std::string("Failed to create or load save memory:\n") + e.what());
        return kErrorInternal;
    }
    if (result != nullptr && LibraryFirmwareVersion >= kFirmwareCreateIfMissing) {
        result->existedMemorySize = existed;
    }
    return 0;
}

s32 sceSaveDataSetSaveDataMemory2(const OrbisSaveDataMemorySet2* set) {
    if (!LibraryInitialized) {
        return NotInitializedResult();
    }
    if (set == nullptr) {
        return InvalidParameter();
    }
    const u32 slot_id = SlotIdOf(set->slotId);
    if (!SaveMemory::IsSetUp(slot_id)) {
        LOG_INFO(Lib_SaveData, "called without save memory initialized");
        return kErrorMemoryNotReady;
    }
    LOG_DEBUG(Lib_SaveData, "called");
    return GuardHost([&] {
        const s32 given = LibraryFirmwareVersion >= kFirmwareMemorySlots ? static_cast<s32>(set->dataNum) : 1;
        const s32 count = given == 0 ? 1 : given;
        if (set->data != nullptr && count > 0) {
            // Every entry is checked before the first is written: a refused Set changes nothing.
            // The block lives in host memory and is written whole, so a range the host could not
            // hold is refused instead of taking the process down.
            for (s32 i = 0; i < count; ++i) {
                const OrbisSaveDataMemoryData& entry = set->data[i];
                if (entry.offset > kMaxMemoryBytes || entry.size > kMaxMemoryBytes - entry.offset ||
                    (entry.size > 0 && entry.buf == nullptr)) {
                    return InvalidParameter();
                }
            }
            for (s32 i = 0; i < count; ++i) {
                const OrbisSaveDataMemoryData& entry = set->data[i];
                SaveMemory::WriteRange(slot_id, entry.buf, entry.size, entry.offset);
            }
        }
        if (set->param != nullptr) {
            ParamToPsf(set->param, *SaveMemory::GetParamSfo(slot_id));
            SaveMemory::WriteParamSfo(slot_id);
        }
        if (set->icon != nullptr) {
            SaveMemory::WriteIcon(slot_id, set->icon->buf, set->icon->bufSize);
        }
        return 0;
    });
}

s32 sceSaveDataGetSaveDataMemory2(OrbisSaveDataMemoryGet2* get) {
    if (!LibraryInitialized) {
        return NotInitializedResult();
    }
    if (get == nullptr) {
        return InvalidParameter();
    }
    const u32 slot_id = SlotIdOf(get->slotId);
    if (!SaveMemory::IsSetUp(slot_id)) {
        LOG_INFO(Lib_SaveData, "called without save memory initialized");
        return kErrorMemoryNotReady;
    }
    LOG_DEBUG(Lib_SaveData, "called");
    if (get->data != nullptr) {
        if (get->data->size > 0 && get->data->buf == nullptr) {
            return InvalidParameter();
        }
        SaveMemory::ReadRange(slot_id, get->data->buf, get->data->size, get->data->offset);
    }
    if (get->param != nullptr) {
        ParamFromPsf(get->param, *SaveMemory::GetParamSfo(slot_id));
    }
    if (get->icon != nullptr) {
        get->icon->dataSize = SaveMemory::ReadIcon(slot_id, get->icon->buf, get->icon->bufSize);
    }
    return 0;
}

s32 sceSaveDataSyncSaveDataMemory(const OrbisSaveDataMemorySync* sync) {
    if (!LibraryInitialized) {
        return NotInitializedResult();
    }
    if (sync == nullptr) {
        return InvalidParameter();
    }
    const u32 slot_id = SlotIdOf(sync->slotId);
    if (!SaveMemory::IsSetUp(slot_id)) {
        LOG_INFO(Lib_SaveData, "called without save memory initialized");
        return kErrorMemoryNotReady;
    }
    LOG_DEBUG(Lib_SaveData, "called");
    return GuardHost([&] {
        SaveMemory::Persist(slot_id, true);
        Backup::NewRequest(sync->userId, LibraryTitleId, SaveMemory::FolderName(slot_id), Backup::kOriginSaveMemorySync);
        return 0;
    });
}

} // namespace Libraries::SaveData
