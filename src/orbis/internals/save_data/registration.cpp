// The save-data body list, generated from save_data.hle-table, with the adapters some of its rows name.
#include <cstring>

#include "orbis/common/log.h"
#include "orbis/core/loader/hle.h"
#include "orbis/internals/save_data/backup_functions.h"
#include "orbis/internals/save_data/registration.h"
#include "orbis/internals/save_data/save_data.h"
#include "orbis/internals/save_data/save_memory.h"
#include "orbis/internals/save_data/search.h"

namespace Libraries::SaveData {

namespace {

// The guest's parameter block is ignored; the library call gets null whatever the game passed.
s32 Initialize(const void* /*params*/) {
    return sceSaveDataInitialize(nullptr);
}

// The guest call has a single argument, so the adapter supplies with_backup. This one and the next
// differ in that flag alone.
s32 UmountEntry(const OrbisSaveDataMountPoint* mount_point) {
    LOG_DEBUG(Lib_SaveData, "called");
    return sceSaveDataUmount(mount_point, false);
}

s32 UmountWithBackupEntry(const OrbisSaveDataMountPoint* mount_point) {
    LOG_DEBUG(Lib_SaveData, "called");
    return sceSaveDataUmount(mount_point, true);
}

// Takes the guest's two arguments but forwards just the second, which must stay in this position
// to match the call.
s32 GetEventResult(const void* /*event_param*/, OrbisSaveDataEvent* event) {
    return sceSaveDataGetEventResult(event);
}

// The single-call save-memory functions of older SDKs, as requests of their successors.
OrbisSaveDataMemoryData OneRange(void* buf, u64 size, u64 offset) {
    // Value-initialised, so fields not set below start out as zero.
    OrbisSaveDataMemoryData data{};
    data.buf = buf;
    data.size = size;
    data.offset = offset;
    return data;
}

// Wraps the range in a request. data lives on this stack frame, so the pointer in get holds only
// until the successor returns.
s32 GetSaveDataMemory(s32 user_id, void* buf, u64 size, u64 offset) {
    LOG_DEBUG(Lib_SaveData, "Redirecting to sceSaveDataGetSaveDataMemory2");
    OrbisSaveDataMemoryData data = OneRange(buf, size, offset);
    OrbisSaveDataMemoryGet2 get{};
    get.userId = user_id;
    get.data = &data;
    return sceSaveDataGetSaveDataMemory2(&get);
}

s32 SetSaveDataMemory(s32 user_id, void* buf, u64 size, u64 offset) {
    LOG_DEBUG(Lib_SaveData, "Redirecting to sceSaveDataSetSaveDataMemory2");
    const OrbisSaveDataMemoryData data = OneRange(buf, size, offset);
    OrbisSaveDataMemorySet2 set{};
    set.userId = user_id;
    set.data = &data;
    return sceSaveDataSetSaveDataMemory2(&set);
}

// The older call does two jobs, split here: set up the memory, then write the parameters if some
// were given. A failed setup returns at once, so no parameters are written to memory that is not
// there.
s32 SetupSaveDataMemory(s32 user_id, u64 memory_size, const OrbisSaveDataParam* param) {
    LOG_DEBUG(Lib_SaveData, "called: userId = {}, memorySize = {}", user_id, memory_size);
    OrbisSaveDataMemorySetup2 setup{};
    setup.userId = user_id;
    setup.memorySize = memory_size;
    // The successor reports through this record; the older call has no argument for it, so it is
    // dropped.
    OrbisSaveDataMemorySetupResult result{};
    const s32 code = sceSaveDataSetupSaveDataMemory2(&setup, &result);
    if (code != 0 || param == nullptr) {
        return code;
    }
    // data is left null, so this request carries parameters and no memory range.
    OrbisSaveDataMemorySet2 set{};
    set.userId = user_id;
    set.param = param;
    sceSaveDataSetSaveDataMemory2(&set); // the parameter write's result is not the caller's
    return code;
}

} // namespace

} // namespace Libraries::SaveData

#include "save_data.hle-table.inc"
