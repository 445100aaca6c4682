#pragma once
// The per-draw probes of a dumped or captured frame on the device: the statistics and occlusion
// queries each draw runs under, the colour probe of its target after it, the index probe's extra
// draws, and the report appended to the draw lines once the frame has finished. A dumped frame is
// recorded serially, so all of this runs on the GPU thread.
#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "gpu/vulkan/frame/probes.h"
#include "gpu/vulkan/hazards/hazards.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

struct Target;
struct EmitCalls;
struct CpuRead;
struct DrawCallDevice;
struct DrawCallInput;
struct StorageTarget;

// The index-probe vertex stage: counts its invocations and keeps the smallest and largest vertex
// index into the triple at the address in the first 8 bytes of the push constants.
extern const char* const kIndexProbeGlsl;

// One indexed draw as the index probe draws it again.
struct IndexProbeDraw {
    const EmitCalls* emit = nullptr;
    VkBuffer mirror = VK_NULL_HANDLE;
    u64 mirrorBase = 0;
    u64 mirrorSize = 0;
    u64 guest = 0;        // the first index's guest address
    u64 windowOffset = 0; // the draw's own binding into the mirror and its first index there
    u32 windowFirst = 0;
    u32 count = 0;
    u32 instances = 1;
    s32 vertexOffset = 0;
    bool index32 = false;
    const CpuRead* read = nullptr; // where the CPU reads the indices
};

// The smallest and largest index the CPU reads, each plus `vertexOffset`; lo 1 and hi 0 when the
// range is unreadable or empty.
std::pair<u32, u32> CpuIndexRange(const void* indices, u32 count, bool index32, s32 vertexOffset);

class DrawProbes {
public:
    explicit DrawProbes(Renderer::Impl& r);
    ~DrawProbes();
    DrawProbes(const DrawProbes&) = delete;
    DrawProbes& operator=(const DrawProbes&) = delete;

    // At a dumped frame's start, on its main command buffer outside any pass: the shared resources
    // made when missing, retired ones destroyed, samples and index results emptied, queries reset.
    // Rectangle mode with the fractions {x, y, width, height} of the target, for the next frame.
    void StartFrame(VkCommandBuffer cmd);
    bool nextRectangles = false;
    std::array<f32, 4> nextFractions{};
    bool Active() const { return active_; }

    struct DrawQueries {
        u32 query = kDispatchQuery; // none handed out
        bool occlusion = false;
    };
    // Before a draw's call, inside its pass: the next query index with the statistics query and,
    // when no other occlusion query is open on the thread, the occlusion query begun.
    DrawQueries BeginDraw(VkCommandBuffer cmd, bool occlusionFree);
    // After the draw's calls: the queries ended and the colour probe of `target` over `rect`.
    void EndDraw(RecordingThread& t, const DrawQueries& q, const Target* target, VkRect2D rect, u64 line);
    // Probes `target` for the record of draw line `line`; query kDispatchQuery for a dispatch.
    void ProbeColor(RecordingThread& t, const Target* target, VkRect2D rect, u32 query, bool occlusion, u64 line);
    // Draws an indexed draw again under the index-probe stage, once per binding variant; false when
    // nothing was recorded. Ends the thread's pass; the next draw binds everything again.
    bool IndexProbe(RecordingThread& t, const IndexProbeDraw& d, u64 line);
    bool RectangleMode() const { return rectangles_; }
    bool VertexSamples() const { return vertexSamples_.buffer != VK_NULL_HANDLE; }
    // The device address of the vertex sample record of the next draw's query index; past the
    // frame's last index, a spare record no draw's text reads.
    u64 NextVertexSample() const;
    bool Full() const { return records_.size() >= kProbeRecords; }

    // After the frame's fence: appends the results to `lines` and notes the index probe's message;
    // empties the frame's records.
    void Report(std::vector<std::string>& lines);

