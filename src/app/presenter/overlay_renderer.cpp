/*
 * Draws the UI library's output over the finished frame with one Vulkan pipeline.
 * InitOverlayRenderer builds the lasting objects and installs RecordOverlay as a hook; each call
 * of that hook uploads new images and the font atlas, copies the geometry and records the draws
 * into the caller's command buffer. The state lives in one global Renderer, whose ready flag gates
 * the entry points. Per-frame buffers are kept by slot, so a slot may be recorded again only after
 * its previous frame has finished. Recording takes no lock itself, while shutdown and a pipeline
 * rebuild take the queue and UI mutexes and idle the queue first.
 */
#include "app/presenter/overlay_renderer.h"

#include <imgui.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "app/presenter/presenter.h"
#include "app/presenter/shaders.h"
#include "gpu/glsl_compiler/glsl_compiler.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"
#include "orbis/common/startup_timeline.h"
#include "ui/overlay.h"
#include "ui/texture.h"

namespace Zeph::Presenter {

namespace {

using Gpu::CheckVk;

// RecordOverlay reduces the caller's slot modulo this count, so slot 3 uses the buffers of slot 1.
constexpr u32 kSlotCount = 2;

// The push constant block is two vec2, the 16 bytes that SetUpDrawing pushes. The output block
// must match the input block of the fragment shader in use, SDR or HDR.
constexpr const char* kVertexText = R"(#version 450
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 colour;
layout(push_constant) uniform Transform { vec2 scale; vec2 translate; };
layout(location = 0) out struct { vec4 Color; vec2 UV; } ui;
void main() {
    ui.Color = colour;
    ui.UV = uv;
    gl_Position = vec4(position * scale + translate, 0.0, 1.0);
}
)";

// The SDR twin of the HDR10 overlay shader: the same bindings and inputs, the colour as it is.
constexpr const char* kSdrFragmentText = R"(#version 450
layout(location = 0) out vec4 color;
layout(set = 0, binding = 0) uniform texture2D ui_texture;
layout(set = 1, binding = 0) uniform sampler ui_sampler;
layout(location = 0) in struct { vec4 Color; vec2 UV; } ui;
void main() {
    color = ui.Color * texture(sampler2D(ui_texture, ui_sampler), ui.UV);
}
)";

// One slot's vertex and index buffers, kept mapped between frames and replaced when a frame needs
// more room than they have.
struct Geometry {
    MappedBuffer vertices;
    MappedBuffer indices;
};

// All of the renderer's state. Shutdown assigns a fresh value to it, so a new member needs a
// default that means "not made".
struct Renderer {
    bool ready = false;
    State* state = nullptr;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    // The shared queue mutex; taken before the UI draw mutex, as the frame drawing does.
    std::mutex* queueMutex = nullptr;
    // The format and HDR state the pipeline was built for; OnSwapchainRecreated compares them to
    // decide on a rebuild.
    VkFormat format = VK_FORMAT_UNDEFINED;
    bool hdr = false;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout imageLayout = VK_NULL_HANDLE;   // set 0, pushed per command
    VkDescriptorSetLayout samplerLayout = VK_NULL_HANDLE; // set 1, the one sampler
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet samplerSet = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // The font atlas keeps one record, so that the atlas' texture id stays valid while it is
    // rebuilt; its image is replaced.
    FilterImage font;
    // The atlas' size as uploaded; 0 until the first upload.
    int fontWidth = 0;
    int fontHeight = 0;
    // The UI images, by the id the layers hand to the UI library.
    std::map<u64, std::unique_ptr<FilterImage>> images;
    // Uploads recorded in each slot's frame, released when that slot records again (its fence
    // has passed by then).
    std::vector<MappedBuffer> staging[kSlotCount];
    Geometry geometry[kSlotCount];
};

Renderer g_renderer;

// The pipeline's fragment stage: the HDR10 one converts to PQ at the paper-white level.
std::vector<u32> FragmentWords(const Renderer& r) {
    if (r.hdr) {
        // The paper-white level is passed in when the shader is built, so a change to it takes
        // effect with the next BuildPipeline.
        return BuildOverlayHdrShader(r.state->hdrOutput.paperWhite);
    }
    const Gpu::GlslCompiler compiler;
    std::string error;
    std::vector<u32> words = compiler.Compile(kSdrFragmentText, Gpu::GlslCompiler::Fragment, error);
    if (words.empty()) {
        throw std::runtime_error("Overlay shader: " + error);
    }
    return words;
}

