/*
 * Checks how the renderer picks and allocates device memory: the type chosen under heap budgets,
 * the order of retries after a failure, the settings derived from the kind of GPU, and the lines
 * reported. No real device is used; a FakeDriver attached to the memory state supplies budgets and
 * usage, makes chosen allocations fail, and records what it was asked. Tests set the memory layout
 * and rules, then call the chooser or allocator and compare its answer with that record. Each test
 * or table row starts from a new renderer state, because log-once marks and known lines persist
 * within one.
 */
#include <gtest/gtest.h>

#include "fake_memory.h"
#include "gpu/vulkan/renderer/memory_setup.h"
#include "support/log_capture.h"

namespace {

using namespace RendererTest;
using Gpu::kNoType;

// One row of the choice table: the rules in force, the request, and the type index that must come
// out, or kNoType.
struct ChooseCase {
    const char* name;
    bool budgetAll;
    bool budgetTextures;
    bool texture;
    // Bit n allows type n: 0x6 allows types 1 and 2, and 0xD allows 0, 2 and 3.
    u32 typeBits;
    u64 size;
    u64 usage0; // device-local heap's usage; its budget is 8 GiB
    u32 expected;
    // Whether the driver's budget may be asked for at all; requests that no rule covers must not
    // cause the query.
    bool budgetRead;
};

// With 6 GiB used, a 1 GiB texture gives 6 + 1 + 1 = 8 and stays in type 0; one byte more sends it
// to type 1. Where the bits leave only cached or device-local types besides, the request stays in
// type 0 even over budget.
TEST(RendererMemoryType, ChoiceUnderTheBudgetRules) {
    // Heap 0 is 8 GiB with an 8 GiB budget: a request fits while usage + size + 1 GiB <= 8 GiB.
    const ChooseCase cases[] = {
        {"no budget rule: the first device-local type", false, false, true, 0xF, 1 * kGiB, 8 * kGiB, 0, false},
        {"textures only: other requests never look", false, true, false, 0xF, 1 * kGiB, 8 * kGiB, 0, false},
        {"texture fits exactly", false, true, true, 0xF, 1 * kGiB, 6 * kGiB, 0, true},
        {"texture one byte over moves to system memory", false, true, true, 0xF, 1 * kGiB + 1, 6 * kGiB, 1, true},
        {"cached and device-local types are no fallback", false, true, true, 0xD, 1 * kGiB + 1, 6 * kGiB, 0, true},
        {"budget for all: device memory moves too", true, false, false, 0xF, 2 * kGiB, 6 * kGiB, 1, true},
        {"budget for all without a device-local type", true, false, false, 0x6, 4096, 0, kNoType, false},
        {"device-local type outside the bits", false, false, false, 0x6, 4096, 0, kNoType, false},
        {"later device-local type in the bits", false, false, false, 0x8, 4096, 0, 3, false},
    };
    for (const ChooseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Gpu::Renderer::Impl s;
        FakeDriver driver;
        // Attached before the call, so that the budget query reaches the fake.
        driver.Attach(s.memory);
        s.memory.memoryProperties = DiscreteMemory();
        s.memory.budgetAll = c.budgetAll;
        s.memory.budgetTextures = c.budgetTextures;
        driver.budget[0] = 8 * kGiB;
        driver.budget[1] = 16 * kGiB;
        driver.usage[0] = c.usage0;
        EXPECT_EQ(s.memory.ChooseMemoryType(c.typeBits, c.size, c.texture), c.expected);
        EXPECT_EQ(driver.budgetReads > 0, c.budgetRead);
    }
}

// Types 1 and 2 have the same flags and differ only in their heaps, so heap size decides between
// them and the lower index breaks a tie.
TEST(RendererMemoryType, EqualHeapsGoToTheLowerTypeAndTheLargerHeapWins) {
    struct Case {
        std::vector<u64> heaps;
        u32 expected;
    };
    // Types: 0 DL heap 0, 1 HV|HC heap 1, 2 HV|HC heap 2.
    const Case cases[] = {
        {{8 * kGiB, 16 * kGiB, 16 * kGiB}, 1},
        {{8 * kGiB, 16 * kGiB, 32 * kGiB}, 2},
        {{8 * kGiB, 32 * kGiB, 16 * kGiB}, 1},
    };
    for (const Case& c : cases) {
        Gpu::Renderer::Impl s;
        FakeDriver driver;
        driver.Attach(s.memory);
        s.memory.memoryProperties = MakeMemory(c.heaps, {{kDL, 0}, {kHV | kHC, 1}, {kHV | kHC, 2}});
        s.memory.budgetAll = true;
        driver.budget = {8 * kGiB, 64 * kGiB, 64 * kGiB};
        // The assignment above shrinks the list to three entries; this gives every possible heap a
        // slot again, the added ones zero.
        driver.budget.resize(VK_MAX_MEMORY_HEAPS);
        // Heap 0 is completely used, so even 4096 bytes must leave it and the choice falls between
        // types 1 and 2.
        driver.usage[0] = 8 * kGiB;
        EXPECT_EQ(s.memory.ChooseMemoryType(0x7, 4096, false), c.expected);
    }
}

TEST(RendererMemoryType, HeapFallbackIsLoggedOnce) {
    Gpu::Renderer::Impl s;
    FakeDriver driver;
    driver.Attach(s.memory);
    s.memory.memoryProperties = DiscreteMemory();
    s.memory.budgetTextures = true;
    driver.budget[0] = 8 * kGiB;
    driver.budget[1] = 16 * kGiB;
    driver.usage[0] = 8 * kGiB;
    TestSupport::LogCapture log;
    EXPECT_EQ(s.memory.ChooseMemoryType(0xF, 4096, true), 1u);
    // A different size shows that the message is held back for the heap as such and not for a
    // repeated request. The fallback itself still happens.
    EXPECT_EQ(s.memory.ChooseMemoryType(0xF, 8192, true), 1u);
    const std::vector<std::string> lines = log.TakeLines();
    // ASSERT, because the next check reads the first element.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Renderer: device-local heap 0 (8192 MB) is at its budget; texture memory now also comes "
                        "from heap 1 (16384 MB, type 1)");
}