    // The shader records of the frame: each distinct stage's SPIR-V, named by the draw path.
    struct ShaderRecord {
        std::string name;
        std::vector<u8> words;
    };
    std::vector<ShaderRecord> shaderRecords;
    void AddShaderRecord(std::string name, const std::vector<u32>& words);

private:
    bool CopyProbeRegion(RecordingThread& t, const Target& target, std::map<VkFormat, Tex>& resolves,
                         std::array<u32, 2> resolveSize, const ProbeBlock& b, VkBuffer dest, u64 destOffset);
    void MakeShared();
    VkPipeline IndexPipeline();

    Renderer::Impl& r_;
    bool active_ = false;
    bool rectangles_ = false;
    std::array<f32, 4> fractions_{};
    bool statisticsFeature_ = false;
    bool vertexStores_ = false;
    Buffer probeBuffer_;
    Buffer vertexSamples_;
    Buffer indexResults_;
    Buffer scratch_;
    VkQueryPool statistics_ = VK_NULL_HANDLE;
    VkQueryPool occlusion_ = VK_NULL_HANDLE;
    std::map<VkFormat, Tex> smallResolves_;
    std::map<VkFormat, Tex> largeResolves_;
    std::array<u32, 2> largeSize_{};
    std::vector<Buffer> retiredBuffers_;
    std::vector<Tex> retiredImages_;
    VkPipeline hash_ = VK_NULL_HANDLE;
    VkPipeline indexProbe_ = VK_NULL_HANDLE;
    bool indexProbeTried_ = false;
    std::vector<ProbeRecord> records_;
    std::vector<IndexProbeRecord> indexRecords_;
    u32 queries_ = 0;
    u32 variants_ = 2;
};

// The probes of one draw of a dumped frame, begun after its pass was begun and before its calls;
// nothing on other frames.
class ProbedDraw {
public:
    ProbedDraw(Renderer::Impl& r, RecordingThread& t, bool occlusionFree);
    // A draw left before Finish still ends the queries it began.
    ~ProbedDraw() { Finish(nullptr, {}, nullptr); }
    ProbedDraw(const ProbedDraw&) = delete;
    ProbedDraw& operator=(const ProbedDraw&) = delete;
    bool Active() const { return probes_ != nullptr; }
    // After the draw's calls and their conditional rendering: the queries ended, the colour probe
    // of `target` over the viewport, and the index probe of an indexed draw run while no occlusion
    // query of the game's was open. True when commands
    // were recorded after the draw: the next draw binds its index buffer and constants again.
    bool Finish(const Target* target, const VkViewport& viewport, const IndexProbeDraw* indexed);

private:
    DrawProbes* probes_ = nullptr;
    RecordingThread& t_;
    DrawProbes::DrawQueries queries_;
    u64 line_ = 0;
    bool occlusionFree_ = false;
    bool finished_ = false;
};

// The first colour target a draw renders to, the one its probes read; null when it has none.
inline const Target* FirstColour(std::span<Target* const> colour) {
    for (const Target* t : colour) {
        if (t != nullptr) return t;
    }
    return nullptr;
}

// A viewport's rectangle clipped to a target of `width` x `height`.
VkRect2D ClippedViewport(const VkViewport& v, u32 width, u32 height);

// The draw's index probe: its own binding, the exact one and the sized one, from what the draw
// call was given.
IndexProbeDraw IndexProbeOf(const DrawCallDevice& dev, const DrawCallInput& in, const CpuRead* read);

// A stage a draw uses: its guest address (0: none) and stage key.
struct StageUse {
    u64 address = 0;
    u64 key = 0;
};
// Adds the SPIR-V of the stages a draw or dispatch uses to the dumped frame's shader records, as
// "v-{address}-{key}", "p-..." and "c-..." with the low 16 bits of the key, each name once.
void NoteShaderRecords(Renderer::Impl& r, StageUse vertex, StageUse pixel, StageUse compute = {});

// In the rectangle mode of a dumped frame, the colour probe of each render target a dispatch
// stored into, over the whole target, for the dispatch's line.
void ProbeDispatchTargets(Renderer::Impl& r, RecordingThread& t, std::span<const StorageTarget> written);

// The renderer's probes, made at their first use.
DrawProbes& ProbesOf(Renderer::Impl& r);

} // namespace Gpu
