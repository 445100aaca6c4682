#include "app/presenter/overlay_renderer.h"

#include <imgui.h>
#include <backends/imgui_impl_vulkan.h>
#include <mutex>
#include <stdexcept>

#include "app/presenter/presenter.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"
#include "orbis/common/log.h"
#include "ui/overlay.h"
#include "ui/texture.h"

namespace Zeph::Presenter {

namespace {

using Gpu::CheckVk;

constexpr u32 kSlotCount = 2;
constexpr u32 kPoolImages = 512;
// A texture id no atlas is given by the UI; it marks an atlas this renderer uploaded.
constexpr std::uintptr_t kNoFont = 0;

struct Renderer {
    bool ready = false;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    // The shared queue mutex; taken before the UI draw mutex, as the frame drawing does.
    std::mutex* queueMutex = nullptr;
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkRenderPass renderPass = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    // One framebuffer per frame slot, destroyed when the slot records again (its fence passed).
    VkFramebuffer framebuffers[kSlotCount] = {};
    // The font atlas' texture id as uploaded; the UI clears the id when it rebuilds the atlas.
    std::uintptr_t uploadedFont = kNoFont;
    // The slot whose frame carries the font upload; its staging goes once that slot records again.
    s32 uploadSlot = -1;
    ImGui_ImplVulkan_InitInfo info{};
};

Renderer g_renderer;

// The images the layers hand over are not drawn: this backend binds its font texture for every
// command. Their records still follow their life so that the UI frees them, and with no handle
// the layers leave them out instead of drawing the font atlas in their place.
class NoImages final : public Overlay::TextureBackend {
public:
    void Create(Overlay::TextureData& data) override { data.backend_id = 0; }
    void Destroy(Overlay::TextureData&) override {}
};

VkRenderPass MakeRenderPass(VkDevice device, VkFormat format) {
    VkAttachmentDescription colour{};
    colour.format = format;
    colour.samples = VK_SAMPLE_COUNT_1_BIT;
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    colour.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    colour.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &reference;
    // The presenter's draw wrote the image just before; the UI blends over it.
    VkSubpassDependency before{};
    before.srcSubpass = VK_SUBPASS_EXTERNAL;
    before.dstSubpass = 0;
    before.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    before.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    before.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    before.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    VkRenderPassCreateInfo create{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    create.attachmentCount = 1;
    create.pAttachments = &colour;
    create.subpassCount = 1;
    create.pSubpasses = &subpass;
    create.dependencyCount = 1;
    create.pDependencies = &before;
    VkRenderPass pass = VK_NULL_HANDLE;
    CheckVk(vkCreateRenderPass(device, &create, nullptr, &pass), "Create overlay render pass");
    return pass;
}

void DestroyFramebuffers(Renderer& r) {
    for (VkFramebuffer& fb : r.framebuffers) {
        vkDestroyFramebuffer(r.device, fb, nullptr);
        fb = VK_NULL_HANDLE;
    }
}

// The backend for the current render pass; its font texture is uploaded with the next frame.
void StartBackend(Renderer& r) {
    if (!ImGui_ImplVulkan_Init(&r.info, r.renderPass)) {
        throw std::runtime_error("The overlay renderer could not be initialised");
    }
    r.uploadedFont = kNoFont;
    r.uploadSlot = -1;
}

// Drops the backend and everything made with the old render pass; the queue is idle afterwards.
// The caller holds the queue mutex and the UI draw mutex.
void StopBackend(Renderer& r) {
    CheckVk(vkQueueWaitIdle(r.queue), "Wait for the overlay's frames");
    if (r.uploadSlot >= 0) {
        ImGui_ImplVulkan_DestroyFontUploadObjects();
        r.uploadSlot = -1;
    }
    ImGui_ImplVulkan_Shutdown();
    DestroyFramebuffers(r);
    // The backend never frees its font set; the pool starts empty for the next one.
    vkResetDescriptorPool(r.device, r.pool, 0);
}

void UploadFontIfChanged(Renderer& r, VkCommandBuffer cb, u32 slot) {
    ImGuiIO& io = ImGui::GetIO();
    const auto current = reinterpret_cast<std::uintptr_t>(io.Fonts->TexID);
    if (r.uploadSlot >= 0 && static_cast<u32>(r.uploadSlot) == slot) {
        ImGui_ImplVulkan_DestroyFontUploadObjects();
        r.uploadSlot = -1;
    }
    if (current != kNoFont && current == r.uploadedFont) {
        return;
    }
    if (r.uploadedFont != kNoFont) {
        // A rebuilt atlas: the backend makes one font image per start, so it starts again.
        StopBackend(r);
        StartBackend(r);
    }
    if (!ImGui_ImplVulkan_CreateFontsTexture(cb)) {
        throw std::runtime_error("The overlay font texture could not be made");
    }
    r.uploadedFont = reinterpret_cast<std::uintptr_t>(io.Fonts->TexID);
    r.uploadSlot = static_cast<s32>(slot);
}

VkFramebuffer FramebufferFor(Renderer& r, const OverlayTarget& target) {
    VkFramebuffer& fb = r.framebuffers[target.slot % kSlotCount];
    vkDestroyFramebuffer(r.device, fb, nullptr);
    fb = VK_NULL_HANDLE;
    VkFramebufferCreateInfo create{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    create.renderPass = r.renderPass;
    create.attachmentCount = 1;
    create.pAttachments = &target.view;
    create.width = target.extent.width;
    create.height = target.extent.height;
    create.layers = 1;
    CheckVk(vkCreateFramebuffer(r.device, &create, nullptr, &fb), "Create overlay framebuffer");
    return fb;
}

} // namespace

bool OverlayRendererReady() {
    return g_renderer.ready;
}

void InitOverlayRenderer(State& state) {
    Renderer& r = g_renderer;
    if (r.ready) {
        ShutdownOverlayRenderer();
    }
    const Gpu::VulkanContext& context = *state.context;
    r.device = state.device;
    r.queue = state.queue;
    r.queueMutex = &state.context->queueMutex;
    r.format = state.surfaceFormat.format;
    if (state.hdrActive) {
        Common::Log::WriteLine("Overlay: drawn without the HDR10 conversion");
    }
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kPoolImages};
    VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pool.maxSets = kPoolImages;
    pool.poolSizeCount = 1;
    pool.pPoolSizes = &size;
    CheckVk(vkCreateDescriptorPool(r.device, &pool, nullptr, &r.pool), "Create overlay descriptor pool");
    r.renderPass = MakeRenderPass(r.device, r.format);
    r.info = {};
    r.info.Instance = context.instance;
    r.info.PhysicalDevice = context.physicalDevice;
    r.info.Device = context.device;
    r.info.QueueFamily = context.queueFamily;
    r.info.Queue = context.queue;
    r.info.DescriptorPool = r.pool;
    r.info.MinImageCount = 2;
    r.info.ImageCount = 3;
    r.info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
    r.info.CheckVkResultFn = &CheckUiVulkanResult;
    std::scoped_lock ui{Overlay::UiDrawMutex};
    StartBackend(r);
    r.ready = true;
    Hooks().recordOverlay = &RecordOverlay;
}

void RecordOverlay(VkCommandBuffer cb, const OverlayTarget& target) {
    Renderer& r = g_renderer;
    if (!r.ready || ImGui::GetCurrentContext() == nullptr) {
        return;
    }
    NoImages images;
    Overlay::UpdateTextures(images);
    ImDrawData* data = ImGui::GetDrawData();
    if (data == nullptr || !data->Valid || data->CmdListsCount == 0 || target.view == VK_NULL_HANDLE ||
        target.extent.width == 0 || target.extent.height == 0 || data->DisplaySize.x <= 0 ||
        data->DisplaySize.y <= 0) {
        return;
    }
    // The UI lays out in window units; the image drawn into is the swapchain's, whose size is the
    // window's in pixels (SDL's scale for a window without GL is not to be trusted).
    data->FramebufferScale = ImVec2(static_cast<float>(target.extent.width) / data->DisplaySize.x,
                                    static_cast<float>(target.extent.height) / data->DisplaySize.y);
    UploadFontIfChanged(r, cb, target.slot);
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = r.renderPass;
    begin.framebuffer = FramebufferFor(r, target);
    begin.renderArea = {{0, 0}, target.extent};
    vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    ImGui_ImplVulkan_RenderDrawData(data, cb);
    vkCmdEndRenderPass(cb);
}

void ShutdownOverlayRenderer() {
    Renderer& r = g_renderer;
    if (!r.ready) {
        return;
    }
    {
        std::scoped_lock locks{*r.queueMutex, Overlay::UiDrawMutex};
        if (ImGui::GetCurrentContext() != nullptr) {
            StopBackend(r);
        } else {
            vkQueueWaitIdle(r.queue);
            DestroyFramebuffers(r);
        }
    }
    vkDestroyRenderPass(r.device, r.renderPass, nullptr);
    vkDestroyDescriptorPool(r.device, r.pool, nullptr);
    Hooks().recordOverlay = nullptr;
    r = Renderer{};
}

} // namespace Zeph::Presenter

namespace Zeph::Overlay {

void OnSwapchainRecreated(VkFormat format) {
    Presenter::Renderer& r = Presenter::g_renderer;
    if (!r.ready || format == r.format) {
        return;
    }
    std::scoped_lock locks{*r.queueMutex, UiDrawMutex};
    Presenter::StopBackend(r);
    vkDestroyRenderPass(r.device, r.renderPass, nullptr);
    r.format = format;
    r.renderPass = Presenter::MakeRenderPass(r.device, format);
    Presenter::StartBackend(r);
}

} // namespace Zeph::Overlay
