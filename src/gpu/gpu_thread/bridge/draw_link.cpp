#include "gpu/gpu_thread/bridge/draw_link.h"

#include "gpu/gpu_thread/bridge/draw_dynamic_state.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <span>
#include <unordered_set>

#include "gpu/gpu_thread/bridge/boom_capture.h"
#include "gpu/gpu_thread/bridge/copy_link.h"
#include "gpu/gpu_thread/bridge/recognised_draws.h"
#include "gpu/gpu_thread/bridge/scene_resolve_link.h"
#include "gpu/gpu_thread/bridge/seat_recorder.h"
#include "gpu/gpu_thread/bridge/texture_link.h"
#include "gpu/vulkan/frame/dispatch.h"
#include "diagnostics/render_probe.h"
#include "gpu/vulkan/frame/draw_call.h"
#include "gpu/vulkan/frame/emission.h"
#include "gpu/vulkan/frame/draw_probes.h"
#include "gpu/vulkan/frame/draw_state_path.h"
#include "gpu/vulkan/frame/draw_tables.h"
#include "gpu/vulkan/frame/parallel_walk.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/frame/registers.h"
#include "gpu/vulkan/pipelines/draw_pipelines.h"
#include "gpu/vulkan/pipelines/lookahead.h"
#include "gpu/vulkan/pipelines/rect_list.h"
#include "gpu/vulkan/stages/gather.h"
#include "gpu/vulkan/stages/prepare.h"
#include "gpu/vulkan/stages/program.h"
#include "gpu/vulkan/stages/resolve.h"
#include "gpu/vulkan/textures/formats.h"
#include "gpu/vulkan/textures/write_back.h"
#include "gpu/vulkan/textures/readback.h"
#include "gpu/vulkan/textures/target_views.h"
#include "orbis/common/debug.h"

