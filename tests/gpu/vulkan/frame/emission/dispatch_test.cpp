// Dispatch recording against fake stage services and a recorded command stream: the skips leave
// no commands, storage buffers and storage targets are bracketed by complete barriers, and an
// allocation failure drops the dispatch alone.
#include <array>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gpu/vulkan/frame/dispatch.h"

namespace {

// Dispatches are recorded through a fake device and fake services whose command and barrier
// callbacks add a line to this one log, and the tests compare it, in order, with the lines they
// want. Stage and Registers supply the input, Services wraps a gathered stage, and Record clears
// the log, runs RecordDispatch and returns the lines. A test that calls RecordDispatch itself has
// to clear the log first. Handles are small made-up integers that the fakes never dereference.
std::vector<std::string> log_; // the commands and service calls, in order

Gpu::DispatchDevice FakeDevice() {
    Gpu::DispatchDevice d;
    d.emit.pushConstants = [](VkCommandBuffer, VkPipelineLayout, VkShaderStageFlags, u32 offset, u32 size,
                              const void*) { log_.push_back("push " + std::to_string(offset) + " " + std::to_string(size)); };
    d.emit.writeTimestamp = [](VkCommandBuffer, VkPipelineStageFlags2, VkQueryPool, u32 q) {
        log_.push_back("timestamp " + std::to_string(q));
    };
    d.dispatch = [](VkCommandBuffer, u32 x, u32 y, u32 z) {
        log_.push_back("dispatch " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z));
    };
    // A bind without dynamic offsets is logged as bindless, and its offsets pointer is not read.
    // Otherwise the first offset is logged, which ties the bind to the table that was allocated.
    d.bindSets = [](VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout, u32 first, u32, const VkDescriptorSet*,
                    u32 offsetCount, const u32* offsets) {
        log_.push_back(offsetCount == 0 ? "bindless " + std::to_string(first)
                                        : "sets " + std::to_string(first) + " " + std::to_string(offsets[0]));
    };
    d.bindPipeline = [](VkCommandBuffer, VkPipelineBindPoint, VkPipeline) { log_.push_back("pipeline"); };
    d.bindShaders = [](VkCommandBuffer, u32, const VkShaderStageFlagBits*, const VkShaderEXT*) {
        log_.push_back("shaders");
    };
    // The tests give guest images odd handles and their twins even ones, so the low bit of the
    // source tells the direction of the copy.
    d.copyImage = [](VkCommandBuffer, VkImage src, VkImageLayout, VkImage, VkImageLayout, u32, const VkImageCopy*) {
        log_.push_back(std::string("copy ") + (reinterpret_cast<uintptr_t>(src) & 1 ? "to twin" : "back"));
    };
    // The mirror runs from 0x200000000 up to 0x300000000; stores are expected in the log only when
    // they start inside it.
    d.mirrorBase = 0x200000000ull;
    d.mirrorSize = 4ull << 30;
    return d;
}

// The gathering's result for a dispatch, and the services that log what they are asked.
Gpu::DispatchServices Services(Gpu::ComputeGathered stage, bool readable = true) {
    Gpu::DispatchServices s;
    s.prepare = [readable](u64, const u32*, u32, u32) { return readable; };
    // The lambda keeps its own copy of the stage and returns a new one per call. The V# pointers
    // inside are copied as pointers, so their arrays must outlive the recording.
    s.gather = [stage](u64, const u32*, u32, u32) { return stage; };
    // Each table lands at 256, the number expected in both the set binding and the patches line.
    s.allocateTable = [](std::span<const u32>) { return std::optional<u64>(256); };
    // The flag decides the text: "end rendering" includes a barrier, while "end pass" leaves it to
    // a complete barrier recorded next.
    s.endRendering = [](bool barrier) { log_.push_back(barrier ? "end rendering" : "end pass"); };
    s.applyPatches = [](u64 table) { log_.push_back("patches " + std::to_string(table)); };
    s.completeBarrier = [] { log_.push_back("barrier"); };
    s.noteUses = [] { log_.push_back("uses"); };
    s.noteTargetWritten = [](const Gpu::StorageTarget& t) { log_.push_back(fmt::format("written {:x}", t.guest)); };
    s.noteGpuWrite = [](u64 b, u64 e) { log_.push_back(fmt::format("write {:x} {:x}", b, e)); };
    s.writeBackTarget = [](const Gpu::StorageTarget& t) {
        log_.push_back(fmt::format("write back {:x} {}x{}", t.guest, t.width, t.height));
    };
    s.noteIssue = [](const std::string& m) { log_.push_back("issue " + m); };
    return s;
}

