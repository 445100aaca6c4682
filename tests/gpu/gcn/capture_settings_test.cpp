// The limits of the export instruments as read from their environment variables.
#include <gtest/gtest.h>

#include "gpu/gcn/capture_settings.h"

namespace {

TEST(GcnCaptureSettings, ParsingDefaultsAndLimits) {
    struct Case {
        const char* text;
        u32 param; // ZEPH_BOOM_PARAM: default 512, limit 8191
        u32 clip;  // ZEPH_BOOM_CLIP: default 8, limit 255
    };
    const Case cases[] = {
        {nullptr, 512, 8},
        {"0", 1, 1},
        {"1", 1, 1},
        {"100", 100, 100},
        {"254", 254, 254},
        {"255", 255, 255},
        {"256", 256, 255},
        {"8190", 8190, 255},
        {"8191", 8191, 255},
        {"9000", 8191, 255},
        {"-1", 8191, 255},           // wraps to 4294967295
        {"99999999999", 8191, 255},  // past 32 bits
        {"abc", 1, 1},               // no digits reads as 0
        {"", 1, 1},
        {"  42", 42, 42},
        {"+7", 7, 7},
        {"12abc", 12, 12},
    };
    for (const Case& c : cases) {
        const char* name = c.text == nullptr ? "(unset)" : c.text;
        EXPECT_EQ(Gcn::CaptureSettingAt(1, c.text, 512, 8191), c.param) << name;
        EXPECT_EQ(Gcn::CaptureSettingAt(2, c.text, 8, 255), c.clip) << name;
        // At debug level 0 the variables are not read.
        EXPECT_EQ(Gcn::CaptureSettingAt(0, c.text, 512, 8191), 512u) << name;
        EXPECT_EQ(Gcn::CaptureSettingAt(0, c.text, 8, 255), 8u) << name;
    }
}

} // namespace