struct AllocateCase {
    const char* name;
    VkMemoryPropertyFlags want;
    bool deviceLocalOnly;
    bool releasesBlocks;
    // The types in the order the driver was asked; an index that appears twice was tried twice.
    std::vector<u32> tried;
};

// Every attempt fails, so the record shows the whole order. If releasing empty image blocks frees
// something, the first type gets a second chance before others are tried, hence 0, 0, 1, 2. Cached
// host memory starts with type 2 and then falls back to the other host-visible coherent types.
TEST(RendererAllocateMemory, RetriesInTheirOrderWhenEveryTypeFails) {
    const AllocateCase cases[] = {
        // Type 3 shares heap 0 with the first choice, so it is no retry for device memory.
        {"device memory", kDL, false, false, {0, 1, 2}},
        {"device memory after empty image blocks were released", kDL, false, true, {0, 0, 1, 2}},
        {"device-local only", kDL, true, false, {0}},
        {"host memory: host-visible coherent types", kHV | kHC, false, false, {1, 2, 3}},
        {"cached host memory", kHV | kHC | kCached, false, false, {2, 1, 3}},
    };
    for (const AllocateCase& c : cases) {
        SCOPED_TRACE(c.name);
        Gpu::Renderer::Impl s;
        FakeDriver driver;
        driver.Attach(s.memory);
        driver.failAll = true;
        driver.textures.freeReleases = c.releasesBlocks;
        s.memory.memoryProperties = DiscreteMemory();
        TestSupport::LogCapture log;
        // The request's three numbers are size, alignment and allowed type bits.
        EXPECT_EQ(s.memory.AllocateMemory({65536, 256, 0xF}, c.want, true, c.deviceLocalOnly, false, nullptr),
                  VK_NULL_HANDLE);
        EXPECT_EQ(driver.tried, c.tried);
        EXPECT_TRUE(s.memory.allocationFailed.load());
    }
}

TEST(RendererAllocateMemory, FirstSuccessIsReturnedWithItsType) {
    Gpu::Renderer::Impl s;
    FakeDriver driver;
    driver.Attach(s.memory);
    driver.failingTypes = {0};
    s.memory.memoryProperties = DiscreteMemory();
    // No type has index 99, so the check below also shows that the allocator wrote the result.
    u32 chosen = 99;
    EXPECT_NE(s.memory.AllocateMemory({65536, 256, 0xF}, kDL, true, false, false, &chosen), VK_NULL_HANDLE);
    EXPECT_EQ(chosen, 1u);
    EXPECT_EQ(driver.tried, (std::vector<u32>{0, 1}));
    // A failed first try does not count as a failure as long as a later type succeeds.
    EXPECT_FALSE(s.memory.allocationFailed.load());
}

