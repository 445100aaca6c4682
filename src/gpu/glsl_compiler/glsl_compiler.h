#pragma once
// GLSL to SPIR-V for the runtime's own shaders (full-screen passes, probes, tiling kernels, the
// presenter's filters), for Vulkan 1.3 and SPIR-V 1.6. Guest shaders never come through here.
// With a cache folder set, each module is kept there by its text, kind and macros, so that a start
// after the first compiles nothing.
#include <filesystem>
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

    // Where every compiler of the process keeps its modules from now on; empty turns the cache off.
    // A folder that cannot be made or written only costs the next start its compiles.
    static void SetCacheFolder(const std::filesystem::path& folder);

private:
    std::vector<u32> CompileText(const std::string& source, int kind, std::string& error,
                                 const Macros& macros) const;

    void* compiler_;
    void* options_;
};

} // namespace Gpu
