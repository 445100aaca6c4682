// The look-ahead walk. Packets are read only inside their segment: a header whose count runs past
// the segment's end (or the block's limit) ends the walk there, so a damaged or hostile command
// buffer is never read beyond what was submitted.
#include "gpu/vulkan/pipelines/lookahead.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "gpu/vulkan/pipelines/pipeline_build.h"
#include "gpu/vulkan/pipelines/pipeline_requests.h"
#include "gpu/vulkan/renderer/shader_compile.h"

namespace Gpu {

namespace {

using F = FixedPipelineState;

enum : u32 {
    CLEAR_STATE = 0x12,
    DISPATCH_DIRECT = 0x15,
    SET_PREDICATION = 0x20,
    INDEX_BASE = 0x26,
    DRAW_INDEX_2 = 0x27,
    INDEX_TYPE = 0x2A,
    DRAW_INDEX_AUTO = 0x2D,
    NUM_INSTANCES = 0x2F,
    DRAW_INDEX_OFFSET_2 = 0x35,
    INDIRECT_BUFFER = 0x3F,
    SET_CONTEXT_REG = 0x69,
    SET_SH_REG = 0x76,
    SET_UCONFIG_REG = 0x79,
};
// Register numbers are absolute; the accessors of RegisterFiles subtract the file's base, so
// 0x2E40 in the file based at 0x2C00 is index 0x240.
enum : u32 {
    SPI_SHADER_PGM_LO_PS = 0x2C08,
    SPI_SHADER_PGM_RSRC1_PS = 0x2C0A,
    SPI_SHADER_USER_DATA_PS_0 = 0x2C0C,
    SPI_SHADER_PGM_LO_VS = 0x2C48,
    SPI_SHADER_PGM_RSRC1_VS = 0x2C4A,
    SPI_SHADER_USER_DATA_VS_0 = 0x2C4C,
    COMPUTE_PGM_LO = 0x2E0C,
    COMPUTE_PGM_RSRC1 = 0x2E12,
    COMPUTE_USER_DATA_0 = 0x2E40,
    CB_COLOR_CONTROL = 0xA202,
    DB_SHADER_CONTROL = 0xA203,
    VGT_PRIMITIVE_TYPE = 0xC242,
};
// Opcode 0x10 with count 0, so the packet is two dwords long: this header and the one payload
// dword that Tags reads.
constexpr u32 kNopHeader = 0xC0001000;
constexpr u32 kColorBaseOffset = 792, kColorStride = 15, kZInfoOffset = 16;

constexpr u64 kClearProgramBytes = 64; // the 16 words the game's clear program starts with

// The register pair holds the address without its low 8 bits: lo 0x00123456 with hi 1 gives
// 0x10012345600.
u64 Address(u32 lo, u32 hi) { return (static_cast<u64>(lo) | static_cast<u64>(hi) << 32) << 8; }

bool HasClear(const Renderer::Impl& r) {
    const CompiledShader& c = r.clearVertexShader;
    return c.object != VK_NULL_HANDLE || c.module != VK_NULL_HANDLE || c.pipeline != VK_NULL_HANDLE;
}

// One replay over the caller's own register files. Segment applies packets to `regs` in place and
// Draw reads them back, so packets must be taken in order; RequestStages undoes the changes
// afterwards.
struct Walk {
    Renderer::Impl& r;
    const LookaheadSettings& settings;
    RegisterFiles& regs;
    const CpuRead& read;
    bool onRecorder;

    // A stage's request: its key, 0 when nothing could be requested.
    u64 Stage(u8 stage, u32 pgmLo, u32 rsrc1, u32 userData, u8 variant) {
        const u64 address = Address(regs.Sh(pgmLo), regs.Sh(pgmLo + 1));
        // The user data is passed as a pointer into the live register file, which a later
        // SET_SH_REG overwrites. The request must therefore be made while the registers stand as
        // the draw left them.
        return r.RequestStage(stage, address, &regs.sh[userData - RegisterFiles::kShBase],
                              reinterpret_cast<u64>(&read), regs.Sh(rsrc1), regs.Sh(rsrc1 + 1), variant, onRecorder);
    }

