#include <benchmark/benchmark.h>

#include "orbis/core/memory/memory_manager.h"

// Map, protect and unmap throughput of the memory manager on a 1 GiB guest range.
namespace {

using namespace Core;

constexpr VAddr kBase = 0x200000000;
constexpr u64 kRange = 0x40000000;

MemoryManager& Manager() {
    static MemoryManager* m = [] {
        MemoryConfig c;
        c.compiled_sdk_version = 0x5000000;
        return MemoryManager::CreateInstance(c);
    }();
    return *m;
}

void BM_MapUnmapFlexible(benchmark::State& state) {
    MemoryManager& m = Manager();
    const u64 size = static_cast<u64>(state.range(0));
    for (auto _ : state) {
        for (VAddr a = kBase; a < kBase + kRange; a += size) {
            VAddr out = 0;
            m.MapMemory(&out, a, size, MemoryProt::CpuReadWrite, MemoryMapFlags::Fixed, VMAType::Flexible);
        }
        m.UnmapMemory(kBase, kRange);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (kRange / size)));
}
BENCHMARK(BM_MapUnmapFlexible)->Arg(0x4000 * 64)->Arg(0x1000000);

void BM_ProtectAlternating(benchmark::State& state) {
    MemoryManager& m = Manager();
    const u64 size = static_cast<u64>(state.range(0));
    VAddr out = 0;
    m.MapMemory(&out, kBase, kRange, MemoryProt::CpuReadWrite, MemoryMapFlags::Fixed, VMAType::Code);
    for (auto _ : state) {
        // Every other piece read-only, then everything read-write again: splits and merges.
        for (VAddr a = kBase; a < kBase + kRange; a += 2 * size) {
            m.Protect(a, size, MemoryProt::CpuRead);
        }
        m.Protect(kBase, kRange, MemoryProt::CpuReadWrite);
    }
    m.UnmapMemory(kBase, kRange);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (kRange / size / 2 + 1)));
}
BENCHMARK(BM_ProtectAlternating)->Arg(0x4000 * 64)->Arg(0x1000000);

void BM_MapUnmapDirect(benchmark::State& state) {
    MemoryManager& m = Manager();
    const s64 phys = m.AllocateDirectMemory(0, m.TotalDirectSize(), kRange, 0, 0);
    const u64 size = static_cast<u64>(state.range(0));
    for (auto _ : state) {
        for (u64 off = 0; off < kRange; off += size) {
            VAddr out = 0;
            m.MapMemory(&out, kBase + off, size, MemoryProt::CpuReadWrite, MemoryMapFlags::Fixed, VMAType::Direct,
                        "anon", false, phys + static_cast<s64>(off));
        }
        m.UnmapMemory(kBase, kRange);
    }
    m.ReleaseDirectMemory(static_cast<PAddr>(phys), kRange, true);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (kRange / size)));
}
BENCHMARK(BM_MapUnmapDirect)->Arg(0x4000 * 64)->Arg(0x1000000);

} // namespace
