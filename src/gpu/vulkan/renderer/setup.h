#pragma once
// The renderer set-up's entry points: building a renderer from the Vulkan context (once per
// process through the accessor), and the pure pieces of set-up that tests check on their own.
#include <memory>
#include <span>
#include <string>

#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

struct VulkanContext;

// Builds and sets up a renderer on the context's device. On failure it logs
// "Renderer: <reason>; the GPU stays null", tears the half-built renderer down and returns null,
// with the reason in `error` when given.
std::unique_ptr<Renderer> CreateRenderer(VulkanContext& context, const SetupInputs& inputs,
                                         SetupStep failAt = SetupStep::None, std::string* error = nullptr);

// The GPU front end's renderer accessor: builds the renderer on first use and never again after
// a failure.
class RendererAccessor {
public:
    Renderer* Get(VulkanContext& context, const SetupInputs& inputs);
    u32 Attempts() const { return attempts_; }
    SetupStep failAt = SetupStep::None; // tests
    std::string error;

private:
    std::unique_ptr<Renderer> renderer_;
    bool failed_ = false;
    u32 attempts_ = 0;
};

// XXH3-64 of the 44-byte record naming the driver: a UUID, the path or binary version, the
// vendor, device and driver version, 1024, and eight zero bytes.
u64 PipelineCacheKey(const u8 (&uuid)[16], u32 pathOrVersion, const VkPhysicalDeviceProperties& props);

// The context register file's defaults (register r at index r - 0xA000).
void WriteDefaultContextRegisters(std::span<u32, 1024> registers);
// The calling thread's context register file.
extern thread_local std::array<u32, 1024> ContextRegisters;

// The seat-list index recorder thread `i` prefers among `n` seats (n > 0): from seat 7 on, folding
// back and forth over seats 2 to 6 once the list is too short.
u32 RecorderSeat(u32 i, u32 n);


} // namespace Gpu