namespace Zeph::GpuThread {

namespace {

enum : u32 {
    SPI_SHADER_PGM_RSRC1_PS = 0x2C0A,
    SPI_SHADER_USER_DATA_PS_0 = 0x2C0C,
    SPI_SHADER_PGM_RSRC1_VS = 0x2C4A,
    SPI_SHADER_USER_DATA_VS_0 = 0x2C4C,
    VGT_INDX_OFFSET = 0xA102,
    SPI_PS_INPUT_CNTL_0 = 0xA191,
    SPI_PS_INPUT_ENA = 0xA1B3,
    SPI_PS_INPUT_ADDR = 0xA1B4,
    SPI_SHADER_COL_FORMAT = 0xA1C5,
    DB_DEPTH_CONTROL = 0xA200,
    DB_EQAA = 0xA201,
    CB_BLEND0_CONTROL = 0xA1E0,
    CB_COLOR_CONTROL = 0xA202,
    DB_SHADER_CONTROL = 0xA203,
    PA_CL_CLIP_CNTL = 0xA204,
    PA_SU_SC_MODE_CNTL = 0xA205,
    CB_COLOR0_PITCH = 0xA319,
    CB_COLOR0_INFO = 0xA31C,
    CB_COLOR0_ATTRIB = 0xA31D,
    VGT_PRIMITIVE_TYPE = 0xC242,
};
constexpr u32 kRectList = 0x11;
constexpr u32 kZExportEnable = 1u << 0; // of DB_SHADER_CONTROL
constexpr u32 kKillEnable = 1u << 6;
constexpr u32 kBlendMax = 3;                // a CB_BLENDn_CONTROL function
constexpr u64 kMaxInterlockDwords = 262143; // the longest program the interlock test analyses
constexpr const char* kBlendInterlocked = "scaled MIN/MAX blend via fragment interlock";
constexpr u32 kColourStride = 15;
constexpr u32 kLinearTileIndex = 8;

u32 Ctx(const Gpu::Registers& r, u32 reg) { return r.context[reg - 0xA000]; }
u32 Sh(const Gpu::Registers& r, u32 reg) { return r.sh[reg - 0x2C00]; }
const u32* ShAt(const Gpu::Registers& r, u32 reg) { return &r.sh[reg - 0x2C00]; }

// Colour target n's row pitch in pixels.
u32 LinearPitch(const Gpu::Registers& r, u32 n) { return ((Ctx(r, CB_COLOR0_PITCH + n * kColourStride) & 0x7FF) + 1) * 8; }

bool Usable(const Gpu::ShaderRef& s) { return s.shader != nullptr || s.module != nullptr || s.part != nullptr; }

// The pixel interface a pixel stage is prepared with, from the context registers.
Gpu::StageRegisters PixelRegisters(std::span<const u32> context) {
    const auto ctx = [context](u32 reg) { return context[reg - 0xA000]; };
    Gpu::StageRegisters s;
    s.pixel.psInputEna = ctx(SPI_PS_INPUT_ENA);
    s.pixel.psInputAddr = ctx(SPI_PS_INPUT_ADDR);
    for (u32 i = 0; i < 32; ++i) {
        s.pixel.psInputCntl[i] = ctx(SPI_PS_INPUT_CNTL_0 + i);
    }
    s.pixel.colFormat = ctx(SPI_SHADER_COL_FORMAT);
    for (u32 n = 0; n < 8; ++n) {
        s.pixel.colorInfo[n] = ctx(CB_COLOR0_INFO + n * 15);
    }
    return s;
}
// A compute stage's group size, from the SH registers.
Gpu::StageRegisters ComputeRegisters(std::span<const u32> sh) {
    Gpu::StageRegisters s;
    for (u32 i = 0; i < 3; ++i) {
        s.threads[i] = std::max(sh[Gpu::kComputeNumThreadX + i], 1u);
    }
    return s;
}

// The pipeline derivation reads the same register files the walk keeps.
Gpu::RegisterFiles FilesOf(const Gpu::Registers& r) {
    Gpu::RegisterFiles f;
    std::copy_n(r.context.begin(), f.context.size(), f.context.begin());
    std::copy_n(r.sh.begin(), f.sh.size(), f.sh.begin());
    std::copy_n(r.uconfig.begin(), f.uconfig.size(), f.uconfig.begin());
    f.colorTags = r.colourTags;
    f.depthTag = r.depthTag;
    f.indexSize = r.indexSize;
    f.instanceCount = std::max(r.numInstances, 1u);
    f.indexBase = r.indexBase;
    return f;
}

// What a recording thread keeps bound across the draws of one command buffer. A handle is begun
// again in a later frame (its pool was reset), so the frame is part of the key.
struct ThreadBound {
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    u64 frame = 0;
    Gpu::BoundDrawState draw;
    BoundDynamicState dynamic;
    // Something else bound state on the command buffer: the next draw sets all of its own.
    void Forget() {
        draw.Reset();
        dynamic = {};
    }
};
ThreadBound& Bound() {
    static thread_local ThreadBound bound;
    return bound;
}
ThreadBound& BoundOf(VkCommandBuffer cmd, u64 frame) {
    ThreadBound& bound = Bound();
    if (bound.cmd != cmd || bound.frame != frame) {
        bound.cmd = cmd;
        bound.frame = frame;
        bound.Forget();
    }
    return bound;
}

// A predicated draw's calls run only where its query's copied result is non-zero; ended before
// anything else is recorded, and on every way out.
class ConditionalCalls {
public:
    ConditionalCalls(const Gpu::Renderer::Impl& r, VkCommandBuffer cmd, VkBuffer buffer, const Gpu::Predicate& p)
        : end_(r.vk.vkCmdEndConditionalRenderingEXT), cmd_(cmd) {
        if (!p.predicated || buffer == VK_NULL_HANDLE || r.vk.vkCmdBeginConditionalRenderingEXT == nullptr ||
            end_ == nullptr) {
            return;
        }
        VkConditionalRenderingBeginInfoEXT info{VK_STRUCTURE_TYPE_CONDITIONAL_RENDERING_BEGIN_INFO_EXT};
        info.buffer = buffer;
        info.offset = p.offset;
        r.vk.vkCmdBeginConditionalRenderingEXT(cmd, &info);
        open_ = true;
    }
    ~ConditionalCalls() { End(); }
    ConditionalCalls(const ConditionalCalls&) = delete;
    ConditionalCalls& operator=(const ConditionalCalls&) = delete;
    void End() {
        if (open_) {
            end_(cmd_);
            open_ = false;
        }
    }

private:
    PFN_vkCmdEndConditionalRenderingEXT end_;
    VkCommandBuffer cmd_;
    bool open_ = false;
};

// A recording thread's scratch for the draw it translates: each seat is one thread.
struct DrawScratch {
    std::vector<u32> vertexWords;
    std::vector<u32> pixelWords;
    // The draw's table bytes the GPU wrote earlier in the frame, copied on the GPU before it.
    std::vector<Gpu::ConstPatch> vertexPatches;
    std::vector<Gpu::ConstPatch> pixelPatches;
    std::vector<Gpu::ConstPatch> computePatches; // a dispatch's, likewise
    std::vector<Gpu::ByteRange> written; // the buffer ranges the draw's stages store into
    std::vector<Gpu::ResourceUse> uses;  // the images a dispatch reads and writes
};
DrawScratch& ThreadScratch() {
    static thread_local DrawScratch scratch;
    return scratch;
}

// A recording thread's look-ahead: the packet being recorded, the block it last covered, and,
// while it walks, the copy of the registers it walks over and the services it prepares with.
struct LookaheadThread {
    Gpu::DrawStatePath* path = nullptr;
    const Gpu::CpuRead* read = nullptr;
    const Gpu::Block* coveredBlock = nullptr;
    u64 coveredFrame = ~0ull;
    const Gpu::RegisterFiles* walking = nullptr;
    const Gpu::StageServices* services = nullptr;
    Gpu::StageRequest request; // never the draw's own, which the look-ahead interrupts
};
LookaheadThread& ThreadLookahead() {
    static thread_local LookaheadThread lookahead;
    return lookahead;
}

// The look-ahead's stage requests, prepared as the draw path prepares the stage (its program,
// its slots, its pixel interface or group size), over the registers the look-ahead walks: a stage
// compiled ahead has the key its draw asks for.
class LookaheadPreparer final : public Gpu::StagePreparer {
public:
    explicit LookaheadPreparer(Gpu::ScanMap& scans) : scans_(scans) {}
    bool Prepare(u8 stage, u64 address, const void* source, u64 /*extra*/, u32 word0, u32 word1, u8 variant,
                 Gpu::Prepared& out) override {
        LookaheadThread& t = ThreadLookahead();
        if (t.walking == nullptr || t.services == nullptr) {
            return false;
        }
        Gpu::StageRequest& request = t.request;
        // Only a strip rectangle's vertex stage is prepared as one; the draw never marks a pixel stage.
        if (!Gpu::PrepareStage(*t.services, Gpu::ThisThread().programs, scans_, stage, address,
                               static_cast<const u32*>(source), word0, word1, stage == 0 && variant != 0, request)) {
            return false;
        }
        const Gpu::StageRegisters registers = stage == 1   ? PixelRegisters(t.walking->context)
                                              : stage == 2 ? ComputeRegisters(t.walking->sh)
                                                           : Gpu::StageRegisters{};
        Gpu::FillPixelInterface(request, registers.pixel, registers.threads);
        out.input = request.input;
        out.slots = request.slotSpecs;
        out.key = request.inputKey;
        out.variant = variant;
        out.code.assign(request.input.code.begin(), request.input.code.end());
        out.fetch.assign(request.input.fetchCode.begin(), request.input.fetchCode.end());
        out.input.code = {};
        out.input.fetchCode = {};
        return true;
    }

private:
    Gpu::ScanMap& scans_;
};

} // namespace

struct DrawLink::State {
    explicit State(Gpu::Renderer::Impl& r)
        : r(r), f(Gpu::FrameOf(r)), compiler(Gpu::MakeRendererCompiler(r)), resolution(r.shaders, *compiler),
          gathering(scans, resolution) {
        resolution.noteIssue = [&r](const std::string& issue) { r.reports.NoteIssue(issue); };
        // A rectangle drawn as a strip takes the renderer's own vertex program for the game's.
        const Gpu::CompiledShader& strip = r.clearVertexShader;
        resolution.builtInRectList = {Gpu::kClearShaderKey, strip.object, strip.module, strip.pipeline};
        gathering.mirrorEnd = r.mirror.mirrorBase + r.mirror.mirrorSize;
        // What the GPU reads is mirrored and its pages watched before the frame runs.
        gathering.reads.read = [&r](u64 begin, u64 end) {
            return r.frontEnd.trackPages ? r.frontEnd.trackPages(begin, end) : false;
        };
        textures.Attach(gathering);
        // An inline upload's tiling dispatch pushes constants of its own.
        textures.constantsUnknown = [] { Bound().draw.push = {}; };
        // The first stage or pipeline a walk misses starts the look-ahead over what follows it.
        resolution.lookAhead = [this] { LookAhead(); };
        lookahead.colorFormat = [](u32 info) { return static_cast<u32>(Gpu::ColorFormatToVk(info)); };
        lookahead.predication = Common::Switches().predication;
        r.preparer = &preparer;
    }
    ~State() {
        if (r.preparer == &preparer) {
            r.preparer = &r.defaultPreparer;
        }
    }

    // Requests the stages and pipelines of the rest of the submission (GPU thread) or of the
    // block (recorder thread), once for each.
    void LookAhead();

    void NoteRead(u64 begin, u64 end) { Gpu::NoteGpuRead(gathering.reads, Gpu::ThisThread().reads, begin, end); }
    bool FirstSeed(VkImage image) {
        std::lock_guard lock(seededMutex);
        return seeded.insert(image).second;
    }

