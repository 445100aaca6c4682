#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "gpu/vulkan/renderer/memory_setup.h"
#include "support/log_capture.h"
#include "support/vulkan/renderer_harness.h"

namespace {

using TestSupport::GuestArea;
using TestSupport::RendererHarness;
using WriteRange = Gpu::Renderer::WriteRange;
using Copy = Gpu::Staging::StagedCopy;

constexpr u64 kWindowBase = 0x200000000;
constexpr u64 kWindowEnd = 0x280000000;
constexpr u64 kPage = 4096;

// The window set-up makes for the limits a driver reports, with the sizes whose buffers it
// refuses: the buffer sizes asked for in order, the window, and the lines logged.
TEST(MirrorWindow, MadeWithinTheDeviceLimits) {
    constexpr u64 G = 1ull << 30, M = 1ull << 20;
    constexpr VkResult kOut = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    struct Case {
        const char* name;
        u64 sparse, maxBuffer;
        std::vector<u64> refused;
        std::vector<u64> asked;
        Gpu::MirrorWindow window;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a device that allows 32 GiB", 1ull << 44, 1ull << 40, {}, {32 * G}, {0, 32 * G}, {}},
        {"32 GiB refused: 16 GiB", 1ull << 44, 1ull << 40, {32 * G}, {32 * G, 16 * G}, {0, 16 * G},
         {"Renderer: sparse mirror of 32 GB failed (-2); using 16 GB"}},
        {"both refused: the largest window below", 1ull << 44, 1ull << 40, {32 * G, 16 * G},
         {32 * G, 16 * G, 8 * G}, {kWindowBase, 8 * G},
         {"Renderer: sparse mirror of 32 GB failed (-2), of 16 GB too (-2)"}},
        {"limits that allow 16 GiB", 64 * G, 20 * G, {}, {16 * G}, {0, 16 * G}, {}},
        // Mesa's AMD driver: both limits 2^32 - 4.
        {"AMD", 0xFFFFFFFC, 0xFFFFFFFC, {}, {4094 * M}, {kWindowBase, 4094 * M}, {}},
        // Mesa's NVIDIA driver: buffers up to 2 GiB in a large sparse address space.
        {"NVIDIA", 1ull << 39, 1ull << 31, {}, {2 * G}, {kWindowBase, 2 * G}, {}},
        {"the software driver", 2 * G, 4 * G - 1, {}, {2 * G}, {kWindowBase, 2 * G}, {}},
        {"a window refused is halved", 3 * G, 4 * G - 1, {3 * G}, {3 * G, 2 * G}, {kWindowBase, 2 * G},
         {"Renderer: sparse mirror of 3 GB failed (-2); trying 2 GB"}},
        {"no page allowed", 0, 4 * G, {}, {}, {kWindowBase, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u64> asked;
        const auto create = [&](u64 size) {
            asked.push_back(size);
            return std::find(c.refused.begin(), c.refused.end(), size) != c.refused.end() ? kOut : VK_SUCCESS;
        };
        TestSupport::LogCapture log;
        std::string error;
        EXPECT_EQ(Gpu::MakeMirrorBuffer(c.sparse, c.maxBuffer, create, error), c.window);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(log.TakeLines(), c.lines);
        EXPECT_EQ(error.empty(), c.window.size != 0) << error;
    }
    // Nothing the driver makes: the last result is the error, after every window was tried.
    std::string error;
    TestSupport::LogCapture log;
    EXPECT_EQ(Gpu::MakeMirrorBuffer(8 * M, 8 * M, [&](u64) { return kOut; }, error), (Gpu::MirrorWindow{kWindowBase, 0}));
    EXPECT_EQ(error, "sparse mirror buffer failed (-2)");
    EXPECT_EQ(log.TakeLines(), (std::vector<std::string>{"Renderer: sparse mirror of 8 MB failed (-2); trying 4 MB",
                                                         "Renderer: sparse mirror of 4 MB failed (-2); trying 2 MB",
                                                         "Renderer: sparse mirror of 2 MB failed (-2)"}));
}

void Fill(u8* p, u64 n, u32 seed) {
    std::mt19937 rng(seed);
    for (u64 i = 0; i < n; ++i) {
        p[i] = static_cast<u8>(rng());
    }
}

std::vector<u8> Bytes(u64 guest, u64 size) {
    const u8* p = reinterpret_cast<const u8*>(guest);
    return {p, p + size};
}

WriteRange Range(u64 guest, u64 length, u8 capture, const u64* bitmap = nullptr) {
    return {guest, reinterpret_cast<const u8*>(guest), length, 0, capture, bitmap};
}

::testing::AssertionResult CopiesAre(const std::vector<Copy>& got, const std::vector<std::pair<u64, u64>>& want) {
    std::string text;
    for (const Copy& c : got) {
        text += fmt::format(" {:#x}+{:#x}", c.guest, c.size);
    }
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << "copies:" << text;
    }
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].guest != want[i].first || got[i].size != want[i].second) {
            return ::testing::AssertionFailure() << "copies:" << text;
        }
    }
    return ::testing::AssertionSuccess();
}

