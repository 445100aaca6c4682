#pragma once
// The presenter's process-wide state, its set-up and its swapchain. The set-up runs once on the
// main thread after the window and the Vulkan device exist; from then on the state belongs to
// the presentation side, apart from the frame queue's shared members.
#include <array>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/presenter/draw_maths.h"
#include "app/presenter/frame_queue.h"
#include "app/presenter/present_api.h"
#include "gpu/vulkan/vulkan_compat.h"
#include "orbis/common/types.h"

struct SDL_Window;

namespace Gpu {
struct VulkanContext;
}
namespace Zeph {
struct Settings;
}

namespace Zeph::Presenter {

struct Pacer;

struct FilterImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    u32 width = 0;
    u32 height = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
    bool layoutReady = false;
};

struct FilterBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    u64 size = 0;
};

struct FrameSlot {
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE; // created signalled
    VkSemaphore acquireSemaphore = VK_NULL_HANDLE;
    VkImageView displayView = VK_NULL_HANDLE;
    VkImageView displaySrgbView = VK_NULL_HANDLE;
    VkImage viewImage = VK_NULL_HANDLE;
    VkFormat viewFormat = VK_FORMAT_UNDEFINED;
    std::vector<FilterImage> fsrChain;
    // RCAS after the chain's last pass.
    FilterImage fsrSharpened;
    FilterImage faaaOutput;
    FilterImage cmaa2Edges;
    FilterImage cmaa2Heads;
    FilterImage cmaa2Output;
    FilterBuffer cmaa2Buffers[5];
    bool probePending = false;
};

// A buffer in host-visible, coherent memory, kept mapped: the screen capture's (grown to the
// largest capture asked for) and the overlay's geometry and uploads.
struct MappedBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    VkDeviceSize capacity = 0;
};

struct HdrOutput {
    VkSurfaceFormatKHR format{};
    f32 paperWhite = 0;
    f32 peak = 0;
};

// What the window's display says about HDR output. SDL 2 reports none of it, so these are the
// defaults there; tests set them.
struct DisplayHdr {
    bool hdrEnabledForTest = false; // SDL 2 has no window property that says HDR output is on
    f32 sdrWhiteLevel = 1.0f;
    f32 hdrHeadroom = 1.0f;
};

