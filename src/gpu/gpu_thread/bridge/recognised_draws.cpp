// Recognised draws as the draw link records them.
#include "gpu/gpu_thread/bridge/recognised_draws.h"

#include <cstring>

#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/renderer/shader_compile.h"
#include "gpu/vulkan/textures/write_back.h"

namespace Zeph::GpuThread {

namespace {
// Absolute register numbers; 0xA000 is subtracted to index regs.context.
enum : u32 { CB_COLOR0_PITCH = 0xA319, CB_COLOR0_ATTRIB = 0xA31D };
constexpr u32 kLinearTileIndex = 8;

// A stage without a scan counts as writing nothing.
bool Stores(const Gpu::StageRequest& q) { return q.scan != nullptr && q.scan->storageWrites != 0; }
} // namespace

// First step for a draw: the result goes through NotePixelStage if there is a pixel stage, then to
// RecordRecognisedClear.
RecognisedStages NoteVertexStage(const Gpu::DrawTargets& d, const Gpu::StageRequest& vertex,
                                 std::span<const u32> words) {
    RecognisedStages s;
    // The program is compared only for a strip rectangle; for other draws the flag stays false.
    s.stripConfirmed = d.stripRect && Gpu::IsClearShaderProgram(vertex.input.code);
    s.vertexWrites = Stores(vertex);
    s.lightVertex = {vertex.stageKey, vertex.input.pgmRsrc1, static_cast<u32>(vertex.input.code.size()),
                     static_cast<u32>(vertex.input.fetchCode.size()), words};
    return s;
}

void NotePixelStage(RecognisedStages& s, const Gpu::StageRequest& pixel) {
    s.pixelPresent = true;
    s.pixelWrites = Stores(pixel);
    s.pixelCode = pixel.input.code;
    s.sceneResolve = (pixel.recognised & Gpu::kSceneResolveShader) != 0;
}

// Replaces a draw that only clears by a real clear. False is returned before markSeeded and
// BeginPass are called, so the caller can still record the draw normally.
bool RecordRecognisedClear(Gpu::Renderer::Impl& r, Gpu::DrawStatePath& path, Gpu::DrawTargets& d,
                           const RecognisedStages& s, std::span<const u32> pixelWords, Gpu::GpuWriteState& writes,
                           const std::function<void(VkImage)>& markSeeded) {
    const Gpu::Registers& regs = Gpu::ThreadRegisters();
    Gpu::RecordingThread& t = path.Thread();
    Gpu::ClearFacts facts;
    facts.drawLines = r.reports.collectDrawLines;
    facts.stripConfirmed = s.stripConfirmed;
    facts.pixelPresent = s.pixelPresent;
    facts.pixelCode = s.pixelCode;
    facts.pixelTable = pixelWords;
    facts.patches = s.patches;
    // A write from either stage counts, since replacing the draw would lose it.
    facts.writesBuffer = s.vertexWrites || s.pixelWrites;
    facts.queryActive = t.pass.activeQuery >= 0;
    facts.cpuQueryOpen = path.queries.CpuQueryOpen();
    facts.boom = r.switches.boom;
    const std::optional<std::array<u32, 4>> colour = Gpu::RecognisedClear(regs, d, facts);
    if (!colour) {
        return false;
    }
    // Relies on RecognisedClear giving a colour only when slot 0 has a target.
    Gpu::Target& target = *d.colour[0];
    // The clear covers the whole target: the guest's old bytes are not needed under it.
    markSeeded(target.image.image);
    // Must be set before BeginPass, which can then clear as the pass starts. If the flag is still
    // set afterwards, no new pass took the clear and it is recorded explicitly below.
    d.colourClear = true;
    d.clearColour = *colour;
    path.BeginPass(d, path.resources, path.vertexResources);
    if (d.colourClear) {
        // The pass was kept: its attachment is cleared where it stands.
        d.colourClear = false;
        VkClearAttachment clear{VK_IMAGE_ASPECT_COLOR_BIT, 0, {}};
        // Copies the four words as raw bits, so no conversion alters the colour, whatever the
        // attachment's format.
        std::memcpy(clear.clearValue.color.uint32, colour->data(), sizeof(clear.clearValue.color.uint32));
        const VkClearRect rect{d.scissor, 0, 1};
        path.passCalls.clearAttachments(t.cmd, clear, rect);
    }
    if ((regs.context[CB_COLOR0_ATTRIB - 0xA000] & 0x1F) == kLinearTileIndex) {
        Gpu::MirrorCopyContext copy{t, writes};
        // The low 11 bits hold the pitch in units of 8 pixels, less one: 239 gives (239 + 1) * 8 =
        // 1920.
        const u32 pitch = ((regs.context[CB_COLOR0_PITCH - 0xA000] & 0x7FF) + 1) * 8;
        // Has to follow the clear in the command stream, or the old pixels would be written back.
        Gpu::WriteBackTarget(r, copy, target, pitch, d.scissor);
    }
    return true;
}

} // namespace Zeph::GpuThread
