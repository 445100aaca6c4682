// The shader-build decision over the session's pre-build request, the mechanism setting and the
// one-shot on-demand switch of a restart, and the compile mode it hands the renderer.
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "app/settings/settings.h"
#include "app/shell/launch_session.h"
#include "app/startup/launch_check.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/renderer/setup.h"
#include "gpu/vulkan/stages/resolve.h"
#include "support/temp_dir.h"
#include "support/vulkan/renderer_harness.h"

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
        s32 recompilation; // 0 sync, 1 async: the renderer's compile mode afterwards
        bool aot;      // the decision
        u32 flags_after;
        s64 time_after;
    } cases[] = {
        {"aot setting", 1, 0, 77, false, 0, true, 0, 77},
        {"jit setting clears the time", 0, 0, 77, false, 1, false, 0, 0},
        {"a request is honoured once, even with jit", 0, 1, 77, false, 0, true, 0, 0},
        {"a request with aot", 1, 1, 77, false, 1, true, 0, 0},
        {"the switch keeps the request for the start after", 1, 1, 77, true, 1, false, 1, 77},
        {"the switch with jit clears the time only", 0, 1, 77, true, 0, false, 1, 0},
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
        settings.shader_recompilation = c.recompilation;
        Gpu::CompileMode() = 1 - c.recompilation;
        EXPECT_EQ(Zeph::ShaderBuildDecision(settings), c.aot);
        EXPECT_EQ(std::getenv("ZEPH_JIT_ONCE"), nullptr) << "taken out of the environment";
        EXPECT_EQ(Gpu::CompileMode().load(), c.recompilation);
        // What the session holds is on disk too.
        const std::string disk = TestSupport::TempDir::Read(user.path() / "launch.session");
        const auto parsed = Zeph::ParseLaunchSession({reinterpret_cast<const u8*>(disk.data()), disk.size()});
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->flags, c.flags_after);
        EXPECT_EQ(parsed->time, c.time_after);
        EXPECT_EQ(*parsed, LaunchSession::Snapshot());
    }
    LaunchSession::Reset();
    Gpu::CompileMode() = 0;
}

// Words from llvm-mc-14 -arch=amdgcn -mcpu=bonaire behind the program header: one colour export.
const std::vector<u32> kPixel = {0xBEEB03FF, 4,          0x7E0002F2, 0x7E020280, 0x7E040280,
                                 0x7E0602F2, 0xF800180F, 0x03020100, 0xBF810000, 0xBF810000};

// From config.cfg to what the renderer's stage resolution does with a pixel program that is still
// compiling: "async" (and a file without the key) skips the draw, "sync" waits for the compile.
TEST(ShaderBuildDecision, TheSettingsFileDecidesWhetherADrawWaitsForItsProgram) {
    std::string why;
    Gpu::VulkanContext* context = TestSupport::SharedVulkanDevice(&why);
    if (context == nullptr) {
        GTEST_SKIP() << why;
    }
    struct Case {
        const char* file;
        bool skipped;
    } cases[] = {
        {"shader_recompilation = sync\n", false},
        {"shader_recompilation = async\n", true},
        {"", true},
    };
    u64 key = 0x7001;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TestSupport::TempDir user;
        LaunchSession::Reset();
        ASSERT_FALSE(LaunchSession::OpenForRun(user.path()));
        Zeph::Settings settings;
        Zeph::LoadConfig(settings, user.Write("settings/config.cfg", c.file));
        Gpu::CompileMode() = c.skipped ? 0 : 1;
        Zeph::ShaderBuildDecision(settings);

        const std::unique_ptr<Gpu::Renderer> renderer = Gpu::CreateRenderer(*context, Gpu::SetupInputs{});
        ASSERT_NE(renderer, nullptr);
        Gpu::Renderer::Impl& r = renderer->State();
        const std::unique_ptr<Gpu::StageCompiler> compiler = Gpu::MakeRendererCompiler(r);
        Gpu::StageResolution resolution(r.shaders, *compiler);
        // One worker, held until the resolve has looked: a small program may otherwise compile
        // before the resolve asks whether it is ready. A waiting resolve needs it free.
        r.compilePool.workerCount = 1;
        std::promise<void> release;
        if (c.skipped) {
            r.compilePool.Enqueue([gate = release.get_future().share()](bool) { gate.wait(); }, 0);
        } else {
            release.set_value();
        }
        Gpu::StageRequest request;
        request.input.stage = 1;
        request.input.code = kPixel;
        request.inputKey = key++;
        Gpu::ResolveThreadState thread;
        Gpu::ShaderRef out;
        u64 mask = 0;
        Gpu::ResolveStageShader(resolution, thread, request, 0x100000, out, mask);
        EXPECT_EQ(thread.shaderPending, c.skipped);
        EXPECT_EQ(out.module == nullptr && out.shader == nullptr, c.skipped);
        if (c.skipped) {
            release.set_value();
        }
    }
    LaunchSession::Reset();
    Gpu::CompileMode() = 0;
}

} // namespace
