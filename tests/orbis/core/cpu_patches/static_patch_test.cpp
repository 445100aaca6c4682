// Static patching of whole functions: counters for the typical shapes, and the same results
// from the code before and after patching (registers, flags, memory and the red zone).
#include <csignal>
#include <functional>
#include <random>
#include <ucontext.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "guest_code.h"
#include "orbis/core/cpu_patches/analysis.h"
#include "orbis/core/cpu_patches/patch_rules.h"
#include "orbis/core/cpu_patches/static_patch.h"

namespace CpuPatchTest {
namespace {

using Core::StaticPatchCounters;
using Gen = Xbyak::CodeGenerator;
using Slot = StaticPatchCounters::Slot;

struct PretendNoSse4a {
    explicit PretendNoSse4a(bool on) : on_(on) { Core::SetPretendHostWithoutSse4a(on); }
    ~PretendNoSse4a() {
        if (on_) {
            Core::SetPretendHostWithoutSse4a(false);
        }
    }
    bool on_;
};

// The reference run of code with EXTRQ on a processor without SSE4a (the patcher's whole reason):
// the register form is carried out from its definition (bits index .. index + length - 1 of the
// destination's low quadword, a length of 0 meaning 64; the high quadword cleared, as the
// processors that have it leave it).
class ReferenceExtrq {
public:
    ReferenceExtrq() : active_(!Core::HostHasSse4a()) {
        if (active_) {
            struct sigaction action {};
            action.sa_sigaction = &Handle;
            action.sa_flags = SA_SIGINFO;
            sigemptyset(&action.sa_mask);
            sigaction(SIGILL, &action, &previous_);
        }
    }
    ~ReferenceExtrq() {
        if (active_) {
            sigaction(SIGILL, &previous_, nullptr);
        }
    }

private:
    static void Handle(int, siginfo_t*, void* context) {
        auto* uc = static_cast<ucontext_t*>(context);
        const auto* pc = reinterpret_cast<const u8*>(uc->uc_mcontext.gregs[REG_RIP]);
        if (pc[0] != 0x66 || pc[1] != 0x0F || pc[2] != 0x79 || pc[3] < 0xC0 || uc->uc_mcontext.fpregs == nullptr) {
            std::signal(SIGILL, SIG_DFL); // not the instruction this stands in for: fail as the processor does
            return;
        }
        auto* xmm = uc->uc_mcontext.fpregs->_xmm;
        const auto low = [&](int r) { return u64(xmm[r].element[0]) | u64(xmm[r].element[1]) << 32; };
        const int dst = (pc[3] >> 3) & 7;
        const int src = pc[3] & 7;
        const u64 control = low(src);
        const u32 length = static_cast<u32>(control & 63);
        const u32 index = static_cast<u32>((control >> 8) & 63);
        const u64 field = low(dst) >> index;
        const u64 result = length == 0 ? field : field & ((u64{1} << length) - 1);
        xmm[dst].element[0] = static_cast<u32>(result);
        xmm[dst].element[1] = static_cast<u32>(result >> 32);
        xmm[dst].element[2] = 0;
        xmm[dst].element[3] = 0;
        uc->uc_mcontext.gregs[REG_RIP] += 4;
    }

