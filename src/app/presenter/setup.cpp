/*
 * Builds the presenter's shared state from the settings, the window and the Vulkan context. Setup
 * fills the pacer first, then picks surface format, present mode and exclusive full screen in
 * turn, and then makes the command, sampler, layout and pipeline objects. The choices are written
 * to the one State that Get returns, and later steps read them from there, so their order matters.
 * The pacer is handed to Start once those objects exist, and the window's own Setup starts the
 * presentation thread after that.
 */
#include <SDL.h>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "app/presenter/display_timing.h"
#include "app/presenter/filters.h"
#include "app/presenter/frame_queue.h"
#include "app/presenter/overlay_renderer.h"
#include "app/presenter/pacer.h"
#include "app/presenter/presentation_hooks.h"
#include "app/presenter/presenter.h"
#include "app/presenter/shaders.h"
#include "app/settings/settings.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"
#include "orbis/common/startup_timeline.h"

#include <imgui.h>

namespace Zeph::Presenter {

namespace {

using Gpu::CheckVk;

// Its context and api are unset until Setup assigns them, so QuerySurfaceFormats, which reads both
// from here, can run only after that.
State g_state;


// Gives null when the device does not offer the function; both callers test for that before using
// the result.
template <typename T>
T Load(VkDevice device, const char* name) {
    return reinterpret_cast<T>(vkGetDeviceProcAddr(device, name));
}

// Halves away from zero, as the platform's display levels are rounded.
f64 RoundNits(f64 value) {
    return std::round(value);
}

// True only for a finite level above 1.0. The default of 1.0 therefore means that the display
// reported nothing useful, and NaN or infinity is treated the same way.
bool Counts(f32 value) {
    return std::isfinite(value) && value > 1.0f;
}

// The latency entry points and semaphore of the device's low-latency extension. Without them
// Reflex never comes on: swapchain creation switches it on only when the semaphore exists.
void SetUpReflex(State& state, Pacer& pacer) {
    // Both locks are needed: ReflexSleep reads the semaphore and vkWaitSemaphores under sleepMutex
    // alone while it waits, and the other entry points under pacingMutex as well.
    std::scoped_lock lock{pacer.sleepMutex, pacer.pacingMutex};
    // The pacer outlives a torn-down presenter; nothing of an earlier device may remain.
    pacer.vkSetLatencySleepModeNV = nullptr;
    pacer.vkLatencySleepNV = nullptr;
    pacer.vkSetLatencyMarkerNV = nullptr;
    pacer.vkWaitSemaphores = nullptr;
    pacer.latencySemaphore = VK_NULL_HANDLE;
    // Restarts together with the semaphore, whose initial value is 0: the first ReflexSleep then
    // asks for 1, and each later one for a higher value, as a timeline semaphore requires.
    pacer.sleepCounter = 0;
    pacer.markerCounter = 0;
    if (!state.reflexRequested || !state.context->lowLatency2) {
        return;
    }
    const PFN_vkWaitSemaphores waitSemaphores = Load<PFN_vkWaitSemaphores>(state.device, "vkWaitSemaphores");
    VkSemaphore semaphore = VK_NULL_HANDLE;
    // All four functions must be there before the semaphore is made. If one is missing the handle
    // stays null, so the single null test below covers both a missing function and a failed
    // creation.
    if (state.api.setLatencySleepMode != nullptr && state.api.latencySleep != nullptr &&
        state.api.setLatencyMarker != nullptr && waitSemaphores != nullptr) {
        VkSemaphoreTypeCreateInfo timeline{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
        timeline.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
        timeline.initialValue = 0;
        VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        info.pNext = &timeline;
        if (vkCreateSemaphore(state.device, &info, nullptr, &semaphore) != VK_SUCCESS) {
            semaphore = VK_NULL_HANDLE;
        }
    }
    if (semaphore == VK_NULL_HANDLE) {
        Common::Log::WriteLine("NVIDIA Reflex: initialization failed; using normal presentation pacing");
        return;
    }
    // Handed to the pacer only once everything has succeeded, so it holds either the full set or,
    // after the clearing above, nothing.
    pacer.vkSetLatencySleepModeNV = state.api.setLatencySleepMode;
    pacer.vkLatencySleepNV = state.api.latencySleep;
    pacer.vkSetLatencyMarkerNV = state.api.setLatencyMarker;
    pacer.vkWaitSemaphores = waitSemaphores;
    pacer.latencySemaphore = semaphore;
}

void ChooseSurfaceFormat(State& state, const Settings& settings) {
    const std::vector<VkSurfaceFormatKHR> formats = QuerySurfaceFormats();
    if (settings.hdr) {
        // With a default DisplayHdr, which the window's own Setup passes, both tests are false and
        // the HDR setting ends in SDR.
        const bool displayHdr = state.display.hdrEnabledForTest || Counts(state.display.sdrWhiteLevel);
        if (!displayHdr) {
            Common::Log::WriteLine("HDR10 unavailable: the window's display has no active HDR output; using SDR");
        } else {
            const VkFormat wanted[] = {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_FORMAT_A2R10G10B10_UNORM_PACK32};
            const VkSurfaceFormatKHR* found = nullptr;
            // The outer loop runs over the wanted formats, so A2B10G10R10 wins even when the
            // surface lists A2R10G10B10 first. Once found is set, later matches are ignored. The
            // colour space must match too: a 10-bit format with an SDR colour space does not
            // qualify.
            for (VkFormat format : wanted) {
                for (const VkSurfaceFormatKHR& f : formats) {
                    if (found == nullptr && f.format == format && f.colorSpace == VK_COLOR_SPACE_HDR10_ST2084_EXT) {
                        found = &f;
                    }
                }
            }
            if (found == nullptr) {
                Common::Log::WriteLine(
                    "HDR10 unavailable: Vulkan exposes no 10-bit Rec.2020 PQ surface format; using SDR");
            } else {
                const HdrLevels levels = ChooseHdrLevels(state.display, settings.hdr_auto, settings.hdr_paper_white,
                                                         settings.hdr_peak);
                Common::Log::WriteLine(fmt::format("HDR10 enabled: paper white {:.0f} nits, peak {:.0f} nits",
                                                   levels.paperWhite, levels.peak));
                state.hdrOutput = {*found, levels.paperWhite, levels.peak};
                state.hdrActive = true;
                state.hdrOutputOn = true;
                state.surfaceFormat = *found;
                return;
            }
        }
    }
    // Reached when HDR is off in the settings, inactive on the display or not offered by the
    // surface. Both flags are cleared explicitly so that nothing remains from an earlier set-up
    // with HDR.
    state.hdrActive = false;
    state.hdrOutputOn = false;
    state.surfaceFormat = ChooseSdrFormat(formats);
}

void ChoosePresentMode(State& state, const Settings& settings) {
    static constexpr VkPresentModeKHR kWanted[] = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR,
                                                   VK_PRESENT_MODE_IMMEDIATE_KHR};
    // FIFO is the fallback, since Vulkan requires every surface that can present to support it. It
    // stays when the setting is outside 0 to 2 or when the wanted mode is not listed. For example,
    // vsync 1 asks for mailbox and gives FIFO on a surface that offers only FIFO and immediate.
    state.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    if (settings.vsync < 0 || settings.vsync > 2) {
        return;
    }
    const VkPresentModeKHR wanted = kWanted[settings.vsync];
    const Gpu::VulkanContext& context = *state.context;
    u32 count = 0;
    CheckVk(state.api.getPresentModes(context.physicalDevice, context.surface, &count, nullptr),
            "Query present modes");
    std::vector<VkPresentModeKHR> modes(count);
    CheckVk(state.api.getPresentModes(context.physicalDevice, context.surface, &count, modes.data()),
            "Query present modes");
    for (u32 i = 0; i < count; ++i) {
        if (modes[i] == wanted) {
            state.presentMode = wanted;
        }
    }
}

// Reads the present mode, so it must run after ChoosePresentMode. Mailbox rules exclusive full
// screen out, and this is logged only when the settings and the device would otherwise have
// allowed it. In the other modes both the acquire and the release function must exist.
void ChooseExclusive(State& state, const Settings& settings) {
    state.exclusiveUsable = false;
    const bool wanted = settings.display_mode != 0 && state.context->fullScreenExclusive;
    if (state.presentMode == VK_PRESENT_MODE_MAILBOX_KHR) {
        if (wanted) {
            Common::Log::WriteLine("Presentation: Mailbox presents composed, without exclusive full screen");
        }
        return;
    }
    state.exclusiveUsable = wanted && state.api.acquireExclusive != nullptr && state.api.releaseExclusive != nullptr;
}

} // namespace

State& Get() {
    return g_state;
}

s64 VblankPeriodNs(s32 fps) {
    // For 60 fps the rate is 59.94 and the period 16683350 ns; for 30 fps the rate halves and the
    // period doubles.
    const f32 rate = (static_cast<f32>(fps) / 60.0f) * 59.94f;
    return std::llround(1e9 / static_cast<f64>(rate));
}

// Without automatic the settings are returned unchanged. With it, a white level of 2.5 and a
// headroom of 4 give 80 * 2.5 = 200 nits paper white and 200 * 4 = 800 nits peak. Whatever the
// display does not report keeps its value from the settings: without a usable headroom the peak is
// left alone, and without either value both are.
HdrLevels ChooseHdrLevels(const DisplayHdr& display, bool automatic, s32 paperWhite, s32 peak) {
    HdrLevels levels{static_cast<f32>(paperWhite), static_cast<f32>(peak)};
    if (!automatic) {
        return levels;
    }
    const f64 w = Counts(display.sdrWhiteLevel) ? 80.0 * display.sdrWhiteLevel : 80.0;
    const f64 h = Counts(display.hdrHeadroom) ? display.hdrHeadroom : 1.0;
    if (w > 80.0 || h > 1.0) {
        // Automatic paper white is held between 80 and 500 nits.
        levels.paperWhite = static_cast<f32>(w > 500.0 ? 500.0 : RoundNits(std::max(80.0, w)));
    }
    if (h > 1.0) {
        // Uses the white level before its cap at 500: a level of 7 and a headroom of 2 give 560 *
        // 2 = 1120 nits, not 1000. The result is held between 400 and 10000, so 80 * 1.5 = 120
        // becomes 400.
        const f64 p = w * h;
        levels.peak = static_cast<f32>(p > 10000.0 ? 10000.0 : RoundNits(std::max(400.0, p)));
    }
    return levels;
}

VkSurfaceFormatKHR ChooseSdrFormat(const std::vector<VkSurfaceFormatKHR>& formats) {
    const auto format = [](const VkSurfaceFormatKHR& f) {
        // An undefined format is how a surface may say that it has no preference, so it counts as
        // B8G8R8A8_UNORM and a real format is returned in its place.
        return f.format == VK_FORMAT_UNDEFINED ? VK_FORMAT_B8G8R8A8_UNORM : f.format;
    };
    // Preference comes before list order: R8G8B8A8_UNORM is taken only when no entry gives
    // B8G8R8A8_UNORM. If neither is there, the loop after this one takes the first entry with the
    // sRGB colour space, whatever its format.
    for (VkFormat wanted : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM}) {
        for (const VkSurfaceFormatKHR& f : formats) {
            if (format(f) == wanted && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
                return {wanted, f.colorSpace};
            }
        }
    }
    for (const VkSurfaceFormatKHR& f : formats) {
        if (f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
            return {format(f), f.colorSpace};
        }
    }
    throw std::runtime_error("The window surface has no SDR format");
}

