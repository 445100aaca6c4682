/*
 * Works out which image a frame shows, where it lands in the window, how it is viewed and when it
 * is presented. The geometry and format functions depend on their arguments alone. PacePresent
 * instead learns from call to call, keeping its cadence history, predicted refresh, GPU delay
 * samples and margin in the Pacer. It derives a frame's target time from the delays of earlier
 * frames, then waits for the GPU and records the new delay for later ones.
 */
#include "app/presenter/draw_maths.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <vector>

#include "app/presenter/pacer.h"

namespace Zeph::Presenter {

namespace {

// Compared with >=, so a deviation of exactly 300,000 ns still counts as on cadence.
constexpr s64 kCadenceToleranceNs = 300'001;
constexpr int kCadenceMissLimit = 4;
constexpr u32 kDelaySamplesUsed = 16;
constexpr u32 kDelayRing = 64;
constexpr s64 kDelayHeadroomNs = 1'000'000;
constexpr s64 kMarginStepUpNs = 500'000;
// Capping before the step limits the margin to 3 ms; one step up takes 250 steps down to undo.
constexpr s64 kMarginCapBeforeStepNs = 2'500'000;
constexpr s64 kMarginStepDownNs = 2'000;
constexpr s64 kSpinTailNs = 400'000;

} // namespace

int ChooseTarget(std::span<const PresentableTarget> targets) {
    int chosen = -1;
    u64 best = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const PresentableTarget& t = targets[i];
        if (t.samples != 1 || t.excluded || t.image == VK_NULL_HANDLE || t.width == 0 || t.height == 0) {
            continue;
        }
        const u64 area = static_cast<u64>(t.width) * t.height;
        if (chosen < 0 || area > best) {
            chosen = static_cast<int>(i);
            best = area;
        }
    }
    return chosen;
}

PresentationRect FitImage(u32 W, u32 H, u32 w, u32 h) {
    if (w == 0 || h == 0) {
        return WholeWindow(W, H);
    }
    // The smaller ratio wins: 1024 x 768 in 1920 x 1080 scales by 1.40625 to 1440 x 1080, 240 from
    // the left. The clamps absorb float rounding and keep a very thin image at least one pixel
    // across.
    const f32 scale = std::min(static_cast<f32>(W) / static_cast<f32>(w), static_cast<f32>(H) / static_cast<f32>(h));
    const u32 dw = std::clamp(static_cast<u32>(static_cast<f32>(w) * scale), 1u, std::max(W, 1u));
    const u32 dh = std::clamp(static_cast<u32>(static_cast<f32>(h) * scale), 1u, std::max(H, 1u));
    return {W, H, dw, dh, (static_cast<s32>(W) - static_cast<s32>(dw)) / 2,
            (static_cast<s32>(H) - static_cast<s32>(dh)) / 2};
}

PresentationRect WholeWindow(u32 W, u32 H) {
    return {W, H, W, H, 0, 0};
}

Scissor ScissorFor(const PresentationRect& rect, u32 w, u32 h, bool paced) {
    Scissor s{rect.x, rect.y, rect.width, rect.height};
    const u64 nine_w = 9ull * w;
    const u64 sixteen_h = 16ull * h;
    const u64 difference = nine_w > sixteen_h ? nine_w - sixteen_h : sixteen_h - nine_w;
    // A difference under one per cent counts as 16:9: 1920 x 1088 gives 17,280 against 17,408, and
    // 12,800 is below 17,408.
    if (!paced || w == 0 || h == 0 || difference * 100 < sixteen_h) {
        return s;
    }
    if (nine_w > sixteen_h) {
        s.width = std::min<u32>(rect.width, static_cast<u32>((16ull * rect.height + 4) / 9));
        s.x += static_cast<s32>((rect.width - s.width) / 2);
    } else {
        // Rounds to the nearest pixel: a 1440 x 1080 rectangle of a 4:3 image keeps 810 rows,
        // moved down by 135.
        s.height = std::min<u32>(rect.height, std::max<u32>(1, static_cast<u32>((9ull * rect.width + 8) / 16)));
        s.y += static_cast<s32>((rect.height - s.height) / 2);
    }
    return s;
}

DisplayViewFormats ViewFormatsFor(VkFormat image, bool srgb) {
    switch (image) {
    case VK_FORMAT_R8G8B8A8_UNORM:
        return srgb ? DisplayViewFormats{VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB}
                    : DisplayViewFormats{VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB};
    case VK_FORMAT_R8G8B8A8_SRGB:
        return srgb ? DisplayViewFormats{VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB}
                    : DisplayViewFormats{VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB};
    case VK_FORMAT_B8G8R8A8_SRGB:
    case VK_FORMAT_B8G8R8A8_UNORM:
        return {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB};
    case VK_FORMAT_A8B8G8R8_SRGB_PACK32:
    case VK_FORMAT_A8B8G8R8_UNORM_PACK32:
        return {VK_FORMAT_A8B8G8R8_UNORM_PACK32, VK_FORMAT_A8B8G8R8_SRGB_PACK32};
    default:
        return {image, VK_FORMAT_UNDEFINED};
    }
}

