/*
 * Runs the presentation thread: each turn it follows the splash state, keeps exclusive full screen
 * in step with the window, waits a bounded time for work, picks a frame and draws it. Frames
 * arrive through the shared front state under its presentation mutex, and the last one shown is
 * remembered there so it can be drawn again without new work. Shutdown runs on this thread,
 * whether the loop ends by a stop request or by an exception. Two ways of stopping exist: a full
 * join, and a time-limited wait on a separate end flag for a process that is exiting.
 */
#include <SDL.h>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <sys/resource.h>

#include "app/presenter/frame_queue.h"
#include "app/presenter/presentation_hooks.h"
#include "app/presenter/presenter.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"
#include "host/clock.h"
#include "host/thread.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"
#include "ui/overlay.h"

namespace Zeph::Presenter {

namespace {

using Gpu::CheckVk;

// The longest idle wait, 16 ms. The wait's predicate does not ask whether the overlay is busy, so
// with no game frames a busy overlay is redrawn when this runs out, at most about 62 times a
// second.
constexpr s64 kWorkWaitNs = 16'000'000;
// llround(1e9 / 59.94f): the platform's display rate, taken in single precision.
const s64 kPacedSpacingNs = std::llround(1e9 / static_cast<f64>(59.94f));

std::atomic<bool> g_priorityRefusalLogged{false};

// Whether the presentation thread has stopped presenting, for a stop that may not wait for ever.
struct ThreadEnd {
    // Guards done. It starts true because no thread runs yet; only a start clears it.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = true;
};
ThreadEnd g_end;

void MarkEnded() {
    std::scoped_lock lock{g_end.mutex};
    g_end.done = true;
    g_end.ended.notify_all();
}

// Ordinary users may not raise a thread above the default priority here; the refusal is logged
// once and the thread runs on at its priority.
int RaisePriority() {
    // On Linux, PRIO_PROCESS with a thread id changes that one thread and leaves the rest of the
    // process alone.
    const id_t tid = static_cast<id_t>(Host::CurrentThreadId());
    errno = 0;
    const int saved = getpriority(PRIO_PROCESS, tid);
    // A lower nice value means a higher priority, so 0 becomes -1. The logged flag is touched only
    // after a failure, because the && stops at a successful call.
    if (setpriority(PRIO_PROCESS, tid, saved - 1) != 0 && !g_priorityRefusalLogged.exchange(true)) {
        Common::Log::WriteLine("Presentation: the host refused a raised priority during the splash");
    }
    return saved;
}

void RestorePriority(int saved) {
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(Host::CurrentThreadId()), saved);
}

bool CapturePending() {
    const PresentationHooks& hooks = Hooks();
    return hooks.capturePending && hooks.capturePending();
}

// Results other than a lost device still count as released, so the flags are cleared and a redraw
// is asked for.
void ReleaseExclusive(State& state) {
    const VkResult r = state.api.releaseExclusive(state.device, state.swapchain);
    if (r == VK_ERROR_DEVICE_LOST) {
        CheckVk(r, "Release exclusive full screen");
    }
    state.exclusiveAcquired = false;
    state.exclusiveRetryPending = false;
    Common::Log::WriteLine("Presentation: exclusive full screen released");
    RequestRedraw();
}

// Called from the loop's turns while the window qualifies and the mode is not held. Success holds
// it, a lost or out-of-date answer recreates the swapchain once, and any other result clears
// exclusiveUsable, which makes UpdateExclusiveFullScreen return early from then on.
void AcquireExclusive(State& state) {
    const VkResult r = state.api.acquireExclusive(state.device, state.swapchain);
    if (r == VK_ERROR_DEVICE_LOST) {
        CheckVk(r, "Acquire exclusive full screen");
    }
    if (r == VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT) {
        if (state.exclusiveUsable && !state.exclusiveLost) {
            state.exclusiveLost = true;
            Common::Log::WriteLine("Presentation: exclusive full screen lost");
        }
        state.exclusiveAcquired = false;
    }
    const bool retryable = r == VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT || r == VK_ERROR_OUT_OF_DATE_KHR;
    // Example: a first out-of-date answer sets the pending flag, recreates and returns with
    // exclusiveUsable still true, so a later turn tries again. If that try is out of date too,
    // this branch is skipped and the code below records a refusal.
    if (retryable && !state.exclusiveRetryPending) {
        // One re-creation per run of such answers; the next one counts as a refusal.
        state.exclusiveRetryPending = true;
        Common::Log::WriteLine("Presentation: exclusive full screen swapchain out of date; recreating");
        if (CreateSwapchain("exclusive full screen out of date")) {
            state.exclusiveLost = false;
            RequestRedraw();
        }
        return;
    }
    state.exclusiveRetryPending = false;
    state.exclusiveLost = false;
    state.exclusiveAcquired = r == VK_SUCCESS;
    state.exclusiveUsable = r == VK_SUCCESS;
    if (r == VK_SUCCESS) {
        Common::Log::WriteLine("Presentation: exclusive full screen acquired");
    } else {
        Common::Log::WriteLine(fmt::format("Presentation: exclusive full screen refused ({}); composed from now on",
                                           static_cast<int>(r)));
    }
    RequestRedraw();
}

// The frame of this turn: the oldest queued one, else the last frame again when a redraw was
// asked for or the overlay or a capture needs the screen. False: nothing to draw.
bool ChooseFrame(FrontState& front, QueuedFrame& frame) {
    State& state = Get();
    std::scoped_lock lock{front.presentationMutex};
    if (!front.frameQueue.empty()) {
        frame = std::move(front.frameQueue.front());
        front.frameQueue.pop_front();
        // Kept for redraws, which need only these three values.
        front.lastFrame = {frame.address, frame.srgb, frame.paced};
        // A new frame also satisfies any redraw asked for earlier, so the request is dropped with
        // it.
        front.redrawRequested = false;
        state.redrawRetries = 0;
        return true;
    }
    // The request is taken before the test, so one request gives one redraw. CapturePending runs
    // under the presentation mutex here, so its hook must not take that mutex.
    const bool redraw = std::exchange(front.redrawRequested, false);
    if (!redraw && !Overlay::IsBusy() && !CapturePending()) {
        return false;
    }
    // A repeat carries zeros and an empty completion, so the original frame's completion is not
    // run a second time.
    frame = QueuedFrame{front.lastFrame.address, front.lastFrame.srgb, 0, front.lastFrame.paced, 0, Completion{}};
    return true;
}

void Loop(std::stop_token stop) {
    FrontState& front = Front();
    PresentationHooks& hooks = Hooks();
    bool splashWatchDone = false;
    bool priorityRaised = false;
    int savedPriority = 0;
    s64 lastPacedStart = 0;
    for (;;) {
        if (stop.stop_requested()) {
            Shutdown();
            return;
        }
        if (!splashWatchDone) {
            // Without a hook the state counts as 2, so the watch ends on the first turn and the
            // priority is never raised.
            const s32 splash = hooks.splashState ? hooks.splashState() : 2;
            if (splash == 1 && !priorityRaised) {
                savedPriority = hooks.raisePriorityForTest ? hooks.raisePriorityForTest() : RaisePriority();
                priorityRaised = true;
            } else if (splash == 2) {
                splashWatchDone = true;
                if (priorityRaised) {
                    if (hooks.restorePriorityForTest) {
                        hooks.restorePriorityForTest(savedPriority);
                    } else {
                        RestorePriority(savedPriority);
                    }
                }
            }
        }
        UpdateExclusiveFullScreen();

        {
            std::unique_lock lock{front.conditionMutex};
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kWorkWaitNs);
            // A stop request ends the wait early. The predicate takes the presentation mutex while
            // the condition mutex is held; code taking them in the opposite order could deadlock.
            front.presentationCondition.wait_until(lock, stop, deadline, [&front] {
                std::scoped_lock state{front.presentationMutex};
                return !front.frameQueue.empty() || front.redrawRequested || CapturePending();
            });
        }
        if (stop.stop_requested()) {
            Shutdown();
            return;
        }
        QueuedFrame frame;
        if (!ChooseFrame(front, frame)) {
            continue;
        }
        if (frame.paced) {
            const s64 now = Host::SteadyNanos();
            // Paced frames start at least about 16.68 ms apart: if the last started at 0 and this
            // one is ready at 10 ms, the thread sleeps about 6.68 ms.
            if (lastPacedStart != 0 && now < lastPacedStart + kPacedSpacingNs) {
                Common::PreciseSleep(lastPacedStart + kPacedSpacingNs - now);
            }
            // Read again after the sleep, so the next gap counts from the real start and a late
            // frame is not followed by a shortened one.
            lastPacedStart = Host::SteadyNanos();
        } else {
            // An unpaced frame clears the mark, so the next paced one starts without waiting.
            lastPacedStart = 0;
        }
        Draw(frame.enqueueTime, frame.address, frame.srgb, frame.presentId, frame.paced, std::move(frame.completion));
        RunCompletion(frame.completion);
    }
}

} // namespace

