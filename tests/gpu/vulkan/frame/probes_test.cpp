// The per-draw probes' arithmetic and report text, from fake records and buffers.
#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gpu/vulkan/frame/probes.h"

namespace {

using namespace Gpu;

VkRect2D Rect(s32 x, s32 y, u32 w, u32 h) { return {{x, y}, {w, h}}; }

// A missing second number means 0.5, but text that is there and is no number means 0: "1" gives y
// 0.5, while the "x" of "-inf x" gives 0. Infinity counts as no number, so it becomes 0 and is not
// clamped to 1.
TEST(ProbePoint, ParsesClampsAndTreatsNonNumbersAsZero) {
    struct Case {
        const char* text;
        f32 x, y;
    } cases[] = {{"0.25,0.75", 0.25f, 0.75f}, {"1", 1.0f, 0.5f}, {"2,-1", 1.0f, 0.0f}, {"nan,inf", 0.0f, 0.0f},
                 {"-inf x", 0.0f, 0.0f},     {"", 0.0f, 0.5f}};
    for (const Case& c : cases) {
        const auto p = ParseProbePoint(c.text);
        ASSERT_TRUE(p) << c.text;
        EXPECT_EQ(p->x, c.x) << c.text;
        EXPECT_EQ(p->y, c.y) << c.text;
    }
    // Null means no point was asked for, unlike the empty string, which still yields one.
    EXPECT_FALSE(ParseProbePoint(nullptr));
}

// Text with a bad digit is refused whole: "12g" does not give 0x12. "ffffffff" is refused as well,
// although it fits in 32 bits.
TEST(ProbePc, HexadecimalWithOrWithoutItsPrefix) {
    struct Case {
        const char* text;
        std::optional<u32> pc;
    } cases[] = {{"1c", 0x1C},         {"0x40", 0x40},       {"7FFFFFF0", 0x7FFFFFF0}, {"", std::nullopt},
                 {"12g", std::nullopt}, {"zz", std::nullopt}, {"ffffffff", std::nullopt}, {nullptr, std::nullopt}};
    for (const Case& c : cases) {
        // Streaming a null character pointer is undefined, so the null case is named by hand.
        EXPECT_EQ(ParseProbePc(c.text), c.pc) << (c.text != nullptr ? c.text : "null");
    }
}

// First row: 0.25 x 1920 = 480, 0.75 x 1080 = 810, and 16 x 16 texels of 4 bytes make 1024. At x =
// 1 the product 1920 is held to 1919, leaving one column, so 1 x 16 x 4 = 64. With no point, the
// middle of the rectangle is taken, 10 + 101 / 2 = 60 and 20 + 51 / 2 = 45, as a single texel with
// a byte count of 0.
TEST(ProbeBlocks, PointMode) {
    struct Case {
        std::optional<ProbePoint> point;
        VkRect2D rect;
        u32 x, y, w, h, bytes;
    } cases[] = {
        {ProbePoint{0.25f, 0.75f}, Rect(0, 0, 1920, 1080), 480, 810, 16, 16, 1024},
        {ParseProbePoint("1"), Rect(0, 0, 1920, 1080), 1919, 540, 1, 16, 64},
        {ParseProbePoint("2,-1"), Rect(0, 0, 1920, 1080), 1919, 0, 1, 16, 64},
        {std::nullopt, Rect(10, 20, 101, 51), 60, 45, 1, 1, 0},
        // A NaN point would have made the offset undefined; it probes the corner.
        {ParseProbePoint("nan"), Rect(0, 0, 1920, 1080), 0, 540, 16, 16, 1024},
    };
    for (const Case& c : cases) {
        const ProbeBlock b = PointBlock(1920, 1080, c.rect, c.point, 4);
        EXPECT_TRUE(b.probed);
        EXPECT_EQ(b.x, c.x);
        EXPECT_EQ(b.y, c.y);
        EXPECT_EQ(b.width, c.w);
        EXPECT_EQ(b.height, c.h);
        EXPECT_EQ(b.byteCount, c.bytes);
        EXPECT_FALSE(b.hashed);
    }
    EXPECT_FALSE(PointBlock(1920, 1080, Rect(0, 0, 10, 10), std::nullopt, 0).probed) << "no texel size";
    EXPECT_FALSE(PointBlock(1920, 1080, Rect(0, 0, 0, 10), std::nullopt, 4).probed) << "empty rect";
}

TEST(ProbeBlocks, RectangleModeCopiesSmallBlocksAndHashesLargerOnes) {
    const VkRect2D whole = Rect(0, 0, 1280, 720);
    const ProbeBlock all = RectBlock(1280, 720, {0, 0, 1, 1}, whole, 4);
    EXPECT_TRUE(all.hashed);
    EXPECT_EQ(all.byteCount, 3686400u);
    // 1280 x 720 x 4 is 3,686,400 bytes, so one group covers 1,024 of them.
    EXPECT_EQ(ProbeHashGroups(all.byteCount), 3600u);

    // Part texels are rounded up: 0.001 x 1280 = 1.28 gives 2 columns and 0.001 x 720 = 0.72 gives
    // 1 row, so even a tiny rectangle probes something. At 4 bytes a texel that is 8 bytes.
    const ProbeBlock tiny = RectBlock(1280, 720, {0.5f, 0.5f, 0.001f, 0.001f}, whole, 4);
    EXPECT_FALSE(tiny.hashed);
    EXPECT_EQ(tiny.x, 640u);
    EXPECT_EQ(tiny.y, 360u);
    EXPECT_EQ(tiny.width, 2u);
    EXPECT_EQ(tiny.height, 1u);
    EXPECT_EQ(tiny.byteCount, 8u);

    EXPECT_FALSE(RectBlock(1280, 720, {0, 0, 16.0f / 1280, 16.0f / 720}, whole, 4).hashed) << "16 x 16 is copied";
    // Seventeen one-byte texels are far fewer bytes than the 16 x 16 block that is copied, yet
    // they are hashed: the choice depends on the block's sides, not on its byte count.
    const ProbeBlock wide = RectBlock(1280, 720, {0, 0, 17.0f / 1280, 1.0f / 720}, whole, 1);
    EXPECT_TRUE(wide.hashed);
    EXPECT_EQ(wide.byteCount, 17u);

    // A draw left of the probed block: nothing probed.
    EXPECT_FALSE(RectBlock(1280, 720, {0.5f, 0, 0.1f, 0.1f}, Rect(0, 0, 100, 720), 4).probed);
    // Positions past the target probe its last texel.
    const ProbeBlock past = RectBlock(1280, 720, {1.5f, 2.0f, 0.1f, 0.1f}, whole, 4);
    // The start is clamped to 1279 and 719 first, and the block is then cut to what is left of the
    // target.
    EXPECT_EQ(past.x, 1279u);
    EXPECT_EQ(past.y, 719u);
    EXPECT_EQ(past.width, 1u);
}

TEST(ProbeHash, CpuReference) {
    const u8 one[] = {1, 0, 0, 0};
    const auto h = ProbeHashCpuForTest(one);
    EXPECT_EQ(fmt::format("{:08x} {:08x}{:08x}", h[2], h[0], h[1]), "00000001 69b990834e6d7bae");
    // 17 bytes hash as 5 words, the last masked to its low byte: trailing bytes past it change nothing.
    std::vector<u8> a(20, 0xEE), b(20, 0x11);
    // The two inputs agree in the first 17 bytes and differ in the last three, 0xEE against 0x11.
    // The vectors are 20 bytes long, so the fifth word lies wholly inside them.
    for (int i = 0; i < 17; ++i) a[i] = b[i] = static_cast<u8>(i * 7);
    EXPECT_EQ(ProbeHashCpuForTest(std::span(a).first(17)), ProbeHashCpuForTest(std::span(b).first(17)));
    // Shows that the 17th byte does count, so the equality above does not come from dropping the
    // last word.
    EXPECT_NE(ProbeHashCpuForTest(std::span(a).first(17)), ProbeHashCpuForTest(std::span(a).first(16)));
}

// Fake finished-frame buffers.
struct Buffers {
    // All the buffers start at zero, so a query or slot that a test leaves alone reads as zero or
    // as "none" in the report.
    std::vector<u64> stats = std::vector<u64>(kProbeRecords * kStatisticsPerQuery);
    std::vector<u64> occlusion = std::vector<u64>(kProbeRecords);
    std::vector<u8> probe = std::vector<u8>(8 * kProbeSlotBytes);
    std::vector<u8> samples = std::vector<u8>(8 * kVertexSampleBytes);
    std::vector<u8> index = std::vector<u8>(8 * kIndexResultBytes);

