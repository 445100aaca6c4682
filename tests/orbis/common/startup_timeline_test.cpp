#include <regex>
#include <string>
#include <thread>
#include <gtest/gtest.h>

#include "host/thread.h"
#include "orbis/common/startup_timeline.h"

namespace {

using namespace Common;

// The steps come out in the order they ended, each once, with the thread that ended it, the time
// since the process started and the time since the step before; nothing is kept once written.
TEST(StartupTimeline, StepsInTheOrderTheyEndedEachOnceWithItsThread) {
    StartupTimeline::ResetForTest();
    EXPECT_TRUE(StartupTimeline::Lines().empty());
    StartupTimeline::Mark("first step");
    std::thread other([] {
        Host::SetCurrentThreadName("timeline other");
        StartupTimeline::Mark("second step");
    });
    other.join();
    StartupTimeline::Mark("first step"); // a second mark of a step counts for nothing
    StartupTimeline::Mark("third step");

    const std::vector<std::string> lines = StartupTimeline::Lines();
    ASSERT_EQ(lines.size(), 3u);
    const std::regex line(R"(Start-up: +([0-9]+\.[0-9]) ms +\+([0-9]+\.[0-9]) ms  (.+) \[(.+)\])");
    const char* steps[] = {"first step", "second step", "third step"};
    double previous = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
        EXPECT_EQ(m[3].str(), steps[i]);
        const double at = std::stod(m[1].str());
        EXPECT_GE(at, previous);
        EXPECT_NEAR(std::stod(m[2].str()), at - previous, 0.11) << lines[i];
        previous = at;
    }
    EXPECT_NE(lines[1].find("[timeline other]"), std::string::npos) << lines[1];

    StartupTimeline::Finish();
    StartupTimeline::Mark("after the end");
    EXPECT_EQ(StartupTimeline::Lines().size(), 3u);
    StartupTimeline::ResetForTest();
}

} // namespace