// The renderer's memory side on the machine's Vulkan driver.
class MirrorOnDevice : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        context = TestSupport::SharedVulkan(&why);
        if (context == nullptr) {
            GTEST_SKIP() << why;
        }
    }
    std::unique_ptr<RendererHarness> Make(u32 recorders = 0) {
        auto h = std::make_unique<RendererHarness>(*context, TestSupport::HarnessOptions{16ull << 20, recorders});
        EXPECT_TRUE(h->ok()) << h->error;
        return h;
    }
    void SendAndCompare(RendererHarness& h, u64 guest, u64 size) {
        h.SendStagedCopies();
        ASSERT_TRUE(h.ok()) << h.error;
        EXPECT_TRUE(h.ReadMirror(guest, size) == Bytes(guest, size)) << std::hex << guest << "+" << size;
    }
    Gpu::VulkanContext* context = nullptr;
};

TEST_F(MirrorOnDevice, TheWindowIsMadeAndLogged) {
    TestSupport::LogCapture log;
    auto h = Make();
    Gpu::GuestMirror& mirror = h->mirror();
    const std::vector<std::string> lines = log.TakeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(
        "Renderer: guest-memory mirror of 2048 MB covers guest addresses 0x200000000 to 0x280000000 (sparse page "))
        << lines[0];
    EXPECT_EQ(mirror.mirrorBase, kWindowBase);
    EXPECT_EQ(mirror.mirrorSize, 2ull << 30);
    EXPECT_NE(mirror.mirrorAddress, 0u);
    EXPECT_EQ(Gpu::GuestMemoryDeviceOffset(h->mirror()) + kWindowBase, mirror.mirrorAddress);
}

TEST_F(MirrorOnDevice, StagedBytesReachTheMirrorAndOnlyChangesStageAgain) {
    auto h = Make();
    GuestArea a(0x201000000, 0x10000);
    GuestArea b(kWindowEnd - 0x10000, 0x10000);
    Fill(a.ptr(), a.size(), 1);
    Fill(b.ptr(), b.size(), 2);
    // Whole captured pages, and a hashed range that starts and ends inside pages.
    WriteRange ranges[] = {Range(a.addr(), a.size(), 1), Range(b.addr() + 0x100, 0x8000, 0)};
    h->renderer().Write(ranges);
    EXPECT_EQ(ranges[0].uploaded, 1);
    EXPECT_EQ(ranges[1].uploaded, 1);
    EXPECT_TRUE(h->reports().issues.empty());
    SendAndCompare(*h, a.addr(), a.size());
    EXPECT_TRUE(h->ReadMirror(b.addr() + 0x100, 0x8000) == Bytes(b.addr() + 0x100, 0x8000));
    EXPECT_GE(h->memory().heldMirrorBytes.load(), 16ull << 20);

    // Unchanged memory stages nothing.
    WriteRange again[] = {Range(a.addr(), a.size(), 1), Range(b.addr() + 0x100, 0x8000, 0)};
    h->renderer().Write(again);
    EXPECT_EQ(again[0].uploaded, 0);
    EXPECT_EQ(again[1].uploaded, 0);
    EXPECT_TRUE(h->staging().stagedCopies.empty());

    // One changed block of a captured page stages that block alone; a changed hashed piece stages
    // the piece.
    const u64 block = a.addr() + 3 * kPage + 5 * 512;
    reinterpret_cast<u8*>(block)[17] ^= 0x5A;
    b.ptr(0x4000)[1] ^= 0x5A;
    WriteRange changed[] = {Range(a.addr(), a.size(), 1), Range(b.addr() + 0x100, 0x8000, 0)};
    h->renderer().Write(changed);
    EXPECT_TRUE(CopiesAre(h->staging().stagedCopies, {{block, 512}, {b.addr() + 0x4000, kPage}}));
    SendAndCompare(*h, a.addr(), a.size());
    EXPECT_TRUE(h->ReadMirror(b.addr() + 0x4000, kPage) == Bytes(b.addr() + 0x4000, kPage));
}

