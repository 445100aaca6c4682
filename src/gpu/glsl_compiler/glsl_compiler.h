#pragma once
// GLSL to SPIR-V for the runtime's own shaders (full-screen passes, probes, tiling kernels, the
// presenter's filters), for Vulkan 1.3 and SPIR-V 1.6. Guest shaders never come through here.
#include <string>
#include <utility>
#include <vector>

#include "orbis/common/types.h"

namespace Gpu {

class GlslCompiler {
public:
    // Shader kinds in the compiler library's numbering.
    enum Kind : int { Vertex = 0, Fragment = 1, Compute = 2, Geometry = 3 };
    using Macros = std::vector<std::pair<std::string, std::string>>;

    GlslCompiler();
    ~GlslCompiler();
    GlslCompiler(const GlslCompiler&) = delete;
    GlslCompiler& operator=(const GlslCompiler&) = delete;

    // The module's words, or none with the compiler's message in `error` (left alone on
    // success). Safe from several threads at once: macros go into a private copy of the options.
    std::vector<u32> Compile(const std::string& source, int kind, std::string& error, const Macros& macros = {}) const;

private:
    void* compiler_;
    void* options_;
};

} // namespace Gpu