    bool ClearCandidate(const u32* packet) {
        // packet[1] is readable for any packet, since the smallest one is two dwords.
        if ((packet[0] >> 8 & 0xFF) != DRAW_INDEX_AUTO || packet[1] != 3 || regs.Uconfig(VGT_PRIMITIVE_TYPE) != 17) {
            return false;
        }
        // Without a clear shader to substitute, the shape of the draw alone decides and the guest
        // program is not read.
        if (!HasClear(r)) {
            return true;
        }
        const u64 address = Address(regs.Sh(SPI_SHADER_PGM_LO_VS), regs.Sh(SPI_SHADER_PGM_LO_VS + 1));
        // A null read means the program could not be compared, so the draw is treated as an
        // ordinary one.
        const void* code = read(reinterpret_cast<const void*>(address), kClearProgramBytes);
        return code != nullptr && IsClearShaderProgram({static_cast<const u32*>(code), kClearProgramBytes / 4});
    }

    // What the stage table holds for a key: the entry, or an unresolved reference; false when the
    // entry is there without a module.
    bool Reference(u64 key, ShaderRef& out) {
        // The caller must hold shaderLock. The handles are copied out, so the reference stays
        // usable after the lock is dropped, whatever happens to the table.
        if (auto it = r.shaders.compiledShaders.find(key); it != r.shaders.compiledShaders.end()) {
            const CompiledShader& c = it->second;
            out = {key, c.object, c.module, c.pipeline};
            return c.module != VK_NULL_HANDLE;
        }
        out = {key, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE};
        return true;
    }

    // With no shader cache attached this is false, so a stage that has no module yet stops Draw
    // from queueing the pipeline.
    bool CacheKnows(u64 key) { return r.inputs.shaderCache != nullptr && r.inputs.shaderCache->ContentIdOf(key) != 0; }

    // Requests the draw's stages first, on any shader path, and only then decides whether a
    // pipeline can be queued too. The returns further down give up the pipeline, not the stage
    // requests already made.
    void Draw(const u32* packet) {
        const bool clear = ClearCandidate(packet);
        const u64 vertexKey = Stage(0, SPI_SHADER_PGM_LO_VS, SPI_SHADER_PGM_RSRC1_VS, SPI_SHADER_USER_DATA_VS_0,
                                    clear ? 1 : 0);
        const u32 mode = regs.Context(CB_COLOR_CONTROL) >> 4 & 7;
        const u32 shaderControl = regs.Context(DB_SHADER_CONTROL);
        const u64 pixelAddress = Address(regs.Sh(SPI_SHADER_PGM_LO_PS), regs.Sh(SPI_SHADER_PGM_LO_PS + 1));
        // Outside mode 1 the pixel program still counts if bit 0 or bit 6 of DB_SHADER_CONTROL is
        // set (0x41).
        const bool pixelWanted = pixelAddress != 0 && (mode == 1 || (shaderControl & 0x41) != 0);
        u64 pixelKey = 0;
        if (pixelWanted) {
            pixelKey = Stage(1, SPI_SHADER_PGM_LO_PS, SPI_SHADER_PGM_RSRC1_PS, SPI_SHADER_USER_DATA_PS_0,
                             regs.Uconfig(VGT_PRIMITIVE_TYPE) == 17 ? 1 : 0);
        }
        const PipelineCaps& caps = r.pipelineCaps;
        // Leaving the switch by `break` means a pipeline is to be queued; `return` means the stage
        // requests were enough.
        switch (caps.path) {
        case ShaderPath::Objects:
            return;
        case ShaderPath::Gpl:
            if (pixelKey != 0) {
                // Parts link cheaply on the draw's own thread.
                if (vertexKey == 0 || caps.fastLinking) {
                    return;
                }
                break;
            }
            // Without a pixel stage the four parts cannot be linked, because GetFragmentShaderPart
            // yields none, so the draw is handled like a monolithic one.
            [[fallthrough]];
        case ShaderPath::Monolithic:
            // In mode 1 a wanted pixel stage without a key ends the attempt. Wanted only through
            // DB_SHADER_CONTROL, it is dropped and the build goes on without it.
            if (vertexKey == 0 || (pixelWanted && mode == 1 && pixelKey == 0)) {
                return;
            }
            break;
        default:
            return;
        }
        DeriveOptions options;
        options.sampleCounts = r.sampleCounts;
        options.depthBounds = caps.depthBounds;
        options.fragmentInterlock = r.fragmentInterlock;
        // Taken from the key and not from pixelWanted, so the derived state agrees with the
        // references handed to the build.
        options.hasPixelShader = pixelKey != 0;
        options.clearCandidate = clear;
        options.sampleShading = r.sampleRateShading;
        options.colorFormat = settings.colorFormat;
        F state;
        if (!DeriveFixedState(regs, options, state)) {
            return;
        }
        ShaderRef vertex, pixel, rectList;
        {
            // One shared lock covers the stage table, the export masks and the rectangle-list
            // shaders; the results are copies, so the rest of the method can run without it.
            std::shared_lock lock(r.shaders.shaderLock);
            // The clear shader is held by the renderer itself and is resolved from there, not from
            // the stage table.
            if (vertexKey == kClearShaderKey) {
                const CompiledShader& c = r.clearVertexShader;
                vertex = {kClearShaderKey, c.object, c.module, c.pipeline};
            } else if (!Reference(vertexKey, vertex)) {
                return;
            }
            if (pixelKey != 0 && !Reference(pixelKey, pixel)) {
                return;
            }
            if (state.Has(F::RectList)) {
                u64 mask = 1;
                if (vertexKey != kClearShaderKey) {
                    // The rectangle-list geometry shader is keyed by the vertex stage's export
                    // mask. While that mask is unrecorded the shader cannot be named, so the draw
                    // is left alone; the clear shader uses mask 1.
                    auto it = r.shaders.exportMasks.find(vertexKey);
                    if (it == r.shaders.exportMasks.end()) {
                        return;
                    }
                    mask = it->second;
                }
                auto it = r.pipelineTables.rectListShaders.find(mask);
                if (it != r.pipelineTables.rectListShaders.end()) {
                    // An entry without a module ends the attempt, while a missing entry becomes an
                    // unresolved reference carrying just the mask.
                    if (it->second.module == VK_NULL_HANDLE) {
                        return;
                    }
                    rectList = it->second;
                } else {
                    rectList = {mask, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE};
                }
            }
        }
        // A stage that is still unresolved is accepted only if the shader cache knows its key.
        if ((vertex.module == VK_NULL_HANDLE && !CacheKnows(vertexKey)) ||
            (pixelKey != 0 && pixel.module == VK_NULL_HANDLE && !CacheKnows(pixelKey))) {
            return;
        }
        // Must come before the key is computed: with dynamic sample counts, for example, states of
        // 1 and 4 samples then share one key and one pipeline.
        RestrictToDevice(state, caps);
        const u64 key = PipelineKeyOf(vertex, pixel, rectList, state);
        PipelineTables& t = r.pipelineTables;
        {
            std::shared_lock lock(r.shaders.shaderLock);
            // A first look under the shared lock, so that draws whose pipeline is already known do
            // not take the exclusive one.
            if (t.pipelines.contains(key) || t.inFlight.contains(key)) {
                return;
            }
        }
        std::unique_lock lock(r.shaders.shaderLock);
        // The lock was released in between and another thread may have queued the same key, so the
        // test is repeated under the lock that also covers the insertion.
        if (t.pipelines.contains(key) || t.inFlight.contains(key)) {
            return;
        }
        t.inFlight.emplace(key, AsyncPipeline(r, key, vertex, pixel, rectList, state, true, false));
    }