TEST(RendererAllocateMemory, FailureLineLoggedOnceAndNotedEveryTime) {
    Gpu::Renderer::Impl s;
    FakeDriver driver;
    driver.Attach(s.memory);
    driver.failAll = true;
    // Two blocks of 128 MiB make the 256 in the expected line, with 10 MiB of them free; the 5 MiB
    // are dedicated images.
    driver.textures.figures = {2, 128ull << 20, 10ull << 20, 5ull << 20, 0, 0, 0};
    s.memory.memoryProperties = DiscreteMemory();
    // Bit 0 marks heap 0 as covered by the driver's report, so the line gives the driver's 3 GiB
    // as 3072 MB and not the sum of the held bytes.
    s.memory.budgetHeapMask = 1;
    driver.usage[0] = 3 * kGiB;
    s.memory.heldMirrorBytes = 256ull << 20;
    s.memory.heldDeviceBufferBytes = 64ull << 20;
    s.memory.heldHostBufferBytes = 32ull << 20;
    s.switches.debugLevel = 1;
    TestSupport::LogCapture log;
    s.memory.AllocateMemory({65536, 256, 0xF}, kDL, true, false, false, nullptr);
    // The size differs from the first call because NoteInfo drops a line it already knows. The log
    // takes only the first failure, the notes take both.
    s.memory.AllocateMemory({131072, 256, 0xF}, kDL, true, false, false, nullptr);
    const std::vector<std::string> lines = log.TakeLines();
    ASSERT_EQ(lines.size(), 1u);
    // Here -2 is VK_ERROR_OUT_OF_DEVICE_MEMORY, f is the type bits in hexadecimal, and want 1 is
    // the device-local flag.
    EXPECT_EQ(lines[0], "vkAllocateMemory -2: 65536 bytes, type 0 of f, want 1, heap 0 used 3072 of 8192 MB (held MB: "
                        "mirror 256, img_blocks 256 free 10, ded_img 5, dev_buf 64, host_buf 32)");
    ASSERT_EQ(s.reports.pendingInfo.size(), 2u);
    EXPECT_EQ(s.reports.pendingInfo[0], lines[0]);
    EXPECT_NE(s.reports.pendingInfo[1].find("131072 bytes"), std::string::npos);
}

TEST(RendererAllocateMemory, NoTypeAtAllStillTriesTheOthers) {
    Gpu::Renderer::Impl s;
    FakeDriver driver;
    driver.Attach(s.memory);
    driver.failAll = true;
    // Neither type is device-local, so the wanted flag has no first choice and the line reports
    // type -1. Both host types are tried all the same.
    s.memory.memoryProperties = MakeMemory({16 * kGiB}, {{kHV | kHC, 0}, {kHV | kHC | kCached, 0}});
    s.memory.budgetAll = true;
    s.switches.debugLevel = 1;
    TestSupport::LogCapture log;
    s.memory.AllocateMemory({4096, 256, 0x3}, kDL, false, false, false, nullptr);
    EXPECT_EQ(driver.tried, (std::vector<u32>{0, 1}));
    ASSERT_EQ(s.reports.pendingInfo.size(), 1u);
    EXPECT_TRUE(s.reports.pendingInfo[0].starts_with("vkAllocateMemory -2: 4096 bytes, type -1 of 3, want 1, heap 0 used 0 of"))
        << s.reports.pendingInfo[0];
}