    bool active_;
    struct sigaction previous_ {};
};

alignas(64) std::array<u8, 4096> g_data;

void ResetData() {
    for (std::size_t i = 0; i < g_data.size(); ++i) {
        g_data[i] = static_cast<u8>(i * 13 + 5);
    }
}
u64 Data(u64 offset) { return reinterpret_cast<u64>(g_data.data()) + offset; }

CpuState Input(u64 rdi, u64 esi_or_rsi = Data(0)) {
    CpuState s;
    for (int r = 0; r < 16; ++r) {
        s.gpr[r] = 0x0101010101010101ull * (r + 1);
    }
    for (int x = 0; x < 16; ++x) {
        s.xmm[x][0] = 0x1111111111111111ull * (x + 1);
        s.xmm[x][1] = ~s.xmm[x][0];
    }
    s.xmm[3][0] = 0x0804; // extrq xmm2, xmm3: length 4, index 8
    s.xmm[5][0] = 0x1010; // extrq xmm4, xmm5: length 16, index 16
    s.gpr[RDI] = rdi;
    s.gpr[RSI] = esi_or_rsi;
    s.gpr[RDX] = Data(256);
    return s;
}

struct Marks {
    std::map<std::string, u64> at;
};

struct Scenario {
    const char* name;
    bool pretend_no_sse4a;
    std::function<void(Gen&, Marks&)> emit;
    std::vector<std::pair<Slot, u64>> counters;
    std::vector<CpuState> inputs;
    // Checks on the patched bytes: (mark, expected first byte); 0 means "unchanged".
    std::vector<std::pair<std::string, int>> bytes;
    // A call's return address (native copy or trampoline) is left in the red zone.
    bool leaves_return_address = false;
};

void Mark(Gen& g, Marks& m, const char* name) { m.at[name] = reinterpret_cast<u64>(g.getCurr()); }

void ExtrqReg(Gen& g, int dst, int src) { g.db(0x66), g.db(0x0F), g.db(0x79), g.db(0xC0 | dst << 3 | src); }

// The same EXTRQ, reached by a branch, preceded by a RET and followed by a branch target.
void IsolatedExtrq(Gen& g, Marks& m) {
    Xbyak::Label a, b;
    g.test(g.esi, g.esi); // too short, with what follows, to hold a 10-byte island run
    g.jnz(b);
    g.test(g.edi, g.edi);
    g.jz(a);
    g.ret();
    g.L(a);
    Mark(g, m, "extrq");
    ExtrqReg(g, 2, 3);
    g.L(b);
    g.add(g.eax, 1);
    g.ret();
}

const Scenario kScenarios[] = {
    {"thread block read patched at its place", false,
     [](Gen& g, Marks& m) {
         Mark(g, m, "mov");
         const u8 mov[] = {0x64, 0x48, 0x8B, 0x04, 0x25, 0x28, 0, 0, 0};
         g.db(mov, sizeof(mov));
         g.ret();
     },
     {{StaticPatchCounters::PatchedInPlace, 1}, {StaticPatchCounters::ShortCpuPatches, 0}},
     {},
     {{"mov", 0xE9}}},
    {"short EXTRQ moved with its neighbour", true,
     [](Gen& g, Marks& m) {
         Mark(g, m, "extrq");
         ExtrqReg(g, 2, 3);
         g.add(g.eax, 1);
         g.ret();
     },
     {{StaticPatchCounters::ShortCpuPatches, 1}, {StaticPatchCounters::ShortCpuPatchesApplied, 1}},
     {Input(0)},
     {{"extrq", 0xE9}}},
    {"isolated EXTRQ without islands is unsupported", true, IsolatedExtrq,
     {{StaticPatchCounters::ShortCpuPatches, 1}, {StaticPatchCounters::Unsupported, 1},
      {StaticPatchCounters::ShortCpuPatchesApplied, 0}},
     {Input(1), Input(2, 0)},
     {{"extrq", 0}}},
    {"isolated EXTRQ linked to a large island", true,
     [](Gen& g, Marks& m) {
         ExtrqReg(g, 4, 5);
         g.add(g.rax, 0x12345678); // completes a 10-byte run: a large island behind its jump
         IsolatedExtrq(g, m);
     },
     {{StaticPatchCounters::ShortCpuPatches, 2}, {StaticPatchCounters::ShortCpuPatchesApplied, 2},
      {StaticPatchCounters::Unsupported, 0}},
     {Input(0, 0), Input(1), Input(2, 0)},
     {{"extrq", 0xEB}}},
    {"red-zone stores are wrapped, stack users are not", false,
     [](Gen& g, Marks& m) {
         g.mov(g.qword[g.rsp - 16], g.rsi);
         Mark(g, m, "store");
         g.mov(g.dword[g.rdi], g.eax);
         g.mov(g.ecx, 5);
         Mark(g, m, "push");
         g.push(g.qword[g.rdi]);
         g.pop(g.rcx);
         g.mov(g.rdx, g.qword[g.rsp - 16]);
         Mark(g, m, "late");
         g.mov(g.dword[g.rdi + 4], g.eax); // nothing live any more
         g.ret();
     },
     {{StaticPatchCounters::RedZoneFunctions, 1}, {StaticPatchCounters::MemoryInstructions, 2},
      {StaticPatchCounters::Short, 2}, {StaticPatchCounters::MemoryInstructionsPatched, 1},
      {StaticPatchCounters::StackDependent, 1}},
     {Input(Data(64))},
     {{"store", 0xE9}, {"push", 0}, {"late", 0}}},
    {"unresolved indirect jump keeps everything live", false,
     [](Gen& g, Marks& m) {
         Xbyak::Label x;
         g.mov(g.qword[g.rsp - 8], g.rsi);
         Mark(g, m, "short");
         g.mov(g.eax, g.dword[g.rdi + 8]);
         Mark(g, m, "long");
         g.mov(g.rax, g.qword[g.rdi + 0x100]);
         g.test(g.esi, g.esi);
         g.je(x);
         g.jmp(g.qword[g.rdi]);
         g.L(x);
         g.mov(g.rcx, g.qword[g.rsp - 8]);
         g.ret();
     },
     {{StaticPatchCounters::IndirectRedZoneFunctions, 1}, {StaticPatchCounters::MemoryInstructions, 3},
      {StaticPatchCounters::ControlFlow, 1}, {StaticPatchCounters::Unrelocatable, 1},
      {StaticPatchCounters::MemoryInstructionsPatched, 1}},
     {Input(Data(64), 0)},
     {{"short", 0}, {"long", 0xE9}}},
    {"indirect call through memory with live red-zone bytes", false,
     [](Gen& g, Marks& m) {
         Xbyak::Label slot, callee;
         g.mov(g.qword[g.rsp - 16], g.rsi);
         Mark(g, m, "call");
         g.call(g.qword[g.rip + slot]);
         g.mov(g.rcx, g.qword[g.rsp - 16]);
         g.ret();
         g.L(callee);
         g.lea(g.rax, g.ptr[g.rdi + 1]);
         g.ret();
         g.align(8);
         g.L(slot);
         g.putL(callee);
     },
     {{StaticPatchCounters::MemoryInstructions, 1}, {StaticPatchCounters::MemoryInstructionsPatched, 1}},
     {Input(7)},
     {{"call", 0xE9}},
     true},
    {"call through a stack slot is no memory instruction", false,
     [](Gen& g, Marks& m) {
         g.mov(g.qword[g.rsp - 16], g.rsi);
         Mark(g, m, "call");
         g.call(g.qword[g.rsp + 8]);
         g.mov(g.rcx, g.qword[g.rsp - 16]);
         g.ret();
     },
     {{StaticPatchCounters::MemoryInstructions, 0}},
     {},
     {{"call", 0}}},
    {"relocated branch and RIP-relative load", true,
     [](Gen& g, Marks& m) {
         Xbyak::Label data, skip;
         Mark(g, m, "first");
         ExtrqReg(g, 2, 3);
         g.mov(g.eax, g.dword[g.rip + data]);
         g.test(g.edi, g.edi);
         Mark(g, m, "second");
         ExtrqReg(g, 4, 5);
         g.jz(skip);
         g.add(g.eax, 5);
         g.L(skip);
         g.ret();
         g.align(4);
         g.L(data);
         g.dd(0x1234);
     },
     {{StaticPatchCounters::ShortCpuPatchesApplied, 2}},
     {Input(0), Input(1)},
     {{"first", 0xE9}, {"second", 0xE9}}},
    {"island chain through a small island", false,
     [](Gen& g, Marks& m) {
         Xbyak::Label x1, x2, i, j;
         const u64 base = reinterpret_cast<u64>(g.getCode());
         const auto pad_to = [&](u64 offset) {
             while (reinterpret_cast<u64>(g.getCurr()) - base < offset) {
                 g.int3();
             }
         };
         g.mov(g.qword[g.rsp - 16], g.rdi);
         for (int k = 0; k < 6; ++k) {
             g.mov(g.ecx, 0x100 + k);
         }
         g.mov(g.r9, g.qword[g.rsi + 8]); // 11-byte run: large island
         g.add(g.r9, 0x1000);
         g.jmp(x1, Gen::T_NEAR);
         pad_to(150);
         g.L(x1);
         m.at["small island"] = reinterpret_cast<u64>(g.getCurr()) + 5;
         m.at["large island"] = reinterpret_cast<u64>(g.getCode()) + 40;
         g.mov(g.r8d, g.dword[g.rsi]); // 7-byte run: small island
         g.add(g.r8d, 7);
         g.jmp(x2, Gen::T_NEAR);
         pad_to(262);
         g.L(x2);
         g.test(g.edi, g.edi);
         g.jz(i);
         g.jmp(j);
         g.L(i);
         Mark(g, m, "leftover");
         g.mov(g.dword[g.rdx], g.r8d); // a branch target between a jump and a branch target
         g.L(j);
         Mark(g, m, "next");
         g.mov(g.dword[g.rdx + 4], g.r9d);
         g.mov(g.rax, g.qword[g.rsp - 16]);
         g.ret();
     },
     {{StaticPatchCounters::MemoryInstructions, 4}, {StaticPatchCounters::MemoryInstructionsPatched, 4},
      {StaticPatchCounters::Unrelocatable, 0}},
     {Input(0, Data(32)), Input(1, Data(32))},
     {{"leftover", 0xEB}, {"small island", 0xEB}, {"large island", 0xE9}, {"next", 0xE9}}},
};

void ExpectSame(const CpuState& a, const CpuState& b, const std::string& what) {
    for (int r = 0; r < 16; ++r) {
        EXPECT_EQ(a.gpr[r], b.gpr[r]) << what << " gpr " << r;
    }
    EXPECT_EQ(a.rflags & kFlagsMask, b.rflags & kFlagsMask) << what;
    for (int x = 0; x < 16; ++x) {
        EXPECT_EQ(a.xmm[x][0], b.xmm[x][0]) << what << " xmm" << x;
    }
}

TEST(StaticPatching, TypicalShapes) {
    Runner runner;
    for (const auto& s : kScenarios) {
        SCOPED_TRACE(s.name);
        Module m(0x2000);
        Marks marks;
        s.emit(m.code(), marks);
        const std::vector<u8> before = m.Bytes();
        const auto* native = static_cast<const u8*>(CopyCode(m.base, m.size));
        StaticPatchCounters counters;
        {
            PretendNoSse4a pretend(s.pretend_no_sse4a);
            const u64 start = m.base;
            Core::PatchSegmentStatically(counters, m.base, m.size, &start, 1, true);
        }
        EXPECT_EQ(counters[StaticPatchCounters::Functions], 1u);
        for (const auto& [slot, want] : s.counters) {
            EXPECT_EQ(counters[slot], want) << "counter " << slot;
        }
        for (const auto& [mark, first] : s.bytes) {
            const u64 at = marks.at.at(mark);
            const u8 now = *reinterpret_cast<const u8*>(at);
            EXPECT_EQ(now, first ? first : before[at - m.base]) << mark;
        }
        for (std::size_t k = 0; k < s.inputs.size(); ++k) {
            const std::string what = fmt::format("input {}", k);
            ResetData();
            const CpuState want = [&] {
                ReferenceExtrq reference;
                return runner.Run(native, s.inputs[k]);
            }();
            auto want_stack = runner.StackWindow();
            const auto want_data = g_data;
            ResetData();
            const CpuState got = runner.Run(reinterpret_cast<const void*>(m.base), s.inputs[k]);
            ExpectSame(want, got, what);
            auto got_stack = runner.StackWindow();
            if (s.leaves_return_address) {
                const std::size_t slot = Runner::kCompared - 16; // below the function's own return address
                std::fill_n(want_stack.begin() + slot, 8, 0);
                std::fill_n(got_stack.begin() + slot, 8, 0);
            }
            EXPECT_EQ(got_stack, want_stack) << what;
            EXPECT_EQ(g_data, want_data) << what;
        }
    }
}

TEST(StaticPatching, NothingWithoutFunctionStartsInTheSegment) {
    Module m(0x1000);
    const u8 code[] = {0x64, 0x48, 0x8B, 0x04, 0x25, 0x28, 0, 0, 0, 0xC3};
    std::memcpy(reinterpret_cast<void*>(m.base), code, sizeof(code));
    const u64 outside = m.base + 0x2000;
    StaticPatchCounters counters;
    counters[StaticPatchCounters::Functions] = 99; // zeroed by the call
    Core::PatchSegmentStatically(counters, m.base, m.size, &outside, 1, true);
    EXPECT_EQ(counters.values, StaticPatchCounters{}.values);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(m.base), code, sizeof(code)), 0);
    Core::PatchSegmentStatically(counters, m.base, m.size, nullptr, 0, true);
    EXPECT_EQ(counters.values, StaticPatchCounters{}.values);
}

