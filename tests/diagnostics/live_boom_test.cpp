// The glitch checker's model: its exports' blocks, configuration operations, the incident ring,
// mutes, the choice of collected incidents and the allocation lookup, on a model of the test's
// own with a clock the test moves.
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "diagnostics/frame_capture.h"
#include "diagnostics/live_boom.h"
#include "support/log_capture.h"

namespace {

namespace LB = Zeph::LiveBoom;
namespace FrameCapture = Zeph::FrameCapture;

// A global because the model takes its clock as a plain function pointer, which cannot carry
// state.
s64 g_now = 0;
s64 FakeNow() { return g_now; }
constexpr s64 kSecond = 1'000'000'000;

// Gives each test a model, applied flags and frame capture of its own, so the process's model
// keeps the defaults that the first test checks.
struct Checker {
    explicit Checker(u32 level = 1) : capture(1), model(std::make_unique<LB::Model>(level, applied, capture, &FakeNow)) {
        // Each new Checker puts the shared clock back to 100 seconds, also for one that still
        // exists.
        g_now = 100 * kSecond;
    }
    LB::Config& config() { return model->Configuration(); }
    // Flags in the configuration are only a request: they take effect when kApply copies them to
    // the applied word.
    u32 Apply(u32 flags) {
        config().flags = flags;
        return static_cast<u32>(model->ConfigOp(LB::kApply));
    }

    // Both this and the capture are handed to the model, so they are declared first and destroyed
    // after it.
    std::atomic<u32> applied{0};
    FrameCapture::Capture capture;
    std::unique_ptr<LB::Model> model;
};

LB::Incident Make(u32 reason, u64 vs = 0, u32 elem = 0) {
    // Zeroed first, so fields a test leaves out cannot vary the kind key.
    LB::Incident i{};
    i.reasonMask = reason;
    i.drawIdx = 0xFFFFFFFF;
    i.vsAddr = vs;
    i.elemIdx = elem;
    i.frame = 7;
    std::snprintf(i.note, sizeof(i.note), "reason %x", reason);
    return i;
}

TEST(LiveBoom, TheBlocksAndTheirDefaults) {
    const LB::Descriptor* d = zeph_boom();
    EXPECT_EQ(d->version, 2u);
    EXPECT_EQ(d->ringRecords, 256u);
    EXPECT_EQ(d->recordSize, 336u);
    EXPECT_EQ(d->configSize, 160u);
    // The descriptor holds the configuration's address as an integer, which is cast back below to
    // read the defaults.
    EXPECT_EQ(d->config, reinterpret_cast<u64>(&LB::ProcessModel().Configuration()));
    const LB::Config& c = *reinterpret_cast<const LB::Config*>(d->config);
    EXPECT_EQ(c.flags, 0u);
    EXPECT_EQ(c.trigger, 0xFFu);
    EXPECT_EQ(c.freezeMs, 60000u);
    EXPECT_EQ(c.boneRowMin, -1.0f);
    EXPECT_EQ(c.boneRowMax, 10000.0f);
    EXPECT_EQ(c.boneOffsetMax, 100000.0f);
    EXPECT_EQ(c.jump, 100.0f);
    EXPECT_EQ(c.anchorMoveMax, 15.0f);
    EXPECT_EQ(c.velocitySplit, 50.0f);
    EXPECT_EQ(c.vertexAbsMax, 1000000.0f);
    EXPECT_EQ(c.maxDraws, 4096u);
    EXPECT_EQ(d->imageBase.load(), 0u) << "0 until the start";
    EXPECT_EQ(d->allocationRecords.load(), 0u);

    // At level 0 operations do nothing: even with all flags requested, the apply bit in 7 leaves
    // the applied word at 0.
    Checker off{0};
    off.config().flags = LB::kAllFlags;
    EXPECT_EQ(off.model->ConfigOp(7), 0u);
    EXPECT_EQ(off.applied.load(), 0u);
}

TEST(LiveBoom, OperationsClearMutesResetAndApply) {
    Checker c;
    c.Apply(LB::kOn);
    for (int k = 0; k < 3; ++k) {
        LB::Incident i = Make(0x08, 0x1000 + k);
        ASSERT_TRUE(c.model->RaiseIncident(i));
    }
    EXPECT_EQ(c.model->ConfigOp(0), 3u) << "no operation returns the count";
    c.config().muteReasons = 0x10;
    c.config().muteCallersCount = 3;
    c.config().focusVs = 0x55;
    // The value 7 asks for all three operations at once. The returned count is 0 and not 3, so it
    // is taken after the reset.
    EXPECT_EQ(c.model->ConfigOp(7), 0u);
    EXPECT_EQ(c.config().muteReasons, 0u);
    EXPECT_EQ(c.config().muteCallersCount, 0u);
    EXPECT_EQ(c.config().focusVs, 0x55u) << "before the mutes";
    EXPECT_EQ(c.model->Desc().written.load(), 0u);
    // Sequences start at 1, so 0 marks an empty slot.
    EXPECT_EQ(c.model->RingRecord(0).seq, 0u);
    EXPECT_EQ(c.model->resetRequest.load(), 1u);

    struct Case {
        u32 flags;
        u32 delay;
        u32 applied;
    } cases[] = {{LB::kOn, 70000, 50000}, {LB::kGuards, 70000, 0}, {LB::kOn, 1234, 1234}};
    // The delay is capped at 50000 and counts only while kOn is applied: kGuards alone gives 0
    // whatever was configured.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.flags);
        // A new capture for each case, so a line logged by an earlier one cannot satisfy the
        // check. The line shows the delay in effect, not the configured one.
        TestSupport::LogCapture log;
        c.config().delayUs = k.delay;
        c.Apply(k.flags);
        EXPECT_EQ(c.model->AppliedDelayUs(), k.applied);
        EXPECT_EQ(c.applied.load(), k.flags);
        EXPECT_TRUE(log.Contains(fmt::format("LiveBoom: flags={:#x} trigger=0xff delay_us={} jump=100", k.flags, k.applied)));
    }
}

