// SMAA's objects: layouts, the four compute pipelines, samplers, the lookup textures with their
// one-time upload, and the size-dependent images.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "gpu/glsl_compiler/glsl_compiler.h"
#include "gpu/vulkan/smaa/scene_resolve.h"
#include "gpu/vulkan/textures/eviction.h"
#include "gpu/vulkan/textures/images.h"
#include "gpu/vulkan/textures/readback.h"
#include "orbis/common/log.h"

namespace Gpu {

namespace {

// Builds and releases what the SMAA passes need, in two lifetimes. SetupSmaa makes the parts that
// do not depend on the target's size, and on the first failure DestroySmaa clears whatever exists
// by then. The sized images come from PrepareSmaaImages, which answers the size a resolve left in
// requestedSize and hands the old images to the retired set, since earlier frames may still use
// them. The layouts fix the binding numbers and the push constant size that the shaders and
// RunPass must keep to.
constexpr VkImageSubresourceRange kColour{VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                          VK_REMAINING_ARRAY_LAYERS};

// One layout serves all four pipelines: bindings 2 and 4 are storage images, 0, 1 and 3 are
// sampled. A pass leaves the bindings it has no use for unwritten. After a failure the handles
// made so far stay in the state for DestroySmaa.
bool MakeLayouts(VkDevice device, SmaaState& smaa) {
    std::array<VkDescriptorSetLayoutBinding, 5> bindings{};
    for (u32 b = 0; b < 5; ++b) {
        bindings[b] = {b,
                       b == 2 || b == 4 ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                       1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    }
    VkDescriptorSetLayoutCreateInfo set{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // Descriptors are written straight into the command buffer, so there is no pool and no set
    // that seats recording at once would have to share.
    set.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    set.bindingCount = 5;
    set.pBindings = bindings.data();
    if (vkCreateDescriptorSetLayout(device, &set, nullptr, &smaa.setLayout) != VK_SUCCESS) {
        return false;
    }
    // Eight floats of 4 bytes, the block SceneResolved pushes; the shaders declare only the first
    // 16 bytes.
    const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 32};
    VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout.setLayoutCount = 1;
    layout.pSetLayouts = &smaa.setLayout;
    layout.pushConstantRangeCount = 1;
    layout.pPushConstantRanges = &range;
    return vkCreatePipelineLayout(device, &layout, nullptr, &smaa.layout) == VK_SUCCESS;
}

// The pass number is also the index into the pipelines, which SceneResolved relies on when it
// picks one. On failure the reason goes into `why`, and pipelines already made stay in the state
// for the caller to destroy.
bool MakePipelines(Renderer::Impl& r, VkDevice device, SmaaState& smaa, std::string_view header, std::string& why) {
    std::unique_ptr<GlslCompiler> own;
    const GlslCompiler* compiler = r.glslCompiler.get();
    if (compiler == nullptr) {
        // When the renderer holds no compiler, one is made for this call and released on return.
        own = std::make_unique<GlslCompiler>();
        compiler = own.get();
    }
    for (u32 pass = 0; pass < 4; ++pass) {
        std::string error;
        const std::vector<u32> words = compiler->Compile(SmaaProgram(pass, header), GlslCompiler::Compute, error);
        // An empty result means the compile failed. The message is cut to 300 characters to keep
        // the log line short.
        if (words.empty()) {
            why = fmt::format("pass {} does not compile: {}", pass, error.substr(0, 300));
            return false;
        }
        VkShaderModuleCreateInfo module{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        // The size is in bytes while the vector counts 32-bit words: 500 words are 2000 bytes.
        module.codeSize = words.size() * 4;
        module.pCode = words.data();
        VkShaderModule shader = VK_NULL_HANDLE;
        if (vkCreateShaderModule(device, &module, nullptr, &shader) != VK_SUCCESS) {
            why = "a shader module could not be made";
            return false;
        }
        VkComputePipelineCreateInfo pipeline{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        pipeline.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        pipeline.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        pipeline.stage.module = shader;
        pipeline.stage.pName = "main";
        pipeline.layout = smaa.layout;
        const VkResult result =
            vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline, nullptr, &smaa.pipelines[pass]);
        // A finished pipeline no longer needs its module. Destroying it before the result is
        // tested covers success and failure alike.
        vkDestroyShaderModule(device, shader, nullptr);
        if (result != VK_SUCCESS) {
            why = fmt::format("pipeline {} could not be made", pass);
            return false;
        }
    }
    return true;
}

// Both samplers clamp at the edge, so lookups past the border repeat the last texel. The second
// reuses the structure and differs only in its filters. If it fails, the linear one is left for
// DestroySmaa.
bool MakeSamplers(VkDevice device, SmaaState& smaa) {
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.addressModeU = info.addressModeV = info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.maxLod = VK_LOD_CLAMP_NONE;
    info.magFilter = info.minFilter = VK_FILTER_LINEAR;
    if (vkCreateSampler(device, &info, nullptr, &smaa.linear) != VK_SUCCESS) {
        return false;
    }
    info.magFilter = info.minFilter = VK_FILTER_NEAREST;
    return vkCreateSampler(device, &info, nullptr, &smaa.point) == VK_SUCCESS;
}

// Copies the lookup bytes into the two textures once and leaves them in the general layout.
bool InitialLayouts(Renderer::Impl& r, SmaaState& smaa, const SmaaData& data) {
    Buffer bytes;
    // Both textures share one upload buffer: 160 * 560 * 2 = 179200 bytes for the area texture,
    // then 64 * 16 = 1024 for the search texture, 180224 in all.
    r.buffers.CreateBuffer(bytes, kSmaaAreaBytes + kSmaaSearchBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true, "smaa",
                           false);
    if (bytes.buffer == VK_NULL_HANDLE || bytes.mapped == nullptr) {
        r.buffers.DestroyBuffer(bytes);
        return false;
    }
    // Copies fixed sizes, so the data must have passed Present(), which SetupSmaa tests first.
    std::memcpy(bytes.mapped, data.area.data(), kSmaaAreaBytes);
    std::memcpy(static_cast<u8*>(bytes.mapped) + kSmaaAreaBytes, data.search.data(), kSmaaSearchBytes);
    // The upload buffer is destroyed right after this call, so it relies on RunOnce returning only
    // when the copies are done.
    const bool ok = RunOnce(r, [&](VkCommandBuffer cmd) {
        std::array<VkImageMemoryBarrier, 2> barriers{};
        for (u32 i = 0; i < 2; ++i) {
            barriers[i] = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
            barriers[i].dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
            // An undefined old layout lets the driver drop the contents, which is fine for images
            // nothing has been written to. The general layout serves the copies below and is the
            // one RunPass names in its descriptors.
            barriers[i].oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            barriers[i].newLayout = VK_IMAGE_LAYOUT_GENERAL;
            barriers[i].srcQueueFamilyIndex = barriers[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barriers[i].image = i == 0 ? smaa.area.image : smaa.search.image;
            barriers[i].subresourceRange = kColour;
        }
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr,
                             0, nullptr, 2, barriers.data());
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {kSmaaAreaWidth, kSmaaAreaHeight, 1};
        vkCmdCopyBufferToImage(cmd, bytes.buffer, smaa.area.image, VK_IMAGE_LAYOUT_GENERAL, 1, &copy);
        // The search bytes start where the area bytes end, at offset 179200, matching the memcpy
        // above.
        copy.bufferOffset = kSmaaAreaBytes;
        copy.imageExtent = {kSmaaSearchWidth, kSmaaSearchHeight, 1};
        vkCmdCopyBufferToImage(cmd, bytes.buffer, smaa.search.image, VK_IMAGE_LAYOUT_GENERAL, 1, &copy);
    });
    r.buffers.DestroyBuffer(bytes);
    return ok;
}

// Destroys at once instead of retiring, so the GPU must be done with these images. A size of 0
// matches no real target, so later resolves stop at their size check.
void DestroySized(Renderer::Impl& r, SmaaState& smaa) {
    for (SmaaImages& set : smaa.seats) {
        if (set.scratchSrgb != VK_NULL_HANDLE) {
            vkDestroyImageView(r.queues.device, set.scratchSrgb, nullptr);
        }
        for (Tex* t : {&set.edges, &set.weights, &set.scratch}) {
            DestroyTex(r, *t);
        }
    }
    smaa.seats.clear();
    smaa.size = 0;
}

// One seat's images of `w` x `h`; false when one of them could not be made.
bool MakeSeatImages(Renderer::Impl& r, SmaaImages& set, u32 w, u32 h) {
    const VkImageUsageFlags usage =
        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    // Edges and weights are written as storage images and then sampled by the next pass, so they
    // need both usages; the format matches the rgba8 the shaders declare.
    CreateImage(r, set.edges, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, w, h, 1, 1,
                VK_SAMPLE_COUNT_1_BIT, usage, VK_IMAGE_ASPECT_COLOR_BIT, 1, 0, true);
    CreateImage(r, set.weights, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, w, h, 1, 1,
                VK_SAMPLE_COUNT_1_BIT, usage, VK_IMAGE_ASPECT_COLOR_BIT, 1, 0, true);
    // Scratch is also the source of the copy back to the target, and its format is mutable because
    // the blend pass may read it through the sRGB view made below.
    CreateImage(r, set.scratch, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, w, h, 1, 1,
                VK_SAMPLE_COUNT_1_BIT, usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 1,
                VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT, true);
    if (set.scratch.image != VK_NULL_HANDLE) {
        set.scratchSrgb = CreateView(r, set.scratch.image, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_SRGB,
                                     {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}, {},
                                     usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    }
    {
        // The layouts are not set here as InitialLayouts does for the lookup textures; the images
        // are listed in newImages instead, under the lock that guards the texture state. Each
        // image that exists is listed, even when another one of the set failed.
        std::lock_guard lock(r.textureState.textureLock);
        for (const Tex* t : {&set.edges, &set.weights, &set.scratch}) {
            if (t->image != VK_NULL_HANDLE) {
                r.textureState.newImages.push_back({t->image, VK_IMAGE_ASPECT_COLOR_BIT});
            }
        }
    }
    return set.edges.view != VK_NULL_HANDLE && set.weights.view != VK_NULL_HANDLE &&
           set.scratchSrgb != VK_NULL_HANDLE;
}

} // namespace

// Each step runs only if the ones before it succeeded, and an empty `why` at the end means
// success. MakePipelines fills in the reason itself, so its branch has no body. The data test
// comes first, so a build without the lookup data creates no Vulkan objects here.
bool SetupSmaa(Renderer::Impl& r, SmaaState& smaa, const SmaaData& data) {
    AttachTextures(r);
    smaa.ready = false;
    std::string why;
    const VkDevice device = r.queues.device;
    if (!data.Present()) {
        why = "its lookup textures and shader header were not built in (scripts/fetch-outside-data.sh fetches them)";
    } else if (smaa.pushDescriptors = reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(
                   vkGetDeviceProcAddr(device, "vkCmdPushDescriptorSetKHR"));
               smaa.pushDescriptors == nullptr) {
        why = "the device has no push descriptors";
    } else if (!MakeLayouts(device, smaa)) {
        why = "its layouts could not be made";
    } else if (!MakePipelines(r, device, smaa, data.header, why)) {
    } else if (!MakeSamplers(device, smaa)) {
        why = "its samplers could not be made";
    } else {
        CreateImage(r, smaa.area, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8_UNORM, kSmaaAreaWidth,
                    kSmaaAreaHeight, 1, 1, VK_SAMPLE_COUNT_1_BIT,
                    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 1, 0, true);
        CreateImage(r, smaa.search, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8_UNORM, kSmaaSearchWidth,
                    kSmaaSearchHeight, 1, 1, VK_SAMPLE_COUNT_1_BIT,
                    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 1, 0, true);
        if (smaa.area.view == VK_NULL_HANDLE || smaa.search.view == VK_NULL_HANDLE) {
            why = "its lookup textures could not be made";
        } else if (!InitialLayouts(r, smaa, data)) {
            why = "its lookup textures could not be uploaded";
        }
    }
    // One exit for all failures: it logs the reason and clears the partly built state. `ready`
    // stays false, which turns SceneResolved and PrepareSmaaImages into early returns.
    if (!why.empty()) {
        LOG_WARNING(Render_Vulkan, "SMAA unavailable: {}", why);
        DestroySmaa(r, smaa);
        return false;
    }
    smaa.ready = true;
    return true;
}

// Works on a state that was only partly built: pipelines, samplers and layouts are tested before
// they are destroyed and reset to null afterwards, so a second call does not destroy them again.
// Nothing is retired, so the GPU must have finished with all of it.
void DestroySmaa(Renderer::Impl& r, SmaaState& smaa) {
    const VkDevice device = r.queues.device;
    DestroySized(r, smaa);
    for (Tex* t : {&smaa.area, &smaa.search}) {
        DestroyTex(r, *t);
        *t = {};
    }
    // Pipelines are made in order, so a failure at pass 2 leaves 0 and 1 to destroy and the others
    // null.
    for (VkPipeline& p : smaa.pipelines) {
        if (p != VK_NULL_HANDLE) {
            vkDestroyPipeline(device, p, nullptr);
        }
        p = VK_NULL_HANDLE;
    }
    if (smaa.linear != VK_NULL_HANDLE) vkDestroySampler(device, smaa.linear, nullptr);
    if (smaa.point != VK_NULL_HANDLE) vkDestroySampler(device, smaa.point, nullptr);
    if (smaa.layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, smaa.layout, nullptr);
    if (smaa.setLayout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, smaa.setLayout, nullptr);
    smaa.linear = smaa.point = VK_NULL_HANDLE;
    smaa.layout = VK_NULL_HANDLE;
    smaa.setLayout = VK_NULL_HANDLE;
    smaa.ready = false;
}

// Replaces the seat list that SceneResolved reads without a lock, so no seat may be recording a
// resolve meanwhile. A request of 0 means that no resolve has asked yet.
void PrepareSmaaImages(Renderer::Impl& r, SmaaState& smaa, RetiredSet& retired) {
    const u32 requested = smaa.requestedSize.load(std::memory_order_relaxed);
    if (!smaa.ready || requested == 0 || requested == smaa.size) {
        return;
    }
    // Null handles are skipped because a set from a failed attempt may be incomplete. The sRGB
    // view is handed over separately, as it is kept outside the Tex.
    for (SmaaImages& set : smaa.seats) {
        if (set.scratchSrgb != VK_NULL_HANDLE) {
            retired.views.push_back(set.scratchSrgb);
        }
        for (Tex* t : {&set.edges, &set.weights, &set.scratch}) {
            if (t->image != VK_NULL_HANDLE) {
                retired.images.push_back(*t);
            }
        }
    }
    // Stays 0 until each set is complete, so a resolve cannot match a half-made size.
    smaa.size = 0;
    // Undoes the packing in SceneResolved: 0x04380780 gives a width of 0x780 = 1920 and a height
    // of 0x438 = 1080.
    const u32 w = requested & 0xFFFF, h = requested >> 16;
    // Makes at least one set, even when the renderer has no recording seats. The old handles are
    // overwritten here, so they must already be in the retired set.
    smaa.seats.assign(std::max<size_t>(r.recordingSeats.size(), 1), SmaaImages{});
    bool made = true;
    for (SmaaImages& set : smaa.seats) {
        // The call stands before `made` so that short-circuiting does not skip the remaining seats
        // after one has failed.
        made = MakeSeatImages(r, set, w, h) && made;
    }
    if (!made) {
        // With size still 0 and the request unchanged, the next call tries again and first retires
        // whatever this attempt did make.
        r.reports.NoteIssue(fmt::format("SMAA images of {}x{}: allocation failed", w, h));
        return;
    }
    smaa.size = requested;
}

} // namespace Gpu
