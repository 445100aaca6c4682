// What frame retirement makes of its diagnostics: the "Exploded vertices" findings of the glitch
// capture's records.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/vulkan/frame/exploded.h"

namespace {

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
