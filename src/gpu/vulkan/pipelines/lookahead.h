#pragma once
// The look-ahead over a submission: the rest of the submitted command buffers replayed over a
// copy of the walking thread's registers, queueing the stage compiles and pipeline builds of the
// draws and dispatches met. It executes nothing and leaves the registers as they were. Also the
// rules by which a draw's fixed pipeline state follows from its registers, shared with the draw
// path.
#include <array>
#include <functional>
#include <span>

#include "gpu/cache/pipeline_state.h"
#include "gpu/gpu_thread/frame_backend.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

// The register files a walking thread keeps, as plain arrays the frame walk's register files fill,
// with the draw state and the walk position.
struct RegisterFiles {
    static constexpr u32 kContextBase = 0xA000;
    static constexpr u32 kShBase = 0x2C00;
    static constexpr u32 kUconfigBase = 0xC000;
    static constexpr u32 kFileDwords = 1024;

    std::array<u32, kFileDwords> context{};
    std::array<u32, kFileDwords> sh{};
    std::array<u32, kFileDwords> uconfig{};
    std::array<u32, 8> colorTags{};
    u32 depthTag = 0;
    u32 indexSize = 2;
    u32 instanceCount = 1;
    u64 indexBase = 0;
    u64 predicationAddress = 0;
    std::array<u32, 2> drawWords{};
    // The packet the walk executes: its segment and dword offset.
    u64 segmentIndex = 0;
    u64 dwordOffset = 0;

    u32 Context(u32 reg) const { return context[reg - kContextBase]; }
    u32 Sh(u32 reg) const { return sh[reg - kShBase]; }
    u32 Uconfig(u32 reg) const { return uconfig[reg - kUconfigBase]; }
    bool operator==(const RegisterFiles&) const = default;
};

// The context registers' defaults after CLEAR_STATE.
void LoadClearState(std::array<u32, RegisterFiles::kFileDwords>& context);

// What the derivation asks of the colour-target side: CB_COLORn_INFO to the target's VkFormat, 0
// when the format is none or unsupported. Until the texture side provides it, no target has a
// format.
using ColorFormatMap = std::function<u32(u32 cbColorInfo)>;

struct DeriveOptions {
    u32 sampleCounts = 1; // supported sample counts, a bit per count; 1 always included
    bool depthBounds = false;
    bool fragmentInterlock = false;
    // The draw blends colour slot 0 in its pixel program under fragment interlock (the device has
    // it): slot 0 is then no attachment of the pipeline.
    bool interlockDraw = false;
    bool hasPixelShader = false;
    bool clearCandidate = false;
    bool sampleShading = false; // the device can shade per sample
    ColorFormatMap colorFormat;
};

// The draw's fixed state by the registers; false when the draw cannot be described (no pipeline).
bool DeriveFixedState(const RegisterFiles& regs, const DeriveOptions& options, FixedPipelineState& out);

// The look-ahead's settings, fixed by whoever sets the renderer up.
struct LookaheadSettings {
    ColorFormatMap colorFormat;
    bool predication = true; // ZEPH_PREDICATION
};

// Replays `segments` from the walk position on: on the GPU thread to the end of the submission
// (endSegment = the segment count, endDwords 0); on a recorder thread to its block's end, asking
// only for stages already in the shader cache. The stage requests go through the renderer's
// preparer, which the draw link sets to prepare over `regs` as they stand at each request.
void RequestStages(Renderer::Impl& r, const LookaheadSettings& settings, RegisterFiles& regs,
                   std::span<const Segment> segments, const CpuRead& read, u64 endSegment, u64 endDwords,
                   bool onRecorder);

} // namespace Gpu
