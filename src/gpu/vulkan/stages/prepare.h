#pragma once
// Stage preparation: the guest program and fetch shader found and revalidated once per frame per
// thread, the game shaders recognised, the stage key, the program's analysis (once per stage key
// for every thread) and the descriptors of its slots and typed buffers.
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "gpu/vulkan/renderer/renderer.h"
#include "gpu/vulkan/stages/program.h"
#include "gpu/vulkan/stages/stage_keys.h"
#include "gpu/vulkan/textures/thread_cache_map.h"

namespace Gpu {

// What the preparation uses of the renderer, filled by the caller for a submission.
struct StageServices {
    CpuRead read{};
    u32 frameNumber = 0;
    u32 mappingCounter = 0; // guest mappings changed: every per-thread record is read again
    // The stored value of a 4 KiB guest page below 32 GiB, 0 when it has none; empty: no values,
    // so programs are read again every frame.
    std::function<u64(u64 page)> pageValue;
    std::function<void(u64 begin, u64 end)> noteRead;     // the GPU reads this range; may be empty
    std::function<void(const std::string&)> noteIssue; // may be empty
    std::span<const Recognition> recognitions = GameShaders();
    bool probe = false;
    u32 probePc = 0xFFFFFFFF; // the probed instruction of a probed vertex stage, 0xFFFFFFFF: none
    bool boom = false;
    bool noStorageReadWithoutFormat = false;
    bool noFloatPreserve = false;
    // The submission's settings the recognised shaders' tables carry: the frame-rate scale the
    // motion shader divides by, and the player's depth-of-field switch.
    float frameRateScale = 1.0f;
    bool depthOfFieldOff = false;
};

// One program (or fetch shader) as a thread last read it.
struct ProgramInfo {
    u32 frame = ~0u;
    ProgramCode code;
    u64 pageHash = 0;
};

// The per-thread program and fetch-shader records.
struct ProgramCache {
    ThreadCacheMap<ProgramInfo> programs; // key: address | stage
    ThreadCacheMap<ProgramInfo> fetches;
    u32 seenMapping = ~0u;
};

// The analyses of every program, shared by the threads; never shrinks.
class ScanMap {
public:
    // The scan of `stageKey`, analysing `input` outside the lock when it is new.
    const ProgramLoadScan* FindOrAnalyse(u64 stageKey, const Gcn::Input& input, u64 address,
                                         const std::function<void(const std::string&)>& noteIssue);
    size_t Size();

private:
    std::shared_mutex lock_;
    std::unordered_map<u64, std::unique_ptr<ProgramLoadScan>> scans_;
};

// The thread's record of the program at `address`, current for this frame.
const ProgramInfo& FindProgram(const StageServices& s, ProgramCache& cache, u8 stage, u64 address);

// Prepares a stage into `out`; false when the program cannot be read ("program {:x} unreadable"
// is noted).
bool PrepareStage(const StageServices& s, ProgramCache& cache, ScanMap& scans, u8 stage, u64 address,
                  const u32* userData, u32 pgmRsrc1, u32 pgmRsrc2, bool rectList, StageRequest& out);

} // namespace Gpu

namespace Gpu {
// The preparation's services as the renderer gives them for a submission: its frame number,
// its stored page hashes, its issue list and its device's capabilities. The read callback, the
// read noting and the mapping counter come from the submission.
StageServices RendererStageServices(Renderer::Impl& r, const CpuRead& read);
} // namespace Gpu
