#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "gpu/gpu_thread/frame_backend.h"
#include "gpu/gpu_thread/frame_tags.h"
#include "gpu/gpu_thread/job_queue.h"
#include "gpu/gpu_thread/run_frame.h"
#include "gpu/gpu_thread/submit.h"
#include "host/futex.h"

namespace GpuThreadTest {
namespace {

using namespace Zeph::GpuThread;

constexpr u64 kBase = 0x370000000;
constexpr u64 kData = kBase + 0x10000;

bool WaitAtLeast(const std::atomic<u32>& word, u32 target) {
    return WaitFor(word, [target](u32 v) { return v >= target; });
}

// A backend that records what the GPU thread hands it and answers as it is told.
class FakeBackend final : public Gpu::FrameBackend {
public:
    struct Seen {
        std::vector<std::pair<const u32*, u64>> segments;
        u64 submit = 0;
        bool capturedBefore = false; // the signal was up before the backend raised it
        u32 dataWordThen = 0;        // the first data word as the backend saw it
    };

    Gpu::FrameOutcome SubmitFrame(const Gpu::FrameSubmission& frame) override {
        Seen seen;
        for (const Gpu::Segment& s : frame.segments) {
            seen.segments.emplace_back(s.dwords, s.count);
        }
        seen.submit = frame.submit;
        seen.capturedBefore = LastCapturedSubmit.load() >= frame.submit;
        seen.dataWordThen = *reinterpret_cast<const u32*>(kData);
        {
            std::scoped_lock lock{mutex};
            frames.push_back(seen);
        }
        if (throws) {
            throw std::runtime_error("device lost");
        }
        if (raisesCaptured) {
            frame.captured();
        }
        return outcome;
    }
    void DeferRetirement(std::function<void()> done) override {
        if (deferThrows) {
            throw std::runtime_error("retire thread gone");
        }
        std::scoped_lock lock{mutex};
        retirement.push_back(std::move(done));
    }
    bool PollFrame() override {
        const u32 n = polls.fetch_add(1) + 1;
        Host::WakeByAddressAll(&polls);
        if (pollThrows) {
            throw std::runtime_error("fence lost");
        }
        return n >= retiredAtPoll;
    }
    bool RetiresOnItsOwn() const override { return ownRetireThread; }

    // Runs the retirement callbacks handed over so far, as a retiring frame does.
    void Retire() {
        std::vector<std::function<void()>> callbacks;
        {
            std::scoped_lock lock{mutex};
            callbacks.swap(retirement);
        }
        for (auto& c : callbacks) {
            c();
        }
    }

    std::mutex mutex;
    std::vector<Seen> frames;
    std::vector<std::function<void()>> retirement;
    Gpu::FrameOutcome outcome;
    bool raisesCaptured = true;
    bool throws = false;
    bool ownRetireThread = true;
    bool pollThrows = false;
    bool deferThrows = false;
    u32 retiredAtPoll = 1;
    std::atomic<u32> polls{0};
};

SubmitJob JobOf(std::initializer_list<std::pair<const u32*, u32>> buffers, u64 submit) {
    SubmitJob job;
    job.buffers.assign(buffers.begin(), buffers.end());
    job.submit = submit;
    return job;
}

class FrameBackendSeam : public ::testing::Test {
protected:
    void SetUp() override {
        GuestMemory();
        std::memset(area.words(0x10000), 0, 0x100);
    }
    // A number above every submission the process has run, so the captured signal can be seen.
    static u64 NextSubmit() { return LastCapturedSubmit.load() + 100; }
    GuestArea area{kBase, 0x20000};
};

// The GPU thread hands its backend every buffer of a submission in order, and runs the CPU-visible
// packets after the backend has taken the frame, as the null backend's walk does.
TEST_F(FrameBackendSeam, TheThreadHandsTheBackendTheSegmentsInOrderThenRunsTheCpuPackets) {
    FakeBackend fake;
    GpuJobQueue q;
    q.SetBackend(fake);
    q.Start("ZEPH GPU test");
    std::vector<const u32*> addrs;
    std::vector<u32> sizes;
    u64 at = kBase;
    for (u32 i = 0; i < 3; ++i) {
        Stream s;
        s.WriteData(kData + 4 * i, {i + 1}).Eop(kData + 0x40, 1, 0, i + 10);
        addrs.push_back(s.Place(at));
        sizes.push_back(s.size()); // dwords: the library entry has cut the game's byte sizes
        at += s.size() * 4;
    }
    // Earlier tests of the process may have raised the captured signal past the counter.
    SubmitCounter.store(std::max(SubmitCounter.load(), LastCapturedSubmit.load()));
    const u64 first = SubmitCounter.load() + 1;
    SubmitTo(q, &RunFrame, addrs, sizes);
    q.Stop();

    ASSERT_EQ(fake.frames.size(), 1u);
    const FakeBackend::Seen& seen = fake.frames[0];
    EXPECT_EQ(seen.submit, first);
    ASSERT_EQ(seen.segments.size(), 3u);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(seen.segments[i].first, addrs[i]) << i;
        EXPECT_EQ(seen.segments[i].second, sizes[i]) << i;
    }
    EXPECT_FALSE(seen.capturedBefore) << "the backend raises the captured signal";
    EXPECT_EQ(seen.dataWordThen, 0u) << "the packets run after the backend took the frame";
    EXPECT_GE(LastCapturedSubmit.load(), first);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(area.word(0x10000 + 4 * i), i + 1) << i;
    }
    EXPECT_EQ(area.word(0x10040), 12u) << "no labels held back: the last one is written";
    EXPECT_TRUE(fake.retirement.empty());
}

