// The shader-build decision over the session's pre-build request, the mechanism setting and the
// one-shot on-demand switch of a restart.
#include <cstdlib>

#include <gtest/gtest.h>

#include "app/settings/settings.h"
#include "app/shell/launch_session.h"
#include "app/startup/launch_check.h"
#include "support/temp_dir.h"

namespace {

using Zeph::LaunchSessionRecord;
namespace LaunchSession = Zeph::LaunchSession;

TEST(ShaderBuildDecision, RequestMechanismAndTheOneShotSwitch) {
    struct Case {
        const char* name;
        s32 mechanism; // 0 jit, 1 aot
        u32 flags;     // of the session before
        s64 time;
        bool jit_once;
        bool aot;      // the decision
        u32 flags_after;
        s64 time_after;
    } cases[] = {
        {"aot setting", 1, 0, 77, false, true, 0, 77},
        {"jit setting clears the time", 0, 0, 77, false, false, 0, 0},
        {"a request is honoured once, even with jit", 0, 1, 77, false, true, 0, 0},
        {"a request with aot", 1, 1, 77, false, true, 0, 0},
        {"the switch keeps the request for the start after", 1, 1, 77, true, false, 1, 77},
        {"the switch with jit clears the time only", 0, 1, 77, true, false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir user;
        LaunchSession::Reset();
        LaunchSessionRecord record;
        record.flags = c.flags;
        record.time = c.time;
        const auto bytes = Zeph::EncodeLaunchSession(record);
        user.Write("launch.session", std::string(bytes.begin(), bytes.end()));
        ASSERT_FALSE(LaunchSession::OpenForRun(user.path()));
        if (c.jit_once) {
            ::setenv("ZEPH_JIT_ONCE", "1", 1);
        }
        Zeph::Settings settings;
        settings.shader_mechanism = c.mechanism;
        settings.shader_recompilation = 0;
        EXPECT_EQ(Zeph::ShaderBuildDecision(settings), c.aot);
        EXPECT_EQ(std::getenv("ZEPH_JIT_ONCE"), nullptr) << "taken out of the environment";
        EXPECT_EQ(Zeph::ShaderRecompilationMode().load(), 0);
        // What the session holds is on disk too.
        const std::string disk = TestSupport::TempDir::Read(user.path() / "launch.session");
        const auto parsed = Zeph::ParseLaunchSession({reinterpret_cast<const u8*>(disk.data()), disk.size()});
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->flags, c.flags_after);
        EXPECT_EQ(parsed->time, c.time_after);
        EXPECT_EQ(*parsed, LaunchSession::Snapshot());
    }
    LaunchSession::Reset();
}

} // namespace
