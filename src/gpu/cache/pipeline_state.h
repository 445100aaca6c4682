#pragma once
// The plain records a graphics pipeline is described by and built into. The fixed state is
// hashed and written to files byte for byte, so every byte of it, reserved ones included, is
// defined: a fresh state has zeros wherever it sets nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// The Vulkan handles as the Vulkan headers declare them on 64-bit hosts, without including them.
typedef struct VkShaderEXT_T* VkShaderEXT;
typedef struct VkShaderModule_T* VkShaderModule;
typedef struct VkPipeline_T* VkPipeline;

namespace Gpu {

// A compiled stage, owned by the stage table. All zero: the stage is not available; a null
// module: not resolved yet.
struct ShaderRef {
    std::uint64_t key = 0;
    VkShaderEXT shader = nullptr;
    VkShaderModule module = nullptr;
    VkPipeline part = nullptr;
};

// The stage key of the renderer's own clear vertex shader: the bytes of "ZEPHCLR1", most
// significant first.
inline constexpr std::uint64_t kClearShaderKey = 0x5A455048434C5231ull;

struct BlendAttachment {
    std::uint8_t enable = 0;
    std::uint8_t writeMask = 0xF; // R 1, G 2, B 4, A 8
    std::uint8_t srcColor = 0;    // VkBlendFactor
    std::uint8_t dstColor = 0;
    std::uint8_t colorOp = 0; // VkBlendOp
    std::uint8_t srcAlpha = 0;
    std::uint8_t dstAlpha = 0;
    std::uint8_t alphaOp = 0;
};

struct FixedPipelineState {
    enum Flag : std::uint8_t {
        NegativeOneToOne = 1 << 0, // depth clip space -1 to 1
        DepthClamp = 1 << 1,       // near or far clipping disabled
        AlphaToCoverage = 1 << 2,
        HasPixelShader = 1 << 3,
        RectList = 1 << 4, // the rect-list geometry shader is part of the pipeline
        SampleShading = 1 << 5, // the pixel program runs once per sample of a multisampled target
    };
    enum TopologyClass : std::uint8_t { Points = 0, Lines = 1, Triangles = 2 };
    // The depth formats a state holds (VkFormat values).
    static constexpr std::uint32_t kD16Unorm = 124;
    static constexpr std::uint32_t kD32Sfloat = 126;
    static constexpr std::uint32_t kD32SfloatS8Uint = 130;
    static constexpr std::size_t kMaxColorTargets = 8;

    std::uint32_t colorFormats[kMaxColorTargets] = {}; // VkFormat, 0 when unused
    std::uint32_t depthFormat = 0;
    std::uint32_t stencilFormat = 0; // the depth format when the target has stencil, else 0
    std::uint8_t colorCount = 0;     // index of the last attachment used, plus 1
    std::uint8_t samples = 1;        // 0 only inside a pipeline recipe
    std::uint8_t topologyClass = Triangles;
    std::uint8_t flags = 0;
    std::uint8_t squareColorMask = 0; // bit i: the squaring variant squares attachment i's colour
    std::uint8_t squareAlphaMask = 0; // bit i: ... and its alpha
    std::uint8_t reserved[2] = {};
    BlendAttachment blend[kMaxColorTargets] = {};

    bool Has(Flag f) const { return (flags & f) != 0; }
    // The 112 bytes as they are hashed and stored.
    std::array<std::uint8_t, 112> Bytes() const;
    static FixedPipelineState FromBytes(const std::array<std::uint8_t, 112>& bytes);
};

static_assert(sizeof(BlendAttachment) == 8);
static_assert(sizeof(FixedPipelineState) == 112);
static_assert(std::has_unique_object_representations_v<FixedPipelineState>);
static_assert(offsetof(FixedPipelineState, depthFormat) == 32);
static_assert(offsetof(FixedPipelineState, colorCount) == 40);
static_assert(offsetof(FixedPipelineState, squareAlphaMask) == 45);
static_assert(offsetof(FixedPipelineState, blend) == 48);

// What a build yields; both null when it failed or a stage was missing.
struct CompiledPipeline {
    VkPipeline pipeline = nullptr;
    VkPipeline variant = nullptr; // the squaring variant, null when not needed
};

// The pipeline key of three stage keys and a fixed state (restricted to the device by the caller):
// XXH3-64 of the state's bytes, seeded with XXH3-64 of {vertex, pixel, rect-list key}. The
// rect-list key counts only when the state has RectList.
std::uint64_t PipelineKey(std::uint64_t vertex_key, std::uint64_t pixel_key, std::uint64_t rect_list_key,
                          const FixedPipelineState& state);

} // namespace Gpu