TEST(LiveBoom, TheRingKeepsTheLatestAndMutesLeaveNoTrace) {
    Checker c;
    c.Apply(LB::kOn);
    // One more than the 256 slots: sequence 257 lands in slot 0 over sequence 1, and slot 1 still
    // holds sequence 2.
    for (u32 k = 1; k <= 257; ++k) {
        LB::Incident i = Make(0x08);
        i.aux0 = k;
        ASSERT_TRUE(c.model->RaiseIncident(i));
        // RaiseIncident fills in the caller's incident as well as the ring, which is why later
        // tests can read the sequence, the collect mark and the allocation from their own
        // variable.
        EXPECT_EQ(i.seq, k);
    }
    EXPECT_EQ(c.model->Desc().incidents.load(), 257u);
    EXPECT_EQ(c.model->RingRecord(0).seq, 257u);
    EXPECT_EQ(c.model->RingRecord(0).aux0, 257u);
    EXPECT_EQ(c.model->RingRecord(1).seq, 2u);
    EXPECT_NE(c.model->RingRecord(0).threadId, 0u);
    EXPECT_EQ(c.model->RingRecord(0).time, static_cast<u64>(g_now));

    // The counts say how many entries from the front are used. With a count of 2 the entry at
    // index 2 is ignored, and a count above 4 is treated as 4.
    c.config().muteVs[0] = 0xA;
    c.config().muteVs[2] = 0xC;
    c.config().muteCallers[1] = 0x1234;
    struct Case {
        const char* name;
        u32 reason;
        u64 vs;
        u32 caller;
        u32 vsCount;
        u32 callerCount;
        bool muted;
    } cases[] = {
        {"muted reason", 0x10, 0, 0, 0, 0, true},
        {"first vs entry", 0x08, 0xA, 0, 2, 0, true},
        {"third entry past the count", 0x08, 0xC, 0, 2, 0, false},
        {"a count of 9 means all four", 0x08, 0xC, 0, 9, 0, true},
        {"caller", 0x20, 0, 0x1234, 0, 2, true},
        {"caller past the count", 0x20, 0, 0x1234, 0, 1, false},
        {"a zero vs address is never muted", 0x08, 0, 0, 4, 0, false},
    };
    c.config().muteReasons = 0x10;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c.config().muteVsCount = k.vsCount;
        c.config().muteCallersCount = k.callerCount;
        const u64 before = c.model->Desc().incidents.load();
        LB::Incident i = Make(k.reason, k.vs);
        // The caller mutes compare against this field, which holds the caller of the allocation.
        i.allocVa = k.caller;
        EXPECT_EQ(c.model->RaiseIncident(i), !k.muted);
        EXPECT_EQ(c.model->Desc().incidents.load(), before + (k.muted ? 0 : 1));
    }
}