// A submission takes the present id the presenter's latency sleep marked and marks its simulation
// end; its render marks its start and end for the same id.
TEST_F(FrameBackendSeam, ASubmissionCarriesTheMarkedPresentIdThroughItsLatencyMarkers) {
    static std::mutex mutex;
    static std::vector<std::pair<u64, u32>> marks;
    marks.clear();
    LatencyMarkers.takeMarkedPresentId = [] { return u64{42}; };
    LatencyMarkers.setMarker = [](u64 id, u32 marker) {
        std::scoped_lock lock{mutex};
        marks.emplace_back(id, marker);
    };
    FakeBackend fake;
    GpuJobQueue q;
    q.SetBackend(fake);
    q.Start("ZEPH GPU test");
    Stream s;
    s.WriteData(kData, {1});
    std::vector<const u32*> addrs = {s.Place(kBase)};
    std::vector<u32> sizes = {s.size()};
    SubmitTo(q, &RunFrame, addrs, sizes);
    q.Stop();
    LatencyMarkers.takeMarkedPresentId = nullptr;
    LatencyMarkers.setMarker = nullptr;
    const std::vector<std::pair<u64, u32>> expected = {
        {42, kSimulationEndMarker}, {42, kRenderSubmitStartMarker}, {42, kRenderSubmitEndMarker}};
    EXPECT_EQ(marks, expected);
}

// With a packet list only the listed packets run; labels that may wait are handed to the frame's
// retirement and land when it retires, while an interrupt label is written at once.
TEST_F(FrameBackendSeam, ASetAsidePacketListRunsInsteadOfTheWalkAndLabelsWaitForRetirement) {
    Stream s;
    s.WriteData(kData, {1}).WriteData(kData + 4, {2}).Eop(kData + 0x40, 2, 0, 0x55).Eop(kData + 0x48, 1, 2, 0x66);
    const u32* buffer = s.Place(kBase);
    const u32* second = buffer + 5;
    const u32* label = buffer + 10;
    const u32* interrupt = buffer + 16;
    const u32* list[] = {second, label, interrupt};
    FakeBackend fake;
    fake.outcome = {true, list, true};
    SubmitJob job = JobOf({{buffer, s.size()}}, NextSubmit());
    RunFrame(job, fake);

    EXPECT_EQ(area.word(0x10000), 0u) << "not in the list";
    EXPECT_EQ(area.word(0x10004), 2u);
    EXPECT_EQ(area.word(0x10048), 0x66u) << "an interrupt label never waits";
    EXPECT_EQ(area.qword(0x10040), 0u) << "held until the frame retires";
    ASSERT_EQ(fake.retirement.size(), 1u);
    fake.Retire();
    EXPECT_EQ(area.qword(0x10040), 0x55u);
    EXPECT_NE(LastSkippedSubmissionForTest().submit, job.submit);
}

// A packet list is the backend's word about guest memory: an entry that does not point at a whole
// type-3 packet inside the submission ends the walk with a reason, and nothing after it runs.
TEST_F(FrameBackendSeam, AFaultyPacketListEntryEndsTheWalkWithAReason) {
    Stream s;
    s.WriteData(kData, {1}).Nop(2).WriteData(kData + 4, {2});
    const u32* buffer = s.Place(kBase);
    const u32* later = buffer + 8;
    static u32 outside[4] = {0xC0023700, 0, 0, 0};
    struct Case {
        const char* name;
        const u32* entry;
        u32 dwords; // of the submitted buffer
        const char* reason;
    } cases[] = {
        {"outside the buffers", outside, s.size(), "lies in none of the submission's buffers"},
        {"inside a packet's body", buffer + 1, s.size(), "is not a type-3 packet inside its buffer"},
        {"running past its buffer", later, s.size() - 1, "is not a type-3 packet inside its buffer"},
    };
    for (const Case& c : cases) {
        std::memset(area.words(0x10000), 0, 8);
        const u32* list[] = {c.entry, later};
        FakeBackend fake;
        fake.outcome = {true, list, false};
        const u64 submit = NextSubmit();
        SubmitJob job = JobOf({{buffer, c.dwords}}, submit);
        RunFrame(job, fake);
        const SkippedSubmission skipped = LastSkippedSubmissionForTest();
        EXPECT_EQ(skipped.submit, submit) << c.name;
        EXPECT_NE(skipped.reason.find(c.reason), std::string::npos) << c.name << ": " << skipped.reason;
        EXPECT_EQ(area.word(0x10004), 0u) << c.name << ": the entries after the fault do not run";
        EXPECT_GE(LastCapturedSubmit.load(), submit) << c.name;
    }
}

