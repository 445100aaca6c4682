// The library's entries: the calls with behaviour and the ones that only log.
#include "orbis/common/log.h"
#include "orbis/core/loader/hle.h"
#include "orbis/internals/app_content/app_content.h"

namespace Libraries::AppContent {

namespace {

#define APP_CONTENT_STUB(name)                                                                     \
    s32 name() {                                                                                   \
        LOG_ERROR(Lib_AppContent, "(STUBBED) called");                                             \
        return 0;                                                                                  \
    }

APP_CONTENT_STUB(dummy)
APP_CONTENT_STUB(sceAppContentAddcontDelete)
APP_CONTENT_STUB(sceAppContentAddcontEnqueueDownload)
APP_CONTENT_STUB(sceAppContentAddcontEnqueueDownloadSp)
APP_CONTENT_STUB(sceAppContentAddcontShrink)
APP_CONTENT_STUB(sceAppContentAddcontUnmount)
APP_CONTENT_STUB(sceAppContentAppParamGetString)
APP_CONTENT_STUB(sceAppContentDownload0Expand)
APP_CONTENT_STUB(sceAppContentDownload0Shrink)
APP_CONTENT_STUB(sceAppContentDownload1Expand)
APP_CONTENT_STUB(sceAppContentDownload1Shrink)
APP_CONTENT_STUB(sceAppContentDownloadDataFormat)
APP_CONTENT_STUB(sceAppContentGetAddcontDownloadProgress)
APP_CONTENT_STUB(sceAppContentGetRegion)
APP_CONTENT_STUB(sceAppContentRequestPatchInstall)
APP_CONTENT_STUB(sceAppContentSmallSharedDataFormat)
APP_CONTENT_STUB(sceAppContentSmallSharedDataGetAvailableSpaceKb)
APP_CONTENT_STUB(sceAppContentSmallSharedDataMount)
APP_CONTENT_STUB(sceAppContentSmallSharedDataUnmount)
APP_CONTENT_STUB(sceAppContentTemporaryDataFormat)
APP_CONTENT_STUB(sceAppContentTemporaryDataMount)
APP_CONTENT_STUB(sceAppContentTemporaryDataUnmount)
APP_CONTENT_STUB(sceAppContentGetPftFlag)
APP_CONTENT_STUB(Func_C59A36FF8D7C59DA)
APP_CONTENT_STUB(sceAppContentAddcontEnqueueDownloadByEntitlementId)
APP_CONTENT_STUB(sceAppContentAddcontMountByEntitlementId)
APP_CONTENT_STUB(sceAppContentGetAddcontInfoByEntitlementId)
APP_CONTENT_STUB(sceAppContentGetAddcontInfoListByIroTag)
APP_CONTENT_STUB(sceAppContentGetDownloadedStoreCountry)

#undef APP_CONTENT_STUB

} // namespace

std::span<const Core::HleBody> HleBodies() {
    using Core::HleEntry;
    constexpr const char* kLib = "libSceAppContent";
#define BODY(lib, symbol, f) {lib, symbol, HleEntry<&f>()}
    static const Core::HleBody bodies[] = {
        BODY(kLib, "_Z5dummyv", dummy),
        BODY(kLib, "sceAppContentAddcontDelete", sceAppContentAddcontDelete),
        BODY(kLib, "sceAppContentAddcontEnqueueDownload", sceAppContentAddcontEnqueueDownload),
        BODY(kLib, "sceAppContentAddcontEnqueueDownloadSp", sceAppContentAddcontEnqueueDownloadSp),
        BODY(kLib, "sceAppContentAddcontMount", sceAppContentAddcontMount),
        BODY(kLib, "sceAppContentAddcontShrink", sceAppContentAddcontShrink),
        BODY(kLib, "sceAppContentAddcontUnmount", sceAppContentAddcontUnmount),
        BODY(kLib, "sceAppContentAppParamGetInt", sceAppContentAppParamGetInt),
        BODY(kLib, "sceAppContentAppParamGetString", sceAppContentAppParamGetString),
        BODY(kLib, "sceAppContentDownload0Expand", sceAppContentDownload0Expand),
        BODY(kLib, "sceAppContentDownload0Shrink", sceAppContentDownload0Shrink),
        BODY(kLib, "sceAppContentDownload1Expand", sceAppContentDownload1Expand),
        BODY(kLib, "sceAppContentDownload1Shrink", sceAppContentDownload1Shrink),
        BODY(kLib, "sceAppContentDownloadDataFormat", sceAppContentDownloadDataFormat),
        BODY(kLib, "sceAppContentDownloadDataGetAvailableSpaceKb", sceAppContentDownloadDataGetAvailableSpaceKb),
        BODY(kLib, "sceAppContentGetAddcontDownloadProgress", sceAppContentGetAddcontDownloadProgress),
        BODY(kLib, "sceAppContentGetAddcontInfo", sceAppContentGetAddcontInfo),
        BODY(kLib, "sceAppContentGetAddcontInfoList", sceAppContentGetAddcontInfoList),
        BODY(kLib, "sceAppContentGetRegion", sceAppContentGetRegion),
        BODY(kLib, "sceAppContentInitialize", sceAppContentInitialize),
        BODY(kLib, "sceAppContentRequestPatchInstall", sceAppContentRequestPatchInstall),
        BODY(kLib, "sceAppContentSmallSharedDataFormat", sceAppContentSmallSharedDataFormat),
        BODY(kLib, "sceAppContentSmallSharedDataGetAvailableSpaceKb", sceAppContentSmallSharedDataGetAvailableSpaceKb),
        BODY(kLib, "sceAppContentSmallSharedDataMount", sceAppContentSmallSharedDataMount),
        BODY(kLib, "sceAppContentSmallSharedDataUnmount", sceAppContentSmallSharedDataUnmount),
        BODY(kLib, "sceAppContentTemporaryDataFormat", sceAppContentTemporaryDataFormat),
        BODY(kLib, "sceAppContentTemporaryDataGetAvailableSpaceKb", sceAppContentTemporaryDataGetAvailableSpaceKb),
        BODY(kLib, "sceAppContentTemporaryDataMount", sceAppContentTemporaryDataMount),
        BODY(kLib, "sceAppContentTemporaryDataMount2", sceAppContentTemporaryDataMount2),
        BODY(kLib, "sceAppContentTemporaryDataUnmount", sceAppContentTemporaryDataUnmount),
        BODY("libSceAppContentPft", "sceAppContentGetPftFlag", sceAppContentGetPftFlag),
        BODY("libSceAppContentBundle", "Func_C59A36FF8D7C59DA", Func_C59A36FF8D7C59DA),
        BODY("libSceAppContentIro", "sceAppContentAddcontEnqueueDownloadByEntitlementId",
             sceAppContentAddcontEnqueueDownloadByEntitlementId),
        BODY("libSceAppContentIro", "sceAppContentAddcontMountByEntitlementId", sceAppContentAddcontMountByEntitlementId),
        BODY("libSceAppContentIro", "sceAppContentGetAddcontInfoByEntitlementId",
             sceAppContentGetAddcontInfoByEntitlementId),
        BODY("libSceAppContentIro", "sceAppContentGetAddcontInfoListByIroTag", sceAppContentGetAddcontInfoListByIroTag),
        BODY("libSceAppContentSc", "sceAppContentGetDownloadedStoreCountry", sceAppContentGetDownloadedStoreCountry),
    };
#undef BODY
    return bodies;
}

} // namespace Libraries::AppContent
