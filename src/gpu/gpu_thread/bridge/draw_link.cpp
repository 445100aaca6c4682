#include "gpu/gpu_thread/bridge/draw_link.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "gpu/gpu_thread/bridge/seat_recorder.h"
#include "gpu/vulkan/frame/dispatch.h"
#include "gpu/vulkan/frame/draw_call.h"
#include "gpu/vulkan/frame/draw_state_path.h"
#include "gpu/vulkan/frame/draw_tables.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/frame/registers.h"
#include "gpu/vulkan/pipelines/draw_pipelines.h"
#include "gpu/vulkan/pipelines/lookahead.h"
#include "gpu/vulkan/stages/gather.h"
#include "gpu/vulkan/stages/prepare.h"
#include "gpu/vulkan/stages/resolve.h"
#include "gpu/vulkan/textures/formats.h"
#include "gpu/vulkan/textures/write_back.h"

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
    PA_CL_CLIP_CNTL = 0xA204,
    PA_SU_SC_MODE_CNTL = 0xA205,
    CB_COLOR0_PITCH = 0xA319,
    CB_COLOR0_INFO = 0xA31C,
    CB_COLOR0_ATTRIB = 0xA31D,
    VGT_PRIMITIVE_TYPE = 0xC242,
};
constexpr u32 kRectList = 0x11;
constexpr u32 kColourStride = 15;
constexpr u32 kLinearTileIndex = 8;

u32 Ctx(const Gpu::Registers& r, u32 reg) { return r.context[reg - 0xA000]; }
u32 Sh(const Gpu::Registers& r, u32 reg) { return r.sh[reg - 0x2C00]; }
const u32* ShAt(const Gpu::Registers& r, u32 reg) { return &r.sh[reg - 0x2C00]; }

// Colour target n's row pitch in pixels.
u32 LinearPitch(const Gpu::Registers& r, u32 n) { return ((Ctx(r, CB_COLOR0_PITCH + n * kColourStride) & 0x7FF) + 1) * 8; }

bool Usable(const Gpu::ShaderRef& s) { return s.shader != nullptr || s.module != nullptr || s.part != nullptr; }

Gpu::StageRegisters PixelRegisters(const Gpu::Registers& r) {
    Gpu::StageRegisters s;
    s.pixel.psInputEna = Ctx(r, SPI_PS_INPUT_ENA);
    s.pixel.psInputAddr = Ctx(r, SPI_PS_INPUT_ADDR);
    for (u32 i = 0; i < 32; ++i) {
        s.pixel.psInputCntl[i] = Ctx(r, SPI_PS_INPUT_CNTL_0 + i);
    }
    s.pixel.colFormat = Ctx(r, SPI_SHADER_COL_FORMAT);
    for (u32 n = 0; n < 8; ++n) {
        s.pixel.colorInfo[n] = Ctx(r, CB_COLOR0_INFO + n * 15);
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
};
ThreadBound& BoundOf(VkCommandBuffer cmd, u64 frame) {
    static thread_local ThreadBound bound;
    if (bound.cmd != cmd || bound.frame != frame) {
        bound.cmd = cmd;
        bound.frame = frame;
        bound.draw.Reset();
    }
    return bound;
}

// A recording thread's scratch for the draw it translates: each seat is one thread.
struct DrawScratch {
    std::vector<u32> vertexWords;
    std::vector<u32> pixelWords;
};
DrawScratch& ThreadScratch() {
    static thread_local DrawScratch scratch;
    return scratch;
}

} // namespace

struct DrawLink::State {
    explicit State(Gpu::Renderer::Impl& r)
        : r(r), f(Gpu::FrameOf(r)), compiler(Gpu::MakeRendererCompiler(r)), resolution(r.shaders, *compiler),
          gathering(scans, resolution) {
        resolution.noteIssue = [&r](const std::string& issue) { r.reports.NoteIssue(issue); };
        gathering.mirrorEnd = r.mirror.mirrorBase + r.mirror.mirrorSize;
        // What the GPU reads is mirrored and its pages watched before the frame runs.
        gathering.reads.read = [&r](u64 begin, u64 end) {
            return r.frontEnd.trackPages ? r.frontEnd.trackPages(begin, end) : false;
        };
    }

