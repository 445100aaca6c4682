#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/named_stub.h"
#include "orbis/internals/system_service/system_service.h"

namespace Libraries::SystemService {

namespace {

// Registration order of the family: the messaging, launch and shell-core utilities, then the
// system service, its sub-libraries and the system-state manager.
constexpr const char* kLibraries[] = {
    "libSceAppMessaging",
    "libSceLncUtil",
    "libSceShellCoreUtil",
    "libSceSystemService_jvm",
    "libSceSystemService",
    "libSceSystemServiceWebApp",
    "libSceSystemServiceDbg",
    "libSceSystemStateMgr",
    "libSceSystemServiceAppLaunchLink",
    "libSceSystemServiceClosedCaption",
    "libSceSystemServiceEyeToEyeDistance",
    "libSceSystemServicePowerSaveLevel",
    "libSceSystemServiceForShellCoreOnly",
    "libSceSystemServicePadspkRouting",
    "libSceSystemServicePartyVoice",
    "libSceSystemServicePlatformPrivacy",
    "libSceSystemServiceSuspend",
    "libSceSystemServicePowerControl",
    "libSceSystemServicePs2Emu",
    "libSceSystemServiceVideoToken",
    "libSceSystemServicePsmKit",
    "libSceSystemServiceStore",
    "libSceSystemServiceTelemetry",
    "libSceSystemServiceTournamentMlg",
    "libSceSystemServiceUdsApp",
    "libSceSystemServiceVideoServiceWebApp",
    "libSceSystemServiceVoiceRecognition",
    "libSceSystemServiceWebBrowser",
    "libSceSystemServiceYouTubeAccountLinkStatus",
};

} // namespace

std::span<const Core::HleBody> HleBodies() {
    using Core::HleEntry;
    static const Core::HleBody bodies[] = {
        {"libSceSystemService", "sceSystemServiceGetDisplaySafeAreaInfo", HleEntry<&sceSystemServiceGetDisplaySafeAreaInfo>()},
        {"libSceSystemService", "sceSystemServiceGetStatus", HleEntry<&sceSystemServiceGetStatus>()},
        {"libSceSystemService", "sceSystemServiceHideSplashScreen", HleEntry<&sceSystemServiceHideSplashScreen>()},
        {"libSceSystemService", "sceSystemServiceParamGetInt", HleEntry<&sceSystemServiceParamGetInt>()},
        {"libSceSystemService", "sceSystemServiceReceiveEvent", HleEntry<&sceSystemServiceReceiveEvent>()},
#define ZEPH_HLE_STUB(library, name)                                                                  \
    {library, name, HleEntry<&Core::NamedStub<Common::Log::Class::Lib_SystemService, name>>()},
#include "system_service_stubs.inc"
#undef ZEPH_HLE_STUB
    };
    return bodies;
}

void RegisterSystemServiceLibraries(Core::Loader::SymbolsResolver* resolver) {
    SetCompiledSdkVersion(ElfInfo::Instance().CompiledSdkVer());
    const std::vector<std::span<const Core::HleBody>> lists{HleBodies()};
    for (const char* library : kLibraries) {
        Core::RegisterHleTableLibrary(resolver, library, lists);
    }
}

} // namespace Libraries::SystemService