std::vector<VkSurfaceFormatKHR> QuerySurfaceFormats() {
    const State& state = g_state;
    const Gpu::VulkanContext& context = *state.context;
    std::vector<VkSurfaceFormatKHR> formats;
    VkResult result;
    // The list can grow between the count and the fetch, which then gives VK_INCOMPLETE; the loop
    // counts again instead of returning part of the list. The second resize drops unused entries
    // when the list shrank.
    do {
        u32 count = 0;
        CheckVk(state.api.getSurfaceFormats(context.physicalDevice, context.surface, &count, nullptr),
                "Count surface formats");
        if (count == 0) {
            throw std::runtime_error("The window surface has no formats");
        }
        formats.resize(count);
        result = state.api.getSurfaceFormats(context.physicalDevice, context.surface, &count, formats.data());
        CheckVk(result, "Query surface formats");
        formats.resize(count);
    } while (result == VK_INCOMPLETE);
    return formats;
}

void Setup(SDL_Window* window, const Settings& settings, Gpu::VulkanContext& context) {
    Setup(window, settings, context, nullptr, DisplayHdr{});
    // Comes after the whole set-up, so the thread starts with a finished state.
    StartPresentationThread();
}

void Setup(SDL_Window* window, const Settings& settings, Gpu::VulkanContext& context, const PresentApi* api,
           const DisplayHdr& display) {
    State& state = g_state;
    state.window = window;
    state.context = &context;
    state.api = api != nullptr
                    ? *api
                    : LoadPresentApi(context.instance, context.device, context.presentIdWait, context.lowLatency2);
    state.display = display;
    state.scalingFilter = settings.scaling_filter;
    state.antiAliasing = settings.anti_aliasing;
    state.device = context.device;
    state.queue = context.queue;
    state.reflexRequested = settings.nvidia_reflex;
    if (state.reflexRequested && !context.lowLatency2) {
        Common::Log::WriteLine("NVIDIA Reflex unavailable; using normal presentation pacing");
    }

    // Made once and never freed: the vblank thread and the display timing may hold it until exit.
    static Pacer* pacer = new Pacer;
    pacer->device = context.device;
    pacer->vblankPeriodNs = VblankPeriodNs(settings.fps);
    pacer->nominalPeriodNs = pacer->vblankPeriodNs;
    pacer->pacingIntervalNs = pacer->vblankPeriodNs;
    // No present count equals -1, so the first ReflexSleep is not skipped even when nothing has
    // been presented yet.
    pacer->sleepPresentCount = -1;
    SDL_DisplayMode mode{};
    const int displayIndex = SDL_GetWindowDisplayIndex(window);
    // Stays 0 when SDL cannot name the display, its mode or its rate. A rate of 60 gives 16666666
    // ns, the fraction being cut off.
    pacer->displayRefreshNs = displayIndex >= 0 && SDL_GetCurrentDisplayMode(displayIndex, &mode) == 0 &&
                                      mode.refresh_rate > 0
                                  ? static_cast<s64>(1e9 / mode.refresh_rate)
                                  : 0;
    pacer->vkWaitForPresentKHR = state.api.waitForPresent;
    SetUpReflex(state, *pacer);
    // Started only where the device can wait for presents, and only once: a thread still there
    // from an earlier set-up is kept. The pacer's periods and entry points are filled in above,
    // before the thread can read them.
    if (pacer->vkWaitForPresentKHR != nullptr && !state.timingThread.joinable()) {
        state.timingThread = std::jthread([](std::stop_token stop) { DisplayTimingThread(*pacer, stop); });
    }
    state.pacer = pacer;
    Common::Log::WriteLine(fmt::format("Presentation: {} fps, vblank period {} ns", settings.fps,
                                       pacer->vblankPeriodNs));

    ChooseSurfaceFormat(state, settings);
    ChoosePresentMode(state, settings);
    ChooseExclusive(state, settings);

    const bool fifo = state.presentMode == VK_PRESENT_MODE_FIFO_KHR;
    // Only FIFO needs this fence. Unlike the slots' fences it starts unsignalled.
    if (fifo) {
        VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        CheckVk(vkCreateFence(state.device, &info, nullptr, &state.fifoImageFence), "Create FIFO image fence");
    }
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Lets each slot's command buffer be reset on its own, while the other slot's may still be in
    // use by the GPU.
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = context.queueFamily;
    CheckVk(vkCreateCommandPool(state.device, &poolInfo, nullptr, &state.commandPool), "Create command pool");
    for (FrameSlot& slot : state.slots) {
        VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        allocate.commandPool = state.commandPool;
        allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocate.commandBufferCount = 1;
        CheckVk(vkAllocateCommandBuffers(state.device, &allocate, &slot.commandBuffer), "Allocate command buffer");
        VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        // A wait on a slot that has never been submitted then returns at once instead of blocking
        // forever.
        fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        CheckVk(vkCreateFence(state.device, &fence, nullptr, &slot.fence), "Create fence");
        VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        CheckVk(vkCreateSemaphore(state.device, &semaphore, nullptr, &slot.acquireSemaphore), "Create semaphore");
    }
    // The paper white is known only after ChooseSurfaceFormat has picked HDR10; for SDR output
    // this shader is not built.
    if (state.hdrActive) {
        BuildOverlayHdrShader(state.hdrOutput.paperWhite);
    }

    VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler.magFilter = VK_FILTER_LINEAR;
    sampler.minFilter = VK_FILTER_LINEAR;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // Clamping keeps linear filtering at the picture's border from mixing in texels of the
    // opposite edge.
    sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.maxLod = 0.0f;
    CheckVk(vkCreateSampler(state.device, &sampler, nullptr, &state.presentationSampler),
            "Create presentation sampler");
    VkDescriptorSetLayoutBinding binding{};
    binding.binding = 0;
    binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo setLayout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // Push descriptors are written straight into the command buffer, so no descriptor pool or sets
    // are made here. vkCmdPushDescriptorSetKHR, loaded below, works only with a layout that has
    // this flag, and set-up fails without that function.
    setLayout.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    setLayout.bindingCount = 1;
    setLayout.pBindings = &binding;
    CheckVk(vkCreateDescriptorSetLayout(state.device, &setLayout, nullptr, &state.presentationSetLayout),
            "Create presentation descriptor layout");
    VkPushConstantRange push{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 4};
    VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout.setLayoutCount = 1;
    layout.pSetLayouts = &state.presentationSetLayout;
    layout.pushConstantRangeCount = 1;
    layout.pPushConstantRanges = &push;
    CheckVk(vkCreatePipelineLayout(state.device, &layout, nullptr, &state.presentationPipelineLayout),
            "Create presentation pipeline layout");
    state.pushDescriptorSet = Load<PFN_vkCmdPushDescriptorSetKHR>(state.device, "vkCmdPushDescriptorSetKHR");
    if (state.pushDescriptorSet == nullptr) {
        throw std::runtime_error("vkCmdPushDescriptorSetKHR is missing");
    }
    BuildFilterPipelines(state);
    Common::StartupTimeline::Mark("presentation filters built");
    // With the intro skipped no pool is made and splashQueryPool is left as it was, null on a
    // first set-up.
    if (!settings.skip_intro) {
        VkQueryPoolCreateInfo queries{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        queries.queryType = VK_QUERY_TYPE_OCCLUSION;
        queries.queryCount = 2;
        CheckVk(vkCreateQueryPool(state.device, &queries, nullptr, &state.splashQueryPool),
                "Create splash frame queries");
    }
    BuildPresentationPipelines(state);
    Common::StartupTimeline::Mark("presentation pipelines built");
    // The window code made the UI context; without one (tests of the presenter alone) there is no
    // UI to draw.
    if (ImGui::GetCurrentContext() != nullptr) {
        InitOverlayRenderer(state);
        Common::StartupTimeline::Mark("overlay renderer made");
    }
    Start(pacer, fifo);
}

} // namespace Zeph::Presenter