TEST_F(MirrorOnDevice, BlockDeltasWithEitherHash) {
    const bool aes = Zeph::PieceHash::SelectImplementation();
    for (const bool useAes : {true, false}) {
        SCOPED_TRACE(useAes ? "aes" : "xxh");
        Zeph::PieceHash::Testing::ForceImplementationForTest(useAes);
        auto h = Make();
        GuestArea a(0x230000000, 4 * kPage);
        Fill(a.ptr(), a.size(), 8);
        WriteRange first[] = {Range(a.addr(), a.size(), 1)};
        h->renderer().Write(first);
        h->SendStagedCopies();
        a.ptr(kPage + 6 * 512)[511] ^= 1;
        a.ptr(2 * kPage)[0] ^= 1;
        a.ptr(2 * kPage + 512)[0] ^= 1;
        WriteRange second[] = {Range(a.addr(), a.size(), 1)};
        h->renderer().Write(second);
        // Adjacent changed blocks stage as one copy.
        EXPECT_TRUE(CopiesAre(h->staging().stagedCopies,
                              {{a.addr() + kPage + 6 * 512, 512}, {a.addr() + 2 * kPage, 1024}}));
        SendAndCompare(*h, a.addr(), a.size());
    }
    Zeph::PieceHash::Testing::ForceImplementationForTest(aes);
}

TEST_F(MirrorOnDevice, RangesBeyondTheWindow) {
    auto h = Make();
    GuestArea b(kWindowEnd - 0x10000, 0x10000);
    Fill(b.ptr(), b.size(), 3);
    TestSupport::LogCapture log;
    WriteRange exact[] = {Range(b.addr(), b.size(), 1)};
    h->renderer().Write(exact);
    EXPECT_TRUE(h->reports().issues.empty());

    // Straddling the end: the inside part is written, the rest dropped with an issue and one log
    // line for the process.
    WriteRange past[] = {Range(kWindowEnd - kPage, 2 * kPage, 1), Range(0x100000000, kPage, 1)};
    Fill(b.ptr(b.size() - kPage), kPage, 4);
    h->staging().stagedCopies.clear();
    h->renderer().Write(past);
    h->renderer().Write(past);
    EXPECT_EQ(h->reports().issues, (std::vector<std::string>{"TEMP write beyond the mirror 0x27ffff000+0x2000",
                                                             "TEMP write beyond the mirror 0x100000000+0x1000"}));
    EXPECT_EQ(log.TakeLines(),
              (std::vector<std::string>{"Renderer: guest memory 0x27ffff000+0x2000 reaches past the 2 GB mirror; "
                                        "draws that read it will be wrong"}));
    EXPECT_TRUE(CopiesAre(h->staging().stagedCopies, {{kWindowEnd - kPage, kPage}}));
}

