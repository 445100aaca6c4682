#pragma once
// The presentation filters: anti-aliasing of the finished game image (CMAA2, or the fast adaptive
// AA), then, with the fsr1 scaling filter, the FSR 1 chain when the image is enlarged (EASU passes,
// then RCAS sharpening) or a horizontal Lanczos 2 pass when it is shrunk. All are compute passes of
// our own writing.
#include <array>
#include <string>
#include <vector>

#include "gpu/vulkan/vulkan_compat.h"
#include "orbis/common/types.h"

namespace Zeph::Presenter {

struct State;
struct FrameSlot;

inline constexpr s32 kAntiAliasingCmaa2 = 1;
inline constexpr s32 kAntiAliasingFaaa = 2;
inline constexpr s32 kAntiAliasingSmaaFaaa = 4;
inline constexpr s32 kScalingFsr1 = 1;

enum class FilterShader { Faaa, Fsr1Easu, Fsr1Rcas, LanczosH, Cmaa2Edges, Cmaa2DispatchArgs, Cmaa2ProcessCandidates, Cmaa2Apply };
std::string FilterShaderText(FilterShader shader);

// A compute pipeline of the GLSL `text` over `layout`; throws, naming the shader `what`, when it
// does not compile or the driver refuses it.
VkPipeline MakeComputePipeline(VkDevice device, VkPipelineLayout layout, const std::string& text, const char* what);

// The extents of the FSR 1 passes from w x h to the drawn size: each at most doubles each axis.
std::vector<VkExtent2D> Fsr1Passes(VkExtent2D from, VkExtent2D to);
// The EASU constants of one pass from `in` to `out`, as 16 f32 (con0..con3).
std::array<f32, 16> Fsr1Constants(VkExtent2D in, VkExtent2D out);
// RCAS sharpness in stops (0 the strongest) and the linear amount the pass is given.
inline constexpr f32 kRcasSharpnessStops = 0.2f;
f32 RcasAmount(f32 stops);

// Sizes in bytes of the five CMAA2 buffers for w x h pixels: shape candidates, blend locations,
// blend items, counters, dispatch arguments.
std::array<u64, 5> Cmaa2BufferSizes(u32 w, u32 h);

// Builds the layouts and pipelines the settings ask for (the set-up); throws on failure.
void BuildFilterPipelines(State& state);
void DestroyFilterPipelines(State& state);
void BuildCmaa2Pipelines(State& state);
// CMAA2 on the slot's game image (w x h, read through its sRGB view); returns the output's view.
VkImageView RecordCmaa2(FrameSlot& slot, u32 w, u32 h);

} // namespace Zeph::Presenter
