#pragma once
// The compile phases of the ahead-of-time build: workers that make sure each job's shader is in
// the shader cache as SPIR-V and, with shader objects, as the driver's binary, and note which
// files use it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "gpu/aot/build_renderer.h"
#include "gpu/aot/shader_jobs.h"

namespace Gpu {
class ShaderCache;
}

namespace Gpu::Aot {

// What every worker of a phase reads and updates; the build owns all of it.
struct CompileContext {
    ShaderCache* cache = nullptr;
    SourceFiles* sources = nullptr;
    CompileTallies* tallies = nullptr;
    FailureTally* failures = nullptr;
    BuildRenderer* renderer = nullptr;
    DeviceFacts facts;
    std::uint32_t workers = 1;
    std::function<void()> beginPrebuild; // before the first job of a phase with jobs
    std::function<std::uint64_t()> steadyNs;
    // Guards the in-flight binary keys and the used lists.
    std::mutex mutex;
    std::unordered_set<std::uint64_t> binariesInFlight;
    PerFileKeys usedKeys;
    PerFileKeys usedBinaries;
    // Shaders stored by this phase: every kPairFlushEvery of them their keys are written, so a
    // build that is killed keeps what it compiled.
    std::atomic<std::uint32_t> stored{0};
    // Set when a file's bytes no longer match the catalog (the file was replaced without its size
    // or time changing): the catalog's index must not be trusted again.
    std::atomic<bool> staleCatalog{false};
};

inline constexpr std::uint32_t kPairFlushEvery = 64;

// Runs one phase on `ctx.workers` threads, waits for them and prints its summary.
void RunCompileJobs(CompileContext& ctx, const char* phase, const std::vector<ShaderJob>& jobs);

// The body of one worker: takes jobs from `next` until they are used up.
void CompileWorker(std::atomic<std::uint64_t>& next, const std::vector<ShaderJob>& jobs, CompileContext& ctx);

} // namespace Gpu::Aot
