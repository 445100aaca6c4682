/*
 * Tests the render probe from both ends: the timers and counters that a thread drives through
 * `CurrentSlot`, and the CSV tables built from the submissions a `Probe` has recorded. The first
 * two tests point the thread at a bare `ThreadSlot` and read its statistics directly. The table
 * and ring tests go through `Render`, which brackets the work with Begin, Claim and End, and then
 * take the frozen tables apart with `Lines` and `Fields`. Whoever sets `CurrentSlot` puts it back
 * to null before the test ends, so that tests don't count into one another's slots.
 */
#include "diagnostics/render_probe.h"

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "diagnostics/debug_report.h"
#include "support/temp_dir.h"

namespace {

using namespace Zeph::RenderProbe;

// Splits a table into its lines without their newlines. The text must end in a newline, because
// the search for the next one moves the loop on. That last newline adds no empty line, so the size
// is the header plus the data rows.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Splits at bare commas, with no handling of quotes. Empty fields are kept, so that positions
// still match the header: "a,,b" gives three fields and an empty line gives one.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t comma = line.find(',', at);
        out.push_back(line.substr(at, comma - at));
        if (comma == std::string::npos) {
            return out;
        }
        at = comma + 1;
    }
}

// Runs one submission's render with the calling thread in the GPU slot and `work` inside it.
template <typename Work>
void Render(Probe& probe, u64 submission, std::span<const ArenaRange> arenas, Work work) {
    probe.Begin(submission, arenas);
    probe.Claim(kGpuSlot);
    work();
    probe.End();
    // Claim left the calling thread's slot set; without this reset the thread would go on counting
    // after the submission has ended.
    CurrentSlot = nullptr;
}

TEST(RenderProbe, TimersCountOnlyThroughASlot) {
    {
        // No slot is set yet, so the timers and the counter have nowhere to record. The check of
        // the hash phase at the end shows that nothing reached the slot created later.
        PhaseTimer hash(Phase::Hash);
        DrawTimer draw(0);
        Count(Command::Draw);
    }
    ThreadSlot slot{};
    CurrentSlot = &slot;
    {
        PhaseTimer t(Phase::Apply);
        // Two stops and then the destructor must still add up to one call and one sample.
        t.Stop();
        t.Stop();
    }
    {
        const PhaseTimer shader(Phase::Shader); // outside a timed draw: counted, not timed
    }
    CurrentSlot = nullptr;
    const auto& apply = slot.stats.phases[static_cast<size_t>(Phase::Apply)];
    EXPECT_EQ(apply.calls, 1u);
    EXPECT_EQ(apply.samples, 1u);
    const auto& shader = slot.stats.phases[static_cast<size_t>(Phase::Shader)];
    EXPECT_EQ(shader.calls, 1u);
    EXPECT_EQ(shader.samples, 0u);
    EXPECT_EQ(slot.stats.phases[static_cast<size_t>(Phase::Hash)].calls, 0u);
}

TEST(RenderProbe, OneDrawIn64IsTimedWithItsNestedPhases) {
    for (u64 submission : {0ull, 1ull, 3ull, 0x1'0000'0001ull}) {
        // A fresh slot for each submission, so that the draw numbering starts at 0 and matches
        // `c`.
        ThreadSlot slot{};
        CurrentSlot = &slot;
        std::vector<u64> timed;
        // 128 draws are two whole periods of 64, so two of them are timed wherever the first one
        // falls.
        for (u64 c = 0; c < 128; ++c) {
            const DrawTimer draw(submission);
            const PhaseTimer issue(Phase::Issue);
            if (DrawSampled) {
                timed.push_back(c);
            }
        }
        CurrentSlot = nullptr;
        EXPECT_FALSE(DrawSampled);
        ASSERT_EQ(timed.size(), 2u) << submission;
        // The submission shifts which draw is timed: for submission 3, 17 * 3 + 13 = 64, so draws
        // 13 and 77 are timed. Submission 0x100000001 has the low half 1 and times the same draws
        // as submission 1.
        EXPECT_EQ((17 * (submission & 0xFFFFFFFF) + timed[0]) % 64, 0u) << submission;
        EXPECT_EQ(timed[1], timed[0] + 64);
        const auto& draw = slot.stats.phases[static_cast<size_t>(Phase::Draw)];
        const auto& issue = slot.stats.phases[static_cast<size_t>(Phase::Issue)];
        EXPECT_EQ(draw.calls, 128u);
        EXPECT_EQ(draw.samples, 2u);
        EXPECT_EQ(issue.calls, 128u);
        EXPECT_EQ(issue.samples, 2u);
        // `issue` is declared after `draw` and so destroyed before it, which puts its time inside
        // the draw's.
        EXPECT_GE(draw.ns, issue.ns); // phase times inclusive
    }
    // 17 * 1 + 47 = 64 is a multiple of 64; with draw 0 the sum is 17, which is not.
    EXPECT_TRUE(TimedDraw(1, 47));
    EXPECT_FALSE(TimedDraw(1, 0));
}

