#include <gtest/gtest.h>
#include <sys/mman.h>
#include <vector>

#include "orbis/common/slab_heap.h"

namespace {

// The heap over pages that fault on any access: only what is handed out and freed again is ever
// touched, so setting up a large heap costs nothing. Slots come out in address order, freed ones
// first (the last freed first), and none once all are taken.
TEST(SlabHeap, HandsOutSlotsInOrderWithoutTouchingTheUnusedOnes) {
    constexpr u64 kSize = 64;
    constexpr u64 kCount = 1000;
    const u64 bytes = kSize * kCount;
    void* region = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    auto* base = static_cast<u8*>(region);
    Common::SlabHeap heap;
    heap.Initialize(base, kSize, kCount);
    std::vector<u8*> taken;
    for (u64 i = 0; i < kCount; ++i) {
        taken.push_back(static_cast<u8*>(heap.Allocate()));
        ASSERT_EQ(taken.back(), base + i * kSize);
    }
    EXPECT_EQ(heap.Allocate(), nullptr) << "every slot is taken";

    // Freeing writes the link into the slot, so its page must be writable from here on.
    ASSERT_EQ(mprotect(base, bytes, PROT_READ | PROT_WRITE), 0);
    heap.Free(taken[7]);
    heap.Free(taken[3]);
    EXPECT_EQ(heap.Allocate(), taken[3]);
    EXPECT_EQ(heap.Allocate(), taken[7]);
    EXPECT_EQ(heap.Allocate(), nullptr);
    EXPECT_TRUE(heap.Contains(base + bytes - 1));
    EXPECT_FALSE(heap.Contains(base + bytes));
    munmap(region, bytes);
}

} // namespace