// The least that gets recorded: present, with a pipeline handle that is not null and one table
// word. A default ComputeGathered counts as no compiled stage.
Gpu::ComputeGathered Stage() {
    Gpu::ComputeGathered g;
    g.present = true;
    g.pipeline = reinterpret_cast<VkPipeline>(uintptr_t(8));
    g.tableWords = {7};
    return g;
}

std::array<u32, 0x400> Registers() {
    std::array<u32, 0x400> r{};
    // Program addresses are stored without their low 8 bits, so this one reads 0x12345600 in the
    // timing record and the dispatch line.
    r[Gpu::kComputePgmLo] = 0x123456;
    // Each user data word holds its own number, so a word pushed to the wrong place is noticed.
    for (u32 i = 0; i < 16; ++i) r[Gpu::kComputeUserData + i] = i;
    return r;
}

// Returns a copy of the log, so a later recording does not change it. The reason is null when
// nothing was skipped.
std::vector<std::string> Record(const Gpu::DispatchServices& s, const char** reason = nullptr) {
    log_.clear();
    const auto regs = Registers();
    // The first three words are the group counts x, y and z; the 4 passed below is the body's
    // length in words.
    const std::array<u32, 4> body{4, 2, 1, 0};
    Gpu::PushCache push;
    const char* r = Gpu::RecordDispatch(FakeDevice(), s, VK_NULL_HANDLE, regs, body.data(), 4, push);
    if (reason) *reason = r;
    return log_;
}

// The uses enter the hazard lists once every barrier before the dispatch is recorded.
const std::vector<std::string> kCore{"uses", "bindless 0", "sets 1 256", "push 0 136", "pipeline", "dispatch 4 2 1"};

// Takes the first list by value and extends that copy, so kCore can be reused by all the cases.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Dispatch, SkipsLeaveNoCommands) {
    struct Case {
        const char* name;
        Gpu::DispatchServices services;
        const char* reason;
    } cases[] = {
        {"unreadable program", Services(Stage(), false), Gpu::kDispatchWithoutCs},
        {"no compiled stage", Services(Gpu::ComputeGathered{}), Gpu::kDispatchWithoutCs},
        {"tables full",
         [] {
             auto g = Stage();
             g.tableWords = {1, 2};
             auto s = Services(g);
             // An empty optional is how the allocator says there is no room; the dispatch is then
             // dropped with kDrawTablesFull.
             s.allocateTable = [](std::span<const u32>) { return std::optional<u64>(); };
             return s;
         }(),
         Gpu::kDrawTablesFull},
        {"allocation failure while gathering",
         [] {
             auto s = Services(Stage());
             // The exception must be caught inside RecordDispatch and turned into kDispatchFailed;
             // if it got out, the test would fail.
             s.gather = [](u64, const u32*, u32, u32) -> Gpu::ComputeGathered { throw std::bad_alloc(); };
             return s;
         }(),
         Gpu::kDispatchFailed},
    };
    for (const Case& c : cases) {
        const char* reason = nullptr;
        // The issue is the only line: not even the end of rendering may be logged, so each of
        // these checks has to come before the first command.
        EXPECT_EQ(Record(c.services, &reason), (std::vector<std::string>{std::string("issue ") + c.reason})) << c.name;
        EXPECT_STREQ(reason, c.reason) << c.name;
    }
}

TEST(Dispatch, AShortBodyIsSkipped) {
    log_.clear();
    const auto regs = Registers();
    // The services would all succeed, so only the length can cause the skip. It must be checked
    // before z is read, as this array ends after y.
    const std::array<u32, 2> body{1, 1};
    Gpu::PushCache push;
    EXPECT_STREQ(Gpu::RecordDispatch(FakeDevice(), Services(Stage()), VK_NULL_HANDLE, regs, body.data(), 2, push),
                 Gpu::kShortDispatch);
    EXPECT_EQ(log_, (std::vector<std::string>{std::string("issue ") + Gpu::kShortDispatch}));
}