TEST(RenderProbe, ArenaIndexTakesTheFirstHoldingRange) {
    Probe probe;
    const ArenaRange arenas[] = {{0x1000, 0x2000}, {0x1800, 0x4000}, {0x8000, 0x9000}};
    probe.Begin(1, arenas);
    struct Case {
        u64 start, end;
        u32 index;
    };
    // In order: a span equal to the first range, one that two ranges hold, one that runs past the
    // first range's end but fits the second, one that is a single byte too long, and one below the
    // ranges.
    for (const Case& c : {Case{0x1000, 0x2000, 0}, Case{0x1800, 0x1900, 0}, Case{0x1900, 0x3000, 1},
                          Case{0x8000, 0x9001, kNoArena}, Case{0x500, 0x600, kNoArena}}) {
        EXPECT_EQ(probe.ArenaIndex(c.start, c.end), c.index) << std::hex << c.start;
    }
}

TEST(RenderProbe, TablesHaveTheirHeadersAndOnlyRowsWithWork) {
    Probe probe;
    const ArenaRange arenas[] = {{0x10000, 0x20000}, {0x30000, 0x40000}};
    Render(probe, 7, arenas, [&] {
        std::thread recorder([&] {
            probe.Claim(3);
            Count(Command::Index, 2);
            const PhaseTimer hash(Phase::Hash);
        });
        // Joined inside the work, so the recorder's counts are complete before End closes the
        // submission.
        recorder.join();
        Count(Command::Draw);
        CurrentSlot->stats.cpuMask = 0xAB;
        MemoryStats& first = *Memory(0);
        first.newPieces = 1;
        first.newBytes = 4096;
        Memory(1)->fusedBytes = 512;            // bytes alone make no row
        Memory(kNoArena)->excludedArenaBytes = 64; // no arena: lo and hi 0
    });
    // The slot of a thread that did no work in the next submission shows no row there.
    Render(probe, 8, std::span<const ArenaRange>(arenas, 1), [&] {
        Memory(1)->samePieces = 3; // beyond the arena count: lo and hi 0
    });

    const Probe::Tables t = probe.Freeze();
    EXPECT_EQ(t.kept, 2u);
    EXPECT_EQ(t.total, 2u);
    const std::vector<std::string> recorders = Lines(t.recorders);
    std::string header = "frame,start_ns,end_ns,tid,cpu_mask_hex,blocks,block_ns,recent_hits";
    for (const char* phase : {"hash", "apply", "draw", "shader", "identify", "state", "issue"}) {
        header += fmt::format(",{0}_calls,{0}_samples,{0}_ns", phase);
    }
    for (const char* group : {"tables", "fixed", "shaders", "clip", "viewport", "raster", "bias", "depth", "bounds",
                              "scissor", "stencil", "blend", "index", "draw"}) {
        header += fmt::format(",cmd_{}", group);
    }
    // The header and three rows: slot 3 and the GPU slot for submission 7, then the GPU slot alone
    // for submission 8.
    ASSERT_EQ(recorders.size(), 4u) << t.recorders;
    EXPECT_EQ(recorders[0], header);
    const std::vector<std::string> rec3 = Fields(recorders[1]);
    const std::vector<std::string> gpu7 = Fields(recorders[2]);
    const std::vector<std::string> gpu8 = Fields(recorders[3]);
    // Eight leading columns, three for each of the 7 phases, and 14 command groups. The commands
    // thus begin at 29, and index, the thirteenth group, is at 41.
    ASSERT_EQ(rec3.size(), 8u + 21 + 14);
    EXPECT_EQ(rec3[0], "7");
    EXPECT_EQ(rec3[8], "1"); // hash_calls
    EXPECT_EQ(rec3[8 + 21 + 12], "2"); // cmd_index
    EXPECT_EQ(gpu7[0], "7");
    EXPECT_EQ(gpu7[4], "ab");
    EXPECT_EQ(gpu7.back(), "1"); // cmd_draw
    EXPECT_EQ(gpu8[0], "8");
    EXPECT_EQ(gpu8[4], "0"); // cleared between submissions

    const std::vector<std::string> memory = Lines(t.memory);
    // The header and three rows. Arena 1 of submission 7 has none, since it had nothing but fused
    // bytes.
    ASSERT_EQ(memory.size(), 4u) << t.memory;
    EXPECT_EQ(memory[0], "frame,start_ns,end_ns,lo_hex,hi_hex,new_pieces,new_bytes,changed_pieces,changed_bytes,"
                         "same_pieces,same_bytes,inflight_pieces,inflight_bytes,changed_during_copy,fused_bytes,"
                         "reread_bytes,unused_staging_bytes,excluded_arena_bytes,subpage_saved_bytes");
    const std::vector<std::string> arena0 = Fields(memory[1]);
    const std::vector<std::string> none = Fields(memory[2]);
    const std::vector<std::string> beyond = Fields(memory[3]);
    EXPECT_EQ(std::vector<std::string>(arena0.begin() + 3, arena0.begin() + 7),
              (std::vector<std::string>{"10000", "20000", "1", "4096"}));
    EXPECT_EQ(none[3] + "," + none[4] + "," + none[17], "0,0,64");
    EXPECT_EQ(beyond[0] + "," + beyond[3] + "," + beyond[4] + "," + beyond[9], "8,0,0,3");
}

