#pragma once
// Runs translated pixel shaders on the machine's Vulkan device: one triangle covering a small
// RGBA32_UINT target, read back texel by texel. The triangle's corners sit at the target's
// top-left corner and at twice its width and height, so every subgroup inside the target is
// complete. The vertex shader hands the fragment shader three attributes: location 0
// (u, v, 0.25, 1.0) with u, v the target coordinates in [0, 1], and locations 1 and 2
// (vertex index + 1, 10, 20, 30), whose first vertex is the provoking one; inside the target
// their x is 1 + u / 2 + v.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "gpu/gcn/emitter.h"

namespace GcnTest {

using Texel = std::array<u32, 4>;

class PixelRunner {
public:
    // The process's runner; null with the reason in `why` when the device cannot run shaders.
    static PixelRunner* Shared(std::string* why);

    // Draws with `fragment` into a width x height target; the texels row by row, or none with
    // the reason in `error`.
    std::vector<Texel> Run(const Gcn::Words& fragment, u32 width, u32 height, std::string& error);

    u32 SubgroupSize() const { return subgroupSize_; }

    struct Impl;
    ~PixelRunner();

private:
    PixelRunner() = default;
    std::unique_ptr<Impl> impl_;
    u32 subgroupSize_ = 0;
};

} // namespace GcnTest
