// The scene resolve: finding the scene's depth and recording the three passes.
#include "gpu/vulkan/smaa/scene_resolve.h"

#include <algorithm>

#include <fmt/format.h>

#include "gpu/vulkan/hazards/hazards.h"
#include "gpu/vulkan/textures/targets.h"
#include "orbis/common/log.h"

namespace Gpu {

namespace {

// Finds the depth image a scene draw used and records SMAA for the resolved colour target.
// SceneResolved makes its checks before it ends rendering, then runs the edge, weight and blend
// passes through RunPass, each needing what an earlier one wrote. A size mismatch only leaves a
// request in SmaaState, which PrepareSmaaImages answers at the start of a later frame. The images
// stay in the general layout throughout, so the barriers order memory access and change no layout.
struct PassImage {
    u32 binding;
    VkSampler sampler; // null: a storage image
    VkImageView view;
};

void ComputeBarrier(VkCommandBuffer cmd, VkPipelineStageFlags dstStage, VkAccessFlags dstAccess) {
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = dstAccess;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, dstStage, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

// Takes at most five images, the size of both arrays. The writes point into infos, so both must
// live until the push call has read them.
void RunPass(const SmaaState& smaa, VkCommandBuffer cmd, u32 pipeline, std::initializer_list<PassImage> images,
             u32 width, u32 height, bool barrierAfter) {
    std::array<VkDescriptorImageInfo, 5> infos{};
    std::array<VkWriteDescriptorSet, 5> writes{};
    u32 n = 0;
    for (const PassImage& p : images) {
        infos[n] = {p.sampler, p.view, VK_IMAGE_LAYOUT_GENERAL};
        writes[n] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[n].dstBinding = p.binding;
        writes[n].descriptorCount = 1;
        writes[n].descriptorType =
            p.sampler != VK_NULL_HANDLE ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        writes[n].pImageInfo = &infos[n];
        ++n;
    }
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, smaa.pipelines[pipeline]);
    smaa.pushDescriptors(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, smaa.layout, 0, n, writes.data());
    // The shaders work in groups of 8 x 8, so the count rounds up: a width of 1366 gives 1373 / 8
    // = 171 groups, or 1368 columns, and the shader skips the two outside the image.
    vkCmdDispatch(cmd, (width + 7) / 8, (height + 7) / 8, 1);
    if (barrierAfter) {
        ComputeBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    }
}

} // namespace

Target* FindSceneDepth(TextureState& textures, std::span<const u64> uses, u64 firstPixelUse, const Target& colour) {
    // A start past the end is clamped to it, which leaves an empty range and so finds nothing.
    const size_t from = static_cast<size_t>(std::min<u64>(firstPixelUse, uses.size()));
    std::lock_guard lock(textures.targetMapLock);
    // With several matching targets the map's order decides, not the order of use. The result
    // points into the map, so the entry must stay there while the caller uses it.
    for (auto& [key, t] : textures.targets) {
        if (t.format != VK_FORMAT_R32_SFLOAT || t.width != colour.width || t.height != colour.height ||
            t.image.image == VK_NULL_HANDLE) {
            continue;
        }
        const u64 handle = reinterpret_cast<u64>(t.image.image);
        if (std::find(uses.begin() + from, uses.end(), handle) != uses.end()) {
            return &t;
        }
    }
    return nullptr;
}

void SceneResolved(Renderer::Impl& r, SmaaState& smaa, RecordingThread& thread, u32 seat, Target& colour,
                   const Target* depth) {
    // The exchange lets one caller through even when several seats resolve at once.
    if (!smaa.logged.exchange(true)) {
        const std::string depthText =
            depth != nullptr ? fmt::format("{:#x} ({} samples)", depth->address, depth->samples) : "not found";
        LOG_INFO(Render_Vulkan, "Renderer: scene resolve into {:#x} ({}x{}, format {}), depth {}", colour.address,
                 colour.width, colour.height, static_cast<int>(colour.format), depthText);
    }
    if (depth == nullptr || !smaa.ready) {
        return;
    }
    if (colour.format != VK_FORMAT_R8G8B8A8_UNORM && colour.format != VK_FORMAT_R8G8B8A8_SRGB) {
        return;
    }
    // Packs both sides into one value: 1920x1080 becomes 1080 << 16 | 1920 = 0x04380780. The width
    // must stay below 65536 or it would run into the height.
    const u32 size = colour.height << 16 | colour.width;
    if (size != smaa.size) {
        // Relaxed order is enough because the number itself is all that is passed on. When seats
        // ask for different sizes, the last store wins.
        smaa.requestedSize.store(size, std::memory_order_relaxed);
        return;
    }
    if (seat >= smaa.seats.size()) {
        return;
    }
    const SmaaImages& images = smaa.seats[seat];
    const bool storage = (colour.image.usage & VK_IMAGE_USAGE_STORAGE_BIT) != 0;
    const VkImageView unormView = TargetView(r, &colour, VK_FORMAT_R8G8B8A8_UNORM);
    // The blend pass cannot read the image it writes. A target with storage usage is written
    // directly and read from the scratch copy made by the edge pass; another target is read
    // directly, and the result goes through scratch.
    const VkImageView srgbInput = storage ? images.scratchSrgb : TargetView(r, &colour, VK_FORMAT_R8G8B8A8_SRGB);
    const VkImageView depthView = depth->image.view;
    if (unormView == VK_NULL_HANDLE || srgbInput == VK_NULL_HANDLE || depthView == VK_NULL_HANDLE) {
        return;
    }
    // Compute dispatches are not allowed inside a rendering scope, so it has to end first.
    EndRendering(thread, true);
    const VkCommandBuffer cmd = thread.cmd;
    const u32 w = colour.width, h = colour.height;
    // For 1920x1080 the first four are 1/1920, 1/1080, 1920 and 1080, which the shaders read as
    // their metrics. The zeros fill up the 32-byte range declared in MakeLayouts.
    const float constants[8] = {1.0f / static_cast<float>(w), 1.0f / static_cast<float>(h), static_cast<float>(w),
                                static_cast<float>(h), 0, 0, 0, 0};
    vkCmdPushConstants(cmd, smaa.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(constants), constants);
    // Multisampled depth needs another sampler type in the shader, hence the separate pipeline 3.
    RunPass(smaa, cmd, depth->samples > 1 ? 3 : 0,
            {{0, smaa.point, unormView}, {1, smaa.point, depthView}, {2, VK_NULL_HANDLE, images.edges.view},
             {4, VK_NULL_HANDLE, images.scratch.view}},
            w, h, true);
    RunPass(smaa, cmd, 1,
            {{0, smaa.linear, images.edges.view},
             {1, smaa.linear, smaa.area.view},
             {2, VK_NULL_HANDLE, images.weights.view},
             {3, smaa.point, smaa.search.view}},
            w, h, true);
    RunPass(smaa, cmd, 2,
            {{0, smaa.linear, srgbInput},
             {1, smaa.linear, images.weights.view},
             {2, VK_NULL_HANDLE, storage ? unormView : images.scratch.view}},
            w, h, false);
    if (!storage) {
        // The copy must see the finished blend output. It moves raw bits, and the blend shader has
        // already applied the sRGB encoding, so it suits an sRGB target as well.
        ComputeBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        VkImageCopy copy{};
        copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.dstSubresource = copy.srcSubresource;
        copy.extent = {w, h, 1};
        vkCmdCopyImage(cmd, images.scratch.image, VK_IMAGE_LAYOUT_GENERAL, colour.image.image, VK_IMAGE_LAYOUT_GENERAL, 1,
                       &copy);
    }
    // The passes bypass the usual draw path, so the write to the target is entered in the hazard
    // tracking by hand before the barrier call.
    thread.hazards.pendingWrites.Add(reinterpret_cast<u64>(colour.image.image));
    Barrier(thread, cmd, true);
}

} // namespace Gpu
