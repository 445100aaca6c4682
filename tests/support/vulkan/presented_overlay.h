#pragma once
// The presenter and its overlay renderer in a real SDL window (lavapipe under Xvfb) over one
// flipped frame of a single colour, each presented image read back through the screen capture.
// Header only: its users link the presenter, SDL and Vulkan themselves. The debug level must be
// above 0 before the first use (swapchain images are captured only then).
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <SDL.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include "app/presenter/overlay_renderer.h"
#include "app/presenter/presentation_hooks.h"
#include "app/presenter/presenter.h"
#include "app/settings/settings.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"
#include "host/clock.h"
#include "orbis/common/types.h"
#include "support/overlay_frames.h"
#include "support/vulkan/context_image.h"
#include "ui/overlay.h"

namespace TestSupport {

struct Shot {
    u32 width = 0;
    u32 height = 0;
    std::vector<u8> rgb;
    const u8* At(u32 x, u32 y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

// Pixels whose channels differ from the stored PNG's by more than 24 in any of the three; the
// stored image is written first when ZEPH_REMAKE_SCREENSHOTS is set. -1 without a stored image of
// the shot's size.
inline long DifferingFromStored(const Shot& shot, const std::string& stored_path) {
    if (std::getenv("ZEPH_REMAKE_SCREENSHOTS")) {
        stbi_write_png(stored_path.c_str(), static_cast<int>(shot.width), static_cast<int>(shot.height), 3,
                       shot.rgb.data(), static_cast<int>(shot.width) * 3);
    }
    int w = 0;
    int h = 0;
    int n = 0;
    stbi_uc* stored = stbi_load(stored_path.c_str(), &w, &h, &n, 3);
    if (stored == nullptr || static_cast<u32>(w) != shot.width || static_cast<u32>(h) != shot.height) {
        stbi_image_free(stored);
        return -1;
    }
    long differing = 0;
    for (std::size_t i = 0; i < shot.rgb.size(); i += 3) {
        for (int c = 0; c < 3; ++c) {
            if (std::abs(int(shot.rgb[i + c]) - int(stored[i + c])) > 24) {
                ++differing;
                break;
            }
        }
    }
    stbi_image_free(stored);
    return differing;
}

class PresentedOverlay {
public:
    static constexpr u64 kFlipAddress = 0x2'0010'0000;

    // False with the reason when there is no display or no device.
    bool Open(int width, int height, const u8 (&frame)[3], void (*begin_frame)(), std::string* why) {
        width_ = width;
        height_ = height;
        if (std::getenv("DISPLAY") == nullptr) {
            *why = "no X display (the suite runs under Xvfb)";
            return false;
        }
        if (SDL_VideoInit("x11") != 0) {
            *why = SDL_GetError();
            return false;
        }
        window_ = SDL_CreateWindow("zeph overlay test", 0, 0, width, height, SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN);
        if (window_ == nullptr) {
            *why = SDL_GetError();
            return false;
        }
        Gpu::InitVulkan(context_, window_, false, false, 1);
        if (context_.device == VK_NULL_HANDLE) {
            *why = "no Vulkan device";
            return false;
        }
        api_ = Zeph::Presenter::LoadPresentApi(context_.instance, context_.device, false);
        StartOverlayFrames(begin_frame, false);
        auto& hooks = Zeph::Presenter::Hooks();
        hooks = Zeph::Presenter::PresentationHooks{};
        hooks.targets = &targets_;
        hooks.capturePending = [this] { return capture_pending_; };
        hooks.captureScreen = [this](u32 w, u32 h, VkFormat, u32 bpp, const void* data,
                                     const Zeph::Presenter::HdrOutput*) {
            capture_pending_ = false;
            shot = {w, h, {}};
            const auto* bytes = static_cast<const u8*>(data);
            for (std::size_t i = 0; data != nullptr && i < static_cast<std::size_t>(w) * h; ++i) {
                // B8G8R8A8 swapchain pixels.
                shot.rgb.insert(shot.rgb.end(), {bytes[i * bpp + 2], bytes[i * bpp + 1], bytes[i * bpp]});
            }
        };
        Zeph::Settings settings;
        settings.skip_intro = true;
        Zeph::Presenter::Setup(window_, settings, context_, &api_, Zeph::Presenter::DisplayHdr{});
        set_up_ = true;
        if (!Zeph::Presenter::OverlayRendererReadyForTest()) {
            *why = "no overlay renderer";
            return false;
        }
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {static_cast<u32>(width), static_cast<u32>(height), 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        const VkClearColorValue value{{frame[0] / 255.0f, frame[1] / 255.0f, frame[2] / 255.0f, 1.0f}};
        VkImage image = VK_NULL_HANDLE;
        if (!MakeClearedImage(context_, info, value, &image, &memory_)) {
            *why = "no frame image";
            return false;
        }
        targets_.target = {image, VK_NULL_HANDLE, static_cast<u32>(width), static_cast<u32>(height),
                           VK_FORMAT_R8G8B8A8_UNORM, 1, false};
        return true;
    }

    ~PresentedOverlay() {
        if (set_up_) {
            Zeph::Presenter::TeardownForTest();
        }
        Zeph::Presenter::Hooks() = Zeph::Presenter::PresentationHooks{};
        Zeph::Overlay::ResetForTest();
        if (ImGui::GetCurrentContext() != nullptr) {
            ImGui::DestroyContext();
        }
        if (context_.device != VK_NULL_HANDLE) {
            vkDestroyImage(context_.device, targets_.target.image, nullptr);
            vkFreeMemory(context_.device, memory_, nullptr);
        }
        CloseWindowContext(context_, window_);
    }

    // One UI frame (the main loop's part) and the flipped frame drawn and captured; false when the
    // capture was not answered at the window's size.
    bool FrameAndCapture() {
        Zeph::Overlay::DrawFrame();
        capture_pending_ = true;
        Zeph::Presenter::Draw(Host::SteadyNanos(), kFlipAddress, false, 0, false, {});
        return !capture_pending_ && shot.width == static_cast<u32>(width_) && shot.height == static_cast<u32>(height_);
    }

    Shot shot;

private:
    // The one target at the flipped address: the frame as the renderer would hold it.
    class FrameTarget : public Zeph::Presenter::RenderTargetLookup {
    public:
        std::unique_lock<std::mutex> Lock() override { return std::unique_lock{mutex}; }
        void TargetsAt(u64 address, std::vector<Zeph::Presenter::PresentableTarget>& out) override {
            if (address == kFlipAddress && target.image != VK_NULL_HANDLE) {
                out.push_back(target);
            }
        }
        void MarkPresented(u64, std::size_t) override {}
        std::mutex mutex;
        Zeph::Presenter::PresentableTarget target{};
    };

    int width_ = 0;
    int height_ = 0;
    SDL_Window* window_ = nullptr;
    Gpu::VulkanContext context_{};
    Zeph::Presenter::PresentApi api_;
    FrameTarget targets_;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    bool capture_pending_ = false;
    bool set_up_ = false;
};

} // namespace TestSupport
