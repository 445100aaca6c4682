#pragma once
// What the GPU thread's frame path asks of the renderer, as one small interface: the real renderer
// answers through an adapter, tests through a fake of their own.
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "gpu/gpu_thread/bridge/load_lists.h"
#include "gpu/gpu_thread/frame_backend.h"
#include "gpu/vulkan/renderer/renderer.h"
#include "orbis/common/types.h"

namespace Zeph::Recorder {
struct Frame;
class FrameRings;
} // namespace Zeph::Recorder

namespace Zeph::GpuThread {

struct GuestRange;

// The renderer's per-frame debug record: the capture options it honours for one frame and what it
// collected then, its distinct issues and its per-frame messages.
struct FrameDebug {
    struct Program {
        std::string name;
        std::vector<u8> bytes;
    };
    bool captureDrawLines = false;
    bool dump = false; // a frame dump's frame: every draw gets its line, draws above drawLimit are skipped
    bool replay = false;
    bool collectSpirv = true;
    bool regionProbe = false;
    u8 region[16] = {};
    u64 drawLimit = ~0ull;
    std::vector<std::string> drawLines;
    std::vector<Program> spirv;
    std::vector<std::string> issues;   // distinct, at most 64; only grows
    std::vector<std::string> messages; // this frame's; emptied once logged
    // The load trace's lists, filled while the glitch switch is on and emptied by the trace.
    u64 frameNumber = 0;
    std::vector<LoadTrace::ExplodedDraw> exploded;
    std::vector<LoadTrace::DrawRead> drawReads;
    std::vector<GuestRange> readRanges;
    std::vector<GuestRange> skippedRanges; // copies skipped: the frame in flight writes there
    std::vector<LoadTrace::TornSnapshot> torn;
};

// A read-back image of the frame: a render target (depth or colour) or a texture, RGBA 8-bit;
// `pixels` is empty when it could not be read.
struct FrameImage {
    u64 guest = 0;
    u32 width = 0;
    u32 height = 0;
    u32 format = 0;
    bool depth = false;
    std::vector<u8> pixels;
};

// What Submit leaves behind for the GPU thread.
struct SubmitResult {
    bool packetListValid = false;
    std::span<const u32* const> cpuPackets; // valid until the next Submit
};

class FrameRenderer {
public:
    virtual ~FrameRenderer() = default;
    // Copies the ranges into the GPU's copy of guest memory and sets each record's `uploaded`.
    virtual void Write(std::span<Gpu::Renderer::WriteRange> ranges) = 0;
    // Mirror ranges that could not be backed earlier and now can, their cached hashes forgotten.
    virtual std::vector<Gpu::GuestRange> RetryUnbacked() = 0;
    virtual bool PollFrame() = 0;
    virtual bool RetiresOnItsOwn() const = 0;
    virtual void DeferRetirement(std::function<void()> done) = 0;
    // The frame's query window and frame-rate scale, read by the walk.
    virtual void SetFrameInputs(u64 queryBegin, u64 queryEnd, f32 frameRateScale) = 0;
    // Walks and records one submission; calls `captured` once (when not empty).
    virtual SubmitResult Submit(std::span<const Gpu::Segment> segments, const Gpu::CpuRead& read,
                                std::span<const GuestRange> captureRanges, const std::function<void()>& captured) = 0;
    virtual FrameDebug& Debug() = 0;
    virtual std::vector<FrameImage> ReadTargets() = 0;
    virtual std::vector<FrameImage> ReadTextures() = 0;
    // The renderer's figures since the last call, started over (the backend's TakeFigures).
    virtual bool TakeFigures(Gpu::BackendFigures& out) {
        (void)out;
        return false;
    }
    // After a submission at a debug level: the renderer's figures since the last record into
    // `record`, and the stage compiles finished since then into the rings' compile ring.
    virtual void RecordFrame(u64 submit, Recorder::Frame& record, Recorder::FrameRings& rings) {
        (void)submit;
        (void)record;
        (void)rings;
    }
};

} // namespace Zeph::GpuThread