    const char* DrawCall(Gpu::DrawStatePath& path, Gpu::DrawTargets& d);
    // The ranges of the buffers the stage just gathered stores into.
    void CollectStageWrites(const Gpu::StageRequest& request, std::vector<Gpu::ByteRange>& into) const {
        Gpu::CollectBufferWrites(request.typedBuffers, request.scan != nullptr ? request.scan->storageWrites : 0,
                                 r.mirror.mirrorBase, r.mirror.mirrorSize, into);
    }
    // Records the draw's buffer stores as GPU writes; on a recorder thread the program pair is
    // also kept, so that the planning of later frames records the draw in stream order.
    void NoteStageWrites(Gpu::DrawStatePath& path, const Gpu::Registers& regs, std::span<const Gpu::ByteRange> ranges);
    // The program pair of a draw that wrote guest memory on a seat.
    void NoteSeatWriter(u64 programPair);
    bool WritesOnSeat(u64 key) {
        if (!seatWritersUsed.load(std::memory_order_acquire)) return false;
        std::lock_guard lock(seatWritersMutex);
        return seatWriters.contains(key);
    }
    const char* Dispatch(Gpu::DrawStatePath& path, const u32* body, u64 available, const Gpu::CpuRead& read);
    // The gathering services for a packet the CPU side reads through `read`.
    void BeginPacket(Gpu::DrawStatePath& path, const Gpu::CpuRead& read, bool compute = false);
    // The frame's write lists as the gathering reads them, as they stand now (GPU thread, while
    // no seat records).
    void ShareWrites();
    // Null with the draw's pipeline pair in `out`, else why the draw has none.
    const char* FindPipeline(const Gpu::Registers& regs, const Gpu::ShaderRef& vertex, const Gpu::ShaderRef& pixel,
                             bool hasPixel, bool interlocked, const Gpu::ShaderRef& rectGeometry, bool stripRect,
                             Gpu::CompiledPipeline& out);
    // The storage word of a draw whose pixel program blends colour slot 0 itself under fragment
    // interlock (its samples, 0x100 for MAX), with the target's storage slot in `slot`; 0 when
    // the draw blends as any other.
    u32 InterlockWord(const Gpu::Registers& regs, const Gpu::DrawTargets& d, bool queriesIdle, u32& slot);

