/*
 * Checks the choices the presenter makes before it draws: refresh periods, HDR levels and
 * tone-curve constants, the surface format, the number of swapchain images and the text that
 * explains a re-creation. All of them are plain functions of their arguments, so each test is a
 * table of inputs and expected results and needs no device.
 */
#include <cmath>
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

#include "app/presenter/presenter.h"
#include "app/presenter/shaders.h"

namespace {

using namespace Zeph::Presenter;

TEST(PresentationMaths, VblankPeriodFollowsTheFrameRate) {
    struct Case {
        s32 fps;
        // Slightly longer than the nominal period: 16'683'350 ns for 60 is about 59.94 frames a
        // second, not 60.
        s64 periodNs;
    } cases[] = {
        {30, 33366701}, {40, 25025026}, {60, 16683350}, {120, 8341675}, {240, 4170838}, {480, 2085419},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VblankPeriodNs(c.fps), c.periodNs) << c.fps;
    }
}

TEST(PresentationMaths, HdrLevelsFromTheDisplay) {
    struct Case {
        DisplayHdr display;
        bool automatic;
        // The white level times 80 nits, at most 500: 2.5 gives 200. The peak is that product
        // times the headroom, 200 x 4 = 800, kept between 400 and 10000.
        f32 paperWhite;
        f32 peak;
    } cases[] = {
        {{false, 2.5f, 4.0f}, true, 200, 800},
        // The peak comes from the uncapped paper white (640 x 2).
        {{false, 8.0f, 2.0f}, true, 500, 1280},
        // No white level: paper white falls to 80, not to the setting; 240 is raised to 400.
        {{false, 1.0f, 3.0f}, true, 80, 400},
        {{false, 1.0f, 1.0f}, true, 250, 1500},
        {{false, NAN, INFINITY}, true, 250, 1500},
        {{false, 2.5f, 4.0f}, false, 250, 1500},
        {{false, 200.0f, 100.0f}, true, 500, 10000},
        // Rounded to the nearest nit: 80 x 1.50625 is just above 120.5.
        {{false, 1.50625f, 1.0f}, true, 121, 1500},
    };
    for (const Case& c : cases) {
        // 250 and 1500 are the levels from the settings. They are used when the automatic choice
        // is off or the display reports nothing usable, such as NaN or a white level and headroom
        // of 1.
        const HdrLevels levels = ChooseHdrLevels(c.display, c.automatic, 250, 1500);
        EXPECT_EQ(levels.paperWhite, c.paperWhite) << c.display.sdrWhiteLevel << " " << c.display.hdrHeadroom;
        EXPECT_EQ(levels.peak, c.peak) << c.display.sdrWhiteLevel << " " << c.display.hdrHeadroom;
    }
}

TEST(PresentationMaths, SdrFormatChoice) {
    constexpr VkColorSpaceKHR srgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    constexpr VkColorSpaceKHR pq = VK_COLOR_SPACE_HDR10_ST2084_EXT;
    struct Case {
        std::vector<VkSurfaceFormatKHR> offered;
        // B8G8R8A8_UNORM wins wherever it stands in the list, then R8G8B8A8_UNORM, then an sRGB
        // format. A lone VK_FORMAT_UNDEFINED means the surface accepts any format.
        VkFormat chosen;
    } cases[] = {
        {{{VK_FORMAT_R8G8B8A8_UNORM, srgb}, {VK_FORMAT_B8G8R8A8_UNORM, srgb}}, VK_FORMAT_B8G8R8A8_UNORM},
        {{{VK_FORMAT_B8G8R8A8_SRGB, srgb}, {VK_FORMAT_R8G8B8A8_UNORM, srgb}}, VK_FORMAT_R8G8B8A8_UNORM},
        {{{VK_FORMAT_UNDEFINED, srgb}}, VK_FORMAT_B8G8R8A8_UNORM},
        {{{VK_FORMAT_A2B10G10R10_UNORM_PACK32, pq}, {VK_FORMAT_B8G8R8A8_SRGB, srgb}}, VK_FORMAT_B8G8R8A8_SRGB},
    };
    for (const Case& c : cases) {
        const VkSurfaceFormatKHR f = ChooseSdrFormat(c.offered);
        EXPECT_EQ(f.format, c.chosen);
        EXPECT_EQ(f.colorSpace, srgb);
    }
    // A surface that offers only PQ has no SDR format to fall back on.
    EXPECT_THROW(ChooseSdrFormat({{VK_FORMAT_A2B10G10R10_UNORM_PACK32, pq}}), std::runtime_error);
}

TEST(PresentationMaths, HdrShoulderConstants) {
    struct Case {
        f32 paperWhite;
        f32 peak;
        // The PQ code of one and a half times the paper white: 200 nits gives the code of 300.
        f64 sourcePq;
        // The PQ code of the peak divided by sourcePq. For 400 nits of both it is about 0.6526 /
        // 0.6963 = 0.9372, below 1, so the curve compresses.
        f64 maxLum;
    } cases[] = {
        {203, 1000, 0.6234, 1.2059},
        {200, 400, 0.6219, 1.0494},
        {400, 400, 0.6963, 0.9372},
    };
    for (const Case& c : cases) {
        const HdrConstants k = ComputeHdrConstants(c.paperWhite, c.peak);
        EXPECT_NEAR(k.sourcePq, c.sourcePq, 5e-4) << c.paperWhite << "/" << c.peak;
        EXPECT_NEAR(k.maxLum, c.maxLum, 1e-3) << c.paperWhite << "/" << c.peak;
    }
    // Only a peak below the boosted paper white compresses, and then the knee sits below it.
    const HdrConstants k = ComputeHdrConstants(400, 400);
    EXPECT_NEAR(1.5 * k.maxLum - 0.5, 0.906, 1e-3);
}

TEST(PresentationMaths, SwapchainImageCount) {
    struct Case {
        u32 min;
        u32 max;
        // At least three images, or the surface's minimum if that is larger, but never above its
        // maximum. A maximum of 0 means no limit.
        u32 count;
    } cases[] = {{2, 0, 3}, {4, 0, 4}, {2, 2, 2}, {1, 8, 3}};
    for (const Case& c : cases) {
        EXPECT_EQ(SwapchainImageCount(c.min, c.max), c.count) << c.min << ".." << c.max;
    }
}

TEST(PresentationMaths, SwapchainReasons) {
    struct Case {
        const char* step;
        VkResult result;
        // Results without a text of their own appear as their number; VK_ERROR_DEVICE_LOST is -4.
        const char* text;
    } cases[] = {
        {"acquire", VK_ERROR_OUT_OF_DATE_KHR, "acquire out of date"},
        {"present", VK_SUBOPTIMAL_KHR, "present suboptimal"},
        {"present", VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT, "present lost exclusive full screen"},
        {"acquire", VK_ERROR_DEVICE_LOST, "acquire -4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatSwapchainReason(c.step, c.result), c.text);
    }
}

} // namespace
