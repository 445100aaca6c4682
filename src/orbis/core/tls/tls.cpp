/*
 * Keeps the guest thread pointer in a thread-local and works out, once per process, that
 * variable's offset from the host thread pointer, so one fs-relative read finds it on each thread.
 */
#include "orbis/core/tls/tls.h"

#include <atomic>
#include <mutex>

namespace Core {

namespace Detail {
constinit thread_local u64 t_guest_tls_base __attribute__((tls_model("initial-exec"))) = 0;
}

namespace {
std::atomic<s64> g_slot{kNoTlsSlot};
std::once_flag g_slot_once;
constinit thread_local bool t_tcb_set = false;

u64 HostThreadPointer() {
    u64 self;
    // The host C library keeps the thread pointer's own value at fs:0.
    asm volatile("mov %%fs:0, %0" : "=r"(self));
    return self;
}
} // namespace

s64 AllocateTlsSlot() {
    std::call_once(g_slot_once, [] {
        const u64 address = reinterpret_cast<u64>(&Detail::t_guest_tls_base);
        // The subtraction is unsigned and wraps; the cast makes it a negative offset. A variable
        // at 0xFF0 with the thread pointer at 0x1000 gives -16.
        g_slot.exchange(static_cast<s64>(address - HostThreadPointer()));
    });
    return g_slot.load(std::memory_order_acquire);
}

s64 GuestTlsSlot() { return g_slot.load(std::memory_order_acquire); }

void SetTcbBase(void* tcb) {
    if (t_tcb_set) {
        return;
    }
    t_tcb_set = true;
    Detail::t_guest_tls_base = reinterpret_cast<u64>(tcb);
    if (GuestTlsSlot() == kNoTlsSlot) {
        AllocateTlsSlot();
    }
}

} // namespace Core