// A freeze time of 0 stands for the default 60000 ms; other values are held between 1000 and
// 300000, so 500 becomes 1000 and 400000 becomes 300000.
TEST(LiveBoom, CollectedIncidentsFreezeForTheirClampedTime) {
    struct Case {
        u32 freezeMs;
        u32 pending;
    } cases[] = {{0, 60000}, {500, 1000}, {1000, 1000}, {1001, 1001}, {400000, 300000}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.freezeMs);
        // A new model for each case, because a collection uses up the arm.
        Checker c;
        c.config().freezeMs = k.freezeMs;
        c.Apply(LB::kOn | LB::kArmOnce);
        LB::Incident i = Make(0x08);
        ASSERT_TRUE(c.model->RaiseIncident(i));
        EXPECT_EQ(i.collect, 1u);
        EXPECT_EQ(c.capture.PendingFreezeMsForTest(), k.pending);
        EXPECT_EQ(c.capture.flags.load(), Zeph::LiveFrame::kFreeze);
    }
}

TEST(LiveBoom, ArmOnceCollectsOneIncidentAndClearsOnlyTheAppliedBit) {
    Checker c;
    c.config().trigger = 0x08;
    c.Apply(LB::kOn | LB::kArmOnce);
    LB::Incident outside = Make(0x10);
    ASSERT_TRUE(c.model->RaiseIncident(outside));
    EXPECT_EQ(outside.collect, 0u) << "not a trigger reason: the arm stays";
    LB::Incident first = Make(0x08);
    LB::Incident second = Make(0x08);
    ASSERT_TRUE(c.model->RaiseIncident(first));
    ASSERT_TRUE(c.model->RaiseIncident(second));
    EXPECT_EQ(first.collect, 1u);
    EXPECT_EQ(second.collect, 0u);
    EXPECT_EQ(c.applied.load(), LB::kOn);
    // The request keeps the bit although the applied word lost it, so another kApply would arm the
    // checker again.
    EXPECT_EQ(c.config().flags, LB::kOn | LB::kArmOnce);
    EXPECT_FALSE(c.model->TakeCollected()) << "nothing is queued without automatic collection";
}

TEST(LiveBoom, AutomaticCollectionLimits) {
    Checker c;
    c.Apply(LB::kOn | LB::kAutoCollect);
    // One per kind, and one per two seconds even for different kinds.
    LB::Incident a = Make(0x08, 0x100);
    // Raised one second after the first, so the two-second gap refuses it although its kind is
    // new. The third comes at four seconds, past the gap, and is refused because its kind was
    // already collected.
    LB::Incident soon = Make(0x08, 0x200);
    LB::Incident again = Make(0x08, 0x100);
    ASSERT_TRUE(c.model->RaiseIncident(a));
    g_now += 1 * kSecond;
    ASSERT_TRUE(c.model->RaiseIncident(soon));
    g_now += 3 * kSecond;
    ASSERT_TRUE(c.model->RaiseIncident(again));
    EXPECT_EQ(a.collect, 1u);
    EXPECT_EQ(soon.collect, 0u);
    EXPECT_EQ(again.collect, 0u);
    const std::optional<LB::KindEntry> kind = c.model->Kind(LB::KindKey(a));
    ASSERT_TRUE(kind);
    // Refused incidents still count towards their kind: the first and the third share a key, the
    // second has its own.
    EXPECT_EQ(kind->count, 2u);
    EXPECT_EQ(kind->collectedSeq, a.seq);
    EXPECT_STREQ(kind->note, "reason 8");
    const std::optional<LB::Incident> queued = c.model->TakeCollected();
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->seq, a.seq);
    EXPECT_FALSE(c.model->TakeCollected());

    // A change the GPU's known reads did not touch is never collected.
    g_now += 3 * kSecond;
    // With reason 0x20 this field carries bits instead of a plain index: bit 30 alone prevents
    // collection, and bit 31 beside it allows it.
    LB::Incident unread = Make(0x20, 0, 1u << 30);
    unread.allocVa = 0x77;
    ASSERT_TRUE(c.model->RaiseIncident(unread));
    EXPECT_EQ(unread.collect, 0u);
    LB::Incident read = Make(0x20, 0, (1u << 30) | (1u << 31));
    read.allocVa = 0x77;
    // The clock has not moved since the refused incident, so only a collected one starts the
    // two-second wait.
    ASSERT_TRUE(c.model->RaiseIncident(read));
    EXPECT_EQ(read.collect, 1u) << "the GPU read it: another kind, collected";

    // Sixteen per process, a reset notwithstanding.
    c.model->ConfigOp(LB::kReset);
    // Two collections were made above and survive the reset, so fourteen remain. New shader
    // addresses and steps of three seconds keep the other two limits out of the way.
    for (u64 k = 0; c.model->CollectionsForTest() < 16; ++k) {
        g_now += 3 * kSecond;
        LB::Incident i = Make(0x08, 0x1000 + k);
        ASSERT_TRUE(c.model->RaiseIncident(i));
        ASSERT_EQ(i.collect, 1u);
    }
    g_now += 3 * kSecond;
    // A new kind after a long enough gap, so only the total of sixteen can refuse it.
    LB::Incident late = Make(0x08, 0x9999);
    ASSERT_TRUE(c.model->RaiseIncident(late));
    EXPECT_EQ(late.collect, 0u);
    EXPECT_EQ(c.model->CollectionsForTest(), 16u);
}

