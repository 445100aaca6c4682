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

s32 Initialize(const void* /*params*/) {
    return sceSaveDataInitialize(nullptr);
}

s32 UmountEntry(const OrbisSaveDataMountPoint* mount_point) {
    LOG_DEBUG(Lib_SaveData, "called");
    return sceSaveDataUmount(mount_point, false);
}

s32 UmountWithBackupEntry(const OrbisSaveDataMountPoint* mount_point) {
    LOG_DEBUG(Lib_SaveData, "called");
    return sceSaveDataUmount(mount_point, true);
}

s32 GetEventResult(const void* /*event_param*/, OrbisSaveDataEvent* event) {
    return sceSaveDataGetEventResult(event);
}

// The single-call save-memory functions of older SDKs, as requests of their successors.
s32 GetSaveDataMemory(s32 user_id, void* buf, u64 size, u64 offset) {
    LOG_DEBUG(Lib_SaveData, "Redirecting to sceSaveDataGetSaveDataMemory2");
    OrbisSaveDataMemoryData data{};
    data.buf = buf;
    data.size = size;
    data.offset = offset;
    OrbisSaveDataMemoryGet2 get{};
    get.userId = user_id;
    get.data = &data;
    return sceSaveDataGetSaveDataMemory2(&get);
}

s32 SetSaveDataMemory(s32 user_id, void* buf, u64 size, u64 offset) {
    LOG_DEBUG(Lib_SaveData, "Redirecting to sceSaveDataSetSaveDataMemory2");
    OrbisSaveDataMemoryData data{};
    data.buf = buf;
    data.size = size;
    data.offset = offset;
    OrbisSaveDataMemorySet2 set{};
    set.userId = user_id;
    set.data = &data;
    return sceSaveDataSetSaveDataMemory2(&set);
}

s32 SetupSaveDataMemory(s32 user_id, u64 memory_size, const OrbisSaveDataParam* param) {
    LOG_DEBUG(Lib_SaveData, "called: userId = {}, memorySize = {}", user_id, memory_size);
    OrbisSaveDataMemorySetup2 setup{};
    setup.userId = user_id;
    setup.memorySize = memory_size;
    OrbisSaveDataMemorySetupResult result{};
    const s32 code = sceSaveDataSetupSaveDataMemory2(&setup, &result);
    if (code != 0 || param == nullptr) {
        return code;
    }
    OrbisSaveDataMemorySet2 set{};
    set.userId = user_id;
    set.param = param;
    sceSaveDataSetSaveDataMemory2(&set); // the parameter write's result is not the caller's
    return code;
}

} // namespace