    Gpu::Renderer::Impl& r;
    Gpu::FrameRecord& f;
    Gpu::ScanMap scans;
    std::unique_ptr<Gpu::StageCompiler> compiler;
    Gpu::StageResolution resolution;
    Gpu::StageGathering gathering;
    Gpu::LookaheadSettings lookahead;
    LookaheadPreparer preparer{scans};
    Gpu::GpuWriteState writes{f.currentWrites, f.previousWrites};
    std::mutex seededMutex; // seats may reach a linear target's first draw at once
    std::unordered_set<VkImage> seeded; // linear target images that hold the guest's bytes
    std::mutex seatWritersMutex;
    std::unordered_set<u64> seatWriters; // program pairs whose draws stored into buffers on a seat
    std::atomic<bool> seatWritersUsed{false};
    TextureLink textures{r, writes};
    CopyLink copies{r, gathering, writes, textures};
    SceneResolveLink* sceneResolve = nullptr;
    Gpu::BoomReads boomReads; // the submission's, until the renderer's record takes them
    std::unique_ptr<SeatRecorder> seats;
};

const char* DrawLink::State::FindPipeline(const Gpu::Registers& regs, const Gpu::ShaderRef& vertex,
                                          const Gpu::ShaderRef& pixel, bool hasPixel, bool interlocked,
                                          const Gpu::ShaderRef& rectGeometry, bool stripRect,
                                          Gpu::CompiledPipeline& out) {
    Gpu::FixedPipelineState state;
    Gpu::DeriveOptions options;
    options.sampleCounts = r.sampleCounts;
    options.depthBounds = r.pipelineCaps.depthBounds;
    options.fragmentInterlock = r.fragmentInterlock;
    options.interlockDraw = interlocked;
    options.hasPixelShader = hasPixel;
    options.clearCandidate = stripRect;
    options.sampleShading = r.sampleRateShading;
    options.colorFormat = [](u32 info) { return static_cast<u32>(Gpu::ColorFormatToVk(info)); };
    if (!Gpu::DeriveFixedState(FilesOf(regs), options, state)) {
        r.reports.NoteIssue(kDrawStateUndescribable);
        return kDrawStateUndescribable;
    }
    out = Gpu::PrepareDrawPipelines(r, vertex, pixel, rectGeometry, state,
                                    {.frameDump = f.frameDump, .lookahead = [this] { LookAhead(); }});
    if (out.pipeline == nullptr) {
        // A pipeline still building is skipped quietly, as a compiling stage is.
        if (!Gpu::DrawPipelinePending()) r.reports.NoteIssue(kDrawPipelineMissing);
        return kDrawPipelineMissing;
    }
    return nullptr;
}

u32 DrawLink::State::InterlockWord(const Gpu::Registers& regs, const Gpu::DrawTargets& d, bool queriesIdle,
                                   u32& slot) {
    Gpu::Target* target = d.colour[0];
    if (!r.fragmentInterlock || target == nullptr) {
        return 0;
    }
    u32 present = 0;
    for (u32 n = 0; n < d.colourCount; ++n) {
        present |= d.colour[n] != nullptr ? 1u << n : 0;
    }
    const Gpu::InterlockFacts facts{.interlockUsable = true,
                                    .storageView = (target->image.usage & VK_IMAGE_USAGE_STORAGE_BIT) != 0,
                                    .queriesIdle = queriesIdle,
                                    .present = present};
    if (!Gpu::InterlockRegistersAllow(regs, facts)) {
        return 0;
    }
    const Gpu::ProgramInfo& program =
        Gpu::FindProgram(gathering.services, Gpu::ThisThread().programs, 1, regs.psAddress);
    const u32 inputAddr = Ctx(regs, SPI_PS_INPUT_ADDR);
    const u32 input = (inputAddr != 0 ? inputAddr : Ctx(regs, SPI_PS_INPUT_ENA)) & 0xFF;
    if (program.code.dwords == 0 || program.code.dwords > kMaxInterlockDwords ||
        !Gpu::IsInterlockBlendShader({program.code.code, program.code.dwords}, program.code.codeHash,
                                     Sh(regs, SPI_SHADER_PGM_RSRC1_PS + 1), input)) {
        return 0;
    }
    slot = Gpu::TargetStorageSlot(r, *target);
    if (slot == 0) {
        return 0;
    }
    const u32 control = Ctx(regs, CB_BLEND0_CONTROL);
    const u32 function = (control >> 29 & 1) != 0 ? control >> 21 & 7 : control >> 5 & 7;
    return d.samples | (function == kBlendMax ? 0x100u : 0);
}

void DrawLink::State::LookAhead() {
    LookaheadThread& t = ThreadLookahead();
    if (f.frameDump || t.path == nullptr || t.read == nullptr || t.walking != nullptr || f.segments.empty()) {
        return;
    }
    Gpu::DrawStatePath& path = *t.path;
    const bool onSeat = &path.Thread() != &f.gpuThread;
    Gpu::StreamPosition end{f.segments.size(), 0};
    if (onSeat) {
        const Gpu::Block* block = path.block;
        if (block == nullptr || (t.coveredBlock == block && t.coveredFrame == r.frame.frameNumber)) {
            return;
        }
        t.coveredBlock = block;
        t.coveredFrame = r.frame.frameNumber;
        end = block->end;
    } else if (resolution.lookAheadStarted.exchange(true)) {
        return;
    }
    const Gpu::Registers& regs = Gpu::ThreadRegisters();
    Gpu::RegisterFiles files = FilesOf(regs);
    files.predicationAddress = regs.predicateAddress;
    files.segmentIndex = regs.packetPosition.segment;
    files.dwordOffset = regs.packetPosition.dword;
    // What the look-ahead reads is no GPU read: the draws note their own.
    Gpu::StageServices services = gathering.services;
    services.noteRead = {};
    struct Walking {
        LookaheadThread& t;
        ~Walking() {
            t.walking = nullptr;
            t.services = nullptr;
        }
    } walking{t};
    t.walking = &files;
    t.services = &services;
    Gpu::RequestStages(r, lookahead, files, f.segments, *t.read, end.segment, end.dword, onSeat);
}

void DrawLink::State::BeginPacket(Gpu::DrawStatePath& path, const Gpu::CpuRead& read, bool compute) {
    Gpu::GatherThread& thread = Gpu::ThisThread();
    Gpu::BindThreadState(gathering, thread);
    thread.recording = &path.Thread();
    LookaheadThread& lookaheadThread = ThreadLookahead();
    lookaheadThread.path = &path;
    lookaheadThread.read = &read;
    // While seats record they share what the GPU thread made for the frame before they started.
    if (!f.recordingBlocks.load(std::memory_order_acquire)) {
        gathering.services = Gpu::RendererStageServices(r, read);
        gathering.services.noteRead = [this](u64 begin, u64 end) { NoteRead(begin, end); };
        // A dumped frame compiles what it draws at once, and samples each draw's vertex stage.
        resolution.frameDump = f.frameDump;
        gathering.services.probe = f.frameDump && f.probes && f.probes->VertexSamples();
        gathering.reads.frameNumber = static_cast<u32>(r.frame.frameNumber);
        // The arenas are kept out of page watching: their pieces reach the mirror only as the
        // frame's reads mark them for the capture.
        gathering.reads.arenas = &f.arenas;
        gathering.reads.boom = r.switches.boom;
        gathering.reads.boomReads = &boomReads;
        // The glitch checker's read lists hear of every range the GPU reads (debug levels only).
        if (!gathering.reads.observer && r.frontEnd.recordRead != nullptr) {
            gathering.reads.observer = r.frontEnd.recordRead;
        }
        ShareWrites();
    }
    // A seat's block keeps its own writes until the join.
    const Gpu::ThreadWrites* block = textures.BlockWrites();
    thread.blockWrites = block != nullptr ? &block->writes : nullptr;
    // The texture side's state for the packet is the recording thread's own.
    textures.BeginPacket(path.Thread(), compute);
}

void DrawLink::State::ShareWrites() {
    // What the GPU wrote before this packet: constants read from there are patched on the GPU.
    gathering.writes.current = f.currentWrites;
    gathering.writes.visibleCurrent = f.currentWrites.size();
    gathering.writes.previous = f.previousWrites;
    // Earlier frames' writes still only in images, and the bytes the CPU wrote since last frame.
    gathering.writes.outstanding = writes.outstanding;
    gathering.writes.transient = writes.transientRanges;
}

const char* DrawLink::State::Dispatch(Gpu::DrawStatePath& path, const u32* body, u64 available,
                                      const Gpu::CpuRead& read) {
    Gpu::Registers& regs = Gpu::ThreadRegisters();
    BeginPacket(path, read, true);
    Gpu::GatherThread& thread = Gpu::ThisThread();
    thread.reads.currentDraw = 0; // a dispatch has no vertex program
    Gpu::RecordingThread& t = path.Thread();
    const std::span<const u32> persistent(regs.sh);

    Gpu::DispatchServices s;
    s.prepare = [this, &thread](u64 program, const u32* userData, u32 rsrc1, u32 rsrc2) {
        return Gpu::PrepareStage(gathering.services, thread.programs, scans, 2, program, userData, rsrc1, rsrc2,
                                 false, thread.request);
    };
    Gpu::StageRegisters computeRegs = ComputeRegisters(persistent);
    s.tryLinearCopy = [&](const u32* groups) { return copies.TryDispatch(t, thread.request, persistent, groups, read); };
    std::vector<u32> words;
    std::vector<Gpu::StorageTarget> written;
    Gpu::StageUse compute;
    std::vector<Gpu::ConstPatch>& patches = ThreadScratch().computePatches;
    patches.clear();
    std::vector<Gpu::ResourceUse>& uses = ThreadScratch().uses;
    uses.clear();
    s.gather = [&](u64 program, const u32* userData, u32 rsrc1, u32 rsrc2) {
        Gpu::ComputeGathered out;
        Gpu::GatherCall cs;
        cs.addPatch = [&patches](u32 at, u64 source, u64 size) { patches.push_back({at, source, size}); };
        cs.stage = 2;
        cs.address = program;
        cs.userData = userData;
        cs.pgmRsrc1 = rsrc1;
        cs.pgmRsrc2 = rsrc2;
        cs.prepared = true;
        cs.registers = &computeRegs;
        Gpu::ShaderRef shader;
        u64 exports = 0;
        words.clear();
        Gpu::GatherStageResources(gathering, thread, cs, words, shader, exports);
        compute = {program, shader.key};
        out.storageTargets = textures.TakeStorageTargets();
        written = out.storageTargets;
        textures.TakeUses(uses);
        out.hazard = Gpu::DispatchConflicts(t.hazards, uses);
        const bool objects = r.pipelineCaps.path == Gpu::ShaderPath::Objects;
        out.present = objects ? shader.shader != nullptr : shader.part != nullptr;
        if (!out.present) {
            return out;
        }
        out.shader = shader.shader;
        out.pipeline = shader.part;
        out.tableWords = words;
        out.patches = !patches.empty();
        out.typedBuffers = thread.request.typedBuffers;
        out.storeMask = thread.request.scan != nullptr ? thread.request.scan->storageWrites : 0;
        return out;
    };
    s.allocateTable = [this](std::span<const u32> w) -> std::optional<u64> {
        const u32 at = Gpu::AllocateDrawTable(f.drawTables,
                                              std::span(reinterpret_cast<const u8*>(w.data()), w.size_bytes()));
        if (at == Gpu::kNoDrawTable) return std::nullopt;
        return at;
    };
    s.flushStores = [this] { Gpu::FlushThreadStores(gathering); };
    s.endRendering = [&t](bool barrier) { Gpu::EndRendering(t, barrier); };
    s.applyPatches = [&path, &patches](u64 table) { path.ApplyPatches(patches, table, {}, 0); };
    s.completeBarrier = [&t] { Gpu::Barrier(t, t.cmd, false); };
    s.noteUses = [&t, &uses] { Gpu::NoteDispatchResources(t.hazards, uses); };
    s.noteTargetWritten = [&t](const Gpu::StorageTarget& target) {
        t.hazards.pendingWrites.Add(reinterpret_cast<u64>(target.image));
    };
    // The guest sees what the dispatch stored once the frame's read-back copies it out.
    s.noteGpuWrite = [this](u64 begin, u64 end) {
        r.mirror.EnsureMirrorResident(begin, end);
        Gpu::NoteGpuWrite(writes, nullptr, {begin, end, ++writes.writeSequence, nullptr, 0, 0});
    };
    s.noteIssue = [this](const std::string& issue) { r.reports.NoteIssue(issue); };
    s.writeBackTarget = [this](const Gpu::StorageTarget& target) { textures.WriteBackStorageTarget(target); };
    s.storesPending = [this] { textures.DeferStorageWrites(); };

    Gpu::DispatchDevice dev = Gpu::DriverDispatchDevice(r.vk.vkCmdBindIndexBuffer2KHR, r.vk.vkCmdBindShadersEXT);
    dev.layout = r.pipelineLayout;
    dev.bindless = r.bindlessSet;
    // The frame swaps the sets with its slots: the one recorded into is always the first.
    dev.drawTables = r.drawTableSets[0];
    dev.mirrorBase = r.mirror.mirrorBase;
    dev.mirrorSize = r.mirror.mirrorSize;
    dev.profiling = f.barrierEnv.profilingMode >= 1;
    dev.timing = &f.timingPairs;
    ThreadBound& bound = BoundOf(t.cmd, r.frame.frameNumber);
    const char* skipped = Gpu::RecordDispatch(dev, s, t.cmd, persistent, body, available, bound.draw.push);
    if (skipped == nullptr) {
        Gpu::NoteShaderRecords(r, {}, {}, compute);
        Gpu::ProbeDispatchTargets(r, t, written);
    }
    // The dispatch's push constants are not a draw's: the next draw pushes its own again.
    bound.draw.push = {};
    return skipped;
}

void DrawLink::State::NoteStageWrites(Gpu::DrawStatePath& path, const Gpu::Registers& regs,
                                       std::span<const Gpu::ByteRange> ranges) {
    const bool seat = &path.Thread() != &f.gpuThread;
    {
        // Seats record at once; the write lists are the texture side's, under its lock.
        std::unique_lock lock(r.textureState.textureLock, std::defer_lock);
        if (seat) lock.lock();
        // A seat's go into its block's own list, which the join hands to the frame's.
        Gpu::ThreadWrites* block = seat ? textures.BlockWrites() : nullptr;
        for (const Gpu::ByteRange& w : ranges) {
            r.mirror.EnsureMirrorResident(w.begin, w.end);
            Gpu::NoteGpuWrite(writes, block, {w.begin, w.end, ++writes.writeSequence, nullptr, 0, 0});
        }
    }
    if (seat) {
        NoteSeatWriter(Gpu::ProgramPairKey(regs));
    }
}

void DrawLink::State::NoteSeatWriter(u64 programPair) {
    std::lock_guard lock(seatWritersMutex);
    seatWriters.insert(programPair);
    seatWritersUsed.store(true, std::memory_order_release);
}

const char* DrawLink::State::DrawCall(Gpu::DrawStatePath& path, Gpu::DrawTargets& d) {
    const Zeph::RenderProbe::DrawTimer drawTimer(Zeph::RenderProbe::ProcessProbe().Pending().submission);
    Gpu::Registers& regs = Gpu::ThreadRegisters();
    BeginPacket(path, *path.packet.read);
    Gpu::GatherThread& thread = Gpu::ThisThread();
    thread.reads.currentDraw = regs.vsAddress;
    Gpu::DrawPipelinePending() = false;

    const bool rectList = regs.uconfig[VGT_PRIMITIVE_TYPE - 0xC000] == kRectList;
    std::vector<u32>& vertexWords = ThreadScratch().vertexWords;
    std::vector<u32>& pixelWords = ThreadScratch().pixelWords;
    vertexWords.clear();
    pixelWords.clear();
    Gpu::ShaderRef vertex, pixel;
    u64 vertexExports = 0, pixelExports = 0;
    Gpu::GatherCall vs;
    vs.stage = 0;
    vs.address = regs.vsAddress;
    vs.userData = ShAt(regs, SPI_SHADER_USER_DATA_VS_0);
    vs.pgmRsrc1 = Sh(regs, SPI_SHADER_PGM_RSRC1_VS);
    vs.pgmRsrc2 = Sh(regs, SPI_SHADER_PGM_RSRC1_VS + 1);
    // Only a strip is drawn by the vertex stage alone; other rectangles get their geometry stage.
    vs.rectList = d.stripRect;
    std::vector<Gpu::ConstPatch>& vertexPatches = ThreadScratch().vertexPatches;
    std::vector<Gpu::ConstPatch>& pixelPatches = ThreadScratch().pixelPatches;
    vertexPatches.clear();
    pixelPatches.clear();
    vs.addPatch = [&vertexPatches](u32 at, u64 source, u64 size) { vertexPatches.push_back({at, source, size}); };
    {
        const Zeph::RenderProbe::PhaseTimer shaderTimer(Zeph::RenderProbe::Phase::Shader);
        Gpu::GatherStageResources(gathering, thread, vs, vertexWords, vertex, vertexExports);
    }
    if (!Usable(vertex)) {
        // A stage still compiling is skipped quietly; the next frame draws it.
        if (!thread.resolve.shaderPending) r.reports.NoteIssue(kDrawWithoutVs);
        return kDrawWithoutVs;
    }
    if (thread.request.input.boomCheck != 0 && r.boomCaptures.address != 0) {
        const bool body = path.packet.body != nullptr && path.packet.dwords >= Gpu::DrawBodyDwords(path.packet.opcode);
        const u32 vertices = body ? Gpu::PlanDrawCall(path.packet.opcode, path.packet.body, d.stripRect,
                                                      regs.numInstances, 0, Ctx(regs, VGT_INDX_OFFSET))
                                        .count
                                  : 0;
        AttachBoomRecord(r, thread.request,
                         {regs.vsAddress, regs.psAddress, vertices,
                          std::span<const u32, 16>(ShAt(regs, SPI_SHADER_USER_DATA_VS_0), 16)},
                         vertexWords);
    }
    if (r.switches.boom) {
        Gpu::BoomCheckDraw(r.reports, {f.arenaCopies, r.frame.frameNumber, regs.vsAddress},
                           ShAt(regs, SPI_SHADER_USER_DATA_VS_0), *path.packet.read);
    }
    std::vector<Gpu::ByteRange>& written = ThreadScratch().written;
    written.clear();
    CollectStageWrites(thread.request, written);
    RecognisedStages seen = NoteVertexStage(d, thread.request, vertexWords);
    // The sampled vertex stage finds its record's address after its table's own words.
    if (thread.request.input.probe != 0 && f.probes) {
        const u64 sample = f.probes->NextVertexSample();
        vertexWords.push_back(static_cast<u32>(sample));
        vertexWords.push_back(static_cast<u32>(sample >> 32));
    }
    // A draw that writes no colour, kills nothing and exports no depth (a depth or stencil pass)
    // draws without its pixel stage: it is not gathered, and one that could not be is no loss.
    const u32 shaderControl = Ctx(regs, DB_SHADER_CONTROL);
    const bool colourMode = (Ctx(regs, CB_COLOR_CONTROL) >> 4 & 7) == 1;
    const bool pixelRequired = regs.psAddress != 0 && colourMode;
    bool hasPixel = regs.psAddress != 0 && (colourMode || (shaderControl & (kZExportEnable | kKillEnable)) != 0);
    // No query may be begun or active where a draw is told apart from others by its effect.
    const bool queriesIdle = regs.predicateAddress == 0 && regs.pendingQuery == -1 &&
                             path.Thread().pass.activeQuery == -1 && !path.queries.CpuQueryOpen();
    u32 interlock = 0;
    if (hasPixel) {
        u32 interlockSlot = 0;
        interlock = pixelRequired ? InterlockWord(regs, d, queriesIdle, interlockSlot) : 0;
        if (!pixelRequired || interlock != 0) {
            // What the vertex stage bound stays the draw's if the pixel stage's is dropped below.
            textures.TakeUses(path.resources);
        }
        Gpu::StageRegisters pixelRegs = PixelRegisters(regs.context);
        // The pixel program iterates over the samples (PS_ITER_SAMPLES): the pipeline paths say so
        // in their fixed state; a shader object can only be told in its program.
        pixelRegs.pixel.sampleRate = r.pipelineCaps.path == Gpu::ShaderPath::Objects && r.sampleRateShading &&
                                     d.samples >= 2 && (Ctx(regs, DB_EQAA) >> 4 & 7) != 0;
        Gpu::GatherCall ps;
        ps.stage = 1;
        ps.address = regs.psAddress;
        ps.userData = ShAt(regs, SPI_SHADER_USER_DATA_PS_0);
        ps.pgmRsrc1 = Sh(regs, SPI_SHADER_PGM_RSRC1_PS);
        ps.pgmRsrc2 = Sh(regs, SPI_SHADER_PGM_RSRC1_PS + 1);
        ps.registers = &pixelRegs;
        ps.addPatch = [&pixelPatches](u32 at, u64 source, u64 size) { pixelPatches.push_back({at, source, size}); };
        auto gatherPixel = [&](u32 storageOut) {
            pixelWords.clear();
            pixelPatches.clear();
            ps.storageOut = storageOut;
            const Zeph::RenderProbe::PhaseTimer shaderTimer(Zeph::RenderProbe::Phase::Shader);
            Gpu::GatherStageResources(gathering, thread, ps, pixelWords, pixel, pixelExports);
        };
        gatherPixel(interlock);
        if (interlock != 0 && Usable(pixel)) {
            std::vector<Gpu::ResourceUse> uses;
            textures.TakeUses(uses);
            const u64 target = reinterpret_cast<u64>(d.colour[0]->image.image);
            const auto samplesTarget = [target](const Gpu::ResourceUse& u) { return u.handle == target; };
            if (std::any_of(uses.begin(), uses.end(), samplesTarget)) {
                // A program that samples the target it would blend into is drawn as any other.
                interlock = 0;
                gatherPixel(0);
            } else {
                path.resources.insert(path.resources.end(), uses.begin(), uses.end());
                pixelWords.push_back(interlockSlot);
                // Slot 0 is written through its storage view, not as an attachment.
                path.resources.push_back({target, 1});
                d.colourView[0] = VK_NULL_HANDLE;
            }
        }
        if (!Usable(pixel) && pixelRequired) {
            if (!thread.resolve.shaderPending) r.reports.NoteIssue(kDrawWithoutPs);
            return kDrawWithoutPs;
        }
        if (Usable(pixel)) {
            CollectStageWrites(thread.request, written);
            NotePixelStage(seen, thread.request);
        } else {
            std::vector<Gpu::ResourceUse> dropped;
            textures.TakeUses(dropped);
            pixelWords.clear();
            pixelPatches.clear();
            pixel = {};
            hasPixel = false;
        }
    }
    seen.patches = !vertexPatches.empty() || !pixelPatches.empty();
    if (RecordRecognisedClear(r, path, d, seen, pixelWords, writes, [this](VkImage image) { FirstSeed(image); })) {
        return nullptr;
    }
    const bool resolve = seen.sceneResolve && sceneResolve != nullptr && d.colour[0] != nullptr &&
                         d.colour[0]->samples == 1;

    const bool objects = r.pipelineCaps.path == Gpu::ShaderPath::Objects;
    // A rectangle list not drawn as a strip is completed by the geometry stage, per vertex exports.
    const Gpu::ShaderRef rectGeometry =
        rectList && !d.stripRect ? Gpu::RectListGeometryShader(r, vertexExports) : Gpu::ShaderRef{};
    if (rectList && !d.stripRect && (objects ? rectGeometry.shader == nullptr : rectGeometry.module == nullptr)) {
        r.reports.NoteIssue(kDrawWithoutRectGs);
        return kDrawWithoutRectGs;
    }
    Gpu::CompiledPipeline pipeline;
    if (objects && vertex.shader == nullptr) {
        r.reports.NoteIssue(kDrawWithoutVs);
        return kDrawWithoutVs;
    }
    if (objects && hasPixel && pixel.shader == nullptr) {
        r.reports.NoteIssue(kDrawWithoutPs);
        return kDrawWithoutPs;
    }
    if (!objects) {
        const Zeph::RenderProbe::PhaseTimer identifyTimer(Zeph::RenderProbe::Phase::Identify);
        if (const char* why =
                FindPipeline(regs, vertex, pixel, hasPixel, interlock != 0, rectGeometry, d.stripRect, pipeline)) {
            return why;
        }
    }

    // Tables last among what can fail, so that a dropped draw takes no table space.
    auto table = [this](const std::vector<u32>& words) {
        if (words.empty()) return u32{0};
        return Gpu::AllocateDrawTable(
            f.drawTables, std::span(reinterpret_cast<const u8*>(words.data()), words.size() * sizeof(u32)));
    };
    const u32 vertexTable = table(vertexWords);
    const u32 pixelTable = table(pixelWords);
    if (vertexTable == Gpu::kNoDrawTable || pixelTable == Gpu::kNoDrawTable) {
        r.reports.NoteIssue(Gpu::kDrawTablesFull);
        return Gpu::kDrawTablesFull;
    }
    path.ApplyPatches(vertexPatches, vertexTable, pixelPatches, pixelTable);
    // What the stages store into lands in the mirror; the frame's read-back brings it to the guest.
    const std::vector<Gpu::StorageTarget> storageTargets = textures.TakeStorageTargets();
    if (!written.empty()) {
        if (vertexPatches.empty() && pixelPatches.empty()) {
            Gpu::EndRendering(path.Thread(), false);
            Gpu::Barrier(path.Thread(), path.Thread().cmd, false);
        }
        NoteStageWrites(path, regs, written);
    }

    // A linear target starts from the guest's bytes, the first time a draw renders to it: the
    // write-back of what a draw covers must not put the image's cleared texels over the rest.
    Gpu::MirrorCopyContext copy{path.Thread(), writes};
    for (u32 n = 0; n < d.colourCount; ++n) {
        Gpu::Target* t = d.colour[n];
        if (t != nullptr && (Ctx(regs, CB_COLOR0_ATTRIB + n * kColourStride) & 0x1F) == kLinearTileIndex &&
            FirstSeed(t->image.image)) {
            // The seed reads the target's bytes through the mirror, so they are mirrored first.
            NoteRead(t->address, t->address + u64{LinearPitch(regs, n)} * t->imageHeight * Gpu::TexelSize(t->format));
                    Gpu::SeedLinearTarget(r, copy, *t, LinearPitch(regs, n));
        }
    }
    textures.TakeUses(path.resources);
    // The scene's depth is among the textures the resolve's pixel stage reads.
    const Gpu::Target* sceneDepth =
        resolve ? sceneResolve->SceneDepth(*d.colour[0], path.resources, path.vertexResources) : nullptr;
    const Gpu::BlendResult& blend = path.Blend(d, hasPixel);
    // The one shadowed light draws only where its shadow can fall; decided before the pass begins
    // the pending query, which the recognition wants idle.
    LightScissorDraw light{.regs = regs,
                           .targets = d,
                           .opcode = path.packet.opcode,
                           .body = std::span(path.packet.body, path.packet.body != nullptr ? path.packet.dwords : 0),
                           .colour0WriteMask = blend.writeMask[0],
                           .vertexPatches = !vertexPatches.empty(),
                           .writesBuffers = seen.vertexWrites || seen.pixelWrites,
                           .diagnostics = r.switches.boom || r.reports.collectDrawLines,
                           .queriesIdle = queriesIdle,
                           .pixelResources = path.resources.size() - path.vertexResources,
                           .pixelStage = hasPixel};
    if (hasPixel) {
        light.pixel = {.stageKey = thread.request.stageKey,
                       .expectedKey = LightScissorPixelKey(),
                       .pgmRsrc1 = thread.request.input.pgmRsrc1,
                       .programDwords = static_cast<u32>(thread.request.input.code.size()),
                       .table = pixelWords,
                       .descriptors = thread.request.slotDescriptors};
    }
    // Only the light's own vertex stage (its key and table) is the light.
    const VkRect2D scissor = Gpu::IsLightScissorVertex(seen.lightVertex) ? DrawScissor(light) : d.scissor;
    path.BeginPass(d, path.resources, path.vertexResources);
    d.scissor = scissor;
    const VkCommandBuffer cmd = path.Thread().cmd;
    ThreadBound& bound = BoundOf(cmd, r.frame.frameNumber);
    const DynamicStateCalls dynamicCalls = DriverDynamicStateCalls(r.vk);
    if (BindDrawProgram(dynamicCalls, cmd, bound.dynamic, objects, pipeline.pipeline,
                        {vertex.shader, rectGeometry.shader, hasPixel ? pixel.shader : VK_NULL_HANDLE})) {
        Zeph::RenderProbe::Count(Zeph::RenderProbe::Command::Shaders);
    }
    // The bindless set stays bound from the command buffer's start: every set shares one layout,
    // so binding set 1 leaves it in place, and a driver may copy all of its megabytes on a bind.
    // Set 1 moves only when a table leaves the windows bound; the draw finds its tables by index.
    const u32 offsets[2] = {vertexTable, pixelTable};
    const u32 tableBytes[2] = {static_cast<u32>(vertexWords.size() * sizeof(u32)),
                               static_cast<u32>(pixelWords.size() * sizeof(u32))};
    const Gpu::TablePlacement tables = Gpu::PlaceDrawTables(bound.draw.tables, offsets, tableBytes);
    if (tables.rebind) {
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.pipelineLayout, 1, 1, &r.drawTableSets[0],
                                2, bound.draw.tables.base);
        Zeph::RenderProbe::Count(Zeph::RenderProbe::Command::Tables);
    }
    {
        const Zeph::RenderProbe::PhaseTimer stateTimer(Zeph::RenderProbe::Phase::State);
        SetDrawDynamicState(dynamicCalls, cmd, {regs, d, blend, r.pipelineCaps, objects, rectList}, bound.dynamic);
    }