    // One segment's packets from `begin` to `end` dwords; false when a packet ran past the end.
    bool Segment(const u32* dwords, u64 begin, u64 end) {
        u64 p = begin;
        while (p < end) {
            const u32 header = dwords[p];
            // Not a type 3 header: step over this one dword and try the next.
            if (header < 0xC0000000) {
                ++p;
                continue;
            }
            const u64 count = header >> 16 & 0x3FFF;
            const u32 op = header >> 8 & 0xFF;
            // The count field is the body length less one, and the header adds another dword:
            // 0xC0016900 has count 1 and spans three dwords, namely header, register offset and
            // one value.
            const u64 size = count + 2;
            if (size > end - p) {
                r.reports.NoteIssue("PM4 packet runs past the end of its command buffer; look-ahead stopped");
                return false;
            }
            const u32* packet = dwords + p;
            switch (op) {
            case CLEAR_STATE:
                LoadClearState(regs.context);
                break;
            case DISPATCH_DIRECT: {
                const u64 address = Address(regs.Sh(COMPUTE_PGM_LO), regs.Sh(COMPUTE_PGM_LO + 1));
                r.RequestStage(2, address, &regs.sh[COMPUTE_USER_DATA_0 - RegisterFiles::kShBase],
                               reinterpret_cast<u64>(&read), regs.Sh(COMPUTE_PGM_RSRC1), regs.Sh(COMPUTE_PGM_RSRC1 + 1),
                               0, onRecorder);
                break;
            }
            case SET_PREDICATION:
                // With count 0 the packet ends at packet[1], and packet[2] would belong to
                // whatever follows.
                if (count >= 1) {
                    // Bit 8 of packet[2] switches predication on and its low byte is address bits
                    // 32 to 39: 0x12345678 with 0x101 gives 0x112345670. Zero stands for no
                    // predication.
                    regs.predicationAddress =
                        settings.predication && (packet[2] >> 8 & 1) != 0
                            ? static_cast<u64>(packet[2] & 0xFF) << 32 | (packet[1] & ~0xFu)
                            : 0;
                }
                break;
            case INDEX_BASE:
                if (count >= 1) {
                    regs.indexBase = packet[1] | static_cast<u64>(packet[2] & 0xFFFF) << 32;
                }
                break;
            case INDEX_TYPE:
                regs.indexSize = (packet[1] & 1) != 0 ? 4 : 2;
                break;
            case NUM_INSTANCES:
                regs.instanceCount = packet[1];
                break;
            case DRAW_INDEX_2:
            case DRAW_INDEX_AUTO:
            case DRAW_INDEX_OFFSET_2:
                Draw(packet);
                break;
            case INDIRECT_BUFFER:
                r.reports.NoteIssue("PM4 INDIRECT_BUFFER not executed (the chain is the submitted buffers)");
                break;
            case SET_CONTEXT_REG:
            case SET_SH_REG:
            case SET_UCONFIG_REG: {
                auto& file = op == SET_CONTEXT_REG ? regs.context : op == SET_SH_REG ? regs.sh : regs.uconfig;
                const u32 offset = packet[1];
                if (offset < RegisterFiles::kFileDwords) {
                    // The write is cut at the end of the file: offset 1020 with count 10 copies 4
                    // dwords. An offset outside the file drops the write altogether.
                    const u64 n = std::min<u64>(count, RegisterFiles::kFileDwords - offset);
                    std::memcpy(&file[offset], packet + 2, n * 4);
                    if (op == SET_CONTEXT_REG) {
                        Tags(dwords, p, end, count, offset);
                    }
                }
                break;
            }
            default:
                break;
            }
            // A tag packet read by Tags is not consumed there; it is stepped over here as an
            // ordinary packet on the next turn.
            p += size;
        }
        return true;
    }