VkShaderModule MakeModule(VkDevice device, const std::vector<u32>& words) {
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan wants the code size in bytes, not words. The caller owns the returned module.
    info.codeSize = words.size() * sizeof(u32);
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    CheckVk(vkCreateShaderModule(device, &info, nullptr, &module), "Create overlay shader");
    return module;
}

// Replaces the pipeline with one for r.format and r.hdr. The old one is destroyed first, so no
// submitted frame may still use it; on the first build the handle is null and the destroy does
// nothing.
void BuildPipeline(Renderer& r) {
    vkDestroyPipeline(r.device, r.pipeline, nullptr);
    // Cleared at once because the steps below can throw, and a stale handle would be destroyed a
    // second time at shutdown.
    r.pipeline = VK_NULL_HANDLE;
    const Gpu::GlslCompiler compiler;
    std::string error;
    const std::vector<u32> vertexWords = compiler.Compile(kVertexText, Gpu::GlslCompiler::Vertex, error);
    if (vertexWords.empty()) {
        throw std::runtime_error("Overlay shader: " + error);
    }
    const std::vector<u32> fragmentWords = FragmentWords(r);
    const VkShaderModule vertex = MakeModule(r.device, vertexWords);
    VkShaderModule fragment = VK_NULL_HANDLE;
    // The vertex module exists already and has no owner that frees it, so a failure here must
    // destroy it before passing the exception on.
    try {
        fragment = MakeModule(r.device, fragmentWords);
    } catch (...) {
        vkDestroyShaderModule(r.device, vertex, nullptr);
        throw;
    }
    const VkVertexInputBindingDescription binding{0, sizeof(ImDrawVert), VK_VERTEX_INPUT_RATE_VERTEX};
    // The locations match the vertex shader's inputs. The packed colour is read as UNORM, so its
    // bytes arrive as values from 0 to 1.
    const VkVertexInputAttributeDescription attributes[3] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(ImDrawVert, pos)},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(ImDrawVert, uv)},
        {2, 0, VK_FORMAT_R8G8B8A8_UNORM, offsetof(ImDrawVert, col)},
    };
    VkPipelineVertexInputStateCreateInfo input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    input.vertexBindingDescriptionCount = 1;
    input.pVertexBindingDescriptions = &binding;
    input.vertexAttributeDescriptionCount = 3;
    input.pVertexAttributeDescriptions = attributes;
    GraphicsPipelineDesc desc;
    desc.vertex = vertex;
    desc.fragment = fragment;
    desc.layout = r.layout;
    desc.format = r.format;
    desc.vertexInput = &input;
    // Ordinary blending for colours not premultiplied by alpha: at alpha 0.25 the result is 0.25
    // of the UI plus 0.75 of the frame. The alpha channel uses factor ONE, so over an opaque frame
    // it stays 0.25 + 0.75 = 1.
    desc.blend.blendEnable = VK_TRUE;
    desc.blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    desc.blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    desc.blend.colorBlendOp = VK_BLEND_OP_ADD;
    desc.blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    desc.blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    desc.blend.alphaBlendOp = VK_BLEND_OP_ADD;
    try {
        r.pipeline = MakeGraphicsPipeline(r.device, desc, "Create overlay pipeline");
    } catch (...) {
        vkDestroyShaderModule(r.device, vertex, nullptr);
        vkDestroyShaderModule(r.device, fragment, nullptr);
        throw;
    }
    // A pipeline does not need its shader modules once it has been created.
    vkDestroyShaderModule(r.device, vertex, nullptr);
    vkDestroyShaderModule(r.device, fragment, nullptr);
}

