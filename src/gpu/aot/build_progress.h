#pragma once
// The ahead-of-time build's progress, written by the build's thread into the splash's board, which
// the splash reads at any time without a lock. Each stage's baseline is filled before its stage
// word is stored (release), so a reader that loads the word (acquire) and then the baseline sees
// that stage's starting counters; a reader re-reads the word to catch a stage change in between.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

#include "orbis/common/splash_board.h"

namespace Gpu {
class ShaderCache;
}

namespace Gpu::Aot {

// The board is the start-up splash's: 1 program catalog, 2 recipe shaders, 3 contract, 4 contract
// shaders, 5 pipelines (only when the build makes pipelines), 6 finishing, 7 over; 0 before the
// first build. `Zeph::Splash::StageBaselines[n]` holds the cache's counters as stage n began and
// `Zeph::Splash::PipelineStageIncluded` says the build has a pipeline stage.
inline constexpr std::uint32_t kStageFinished = Zeph::Splash::kBuildOver;
using Zeph::Splash::BuildStage;

// Copies the cache's counters into slot `stage`, then stores `stage` into BuildStage.
void PublishStage(std::uint32_t stage, ShaderCache& cache);
// Stores 7: the build is over.
void PublishFinished();
// Called with every stage word as it is stored (tests); set it while no build runs.
void SetStageObserver(std::function<void(std::uint32_t stage)> observer);

} // namespace Gpu::Aot
