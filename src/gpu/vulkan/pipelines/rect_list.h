#pragma once
// The rect-list geometry shader: each triangle of three rectangle corners becomes a strip of four
// vertices, the fourth corner made from the other three, for every output the vertex stage exports.
#include <string>

#include "gpu/cache/pipeline_state.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

// The GLSL source for a varying mask (bit n: the vertex stage exports parameter n).
std::string RectListSource(u64 varyingMask);

// The shader for a mask, compiled once per mask for the renderer's life (a failed mask too, with
// null handles and one noted issue).
ShaderRef RectListGeometryShader(Renderer::Impl& r, u64 varyingMask);

} // namespace Gpu
