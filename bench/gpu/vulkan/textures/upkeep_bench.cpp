// Eviction of 10,000 guest textures, half of them stale, with write records naming some of them;
// beside the walk that finds nothing to drop, which every 64th frame pays.
#include <benchmark/benchmark.h>

#include "gpu/vulkan/textures/fake_images.h"
#include "gpu/vulkan/textures/eviction.h"
#include "gpu/vulkan/textures/guest_texture.h"

namespace {

constexpr u32 kFrame = 1 << 20;

void Fill(Gpu::GuestTextures& guest, std::vector<Gpu::GpuWrite>& writes, bool stale) {
    for (u64 i = 0; i < 10000; ++i) {
        Gpu::GuestTex& t = guest.guestTextures[i * 0x9E3779B97F4A7C15ull];
        t.address = i << 16;
        t.lastCheckedFrame = stale && i % 2 == 0 ? kFrame - 1000 : kFrame - 3;
        t.tex.image = reinterpret_cast<VkImage>(0x1000 + i);
        if (i % 16 == 0) {
            writes.push_back({t.address, t.address + 0x1000, i, &t, 1, 0});
        }
    }
}

void EvictTextures(benchmark::State& state) {
    const bool stale = state.range(0) != 0;
    TexturesTest::FakeImages f;
    f.s->frame.frameNumber = kFrame;
    for (auto _ : state) {
        state.PauseTiming();
        Gpu::GuestTextures guest;
        std::vector<Gpu::GpuWrite> writes;
        Fill(guest, writes, stale);
        Gpu::Upkeep u;
        u.guest = &guest;
        u.writes.current = &writes;
        state.ResumeTiming();
        Gpu::Evict(*f.s, u, 64, false, false);
        benchmark::DoNotOptimize(u.retired.images.size());
        state.PauseTiming();
        u.retired = {};
        state.ResumeTiming();
    }
}
BENCHMARK(EvictTextures)->ArgName("stale")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