struct State {
    SDL_Window* window = nullptr;
    Gpu::VulkanContext* context = nullptr;
    PresentApi api;
    s32 scalingFilter = 0;
    s32 antiAliasing = 0;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    bool reflexRequested = false;
    VkSurfaceFormatKHR surfaceFormat{};
    bool swapchainCopy = false; // the swapchain's images take copies (transfer usage and format)
    bool swapchainBlit = false; // ...and blits
    VkFormat transferCheckedFormat = VK_FORMAT_UNDEFINED; // the picture format last checked
    bool copySourceOk = false, blitSourceOk = false;
    bool exclusiveUsable = false;
    VkCommandPool commandPool = VK_NULL_HANDLE;
    Pacer* pacer = nullptr;
    DisplayHdr display;
    std::atomic<bool> hdrOutputOn{false};
    HdrOutput hdrOutput;
    bool hdrActive = false;
    VkSampler presentationSampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout presentationSetLayout = VK_NULL_HANDLE;
    VkPipelineLayout presentationPipelineLayout = VK_NULL_HANDLE;
    PFN_vkCmdPushDescriptorSetKHR pushDescriptorSet = nullptr;
    VkQueryPool splashQueryPool = VK_NULL_HANDLE;
    VkDescriptorSetLayout filterSetLayout = VK_NULL_HANDLE;
    VkPipelineLayout filterPipelineLayout = VK_NULL_HANDLE;
    VkPipeline faaaPipeline = VK_NULL_HANDLE;
    VkPipeline fsr1Pipeline = VK_NULL_HANDLE;
    VkPipeline rcasPipeline = VK_NULL_HANDLE;
    VkPipeline lanczosHPipeline = VK_NULL_HANDLE;
    VkDescriptorSetLayout cmaa2SetLayout = VK_NULL_HANDLE;
    VkPipelineLayout cmaa2PipelineLayout = VK_NULL_HANDLE;
    // Edges, dispatch arguments, process candidates, deferred colour apply.
    VkPipeline cmaa2Pipelines[4] = {};
    VkPipeline presentationPipeline = VK_NULL_HANDLE;
    VkPipeline splashProbePipeline = VK_NULL_HANDLE;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    std::vector<VkImage> swapchainImages;
    std::vector<VkImageView> swapchainViews;
    std::vector<VkSemaphore> renderDoneSemaphores;
    FrameSlot slots[2];
    u32 nextSlot = 0;
    VkFence fifoImageFence = VK_NULL_HANDLE;
    VkPresentModeKHR presentMode = VK_PRESENT_MODE_FIFO_KHR;
    VkExtent2D swapchainExtent{};
    VkExtent2D lastGoodExtent{};
    u32 swapchainCount = 0;
    bool captureAllowed = false;
    bool exclusiveAcquired = false;
    bool exclusiveRetryPending = false;
    bool exclusiveLost = false;
    u32 redrawRetries = 0;
    u64 lastPresentId = 0;
    f32 gamma = 1.0f;
    // Drawn at the last known window size when a capture is asked for while nothing is shown.
    FilterImage offscreenImage;
    PresentationRect presentationRect;
    MappedBuffer captureBuffer;
    std::jthread presentationThread;
    // "ZEPH display timing", only where the device waits for presents.
    std::jthread timingThread;
    // Waits for every queue of the renderer, each under its own lock, and gives the worst result;
    // handed in by the shell once the renderer exists (the presenter cannot see the renderer).
    VkResult (*idleRendererQueues)() = nullptr;
    std::string reasonForLog; // the reason of the swapchain creation under way
    // A failed command-buffer call is logged once per run, not once per frame.
    bool commandFailureLogged = false;
};

// The process's presenter state.
State& Get();

// The window's surface is gone (its display went away): nothing can be presented any more.
struct SurfaceLost : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Throws SurfaceLost for a lost surface, else as Gpu::CheckVk does.
void CheckSurface(VkResult result, const char* operation);

// llround(1e9 / ((fps / 60) * 59.94)), the products in single precision as the platform does.
s64 VblankPeriodNs(s32 fps);

// Paper white and peak in nits for HDR10 output, from the settings and what the display reports.
struct HdrLevels {
    f32 paperWhite;
    f32 peak;
};
HdrLevels ChooseHdrLevels(const DisplayHdr& display, bool automatic, s32 paperWhite, s32 peak);

// The SDR swapchain format among `formats`; throws when there is none.
VkSurfaceFormatKHR ChooseSdrFormat(const std::vector<VkSurfaceFormatKHR>& formats);

// The window surface's formats; throws on a failed query or an empty list.
std::vector<VkSurfaceFormatKHR> QuerySurfaceFormats();


// Builds the state for `window` on `context`; throws std::runtime_error on every Vulkan failure.
// `api` replaces the loader's entry points (tests); `display` is what the window's display says
// about HDR output.
void Setup(SDL_Window* window, const Settings& settings, Gpu::VulkanContext& context);
void Setup(SDL_Window* window, const Settings& settings, Gpu::VulkanContext& context, const PresentApi* api,
           const DisplayHdr& display);

// Creates or re-creates the swapchain; false when the window has no area or the surface went out
// of date during creation (then no swapchain is held). Throws on other failures.
bool CreateSwapchain(std::string_view reason);
// Three images (one being shown, one queued, one drawn) unless the surface needs more or allows
// fewer; a maximum of 0 means none.
u32 SwapchainImageCount(u32 surfaceMin, u32 surfaceMax);
std::string FormatSwapchainReason(std::string_view step, VkResult result);
void LogSwapchain(std::string_view text);