std::span<const Core::HleBody> HleBodies() {
    using Core::HleEntry;
    constexpr auto kStub = &Core::StubbedFunction<Common::Log::Class::Lib_SaveData>;
#define ZEPH_SAVE_STUB(name) {"libSceSaveData", name, HleEntry<kStub>()}
    static const Core::HleBody bodies[] = {
        {"libSceSaveData", "sceSaveDataBackup", HleEntry<&sceSaveDataBackup>()},
        {"libSceSaveData", "sceSaveDataCheckBackupData", HleEntry<&sceSaveDataCheckBackupData>()},
        {"libSceSaveData", "sceSaveDataClearProgress", HleEntry<&sceSaveDataClearProgress>()},
        {"libSceSaveData", "sceSaveDataDelete", HleEntry<&sceSaveDataDelete>()},
        {"libSceSaveData", "sceSaveDataDirNameSearch", HleEntry<&sceSaveDataDirNameSearch>()},
        {"libSceSaveData", "sceSaveDataGetEventResult", HleEntry<&GetEventResult>()},
        {"libSceSaveData", "sceSaveDataGetMountInfo", HleEntry<&sceSaveDataGetMountInfo>()},
        {"libSceSaveData", "sceSaveDataGetParam", HleEntry<&sceSaveDataGetParam>()},
        {"libSceSaveData", "sceSaveDataGetProgress", HleEntry<&sceSaveDataGetProgress>()},
        {"libSceSaveData", "sceSaveDataGetSaveDataMemory", HleEntry<&GetSaveDataMemory>()},
        {"libSceSaveData", "sceSaveDataGetSaveDataMemory2", HleEntry<&sceSaveDataGetSaveDataMemory2>()},
        {"libSceSaveData", "sceSaveDataInitialize", HleEntry<&Initialize>()},
        {"libSceSaveData", "sceSaveDataInitialize2", HleEntry<&Initialize>()},
        {"libSceSaveData", "sceSaveDataInitialize3", HleEntry<&Initialize>()},
        {"libSceSaveData", "sceSaveDataLoadIcon", HleEntry<&sceSaveDataLoadIcon>()},
        {"libSceSaveData", "sceSaveDataMount", HleEntry<&sceSaveDataMount>()},
        {"libSceSaveData", "sceSaveDataMount2", HleEntry<&sceSaveDataMount2>()},
        {"libSceSaveData", "sceSaveDataRestoreBackupData", HleEntry<&sceSaveDataRestoreBackupData>()},
        {"libSceSaveData", "sceSaveDataSaveIcon", HleEntry<&sceSaveDataSaveIcon>()},
        {"libSceSaveData", "sceSaveDataSetParam", HleEntry<&sceSaveDataSetParam>()},
        {"libSceSaveData", "sceSaveDataSetSaveDataMemory", HleEntry<&SetSaveDataMemory>()},
        {"libSceSaveData", "sceSaveDataSetSaveDataMemory2", HleEntry<&sceSaveDataSetSaveDataMemory2>()},
        {"libSceSaveData", "sceSaveDataSetupSaveDataMemory", HleEntry<&SetupSaveDataMemory>()},
        {"libSceSaveData", "sceSaveDataSetupSaveDataMemory2", HleEntry<&sceSaveDataSetupSaveDataMemory2>()},
        {"libSceSaveData", "sceSaveDataSyncSaveDataMemory", HleEntry<&sceSaveDataSyncSaveDataMemory>()},
        {"libSceSaveData", "sceSaveDataTerminate", HleEntry<&sceSaveDataTerminate>()},
        {"libSceSaveData", "sceSaveDataTransferringMount", HleEntry<&sceSaveDataTransferringMount>()},
        {"libSceSaveData", "sceSaveDataUmount", HleEntry<&UmountEntry>()},
        {"libSceSaveData", "sceSaveDataUmountWithBackup", HleEntry<&UmountWithBackupEntry>()},
        ZEPH_SAVE_STUB("sceSaveDataAbort"),
        ZEPH_SAVE_STUB("sceSaveDataBindPsnAccount"),
        ZEPH_SAVE_STUB("sceSaveDataBindPsnAccountForSystemBackup"),
        ZEPH_SAVE_STUB("sceSaveDataChangeDatabase"),
        ZEPH_SAVE_STUB("sceSaveDataChangeInternal"),
        ZEPH_SAVE_STUB("sceSaveDataCheckBackupDataForCdlg"),
        ZEPH_SAVE_STUB("sceSaveDataCheckBackupDataInternal"),
        ZEPH_SAVE_STUB("sceSaveDataCheckCloudData"),
        ZEPH_SAVE_STUB("sceSaveDataCheckIpmiIfSize"),
        ZEPH_SAVE_STUB("sceSaveDataCheckSaveDataBroken"),
        ZEPH_SAVE_STUB("sceSaveDataCheckSaveDataVersion"),
        ZEPH_SAVE_STUB("sceSaveDataCheckSaveDataVersionLatest"),
        ZEPH_SAVE_STUB("sceSaveDataCopy5"),
        ZEPH_SAVE_STUB("sceSaveDataCreateUploadData"),
        ZEPH_SAVE_STUB("sceSaveDataDebug"),
        ZEPH_SAVE_STUB("sceSaveDataDebugCleanMount"),
        ZEPH_SAVE_STUB("sceSaveDataDebugCompiledSdkVersion"),
        ZEPH_SAVE_STUB("sceSaveDataDebugCreateSaveDataRoot"),
        ZEPH_SAVE_STUB("sceSaveDataDebugGetThreadId"),
        ZEPH_SAVE_STUB("sceSaveDataDebugRemoveSaveDataRoot"),
        ZEPH_SAVE_STUB("sceSaveDataDebugTarget"),
        ZEPH_SAVE_STUB("sceSaveDataDelete5"),
        ZEPH_SAVE_STUB("sceSaveDataDeleteAllUser"),
        ZEPH_SAVE_STUB("sceSaveDataDeleteCloudData"),
        ZEPH_SAVE_STUB("sceSaveDataDeleteUser"),
        ZEPH_SAVE_STUB("sceSaveDataDirNameSearchInternal"),
        ZEPH_SAVE_STUB("sceSaveDataDownload"),
        ZEPH_SAVE_STUB("sceSaveDataGetAllSize"),
        ZEPH_SAVE_STUB("sceSaveDataGetAppLaunchedUser"),
        ZEPH_SAVE_STUB("sceSaveDataGetAutoUploadConditions"),
        ZEPH_SAVE_STUB("sceSaveDataGetAutoUploadRequestInfo"),
        ZEPH_SAVE_STUB("sceSaveDataGetAutoUploadSetting"),
        ZEPH_SAVE_STUB("sceSaveDataGetBoundPsnAccountCount"),
        ZEPH_SAVE_STUB("sceSaveDataGetClientThreadPriority"),
        ZEPH_SAVE_STUB("sceSaveDataGetCloudQuotaInfo"),
        ZEPH_SAVE_STUB("sceSaveDataGetDataBaseFilePath"),
        ZEPH_SAVE_STUB("sceSaveDataGetEventInfo"),
        ZEPH_SAVE_STUB("sceSaveDataGetFormat"),
        ZEPH_SAVE_STUB("sceSaveDataGetMountedSaveDataCount"),
        ZEPH_SAVE_STUB("sceSaveDataGetSaveDataCount"),
        ZEPH_SAVE_STUB("sceSaveDataGetSaveDataRootDir"),
        ZEPH_SAVE_STUB("sceSaveDataGetSaveDataRootPath"),
        ZEPH_SAVE_STUB("sceSaveDataGetSaveDataRootUsbPath"),
        ZEPH_SAVE_STUB("sceSaveDataGetSavePoint"),
        ZEPH_SAVE_STUB("sceSaveDataGetUpdatedDataCount"),
        ZEPH_SAVE_STUB("sceSaveDataInitializeForCdlg"),
        ZEPH_SAVE_STUB("sceSaveDataIsDeletingUsbDb"),
        ZEPH_SAVE_STUB("sceSaveDataIsMounted"),
        ZEPH_SAVE_STUB("sceSaveDataMount5"),
        ZEPH_SAVE_STUB("sceSaveDataMountInternal"),
        ZEPH_SAVE_STUB("sceSaveDataMountSys"),
        ZEPH_SAVE_STUB("sceSaveDataPromote5"),
        ZEPH_SAVE_STUB("sceSaveDataRebuildDatabase"),
        ZEPH_SAVE_STUB("sceSaveDataRegisterEventCallback"),
        ZEPH_SAVE_STUB("sceSaveDataRestoreBackupDataForCdlg"),
        ZEPH_SAVE_STUB("sceSaveDataRestoreLoadSaveDataMemory"),
        ZEPH_SAVE_STUB("sceSaveDataSetAutoUploadSetting"),
        ZEPH_SAVE_STUB("sceSaveDataSetEventInfo"),
        ZEPH_SAVE_STUB("sceSaveDataSetSaveDataLibraryUser"),
        ZEPH_SAVE_STUB("sceSaveDataShutdownStart"),
        ZEPH_SAVE_STUB("sceSaveDataSupportedFakeBrokenStatus"),
        ZEPH_SAVE_STUB("sceSaveDataSyncCloudList"),
        ZEPH_SAVE_STUB("sceSaveDataUmountSys"),
        ZEPH_SAVE_STUB("sceSaveDataUnregisterEventCallback"),
        ZEPH_SAVE_STUB("sceSaveDataUpload"),
        ZEPH_SAVE_STUB("Func_02E4C4D201716422"),
    };
#undef ZEPH_SAVE_STUB
    return bodies;
}

} // namespace Libraries::SaveData
