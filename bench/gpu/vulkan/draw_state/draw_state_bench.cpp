// The cost per draw of decoding a draw's targets and fixed-function state, its blend (a cache
// hit) and keeping the open pass, over 1,000 draws to the same targets; the allocations counter
// shows what the common path allocates (nothing). Beside it, a copy of the 4 KiB context register
// file per draw as the scale.
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include <benchmark/benchmark.h>

#include "gpu/vulkan/frame/blend.h"
#include "gpu/vulkan/frame/passes.h"

// The replaced operators below pair malloc with free; GCC sees the library's new inlined beside
// them and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<u64> allocations{0};
} // namespace

// Counts every allocation of the process; the storage is the default one's.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr u32 kDraws = 1000;

// Two fixed targets, found without a map.
struct FixedTargets : Gpu::TargetSource {
    FixedTargets() {
        for (Gpu::Target* t : {&colour, &depth}) {
            t->imageWidth = t->width = 1280;
            t->imageHeight = t->height = 720;
        }
        colour.format = VK_FORMAT_R8G8B8A8_UNORM;
        colour.image.view = reinterpret_cast<VkImageView>(1);
        colour.image.image = reinterpret_cast<VkImage>(2);
        depth.format = VK_FORMAT_D32_SFLOAT;
        depth.depth = 1;
        depth.image.view = reinterpret_cast<VkImageView>(3);
        depth.image.image = reinterpret_cast<VkImage>(4);
    }
    Gpu::Target* Find(const Gpu::TargetRequest& q) override { return q.depth ? &depth : &colour; }
    VkImageView View(Gpu::Target* t, VkFormat) override { return t->image.view; }
    Gpu::Target colour;
    Gpu::Target depth;
};

void Set(Gpu::Registers& r, u32 reg, u32 value) {
    if (reg >= 0xC000) {
        r.uconfig[reg - 0xC000] = value;
    } else {
        r.context[reg - 0xA000] = value;
    }
}

// A depth-tested, blended triangle-list draw into a 1280 × 720 colour target.
Gpu::Registers DrawRegisters() {
    Gpu::Registers r;
    Set(r, 0xC242, 4);
    Set(r, 0xA202, 1 << 4);
    Set(r, 0xA318, 0x100);
    Set(r, 0xA319, 1280 / 8 - 1);
    Set(r, 0xA31A, 1280 * 720 / 64 - 1);
    Set(r, 0xA31C, 10 << 2);
    Set(r, 0xA31D, 0);
    Set(r, 0xA1C5, 1);
    Set(r, 0xA08E, 0xF);
    Set(r, 0xA1E0, 1u << 30 | 4 | 5 << 8);
    Set(r, 0xA206, 0x3F);
    const f32 v[6] = {640, 640, 360, 360, 0.5f, 0.5f};
    for (u32 k = 0; k < 6; ++k) {
        Set(r, 0xA10F + k, std::bit_cast<u32>(v[k]));
    }
    for (u32 tl : {0xA00Cu, 0xA081u, 0xA090u, 0xA094u}) {
        Set(r, tl, 0);
        Set(r, tl + 1, 0x4000 | 0x4000 << 16);
    }
    Set(r, 0xA010, 3);
    Set(r, 0xA014, 0x2000);
    Set(r, 0xA016, (1280 / 8 - 1) | (720 / 8 - 1) << 11);
    Set(r, 0xA200, 1 << 1 | 1 << 2 | 1 << 4);
    Set(r, 0xA000, 0);
    r.psAddress = 0x1000;
    return r;
}

void BM_DrawFirstHalf(benchmark::State& state) {
    const Gpu::Registers regs = DrawRegisters();
    FixedTargets targets;
    Gpu::BlendCache blend;
    Gpu::BarrierEnv env;
    env.calls.pipelineBarrier = [](VkCommandBuffer, const VkDependencyInfo&) {};
    env.calls.endRendering = [](VkCommandBuffer) {};
    Gpu::RecordingThread thread;
    thread.env = &env;
    Gpu::OpenPass open;
    Gpu::PassCalls calls;
    calls.beginRendering = [](VkCommandBuffer, const VkRenderingInfo&) {};
    calls.endRendering = [](VkCommandBuffer) {};
    calls.clearAttachments = [](VkCommandBuffer, const VkClearAttachment&, const VkClearRect&) {};
    Gpu::PassContext pass{thread, open, calls, false, false, {}};
    const Gpu::ResourceUse uses[2] = {{5, 0}, {6, 0}};
    // The first draw begins the pass and fills the caches; the measured ones keep them.
    Gpu::DrawTargets d;
    Gpu::DrawSkip skip;
    Gpu::DecodeDrawTargets(regs, targets, {}, d, skip);
    Gpu::BeginDrawPass(pass, d, uses, 1);
    const u64 before = allocations.load();
    u64 draws = 0;
    for (auto _ : state) {
        for (u32 k = 0; k < kDraws; ++k) {
            const bool ok = Gpu::DecodeDrawTargets(regs, targets, {}, d, skip);
            bool translated = false;
            const Gpu::BlendResult& b = blend.Get(Gpu::MakeBlendKey(regs, true, 1, d.colourCount), translated);
            Gpu::BeginDrawPass(pass, d, uses, 1);
            benchmark::DoNotOptimize(ok);
            benchmark::DoNotOptimize(b.equation[0][0]);
        }
        draws += kDraws;
    }
    state.counters["allocs_per_draw"] =
        benchmark::Counter(static_cast<double>(allocations.load() - before) / static_cast<double>(draws));
    state.counters["draws"] = benchmark::Counter(static_cast<double>(draws), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrawFirstHalf);

void BM_ContextCopyReference(benchmark::State& state) {
    const Gpu::Registers regs = DrawRegisters();
    static Gpu::Registers copy;
    u64 draws = 0;
    for (auto _ : state) {
        for (u32 k = 0; k < kDraws; ++k) {
            std::memcpy(copy.context.data(), regs.context.data(), sizeof(copy.context));
            benchmark::ClobberMemory();
        }
        draws += kDraws;
    }
    state.counters["draws"] = benchmark::Counter(static_cast<double>(draws), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ContextCopyReference);

} // namespace
