// The library's entries: the calls with behaviour and the ones that only log.
#include "orbis/common/log.h"
#include "orbis/core/loader/hle.h"
#include "orbis/internals/app_content/app_content.h"

namespace Libraries::AppContent {

std::span<const Core::HleBody> HleBodies() {
    using Core::HleEntry;
    constexpr const char* kLib = "libSceAppContent";
#define BODY(lib, symbol, f) {lib, symbol, HleEntry<&f>()}
#define STUB(lib, symbol) {lib, symbol, HleEntry<&Core::StubbedFunction<Common::Log::Class::Lib_AppContent>>()}
    static const Core::HleBody bodies[] = {
        STUB(kLib, "_Z5dummyv"),
        STUB(kLib, "sceAppContentAddcontDelete"),
        STUB(kLib, "sceAppContentAddcontEnqueueDownload"),
        STUB(kLib, "sceAppContentAddcontEnqueueDownloadSp"),
        BODY(kLib, "sceAppContentAddcontMount", sceAppContentAddcontMount),
        STUB(kLib, "sceAppContentAddcontShrink"),
        STUB(kLib, "sceAppContentAddcontUnmount"),
        BODY(kLib, "sceAppContentAppParamGetInt", sceAppContentAppParamGetInt),
        STUB(kLib, "sceAppContentAppParamGetString"),
        STUB(kLib, "sceAppContentDownload0Expand"),
        STUB(kLib, "sceAppContentDownload0Shrink"),
        STUB(kLib, "sceAppContentDownload1Expand"),
        STUB(kLib, "sceAppContentDownload1Shrink"),
        STUB(kLib, "sceAppContentDownloadDataFormat"),
        BODY(kLib, "sceAppContentDownloadDataGetAvailableSpaceKb", sceAppContentDownloadDataGetAvailableSpaceKb),
        STUB(kLib, "sceAppContentGetAddcontDownloadProgress"),
        BODY(kLib, "sceAppContentGetAddcontInfo", sceAppContentGetAddcontInfo),
        BODY(kLib, "sceAppContentGetAddcontInfoList", sceAppContentGetAddcontInfoList),
        STUB(kLib, "sceAppContentGetRegion"),
        BODY(kLib, "sceAppContentInitialize", sceAppContentInitialize),
        STUB(kLib, "sceAppContentRequestPatchInstall"),
        STUB(kLib, "sceAppContentSmallSharedDataFormat"),
        STUB(kLib, "sceAppContentSmallSharedDataGetAvailableSpaceKb"),
        STUB(kLib, "sceAppContentSmallSharedDataMount"),
        STUB(kLib, "sceAppContentSmallSharedDataUnmount"),
        STUB(kLib, "sceAppContentTemporaryDataFormat"),
        BODY(kLib, "sceAppContentTemporaryDataGetAvailableSpaceKb", sceAppContentTemporaryDataGetAvailableSpaceKb),
        STUB(kLib, "sceAppContentTemporaryDataMount"),
        BODY(kLib, "sceAppContentTemporaryDataMount2", sceAppContentTemporaryDataMount2),
        STUB(kLib, "sceAppContentTemporaryDataUnmount"),
        STUB("libSceAppContentPft", "sceAppContentGetPftFlag"),
        STUB("libSceAppContentBundle", "Func_C59A36FF8D7C59DA"),
        STUB("libSceAppContentIro", "sceAppContentAddcontEnqueueDownloadByEntitlementId"),
        STUB("libSceAppContentIro", "sceAppContentAddcontMountByEntitlementId"),
        STUB("libSceAppContentIro", "sceAppContentGetAddcontInfoByEntitlementId"),
        STUB("libSceAppContentIro", "sceAppContentGetAddcontInfoListByIroTag"),
        STUB("libSceAppContentSc", "sceAppContentGetDownloadedStoreCountry"),
    };
#undef BODY
#undef STUB
    return bodies;
}

} // namespace Libraries::AppContent