    void NoteRead(u64 begin, u64 end) { Gpu::NoteGpuRead(gathering.reads, Gpu::ThisThread().reads, begin, end); }
    bool FirstSeed(VkImage image) {
        std::lock_guard lock(seededMutex);
        return seeded.insert(image).second;
    }

    const char* DrawCall(Gpu::DrawStatePath& path, Gpu::DrawTargets& d);
    const char* Dispatch(Gpu::DrawStatePath& path, const u32* body, u64 available, const Gpu::CpuRead& read);
    // The gathering services for a packet the CPU side reads through `read`.
    void BeginPacket(Gpu::DrawStatePath& path, const Gpu::CpuRead& read);
    // Null with the draw's pipeline pair in `out`, else why the draw has none.
    const char* FindPipeline(const Gpu::Registers& regs, const Gpu::ShaderRef& vertex, const Gpu::ShaderRef& pixel,
                             bool hasPixel, bool rectList, Gpu::CompiledPipeline& out);
    void SetDynamicState(VkCommandBuffer cmd, const Gpu::Registers& regs, const Gpu::DrawTargets& d,
                         const Gpu::BlendResult& blend, bool objects);

    Gpu::Renderer::Impl& r;
    Gpu::FrameRecord& f;
    Gpu::ScanMap scans;
    std::unique_ptr<Gpu::StageCompiler> compiler;
    Gpu::StageResolution resolution;
    Gpu::StageGathering gathering;
    Gpu::GpuWriteState writes{f.currentWrites, f.previousWrites};
    std::mutex seededMutex; // seats may reach a linear target's first draw at once
    std::unordered_set<VkImage> seeded; // linear target images that hold the guest's bytes
    std::unique_ptr<SeatRecorder> seats;
};