TEST(Dispatch, ALinearCopyTakesTheDispatchOver) {
    auto s = Services(Stage());
    // Returning true means the copy did the work. The log then stays empty, without even an issue.
    s.tryLinearCopy = [](const u32*) { return true; };
    // Starts as a non-null string, so the null seen afterwards must have been written by the call.
    const char* reason = "";
    EXPECT_TRUE(Record(s, &reason).empty());
    EXPECT_EQ(reason, nullptr);
}

TEST(Dispatch, StoresAreBracketedByCompleteBarriers) {
    constexpr u64 kBase = 0x200000000ull;
    // V#s: base, stride in word 1 bits 29:16, records.
    const std::array<u32, 4> strided{u32(kBase + 0x100), u32(kBase >> 32) | 16u << 16, 4, 0};
    // With stride 0 the record count is the size in bytes: 24 is 0x18, so the write ends at
    // 0x200001018. The strided one above is 4 * 16 = 64 bytes, ending at 0x200000140.
    const std::array<u32, 4> bytes{u32(kBase + 0x1000), u32(kBase >> 32), 24, 0};
    // A stride of 0x3FFF times 0x100000 records is almost 16 GiB; the cap of 0x40000000 bytes puts
    // the end at 0x240000000.
    const std::array<u32, 4> huge{u32(kBase), u32(kBase >> 32) | 0x3FFFu << 16, 0x100000, 0};
    // The high word is 3, so it starts at 0x300000000, the first address after the mirror.
    const std::array<u32, 4> beyond{0, u32((kBase >> 32) + 1), 16, 0};
    const std::array<u32, 4> empty{u32(kBase), u32(kBase >> 32), 0, 0};
    const auto image = [](uintptr_t id) { return reinterpret_cast<VkImage>(id); };
    struct Case {
        const char* name;
        Gpu::ComputeGathered stage;
        std::vector<std::string> want;
    } cases[] = {
        {"nothing stored", Stage(), Join({"end rendering"}, kCore)},
        {"buffers sized by stride, bytes, the 1 GiB cap; outside and empty ones skipped",
         [&] {
             auto g = Stage();
             g.typedBuffers = {strided.data(), bytes.data(), huge.data(), beyond.data(), empty.data(), nullptr,
                               strided.data()};
             // Bits 0 to 5 are set. Entry 5 is null and has to be passed over despite its bit;
             // entry 6 is a valid buffer without a bit, only read, so it logs no second write.
             // Together with the two skipped ones, that leaves three writes.
             g.storeMask = 0b0111111;
             return g;
         }(),
         Join(Join({"end pass", "barrier", "write 200000100 200000140", "write 200001000 200001018",
                    "write 200000000 240000000"},
                   kCore),
              {"barrier"})},
        {"patches stand in for the first barrier",
         [&] {
             auto g = Stage();
             // The patches come after rendering has ended with its barrier, and the buffer write
             // follows with no barrier of its own. The one after the dispatch is still needed.
             g.patches = true;
             g.typedBuffers = {bytes.data()};
             g.storeMask = 1;
             return g;
         }(),
         Join(Join({"end rendering", "patches 256", "write 200001000 200001018"}, kCore), {"barrier"})},
        {"storage targets copied to their twins and back, each then written, a linear one written back whole",
         [&] {
             auto g = Stage();
             // The third entry repeats the first and must not be copied twice. All copies to twins
             // share one pair of barriers. After the dispatch, only the target marked true is
             // written back, behind one more barrier that the copies back have to finish before.
             g.storageTargets = {{image(3), image(4), 64, 64, true, 0x200010000},
                                 {image(5), image(6), 8, 8, false, 0x5000},
                                 {image(3), image(4), 64, 64, true, 0x200010000}};
             return g;
         }(),
         Join(Join({"end pass", "barrier", "copy to twin", "copy to twin", "barrier"}, kCore),
              {"barrier", "copy back", "written 200010000", "copy back", "written 5000", "barrier",
               "write back 200010000 64x64"})},
        {"stores and a storage target share the first barrier",
         [&] {
             auto g = Stage();
             g.typedBuffers = {bytes.data()};
             g.storeMask = 1;
             // One barrier covers both the buffer and the copy; the second, after the copy, lets
             // the dispatch see the twin's contents. This target is not linear, so nothing follows
             // the copy back.
             g.storageTargets = {{image(5), image(6), 8, 8, false, 0x5000}};
             return g;
         }(),
         Join(Join({"end pass", "barrier", "write 200001000 200001018", "copy to twin", "barrier"}, kCore),
              {"barrier", "copy back", "written 5000"})},
        {"patches and a storage target",
         [&] {
             auto g = Stage();
             // For buffers the patches replaced the barrier, but a copy to a twin still needs one
             // between the patches and itself.
             g.patches = true;
             g.storageTargets = {{image(5), image(6), 8, 8, false, 0x5000}};
             return g;
         }(),
         Join(Join({"end rendering", "patches 256", "barrier", "copy to twin", "barrier"}, kCore),
              {"barrier", "copy back", "written 5000"})},
    };
    for (const Case& c : cases) EXPECT_EQ(Record(Services(c.stage)), c.want) << c.name;
}

