/*
 * Measures the draws of a dumped frame on the GPU and hands the results to a text report.
 * StartFrame resets the queries and buffers, BeginDraw and EndDraw bracket each draw, and
 * ProbeColor copies or hashes the target's pixels after it. IndexProbe repeats an indexed draw
 * with a counting vertex shader to compare the indices the GPU fetched with those the CPU reads.
 * ProbedDraw ties these steps to one draw and its line in the report. Report reads everything back
 * and may run once the GPU has finished the frame.
 */
#include "gpu/vulkan/frame/draw_probes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "gpu/glsl_compiler/glsl_compiler.h"
#include "gpu/gpu_thread/frame_backend.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "gpu/vulkan/frame/dispatch.h"
#include "gpu/vulkan/frame/draw_call.h"
#include "gpu/vulkan/frame/emission.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/frame/probe_hash.h"
#include "gpu/vulkan/textures/formats.h"
#include "gpu/vulkan/textures/images.h"
#include "gpu/vulkan/textures/texture_state.h"

namespace Gpu {

namespace {

// In the order the results come back: by bit.
constexpr VkQueryPipelineStatisticFlags kStatistics = VK_QUERY_PIPELINE_STATISTIC_INPUT_ASSEMBLY_PRIMITIVES_BIT |
                                                      VK_QUERY_PIPELINE_STATISTIC_VERTEX_SHADER_INVOCATIONS_BIT |
                                                      VK_QUERY_PIPELINE_STATISTIC_CLIPPING_INVOCATIONS_BIT |
                                                      VK_QUERY_PIPELINE_STATISTIC_CLIPPING_PRIMITIVES_BIT |
                                                      VK_QUERY_PIPELINE_STATISTIC_FRAGMENT_SHADER_INVOCATIONS_BIT;
// The index bindings tried for each draw: the draw's own, one at the exact offset, and one at the
// exact offset with an explicit size.
constexpr u32 kVariants = 3;

// A null pool stands for failure, and the code that uses the pools skips a null one. `statistics`
// matters for the pipeline statistics type and is 0 for occlusion.
VkQueryPool MakePool(VkDevice device, VkQueryType type, VkQueryPipelineStatisticFlags statistics) {
    VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    info.queryType = type;
    info.queryCount = kProbeRecords;
    info.pipelineStatistics = statistics;
    VkQueryPool pool = VK_NULL_HANDLE;
    return vkCreateQueryPool(device, &info, nullptr, &pool) == VK_SUCCESS ? pool : VK_NULL_HANDLE;
}

// Empty index results: no invocation, smallest index above any, largest below any.
void EmptyIndexResults(Buffer& b) {
    if (b.mapped == nullptr) {
        return;
    }
    const u32 empty[3] = {0, 0xFFFFFFFFu, 0};
    // Writes whole 12-byte results; a remainder too short for one is left alone.
    for (u64 at = 0; at + sizeof(empty) <= b.size; at += sizeof(empty)) {
        std::memcpy(static_cast<u8*>(b.mapped) + at, empty, sizeof(empty));
    }
}

} // namespace

// The push constant is the address of one result. Scalar layout packs its three uints into 12
// bytes, the same step EmptyIndexResults and IndexProbe use. gl_VertexIndex already includes the
// draw's vertex offset, which is why CpuIndexRange adds it too.
const char* const kIndexProbeGlsl = R"(#version 460
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_scalar_block_layout : require
layout(buffer_reference, scalar) buffer Result { uint count; uint lo; uint hi; };
layout(push_constant, scalar) uniform Constants { Result result; } pc;
void main() {
    uint v = uint(gl_VertexIndex);
    atomicAdd(pc.result.count, 1u);
    atomicMin(pc.result.lo, v);
    atomicMax(pc.result.hi, v);
    gl_Position = vec4(0.0);
    gl_PointSize = 1.0;
}
)";

