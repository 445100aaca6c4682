// The load trace over hand-made frame lists: which exploded draws, stale reads and torn snapshots
// it reports and how it throttles them, the marks of traced loads against guest memory and page
// states, and the offer statistics.
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gpu/gpu_thread/bridge/frame_renderer.h"
#include "gpu/gpu_thread/bridge/load_trace.h"
#include "gpu/guest_memory/page_state.h"
#include "support/guest_memory/guest_area.h"
#include "support/log_capture.h"

namespace {

using namespace Zeph::LoadTrace;
using Zeph::GpuThread::FrameDebug;
namespace Pages = Zeph::GuestMemory;

constexpr u64 kArea = 0x2A0000000;
constexpr u64 kPage = 0x1000;

class LoadTraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        Pages::Testing::ClearAllForTest();
        area = std::make_unique<TestSupport::GuestArea>(kArea, 16 * kPage);
        std::memset(area->ptr(), 0, area->size());
    }
    void TearDown() override {
        area.reset();
        Pages::Testing::ClearAllForTest();
    }
    static void SetPages(u64 begin, u64 pages, u8 state) {
        for (u64 p = 0; p < pages; ++p) {
            Pages::PageState[(begin >> 12) + p].store(state);
        }
    }
    // One call; the log lines it wrote.
    std::vector<std::string> Run(FrameDebug& frame, std::vector<Range> regions = {}, std::vector<Range> offer = {}) {
        TestSupport::LogCapture log;
        trace.Analyze(frame, regions, offer);
        return log.TakeLines();
    }
    static std::string Joined(const std::vector<std::string>& lines) {
        std::string out;
        for (const std::string& l : lines) {
            out += l + "\n";
        }
        return out;
    }

    Trace trace;
    std::unique_ptr<TestSupport::GuestArea> area;
};

ExplodedDraw Draw(u64 key, std::vector<u32> loads = {}) {
    return {key, "Exploded vertices: frame 1 vs 100 ps 200, 3 vertices drawn: 1 exploded, first #1 (1e+12 0 0 1), 0 loads",
            std::move(loads)};
}

