/*
 * Checks how a retired frame's occlusion results and read-back bytes reach guest memory, and when
 * the memory figures are filled in. Frame replaces the query pool read and the guest write with
 * callables that record what they were given. A test first sets addresses, read-back ranges or
 * flags on the state, then calls Deliver, and compares the recorded writes with the state left
 * behind. The memory test uses a bare state with a fake texture side instead.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "gpu/vulkan/renderer/renderer_impl.h"

namespace {

using Impl = Gpu::Renderer::Impl;

struct GuestWrite {
    u64 guest;
    std::vector<u8> bytes;
};

// A retired frame slot with fake query results and a recording guest-write callable.
struct Frame {
    // The callables capture this, so a Frame must stay where it was built. The parameter hides the
    // member of the same name and is moved from, hence this->results in the body.
    explicit Frame(std::vector<u64> results) : results(std::move(results)) {
        s.memory.calls.queryResults = [this](VkDevice, VkQueryPool pool, u32 first, u32 count, size_t bytes, void* data,
                                      VkDeviceSize stride, VkQueryResultFlags flags) {
            ++reads;
            EXPECT_EQ(pool, s.occlusion.occlusionPools[s.frame.slotIndex]);
            EXPECT_EQ(first, 0u);
            EXPECT_EQ(bytes, 8u * count);
            EXPECT_EQ(stride, 8u);
            EXPECT_EQ(flags, 3u);
            std::memcpy(data, this->results.data(), 8 * std::min<size_t>(count, this->results.size()));
            return VK_SUCCESS;
        };
        s.occlusion.queryCallback = [this](u64 guest, const void* data, u64 size) {
            const u8* p = static_cast<const u8*>(data);
            writes.push_back({guest, std::vector<u8>(p, p + size)});
            // A value derived from both arguments lets a test see that the callable's return is
            // what ends up in writtenPieces.
            return guest ^ size;
        };
        s.occlusion.occlusionPools = {reinterpret_cast<VkQueryPool>(0x10), reinterpret_cast<VkQueryPool>(0x20)};
        // Slot 1 rather than 0, so that reading the first pool regardless of the slot fails the
        // pool check.
        s.frame.slotIndex = 1;
        s.occlusion.occlusionQueryCount = static_cast<u32>(this->results.size());
        s.retirement.pendingFrame.pending = true;
        s.retirement.pendingFrame.frameDone = [this] { ++done; };
    }
    // Returns the completion callable that the read-back hands out, for the test to run itself; it
    // is empty when the frame was already delivered.
    std::function<void()> Deliver() {
        std::function<void()> out;
        s.occlusion.ReadOcclusionResults(out);
        return out;
    }
    Impl s;
    std::vector<u64> results;
    std::vector<GuestWrite> writes;
    int reads = 0;
    int done = 0;
};

// The 128 bytes expected at a query address: a 1, then the result plus one, then zeros. A result
// of 100 gives the words 1 and 101, whose difference is the result.
std::vector<u8> ResultBlock(u64 result) {
    std::vector<u8> b(128, 0);
    const u64 one = 1;
    const u64 value = result + 1;
    std::memcpy(b.data(), &one, 8);
    std::memcpy(b.data() + 8, &value, 8);
    return b;
}

TEST(OcclusionReadBack, ResultBlocksGoToTheQueryAddresses) {
    struct Case {
        size_t results;
        size_t addresses;
        size_t written;
    };
    // The shorter of the two lists decides how many blocks are written: 3 results with 2 addresses
    // give 2 writes, and so do 2 results with 3 addresses.
    for (const Case c : {Case{3, 3, 3}, Case{3, 2, 2}, Case{2, 3, 2}}) {
        std::vector<u64> results;
        for (size_t i = 0; i < c.results; ++i) {
            results.push_back(100 * (i + 1));
        }
        Frame f(results);
        for (size_t i = 0; i < c.addresses; ++i) {
            f.s.occlusion.queryAddresses.push_back(0x10000 + 0x80 * i);
        }
        auto done = f.Deliver();
        ASSERT_EQ(f.writes.size(), c.written);
        for (size_t i = 0; i < c.written; ++i) {
            EXPECT_EQ(f.writes[i].guest, 0x10000 + 0x80 * i);
            EXPECT_EQ(f.writes[i].bytes, ResultBlock(100 * (i + 1)));
        }
        // Results without an address are still kept.
        EXPECT_EQ(f.s.occlusion.occlusionResults.size(), c.results);
        ASSERT_TRUE(done);
        done();
        EXPECT_EQ(f.done, 1);
    }
}

TEST(OcclusionReadBack, ReadBackRangesAreSplitAtGuestPages) {
    Frame f({});
    std::vector<u8> mapping(20000);
    for (size_t i = 0; i < mapping.size(); ++i) {
        mapping[i] = static_cast<u8>(i * 7);
    }
    f.s.occlusion.readbackMapping = mapping.data();
    // The first range starts 100 bytes before a page boundary, so its 10000 bytes split into 100 +
    // 4096 + 4096 + 1708. The second is empty and must give no piece.
    f.s.occlusion.readbacks = {{0x20000 - 100, 500, 10000}, {0x30000, 0, 0}};
    auto done = f.Deliver();
    EXPECT_EQ(f.reads, 0); // no queries, no pool read
    const std::vector<Gpu::Occlusion::WrittenPiece> expected = {
        {0x20000 - 100, 100, (0x20000 - 100) ^ 100},
        {0x20000, 4096, 0x20000 ^ 4096},
        {0x21000, 4096, 0x21000 ^ 4096},
        {0x22000, 1708, 0x22000 ^ 1708},
    };
    EXPECT_EQ(f.s.occlusion.writtenPieces, expected);
    ASSERT_EQ(f.writes.size(), 4u);
    // The second piece begins 100 bytes into the range, thus at mapping offset 500 + 100.
    EXPECT_EQ(f.writes[1].bytes, std::vector<u8>(mapping.begin() + 600, mapping.begin() + 600 + 4096));
    EXPECT_TRUE(done);
}

TEST(OcclusionReadBack, DeliveredOnceEvenWithANewCallback) {
    Frame f({5});
    f.s.occlusion.queryAddresses = {0x1000};
    auto first = f.Deliver();
    EXPECT_TRUE(first);
    // A fresh callable must not make the same frame deliverable again.
    f.s.retirement.pendingFrame.frameDone = [] {};
    auto second = f.Deliver();
    EXPECT_FALSE(second);
    EXPECT_EQ(f.writes.size(), 1u);
    EXPECT_EQ(f.reads, 1);
}

TEST(OcclusionReadBack, NoGuestWritesStillReadsThePool) {
    Frame f({5, 6});
    f.s.occlusion.queryAddresses = {0x1000, 0x1080};
    std::vector<u8> mapping(64);
    f.s.occlusion.readbackMapping = mapping.data();
    f.s.occlusion.readbacks = {{0x4000, 0, 64}};
    // A leftover piece from earlier, which delivery has to clear even though it writes nothing.
    f.s.occlusion.writtenPieces = {{1, 2, 3}};
    f.s.retirement.pendingFrame.noGuestWrites = true;
    auto done = f.Deliver();
    EXPECT_EQ(f.reads, 1);
    EXPECT_TRUE(f.s.retirement.pendingFrame.readBack);
    EXPECT_TRUE(f.writes.empty());
    EXPECT_TRUE(f.s.occlusion.writtenPieces.empty());
    EXPECT_TRUE(done);
}

TEST(MemoryStats, FiguresInDebugModeOnly) {
    struct Pool : Gpu::TextureSide {
        Gpu::ImagePoolFigures Figures() override { return {3, 64ull << 20, 10ull << 20, 8ull << 20, 2, 1, 42}; }
    } pool;
    Impl s;
    s.memory.textures = &pool;
    s.memory.heldMirrorBytes = 512ull << 20;
    s.memory.heldDeviceBufferBytes = 3ull << 19;
    s.memory.heldHostBufferBytes = 1ull << 20;
    s.switches.debugLevel = 0;
    // A marker that shows whether the call touched the figures.
    s.stats.mirrorMb = -1;
    Gpu::RendererStats& r = s.MemoryStats();
    EXPECT_EQ(r.mirrorMb, -1.0f);
    EXPECT_EQ(r.guestTextures, 0u);
    s.switches.debugLevel = 1;
    // The result is dropped because r already refers to the same figures.
    s.MemoryStats();
    EXPECT_EQ(r.mirrorMb, 512.0f);
    // Block counts are multiplied by the 64 MB block size: 3 blocks give 192, the 2 target blocks
    // 128 and the 1 draining block 64.
    EXPECT_EQ(r.imageBlocksMb, 192.0f);
    EXPECT_EQ(r.imageFreeMb, 10.0f);
    EXPECT_EQ(r.dedicatedImagesMb, 8.0f);
    EXPECT_EQ(r.deviceBuffersMb, 1.5f);
    EXPECT_EQ(r.targetBlocksMb, 128.0f);
    EXPECT_EQ(r.drainingBlocksMb, 64.0f);
    EXPECT_EQ(r.hostBuffersMb, 1.0f);
    EXPECT_EQ(r.guestTextures, 42u);
}

} // namespace