PresentationHooks& Hooks() {
    // Built on first use. Readers take no lock, so the entries must not change while the thread
    // runs.
    static PresentationHooks hooks;
    return hooks;
}

u32 WindowFlags() {
    const PresentationHooks& hooks = Hooks();
    return hooks.windowFlagsForTest ? hooks.windowFlagsForTest() : SDL_GetWindowFlags(Get().window);
}

void UpdateExclusiveFullScreen() {
    State& state = Get();
    if (!state.exclusiveUsable || state.swapchain == VK_NULL_HANDLE || state.api.acquireExclusive == nullptr ||
        state.api.releaseExclusive == nullptr) {
        return;
    }
    const u32 flags = WindowFlags();
    // Full screen without input focus is not enough, and a minimised window gives the mode up even
    // if both flags are still set.
    const bool wanted = (flags & SDL_WINDOW_FULLSCREEN) && (flags & SDL_WINDOW_INPUT_FOCUS);
    if (!wanted || (flags & SDL_WINDOW_MINIMIZED)) {
        if (state.exclusiveAcquired) {
            ReleaseExclusive(state);
        }
    } else if (!state.exclusiveAcquired) {
        AcquireExclusive(state);
    }
}

void PresentationThread(std::stop_token stop) {
    Common::SetCurrentThreadName("ZEPH presentation");
    try {
        Loop(stop);
    } catch (const SurfaceLost& e) {
        Common::Log::WriteLine(fmt::format("Presentation: the window's surface is gone ({}); nothing more is presented",
                                           e.what()));
        Shutdown();
        // The hook may never return (the run may end from inside it); nothing is presented from here.
        MarkEnded();
        if (const PresentationHooks& hooks = Hooks(); hooks.surfaceLost) {
            hooks.surfaceLost();
        }
    } catch (const std::exception& e) {
        const PresentationHooks& hooks = Hooks();
        if (hooks.fatalError) {
            hooks.fatalError("Presentation failure", e.what());
        } else {
            Common::Log::WriteLine(fmt::format("Presentation failure: {}", e.what()));
        }
        Shutdown();
    }
    MarkEnded();
}

