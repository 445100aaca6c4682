#include "orbis/internals/gnm_driver/gnm_driver.h"

#include "orbis/common/error_codes.h"
#include "orbis/core/platform/interrupts.h"
#include "orbis/internals/kernel/equeue/equeue.h"

namespace Libraries::GnmDriver {

namespace {

s32 sceGnmAddEqEvent(s64 eq, u64 id, void* udata) { return AddEqEvent(eq, id, udata); }

} // namespace

s32 AddEqEvent(s64 eq, u64 id, void* udata) {
    using namespace Libraries::Kernel;
    const std::shared_ptr<EventQueue> queue = EventQueueRegistry::Find(static_cast<s32>(eq));
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    const bool existed = queue->HasEvent(id, kFilterGraphicsCore);
    KernelEvent ev;
    ev.event = {id, kFilterGraphicsCore, kEvAdd, 0, static_cast<s64>(id), reinterpret_cast<u64>(udata)};
    queue->AddEvent(ev);

    // Owners are keyed by the queue's serial, not its address: a later queue at the address of a
    // deleted one is another owner.
    const Platform::InterruptId line = static_cast<u32>(id);
    std::weak_ptr<EventQueue> weak = queue;
    const bool registered = Platform::InterruptController::Instance().Register(
        line, queue->Serial(), [weak, id](Platform::InterruptId n) {
            // Lines 7 to 63 are accepted but never delivered.
            if (n >= 7 && n != Platform::kInterruptGfxEop) {
                return;
            }
            if (const auto q = weak.lock()) {
                q->TriggerEvent(id, kFilterGraphicsCore, id);
            }
        });
    if (!registered) {
        // The event would never fire; one an earlier registration added stays.
        if (!existed) {
            queue->RemoveEvent(id, kFilterGraphicsCore);
        }
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    return ORBIS_OK;
}

std::span<const Core::HleBody> HleBodies() {
    using Core::HleEntry;
    static const Core::HleBody bodies[] = {
        {"libSceGnmDriver", "sceGnmAddEqEvent", HleEntry<&sceGnmAddEqEvent>()},
    };
    return bodies;
}

} // namespace Libraries::GnmDriver
