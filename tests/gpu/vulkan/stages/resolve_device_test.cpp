// Resolution through the renderer's own compile on the machine's Vulkan driver (lavapipe under
// Xvfb): the non-blocking mode skips a new pixel program until the pool has compiled it and
// translates each program once however often its draws ask, and a refused program is noted once
// and then answered from the table.
#include <future>

#include <gtest/gtest.h>

#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/renderer/setup.h"
#include "gpu/vulkan/stages/prepare.h"
#include "gpu/vulkan/stages/resolve.h"
#include "gpu/vulkan/stages/samplers.h"
#include "support/vulkan/renderer_harness.h"

namespace Gpu {
namespace {

// Words from llvm-mc-14 -arch=amdgcn -mcpu=bonaire, behind the program header.
const std::vector<u32> kPixel = {0xBEEB03FF, 4,         0x7E0002F2, 0x7E020280, 0x7E040280, 0x7E0602F2,
                                 0xF800180F,   0x03020100, 0xBF810000, 0xBF810000};
const std::vector<u32> kRefused = {0xBEEB03FF, 1, 0xBE802200, 0xBF810000}; // s_rfe_b64 s[0:1]

class DeviceResolve : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = TestSupport::SharedVulkanDevice(&why_);
        if (context_ == nullptr) {
            GTEST_SKIP() << why_;
        }
        renderer_ = CreateRenderer(*context_, SetupInputs{});
        ASSERT_NE(renderer_, nullptr);
        compiler_ = MakeRendererCompiler(renderer_->State());
        resolution_ = std::make_unique<StageResolution>(renderer_->State().shaders, *compiler_);
        resolution_->noteIssue = [this](const std::string& s) { issues_.push_back(s); };
        savedMode_ = CompileMode().load();
    }
    void TearDown() override { CompileMode() = savedMode_; }
    static StageRequest Request(const std::vector<u32>& code, u64 key) {
        StageRequest r;
        r.input.stage = 1;
        r.input.code = code;
        r.inputKey = key;
        return r;
    }

    VulkanContext* context_ = nullptr;
    std::string why_;
    std::unique_ptr<Renderer> renderer_;
    std::unique_ptr<StageCompiler> compiler_;
    std::unique_ptr<StageResolution> resolution_;
    std::vector<std::string> issues_;
    int savedMode_ = 0;
};

TEST_F(DeviceResolve, ANewPixelProgramIsSkippedUntilCompiledThenDrawn) {
    CompileMode() = 1;
    // One worker, held until the first resolve has looked: a small program may otherwise compile
    // before the resolve asks whether it is ready.
    Renderer::Impl& r = renderer_->State();
    r.compilePool.workerCount = 1;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    r.compilePool.Enqueue([gate](bool) { gate.wait(); }, 0);
    const StageRequest request = Request(kPixel, 0x5001);
    ResolveThreadState thread;
    ShaderRef out;
    u64 mask = 0;
    ResolveStageShader(*resolution_, thread, request, 0x100000, out, mask);
    EXPECT_TRUE(thread.shaderPending);
    EXPECT_EQ(out.module, nullptr);
    EXPECT_EQ(out.shader, nullptr);
    // Taken while the worker is held: once released, the compile may leave the table at once.
    std::shared_future<Compiled> compiled;
    {
        std::shared_lock lock(r.shaders.shaderLock);
        auto it = r.shaders.pendingShaders.find(request.inputKey);
        if (it != r.shaders.pendingShaders.end()) {
            compiled = it->second;
        }
    }
    release.set_value();
    ASSERT_TRUE(compiled.valid());
    compiled.wait();
    ResolveStageShader(*resolution_, thread, request, 0x100000, out, mask);
    EXPECT_FALSE(thread.shaderPending);
    EXPECT_TRUE(out.module != nullptr || out.shader != nullptr);
    EXPECT_TRUE(issues_.empty()) << issues_.front();
}

