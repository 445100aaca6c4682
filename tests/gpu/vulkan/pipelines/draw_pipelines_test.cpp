// The draw's pipeline: a state drawn before comes from the thread's own cache without the stage
// lock, states differing only in dynamic fields share one build, the asynchronous mode skips a
// draw whose pipeline is building and hands the pipeline to a later one, the synchronous mode
// waits, a frame dump builds at once, the probe pipelines ignore the pixel stage, and the prebuild
// skips what is in flight or not compiled.
#include <cstring>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

#include "gpu/vulkan/pipelines/draw_pipelines.h"
#include "gpu/vulkan/pipelines/pipeline_build.h"
#include "gpu/vulkan/pipelines/pipeline_requests.h"
#include "pipeline_fixture.h"

namespace PipelineTest {
namespace {

using F = Gpu::FixedPipelineState;

// Sets the compile mode for a scope.
class ModeScope {
public:
    explicit ModeScope(int mode) : before_(Gpu::CompileMode().exchange(mode)) {}
    ~ModeScope() { Gpu::CompileMode().store(before_); }

private:
    int before_;
};

// Holds the stage lock exclusively on another thread until released.
class LockHolder {
public:
    explicit LockHolder(std::shared_mutex& m) {
        thread_ = std::thread([&] {
            std::unique_lock lock(m);
            held_.set_value();
            release_.get_future().wait();
        });
        held_.get_future().wait();
    }
    ~LockHolder() { Release(); }
    void Release() {
        if (thread_.joinable()) {
            release_.set_value();
            thread_.join();
        }
    }

private:
    std::promise<void> held_, release_;
    std::thread thread_;
};

class DrawPipelines : public RendererTest {
protected:
    void SetUp() override {
        RendererTest::SetUp();
        if (renderer_ == nullptr) {
            return;
        }
        vs_ = Stage(0x10, kTriangleVertex, Gpu::GlslCompiler::Vertex);
        ps_ = Stage(0x20, kColorPixel, Gpu::GlslCompiler::Fragment);
        EnterStage(vs_);
        EnterStage(ps_);
        Gpu::DrawPipelinePending() = false;
    }
    // A draw of the pool's road: no pixel stage, so no link on the draw's thread.
    F NoPixel() {
        F s = ColorState();
        s.flags = 0;
        return s;
    }
    Gpu::CompiledPipeline Prepare(const F& s, const Gpu::DrawPipelineHooks& hooks = {}) {
        const bool pixel = s.Has(F::HasPixelShader);
        return Gpu::PrepareDrawPipelines(R(), vs_, pixel ? ps_ : Gpu::ShaderRef{}, {}, s, hooks);
    }
    // The same call on a thread that holds nothing, finished within the deadline or not at all.
    bool PrepareWithin(const F& s, std::chrono::seconds deadline, Gpu::CompiledPipeline& out) {
        auto f = std::async(std::launch::async, [&] { return Prepare(s); });
        if (f.wait_for(deadline) != std::future_status::ready) {
            return false;
        }
        out = f.get();
        return true;
    }
    size_t Count(bool inFlight) {
        std::shared_lock lock(R().shaders.shaderLock);
        return inFlight ? R().pipelineTables.inFlight.size() : R().pipelineTables.pipelines.size();
    }
    Gpu::ShaderRef vs_, ps_;
};

TEST_F(DrawPipelines, AStateDrawnBeforeComesFromTheThreadWithoutTheLock) {
    ModeScope sync(0);
    struct Case {
        const char* name;
        bool failedBuild; // the table holds {null, null} for it
    } cases[] = {{"built", false}, {"failed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        F s = ColorState();
        s.colorFormats[0] = c.failedBuild ? VK_FORMAT_R16G16B16A16_SFLOAT : VK_FORMAT_R8G8B8A8_UNORM;
        if (c.failedBuild) {
            F restricted = s;
            Gpu::RestrictToDevice(restricted, R().pipelineCaps);
            std::unique_lock lock(R().shaders.shaderLock);
            R().pipelineTables.pipelines[Gpu::PipelineKeyOf(vs_, ps_, {}, restricted)] = {};
        }
        const Gpu::CompiledPipeline first = Prepare(s);
        EXPECT_EQ(first.pipeline == VK_NULL_HANDLE, c.failedBuild);
        LockHolder held(R().shaders.shaderLock);
        const Gpu::CompiledPipeline second = Prepare(s);
        EXPECT_EQ(second.pipeline, first.pipeline);
        // A thread that never drew the state must take the lock, and waits for it.
        auto other = std::async(std::launch::async, [&] { return Prepare(s); });
        EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        held.Release();
        EXPECT_EQ(other.get().pipeline, first.pipeline);
    }
}

TEST_F(DrawPipelines, StatesDifferingOnlyInDynamicFieldsShareOneBuild) {
    ModeScope sync(0);
    Gpu::Renderer::Impl& r = R();
    r.pipelineCaps.colorWriteMask = true; // the write mask is set per draw
    F a = NoPixel(), b = NoPixel();
    b.blend[0].writeMask = 0x3;
    const Gpu::CompiledPipeline pa = Prepare(a);
    const Gpu::CompiledPipeline pb = Prepare(b);
    ASSERT_NE(pa.pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(pa.pipeline, pb.pipeline);
    EXPECT_EQ(Count(false), 1u);
    EXPECT_EQ(Gpu::BindThreadPipelines(r).Size(), 2u) << "two raw keys";
    r.pipelineCaps.colorWriteMask = false;
    b.blend[0].writeMask = 0x1; // baked in now: its own pipeline
    EXPECT_NE(Prepare(b).pipeline, pa.pipeline);
}

TEST_F(DrawPipelines, AsynchronousModeSkipsTheDrawUntilThePipelineIsBuilt) {
    ModeScope async(1);
    Gpu::Renderer::Impl& r = R();
    // One worker, kept busy until the draws below have asked.
    r.compilePool.workerCount = 1;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    r.compilePool.Enqueue([gate](bool) { gate.wait(); }, 0);
    int lookaheads = 0;
    Gpu::DrawPipelineHooks hooks;
    hooks.lookahead = [&] { ++lookaheads; };
    const F s = NoPixel();
    EXPECT_EQ(Prepare(s, hooks).pipeline, VK_NULL_HANDLE);
    EXPECT_TRUE(Gpu::DrawPipelinePending()) << "skipped without a line";
    EXPECT_EQ(lookaheads, 1) << "the first miss starts the look-ahead";
    Gpu::CompiledPipeline other;
    ASSERT_TRUE(PrepareWithin(s, std::chrono::seconds(120), other));
    EXPECT_EQ(other.pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(Count(true), 1u);
    EXPECT_EQ(r.pipelineTables.queued.load(), 1u) << "the other thread found the build in flight";
    // Taken while the worker is still held: once released, the build may leave the table at once.
    std::shared_future<Gpu::CompiledPipeline> building;
    {
        std::shared_lock lock(r.shaders.shaderLock);
        ASSERT_EQ(r.pipelineTables.inFlight.size(), 1u);
        building = r.pipelineTables.inFlight.begin()->second;
    }
    release.set_value();
    building.wait();
    Gpu::DrawPipelinePending() = false;
    const Gpu::CompiledPipeline later = Prepare(s, hooks);
    EXPECT_NE(later.pipeline, VK_NULL_HANDLE);
    EXPECT_FALSE(Gpu::DrawPipelinePending());
}

TEST_F(DrawPipelines, SynchronousModeWaitsForTheBuild) {
    ModeScope sync(0);
    R().switches.debugLevel = 1; // the waits are counted
    for (const F& s : {NoPixel(), ColorState()}) {
        const Gpu::CompiledPipeline p = Prepare(s);
        EXPECT_NE(p.pipeline, VK_NULL_HANDLE);
        EXPECT_FALSE(Gpu::DrawPipelinePending());
    }
    EXPECT_EQ(Count(true), 0u);
    EXPECT_GE(R().pipelineTables.drawGets.load(), 1u) << "the draw without pixel stage waited for the pool";
}

TEST_F(DrawPipelines, AFrameDumpBuildsAtOnceAndNotesItsKind) {
    inputs_.pipelineLogOn = true;
    SetUp();
    ModeScope async(1);
    Gpu::DrawPipelineHooks dump;
    dump.frameDump = true;
    const Gpu::CompiledPipeline p = Prepare(NoPixel(), dump);
    ASSERT_NE(p.pipeline, VK_NULL_HANDLE);
    std::lock_guard lock(R().pipelineLog.mutex);
    ASSERT_EQ(R().pipelineLog.pipelines.size(), 1u);
    EXPECT_EQ(R().pipelineLog.pipelines.begin()->second[0], static_cast<u8>(Gpu::BuildKind::Trace));
    ASSERT_EQ(R().pipelineLog.drawStates.size(), 1u) << "one usage record";
    u64 draws = 0;
    std::memcpy(&draws, R().pipelineLog.drawStates[0].data() + 160, 8);
    EXPECT_EQ(draws, 1u);
}

TEST_F(DrawPipelines, ProbePipelinesIgnoreThePixelStageAndSquareMasks) {
    Gpu::Renderer::Impl& r = R();
    EXPECT_EQ(Gpu::FindPipeline(r, VK_NULL_HANDLE, ColorState()), VK_NULL_HANDLE);
    F a = ColorState();
    F b = a;
    b.flags &= ~F::HasPixelShader;
    b.squareColorMask = 1;
    const VkPipeline pa = Gpu::FindPipeline(r, vs_.module, a);
    ASSERT_NE(pa, VK_NULL_HANDLE);
    EXPECT_EQ(Gpu::FindPipeline(r, vs_.module, b), pa);
}

TEST_F(DrawPipelines, ThePrebuildSkipsWhatIsInFlightOrNotCompiled) {
    Gpu::Renderer::Impl& r = R();
    if (!r.pipelineCaps.pipelineCreationCacheControl) {
        GTEST_SKIP() << "every prebuild is cache-only";
    }
    F s = NoPixel();
    Gpu::RestrictToDevice(s, r.pipelineCaps);
    // Compiled once into the driver's cache, so that a cache-only build can find it.
    vkDestroyPipeline(r.queues.device, Gpu::CreateGraphicsPipeline(r, vs_, {}, VK_NULL_HANDLE, s, false, false),
                      nullptr);
    const VkPipeline probe = Gpu::CreateGraphicsPipeline(r, vs_, {}, VK_NULL_HANDLE, s, true, false);
    const bool cacheHits = probe != VK_NULL_HANDLE;
    vkDestroyPipeline(r.queues.device, probe, nullptr);
    F other = s;
    other.blend[0].writeMask = 0x5;
    const u64 inFlightKey = Gpu::PipelineKey(vs_.key, 0, 0, other);
    std::promise<Gpu::CompiledPipeline> never;
    {
        std::unique_lock lock(r.shaders.shaderLock);
        r.pipelineTables.inFlight.emplace(inFlightKey, never.get_future().share());
    }
    const std::vector<Gpu::RecipePipeline> recipes = {
        {vs_.key, 0, 0, s},
        {vs_.key, 0, 0, other},      // in flight
        {0x999, 0, 0, s},            // stage not compiled
        {Gpu::kClearShaderKey, 0, 0, s},
    };
    Gpu::BuildRecipePipelines(r, recipes);
    {
        std::unique_lock lock(r.shaders.shaderLock);
        r.pipelineTables.inFlight.erase(inFlightKey);
        EXPECT_FALSE(r.pipelineTables.pipelines.contains(inFlightKey));
        EXPECT_FALSE(r.pipelineTables.pipelines.contains(Gpu::PipelineKey(0x999, 0, 0, s)));
        if (cacheHits) {
            EXPECT_TRUE(r.pipelineTables.pipelines.contains(Gpu::PipelineKey(vs_.key, 0, 0, s)));
        }
    }
    never.set_value({});
}

TEST_F(DrawPipelines, AThreadsCacheIsEmptiedForAnotherRenderer) {
    ModeScope sync(0);
    ASSERT_NE(Prepare(NoPixel()).pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(Gpu::BindThreadPipelines(R()).Size(), 1u);
    // The next renderer may well live at the same address; its pipelines are not the last one's.
    SetUp();
    EXPECT_EQ(Gpu::BindThreadPipelines(R()).Size(), 0u);
    EXPECT_NE(Prepare(NoPixel()).pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(Count(false), 1u) << "built anew for this renderer";
}

TEST(ThreadPipelineCache, KeepsEveryKeyAcrossGrowth) {
    Gpu::ThreadPipelineCache cache;
    Gpu::CompiledPipeline out;
    EXPECT_FALSE(cache.Find(1, out));
    for (u64 k = 0; k < 1000; ++k) {
        cache.Insert(k * 0x10000, {reinterpret_cast<VkPipeline>(k + 1), nullptr});
    }
    cache.Insert(0, {reinterpret_cast<VkPipeline>(7), nullptr}); // replaced, not added
    EXPECT_EQ(cache.Size(), 1000u);
    for (u64 k = 1; k < 1000; ++k) {
        ASSERT_TRUE(cache.Find(k * 0x10000, out));
        EXPECT_EQ(out.pipeline, reinterpret_cast<VkPipeline>(k + 1));
    }
    ASSERT_TRUE(cache.Find(0, out));
    EXPECT_EQ(out.pipeline, reinterpret_cast<VkPipeline>(7));
    EXPECT_FALSE(cache.Find(3, out));
}

} // namespace
} // namespace PipelineTest