TEST_F(MirrorOnDevice, LargeWritesGoToTheRecorderThreads) {
    auto h = Make(3);
    Gpu::RecorderPool& recorders = h->recorders();
    GuestArea a(0x210000000, 0x200000);
    Fill(a.ptr(), a.size(), 5);
    struct Case {
        u64 offset;
        u64 pages;
        u64 jobs;
    };
    // Pieces of one page each: 64 stay on the caller, 65 are spread.
    for (const Case c : {Case{0, 64, 0}, Case{0x80000, 65, 1}}) {
        const u64 before = recorders.jobGeneration;
        WriteRange r[] = {Range(a.addr() + c.offset, c.pages * kPage, 0)};
        h->renderer().Write(r);
        EXPECT_EQ(recorders.jobGeneration - before, c.jobs) << c.pages;
    }
    // A piece count decides, not the bytes: 65 short pieces are spread too.
    {
        const u64 before = recorders.jobGeneration;
        std::vector<WriteRange> r;
        for (u64 i = 0; i < 65; ++i) {
            r.push_back(Range(a.addr() + 0x100000 + i * kPage + 8, 16, 0));
        }
        h->renderer().Write(r);
        EXPECT_EQ(recorders.jobGeneration - before, 1u);
    }
    // A thread running a share of a parallel job hashes alone.
    {
        const u64 before = recorders.jobGeneration;
        Gpu::InParallelShare = true;
        WriteRange r[] = {Range(a.addr() + 0x140000, 65 * kPage, 0)};
        h->renderer().Write(r);
        Gpu::InParallelShare = false;
        EXPECT_EQ(recorders.jobGeneration, before);
    }
    h->SendStagedCopies();
    for (const auto& [offset, size] : {std::pair<u64, u64>{0, 64 * kPage}, {0x80000, 65 * kPage}, {0x140000, 65 * kPage},
                                       {0x100000 + 8, 16}, {0x100000 + 64 * kPage + 8, 16}}) {
        EXPECT_TRUE(h->ReadMirror(a.addr() + offset, size) == Bytes(a.addr() + offset, size)) << std::hex << offset;
    }

    // Captured pages staged by several threads land where they belong.
    Fill(a.ptr(), a.size(), 6);
    WriteRange all[] = {Range(a.addr(), a.size(), 1)};
    h->renderer().Write(all);
    SendAndCompare(*h, a.addr(), a.size());
}

// A draw recorded in parallel that reads memory not yet mirrored writes it from inside its share
// of the recording job, on a recorder thread or on the publishing thread; the writes are
// serialised, as the read callback does.
TEST_F(MirrorOnDevice, LargeWritesFromInsideAParallelJobComplete) {
    auto h = Make(2);
    Gpu::RecorderPool& recorders = h->recorders();
    GuestArea a(0x218000000, 0x100000);
    Fill(a.ptr(), a.size(), 9);
    const u32 publisher = static_cast<u32>(recorders.recorderThreads.size());
    std::mutex serialised;
    const std::function<void(u32)> job = [&](u32 index) {
        if (index != 0 && index != publisher) {
            return;
        }
        std::lock_guard lock(serialised);
        WriteRange r[] = {Range(a.addr() + (index == 0 ? 0 : 0x80000), 65 * kPage, 1)};
        h->renderer().Write(r);
    };
    auto done = std::async(std::launch::async, [&] { recorders.RunParallel(job); });
    if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "the recording job never finished";
        std::_Exit(1); // its threads wait for each other for good
    }
    SendAndCompare(*h, a.addr(), 65 * kPage);
    SendAndCompare(*h, a.addr() + 0x80000, 65 * kPage);
}

