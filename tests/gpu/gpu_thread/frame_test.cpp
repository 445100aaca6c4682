#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "gpu/gpu_thread/cpu_packets.h"
#include "gpu/gpu_thread/job_queue.h"
#include "gpu/gpu_thread/label_counter.h"
#include "gpu/gpu_thread/run_frame.h"
#include "gpu/gpu_thread/submit.h"
#include "host/clock.h"
#include "host/futex.h"
#include "orbis/common/log.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/loader/symbols_resolver.h"
#include "orbis/internals/gnm_driver/gnm_driver.h"
#include "orbis/internals/kernel/equeue/equeue_calls.h"
#include "support/log_capture.h"

namespace GpuThreadTest {
namespace {

using namespace Zeph::GpuThread;
using SubmitFn = s32(u32, const u32* const*, const u32*, const u32* const*, const u32*);
using AddEqEventFn = s32(s64, u64, void*);

constexpr u64 kBase = 0x350000000;
constexpr u64 kData = kBase + 0x10000;
// Submissions through the library entries, run by the process's GPU thread.
class Frames : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        GuestMemory();
        Core::GetLinker();
        JobQueue().Start();
    }
    static void TearDownTestSuite() { JobQueue().Stop(); }

    void SetUp() override {
        Core::FileSys::CreateHandleTableForTest();
        Core::RegisterHleTableLibrary(&resolver, "libSceGnmDriver", {Libraries::GnmDriver::HleBodies()});
        submit = Entry<SubmitFn>("sceGnmSubmitCommandBuffers");
        add_eq_event = Entry<AddEqEventFn>("sceGnmAddEqEvent");
        SetWaitBoundMs(kDefaultWaitBoundMs);
    }
    void TearDown() override { SetWaitBoundMs(kDefaultWaitBoundMs); }

    template <typename Fn>
    Fn* Entry(const char* name) {
        Core::Loader::SymbolRecord key;
        key.nid = Core::Loader::NidOfSymbolName(name);
        key.library = "libSceGnmDriver";
        key.module = "libSceGnmDriver";
        const auto found = resolver.FindSymbolForTest(key);
        EXPECT_TRUE(found) << name;
        return found ? reinterpret_cast<Fn*>(found->address) : nullptr;
    }

    // Waits until the GPU thread has finished the jobs queued so far.
    static bool Drain() {
        std::atomic<u32> done{0};
        JobQueue().Push([&done] {
            done.store(1);
            Host::WakeByAddressAll(&done);
        });
        return WaitFor(done, [](u32 v) { return v == 1; });
    }

    Core::Loader::SymbolsResolver resolver;
    SubmitFn* submit = nullptr;
    AddEqEventFn* add_eq_event = nullptr;
    GuestArea area{kBase, 0x40000};
};

