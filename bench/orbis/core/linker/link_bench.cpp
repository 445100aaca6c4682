/*
 * Writes executables with thousands of imports to a temporary folder and times loading and
 * relocating them. WriteImporter and RunLinks derive function names and libraries from the same
 * index, and that is what makes a registered function match an import. Each iteration gets a new
 * linker whose registry is filled while the timer is paused, but the memory manager is shared by
 * the whole process. The two benchmarks differ in how many of the imports are registered: some of
 * them, or none.
 */
#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <benchmark/benchmark.h>

#include "orbis/common/log.h"
#include "orbis/core/cpu_patches/trampolines.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/loader/hle.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/memory/memory_manager.h"
#include "support/module_writer.h"
#include "support/temp_dir.h"

// Linking a module whose imports are matched against the registry of re-implemented functions,
// and one whose imports nothing provides (each gets its unresolved-import stub).
namespace {

// Created and given its regions once, on first use, and kept until the process ends.
Core::MemoryManager& Memory() {
    static Core::MemoryManager* m = [] {
        Core::MemoryConfig config;
        config.compiled_sdk_version = 0x5000000;
        Core::MemoryManager* made = Core::MemoryManager::CreateInstanceForTest(config);
        made->SetupMemoryRegions(0x20000000, true, true);
        return made;
    }();
    return *m;
}

// The id is computed from the prefix and index joined, so "benchRegistered" and 7 give the id of
// "benchRegistered7".
std::string NidOf(const char* prefix, std::size_t i) { return Core::Loader::ComputeNid(fmt::format("{}{}", prefix, i)); }

// An executable importing `count` functions named "<prefix><i>" spread over 8 libraries, one
// slot each in its data segment.
std::filesystem::path WriteImporter(TestSupport::TempDir& dir, const char* prefix, std::size_t count) {
    TestSupport::ModuleSpec spec;
    spec.e_type = 0xFE10;
    spec.module_name = spec.library_name = "eboot";
    spec.segments.push_back({1, 5, 0, {0xC3}});
    // Holds an 8-byte slot per import, starting at 0x4000. Import i is bound to 0x4000 + i * 8, so
    // import 3 has its slot at 0x4018; size and addresses must change together.
    spec.segments.push_back({1, 6, 0x4000, std::vector<u8>(count * 8, 0), 0});
    spec.imports.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // RunLinks has to register with the same spread over libraries, or the imports would not
        // match.
        const std::string library = fmt::format("libBench{}", i % 8);
        spec.imports.push_back({NidOf(prefix, i), library, library, 2, 0x4000 + i * 8});
    }
    const auto built = TestSupport::BuildElf(spec);
    return dir.Write(fmt::format("{}.bin", prefix),
                     std::string_view(reinterpret_cast<const char*>(built.bytes.data()), built.bytes.size()));
}

// Registers the first functions of the prefix, then loads and relocates the file. With 5,000
// imports and 2,000 registered, imports 0 to 1,999 find a match and 2,000 to 4,999 do not.
void RunLinks(benchmark::State& state, const std::filesystem::path& file, std::size_t registered,
              const char* prefix) {
    Common::Log::ResetForTest(0);
    Memory();
    Core::RedZonePatchMode = 0;
    double load_s = 0;
    double link_s = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The same file is loaded in each iteration, so what was remembered about patching it is
        // dropped first.
        Core::ForgetModulePatchStatesForTest();
        Core::Linker* linker = Core::CreateLinkerForTest();
        for (std::size_t i = 0; i < registered; ++i) {
            const std::string library = fmt::format("libBench{}", i % 8);
            // The addresses are placeholders, distinct for each function; the benchmark links to
            // them but does not call them.
            RegisterHleFunction(&linker->HleSymbols(), NidOf(prefix, i).c_str(), library.c_str(), library.c_str(),
                                0x1000 + i, Core::Loader::SymbolType::Function);
        }
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        const s32 index = linker->LoadModule(file);
        const auto t1 = std::chrono::steady_clock::now();
        linker->RelocateAll();
        const auto t2 = std::chrono::steady_clock::now();
        load_s += std::chrono::duration<double>(t1 - t0).count();
        link_s += std::chrono::duration<double>(t2 - t1).count();
        benchmark::DoNotOptimize(index);
    }
    // Loading (reading, mapping, splitting the names) apart from relocation.
    state.counters["load_ms"] = benchmark::Counter(load_s * 1e3 / static_cast<double>(state.iterations()));
    // Seconds summed over all iterations become mean milliseconds: 0.6 s over 3 iterations is 200
    // ms.
    state.counters["relocate_ms"] = benchmark::Counter(link_s * 1e3 / static_cast<double>(state.iterations()));
}

// 5,000 imports, 2,000 of them registered.
void BM_LinkAgainstRegistry(benchmark::State& state) {
    // The library may call this function several times while choosing an iteration count; the
    // statics write the file only once. The folder is declared first so that it outlives the path.
    static TestSupport::TempDir dir;
    static const auto file = WriteImporter(dir, "benchRegistered", 5000);
    RunLinks(state, file, 2000, "benchRegistered");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 5000));
}
BENCHMARK(BM_LinkAgainstRegistry)->Unit(benchmark::kMillisecond);

// Distinct imports nothing provides; the first iteration also creates their stubs.
void BM_LinkUnknownImports(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    static TestSupport::TempDir dir;
    // The count is part of the prefix, so the two sizes have different files and different import
    // names, and the second cannot reuse stubs made for the first.
    const auto file = WriteImporter(dir, fmt::format("benchUnknown{}_", count).c_str(), count);
    RunLinks(state, file, 0, "");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
// With the count fixed at three, the iteration that creates the stubs is always a third of those
// averaged.
BENCHMARK(BM_LinkUnknownImports)->Arg(32000)->Arg(128000)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
