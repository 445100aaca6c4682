// The walk's cost per packet over a stream of register packets, beside a plain copy of the same
// bytes; and the fixed cost of a frame with nothing in it.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "gpu/vulkan/frame/packets.h"
#include "gpu/vulkan/renderer/setup.h"
#include "support/vulkan/renderer_harness.h"

namespace {

// An upper bound: the stream built below ends a little short of it.
constexpr size_t kStreamBytes = 1 << 20;

// 1 MiB of context, SH and uconfig writes of 1 to 16 values, with target tags and NOPs between.
std::vector<u32> RegisterStream() {
    std::vector<u32> d;
    u32 k = 0;
    // One turn adds at most 20 dwords (a header, an offset, 16 values and a two-dword NOP), or 80
    // bytes, so stopping 256 bytes early keeps the stream under 1 MiB.
    while (d.size() * 4 < kStreamBytes - 64 * 4) {
        const u32 opcode = k % 3 == 0 ? 0x69 : k % 3 == 1 ? 0x76 : 0x79;
        const u32 count = 1 + k % 16;
        // The plain offsets end at 999, so even a run of 16 values stays below register 1,024. The
        // other branch needs k to be a multiple of 21: k = 21 gives 0x318 + 15 × 5 = 0x363.
        const u32 offset = opcode == 0x69 && k % 7 == 0 ? 0x318 + 15 * (k % 8) : (k * 37) % 1000;
        // The header's count field holds the body's dwords less one. The body is the offset plus
        // the values, so the number of values goes in unchanged: k = 1 writes 0xC0027600, offset
        // 37, then 1 and 2.
        d.push_back(0xC0000000u | (count << 16) | (opcode << 8));
        d.push_back(offset);
        for (u32 v = 0; v < count; ++v) {
            d.push_back(k + v);
        }
        if (k % 5 == 0) {
            d.push_back(0xC0001000u);
            d.push_back(0x00400080u);
        }
        ++k;
    }
    return d;
}

// Only counts what the walk passes on, so that the walk's own cost is what gets measured.
struct NullSink : Gpu::PacketSink {
    void ExecutePacket(u32, const u32*, u64, u64, u64) override { ++packets; }
    u64 packets = 0;
};

void BM_WalkRegisterPackets(benchmark::State& state) {
    const std::vector<u32> stream = RegisterStream();
    const Gpu::Segment segment{stream.data(), stream.size()};
    Gpu::Registers regs;
    NullSink sink;
    for (auto _ : state) {
        Gpu::WalkStream(regs, {&segment, 1}, {}, {1, 0}, true, sink);
        benchmark::DoNotOptimize(regs.context.data());
    }
    // Counts the stream's real size, as the copy below does, so that the two rates compare
    // directly.
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * stream.size() * 4));
}
BENCHMARK(BM_WalkRegisterPackets);

void BM_CopyOneMiB(benchmark::State& state) {
    const std::vector<u32> stream = RegisterStream();
    std::vector<u32> out(stream.size());
    for (auto _ : state) {
        std::memcpy(out.data(), stream.data(), stream.size() * 4);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * stream.size() * 4));
}
BENCHMARK(BM_CopyOneMiB);

void BM_EmptySubmit(benchmark::State& state) {
    std::string why;
    Gpu::VulkanContext* context = TestSupport::SharedVulkanDevice(&why);
    if (context == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto renderer = Gpu::CreateRenderer(*context, Gpu::SetupInputs{});
    if (renderer == nullptr) {
        state.SkipWithError("renderer set-up failed");
        return;
    }
    // The read hands the guest pointer straight back, without a copy or a check.
    const Gpu::CpuRead read{nullptr, [](void*, const void* guest, u64) { return guest; }};
    const std::function<void()> captured = [] {};
    for (auto _ : state) {
        renderer->Submit({}, read, {}, captured);
    }
    // Spins until PollFrame returns true, while the renderer still exists; the timer has already
    // stopped, so the wait is not part of the figure.
    while (!renderer->PollFrame()) {
    }
}
BENCHMARK(BM_EmptySubmit)->Unit(benchmark::kMicrosecond);

} // namespace