// A backend that throws, forgets the captured signal or cannot take the held labels costs the frame
// its rendering only: the game still sees the signal, its packets and its labels.
TEST_F(FrameBackendSeam, ABackendThatFailsStillLetsTheFrameThrough) {
    struct Case {
        const char* name;
        bool throws;
        bool raises;
        bool deferThrows;
    } cases[] = {
        {"throws", true, true, false},
        {"forgets the signal", false, false, false},
        {"cannot take the labels", false, true, true},
    };
    for (const Case& c : cases) {
        std::memset(area.words(0x10000), 0, 0x50);
        Stream s;
        s.WriteData(kData, {7}).Eop(kData + 0x40, 1, 0, 9);
        FakeBackend fake;
        fake.throws = c.throws;
        fake.raisesCaptured = c.raises;
        fake.deferThrows = c.deferThrows;
        fake.outcome = {false, {}, true};
        const u64 submit = NextSubmit();
        SubmitJob job = JobOf({{s.Place(kBase), s.size()}}, submit);
        RunFrame(job, fake);
        EXPECT_GE(LastCapturedSubmit.load(), submit) << c.name;
        EXPECT_EQ(area.word(0x10000), 7u) << c.name;
        fake.Retire();
        EXPECT_EQ(area.word(0x10040), 9u) << c.name;
    }
}

// A backend without a retire thread of its own is polled between jobs until its frame is done;
// a wake without a job polls once more, and so does the stop.
TEST_F(FrameBackendSeam, TheThreadPollsAFrameInFlightUntilItRetires) {
    FakeBackend fake;
    fake.ownRetireThread = false;
    fake.retiredAtPoll = 3;
    GpuJobQueue q;
    q.SetBackend(fake);
    q.Start("ZEPH GPU test");
    q.Push([] {});
    ASSERT_TRUE(WaitAtLeast(fake.polls, 3));
    q.Wake();
    ASSERT_TRUE(WaitAtLeast(fake.polls, 4));
    q.Stop();
    EXPECT_EQ(fake.polls.load(), 5u);

    FakeBackend own;
    GpuJobQueue r;
    r.SetBackend(own);
    r.Start("ZEPH GPU test");
    r.Push([] {});
    r.Stop();
    EXPECT_EQ(own.polls.load(), 1u) << "with a retire thread only the stop polls";
}

// A poll that throws counts as no frame in flight: the thread stops polling and goes on with jobs.
TEST_F(FrameBackendSeam, APollThatThrowsEndsThePollingOnly) {
    FakeBackend fake;
    fake.ownRetireThread = false;
    fake.retiredAtPoll = 1000;
    fake.pollThrows = true;
    GpuJobQueue q;
    q.SetBackend(fake);
    q.Start("ZEPH GPU test");
    q.Push([] {});
    ASSERT_TRUE(WaitAtLeast(fake.polls, 1));
    std::atomic<u32> ran{0};
    q.Push([&ran] {
        ran.store(1);
        Host::WakeByAddressAll(&ran);
    });
    EXPECT_TRUE(WaitAtLeast(ran, 1));
    q.Stop();
    EXPECT_LE(fake.polls.load(), 3u) << "one poll after each job and one at the stop";
}

TEST(NullFrameBackend, RendersNothingAndHoldsNothingBack) {
    Gpu::FrameBackend& null = NullFrameBackend();
    EXPECT_TRUE(null.PollFrame());
    EXPECT_TRUE(null.RetiresOnItsOwn());
    bool ran = false;
    null.DeferRetirement([&] { ran = true; });
    EXPECT_TRUE(ran) << "no frame in flight: the callback runs at once";
    bool captured = false;
    const Gpu::FrameOutcome outcome = null.SubmitFrame({{}, nullptr, 1, 0, false, {}, [&] { captured = true; }});
    EXPECT_TRUE(captured);
    EXPECT_FALSE(outcome.hasPacketList);
    EXPECT_FALSE(outcome.defersLabels);
    EXPECT_EQ(&GpuJobQueue().Backend(), &null) << "a queue runs the null backend until one is set";
}

} // namespace
} // namespace GpuThreadTest