void StartPresentationThread() {
    State& state = Get();
    if (!state.presentationThread.joinable()) {
        {
            std::scoped_lock lock{g_end.mutex};
            // Cleared before the thread exists; cleared afterwards, it could overwrite the mark of
            // a thread that ended at once, and an exit would wait out its whole limit.
            g_end.done = false;
        }
        state.presentationThread = std::jthread(&PresentationThread);
    }
}

void StopPresentingForExit(std::chrono::milliseconds limit) {
    State& state = Get();
    state.timingThread.request_stop();
    if (!state.presentationThread.joinable()) {
        return;
    }
    state.presentationThread.request_stop();
    // The exit may be running inside one of this thread's own hooks; waiting here would then block
    // the very thread that has to set the flag.
    if (state.presentationThread.get_id() == std::this_thread::get_id()) {
        return;
    }
    // Not joined: the thread may be inside a hook that ends with the process.
    std::unique_lock lock{g_end.mutex};
    if (!g_end.ended.wait_for(lock, limit, [] { return g_end.done; })) {
        Common::Log::WriteLine("Presentation: the thread did not stop in time; the exit goes on without it");
    }
}

// Waits without a limit, so it must be called from another thread. Afterwards the thread is no
// longer joinable and StartPresentationThread can start a new one.
void StopPresentationThread() {
    State& state = Get();
    if (state.presentationThread.joinable()) {
        state.presentationThread.request_stop();
        state.presentationThread.join();
    }
    state.presentationThread = std::jthread{};
}

} // namespace Zeph::Presenter
