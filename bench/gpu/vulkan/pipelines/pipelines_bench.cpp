/*
 * Times graphics pipeline creation three ways: built whole in one call, linked from parts in a
 * fast and an optimised mode, and requested as a draw does and then waited for. The benchmarks
 * share one Bench, built on first use outside the timed loops, which holds the renderer, a vertex
 * shader and a pixel shader. Each iteration takes a new number to Bench::State, which turns it
 * into a different blend state. When set-up fails the renderer stays null, and each benchmark
 * tests for that before it touches anything else.
 */
#include <cstdlib>
#include <future>
#include <mutex>

#include <benchmark/benchmark.h>

#include "gpu/vulkan/pipelines/draw_pipelines.h"
#include "gpu/vulkan/pipelines/pipeline_build.h"
#include "gpu/vulkan/pipelines/pipeline_requests.h"
#include "gpu/vulkan/renderer/setup.h"
#include "support/vulkan/renderer_harness.h"

namespace {

using F = Gpu::FixedPipelineState;

// Positions come from the vertex index alone, so the pipelines need no vertex input; the output at
// location 0 feeds the pixel shader's input there.
const char* const kVertex = R"(#version 460
layout(location = 0) out vec4 color;
void main() {
    const vec2 corners[3] = vec2[](vec2(-1, -1), vec2(1, 1), vec2(-1, 1));
    gl_Position = vec4(corners[gl_VertexIndex % 3], 0, 1);
    color = vec4(gl_VertexIndex, 0, 1, 1);
}
)";
const char* const kPixel = R"(#version 460
layout(location = 0) in vec4 color;
layout(location = 0) out vec4 target;
void main() { target = color * color; }
)";

// The constructor returns early on failure and leaves the renderer null and the reason in error;
// R(), Make and State may be called only once the renderer exists.
struct Bench {
    std::unique_ptr<Gpu::Renderer> renderer;
    Gpu::ShaderRef vs, ps;
    std::string error;

    Bench() {
        // The final 0 keeps a value that is already in the environment, which is how
        // LinkedPipelines can be run with gpl. It has to come before the renderer is created.
        setenv("ZEPH_SHADER_PATH", "monolithic", 0);
        Gpu::VulkanContext* context = TestSupport::SharedVulkanDevice(&error);
        if (context == nullptr) {
            return;
        }
        Gpu::SetupInputs inputs;
        inputs.seatList = {0, 1};
        renderer = Gpu::CreateRenderer(*context, inputs, Gpu::SetupStep::None, &error);
        if (renderer == nullptr) {
            return;
        }
        // Blend baked in, so that each state below is a pipeline of its own.
        Gpu::PipelineCaps& caps = R().pipelineCaps;
        // State hands these caps to RestrictToDevice, so they are cleared before the first state
        // is made.
        caps.colorBlendEnable = caps.colorBlendEquation = caps.colorWriteMask = false;
        vs = Make(0x10, kVertex, Gpu::GlslCompiler::Vertex);
        ps = Make(0x20, kPixel, Gpu::GlslCompiler::Fragment);
    }
    Gpu::Renderer::Impl& R() { return renderer->State(); }
    Gpu::ShaderRef Make(u64 key, const char* glsl, int kind) {
        const std::vector<u32> words = R().glslCompiler->Compile(glsl, kind, error);
        Gpu::CompiledShader c;
        c.key = key;
        c.module = R().CreateShaderModule(words.data(), words.size());
        // Compiling and module creation happen outside the lock, which covers only the table. Each
        // shader needs a key of its own: a second one under the same key would replace the entry,
        // and the teardown would no longer find the first module.
        std::unique_lock lock(R().shaders.shaderLock);
        R().shaders.compiledShaders[key] = c; // the teardown destroys it
        return {key, VK_NULL_HANDLE, c.module, VK_NULL_HANDLE};
    }
    // A state of its own per n, so that no driver-side reuse hides the compile.
    F State(u32 n) {
        F s;
        s.colorCount = 1;
        s.colorFormats[0] = 37; // RGBA8 unorm
        s.flags = F::HasPixelShader;
        // Writes n as four base-19 digits, one per blend factor: n = 1000 gives 12, 14, 2 and 0,
        // since 12 + 14 × 19 + 2 × 361 = 1000. The states repeat only after 19^4 = 130,321 values.
        s.blend[0] = {1, 0xF, static_cast<u8>(n % 19), static_cast<u8>(n / 19 % 19), 0,
                      static_cast<u8>(n / 361 % 19), static_cast<u8>(n / 6859 % 19), 0};
        Gpu::RestrictToDevice(s, R().pipelineCaps);
        return s;
    }
};

