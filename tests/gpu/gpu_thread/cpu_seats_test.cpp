// Seat order and pool sizes over synthetic topologies.
#include <gtest/gtest.h>

#include "gpu/gpu_thread/cpu_seats.h"

namespace {

using Zeph::GpuThread::ComputeCpuSeats;
using Zeph::GpuThread::CpuSeatInputs;
using Zeph::GpuThread::CpuSetRecord;

// `cores` cores of `threads` logical processors each, numbered core by core, with one class.
void AddCores(CpuSeatInputs& in, u32 first_core, u32 cores, u32 threads, u32 efficiency) {
    for (u32 c = first_core; c < first_core + cores; ++c) {
        for (u32 t = 0; t < threads; ++t) {
            // The number is the count of records so far, so it runs on across calls: in the hybrid
            // test the efficiency cores take 0 to 15 and the performance cores 16 to 31, whatever
            // their core keys.
            const u32 cpu = static_cast<u32>(in.records.size());
            CpuSetRecord r;
            r.processor = {0, static_cast<u8>(cpu), 0};
            r.core_key = c;
            r.efficiency_class = efficiency;
            r.logical_index = cpu;
            in.records.push_back(r);
        }
    }
}

// The logical processor numbers of the seats.
std::vector<u32> Seats(const CpuSeatInputs& in) {
    std::vector<u32> out;
    for (const auto& p : ComputeCpuSeats(in).seats) {
        out.push_back(p.number);
    }
    return out;
}

TEST(CpuSeats, EightCoresWithTwoThreads) {
    CpuSeatInputs in;
    AddCores(in, 0, 8, 2, 0);
    const auto s = ComputeCpuSeats(in);
    // First processors in core order, then the siblings of cores 2..7, of core 1, of core 0.
    const std::vector<u32> expected = {0, 2, 4, 6, 8, 10, 12, 14, 5, 7, 9, 11, 13, 15, 3, 1};
    EXPECT_EQ(Seats(in), expected);
    EXPECT_EQ(s.cores, 8u);
    EXPECT_EQ(s.fastCores, 8u);
    EXPECT_EQ(s.logicalProcessors, 16u);
    EXPECT_EQ(s.recordingThreads, 8u);
    EXPECT_EQ(s.shaderThreads, 16u);
    // Decode threads match all 16 logical processors here, yet the four-core machine below gets 4
    // for its 8, so this count does not simply follow the processor count.
    EXPECT_EQ(s.videoDecodeThreads, 16u);
    EXPECT_TRUE(s.raisePriority);
}

// With four cores the sibling order differs from the larger machine: only core 0's sibling is held
// back to the end, and core 1's comes first among them instead of next to last.
TEST(CpuSeats, FourCoresWithTwoThreads) {
    CpuSeatInputs in;
    AddCores(in, 0, 4, 2, 0);
    const std::vector<u32> expected = {0, 2, 4, 6, 3, 5, 7, 1}; // siblings: core 1, 2, 3, then 0
    EXPECT_EQ(Seats(in), expected);
    const auto s = ComputeCpuSeats(in);
    EXPECT_EQ(s.videoDecodeThreads, 4u);
    EXPECT_EQ(s.recordingThreads, 4u);
}

TEST(CpuSeats, HybridPerformanceCoresComeFirst) {
    CpuSeatInputs in;
    AddCores(in, 16, 16, 1, 512); // efficiency cores listed first by the host
    // The higher class is the faster core: 1024 must be seated before 512 although its records
    // come second.
    AddCores(in, 0, 8, 2, 1024);
    const auto s = ComputeCpuSeats(in);
    EXPECT_EQ(s.cores, 24u);
    EXPECT_EQ(s.fastCores, 8u);
    EXPECT_EQ(s.logicalProcessors, 32u);
    ASSERT_EQ(s.seats.size(), 32u);
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_EQ(s.seats[i].number, 16 + 2 * i) << i; // first processors of the performance cores
    }
    for (u32 i = 8; i < 24; ++i) {
        EXPECT_LT(s.seats[i].number, 16) << i; // then the efficiency cores
    }
}

TEST(CpuSeats, NoRecordsFallBackToTheProcessorCount) {
    CpuSeatInputs in;
    in.active_processors = 6;
    const auto s = ComputeCpuSeats(in);
    EXPECT_EQ(s.cores, 6u);
    EXPECT_EQ(s.fastCores, 6u);
    EXPECT_EQ(s.logicalProcessors, 6u);
    // Without records there is no processor to name, so the list stays empty while the counts
    // still come from active_processors.
    EXPECT_TRUE(s.seats.empty());
}

TEST(CpuSeats, SeatIndexFoldsBackAndForth) {
    // A k below n is its own seat, as 3 of 4; a larger one bounces between a low and a high seat
    // and takes each end twice. With 16 seats, k of 16, 17, 20, 21, 22 and 26 gives 6, 5, 2, 2, 3
    // and 6, so the walk repeats after ten steps.
    struct Case {
        u32 k, n, expected;
    } cases[] = {
        {0, 1, 0}, {5, 1, 0}, {40, 1, 0}, // a single seat
        {5, 3, 2},                        // lo = hi = 2
        {3, 4, 3}, {4, 4, 3}, {5, 4, 2}, {6, 4, 2}, {7, 4, 3}, // lo 2, hi 3
        {16, 16, 6}, {17, 16, 5}, {20, 16, 2}, {21, 16, 2}, {22, 16, 3}, {26, 16, 6}, {27, 16, 5},
        // Worker seats as the thread start places them: digit + 2.
        {2, 4, 2}, {6, 4, 2}, {5, 5, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Zeph::GpuThread::SeatIndex(c.k, c.n), c.expected) << c.k << " of " << c.n;
    }
}

TEST(CpuSeats, Switches) {
    struct Case {
        const char* what;
        u32 debug;
        // An empty optional is a variable that is not set. The values stay text, which is why "0"
        // and "00" can differ.
        std::optional<std::string> record, priority, seats;
        u32 recording;
        bool raise;
        bool seats_empty;
    } cases[] = {
        {"recorders from the variable at debug level 1", 1, "100", {}, {}, 32, true, false},
        {"ignored at debug level 0", 0, "100", {}, {}, 8, true, false},
        {"a non-number gives one", 1, "many", {}, {}, 1, true, false},
        {"priority 0 turns the raise off", 0, {}, "0", {}, 8, false, false},
        {"priority 00 keeps it", 0, {}, "00", {}, 8, true, false},
        {"seats 0 empties the list", 0, {}, {}, "0", 8, true, true},
    };
    for (const Case& c : cases) {
        CpuSeatInputs in;
        AddCores(in, 0, 8, 2, 0);
        in.debug_level = c.debug;
        in.record_threads = c.record;
        in.cpu_priority = c.priority;
        in.cpu_seats = c.seats;
        const auto s = ComputeCpuSeats(in);
        // The topology alone gives 8 recorders, so 8 means the variable had no effect; 100 is cut
        // to 32 and text that is no number gives 1.
        EXPECT_EQ(s.recordingThreads, c.recording) << c.what;
        EXPECT_EQ(s.raisePriority, c.raise) << c.what;
        EXPECT_EQ(s.seats.empty(), c.seats_empty) << c.what;
    }
}

} // namespace
