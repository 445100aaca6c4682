#include "game/patches/hooks.h"

#include <atomic>
#include <cstring>

#include "game/patches/code_stubs.h"
#include "game/patches/trampoline.h"

namespace Zeph::Patches {

float TargetFrameRate = 59.94f;
float AspectOffset = 0.0f;

namespace {

template <typename T>
T* Game(u64 rva) {
    return reinterpret_cast<T*>(GameBase + rva);
}

u64 BumpAllocate(u64 allocator, u32 size, u32 alignment) {
    const u64 align = alignment >= 5 ? alignment : 4;
    const u64 size4 = (u64{size} + 3) & ~u64{3};
    auto* offset = reinterpret_cast<std::atomic<u64>*>(allocator);
    u64 old = offset->load(std::memory_order_relaxed);
    u64 start;
    do {
        start = (old + align - 1) & ~(align - 1);
    } while (!offset->compare_exchange_weak(old, start + size4, std::memory_order_acq_rel));
    const u64 base = *reinterpret_cast<const u64*>(allocator + 8);
    return base + (start & 0xFFFFFFFFull);
}

} // namespace

u64 JobSpinWaitHook(const u32* word) {
    WaitForFlag(word, 0);
    return 0;
}

u64 TracedBumpAllocate4(u64 allocator, u64 ignored, u32 size, u32 alignment) {
    (void)ignored;
    return BumpAllocate(allocator, size, alignment);
}

u64 TracedBumpAllocate3(u64 allocator, u32 size, u32 alignment) { return BumpAllocate(allocator, size, alignment); }

} // namespace Zeph::Patches

namespace Zeph::PromptModels {

bool StartButtonTextFound = false;

u64 OnResourceLoaded(const u8* header, const u8* payload) {
    // The game's registration: its handler for the payload's first byte, virtual slot 10.
    const u64 handler = reinterpret_cast<const u64*>(Patches::GameBase + 0x15c47e0)[payload[0]];
    if (handler == 0) {
        return 0;
    }
    const u64 table = *reinterpret_cast<const u64*>(handler);
    using Register = u64 (*)(u64, const u8*, const u8*);
    return reinterpret_cast<Register>(*reinterpret_cast<const u64*>(table + 80))(handler, header, payload);
}

} // namespace Zeph::PromptModels