void DrawLink::State::SetDynamicState(VkCommandBuffer cmd, const Gpu::Registers& regs, const Gpu::DrawTargets& d,
                                      const Gpu::BlendResult& blend, bool objects) {
    // Shader objects leave every state to the command buffer; pipelines only what they made dynamic.
    Gpu::PipelineCaps caps = r.pipelineCaps;
    if (objects) {
        caps.rasterizationSamples = caps.alphaToCoverageEnable = true;
        caps.colorBlendEnable = caps.colorBlendEquation = caps.colorWriteMask = true;
        if (r.vk.vkCmdSetVertexInputEXT != nullptr) r.vk.vkCmdSetVertexInputEXT(cmd, 0, nullptr, 0, nullptr);
        if (r.vk.vkCmdSetPolygonModeEXT != nullptr) r.vk.vkCmdSetPolygonModeEXT(cmd, VK_POLYGON_MODE_FILL);
        const VkSampleMask sampleMask = ~0u;
        if (r.vk.vkCmdSetSampleMaskEXT != nullptr) {
            r.vk.vkCmdSetSampleMaskEXT(cmd, static_cast<VkSampleCountFlagBits>(std::max(d.samples, 1u)),
                                       &sampleMask);
        }
        if (r.vk.vkCmdSetLogicOpEnableEXT != nullptr) r.vk.vkCmdSetLogicOpEnableEXT(cmd, VK_FALSE);
    }
    vkCmdSetViewportWithCount(cmd, 1, &d.viewport);
    vkCmdSetScissorWithCount(cmd, 1, &d.scissor);
    vkCmdSetRasterizerDiscardEnable(cmd, VK_FALSE);
    const u32 mode = Ctx(regs, PA_SU_SC_MODE_CNTL);
    VkCullModeFlags cull = VK_CULL_MODE_NONE;
    if ((mode & 1) != 0) cull |= VK_CULL_MODE_FRONT_BIT;
    if ((mode & 2) != 0) cull |= VK_CULL_MODE_BACK_BIT;
    // A rectangle's strip has no winding the guest chose.
    vkCmdSetCullMode(cmd, d.stripRect ? VkCullModeFlags{VK_CULL_MODE_NONE} : cull);
    vkCmdSetFrontFace(cmd, (mode & 4) != 0 ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE);
    vkCmdSetPrimitiveTopology(cmd, d.topology);
    vkCmdSetPrimitiveRestartEnable(cmd, VK_FALSE);
    vkCmdSetDepthBiasEnable(cmd, VK_FALSE);
    vkCmdSetDepthBias(cmd, 0.0f, 0.0f, 0.0f);
    const u32 depth = Ctx(regs, DB_DEPTH_CONTROL);
    const bool depthAttached = d.depth != nullptr;
    vkCmdSetDepthTestEnable(cmd, depthAttached && (depth & 2) != 0);
    vkCmdSetDepthWriteEnable(cmd, depthAttached && (depth & 4) != 0);
    // The guest's compare functions are in Vulkan's order.
    vkCmdSetDepthCompareOp(cmd, static_cast<VkCompareOp>((depth >> 4) & 7));
    vkCmdSetStencilTestEnable(cmd, VK_FALSE);
    vkCmdSetStencilOp(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP,
                      VK_COMPARE_OP_ALWAYS);
    vkCmdSetStencilCompareMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
    vkCmdSetStencilWriteMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
    vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
    const float constants[4] = {0, 0, 0, 0};
    vkCmdSetBlendConstants(cmd, constants);
    if (caps.depthBounds) {
        vkCmdSetDepthBoundsTestEnable(cmd, VK_FALSE);
        vkCmdSetDepthBounds(cmd, 0.0f, 1.0f);
    }
    if (caps.depthClipNegativeOneToOne && r.vk.vkCmdSetDepthClipNegativeOneToOneEXT != nullptr) {
        // DX_CLIP_SPACE_DEF set: depth from 0 to 1.
        r.vk.vkCmdSetDepthClipNegativeOneToOneEXT(cmd, (Ctx(regs, PA_CL_CLIP_CNTL) >> 19 & 1) == 0);
    }
    if (caps.depthClampEnable && r.vk.vkCmdSetDepthClampEnableEXT != nullptr) {
        r.vk.vkCmdSetDepthClampEnableEXT(cmd, VK_FALSE);
    }
    if (caps.rasterizationSamples && r.vk.vkCmdSetRasterizationSamplesEXT != nullptr) {
        r.vk.vkCmdSetRasterizationSamplesEXT(cmd, static_cast<VkSampleCountFlagBits>(std::max(d.samples, 1u)));
    }
    if (caps.alphaToCoverageEnable && r.vk.vkCmdSetAlphaToCoverageEnableEXT != nullptr) {
        r.vk.vkCmdSetAlphaToCoverageEnableEXT(cmd, VK_FALSE);
    }
    const u32 count = std::min<u32>(std::max(blend.colourCount, d.colourCount), 8);
    if (count == 0) {
        return;
    }
    if (caps.colorBlendEnable && r.vk.vkCmdSetColorBlendEnableEXT != nullptr) {
        VkBool32 enable[8];
        for (u32 n = 0; n < count; ++n) enable[n] = blend.enable[n];
        r.vk.vkCmdSetColorBlendEnableEXT(cmd, 0, count, enable);
    }
    if (caps.colorBlendEquation && r.vk.vkCmdSetColorBlendEquationEXT != nullptr) {
        VkColorBlendEquationEXT eq[8];
        static_assert(sizeof(VkColorBlendEquationEXT) == sizeof(blend.equation[0]));
        for (u32 n = 0; n < count; ++n) std::memcpy(&eq[n], blend.equation[n].data(), sizeof(eq[n]));
        r.vk.vkCmdSetColorBlendEquationEXT(cmd, 0, count, eq);
    }
    if (caps.colorWriteMask && r.vk.vkCmdSetColorWriteMaskEXT != nullptr) {
        VkColorComponentFlags mask[8];
        for (u32 n = 0; n < count; ++n) mask[n] = blend.writeMask[n];
        r.vk.vkCmdSetColorWriteMaskEXT(cmd, 0, count, mask);
    }
}

