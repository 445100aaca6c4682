#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include "host/virtual_memory.h"
#include "orbis/core/memory/file_mapping.h"
#include "orbis/core/memory/memory_manager.h"
#include "support/side_by_side.h"

// Map, protect and unmap throughput of the memory manager on a 1 GiB guest range (256 MiB for
// flexible memory), beside the host calls that the same pieces cost at the least; and a read-only
// mapping of a 1 GiB file with a read of one byte per MiB, against the host's own mapping of the
// same file doing the same (with the memory each map makes resident before any read).
namespace {

using namespace Core;

constexpr VAddr kBase = 0x200000000;
constexpr u64 kRange = 0x40000000;

MemoryManager& Manager() {
    static MemoryManager* m = [] {
        MemoryConfig c;
        c.compiled_sdk_version = 0x5000000;
        return MemoryManager::CreateInstanceForTest(c);
    }();
    return *m;
}

// Flexible memory is a budget of its own (512 MiB by default): its runs stay well inside it.
constexpr u64 kFlexibleRange = 0x10000000;

void BM_MapUnmapFlexible(benchmark::State& state) {
    MemoryManager& m = Manager();
    const u64 size = static_cast<u64>(state.range(0));
    for (auto _ : state) {
        for (VAddr a = kBase; a < kBase + kFlexibleRange; a += size) {
            VAddr out = 0;
            if (m.MapMemory(&out, a, size, MemoryProt::CpuReadWrite, MemoryMapFlags::Fixed, VMAType::Flexible) != 0) {
                state.SkipWithError("flexible mapping failed");
                return;
            }
        }
        m.UnmapMemory(kBase, kFlexibleRange);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (kFlexibleRange / size)));
}
BENCHMARK(BM_MapUnmapFlexible)->Arg(0x4000 * 64)->Arg(0x1000000);

// The host's share of the same work: a view of a memory file per piece, as guest flexible and
// direct memory are, then one reset of the range to a reservation. Arguments: piece size, range.
void BM_RawMapUnmap(benchmark::State& state) {
    static const int fd = [] {
        int out = -1;
        Host::CreateMemoryFile("bench-backing", kRange, &out);
        return out;
    }();
    static const std::uintptr_t base = [] {
        void* p = nullptr;
        Host::ReserveAnywhere(kRange, &p);
        return reinterpret_cast<std::uintptr_t>(p);
    }();
    const u64 size = static_cast<u64>(state.range(0));
    const u64 range = static_cast<u64>(state.range(1));
    for (auto _ : state) {
        for (u64 off = 0; off < range; off += size) {
            if (Host::MapSharedFixed(base + off, size, Host::kAccessRead | Host::kAccessWrite, fd, off) != 0) {
                state.SkipWithError("host mapping failed");
                return;
            }
        }
        Host::ResetToReserved(base, range);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (range / size)));
}
BENCHMARK(BM_RawMapUnmap)
    ->Args({0x4000 * 64, kFlexibleRange})
    ->Args({0x1000000, kFlexibleRange})
    ->Args({0x4000 * 64, kRange})
    ->Args({0x1000000, kRange});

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
            if (m.MapMemory(&out, kBase + off, size, MemoryProt::CpuReadWrite, MemoryMapFlags::Fixed,
                            VMAType::Direct, "anon", false, phys + static_cast<s64>(off)) != 0) {
                state.SkipWithError("direct mapping failed");
                return;
            }
        }
        m.UnmapMemory(kBase, kRange);
    }
    m.ReleaseDirectMemory(static_cast<PAddr>(phys), kRange, true);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (kRange / size)));
}
BENCHMARK(BM_MapUnmapDirect)->Arg(0x4000 * 64)->Arg(0x1000000);

// A host file as the guest's descriptor gives it.
struct BenchFile : MappableFile {
    int fd;
    explicit BenchFile(int f) : fd(f) {}
    bool HasHostFile() const override { return true; }
    s64 HostMappingHandle() override { return fd; }
    bool HostWritable() const override { return false; }
    void Map(VAddr addr, u64 size, u64 offset, u32 prot, const FileMapRequest& r) override {
        r.map_file_view(addr, size, offset, prot, r.host_mapping_handle);
    }
};

// Resident pages of the process, in bytes.
double ResidentBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

void BM_MapFileReadOnly(benchmark::State& state) {
    constexpr u64 kFileSize = 1ull << 30;
    char path[] = "/tmp/zeph-map-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kFileSize)) != 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    unlink(path);
    auto file = std::make_shared<BenchFile>(fd);
    SetFileLookup([file](s32, std::shared_ptr<MappableFile>& out) {
        out = file;
        return FileLookupStatus::Ok;
    });
    MemoryManager& m = Manager();
    auto touch = [](const volatile char* p) {
        long sum = 0;
        for (u64 at = 0; at < kFileSize; at += 1ull << 20) {
            sum += p[at];
        }
        benchmark::DoNotOptimize(sum);
    };
    // The manager's first file mapping sets up what every later one reuses.
    VAddr warm = 0;
    if (m.MapFile(&warm, 0, kFileSize, MemoryProt::CpuRead, MemoryMapFlags::NoFlags, 3, 0) == 0) {
        m.UnmapMemory(warm, kFileSize);
    }
    Bench::SideBySide side;
    double ours_resident = 0, host_resident = 0;
    for (auto _ : state) {
        side.Round(
            [&] {
                VAddr out = 0;
                const double before = ResidentBytes();
                if (m.MapFile(&out, 0, kFileSize, MemoryProt::CpuRead, MemoryMapFlags::NoFlags, 3, 0) != 0) {
                    state.SkipWithError("file mapping failed");
                    return;
                }
                ours_resident = ResidentBytes() - before;
                touch(reinterpret_cast<const volatile char*>(out));
                m.UnmapMemory(out, kFileSize);
            },
            [&] {
                const double before = ResidentBytes();
                void* p = mmap(nullptr, kFileSize, PROT_READ, MAP_PRIVATE, fd, 0);
                if (p == MAP_FAILED) {
                    return;
                }
                host_resident = ResidentBytes() - before;
                touch(static_cast<const volatile char*>(p));
                munmap(p, kFileSize);
            });
    }
    side.Report(state);
    state.counters["ours_resident_mb"] = ours_resident / (1 << 20);
    state.counters["host_resident_mb"] = host_resident / (1 << 20);
    SetFileLookup(nullptr);
    close(fd);
}
BENCHMARK(BM_MapFileReadOnly)->Iterations(20);

} // namespace