TEST(RendererAllocateMemory, VramOverrideRefusesWithoutAskingTheDriver) {
    Gpu::Renderer::Impl s;
    FakeDriver driver;
    driver.Attach(s.memory);
    // The 2 GiB override replaces the size of heap 0, and the cap for the limited heap becomes
    // seven eighths of it, 1.75 GiB.
    Gpu::ConfigureMemory(s, DiscreteMemory(),
                         {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, true, {false, 2 * kGiB}, false, 64});
    EXPECT_EQ(s.memory.memoryProperties.memoryHeaps[0].size, 2 * kGiB);
    EXPECT_EQ(s.memory.limitedHeap, 0u);
    EXPECT_EQ(s.memory.limitedHeapCap, 7 * (2 * kGiB / 8));
    // Without the driver's memory report the simulated heap holds what the renderer holds,
    // whatever the driver counts as its heap's usage.
    driver.usage[0] = 20 * kGiB;
    s.memory.heldDeviceBufferBytes = 1 * kGiB;
    VkResult r = VK_SUCCESS;
    // 1 GiB held plus 1 GiB and one byte passes the 2 GiB heap, so the request is refused before
    // the driver sees it. Exactly 1 GiB fills the heap and is let through below, although that is
    // above the 1.75 GiB cap: this check goes by the heap size.
    EXPECT_EQ(s.memory.TryAllocate({kGiB + 1, 256, 1}, 0, false, nullptr, r), VK_NULL_HANDLE);
    EXPECT_EQ(r, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_TRUE(driver.tried.empty());
    EXPECT_NE(s.memory.TryAllocate({kGiB, 256, 1}, 0, false, nullptr, r), VK_NULL_HANDLE);
    EXPECT_EQ(driver.tried, (std::vector<u32>{0}));
}

TEST(RendererMemorySettings, ModesAndPoolSizes) {
    struct Case {
        const char* name;
        VkPhysicalDeviceType type;
        bool budget;
        Gpu::DedoraGpu dedora;
        bool lowVram;
        u64 heap;
        bool budgetAll, budgetTextures, stageInDevice;
        // One bit for each heap whose usage the driver reports: 0x1 is heap 0 alone, 0x3 both
        // heaps, and 0 means there is no report.
        u32 heapMask;
        u64 chunk, stage;
    };
    constexpr auto kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    constexpr auto kIntegrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    // Pool sizes follow the heap: 256 and 64 MiB at 8 GiB, 64 and 32 on the 4 GiB low-VRAM card,
    // 32 and 16 at 2.5 GiB and below, with or without the low-VRAM flag. The last row has a
    // discrete type, but its override gives it the settings of an integrated GPU.
    const Case cases[] = {
        {"discrete", kDiscrete, true, {}, false, 8 * kGiB, false, false, true, 0x1, 256u << 20, 64u << 20},
        {"discrete without budget", kDiscrete, false, {}, false, 8 * kGiB, false, false, true, 0, 256u << 20,
         64u << 20},
        {"low-VRAM discrete", kDiscrete, true, {}, true, 4 * kGiB, false, true, true, 0x1, 64u << 20, 32u << 20},
        {"small discrete", kDiscrete, true, {}, false, 2560ull << 20, false, false, true, 0x1, 32u << 20, 16u << 20},
        {"small low-VRAM discrete", kDiscrete, true, {}, true, 2 * kGiB, false, true, true, 0x1, 32u << 20, 16u << 20},
        {"integrated", kIntegrated, true, {}, false, 16 * kGiB, true, false, false, 0x3, 256u << 20, 64u << 20},
        {"apu override", kDiscrete, true, {true, 0}, false, 8 * kGiB, true, false, false, 0x3, 256u << 20,
         64u << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gpu::Renderer::Impl s;
        Gpu::ConfigureMemory(s, MakeMemory({c.heap, 16 * kGiB}, {{kDL, 0}, {kHV | kHC, 1}}),
                             {c.type, c.budget, c.dedora, c.lowVram, 16});
        EXPECT_EQ(s.memory.budgetAll, c.budgetAll);
        EXPECT_EQ(s.memory.budgetTextures, c.budgetTextures);
        EXPECT_EQ(s.memory.stageInDeviceMemory, c.stageInDevice);
        EXPECT_EQ(s.memory.budgetHeapMask, c.heapMask);
        EXPECT_EQ(s.mirror.mirrorChunkSize, c.chunk);
        // The fill mark starts at the full chunk size, not at zero.
        EXPECT_EQ(s.mirror.mirrorChunkFill, c.chunk);
        EXPECT_EQ(s.staging.stageBlockSize, c.stage);
        // The setup value passed last is 16, yet the alignment comes out as 256.
        EXPECT_EQ(s.memory.storageOffsetAlignment, 256u);
    }
}

TEST(RendererMemorySettings, ApuOverrideCapsTheBudget) {
    Gpu::Renderer::Impl s;
    FakeDriver driver;
    driver.Attach(s.memory);
    Gpu::ConfigureMemory(s, MakeMemory({8 * kGiB, 16 * kGiB}, {{kDL, 0}, {kHV | kHC, 1}}),
                         {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, true, {true, 0}, false, 16});
    driver.budget[0] = 8 * kGiB;
    driver.budget[1] = 16 * kGiB;
    // Usage (what the renderer holds, without the driver's report) plus request may reach 1,568 MiB.
    driver.usage[0] = 6 * kGiB;
    // The held bytes alone reach the cap, so a request of zero bytes still fits in type 0 and a
    // single byte moves to type 1. Had the driver's 6 GiB been used, even the empty request would
    // be over.
    s.memory.heldMirrorBytes = 1568ull << 20;
    EXPECT_EQ(s.memory.ChooseMemoryType(0x3, 0, false), 0u);
    EXPECT_EQ(s.memory.ChooseMemoryType(0x3, 1, false), 1u);
}

TEST(RendererNoteInfo, DistinctLinesInDebugModeOnly) {
    Gpu::Renderer::Impl s;
    s.switches.debugLevel = 0;
    // A line dropped at level 0 is not remembered either, or the same text would be missing from
    // the list after the level is raised.
    s.reports.NoteInfo("a");
    EXPECT_TRUE(s.reports.pendingInfo.empty());
    s.switches.debugLevel = 1;
    s.reports.NoteInfo("a");
    s.reports.NoteInfo("b");
    // The repeat is dropped although another line came between, so the check covers all known
    // lines and not just the last.
    s.reports.NoteInfo("a");
    EXPECT_EQ(s.reports.pendingInfo, (std::vector<std::string>{"a", "b"}));
    // A later frame took the list; the line stays known.
    s.reports.pendingInfo.clear();
    s.reports.NoteInfo("a");
    EXPECT_TRUE(s.reports.pendingInfo.empty());
}

} // namespace
