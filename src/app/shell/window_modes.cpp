/*
 * Computes window sizes, full-screen modes and refresh periods from plain numbers, without
 * touching any state. Mode choice has two stages: a target size is settled first, then a refresh
 * rate among the modes of that size and the desktop's colour depth.
 */
#include "app/shell/window_modes.h"

#include <algorithm>
#include <cmath>

namespace Zeph {

WindowSize WindowedSize(int width, int height, std::optional<WindowSize> usable_bounds) {
    if (!usable_bounds || width <= 0 || height <= 0) {
        return {width, height};
    }
    // The smaller ratio keeps the aspect, and 1.0 prevents enlarging: 3840x2160 on 1920x1200 has
    // ratios 0.5 and 0.56, so it becomes 1920x1080.
    const float s = std::min({1.0f, static_cast<float>(usable_bounds->width) / static_cast<float>(width),
                              static_cast<float>(usable_bounds->height) / static_cast<float>(height)});
    return {static_cast<int>(static_cast<float>(width) * s), static_cast<int>(static_cast<float>(height) * s)};
}

DisplayModeInfo ChooseFullscreenMode(std::span<const DisplayModeInfo> modes, const DisplayModeInfo& desktop,
                                     int width, int height, int fps, bool vrr, bool exclusive) {
    int target_w = desktop.width;
    int target_h = desktop.height;
    if (exclusive && desktop.width > 0 && desktop.height > 0) {
        for (const DisplayModeInfo& m : modes) {
            if (m.width < width || m.height < height || m.height <= 0) {
                continue;
            }
            // A mode wider than the desktop counts only if it is exactly the requested size.
            if (m.width > desktop.width && !(m.width == width && m.height == height)) {
                continue;
            }
            const double aspect = static_cast<double>(desktop.height) * m.width /
                                  (static_cast<double>(desktop.width) * m.height);
            if (std::fabs(aspect - 1.0) < 0.01) {
                target_w = m.width; // later entries are smaller, so the last that fits wins
                target_h = m.height;
            }
        }
    }

    const DisplayModeInfo* first = nullptr;
    const DisplayModeInfo* exact = nullptr;
    const DisplayModeInfo* multiple = nullptr;
    const DisplayModeInfo* not_above = nullptr;
    const DisplayModeInfo* last = nullptr;
    const float f = static_cast<float>(fps);
    for (const DisplayModeInfo& m : modes) {
        if (m.width != target_w || m.height != target_h || m.bits_per_pixel != desktop.bits_per_pixel) {
            continue;
        }
        const float r = m.refresh_rate;
        if (!first) {
            first = &m;
        }
        last = &m;
        if (f > 0) {
            // The 0.5% tolerance accepts fractional rates: at 60 fps, 59.94 Hz is exact and 119.88
            // Hz a multiple (n = 2), while 144 Hz misses 120 by 24. Requiring n >= 1 keeps an
            // unknown rate of 0 from fitting.
            const float n = std::round(r / f);
            const bool fits = n >= 1 && std::fabs(r - n * f) <= 0.005f * r;
            if (fits && n == 1 && !exact) {
                exact = &m;
            }
            if (fits && !multiple) {
                multiple = &m;
            }
        }
        if (r <= f + 0.5f && !not_above) {
            not_above = &m;
        }
    }
    if (!first) {
        return desktop;
    }
    if (vrr) {
        return *first;
    }
    // At 40 fps with 144, 60 and 59.94 Hz, nothing fits or lies below 40.5, so the last entry,
    // 59.94, is taken.
    for (const DisplayModeInfo* pick : {exact, multiple, not_above, last}) {
        if (pick) {
            return *pick;
        }
    }
    return desktop;
}

std::int64_t RefreshPeriodNs(float refresh_rate) {
    // The negated comparison also catches NaN, which a plain <= 0 test would let through. 60 Hz
    // gives 16,666,666 ns.
    if (!(refresh_rate > 0) || !std::isfinite(refresh_rate)) {
        return 0;
    }
    return static_cast<std::int64_t>(1'000'000'000.0 / static_cast<double>(refresh_rate));
}

} // namespace Zeph
