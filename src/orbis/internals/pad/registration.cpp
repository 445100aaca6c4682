#include "orbis/core/loader/named_stub.h"
#include "orbis/internals/pad/pad.h"

namespace Libraries::Pad {

std::span<const Core::HleBody> HleBodies() {
    using Core::HleEntry;
    static const Core::HleBody bodies[] = {
        {"libScePad", "scePadClose", HleEntry<&scePadClose>()},
        {"libScePad", "scePadDeviceClassGetExtendedInformation", HleEntry<&scePadDeviceClassGetExtendedInformation>()},
        {"libScePad", "scePadGetControllerInformation", HleEntry<&scePadGetControllerInformation>()},
        {"libScePad", "scePadGetExtControllerInformation", HleEntry<&scePadGetExtControllerInformation>()},
        {"libScePad", "scePadGetHandle", HleEntry<&scePadGetHandle>()},
        {"libScePad", "scePadGetInfo", HleEntry<&scePadGetInfo>()},
        {"libScePad", "scePadInit", HleEntry<&scePadInit>()},
        {"libScePad", "scePadOpen", HleEntry<&scePadOpen>()},
        {"libScePad", "scePadOpenExt", HleEntry<&scePadOpenExt>()},
        {"libScePad", "scePadRead", HleEntry<&scePadRead>()},
        {"libScePad", "scePadReadState", HleEntry<&scePadReadState>()},
        {"libScePad", "scePadResetLightBar", HleEntry<&scePadResetLightBar>()},
        {"libScePad", "scePadResetOrientation", HleEntry<&scePadResetOrientation>()},
        {"libScePad", "scePadSetLightBar", HleEntry<&scePadSetLightBar>()},
        {"libScePad", "scePadSetLightBarForTracker", HleEntry<&scePadSetLightBarForTracker>()},
        {"libScePad", "scePadSetVibration", HleEntry<&scePadSetVibration>()},
#define ZEPH_HLE_STUB(library, name) {library, name, HleEntry<&Core::NamedStub<Common::Log::Class::Lib_Pad, name>>()},
#include "pad_stubs.inc"
#undef ZEPH_HLE_STUB
    };
    return bodies;
}

} // namespace Libraries::Pad
