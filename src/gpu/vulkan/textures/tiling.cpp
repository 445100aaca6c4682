/*
 * Turns a guest tile index and element size into the macros of the tiling shader, and builds and
 * caches the compute pipelines made from them. Get looks a pipeline up by tile index, bits and
 * direction; on a miss Build asks TilingMacros for the macros, compiles the shader and creates the
 * pipeline. TilingView supplies the integer image views for the directions that access the image
 * directly. The pipeline map is guarded by its mutex, the views kept in a texture are not.
 */
#include "gpu/vulkan/textures/tiling.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/textures/guest_texture.h"
#include "gpu/vulkan/textures/image_calls.h"

namespace Gpu {
namespace {

// Stands in the array mode of tile indexes 27 to 30, which have no tile mode.
constexpr u32 kNone = 0xFF;

// By tile index: array mode, micro mode, thickness, depth split, sample split, pipe config.
constexpr TileMode kTileModes[32] = {
    {4, 2, 1, 64, 0, 12},   {4, 2, 1, 128, 0, 12}, {4, 2, 1, 256, 0, 12}, {4, 2, 1, 512, 0, 12},
    {4, 2, 1, 1024, 0, 12}, {2, 2, 1, 0, 0, 0},    {6, 2, 1, 256, 0, 12}, {6, 2, 1, 1024, 0, 12},
    {1, 0, 1, 0, 0, 0},     {2, 0, 1, 0, 0, 0},    {4, 0, 1, 0, 2, 12},   {5, 0, 1, 0, 2, 10},
    {6, 0, 1, 0, 2, 12},    {2, 1, 1, 0, 0, 0},    {4, 1, 1, 0, 2, 12},   {12, 1, 1, 0, 2, 10},
    {5, 1, 1, 0, 2, 10},    {6, 1, 1, 0, 2, 12},   {12, 1, 1, 0, 2, 12},  {3, 4, 4, 0, 0, 0},
    {7, 4, 4, 0, 1, 12},    {13, 4, 4, 0, 1, 10},  {9, 4, 4, 0, 1, 10},   {10, 4, 4, 0, 1, 12},
    {15, 4, 4, 0, 1, 10},   {8, 4, 8, 0, 1, 12},   {14, 4, 8, 0, 1, 10},  {kNone, 0, 0, 0, 0, 0},
    {kNone, 0, 0, 0, 0, 0}, {kNone, 0, 0, 0, 0, 0}, {kNone, 0, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0},
};

// Indexed by the log2 of the tile size in 64-byte units; the array modes accepted by PrtArrayMode
// use the entries from 8 on.
constexpr MacroTileMode kMacroTileModes[kMacroModes] = {
    {16, 4, 4}, {16, 2, 2}, {16, 1, 2}, {16, 1, 2}, {8, 1, 1}, {4, 1, 1}, {2, 1, 1},
    {2, 1, 1},  {16, 8, 4}, {16, 4, 4}, {16, 2, 2}, {16, 1, 2}, {8, 1, 1},
};

bool PrtArrayMode(u32 mode) { return mode == 5 || mode == 6 || mode == 9 || mode == 10 || mode == 11 || mode == 15; }

} // namespace

// Gives nothing for an index past the table or an entry without a mode, so callers must test the
// result.
std::optional<TileMode> TileModeOf(u32 tileIndex) {
    if (tileIndex >= 32 || kTileModes[tileIndex].arrayMode == kNone) {
        return std::nullopt;
    }
    return kTileModes[tileIndex];
}

// An index past the end gives the last entry.
MacroTileMode MacroTileModeOf(u32 index) { return kMacroTileModes[std::min(index, kMacroModes - 1)]; }

// Fills out with the macros for one pipeline; they are complete only when true is returned.
// macroIndex may be null, and is left untouched for array modes below 4, which use no macro tiles.
bool TilingMacros(u32 tileIndex, u32 bits, TilingDirection direction, GlslCompiler::Macros& out, u32* macroIndex) {
    out.clear();
    const std::optional<TileMode> mode = TileModeOf(tileIndex);
    // The shader moves whole elements of these sizes only.
    const bool element = bits == 8 || bits == 16 || bits == 32 || bits == 64 || bits == 96 || bits == 128;
    if (!mode || !element) {
        return false;
    }
    out.emplace_back("BITS_PER_PIXEL", std::to_string(bits));
    out.emplace_back("NUM_SAMPLES", "1");
    out.emplace_back("ARRAY_MODE", std::to_string(mode->arrayMode));
    out.emplace_back("MICRO_TILE_MODE", std::to_string(mode->microMode));
    out.emplace_back("MICRO_TILE_THICKNESS", std::to_string(mode->thickness));
    switch (direction) {
    case TilingDirection::DetileToBuffer:
        break;
    case TilingDirection::TileFromBuffer:
        out.emplace_back("IS_TILER", "1");
        break;
    case TilingDirection::DetileToImage:
        out.emplace_back("DETILE_TO_IMAGE", "1");
        break;
    case TilingDirection::TileFromImage:
        out.emplace_back("IS_TILER", "1");
        out.emplace_back("TILE_FROM_IMAGE", "1");
        break;
    }
    // Array modes below 4 need none of the bank, pipe and split macros.
    if (mode->arrayMode < 4) {
        return true;
    }
    if (bits < 1 || bits > 128) {
        return false;
    }
    // Thin tiles of micro mode 2 take their split from the table. Others scale the tile's bytes by
    // the sample split and keep the result within 256 to 1024: tile index 14 at 32 bits gives 1 *
    // 32 * 8 * 2 = 512.
    const u32 splitBytes = mode->microMode == 2 && mode->thickness == 1
                               ? mode->depthSplit
                               : std::min<u32>(std::max<u32>(mode->thickness * bits * 8 * mode->sampleSplit, 256), 1024);
    // An 8 x 8 micro tile takes thickness * bits * 8 bytes, cut at the split: 256 for tile index
    // 14 at 32 bits, but 64 for tile index 0, whose split is 64.
    const u32 tileBytes = std::min<u32>(mode->thickness * bits * 8, splitBytes);
    if (tileBytes < 64) {
        return false;
    }
    // The log2 is rounded down: 256 bytes are 4 units and give 2; 768 bytes, from 96-bit elements,
    // are 12 units and give 3.
    u32 index = static_cast<u32>(std::bit_width(tileBytes / 64) - 1);
    // Tile index 17 at 32 bits also starts from 2, but its array mode 6 moves it to entry 10.
    if (PrtArrayMode(mode->arrayMode)) {
        index += 8;
    }
    if (index >= kMacroModes) {
        return false;
    }
    const MacroTileMode m = kMacroTileModes[index];
    out.emplace_back("PIPE_CONFIG", std::to_string(mode->pipeConfig));
    out.emplace_back("BANK_WIDTH", "1");
    out.emplace_back("BANK_HEIGHT", std::to_string(m.bankHeight));
    out.emplace_back("NUM_BANKS", std::to_string(m.banks));
    out.emplace_back("NUM_BANK_BITS", std::to_string(std::bit_width(m.banks) - 1));
    out.emplace_back("TILE_SPLIT_BYTES", std::to_string(splitBytes));
    out.emplace_back("MACRO_TILE_ASPECT", std::to_string(m.aspect));
    if (macroIndex != nullptr) {
        *macroIndex = index;
    }
    return true;
}

// One layout serves all four directions, so every pipeline can share it although a store binds
// only three of the five. If the second creation fails, setLayout is still valid and remains the
// caller's to destroy.
bool CreateTilingLayoutForTest(VkDevice device, VkDescriptorSetLayout& setLayout, VkPipelineLayout& pipelineLayout) {
    const VkDescriptorSetLayoutBinding bindings[5] = {
        {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {3, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {4, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
    };
    VkDescriptorSetLayoutCreateInfo layout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // Descriptors are pushed into the command buffer, so no descriptor pool or set is needed.
    layout.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    layout.bindingCount = 5;
    layout.pBindings = bindings;
    if (vkCreateDescriptorSetLayout(device, &layout, nullptr, &setLayout) != VK_SUCCESS) {
        setLayout = VK_NULL_HANDLE;
        return false;
    }
    const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(TilingRegion)};
    VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pl.setLayoutCount = 1;
    pl.pSetLayouts = &setLayout;
    pl.pushConstantRangeCount = 1;
    pl.pPushConstantRanges = &push;
    if (vkCreatePipelineLayout(device, &pl, nullptr, &pipelineLayout) != VK_SUCCESS) {
        pipelineLayout = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

// A failed build is cached as a null handle too, so later calls return null at once instead of
// compiling again.
VkPipeline TilingPipelines::Get(u32 tileIndex, u32 bits, TilingDirection direction) {
    const u32 key = Key(tileIndex, bits, direction);
    {
        std::lock_guard lock(mutex_);
        if (auto it = pipelines_.find(key); it != pipelines_.end()) {
            return it->second;
        }
    }
    // Built outside the lock, so that lookups of other keys do not wait for the compiler.
    VkPipeline built = Build(tileIndex, bits, direction);
    std::lock_guard lock(mutex_);
    // Another thread may have built the same key in the meantime. The first one in stays, because
    // its handle may already be in use, and the duplicate is destroyed.
    auto [it, added] = pipelines_.try_emplace(key, built);
    if (!added) {
        vkDestroyPipeline(device_, built, nullptr);
    }
    return it->second;
}

// Takes ownership of the pipeline and destroys the one it replaces, which must no longer be in use
// by the GPU. Putting the same handle again changes nothing.
void TilingPipelines::Put(u32 tileIndex, u32 bits, TilingDirection direction, VkPipeline pipeline) {
    std::lock_guard lock(mutex_);
    VkPipeline& slot = pipelines_[Key(tileIndex, bits, direction)];
    if (slot != VK_NULL_HANDLE && slot != pipeline) {
        vkDestroyPipeline(device_, slot, nullptr);
    }
    slot = pipeline;
}

// The GPU must be done with all the pipelines. Null handles of failed builds are ignored by
// vkDestroyPipeline.
void TilingPipelines::Destroy() {
    std::lock_guard lock(mutex_);
    for (auto& [key, pipeline] : pipelines_) {
        vkDestroyPipeline(device_, pipeline, nullptr);
    }
    pipelines_.clear();
}

VkPipeline TilingPipelines::Build(u32 tileIndex, u32 bits, TilingDirection direction) {
    GlslCompiler::Macros macros;
    if (!TilingMacros(tileIndex, bits, direction, macros)) {
        return VK_NULL_HANDLE;
    }
    // The code relies on the directions that tile having odd enum values.
    const char* kind = (static_cast<u32>(direction) & 1) != 0 ? "tiler" : "detiler";
    std::string error;
    const std::vector<u32> words = compiler_.Compile(kTilingShaderSource, GlslCompiler::Compute, error, macros);
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (!words.empty()) {
        VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        moduleInfo.codeSize = words.size() * sizeof(u32);
        moduleInfo.pCode = words.data();
        VkShaderModule module = VK_NULL_HANDLE;
        VkResult r = vkCreateShaderModule(device_, &moduleInfo, nullptr, &module);
        if (r == VK_SUCCESS) {
            VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
            info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
            info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
            info.stage.module = module;
            info.stage.pName = "main";
            info.layout = layout_;
            r = vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
            // A pipeline does not need its shader module once it has been created.
            vkDestroyShaderModule(device_, module, nullptr);
        }
        if (r != VK_SUCCESS) {
            pipeline = VK_NULL_HANDLE;
            error = fmt::format("pipeline creation failed ({})", static_cast<s32>(r));
        }
    }
    // The text is the compiler's error when it gave no words, otherwise the Vulkan result.
    if (pipeline == VK_NULL_HANDLE) {
        reports_.NoteIssue(fmt::format("{} tile {} bits {}: {}", kind, tileIndex, bits, error.substr(0, 300)));
    }
    return pipeline;
}

// Returns a view of one level over all layers, or null when the texture or its format does not
// allow it. The unsigned integer format of the element's size lets the shader move the bits
// without conversion.
VkImageView TilingView(TextureImages& images, VkPhysicalDevice physical, GuestTex& t, u32 level, bool storage) {
    if (level >= t.levelCount || level >= kMaxGuestMips || t.blockCompressed || t.volume ||
        t.tex.image == VK_NULL_HANDLE) {
        return VK_NULL_HANDLE;
    }
    const VkImageUsageFlags need = storage ? VK_IMAGE_USAGE_STORAGE_BIT : VK_IMAGE_USAGE_SAMPLED_BIT;
    const VkFormat format = UintFormat(t.bitsPerElement);
    if ((t.tex.usage & need) == 0 || format == VK_FORMAT_UNDEFINED) {
        return VK_NULL_HANDLE;
    }
    if (t.tilingViews[level] != VK_NULL_HANDLE) {
        return t.tilingViews[level];
    }
    // A view takes on the image's usage unless told otherwise, and each usage must be supported by
    // the view's own format. Where the integer format cannot be a storage image, a sampled view is
    // still possible once that bit is dropped.
    VkImageUsageFlags usage = t.tex.usage;
    if ((usage & VK_IMAGE_USAGE_STORAGE_BIT) != 0 && physical != VK_NULL_HANDLE) {
        VkFormatProperties p{};
        vkGetPhysicalDeviceFormatProperties(physical, format, &p);
        if ((p.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) == 0) {
            if (storage) {
                return VK_NULL_HANDLE;
            }
            usage &= ~VK_IMAGE_USAGE_STORAGE_BIT;
        }
    }
    const VkImageView view = images.CreateView(t.tex.image, VK_IMAGE_VIEW_TYPE_2D_ARRAY, format,
                                               {VK_IMAGE_ASPECT_COLOR_BIT, level, 1, 0, t.layers}, usage);
    // A failure is not remembered, so the next call tries again.
    if (view != VK_NULL_HANDLE) {
        t.tilingViews[level] = view;
        t.views.push_back(view);
    }
    return view;
}

} // namespace Gpu
