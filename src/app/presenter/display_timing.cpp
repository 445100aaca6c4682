/*
 * Turns completed presents into a measured refresh interval and small corrections to the vblank
 * clock. DisplayTimingThread takes one record at a time and polls it through PollPresent until it
 * completes, expires or is dropped. A completed one goes to MeasurePresent, which refines the
 * interval, decides whether the phase lock holds and adds a step to vblankCorrectionNs. The
 * measurement lives in Pacer under pacingMutex; the record queue has its own timingMutex, released
 * before pacingMutex is taken. A wait that fails or comes too late discards the measurement.
 */
#include "app/presenter/display_timing.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/presenter/presentation_hooks.h"
#include "host/clock.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"

namespace Zeph::Presenter {

namespace {

constexpr s64 kPollDeadlineNs = 50'000'000;
constexpr s64 kRecordAgeLimitNs = 250'000'000;
constexpr s64 kQueuedNs = 1'000'001;
constexpr u32 kRing = 64;
constexpr u32 kHistory = 32;
constexpr s64 kStepLimitNs = 500'000;
constexpr s64 kPhaseDeadZoneNs = 50'000;

// Needs a count of at least 1, which MeasurePresent ensures by storing its sample first. The index
// is 60 for 64 samples and 0 for one. It works on a copy because nth_element reorders, and the
// ring must keep its write order.
s64 Percentile95(const s64* ring, u32 count) {
    std::vector<s64> copy(ring, ring + count);
    const std::size_t index = static_cast<std::size_t>(count) * 95 / 100;
    std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(index), copy.end());
    return copy[index];
}

void Withdraw(Pacer& pacer, TimingLocals& locals) {
    ResetMeasurement(pacer);
    pacer.timingLocked.store(false);
    // Drops steps not yet taken up as well, so a discarded measurement no longer moves the clock.
    pacer.vblankCorrectionNs.exchange(0);
    locals.lastAcceptedTime = 0;
}

} // namespace

// Restarts the estimate from referenceIntervalNs, so a new reference must be stored before the
// call. Old ring values stay but are not read while latencyCount is 0. timingLocked is left alone:
// Withdraw clears it, or else the next MeasurePresent does, since a new lock takes 16 samples.
void ResetMeasurement(Pacer& pacer) {
    pacer.displayIntervalNs = pacer.referenceIntervalNs;
    pacer.lastCompletionTime = 0;
    pacer.latencyCount = 0;
    pacer.latencyIndex = 0;
    pacer.cadenceHistory = 0;
    pacer.lateHistory = 0;
    pacer.historyLength = 0;
    pacer.phaseLocked = false;
    pacer.targetDelayNs = 0;
    pacer.timingMarginNs = 0;
    pacer.correctionBudgetNs = 0;
}

bool PeriodsCompatible(s64 V, s64 M) {
    if (V <= 0 || M <= 0) {
        return false;
    }
    const s64 small = std::min(V, M);
    const s64 big = std::max(V, M);
    // Rounds the ratio to the nearest whole number. 33,366,667 against 16,666,667 gives 2 with an
    // error of 33,333 ns and passes; 20,000,000 against 16,666,667 gives 1 with an error of
    // 3,333,333 ns and fails. Either argument may be the longer one.
    const s64 r = (big + small / 2) / small;
    return r >= 1 && r <= 4 && std::llabs(r * small - big) * 1000 <= 6 * big;
}