TEST_F(MirrorOnDevice, BitmapsGpuWrittenRangesAndRepeatedPages) {
    auto h = Make();
    Gpu::Staging& staging = h->staging();
    Gpu::PageHashes& hashes = h->hashes();
    GuestArea a(0x220000000, 0x10000);
    Fill(a.ptr(), a.size(), 7);
    const u64 g = a.addr();

    // Page 0 all blocks, page 1 none (skipped unhashed), page 2 block 0 only, page 3 none.
    const u64 bitmap[] = {0x0001'00FFull};
    WriteRange r1[] = {Range(g, 4 * kPage, 1, bitmap)};
    h->renderer().Write(r1);
    EXPECT_TRUE(CopiesAre(staging.stagedCopies, {{g, kPage}, {g + 2 * kPage, 512}}));
    EXPECT_EQ(hashes.pageHashes[(g + kPage) >> 12], 0u);
    h->SendStagedCopies();

    // GPU-written bytes are left alone; the rest of their page is written.
    hashes.gpuWrittenRanges = {{g + 0x5100, g + 0x5300}};
    WriteRange r2[] = {Range(g + 0x4000, 2 * kPage, 1)};
    h->renderer().Write(r2);
    EXPECT_TRUE(CopiesAre(staging.stagedCopies, {{g + 0x4000, 0x1100}, {g + 0x5300, 0xD00}}));
    h->SendStagedCopies();
    hashes.gpuWrittenRanges.clear();

    // The same page named twice in one call is staged once.
    WriteRange r3[] = {Range(g + 0x8000, kPage, 1), Range(g + 0x8000, kPage, 1)};
    h->renderer().Write(r3);
    EXPECT_TRUE(CopiesAre(staging.stagedCopies, {{g + 0x8000, kPage}}));
    EXPECT_EQ(r3[0].uploaded, 1);
    EXPECT_EQ(r3[1].uploaded, 0);
    SendAndCompare(*h, g + 0x8000, kPage);
}

TEST_F(MirrorOnDevice, APartialUploadRetiresThePageRecord) {
    auto h = Make();
    GuestArea a(0x224000000, 2 * kPage);
    Fill(a.ptr(), a.size(), 9);
    const u64 g = a.addr();
    WriteRange whole[] = {Range(g, kPage, 1)};
    h->renderer().Write(whole);
    const u64 pageHash = h->hashes().pageHashes[g >> 12];
    h->SendStagedCopies();

    // 100 changed bytes written as a short piece: the page's hash and record no longer describe
    // the mirror's page, so the next capture stages the whole page again.
    a.ptr(200)[0] ^= 1;
    WriteRange piece[] = {Range(g + 200, 100, 0)};
    h->renderer().Write(piece);
    EXPECT_TRUE(CopiesAre(h->staging().stagedCopies, {{g + 200, 100}}));
    EXPECT_EQ(h->hashes().pageHashes[g >> 12], pageHash + 2);
    h->SendStagedCopies();
    h->renderer().Write(whole);
    EXPECT_TRUE(CopiesAre(h->staging().stagedCopies, {{g, kPage}}));
    SendAndCompare(*h, g, kPage);
}

TEST_F(MirrorOnDevice, GlitchSwitchKeepsTheSkippedRanges) {
    auto h = Make();
    Gpu::PageHashes& hashes = h->hashes();
    h->switches().boom = true;
    GuestArea a(0x226000000, 2 * kPage);
    const u64 g = a.addr();
    hashes.gpuWrittenRanges = {{g + 0x800, g + 0x1000}, {g + 0x1000, g + 0x1200}};
    WriteRange r[] = {Range(g, 2 * kPage, 1)};
    h->renderer().Write(r);
    EXPECT_EQ(hashes.skippedRanges, (std::vector<Gpu::GuestRange>{{g + 0x800, g + 0x1200}}));
    EXPECT_TRUE(hashes.tornCopies.empty());
    EXPECT_TRUE(CopiesAre(h->staging().stagedCopies, {{g, 0x800}, {g + 0x1200, 0xE00}}));
}

// A byte changed between the copy and the comparison is reported with its 512-byte block, in a
// captured page and in a hashed piece that starts inside its page alike.
TEST_F(MirrorOnDevice, GlitchSwitchReportsBlocksChangedDuringTheCopy) {
    auto h = Make();
    Gpu::PageHashes& hashes = h->hashes();
    h->switches().boom = true;
    GuestArea a(0x227000000, 4 * kPage);
    Fill(a.ptr(), a.size(), 3);
    const u64 g = a.addr();
    h->renderer().State().upload.afterCopyForTest = [&](u64 guest, u64) {
        if (guest == g) {
            a.ptr(0x210)[0] ^= 1; // block 1 of the captured page
        } else {
            a.ptr(kPage + 0x3FF)[0] ^= 1; // the piece's first block, its last byte
            a.ptr(kPage + 0x400)[0] ^= 1; // and the next block's first two
            a.ptr(kPage + 0x401)[0] ^= 1;
        }
    };
    WriteRange r[] = {Range(g, kPage, 1), Range(g + kPage + 0x300, 0x400, 0)};
    h->renderer().Write(r);
    h->renderer().State().upload.afterCopyForTest = nullptr;
    struct Torn {
        u64 guest;
        u32 length, first, last, count;
        bool operator==(const Torn&) const = default;
    };
    std::vector<Torn> got;
    for (const Gpu::PageHashes::TornCopy& t : hashes.tornCopies) {
        got.push_back({t.guest, t.length, t.firstDiff, t.lastDiff, t.diffCount});
    }
    EXPECT_EQ(got, (std::vector<Torn>{{g + 0x200, 512, 0x10, 0x10, 1},
                                     {g + kPage + 0x300, 0x100, 0xFF, 0xFF, 1},
                                     {g + kPage + 0x400, 0x200, 0, 1, 2}}));
}

TEST_F(MirrorOnDevice, StagingAndTemporaryBlocks) {
    auto h = Make();
    Gpu::Staging& staging = h->staging();
    Gpu::DeviceMemory& memory = h->memory();
    Gpu::TempSpace& temp = h->temp();
    std::lock_guard lock(staging.stagingMutex);
    constexpr u64 K = 1024;
    staging.stageBlockSize = 64 * K;
    const u64 hostBefore = memory.heldHostBufferBytes.load();

    // A request larger than the default gets a block of its size; a small one then starts a
    // default block.
    EXPECT_EQ(staging.AllocateStaging(100 * K).block, 0u);
    EXPECT_EQ(staging.stagingBlocks[0].size, 100 * K);
    staging.stageBlockSize = 16 * K;
    const Copy small = staging.AllocateStaging(1 * K);
    EXPECT_EQ(small.block, 1u);
    EXPECT_EQ(small.stagingOffset, 0u);
    EXPECT_EQ(staging.stagingBlocks[1].size, 16 * K);
    staging.stageBlockSize = 64 * K;
    EXPECT_EQ(staging.AllocateStaging(64 * K).block, 2u);
    EXPECT_EQ(memory.heldHostBufferBytes.load() - hostBefore, (100 + 16 + 64) * K);
    // Twins of the software driver's blocks: it is no integrated GPU.
    ASSERT_TRUE(memory.stageInDeviceMemory);
    ASSERT_EQ(staging.stagingDeviceBlocks.size(), 3u);
    EXPECT_NE(staging.stagingDeviceBlocks[2].buffer, VK_NULL_HANDLE);

    // Next frame: block 0 fills, block 1 is too small for 32 K, so the request lands in block 2
    // and block 1 stays idle for the frame.
    staging.cursor.index = 0;
    staging.cursor.used = 0;
    EXPECT_EQ(staging.AllocateStaging(100 * K).block, 0u);
    const Copy next = staging.AllocateStaging(32 * K);
    EXPECT_EQ(next.block, 2u);
    EXPECT_EQ(next.stagingOffset, 0u);
    const Copy after = staging.AllocateStaging(1 * K);
    EXPECT_EQ(after.block, 2u);
    EXPECT_EQ(after.stagingOffset, 32 * K);
    // More than the rest of block 2 makes a new block.
    EXPECT_EQ(staging.AllocateStaging(40 * K).block, 3u);
    EXPECT_EQ(staging.stagingBlocks.size(), 4u);

    const auto t1 = temp.AllocateTempBuffer(1);
    const auto t2 = temp.AllocateTempBuffer(1);
    EXPECT_NE(t1.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(t1.offset, 0u);
    EXPECT_EQ(t2.offset, memory.storageOffsetAlignment);
    EXPECT_EQ(temp.AllocateTempBuffer(0).buffer, VK_NULL_HANDLE);
}

} // namespace
