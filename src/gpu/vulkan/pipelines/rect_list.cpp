/*
 * Writes the GLSL of a geometry shader from a mask of varyings and compiles it into a shader
 * object or a module, whichever the renderer's shader path uses. RectListGeometryShader looks the
 * mask up in the rectListShaders table and asks RectListSource for text only when the mask is
 * absent. Lookup, compile and entry happen under one hold of the stage lock, so the caller must
 * not hold that lock already.
 */
#include "gpu/vulkan/pipelines/rect_list.h"

#include <bit>
#include <mutex>

#include <fmt/format.h>

namespace Gpu {

std::string RectListSource(u64 mask) {
    std::string s = "#version 460\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices = 4) out;\n";
    // Clearing the lowest set bit each round visits the set bits in rising order: mask 0b101
    // declares locations 0 and 2. A zero mask leaves only the position.
    for (u64 m = mask; m != 0; m &= m - 1) {
        s += fmt::format("layout(location = {0}) in vec4 i{0}[];\nlayout(location = {0}) out vec4 o{0};\n",
                         std::countr_zero(m));
    }
    // The far corner is a + b - c with c at the right angle: c (0,0), a (1,0) and b (0,1) give
    // (1,1). The strip c, a, b, far then covers the rectangle with two triangles sharing the edge
    // a-b.
    s += "void Emit(int k, int a, int b, int c, bool far) {\n"
         "    gl_Position = far ? gl_in[a].gl_Position + gl_in[b].gl_Position - gl_in[c].gl_Position : "
         "gl_in[k].gl_Position;\n";
    for (u64 m = mask; m != 0; m &= m - 1) {
        s += fmt::format("    o{0} = far ? i{0}[a] + i{0}[b] - i{0}[c] : i{0}[k];\n", std::countr_zero(m));
    }
    // The corner with the right angle is the one whose two edges are closest to perpendicular in
    // device coordinates; the lowest index wins a tie.
    s += "    EmitVertex();\n}\nvoid main() {\n    vec2 p[3];\n"
         "    for (int k = 0; k < 3; ++k) p[k] = gl_in[k].gl_Position.xy / gl_in[k].gl_Position.w;\n"
         "    int c = 0;\n    float best = 3.4e38;\n    for (int k = 0; k < 3; ++k) {\n"
         "        float d = abs(dot(p[(k + 1) % 3] - p[k], p[(k + 2) % 3] - p[k]));\n"
         "        if (d < best) best = d, c = k;\n    }\n"
         "    int a = (c + 1) % 3, b = (c + 2) % 3;\n"
         "    Emit(c, a, b, c, false);\n    Emit(a, a, b, c, false);\n    Emit(b, a, b, c, false);\n"
         "    Emit(0, a, b, c, true);\n}\n";
    return s;
}

ShaderRef RectListGeometryShader(Renderer::Impl& r, u64 mask) {
    // Held through the compile so that each mask is compiled once, whoever asks.
    std::unique_lock lock(r.shaders.shaderLock);
    auto& table = r.pipelineTables.rectListShaders;
    if (auto it = table.find(mask); it != table.end()) {
        return it->second;
    }
    // The mask doubles as the reference's key; BuildPipeline hands that key back as the mask when
    // the reference has no module.
    ShaderRef made{mask, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE};
    std::string error;
    std::vector<u32> words;
    if (r.glslCompiler != nullptr) {
        words = r.glslCompiler->Compile(RectListSource(mask), GlslCompiler::Geometry, error);
    } else {
        error = "no GLSL compiler";
    }
    if (!words.empty()) {
        // The object call takes its size in bytes, the module call in 32-bit words.
        if (r.pipelineCaps.path == ShaderPath::Objects) {
            made.shader = r.CreateShaderObject(VK_SHADER_CODE_TYPE_SPIRV_EXT, words.data(), words.size() * 4,
                                               VK_SHADER_STAGE_GEOMETRY_BIT, VK_SHADER_STAGE_FRAGMENT_BIT);
        } else {
            made.module = r.CreateShaderModule(words.data(), words.size());
        }
    }
    if (words.empty() || (made.shader == VK_NULL_HANDLE && made.module == VK_NULL_HANDLE)) {
        r.reports.NoteIssue("rect list geometry shader: " + error.substr(0, 300));
    }
    table.emplace(mask, made);
    return made;
}

} // namespace Gpu
