#include "game/patches/hooks.h"

#include <atomic>
#include <cmath>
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

// The motion-sound operands follow the frame time the hooks set (above 60 fps only).
void UpdateMotionSound() {
    if (MotionSoundArea == nullptr) {
        return;
    }
    const float v = Game<float>(0x3cdcb0)[0];
    const float dt = *Game<float>(0x3cdca0);
    const float compare = v > 0 ? v * 0.01f * 59.94f : 0.01f;
    const float scale = dt > 0 ? 1.0f / (dt * 59.94f) : 1.0f;
    std::memcpy(MotionSoundArea, &compare, 4);
    for (int i = 0; i < 4; ++i) {
        std::memcpy(MotionSoundArea + 16 + 4 * i, &scale, 4);
    }
}

using ArenaReset = u64 (*)(u64 descriptor);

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

void FramePeriodHook() {
    const float rate = TargetFrameRate;
    *Game<float>(0x3cdc80) = rate;
    *Game<s32>(0x1a77f30) = static_cast<s32>(std::lround(rate));
    const float dt = 1.0f / rate;
    *Game<float>(0x3cdca0) = dt;
    for (int i = 0; i < 4; ++i) {
        Game<float>(0x3cdcb0)[i] = dt;
    }
    UpdateMotionSound();
}

u64 JobSpinWaitHook(const u32* word) {
    WaitForFlag(word, 0);
    return 0;
}

u64 FlipArenasHook() {
    // The game's own bookkeeping, then its resets; the spares and back-pressure come later.
    s32& p = *Game<s32>(0x1a7805c);
    p = 1 - p;
    const auto keep_maximum = [](u64 usage_rva) {
        s32& usage = *Game<s32>(usage_rva);
        s32& maximum = *Game<s32>(usage_rva + 4);
        maximum = std::max(maximum, usage);
    };
    keep_maximum(0x1a78078);
    keep_maximum(0x1a78080);
    s32& per_frame = *Game<s32>(0x1a78088);
    s32& per_frame_max = *Game<s32>(0x1a7808c);
    per_frame_max = std::max(per_frame_max, per_frame);
    per_frame = 0;
    const auto reset = reinterpret_cast<ArenaReset>(GameBase + 0x1aaba0);
    reset(*Game<u64>(0x1a78070));
    return reset(Game<u64>(0x1a78060)[p & 1]);
}

u64 KeepGradingTableHalves(u64 object) {
    // What the replaced call did: the game's routine over its table of 32 entries.
    (void)object;
    using Build = u64 (*)(u64 table, u32 count);
    return reinterpret_cast<Build>(GameBase + 0x2c61f0)(GameBase + 0x46a5c0, 32);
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
