// Translation time per instruction of a 2,000-instruction vertex shader: the module build alone,
// with the run-time passes, and with the optimiser's full performance set. Both control-flow
// forms: forward branches only, and a loop around every block.
#include <vector>

#include <benchmark/benchmark.h>

#include "gpu/gcn/analysis.h"
#include "gpu/gcn/emitter.h"
#include "gpu/gcn/input.h"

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

} // namespace
