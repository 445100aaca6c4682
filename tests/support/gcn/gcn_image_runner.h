#pragma once
// Runs one GCN program with images and samplers bound the way the renderer's bindless set 0
// lays them out (sampled images at binding 3 * kind + class, samplers at 18, storage images at
// 19 + 3 * kind + class, every binding a partially bound array), as a compute dispatch or as a
// vertex-only draw with rasterisation discarded. The slot specifications and the uniform block's
// slot indices are filled from the analysis's records by matching each record's user register
// with the images and samplers given here. Pixel programs are translated and validated only.
#include <optional>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "support/gcn/gcn_runner.h"

namespace TestSupport {

struct GcnImage {
    u32 sgpr = 0;            // first user register of its T#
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
    u32 sgpr = 0;            // first user register of its S#
    Gcn::SlotSpec spec;
    VkFilter filter = VK_FILTER_NEAREST;
    VkSamplerMipmapMode mipmap = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    u32 arrayIndex = 0;
};

struct GcnImageProgram {
    GcnProgram program;      // code, registers, threads, guest buffers; `uniform` = leading dwords
    Gcn::Stage stage = Gcn::Stage::Compute;
    u32 vertices = 1;        // vertex stage: the draw's vertex count
    std::vector<GcnImage> images;
    std::vector<GcnSampler> samplers;
    // Guest address of the draw's capture record: its device address goes into the two uniform
    // dwords after the slot indices. Vertex stage only; `probe`, `probePc` and `boomCheck` set
    // the instruments.
    std::optional<u64> captureRecord;
    bool probe = false;
    u32 probePc = 0xFFFFFFFF;
    bool boomCheck = false;
};

struct GcnImageRun {
    GcnRun run;
    std::vector<std::vector<u8>> images; // each image's level 0, all layers, after the run
};

GcnImageRun RunGcnImageProgram(const GcnImageProgram& program);

// Bytes per texel of the formats the runner accepts.
u32 TexelBytes(VkFormat format);

} // namespace TestSupport