const char* DrawLink::State::FindPipeline(const Gpu::Registers& regs, const Gpu::ShaderRef& vertex,
                                          const Gpu::ShaderRef& pixel, bool hasPixel, bool rectList,
                                          Gpu::CompiledPipeline& out) {
    Gpu::FixedPipelineState state;
    Gpu::DeriveOptions options;
    options.sampleCounts = r.sampleCounts;
    options.depthBounds = r.pipelineCaps.depthBounds;
    options.fragmentInterlock = r.fragmentInterlock;
    options.hasPixelShader = hasPixel;
    options.colorFormat = [](u32 info) { return static_cast<u32>(Gpu::ColorFormatToVk(info)); };
    if (!Gpu::DeriveFixedState(FilesOf(regs), options, state)) {
        r.reports.NoteIssue(kDrawStateUndescribable);
        return kDrawStateUndescribable;
    }
    out = Gpu::PrepareDrawPipelines(r, vertex, pixel, rectList ? resolution.builtInRectList : Gpu::ShaderRef{}, state);
    if (out.pipeline == nullptr) {
        // A pipeline still building is skipped quietly, as a compiling stage is.
        if (!Gpu::DrawPipelinePending()) r.reports.NoteIssue(kDrawPipelineMissing);
        return kDrawPipelineMissing;
    }
    return nullptr;
}

void DrawLink::State::BeginPacket(Gpu::DrawStatePath& path, const Gpu::CpuRead& read) {
    Gpu::GatherThread& thread = Gpu::ThisThread();
    Gpu::BindThreadState(gathering, thread);
    thread.recording = &path.Thread();
    // While seats record they share what the GPU thread made for the frame before they started.
    if (f.recordingBlocks.load(std::memory_order_acquire)) {
        return;
    }
    gathering.services = Gpu::RendererStageServices(r, read);
    gathering.services.noteRead = [this](u64 begin, u64 end) { NoteRead(begin, end); };
    gathering.reads.frameNumber = static_cast<u32>(r.frame.frameNumber);
}