void MeasurePresent(Pacer& pacer, const TimingRecord& e, s64 done, TimingLocals& locals) {
    const s64 V = pacer.nominalPeriodNs;
    const s64 N = pacer.referenceIntervalNs;
    if (locals.lastAcceptedTime != 0 && done - locals.lastAcceptedTime > kRecordAgeLimitNs) {
        ResetMeasurement(pacer);
    }
    ++pacer.completionCount;
    const s64 delay = std::max<s64>(e.gpuDoneTime - e.enqueueTime, 0);
    pacer.latencyRing[pacer.latencyIndex] = delay;
    pacer.latencyIndex = (pacer.latencyIndex + 1) % kRing;
    pacer.latencyCount = std::min(pacer.latencyCount + 1, kRing);
    const bool queued = done - std::max(e.enqueueTime, e.gpuDoneTime) >= kQueuedNs;

    bool matched = false;
    const s64 M = pacer.displayIntervalNs;
    if (M > 0 && pacer.lastCompletionTime != 0) {
        const s64 d = done - pacer.lastCompletionTime;
        if (d >= 1 && d <= kRecordAgeLimitNs - 1) {
            // k is the number of refreshes since the last completion, so skipped refreshes still
            // give a sample. With M = 16,666,667 and d = 33,400,000, k is 2 and one interval is
            // 16,700,000; a 32nd of the difference moves the estimate to 16,667,708.
            const u64 k = (static_cast<u64>(d) + static_cast<u64>(M / 2)) / static_cast<u64>(M);
            const s64 tolerance = std::max<s64>(M / 25, 300'000);
            if (k >= 1 && std::llabs(static_cast<s64>(k) * M - d) <= tolerance) {
                const s64 per = d / static_cast<s64>(k);
                const s64 updated = M + (per - M) / 32;
                pacer.displayIntervalNs = std::clamp(updated, N - N / 100, N + N / 100);
                matched = true;
            }
        }
    }
    pacer.lastCompletionTime = done;
    pacer.cadenceHistory = ((pacer.cadenceHistory << 1) | (matched ? 1u : 0u)) & 0xFFFF'FFFFull;
    pacer.lateHistory = ((pacer.lateHistory << 1) | (queued ? 1u : 0u)) & 0xFFFF'FFFFull;
    const u32 samples = pacer.historyLength + 1;
    pacer.historyLength = std::min(samples, kHistory);

    const s64 display = pacer.displayIntervalNs;
    const bool compatible = PeriodsCompatible(V, display);
    const s64 limit = V / 2 + 1'000'000;
    const int P1 = std::popcount(pacer.cadenceHistory);
    const int P2 = std::popcount(pacer.lateHistory);
    const int H = static_cast<int>(pacer.historyLength);
    // At 16 samples the lock needs 12 cadence matches and 6 waits. From 32 samples on it is lost
    // below 16 matches or 4 waits; the gap stops it from flickering.
    if (!pacer.phaseLocked) {
        // Lock only when the display keeps its cadence and frames wait for it: then the vblank
        // clock's phase, not the GPU, decides when frames are shown.
        if (compatible && samples >= 16 && 4 * P1 >= 3 * H && 3 * P2 >= H) {
            pacer.phaseLocked = true;
            pacer.correctionBudgetNs = limit;
        }
    } else if (!compatible || (samples >= kHistory && (P1 < 16 || P2 < 4))) {
        pacer.phaseLocked = false;
    }
    // Refills by 0.5 % of the game period per present, 83,333 ns at 16,666,667, which bounds how
    // fast the clock can be shifted over time.
    pacer.correctionBudgetNs = std::min(pacer.correctionBudgetNs + V / 200, limit);
    if (!pacer.phaseLocked) {
        pacer.targetDelayNs = 0;
        pacer.timingMarginNs = 0;
        pacer.timingLocked.store(false);
        return;
    }
    if (pacer.targetDelayNs != 0 && delay > pacer.targetDelayNs) {
        // A miss adds 0.5 ms, up to 3 ms in all, and needs 500 presents without a miss to fade.
        pacer.timingMarginNs = std::min<s64>(pacer.timingMarginNs, 2'500'000) + 500'000;
    } else {
        pacer.timingMarginNs = std::max<s64>(pacer.timingMarginNs, 1'000) - 1'000;
    }
    const s64 total = pacer.timingMarginNs + Percentile95(pacer.latencyRing, pacer.latencyCount) + 1'500'000;
    const s64 cap = display * 9 / 10;
    // Below 2,222,223 ns nine tenths of the interval is less than 2 ms, so the cap serves as the
    // floor and lead cannot exceed it.
    const s64 floor = display < 2'222'223 ? cap : 2'000'000;
    const s64 lead = std::max(floor, total);
    if (total > cap) {
        pacer.targetDelayNs = cap;
        pacer.timingLocked.store(true);
        return;
    }
    pacer.targetDelayNs = lead;
    const s64 period = std::min(V, display);
    // The error is wrapped to the nearest vblank: 14,000,000 in a period of 16,666,667 becomes
    // -2,666,667, and an eighth of that gives a step of -333,333 ns.
    s64 phase = (done - (e.enqueueTime + lead)) % period;
    if (phase > period / 2) {
        phase -= period;
    } else if (phase < -(period / 2)) {
        phase += period;
    }
    pacer.timingLocked.store(true);
    if (std::llabs(phase) < kPhaseDeadZoneNs) {
        return;
    }
    s64 step = std::clamp<s64>(phase / 8, -kStepLimitNs, kStepLimitNs);
    step = std::clamp(step, -pacer.correctionBudgetNs, pacer.correctionBudgetNs);
    pacer.correctionBudgetNs -= std::llabs(step);
    pacer.correctionSumNs += step;
    pacer.vblankCorrectionNs.fetch_add(step);
}

PollOutcome PollPresent(Pacer& pacer, const TimingRecord& e, TimingLocals& locals, s64 (*clock)(), s64 deadline) {
    std::scoped_lock lock{pacer.pacingMutex};
    if (pacer.swapchain == VK_NULL_HANDLE || e.swapchainGeneration != pacer.swapchainGeneration ||
        pacer.reflexActive.load()) {
        return PollOutcome::Dropped;
    }
    if (pacer.swapchainGeneration != locals.generationSeen) {
        ResetMeasurement(pacer);
        locals.generationSeen = pacer.swapchainGeneration;
        locals.lastAcceptedTime = 0;
    }
    const s64 R = pacer.displayRefreshNs.load();
    const s64 N = pacer.referenceIntervalNs;
    if (R != N && (R == 0 || N == 0 || std::llabs(R - N) * 1000 > 5 * N)) {
        pacer.referenceIntervalNs = R;
        ResetMeasurement(pacer);
    }
    // The zero timeout keeps pacingMutex held only briefly; Draw needs the same mutex to acquire
    // and present.
    const VkResult result = pacer.vkWaitForPresentKHR(pacer.device, pacer.swapchain, e.presentId, 0);
    if (result == VK_ERROR_DEVICE_LOST) {
        return PollOutcome::DeviceLost;
    }
    const s64 done = clock();
    if (result == VK_TIMEOUT && done < deadline) {
        return PollOutcome::Pending;
    }
    if (result == VK_SUCCESS && done - e.enqueueTime <= kRecordAgeLimitNs) {
        MeasurePresent(pacer, e, done, locals);
        locals.lastAcceptedTime = done;
        return PollOutcome::Measured;
    }
    Withdraw(pacer, locals);
    return PollOutcome::Reset;
}

void DisplayTimingThread(Pacer& pacer, std::stop_token stop) {
    Common::SetCurrentThreadName("ZEPH display timing");
    TimingLocals locals;
    for (;;) {
        TimingRecord record;
        {
            std::unique_lock lock{pacer.timingMutex};
            pacer.timingWake.wait(lock, stop, [&pacer] { return !pacer.timingQueue.empty(); });
            if (stop.stop_requested()) {
                return;
            }
            record = pacer.timingQueue.front();
            pacer.timingQueue.pop_front();
        }
        // Counted from when the record is taken, so time spent in the queue does not use up the
        // polling time.
        const s64 deadline = Host::SteadyNanos() + kPollDeadlineNs;
        for (;;) {
            if (stop.stop_requested()) {
                return;
            }
            const PollOutcome outcome = PollPresent(pacer, record, locals, &Host::SteadyNanos, deadline);
            if (outcome == PollOutcome::DeviceLost) {
                const PresentationHooks& hooks = Hooks();
                if (hooks.fatalError) {
                    hooks.fatalError("Vulkan device lost", "vkWaitForPresentKHR failed: -4");
                } else {
                    Common::Log::WriteLine("Vulkan device lost: vkWaitForPresentKHR failed: -4");
                }
                return;
            }
            if (outcome != PollOutcome::Pending) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

} // namespace Zeph::Presenter
