#include "orbis/core/loader/hle.h"
#include "orbis/core/loader/named_stub.h"
#include "orbis/internals/ajm/ajm.h"

namespace Libraries::Ajm {

std::span<const Core::HleBody> HleBodies() {
    using Core::HleEntry;
    constexpr auto cls = Common::Log::Class::Lib_Ajm;
    static const Core::HleBody bodies[] = {
        {"libSceAjm", "sceAjmBatchCancel", HleEntry<&sceAjmBatchCancel>()},
        {"libSceAjm", "sceAjmBatchErrorDump", HleEntry<&Core::NamedStub<cls, "sceAjmBatchErrorDump">>()},
        {"libSceAjm", "sceAjmBatchJobControlBufferRa", HleEntry<&sceAjmBatchJobControlBufferRa>()},
        {"libSceAjm", "sceAjmBatchJobInlineBuffer", HleEntry<&sceAjmBatchJobInlineBuffer>()},
        {"libSceAjm", "sceAjmBatchJobRunBufferRa", HleEntry<&sceAjmBatchJobRunBufferRa>()},
        {"libSceAjm", "sceAjmBatchJobRunSplitBufferRa", HleEntry<&sceAjmBatchJobRunSplitBufferRa>()},
        {"libSceAjm", "sceAjmBatchStartBuffer", HleEntry<&sceAjmBatchStartBuffer>()},
        {"libSceAjm", "sceAjmBatchWait", HleEntry<&sceAjmBatchWait>()},
        {"libSceAjm", "sceAjmDecAt9ParseConfigData", HleEntry<&Core::NamedStub<cls, "sceAjmDecAt9ParseConfigData">>()},
        {"libSceAjm", "sceAjmDecMp3ParseFrame", HleEntry<&sceAjmDecMp3ParseFrame>()},
        {"libSceAjm", "sceAjmFinalize", HleEntry<&Core::NamedStub<cls, "sceAjmFinalize">>()},
        {"libSceAjm", "sceAjmInitialize", HleEntry<&sceAjmInitialize>()},
        {"libSceAjm", "sceAjmInstanceCodecType", HleEntry<&sceAjmInstanceCodecType>()},
        {"libSceAjm", "sceAjmInstanceCreate", HleEntry<&sceAjmInstanceCreate>()},
        {"libSceAjm", "sceAjmInstanceDestroy", HleEntry<&sceAjmInstanceDestroy>()},
        {"libSceAjm", "sceAjmInstanceExtend", HleEntry<&Core::NamedStub<cls, "sceAjmInstanceExtend">>()},
        {"libSceAjm", "sceAjmInstanceSwitch", HleEntry<&Core::NamedStub<cls, "sceAjmInstanceSwitch">>()},
        {"libSceAjm", "sceAjmMemoryRegister", HleEntry<&sceAjmMemoryRegister>()},
        {"libSceAjm", "sceAjmMemoryUnregister", HleEntry<&sceAjmMemoryUnregister>()},
        {"libSceAjm", "sceAjmModuleRegister", HleEntry<&sceAjmModuleRegister>()},
        {"libSceAjm", "sceAjmModuleUnregister", HleEntry<&Core::NamedStub<cls, "sceAjmModuleUnregister">>()},
        {"libSceAjm", "sceAjmStrError", HleEntry<&Core::NamedStub<cls, "sceAjmStrError">>()},
    };
    return bodies;
}

} // namespace Libraries::Ajm