    // The target tags a context write carries in a NOP packet right behind it, as the frame walk
    // takes them.
    void Tags(const u32* dwords, u64 p, u64 end, u64 count, u32 offset) {
        // Only a write starting at a target's first register touches its tag: offset 807 is target
        // 1, while 808 changes nothing.
        if (offset >= kColorBaseOffset && offset < kColorBaseOffset + 8 * kColorStride &&
            (offset - kColorBaseOffset) % kColorStride == 0) {
            const u32 n = (offset - kColorBaseOffset) / kColorStride;
            const u64 nop = p + count + 2;
            const bool tagged = (count == 10 || count == 12 || count == 13) && nop + 1 < end && dwords[nop] == kNopHeader;
            // A write without a tag resets it to 0, so the previous target's tag does not stick to
            // the new one.
            regs.colorTags[n] = tagged ? dwords[nop + 1] : 0;
        } else if (offset == kZInfoOffset && count == 7) {
            // The depth write itself is 9 dwords long, so this tag header sits 12 dwords beyond
            // its end.
            const bool tagged = p + 22 < end && dwords[p + 21] == kNopHeader;
            regs.depthTag = tagged ? dwords[p + 22] : 0;
        }
    }
};

} // namespace

void RequestStages(Renderer::Impl& r, const LookaheadSettings& settings, RegisterFiles& regs,
                   std::span<const Segment> segments, const CpuRead& read, u64 endSegment, u64 endDwords,
                   bool onRecorder) {
    // The replay runs on the caller's object because stage requests are prepared over it, so this
    // copy is the backup. An early return added below would leave the caller with registers from
    // the future.
    const RegisterFiles saved = regs;
    Walk walk{r, settings, regs, read, onRecorder};
    for (u64 i = saved.segmentIndex; i < segments.size(); ++i) {
        u64 end = segments[i].count;
        // The end is exclusive: endSegment 2 with endDwords 100 walks segment 2 up to dword 99,
        // and endDwords 0 leaves segment 2 out. An endSegment equal to the segment count is not
        // reached, so the whole submission is walked.
        if (i == endSegment) {
            if (endDwords == 0) {
                break;
            }
            end = std::min(end, endDwords);
        } else if (i > endSegment) {
            break;
        }
        // Only the first segment starts part-way, at the packet the walking thread is on; later
        // ones start at 0.
        const u64 begin = i == saved.segmentIndex ? saved.dwordOffset : 0;
        if (segments[i].dwords == nullptr || begin >= end) {
            continue;
        }
        if (!walk.Segment(segments[i].dwords, begin, end)) {
            break;
        }
    }
    regs = saved;
}

} // namespace Gpu
