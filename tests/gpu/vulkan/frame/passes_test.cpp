// The pass step over recorded calls: when a pass is kept, when a hazard ends it with a barrier,
// the attachments a new pass is begun with, and the one driver's split after a depth pass.
#include <string>

#include <gtest/gtest.h>

#include "gpu/vulkan/frame/passes.h"

namespace {

// What one beginRendering call was given. The values are copied out because the VkRenderingInfo
// and the arrays it points to need not live past the call.
struct Began {
    u32 colourCount;
    std::vector<VkImageView> views;
    bool depth;
    bool stencil;
    VkAttachmentLoadOp depthLoad;
    VkExtent2D area;
};

// A global, because Label is handed over as a plain function pointer and has no fixture to write
// to. It outlives a fixture, so a test that reads it has to empty it first.
std::vector<std::string> labels;
void Label(VkCommandBuffer, const VkDebugUtilsLabelEXT* label) { labels.emplace_back(label->pLabelName); }

// Stands in for the Vulkan entry points with lambdas that count or copy what the pass step
// records, so no device is needed. The handles are made-up numbers that serve as identities and
// must not reach a real driver. The lambdas capture `this`, so a fixture must stay where it was
// built: a copy or a move would leave them writing to the old object.
struct PassFixture {
    PassFixture() {
        env.calls.pipelineBarrier = [this](VkCommandBuffer, const VkDependencyInfo& info) {
            // Reads the first memory barrier without checking the count, so a dependency with no
            // global memory barrier would break here. Its destination access is what tells an
            // attachment barrier from a full one in the tests.
            barriers.push_back(info.pMemoryBarriers[0].dstAccessMask);
        };
        // `ends` counts passes ended through the barrier environment. The other endRendering, in
        // `calls`, is a no-op below, so an end made through that one does not show in the count.
        env.calls.endRendering = [this](VkCommandBuffer) { ++ends; };
        env.calls.endQuery = [](VkCommandBuffer, VkQueryPool, u32) {};
        t.env = &env;
        t.cmd = reinterpret_cast<VkCommandBuffer>(0x1);
        calls.beginRendering = [this](VkCommandBuffer, const VkRenderingInfo& info) {
            // MAX_ENUM stands for "no depth attachment": it is no real load op, so a case without
            // depth cannot be mistaken for LOAD or CLEAR.
            Began b{info.colorAttachmentCount, {}, info.pDepthAttachment != nullptr,
                    info.pStencilAttachment != nullptr,
                    info.pDepthAttachment != nullptr ? info.pDepthAttachment->loadOp : VK_ATTACHMENT_LOAD_OP_MAX_ENUM,
                    info.renderArea.extent};
            for (u32 n = 0; n < info.colorAttachmentCount; ++n) {
                b.views.push_back(info.pColorAttachments[n].imageView);
            }
            begun.push_back(b);
        };
        calls.endRendering = [](VkCommandBuffer) {};
        calls.clearAttachments = [this](VkCommandBuffer, const VkClearAttachment&, const VkClearRect&) { ++clears; };
        // Addresses come out as 0x10000, 0x20000 and 0x30000, with images from 0x100 and views
        // from 0x200. They must differ from one another and from the depth target's, or a change
        // of target would look like the same attachments.
        for (u32 k = 0; k < 3; ++k) {
            colour[k].address = 0x10000 * (k + 1);
            colour[k].imageWidth = colour[k].imageHeight = 64;
            colour[k].image.image = reinterpret_cast<VkImage>(0x100 + k);
            colour[k].image.view = reinterpret_cast<VkImageView>(0x200 + k);
        }
        depth.address = 0x80000;
        depth.imageWidth = depth.imageHeight = 64;
        depth.image.image = reinterpret_cast<VkImage>(0x300);
        depth.image.view = reinterpret_cast<VkImageView>(0x301);
    }
    // The result points at the fixture's own targets, so it must not outlive the fixture, and two
    // draws with the same slots name the same attachments.
    Gpu::DrawTargets Draw(std::initializer_list<u32> slots, bool withDepth) {
        Gpu::DrawTargets d;
        d.minWidth = d.minHeight = 64;
        for (u32 n : slots) {
            d.colour[n] = &colour[n];
            d.colourView[n] = colour[n].image.view;
            // The count is the highest slot plus one, not the number of slots: {0, 2} gives 3 and
            // leaves slot 1 without a target.
            d.colourCount = std::max(d.colourCount, n + 1);
        }
        d.depth = withDepth ? &depth : nullptr;
        return d;
    }
    // Takes the draw by mutable reference because starting a pass can change it: a depth clear
    // folded into the load op is removed from clearAspects.
    void Begin(Gpu::DrawTargets& d, std::span<const Gpu::ResourceUse> uses = {}) {
        Gpu::BeginDrawPass(c, d, uses, 0);
    }
    Gpu::BarrierEnv env;
    Gpu::RecordingThread t;
    Gpu::OpenPass open;
    Gpu::PassCalls calls;
    // Built from `t`, `open` and `calls`, so it is declared after them.
    Gpu::PassContext c{t, open, calls, false, false, {}};
    Gpu::Target colour[3];
    Gpu::Target depth;
    std::vector<Began> begun;
    std::vector<u64> barriers;
    u32 ends = 0;
    u32 clears = 0;
};

TEST(Passes, DrawsToTheSameAttachmentsShareAPassUntilAHazard) {
    PassFixture f;
    Gpu::DrawTargets a = f.Draw({0}, true);
    f.Begin(a);
    Gpu::DrawTargets b = f.Draw({0}, true);
    f.Begin(b);
    EXPECT_EQ(f.begun.size(), 1u);
    EXPECT_TRUE(f.barriers.empty());
    // Sampling what the pass wrote ends it, with a barrier, and begins a new one.
    const Gpu::ResourceUse sampled[] = {{reinterpret_cast<u64>(f.colour[0].image.image), 0}};
    Gpu::DrawTargets c = f.Draw({0}, true);
    f.Begin(c, sampled);
    EXPECT_EQ(f.begun.size(), 2u);
    EXPECT_EQ(f.ends, 1u);
    // The draw both samples and renders to colour 0, yet one barrier is enough for the two.
    EXPECT_EQ(f.barriers.size(), 1u);
    // Other attachments are another pass, without a barrier.
    Gpu::DrawTargets d = f.Draw({1}, false);
    f.Begin(d);
    EXPECT_EQ(f.begun.size(), 3u);
    EXPECT_EQ(f.barriers.size(), 1u);
    // Back to colour 0, which the ended pass wrote: the attachments' own barrier comes first.
    Gpu::DrawTargets e = f.Draw({0}, false);
    f.Begin(e);
    // An assertion that stops the test, since the next line would index past the vector if the
    // barrier were absent.
    ASSERT_EQ(f.barriers.size(), 2u);
    // The mask names the depth stages' accesses too, although this draw has no depth: the
    // attachment barrier is the same for either kind.
    EXPECT_EQ(f.barriers[1], VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT |
                                 VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                 VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
}

// Two targets drawn in turn: one attachment barrier orders both targets' earlier passes, so only
// every other switch records one; sampling a target written before it still needs the full one.
TEST(Passes, AnAttachmentBarrierOrdersTheEarlierPassesButNotTheirReads) {
    PassFixture f;
    const auto kAttachments = VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT |
                              VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                              VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    // Traced: the first 0 and 1 need nothing. The second 0 records a barrier, which also covers
    // the first pass on 1, so the second 1 needs none. The last 0 follows a pass on 0 made after
    // that barrier and records another. That makes five passes and two barriers.
    for (u32 slot : {0u, 1u, 0u, 1u, 0u}) {
        Gpu::DrawTargets d = f.Draw({slot}, false);
        f.Begin(d);
    }
    EXPECT_EQ(f.begun.size(), 5u);
    EXPECT_EQ(f.barriers, (std::vector<u64>{kAttachments, kAttachments}));
    // Colour 1's last pass came before the last attachment barrier, which does not make its
    // bytes visible to a shader.
    const Gpu::ResourceUse sampled[] = {{reinterpret_cast<u64>(f.colour[1].image.image), 0}};
    // Slot 2 is new to this test, so the attachment itself asks for no barrier and the third one
    // can come only from the sampled use.
    Gpu::DrawTargets e = f.Draw({2}, false);
    f.Begin(e, sampled);
    ASSERT_EQ(f.barriers.size(), 3u);
    // Tests the one bit that matters for the read, leaving the full barrier free to carry others.
    EXPECT_NE(f.barriers[2] & VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, 0u);
}

TEST(Passes, ANewPassHasTheDrawsAttachments) {
    // The fields from colourCount on are expectations. A depthLoad of MAX_ENUM matches what the
    // recorder stores when there is no depth attachment.
    struct Case {
        const char* name;
        std::initializer_list<u32> slots;
        bool depth;
        bool stencil;
        u32 clearAspects;
        bool fullCover;
        u32 colourCount;
        bool nullSecond;
        VkAttachmentLoadOp depthLoad;
        u32 aspectsAfter;
    } cases[] = {
        {"slots 0 and 2", {0, 2}, false, false, 0, false, 3, true, VK_ATTACHMENT_LOAD_OP_MAX_ENUM, 0},
        {"a whole-target depth clear is folded", {0}, true, false, VK_IMAGE_ASPECT_DEPTH_BIT, true, 1, false,
         VK_ATTACHMENT_LOAD_OP_CLEAR, 0},
        {"a partial one is left for the clear", {0}, true, false, VK_IMAGE_ASPECT_DEPTH_BIT, false, 1, false,
         VK_ATTACHMENT_LOAD_OP_LOAD, VK_IMAGE_ASPECT_DEPTH_BIT},
        {"stencil attached with the target's stencil", {}, true, true, 0, false, 0, false, VK_ATTACHMENT_LOAD_OP_LOAD,
         0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new fixture for each case, so no open pass from the previous one can be kept in place
        // of a begin.
        PassFixture f;
        f.depth.stencil = k.stencil ? 1 : 0;
        Gpu::DrawTargets d = f.Draw(k.slots, k.depth);
        d.clearAspects = k.clearAspects;
        d.fullCover = k.fullCover;
        f.Begin(d);
        ASSERT_EQ(f.begun.size(), 1u);
        const Began& b = f.begun[0];
        EXPECT_EQ(b.colourCount, k.colourCount);
        if (k.nullSecond) {
            // The gap must be passed as a null view. Dropping it would move slot 2's target to
            // index 1, where the shader's output 2 would miss it.
            EXPECT_EQ(b.views[1], VK_NULL_HANDLE);
            EXPECT_NE(b.views[2], VK_NULL_HANDLE);
        }
        EXPECT_EQ(b.depth, k.depth);
        EXPECT_EQ(b.stencil, k.stencil);
        EXPECT_EQ(b.depthLoad, k.depthLoad);
        // Zero means the load op took over the clear. A bit still set means the clear has yet to
        // be recorded, as with the partial one, whose LOAD keeps the texels outside it.
        EXPECT_EQ(d.clearAspects, k.aspectsAfter);
        EXPECT_EQ(b.area.width, 64u);
    }
}

TEST(Passes, AKeptPassClearsDepthAsAnAttachmentClear) {
    PassFixture f;
    Gpu::DrawTargets a = f.Draw({0}, true);
    f.Begin(a);
    Gpu::DrawTargets b = f.Draw({0}, true);
    b.clearAspects = VK_IMAGE_ASPECT_DEPTH_BIT;
    b.fullCover = true;
    b.scissor = {{0, 0}, {64, 64}};
    // A load op acts when a pass begins, so it cannot serve a pass already open. The clear goes
    // inside that pass instead, and the aspect is dropped from the draw so that it is not cleared
    // a second time.
    Gpu::RecordDepthClears(f.c, b, {}, 0);
    EXPECT_EQ(f.begun.size(), 1u);
    EXPECT_EQ(f.clears, 1u);
    EXPECT_EQ(b.clearAspects, 0u);
}

TEST(Passes, AColourPassAfterADepthPassSplitsTheSecondaryUnlessACpuQueryIsOpen) {
    for (bool queryOpen : {false, true}) {
        SCOPED_TRACE(queryOpen);
        PassFixture f;
        u32 splits = 0;
        f.c.splitAfterDepthPass = true;
        f.c.split = [&splits] { ++splits; };
        Gpu::DrawTargets a = f.Draw({0}, true);
        f.Begin(a);
        // Set after the depth pass has begun, so the flag bears on the switch to the colour pass
        // alone.
        f.c.cpuQueryOpen = queryOpen;
        Gpu::DrawTargets b = f.Draw({0}, false);
        f.Begin(b);
        EXPECT_EQ(splits, queryOpen ? 0u : 1u);
        // The colour pass begins either way; the open query holds back the split, not the change
        // of pass.
        EXPECT_EQ(f.begun.size(), 2u);
    }
}

TEST(Passes, EachPassIsLabelledByItsTargets) {
    labels.clear();
    PassFixture f;
    f.c.beginLabel = &Label;
    Gpu::DrawTargets a = f.Draw({0}, true);
    f.Begin(a);
    Gpu::DrawTargets b = f.Draw({0}, true);
    f.Begin(b); // kept: no second label
    ASSERT_EQ(labels.size(), 1u);
    // Addresses are in hexadecimal without a prefix: colour slot 0 at 0x10000, its size, then
    // depth at 0x80000.
    EXPECT_EQ(labels[0], "pass c0 10000 64x64 z 80000");
}

} // namespace