// Makes `image` w x h RGBA and records the copy of `pixels` into it, leaving it ready to sample.
void Upload(Renderer& r, VkCommandBuffer cb, u32 slot, FilterImage& image, u32 w, u32 h, const void* pixels) {
    EnsureFilterImage(image, w, h, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    // Four bytes a pixel, so 256 x 128 takes 131,072 bytes. Widening w first makes the whole
    // product 64-bit. The caller's pixels must hold that many bytes.
    const VkDeviceSize size = VkDeviceSize{w} * h * 4;
    MappedBuffer staging;
    if (!MakeMappedBuffer(*r.state, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, staging)) {
        throw std::runtime_error("Create overlay upload buffer failed");
    }
    std::memcpy(staging.mapped, pixels, size);
    // The copy runs when the command buffer executes, long after this function returns, so the
    // slot keeps the buffer until ReleaseStaging.
    r.staging[slot].push_back(staging);
    // Starting from UNDEFINED lets the old contents go, which is fine because the copy overwrites
    // the whole image.
    ImageBarrier(cb, image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    VkBufferImageCopy copy{};
    // Row length and image height stay 0 in the zeroed struct, which tells Vulkan that the rows
    // are tightly packed.
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {w, h, 1};
    vkCmdCopyBufferToImage(cb, staging.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    ImageBarrier(cb, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                 VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

// The UI images' life as the texture pass hands it over: made and uploaded with this frame, or
// destroyed once the queue no longer uses them.
class Images final : public Overlay::TextureBackend {
public:
    Images(Renderer& r, VkCommandBuffer cb, u32 slot) : r_(r), cb_(cb), slot_(slot) {}
    void Create(Overlay::TextureData& data) override {
        // Set first, so that the early return leaves the texture without an image.
        data.backend_id = 0;
        // Negative sizes become 0 and end in the return below. The size check keeps Upload from
        // reading past the pixels: 100 x 50 needs exactly 20,000 bytes.
        const std::size_t bytes = static_cast<std::size_t>(std::max(data.width, 0)) * std::max(data.height, 0) * 4;
        if (bytes == 0 || data.pixels.size() != bytes) {
            return; // nothing to show; the layers leave it out
        }
        auto image = std::make_unique<FilterImage>();
        Upload(r_, cb_, slot_, *image, static_cast<u32>(data.width), static_cast<u32>(data.height), data.pixels.data());
        // The record's address serves as the id. The record is held by unique_ptr, so its address
        // stays the same however the map changes.
        const u64 id = reinterpret_cast<u64>(image.get());
        r_.images.emplace(id, std::move(image));
        data.backend_id = id;
    }
    void Destroy(Overlay::TextureData& data) override {
        const auto it = r_.images.find(data.backend_id);
        if (it == r_.images.end()) {
            return;
        }
        // Frames submitted earlier may still sample the image. Vulkan requires access to a queue
        // to be synchronised, so the caller of the recording must already hold the queue mutex.
        CheckVk(vkQueueWaitIdle(r_.queue), "Wait for the overlay's frames");
        DestroyFilterImage(*it->second);
        r_.images.erase(it);
    }

private:
    Renderer& r_;
    VkCommandBuffer cb_;
    u32 slot_;
};

// The atlas again when the UI built another one (fonts added) or none was uploaded yet.
void UploadFontIfChanged(Renderer& r, VkCommandBuffer cb, u32 slot) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    // The size is compared too, because InitOverlayRenderer sets the texture id before anything is
    // uploaded; fontWidth is still 0 then, so the first frame gets its upload.
    const bool current = atlas.IsBuilt() && atlas.TexID == static_cast<ImTextureID>(&r.font) &&
                         atlas.TexWidth == r.fontWidth && atlas.TexHeight == r.fontHeight;
    if (current) {
        return;
    }
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    // The UI library builds the atlas here if that has not happened yet, and it keeps ownership of
    // the pixels.
    atlas.GetTexDataAsRGBA32(&pixels, &w, &h);
    if (pixels == nullptr || w <= 0 || h <= 0) {
        return;
    }
    if (r.font.image != VK_NULL_HANDLE) {
        CheckVk(vkQueueWaitIdle(r.queue), "Wait for the overlay's frames");
        DestroyFilterImage(r.font);
    }
    Upload(r, cb, slot, r.font, static_cast<u32>(w), static_cast<u32>(h), pixels);
    r.fontWidth = w;
    r.fontHeight = h;
    atlas.SetTexID(static_cast<ImTextureID>(&r.font));
}

// The sampled image of a command's texture id, or null for one this renderer does not hold. The
// UI clears the atlas' id when fonts are added, so a frame laid out before the new atlas was
// uploaded names none: that is the atlas too.
VkImageView ViewOf(Renderer& r, ImTextureID id) {
    if (id == nullptr || id == static_cast<ImTextureID>(&r.font)) {
        return r.font.view;
    }
    // The id is looked up as a number and not dereferenced, so one whose image has been destroyed
    // gives null instead of a dead pointer.
    const auto it = r.images.find(reinterpret_cast<u64>(id));
    return it != r.images.end() ? it->second->view : VK_NULL_HANDLE;
}

// Grows the slot's vertex and index buffers to the draw data and copies it in.
void FillGeometry(Renderer& r, Geometry& g, const ImDrawData& data) {
    const VkDeviceSize vertexBytes = static_cast<VkDeviceSize>(data.TotalVtxCount) * sizeof(ImDrawVert);
    const VkDeviceSize indexBytes = static_cast<VkDeviceSize>(data.TotalIdxCount) * sizeof(ImDrawIdx);
    const auto grow = [&](MappedBuffer& b, VkDeviceSize bytes, VkBufferUsageFlags usage) {
        if (b.mapped != nullptr && b.capacity >= bytes) {
            return;
        }
        // Doubling from 64 KiB leaves headroom, so small growth does not mean a new buffer each
        // frame: 150,000 bytes goes 65,536, 131,072, 262,144.
        VkDeviceSize size = 64 * 1024;
        while (size < bytes) {
            size *= 2;
        }
        if (!MakeMappedBuffer(*r.state, size, usage, b)) {
            throw std::runtime_error("Create overlay geometry buffer failed");
        }
    };
    grow(g.vertices, vertexBytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    grow(g.indices, indexBytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
    auto* vertices = static_cast<ImDrawVert*>(g.vertices.mapped);
    auto* indices = static_cast<ImDrawIdx*>(g.indices.mapped);
    // The lists are packed back to back in order. DrawCommands finds them again by adding up the
    // same sizes, so the two loops must stay in step.
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList* list = data.CmdLists[n];
        std::memcpy(vertices, list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
        std::memcpy(indices, list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
        vertices += list->VtxBuffer.Size;
        indices += list->IdxBuffer.Size;
    }
}

// Sets the state that the draws share. It is separate because a draw list can ask for it again in
// mid-frame; the scissor and the image in set 0 are left to each command.
void SetUpDrawing(Renderer& r, VkCommandBuffer cb, const Geometry& g, const ImDrawData& data, VkExtent2D extent) {
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, r.pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, r.layout, 1, 1, &r.samplerSet, 0, nullptr);
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cb, 0, 1, &g.vertices.buffer, &offset);
    // The UI library can be configured for 16 or 32-bit indices, so the type follows the size of
    // ImDrawIdx.
    vkCmdBindIndexBuffer(cb, g.indices.buffer, 0, sizeof(ImDrawIdx) == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
    const VkViewport viewport{0.0f, 0.0f, static_cast<f32>(extent.width), static_cast<f32>(extent.height), 0.0f, 1.0f};
    vkCmdSetViewport(cb, 0, 1, &viewport);
    // UI units to clip space: the display rectangle covers the target.
    const f32 transform[4] = {2.0f / data.DisplaySize.x, 2.0f / data.DisplaySize.y,
                              -1.0f - data.DisplayPos.x * (2.0f / data.DisplaySize.x),
                              -1.0f - data.DisplayPos.y * (2.0f / data.DisplaySize.y)};
    vkCmdPushConstants(cb, r.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(transform), transform);
}

void DrawCommands(Renderer& r, VkCommandBuffer cb, const Geometry& g, const ImDrawData& data, VkExtent2D extent) {
    SetUpDrawing(r, cb, g, data, extent);
    const ImVec2 scale = data.FramebufferScale;
    // The view last pushed to set 0, kept so that runs of commands with the same image push it
    // once.
    VkImageView bound = VK_NULL_HANDLE;
    u32 vertexBase = 0;
    u32 indexBase = 0;
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList* list = data.CmdLists[n];
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            // A command with a callback draws nothing itself. The reset marker is a special value,
            // not a real function, so it must be recognised and not called.
            if (cmd.UserCallback != nullptr) {
                if (cmd.UserCallback == ImDrawCallback_ResetRenderState) {
                    SetUpDrawing(r, cb, g, data, extent);
                    // Forgetting the view makes the next command push its image again after the
                    // reset.
                    bound = VK_NULL_HANDLE;
                } else {
                    cmd.UserCallback(list, &cmd);
                }
                continue;
            }
            // The clip rectangle comes in UI units and is turned into target pixels: at scale 1.5
            // and display position 0, x from 10 to 110 becomes 15 to 165. Clamping keeps it inside
            // the target, and Vulkan forbids negative scissor offsets.
            const f32 x0 = std::max((cmd.ClipRect.x - data.DisplayPos.x) * scale.x, 0.0f);
            const f32 y0 = std::max((cmd.ClipRect.y - data.DisplayPos.y) * scale.y, 0.0f);
            const f32 x1 = std::min((cmd.ClipRect.z - data.DisplayPos.x) * scale.x, static_cast<f32>(extent.width));
            const f32 y1 = std::min((cmd.ClipRect.w - data.DisplayPos.y) * scale.y, static_cast<f32>(extent.height));
            const VkImageView view = ViewOf(r, cmd.TextureId);
            if (x1 <= x0 || y1 <= y0 || view == VK_NULL_HANDLE || cmd.ElemCount == 0) {
                continue; // clipped away, or an image that is not (or no longer) there
            }
            if (view != bound) {
                const VkDescriptorImageInfo image{VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
                VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
                write.dstBinding = 0;
                write.descriptorCount = 1;
                write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
                write.pImageInfo = &image;
                r.state->pushDescriptorSet(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, r.layout, 0, 1, &write);
                bound = view;
            }
            // The size is measured from the truncated offset, not from x0, so the right edge does
            // not drift. With x0 = 10.6 and x1 = 20.2 the offset is 10 and the width 10, ending at
            // pixel 20.
            const VkRect2D clip{{static_cast<s32>(x0), static_cast<s32>(y0)},
                                {static_cast<u32>(x1 - static_cast<f32>(static_cast<s32>(x0))),
                                 static_cast<u32>(y1 - static_cast<f32>(static_cast<s32>(y0)))}};
            vkCmdSetScissor(cb, 0, 1, &clip);
            // Offsets in a command count from its own list. If the first list has 400 vertices and
            // 600 indices, a command of the second with IdxOffset 30 and VtxOffset 0 starts at
            // index 630 and adds 400 to each index.
            vkCmdDrawIndexed(cb, cmd.ElemCount, 1, indexBase + cmd.IdxOffset,
                             static_cast<s32>(vertexBase + cmd.VtxOffset), 0);
        }
        // Advanced after the whole list, since its commands all share the same base.
        vertexBase += static_cast<u32>(list->VtxBuffer.Size);
        indexBase += static_cast<u32>(list->IdxBuffer.Size);
    }
}

// Frees the slot's upload buffers. The copies recorded from them must have finished on the GPU.
void ReleaseStaging(Renderer& r, u32 slot) {
    for (MappedBuffer& b : r.staging[slot]) {
        DestroyMappedBuffer(r.device, b);
    }
    r.staging[slot].clear();
}

// Everything made for images and frames; the caller has idled the queue.
void ReleaseImagesAndFrames(Renderer& r) {
    for (u32 slot = 0; slot < kSlotCount; ++slot) {
        ReleaseStaging(r, slot);
        DestroyMappedBuffer(r.device, r.geometry[slot].vertices);
        DestroyMappedBuffer(r.device, r.geometry[slot].indices);
    }
    for (auto& [id, image] : r.images) {
        DestroyFilterImage(*image);
    }
    r.images.clear();
    DestroyFilterImage(r.font);
    // Back to 0, so the font counts as not uploaded.
    r.fontWidth = 0;
    r.fontHeight = 0;
    // The ids handed out by Images::Create name records that have just been destroyed, so the UI
    // side is told to drop them too.
    Overlay::ForgetTextureImages();
}

} // namespace

bool OverlayRendererReadyForTest() {
    return g_renderer.ready;
}

void InitOverlayRenderer(State& state) {
    Renderer& r = g_renderer;
    // A second call starts over, as overwriting the handles below would leak the old objects.
    if (r.ready) {
        ShutdownOverlayRenderer();
    }
    r.state = &state;
    r.device = state.device;
    r.queue = state.queue;
    r.queueMutex = &state.context->queueMutex;
    r.format = state.surfaceFormat.format;
    r.hdr = state.hdrActive;

    VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler.magFilter = VK_FILTER_LINEAR;
    sampler.minFilter = VK_FILTER_LINEAR;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // Sampling stays at the base level; Upload fills no other.
    sampler.maxLod = 0.0f;
    CheckVk(vkCreateSampler(r.device, &sampler, nullptr, &r.sampler), "Create overlay sampler");
    VkDescriptorSetLayoutBinding image{0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo imageLayout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // With push descriptors the image is written straight into the command buffer, so no set has
    // to be allocated per image or kept alive per frame.
    imageLayout.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    imageLayout.bindingCount = 1;
    imageLayout.pBindings = &image;
    CheckVk(vkCreateDescriptorSetLayout(r.device, &imageLayout, nullptr, &r.imageLayout),
            "Create overlay descriptor layout");
    // The sampler is immutable, a part of the layout itself. The set therefore needs no update
    // after allocation, and the sampler has to outlive the layout.
    VkDescriptorSetLayoutBinding samplerBinding{0, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                                                &r.sampler};
    VkDescriptorSetLayoutCreateInfo samplerLayout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    samplerLayout.bindingCount = 1;
    samplerLayout.pBindings = &samplerBinding;
    CheckVk(vkCreateDescriptorSetLayout(r.device, &samplerLayout, nullptr, &r.samplerLayout),
            "Create overlay descriptor layout");
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_SAMPLER, 1};
    VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // One set is enough: the sampler's is the only one allocated, since images are pushed.
    pool.maxSets = 1;
    pool.poolSizeCount = 1;
    pool.pPoolSizes = &size;
    CheckVk(vkCreateDescriptorPool(r.device, &pool, nullptr, &r.pool), "Create overlay descriptor pool");
    VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = r.pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &r.samplerLayout;
    CheckVk(vkAllocateDescriptorSets(r.device, &allocate, &r.samplerSet), "Allocate overlay descriptor set");
    // The position in this array is the set number: images in set 0, the sampler in set 1, as the
    // shaders declare.
    const VkDescriptorSetLayout sets[2] = {r.imageLayout, r.samplerLayout};
    const VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 16};
    VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout.setLayoutCount = 2;
    layout.pSetLayouts = sets;
    layout.pushConstantRangeCount = 1;
    layout.pPushConstantRanges = &push;
    CheckVk(vkCreatePipelineLayout(r.device, &layout, nullptr, &r.layout), "Create overlay pipeline layout");
    // Needs the format, the HDR state and the pipeline layout, all set above.
    BuildPipeline(r);
    Common::StartupTimeline::Mark("overlay pipeline built");

    std::scoped_lock ui{Overlay::UiDrawMutex};
    ImGuiIO& io = ImGui::GetIO();
    io.BackendRendererName = "zeph_overlay";
    // Tells the UI library that VtxOffset is honoured, which DrawCommands does, so with 16-bit
    // indices a list may hold more than 65,536 vertices.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    // The atlas is built now and named by its record, so that the first UI frame lays out text
    // with it; its image follows with the first frame drawn.
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(static_cast<ImTextureID>(&r.font));
    Common::StartupTimeline::Mark("UI font atlas built");
    // Set after everything that can throw, so a set-up that fails part way is not taken for a
    // usable renderer.
    r.ready = true;
    Hooks().recordOverlay = &RecordOverlay;
}

// Records one frame's overlay into cb. It must be called outside a rendering pass, because it
// records copies and barriers before beginning its own.
void RecordOverlay(VkCommandBuffer cb, const OverlayTarget& target) {
    Renderer& r = g_renderer;
    if (!r.ready || ImGui::GetCurrentContext() == nullptr) {
        return;
    }
    const u32 slot = target.slot % kSlotCount;
    ReleaseStaging(r, slot);
    Images images(r, cb, slot);
    // Done before the checks below, so images are made and destroyed even in a frame with nothing
    // to draw, and before the draws, so that their ids can be found.
    Overlay::UpdateTextures(images);
    ImDrawData* data = ImGui::GetDrawData();
    if (data == nullptr || !data->Valid || data->CmdListsCount == 0 || data->TotalIdxCount == 0 ||
        target.view == VK_NULL_HANDLE || target.extent.width == 0 || target.extent.height == 0 ||
        data->DisplaySize.x <= 0 || data->DisplaySize.y <= 0) {
        return;
    }
    // The UI lays out in window units; the image drawn into is the swapchain's, whose size is the
    // window's in pixels (SDL's scale for a window without GL is not to be trusted).
    data->FramebufferScale = ImVec2(static_cast<float>(target.extent.width) / data->DisplaySize.x,
                                    static_cast<float>(target.extent.height) / data->DisplaySize.y);
    // The upload records a copy, which Vulkan does not allow between vkCmdBeginRendering and
    // vkCmdEndRendering.
    UploadFontIfChanged(r, cb, slot);
    Geometry& geometry = r.geometry[slot];
    FillGeometry(r, geometry, *data);

    // The frame's rendering wrote the image just before; the UI blends over it.
    VkMemoryBarrier2 before{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    before.srcStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    before.srcAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
    before.dstStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    before.dstAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
    // No image is named and no layout changes: the target is expected to be in
    // COLOR_ATTACHMENT_OPTIMAL already, as the attachment below states.
    ImageBarrier(cb, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_UNDEFINED, 0, 0, 0, 0, &before);
    VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    attachment.imageView = target.view;
    attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // LOAD keeps the picture drawn before; clearing would leave the UI on an empty image.
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = {{0, 0}, target.extent};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &attachment;
    vkCmdBeginRendering(cb, &rendering);
    DrawCommands(r, cb, geometry, *data, target.extent);
    vkCmdEndRendering(cb);
}

// Undoes InitOverlayRenderer. It takes the queue and UI mutexes itself, so the caller must hold
// neither.
void ShutdownOverlayRenderer() {
    Renderer& r = g_renderer;
    if (!r.ready) {
        return;
    }
    {
        std::scoped_lock locks{*r.queueMutex, Overlay::UiDrawMutex};
        // Everything released below may still be in use by submitted frames until the queue is
        // idle.
        vkQueueWaitIdle(r.queue);
        ReleaseImagesAndFrames(r);
        if (ImGui::GetCurrentContext() != nullptr) {
            ImGuiIO& io = ImGui::GetIO();
            // The atlas id points at r.font, whose image is now gone.
            io.Fonts->SetTexID(nullptr);
            io.BackendRendererName = nullptr;
            io.BackendFlags &= ~ImGuiBackendFlags_RendererHasVtxOffset;
        }
    }
    vkDestroyPipeline(r.device, r.pipeline, nullptr);
    vkDestroyPipelineLayout(r.device, r.layout, nullptr);
    // Destroying the pool also frees samplerSet, so that has no call of its own.
    vkDestroyDescriptorPool(r.device, r.pool, nullptr);
    vkDestroyDescriptorSetLayout(r.device, r.imageLayout, nullptr);
    vkDestroyDescriptorSetLayout(r.device, r.samplerLayout, nullptr);
    vkDestroySampler(r.device, r.sampler, nullptr);
    Hooks().recordOverlay = nullptr;
    // Also clears ready, which turns a second shutdown into a no-op.
    r = Renderer{};
}

} // namespace Zeph::Presenter

namespace Zeph::Overlay {

void OnSwapchainRecreated(VkFormat format) {
    Presenter::Renderer& r = Presenter::g_renderer;
    if (!r.ready) {
        return;
    }
    const bool hdr = r.state->hdrActive;
    // A change of size alone needs no new pipeline, since viewport and scissor are set while
    // recording.
    if (format == r.format && hdr == r.hdr) {
        return;
    }
    std::scoped_lock locks{*r.queueMutex, UiDrawMutex};
    // BuildPipeline destroys the old pipeline, which submitted frames may still be using.
    Gpu::CheckVk(vkQueueWaitIdle(r.queue), "Wait for the overlay's frames");
    r.format = format;
    r.hdr = hdr;
    Presenter::BuildPipeline(r);
}

} // namespace Zeph::Overlay
