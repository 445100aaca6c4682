#pragma once
// Stages 3 and 4 of the ahead-of-time build: the contract, read from its cache files or derived
// from the asset catalog, checked against the recorded recipes, turned into compile jobs in the
// order that serves the first frames best (a quarter of the WAD share per start when lazy), and
// compiled.
#include <cstdint>
#include <string>
#include <vector>

#include "gpu/aot/build_renderer.h"
#include "gpu/aot/compile_worker.h"
#include "gpu/aot/pipeline_stage.h"

namespace Gpu::Aot {

struct ContractStageInput {
    const BuildEnvironment* env = nullptr;
    ShaderCache* cache = nullptr;
    DeviceFacts facts;
    const std::vector<std::string>* paths = nullptr; // the build's file list
    const std::vector<std::uint64_t>* sizes = nullptr;
    std::uint64_t catalogKey = 0;
    const std::vector<Recipe>* recipes = nullptr; // the snapshot, salts set
    std::uint64_t buildStart = 0;                 // steady ns
};

// The report names of the ten contract paths.
extern const char* const kContractPathNames[10];

// The lazy share of one start: every embedded job and a quarter of the WAD variants.
std::size_t LazyJobCount(std::size_t embeddedJobs, std::size_t wadVariants, std::size_t jobs);

// Runs stages 3 and 4 with `ctx`; leaves the pairs, met stage keys and compute keys in `state`.
void RunContractStage(const ContractStageInput& in, CompileContext& ctx, BuildState& state);

} // namespace Gpu::Aot