// Gives the range the GPU should report. Without readable indices it returns {1, 0}, a low above
// the high that no real draw can give. Indices 5, 2 and 9 with an offset of 10 give {12, 19}.
std::pair<u32, u32> CpuIndexRange(const void* indices, u32 count, bool index32, s32 vertexOffset) {
    if (indices == nullptr || count == 0) {
        return {1, 0};
    }
    u32 lo = 0xFFFFFFFFu, hi = 0;
    const u8* at = static_cast<const u8*>(indices);
    for (u32 i = 0; i < count; ++i) {
        u32 v;
        if (index32) {
            // Copied bytewise because the pointer need not be aligned for a 32-bit read.
            std::memcpy(&v, at + u64{i} * 4, 4);
        } else {
            u16 h;
            std::memcpy(&h, at + u64{i} * 2, 2);
            v = h;
        }
        // Unsigned addition wraps, so a negative offset works too: index 5 with offset -3 gives 2.
        v += static_cast<u32>(vertexOffset);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    return {lo, hi};
}

// Without a physical device the feature flags are left as they were initialised.
DrawProbes::DrawProbes(Renderer::Impl& r) : r_(r) {
    if (r.queues.physicalDevice != VK_NULL_HANDLE) {
        // Set-up enables what the device supports of these.
        VkPhysicalDeviceFeatures features{};
        vkGetPhysicalDeviceFeatures(r.queues.physicalDevice, &features);
        statisticsFeature_ = features.pipelineStatisticsQuery == VK_TRUE;
        vertexStores_ = features.vertexPipelineStoresAndAtomics == VK_TRUE;
    }
}

// Frees the live objects and the retired ones, so the GPU must be done with all of them. Query
// pools and pipelines are destroyed directly and need a device; buffers and images go through the
// renderer's helpers.
DrawProbes::~DrawProbes() {
    const VkDevice device = r_.queues.device;
    for (Buffer* b : {&probeBuffer_, &vertexSamples_, &indexResults_, &scratch_}) {
        r_.buffers.DestroyBuffer(*b);
    }
    for (Buffer& b : retiredBuffers_) {
        r_.buffers.DestroyBuffer(b);
    }
    for (auto* map : {&smallResolves_, &largeResolves_}) {
        for (auto& [format, tex] : *map) {
            DestroyTex(r_, tex);
        }
    }
    for (Tex& t : retiredImages_) {
        DestroyTex(r_, t);
    }
    if (device == VK_NULL_HANDLE) {
        return;
    }
    for (VkQueryPool pool : {statistics_, occlusion_}) {
        if (pool != VK_NULL_HANDLE) vkDestroyQueryPool(device, pool, nullptr);
    }
    for (VkPipeline p : {hash_, indexProbe_}) {
        if (p != VK_NULL_HANDLE) vkDestroyPipeline(device, p, nullptr);
    }
}

// Can run at every frame start: each object is created while its handle is still null, so one that
// failed earlier is tried again. The index pipeline differs and gets a single attempt.
void DrawProbes::MakeShared() {
    const VkDevice device = r_.queues.device;
    if (probeBuffer_.buffer == VK_NULL_HANDLE) {
        r_.buffers.CreateBuffer(probeBuffer_, kProbeBufferBytes,
                                VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true, "?",
                                false);
    }
    if (statistics_ == VK_NULL_HANDLE && statisticsFeature_) {
        statistics_ = MakePool(device, VK_QUERY_TYPE_PIPELINE_STATISTICS, kStatistics);
    }
    if (occlusion_ == VK_NULL_HANDLE) {
        occlusion_ = MakePool(device, VK_QUERY_TYPE_OCCLUSION, 0);
    }
    if (vertexSamples_.buffer == VK_NULL_HANDLE && vertexStores_) {
        // One record more than the queries: the sink of draws beyond them.
        r_.buffers.CreateBuffer(vertexSamples_, u64{kProbeRecords + 1} * kVertexSampleBytes,
                                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true, "probe_vertex_samples", false);
    }
    // The results only exist with a stage to write them.
    if (indexResults_.buffer == VK_NULL_HANDLE && IndexPipeline() != VK_NULL_HANDLE) {
        r_.buffers.CreateBuffer(indexResults_, u64{kProbeRecords} * kIndexResultBytes,
                                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true, "probe_index_results", false);
    }
}

// Builds the pipeline on first use and returns null when that is not possible. The attempt is
// marked as used after the checks, so a call made before the pipeline layout exists does not spend
// it.
VkPipeline DrawProbes::IndexPipeline() {
    if (indexProbe_ != VK_NULL_HANDLE || indexProbeTried_ || !vertexStores_ || r_.pipelineLayout == VK_NULL_HANDLE) {
        return indexProbe_;
    }
    indexProbeTried_ = true;
    // Stands in when the renderer has no compiler of its own.
    GlslCompiler local;
    const GlslCompiler& compiler = r_.glslCompiler != nullptr ? *r_.glslCompiler : local;
    std::string error;
    const std::vector<u32> words = compiler.Compile(kIndexProbeGlsl, GlslCompiler::Vertex, error);
    if (words.empty()) {
        r_.reports.NoteInfo("Index probe shader: " + error.substr(0, 300));
        return VK_NULL_HANDLE;
    }
    VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan wants the code size in bytes, and the compiler returns 32-bit words.
    moduleInfo.codeSize = words.size() * 4;
    moduleInfo.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    if (vkCreateShaderModule(r_.queues.device, &moduleInfo, nullptr, &module) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    VkPipelineShaderStageCreateInfo stage{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    stage.stage = VK_SHADER_STAGE_VERTEX_BIT;
    stage.module = module;
    stage.pName = "main";
    VkPipelineVertexInputStateCreateInfo input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    // Points: every index the draw fetches reaches the stage, whatever the game's topology.
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    // With rasterization discarded the shader's atomics are the one effect of the draw, so no
    // viewport, blend or multisample state is needed.
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.rasterizerDiscardEnable = VK_TRUE;
    raster.lineWidth = 1.0f;
    // Names no attachments, which matches the rendering without attachments that IndexProbe
    // begins.
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.pNext = &rendering;
    info.stageCount = 1;
    info.pStages = &stage;
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pRasterizationState = &raster;
    info.layout = r_.pipelineLayout;
    if (vkCreateGraphicsPipelines(r_.queues.device, VK_NULL_HANDLE, 1, &info, nullptr, &indexProbe_) != VK_SUCCESS) {
        indexProbe_ = VK_NULL_HANDLE;
        r_.reports.NoteInfo("Index probe shader: the driver refused its pipeline");
    }
    // A pipeline does not need its module once it is created, so the module goes on success and on
    // failure alike.
    vkDestroyShaderModule(r_.queues.device, module, nullptr);
    return indexProbe_;
}

// Must be called outside a render pass, where query pools may be reset. MakeShared comes first so
// that pools it has just created are reset before their first query.
void DrawProbes::StartFrame(VkCommandBuffer cmd) {
    MakeShared();
    // The GPU finished the last dumped frame before it was reported.
    for (Buffer& b : retiredBuffers_) {
        r_.buffers.DestroyBuffer(b);
    }
    retiredBuffers_.clear();
    for (Tex& t : retiredImages_) {
        DestroyTex(r_, t);
    }
    retiredImages_.clear();
    // Records that no draw writes this frame then read as zero instead of showing the last dump's
    // samples.
    if (vertexSamples_.mapped != nullptr) {
        std::memset(vertexSamples_.mapped, 0, vertexSamples_.size);
    }
    EmptyIndexResults(indexResults_);
    for (VkQueryPool pool : {statistics_, occlusion_}) {
        if (pool != VK_NULL_HANDLE) {
            vkCmdResetQueryPool(cmd, pool, 0, kProbeRecords);
        }
    }
    records_.clear();
    indexRecords_.clear();
    shaderRecords.clear();
    queries_ = 0;
    // The mode and fractions are copied once per frame, so a change to the next values during a
    // frame does not mix two modes in one report.
    rectangles_ = nextRectangles;
    fractions_ = nextFractions;
    active_ = true;
}

// Gives the address where the coming draw writes its vertex samples. It uses the query number
// BeginDraw is about to hand out, so it has to be asked before BeginDraw: with two queries used,
// it points at record 2. Draws that get no query share the extra record at the end.
u64 DrawProbes::NextVertexSample() const {
    const u64 record = active_ && !Full() && queries_ < kProbeRecords ? queries_ : kProbeRecords;
    return vertexSamples_.address + record * kVertexSampleBytes;
}

// Hands out one query number per probed draw, and both pools use the same number. `occlusionFree`
// says that no other occlusion query is open.
DrawProbes::DrawQueries DrawProbes::BeginDraw(VkCommandBuffer cmd, bool occlusionFree) {
    DrawQueries q;
    if (!active_ || Full() || queries_ >= kProbeRecords) {
        return q;
    }
    q.query = queries_++;
    if (statistics_ != VK_NULL_HANDLE) {
        vkCmdBeginQuery(cmd, statistics_, q.query, 0);
    }
    // Vulkan allows one active query of a type at a time in a command buffer, so an occlusion
    // query already open rules this one out.
    if (occlusionFree && occlusion_ != VK_NULL_HANDLE) {
        vkCmdBeginQuery(cmd, occlusion_, q.query, 0);
        q.occlusion = true;
    }
    return q;
}

// The queries end before the colour is probed, because ProbeColor closes the pass they were begun
// in.
void DrawProbes::EndDraw(RecordingThread& t, const DrawQueries& q, const Target* target, VkRect2D rect, u64 line) {
    if (q.query == kDispatchQuery) {
        return;
    }
    if (statistics_ != VK_NULL_HANDLE) {
        vkCmdEndQuery(t.cmd, statistics_, q.query);
    }
    if (q.occlusion) {
        vkCmdEndQuery(t.cmd, occlusion_, q.query);
        ProbeColor(t, target, rect, q.query, true, line);
    } else {
        // Without its own occlusion query the draw is recorded without colour, as probing would
        // end a pass in which another occlusion query may be open.
        records_.push_back({line, 0, 0, false, q.query});
    }
}

// Copies one block of the target into `dest`. The caller must have ended the pass and made the
// target's writes visible, and `resolveSize` must be at least as large as the block. Returns
// false, with nothing recorded, when the resolve image cannot be created.
bool DrawProbes::CopyProbeRegion(RecordingThread& t, const Target& target, std::map<VkFormat, Tex>& resolves,
                                 std::array<u32, 2> resolveSize, const ProbeBlock& b, VkBuffer dest, u64 destOffset) {
    VkImage source = target.image.image;
    VkOffset3D from{static_cast<s32>(b.x), static_cast<s32>(b.y), 0};
    // Vulkan copies to a buffer from single-sampled images alone, so a multisampled target is
    // resolved first, into an image kept for its format.
    if (target.samples >= 2) {
        auto it = resolves.find(target.format);
        if (it == resolves.end()) {
            Tex tex;
            CreateImage(r_, tex, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, target.format, resolveSize[0], resolveSize[1],
                        1, 1, VK_SAMPLE_COUNT_1_BIT,
                        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                        VK_IMAGE_ASPECT_COLOR_BIT, 1, 0, false);
            if (tex.image == VK_NULL_HANDLE) {
                return false;
            }
            // A new image starts in the undefined layout, while the resolve and the copy below
            // both name the general one.
            VkImageMemoryBarrier toGeneral{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
            toGeneral.srcAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
            toGeneral.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
            toGeneral.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            toGeneral.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            toGeneral.srcQueueFamilyIndex = toGeneral.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            toGeneral.image = tex.image;
            toGeneral.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            vkCmdPipelineBarrier(t.cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                                 nullptr, 0, nullptr, 1, &toGeneral);
            // Stored under its format, so later probes reuse it without a layout change.
            it = resolves.emplace(target.format, tex).first;
        }
        VkImageResolve region{};
        region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.srcOffset = from;
        region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.extent = {b.width, b.height, 1};
        vkCmdResolveImage(t.cmd, source, VK_IMAGE_LAYOUT_GENERAL, it->second.image, VK_IMAGE_LAYOUT_GENERAL, 1,
                          &region);
        FullBarrier(t.cmd);
        // The resolve put the block at the image's origin, so the buffer copy now reads from there
        // and not from the block's place in the target.
        source = it->second.image;
        from = {0, 0, 0};
    }
    VkBufferImageCopy copy{};
    copy.bufferOffset = destOffset;
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageOffset = from;
    copy.imageExtent = {b.width, b.height, 1};
    vkCmdCopyImageToBuffer(t.cmd, source, VK_IMAGE_LAYOUT_GENERAL, dest, 1, &copy);
    return true;
}

// Adds a record on every path, even when no colour can be read; texelBytes of 0 then marks it as
// having none. The caller checks Full() first, since each record owns one slot of the probe
// buffer.
void DrawProbes::ProbeColor(RecordingThread& t, const Target* target, VkRect2D rect, u32 query, bool occlusion,
                            u64 line) {
    const u32 texel =
        target != nullptr && rect.extent.width != 0 && rect.extent.height != 0 ? TexelSize(target->format) : 0;
    // Taken before the record is added, so the slot number equals the record's index: the third
    // record starts at 2 * kProbeSlotBytes.
    const u64 slot = records_.size() * u64{kProbeSlotBytes};
    records_.push_back({line, texel, 0, occlusion, query});
    ProbeRecord& record = records_.back();
    // A null target gives a texel size of 0 above, so that test must stay first: it keeps the last
    // one from dereferencing null.
    if (texel == 0 || probeBuffer_.buffer == VK_NULL_HANDLE || target->image.image == VK_NULL_HANDLE) {
        record.texelBytes = 0;
        return;
    }
    // Copies cannot be recorded inside a pass; the draw's writes must land before they are read.
    EndRendering(t, false);
    FullBarrier(t.cmd);
    const u32 w = target->imageWidth, h = target->imageHeight;
    if (rectangles_) {
        const ProbeBlock b = RectBlock(w, h, fractions_, rect, texel);
        if (!b.probed) {
            record.texelBytes = 0;
            return;
        }
        // A block that is not hashed goes into the slot as raw pixels, and a resolve image of
        // kProbeBlockEdge on each side is used for it.
        if (!b.hashed) {
            record.byteCount = b.byteCount;
            if (!CopyProbeRegion(t, *target, smallResolves_, {kProbeBlockEdge, kProbeBlockEdge}, b,
                                 probeBuffer_.buffer, slot)) {
                record.texelBytes = record.byteCount = 0;
                return;
            }
            FullBarrier(t.cmd);
            return;
        }
        // Built when the first hashed block turns up. After a failure the handle stays null, so
        // the next such block tries again and notes the error again.
        if (hash_ == VK_NULL_HANDLE) {
            std::string error;
            hash_ = BuildProbeHash(r_, error);
            if (hash_ == VK_NULL_HANDLE) {
                r_.reports.NoteInfo("Probe hash shader: " + error.substr(0, 300));
                record.texelBytes = 0;
                return;
            }
        }
        // Reserves 16 bytes per texel whatever the format, so a 100 by 50 block asks for 80000
        // bytes.
        const u64 wanted = u64{b.width} * b.height * 16;
        if (scratch_.size < wanted) {
            if (scratch_.buffer != VK_NULL_HANDLE) {
                // Commands already recorded in this frame may still use the old buffer, so it is
                // kept until the next StartFrame.
                retiredBuffers_.push_back(scratch_);
            }
            r_.buffers.CreateBuffer(scratch_, wanted,
                                    VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false,
                                    "probe_scratch", false);
            if (scratch_.buffer == VK_NULL_HANDLE) {
                // Clears the size as well, so the next hashed block tries to create the buffer
                // again.
                scratch_ = {};
                record.texelBytes = 0;
                return;
            }
        }
        // The large resolve images share one size, so all formats are retired together when either
        // side is too small. Each side grows on its own: after 100 by 400, a block of 300 by 200
        // leads to 300 by 400.
        if (target->samples >= 2 && (b.width > largeSize_[0] || b.height > largeSize_[1])) {
            for (auto& [format, tex] : largeResolves_) {
                retiredImages_.push_back(tex);
            }
            largeResolves_.clear();
            largeSize_ = {std::max(largeSize_[0], b.width), std::max(largeSize_[1], b.height)};
        }
        if (!CopyProbeRegion(t, *target, largeResolves_, largeSize_, b, scratch_.buffer, 0)) {
            record.texelBytes = 0;
            return;
        }
        RecordProbeHash(r_, t.cmd, hash_, probeBuffer_.buffer, slot, probeBuffer_.address, scratch_.address,
                        b.byteCount);
        // The slot now holds the hash and not the pixels, so the record carries the hash's size.
        record.byteCount = kHashedBytes;
        return;
    }
    // Outside rectangle mode a single block around the chosen probe point is read, and it is
    // dropped when its corner lies outside the image.
    const ProbeBlock b = PointBlock(w, h, rect, ReadProbePoint(), texel);
    if (!b.probed || b.x >= w || b.y >= h) {
        record.texelBytes = 0;
        return;
    }
    record.byteCount = b.byteCount;
    if (!CopyProbeRegion(t, *target, smallResolves_, {kProbeBlockEdge, kProbeBlockEdge}, b, probeBuffer_.buffer,
                         slot)) {
        record.texelBytes = record.byteCount = 0;
        return;
    }
    FullBarrier(t.cmd);
}

// Draws the same indices once per variant into results of their own. Returns false, with nothing
// recorded, when the draw has no usable indices or the results are full. The result buffer exists
// only if the pipeline was built, so checking the buffer covers both.
bool DrawProbes::IndexProbe(RecordingThread& t, const IndexProbeDraw& d, u64 line) {
    if (!active_ || indexResults_.buffer == VK_NULL_HANDLE || indexRecords_.size() >= kProbeRecords ||
        d.emit == nullptr || d.count == 0 || d.guest < d.mirrorBase || d.guest - d.mirrorBase >= d.mirrorSize) {
        return false;
    }
    const u64 entry = indexRecords_.size() * u64{kIndexResultBytes};
    const u32 size = d.index32 ? 4 : 2;
    // An index binding's offset must be a multiple of the index size.
    if ((d.guest - d.mirrorBase) % size != 0 || d.windowOffset % size != 0) {
        return false;
    }
    // `read` may give null, and CpuIndexRange then returns its empty range; the GPU side is still
    // measured.
    const void* indices =
        d.read != nullptr ? (*d.read)(reinterpret_cast<const void*>(d.guest), u64{d.count} * size) : nullptr;
    const auto [lo, hi] = CpuIndexRange(indices, d.count, d.index32, d.vertexOffset);
    // Added after the refusals above, so a record's index always matches its place in the result
    // buffer.
    indexRecords_.push_back({line, lo, hi});

    // This probe begins a rendering of its own, and renderings cannot be nested.
    EndRendering(t, false);
    const VkIndexType type = d.index32 ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16;
    const u64 exact = d.guest - d.mirrorBase;
    VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = {{0, 0}, {1, 1}};
    rendering.layerCount = 1;
    vkCmdBeginRendering(t.cmd, &rendering);
    vkCmdBindPipeline(t.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, indexProbe_);
    // Without bindIndex2 the third variant is left out and its result stays as EmptyIndexResults
    // wrote it. `variants_` carries the number on to the report.
    const u32 variants = d.emit->bindIndex2 != nullptr ? kVariants : 2;
    variants_ = variants;
    for (u32 v = 0; v < variants; ++v) {
        // The results of one draw lie 12 bytes apart: variants 0, 1 and 2 start at 0, 12 and 24
        // from its entry.
        const u64 result = indexResults_.address + entry + v * 12;
        vkCmdPushConstants(t.cmd, r_.pipelineLayout, VK_SHADER_STAGE_ALL, 0, sizeof(result), &result);
        u32 first = 0;
        if (v == 0) {
            // The binding the draw itself used.
            BindIndexFromMirror(*d.emit, t.cmd, d.mirror, d.mirrorSize, d.windowOffset, type);
            // The draw's own binding may start before its first index, so the first index makes up
            // the difference; the exact bindings start at it and use 0.
            first = d.windowFirst;
        } else if (v == 1) {
            d.emit->bindIndex(t.cmd, d.mirror, exact, type);
        } else {
            // The size is cut at the end of the mirror, because a bound range must not reach past
            // its buffer.
            const u64 bytes = std::min<u64>(u64{d.count} * size, d.mirrorSize - exact);
            d.emit->bindIndex2(t.cmd, d.mirror, exact, bytes, type);
        }
        d.emit->drawIndexed(t.cmd, d.count, d.instances, first, d.vertexOffset, 0);
    }
    vkCmdEndRendering(t.cmd);
    return true;
}

// Keeps the first record of each name, so a shader used by many draws is stored once. The words
// are stored as bytes, four for each.
void DrawProbes::AddShaderRecord(std::string name, const std::vector<u32>& words) {
    for (const ShaderRecord& s : shaderRecords) {
        if (s.name == name) {
            return;
        }
    }
    ShaderRecord record{std::move(name), {}};
    record.words.resize(words.size() * 4);
    std::memcpy(record.words.data(), words.data(), record.words.size());
    shaderRecords.push_back(std::move(record));
}

// Reads the results back, adds them to the lines and closes the frame. `active_` is cleared first,
// so a second call returns at once.
void DrawProbes::Report(std::vector<std::string>& lines) {
    if (!active_) {
        return;
    }
    active_ = false;
    if (records_.empty() && indexRecords_.empty()) {
        return;
    }
    const VkDevice device = r_.queues.device;
    // Starts at zero so that a query the driver does not return reads as no work done.
    std::vector<u64> statistics(u64{queries_} * kStatisticsPerQuery, 0);
    std::vector<u64> occlusion(queries_, 0);
    // The frame's fence has signalled, so every query it ended is available: a wait could only
    // hang on one that never ran. Unavailable results stay zero.
    if (queries_ > 0 && statistics_ != VK_NULL_HANDLE) {
        vkGetQueryPoolResults(device, statistics_, 0, queries_, statistics.size() * 8, statistics.data(),
                              kStatisticsPerQuery * 8, VK_QUERY_RESULT_64_BIT);
    }
    if (queries_ > 0 && occlusion_ != VK_NULL_HANDLE) {
        vkGetQueryPoolResults(device, occlusion_, 0, queries_, occlusion.size() * 8, occlusion.data(), 8,
                              VK_QUERY_RESULT_64_BIT);
    }
    ProbeResults results;
    results.statistics = statistics;
    results.occlusion = occlusion;
    if (probeBuffer_.mapped != nullptr) {
        results.probeBuffer = {static_cast<const u8*>(probeBuffer_.mapped), probeBuffer_.size};
    }
    if (vertexSamples_.mapped != nullptr) {
        // Cuts off the extra last record, which is where draws without a query write and which
        // belongs to no single draw.
        results.vertexSamples = {static_cast<const u8*>(vertexSamples_.mapped),
                                 std::min<u64>(vertexSamples_.size, u64{kProbeRecords} * kVertexSampleBytes)};
        results.probeDraw = ReadProbeDraw();
    }
    if (indexResults_.mapped != nullptr) {
        results.indexResults = {static_cast<const u8*>(indexResults_.mapped), indexResults_.size};
        results.indexResultsExist = true;
    }
    results.variants = variants_;
    results.frameNumber = r_.frame.frameNumber;
    results.hash = [](const void* data, size_t bytes) { return Zeph::PieceHash::HashPiece(data, bytes); };
    std::optional<std::string> message;
    {
        // The draw lines are guarded by this mutex elsewhere too; the message is noted after it
        // has been released.
        std::lock_guard lock(r_.reports.issueMutex);
        message = ProbeReport(lines, records_, indexRecords_, results);
    }
    if (message) {
        r_.reports.NoteInfo(std::move(*message));
    }
    // shaderRecords is left in place for the caller and cleared by the next StartFrame.
    records_.clear();
    indexRecords_.clear();
    queries_ = 0;
}

// Rounds outward to whole pixels and clips to the target: x 10.5 with width 20 covers 10 to 31, a
// length of 21. Taking the smaller and larger end also handles a flipped viewport, so y 1080 with
// height -1080 covers 0 to 1080.
VkRect2D ClippedViewport(const VkViewport& v, u32 width, u32 height) {
    const auto axis = [](f32 at, f32 extent, u32 size, s32& offset, u32& length) {
        const f32 lo = std::max(0.0f, std::floor(std::min(at, at + extent)));
        const f32 hi = std::min(static_cast<f32>(size), std::ceil(std::max(at, at + extent)));
        // NaN fails both comparisons and leaves the rectangle empty.
        if (!(hi > lo)) {
            offset = 0;
            length = 0;
            return;
        }
        offset = static_cast<s32>(lo);
        length = static_cast<u32>(hi - lo);
    };
    VkRect2D r{};
    axis(v.x, v.width, width, r.offset.x, r.extent.width);
    axis(v.y, v.height, height, r.offset.y, r.extent.height);
    return r;
}

// Begins the queries if this frame is being dumped and has room. Otherwise `probes_` stays null
// and Finish does nothing.
ProbedDraw::ProbedDraw(Renderer::Impl& r, RecordingThread& t, bool occlusionFree) : t_(t) {
    FrameRecord& f = FrameOf(r);
    if (!f.frameDump || !f.probes || !f.probes->Active() || f.probes->Full()) {
        return;
    }
    {
        std::lock_guard lock(r.reports.issueMutex);
        if (r.reports.drawLines.empty()) {
            return;
        }
        // The draw is tied to the newest line, so its line has to be added before this object is
        // made.
        line_ = r.reports.drawLines.size() - 1;
    }
    probes_ = f.probes.get();
    occlusionFree_ = occlusionFree;
    queries_ = probes_->BeginDraw(t.cmd, occlusionFree);
}

// Call it after the draw is recorded and while its pass is still open, as the queries end here. It
// takes effect once; later calls, and calls for a draw that was not probed, return false.
bool ProbedDraw::Finish(const Target* target, const VkViewport& viewport, const IndexProbeDraw* indexed) {
    if (probes_ == nullptr || finished_) {
        return false;
    }
    finished_ = true;
    const VkRect2D rect = target != nullptr ? ClippedViewport(viewport, target->imageWidth, target->imageHeight)
                                            : VkRect2D{};
    probes_->EndDraw(t_, queries_, target, rect, line_);
    // The index probe's own pass would end the game's occlusion query open in the draw's.
    if (indexed != nullptr && occlusionFree_) {
        probes_->IndexProbe(t_, *indexed, line_);
    }
    return true;
}

// Plans the indices with the same inputs as RecordDrawCall, so the first variant repeats the
// binding the draw used. An auto, short or skipped draw returns early with `emit` unset, and
// IndexProbe refuses it. The result points into `dev`, which must outlive it.
IndexProbeDraw IndexProbeOf(const DrawCallDevice& dev, const DrawCallInput& in, const CpuRead* read) {
    IndexProbeDraw d;
    if (in.opcode == kDrawIndexAuto || in.bodyDwords < DrawBodyDwords(in.opcode)) {
        return d;
    }
    const IndexPlan p = PlanIndices(in.opcode, in.body, in.indexBase, in.indexSize, dev.mirrorBase, dev.mirrorSize,
                                    dev.emit.bindIndex2 != nullptr);
    if (p.skip != nullptr) {
        return d;
    }
    const DrawCall call = PlanDrawCall(in.opcode, in.body, in.strip, in.numInstances, p.firstIndex, in.vgtIndxOffset);
    d.emit = &dev.emit;
    d.mirror = dev.mirror;
    d.mirrorBase = dev.mirrorBase;
    d.mirrorSize = dev.mirrorSize;
    d.guest = p.guest;
    d.windowOffset = p.offset;
    d.windowFirst = p.firstIndex;
    d.count = call.count;
    d.instances = call.instances;
    d.vertexOffset = call.vertexOffset;
    d.index32 = in.indexSize == 4;
    d.read = read;
    return d;
}

// Keeps the SPIR-V of the stages in use for the dump. An address of 0 means the stage is absent,
// and a stage whose code is not in the map is passed over.
void NoteShaderRecords(Renderer::Impl& r, StageUse vertex, StageUse pixel, StageUse compute) {
    FrameRecord& f = FrameOf(r);
    if (!f.frameDump || !f.probes || !f.probes->Active()) {
        return;
    }
    const std::pair<char, StageUse> stages[3] = {{'v', vertex}, {'p', pixel}, {'c', compute}};
    for (const auto& [letter, use] : stages) {
        if (use.address == 0) {
            continue;
        }
        std::vector<u32> words;
        {
            std::lock_guard lock(r.stageSpirvMutex);
            const auto it = r.stageSpirv.find(use.key);
            if (it == r.stageSpirv.end()) {
                continue;
            }
            // Copied under the lock so that the map can change while the record is being made.
            words = it->second;
        }
        // The name joins the stage letter, the address and the low 16 bits of the key: a vertex
        // stage at 0x123400 with key 0x5ABCD becomes v-123400-abcd.
        f.probes->AddShaderRecord(fmt::format("{}-{:x}-{:x}", letter, use.address, use.key & 0xFFFF), words);
    }
}

// Probes the colour targets a dispatch wrote, in rectangle mode alone and over the whole image,
// since a dispatch has no viewport. The dispatch's line must already be the newest.
void ProbeDispatchTargets(Renderer::Impl& r, RecordingThread& t, std::span<const StorageTarget> written) {
    FrameRecord& f = FrameOf(r);
    if (!f.frameDump || !f.probes || !f.probes->Active() || !f.probes->RectangleMode()) {
        return;
    }
    u64 line = 0;
    {
        std::lock_guard lock(r.reports.issueMutex);
        if (r.reports.drawLines.empty()) {
            return;
        }
        line = r.reports.drawLines.size() - 1;
    }
    for (const StorageTarget& w : written) {
        // Room is checked again for each target, because every probe adds a record.
        if (w.target == nullptr || w.target->depth != 0 || f.probes->Full()) {
            continue;
        }
        const VkRect2D whole{{0, 0}, {w.target->imageWidth, w.target->imageHeight}};
        // A dispatch opens no queries, and kDispatchQuery in place of a number says so.
        f.probes->ProbeColor(t, w.target, whole, kDispatchQuery, false, line);
    }
}

// Creates the probes on first request and returns the same object afterwards. The other functions
// here merely test for it, so nothing is probed until someone has asked for it.
DrawProbes& ProbesOf(Renderer::Impl& r) {
    FrameRecord& f = FrameOf(r);
    if (!f.probes) {
        f.probes = std::make_shared<DrawProbes>(r);
    }
    return *f.probes;
}

} // namespace Gpu
