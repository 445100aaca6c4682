#include <gtest/gtest.h>
#include <vector>

#include "app/shell/window_modes.h"

namespace {

using Zeph::DisplayModeInfo;

// Two sizes, each at 144, 120 and 60 Hz, in the display's order.
std::vector<DisplayModeInfo> QhdAndFhdModes() {
    std::vector<DisplayModeInfo> modes;
    for (auto [w, h] : {std::pair{2560, 1440}, std::pair{1920, 1080}}) {
        for (float r : {144.0f, 120.0f, 60.0f}) {
            modes.push_back({w, h, 32, r});
        }
    }
    return modes;
}

TEST(WindowModes, FullscreenModeChoice) {
    const DisplayModeInfo qhd_desktop{2560, 1440, 32, 60};
    const auto modes = QhdAndFhdModes();
    const std::vector<DisplayModeInfo> odd_rates{{1920, 1080, 32, 75}, {1920, 1080, 32, 50}, {1920, 1080, 32, 24}};
    const std::vector<DisplayModeInfo> other_depth{{1920, 1080, 16, 60}, {2560, 1440, 16, 60}};
    const std::vector<DisplayModeInfo> fhd_4k{{3840, 2160, 32, 60}, {1920, 1080, 32, 60}};
    struct Case {
        const char* name;
        std::vector<DisplayModeInfo> modes;
        DisplayModeInfo desktop;
        int width, height, fps;
        bool vrr, exclusive;
        DisplayModeInfo expected;
    } cases[] = {
        {"60 fps: exact 60 Hz beats the 120 Hz multiple", modes, qhd_desktop, 1920, 1080, 60, false, true,
         {1920, 1080, 32, 60}},
        {"40 fps: 120 Hz is the first multiple", modes, qhd_desktop, 1920, 1080, 40, false, true,
         {1920, 1080, 32, 120}},
        {"vrr: the highest rate of the size", modes, qhd_desktop, 1920, 1080, 40, true, true,
         {1920, 1080, 32, 144}},
        {"borderless keeps the desktop size", modes, qhd_desktop, 1920, 1080, 60, true, false,
         {2560, 1440, 32, 144}},
        {"no fit: first rate not above fps", {odd_rates}, {1920, 1080, 32, 60}, 1920, 1080, 60, false, true,
         {1920, 1080, 32, 50}},
        {"no fit and all above: the last", {{1920, 1080, 32, 75}, {1920, 1080, 32, 70}}, {1920, 1080, 32, 60},
         1920, 1080, 60, false, true, {1920, 1080, 32, 70}},
        {"59.94 Hz fits 60 fps within half a percent", {{1920, 1080, 32, 75}, {1920, 1080, 32, 59.94f}},
         {1920, 1080, 32, 60}, 1920, 1080, 60, false, true, {1920, 1080, 32, 59.94f}},
        {"a mode of exactly the row may exceed the desktop", fhd_4k, {1920, 1080, 32, 60}, 3840, 2160, 60, false,
         true, {3840, 2160, 32, 60}},
        {"row above the desktop without that exact mode", {{2560, 1440, 32, 60}, {1920, 1080, 32, 60}},
         {1920, 1080, 32, 60}, 3840, 2160, 60, false, true, {1920, 1080, 32, 60}},
        {"other depth only: the desktop mode", other_depth, qhd_desktop, 1920, 1080, 60, false, true, qhd_desktop},
        {"empty list: the desktop mode", {}, qhd_desktop, 1920, 1080, 60, false, true, qhd_desktop},
        {"other aspect is never the target", {{1920, 1200, 32, 60}, {1920, 1080, 32, 60}}, {1920, 1080, 32, 60},
         1920, 1080, 60, false, true, {1920, 1080, 32, 60}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Zeph::ChooseFullscreenMode(c.modes, c.desktop, c.width, c.height, c.fps, c.vrr, c.exclusive),
                  c.expected)
            << c.name;
    }
}

TEST(WindowModes, WindowedSize) {
    struct Case {
        int width, height;
        std::optional<Zeph::WindowSize> bounds;
        Zeph::WindowSize expected;
    } cases[] = {
        {1920, 1080, Zeph::WindowSize{960, 1040}, {960, 540}},
        {1920, 1080, Zeph::WindowSize{1920, 500}, {888, 500}},
        {1920, 1080, Zeph::WindowSize{3840, 2160}, {1920, 1080}}, // never enlarged
        {1920, 1080, std::nullopt, {1920, 1080}},
        {1366, 768, Zeph::WindowSize{1000, 1000}, {1000, 562}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Zeph::WindowedSize(c.width, c.height, c.bounds), c.expected) << c.width << "x" << c.height;
    }
}

TEST(WindowModes, RefreshPeriod) {
    struct Case {
        float hz;
        std::int64_t ns;
    } cases[] = {{59.94f, 16683350}, {60.0f, 16666666}, {144.0f, 6944444}, {0.0f, 0}, {-1.0f, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(Zeph::RefreshPeriodNs(c.hz), c.ns) << c.hz;
    }
}

} // namespace