Bench& Shared() {
    // Built by the first caller and destroyed at process exit.
    static Bench bench;
    return bench;
}

void WholePipelines(benchmark::State& state) {
    Bench& b = Shared();
    if (b.renderer == nullptr) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    u32 n = 0;
    for (auto _ : state) {
        VkPipeline p = Gpu::CreateGraphicsPipeline(b.R(), b.vs, b.ps, VK_NULL_HANDLE, b.State(n++), false, false);
        // Destroying the pipeline is part of the timed iteration; it keeps the pipelines from
        // piling up over the run.
        vkDestroyPipeline(b.R().queues.device, p, nullptr);
    }
    state.counters["pipelines"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(WholePipelines)->Unit(benchmark::kMillisecond);

void LinkedPipelines(benchmark::State& state) {
    Bench& b = Shared();
    if (b.renderer == nullptr || b.R().pipelineCaps.path != Gpu::ShaderPath::Gpl) {
        state.SkipWithError("library parts need ZEPH_SHADER_PATH=gpl");
        return;
    }
    const auto mode = static_cast<Gpu::LinkMode>(state.range(0));
    u32 n = 0;
    for (auto _ : state) {
        // New output parts each time, as a new blend state brings; the shader parts are reused.
        std::array<VkPipeline, 4> parts{};
        VkPipeline variant = VK_NULL_HANDLE;
        Gpu::GatherParts(b.R(), b.vs, b.ps, {}, b.State(n++), parts, variant);
        VkPipeline p = Gpu::LinkPipeline(b.R(), parts, mode);
        // Only the linked pipeline is destroyed; the parts stay, as the next iteration uses the
        // shader parts again.
        vkDestroyPipeline(b.R().queues.device, p, nullptr);
    }
    state.counters["pipelines"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(LinkedPipelines)->Arg(static_cast<int>(Gpu::LinkMode::Fast))->Arg(static_cast<int>(Gpu::LinkMode::Optimised))
    ->Unit(benchmark::kMillisecond);

// A draw of a new state in the asynchronous mode: the request, then the wait for its build.
void RequestToReady(benchmark::State& state) {
    Bench& b = Shared();
    if (b.renderer == nullptr) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    // The mode is shared by the whole process, so the old value is kept and put back after the
    // loop for whatever runs next.
    const int before = Gpu::CompileMode().exchange(1);
    u32 n = 1000;
    for (auto _ : state) {
        F s = b.State(n++);
        s.flags = 0; // no pixel stage: the build goes to the pool in every path
        // Cleared before each request so that a mark left by the last one does not carry over.
        Gpu::DrawPipelinePending() = false;
        Gpu::PrepareDrawPipelines(b.R(), b.vs, {}, {}, s);
        std::shared_future<Gpu::CompiledPipeline> building;
        {
            // The future is copied out under the lock and waited for after it is released; a build
            // that needs this lock to finish could otherwise never complete.
            std::shared_lock lock(b.R().shaders.shaderLock);
            // The key must be made from the same shaders and state as the request above, or the
            // look-up would miss the build.
            const u64 key = Gpu::PipelineKeyOf(b.vs, {}, {}, s);
            if (auto it = b.R().pipelineTables.inFlight.find(key); it != b.R().pipelineTables.inFlight.end()) {
                building = it->second;
            }
        }
        // No entry in the table means there is nothing to wait for; waiting on an empty future is
        // undefined.
        if (building.valid()) {
            building.wait();
        }
    }
    Gpu::CompileMode().store(before);
}
BENCHMARK(RequestToReady)->Unit(benchmark::kMillisecond);

} // namespace
