// The GPU thread's own walk of a command stream and the copy the renderer walks, both through the
// checked access to guest memory.
//
// Walk: a stream of register packets (what most of a frame is) with a memory write and a label
// every 64 packets, walked as a submission without a renderer; counter: MiB of stream per second.
// Copy: the renderer's copy of a submission of the given size; counter: GiB per second.
#include <cstring>
#include <sys/mman.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "gpu/gpu_thread/cpu_packets.h"

namespace {

using namespace Zeph::GpuThread;

// Host memory stands in for guest memory: the checked routines touch it the same way.
u8* g_region = nullptr;
u64 g_size = 0;
bool Inside(u64 addr, u64 len) {
    const u64 base = reinterpret_cast<u64>(g_region);
    return addr >= base && len <= g_size && addr - base <= g_size - len;
}
const GuestAccess kAccess{&Inside, &Inside};

void Map(u64 bytes) {
    g_size = bytes;
    g_region = static_cast<u8*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
}

void BM_WalkSubmission(benchmark::State& state) {
    const u64 stream_bytes = static_cast<u64>(state.range(0)) << 20;
    Map(stream_bytes + 0x10000);
    auto* cmd = reinterpret_cast<u32*>(g_region);
    const u64 data = reinterpret_cast<u64>(g_region) + stream_bytes;
    u64 i = 0;
    for (u64 packet = 0; i + 8 <= stream_bytes / 4; ++packet) {
        if (packet % 64 == 63) {
            const u32 write[] = {0xC0033700, 5u << 8, static_cast<u32>(data), static_cast<u32>(data >> 32),
                                 static_cast<u32>(packet)};
            std::memcpy(cmd + i, write, sizeof(write));
            i += 5;
        } else {
            // SET_CONTEXT_REG of two registers.
            const u32 set[] = {0xC0026900, 0x100, 1, 2};
            std::memcpy(cmd + i, set, sizeof(set));
            i += 4;
        }
    }
    const std::pair<const u32*, u32> buffers[1] = {{cmd, static_cast<u32>(i)}};
    for (auto _ : state) {
        PacketWalk walk;
        walk.access = &kAccess;
        WalkSubmission(buffers, walk);
        benchmark::DoNotOptimize(walk.packets);
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * i * 4));
    munmap(g_region, g_size);
}
BENCHMARK(BM_WalkSubmission)->Arg(1)->Arg(4);

void BM_RendererCopy(benchmark::State& state) {
    const u64 bytes = static_cast<u64>(state.range(0)) << 20;
    Map(bytes);
    std::memset(g_region, 0x5A, bytes);
    std::vector<u32> copy(bytes / 4);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ReadCommandDwords(reinterpret_cast<const u32*>(g_region), bytes / 4, copy.data()));
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * bytes));
    munmap(g_region, g_size);
}
BENCHMARK(BM_RendererCopy)->Arg(1)->Arg(4)->Arg(16);

} // namespace
