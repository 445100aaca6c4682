#pragma once
// The application-content library: the game's additional content, found in the additional-content
// folder and mounted at "/addcont%d", its integer parameters and the temporary-data mount point.
#include <filesystem>
#include <span>

#include "orbis/common/types.h"

namespace Core {
struct HleBody;
}

namespace Libraries::AppContent {

constexpr s32 ORBIS_APP_CONTENT_ERROR_PARAMETER = static_cast<s32>(0x80D90002u);
constexpr s32 ORBIS_APP_CONTENT_ERROR_BUSY = static_cast<s32>(0x80D90003u);
constexpr s32 ORBIS_APP_CONTENT_ERROR_NOT_MOUNTED = static_cast<s32>(0x80D90005u);
constexpr s32 ORBIS_APP_CONTENT_ERROR_DRM_NO_ENTITLEMENT = static_cast<s32>(0x80D90007u);

constexpr u32 kAddcontStatusInstalled = 4;
constexpr std::size_t kMaxAddcont = 2500;
constexpr u32 kAddcontEventType = 0x10000003;

struct OrbisNpUnifiedEntitlementLabel {
    char data[17];
    char padding[3];
};
static_assert(sizeof(OrbisNpUnifiedEntitlementLabel) == 20);

struct OrbisAppContentAddcontInfo {
    OrbisNpUnifiedEntitlementLabel entitlement_label;
    u32 status;
};
static_assert(sizeof(OrbisAppContentAddcontInfo) == 24);

struct OrbisAppContentMountPoint {
    char data[16];
};

// What the library needs from the runtime above it.
struct AppContentConfig {
    // The folder holding one sub-folder of packages per title id.
    std::filesystem::path addcont_folder;
    // Queues a system-service event of this type (with an all-zero payload) for the game.
    void (*queue_system_event)(u32 type) = nullptr;
};
void Configure(const AppContentConfig& config);
// The game's compiled SDK version, set when the library is registered.
void SetCompiledSdkVersion(u32 version);
// Forgets every recorded package (tests).
void ResetForTest();

s32 sceAppContentInitialize(const void* init_param, void* boot_param);
s32 sceAppContentAddcontMount(u32 service_label, const OrbisNpUnifiedEntitlementLabel* label,
                              OrbisAppContentMountPoint* mount_point);
s32 sceAppContentGetAddcontInfo(u32 service_label, const OrbisNpUnifiedEntitlementLabel* label,
                                OrbisAppContentAddcontInfo* info);
s32 sceAppContentGetAddcontInfoList(u32 service_label, OrbisAppContentAddcontInfo* list, u32 list_num,
                                    u32* hit_num);
s32 sceAppContentAppParamGetInt(u32 param_id, s32* value);
s32 sceAppContentTemporaryDataMount2(u32 option, OrbisAppContentMountPoint* mount_point);
s32 sceAppContentDownloadDataGetAvailableSpaceKb(const OrbisAppContentMountPoint* mount_point, u64* space_kb);
s32 sceAppContentTemporaryDataGetAvailableSpaceKb(const OrbisAppContentMountPoint* mount_point, u64* space_kb);

// The library's bodies for the registration table.
std::span<const Core::HleBody> HleBodies();

} // namespace Libraries::AppContent
