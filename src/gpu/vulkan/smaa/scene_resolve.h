#pragma once
// The scene resolve into SMAA: right after the game's scene-resolve draw the resolved colour
// target is anti-aliased in place by three compute passes (edge detection, blending weights,
// neighbourhood blending) on the recording thread's command buffer. Every failed condition
// returns silently and leaves the game's own result.
#include <array>
#include <atomic>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

struct RecordingThread;
struct RetiredSet;

inline constexpr u32 kSmaaAreaWidth = 160, kSmaaAreaHeight = 560;
inline constexpr u32 kSmaaSearchWidth = 64, kSmaaSearchHeight = 16;
inline constexpr u64 kSmaaAreaBytes = kSmaaAreaWidth * kSmaaAreaHeight * 2;
inline constexpr u64 kSmaaSearchBytes = kSmaaSearchWidth * kSmaaSearchHeight;

// The lookup textures and the shader header the build found; empty without them.
struct SmaaData {
    std::span<const u8> area;
    std::span<const u8> search;
    std::string_view header;
    bool Present() const { return area.size() == kSmaaAreaBytes && search.size() == kSmaaSearchBytes && !header.empty(); }
};
SmaaData SmaaOutsideData();

// Our compute programs around the header: 0 edges, 1 weights, 2 blending, 3 edges with a
// multisampled depth input.
std::string SmaaProgram(u32 pass, std::string_view header);

// The size-dependent images of one recording seat: seats that resolve at once never share them.
struct SmaaImages {
    Tex edges, weights, scratch;
    VkImageView scratchSrgb = VK_NULL_HANDLE; // the scratch image as sRGB
};

struct SmaaState {
    bool ready = false;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    std::array<VkPipeline, 4> pipelines{};
    VkSampler linear = VK_NULL_HANDLE;
    VkSampler point = VK_NULL_HANDLE;
    PFN_vkCmdPushDescriptorSetKHR pushDescriptors = nullptr;
    Tex area, search;
    std::vector<SmaaImages> seats; // one set per recording seat
    u32 size = 0;          // height << 16 | width of the size-dependent images
    // Asked for by the last resolve that did not match; a recorder seat may be the one asking.
    std::atomic<u32> requestedSize{0};
    std::atomic<bool> logged{false};
};

// Makes the layouts, pipelines, samplers and lookup textures and uploads the lookup bytes; false
// (logged once as "SMAA unavailable: ...") when the data is missing or a step fails.
bool SetupSmaa(Renderer::Impl& r, SmaaState& smaa, const SmaaData& data);
void DestroySmaa(Renderer::Impl& r, SmaaState& smaa);

// At a frame's start: when a resolve asked for another size, the current size-dependent images go
// to `retired` and new ones are made, a set for each of the renderer's recording seats; a failure
// is noted and the request stays open.
void PrepareSmaaImages(Renderer::Impl& r, SmaaState& smaa, RetiredSet& retired);

// The draw's scene depth: the first R32_SFLOAT target of the colour target's size whose image the
// draw uses at or after `firstPixelUse` of its resource-use list.
Target* FindSceneDepth(TextureState& textures, std::span<const u64> uses, u64 firstPixelUse, const Target& colour);

// Anti-aliases `colour` on the thread's command buffer with the images of recording seat `seat`.
void SceneResolved(Renderer::Impl& r, SmaaState& smaa, RecordingThread& thread, u32 seat, Target& colour,
                   const Target* depth);

} // namespace Gpu