TEST(RenderProbe, RingKeepsTheLatestSubmissionsAndFreezes) {
    Probe probe;
    // Five more than the ring holds, so submissions 1 to 5 are overwritten and the oldest row left
    // is 6.
    const u64 total = kRingRecords + 5;
    for (u64 s = 1; s <= total; ++s) {
        Render(probe, s, {}, [] { Count(Command::Draw); });
    }
    TestSupport::TempDir dir;
    Zeph::DebugReport report(dir.path());
    // Writing freezes the probe, so the Freeze below must still give the same records.
    probe.Write(report, "20260101-000000");
    Render(probe, total + 1, {}, [] { Count(Command::Draw); }); // frozen: not appended
    const Probe::Tables t = probe.Freeze();
    EXPECT_EQ(t.kept, kRingRecords);
    EXPECT_EQ(t.total, total);
    const std::vector<std::string> rows = Lines(t.recorders);
    ASSERT_EQ(rows.size(), kRingRecords + 1);
    EXPECT_EQ(Fields(rows[1])[0], "6");
    EXPECT_EQ(Fields(rows.back())[0], std::to_string(total));
    EXPECT_TRUE(report.IsNameUsed("render-20260101-000000.memory.csv"));
    EXPECT_TRUE(report.IsNameUsed("render-20260101-000000.recorders.csv"));
    EXPECT_EQ(Summary(4096, total, "m.csv", "r.csv", "/u/a.zip"),
              "Render probe: last 4096 of 4101 submits; Draw sampled 1/64, phase times inclusive; staged m.csv and "
              "r.csv (/u/a.zip)");
}

TEST(RenderProbe, NothingRecordedWritesNothing) {
    Probe probe;
    TestSupport::TempDir dir;
    Zeph::DebugReport report(dir.path());
    // With no submission recorded, Write must not even take a file name in the report.
    probe.Write(report, "x");
    EXPECT_FALSE(report.IsNameUsed("render-x.memory.csv"));
    EXPECT_EQ(probe.Freeze().total, 0u);
}

} // namespace
