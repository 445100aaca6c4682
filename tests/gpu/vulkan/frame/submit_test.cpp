// Submit, the frame's submission and its retirement on the machine's Vulkan driver (lavapipe)
// under Xvfb: the captured signal, the frame sets, the deferred work, device loss, a GPU that
// never finishes, and GPU writes reaching guest memory after the fence.
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "gpu/gpu_thread/fixture.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/renderer/setup.h"
#include "gpu/vulkan/vk_gpu/debug_messages.h"
#include "support/guest_memory/guest_area.h"
#include "support/log_capture.h"
#include "support/vulkan/renderer_harness.h"

namespace {

using GpuThreadTest::Stream;

// Drives a renderer on the shared Vulkan context and watches it through its replaceable calls:
// SetUp wraps calls.submit, so each submission is noted in submits before the driver gets it.
// Tests add hooks of their own, such as a fence wait that times out, a queue that refuses, or a
// draw path that lists GPU writes, and then step frames with Submit, DeferRetirement and
// PollFrame. What retirement reads back arrives in occlusion.queryCallback, where tests collect or
// discard it. Many tests first call RetireOnTheGpuThreadOnly, as a frame could otherwise retire
// between two checks.
struct SubmitRecord {
    VkFence fence;
    u32 commandBuffers;
    u32 waits;
    u32 signals;
    u64 timelineValue;
};

class FrameSubmit : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a usable Vulkan context why_ holds the reason. The skip leaves SetUp at once and
        // the test body does not run, so tests may rely on renderer_ being set.
        context_ = TestSupport::SharedVulkan(&why_);
        if (context_ == nullptr) {
            GTEST_SKIP() << why_;
        }
        Gpu::SetupInputs in;
        in.recordingSeats = 1;
        renderer_ = Gpu::CreateRenderer(*context_, in);
        ASSERT_NE(renderer_, nullptr);
        Gpu::FrameRecord& f = Frame();
        // A copy, taken before submit is replaced. Going through f.calls inside the hook would
        // make it call itself without end.
        Gpu::FrameCalls driver = f.calls;
        // Watches every submission and passes it on.
        f.calls.submit = [this, driver](VkQueue q, const VkSubmitInfo& info, VkFence fence) {
            // Stays 0 when the pNext chain holds no timeline structure. Otherwise only the first
            // semaphore's value is kept, which is enough for a submission with one signal.
            u64 value = 0;
            for (const auto* next = static_cast<const VkBaseInStructure*>(info.pNext); next != nullptr;
                 next = next->pNext) {
                if (next->sType == VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO) {
                    value = reinterpret_cast<const VkTimelineSemaphoreSubmitInfo*>(next)->pSignalSemaphoreValues[0];
                }
            }
            // Noted before the driver is called, so a submission the driver refuses is counted
            // too.
            submits.push_back({fence, info.commandBufferCount, info.waitSemaphoreCount, info.signalSemaphoreCount,
                               value});
            return driver.submit(q, info, fence);
        };
    }
    Gpu::Renderer::Impl& State() { return renderer_->State(); }
    Gpu::FrameRecord& Frame() { return Gpu::FrameOf(State()); }
    // Keeps the retire thread out: the frame retires only through the GPU thread's calls.
    void RetireOnTheGpuThreadOnly() {
        // Wraps whatever hook is installed, so submissions are still recorded, now with no signals
        // and value 0. It affects only later submissions and only this renderer: after a new SetUp
        // it has to be called again.
        auto watched = Frame().calls.submit;
        Frame().calls.submit = [watched](VkQueue q, const VkSubmitInfo& info, VkFence fence) {
            VkSubmitInfo plain = info;
            // The chain and the signal count go together, because signalling a timeline semaphore
            // without its value structure is not valid. With neither, the timeline does not
            // advance and only the fence tells that the frame is done.
            plain.pNext = nullptr;
            plain.signalSemaphoreCount = 0;
            return watched(q, plain, fence);
        };
    }
    // Counts the captured signals instead of setting a flag, so a test notices a missing signal as
    // well as a doubled one. The segment is local and callers often pass a temporary stream, so
    // both are gone soon after the call.
    void Submit(const std::vector<u32>& stream = {}, int* captured = nullptr) {
        const Gpu::Segment segment{stream.data(), stream.size()};
        const std::function<void()> onCaptured = [captured] {
            if (captured != nullptr) {
                ++*captured;
            }
        };
        // An empty stream is passed as no segment at all, not as one segment of length 0.
        renderer_->Submit({&segment, stream.empty() ? 0u : 1u}, read_, {}, onCaptured);
    }
    bool PollUntilRetired() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // Polls before looking at the clock, so a frame that is already done counts as retired
        // however late it is. The deadline turns a hang into a failed check.
        while (!renderer_->PollFrame()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }
    bool HasIssue(const std::string& part) {
        // Held for the whole walk, so the list cannot change under it while another thread reports
        // an issue.
        std::lock_guard lock(State().reports.issueMutex);
        for (const std::string& issue : State().reports.issues) {
            if (issue.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    Gpu::VulkanContext* context_ = nullptr;
    std::string why_;
    std::unique_ptr<Gpu::Renderer> renderer_;
    std::vector<SubmitRecord> submits;
    // Hands the guest address back as the host pointer and refuses nothing, so whatever a test
    // lets the renderer read must really be mapped at that address.
    Gpu::CpuRead read_{nullptr, [](void*, const void* guest, u64) { return guest; }};
};

TEST_F(FrameSubmit, EmptyFramesAreOneSubmissionEachAndAlternateTheSets) {
    // Asked of the renderer because the expected signal count depends on it: one signal per frame
    // with a timeline semaphore, none without.
    const bool timeline = State().retire.timelineSemaphore != VK_NULL_HANDLE;
    // Both fences are read before the first Submit, because indices do not stay with a frame: the
    // deferred-work test below looks for its submitted frame's fence at index 1. Three frames on
    // two sets must then use first, second, first.
    const VkFence first = State().slots[0].fence;
    const VkFence second = State().slots[1].fence;
    int captured[3] = {};
    for (int& c : captured) {
        Submit({}, &c);
    }
    for (int c : captured) {
        EXPECT_EQ(c, 1);
    }
    EXPECT_TRUE(Gpu::SetAside(State()).complete);
    ASSERT_EQ(submits.size(), 3u);
    const VkFence fences[3] = {first, second, first};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(submits[i].fence, fences[i]);
        EXPECT_EQ(submits[i].commandBuffers, 2u); // transfer and main
        EXPECT_EQ(submits[i].waits, 0u);
        EXPECT_EQ(submits[i].signals, timeline ? 1u : 0u);
        // Only the step from one frame to the next is checked; the value the timeline starts from
        // does not matter.
        if (timeline && i > 0) {
            EXPECT_EQ(submits[i].timelineValue, submits[i - 1].timelineValue + 1);
        }
    }
    EXPECT_TRUE(PollUntilRetired());
}

// At a debug level the address bindings that arrive during a frame carry its number, which the
// device-lost report names; without one they carry 0.
TEST_F(FrameSubmit, AddressBindingsCarryTheFrameTheyArrivedInAtADebugLevel) {
    struct Case {
        u32 debugLevel;
        bool numbered;
    } cases[] = {{0, false}, {1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.debugLevel);
        // The history is shared by the whole process, so records from earlier cases or tests must
        // go first, and the last reset leaves none behind.
        Gpu::BindingHistory.ResetForTest();
        State().switches.debugLevel = c.debugLevel;
        for (int i = 0; i < 3; ++i) {
            Submit();
        }
        Gpu::BindingHistory.Append({.baseAddress = 0x1000, .size = 0x1000, .bind = true});
        // No expected frame number has this value, so a walk that finds no record fails the check
        // below.
        u32 frame = ~0u;
        Gpu::BindingHistory.Walk(0, [&](u64, const Gpu::AddressBindingRecord& r) { frame = r.frame; });
        EXPECT_EQ(frame, c.numbered ? State().frame.frameNumber : 0u);
        // Were the frame number 0 here, the numbered and unnumbered cases could not be told apart.
        EXPECT_NE(State().frame.frameNumber, 0u);
    }
    Gpu::BindingHistory.ResetForTest();
}

TEST_F(FrameSubmit, DeferredWorkRunsInOrderOnceTheFenceSignals) {
    RetireOnTheGpuThreadOnly();
    std::vector<int> order;
    renderer_->DeferRetirement([&] { order.push_back(0); }); // nothing in flight: at once
    EXPECT_EQ(order, std::vector<int>{0});
    Submit();
    renderer_->DeferRetirement([&] { order.push_back(1); });
    renderer_->DeferRetirement([&] { order.push_back(2); });
    // The frame is submitted but not yet retired, so both pieces of work must still be waiting,
    // even if the GPU has already finished.
    EXPECT_EQ(order, std::vector<int>{0});
    ASSERT_TRUE(PollUntilRetired());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(vkGetFenceStatus(State().queues.device, State().slots[1].fence), VK_NOT_READY); // reset for reuse
}

TEST_F(FrameSubmit, AfterDeviceLossSubmitOnlyWaitsAndSignalsCaptured) {
    RetireOnTheGpuThreadOnly();
    Submit();
    bool retired = false;
    renderer_->DeferRetirement([&] { retired = true; });
    // Only the flag is set and the device itself still works, so the fence of the frame in flight
    // can signal and be waited for.
    State().deviceLostReported = true;
    int captured = 0;
    // The stream is not empty, so there is something left over for the CPU side to walk.
    Submit(Stream{}.Raw({0x80000000u}).d, &captured);
    EXPECT_EQ(captured, 1);
    EXPECT_TRUE(retired); // the frame in flight was waited for
    EXPECT_EQ(submits.size(), 1u);
    EXPECT_FALSE(Gpu::SetAside(State()).complete); // the CPU side walks the buffers itself
    EXPECT_TRUE(renderer_->PollFrame());
}

TEST_F(FrameSubmit, AFenceThatNeverSignalsEndsInTheHangReport) {
    RetireOnTheGpuThreadOnly();
    TestSupport::LogCapture log;
    Gpu::FrameRecord& f = Frame();
    // A bound of 30 ms in slices of 10 ms is used up after three timeouts, hence the three waits
    // expected below. The hook returns at once, so the bound has to be counted in slices and not
    // in time passed.
    f.fenceBoundNs = 30'000'000;
    f.fenceSliceNs = 10'000'000;
    u32 waits = 0;
    f.calls.waitFence = [&](VkDevice, VkFence, u64) {
        ++waits;
        return VK_TIMEOUT;
    };
    Submit();
    bool released = false;
    // Giving up on the GPU must still run deferred work, or whatever waits for this frame would
    // never be released.
    renderer_->DeferRetirement([&] { released = true; });
    int captured = 0;
    Submit({}, &captured); // waits for the first frame
    EXPECT_EQ(captured, 1);
    EXPECT_EQ(waits, 3u);
    EXPECT_TRUE(released);
    EXPECT_TRUE(HasIssue("(GPU hang)"));
    EXPECT_TRUE(log.Contains("GPU hang"));
    EXPECT_TRUE(State().deviceLostReported.load());
    // The hang has set deviceLostReported, so this Submit signals captured and leaves the queue
    // alone.
    Submit({}, &captured);
    EXPECT_EQ(captured, 2);
    EXPECT_EQ(submits.size(), 2u); // nothing is submitted once the GPU is given up
}

// A draw path whose one draw lists a GPU write of the frame.
struct WritingDraw : Gpu::DrawPath {
    // Records no GPU commands; it only lists [begin, end) as written by the frame, which makes
    // retirement read that range back from the mirror. frame must be set before the first draw.
    const char* Draw(u32, const u32*, u64, const Gpu::CpuRead&) override {
        frame->currentWrites.push_back({begin, end, 1, nullptr, 0, 0});
        return nullptr;
    }
    Gpu::FrameRecord* frame = nullptr;
    u64 begin = 0;
    u64 end = 0;
};

TEST_F(FrameSubmit, AGpuWriteOfTheFrameReachesGuestMemoryAfterTheFence) {
    for (const bool replay : {false, true}) {
        SCOPED_TRACE(replay ? "replay" : "live");
        // Inside the loop, because the SetUp at its end installs a new renderer without this hook.
        RetireOnTheGpuThreadOnly();
        Gpu::Renderer::Impl& s = State();
        ASSERT_GE(s.mirror.mirrorBase + s.mirror.mirrorSize, 0x240100000ull);
        TestSupport::GuestArea area(0x240000000, 0x10000);
        std::vector<u8> gpuBytes(0x2000);
        for (size_t i = 0; i < gpuBytes.size(); ++i) {
            // 13 is odd, so all 256 byte values occur before the pattern repeats, and a copy
            // shifted by anything but a multiple of 256 bytes shows.
            gpuBytes[i] = static_cast<u8>(i * 13 + 1);
        }
        // The mirror holds bytes the guest memory does not: what the GPU wrote.
        Gpu::Renderer::WriteRange range{area.addr(0x1000), gpuBytes.data(), gpuBytes.size(), 0, 0, nullptr};
        renderer_->Write({&range, 1});
        // Stands in for the real receiver and copies straight to the guest address, which works
        // because GuestArea maps memory at that very address.
        s.occlusion.queryCallback = [](u64 guest, const void* data, u64 size) {
            std::memcpy(reinterpret_cast<void*>(guest), data, size);
            return u64{0};
        };
        WritingDraw draw;
        draw.frame = &Frame();
        draw.begin = area.addr(0x1000);
        draw.end = area.addr(0x3000);
        Frame().drawPath = &draw;
        Frame().replay = replay;
        // One draw packet with a body of two dwords, enough to have the draw path called once.
        Submit(Stream{}.Raw({GpuThreadTest::Type3(0x2D, 2), 3, 2}).d);
        ASSERT_TRUE(PollUntilRetired());
        const std::vector<u8> guest(area.ptr(0x1000), area.ptr(0x3000));
        // A replayed frame must leave guest memory alone, so the area keeps its zeros.
        if (replay) {
            EXPECT_EQ(guest, std::vector<u8>(0x2000, 0));
        } else {
            EXPECT_EQ(guest, gpuBytes);
        }
        // The draw path ends with this pass of the loop, so the renderer must not go on pointing
        // at it.
        Frame().drawPath = &Frame().defaultPath;
        Frame().replay = false;
        // The replay pass gets a mirror and hooks that the live pass has not touched. The old
        // renderer is destroyed before the new one is made.
        renderer_.reset();
        SetUp();
    }
}

TEST_F(FrameSubmit, TheFrameInFlightKeepsItsStagedBytesAndItsReadBack) {
    RetireOnTheGpuThreadOnly();
    Gpu::Renderer::Impl& s = State();
    // No guest memory is mapped here and none is needed: the bytes come from a vector, and the
    // callback only compares the address.
    constexpr u64 kAt = 0x244000000;
    ASSERT_GE(s.mirror.mirrorBase + s.mirror.mirrorSize, kAt + 0x1000);
    std::vector<std::vector<u8>> delivered;
    s.occlusion.queryCallback = [&](u64 guest, const void* data, u64 size) {
        EXPECT_EQ(guest, kAt);
        const u8* p = static_cast<const u8*>(data);
        // Copied at once, because data belongs to the renderer and is not to be relied on after
        // the callback.
        delivered.emplace_back(p, p + size);
        return u64{0};
    };
    WritingDraw draw;
    draw.frame = &Frame();
    draw.begin = kAt;
    draw.end = kAt + 0x1000;
    Frame().drawPath = &draw;
    std::vector<std::vector<u8>> frames;
    for (u8 n = 1; n <= 3; ++n) {
        // Frames are filled with 0x11, 0x22 and 0x33, so a frame that read back its neighbour's
        // bytes is seen at once. Three frames on two sets also make one set serve twice.
        frames.emplace_back(0x1000, static_cast<u8>(n * 0x11));
        Gpu::Renderer::WriteRange range{kAt, frames.back().data(), 0x1000, 0, 0, nullptr};
        renderer_->Write({&range, 1}); // while the frame before is still in flight
        Submit(Stream{}.Raw({GpuThreadTest::Type3(0x2D, 2), 3, 2}).d);
    }
    ASSERT_TRUE(PollUntilRetired());
    EXPECT_EQ(delivered, frames); // each frame read back what it staged, in order
    Frame().drawPath = &Frame().defaultPath;
}

TEST_F(FrameSubmit, BytesStagedForAFrameTheQueueRefusedAreStagedAgain) {
    RetireOnTheGpuThreadOnly();
    Gpu::Renderer::Impl& s = State();
    constexpr u64 kAt = 0x248000000;
    std::vector<u8> delivered;
    s.occlusion.queryCallback = [&](u64, const void* data, u64 size) {
        delivered.assign(static_cast<const u8*>(data), static_cast<const u8*>(data) + size);
        return u64{0};
    };
    const std::vector<u8> bytes(0x1000, 0xC3);
    Gpu::Renderer::WriteRange range{kAt, bytes.data(), bytes.size(), 0, 0, nullptr};
    renderer_->Write({&range, 1});
    auto watched = Frame().calls.submit;
    // Replaces the recording hook too, so this attempt does not appear in submits. The staged copy
    // never runs, and VK_ERROR_OUT_OF_DEVICE_MEMORY is the -2 in the issue.
    Frame().calls.submit = [](VkQueue, const VkSubmitInfo&, VkFence) { return VK_ERROR_OUT_OF_DEVICE_MEMORY; };
    Submit();
    EXPECT_TRUE(HasIssue("frame submission failed (-2)"));
    Frame().calls.submit = watched;
    // Bytes the mirror already holds are not staged again, so the renderer has to forget that it
    // took these. If it did not, this write would be skipped and the read-back would return old
    // contents.
    renderer_->Write({&range, 1}); // the same bytes again: they never reached the mirror
    WritingDraw draw;
    draw.frame = &Frame();
    draw.begin = kAt;
    draw.end = kAt + bytes.size();
    Frame().drawPath = &draw;
    Submit(Stream{}.Raw({GpuThreadTest::Type3(0x2D, 2), 3, 2}).d);
    ASSERT_TRUE(PollUntilRetired());
    EXPECT_EQ(delivered, bytes);
    Frame().drawPath = &Frame().defaultPath;
}

TEST_F(FrameSubmit, ADumpedFrameHasCompletedWhenSubmitReturnsAndNamesWhatItLeftToTheCpu) {
    RetireOnTheGpuThreadOnly();
    // With a dump on, Submit itself waits for its frame, so no polling is needed before the
    // checks.
    Frame().frameDump = true;
    Stream stream;
    stream.WriteData(0x1234567000, {1}).Wait(0x2000, 3, 7, 0xFF).Ib(0x8000, 4, false);
    Submit(stream.d);
    bool now = false;
    // Used as a probe: deferred work runs at once only when no frame is in flight.
    renderer_->DeferRetirement([&] { now = true; });
    EXPECT_TRUE(now); // nothing is in flight any more
    EXPECT_TRUE(HasIssue("PM4 op 0x37 not executed x1 1234567000"));
    EXPECT_TRUE(HasIssue("PM4 op 0x3c not executed x1 [before draw 0 mem 2000 fn 3 ref 7 mask ff]"));
    EXPECT_TRUE(HasIssue("PM4 INDIRECT_BUFFER not executed"));
    const Gpu::SetAsidePackets aside = Gpu::SetAside(State());
    EXPECT_FALSE(aside.complete);
    ASSERT_EQ(aside.packets.size(), 2u);
    // The entry points into the caller's stream and is no copy, so the stream must outlive any use
    // of the list.
    EXPECT_EQ(aside.packets[0], stream.d.data());
    Frame().frameDump = false;
}

// Several GPU writes of one frame.
struct WritingDraws : Gpu::DrawPath {
    const char* Draw(u32, const u32*, u64, const Gpu::CpuRead&) override {
        for (const Gpu::GuestRange& r : ranges) {
            frame->currentWrites.push_back({r.begin, r.end, 1, nullptr, 0, 0});
        }
        return nullptr;
    }
    Gpu::FrameRecord* frame = nullptr;
    std::vector<Gpu::GuestRange> ranges;
};

TEST_F(FrameSubmit, TheArenaCaptureCopiesThePiecesTheFrameRead) {
    RetireOnTheGpuThreadOnly();
    Gpu::Renderer::Impl& s = State();
    TestSupport::GuestArea a(0x250000000, 0x10000);
    TestSupport::GuestArea b(0x251000000, 0x8000);
    // The two fills differ from each other and from zero, so a piece taken from the wrong arena or
    // not copied at all cannot pass.
    std::memset(a.ptr(), 0xA5, a.size());
    std::memset(b.ptr(), 0x5A, b.size());
    std::map<u64, std::vector<u8>> mirror;
    s.occlusion.queryCallback = [&](u64 guest, const void* data, u64 size) {
        mirror[guest].assign(static_cast<const u8*>(data), static_cast<const u8*>(data) + size);
        return u64{0};
    };
    // The frame read piece 3 of the first arena and piece 0 of the second (whose bitmap words
    // follow the first's two).
    Gpu::CaptureBitmaps::ThreadBitmap()[0] |= 1ull << 3;
    // Each bit stands for 512 bytes. The first arena's 0x10000 bytes are 128 pieces and fill words
    // 0 and 1, so the second arena's piece 0 is bit 0 of word 2.
    Gpu::CaptureBitmaps::ThreadBitmap()[2] |= 1ull << 0;
    WritingDraws draws;
    draws.frame = &Frame();
    // Reads back the first eight pieces of each arena, which takes in the marked pieces as well as
    // unmarked neighbours.
    draws.ranges = {{a.addr(), a.addr(0x1000)}, {b.addr(), b.addr(0x1000)}};
    Frame().drawPath = &draws;
    // Passed with the higher arena first, while the bitmap words follow the addresses; the capture
    // must not match words to this list's order.
    const std::vector<Gpu::GuestRange> arenas = {{b.addr(), b.addr(b.size())}, {a.addr(), a.addr(a.size())}};
    const std::vector<u32> stream = Stream{}.Raw({GpuThreadTest::Type3(0x2D, 2), 3, 2}).d;
    const Gpu::Segment segment{stream.data(), stream.size()};
    int captured = 0;
    const std::function<void()> onCaptured = [&] { ++captured; };
    // Called directly, because the fixture's Submit passes no arenas.
    renderer_->Submit({&segment, 1}, read_, arenas, onCaptured);
    EXPECT_EQ(captured, 1);
    ASSERT_TRUE(PollUntilRetired());
    ASSERT_EQ(mirror.count(a.addr()), 1u);
    ASSERT_EQ(mirror.count(b.addr()), 1u);
    const std::vector<u8>& inA = mirror[a.addr()];
    const std::vector<u8>& inB = mirror[b.addr()];
    // Piece 3 covers bytes 1536 to 2047. Piece 0 was not marked as read, so the next check expects
    // it not to have been copied.
    EXPECT_EQ(std::vector<u8>(inA.begin() + 3 * 512, inA.begin() + 4 * 512), std::vector<u8>(512, 0xA5));
    EXPECT_NE(std::vector<u8>(inA.begin(), inA.begin() + 512), std::vector<u8>(512, 0xA5));
    EXPECT_EQ(std::vector<u8>(inB.begin(), inB.begin() + 512), std::vector<u8>(512, 0x5A));
    EXPECT_NE(std::vector<u8>(inB.begin() + 512, inB.begin() + 1024), std::vector<u8>(512, 0x5A));
    EXPECT_EQ(Gpu::CaptureBitmaps::ThreadBitmap()[0], 0u); // gathered and cleared
    Frame().drawPath = &Frame().defaultPath;
}

TEST_F(FrameSubmit, AnArenaOutsideReadableGuestMemoryIsNotCaptured) {
    // Nothing is mapped there: a capture that copied it would fault.
    const std::vector<Gpu::GuestRange> arenas = {{0x260000000, 0x260010000}};
    const Gpu::CpuRead refusing{nullptr, [](void*, const void* guest, u64) -> const void* {
                                    return reinterpret_cast<u64>(guest) >= 0x260000000 ? nullptr : guest;
                                }};
    // Marks 64 pieces as read, so only the refused address keeps the capture from copying them.
    Gpu::CaptureBitmaps::ThreadBitmap()[0] = ~0ull;
    int captured = 0;
    const std::function<void()> onCaptured = [&] { ++captured; };
    renderer_->Submit({}, refusing, arenas, onCaptured);
    EXPECT_EQ(captured, 1);
    EXPECT_TRUE(HasIssue("frame arena 0x260000000-0x260010000 is not readable guest memory; not captured"));
    EXPECT_EQ(submits.size(), 1u);
    // The bitmap belongs to the thread and not to the renderer, so bits left set would leak into
    // the next test on this thread.
    Gpu::CaptureBitmaps::ThreadBitmap()[0] = 0;
    EXPECT_TRUE(PollUntilRetired());
}

TEST_F(FrameSubmit, TheReadBackBufferHoldsTheFrameAndAtLeast16MiB) {
    struct Case {
        u64 written;
        u64 bufferSize;
    };
    // 1 MiB written is raised to the floor of 16 MiB; 40 MiB is above the floor and gets exactly
    // its own size.
    const Case cases[] = {{1 << 20, 16 << 20}, {40 << 20, 40 << 20}};
    Gpu::Renderer::Impl& s = State();
    s.occlusion.queryCallback = [](u64, const void*, u64) { return u64{0}; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        WritingDraw draw;
        draw.frame = &Frame();
        draw.begin = s.mirror.mirrorBase + 0x1000000;
        draw.end = draw.begin + c.written;
        Frame().drawPath = &draw;
        Submit(Stream{}.Raw({GpuThreadTest::Type3(0x2D, 2), 3, 2}).d);
        // Index 1 holds the submitted frame in both passes, so the sets change places at a
        // submission and the index does not alternate.
        EXPECT_EQ(Frame().sets[1].readback.size, c.bufferSize); // the set now in flight
        EXPECT_EQ(Frame().sets[1].readbacks.size(), 1u);
        Frame().drawPath = &Frame().defaultPath;
        ASSERT_TRUE(PollUntilRetired());
    }
}

// A load that filled several staging or temporary blocks leaves one block per frame set once 32
// frames in a row needed no more; the pool then serves the next frame as before.
TEST_F(FrameSubmit, PoolsFramesLeaveUnusedAreCutBackToTheirFirstBlock) {
    RetireOnTheGpuThreadOnly();
    Gpu::Renderer::Impl& s = State();
    constexpr u64 kAt = 0x250000000;
    constexpr u32 kBlocks = 4;
    u8 fillByte = 0x5A; // new bytes each time: bytes the mirror already holds are not staged again
    struct Case {
        const char* name;
        std::function<void()> fill; // kBlocks blocks in one frame
        std::function<size_t()> held; // the pool's blocks, in both sets
    } cases[] = {
        {"staging",
         [&] {
             // As large as a whole staging block, so each of the four writes needs a block of its
             // own.
             const std::vector<u8> bytes(s.staging.stageBlockSize, ++fillByte);
             for (u32 i = 0; i < kBlocks; ++i) {
                 Gpu::Renderer::WriteRange range{kAt + i * bytes.size(), bytes.data(), bytes.size(), 0, 0, nullptr};
                 renderer_->Write({&range, 1});
             }
         },
         [&] {
             // Blocks move between the pool being filled and the two frame sets, so only the sum
             // over all three shows whether some were given up.
             return s.staging.stagingBlocks.size() + Frame().sets[0].stagingBlocks.size() +
                    Frame().sets[1].stagingBlocks.size();
         }},
        {"temporary",
         [&] {
             for (u32 i = 0; i < kBlocks; ++i) {
                 ASSERT_NE(s.temp.AllocateTempBuffer(s.temp.tempBlockSize).buffer, VK_NULL_HANDLE);
             }
         },
         [&] {
             return s.temp.tempBlocks.size() + Frame().sets[0].tempBlocks.size() + Frame().sets[1].tempBlocks.size();
         }},
    };
    // The staging case writes four whole blocks from kAt on, and all of them must lie inside the
    // mirror.
    ASSERT_GE(s.mirror.mirrorBase + s.mirror.mirrorSize, kAt + kBlocks * s.staging.stageBlockSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.fill();
        Submit();
        ASSERT_GE(c.held(), kBlocks);
        // Two frames more than the 32 in a row that the rule asks for.
        for (u32 frame = 0; frame < 34; ++frame) {
            Submit();
        }
        // One block for each of the two sets.
        EXPECT_LE(c.held(), 2u);
        c.fill(); // the pool grows again for a frame that needs it
        Submit();
        EXPECT_GE(c.held(), kBlocks);
    }
    ASSERT_TRUE(PollUntilRetired());
}

TEST_F(FrameSubmit, AFrameThatThrowsSignalsCapturedOnceAndIsDropped) {
    struct Throwing : Gpu::DrawPath {
        // Throws while the packets are being walked, before captured would normally be signalled.
        // The signal must still come, and exactly once.
        bool SkipDraw(const Gpu::CpuRead&) override { throw std::runtime_error("skip test failed"); }
    } throwing;
    Frame().drawPath = &throwing;
    int captured = 0;
    Submit(Stream{}.Raw({GpuThreadTest::Type3(0x2D, 2), 3, 2}).d, &captured);
    EXPECT_EQ(captured, 1);
    EXPECT_TRUE(HasIssue("draw dropped: skip test failed"));
    // throwing is local to this test, and the next Submit must not meet it again.
    Frame().drawPath = &Frame().defaultPath;
    // Past the captured signal, a failing submission loses the frame but not the next one.
    Frame().calls.submit = [](VkQueue, const VkSubmitInfo&, VkFence) -> VkResult {
        // The lambda names its result type because a body that only throws would otherwise return
        // void.
        throw std::runtime_error("queue lock failed");
    };
    Submit({}, &captured);
    // One more than before: captured was signalled ahead of the failing submission, and dropping
    // the frame must not signal it a second time.
    EXPECT_EQ(captured, 2);
    EXPECT_TRUE(HasIssue("frame dropped: queue lock failed"));
    // Puts all driver calls back, which also removes the recording hook; this test does not look
    // at submits.
    Frame().calls = Gpu::DriverFrameCalls();
    Submit({}, &captured);
    EXPECT_EQ(captured, 3);
    EXPECT_TRUE(PollUntilRetired());
}

} // namespace