    Gpu::DrawCallDevice dev;
    dev.emit = path.emitCalls;
    dev.layout = r.pipelineLayout;
    dev.mirror = r.mirror.mirrorBuffer;
    dev.mirrorBase = r.mirror.mirrorBase;
    dev.mirrorSize = r.mirror.mirrorSize;
    if (f.barrierEnv.profilingMode >= 2) {
        dev.timing = &f.timingPairs;
        dev.zone = {regs.vsAddress, regs.psAddress, 0, 0, 0, 0, Gpu::kZoneDraw, static_cast<u8>(d.samples)};
    }
    Gpu::DrawCallServices services;
    services.noteIssue = [this](const std::string& issue) { r.reports.NoteIssue(issue); };
    services.noteRead = [this](u64 begin, u64 end) { NoteRead(begin, end); };
    std::array<u32, 16> vertexUser{}, pixelUser{};
    std::copy_n(ShAt(regs, SPI_SHADER_USER_DATA_VS_0), 16, vertexUser.begin());
    std::copy_n(ShAt(regs, SPI_SHADER_USER_DATA_PS_0), 16, pixelUser.begin());
    Gpu::DrawCallInput in{.opcode = path.packet.opcode,
                          .body = path.packet.body,
                          .bodyDwords = path.packet.dwords,
                          .strip = d.stripRect,
                          .numInstances = regs.numInstances,
                          .vgtIndxOffset = Ctx(regs, VGT_INDX_OFFSET),
                          .indexBase = regs.indexBase,
                          .indexSize = regs.indexSize,
                          .vertexUserData = vertexUser,
                          .pixelUserData = pixelUser,
                          .tableIndex = {tables.index[0], tables.index[1]}};
    Gpu::ProbedDraw probed(r, path.Thread(),
                           path.Thread().pass.activeQuery == -1 && !path.queries.CpuQueryOpen());
    Gpu::NoteShaderRecords(r, {regs.vsAddress, vertex.key}, {hasPixel ? regs.psAddress : 0, pixel.key});
    ConditionalCalls conditional(r, cmd, path.queries.predicationBuffer, path.DrawPredicate());
    Zeph::RenderProbe::PhaseTimer issueTimer(Zeph::RenderProbe::Phase::Issue);
    const char* dropped = Gpu::RecordDrawCall(dev, services, cmd, bound.draw, in);
    issueTimer.Stop();
    if (dropped != nullptr) {
        conditional.End();
        if (probed.Finish(Gpu::FirstColour(d.colour), d.viewport, nullptr)) {
            bound.Forget();
        }
        return dropped;
    }
    // GCN scales MIN/MAX by the factors; where that is a square, the same draw squares the result.
    const Gpu::SquarePlan square =
        path.PlanSquare(blend, {.zWrite = (Ctx(regs, DB_DEPTH_CONTROL) & 4) != 0,
                                .stencilActive = d.stencilActive,
                                .interlock = interlock != 0,
                                .dynamicBlend = DynamicBlend(dynamicCalls, r.pipelineCaps, objects),
                                .squarePipeline = pipeline.variant != nullptr});
    RecordSquareDraw(dynamicCalls, cmd, square, blend, std::max(blend.colourCount, d.colourCount), pipeline.variant,
                     [&] { Gpu::RecordDrawCall(dev, services, cmd, bound.draw, in); });
    if (square.kind == Gpu::SquareDraw::DynamicBlend || square.kind == Gpu::SquareDraw::SquarePipeline) {
        // The square blend or pipeline is what the command buffer has now.
        bound.dynamic = {};
    }
    conditional.End();
    if (probed.Active()) {
        const Gpu::IndexProbeDraw indexed = Gpu::IndexProbeOf(dev, in, path.packet.read);
        const bool hasIndices = in.opcode != Gpu::kDrawIndexAuto;
        if (probed.Finish(Gpu::FirstColour(d.colour), d.viewport, hasIndices ? &indexed : nullptr)) {
            bound.Forget();
        }
    }
    if (!written.empty()) {
        Gpu::EndRendering(path.Thread(), false);
        Gpu::Barrier(path.Thread(), cmd, false);
    } else if (interlock != 0) {
        // The next draw reads what the pixel program stored.
        Gpu::EndRendering(path.Thread(), true);
    }
    if (interlock != 0) {
        r.reports.NoteIssue(kBlendInterlocked);
    }
    if (resolve) {
        // Before the write-back, so that a linear target's bytes carry the anti-aliased scene.
        sceneResolve->Resolved(path.Thread(), path.seat, *d.colour[0], sceneDepth);
        bound.draw.push = {};
    }
    // A linear target the stages wrote as a storage image goes back to the guest whole, as a
    // dispatch's does, once the stores are visible to the copy.
    for (size_t i = 0; i < storageTargets.size(); ++i) {
        if (i == 0) {
            Gpu::EndRendering(path.Thread(), false);
            Gpu::Barrier(path.Thread(), cmd, false);
        }
        textures.WriteBackStorageTarget(storageTargets[i]);
    }
    // Its stores into guest textures go back to guest memory with the next store flush, as a
    // dispatch's do.
    textures.DeferStorageWrites();
    // The guest reads a linear colour target's bytes: what the draw wrote goes back to them, and
    // nothing else, so that what the CPU wrote there since stays.
    const VkRect2D drawn = Gpu::DrawRectangle(d.viewport, d.scissor);
    for (u32 n = 0; n < d.colourCount; ++n) {
        const u32 attrib = Ctx(regs, CB_COLOR0_ATTRIB + n * kColourStride);
        if (d.colour[n] == nullptr || (attrib & 0x1F) != kLinearTileIndex || blend.writeMask[n] == 0) {
            continue;
        }
        Gpu::WriteBackTarget(r, copy, *d.colour[n], LinearPitch(regs, n), drawn);
    }
    return nullptr;
}

