/*
 * Feeds made-up frame timings to a Profiler and checks what it leaves in its Block: a ring of all
 * frames, a smaller kept ring filled when a spike is found, and the counters beside them.
 * Rig::Frame turns a length in milliseconds into timestamps and hands them to OnFrame; the tests
 * then read the records back through the ring addresses stored in the block. Spikes are judged
 * against earlier totals, so a test first runs steady frames and then one that stands out. The
 * last tests check how settings and the starting mode are limited.
 */
#include "diagnostics/gpu_profiler.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace Zeph::GpuProfiler;

// A block of its own, with rings small enough to wrap in a test when asked.
struct Rig {
    // The members are built before this body runs, so the capacities are set after the profiler's
    // construction but before its first OnFrame.
    explicit Rig(u32 frames = 131'072, u32 zones = 8'388'608) {
        block.all.frameCapacity = frames;
        block.all.zoneCapacity = zones;
        block.kept.frameCapacity = 4096;
        block.kept.zoneCapacity = 4096;
    }
    // A frame of `ms` (one tick a microsecond) with `zones` zones of 0.1 ms starting 0.2 ms apart.
    void Frame(u64 frame, double ms, u32 zones = 0) {
        const u64 us = static_cast<u64>(std::llround(ms * 1000));
        // Start, end of the first phase and end of the frame: the first phase gets a quarter of
        // the time. A 20 ms frame gives 1000, 6000 and 21000, so 5 ms and 15 ms.
        std::vector<u64> t = {1000, 1000 + us / 4, 1000 + us};
        std::vector<u8> descriptors(zones * kDescriptorBytes);
        for (u32 z = 0; z < zones; ++z) {
            // Zone stamps follow the three frame stamps as start and end pairs; zone 1 is 1200 and
            // 1300, which is 0.2 ms into the frame.
            t.push_back(1000 + 200 * z);
            t.push_back(1100 + 200 * z);
            // Frame and zone number go into the first two bytes, so a copied zone can be traced to
            // its frame. Both are cut to 8 bits.
            descriptors[z * kDescriptorBytes] = static_cast<u8>(frame);
            descriptors[z * kDescriptorBytes + 1] = static_cast<u8>(z);
        }
        profiler.OnFrame({false, t, descriptors, zones, 0.001, frame, frame * 10});
    }
    // The index counts records from 0 while their sequence starts at 1, and the remainder finds
    // the slot after a wrap.
    const FrameRecord& AllFrame(u64 index) const {
        return reinterpret_cast<const FrameRecord*>(block.all.frameRing)[index % block.all.frameCapacity];
    }
    const FrameRecord& Kept(u64 index) const {
        return reinterpret_cast<const FrameRecord*>(block.kept.frameRing)[index % block.kept.frameCapacity];
    }
    const ZoneRecord& KeptZone(u64 index) const {
        return reinterpret_cast<const ZoneRecord*>(block.kept.zoneRing)[index % block.kept.zoneCapacity];
    }
    // Needs at least one recorded frame, because it reads the record just before the count.
    bool LastWasSpike() const { return (AllFrame(block.all.framesWritten - 1).flags & kSpikeFlag) != 0; }

    // Must stay above the profiler, which is constructed from it: members are built in the order
    // they are declared.
    Block block = kInitialBlock;
    Profiler profiler{block};
};

