// What frame retirement makes of its diagnostics: the spike test of frame GPU times, the
// profiler's frame and zone records with the spike hand-off, and the "Exploded vertices" findings
// of the glitch capture's records.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/vulkan/frame/exploded.h"
#include "gpu/vulkan/frame/gpu_timing.h"

namespace {

TEST(FrameTimes, ASpikeIsWellAboveTheMedianOnceSixteenTimesAreStored) {
    struct Case {
        const char* name;
        std::vector<float> before;
        float time;
        bool spike;
    } cases[] = {
        {"15 times stored", std::vector<float>(14, 8.0f), 100.0f, false},
        {"exactly 1.25 times the median", std::vector<float>(16, 8.0f), 10.0f, false},
        {"just above it", std::vector<float>(16, 8.0f), 10.1f, true},
        {"above 1.25 times, but less than 0.5 ms above", std::vector<float>(16, 1.0f), 1.4f, false},
        {"the median of the last 64 only", [] {
             std::vector<float> v(40, 100.0f);
             v.insert(v.end(), 64, 8.0f);
             return v;
         }(), 20.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gpu::FrameTimeRing ring;
        for (float t : c.before) {
            ring.Add(t);
        }
        EXPECT_EQ(ring.Add(c.time), c.spike);
    }
}

// Frames of 8 ms with two timed passes each, then one of 20 ms: only the spike reaches the
// profiler, after the frames before it that the history keeps.
TEST(GpuTimingLog, ASpikeHandsTheFramesBeforeItThenItself) {
    Gpu::GpuTimingLog log;
    std::vector<Gpu::ProfilerFrame> handed;
    std::vector<std::vector<Gpu::ProfilerZone>> zones;
    log.record = [&](const Gpu::ProfilerFrame& f, const std::vector<Gpu::ProfilerZone>& z) {
        handed.push_back(f);
        zones.push_back(z);
    };
    const std::vector<Gpu::TimingRecord> records = {{.first = 0x1000, .kind = 1}, {.first = 0x2000, .kind = 2}};
    auto retire = [&](u64 frame, u64 ticks) {
        // 0.01 ms a tick: frame phases of ticks / 4 and 3 ticks / 4; passes at 10-30 and 40-90.
        const std::vector<u64> t = {1000, 1000 + ticks / 4, 1000 + ticks, 1010, 1030, 1040, 1090};
        return log.Retire({t, records, 4, 0.01, frame, frame * 100});
    };
    for (u64 frame = 1; frame <= 20; ++frame) {
        ASSERT_TRUE(retire(frame, 800));
    }
    EXPECT_TRUE(handed.empty());
    ASSERT_TRUE(retire(21, 2000));

    ASSERT_EQ(handed.size(), Gpu::GpuTimingLog::kHistory + 1);
    for (size_t i = 0; i < handed.size(); ++i) {
        EXPECT_EQ(handed[i].sequence, 21 - Gpu::GpuTimingLog::kHistory + i);
    }
    const Gpu::ProfilerFrame& spike = handed.back();
    EXPECT_EQ(spike.frame, 21u);
    EXPECT_EQ(spike.micros, 2100u);
    EXPECT_EQ(spike.flags, Gpu::kProfilerFrameFlag | Gpu::kProfilerSpikeFlag);
    EXPECT_EQ(handed.front().flags, Gpu::kProfilerFrameFlag);
    EXPECT_EQ(spike.zones, 2u);
    EXPECT_EQ(spike.firstZone, 40u);
    EXPECT_FLOAT_EQ(spike.phases[0], 5.0f);
    EXPECT_FLOAT_EQ(spike.phases[1], 15.0f);
    ASSERT_EQ(zones.back().size(), 2u);
    EXPECT_EQ(zones.back()[1].record.first, 0x2000u);
    EXPECT_FLOAT_EQ(zones.back()[0].start, 0.1f);
    EXPECT_FLOAT_EQ(zones.back()[0].duration, 0.2f);
    EXPECT_FLOAT_EQ(zones.back()[1].start, 0.4f);
    EXPECT_FLOAT_EQ(zones.back()[1].duration, 0.5f);
    EXPECT_EQ(log.spikes, 1u);

    // The next spike hands only what came after the last one.
    ASSERT_TRUE(retire(22, 800));
    handed.clear();
    ASSERT_TRUE(retire(23, 4000));
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0].frame, 22u);
    EXPECT_EQ(handed[1].frame, 23u);
}

// One capture record and its draw's probe entry.
struct Capture {
    std::vector<u8> records = std::vector<u8>(2 * Gpu::kCaptureRecordBytes, 0);
    std::vector<u8> probes = std::vector<u8>(2 * Gpu::kProbeEntryBytes, 0);
    template <typename T>
    void Put(std::vector<u8>& to, u64 offset, T v) {
        std::memcpy(to.data() + offset, &v, sizeof(v));
    }
};