size_t Count(const std::vector<std::string>& lines, const std::string& text) {
    size_t n = 0;
    for (const std::string& l : lines) {
        n += l.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

TEST_F(LoadTraceTest, ExplodedDrawsAreReportedWhenTheyAppear) {
    u64 frameNumber = 0;
    auto frame = [&](std::vector<ExplodedDraw> draws) {
        FrameDebug f;
        f.frameNumber = ++frameNumber;
        f.exploded = std::move(draws);
        const std::vector<std::string> lines = Run(f);
        EXPECT_TRUE(f.exploded.empty());
        return Count(lines, "Exploded vertices");
    };
    // Every frame: once; the same key twice in a frame: once.
    EXPECT_EQ(frame({Draw(7), Draw(7)}), 1u);
    EXPECT_EQ(frame({Draw(7)}), 0u);
    EXPECT_EQ(frame({Draw(7), Draw(8)}), 1u);
    // Gone for a frame and back: again. Appearance n (from 0) is logged below 16 and at every 256th.
    std::vector<u32> logged;
    for (u32 appearance = 1; appearance < 600; ++appearance) {
        EXPECT_EQ(frame({}), 0u);
        if (frame({Draw(7)}) != 0) {
            logged.push_back(appearance);
        }
    }
    std::vector<u32> expected;
    for (u32 n = 1; n < 16; ++n) {
        expected.push_back(n);
    }
    expected.push_back(256);
    expected.push_back(512);
    EXPECT_EQ(logged, expected);
}

TEST_F(LoadTraceTest, TracedLoadsAreMarkedAgainstGuestMemoryAndTheOffer) {
    const u64 region = kArea + 4 * kPage;    // two R pages, the first offered in the previous call
    const u64 untracked = kArea + 8 * kPage; // a U page outside every region
    SetPages(region, 2, Pages::kReleased);
    std::memcpy(area->ptr(8 * kPage), "\x11\x22\x33\x44", 4);
    const std::vector<Range> regions = {{region, region + 2 * kPage}};
    const std::vector<Range> offer = {{region, region + kPage}};
    FrameDebug previous;
    Run(previous, regions, offer);

    auto load = [](u32 pc, u64 address, u32 value, u32 writers = 0, u32 upload = 0, u32 next = 0) {
        return std::vector<u32>{pc, static_cast<u32>(address / 4), value, writers, upload, next};
    };
    struct Case {
        std::vector<u32> load;
        std::string line;
    } cases[] = {
        // U page: guest now differs, STALE whatever the region.
        {load(0x14, untracked, 0x3F800000),
         fmt::format("  load   0 pc 00014 @{:x} = 3f800000 (1) guest now 44332211 DIFF page U region -1 offered false "
                     "STALE writers 0 upload - next -",
                     untracked)},
        // Offered R page, value as in memory; the uploads shown, the first one differing.
        {load(0x20, region, 0, 0xC, 5, 0),
         fmt::format("  load   0 pc 00020 @{:x} = 00000000 (0) guest now 00000000 page R region 0 offered true "
                     "writers c upload 00000005* next 00000000",
                     region)},
        // R page of the region outside the previous offer: STALE.
        {load(0x24, region + kPage, 0),
         fmt::format("  load   0 pc 00024 @{:x} = 00000000 (0) guest now 00000000 page R region 0 offered false STALE "
                     "writers 0 upload - next -",
                     region + kPage)},
        // Unreadable: no DIFF.
        {load(0x28, 0x3F0000000, 0x50800000),
         "  load   0 pc 00028 @3f0000000 = 50800000 (1.71799e+10) BAD guest now unreadable page U region -1 offered "
         "false STALE writers 0 upload - next -"},
    };
    u64 key = 100;
    for (const Case& c : cases) {
        FrameDebug f;
        f.exploded = {Draw(++key, c.load)};
        const std::vector<std::string> lines = Run(f, regions, offer);
        ASSERT_EQ(lines.size(), 2u) << Joined(lines);
        EXPECT_EQ(lines[1], c.line);
    }

    // The BAD mark: an exponent field of 161 or more, infinities and NaNs.
    struct Bad {
        u32 value;
        bool bad;
    } bads[] = {{0x50000000, false}, {0x50800000, true}, {0x7F800000, true}, {0xFFC00000, true}, {0xD0800000, true}};
    for (const Bad& b : bads) {
        FrameDebug f;
        f.exploded = {Draw(++key, load(0, region, b.value))};
        const std::vector<std::string> lines = Run(f, regions, offer);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1].find(" BAD") != std::string::npos, b.bad) << std::hex << b.value << lines[1];
    }

    // Load lines only the first two times; a load cut short is not one.
    std::vector<u32> loads = load(0, region, 0);
    loads.push_back(1);
    for (const size_t expected : {2u, 2u, 1u}) {
        FrameDebug gap;
        Run(gap, regions, offer);
        FrameDebug f;
        f.exploded = {Draw(1, loads)};
        EXPECT_EQ(Run(f, regions, offer).size(), expected);
    }
}

