/*
 * Pins down how the debug level (0 to 2) is worked out from an environment value and the command
 * line, and how that level combines with a switch's own value. The level and the value are passed
 * in as arguments, so only the last test touches the real environment.
 */
#include <gtest/gtest.h>

#include "orbis/common/debug.h"

namespace {

TEST(DebugLevel, FromEnvironmentAndCommandLine) {
    // The higher source wins: "1" with --debug=2 gives 2, and "2" with --debug, worth 1, stays 2.
    // Spellings must match exactly, so "1 " and --DEBUG count as 0.
    struct Case {
        const char* env;
        std::vector<std::string> args;
        unsigned expected;
    } cases[] = {
        {"2", {"zeph"}, 2},
        {"1", {"zeph", "--debug=2"}, 2},
        {"2", {"zeph", "--debug"}, 2},
        {nullptr, {"zeph", "--debug"}, 1},
        {nullptr, {"zeph", "--DEBUG"}, 0},
        {nullptr, {"zeph", "--debug=1"}, 0},
        {nullptr, {"--debug"}, 0}, // the program name does not count
        {"0", {"zeph"}, 0},
        {"3", {"zeph"}, 0},
        {"12", {"zeph"}, 0},
        {"1 ", {"zeph"}, 0},
        {"1", {"zeph", "--game-dir", "x"}, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Common::ComputeDebugLevel(c.env, c.args), c.expected) << (c.env ? c.env : "(unset)");
    }
}

// Level 0 turns both kinds off whatever the value. Above it, "0" means off and other text, even
// empty or "00", means on; only an unset value tells the kinds apart, at level 1.
TEST(DebugLevel, SwitchKinds) {
    struct Case {
        unsigned level;
        const char* value;
        bool debug_switch;
        bool level2_switch;
    } cases[] = {
        {0, nullptr, false, false}, {0, "1", false, false}, {1, nullptr, true, false},
        {2, nullptr, true, true},   {2, "0", false, false}, {1, "1", true, true},
        {1, "", true, true},        {1, "00", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Common::DebugSwitchAt(c.level, c.value), c.debug_switch) << c.level;
        EXPECT_EQ(Common::DebugLevel2SwitchAt(c.level, c.value), c.level2_switch) << c.level;
    }
}

TEST(DebugLevel, EnvironmentSwitchIgnoresLevel) {
    unsetenv("ZEPH_TEST_SWITCH");
    EXPECT_TRUE(Common::EnvironmentSwitch("ZEPH_TEST_SWITCH"));
    setenv("ZEPH_TEST_SWITCH", "0", 1);
    EXPECT_FALSE(Common::EnvironmentSwitch("ZEPH_TEST_SWITCH"));
    setenv("ZEPH_TEST_SWITCH", "00", 1);
    EXPECT_TRUE(Common::EnvironmentSwitch("ZEPH_TEST_SWITCH"));
    unsetenv("ZEPH_TEST_SWITCH");
}

} // namespace
