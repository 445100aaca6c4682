/*
 * Feeds hand-made samples to BuildReport and checks the sizes, raw records and text lines it
 * returns, so the layout is pinned without running the sampler. MakeSample fills one record, and
 * Fixture ties a snapshot to two fake modules and a fake symbolizer with predictable names. A test
 * picks the mode, adds its samples to the snapshot and only then builds the report, which reads
 * them through a pointer. The last test leaves the fakes and asks the real Symbolizer about the
 * running process.
 */
#include "diagnostics/profile_report.h"

#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace Zeph::Profiler;

Sample MakeSample(u64 time, u64 start, u64 pc, std::initializer_list<u64> frames, u32 slot, u32 ran) {
    Sample s{};
    s.time = time;
    s.recordingStart = start;
    s.pc = pc;
    // Nothing bounds this copy, so the list must fit the frames array. Slots past the list keep
    // the zero from the initialization above, and a zero ends the chain.
    std::copy(frames.begin(), frames.end(), s.frames);
    s.slot = slot;
    s.ran = ran;
    return s;
}

// Two fake host modules; the first plays the runtime's own image.
struct Fixture {
    Snapshot snap;
    ReportInputs in;
    // The inputs hold the address of snap and a lambda that captures this, so a Fixture must be
    // used where it was built: a copy would still refer to the first object.
    Fixture(Mode mode) {
        snap.mode = mode;
        snap.names[0] = "main";
        snap.names[1] = "ZEPH GPU";
        in.snapshot = &snap;
        in.ebootBase = 0x400000;
        in.modules = {{0x7000'0000, 0x7001'0000, "/opt/zeph"}, {0x7100'0000, 0x7100'8000, "/lib/libc.so.6"}};
        in.ownBase = 0x7000'0000;
        in.ownEnd = 0x7001'0000;
        // Gives file name plus offset: 0x71000040 lies in the second module and becomes
        // libc.so.6+40. An address in no module has nothing subtracted, so 0x1234 becomes ?+1234.
        in.symbolize = [this](u64 a) {
            const HostModule* m = FindHostModule(in.modules, a);
            return fmt::format("{}+{:x}", m != nullptr ? m->path.substr(m->path.rfind('/') + 1) : "?",
                               a - (m != nullptr ? m->base : 0));
        };
    }
};

