// S# translation and the renderer's sampler slots.
#include "gpu/vulkan/stages/samplers.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/textures/bindless.h"
#include "orbis/common/debug.h"

namespace Gpu {

namespace {
// Indexed straight by a three-bit clamp field of the S#, so the eight entries cover each value
// Bits can return and no range check is needed. The same holds for the two four-entry tables
// below, which take two-bit fields.
constexpr VkSamplerAddressMode kClamp[8] = {
    VK_SAMPLER_ADDRESS_MODE_REPEAT,
    VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,
    VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
    VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE,
    VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
    VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE, // half-border mirror: the nearest Vulkan has
    VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
    VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE,
};
constexpr VkBorderColor kBorder[4] = {
    VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK,
    VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK,
    VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE,
    VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, // a register colour: not supported
};
constexpr VkSamplerReductionMode kReduction[4] = {
    VK_SAMPLER_REDUCTION_MODE_WEIGHTED_AVERAGE,
    VK_SAMPLER_REDUCTION_MODE_MIN,
    VK_SAMPLER_REDUCTION_MODE_MAX,
    VK_SAMPLER_REDUCTION_MODE_WEIGHTED_AVERAGE,
};
// The border field value that makes Slot report through noteIssue, as kBorder answers it with
// transparent black.
constexpr u32 kCustomBorder = 3;

// Takes `count` bits of `w` from `shift` up: Bits(w, 12, 3) is bits 12 to 14. `count` must stay
// below 32, since 1u << 32 is undefined.
u32 Bits(u32 w, u32 shift, u32 count) { return (w >> shift) & ((1u << count) - 1); }
} // namespace

void DescribeSampler(const u32* s, float anisotropy, const SamplerLimits& limits, std::optional<float> forceLod,
                     VkSamplerCreateInfo& info, VkSamplerReductionModeCreateInfo& reduction) {
    // Both structs are assigned whole, so nothing from an earlier use survives. `info` then points
    // at `reduction`, which must live until the sampler has been created.
    reduction = {VK_STRUCTURE_TYPE_SAMPLER_REDUCTION_MODE_CREATE_INFO};
    reduction.reductionMode = kReduction[Bits(s[0], 29, 2)];
    info = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.pNext = &reduction;
    const bool magLinear = Bits(s[2], 20, 1) != 0;
    const bool minLinear = Bits(s[2], 22, 1) != 0;
    const u32 mip = Bits(s[2], 26, 2);
    const u32 ratio = Bits(s[0], 9, 3);
    const u32 compare = Bits(s[0], 12, 3);
    info.magFilter = magLinear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.minFilter = minLinear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.mipmapMode = mip == 2 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = kClamp[Bits(s[0], 0, 3)];
    info.addressModeV = kClamp[Bits(s[0], 3, 3)];
    info.addressModeW = kClamp[Bits(s[0], 6, 3)];
    // Sign extension of a 14-bit field: the left shift brings bit 13 up to bit 31 and the signed
    // right shift copies it down again. 0x3F00 becomes -256, which is a bias of -1.0 after the
    // division.
    const s32 bias = static_cast<s32>(Bits(s[2], 0, 14) << 18) >> 18;
    info.mipLodBias = static_cast<float>(bias) / 256.0f;
    info.anisotropyEnable = ratio != 0 && (Bits(s[2], 21, 1) != 0 || Bits(s[2], 23, 1) != 0);
    // The ratio field is a power of two: 3 gives 8. Values above 4 are held at 16.
    info.maxAnisotropy = static_cast<float>(1u << std::min(ratio, 4u));
    info.compareEnable = compare != 0;
    // The three-bit compare field has the numbering of VkCompareOp, 0 for never up to 7 for
    // always, so the cast needs no table.
    info.compareOp = static_cast<VkCompareOp>(compare);
    // Unsigned fixed point with eight fraction bits: 0x180 is level 1.5, and the largest value,
    // 0xFFF, is just under 16.
    info.minLod = static_cast<float>(Bits(s[1], 0, 12)) / 256.0f;
    info.maxLod = static_cast<float>(Bits(s[1], 12, 12)) / 256.0f;
    info.borderColor = kBorder[Bits(s[3], 30, 2)];
    info.unnormalizedCoordinates = VK_FALSE;

    // The player's level goes to trilinear samplers that have levels to choose between.
    const float level = std::min(anisotropy, limits.maxAnisotropy);
    // Comparison samplers and those with a non-zero reduction field keep what the S# asks for. For
    // the others the level replaces the S#'s own ratio, even a higher one: ratio 16 with a level
    // of 8 gives 8.
    if (level > 1.0f && magLinear && minLinear && mip == 2 && Bits(s[0], 29, 2) == 0 && compare == 0 &&
        info.maxLod > info.minLod) {
        info.anisotropyEnable = VK_TRUE;
        info.maxAnisotropy = level;
    }
    // A device limit below the S#'s ratio, or no anisotropy at all, would make the create info
    // invalid.
    info.maxAnisotropy = std::clamp(info.maxAnisotropy, 1.0f, std::max(limits.maxAnisotropy, 1.0f));
    if (!limits.anisotropyFeature) {
        info.anisotropyEnable = VK_FALSE;
        info.maxAnisotropy = 1.0f;
    }
    // Comes last, so that the test for the player's level above still sees the S#'s own LOD range
    // and not the pinned one.
    if (forceLod) {
        info.minLod = *forceLod;
        info.maxLod = *forceLod;
    }
}

std::optional<float> ForcedLod() {
    const char* value = Common::DebugValue("ZEPH_FORCE_LOD");
    if (value == nullptr) {
        return std::nullopt;
    }
    char* end = nullptr;
    const float lod = std::strtof(value, &end);
    // strtof leaves `end` at the start when it reads no number, so "abc" gives no level while "2x"
    // gives 2.
    return end != value ? std::optional<float>(lod) : std::nullopt;
}

// The lambdas hold `r` by reference, so the renderer must outlive the returned calls and the
// SamplerSlots that keeps them.
SamplerCalls RendererSamplerCalls(Renderer::Impl& r) {
    SamplerCalls c;
    c.create = [&r](const VkSamplerCreateInfo& info) {
        VkSampler sampler = VK_NULL_HANDLE;
        return vkCreateSampler(r.queues.device, &info, nullptr, &sampler) == VK_SUCCESS ? sampler : VK_NULL_HANDLE;
    };
    c.allocateSlot = [&r](VkSampler sampler) {
        // Slot already holds this lock when it was passed in as `sharedLock`; a recursive mutex
        // lets the same thread take it again.
        std::lock_guard lock(r.textureState.textureLock);
        return AllocateBindless(r, kSamplerBinding, VK_NULL_HANDLE, sampler);
    };
    c.destroy = [&r](VkSampler sampler) { vkDestroySampler(r.queues.device, sampler, nullptr); };
    return c;
}

SamplerLimits DeviceSamplerLimits(VkPhysicalDevice device) {
    VkPhysicalDeviceFeatures features{};
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceFeatures(device, &features);
    vkGetPhysicalDeviceProperties(device, &properties);
    // The logical device enables the feature wherever the device has it.
    return {.anisotropyFeature = features.samplerAnisotropy == VK_TRUE,
            .maxAnisotropy = properties.limits.maxSamplerAnisotropy};
}

u64 SamplerKey(const u32* ssharp) { return Zeph::PieceHash::RapidHash(ssharp, 16, 0); }

// Takes no lock, so no thread may still be inside Slot, and whatever `destroy` uses must still
// exist.
SamplerSlots::~SamplerSlots() {
    if (calls_.destroy) {
        for (VkSampler s : samplers_) {
            calls_.destroy(s);
        }
    }
}

// Looks in the thread's own map first, without a lock, then in the shared map under the lock, and
// creates a sampler only when both miss. `threadSlots` must therefore belong to the calling
// thread.
u32 SamplerSlots::Slot(ThreadCacheMap<u32>& threadSlots, const u32* ssharp) {
    const u64 key = SamplerKey(ssharp);
    if (const u32* hit = threadSlots.Find(key)) {
        return *hit;
    }
    std::lock_guard lock(*lock_);
    // Another thread may have made the sampler since the miss above. Looking again under the lock
    // keeps one sampler per key.
    if (auto it = slots_.find(key); it != slots_.end()) {
        threadSlots.FindOrInsert(key) = it->second;
        return it->second;
    }
    VkSamplerCreateInfo info;
    VkSamplerReductionModeCreateInfo reduction;
    DescribeSampler(ssharp, anisotropy_, limits_, forceLod ? forceLod() : std::nullopt, info, reduction);
    if (Bits(ssharp[3], 30, 2) == kCustomBorder && noteIssue) {
        noteIssue("S# custom border color (transparent black used)");
    }
    const VkSampler sampler = calls_.create ? calls_.create(info) : VK_NULL_HANDLE;
    const u32 slot = sampler != VK_NULL_HANDLE && calls_.allocateSlot ? calls_.allocateSlot(sampler) : 0;
    // Nothing is stored for a failure, in either map, so the next call starts over. A sampler that
    // got no slot is destroyed here because samplers_ does not own it yet.
    if (slot == 0) {
        if (sampler != VK_NULL_HANDLE && calls_.destroy) {
            calls_.destroy(sampler);
        }
        return 0;
    }
    samplers_.push_back(sampler);
    slots_.emplace(key, slot);
    threadSlots.FindOrInsert(key) = slot;
    return slot;
}

} // namespace Gpu
