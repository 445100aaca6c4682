#pragma once
// The decisions of window creation that need no window: the windowed size, the full-screen
// display mode and the refresh period. Kept apart from SDL so that they are tested over tables.
#include <cstdint>
#include <optional>
#include <span>

namespace Zeph {

struct DisplayModeInfo {
    int width = 0;
    int height = 0;
    int bits_per_pixel = 0; // 0 for a FourCC format
    float refresh_rate = 0; // Hz, 0 when unknown
    bool operator==(const DisplayModeInfo&) const = default;
};

struct WindowSize {
    int width = 0;
    int height = 0;
    bool operator==(const WindowSize&) const = default;
};

// Windowed size of a `width` x `height` row on usable bounds (none when they cannot be read):
// scaled down to fit, never enlarged.
WindowSize WindowedSize(int width, int height, std::optional<WindowSize> usable_bounds);

// The full-screen mode for a row of `width` x `height` at `fps`, from `modes` in the display's
// order (larger sizes first, higher refresh first). `exclusive` picks the smallest mode that holds
// the row at the desktop's aspect; else the desktop's size is kept. With `vrr` the highest refresh
// of that size wins; otherwise an exact rate, a multiple, one not above `fps`, the last one.
DisplayModeInfo ChooseFullscreenMode(std::span<const DisplayModeInfo> modes, const DisplayModeInfo& desktop,
                                     int width, int height, int fps, bool vrr, bool exclusive);

// Nanoseconds per refresh, 0 for an unknown rate.
std::int64_t RefreshPeriodNs(float refresh_rate);

} // namespace Zeph