    ProbeResults Results() {
        ProbeResults r;
        r.statistics = stats;
        r.occlusion = occlusion;
        r.probeBuffer = probe;
        r.vertexSamples = samples;
        r.indexResults = index;
        r.indexResultsExist = true;
        r.frameNumber = 7;
        // The fake hash carries the byte count in its low bits, so the report text shows how much
        // was hashed. Its high bits should not appear in that text.
        r.hash = [](const void*, size_t n) { return 0xABCD000000000000ull | n; };
        return r;
    }
    // Copies bytes instead of casting, so the offset needs no alignment. There is no bounds check:
    // the caller keeps `at` plus the value's size within the buffer.
    template <typename T>
    void Put(std::vector<u8>& to, size_t at, T v) {
        std::memcpy(to.data() + at, &v, sizeof v);
    }
};

TEST(ProbeReports, StatisticsColourAndDispatches) {
    Buffers b;
    const u64 s[] = {10, 30, 12, 14, 4096};
    // Five counters belong to a query, so offset 5 is the start of query 1. In order they are
    // primitives, vertex runs, the two clipping counts and fragment runs.
    std::copy(s, s + 5, b.stats.begin() + 5);
    b.occlusion[1] = 2048;
    const u8 texel[] = {0x11, 0x22, 0x33, 0x44};
    std::memcpy(b.probe.data() + 1 * kProbeSlotBytes, texel, 4);
    std::memcpy(b.probe.data() + 2 * kProbeSlotBytes, texel, 4);
    b.Put<u32>(b.probe, 3 * kProbeSlotBytes + 0, 0x1111);
    b.Put<u32>(b.probe, 3 * kProbeSlotBytes + 4, 0x2222);
    b.Put<u32>(b.probe, 3 * kProbeSlotBytes + 8, 0x3333);
    std::vector<std::string> lines(5, "d");
    // The columns are the line the text is added to, the texel size, the byte count or the mark
    // for a hashed block, whether pixels were counted, and the query or the mark for a dispatch.
    const ProbeRecord records[] = {
        {0, 0, 0, false, kDispatchQuery},
        {1, 4, 0, true, 1},             // centre texel
        {2, 4, 4, false, 1},            // point block with its hash, no occlusion
        {3, 4, kHashedBytes, false, kDispatchQuery},
        {4, 0, 0, false, 2},            // nothing probed
    };
    EXPECT_FALSE(ProbeReport(lines, records, {}, b.Results()));
    EXPECT_EQ(lines[0], "d || dispatch");
    // The texel bytes 11 22 33 44 are read as one little-endian word, hence 44332211.
    EXPECT_EQ(lines[1], "d || prims 10 vs 30 clip 12/14 fs 4096 px 2048 c 44332211");
    // Shares query 1 with the record before. Its pixel count prints as "-" and not as 2048,
    // because this record says none was taken. The hash is cut to its low 32 bits, here the 4
    // bytes hashed.
    EXPECT_EQ(lines[2], "d || prims 10 vs 30 clip 12/14 fs 4096 px - c 44332211 h 00000004");
    // The slot holds three hash words instead of texels: the third is shown as `c`, the first two
    // as `h`.
    EXPECT_EQ(lines[3], "d || dispatch c 00003333 h 0000111100002222");
    EXPECT_EQ(lines[4], "d || prims 0 vs 0 clip 0/0 fs 0 px -");
}

TEST(ProbeReports, VertexSamplesAndTheProbedDraw) {
    Buffers b;
    // Both samples get the same position and vertex number, so any difference between the two
    // lines comes from the later additions and from probeDraw. The 3 at offset 16 is not printed.
    for (u32 q : {0u, 1u}) {
        const size_t at = q * kVertexSampleBytes;
        b.Put<f32>(b.samples, at, 0.5f);
        b.Put<f32>(b.samples, at + 4, -1);
        b.Put<f32>(b.samples, at + 8, 2);
        b.Put<f32>(b.samples, at + 12, 1);
        b.Put<u32>(b.samples, at + 16, 3);
        b.Put<u32>(b.samples, at + 20, 9);
        // The 64 words fill offsets 32 to 287, so the position written at 288 below comes directly
        // after them.
        for (u32 k = 0; k < 64; ++k) b.Put<f32>(b.samples, at + 32 + k * 4, static_cast<f32>(k));
    }
    b.Put<u32>(b.samples, 24, 2);
    b.Put<u32>(b.samples, 28, 5);
    b.Put<f32>(b.samples, 288, 1e9f);
    std::vector<std::string> lines(20, "");
    const ProbeRecord records[] = {{3, 0, 0, false, 0}, {17, 0, 0, false, 1}};
    ProbeResults r = b.Results();
    // Draw 17 alone gets the list of words. Draw 3 has the same 64 words in its sample but prints
    // none.
    r.probeDraw = 17;
    ProbeReport(lines, records, {}, r);
    EXPECT_EQ(lines[3], " || prims 0 vs 0 clip 0/0 fs 0 px - pos 0.5 -1 2 1 @9 BOOM 2 @5 (1e+09 0 0 0)");
    const std::string& probed = lines[17];
    // Words are shown as raw bits and then as a float: 3f800000 is 1.
    EXPECT_EQ(probed.find(" || prims 0 vs 0 clip 0/0 fs 0 px - pos 0.5 -1 2 1 @9\n  v0=0/0 v1=3f800000/1 "), 0u)
        << probed;
    EXPECT_NE(probed.find("\n  v8=41000000/8 "), std::string::npos);
    // Eight rows of eight words, with the line break before each row, so there is none at the end.
    EXPECT_EQ(std::count(probed.begin(), probed.end(), '\n'), 8);
    EXPECT_EQ(std::count(probed.begin(), probed.end(), '='), 64);
    // The searched text is 15 characters long, so this position means the report ends with it,
    // without a trailing space.
    EXPECT_EQ(probed.find("v63=427c0000/63"), probed.size() - 15);
}

TEST(ProbeReports, IndexProbesCompareWithTheCpusRange) {
    Buffers b;
    // Each result is a count, the lowest vertex and the highest. The exact result follows the
    // window's, 12 bytes on.
    const u32 window[] = {6, 0, 5}, exact[] = {3, 0, 2};
    // The third result stays zero; a count of zero is reported as "none".
    for (u32 j : {0u, 1u}) {
        std::memcpy(b.index.data() + j * kIndexResultBytes, window, 12);
        std::memcpy(b.index.data() + j * kIndexResultBytes + 12, exact, 12);
    }
    std::vector<std::string> lines(3, "d");
    // The columns are the draw and the CPU's lowest and highest index. A lowest above the highest,
    // as in {1, 1, 0}, marks indices that could not be read.
    const IndexProbeRecord records[] = {{0, 0, 5}, {1, 1, 0}, {2, 0, 5}};
    const auto message = ProbeReport(lines, {}, records, b.Results());
    EXPECT_EQ(lines[0], "d || gpu index window 6x [0, 5] exact 3x [0, 2] DIFFERS");
    EXPECT_EQ(lines[1], "d || gpu index window 6x [0, 5] exact 3x [0, 2]") << "an unreadable range differs from nothing";
    EXPECT_EQ(lines[2], "d || gpu index window none exact none");
    ASSERT_TRUE(message);
    // Draw 1 has no readable range, so it cannot count as equal. Of the others, draw 0's window
    // [0, 5] matches while its exact [0, 2] does not, and draw 2 ran no vertex in either.
    EXPECT_EQ(*message, "Index probe: frame 7, 3 indexed draws, 2 with readable indices; window binding equals the "
                        "CPU's range in 1, ran no vertex in 1; exact binding equals the CPU's range in 0, ran no vertex "
                        "in 1");
    ProbeResults sized = b.Results();
    // A third variant adds a "sized" result after the exact one. Those bytes are zero here, so it
    // reads "none".
    sized.variants = 3;
    std::vector<std::string> more(1);
    EXPECT_NE(ProbeReport(more, {}, std::span(records, 1), sized)->find("; sized binding"), std::string::npos);
    EXPECT_EQ(more[0], " || gpu index window 6x [0, 5] exact 3x [0, 2] DIFFERS sized none");
    ProbeResults missing = b.Results();
    missing.indexResultsExist = false;
    EXPECT_FALSE(ProbeReport(more, {}, records, missing));
}

TEST(ProbeReports, ReadsOnlyInsideTheBuffers) {
    // Short buffers, queries and slots past them, huge texel sizes and byte counts, lines past the list.
    std::vector<u64> stats(5, 1);
    // One probe slot exists, while the samples and the index results are shorter than a single
    // entry.
    std::vector<u8> probe(kProbeSlotBytes, 0xAA), samples(10), index(5);
    ProbeResults r;
    r.statistics = stats;
    r.probeBuffer = probe;
    r.vertexSamples = samples;
    r.indexResults = index;
    r.indexResultsExist = true;
    // Far more variants than there are names for: the expected text still stops at "sized".
    r.variants = 99;
    size_t hashed = 0;
    r.hash = [&](const void*, size_t n) { hashed = n; return u64{0}; };
    std::vector<std::string> lines(2);
    const ProbeRecord records[] = {{0, 0xFFFFFFF0u, 0x7FFFFFFF, true, 4095}, {1, 4, 0, false, 5000}, {9, 4, 0, false, 0}};
    const IndexProbeRecord indices[] = {{0, 0, 1}, {77, 0, 1}};
    ASSERT_TRUE(ProbeReport(lines, records, indices, r));
    EXPECT_EQ(hashed, kProbeSlotBytes);
    // Compares lengths, since the texel dump is long: two hexadecimal digits for each of the
    // slot's bytes, then the 8-digit hash and the index text.
    EXPECT_EQ(lines[0].size(), std::string(" || prims 0 vs 0 clip 0/0 fs 0 px 0 c ").size() + 2 * kProbeSlotBytes +
                                   std::string(" h 00000000").size() +
                                   std::string(" || gpu index window none exact none sized none").size());
    EXPECT_EQ(lines[1], " || prims 0 vs 0 clip 0/0 fs 0 px -");
}

} // namespace