DrawLink::DrawLink(Gpu::Renderer::Impl& renderer) {
    Gpu::FrameRecord& f = Gpu::FrameOf(renderer);
    auto* path = dynamic_cast<Gpu::DrawStatePath*>(f.drawPath);
    if (path == nullptr) {
        return;
    }
    state_ = std::make_unique<State>(renderer);
    State* s = state_.get();
    path->stages.flushStores = [s] { Gpu::FlushThreadStores(s->gathering); };
    path->stages.drawCall = [s](Gpu::DrawStatePath& p, Gpu::DrawTargets& d) { return s->DrawCall(p, d); };
    path->stages.dispatch = [s](Gpu::DrawStatePath& p, const u32* body, u64 available, const Gpu::CpuRead& read) {
        return s->Dispatch(p, body, available, read);
    };
    f.hooks.frameStarts = [s] {
        s->resolution.lookAheadStarted.store(false);
        s->textures.StartFrame();
    };
    f.hooks.uploads = [s](VkCommandBuffer cmd) { s->textures.RecordUploads(cmd); };
    f.hooks.afterWalk = [s] { s->copies.ApplyDeferred(); };
    s->seats = std::make_unique<SeatRecorder>(renderer, *path, [s, path](const Gpu::CpuRead& read) {
        s->BeginPacket(*path, read);
    });
    s->seats->writesBack = [s](u64 key) { return s->WritesOnSeat(key); };
    // A draw that wrote storage images on a seat is recorded in stream order from the next frame
    // on, as one that stored into buffers is.
    s->textures.storageWritingDraw = [s](u64 key) { s->NoteSeatWriter(key); };
    s->seats->blockWrites = [s](Gpu::ThreadWrites* w) { s->textures.RecordIntoBlock(w); };
    s->seats->textureWork = [s](VkCommandBuffer cmd, const TextureLink::JoinTextures& work) {
        s->textures.JoinTextureWork(cmd, work);
    };
    s->seats->appendWrites = [s](const Gpu::ThreadWrites& w) { s->textures.AppendBlockWrites(w); };
    // The seats read the frame's lists as the planning walk left them.
    s->seats->seatsBegin = [s] { s->ShareWrites(); };
    path->parallel = s->seats.get();
}

