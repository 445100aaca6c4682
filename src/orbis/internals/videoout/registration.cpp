#include "orbis/internals/videoout/video_out.h"

namespace Libraries::VideoOut {

std::span<const Core::HleBody> HleBodies() {
    using Core::HleEntry;
    static const Core::HleBody bodies[] = {
        {"libSceVideoOut", "sceVideoOutGetFlipStatus", HleEntry<&sceVideoOutGetFlipStatus>()},
        {"libSceVideoOut", "sceVideoOutSubmitFlip", HleEntry<&sceVideoOutSubmitFlip>()},
        {"libSceVideoOut", "sceVideoOutRegisterBuffers", HleEntry<&sceVideoOutRegisterBuffers>()},
        {"libSceVideoOut", "sceVideoOutAddFlipEvent", HleEntry<&sceVideoOutAddFlipEvent>()},
        {"libSceVideoOut", "sceVideoOutAddVblankEvent", HleEntry<&sceVideoOutAddVblankEvent>()},
        {"libSceVideoOut", "sceVideoOutSysAddVblankEvent", HleEntry<&sceVideoOutAddVblankEvent>()},
        {"libSceVideoOut", "sceVideoOutSetFlipRate", HleEntry<&sceVideoOutSetFlipRate>()},
        {"libSceVideoOut", "sceVideoOutSetBufferAttribute", HleEntry<&sceVideoOutSetBufferAttribute>()},
        {"libSceVideoOut", "sceVideoOutGetResolutionStatus", HleEntry<&sceVideoOutGetResolutionStatus>()},
        {"libSceVideoOut", "sceVideoOutSysGetResolutionStatus", HleEntry<&sceVideoOutGetResolutionStatus>()},
        {"libSceVideoOut", "sceVideoOutOpen", HleEntry<&sceVideoOutOpen>()},
        {"libSceVideoOut", "sceVideoOutIsFlipPending", HleEntry<&sceVideoOutIsFlipPending>()},
        {"libSceVideoOut", "sceVideoOutUnregisterBuffers", HleEntry<&sceVideoOutUnregisterBuffers>()},
        {"libSceVideoOut", "sceVideoOutGetBufferLabelAddress", HleEntry<&sceVideoOutGetBufferLabelAddress>()},
        {"libSceVideoOut", "sceVideoOutClose", HleEntry<&sceVideoOutClose>()},
        {"libSceVideoOut", "sceVideoOutGetVblankStatus", HleEntry<&sceVideoOutGetVblankStatus>()},
        {"libSceVideoOut", "sceVideoOutSysGetVblankStatus", HleEntry<&sceVideoOutGetVblankStatus>()},
        {"libSceVideoOut", "sceVideoOutGetDeviceCapabilityInfo_", HleEntry<&sceVideoOutGetDeviceCapabilityInfo>()},
        {"libSceVideoOut", "sceVideoOutWaitVblank", HleEntry<&sceVideoOutWaitVblank>()},
        {"libSceVideoOut", "sceVideoOutGetEventId", HleEntry<&sceVideoOutGetEventId>()},
        {"libSceVideoOut", "sceVideoOutGetEventData", HleEntry<&sceVideoOutGetEventData>()},
        {"libSceVideoOut", "sceVideoOutGetEventCount", HleEntry<&sceVideoOutGetEventCount>()},
        {"libSceVideoOut", "sceVideoOutColorSettingsSetGamma_", HleEntry<&sceVideoOutColorSettingsSetGamma>()},
        {"libSceVideoOut", "sceVideoOutAdjustColor_", HleEntry<&sceVideoOutAdjustColor>()},
        {"libSceVideoOut", "sceVideoOutDeleteFlipEvent", HleEntry<&sceVideoOutDeleteFlipEvent>()},
        {"libSceVideoOut", "sceVideoOutDeleteVblankEvent", HleEntry<&sceVideoOutDeleteVblankEvent>()},
        {"libSceVideoOut", "sceVideoOutModeSetAny_", HleEntry<&sceVideoOutModeSetAny_>()},
        {"libSceVideoOut", "sceVideoOutConfigureOutputMode_", HleEntry<&sceVideoOutConfigureOutputMode_>()},
        {"libSceVideoOut", "sceVideoOutSetWindowModeMargins", HleEntry<&sceVideoOutSetWindowModeMargins>()},
        {"libSceVideoOut", "sceVideoOutSubmitChangeBufferAttribute",
         HleEntry<&sceVideoOutSubmitChangeBufferAttribute>()},
    };
    return bodies;
}

} // namespace Libraries::VideoOut