TEST(LiveBoom, KindsGroupByShaderBoneOrCaller) {
    LB::Incident vertex = Make(0x08, 0x100);
    LB::Incident otherElement = vertex;
    otherElement.elemIdx = 5;
    EXPECT_EQ(LB::KindKey(vertex), LB::KindKey(otherElement)) << "vertex findings group by shader";
    LB::Incident bone = Make(0x01, 0x100);
    LB::Incident otherBone = bone;
    otherBone.elemIdx = 5;
    // Bone findings include the element, so two bones under one shader are separate kinds.
    EXPECT_NE(LB::KindKey(bone), LB::KindKey(otherBone));
    LB::Incident guard = Make(0x10);
    guard.allocVa = 0x40;
    // For guard faults the code address that wrote is part of the key, so two writers to one
    // allocation are told apart.
    guard.rip = 0x1000;
    LB::Incident otherRip = guard;
    otherRip.rip = 0x2000;
    EXPECT_NE(LB::KindKey(guard), LB::KindKey(otherRip));
    LB::Incident post = Make(0x20);
    post.allocVa = 0x40;
    LB::Incident postOtherRip = post;
    postOtherRip.rip = 0x2000;
    EXPECT_EQ(LB::KindKey(post), LB::KindKey(postOtherRip)) << "only guard faults count the writer";
    // The 64-bit FNV prime. A vertex key is one round of it: the shader address is combined with
    // the reason by exclusive or, then multiplied.
    constexpr u64 P = 0x100000001B3ull;
    EXPECT_EQ(LB::KindKey(vertex), (0x100ull ^ 0x08) * P);
}

TEST(LiveBoom, AllocationsAreFoundNewestFirst) {
    Checker c;
    EXPECT_FALSE(c.model->FindAllocation(0x1000));
    c.model->RecordAllocation(0x1000, 0xA, 0x100, 0x1000010, 5);
    // Lies inside the first range, so 0x1090 belongs to both and the newer record wins. It ends
    // before 0x10C0, so that address falls back to the older one.
    c.model->RecordAllocation(0x1080, 0xA, 0x40, 0x1000020, 5);
    c.model->RecordAllocation(0x5000, 0xA, 0x10, 0x1000030, 5);
    struct Case {
        u64 address;
        u32 caller; // 0: none
    } cases[] = {{0x1000, 0x1000010}, {0x1090, 0x1000020}, {0x10C0, 0x1000010}, {0x5010, 0}, {0x4FFF, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.address);
        const std::optional<LB::AllocationHit> hit = c.model->FindAllocation(k.address);
        EXPECT_EQ(hit ? hit->caller : 0u, k.caller);
    }
    // A record being rewritten is skipped.
    c.model->AllocRing()[1].seq.store(0);
    EXPECT_EQ(c.model->FindAllocation(0x1090)->caller, 0x1000010u);
    // An incident with AllocTrace applied is given its allocation.
    c.Apply(LB::kOn | LB::kAllocTrace);
    LB::Incident i = Make(0x20);
    // Four bytes into the allocation at 0x5000; the lookup goes by this address and fills in the
    // caller, size and base.
    i.addr = 0x5004;
    ASSERT_TRUE(c.model->RaiseIncident(i));
    EXPECT_EQ(i.allocVa, 0x1000030u);
    EXPECT_EQ(i.allocSize, 0x10u);
    EXPECT_EQ(i.allocBase, 0x5000u);
    EXPECT_EQ(c.model->Desc().allocations.load(), 3u);

    // A full ring wraps: the oldest record is gone.
    for (u32 k = 0; k < LB::kAllocRecords; ++k) {
        c.model->RecordAllocation(0x100000 + k * 16, 0xB, 16, 0x1000040, 6);
    }
    EXPECT_FALSE(c.model->FindAllocation(0x1000));
    EXPECT_EQ(c.model->FindAllocation(0x100000 + 16 * 100 + 3)->caller, 0x1000040u);
}

} // namespace
