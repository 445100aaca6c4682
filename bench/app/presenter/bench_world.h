/*
 * Builds the Vulkan fixture that the presenter benchmarks share and hands it out by reference. The
 * first GetWorld call makes the window, device, image and presenter, and later calls return the
 * same object, so callers test its ready flag before drawing. The presenter finds the image
 * through the lookup installed in the hooks, which answers for a single address. Resetup swaps the
 * presenter's settings while the window, device and image stay as they are.
 */
#pragma once
// The presenter on a hidden window of the X server (run the benchmarks under Xvfb) with one render
// target of 1280 x 720 at a guest address, left in the GENERAL layout as the renderer keeps them.
#include <SDL.h>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "app/presenter/presentation_hooks.h"
#include "app/presenter/presenter.h"
#include "app/settings/settings.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"
#include "orbis/common/log.h"

namespace BenchPresenter {

using namespace Zeph::Presenter;

inline constexpr u64 kAddress = 0x2'0010'0000;

class OneTarget : public RenderTargetLookup {
public:
    // The returned lock owns the mutex until the caller drops it; TargetsAt takes no lock itself.
    std::unique_lock<std::mutex> Lock() override { return std::unique_lock{mutex}; }
    void TargetsAt(u64 address, std::vector<PresentableTarget>& out) override {
        // Only the exact address matches: kAddress + 0x1000 adds nothing to out, which is how the
        // cleared-frame benchmark gets a flip without a target.
        if (address == kAddress) {
            out.push_back(target);
        }
    }
    void MarkPresented(u64, std::size_t) override {}
    std::mutex mutex;
    PresentableTarget target;
};

struct World {
    SDL_Window* window = nullptr;
    Gpu::VulkanContext context{};
    OneTarget targets;
    // Stays false when no display could be opened, and then the window is still null.
    bool ready = false;
};

// One window, device and presenter per process.
inline World& GetWorld(int width, int height, const Zeph::Settings& first) {
    static World w;
    // The initializer runs once, so width, height and first count only on the first call. A failed
    // attempt is not retried either. A benchmark that needs other settings later goes through
    // Resetup.
    static const bool made = [&] {
        if (std::getenv("DISPLAY") == nullptr || SDL_VideoInit("x11") != 0) {
            return false;
        }
        Common::Log::ResetForTest(0);
        w.window = SDL_CreateWindow("zeph bench", 0, 0, width, height, SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN);
        Gpu::InitVulkan(w.context, w.window, false, false, 0);
        const VkDevice device = w.context.device;
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {1280, 720, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        VkImage image = VK_NULL_HANDLE;
        vkCreateImage(device, &info, nullptr, &image);
        VkMemoryRequirements needs{};
        vkGetImageMemoryRequirements(device, image, &needs);
        VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        allocate.allocationSize = needs.size;
        // Takes the lowest memory type the image allows: bits 0b1010 give index 1.
        allocate.memoryTypeIndex = static_cast<u32>(__builtin_ctz(needs.memoryTypeBits));
        VkDeviceMemory memory = VK_NULL_HANDLE;
        vkAllocateMemory(device, &allocate, nullptr, &memory);
        vkBindImageMemory(device, image, memory, 0);
        w.targets.target = {image, VK_NULL_HANDLE, 1280, 720, VK_FORMAT_R8G8B8A8_UNORM, 1, false};
        Hooks().targets = &w.targets;
        Setup(w.window, first, w.context, nullptr, DisplayHdr{});
        // The first frame makes the swapchain and moves the target into the layout it is sampled in.
        CreateSwapchain("bench");
        State& s = Zeph::Presenter::Get();
        RecordAndSubmit(s.slots[0], VK_NULL_HANDLE, VK_NULL_HANDLE, [&](VkCommandBuffer cb) {
            VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
            // UNDEFINED lets the old contents be discarded, which is fine for an image nothing has
            // written yet.
            barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.image = image;
            barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0,
                                 nullptr, 0, nullptr, 1, &barrier);
        });
        // Waits for the layout change to finish on the GPU, so no measured frame overlaps it.
        vkWaitForFences(device, 1, &s.slots[0].fence, VK_TRUE, UINT64_MAX);
        w.ready = true;
        return true;
    }();
    (void)made;
    return w;
}

// The presenter again with other settings on the same window and device.
inline void Resetup(World& w, const Zeph::Settings& settings) {
    // Needs a world that is ready, since the window and context are reused below.
    TeardownForTest();
    Hooks().targets = &w.targets;
    Setup(w.window, settings, w.context, nullptr, DisplayHdr{});
    CreateSwapchain("bench");
}

} // namespace BenchPresenter