const char* DrawLink::State::Dispatch(Gpu::DrawStatePath& path, const u32* body, u64 available,
                                      const Gpu::CpuRead& read) {
    Gpu::Registers& regs = Gpu::ThreadRegisters();
    BeginPacket(path, read);
    Gpu::GatherThread& thread = Gpu::ThisThread();
    Gpu::RecordingThread& t = path.Thread();
    const std::span<const u32> persistent(regs.sh);

    Gpu::DispatchServices s;
    s.prepare = [this, &thread](u64 program, const u32* userData, u32 rsrc1, u32 rsrc2) {
        return Gpu::PrepareStage(gathering.services, thread.programs, scans, 2, program, userData, rsrc1, rsrc2,
                                 false, thread.request);
    };
    Gpu::StageRegisters computeRegs;
    for (u32 i = 0; i < 3; ++i) {
        computeRegs.threads[i] = std::max(persistent[Gpu::kComputeNumThreadX + i], 1u);
    }
    std::vector<u32> words;
    s.gather = [&](u64 program, const u32* userData, u32 rsrc1, u32 rsrc2) {
        Gpu::ComputeGathered out;
        Gpu::GatherCall cs;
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
        const bool objects = r.pipelineCaps.path == Gpu::ShaderPath::Objects;
        out.present = objects ? shader.shader != nullptr : shader.part != nullptr;
        if (!out.present) {
            return out;
        }
        out.shader = shader.shader;
        out.pipeline = shader.part;
        out.tableWords = words;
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
    s.completeBarrier = [&t] { Gpu::Barrier(t, t.cmd, false); };
    // The guest sees what the dispatch stored once the frame's read-back copies it out.
    s.noteGpuWrite = [this](u64 begin, u64 end) {
        r.mirror.EnsureMirrorResident(begin, end);
        Gpu::NoteGpuWrite(writes, nullptr, {begin, end, ++writes.writeSequence, nullptr, 0, 0});
    };
    s.noteIssue = [this](const std::string& issue) { r.reports.NoteIssue(issue); };

    Gpu::DispatchDevice dev = Gpu::DriverDispatchDevice(r.vk.vkCmdBindIndexBuffer2KHR, r.vk.vkCmdBindShadersEXT);
    dev.layout = r.pipelineLayout;
    dev.bindless = r.bindlessSet;
    dev.drawTables = r.drawTableSets[0];
    dev.mirrorBase = r.mirror.mirrorBase;
    dev.mirrorSize = r.mirror.mirrorSize;
    ThreadBound& bound = BoundOf(t.cmd, r.frame.frameNumber);
    const char* skipped = Gpu::RecordDispatch(dev, s, t.cmd, persistent, body, available, bound.draw.push);
    // The dispatch's push constants are not a draw's: the next draw pushes its own again.
    bound.draw.push = {};
    return skipped;
}

const char* DrawLink::State::DrawCall(Gpu::DrawStatePath& path, Gpu::DrawTargets& d) {
    Gpu::Registers& regs = Gpu::ThreadRegisters();
    BeginPacket(path, *path.packet.read);
    Gpu::GatherThread& thread = Gpu::ThisThread();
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
    vs.rectList = rectList;
    Gpu::GatherStageResources(gathering, thread, vs, vertexWords, vertex, vertexExports);
    if (!Usable(vertex)) {
        // A stage still compiling is skipped quietly; the next frame draws it.
        if (!thread.resolve.shaderPending) r.reports.NoteIssue(kDrawWithoutVs);
        return kDrawWithoutVs;
    }
    const bool hasPixel = regs.psAddress != 0;
    if (hasPixel) {
        const Gpu::StageRegisters pixelRegs = PixelRegisters(regs);
        Gpu::GatherCall ps;
        ps.stage = 1;
        ps.address = regs.psAddress;
        ps.userData = ShAt(regs, SPI_SHADER_USER_DATA_PS_0);
        ps.pgmRsrc1 = Sh(regs, SPI_SHADER_PGM_RSRC1_PS);
        ps.pgmRsrc2 = Sh(regs, SPI_SHADER_PGM_RSRC1_PS + 1);
        ps.registers = &pixelRegs;
        Gpu::GatherStageResources(gathering, thread, ps, pixelWords, pixel, pixelExports);
        if (!Usable(pixel)) {
            if (!thread.resolve.shaderPending) r.reports.NoteIssue(kDrawWithoutPs);
            return kDrawWithoutPs;
        }
    }

    const bool objects = r.pipelineCaps.path == Gpu::ShaderPath::Objects;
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
        if (const char* why = FindPipeline(regs, vertex, pixel, hasPixel, rectList, pipeline)) {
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
    path.BeginPass(d, path.resources, path.vertexResources);
    const VkCommandBuffer cmd = path.Thread().cmd;
    ThreadBound& bound = BoundOf(cmd, r.frame.frameNumber);
    if (objects) {
        const VkShaderStageFlagBits stages[2] = {VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT};
        const VkShaderEXT shaders[2] = {vertex.shader, hasPixel ? pixel.shader : VK_NULL_HANDLE};
        r.vk.vkCmdBindShadersEXT(cmd, 2, stages, shaders);
    } else {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline.pipeline);
    }
    const VkDescriptorSet sets[2] = {r.bindlessSet, r.drawTableSets[0]};
    const u32 offsets[2] = {vertexTable, pixelTable};
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.pipelineLayout, 0, 2, sets, 2, offsets);
    SetDynamicState(cmd, regs, d, path.Blend(d, hasPixel), objects);

    Gpu::DrawCallDevice dev;
    dev.emit = Gpu::DriverEmitCalls(r.vk.vkCmdBindIndexBuffer2KHR);
    dev.layout = r.pipelineLayout;
    dev.mirror = r.mirror.mirrorBuffer;
    dev.mirrorBase = r.mirror.mirrorBase;
    dev.mirrorSize = r.mirror.mirrorSize;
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
                          .pixelUserData = pixelUser};
    const char* dropped = Gpu::RecordDrawCall(dev, services, cmd, bound.draw, in);
    if (dropped != nullptr) {
        return dropped;
    }
    // The guest reads a linear colour target's bytes: what the draw covered goes back to them.
    for (u32 n = 0; n < d.colourCount; ++n) {
        const u32 attrib = Ctx(regs, CB_COLOR0_ATTRIB + n * kColourStride);
        if (d.colour[n] == nullptr || (attrib & 0x1F) != kLinearTileIndex) {
            continue;
        }
        Gpu::WriteBackTarget(r, copy, *d.colour[n], LinearPitch(regs, n), d.scissor);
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
    s->seats = std::make_unique<SeatRecorder>(renderer, *path, [s, path](const Gpu::CpuRead& read) {
        s->BeginPacket(*path, read);
    });
    path->parallel = s->seats.get();
}

DrawLink::~DrawLink() {
    if (state_ == nullptr) {
        return;
    }
    if (auto* path = dynamic_cast<Gpu::DrawStatePath*>(state_->f.drawPath)) {
        path->stages = {};
        path->parallel = nullptr;
    }
}

} // namespace Zeph::GpuThread
