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

#include "gpu/vulkan/renderer/renderer.h"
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

// ZEPH_FORCE_LOD as a float, at debug level above 0 only.
std::optional<float> ForcedLod();

// The renderer's calls: vkCreateSampler, the bindless sampler binding, vkDestroySampler.
SamplerCalls RendererSamplerCalls(Renderer::Impl& r);
// The device's anisotropy feature and limit.
SamplerLimits DeviceSamplerLimits(VkPhysicalDevice device);

class SamplerSlots {
public:
    // `sharedLock`: the renderer's texture lock, under which bindless slots are handed out; null:
    // a lock of its own.
    SamplerSlots(SamplerCalls calls, SamplerLimits limits, float anisotropySetting,
                 std::recursive_mutex* sharedLock = nullptr)
        : calls_(std::move(calls)), limits_(limits), anisotropy_(anisotropySetting),
          lock_(sharedLock != nullptr ? sharedLock : &ownLock_) {}
    ~SamplerSlots();
    SamplerSlots(const SamplerSlots&) = delete;
    SamplerSlots& operator=(const SamplerSlots&) = delete;

    // The slot of the S#, 0 when none could be made (the next use tries again).
    u32 Slot(ThreadCacheMap<u32>& threadSlots, const u32* ssharp);
    // Tests' window: what a new sampler of the S# is made from, with these slots' settings.
    void DescribeForTest(const u32* ssharp, VkSamplerCreateInfo& info,
                         VkSamplerReductionModeCreateInfo& reduction) const {
        DescribeSampler(ssharp, anisotropy_, limits_, std::nullopt, info, reduction);
    }

    std::function<void(const std::string&)> noteIssue;
    // Pins every new sampler's LOD range to one level; asked at each creation.
    std::function<std::optional<float>()> forceLod = ForcedLod;

private:
    SamplerCalls calls_;
    SamplerLimits limits_;
    float anisotropy_;
    std::recursive_mutex ownLock_;
    std::recursive_mutex* lock_; // guards the map and the list
    std::unordered_map<u64, u32> slots_;
    std::vector<VkSampler> samplers_;
};

} // namespace Gpu