// A spike must exceed both 1.25 times the median and the median plus 0.5 ms. With median 1 the
// second bound decides: 1.3 passes 1.25 but not 1.5. The frame's own total is already among the
// stored ones, so 14 earlier frames make 15, one short of the 16 needed.
TEST(GpuProfiler, ASpikeIsWellAboveTheMedianOfTheRecentTotals) {
    struct Case {
        const char* name;
        std::vector<double> before;
        double total;
        bool spike;
    } cases[] = {
        {"15 totals stored", std::vector<double>(14, 8.0), 100.0, false},
        {"exactly 1.25 times the median", std::vector<double>(16, 8.0), 10.0, false},
        {"just above it", std::vector<double>(16, 8.0), 10.1, true},
        {"median 10: 12.6", std::vector<double>(20, 10.0), 12.6, true},
        {"median 10: 12.4", std::vector<double>(20, 10.0), 12.4, false},
        {"median 1: 1.3, within the margin", std::vector<double>(20, 1.0), 1.3, false},
        {"median 1: 1.6", std::vector<double>(20, 1.0), 1.6, true},
        {"the median of the last 64 only", [] {
             std::vector<double> v(40, 100.0);
             v.insert(v.end(), 64, 8.0);
             return v;
         }(), 20.0, true},
        // Of 16 totals the one at index 8 when sorted counts, not the mean of the middle two.
        {"even count", [] {
             // Sorted with the new 3.0 these are eight 1s, the 3 and seven 4s, so index 8 holds 3
             // and the bound is 3.75. The mean of the middle two would be 2, and 3.0 would be a
             // spike.
             std::vector<double> v(8, 1.0);
             v.insert(v.end(), 7, 4.0);
             return v;
         }(), 3.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        for (const double ms : c.before) {
            rig.Frame(1, ms);
        }
        EXPECT_FALSE(rig.LastWasSpike());
        rig.Frame(2, c.total);
        EXPECT_EQ(rig.LastWasSpike(), c.spike);
        EXPECT_EQ(rig.block.spikes, c.spike ? 1u : 0u);
    }
}

// Frames of 8 ms with two zones, then one of 20 ms: the frames before it and the spike go to the
// kept rings, each once.
TEST(GpuProfiler, ASpikeKeepsTheFramesBeforeItThenItselfOnce) {
    Rig rig;
    for (u64 frame = 1; frame <= 20; ++frame) {
        rig.Frame(frame, 8.0, 2);
    }
    EXPECT_EQ(rig.block.kept.framesWritten, 0u);
    EXPECT_EQ(rig.block.kept.frameRing, 0u) << "the kept rings are reserved on first use";
    rig.Frame(21, 20.0, 2);

    ASSERT_EQ(rig.block.kept.framesWritten, Profiler::kRemembered + 1);
    EXPECT_EQ(rig.block.kept.zonesWritten, 2 * (Profiler::kRemembered + 1));
    for (u64 i = 0; i < rig.block.kept.framesWritten; ++i) {
        const FrameRecord& f = rig.Kept(i);
        // Kept records are numbered anew and their zones start from 0 in the kept zone ring, so
        // firstZone differs from the one in the all-frames ring.
        EXPECT_EQ(f.sequence, i + 1);
        EXPECT_EQ(f.frame, 21 - Profiler::kRemembered + i);
        EXPECT_EQ(f.firstZone, 2 * i);
        EXPECT_EQ(f.flags, i + 1 == rig.block.kept.framesWritten ? kFrameFlag | kSpikeFlag : kFrameFlag);
    }
    const FrameRecord& spike = rig.Kept(Profiler::kRemembered);
    EXPECT_EQ(spike.micros, 210u);
    EXPECT_FLOAT_EQ(spike.phase1, 5.0f);
    EXPECT_FLOAT_EQ(spike.phase2, 15.0f);
    const ZoneRecord& zone = rig.KeptZone(spike.firstZone + 1);
    EXPECT_EQ(zone.descriptor[0], 21);
    EXPECT_EQ(zone.descriptor[1], 1);
    EXPECT_FLOAT_EQ(zone.start, 0.2f);
    EXPECT_FLOAT_EQ(zone.duration, 0.1f);
    // In the all-frames ring the spike is frame record 21 with its zones from 40.
    EXPECT_EQ(rig.AllFrame(20).sequence, 21u);
    EXPECT_EQ(rig.AllFrame(20).firstZone, 40u);

    // The next spike keeps only what came after the last one.
    rig.Frame(22, 8.0, 2);
    rig.Frame(23, 40.0, 2);
    // Only frames 22 and 23 are added; the frames before 21 are not copied a second time.
    ASSERT_EQ(rig.block.kept.framesWritten, Profiler::kRemembered + 3);
    EXPECT_EQ(rig.Kept(Profiler::kRemembered + 1).frame, 22u);
    EXPECT_EQ(rig.Kept(Profiler::kRemembered + 2).frame, 23u);
    EXPECT_EQ(rig.block.spikes, 2u);
    EXPECT_EQ(rig.block.kept.frameCommitted, 1u << 20);
}

TEST(GpuProfiler, WrappedRingsHoldTheNewestAndDropFramesWhoseZonesAreGone) {
    Rig rig(8, 16); // 4 zones a frame: the zone ring holds the last four frames' zones
    for (u64 frame = 1; frame <= 19; ++frame) {
        rig.Frame(frame, 8.0, 4);
    }
    // The spike's own zones overwrite those of frame 16, so the ring holds frames 17 to 20 when
    // the remembered ones are copied.
    rig.Frame(20, 20.0, 4);
    EXPECT_EQ(rig.block.all.framesWritten, 20u);
    for (u64 n = 12; n < 20; ++n) {
        EXPECT_EQ(rig.AllFrame(n).sequence, n + 1);
    }
    // The committed amount is the same even for a ring of eight frames, so it does not shrink with
    // the capacity.
    EXPECT_EQ(rig.block.all.frameCommitted, 1u << 20);
    // Frames 17 to 19 still have their zones; 14 to 16 are remembered but lost them.
    ASSERT_EQ(rig.block.kept.framesWritten, 4u);
    EXPECT_EQ(rig.Kept(0).frame, 17u);
    EXPECT_EQ(rig.KeptZone(0).descriptor[0], 17);
    EXPECT_EQ(rig.Kept(3).frame, 20u);
}

TEST(GpuProfiler, AFailedReadBackIsCountedAndSkipped) {
    Rig rig;
    // The timestamps are empty here, so the failure flag has to be looked at before any of them is
    // read.
    rig.profiler.OnFrame({true, {}, {}, 0, 0.001, 1, 0});
    EXPECT_EQ(rig.block.failedReadBacks, 1u);
    EXPECT_EQ(rig.block.all.framesWritten, 0u);
}

// A mode above 2 becomes 2 and a negative one leaves the mode alone. A ratio must be above 0,
// while a margin of 0 is accepted; NaN changes neither.
TEST(GpuProfiler, SetTakesOnlyValuesItKnows) {
    constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();
    struct Case {
        s32 mode;
        f32 ratio;
        f32 margin;
        s32 wantMode;
        f32 wantRatio;
        f32 wantMargin;
    } cases[] = {
        {5, 0.0f, -1.0f, 2, 1.25f, 0.5f},
        {-1, 2.0f, 0.0f, 1, 2.0f, 0.0f},
        {0, kNaN, kNaN, 0, 1.25f, 0.5f},
        {-7, -1.0f, -0.25f, 1, 1.25f, 0.5f},
    };
    for (const Case& c : cases) {
        Block block = kInitialBlock;
        // Differs from the modes 0 and 2 that other cases expect, so a kept mode can be told from
        // a written one.
        block.mode = 1;
        EXPECT_EQ(Set(block, c.mode, c.ratio, c.margin), &block);
        EXPECT_EQ(block.mode, c.wantMode);
        EXPECT_EQ(block.ratio, c.wantRatio);
        EXPECT_EQ(block.margin, c.wantMargin);
    }
    // These three arguments change nothing, so the process's shared block stays as it was for
    // other tests.
    EXPECT_EQ(zeph_gpuprof_set(-1, 0, -1), &ProcessBlock());
    EXPECT_EQ(ProcessBlock().version, 3u);
}

// A set value wins over the debug level and is limited to 0 to 2, with "7x" read as 7 and "junk"
// as 0. Without one, level 2 gives mode 1. At level 0 the mode is 0 even for "1".
TEST(GpuProfiler, InitialModeComesFromTheVariableWithinTheKnownModes) {
    struct Case {
        const char* value;
        u32 debugLevel;
        s32 mode;
    } cases[] = {
        {nullptr, 1, 0}, {nullptr, 2, 1}, {"2", 1, 2}, {"3", 1, 2}, {"7x", 1, 2}, {"0", 2, 0},
        {"-5", 2, 0},    {"junk", 2, 0},  {"1", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InitialMode(c.value, c.debugLevel), c.mode) << (c.value ? c.value : "unset") << " " << c.debugLevel;
    }
}

} // namespace