// Random instruction sequences: whatever the patcher writes lies inside the function, starts at
// an instruction boundary or inside its own earlier writes, never splits an instruction that a
// branch lands on, and every near jump it writes leads into the trampoline area or the function.
TEST(StaticPatching, RandomSequencesOnlyChangeWholeInstructions) {
    PretendNoSse4a pretend(true);
    std::mt19937_64 rng(20261221);
    const auto& decoder = Core::GetPatchDecoder().decoder;
    StaticPatchCounters total;
    for (int iteration = 0; iteration < 150; ++iteration) {
        Module m(0x4000);
        auto& g = m.code();
        const int count = 40 + static_cast<int>(rng() % 80);
        std::vector<Xbyak::Label> labels(count + 1);
        std::vector<u64> starts;
        std::set<u64> targets;
        std::vector<std::pair<int, int>> jumps; // (from instruction, to instruction)
        g.mov(g.qword[g.rsp - 8], g.rax);
        for (int n = 0; n < count; ++n) {
            g.L(labels[n]);
            starts.push_back(m.Here());
            const int pick = static_cast<int>(rng() % 16);
            const Xbyak::Reg64 r(pick == 4 ? 0 : pick); // never RSP
            const int disp = static_cast<int>(rng() % 64) * 8;
            switch (rng() % 12) {
            case 0: g.mov(g.qword[g.rsp - (8 + disp % 120)], r); break;
            case 1: g.mov(Xbyak::Reg32(r.getIdx()), g.dword[g.rdi + disp]); break;
            case 2: g.mov(g.qword[g.rsi + disp], r); break;
            case 3: g.add(r, static_cast<int>(rng() % 100)); break;
            case 4: ExtrqReg(g, static_cast<int>(rng() % 8), static_cast<int>(rng() % 8)); break;
            case 5: g.db(0xF2), g.db(0x0F), g.db(0x79), g.db(0xC0 | static_cast<u8>(rng() % 64)); break;
            case 6: {
                const u8 fs[] = {0x64, 0x48, 0x8B, 0x04, 0x25, static_cast<u8>(rng() % 7 * 8), 0, 0, 0};
                g.db(fs, sizeof(fs));
                break;
            }
            case 7: {
                const int to = n + 1 + static_cast<int>(rng() % std::max(1, count - n));
                jumps.emplace_back(n, std::min(to, count));
                g.jz(labels[std::min(to, count)], Gen::T_NEAR);
                break;
            }
            case 8: g.mov(r, g.qword[g.rsp - (8 + disp % 120)]); break;
            case 9: g.db(0xF3), g.db(0x0F), g.db(0x2B), g.db(0x07); break; // movntss [rdi], xmm0
            case 10: g.call(g.qword[g.rdi + disp]); break;
            default: {
                // Any straight-line instruction the decoder accepts.
                for (;;) {
                    u8 bytes[15];
                    for (auto& b : bytes) {
                        b = static_cast<u8>(rng());
                    }
                    ZydisDecodedInstruction ins;
                    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
                    if (ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, bytes, 15, &ins, ops)) &&
                        ins.meta.category != ZYDIS_CATEGORY_COND_BR && ins.meta.category != ZYDIS_CATEGORY_UNCOND_BR &&
                        ins.meta.category != ZYDIS_CATEGORY_CALL && ins.meta.category != ZYDIS_CATEGORY_RET &&
                        ins.meta.category != ZYDIS_CATEGORY_INTERRUPT && ins.meta.category != ZYDIS_CATEGORY_SYSRET &&
                        ins.mnemonic != ZYDIS_MNEMONIC_UD2) {
                        g.db(bytes, ins.length);
                        break;
                    }
                }
                break;
            }
            }
        }
        g.L(labels[count]);
        starts.push_back(m.Here());
        g.ret();
        const u64 end = m.Here();
        for (const auto& [from, to] : jumps) {
            targets.insert(starts[to]);
        }
        const std::vector<u8> before = m.Bytes();
        const u64 fn = m.base;
        StaticPatchCounters counters;
        Core::PatchSegmentStatically(counters, m.base, end - m.base, &fn, 1, true);
        total += counters;

        std::set<u64> boundaries(starts.begin(), starts.end());
        boundaries.insert(m.base);
        // Islands are written inside earlier sites; every other site starts at an instruction.
        std::vector<std::pair<u64, u64>> covered;
        for (const auto& [a, b] : m.state->written_ranges) {
            ASSERT_GE(a, m.base);
            ASSERT_LE(b, end) << "write past the function";
            const bool inside_earlier = std::any_of(covered.begin(), covered.end(), [&](const auto& c) {
                return a >= c.first && b <= c.second;
            });
            ASSERT_TRUE(boundaries.contains(a) || inside_earlier) << "write starts inside an instruction";
            if (!inside_earlier) {
                covered.emplace_back(a, b);
            }
        }
        const auto in_covered = [&](u64 addr) {
            return std::any_of(covered.begin(), covered.end(),
                               [&](const auto& c) { return addr > c.first && addr < c.second; });
        };
        for (u64 a = m.base; a < m.base + m.size; ++a) {
            if (before[a - m.base] != *reinterpret_cast<const u8*>(a)) {
                ASSERT_TRUE(std::any_of(covered.begin(), covered.end(),
                                        [&](const auto& c) { return a >= c.first && a < c.second; }))
                    << "byte changed outside every write";
            }
        }
        for (const u64 t : targets) {
            EXPECT_FALSE(in_covered(t)) << "a branch target was overwritten from inside";
        }
        // Decode each original instruction start that no write covered: it is unchanged.
        for (const u64 s : starts) {
            if (!in_covered(s) && !std::any_of(covered.begin(), covered.end(),
                                               [&](const auto& c) { return s == c.first; })) {
                const auto ins = Core::AnalyzeInstruction(s, end);
                ASSERT_GT(ins.Length(), 0u);
                EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(s), before.data() + (s - m.base), ins.Length()),
                          0);
            }
        }
        for (const auto& [a, b] : m.state->written_ranges) {
            const u8 op = *reinterpret_cast<const u8*>(a);
            if (op == 0xE9 && b - a == 5) {
                s32 rel;
                std::memcpy(&rel, reinterpret_cast<const void*>(a + 1), 4);
                const u64 to = a + 5 + static_cast<u64>(static_cast<s64>(rel));
                EXPECT_TRUE((to >= m.state->TrampolineStart() &&
                             to < m.state->TrampolineStart() + Core::kTrampolineAreaSize) ||
                            (to >= m.base && to < end));
            }
        }
    }
    // The sequences exercise every way of patching.
    EXPECT_GT(total[StaticPatchCounters::PatchedInPlace], 0u);
    EXPECT_GT(total[StaticPatchCounters::ShortCpuPatchesApplied], 0u);
    EXPECT_GT(total[StaticPatchCounters::MemoryInstructionsPatched], 0u);
    EXPECT_GT(total[StaticPatchCounters::Unsupported] + total[StaticPatchCounters::Unrelocatable], 0u);
}

} // namespace
} // namespace CpuPatchTest