// Selects on a copy because nth_element reorders and the ring must keep its order. It needs at
// least one sample; 16 samples give index 15, the largest, and 64 give index 60.
s64 GpuDelayPercentile(const s64* ring, u32 count) {
    std::vector<s64> copy(ring, ring + count);
    const std::size_t index = static_cast<std::size_t>(count) * 95 / 100;
    std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(index), copy.end());
    return copy[index];
}

void ResetPresentPacing(Pacer& pacer) {
    pacer.predictedVblank = 0;
    pacer.presentTarget = 0;
    pacer.gpuDelayCount = 0;
    pacer.gpuDelayIndex = 0;
    pacer.pacingMarginNs = 0;
    pacer.lastEnqueueTime = 0;
    pacer.cadenceMisses = 0;
    pacer.pacingDisabled = false;
}

s64 PacePresent(Pacer& pacer, s64 enqueueTime, const PacingIo& io) {
    if (pacer.reflexActive.load()) {
        return 0;
    }
    const s64 E = enqueueTime;
    if (E == 0) {
        ResetPresentPacing(pacer);
        return 0;
    }
    if (pacer.timingLocked.load()) {
        // The display timing moves the vblank clock itself; pacing on top would fight it.
        ResetPresentPacing(pacer);
        // A time-out drops the lock, so later calls use the prediction below unless it is set
        // again.
        if (io.waitGpu(pacer.vblankPeriodNs)) {
            return io.now();
        }
        pacer.timingLocked.exchange(false);
        return 0;
    }
    const s64 P = std::max<s64>(pacer.pacingIntervalNs, 1);
    if (pacer.lastEnqueueTime != 0 && E - pacer.lastEnqueueTime > 0) {
        const s64 delta = E - pacer.lastEnqueueTime;
        // Rounds to whole intervals, so a skipped refresh is no miss: with P 16,666,667 and delta
        // 33,400,000, n is 2 and the error 66,666 ns.
        const s64 n = (delta + P / 2) / P;
        const bool miss = n <= 0 || std::llabs(n * P - delta) >= kCadenceToleranceNs;
        pacer.cadenceMisses = (pacer.cadenceMisses << 1) | (miss ? 1u : 0u);
    }
    pacer.lastEnqueueTime = E;
    // The history is updated before this test, so a steady cadence can shift old misses out;
    // pacingDisabled lasts until a reset.
    if (pacer.pacingDisabled || std::popcount(pacer.cadenceMisses) > kCadenceMissLimit) {
        return 0;
    }

    s64 predicted = E;
    const s64 V = pacer.predictedVblank;
    if (V != 0 && E > V) {
        const s64 n = (E - V + P / 2) / P;
        if (n >= 1) {
            const s64 c = V + n * P;
            const s64 d = E - c;
            // Near the grid the prediction takes only a sixteenth of the error, 100,000 ns of
            // 1,600,000, which smooths jitter yet follows drift; a larger jump restarts it at E.
            predicted = std::llabs(d) < P / 4 ? c + d / 16 : E;
        }
    }
    pacer.predictedVblank = predicted;

    const s64 limit = 9 * P / 10;
    s64 extra = 0;
    if (pacer.gpuDelayCount >= kDelaySamplesUsed) {
        const s64 x = GpuDelayPercentile(pacer.gpuDelayRing, pacer.gpuDelayCount) + kDelayHeadroomNs;
        if (x > limit && pacer.gpuDelayCount == kDelayRing) {
            // The GPU cannot finish inside the interval: pacing would only add latency.
            pacer.pacingDisabled = true;
            return 0;
        }
        const s64 y = x + pacer.pacingMarginNs;
        // Past nine tenths of the interval the target falls back to the prediction itself, which
        // adds no delay.
        extra = y <= limit ? y : 0;
    }
    pacer.presentTarget = predicted + extra;

    const bool signalled = io.waitGpu(std::max<s64>(0, predicted + limit - io.now()));
    const s64 gpuDone = signalled ? io.now() : 0;
    // A time-out is recorded as the full limit, so slow frames still raise the percentile.
    const s64 delay = signalled ? std::min(limit, std::max<s64>(0, gpuDone - predicted)) : limit;
    pacer.gpuDelayRing[pacer.gpuDelayIndex] = delay;
    pacer.gpuDelayIndex = (pacer.gpuDelayIndex + 1) % kDelayRing;
    pacer.gpuDelayCount = std::min(pacer.gpuDelayCount + 1, kDelayRing);

    if (pacer.presentTarget > predicted && (!signalled || gpuDone > pacer.presentTarget)) {
        pacer.pacingMarginNs = std::min(pacer.pacingMarginNs, kMarginCapBeforeStepNs) + kMarginStepUpNs;
    } else {
        pacer.pacingMarginNs = std::max(pacer.pacingMarginNs, kMarginStepDownNs) - kMarginStepDownNs;
    }
    if (!signalled) {
        return 0;
    }
    const s64 ahead = pacer.presentTarget - gpuDone;
    // Sleep may overrun, so the last 400,000 ns are spun: 1,500,000 ahead sleeps for 1,100,000.
    if (ahead >= kSpinTailNs + 1) {
        io.sleep(ahead - kSpinTailNs);
    }
    while (io.now() < pacer.presentTarget) {
        io.pause();
    }
    return gpuDone;
}

} // namespace Zeph::Presenter
