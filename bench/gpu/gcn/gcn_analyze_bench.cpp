// Decode plus analysis throughput, in instructions per second, on a 2,000-instruction vertex
// shader shaped like real ones: descriptor loads from user data, ALU work, buffer and image
// reads, a loop and branches over parts of the body.
#include <vector>

#include <benchmark/benchmark.h>

#include "gpu/gcn/analysis.h"
#include "gpu/gcn/input.h"
#include "orbis/common/false_positives.h"

namespace {

// Words made by the GCN assembler (llvm-mc-14 -mcpu=bonaire; see tests/gpu/gcn/gcn_words.txt).
constexpr u32 kLoadTsharp = 0xc0c40110;   // s_load_dwordx8 s[8:15], s[0:1], 0x10
constexpr u32 kLoadSsharp = 0xc0880120;   // s_load_dwordx4 s[16:19], s[0:1], 0x20
constexpr u32 kLoadVsharp = 0xc08a0500;   // s_load_dwordx4 s[20:23], s[4:5], 0x0
constexpr u32 kLoadConst = 0xc00c0110;    // s_load_dword s24, s[0:1], 0x10
constexpr u32 kSample[2] = {0xf0800f00, 0x00820000}; // image_sample v[0:3], v[0:1], s[8:15], s[16:19]
constexpr u32 kBufferLoad[2] = {0xe0002000, 0x80050001}; // buffer_load_format_x v0, v1, s[20:23], 0 idxen
constexpr u32 kMad[2] = {0xd2820000, 0x03ca0501};  // v_mad_f32 v0, v1, v2, 1.0
constexpr u32 kMul = 0x0e000501;          // v_mul_legacy_f32 v0, v1, v2
constexpr u32 kMovLiteral[2] = {0x7e0202ff, 0x41200000}; // v_mov_b32 v1, 0x41200000
constexpr u32 kCompare = 0x7c080300;      // v_cmp_gt_f32 vcc, v0, v1
constexpr u32 kSelect = 0x00000501;       // v_cndmask_b32 v0, v1, v2, vcc
constexpr u32 kAdd = 0x8004ff04;          // s_add_u32 s4, s4, 0x100 (with its literal)
constexpr u32 kAddc = 0x82058005;         // s_addc_u32 s5, s5, 0
constexpr u32 kExport[2] = {0xf80008cf, 0x03020100}; // exp pos0 v0, v1, v2, v3 done
constexpr u32 kEndpgm = 0xbf810000;

// g++ 12 takes the inserts into a vector it cannot prove non-empty for writes past its end.
ZEPH_GCC_FALSE_POSITIVE("-Wstringop-overflow")
struct Program {
    std::vector<u32> words;
    u32 instructions = 0;
    void Add(std::initializer_list<u32> w) {
        words.insert(words.end(), w);
        ++instructions;
    }
};
ZEPH_GCC_FALSE_POSITIVE_END

// Blocks of ALU, memory and image work; each ends in a branch back to its head (loops) or over
// the next block's first half (forward branches only).
Program MakeProgram(u32 count, bool loops) {
    Program p;
    p.Add({kLoadTsharp});
    p.Add({kLoadSsharp});
    p.Add({0xc0420100}); // s_load_dwordx2 s[4:5], s[0:1], 0x0
    while (p.instructions + 16 < count) {
        const std::size_t head = p.words.size();
        p.Add({kLoadVsharp});
        p.Add({kBufferLoad[0], kBufferLoad[1]});
        p.Add({kSample[0], kSample[1]});
        p.Add({kMad[0], kMad[1]});
        p.Add({kMul});
        p.Add({kMovLiteral[0], kMovLiteral[1]});
        p.Add({kCompare});
        p.Add({kSelect});
        p.Add({kLoadConst});
        p.Add({kAdd, 0x100});
        p.Add({kAddc});
        // s_cbranch_scc0 back to the block's first instruction, or over the next block's
        // first four instructions (seven words).
        const u32 pc = static_cast<u32>(p.words.size());
        const s32 offset = loops ? static_cast<s32>(head) - static_cast<s32>(pc) - 1 : 7;
        p.Add({0xbf840000 | (static_cast<u32>(offset) & 0xFFFF)});
    }
    if (!loops) { // the last branch lands past this first half of a block
        p.Add({kLoadVsharp});
        p.Add({kBufferLoad[0], kBufferLoad[1]});
        p.Add({kSample[0], kSample[1]});
        p.Add({kMad[0], kMad[1]});
    }
    p.Add({kExport[0], kExport[1]});
    p.Add({kEndpgm});
    return p;
}

void BM_DecodeAndAnalyze(benchmark::State& state) {
    const Program program = MakeProgram(static_cast<u32>(state.range(0)), state.range(1) != 0);
    Gcn::Input input;
    input.code = program.words;
    input.pgmRsrc2 = 6 << 1;
    for (auto _ : state) {
        Gcn::Analysis a = Gcn::Analyze(input);
        if (!a.error.empty()) {
            state.SkipWithError(a.error.c_str());
            break;
        }
        benchmark::DoNotOptimize(a);
    }
    state.counters["instructions/s"] = benchmark::Counter(
        static_cast<double>(program.instructions) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
// Second argument: 0 forward branches only, 1 a loop per block.
BENCHMARK(BM_DecodeAndAnalyze)->Args({2000, 0})->Args({2000, 1});

void BM_DecodeOnly(benchmark::State& state) {
    const Program program = MakeProgram(static_cast<u32>(state.range(0)), true);
    std::vector<Gcn::Instruction> out;
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(Gcn::Decode(program.words, 0, {}, out));
    }
    state.counters["instructions/s"] = benchmark::Counter(
        static_cast<double>(program.instructions) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeOnly)->Arg(2000);

} // namespace