// Records one frame into `slot` with `record` between begin and end and submits it. A failed
// reset, begin, end or submit is a failed frame: logged once and nothing is submitted.
// `wait`/`signal` may be null. Returns false on failure.
template <typename F>
bool RecordAndSubmit(FrameSlot& slot, VkSemaphore wait, VkSemaphore signal, F&& record);
bool BeginSlot(FrameSlot& slot);
bool EndAndSubmitSlot(FrameSlot& slot, VkSemaphore wait, VkSemaphore signal);

template <typename F>
bool RecordAndSubmit(FrameSlot& slot, VkSemaphore wait, VkSemaphore signal, F&& record) {
    if (!BeginSlot(slot)) {
        return false;
    }
    record(slot.commandBuffer);
    return EndAndSubmitSlot(slot, wait, signal);
}

// One barrier command: a layout change of `image`'s colour level 0 (none when it is null) and
// `memory` when given.
void ImageBarrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to,
                  VkPipelineStageFlags2 srcStage, VkAccessFlags2 srcAccess, VkPipelineStageFlags2 dstStage,
                  VkAccessFlags2 dstAccess, const VkMemoryBarrier2* memory = nullptr);

// The first memory type of `allowed` with every property of `wanted`; UINT32_MAX when none.
u32 FindMemoryType(VkPhysicalDevice gpu, u32 allowed, VkMemoryPropertyFlags wanted);
// Makes `buffer` (released first) `size` bytes for `usage`, cached memory where there is some;
// false, with nothing held, when the device refuses.
bool MakeMappedBuffer(State& state, VkDeviceSize size, VkBufferUsageFlags usage, MappedBuffer& buffer);
void DestroyMappedBuffer(VkDevice device, MappedBuffer& buffer);

// Makes `image` width x height of `format` with a view, unless it already is; throws on failure.
void EnsureFilterImage(FilterImage& image, u32 width, u32 height, VkFormat format, VkImageUsageFlags usage);
void DestroyFilterImage(FilterImage& image);

// The filter passes of one frame on the game image seen through `source` (w x h, drawn as
// `rect`); returns the view the presentation draw samples.
VkImageView RecordFilters(FrameSlot& slot, VkImageView source, u32 w, u32 h, const PresentationRect& rect);
// Drops the slot's scaling images when no scaling pass runs.
void ReleaseScalingChain(FrameSlot& slot);
// Every filter image and buffer of the slot.
void ReleaseFilterResources(FrameSlot& slot);
// Records the first-use move of `target` to GENERAL, binds `pipeline` and pushes the source and
// target descriptors.
void BindFilterPass(VkCommandBuffer cb, VkPipeline pipeline, VkImageView source, FilterImage& target);
// The FSR 1 chain from `from` to `to`; returns the view of the last pass (`source` when none ran).
VkImageView UpscaleFsr1(FrameSlot& slot, VkImageView source, VkExtent2D from, VkExtent2D to);

// Presents one frame (a redraw has enqueueTime 0, present id 0 and no completion). The
// completion runs exactly once on every path, also when Draw throws.
void Draw(s64 enqueueTime, u64 address, bool srgb, u64 presentId, bool paced, Completion completion);

// Starts "ZEPH presentation" (Setup for the window does; the other Setup leaves it to the caller),
// and stops it, completing every queued frame.
void StartPresentationThread();
void StopPresentationThread();
// The exit's first step: nothing more is presented. The presentation thread is asked to stop and
// waited for (not joined) up to `limit` until it presents no more; one still stuck in a present then
// (on a display that went away) is left to the end of the process. On the presentation thread itself
// only the request is made. The display timing thread is asked to stop.
void StopPresentingForExit(std::chrono::milliseconds limit);
// The thread's body.
void PresentationThread(std::stop_token stop);
// One turn's exclusive full-screen step: acquires or releases it as the window's flags ask.
void UpdateExclusiveFullScreen();

// Ends presentation: the queued frames complete (each exactly once), the device idles, every
// object the presenter made is destroyed and the state returns to its defaults.
void TeardownForTest();

} // namespace Zeph::Presenter
