#include "orbis/core/cpu_patches/guest_thread_pointer.h"

#include <stdexcept>

namespace Core {

thread_local __attribute__((tls_model("initial-exec"))) u64 g_guest_thread_pointer = 0;

s32 GuestThreadPointerFsOffset() {
    static const s32 offset = [] {
        // The C library keeps the thread block's own address at FS:0.
        u64 fs_base;
        asm volatile("mov %%fs:0, %0" : "=r"(fs_base));
        const s64 delta = static_cast<s64>(reinterpret_cast<u64>(&g_guest_thread_pointer) - fs_base);
        if (delta < INT32_MIN || delta > INT32_MAX) {
            throw std::runtime_error("Guest thread pointer is out of FS reach");
        }
        return static_cast<s32>(delta);
    }();
    return offset;
}

} // namespace Core
