/*
 * Checks how slots in the bindless descriptor arrays are handed out, released and recycled, using
 * a real descriptor set. Slots count from 1, and 0 means that none could be had. The tests replace
 * the frameLink hooks to play the part of the frame loop, which lets them decide whether a frame
 * is in flight and record waits and evictions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "device_fixture.h"
#include "gpu/vulkan/textures/bindless.h"

namespace {

using TexturesTest::TextureDevice;

#define SKIP_WITHOUT_DEVICE(d)          \
    if (!(d).skip.empty()) {            \
        GTEST_SKIP() << (d).skip;       \
    }

bool HasIssue(Gpu::Renderer::Impl& s, const std::string& text) {
    const auto& issues = s.reports.issues;
    return std::find(issues.begin(), issues.end(), text) != issues.end();
}

u32 Allocate(TextureDevice& d, u32 binding) {
    std::lock_guard lock(d.t().textureLock);
    // The sampler array gets the sampler and no view, all others the fixture's one image view.
    // Repeating the same resource is fine because the tests look only at slot numbers.
    return Gpu::AllocateBindless(d.s(), binding, binding == Gpu::kSamplerBinding ? VK_NULL_HANDLE : d.image.view,
                                 binding == Gpu::kSamplerBinding ? d.sampler : VK_NULL_HANDLE);
}

TEST(BindlessSlots, EveryBindingStartsAtSlotOne) {
    TextureDevice d;
    SKIP_WITHOUT_DEVICE(d);
    for (u32 b = 0; b < Gpu::kBindlessBindings; ++b) {
        EXPECT_EQ(Allocate(d, b), 1u) << "binding " << b;
        EXPECT_EQ(Allocate(d, b), 2u) << "binding " << b;
    }
    EXPECT_EQ(Allocate(d, Gpu::kBindlessBindings), 0u); // no such binding
}

TEST(BindlessSlots, AFullSamplerArrayGivesZeroAndEvictsNothing) {
    TextureDevice d;
    SKIP_WITHOUT_DEVICE(d);
    int waits = 0;
    int evictions = 0;
    d.t().frameLink.waitFrame = [&] { ++waits; };
    d.t().frameLink.evict = [&](u32) { ++evictions; };
    // Slot 0 is not given out, so the array is full after 1 to 255 and the next request fails. The
    // counting hooks must stay at 0: a full sampler array neither waits nor evicts.
    for (u32 i = 1; i <= 255; ++i) {
        ASSERT_EQ(Allocate(d, Gpu::kSamplerBinding), i);
    }
    EXPECT_EQ(Allocate(d, Gpu::kSamplerBinding), 0u);
    EXPECT_TRUE(HasIssue(d.s(), "bindless array 18 full"));
    EXPECT_EQ(waits, 0);
    EXPECT_EQ(evictions, 0);
    // A released sampler slot is the next one handed out.
    Gpu::ReleaseSlot(d.s(), Gpu::kSamplerBinding, 77, false);
    EXPECT_EQ(Allocate(d, Gpu::kSamplerBinding), 77u);
}

TEST(BindlessSlots, ADeferredReleaseWaitsForTheNextFrameWait) {
    TextureDevice d;
    SKIP_WITHOUT_DEVICE(d);
    bool inFlight = true;
    d.t().frameLink.frameInFlight = [&] { return inFlight; };
    // a is slot 1 and b slot 2. After both releases only 2 comes back at once; 1 is held until the
    // frame is done, so the following request has to take the untouched slot 3.
    const u32 a = Allocate(d, 3);
    const u32 b = Allocate(d, 3);
    Gpu::ReleaseSlot(d.s(), 3, a, true);
    Gpu::ReleaseSlot(d.s(), 3, b, false); // a direct release is reusable at once
    EXPECT_EQ(Allocate(d, 3), b);
    const u32 fresh = Allocate(d, 3);
    EXPECT_NE(fresh, a);
    EXPECT_EQ(fresh, 3u);
    // The frame wait retires the frame in flight and recycles.
    inFlight = false;
    Gpu::RecycleBindless(d.s());
    EXPECT_EQ(Allocate(d, 3), a);
    // Deferred with no frame in flight: reusable at once.
    Gpu::ReleaseSlot(d.s(), 3, fresh, true);
    EXPECT_EQ(Allocate(d, 3), fresh);
}

TEST(BindlessSlots, AFullArrayIsRelievedOnlyWhereWaitingMayRun) {
    // expected is the slot the request returns and fullFlag whether the array is marked full for
    // later. Where recording blocks, the request must fail without running either hook.
    struct Case {
        const char* name;
        bool recordingBlocks;
        bool evictionFrees;
        u32 expected;
        bool fullFlag;
    } cases[] = {
        {"GPU thread: the wait, then eviction at age 0 frees a slot", false, true, 500, false},
        {"GPU thread: nothing to evict", false, false, 0, false},
        {"recorder thread: flag for the frame maintenance", true, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextureDevice d;
        SKIP_WITHOUT_DEVICE(d);
        constexpr u32 kBinding = 20;
        std::vector<std::string> order;
        d.t().frameLink.recordingBlocks = [&] { return c.recordingBlocks; };
        d.t().frameLink.waitFrame = [&] { order.push_back("wait"); };
        d.t().frameLink.evict = [&](u32 age) {
            order.push_back("evict " + std::to_string(age));
            if (c.evictionFrees) {
                // 500 is just a recognisable slot. Getting it back shows that the request tried
                // again after the eviction.
                Gpu::ReleaseSlot(d.s(), kBinding, 500, false);
            }
        };
        // Moving the next slot to the limit makes the array full at once, without allocating every
        // slot.
        d.t().bindless.next[kBinding] = Gpu::BindlessLimit(kBinding);
        EXPECT_EQ(Allocate(d, kBinding), c.expected);
        EXPECT_EQ(d.t().bindless.full, c.fullFlag);
        if (c.fullFlag) {
            EXPECT_EQ(d.t().bindless.fullBinding, kBinding);
            EXPECT_TRUE(order.empty());
        } else {
            // The wait must come before the eviction, and both run even when nothing is freed in
            // the end.
            EXPECT_EQ(order, (std::vector<std::string>{"wait", "evict 0"}));
        }
        EXPECT_EQ(HasIssue(d.s(), "bindless array 20 full"), c.expected == 0);
    }
}

} // namespace
