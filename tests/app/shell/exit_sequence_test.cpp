// The normal exit: its steps in order, and the frames file it stages at a debug level.
#include <cstring>
#include <numeric>

#include <gtest/gtest.h>

#include "app/shell/exit_sequence.h"

namespace {

using Zeph::ExitHooks;
using Zeph::RecorderRing;
using Zeph::RecorderRings;

// Holds what one run of the exit steps did. exit_code starts at -1, a value no case passes, so a
// run that never reaches terminate fails the comparison.
struct Recorded {
    std::vector<std::string> steps;
    std::vector<std::pair<std::string, std::vector<u8>>> entries;
    int exit_code = -1;
};

// Most hooks only note a name in r instead of doing any work. They hold r by reference, so r must
// outlive them, while rings is copied into its hook.
ExitHooks RecordingHooks(Recorded& r, std::optional<RecorderRings> rings) {
    ExitHooks h;
    const auto step = [&r](const char* name) { return [&r, name] { r.steps.push_back(name); }; };
    h.stop_presentation = step("presentation");
    h.clear_injection_window = step("injection window");
    h.wait_for_save_import = step("save import");
    h.stop_save_backup = step("save backup");
    h.finish_save_writes = step("save writes");
    h.stop_capture_writers = step("capture writers");
    h.stop_gpu_written_reporter = step("gpu written");
    h.write_render_probe = step("render probe");
    h.stage_video_trace = step("video trace");
    h.recorder_rings = [rings] { return rings; };
    // The position in this list is the number in the .hle entry: sceGnmSubmit at position 1
    // becomes a line with 1, a tab and the name. Position 0 gets no line.
    h.recorder_names = [] { return std::vector<std::string>{"", "sceGnmSubmit", "sceVideoOutFlip"}; };
    h.add_session_entry = [&r](const std::string& name, std::vector<u8> bytes) {
        // Drops the stem, which is not the same in each run, so frames-x.bin.hle is noted as
        // .bin.hle. The name must hold a dot, or substr throws.
        r.steps.push_back("entry " + name.substr(name.find('.')));
        r.entries.emplace_back(name, std::move(bytes));
    };
    h.session_archive_path = [] { return std::string("/tmp/session.zip"); };
    h.write_profiler_report = [&r](const std::string&) { r.steps.push_back("profiler"); };
    h.flush_archive = [&r](u32 category) { r.steps.push_back("archive " + std::to_string(category)); };
    h.flush_shader_cache = step("shader cache");
    h.report_recipes = step("recipes");
    h.finish_trophies = step("trophies");
    // The step is noted before the throw, so the list shows both that the log was flushed and that
    // the failure did not keep "session closed" from following.
    h.flush_log = [&r] {
        r.steps.push_back("log");
        throw std::runtime_error("disk full"); // swallowed
    };
    h.mark_session_closed = step("session closed");
    h.terminate = [&r](int code) { r.exit_code = code; };
    return h;
}

// Rings whose record n holds n in its first eight bytes.
struct Rings {
    explicit Rings(std::array<u64, 4> received) {
        static constexpr u32 kSizes[4] = {192, 32, 24, 56};
        for (std::size_t i = 0; i < 4; ++i) {
            storage[i].assign(Zeph::kRecorderRingCapacity * kSizes[i], 0);
            // Only the last 65,536 records are written, as older ones would be overwritten in
            // their slots. With 70,000 received, records 4,464 to 69,999 exist; record 65,536
            // wraps to slot 0, and the oldest lies in slot 4,464, right after the newest.
            for (u64 n = received[i] > Zeph::kRecorderRingCapacity ? received[i] - Zeph::kRecorderRingCapacity : 0;
                 n < received[i]; ++n) {
                std::memcpy(storage[i].data() + (n % Zeph::kRecorderRingCapacity) * kSizes[i], &n, 8);
            }
            rings[i] = RecorderRing{kSizes[i], received[i], storage[i], {}};
        }
    }
    std::array<std::vector<u8>, 4> storage;
    RecorderRings rings;
};

// The frames file needs both a debug level above 0 and a record in the first ring. Level 0 with 3
// frames stages nothing, and neither does level 2 with 0 frames, though two other rings hold
// records. When it is staged, its two entries and the profiler report come before the archive
// flushes, which run in each case.
TEST(ExitSequence, StepsRunInOrderAndTheFramesFileIsStagedAtADebugLevel) {
    const Rings rings({3, 1, 0, 2});
    struct Case {
        u32 debug_level;
        bool video_trace;
        u64 frames;
        int exit_code;
        std::vector<std::string> steps;
    } cases[] = {
        {0, false, 3, 0,
         {"presentation", "injection window", "save import", "save backup", "save writes", "capture writers",
          "gpu written", "render probe", "archive 0", "archive 1", "archive 2", "archive 3", "shader cache",
          "recipes", "trophies", "log", "session closed"}},
        {1, true, 3, 1,
         {"presentation", "injection window", "save import", "save backup", "save writes", "capture writers",
          "gpu written", "render probe", "video trace", "entry .bin", "entry .bin.hle", "profiler", "archive 0",
          "archive 1", "archive 2", "archive 3", "shader cache", "recipes", "trophies", "log", "session closed"}},
        // No frame yet: nothing staged.
        {2, false, 0, 0,
         {"presentation", "injection window", "save import", "save backup", "save writes", "capture writers",
          "gpu written", "render probe", "archive 0", "archive 1", "archive 2", "archive 3", "shader cache",
          "recipes", "trophies", "log", "session closed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.debug_level);
        RecorderRings with = rings.rings;
        with[0].received = c.frames;
        Recorded r;
        Zeph::RunExitSteps(c.exit_code, RecordingHooks(r, with), c.debug_level, c.video_trace);
        EXPECT_EQ(r.steps, c.steps);
        EXPECT_EQ(r.exit_code, c.exit_code);
        if (c.debug_level == 1) {
            ASSERT_EQ(r.entries.size(), 2u);
            EXPECT_TRUE(r.entries[0].first.starts_with("frames-")) << r.entries[0].first;
            EXPECT_EQ(r.entries[0].first.size(), std::string("frames-20261227-235959.bin").size());
            const auto& hle = r.entries[1].second;
            EXPECT_EQ(std::string(hle.begin(), hle.end()), "1\tsceGnmSubmit\n2\tsceVideoOutFlip\n");
        }
    }
}

// The header holds an 8-byte mark, four 32-bit record sizes from offset 8 and four 64-bit counts
// from offset 24; the records follow from kFramesHeaderSize, ring by ring. A count is the number
// received, limited to 65,536, so 65,537 received leaves records 1 to 65,536.
TEST(ExitSequence, FramesFileHoldsTheNewestRecordsOfEachRing) {
    struct Case {
        std::array<u64, 4> received;
        std::array<u64, 4> counts;
    } cases[] = {
        {{1, 0, 0, 0}, {1, 0, 0, 0}},
        {{70'000, 5, 65'536, 65'537}, {65'536, 5, 65'536, 65'536}},
    };
    for (const Case& c : cases) {
        const Rings rings(c.received);
        const std::vector<u8> file = Zeph::BuildFramesFile(rings.rings);
        ASSERT_GE(file.size(), Zeph::kFramesHeaderSize);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "ZEPHFRM2");
        u32 sizes[4];
        u64 counts[4];
        std::memcpy(sizes, file.data() + 8, sizeof(sizes));
        std::memcpy(counts, file.data() + 24, sizeof(counts));
        EXPECT_EQ(std::vector<u32>(sizes, sizes + 4), (std::vector<u32>{192, 32, 24, 56}));
        u64 offset = Zeph::kFramesHeaderSize;
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(counts[i], c.counts[i]) << i;
            // Oldest first: the first record kept is received - count, then one more each.
            for (u64 k = 0; k < counts[i]; k += counts[i] > 2 ? counts[i] - 1 : 1) {
                // The loop's step of count - 1 visits just the first and last record of a ring
                // with more than two, so k is 0 and 65,535 for a full one.
                u64 n = 0;
                std::memcpy(&n, file.data() + offset + k * sizes[i], 8);
                EXPECT_EQ(n, c.received[i] - counts[i] + k) << "ring " << i << " record " << k;
            }
            offset += counts[i] * sizes[i];
        }
        EXPECT_EQ(file.size(), offset);
    }
    // A ring of 70,000 frames starts with record 4,464.
    const Rings seventy({70'000, 0, 0, 0});
    const std::vector<u8> file = Zeph::BuildFramesFile(seventy.rings);
    u64 first = 0;
    std::memcpy(&first, file.data() + Zeph::kFramesHeaderSize, 8);
    EXPECT_EQ(first, 4'464u);
}

// The first record kept is begun - 65,536, or 0 if that is negative, because each record begun
// after the ring is full takes over the oldest slot. With 70,000 received and 70,010 begun, that
// is 4,474, which leaves 70,000 - 4,474 = 65,526 records.
TEST(ExitSequence, FramesFileLeavesOutRecordsTheWriterReachedDuringTheCopy) {
    struct Case {
        u64 received;
        u64 begun; // records the writer had begun once the slots were copied
        u64 count;
        u64 first;
    } cases[] = {
        {70'000, 70'000, 65'536, 4'464}, // a stopped writer: a wrapped ring keeps all it holds
        {70'000, 70'001, 65'535, 4'465}, // the record being written lay in the oldest slot
        {70'000, 70'010, 65'526, 4'474},
        {100, 150, 100, 0}, // a ring not yet full loses nothing
        {65'535, 65'536, 65'535, 0},
        {65'535, 65'537, 65'534, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.received);
        Rings rings({c.received, 0, 0, 0});
        // The count must be the one reached after the copy; an earlier one would miss slots
        // overwritten while they were being copied.
        rings.rings[0].begun = [&c] { return c.begun; };
        const std::vector<u8> file = Zeph::BuildFramesFile(rings.rings);
        u64 count = 0;
        std::memcpy(&count, file.data() + 24, 8);
        EXPECT_EQ(count, c.count);
        ASSERT_EQ(file.size(), Zeph::kFramesHeaderSize + count * 192);
        u64 first = 0;
        u64 last = 0;
        std::memcpy(&first, file.data() + Zeph::kFramesHeaderSize, 8);
        std::memcpy(&last, file.data() + file.size() - 192, 8);
        EXPECT_EQ(first, c.first);
        // Records begun during the copy are not added, so the newest one in the file stays
        // received - 1.
        EXPECT_EQ(last, c.received - 1);
    }
}

} // namespace
