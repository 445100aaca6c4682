/*
 * Records the last part of a draw: push constants, index binding and the draw call itself.
 * RecordDrawCall compares each of the first two with BoundDrawState and records what differs, then
 * updates that state to match the command buffer. A caller must therefore pass the state that
 * belongs to `cmd`, or a needed binding could be left out.
 */
#include "gpu/vulkan/frame/draw_call.h"

#include <algorithm>

#include "diagnostics/render_probe.h"

namespace Gpu {

const char* RecordDrawCall(const DrawCallDevice& dev, const DrawCallServices& s, VkCommandBuffer cmd,
                           BoundDrawState& bound, const DrawCallInput& in) {
    if (in.bodyDwords < DrawBodyDwords(in.opcode)) {
        if (s.noteIssue) s.noteIssue(kShortDrawPacket);
        return kShortDrawPacket;
    }
    // Words 0 to 15 are the vertex stage's user data and 16 to 31 the pixel stage's; the two table
    // indices follow at their own offset, which is in bytes and so divided by 4.
    std::array<u32, kPushWords> block{};
    std::copy(in.vertexUserData.begin(), in.vertexUserData.end(), block.begin());
    std::copy(in.pixelUserData.begin(), in.pixelUserData.end(), block.begin() + 16);
    std::copy(in.tableIndex.begin(), in.tableIndex.end(), block.begin() + Gcn::kPushTableIndexOffset / 4);
    if (const auto span = ChangedPushSpan(bound.push.words, bound.push.valid, block)) {
        dev.emit.pushConstants(cmd, dev.layout, 0x7FFFFFFF, span->offset, span->size,
                               block.data() + span->offset / 4);
        Zeph::RenderProbe::Count(Zeph::RenderProbe::Command::Tables);
    }
    // Updated before the indices are planned: a draw dropped below has still pushed its constants,
    // and the cache has to say so.
    bound.push.words = block;
    bound.push.valid = true;

    // Stays 0 for an auto draw, which reads no index buffer and leaves the index binding as it
    // was.
    u32 firstIndex = 0;
    if (in.opcode != kDrawIndexAuto) {
        const IndexPlan p = PlanIndices(in.opcode, in.body, in.indexBase, in.indexSize, dev.mirrorBase,
                                        dev.mirrorSize, dev.emit.bindIndex2 != nullptr);
        if (p.skip) {
            if (s.noteIssue) s.noteIssue(p.skip);
            return p.skip;
        }
        if (p.blockIssue && s.noteIssue) s.noteIssue(kIndicesAcrossBlock);
        if (s.noteRead) s.noteRead(p.guest, p.end);
        const bool index32 = in.indexSize == 4;
        // A different first index does not need a new binding, since it goes into the draw call; a
        // change of offset or index width does.
        if (!bound.indexValid || bound.indexOffset != p.offset || bound.index32 != index32) {
            BindIndexFromMirror(dev.emit, cmd, dev.mirror, dev.mirrorSize, p.offset,
                                index32 ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16);
            Zeph::RenderProbe::Count(Zeph::RenderProbe::Command::Index);
            bound.indexValid = true;
            bound.indexOffset = p.offset;
            bound.index32 = index32;
        }
        firstIndex = p.firstIndex;
    }
    // The pair is opened right before the draw and closed right after it, so the bindings above
    // are not timed.
    const u32 pair = dev.timing != nullptr && dev.emit.writeTimestamp != nullptr
                         ? dev.timing->Take(dev.emit, cmd, dev.zone, std::nullopt, nullptr)
                         : TimingPairs::kNone;
    EmitDrawCall(dev.emit, cmd,
                 PlanDrawCall(in.opcode, in.body, in.strip, in.numInstances, firstIndex, in.vgtIndxOffset));
    Zeph::RenderProbe::Count(Zeph::RenderProbe::Command::Draw);
    if (pair != TimingPairs::kNone) {
        dev.emit.writeTimestamp(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, dev.timing->pool, dev.timing->EndQuery(pair));
    }
    return nullptr;
}

} // namespace Gpu
