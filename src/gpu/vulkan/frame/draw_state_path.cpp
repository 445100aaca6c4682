// The draw path's first half on the recording thread.
#include "gpu/vulkan/frame/draw_state_path.h"

#include "gpu/vulkan/frame/draw_lines.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/frame/parallel_walk.h"
#include "gpu/vulkan/frame/recognised.h"
#include "gpu/vulkan/renderer/shader_compile.h"
#include "gpu/vulkan/textures/targets.h"

namespace Gpu {

namespace {

// Records the draws, dispatches and query events of a frame's command walk for one thread, working
// from that thread's registers. `Draw` flushes deferred stores, decodes the targets, records depth
// clears and then calls `stages.drawCall`, which gets back to the path for its pass, blend,
// predicate and patches. The primary path sets up the frame's buffers and pools; a seat's path
// copies its hooks and frame state from the primary. `WalkBegins` and `WalkEnds` bracket the
// primary's work, and a seat's `StartSeatFrame` needs the primary's `WalkBegins` to have run
// first.
enum : u32 {
    DB_RENDER_CONTROL = 0xA000,
    CB_BLEND0_CONTROL = 0xA1E0,
    CB_COLOR_CONTROL = 0xA202,
    SPI_SHADER_PGM_LO_PS = 0x2C08,
    SPI_SHADER_PGM_LO_VS = 0x2C48,
    VGT_PRIMITIVE_TYPE = 0xC242,
};

// Holds only a reference to the renderer, so building one on the stack for each draw costs nothing
// and the targets it finds outlive it.
class RendererTargets final : public TargetSource {
public:
    explicit RendererTargets(Renderer::Impl& r) : r_(r) {}
    Target* Find(const TargetRequest& q) override { return FindOrCreateTarget(r_, q); }
    VkImageView View(Target* t, VkFormat format) override { return TargetView(r_, t, format); }

private:
    Renderer::Impl& r_;
};

// `lo` is a register number, rebased to index `sh`. The low register supplies the address from bit
// 8 and the next one from bit 40: 0x00123456 and 0x1 give 0x10012345600.
u64 ProgramAddress(const Registers& r, u32 lo) {
    return (u64{r.sh[lo + 1 - 0x2C00]} << 40) | (u64{r.sh[lo - 0x2C00]} << 8);
}

} // namespace

DrawStatePath::DrawStatePath(Renderer::Impl& r) : r_(r), f_(FrameOf(r)) {
    const bool conditional = r.vk.vkCmdBeginConditionalRenderingEXT != nullptr;
    VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    // The conditional rendering usage bit is only valid with its extension enabled, so it depends
    // on the entry point having been loaded.
    if (conditional) {
        usage |= VK_BUFFER_USAGE_CONDITIONAL_RENDERING_BIT_EXT;
    }
    r.buffers.CreateBuffer(predicationBuffer, u64{2} * kOcclusionQueries * sizeof(u32), usage, false, "predication",
                           false);
    queries.predicationBuffer = predicationBuffer.buffer;
    emitCalls = DriverEmitCalls(r.vk.vkCmdBindIndexBuffer2KHR);
    queries.note = [&r](const char* text) { r.reports.NoteIssue(text); };
    patchBuffers.mirror = r.mirror.mirrorBuffer;
    patchBuffers.mirrorBase = r.mirror.mirrorBase;
    patchBuffers.ensureResident = [&r](u64 begin, u64 end) { r.mirror.EnsureMirrorResident(begin, end); };
    DriverPatchCopy(patchBuffers);
    secondaries.device = r.queues.device;
    secondaries.layout = r.pipelineLayout;
    secondaries.bindless = r.bindlessSet;
    secondaries.seats = &r.recordingSeats;
    // These two flags go together: a split is only possible while the walk records into a
    // secondary.
    splitAfterDepthPass = r.pipelineCaps.intelWindowsDriver;
    recordIntoSecondaries = r.pipelineCaps.intelWindowsDriver;
}

// The seat leaves its own `recordIntoSecondaries` and `splitAfterDepthPass` false and its `main_`
// null, so it records straight into its thread's command buffer. Pool, slot and region start are
// not set here; `StartSeatFrame` brings them.
DrawStatePath::DrawStatePath(DrawStatePath& primary, RecordingThread& thread)
    : r_(primary.r_), f_(primary.f_), thread_(&thread) {
    TakeShared(primary);
    queries.calls = primary.queries.calls;
    queries.note = primary.queries.note;
}

// Runs at construction and again at each seat frame, so a stage, entry point or limit changed on
// the primary reaches the seats with their next frame. `patchBuffers` carries the draw table that
// `WalkBegins` sets.
void DrawStatePath::TakeShared(const DrawStatePath& primary) {
    stages = primary.stages;
    passCalls = primary.passCalls;
    emitCalls = primary.emitCalls;
    drawLimit = primary.drawLimit;
    patchBuffers = primary.patchBuffers;
}

DrawStatePath::~DrawStatePath() { r_.buffers.DestroyBuffer(predicationBuffer); }

RecordingThread& DrawStatePath::Thread() { return thread_ != nullptr ? *thread_ : f_.gpuThread; }

void DrawStatePath::StartSeatFrame(const DrawStatePath& primary) {
    TakeShared(primary);
    slot_ = primary.slot_;
    pass_ = {};
    // A seat records no CPU-region query (those draws stay on the GPU thread) but the predication
    // queries of its blocks; it tells the region apart when it replays an event.
    queries.pool = primary.queries.pool;
    queries.predicationBuffer = primary.queries.predicationBuffer;
    queries.regionStart = primary.queries.regionStart;
    queries.StartFrame(nullptr, slot_);
}

// Built anew for each use because it captures values that change between draws, such as the
// current command buffer and whether a CPU query is open. Don't keep one across an event or a
// split.
PassContext DrawStatePath::Context() {
    RecordingThread& t = Thread();
    PassContext c{t, pass_, passCalls};
    // Once the thread records into the main command buffer there is no secondary to split.
    c.splitAfterDepthPass = splitAfterDepthPass && t.cmd != main_;
    c.cpuQueryOpen = queries.CpuQueryOpen();
    c.beginLabel = r_.vk.vkCmdBeginDebugUtilsLabelEXT;
    c.checkpoint = r_.vk.vkCmdSetCheckpointNV;
    c.frameNumber = static_cast<u32>(r_.frame.frameNumber);
    c.timing = &f_.timingPairs;
    c.emit = &emitCalls;
    c.split = [this] {
        SplitSecondary(Thread(), secondaries, main_, 0, slot_);
        // The depth pass now lies behind the split, so a later event does not split again for it.
        pass_.depthPassInSecondary = false;
    };
    return c;
}

void DrawStatePath::WalkBegins() {
    RecordingThread& t = Thread();
    // The main command buffer must be remembered before a secondary replaces it below; `WalkEnds`
    // executes into it and puts it back.
    main_ = t.cmd;
    slot_ = f_.sets[0].slotIndex;
    pass_ = {};
    queries.pool = f_.barrierEnv.occlusionPool;
    // The game reads its occlusion counts back from this frame's result region.
    queries.regionStart = r_.frontEnd.queryBegin;
    queries.StartFrame(&f_.sets[0].queryAddresses, slot_);
    patchBuffers.drawTable = r_.slots[0].drawTable.buffer;
    secondaries.StartFrame(slot_);
    if (recordIntoSecondaries) {
        const VkCommandBuffer cmd = secondaries.Take(0, slot_);
        // Without a secondary the walk simply goes on in the main command buffer, and `WalkEnds`
        // sees the two equal and has nothing to execute.
        if (cmd != VK_NULL_HANDLE) {
            t.cmd = cmd;
        }
    }
}

void DrawStatePath::WalkEnds() {
    // Stores still deferred at the walk's end reach guest memory with the frame's read-back.
    if (stages.flushStores) {
        stages.flushStores();
    }
    RecordingThread& t = Thread();
    // Queries are ended while the thread still points at the command buffer they were recorded in,
    // before that is closed and swapped out.
    queries.EndWalk(t);
    if (t.cmd != main_ && main_ != VK_NULL_HANDLE) {
        // Rendering has to end before its command buffer does. A secondary that fails to end is
        // not executed, since only an executable one may be; the main command buffer is restored
        // either way.
        EndRendering(t, false);
        if (vkEndCommandBuffer(t.cmd) == VK_SUCCESS) {
            vkCmdExecuteCommands(main_, 1, &t.cmd);
        }
        t.cmd = main_;
    }
    f_.sets[0].occlusionQueriesUsed = queries.CpuQueries();
    f_.sets[0].predicationQueriesEnd = queries.PredicationEnd();
}

// Gathers the few registers the check needs and wraps `read` so that an empty reader yields null
// instead of being called.
bool DrawStatePath::SkipDraw(const CpuRead& read) {
    const Registers& regs = ThreadRegisters();
    ShaderAddressState d;
    d.cbColorControl = regs.context[CB_COLOR_CONTROL - 0xA000];
    d.dbRenderControl = regs.context[DB_RENDER_CONTROL - 0xA000];
    d.pgmLoPs = regs.sh[SPI_SHADER_PGM_LO_PS - 0x2C00];
    d.pgmHiPs = regs.sh[SPI_SHADER_PGM_LO_PS + 1 - 0x2C00];
    d.cbBlend0Control = regs.context[CB_BLEND0_CONTROL - 0xA000];
    d.queryActive = Thread().pass.activeQuery >= 0 || queries.CpuQueryOpen();
    d.queryIndex = regs.pendingQuery;
    d.predicationAddress = regs.predicateAddress;
    return r_.ShaderAddressEntry(d, [&read](u64 address, u64 length) -> const u8* {
        return read.read != nullptr ? static_cast<const u8*>(read(reinterpret_cast<const void*>(address), length))
                                    : nullptr;
    });
}

void DrawStatePath::BeforeDraw(Registers& r) {
    queries.CopyForPredicate(Thread(), r);
    PrepareDepthStencil(r);
}

void DrawStatePath::PrepareDepthStencil(const Registers& r) {
    // The `Gpu::` is needed: inside the class the plain name finds this one-argument member and
    // hides the free function.
    Gpu::PrepareDepthStencil(r_, r.context, r.depthTag, StreamOrder(r.packetPosition));
}

// The decoded state and any skip text are dropped; what remains is the effect of
// `RendererTargets::Find` making the targets.
void DrawStatePath::FindTargets(const Registers& r) {
    RendererTargets source(r_);
    const DrawDevice device{r_.pipelineCaps.depthBounds, r_.pipelineCaps.path == ShaderPath::Objects};
    DrawTargets d;
    DrawSkip skip;
    DecodeDrawTargets(r, source, device, d, skip);
}

void DrawStatePath::OcclusionEvent(u64 address) {
    if (stages.flushStores) {
        stages.flushStores();
    }
    RecordingThread& t = Thread();
    // An address with bit 3 clear, such as 0x1000 but not 0x1008, splits after a depth pass. The
    // split comes first so that the event's commands follow it; `t` is a reference and sees a
    // changed `cmd`.
    if ((address & 8) == 0 && splitAfterDepthPass && pass_.depthPassInSecondary && t.cmd != main_) {
        Context().split();
    }
    queries.OcclusionEvent(t, address);
}

void DrawStatePath::PredicationEvent(u32 low, u32 high) {
    queries.PredicationEvent(Thread(), ThreadRegisters(), low, high, true);
}

// Latches once per block, so calling it after both the depth clears and the draw's pass keeps
// whichever pass opened first.
void DrawStatePath::NoteFirstPass() {
    if (block != nullptr && !block->firstPassBegun && Thread().pass.open) {
        block->firstPassBegun = true;
        block->firstPass = PassAttachments(pass_);
    }
}

void DrawStatePath::BeginPass(DrawTargets& d, std::span<const ResourceUse> uses, u64 vertexUses) {
    PassContext c = Context();
    BeginDrawPass(c, d, uses, vertexUses);
    NoteFirstPass();
    queries.BeginPendingQuery(Thread(), ThreadRegisters());
}

Predicate DrawStatePath::DrawPredicate() { return queries.PredicateOf(Thread(), ThreadRegisters()); }

void DrawStatePath::ApplyPatches(std::span<const ConstPatch> vertex, u64 vertexTable, std::span<const ConstPatch> pixel,
                                 u64 pixelTable) {
    ApplyConstPatches(Thread(), patchBuffers, vertex, vertexTable, pixel, pixelTable);
}

const BlendResult& DrawStatePath::Blend(const DrawTargets& d, bool pixelStage) {
    u32 present = 0;
    for (u32 n = 0; n < d.colourCount; ++n) {
        // Bit n stands for slot n: three slots with the middle one empty give mask 5, while the
        // count stays 3.
        present |= d.colour[n] != nullptr ? 1u << n : 0;
    }
    bool translated = false;
    const BlendResult& b = blend_.Get(MakeBlendKey(ThreadRegisters(), pixelStage, present, d.colourCount), translated);
    // Reported only on a fresh translation, so draws reusing the cached blend don't repeat the
    // note.
    if (translated && b.notRepresentable != 0) {
        r_.reports.NoteIssue(kBlendNotRepresentable);
    }
    return b;
}

SquarePlan DrawStatePath::PlanSquare(const BlendResult& b, const SquareContext& c) {
    const SquarePlan plan = PlanSquareDraw(b, c);
    if (plan.note != nullptr) {
        r_.reports.NoteIssue(plan.note);
    }
    return plan;
}

void DrawStatePath::NoteLine(std::string line) {
    // Seats on several threads append to the same list, hence the lock.
    std::lock_guard lock(r_.reports.issueMutex);
    r_.reports.drawLines.push_back(std::move(line));
}

const char* DrawStatePath::Dispatch(const u32* body, u64 available, const CpuRead& read) {
    if (Thread().cmd == VK_NULL_HANDLE) {
        return kNoBlockCommands;
    }
    if (r_.reports.collectDrawLines) {
        NoteLine(DispatchLine(body, available, ThreadRegisters()));
    }
    return stages.dispatch ? stages.dispatch(*this, body, available, read) : DrawPath::Dispatch(body, available, read);
}

// Null means recorded or silently dropped; only `recordedDraws` tells them apart.
const char* DrawStatePath::Draw(u32 opcode, const u32* body, u64 available, const CpuRead& read) {
    // Keeps a pointer to the caller's `read`, so the packet is good only during this call.
    packet = {opcode, body, available, &read};
    if (Thread().cmd == VK_NULL_HANDLE) {
        return kNoBlockCommands;
    }
    if (stages.flushStores) {
        stages.flushStores();
    }
    Registers& regs = ThreadRegisters();
    // Set between frames on the GPU thread only, so the walk reads it without the lock.
    if (r_.reports.collectDrawLines) {
        NoteLine(DrawLine(opcode, body, available, regs));
    }
    // Compares the count before raising it: with a limit of 2, counts 0, 1 and 2 pass and 3 is
    // dropped without text.
    if (regs.drawCounter++ > drawLimit) {
        return nullptr;
    }
    regs.vsAddress = ProgramAddress(regs, SPI_SHADER_PGM_LO_VS);
    regs.psAddress = ProgramAddress(regs, SPI_SHADER_PGM_LO_PS);
    resources.clear();
    vertexResources = 0;

    RendererTargets source(r_);
    const DrawDevice device{r_.pipelineCaps.depthBounds, r_.pipelineCaps.path == ShaderPath::Objects};
    DrawTargets d;
    // The returned text points into this object, so it must outlive the call; it is per thread
    // because seats draw concurrently.
    static thread_local DrawSkip skip;
    if (!DecodeDrawTargets(regs, source, device, d, skip)) {
        return skip.text[0] != '\0' ? skip.text : nullptr;
    }
    // One rectangle of the game's full-screen program is drawn as a strip by our own program.
    const CompiledShader& strip = r_.clearVertexShader;
    const bool builtInStrip =
        strip.object != VK_NULL_HANDLE || strip.module != VK_NULL_HANDLE || strip.pipeline != VK_NULL_HANDLE;
    const u32 primitive = regs.uconfig[VGT_PRIMITIVE_TYPE - 0xC000];
    // The program's words are read only after the cheaper packet tests pass; otherwise `program`
    // stays null.
    const void* program =
        builtInStrip && regs.vsAddress != 0 && IsStripRectCandidate(opcode, body, available, primitive)
            ? read(reinterpret_cast<const void*>(regs.vsAddress), sizeof(kClearShaderWords))
            : nullptr;
    if (IsStripRect(opcode, body, available, primitive, builtInStrip, program)) {
        d.stripRect = true;
        d.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    }
    // Targets made by this draw are moved to GENERAL and cleared by the frame's transfer commands,
    // which run before any of the frame's draws.
    PassContext c = Context();
    RecordDepthClears(c, d, resources, vertexResources);
    NoteFirstPass();
    // The clears are already recorded, so such a draw counts as recorded without reaching the
    // second half.
    if ((regs.context[DB_RENDER_CONTROL - 0xA000] & 3) != 0 && ClearOnlyDraw(regs, d)) {
        ++recordedDraws;
        return nullptr;
    }
    const char* reason = stages.drawCall ? stages.drawCall(*this, d) : kNoDrawCall;
    if (reason == nullptr) {
        ++recordedDraws;
    }
    return reason;
}

} // namespace Gpu
