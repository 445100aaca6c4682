// What checking a guest pointer costs a kernel call with a small record. The checked calls run
// beside the same work without a check, and beside the ways a check could be made: the
// fault-tolerant probe the calls use, a query of the guest memory map, and a copy through the
// host kernel.
#include <benchmark/benchmark.h>
#include <cstdlib>

#include "host/clock.h"
#include "host/virtual_memory.h"
#include "orbis/common/log.h"
#include "orbis/core/memory/guest_access.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/internals/kernel/fs/file_system.h"
#include "orbis/internals/kernel/sync/mutex.h"
#include "orbis/internals/kernel/time/kernel_time.h"

namespace {

using namespace Libraries::Kernel;

// The guest's memory with one flexible page mapped, made once.
VAddr GuestPage() {
    static const VAddr page = [] {
        Common::Log::ResetForTest(0);
        Core::InstallGuestAccess();
        Core::MemoryConfig config;
        Core::MemoryManager::CreateInstanceForTest(config)->SetupMemoryRegions(0x20000000, true, true);
        VAddr out = 0;
        if (Core::MemoryManager::Instance()->MapMemory(&out, 0, Core::kGuestPage, Core::MemoryProt::CpuReadWrite,
                                                       Core::MemoryMapFlags::NoFlags, Core::VMAType::Flexible) != 0) {
            std::abort();
        }
        // A read-only page beside it, as a game's code is: the write checks then consult the
        // pages the guest's protection refuses, as they do in a run.
        VAddr read_only = 0;
        if (Core::MemoryManager::Instance()->MapMemory(&read_only, out + Core::kGuestPage, Core::kGuestPage,
                                                       Core::MemoryProt::CpuRead, Core::MemoryMapFlags::Fixed,
                                                       Core::VMAType::Flexible) != 0) {
            std::abort();
        }
        return out;
    }();
    return page;
}

OrbisKernelTimespec* GuestTimespec() { return reinterpret_cast<OrbisKernelTimespec*>(GuestPage() + 64); }

void ClockGettimeChecked(benchmark::State& state) {
    OrbisKernelTimespec* ts = GuestTimespec();
    for (auto _ : state) {
        benchmark::DoNotOptimize(sceKernelClockGettime(4, ts));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(ClockGettimeChecked);

// The clock call's own work for the steady clock, without the pointer check.
void ClockGettimeUnchecked(benchmark::State& state) {
    OrbisKernelTimespec* ts = GuestTimespec();
    for (auto _ : state) {
        *ts = CounterToTimespec(static_cast<u64>(Host::SteadyNanos()), static_cast<u64>(Host::kSteadyFrequency));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(ClockGettimeUnchecked);

void GettimeofdayChecked(benchmark::State& state) {
    auto* tv = reinterpret_cast<OrbisKernelTimeval*>(GuestTimespec());
    for (auto _ : state) {
        benchmark::DoNotOptimize(sceKernelGettimeofday(tv));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(GettimeofdayChecked);

void GettimeofdayUnchecked(benchmark::State& state) {
    auto* tv = reinterpret_cast<OrbisKernelTimeval*>(GuestTimespec());
    for (auto _ : state) {
        const s64 us = Host::RealtimeNanos() / 1000;
        *tv = {us / 1'000'000, us % 1'000'000};
        benchmark::ClobberMemory();
    }
}
BENCHMARK(GettimeofdayUnchecked);

// A checked call whose record the check must read, not write: the uncontended guest mutex.
void MutexLockUnlockChecked(benchmark::State& state) {
    auto* handle = reinterpret_cast<MutexHandle*>(GuestPage() + 256);
    posix_pthread_mutex_init(handle, nullptr);
    for (auto _ : state) {
        posix_pthread_mutex_lock(handle);
        posix_pthread_mutex_unlock(handle);
    }
    posix_pthread_mutex_destroy(handle);
}
BENCHMARK(MutexLockUnlockChecked);

// ---- the ways of checking 16 bytes ----

void ProbeWrite16(benchmark::State& state) {
    OrbisKernelTimespec* ts = GuestTimespec();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Core::GuestWritable(ts));
    }
}
BENCHMARK(ProbeWrite16);

void ProbeRead16(benchmark::State& state) {
    const OrbisKernelTimespec* ts = GuestTimespec();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Core::GuestReadable(ts));
    }
}
BENCHMARK(ProbeRead16);

void CheckedCopyOut16(benchmark::State& state) {
    OrbisKernelTimespec* ts = GuestTimespec();
    const OrbisKernelTimespec value{1, 2};
    for (auto _ : state) {
        benchmark::DoNotOptimize(Core::CopyToGuest(ts, &value, sizeof(value)));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(CheckedCopyOut16);

void PathLength(benchmark::State& state) {
    char* path = reinterpret_cast<char*>(GuestPage() + 1024);
    const char text[] = "/app0/data/level01/textures/terrain.bin";
    std::memcpy(path, text, sizeof(text));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Core::GuestStringLength(path, 256));
    }
}
BENCHMARK(PathLength);

// The alternative: ask the memory manager's area map whether the range is mapped.
void AreaMapQuery16(benchmark::State& state) {
    const VAddr addr = GuestPage() + 64;
    Core::MemoryManager* memory = Core::MemoryManager::Instance();
    for (auto _ : state) {
        VAddr start = 0;
        VAddr end = 0;
        Core::VMAType type{};
        u32 prot = 0;
        benchmark::DoNotOptimize(memory->LookupArea(addr, &start, &end, &type, &prot) && (prot & 2) != 0 &&
                                 addr + 16 <= end);
    }
}
BENCHMARK(AreaMapQuery16);

// The other alternative: let the host kernel copy and report a bad source.
void HostKernelCopy16(benchmark::State& state) {
    const OrbisKernelTimespec* ts = GuestTimespec();
    OrbisKernelTimespec copy{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(Host::CopyReadable(ts, &copy, sizeof(copy)));
    }
}
BENCHMARK(HostKernelCopy16);

} // namespace
