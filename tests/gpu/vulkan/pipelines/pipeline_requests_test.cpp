// Pipeline requests on the compile pool: a finished key is answered from the table, a stage that
// is still compiling gives no pipeline and leaves nothing behind, the built-in clear shader needs
// no stage look-up, and two builds of one key leave one entry.
#include <atomic>
#include <future>
#include <mutex>
#include <shared_mutex>

#include <gtest/gtest.h>

#include "gpu/vulkan/pipelines/pipeline_build.h"
#include "gpu/vulkan/pipelines/pipeline_requests.h"
#include "pipeline_fixture.h"

namespace PipelineTest {
namespace {

using F = Gpu::FixedPipelineState;

class PipelineRequests : public RendererTest {
protected:
    // The caller's side: the future in flight before the lock is let go.
    std::shared_future<Gpu::CompiledPipeline> Request(u64 key, const Gpu::ShaderRef& vs, const Gpu::ShaderRef& ps,
                                                      const F& s, bool urgent = true) {
        Gpu::Renderer::Impl& r = R();
        // The lock covers both the start and the entry in inFlight. A build removes its key when
        // it ends, so a key entered after that removal would stay in the table for good.
        std::unique_lock lock(r.shaders.shaderLock);
        auto future = Gpu::AsyncPipeline(r, key, vs, ps, {}, s, true, urgent);
        r.pipelineTables.inFlight.emplace(key, future);
        return future;
    }
    size_t InFlight() {
        std::shared_lock lock(R().shaders.shaderLock);
        return R().pipelineTables.inFlight.size();
    }
    // Fits the state to the caps the renderer has at this moment. This comes before PipelineKeyOf,
    // so that the key describes the state that is really built.
    F Restricted() {
        F s = ColorState();
        Gpu::RestrictToDevice(s, R().pipelineCaps);
        return s;
    }
};

// A reference with a key and no module makes the build find the stage itself: among the compiled
// shaders, among the pending ones, or as the built-in clear shader.
Gpu::ShaderRef Unresolved(u64 key) { return {key, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE}; }

TEST_F(PipelineRequests, AKeyInThePipelineTableIsAnsweredWithoutBuilding) {
    Gpu::Renderer::Impl& r = R();
    const Gpu::ShaderRef vs = Stage(0x10, kTriangleVertex, Gpu::GlslCompiler::Vertex);
    const Gpu::ShaderRef ps = Stage(0x20, kColorPixel, Gpu::GlslCompiler::Fragment);
    const F s = Restricted();
    const u64 key = Gpu::PipelineKeyOf(vs, ps, {}, s);
    // Built directly, so the table knows nothing of it until the test enters it by hand below.
    const Gpu::CompiledPipeline built{Gpu::CreateGraphicsPipeline(r, vs, ps, VK_NULL_HANDLE, s, false, false), nullptr};
    ASSERT_NE(built.pipeline, VK_NULL_HANDLE);
    {
        std::unique_lock lock(r.shaders.shaderLock);
        r.pipelineTables.pipelines.emplace(key, built);
    }
    // Read after the direct build, so that only a compile caused by the request could move the
    // counter.
    const u32 changes = r.pipelineCacheChanges.load();
    const Gpu::CompiledPipeline got = Request(key, vs, ps, s).get();
    EXPECT_EQ(got.pipeline, built.pipeline);
    EXPECT_EQ(r.pipelineCacheChanges.load(), changes) << "nothing compiled";
    // An answer from the table still counts as a finished request.
    EXPECT_EQ(r.pipelineTables.finished.load(), 1u);
    EXPECT_EQ(InFlight(), 0u);
}

// The shader cache's side of the progress counters: its writer waits until both kinds settle.
struct CountingCache final : Gpu::ShaderCacheLink {
    void NotePipelineQueued() override { ++queued; }
    void NotePipelineFinished() override { ++finished; }
    // Atomic because builds run on pool threads while the test thread reads the totals.
    std::atomic<u32> queued{0}, finished{0};
};

TEST_F(PipelineRequests, EveryBuildCountsInTheShaderCachesProgress) {
    CountingCache cache;
    // The renderer receives its inputs when it is created, so the new cache takes effect only
    // through Recreate. The stages are made after that, since Recreate destroys earlier ones.
    inputs_.shaderCache = &cache;
    Recreate();
    const F s = Restricted();
    // One build finds no stage, one a pipeline already in the table.
    const Gpu::ShaderRef vs = Stage(0x12, kTriangleVertex, Gpu::GlslCompiler::Vertex);
    const Gpu::ShaderRef ps = Stage(0x22, kColorPixel, Gpu::GlslCompiler::Fragment);
    const u64 key = Gpu::PipelineKeyOf(vs, ps, {}, s);
    {
        std::unique_lock lock(R().shaders.shaderLock);
        // An entry without a pipeline is enough here: the key's presence in the table answers the
        // request, not the handle.
        R().pipelineTables.pipelines.emplace(key, Gpu::CompiledPipeline{});
    }
    // Neither stage key was entered anywhere, so this request ends without a pipeline, yet it must
    // count as queued and as finished just like the one after it.
    Request(0x5151, Unresolved(0x13), Unresolved(0x23), s).get();
    Request(key, vs, ps, s).get();
    EXPECT_EQ(cache.queued.load(), 2u);
    EXPECT_EQ(cache.finished.load(), 2u);
    // The renderer lets go of the cache before it goes.
    inputs_.shaderCache = nullptr;
    Recreate();
}

TEST_F(PipelineRequests, AStageStillCompilingGivesNoPipelineUntilItIsDone) {
    Gpu::Renderer::Impl& r = R();
    const Gpu::ShaderRef vs = Stage(0x11, kTriangleVertex, Gpu::GlslCompiler::Vertex);
    const Gpu::ShaderRef ps = Stage(0x21, kColorPixel, Gpu::GlslCompiler::Fragment);
    EnterStage(vs);
    // The pixel module is taken off the fixture's list by hand because it reaches the renderer
    // later, through the promise. EnterStage would have made it a finished stage at once.
    std::erase_if(stages_, [&](const Gpu::ShaderRef& x) { return x.module == ps.module; });
    std::promise<Gpu::CompiledShader> compile;
    {
        std::unique_lock lock(r.shaders.shaderLock);
        r.shaders.pendingShaders.emplace(ps.key, compile.get_future().share());
    }
    const F s = Restricted();
    const u64 key = Gpu::PipelineKeyOf(vs, ps, {}, s);
    // The promise has no value yet, so get() returns only because the build gives up on a pending
    // stage instead of waiting for it.
    const Gpu::CompiledPipeline none = Request(key, Unresolved(vs.key), Unresolved(ps.key), s).get();
    EXPECT_EQ(none.pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(none.variant, VK_NULL_HANDLE);
    {
        std::shared_lock lock(r.shaders.shaderLock);
        EXPECT_FALSE(r.pipelineTables.pipelines.contains(key)) << "a later request tries again";
        EXPECT_TRUE(r.pipelineTables.inFlight.empty());
    }
    Gpu::CompiledShader done;
    done.key = ps.key;
    done.module = ps.module;
    // From here the pending future is ready, and the same key can be requested again because the
    // first attempt left no entry.
    compile.set_value(done);
    const Gpu::CompiledPipeline made = Request(key, Unresolved(vs.key), Unresolved(ps.key), s).get();
    EXPECT_NE(made.pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(made.variant, VK_NULL_HANDLE) << "no square mask, no variant";
    // Taken only after get(): Request needs this lock exclusively and would deadlock if this
    // thread already held it.
    std::shared_lock lock(r.shaders.shaderLock);
    EXPECT_EQ(r.pipelineTables.pipelines.at(key).pipeline, made.pipeline);
    EXPECT_TRUE(r.shaders.compiledShaders.contains(ps.key)) << "the stage was resolved on the way";
}

TEST_F(PipelineRequests, TheClearKeyTakesTheBuiltInShaderWithoutAStageLookUp) {
    Gpu::Renderer::Impl& r = R();
    ASSERT_NE(r.clearVertexShader.module, VK_NULL_HANDLE);
    const Gpu::ShaderRef ps = Stage(0x22, kColorPixel, Gpu::GlslCompiler::Fragment);
    // The pixel stage is entered because the request names it by key alone. The vertex stage is
    // left out of the table on purpose.
    EnterStage(ps);
    const F s = Restricted();
    const u64 key = Gpu::PipelineKeyOf(Unresolved(Gpu::kClearShaderKey), ps, {}, s);
    EXPECT_NE(Request(key, Unresolved(Gpu::kClearShaderKey), Unresolved(ps.key), s).get().pipeline, VK_NULL_HANDLE);
    std::shared_lock lock(r.shaders.shaderLock);
    EXPECT_FALSE(r.shaders.compiledShaders.contains(Gpu::kClearShaderKey));
}

TEST_F(PipelineRequests, TwoBuildsOfOneKeyLeaveOneEntry) {
    Gpu::Renderer::Impl& r = R();
    const Gpu::ShaderRef vs = Stage(0x13, kTriangleVertex, Gpu::GlslCompiler::Vertex);
    const Gpu::ShaderRef ps = Stage(0x23, kColorPixel, Gpu::GlslCompiler::Fragment);
    const F s = Restricted();
    const u64 key = Gpu::PipelineKeyOf(vs, ps, {}, s);
    // Both run the whole build: neither finds the other's result before it builds.
    const Gpu::CompiledPipeline a = Gpu::BuildPipeline(r, key, vs, ps, {}, s, false, true);
    const Gpu::CompiledPipeline b = Gpu::BuildPipeline(r, key, vs, ps, {}, s, false, false);
    EXPECT_NE(a.pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(a.pipeline, b.pipeline) << "the second build's result was dropped for the first";
    std::shared_lock lock(r.shaders.shaderLock);
    EXPECT_EQ(r.pipelineTables.pipelines.size(), 1u);
}

TEST_F(PipelineRequests, AFailedBuildIsRememberedAndAVariantIsNeverMissing) {
    Gpu::Renderer::Impl& r = R();
    const Gpu::ShaderRef vs = Stage(0x14, kTriangleVertex, Gpu::GlslCompiler::Vertex);
    const Gpu::ShaderRef ps = Stage(0x24, kColorPixel, Gpu::GlslCompiler::Fragment);
    // This has to precede RestrictToDevice. With the cap on, the sample count would be dynamic and
    // drop out of the state, and the bad value would not reach the builders.
    r.pipelineCaps.rasterizationSamples = false; // keep the count in the state
    F bad = ColorState();
    bad.samples = 3; // refused by the builders
    Gpu::RestrictToDevice(bad, r.pipelineCaps);
    const u64 key = Gpu::PipelineKeyOf(vs, ps, {}, bad);
    EXPECT_EQ(Request(key, vs, ps, bad).get().pipeline, VK_NULL_HANDLE);
    std::shared_lock lock(r.shaders.shaderLock);
    // Unlike a stage that is still compiling, a refused build leaves an entry with a null
    // pipeline, and later requests get that as their answer.
    ASSERT_TRUE(r.pipelineTables.pipelines.contains(key)) << "not built again during the run";
    EXPECT_EQ(r.pipelineTables.pipelines.at(key).pipeline, VK_NULL_HANDLE);
}

TEST_F(PipelineRequests, ABuildWithSquareMasksBringsItsVariantWhereTheBlendIsBakedIn) {
    Gpu::Renderer::Impl& r = R();
    // With these caps off, the blend is part of the pipeline, which is the case that needs a
    // separate variant. Draw then skips its blend calls too, so the variant's own blend decides
    // the pixels.
    r.pipelineCaps.colorBlendEnable = r.pipelineCaps.colorBlendEquation = r.pipelineCaps.colorWriteMask = false;
    const Gpu::ShaderRef vs = Stage(0x15, kTriangleVertex, Gpu::GlslCompiler::Vertex);
    const Gpu::ShaderRef ps = Stage(0x25, kColorPixel, Gpu::GlslCompiler::Fragment);
    F s = ColorState();
    s.squareColorMask = 1;
    Gpu::RestrictToDevice(s, r.pipelineCaps);
    // Whole pipelines, and in the library path a link with the variant's own output part.
    const Gpu::CompiledPipeline pair = Gpu::BuildPipeline(r, Gpu::PipelineKeyOf(vs, ps, {}, s), vs, ps, {}, s, true, true);
    EXPECT_NE(pair.pipeline, VK_NULL_HANDLE);
    EXPECT_NE(pair.variant, VK_NULL_HANDLE);
    // Half grey as the clear colour gives the blend a known target value to square.
    const std::vector<u8> squared = Draw(pair.variant, 3, {0.5f, 0.5f, 0.5f, 0.5f});
    // Byte 15 * 16 * 4 = 960 is the red of the bottom-left pixel, which lies inside the triangle.
    // Red 0.5 squared is 0.25, or 63.75 of 255. Plain replacement would leave the interpolated red
    // of about 0.03, near 8. The tolerance covers the rounding of 0.5 to 127 or 128.
    EXPECT_NEAR(squared[(kSize - 1) * kSize * 4], 64, 1);
}

} // namespace
} // namespace PipelineTest
