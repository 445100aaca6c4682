#include <benchmark/benchmark.h>

#include "host/virtual_memory.h"
#include "orbis/core/memory/memory_manager.h"

// Map, protect and unmap throughput of the memory manager on a 1 GiB guest range, each beside
// the host calls that the same pieces cost at the least: one host map per piece and one reset of
// the whole range to a reservation.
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

// A host reservation of the benchmark's size of its own, away from the manager's ranges.
std::uintptr_t RawRange() {
    static const std::uintptr_t base = [] {
        void* p = nullptr;
        Host::ReserveAnywhere(kRange, &p);
        return reinterpret_cast<std::uintptr_t>(p);
    }();
    return base;
}

void BM_RawMapUnmapPrivate(benchmark::State& state) {
    const std::uintptr_t base = RawRange();
    const u64 size = static_cast<u64>(state.range(0));
    for (auto _ : state) {
        for (u64 off = 0; off < kRange; off += size) {
            Host::MapPrivateFixed(base + off, size, Host::kAccessRead | Host::kAccessWrite);
        }
        Host::ResetToReserved(base, kRange);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (kRange / size)));
}
BENCHMARK(BM_RawMapUnmapPrivate)->Arg(0x4000 * 64)->Arg(0x1000000);

void BM_RawMapUnmapShared(benchmark::State& state) {
    static const int fd = [] {
        int out = -1;
        Host::CreateMemoryFile("bench-backing", kRange, &out);
        return out;
    }();
    const std::uintptr_t base = RawRange();
    const u64 size = static_cast<u64>(state.range(0));
    for (auto _ : state) {
        for (u64 off = 0; off < kRange; off += size) {
            Host::MapSharedFixed(base + off, size, Host::kAccessRead | Host::kAccessWrite, fd, off);
        }
        Host::ResetToReserved(base, kRange);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (kRange / size)));
}
BENCHMARK(BM_RawMapUnmapShared)->Arg(0x4000 * 64)->Arg(0x1000000);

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
