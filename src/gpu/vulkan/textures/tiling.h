#pragma once
// The tiling shader's pipelines: one compute pipeline per (tile index, bits per element,
// direction), built from one GLSL source specialised by macros, and the per-level unsigned
// integer views the shader reads or writes images through. Tiled bytes are the guest's GCN
// layout in the mirror; the other side is linear (a buffer or an image).
#include <array>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <vulkan/vulkan_core.h>

#include "gpu/glsl_compiler/glsl_compiler.h"
#include "gpu/vulkan/textures/texture_layout.h"

namespace Gpu {

struct Reports;
struct GuestTex;
class TextureImages;

enum class TilingDirection : u32 {
    DetileToBuffer = 0, // tiled bytes (binding 0) to a linear buffer (binding 1)
    TileFromBuffer = 1, // linear buffer (binding 1) to tiled bytes (binding 0)
    DetileToImage = 2,  // tiled bytes to a storage image (binding 4)
    TileFromImage = 3,  // sampled image (binding 3) to tiled bytes
};

// What a GCN tile index means for addressing.
struct TileMode {
    u32 arrayMode;
    u32 microMode; // 0 display, 1 thin, 2 depth, 4 thick
    u32 thickness;
    u32 depthSplit;  // bytes, for the depth tiles that split by size
    u32 sampleSplit; // 0 when the tile has no split
    u32 pipeConfig;  // 0 P2, 10 P8_32x32_8x16, 12 P8_32x32_16x16
};
// Nothing for the reserved indices and those above 31.
std::optional<TileMode> TileModeOf(u32 tileIndex);

struct MacroTileMode {
    u32 banks;
    u32 bankHeight;
    u32 aspect;
};
inline constexpr u32 kMacroModes = 13;
MacroTileMode MacroTileModeOf(u32 index);

// The shader's macros for one pipeline; false when the combination has no pipeline. The macro
// mode index is given out for macro-tiled modes.
bool TilingMacros(u32 tileIndex, u32 bitsPerElement, TilingDirection direction, GlslCompiler::Macros& out,
                  u32* macroIndex = nullptr);

// The shader's uniform block, scalar layout.
struct TilingInfo {
    u32 bankSwizzle = 0;
    u32 numSlices = 1;
    u32 numMips = 1;
    std::array<MipInfo, kMaxGuestMips> mips{};
    u32 imageWidth = 1;
    u32 imageHeight = 1;
    u32 rangeBegin = 0;
    u32 rangeEnd = 0xFFFFFFFF;
    u32 blockScale = 1;
    u32 isVolume = 0;
};
static_assert(sizeof(TilingInfo) == 292);

// The push constants: the level and a run of 64-texel groups.
struct TilingRegion {
    u32 mip;
    u32 firstTile;
    u32 numTiles;
    u32 tileWidth;
    u32 tileHeight;
};
static_assert(sizeof(TilingRegion) == 20);

inline constexpr u32 kTilingGroupTexels = 64;
inline constexpr u32 kMaxTilingGroups = 65535;

extern const char* const kTilingShaderSource;

// The push-descriptor set layout (bindings 0..4) and the pipeline layout with the push constants.
bool CreateTilingLayoutForTest(VkDevice device, VkDescriptorSetLayout& setLayout, VkPipelineLayout& pipelineLayout);

// The pipeline cache. Recording threads fill it, so it has its own lock; a failed build is kept
// as null and never retried.
class TilingPipelines {
public:
    TilingPipelines(VkDevice device, const GlslCompiler& compiler, VkPipelineLayout layout, Reports& reports)
        : device_(device), compiler_(compiler), layout_(layout), reports_(reports) {}
    ~TilingPipelines() { Destroy(); }
    TilingPipelines(const TilingPipelines&) = delete;
    TilingPipelines& operator=(const TilingPipelines&) = delete;

    VkPipeline Get(u32 tileIndex, u32 bitsPerElement, TilingDirection direction);
    // Stores a pipeline, or null to mark the combination as failed.
    void Put(u32 tileIndex, u32 bitsPerElement, TilingDirection direction, VkPipeline pipeline);
    void Destroy();
    VkPipelineLayout Layout() const { return layout_; }

    static u32 Key(u32 tileIndex, u32 bits, TilingDirection d) {
        return bits | tileIndex << 8 | static_cast<u32>(d) << 16;
    }

private:
    VkPipeline Build(u32 tileIndex, u32 bits, TilingDirection direction);

    VkDevice device_;
    const GlslCompiler& compiler_;
    VkPipelineLayout layout_;
    Reports& reports_;
    std::mutex mutex_; // guards pipelines_
    std::unordered_map<u32, VkPipeline> pipelines_;
};

// The level's unsigned-integer view, made once and kept with the texture; null when the texture
// cannot be read or written that way.
VkImageView TilingView(TextureImages& images, VkPhysicalDevice physical, GuestTex& t, u32 level, bool storage);

} // namespace Gpu