// One frame as a game builds it: memory writes, a fill, a wait for a value the game writes, and an
// end-of-pipe label with interrupt that the game's event queue receives.
TEST_F(Frames, ASyntheticFrameLandsAndRaisesTheEndOfPipeEvent) {
    std::memset(area.words(0x10000), 0, 0x100);
    Libraries::Kernel::SceKernelEqueue eq = -1;
    ASSERT_EQ(Libraries::Kernel::sceKernelCreateEqueue(&eq, "frame"), 0);
    int marker = 0;
    ASSERT_EQ(add_eq_event(eq, 64, &marker), 0);

    Stream s;
    s.WriteData(kData, {0x11, 0x22, 0x33})
        .DmaFill(kData + 0x20, 0xF111F111, 16)
        .Wait(kData + 0x40, 3, 0x77)
        .Eop(kData + 0x50, 2, 2, 0x0000001234567890);
    const u32* buffer = s.Place(kBase);
    const u32 bytes = s.size() * 4;
    const u32 labels_before = LabelCounter.load();
    const u64 number = SubmitCounter.load() + 1;
    ASSERT_EQ(submit(1, &buffer, &bytes, nullptr, nullptr), 0);

    // The GPU thread blocks on the word until the game writes it.
    ASSERT_TRUE(WaitFor(WaitedAddress, [](u64 a) { return a == kData + 0x40; }));
    EXPECT_EQ(area.word(0x10050), 0u) << "the label waits behind the wait";
    reinterpret_cast<std::atomic<u32>*>(area.words(0x10040))->store(0x77);
    Host::WakeByAddressAll(area.words(0x10040));

    Libraries::Kernel::OrbisKernelEvent ev{};
    s32 count = 0;
    u32 timeout_us = 120'000'000;
    ASSERT_EQ(Libraries::Kernel::sceKernelWaitEqueue(eq, &ev, 1, &count, &timeout_us), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(ev.ident, 64u);
    EXPECT_EQ(ev.filter, -14);
    EXPECT_EQ(ev.data, 64);
    EXPECT_EQ(ev.udata, reinterpret_cast<u64>(&marker));

    EXPECT_EQ(area.word(0x10000), 0x11u);
    EXPECT_EQ(area.word(0x10004), 0x22u);
    EXPECT_EQ(area.word(0x10008), 0x33u);
    for (u64 off = 0x10020; off < 0x10030; off += 4) {
        EXPECT_EQ(area.word(off), 0xF111F111u);
    }
    EXPECT_EQ(area.qword(0x10050), 0x0000001234567890u);
    // The memory write and the label bump the counter; the fill and the wait do not.
    EXPECT_EQ(LabelCounter.load() - labels_before, 2u);
    EXPECT_GE(LastCapturedSubmit.load(), number);
    Libraries::Kernel::sceKernelDeleteEqueue(eq);
}

// 65 buffers (beyond the inline counts) reach the job in order; byte sizes lose their last 1-3
// bytes, so the stray bytes never make a packet run past its buffer.
TEST_F(Frames, ManyBuffersArriveInOrderWithSizesCutToDwords) {
    std::memset(area.words(0x10000), 0, 0x400);
    constexpr u32 kBuffers = 65;
    std::vector<const u32*> addrs;
    std::vector<u32> sizes;
    u64 at = kBase;
    for (u32 i = 0; i < kBuffers; ++i) {
        Stream s;
        s.WriteData(kData + 4 * i, {i + 1}).WriteData(kData + 0x300, {i});
        addrs.push_back(s.Place(at));
        sizes.push_back(s.size() * 4 + (i % 4));
        at += s.size() * 4;
    }
    const u32 labels_before = LabelCounter.load();
    ASSERT_EQ(submit(kBuffers, addrs.data(), sizes.data(), nullptr, nullptr), 0);
    ASSERT_TRUE(Drain());
    EXPECT_EQ(LabelCounter.load() - labels_before, 2 * kBuffers);
    for (u32 i = 0; i < kBuffers; ++i) {
        EXPECT_EQ(area.word(0x10000 + 4 * i), i + 1) << i;
    }
    EXPECT_EQ(area.word(0x10300), kBuffers - 1) << "the last buffer ran last";
}

TEST_F(Frames, ASubmissionOfNoBuffersIsStillNumberedAndQueued) {
    const u32* addrs[1] = {nullptr};
    const u32 sizes[1] = {0};
    const u64 before = SubmitCounter.load();
    ASSERT_EQ(submit(0, addrs, sizes, nullptr, nullptr), 0);
    EXPECT_EQ(SubmitCounter.load(), before + 1);
    ASSERT_TRUE(WaitFor(LastCapturedSubmit, [before](u64 v) { return v >= before + 1; }));
}

// A malformed submission loses its packets with a reason; the GPU thread goes on with the next
// one, and a wait that never completes gives up instead of holding every later frame.
TEST_F(Frames, MalformedSubmissionsCostOnlyThemselves) {
    std::memset(area.words(0x10000), 0, 0x100);
    u32 host_word = 0;
    SetWaitBoundMs(20);
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    Stream bad;
    bad.WriteData(reinterpret_cast<u64>(&host_word), {1}).WriteData(kData, {1});
    Stream stuck;
    stuck.Wait(kData + 0x40, 3, 1).WriteData(kData + 0x04, {2});
    Stream good;
    good.WriteData(kData + 0x08, {3});
    const u32* b = bad.Place(kBase);
    const u32* s = stuck.Place(kBase + 0x1000);
    const u32* g = good.Place(kBase + 0x2000);
    const u32 bb = bad.size() * 4, sb = stuck.size() * 4, gb = good.size() * 4;
    const u64 first = SubmitCounter.load() + 1;
    ASSERT_EQ(submit(1, &b, &bb, nullptr, nullptr), 0);
    ASSERT_EQ(submit(1, &s, &sb, nullptr, nullptr), 0);
    ASSERT_EQ(submit(1, &g, &gb, nullptr, nullptr), 0);
    ASSERT_TRUE(Drain());
    EXPECT_EQ(host_word, 0u);
    EXPECT_EQ(area.word(0x10000), 0u) << "the rest of the bad submission was skipped";
    EXPECT_EQ(area.word(0x10004), 2u) << "the walk went on after the wait gave up";
    EXPECT_EQ(area.word(0x10008), 3u);
    const SkippedSubmission skipped = LastSkippedSubmissionForTest();
    EXPECT_EQ(skipped.submit, first);
    EXPECT_NE(skipped.reason.find("outside writable guest memory"), std::string::npos) << skipped.reason;
    const std::string text = log.Take();
    EXPECT_NE(text.find(fmt::format("submit {} skipped", first)), std::string::npos) << text;
    EXPECT_NE(text.find("gave up after 20 ms"), std::string::npos) << text;
}

// The game unmaps memory of a submission while the GPU thread waits in it: the polled word
// itself, or the command buffer holding the wait. The submission ends at that point with a
// reason in the log instead of a fault, and the next submission runs as usual.
TEST_F(Frames, MemoryUnmappedDuringAWaitEndsOnlyItsSubmission) {
    constexpr u64 kBuffer = kBase + 0x100000; // mapped and unmapped by each case
    SetWaitBoundMs(30'000);
    struct Case {
        const char* name;
        u64 polled;         // the wait's word
        bool release;       // after the unmap, the game writes the word the wait polls
        bool called;        // the wait sits in an indirect buffer (still mapped) that the buffer calls
        const char* reason; // in the skipped submission's reason and the log
    } cases[] = {
        {"the polled word", kBuffer + 0x800, false, false, "left readable guest memory while it was polled"},
        {"the waiting buffer", kData + 0x40, true, false, "left readable guest memory during a wait"},
        {"the buffer calling the wait", kData + 0x40, true, true, "left readable guest memory during a wait"},
    };
    for (const Case& c : cases) {
        std::memset(area.words(0x10000), 0, 0x100);
        auto buffer_area = std::make_unique<GuestArea>(kBuffer, 0x4000);
        std::memset(buffer_area->words(0x800), 0, 4);
        TestSupport::LogCapture log(Common::Log::Level::Warning);
        Stream s;
        s.WriteData(kData, {1});
        if (c.called) {
            Stream inner;
            inner.Wait(c.polled, 3, 7);
            inner.Place(kBase + 0x20000);
            s.Ib(kBase + 0x20000, inner.size(), false);
        } else {
            s.Wait(c.polled, 3, 7);
        }
        s.WriteData(kData + 0x04, {2});
        const u32* placed = s.Place(kBuffer);
        const u32 bytes = s.size() * 4;
        const u64 number = SubmitCounter.load() + 1;
        ASSERT_EQ(submit(1, &placed, &bytes, nullptr, nullptr), 0) << c.name;
        ASSERT_TRUE(WaitFor(WaitedAddress, [&c](u64 a) { return a == c.polled; })) << c.name;
        buffer_area.reset(); // unmapped from this thread while the GPU thread waits
        if (c.release) {
            reinterpret_cast<std::atomic<u32>*>(area.words(0x10040))->store(7);
            Host::WakeByAddressAll(area.words(0x10040));
        }
        ASSERT_TRUE(Drain()) << c.name;
        EXPECT_EQ(area.word(0x10000), 1u) << c.name << ": the packet before the wait";
        EXPECT_EQ(area.word(0x10004), 0u) << c.name << ": a packet of the unmapped buffer ran";
        const SkippedSubmission skipped = LastSkippedSubmissionForTest();
        EXPECT_EQ(skipped.submit, number) << c.name;
        EXPECT_NE(skipped.reason.find(c.reason), std::string::npos) << c.name << ": " << skipped.reason;
        const std::string text = log.Take();
        EXPECT_NE(text.find(fmt::format("submit {} skipped", number)), std::string::npos) << c.name << ": " << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << c.name << ": " << text;

        Stream next;
        next.WriteData(kData + 0x08, {3});
        const u32* good = next.Place(kBase);
        const u32 good_bytes = next.size() * 4;
        ASSERT_EQ(submit(1, &good, &good_bytes, nullptr, nullptr), 0) << c.name;
        ASSERT_TRUE(Drain()) << c.name;
        EXPECT_EQ(area.word(0x10008), 3u) << c.name << ": the next submission did not run";
    }
}

} // namespace
} // namespace GpuThreadTest