TEST(ProfileReport, RawEntriesHoldCountsAndRecordsInOrder) {
    Fixture f(Mode::Plain);
    for (u64 i = 0; i < 3; ++i) {
        f.snap.samples.push_back(MakeSample(100 + i, 0, 0x7000'0010 + i, {0x7100'0020}, static_cast<u32>(i % 2), 1));
    }
    f.snap.marks = {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}};
    const ReportEntries e = BuildReport(f.in);
    // Both raw entries are an 8-byte count followed by fixed-size records, 144 bytes a sample and
    // 40 bytes a mark, so a change to either struct shows up here.
    ASSERT_EQ(e.probe.size(), 8u + 144 * 3);
    ASSERT_EQ(e.frames.size(), 8u + 40 * 2);
    u64 k = 0;
    std::memcpy(&k, e.probe.data(), 8);
    EXPECT_EQ(k, 3u);
    Sample last{};
    // Skips the count and two records to reach the third sample, whose pc is 0x70000010 + 2.
    std::memcpy(&last, e.probe.data() + 8 + 144 * 2, sizeof(last));
    EXPECT_EQ(last.pc, 0x7000'0012u);
    EXPECT_EQ(last.frames[0], 0x7100'0020u);
    u64 mark[5] = {};
    std::memcpy(mark, e.frames.data() + 8 + 40, sizeof(mark));
    EXPECT_EQ(mark[4], 10u);
    // Each module holding a pc or frame is listed once; addresses in none are passed over.
    EXPECT_EQ(e.header, "threads main|ZEPH GPU\neboot 400000\n"
                        "module 70000000 70010000 /opt/zeph\nmodule 71000000 71008000 /lib/libc.so.6\n");
    EXPECT_FALSE(e.blocks.has_value()); // plain mode: three entries only
    EXPECT_FALSE(e.slow.has_value());
}

TEST(ProfileReport, NoSamplesGiveTheMinimalTexts) {
    Fixture blocks(Mode::Blocks);
    const ReportEntries b = BuildReport(blocks.in);
    EXPECT_EQ(b.probe.size(), 8u);
    EXPECT_EQ(b.frames.size(), 8u);
    EXPECT_EQ(b.header, "threads main|ZEPH GPU\neboot 400000\n");
    // The summary line is written even with no samples; the entry is present, not empty.
    EXPECT_EQ(b.blocks, "\n0 samples in 0 long parallel recordings; by leaf | first frame of ours:\n");
    Fixture slow(Mode::SlowFrame);
    EXPECT_EQ(BuildReport(slow.in).slow,
              "0 samples of the game thread in frames longer than 5 ms, 0 in the eboot (addresses are offsets from "
              "its base; Ghidra VA = offset + image base)\n\n256-byte blocks:\n\nexact addresses:\n\n"
              "outside the eboot (module, offset):\n");
    // Slow-frame addresses are offsets from the eboot's base, so without a base the whole entry is
    // left out.
    slow.in.ebootBase.reset();
    EXPECT_FALSE(BuildReport(slow.in).slow.has_value());
}

TEST(ProfileReport, BlocksModePrintsChainsAndKeys) {
    Fixture f(Mode::Blocks);
    const u64 start = 1'000'000'000;
    // A leaf in libc called from our image; a leaf of ours with no frames; a leaf outside every
    // module in a second recording.
    f.snap.samples = {MakeSample(start + 3'500'000, start, 0x7100'0040, {0x7000'0100, 0x7100'0080}, 2, 1),
                      MakeSample(start + 4'000'000, start, 0x7000'0200, {}, 3, 0),
                      MakeSample(start + 4'500'000, start, 0x7100'0040, {0x7000'0100, 0x7100'0080}, 2, 1),
                      MakeSample(start + 9'000'000, start + 5'000'000, 0x1234, {}, 33, 0)};
    const ReportEntries e = BuildReport(f.in);
    ASSERT_TRUE(e.blocks.has_value());
    // Slots 2, 3 and 33 have no name in the fixture, so the name column is 18 blanks.
    const auto line = [](double ms, u32 slot, const char* ran, const char* chain) {
        return fmt::format("  +{:6.2f} ms T{:<2} {:<18} {} {}\n", ms, slot, "", ran, chain);
    };
    const std::string expected = fmt::format("\n== parallel recording at {} ns\n", start) +
                                 line(3.5, 2, "ran ", "libc.so.6+40 <- zeph+100 <- libc.so.6+80") +
                                 line(4.0, 3, "idle", "zeph+200") +
                                 line(4.5, 2, "ran ", "libc.so.6+40 <- zeph+100 <- libc.so.6+80") +
                                 fmt::format("\n== parallel recording at {} ns\n", start + 5'000'000) +
                                 line(4.0, 33, "idle", "?+1234") +
                                 "\n4 samples in 2 long parallel recordings; by leaf | first frame of ours:\n"
                                 "       2  ran  libc.so.6+40 | zeph+100\n";
    // Spelled out by hand, so the column widths are checked apart from the format string that
    // builds the expected text.
    EXPECT_NE(e.blocks->find("  +  3.50 ms T2                     ran  libc"), std::string::npos) << *e.blocks;
    ASSERT_EQ(e.blocks->substr(0, expected.size()), expected) << *e.blocks;
    // Equal counts come in no fixed order.
    const std::string rest = e.blocks->substr(expected.size());
    // This leaf is itself in our image, so it stands on both sides of the bar. The next key has no
    // frame of ours and ends after the bar.
    EXPECT_NE(rest.find("       1  idle zeph+200 | zeph+200\n"), std::string::npos) << rest;
    EXPECT_NE(rest.find("       1  idle ?+1234 | \n"), std::string::npos) << rest;
}

TEST(ProfileReport, SlowModeCountsOffsetsInsideAndOutsideTheEboot) {
    Fixture f(Mode::SlowFrame);
    const u64 base = *f.in.ebootBase;
    // The eboot counts as 0x10000000 bytes from its base: base + 0x0FFFFFFF is the last address
    // inside, while base + 0x10000000 and base - 1 fall just outside. With the two libc samples
    // that makes 4 of 8 inside.
    for (u64 pc : {base + 0x1010, base + 0x1020, base + 0x1110, base + 0x0FFFFFFF, base + 0x10000000, base - 1,
                   u64{0x7100'0010}, u64{0x7100'0010}}) {
        f.snap.samples.push_back(MakeSample(0, 0, pc, {}, 0, 1));
    }
    const std::string text = *BuildReport(f.in).slow;
    EXPECT_EQ(text.substr(0, text.find('\n')), "8 samples of the game thread in frames longer than 5 ms, 4 in the eboot "
                                                "(addresses are offsets from its base; Ghidra VA = offset + image base)");
    const auto section = [&](const std::string& heading) {
        const size_t at = text.find(heading);
        EXPECT_NE(at, std::string::npos) << heading;
        const size_t end = text.find("\n\n", at);
        // The + 1 keeps the newline of the section's last line, so whole lines can be matched; an
        // empty section gives an empty string.
        return text.substr(at + heading.size(), end == std::string::npos ? std::string::npos : end - at - heading.size() + 1);
    };
    const std::string blocks = section("\n256-byte blocks:\n");
    // Offsets are rounded down to 256 bytes, so 0x1010 and 0x1020 share block 1000. The highest
    // count comes first.
    EXPECT_EQ(blocks.substr(0, blocks.find('\n') + 1), "       2  1000\n");
    EXPECT_NE(blocks.find("       1  1100\n"), std::string::npos);
    EXPECT_NE(blocks.find("       1  fffff00\n"), std::string::npos);
    EXPECT_NE(section("\nexact addresses:\n").find("       1  fffffff\n"), std::string::npos);
    const std::string outside = section("\noutside the eboot (module, offset):\n");
    EXPECT_EQ(outside.substr(0, outside.find('\n') + 1), "       2  10  /lib/libc.so.6\n");
    EXPECT_NE(outside.find(fmt::format("       1  {:x}  ?\n", base + 0x10000000)), std::string::npos) << outside;
    EXPECT_NE(outside.find(fmt::format("       1  {:x}  ?\n", base - 1)), std::string::npos) << outside;
}

// C linkage keeps the name free of a parameter list, and noinline and used keep a real body whose
// address can be looked up.
extern "C" __attribute__((noinline, used, visibility("default"))) int ProfileReportNamedFunction(int x) {
    return x * 3 + 1;
}

TEST(ProfileReport, SymbolizerNamesModulesSymbolsAndUnknownAddresses) {
    Symbolizer symbols(HostModules());
    const u64 named = reinterpret_cast<u64>(&ProfileReportNamedFunction);
    // One byte past the start, so the lookup must find the function that contains the address, not
    // just an exact match.
    const std::string text = symbols.Text(named + 1);
    EXPECT_EQ(text.rfind("diagnostics_test!ProfileReportNamedFunction", 0), 0u) << text;
    // Line information of the test's own source, when the build carries it.
    if (text.find(" (") != std::string::npos) {
        EXPECT_NE(text.find("profile_report_test.cpp:"), std::string::npos) << text;
    }
    EXPECT_EQ(symbols.Text(0x10), "?+10");
    // Compares the addresses of the returned strings, not their text: a repeated query must return
    // the same stored object.
    EXPECT_EQ(&symbols.Text(0x10), &symbols.Text(0x10)); // looked up once
}

} // namespace
