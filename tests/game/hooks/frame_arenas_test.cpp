/*
 * Drives FlipArenasHook against a fake game whose arena routines are replaced by recorders, and
 * checks which arenas come back and when a flip blocks. The Arenas fixture builds the game state
 * and points Links at two atomics, the submitted and the captured count; a flip compares them to
 * decide whether it must wait, and a test thread raises the captured count to let it go on. The
 * last test replaces those atomics with the GPU thread's real counters and feeds them through a
 * backend that holds captures back. Links and the recorder vectors are process globals, so each
 * test starts by constructing a new Arenas.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "game/hooks/fake_game.h"
#include "gpu/gpu_thread/frame_backend.h"
#include "gpu/gpu_thread/job_queue.h"
#include "gpu/gpu_thread/run_frame.h"
#include "gpu/gpu_thread/submit.h"
#include "game/patches/frame_arenas.h"
#include "game/patches/runtime_links.h"
#include "host/futex.h"
#include "support/log_capture.h"

namespace {

using namespace Zeph::Patches;
using namespace Zeph::Patches::ArenaData;
using TestSupport::FakeGame;

// A flip appends two descriptors, the side arena's and then the main one's. The tests read the
// last two entries by position, and the release callback uses the even size as proof that both
// resets came first.
std::vector<u64> g_resets;
std::vector<u64> g_released; // the arenas whose guards were released, main and side
u64 ResetArena(u64 descriptor) {
    g_resets.push_back(descriptor);
    return descriptor;
}
// Stores the start and the end of the memory, not its size. It leaves g_resets alone, so setting
// up spares does not disturb the even count.
u64 InitArena(u64 descriptor, u64 memory, u64 size) {
    FakeGame::Put<u64>(descriptor, 8, memory);
    FakeGame::Put<u64>(descriptor, 16, memory + size);
    return 0;
}

struct Arenas {
    explicit Arenas(FakeGame& game, bool low_vram = false) : game(game) {
        ResetFrameArenasForTest();
        Links = {};
        Links.submit_count = &submitted;
        Links.captured_submit = &captured;
        Links.resting_arenas = resting;
        // The unary plus turns both captureless lambdas into plain function pointers; without it
        // the two branches would have different closure types.
        Links.low_vram_gpu = low_vram ? +[] { return true; } : +[] { return false; };
        Links.release_arena_guards = [](u64 main, u64 side) {
            g_released = {main, side};
            EXPECT_EQ(g_resets.size() % 2, 0u) << "released before the resets";
        };
        game.Routine(kReset, reinterpret_cast<const void*>(&ResetArena));
        game.Routine(kInit, reinterpret_cast<const void*>(&InitArena));
        for (int i = 0; i < 2; ++i) {
            (&game.At<u64>(kMain))[i] = game.Object(0x80);
        }
        game.At<u64>(kSide) = game.Object(0x80);
        g_resets.clear();
    }
    // Links holds the addresses of this object's atomics, so it is emptied before the members are
    // destroyed.
    ~Arenas() { Links = {}; }
    // The two main descriptors lie side by side at kMain, one for each parity; there is one side
    // descriptor for both.
    u64 Main(int parity) const { return (&game.At<u64>(kMain))[parity]; }
    u64 Side() const { return game.At<u64>(kSide); }

    FakeGame& game;
    std::atomic<u64> submitted{0};
    std::atomic<u64> captured{0};
    // Two pairs, with the main arena of pair k at 2 * k and its side arena at 2 * k + 1. Zero
    // means that the pair does not exist.
    std::atomic<u64> resting[4]{};
};

TEST(FrameArenas, UsedArenasRestBeforeTheGameGetsThemBack) {
    for (const bool low : {false, true}) {
        FakeGame game;
        TestSupport::LogCapture log;
        Arenas arenas(game, low);
        const u32 pairs = low ? 1 : 2;
        std::vector<u64> taken_main;
        std::vector<u64> taken_side;
        for (int flip = 0; flip < 6; ++flip) {
            // The flip switches to the other parity, so the arenas it will take out of use must be
            // noted under that parity before the call.
            const int parity = 1 - game.At<s32>(kParity);
            taken_main.push_back(arenas.Main(parity));
            taken_side.push_back(arenas.Side());
            const u64 result = FlipArenasHook();
            ASSERT_EQ(game.At<s32>(kParity), parity);
            EXPECT_EQ(result, arenas.Main(parity));
            EXPECT_EQ(g_resets.back(), arenas.Main(parity));
            EXPECT_EQ(g_resets[g_resets.size() - 2], arenas.Side());
            EXPECT_EQ(g_released, (std::vector<u64>{arenas.Main(parity), arenas.Side()})) << "the arenas reset";
            // The first `pairs` flips hand out the spares, whose addresses the test does not know.
            // With two pairs, flip 3 must return what flip 1 took.
            if (flip >= static_cast<int>(pairs)) {
                // Handed back `pairs` flips later; the main ones as that flip's parity's.
                EXPECT_EQ(arenas.Side(), taken_side[flip - pairs]) << flip;
                EXPECT_EQ(arenas.Main(parity), taken_main[flip - pairs]) << flip;
            }
            // The resting pointers name the pairs not in use.
            for (u32 k = 0; k < 2; ++k) {
                const u64 main = arenas.resting[2 * k].load();
                const u64 side = arenas.resting[2 * k + 1].load();
                if (k >= pairs) {
                    EXPECT_EQ(main, 0u);
                    continue;
                }
                // The last pair holds the arenas this flip took out, the one before the earlier ones.
                const int taken = flip - static_cast<int>(pairs - 1 - k);
                // With two pairs at flip 3, k = 0 gives flip 2 and k = 1 gives flip 3. At flip 0,
                // k = 0 gives -1: that pair is still an unused spare, so it is only checked for
                // not being in use.
                if (taken >= 0) {
                    EXPECT_EQ(main, taken_main[taken]) << flip;
                    EXPECT_EQ(side, taken_side[taken]) << flip;
                }
                EXPECT_NE(main, arenas.Main(0));
                EXPECT_NE(main, arenas.Main(1));
            }
        }
        EXPECT_NE(log.Take().find(fmt::format("Frame arenas: {} spare pair(s) at", pairs)), std::string::npos);
    }
}

TEST(FrameArenas, NoSparesBelowTheMirrorMeansWaitingForEveryCopy) {
    FakeGame game;
    TestSupport::LogCapture log;
    Arenas arenas(game);
    Links.mirror_end = [] { return u64{0x200000000}; }; // nothing of the default mapping area is mirrored
    const u64 main = arenas.Main(1);
    // Three submissions are out and none is copied. Without spares the same arenas are reused at
    // once, so the flip may not return until the captured count reaches 3.
    arenas.submitted = 3;
    std::thread gpu([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        arenas.captured = 3;
        // The store comes before the wake: a waiter woken first could read the old count and go
        // back to sleep.
        Host::WakeByAddressAll(&arenas.captured);
    });
    FlipArenasHook();
    gpu.join();
    EXPECT_EQ(arenas.captured.load(), 3u);
    EXPECT_EQ(arenas.Main(1), main); // nothing rotated
    EXPECT_EQ(arenas.resting[0].load(), 0u);
    EXPECT_NE(log.Take().find("Frame arenas: no guest memory for the spares"), std::string::npos);
}

TEST(FrameArenas, TwoPairsWaitOnlyForTheSubmitBeforeTheLastTwo) {
    FakeGame game;
    Arenas arenas(game);
    FlipArenasHook(); // sets up the spares
    // Two spare pairs let the two newest submissions stay uncopied, so the flip needs a captured
    // count of 10 - 2 = 8; 7 is one short.
    arenas.submitted = 10;
    arenas.captured = 7;
    std::atomic<bool> flipped{false};
    std::thread frame([&] {
        FlipArenasHook();
        flipped = true;
    });
    // Gives the other thread time to reach its wait. Too short a sleep could only hide an early
    // return, not fail a correct flip.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(flipped.load());
    arenas.captured = 8;
    Host::WakeByAddressAll(&arenas.captured);
    frame.join();
    EXPECT_TRUE(flipped.load());
}

// A fake clock that only the wait stub moves. It is at namespace scope because the hooks in Links
// are plain function pointers, whose lambdas cannot capture.
s64 g_now = 0;
u64 g_waits = 0;

TEST(FrameArenas, ACopyOverdueFor10SecondsIsLoggedAndStillWaitedFor) {
    FakeGame game;
    Arenas arenas(game);
    Links.mirror_end = [] { return u64{0}; }; // no spares
    Links.now_ns_for_test = [] { return g_now; };
    static std::atomic<u64>* captured = &arenas.captured;
    g_now = 0;
    g_waits = 0;
    // Lets the whole timeout pass on the fake clock without sleeping. The first two waits run out
    // uncopied and account for the two expected log lines; the third stores 5 and so ends the
    // flip.
    Links.wait_captured_for_test = [](const std::atomic<u64>*, u64, s64 timeout_ns) {
        g_now += timeout_ns;
        if (++g_waits == 3) {
            captured->store(5);
        }
    };
    arenas.submitted = 5;
    TestSupport::LogCapture log;
    FlipArenasHook();
    const std::string lines = log.Take();
    EXPECT_EQ(g_waits, 3u);
    const std::string overdue = "GPU thread: submit 5 not copied after 10 s (copied 0)";
    const std::size_t first = lines.find(overdue);
    ASSERT_NE(first, std::string::npos) << lines;
    EXPECT_NE(lines.find(overdue, first + 1), std::string::npos) << "one line for each 10 s";
    // Both arenas are still reset, so being overdue delays the flip but does not make it skip its
    // work.
    EXPECT_EQ(g_resets.size(), 2u);
}

} // namespace

namespace {

// A GPU thread whose backend holds each submission's capture back until the test lets it go.
class HoldingBackend final : public Gpu::FrameBackend {
public:
    // Blocks the calling GPU thread until this submission or a later one is released, then reports
    // it as captured. The mutex is dropped first, so the callback runs without it.
    Gpu::FrameOutcome SubmitFrame(const Gpu::FrameSubmission& frame) override {
        std::unique_lock lock{mutex_};
        wake_.wait(lock, [&] { return released_ >= frame.submit; });
        lock.unlock();
        frame.captured();
        return {};
    }
    void DeferRetirement(std::function<void()> done) override { done(); }
    bool PollFrame() override { return true; }
    bool RetiresOnItsOwn() const override { return true; }
    void Release(u64 submit) {
        {
            // The number changes under the mutex so that a waiter between its check and its sleep
            // cannot miss the notification.
            std::scoped_lock lock{mutex_};
            released_ = submit;
        }
        wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    // The highest submission let through: releasing base + 4 also frees base + 3.
    u64 released_ = 0;
};

TEST(FrameArenas, TheFlipWaitsOnTheGpuThreadsCopies) {
    FakeGame game;
    Arenas arenas(game);
    // These counters are shared by the whole process and keep their values between tests, so
    // submissions are counted from `base` below.
    Links.submit_count = &Zeph::GpuThread::SubmitCounter;
    Links.captured_submit = &Zeph::GpuThread::LastCapturedSubmit;
    HoldingBackend backend;
    Zeph::GpuThread::GpuJobQueue queue;
    queue.SetBackend(backend);
    queue.Start("Test GPU");
    const u64 base = Zeph::GpuThread::SubmitCounter.load();
    backend.Release(base);
    FlipArenasHook(); // two spare pairs from here on
    // Makes submissions base + 1 to base + 4. With two spare pairs the next flip needs base + 2
    // copied, so releasing base + 1 must not be enough.
    for (int i = 0; i < 4; ++i) {
        Zeph::GpuThread::SubmitTo(queue, [](Zeph::GpuThread::SubmitJob& job) { Zeph::GpuThread::RunFrame(job); }, {},
                                  {});
    }
    std::atomic<bool> flipped{false};
    std::thread frame([&] {
        FlipArenasHook();
        flipped = true;
    });
    backend.Release(base + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(flipped.load()) << "submission " << base + 2 << " is not copied yet";
    backend.Release(base + 2);
    frame.join();
    EXPECT_TRUE(flipped.load());
    EXPECT_LT(Zeph::GpuThread::LastCapturedSubmit.load(), base + 4);
    // The last two are released before Stop, since the queue's thread would otherwise still be
    // blocked in SubmitFrame.
    backend.Release(base + 4);
    queue.Stop();
    EXPECT_EQ(Zeph::GpuThread::LastCapturedSubmit.load(), base + 4);
}

} // namespace
