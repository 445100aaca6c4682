// The global barrier's two kinds as the driver receives them, the hazard lists' transitions at
// barriers and pass ends, the conflict test of a draw, and a block's summary.
#include <gtest/gtest.h>

#include "gpu/vulkan/hazards/hazards.h"

namespace {

using Gpu::ResourceUse;
using Handles = std::vector<u64>;

// One pipelineBarrier call, flattened. Buffer and image barriers are added up in otherBarriers so
// that a test can require there to be none; the masks are those of the first global barrier.
struct Recorded {
    VkCommandBuffer cmd;
    u32 memoryBarriers;
    u32 otherBarriers;
    VkDependencyFlags flags;
    Gpu::BarrierMasks masks;
};

// A recording thread whose driver calls are written down.
struct Thread {
    Thread() {
        // The stubs capture this, and t.env points at a member, so a Thread has to stay where it
        // was constructed. The tests build it in place and never copy or move it.
        env.calls.pipelineBarrier = [this](VkCommandBuffer cmd, const VkDependencyInfo& info) {
            const VkMemoryBarrier2& b = info.pMemoryBarriers[0];
            barriers.push_back({cmd, info.memoryBarrierCount,
                                info.bufferMemoryBarrierCount + info.imageMemoryBarrierCount, info.dependencyFlags,
                                {b.srcStageMask, b.srcAccessMask, b.dstStageMask, b.dstAccessMask}});
        };
        // Ends of rendering, query ends and timestamps go into one list, because the order between
        // them is what matters.
        env.calls.endRendering = [this](VkCommandBuffer) { calls.push_back("end rendering"); };
        env.calls.endQuery = [this](VkCommandBuffer, VkQueryPool pool, u32 q) {
            calls.push_back("end query " + std::to_string(reinterpret_cast<u64>(pool)) + " " + std::to_string(q));
        };
        env.calls.writeTimestamp = [this](VkCommandBuffer, VkQueryPool, u32 q) {
            calls.push_back("timestamp " + std::to_string(q));
        };
        t.env = &env;
        t.cmd = Own();
    }
    // Invented handle values: the stubs record them and the tests compare them, but nothing here
    // uses them as real command buffers.
    static VkCommandBuffer Own() { return reinterpret_cast<VkCommandBuffer>(0x100); }
    static VkCommandBuffer Other() { return reinterpret_cast<VkCommandBuffer>(0x200); }
    // A use is {handle, written}. Bit i of vertexUses marks uses[i] as read or written by the
    // vertex stage, so 1 stands for the first use.
    void Draw(std::vector<ResourceUse> uses, u64 vertexUses = 0) {
        t.pass.open = true;
        Gpu::NoteDrawResources(t.hazards, uses, vertexUses);
    }
    Gpu::BarrierEnv env;
    Gpu::RecordingThread t;
    std::vector<Recorded> barriers;
    std::vector<std::string> calls;
};

bool SameMasks(const Gpu::BarrierMasks& a, const Gpu::BarrierMasks& b) {
    return a.srcStage == b.srcStage && a.srcAccess == b.srcAccess && a.dstStage == b.dstStage &&
           a.dstAccess == b.dstAccess;
}

TEST(Barrier, BothKindsReachTheDriverAsOneGlobalMemoryBarrier) {
    struct Case {
        bool pixelAndComputeOnly;
        Gpu::BarrierMasks expected;
    };
    // The pixel-and-compute kind leaves the vertex shader bit, 8, out of both stage masks: 0x1F88
    // becomes 0x1F80. Source access is the same for both kinds.
    const Case cases[] = {
        {false, {0x1F88, 0x400001500, 0x1000041F88, 0x700101F8A}},
        {true, {0x1F80, 0x400001500, 0x1F80, 0x700001F80}},
    };
    for (const Case& c : cases) {
        Thread th;
        Gpu::Barrier(th.t, th.t.cmd, c.pixelAndComputeOnly);
        ASSERT_EQ(th.barriers.size(), 1u);
        const Recorded& r = th.barriers[0];
        EXPECT_EQ(r.memoryBarriers, 1u);
        // The barrier names no single buffer or image, which is why the thread's lists can be
        // emptied as a whole afterwards.
        EXPECT_EQ(r.otherBarriers, 0u);
        EXPECT_EQ(r.flags, 0u);
        EXPECT_TRUE(SameMasks(r.masks, c.expected)) << c.pixelAndComputeOnly;
    }
}

TEST(Barrier, HazardListsMoveAtBarriersOfTheThreadsOwnCommandBuffer) {
    Thread th;
    Gpu::HazardState& h = th.t.hazards;
    // Handle 1 is written and handle 2 only read, so only 1 may turn up among the pending writes.
    th.Draw({{1, 1}, {2, 0}});
    Gpu::EndRendering(th.t, false); // pass writes become pending
    EXPECT_EQ(h.pendingWrites.Items(), Handles{1});
    EXPECT_EQ(h.touched.Items(), (Handles{1, 2}));

    th.env.debugLevel = 1;
    // The counter is shared by the whole process, so only its growth can be checked.
    const u64 counted = Gpu::BarrierCount.load();
    Gpu::Barrier(th.t, Thread::Other(), false); // another command buffer: counted, lists kept
    EXPECT_EQ(Gpu::BarrierCount.load(), counted + 1);
    EXPECT_EQ(h.pendingWrites.Items(), Handles{1});
    EXPECT_FALSE(h.barrierSeen);

    // This kind does not cover vertex reads. The pending write 1 is therefore moved to
    // vertexUnsafeWrites instead of being forgotten.
    Gpu::Barrier(th.t, th.t.cmd, true); // first barrier: snapshot, then unsafe for vertex reads
    EXPECT_TRUE(h.barrierSeen);
    EXPECT_EQ(h.writesBeforeFirstBarrier.Items(), Handles{1});
    EXPECT_EQ(h.vertexUnsafeWrites.Items(), Handles{1});
    EXPECT_TRUE(h.pendingWrites.Empty());
    EXPECT_TRUE(h.touched.Empty());
    EXPECT_FALSE(h.completeBarrierSeen);

    // A second write, so that the complete barrier has a pending one to deal with besides the
    // vertex-unsafe one.
    th.Draw({{3, 1}});
    Gpu::EndRendering(th.t, false);
    Gpu::Barrier(th.t, th.t.cmd, false); // complete: vertex reads are safe again
    EXPECT_TRUE(h.completeBarrierSeen);
    EXPECT_TRUE(h.vertexUnsafeWrites.Empty());
    EXPECT_EQ(h.writesBeforeFirstBarrier.Items(), Handles{1}); // the snapshot stays the first one
}

TEST(EndRendering, PassEndsAndLeadingBarriers) {
    struct Case {
        const char* name;
        bool passOpen;
        bool touchedBefore;
        bool barrierBefore;
        size_t barriers;
        bool wantsLeading;
    };
    const Case cases[] = {
        {"nothing open, nothing pending, no barrier yet: only asked for", false, false, false, 0, true},
        {"the same after a barrier: nothing", false, false, true, 0, false},
        {"nothing open but something touched: a barrier", false, true, false, 1, false},
        {"a pass that wrote nothing still ends in a barrier", true, false, false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Thread th;
        if (c.barrierBefore) {
            Gpu::Barrier(th.t, th.t.cmd, false);
            // Drops the barrier of the setup, so the count below is that of EndRendering alone.
            th.barriers.clear();
        }
        if (c.touchedBefore) {
            // Noted without opening a pass: handle 7 is touched, but nothing has been written.
            Gpu::NoteDrawResources(th.t.hazards, std::vector<ResourceUse>{{7, 0}}, 0);
        }
        th.t.pass.open = c.passOpen;
        // Copied first, because EndRendering changes the state in place.
        const Gpu::HazardState before = th.t.hazards;
        Gpu::EndRendering(th.t, true);
        ASSERT_EQ(th.barriers.size(), c.barriers);
        if (c.barriers == 1) {
            // The barrier that closes a pass is of the narrower kind, so vertex reads of the
            // pass's writes still need a complete one.
            EXPECT_TRUE(SameMasks(th.barriers[0].masks, Gpu::kPixelAndComputeBarrier));
        }
        EXPECT_EQ(th.t.hazards.wantsLeadingBarrier, c.wantsLeading);
        EXPECT_FALSE(th.t.pass.open);
        // Only the case with an earlier barrier and nothing since gets here. With nothing to
        // protect, the call must leave the lists as they were.
        if (c.barriers == 0 && !c.wantsLeading) {
            EXPECT_EQ(th.t.hazards.barrierSeen, before.barrierSeen);
            EXPECT_EQ(th.t.hazards.touched.Items(), before.touched.Items());
        }
    }
}

TEST(EndRendering, EndsTheOcclusionQueryAndWritesThePassEndTimestamp) {
    Thread th;
    // The stub prints the handle in decimal, so 0x77 appears as 119 below.
    th.env.occlusionPool = reinterpret_cast<VkQueryPool>(0x77);
    th.env.profilingMode = 1;
    th.env.timingBase = 1000;
    th.t.pass = {true, 5, 12};
    Gpu::EndRendering(th.t, false);
    // The query has to end while rendering is still open, as Vulkan requires of a query begun
    // inside it. The timestamp follows the end of rendering so that it covers the whole pass.
    EXPECT_EQ(th.calls, (std::vector<std::string>{"end query 119 5", "end rendering", "timestamp 1016"}));
    // Minus one stands for none, since 0 is a valid query index. The reset keeps a later end from
    // closing the same query twice.
    EXPECT_EQ(th.t.pass.activeQuery, -1);
    EXPECT_EQ(th.t.pass.timestampPair, -1);
    // The false argument asks for no closing barrier; ordering the writes is left to a later one.
    EXPECT_TRUE(th.barriers.empty());
    th.calls.clear();
    Gpu::EndRendering(th.t, false); // already closed
    EXPECT_TRUE(th.calls.empty());
}

TEST(Barrier, TheTwoKindsAtOneSiteAreCountedApart) {
    Thread th;
    th.env.countSites = true;
    // The counts belong to a process-wide object, so whatever earlier tests left is taken out
    // first.
    Gpu::BarrierSites::Instance().Take();
    // A site is the place of the call in the source. One lambda gives all three calls the same
    // place, so two entries can only come from the two kinds.
    auto at = [&](bool kind) { Gpu::Barrier(th.t, th.t.cmd, kind); };
    at(false);
    at(true);
    at(true);
    const std::map<u32, u64> sites = Gpu::BarrierSites::Instance().Take();
    ASSERT_EQ(sites.size(), 2u);
    // The narrower kind is filed 100000 above the complete one. The map is ordered by key, so
    // begin is the single complete barrier and rbegin the two narrower ones.
    EXPECT_EQ(sites.rbegin()->first - sites.begin()->first, 100000u);
    EXPECT_EQ(sites.begin()->second, 1u);
    EXPECT_EQ(sites.rbegin()->second, 2u);
    // Taking the counts also empties them.
    EXPECT_TRUE(Gpu::BarrierSites::Instance().Take().empty());
}

TEST(NeedsBarrier, ConflictsOfADrawWithTheThreadsLists) {
    struct Case {
        const char* name;
        Handles passWrites, pendingWrites, touched, vertexUnsafe;
        std::vector<ResourceUse> uses;
        u64 vertexUses;
        bool needs;
        bool pixelSuffices;
    };
    // With uses {9, 5} and vertexUses 1, only handle 9 is a vertex use, so the vertex-unsafe 5
    // read by the pixel stage is no conflict. Writing handle 3 conflicts when it was touched
    // outside the pass, but not when the pass itself already writes it as an attachment. Reading
    // it there does conflict.
    const Case cases[] = {
        {"nothing known", {}, {}, {}, {}, {{2, 0}, {1, 1}}, 1, false, true},
        {"a vertex read of a vertex-unsafe write", {}, {}, {}, {5}, {{5, 0}}, 1, true, false},
        {"a pixel read of a vertex-unsafe write is fine", {}, {}, {}, {5}, {{9, 0}, {5, 0}}, 1, false, true},
        {"any use of a pending write", {}, {4}, {}, {}, {{9, 0}, {4, 0}}, 1, true, true},
        {"a vertex use of a pending write needs the complete kind", {}, {4}, {}, {}, {{4, 0}}, 1, true, false},
        {"writing what was touched outside the pass", {}, {}, {3}, {}, {{3, 1}}, 0, true, true},
        {"writing the pass's own attachment", {3}, {}, {3}, {}, {{3, 1}}, 0, false, true},
        {"reading what the pass writes", {3}, {}, {3}, {}, {{3, 0}}, 0, true, true},
        {"a vertex-stage write needs the complete kind", {}, {}, {6}, {}, {{6, 1}}, 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gpu::HazardState h;
        for (u64 x : c.passWrites) h.passWrites.Add(x);
        for (u64 x : c.pendingWrites) h.pendingWrites.Add(x);
        for (u64 x : c.touched) h.touched.Add(x);
        for (u64 x : c.vertexUnsafe) h.vertexUnsafeWrites.Add(x);
        EXPECT_EQ(Gpu::NeedsBarrier(h, c.uses, c.vertexUses), c.needs);
        // Asked on its own, whether or not a barrier is needed: with no vertex conflict the answer
        // is true, as in the first case.
        EXPECT_EQ(Gpu::PixelAndComputeSuffices(h, c.uses, c.vertexUses), c.pixelSuffices);
    }
}

// A dispatch meets what was written since the barrier by any use, and what was used by a write;
// its own uses then wait for the next barrier: writes as pending, reads as touched.
TEST(DispatchConflicts, ADispatchAgainstTheThreadsListsAndItsUsesEntered) {
    struct Case {
        const char* name;
        Handles pendingWrites, touched;
        std::vector<ResourceUse> uses;
        bool conflicts;
        Handles pendingAfter, touchedAfter;
    };
    // Reads go to touched and writes to pending only, so writing the pending handle 4 leaves
    // touched empty. A handle already in a list is not entered twice: pending stays {4}.
    const Case cases[] = {
        {"nothing known", {}, {}, {{2, 0}, {1, 1}}, false, {1}, {2}},
        {"reading a pending write", {4}, {}, {{4, 0}}, true, {4}, {4}},
        {"writing a pending write", {4}, {}, {{4, 1}}, true, {4}, {}},
        {"writing what was touched", {}, {3}, {{3, 1}}, true, {3}, {3}},
        {"reading what was touched", {}, {3}, {{3, 0}}, false, {}, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gpu::HazardState h;
        for (u64 x : c.pendingWrites) h.pendingWrites.Add(x);
        for (u64 x : c.touched) h.touched.Add(x);
        // Asked before the uses are entered; the other way round, a dispatch would conflict with
        // its own writes.
        EXPECT_EQ(Gpu::DispatchConflicts(h, c.uses), c.conflicts);
        Gpu::NoteDispatchResources(h, c.uses);
        EXPECT_EQ(h.pendingWrites.Items(), c.pendingAfter);
        EXPECT_EQ(h.touched.Items(), c.touchedAfter);
        // A dispatch runs outside a pass, so its writes skip the stage in which a draw's writes
        // wait for the pass to end.
        EXPECT_TRUE(h.passWrites.Empty());
    }
}

TEST(SaveBlockHazards, TheSummaryOfABlockWithAndWithoutABarrier) {
    Thread th;
    // Handle 1 is written twice and must be listed once. The mask 2 marks only the second use, the
    // read of handle 2, as a vertex use.
    th.Draw({{1, 1}, {2, 0}, {1, 1}}, 2);
    Gpu::EndRendering(th.t, false);
    // An attachment barrier inside the block leaves its writes to the join all the same.
    Gpu::AttachmentBarrierRecorded(th.t.hazards);
    Gpu::BlockHazards none;
    Gpu::SaveBlockHazards(th.t.hazards, none);
    EXPECT_FALSE(none.barrierSeen);
    EXPECT_EQ(none.writesBeforeFirstBarrier, Handles{1}); // everything is still before the first barrier
    EXPECT_EQ(none.pendingWrites, Handles{1});
    EXPECT_EQ(none.usesBeforeFirstBarrier, (Handles{1, 2}));
    // Handle 1 is listed although its mask bits are clear: it was written, and no complete barrier
    // has followed.
    EXPECT_EQ(none.vertexUsesBeforeCompleteBarrier, (Handles{1, 2}));

    Gpu::BlockHazards block;
    th.t.block = &block;
    // The narrower kind on purpose: it ends the uses before the first barrier, but not the vertex
    // uses before a complete one.
    Gpu::Barrier(th.t, th.t.cmd, true);
    // Comes after the first barrier, so handle 8 must stay out of the snapshot and out of
    // usesBeforeFirstBarrier.
    th.Draw({{8, 1}}, 1);
    Gpu::EndRendering(th.t, false);
    Gpu::SaveBlockHazards(th.t.hazards, block);
    EXPECT_TRUE(block.outOfPassWork);
    EXPECT_TRUE(block.barrierSeen);
    EXPECT_EQ(block.writesBeforeFirstBarrier, Handles{1});
    EXPECT_EQ(block.pendingWrites, Handles{8});
    // Write 1 was pending at the narrower barrier. Write 8 came later and is merely pending.
    EXPECT_EQ(block.vertexUnsafeWrites, Handles{1});
    EXPECT_EQ(block.usesBeforeFirstBarrier, (Handles{1, 2}));
    // Still growing, since no complete barrier has been seen: 8 joins 1 and 2.
    EXPECT_EQ(block.vertexUsesBeforeCompleteBarrier, (Handles{1, 2, 8}));
    Gpu::BlockHazards next;
    // The callback supplies the new block's command buffer, and the thread has to take up both the
    // buffer and the block.
    Gpu::BeginBlockCommands(th.t, &next, [] { return reinterpret_cast<VkCommandBuffer>(0x300); });
    EXPECT_EQ(th.t.cmd, reinterpret_cast<VkCommandBuffer>(0x300));
    EXPECT_EQ(th.t.block, &next);
    // Every list must start empty, or the next block would report uses and writes that belong to
    // the previous one.
    for (const Gpu::HandleList* l : {&th.t.hazards.touched, &th.t.hazards.pendingWrites,
                                     &th.t.hazards.attachmentOrderedWrites, &th.t.hazards.vertexUnsafeWrites,
                                     &th.t.hazards.writesBeforeFirstBarrier, &th.t.hazards.usesBeforeFirstBarrier,
                                     &th.t.hazards.vertexUsesBeforeCompleteBarrier, &th.t.hazards.passWrites}) {
        EXPECT_TRUE(l->Empty());
    }
    // The flags restart too: a barrierSeen carried over would keep the new block from taking its
    // own snapshot at its first barrier.
    EXPECT_FALSE(th.t.hazards.barrierSeen || th.t.hazards.completeBarrierSeen || th.t.hazards.wantsLeadingBarrier);
}

} // namespace