TEST_F(DeviceResolve, InTheNonBlockingModeEachNewProgramIsTranslatedOnce) {
    CompileMode() = 1;
    Renderer::Impl& r = renderer_->State();
    // A new program each frame, drawn twice, and the previous frame's drawn again: its draws are
    // skipped while it compiles and ask again, and none of them starts a second translation.
    constexpr u32 kFrames = 6;
    std::vector<std::vector<u32>> programs;
    for (u32 frame = 0; frame < kFrames; ++frame) {
        std::vector<u32> code = kPixel;
        code[2] = 0x7E0002FF; // v_mov_b32 v0, literal: the literal makes the program new
        code[3] = 0x3F800000 + frame;
        programs.push_back(code);
    }
    auto resolve = [&](u32 frame) {
        ResolveThreadState thread;
        ShaderRef out;
        u64 mask = 0;
        ResolveStageShader(*resolution_, thread, Request(programs[frame], 0x6000 + frame), 0x300000 + frame * 0x100,
                           out, mask);
        return thread.shaderPending;
    };
    for (u32 frame = 0; frame < kFrames; ++frame) {
        resolve(frame);
        resolve(frame);
        if (frame > 0) {
            resolve(frame - 1);
        }
    }
    for (u32 frame = 0; frame < kFrames; ++frame) {
        std::shared_future<Compiled> pending;
        {
            std::shared_lock lock(r.shaders.shaderLock);
            if (auto it = r.shaders.pendingShaders.find(0x6000 + frame); it != r.shaders.pendingShaders.end()) {
                pending = it->second;
            }
        }
        if (pending.valid()) {
            pending.wait();
        }
        EXPECT_FALSE(resolve(frame)) << frame;
    }
    EXPECT_EQ(r.compileCounters.translations.load(), kFrames);
    EXPECT_TRUE(issues_.empty()) << issues_.front();
}

TEST_F(DeviceResolve, ARefusedProgramIsNotedOnceAndServedFromTheTable) {
    CompileMode() = 0;
    const StageRequest request = Request(kRefused, 0x5002);
    for (int draw = 0; draw < 3; ++draw) {
        ResolveThreadState thread;
        ShaderRef out;
        u64 mask = 0;
        ResolveStageShader(*resolution_, thread, request, 0x200000, out, mask);
        EXPECT_EQ(out.module, nullptr);
        EXPECT_EQ(out.shader, nullptr);
    }
    ASSERT_EQ(issues_.size(), 1u);
    EXPECT_EQ(issues_[0].rfind("shader 200000 stage 1: ", 0), 0u) << issues_[0];
    EXPECT_EQ(renderer_->State().compileCounters.translations.load(), 1u);
}

TEST_F(DeviceResolve, SamplersTakeSlotsOfTheSamplerBindingWithinTheDeviceLimit) {
    Renderer::Impl& r = renderer_->State();
    const SamplerLimits limits = DeviceSamplerLimits(r.queues.physicalDevice);
    SamplerCalls calls = RendererSamplerCalls(r);
    std::vector<float> levels;
    auto create = calls.create;
    calls.create = [&](const VkSamplerCreateInfo& info) {
        levels.push_back(info.anisotropyEnable ? info.maxAnisotropy : 0.0f);
        return create(info);
    };
    SamplerSlots slots(std::move(calls), limits, 16, &r.textureState.textureLock);
    ThreadCacheMap<u32> thread;
    const u32 a[4] = {4u << 9, 4u * 256 << 12, 1u << 20 | 1u << 21 | 1u << 22 | 2u << 26, 0};
    const u32 b[4] = {0, 0, 0, 0};
    const u32 first = slots.Slot(thread, a);
    const u32 second = slots.Slot(thread, b);
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_NE(first, second);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_LE(levels[0], limits.maxAnisotropy);
    EXPECT_EQ(levels[0] != 0.0f, limits.anisotropyFeature);
}

TEST_F(DeviceResolve, TheRenderersServicesCarryItsPagesAndCapabilities) {
    Renderer::Impl& r = renderer_->State();
    const StageServices s = RendererStageServices(r, CpuRead{});
    EXPECT_EQ(s.noStorageReadWithoutFormat, !r.pipelineCaps.storageImageReadWithoutFormat);
    EXPECT_EQ(s.noFloatPreserve, !r.pipelineCaps.signedZeroInfNanPreserveFloat32);
    ASSERT_NE(r.hashes.pageHashes, nullptr);
    ASSERT_TRUE(s.pageValue);
    r.hashes.pageHashes[0x1234] = 0x77;
    EXPECT_EQ(s.pageValue(0x1234), 0x77u);
    EXPECT_EQ(s.pageValue(kHashedGuestPages), 0u) << "beyond the stored pages";
    r.hashes.pageHashes[0x1234] = 0;
}

} // namespace
} // namespace Gpu
