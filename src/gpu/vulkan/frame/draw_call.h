#pragma once
// The end of a draw's second half: the user data pushed as the smallest changed span, the index
// buffer bound from the mirror when its binding changed, and the draw call. What the draw already
// bound is kept per command buffer so a run of similar draws records little more than its calls.
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "gpu/vulkan/frame/dispatch.h"
#include "gpu/vulkan/frame/emission.h"

namespace Gpu {

// What is bound on the thread's current command buffer; reset when a new one starts.
struct BoundDrawState {
    PushCache push;
    TableWindows tables;
    bool indexValid = false;
    u64 indexOffset = 0;
    bool index32 = false;
    void Reset() { *this = {}; }
};

struct DrawCallDevice {
    EmitCalls emit;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkBuffer mirror = VK_NULL_HANDLE;
    u64 mirrorBase = 0;
    u64 mirrorSize = 0;
    // Set while the GPU profiler times every draw: the draw call is a zone described by `zone`.
    TimingPairs* timing = nullptr;
    TimingRecord zone{};
};

struct DrawCallServices {
    std::function<void(const std::string&)> noteIssue;
    std::function<void(u64 begin, u64 end)> noteRead; // the indices the GPU reads
};

struct DrawCallInput {
    u32 opcode = kDrawIndexAuto;
    const u32* body = nullptr;
    u64 bodyDwords = 0;
    bool strip = false;        // a rectangle drawn as a 4-vertex strip
    u32 numInstances = 0;
    u32 vgtIndxOffset = 0;
    u64 indexBase = 0;
    u32 indexSize = 2;
    std::span<const u32, 16> vertexUserData;
    std::span<const u32, 16> pixelUserData;
    std::array<u32, 2> tableIndex{}; // the vertex and pixel tables in the bound window, in uvec4s
};

// Null when drawn, else why the draw was dropped.
const char* RecordDrawCall(const DrawCallDevice& dev, const DrawCallServices& s, VkCommandBuffer cmd,
                           BoundDrawState& bound, const DrawCallInput& in);

} // namespace Gpu