TEST_F(LoadTraceTest, StaleReadsByKind) {
    const u64 region = kArea;
    SetPages(region, 4, Pages::kReleased);
    const std::vector<Range> regions = {{region, region + 4 * kPage}, {kArea + 0x100000, kArea + 0x200000}};
    const std::vector<Range> offer = {{region, region + 0x1800}};
    struct Case {
        std::vector<DrawRead> reads;
        std::vector<Range> skipped;
        std::vector<std::string> lines;
    } cases[] = {
        // Inside the offer on R pages: nothing; one byte longer: 1 byte of kind 0.
        {{{region + 0x100, region + 0x1800, 0x500}}, {}, {}},
        {{{region + 0x100, region + 0x1801, 0x500}},
         {},
         {fmt::format("Stale read: frame 9 vs 500: 1 reads, 1 bytes in a region outside the frame's offer, first "
                      "[{:x}, {:x}) page R; region 0 [{:x}, {:x}) offered [{:x}, {:x})",
                      region + 0x100, region + 0x1801, region, region + 4 * kPage, region, region + 0x1800)}},
        // A region the offer does not touch; two reads of one program, a duplicate dropped.
        {{{region + 0x2000, region + 0x2100, 0x600}, {region + 0x3000, region + 0x3010, 0x600},
          {region + 0x3000, region + 0x3010, 0x600}},
         {},
         {fmt::format("Stale read: frame 9 vs 600: 2 reads, 272 bytes in a region outside the frame's offer, first "
                      "[{:x}, {:x}) page R; region 0 [{:x}, {:x}) offered [{:x}, {:x})",
                      region + 0x2000, region + 0x2100, region, region + 4 * kPage, region, region + 0x1800)}},
        // Never staged; and skipped copies, counted once where the skipped ranges overlap.
        {{{kArea + 0x8000, kArea + 0x8800, 0x700}},
         {{kArea + 0x8100, kArea + 0x8300}, {kArea + 0x8200, kArea + 0x8400}},
         {fmt::format("Stale read: frame 9 vs 700: 1 reads, 2048 bytes on pages never staged (unknown), first "
                      "[{:x}, {:x}) page U",
                      kArea + 0x8000, kArea + 0x8800),
          fmt::format("Stale read: frame 9 vs 700: 1 reads, 768 bytes skipped: the frame in flight writes there, "
                      "first [{:x}, {:x}) page U",
                      kArea + 0x8000, kArea + 0x8800)}},
        // At and above 32 GiB: no page state, nothing of kinds 0 and 1.
        {{{0x800000000, 0x800001000, 0x800}}, {{0x800000000, 0x800000010}},
         {"Stale read: frame 9 vs 800: 1 reads, 16 bytes skipped: the frame in flight writes there, first "
          "[800000000, 800001000) page ?"}},
    };
    for (const Case& c : cases) {
        Trace fresh;
        FrameDebug f;
        f.frameNumber = 9;
        f.drawReads = c.reads;
        f.skippedRanges = c.skipped;
        TestSupport::LogCapture log;
        fresh.Analyze(f, regions, offer);
        EXPECT_EQ(log.TakeLines(), c.lines);
        EXPECT_TRUE(f.drawReads.empty() && f.skippedRanges.empty());
    }
}

TEST_F(LoadTraceTest, StaleReadStreaksAreLoggedEverySixtyFourth) {
    std::vector<u64> logged;
    auto frame = [&](u64 number) {
        FrameDebug f;
        f.frameNumber = number;
        f.drawReads = {{kArea, kArea + 16, 0x900}};
        if (!Run(f).empty()) {
            logged.push_back(number);
        }
    };
    for (u64 n = 1; n <= 130; ++n) {
        frame(n);
    }
    frame(132); // within 3 frames: the streak goes on
    frame(140); // a gap: a new streak
    EXPECT_EQ(logged, (std::vector<u64>{1, 65, 129, 140}));
}

