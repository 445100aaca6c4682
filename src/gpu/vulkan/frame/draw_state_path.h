#pragma once
// The frame path's draw translation up to the draw call: the store flush, the draw limit, the
// draw's targets and fixed-function state, new target images moved to their layout, and the
// depth/stencil clears in their passes; then the second half (shaders, resources, the draw call)
// through `DrawStages`. Also the walk's occlusion and predication events and the serial walk's
// recording into secondaries.
#include <string>
#include <functional>

#include "gpu/vulkan/frame/blend.h"
#include "gpu/vulkan/frame/const_patches.h"
#include "gpu/vulkan/frame/draw_state.h"
#include "gpu/vulkan/frame/emission.h"
#include "gpu/vulkan/frame/packets.h"
#include "gpu/vulkan/frame/passes.h"
#include "gpu/vulkan/frame/queries.h"
#include "gpu/vulkan/frame/secondaries.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

class DrawStatePath;
struct Block;
struct FrameRecord;

// What other parts of the draw path provide; empty functions do the least.
struct DrawStages {
    std::function<void()> flushStores; // the thread's pending stores before the draw reads
    // The draw's second half, with its targets; null when recorded, else why it was dropped.
    std::function<const char*(DrawStatePath&, DrawTargets&)> drawCall;
    // A DISPATCH_DIRECT with its body; null when recorded, else why it was dropped.
    std::function<const char*(DrawStatePath&, const u32* body, u64 available, const CpuRead&)> dispatch;
};

inline constexpr const char* kNoDrawCall = "draw call translation is not available";
inline constexpr const char* kNoBlockCommands = "draw of a block without a command buffer skipped";

class DrawStatePath final : public DrawPath {
public:
    explicit DrawStatePath(Renderer::Impl& r);
    // A recording seat's path: it records on `thread` with the stages of `primary`, whose queries,
    // secondaries and predication buffer stay the frame's.
    DrawStatePath(DrawStatePath& primary, RecordingThread& thread);
    ~DrawStatePath() override;
    DrawStatePath(const DrawStatePath&) = delete;
    DrawStatePath& operator=(const DrawStatePath&) = delete;

    const char* Draw(u32 opcode, const u32* body, u64 available, const CpuRead& read) override;
    const char* Dispatch(const u32* body, u64 available, const CpuRead& read) override;
    // The game's motion-blur passes while the player has motion blur off.
    bool SkipDraw(const CpuRead& read) override;
    void BeforeDraw(Registers& r) override;
    // The depth target whose stencil a later pixel program may read, known by its stencil address.
    void PrepareDepthStencil(const Registers& r);
    // Finds (or makes) the targets the draw of `r` renders to, as its translation would: the
    // planning walk does so for each draw a seat records later, so that what the frame's
    // stream-order work binds sees the targets the draws ahead of it render to.
    void FindTargets(const Registers& r);
    bool InOcclusionRegion(u64 address) override { return queries.InRegion(address); }
    void OcclusionEvent(u64 address) override;
    void PredicationEvent(u32 low, u32 high) override;
    void WalkBegins() override;
    void WalkEnds() override;
    ParallelRecorder* Parallel() override { return recordIntoSecondaries ? nullptr : parallel; }

    // A seat's frame starts from the primary's frame state; a seat's block starts with no pass.
    void StartSeatFrame(const DrawStatePath& primary);
    void ForgetPass() { pass_ = {}; }
    const OpenPass& Pass() const { return pass_; }

    // For the second half: the pass step before the draw call (which also begins the pending
    // predication query), the draw's predicate, and its constant patches.
    void BeginPass(DrawTargets& d, std::span<const ResourceUse> uses, u64 vertexUses);
    Predicate DrawPredicate();
    void ApplyPatches(std::span<const ConstPatch> vertex, u64 vertexTable, std::span<const ConstPatch> pixel,
                      u64 pixelTable);
    RecordingThread& Thread();
    // The draw's blend, translated when its registers or targets changed (its notes then kept).
    const BlendResult& Blend(const DrawTargets& d, bool pixelStage);
    // How the squaring second draw is recorded; its note is kept.
    SquarePlan PlanSquare(const BlendResult& b, const SquareContext& c);

    // The packet of the draw being translated, for its second half.
    struct Packet {
        u32 opcode = 0;
        const u32* body = nullptr;
        u64 dwords = 0;
        const CpuRead* read = nullptr;
    } packet;

    DrawStages stages;
    PassCalls passCalls = DriverPassCalls();
    EmitCalls emitCalls; // the draw call's entry points (the driver's unless a test records them)
    FrameQueries queries;
    PatchBuffers patchBuffers;
    SecondaryPools secondaries;
    // The serial walk records into secondaries (one driver needs it; tests force it).
    bool recordIntoSecondaries = false;
    bool splitAfterDepthPass = false;
    u64 drawLimit = ~0ull;
    u64 recordedDraws = 0;
    // The resources the current draw reads and writes, its vertex stage's first.
    std::vector<ResourceUse> resources;
    u64 vertexResources = 0;
    Buffer predicationBuffer;
    ParallelRecorder* parallel = nullptr; // the seats' recording, when something offers it
    // The block being recorded (none on the serial walk): the first pass begun in it is noted
    // there for the join.
    Block* block = nullptr;
    // The seat whose scratch resources the path's draws use.
    u32 seat = 0;

private:
    // A captured frame's line for the draw or dispatch being translated.
    void NoteLine(std::string line);
    PassContext Context();
    void NoteFirstPass();
    // What a seat's path takes over from the primary path: its hooks, entry points and limits.
    void TakeShared(const DrawStatePath& primary);

    Renderer::Impl& r_;
    FrameRecord& f_;
    RecordingThread* thread_ = nullptr; // a seat's; null: the GPU thread's
    OpenPass pass_;
    BlendCache blend_;
    VkCommandBuffer main_ = VK_NULL_HANDLE;
    u32 slot_ = 0;
};

} // namespace Gpu