TEST(ExplodedVertices, AUsedRecordBecomesAFindingAndIsCleared) {
    Capture c;
    u8* unused = c.records.data() + Gpu::kCaptureRecordBytes;
    unused[8] = 5; // a load count without exploded vertices: not used
    c.Put<u32>(c.records, 0, 3);      // exploded
    c.Put<u32>(c.records, 4, 17);     // first exploded vertex
    c.Put<u32>(c.records, 8, 2);      // loads
    c.Put<u32>(c.records, 12, 5);     // parameter 4
    c.Put<float>(c.records, 16, 1.5f);
    c.Put<float>(c.records, 20, -2.0f);
    c.Put<float>(c.records, 24, 1e30f);
    c.Put<float>(c.records, 28, 1.0f);
    c.Put<u32>(c.records, 32, 0xAAAA); // loaded values
    c.Put<u32>(c.records, 36, 0xBBBB);
    c.Put<u32>(c.records, 800, 0x400);  // at 0x1000
    c.Put<u32>(c.records, 804, 0x800);  // at 0x2000
    c.Put<u32>(c.records, 1568, 0x11);  // second values
    c.Put<u32>(c.records, 2336 + 4 * 7, 0x3F80);
    c.Put<u64>(c.probes, 0, 0x900000);  // vertex program
    c.Put<u64>(c.probes, 8, 0xA00000);  // pixel program
    c.Put<u32>(c.probes, 16, 36);       // vertices drawn
    c.Put<u32>(c.probes, 20, 0xC0DE);   // user data 0

    Gpu::ExplodedLookups lookups;
    lookups.inFirstRanges = [](u64 a) { return a == 0x1000; };
    lookups.inSecondRanges = [](u64 a) { return a == 0x2000; };
    lookups.inFlightReadback = [](u64 a) { return a == 0x1000 ? std::optional<u32>(0xAAAB) : std::nullopt; };
    lookups.currentReadback = [](u64 a) { return a == 0x2000 ? std::optional<u32>(0xBBBB) : std::nullopt; };
    std::vector<Gpu::GlitchFinding> out;
    Gpu::CollectExplodedVertices(c.records, c.probes, 42, lookups, out);

    ASSERT_EQ(out.size(), 1u);
    const Gpu::GlitchFinding& f = out[0];
    EXPECT_EQ(f.key, (0xA00000ull * 0x9E3779B97F4A7C15ull) ^ 0x900000ull ^ 72ull);
    EXPECT_EQ(f.message, "Exploded vertices: frame 42 vs 900000 ps a00000, 36 vertices drawn: 3 exploded, first #17 "
                         "param 4 (1.5 -2 1e+30 1), 2 loads user c0de 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0; consts 7=3f80");
    ASSERT_EQ(f.loads.size(), 2u);
    EXPECT_EQ(f.loads[0].loaded, 0xAAAAu);
    EXPECT_EQ(f.loads[0].addressWord, 0x400u);
    EXPECT_EQ(f.loads[0].second, 0x11u);
    EXPECT_EQ(f.loads[0].flags, 1u | 4u);
    EXPECT_EQ(f.loads[0].valueA, 0xAAABu);
    EXPECT_EQ(f.loads[1].flags, 2u | 8u);
    EXPECT_EQ(f.loads[1].valueB, 0xBBBBu);
    // The used record is cleared for the slot's next frame; the unused one is left as it was.
    EXPECT_TRUE(std::all_of(c.records.begin(), c.records.begin() + Gpu::kCaptureRecordBytes,
                            [](u8 b) { return b == 0; }));
    EXPECT_EQ(unused[8], 5);
}

TEST(ExplodedVertices, LoadsAreBoundedAndARecordWithoutItsDrawNamesNoPrograms) {
    Capture c;
    c.probes.clear(); // the draw's entry is missing
    c.Put<u32>(c.records, 0, 1);
    c.Put<u32>(c.records, 8, 0xFFFFFFFF); // more loads than a record holds
    std::vector<Gpu::GlitchFinding> out;
    Gpu::CollectExplodedVertices(c.records, c.probes, 1, {}, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].loads.size(), 192u);
    EXPECT_EQ(out[0].message.rfind("Exploded vertices: frame 1 vs 0 ps 0, 0 vertices drawn: 1 exploded, first #0 (", 0),
              0u)
        << out[0].message;
    EXPECT_NE(out[0].message.find(", 4294967295 loads user"), std::string::npos) << out[0].message;
}

} // namespace