TEST_F(LoadTraceTest, TornSnapshotsFourTimesPerPageThenEveryTwoHundredFiftySixth) {
    const u64 block = kArea + 0x200;
    u32 loggedCount = 0;
    std::vector<std::string> first;
    for (u32 n = 0; n < 600; ++n) {
        FrameDebug f;
        f.frameNumber = 3;
        f.torn = {{.block = block, .firstChanged = 0x10, .lastChanged = 0x1F, .changedBytes = 16}};
        const std::vector<std::string> lines = Run(f);
        loggedCount += static_cast<u32>(lines.size());
        if (n == 0) {
            first = lines;
        }
        EXPECT_TRUE(f.torn.empty());
    }
    EXPECT_EQ(loggedCount, 4u + 2u); // the first four, then the 257th and 513th
    EXPECT_EQ(first, std::vector<std::string>{fmt::format(
                         "Torn snapshot: frame 3 page U {:x}+200: 16 bytes changed during the copy, +10 to +1f; 0 reads "
                         "of the frame cover them",
                         block)});

    // Covering reads: those meeting the changed bytes, the first (in sorted order) named.
    Trace fresh;
    FrameDebug f;
    f.frameNumber = 4;
    f.torn = {{.block = block, .firstChanged = 0x10, .lastChanged = 0x1F, .changedBytes = 16}};
    f.drawReads = {{block + 0x1F, block + 0x100, 0xB}, {block, block + 0x10, 0xC}, {block + 0x8, block + 0x11, 0xA}};
    // The reads' page is offered frame memory: no stale reads beside the snapshot.
    SetPages(kArea, 1, Pages::kReleased);
    const std::vector<Range> offer = {{kArea, kArea + kPage}};
    TestSupport::LogCapture log;
    fresh.Analyze(f, offer, offer);
    EXPECT_EQ(log.TakeLines(), std::vector<std::string>{fmt::format(
                                   "Torn snapshot: frame 4 page R {:x}+200: 16 bytes changed during the copy, +10 to "
                                   "+1f; 2 reads of the frame cover them (vs a, first [{:x}, {:x}))",
                                   block, block + 0x8, block + 0x11)});
}

TEST_F(LoadTraceTest, OfferStatisticsAfterTwoHundredFiftySixCalls) {
    const u64 region = kArea;                          // 1 MiB
    const std::vector<Range> regions = {{region, region + 0x100000}};
    const std::vector<Range> offer = {{region, region + 0x40000},  // 256 KiB offered per frame
                                      {0x300000000, 0x300001000}}; // in no region: size 0
    std::vector<std::string> lines;
    for (u32 n = 0; n < 256; ++n) {
        FrameDebug f;
        // 4 KiB read of the offer, 100 bytes of it in one range; 512 bytes outside it.
        f.readRanges = {{region, region + 0x1000}, {region + 0x2000, region + 0x2064}, {region + 0x80000, region + 0x80200}};
        lines = Run(f, regions, offer);
        EXPECT_TRUE(f.readRanges.empty());
        if (n < 255) {
            ASSERT_TRUE(lines.empty());
        }
    }
    // Summed over 256 calls and shifted by 18: KB per frame. Blocks: 4096 + 512; pages: 8192.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "TEMP GPU reads of the offer, region of 0.0 MB: offered 4 KB/frame, declared read 0 KB (0%), in "
                         "512 B blocks 0 KB (0%), in 4 KB pages 0 KB (0%); read outside the offer 0 B/frame",
                         "TEMP GPU reads of the offer, region of 1.0 MB: offered 256 KB/frame, declared read 4 KB (2%), "
                         "in 512 B blocks 4 KB (2%), in 4 KB pages 8 KB (3%); read outside the offer 512 B/frame"}));
    // The window starts again.
    FrameDebug f;
    f.readRanges = {{region, region + 16}};
    EXPECT_TRUE(Run(f, regions, offer).empty());
    // Without read ranges the call does not count.
    FrameDebug none;
    EXPECT_TRUE(Run(none, regions, offer).empty());
}

TEST(LoadTraceRanges, MergeAndCoveredLength) {
    std::vector<Range> r = {{30, 40}, {10, 20}, {20, 25}, {5, 5}, {38, 50}, {60, 55}};
    Merge(r);
    EXPECT_EQ(r, (std::vector<Range>{{10, 25}, {30, 50}}));
    EXPECT_EQ(CoveredLength(r, 0, 100), 35u);
    EXPECT_EQ(CoveredLength(r, 24, 31), 2u);
    EXPECT_EQ(CoveredLength(r, 25, 30), 0u);
    EXPECT_EQ(CoveredLength(r, 40, 30), 0u);
}

} // namespace
