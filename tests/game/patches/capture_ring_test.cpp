/*
 * Checks a ring of 1024 records that threads push into while one reader drains it from a cursor of
 * its own, with overwritten records reported as lost. Records carry a producer and a sequence
 * number, which lets the drain callback check order. One test overfills the ring before reading,
 * the other reads while eight threads push.
 */
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "game/patches/capture_ring.h"

namespace {

using Ring = Zeph::Probes::CaptureRing<1024, 16>;

Ring::Record Make(u64 producer, u64 sequence) {
    Ring::Record r;
    std::memcpy(r.data(), &producer, 8);
    std::memcpy(r.data() + 8, &sequence, 8);
    return r;
}

TEST(CaptureRing, ALappedRingIsSkippedToItsNewestRecords) {
    Ring ring;
    for (u64 i = 0; i < 3000; ++i) {
        ring.Push(Make(0, i));
    }
    u64 next = 0;
    std::vector<u64> seen;
    const u64 lost = ring.Drain(next, [&](const Ring::Record& r) {
        u64 sequence;
        std::memcpy(&sequence, r.data() + 8, 8);
        seen.push_back(sequence);
    });
    // Pushes 0 to 1975 were overwritten, so the drain starts at 1976 and ends with 2999.
    EXPECT_EQ(lost, 3000u - 1024u);
    ASSERT_EQ(seen.size(), 1024u);
    for (u64 i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], 3000 - 1024 + i);
    }
    EXPECT_EQ(next, 3000u);
    EXPECT_EQ(ring.Drain(next, [](const Ring::Record&) { FAIL(); }), 0u);
}

// Eight producers against a reader draining as they go: each producer's records come out in its
// own order, and every record is either read once or counted as lost.
TEST(CaptureRing, EightProducersAndOneReader) {
    Ring ring;
    constexpr u64 kProducers = 8;
    constexpr u64 kEach = 20000;
    std::atomic<u64> done{0};
    std::vector<std::thread> producers;
    for (u64 p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (u64 i = 0; i < kEach; ++i) {
                ring.Push(Make(p, i));
            }
            done.fetch_add(1);
        });
    }
    u64 next = 0;
    u64 lost = 0;
    u64 read = 0;
    // Starting at -1 lets sequence 0 pass the strictly greater check.
    std::vector<s64> last(kProducers, -1);
    bool ordered = true;
    const auto take = [&](const Ring::Record& r) {
        u64 producer;
        u64 sequence;
        std::memcpy(&producer, r.data(), 8);
        std::memcpy(&sequence, r.data() + 8, 8);
        ordered = ordered && producer < kProducers && static_cast<s64>(sequence) > last[producer];
        if (producer < kProducers) {
            last[producer] = static_cast<s64>(sequence);
        }
        ++read;
    };
    // A producer raises done after its last push, so both conditions are needed: with done at
    // eight, records may still lie between the cursor and Claims(), and leaving early would make
    // read + lost fall short of 160000.
    while (done.load() < kProducers || next < ring.Claims()) {
        lost += ring.Drain(next, take);
        if (done.load() == kProducers && next < ring.Claims()) {
            continue;
        }
        std::this_thread::yield();
    }
    for (std::thread& t : producers) {
        t.join();
    }
    EXPECT_TRUE(ordered);
    EXPECT_EQ(read + lost, kProducers * kEach);
    EXPECT_EQ(next, kProducers * kEach);
}

} // namespace
