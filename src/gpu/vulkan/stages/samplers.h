#pragma once
// Sampler slots: one Vulkan sampler per distinct 16-byte S# for the whole renderer, found again
// through the thread's map and the shared one, each in the bindless sampler binding. The S#
// translation is where the player's anisotropic filtering reaches the game's textures.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <vulkan/vulkan.h>

#include "gpu/vulkan/textures/thread_cache_map.h"
#include "orbis/common/types.h"

namespace Gpu {

struct SamplerLimits {
    bool anisotropyFeature = false; // the device was made with samplerAnisotropy
    float maxAnisotropy = 1.0f;     // maxSamplerAnisotropy
};

// The sampler of an S#. `anisotropy` is the player's setting (1: off); `forceLod` pins both LOD
// bounds. `reduction` is chained to `info`.
void DescribeSampler(const u32* ssharp, float anisotropy, const SamplerLimits& limits, std::optional<float> forceLod,
                     VkSamplerCreateInfo& info, VkSamplerReductionModeCreateInfo& reduction);

// The key samplers are kept under: all 16 bytes.
u64 SamplerKey(const u32* ssharp);

// What making a sampler calls; the renderer's driver and bindless calls, or tests' fakes.
struct SamplerCalls {
    std::function<VkSampler(const VkSamplerCreateInfo&)> create; // null handle on failure
    std::function<u32(VkSampler)> allocateSlot;                 // binding 18; 0 when full
    std::function<void(VkSampler)> destroy;
};

class SamplerSlots {
public:
    SamplerSlots(SamplerCalls calls, SamplerLimits limits, float anisotropySetting)
        : calls_(std::move(calls)), limits_(limits), anisotropy_(anisotropySetting) {}
    ~SamplerSlots();
    SamplerSlots(const SamplerSlots&) = delete;
    SamplerSlots& operator=(const SamplerSlots&) = delete;

    // The slot of the S#, 0 when none could be made (the next use tries again).
    u32 Slot(ThreadCacheMap<u32>& threadSlots, const u32* ssharp);

    std::function<void(const std::string&)> noteIssue;
    std::optional<float> forceLod; // the debug switch that pins every new sampler's LOD

private:
    SamplerCalls calls_;
    SamplerLimits limits_;
    float anisotropy_;
    std::mutex mutex_; // guards the map and the list
    std::unordered_map<u64, u32> slots_;
    std::vector<VkSampler> samplers_;
};

} // namespace Gpu
