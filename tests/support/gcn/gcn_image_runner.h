#pragma once
// Runs one GCN program with images and samplers bound the way the renderer's bindless set 0
// lays them out (sampled images at binding 3 * kind + class, samplers at 18, storage images at
// 19 + 3 * kind + class, every binding a partially bound array), as a compute dispatch or as a
// vertex-only draw with rasterisation discarded (optionally with its fetch shader, and with its
// exported positions and parameters captured), or as a pixel program drawing into a render
// target that is read back. The slot specifications and the uniform block's slot indices are
// filled from the analysis's records by matching each record's descriptor (in a user register,
// or in the table a user-register pair points to) with the images and samplers given here; the
// program's own slot list follows them (one entry per typed buffer).
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "support/gcn/gcn_runner.h"

namespace TestSupport {

struct GcnImage {
    u32 sgpr = 0;            // first user register of its T#, or of the table pointer
    std::optional<u32> tableOffset; // set: the T# is at this byte offset of the table s[sgpr:sgpr+1] points to
    Gcn::SlotSpec spec;      // the slot's entry; `dim` also picks the view type
    VkFormat format = VK_FORMAT_R32G32B32A32_SFLOAT;
    u32 width = 1, height = 1;
    u32 layers = 1;          // 6 for a cube
    u32 levels = 1;
    u32 arrayIndex = 0;      // the slot's index in its bindless array (0-3)
    bool storage = false;    // bound as a storage image (level 0)
    std::vector<u8> texels;  // level by level, each level all layers, tightly packed
};

struct GcnSampler {
    u32 sgpr = 0;            // first user register of its S#, or of the table pointer
    std::optional<u32> tableOffset; // as for images
    Gcn::SlotSpec spec;
    VkFilter filter = VK_FILTER_NEAREST;
    VkSamplerMipmapMode mipmap = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    u32 arrayIndex = 0;
};

// The render target of a pixel program: RGBA32 of target 0's class (float, uint or sint), cleared
// to 0xDEADBEEF in every component. One triangle covers it, with its corners at the target's
// top-left corner and at twice its width and height, so every subgroup inside the target is
// complete. The rasteriser hands the program location 0 = (u, v, 0.25, 1.0), u and v the target
// coordinates in [0, 1], and locations k = 1 to 7 = (vertex index + 1, 10, 20, 30) + 100 (k - 1),
// whose first vertex is the provoking one.
struct GcnPixelTarget {
    u32 width = 4, height = 4;
};

struct GcnImageProgram {
    // Code, registers, threads, guest buffers; `uniform` = the leading dwords, or empty to have
    // the constant windows copied from the guest buffers as the draw path does.
    GcnProgram program;
    Gcn::Stage stage = Gcn::Stage::Compute;
    u32 vertices = 1;        // vertex stage: the draw's vertex count
    std::vector<u32> fetch;  // vertex stage: the fetch shader its s_swappc_b64 calls
    // Vertex stage: every vertex's exported position and parameters are kept (a geometry stage
    // after it writes them out; rasterisation stays discarded).
    bool captureExports = false;
    std::vector<GcnImage> images;
    std::vector<GcnSampler> samplers;
    // Guest address of the draw's capture record: its device address goes into the two uniform
    // dwords after the slot indices. Vertex stage only; `probe`, `probePc` and `boomCheck` set
    // the instruments.
    std::optional<u64> captureRecord;
    bool probe = false;
    u32 probePc = 0xFFFFFFFF;
    bool boomCheck = false;
    // Pixel stage: SPI_PS_INPUT_ENA, SPI_PS_INPUT_ADDR, SPI_PS_INPUT_CNTL_0..31,
    // SPI_SHADER_COL_FORMAT and each colour target's class (0 float, 1 uint, 2 sint). Without a
    // target a pixel program is translated and validated only.
    u32 psInputEna = 0;
    u32 psInputAddr = 0;
    std::array<u32, 32> psInputCntl = {};
    u32 colFormat = 0;
    std::array<u8, 8> targetClass = {};
    std::optional<GcnPixelTarget> target;
};

// What a vertex program exported, per vertex in order: its position and each exported parameter.
struct GcnVertexExports {
    std::vector<u32> locations; // the parameters exported, in increasing order
    struct Vertex {
        std::array<u32, 4> position{};
        std::vector<std::array<u32, 4>> params; // one per location
    };
    std::vector<Vertex> vertices;
};

struct GcnImageRun {
    GcnRun run;
    std::vector<std::vector<u8>> images; // each image's level 0, all layers, after the run
    std::vector<u8> target;              // pixel stage: the target's texels row by row, 16 bytes each
    GcnVertexExports exports;            // vertex stage with captureExports
};

// The target's format for the class of colour target 0.
VkFormat PixelTargetFormat(u8 targetClass);

GcnImageRun RunGcnImageProgram(const GcnImageProgram& program);

// Bytes per texel of the formats the runner accepts.
u32 TexelBytes(VkFormat format);

} // namespace TestSupport