TEST(Dispatch, ProfilingTakesAPairAroundTheDispatchWhileTheFrameHasRoom) {
    auto timing = std::make_unique<Gpu::TimingPairs>();
    // Query numbers are offset by this base: the first pair is logged as 103 and 104.
    timing->base = 100;
    Gpu::DispatchDevice dev = FakeDevice();
    dev.profiling = true;
    // A plain pointer; the unique_ptr above keeps the pairs alive through both recordings.
    dev.timing = timing.get();
    const auto regs = Registers();
    // z is 65,537, just over 16 bits. The dispatch must receive it whole, while the timing record
    // keeps only the low half, 1.
    const std::array<u32, 4> body{4, 2, 0x10001, 0};
    Gpu::PushCache push;
    log_.clear();
    Gpu::RecordDispatch(dev, Services(Stage()), VK_NULL_HANDLE, regs, body.data(), 4, push);
    EXPECT_EQ(log_, (std::vector<std::string>{"end rendering", "uses", "bindless 0", "sets 1 256", "push 0 136",
                                              "pipeline", "timestamp 103", "dispatch 4 2 65537", "timestamp 104"}));
    const Gpu::TimingRecord& r = timing->records[0];
    EXPECT_EQ(r.first, 0x12345600u);
    EXPECT_EQ(r.x, 4u);
    EXPECT_EQ(r.extra, 1u) << "the low 16 bits of z";
    EXPECT_EQ(r.kind, 2u);
    // Too close to the end for another pair. The dispatch must still be recorded, with the same
    // commands but no timestamps.
    timing->cursor = 16380;
    log_.clear();
    Gpu::RecordDispatch(dev, Services(Stage()), VK_NULL_HANDLE, regs, body.data(), 4, push);
    EXPECT_EQ(log_, (std::vector<std::string>{"end rendering", "uses", "bindless 0", "sets 1 256", "push 0 136",
                                              "pipeline", "dispatch 4 2 65537"}));
    // A copy, so the thread counts appear only in the text line; the recordings above used the
    // registers without them.
    auto lineRegs = regs;
    lineRegs[Gpu::kComputeNumThreadX] = 8, lineRegs[Gpu::kComputeNumThreadX + 1] = 8,
    lineRegs[Gpu::kComputeNumThreadX + 2] = 1;
    EXPECT_EQ(Gpu::DispatchLine(lineRegs, body.data(), 0x2000ABC0), "dispatch 4 2 65537 threads 8 8 1 cs 12345600 pm4 2000abc0");
}

TEST(Dispatch, PushesTheComputeUserDataAndRemembersIt) {
    log_.clear();
    auto regs = Registers();
    const std::array<u32, 4> body{1, 1, 1, 0};
    Gpu::PushCache push;
    Gpu::RecordDispatch(FakeDevice(), Services(Stage()), VK_NULL_HANDLE, regs, body.data(), 4, push);
    EXPECT_TRUE(push.valid);
    // The 16 user data words come first and the rest of the 32 are zero, so no word is left
    // undefined.
    for (u32 i = 0; i < 32; ++i) EXPECT_EQ(push.words[i], i < 16 ? i : 0u) << i;
    // The address keeps 40 bits: PGM_LO's 32 shifted by 8.
    EXPECT_EQ(Gpu::ComputeProgramAddress(0xFFFFFFFF, 0x1FF), 0xFFFFFFFF00ull);
}

} // namespace
