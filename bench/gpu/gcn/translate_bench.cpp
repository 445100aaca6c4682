// Translation time per instruction of a 2,000-instruction vertex shader: the module build alone,
// with the run-time passes, and with the optimiser's full performance set. Both control-flow
// forms: forward branches only, and a loop around every block. VersusGlsl sets the translation
// with the run-time passes (what a game's first draw of a program waits for) beside shaderc
// compiling the same shader written in GLSL with -O, in one run.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <shaderc/shaderc.hpp>

#include "gpu/gcn/analysis.h"
#include "gpu/gcn/emit_spirv.h"
#include "gpu/gcn/emitter.h"
#include "gpu/gcn/input.h"
#include "support/side_by_side.h"

namespace {

// Words made by the GCN assembler (llvm-mc-14 -mcpu=bonaire; see tests/gpu/gcn/gcn_words.txt).
constexpr u32 kMovS4Zero = 0xbe840380;    // s_mov_b32 s4, 0
constexpr u32 kMovV1S4 = 0x7e020204;      // v_mov_b32 v1, s4
constexpr u32 kMovVcc = 0xbeea0400;       // s_mov_b64 vcc, s[0:1]
constexpr u32 kSkipOne = 0xbf860001;      // s_cbranch_vccz 1
constexpr u32 kMovV1One = 0x7e0202f2;     // v_mov_b32 v1, 1.0
constexpr u32 kMovV1Two = 0x7e0202f4;     // v_mov_b32 v1, 2.0
constexpr u32 kParam0[2] = {0xf800020f, 0x01010100}; // exp param0 v0, v1, v1, v1
constexpr u32 kPos0[2] = {0xf80008cf, 0x01010101};   // exp pos0 v1, v1, v1, v1 done
constexpr u32 kEndpgm = 0xbf810000;
constexpr u32 kVcczBase = 0xbf860000;     // s_cbranch_vccz with the offset in the low half

struct Program {
    std::vector<u32> words;
    u32 instructions = 0;
    void Add(std::initializer_list<u32> w) {
        words.insert(words.end(), w);
        ++instructions;
    }
};

Program MakeProgram(u32 count, bool loops) {
    Program p;
    while (p.instructions + 12 < count) {
        const u32 head = static_cast<u32>(p.words.size());
        p.Add({kMovS4Zero});
        p.Add({kMovV1S4});
        p.Add({kMovVcc});
        p.Add({kSkipOne});
        p.Add({kMovV1One});
        p.Add({kMovV1Two});
        p.Add({kParam0[0], kParam0[1]});
        if (loops) {
            const u32 pc = static_cast<u32>(p.words.size());
            const s32 offset = static_cast<s32>(head) - static_cast<s32>(pc + 1);
            p.Add({kVcczBase | (static_cast<u32>(offset) & 0xFFFF)});
        }
    }
    p.Add({kPos0[0], kPos0[1]});
    p.Add({kEndpgm});
    return p;
}

enum Mode { kBuildOnly = 0, kRunTimePasses = 1, kPerformancePasses = 2 };

void Translate(benchmark::State& state) {
    const Program program = MakeProgram(2000, state.range(1) != 0);
    Gcn::Input input;
    input.code = program.words;
    input.pgmRsrc2 = 4 << 1;
    const Gcn::Analysis analysis = Gcn::Analyze(input);
    if (!analysis.error.empty()) {
        state.SkipWithError(analysis.error.c_str());
        return;
    }
    const Mode mode = static_cast<Mode>(state.range(0));
    for (auto _ : state) {
        Gcn::Words words;
        u64 mask = 0;
        if (mode == kBuildOnly) {
            Gcn::Emitter emitter(analysis, input, {});
            emitter.DeclareStandard();
            emitter.BuildModule(words, mask);
        } else {
            std::string error;
            if (!Gcn::EmitSpirv(analysis, input, {}, words, mask, error, mode == kPerformancePasses)) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
        benchmark::DoNotOptimize(words.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * program.instructions);
}

BENCHMARK(Translate)
    ->ArgNames({"mode", "loops"})
    ->ArgsProduct({{kBuildOnly, kRunTimePasses, kPerformancePasses}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The GLSL of MakeProgram's shader: the same registers as variables, the same uniform branch on
// VCC (the user data in s[0:1]) in every block, and the loop form around each block.
std::string MakeGlsl(u32 count, bool loops) {
    std::string s = "#version 450\n"
                    "layout(push_constant) uniform UserData { uint s0; uint s1; } u;\n"
                    "layout(location = 0) out vec4 param0;\n"
                    "void main() {\n"
                    "  float v0 = uintBitsToFloat(uint(gl_VertexIndex));\n"
                    "  float v1 = 0.0;\n"
                    "  uint s4 = 0u, vccLo = 0u, vccHi = 0u;\n";
    const std::string body = "  s4 = 0u; v1 = uintBitsToFloat(s4); vccLo = u.s0; vccHi = u.s1;\n"
                             "  if (vccLo != 0u || vccHi != 0u) { v1 = 1.0; }\n"
                             "  v1 = 2.0;\n"
                             "  param0 = vec4(v0, v1, v1, v1);\n";
    for (u32 instructions = 0; instructions + 12 < count; instructions += loops ? 8 : 7) {
        s += loops ? "  do {\n" + body + "  } while (vccLo == 0u && vccHi == 0u);\n" : body;
    }
    return s + "  gl_Position = vec4(v1);\n}\n";
}

void VersusGlsl(benchmark::State& state) {
    const bool loops = state.range(0) != 0;
    const Program program = MakeProgram(2000, loops);
    Gcn::Input input;
    input.code = program.words;
    input.pgmRsrc2 = 4 << 1;
    const Gcn::Analysis analysis = Gcn::Analyze(input);
    const std::string glsl = MakeGlsl(2000, loops);
    shaderc::Compiler compiler;
    shaderc::CompileOptions options;
    options.SetTargetEnvironment(shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
    options.SetTargetSpirv(shaderc_spirv_version_1_6);
    options.SetOptimizationLevel(shaderc_optimization_level_performance);
    std::string error;
    bool compiled = true;
    auto ours = [&] {
        Gcn::Words words;
        u64 mask = 0;
        compiled &= Gcn::EmitSpirv(analysis, input, {}, words, mask, error, false);
        benchmark::DoNotOptimize(words.data());
    };
    auto reference = [&] {
        const shaderc::SpvCompilationResult result =
            compiler.CompileGlslToSpv(glsl, shaderc_vertex_shader, "bench", options);
        compiled &= result.GetCompilationStatus() == shaderc_compilation_status_success;
        benchmark::DoNotOptimize(result.cbegin());
    };
    // The compiler's first call also sets up its own tables.
    ours();
    reference();
    Bench::SideBySide pair;
    for (auto _ : state) {
        pair.Round(ours, reference);
    }
    if (!compiled) {
        state.SkipWithError("a compile failed");
        return;
    }
    pair.Report(state);
}
BENCHMARK(VersusGlsl)->ArgName("loops")->Arg(0)->Arg(1)->Iterations(15)->Unit(benchmark::kMillisecond);

} // namespace
