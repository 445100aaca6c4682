#include "orbis/internals/kernel/equeue/equeue_bodies.h"
#include "orbis/internals/kernel/equeue/equeue_calls.h"

namespace Libraries::Kernel {

std::span<const Core::HleBody> EqueueHleBodies() {
    using Core::HleEntry;
    static const Core::HleBody bodies[] = {
        {"libkernel", "sceKernelCreateEqueue", HleEntry<&sceKernelCreateEqueue>()},
        {"libkernel", "sceKernelDeleteEqueue", HleEntry<&sceKernelDeleteEqueue>()},
        {"libkernel", "sceKernelWaitEqueue", HleEntry<&sceKernelWaitEqueue>()},
        {"libkernel", "sceKernelGetEventUserData", HleEntry<&sceKernelGetEventUserData>()},
        {"libkernel", "sceKernelAddUserEvent", HleEntry<&sceKernelAddUserEvent>()},
        {"libkernel", "sceKernelAddUserEventEdge", HleEntry<&sceKernelAddUserEventEdge>()},
        {"libkernel", "sceKernelAddHRTimerEvent", HleEntry<&sceKernelAddHRTimerEvent>()},
        {"libkernel", "sceKernelDeleteHRTimerEvent", HleEntry<&sceKernelDeleteHRTimerEvent>()},
        {"libkernel", "sceKernelAddTimerEvent", HleEntry<&sceKernelAddTimerEvent>()},
        {"libkernel", "sceKernelDeleteTimerEvent", HleEntry<&sceKernelDeleteTimerEvent>()},
        {"libkernel", "sceKernelTriggerUserEvent", HleEntry<&sceKernelTriggerUserEvent>()},
        {"libkernel", "sceKernelDeleteUserEvent", HleEntry<&sceKernelDeleteUserEvent>()},
        {"libkernel", "sceKernelGetEventId", HleEntry<&sceKernelGetEventId>()},
        {"libkernel", "sceKernelGetEventFilter", HleEntry<&sceKernelGetEventFilter>()},
        {"libkernel", "sceKernelGetEventData", HleEntry<&sceKernelGetEventData>()},
        {"libScePosix", "kqueue", HleEntry<&posix_kqueue>()},
        {"libScePosix", "kevent", HleEntry<&posix_kevent>()},
    };
    return bodies;
}

} // namespace Libraries::Kernel