void DrawLink::SetSceneResolve(SceneResolveLink* link) {
    if (state_ != nullptr) {
        state_->sceneResolve = link;
    }
}

void DrawLink::JoinUpkeep(Gpu::Upkeep& upkeep) {
    if (state_ != nullptr) state_->textures.JoinUpkeep(upkeep);
}

void DrawLink::TakeBoomReads(std::vector<GuestRange>& ranges, std::vector<LoadTrace::DrawRead>& draws) {
    ranges.clear();
    draws.clear();
    if (state_ == nullptr) {
        return;
    }
    Gpu::BoomReads& lists = state_->boomReads;
    std::lock_guard lock(lists.mutex);
    for (const Gpu::GuestRange& g : lists.ranges) {
        ranges.push_back({g.begin, g.end});
    }
    for (const Gpu::BoomReads::DrawRead& d : lists.draws) {
        draws.push_back({d.begin, d.end, d.draw});
    }
    lists.ranges.clear();
    lists.draws.clear();
}

std::vector<Gpu::DumpImage> DrawLink::ReadTextures() {
    return state_ != nullptr ? state_->textures.ReadTextures() : std::vector<Gpu::DumpImage>{};
}

DrawLink::~DrawLink() {
    if (state_ == nullptr) {
        return;
    }
    if (auto* path = dynamic_cast<Gpu::DrawStatePath*>(state_->f.drawPath)) {
        path->stages = {};
        path->parallel = nullptr;
    }
    state_->f.hooks.frameStarts = nullptr;
    state_->f.hooks.uploads = nullptr;
    state_->f.hooks.afterWalk = {};
}

} // namespace Zeph::GpuThread
