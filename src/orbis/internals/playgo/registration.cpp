#include "orbis/core/loader/hle.h"
#include "orbis/internals/playgo/playgo.h"

namespace Libraries::PlayGo {

std::span<const Core::HleBody> HleBodies() {
    using Core::HleEntry;
    static const Core::HleBody bodies[] = {
        {"libSceDbgPlayGo", "sceDbgPlayGoRequestNextChunk", HleEntry<&Core::StubbedFunction<Common::Log::Class::Lib_PlayGo>>()},
        {"libSceDbgPlayGo", "sceDbgPlayGoSnapshot", HleEntry<&Core::StubbedFunction<Common::Log::Class::Lib_PlayGo>>()},
        {"libScePlayGo", "scePlayGoClose", HleEntry<&scePlayGoClose>()},
        {"libScePlayGo", "scePlayGoGetChunkId", HleEntry<&scePlayGoGetChunkId>()},
        {"libScePlayGo", "scePlayGoGetEta", HleEntry<&scePlayGoGetEta>()},
        {"libScePlayGo", "scePlayGoGetInstallSpeed", HleEntry<&scePlayGoGetInstallSpeed>()},
        {"libScePlayGo", "scePlayGoGetLanguageMask", HleEntry<&scePlayGoGetLanguageMask>()},
        {"libScePlayGo", "scePlayGoGetLocus", HleEntry<&scePlayGoGetLocus>()},
        {"libScePlayGo", "scePlayGoGetProgress", HleEntry<&scePlayGoGetProgress>()},
        {"libScePlayGo", "scePlayGoGetToDoList", HleEntry<&scePlayGoGetToDoList>()},
        {"libScePlayGo", "scePlayGoInitialize", HleEntry<&scePlayGoInitialize>()},
        {"libScePlayGo", "scePlayGoOpen", HleEntry<&scePlayGoOpen>()},
        {"libScePlayGo", "scePlayGoPrefetch", HleEntry<&scePlayGoPrefetch>()},
        {"libScePlayGo", "scePlayGoSetInstallSpeed", HleEntry<&scePlayGoSetInstallSpeed>()},
        {"libScePlayGo", "scePlayGoSetLanguageMask", HleEntry<&scePlayGoSetLanguageMask>()},
        {"libScePlayGo", "scePlayGoSetToDoList", HleEntry<&scePlayGoSetToDoList>()},
        {"libScePlayGo", "scePlayGoTerminate", HleEntry<&scePlayGoTerminate>()},
    };
    return bodies;
}

} // namespace Libraries::PlayGo
