// S# translation, checked on the create info a fake driver captures, and the sampler slots.
#include <gtest/gtest.h>

#include "gpu/vulkan/stages/samplers.h"

namespace Gpu {
namespace {

// Checks how the four words of an S# turn into Vulkan sampler settings, and how SamplerSlots
// creates, shares and drops samplers. The translation tests pass words straight to DescribeSampler
// through Describe; the slot tests give SamplerSlots the fake calls from Calls, which record each
// create info and count destroys. Slot 0 means that none was available, and a test sets nextSlot
// to 0 to act out a full binding.
constexpr u32 kTrilinear2 = 1u << 20 | 1u << 22 | 2u << 26; // linear mag, min and mip
// LODs have 8 fraction bits, so 4 is stored as 1024. The two ends differ on purpose: equal ones
// turn anisotropy off.
constexpr u32 kLodRange = 0u | (4u * 256) << 12;            // MIN_LOD 0, MAX_LOD 4

struct SamplerFixture : ::testing::Test {
    std::vector<VkSamplerCreateInfo> created;
    std::vector<VkSamplerReductionMode> reductions;
    u32 nextSlot = 1;
    int destroyed = 0;

    SamplerCalls Calls() {
        SamplerCalls c;
        c.create = [this](const VkSamplerCreateInfo& info) {
            created.push_back(info);
            // Copied during the call, because the chained struct belongs to the caller and may be
            // gone when a test looks at created. The cast relies on the reduction struct being
            // first in the chain.
            reductions.push_back(static_cast<const VkSamplerReductionModeCreateInfo*>(info.pNext)->reductionMode);
            return reinterpret_cast<VkSampler>(static_cast<uintptr_t>(0x1000 + created.size()));
        };
        // Zero is not counted up, so allocation keeps failing until the test sets another number.
        c.allocateSlot = [this](VkSampler) { return nextSlot == 0 ? 0 : nextSlot++; };
        c.destroy = [this](VkSampler) { ++destroyed; };
        return c;
    }
    VkSamplerCreateInfo Describe(std::array<u32, 4> s, float setting = 1.0f, SamplerLimits limits = {true, 16.0f}) {
        // Both structs go in uninitialised, so the fields the tests read must be written by
        // DescribeSampler.
        VkSamplerCreateInfo info;
        VkSamplerReductionModeCreateInfo reduction;
        DescribeSampler(s.data(), setting, limits, std::nullopt, info, reduction);
        EXPECT_EQ(info.pNext, &reduction);
        reductions.push_back(reduction.reductionMode);
        // The chain points at the local above, which ends with this call.
        info.pNext = nullptr;
        return info;
    }
};

TEST_F(SamplerFixture, ClampBorderAndReductionTables) {
    const VkSamplerAddressMode clamp[8] = {
        VK_SAMPLER_ADDRESS_MODE_REPEAT,          VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,   VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE,
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE,
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE,
    };
    for (u32 c = 0; c < 8; ++c) {
        // The three axes get neighbouring modes, so mixed-up fields would show. For c = 6, U is 6
        // (border), V is 7 (mirror clamp) and W wraps to 0 (repeat).
        const VkSamplerCreateInfo info = Describe({c | ((c + 1) & 7) << 3 | ((c + 2) & 7) << 6, 0, 0, 0});
        EXPECT_EQ(info.addressModeU, clamp[c]) << c;
        EXPECT_EQ(info.addressModeV, clamp[(c + 1) & 7]) << c;
        EXPECT_EQ(info.addressModeW, clamp[(c + 2) & 7]) << c;
    }
    const VkBorderColor border[4] = {VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK,
                                     VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK};
    const VkSamplerReductionMode reduction[4] = {
        VK_SAMPLER_REDUCTION_MODE_WEIGHTED_AVERAGE, VK_SAMPLER_REDUCTION_MODE_MIN, VK_SAMPLER_REDUCTION_MODE_MAX,
        VK_SAMPLER_REDUCTION_MODE_WEIGHTED_AVERAGE};
    for (u32 v = 0; v < 4; ++v) {
        reductions.clear();
        // One value drives two separate fields, the reduction mode from bit 29 of word 0 and the
        // border colour from bit 30 of word 3. Value 3 falls back to the same result as 0 in both.
        const VkSamplerCreateInfo info = Describe({v << 29, 0, 0, v << 30});
        EXPECT_EQ(info.borderColor, border[v]) << v;
        EXPECT_EQ(reductions.back(), reduction[v]) << v;
    }
}

// Anisotropy comes from the setting or from the S# itself, whose ratio field is a power of two:
// code 4 asks for 16, cut to 8 by the device, and code 2 asks for 4. The S# cases also set bit 21
// in the filter word and leave the setting at 1. The last four cases each have one reason to turn
// it off, despite a setting of 16.
TEST_F(SamplerFixture, AnisotropyStaysWithinTheDevice) {
    struct Case {
        const char* name;
        std::array<u32, 4> s;
        float setting;
        SamplerLimits limits;
        bool enabled;
        float level;
    } cases[] = {
        {"the override clamped to the device", {0, kLodRange, kTrilinear2, 0}, 16, {true, 8}, true, 8},
        {"an S# ratio of 4 clamped to the device", {4u << 9, kLodRange, kTrilinear2 | 1u << 21, 0}, 1, {true, 8},
         true, 8},
        {"an S# ratio of 2", {2u << 9, kLodRange, kTrilinear2 | 1u << 21, 0}, 1, {true, 16}, true, 4},
        {"no anisotropy feature", {4u << 9, kLodRange, kTrilinear2 | 1u << 21, 0}, 16, {false, 16}, false, 1},
        {"MIN_LOD equal to MAX_LOD", {0, 2u * 256 | (2u * 256) << 12, kTrilinear2, 0}, 16, {true, 16}, false, 1},
        {"point filtered", {0, kLodRange, 1u << 22 | 2u << 26, 0}, 16, {true, 16}, false, 1},
        {"a depth compare", {1u << 12, kLodRange, kTrilinear2, 0}, 16, {true, 16}, false, 1},
    };
    for (const Case& c : cases) {
        const VkSamplerCreateInfo info = Describe(c.s, c.setting, c.limits);
        EXPECT_EQ(info.anisotropyEnable != VK_FALSE, c.enabled) << c.name;
        // With anisotropy off Vulkan ignores maxAnisotropy, so the exact level is compared only
        // when it is on.
        if (c.enabled) {
            EXPECT_EQ(info.maxAnisotropy, c.level) << c.name;
        }
        EXPECT_LE(info.maxAnisotropy, c.limits.maxAnisotropy) << c.name;
    }
}

TEST_F(SamplerFixture, FieldsOfTheS) {
    // LOD bias -1.5 (14-bit signed, 8 fraction bits), compare LESS (1), MIN_LOD 0.5, MAX_LOD 3.
    const u32 bias = static_cast<u32>(-384) & 0x3FFF;
    // The masked bias is 16000, which must be sign-extended back to -384, and -384 / 256 is -1.5.
    // 128 and 768 over 256 give the LODs 0.5 and 3. Bit 20 makes only the mag filter linear.
    const VkSamplerCreateInfo info = Describe({1u << 12, 128u | 768u << 12, bias | 1u << 20, 0});
    EXPECT_EQ(info.mipLodBias, -1.5f);
    EXPECT_TRUE(info.compareEnable);
    EXPECT_EQ(info.compareOp, VK_COMPARE_OP_LESS);
    EXPECT_EQ(info.minLod, 0.5f);
    EXPECT_EQ(info.maxLod, 3.0f);
    EXPECT_EQ(info.magFilter, VK_FILTER_LINEAR);
    EXPECT_EQ(info.minFilter, VK_FILTER_NEAREST);
    EXPECT_EQ(info.mipmapMode, VK_SAMPLER_MIPMAP_MODE_NEAREST);
}

TEST_F(SamplerFixture, OneSamplerPerDistinctSAndNoneCachedWithoutASlot) {
    SamplerSlots slots(Calls(), {true, 16}, 1);
    std::vector<std::string> issues;
    slots.noteIssue = [&](const std::string& s) { issues.push_back(s); };
    ThreadCacheMap<u32> threadA, threadB;
    const u32 a[4] = {0, 0, 0, 0};
    const u32 b[4] = {0, 0, 0, 1}; // differs only in bits the translation ignores
    EXPECT_EQ(slots.Slot(threadA, a), 1u);
    EXPECT_EQ(slots.Slot(threadA, a), 1u);
    EXPECT_EQ(slots.Slot(threadB, a), 1u) << "from the shared map";
    // The lookup goes by the raw words, not by what they translate to, so b gets a sampler of its
    // own.
    EXPECT_EQ(slots.Slot(threadA, b), 2u);
    EXPECT_EQ(created.size(), 2u);

    // The sampler for c is created before a slot is asked for, so a refusal must destroy it and
    // cache nothing. Otherwise the retry below would get the stored 0 instead of 7.
    nextSlot = 0; // the binding is full
    const u32 c[4] = {0, 0, 0, 3u << 30};
    EXPECT_EQ(slots.Slot(threadA, c), 0u);
    EXPECT_EQ(destroyed, 1);
    nextSlot = 7;
    EXPECT_EQ(slots.Slot(threadA, c), 7u) << "tried again";
    EXPECT_EQ(issues.size(), 2u);
    EXPECT_EQ(issues[0], "S# custom border color (transparent black used)");
}

} // namespace
} // namespace Gpu

namespace Gpu {
namespace {

TEST_F(SamplerFixture, AForcedLodPinsEveryNewSampler) {
    SamplerSlots slots(Calls(), {true, 16}, 1);
    // Set before the first Slot call, since an S# already in the map is not created again.
    slots.forceLod = [] { return std::optional<float>(0.0f); };
    ThreadCacheMap<u32> thread;
    const u32 s[4] = {0, kLodRange, kTrilinear2, 0};
    ASSERT_NE(slots.Slot(thread, s), 0u);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].minLod, 0.0f);
    // The S# asks for LODs 0 to 4, so this is the check that proves the pin: minLod would be 0
    // without it.
    EXPECT_EQ(created[0].maxLod, 0.0f);
}

} // namespace
} // namespace Gpu
