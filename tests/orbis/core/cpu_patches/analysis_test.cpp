// Instruction records, function recovery with switch tables, and red-zone liveness.
#include <functional>
#include <gtest/gtest.h>

#include "guest_code.h"
#include "orbis/core/cpu_patches/analysis.h"

namespace CpuPatchTest {
namespace {

using Core::RedZoneBytes;
using Gen = Xbyak::CodeGenerator;

RedZoneBytes Bits(int from, int to) { // [from, to)
    RedZoneBytes r = 0;
    for (int i = from; i < to; ++i) {
        r |= static_cast<RedZoneBytes>(1) << i;
    }
    return r;
}

// A plain executable buffer for code that is only decoded.
struct Buffer {
    Buffer() : code(4096) {}
    u64 Address() const { return reinterpret_cast<u64>(code.getCode()); }
    u64 End() const { return Address() + code.getSize(); }
    Gen code;
};

TEST(AnalyzeInstruction, RedZoneBytesAndStackDeltas) {
    struct Case {
        const char* name;
        std::function<void(Gen&)> emit;
        RedZoneBytes reads, writes;
        bool red_zone, address_taken, delta_known;
        s64 delta;
        bool loads_sp, writes_sp, memory;
    } cases[] = {
        {"mov [rsp-8], rax", [](Gen& g) { g.mov(g.qword[g.rsp - 8], g.rax); }, 0, Bits(120, 128), true, false, false,
         0, false, false, false},
        {"mov eax, [rsp-4]", [](Gen& g) { g.mov(g.eax, g.dword[g.rsp - 4]); }, Bits(124, 128), 0, true, false, false,
         0, false, false, false},
        {"mov [rsp-0x90], rax", [](Gen& g) { g.mov(g.qword[g.rsp - 0x90], g.rax); }, 0, 0, true, false, false, 0,
         false, false, false},
        {"mov byte [rsp-1], 0", [](Gen& g) { g.mov(g.byte[g.rsp - 1], 0); }, 0, Bits(127, 128), true, false, false, 0,
         false, false, false},
        {"lea rsp, [rsp-0x20]", [](Gen& g) { g.lea(g.rsp, g.ptr[g.rsp - 0x20]); }, 0, 0, false, false, true, -32,
         false, true, false},
        {"lea rax, [rsp-0x20]", [](Gen& g) { g.lea(g.rax, g.ptr[g.rsp - 0x20]); }, 0, 0, true, true, false, 0, false,
         false, false},
        {"push rbx", [](Gen& g) { g.push(g.rbx); }, 0, 0, false, false, true, -8, false, true, false},
        {"popfq", [](Gen& g) { g.popfq(); }, 0, 0, false, false, true, 8, false, true, false},
        {"add rsp, 0x18", [](Gen& g) { g.add(g.rsp, 0x18); }, 0, 0, false, false, true, 24, false, true, false},
        {"sub rsp, 0x18", [](Gen& g) { g.sub(g.rsp, 0x18); }, 0, 0, false, false, true, -24, false, true, false},
        {"mov rsp, [rbp+8]", [](Gen& g) { g.mov(g.rsp, g.ptr[g.rbp + 8]); }, 0, 0, false, false, false, 0, true, true,
         true},
        {"and rsp, -16", [](Gen& g) { g.and_(g.rsp, -16); }, 0, 0, false, false, false, 0, false, true, false},
        {"call [rax]", [](Gen& g) { g.call(g.qword[g.rax]); }, 0, 0, false, false, false, 0, false, false, true},
        {"mov [rdi], eax", [](Gen& g) { g.mov(g.dword[g.rdi], g.eax); }, 0, 0, false, false, false, 0, false, false,
         true},
        {"lea rax, [rdi+8]", [](Gen& g) { g.lea(g.rax, g.ptr[g.rdi + 8]); }, 0, 0, false, false, false, 0, false,
         false, false},
        {"push qword [rdi]", [](Gen& g) { g.push(g.qword[g.rdi]); }, 0, 0, false, false, true, -8, false, true, true},
    };
    for (const auto& c : cases) {
        Buffer b;
        c.emit(b.code);
        const auto r = Core::AnalyzeInstruction(b.Address(), b.End());
        ASSERT_EQ(r.Length(), b.code.getSize()) << c.name;
        EXPECT_TRUE(r.red_zone_reads == c.reads) << c.name;
        EXPECT_TRUE(r.red_zone_writes == c.writes) << c.name;
        EXPECT_EQ(r.accesses_red_zone, c.red_zone) << c.name;
        EXPECT_EQ(r.red_zone_address_taken, c.address_taken) << c.name;
        EXPECT_EQ(r.stack_delta_known, c.delta_known) << c.name;
        if (c.delta_known) {
            EXPECT_EQ(r.stack_delta, c.delta) << c.name;
        }
        EXPECT_EQ(r.loads_stack_pointer, c.loads_sp) << c.name;
        EXPECT_EQ(r.writes_stack_pointer, c.writes_sp) << c.name;
        EXPECT_EQ(r.accesses_memory, c.memory) << c.name;
    }
    const u8 bad[] = {0x0F, 0xFF};
    EXPECT_EQ(Core::AnalyzeInstruction(reinterpret_cast<u64>(bad), reinterpret_cast<u64>(bad) + 2).Length(), 0u);
}

// cmp ecx, 4; ja default; lea rdx, [rip+T]; movsxd rax, [rdx+rcx*4]; add rax, rdx; jmp rax
struct Switch {
    Buffer b;
    std::vector<u64> cases;
    u64 table = 0;

    explicit Switch(bool jae, u32 bound = 4, int entries = 5, bool red_zone = false) {
        auto& g = b.code;
        Xbyak::Label def, table_label;
        if (red_zone) {
            g.mov(g.qword[g.rsp - 8], g.rdi);
        }
        g.cmp(g.ecx, bound);
        if (jae) {
            g.jae(def);
        } else {
            g.ja(def);
        }
        g.lea(g.rdx, g.ptr[g.rip + table_label]);
        g.movsxd(g.rax, g.dword[g.rdx + g.rcx * 4]);
        g.add(g.rax, g.rdx);
        g.jmp(g.rax);
        for (int i = 0; i < entries; ++i) {
            cases.push_back(reinterpret_cast<u64>(g.getCurr()));
            if (red_zone && i == 2) {
                g.mov(g.rax, g.qword[g.rsp - 8]);
            } else {
                g.mov(g.eax, i);
            }
            g.ret();
        }
        g.L(def);
        g.mov(g.eax, -1);
        g.ret();
        g.align(4);
        g.L(table_label);
        table = reinterpret_cast<u64>(g.getCurr());
        for (const u64 c : cases) {
            g.dd(static_cast<u32>(c - table));
        }
    }
};

TEST(RecoverFunction, SwitchTables) {
    struct Case {
        bool jae;
        u32 bound;
        std::size_t want_targets; // 0: unresolved
        bool cut_segment;
    } cases[] = {
        {false, 4, 5, false}, // JA: bound + 1 entries
        {true, 4, 4, false},  // JAE: bound entries
        {true, 0, 0, false},  // no entry at all
        {true, 5000, 0, false},
        {false, 4, 0, true}, // the table runs past the segment end
    };
    for (const auto& c : cases) {
        const Switch s(c.jae, c.bound);
        const u64 segment_end = c.cut_segment ? s.table + 8 : s.b.End();
        const auto f = Core::RecoverFunction(s.b.Address(), s.b.End(), s.b.Address(), segment_end);
        if (c.want_targets == 0) {
            EXPECT_TRUE(f.unresolved_control_flow) << c.bound;
            EXPECT_FALSE(f.decoded.contains(s.cases[0])) << c.bound;
            continue;
        }
        EXPECT_FALSE(f.unresolved_control_flow);
        for (std::size_t i = 0; i < s.cases.size(); ++i) {
            const bool want = i < c.want_targets;
            EXPECT_EQ(f.branch_targets.contains(s.cases[i]), want) << i;
            EXPECT_EQ(f.decoded.contains(s.cases[i]), want) << i;
        }
    }
}

// With the nearest writer of the base no constant address, every constant LEA of it is a
// candidate table: one fitting table resolves the jump, two leave it unresolved.
TEST(RecoverFunction, TableCandidatesFromEveryConstantLea) {
    for (const bool two : {false, true}) {
        Buffer b;
        auto& g = b.code;
        Xbyak::Label t1, t2, join, def, c0, c1, c2;
        g.lea(g.rdx, g.ptr[g.rip + t1]);
        g.test(g.edi, g.edi);
        g.jz(join);
        if (two) {
            g.lea(g.rdx, g.ptr[g.rip + t2]);
        }
        g.L(join);
        g.cmp(g.ecx, 2);
        g.ja(def);
        g.mov(g.rdx, g.rdx); // the nearest writer is no constant address
        g.movsxd(g.rax, g.dword[g.rdx + g.rcx * 4]);
        g.add(g.rax, g.rdx);
        g.jmp(g.rax);
        std::vector<u64> targets;
        for (auto* l : {&c0, &c1, &c2}) {
            g.L(*l);
            targets.push_back(reinterpret_cast<u64>(g.getCurr()));
            g.ret();
        }
        g.L(def);
        g.ret();
        g.align(4);
        for (auto* t : {&t1, &t2}) {
            g.L(*t);
            const u64 at = reinterpret_cast<u64>(g.getCurr());
            for (const u64 x : targets) {
                g.dd(static_cast<u32>(x - at));
            }
        }
        const auto f = Core::RecoverFunction(b.Address(), b.End(), b.Address(), b.End());
        EXPECT_EQ(f.unresolved_control_flow, two);
        EXPECT_EQ(f.decoded.contains(targets[1]), !two);
    }
}

TEST(RedZoneLiveness, FollowsPushesAndWrites) {
    Buffer b;
    auto& g = b.code;
    g.mov(g.qword[g.rsp - 16], g.rax); // 0: writes bytes -16..-9
    const u64 push_at = reinterpret_cast<u64>(g.getCurr());
    g.push(g.rbx);
    const u64 read_at = reinterpret_cast<u64>(g.getCurr());
    g.mov(g.rcx, g.qword[g.rsp - 8]); // the same bytes, seen after the push
    const u64 pop_at = reinterpret_cast<u64>(g.getCurr());
    g.pop(g.rbx);
    g.ret();
    auto f = Core::RecoverFunction(b.Address(), b.End(), b.Address(), b.End());
    ASSERT_TRUE(f.has_red_zone_access);
    Core::ComputeRedZoneLiveness(f);
    EXPECT_TRUE(f.decoded.at(b.Address()).red_zone_live == 0);
    EXPECT_TRUE(f.decoded.at(push_at).red_zone_live == Bits(112, 120));
    EXPECT_TRUE(f.decoded.at(read_at).red_zone_live == Bits(120, 128));
    EXPECT_TRUE(f.decoded.at(pop_at).red_zone_live == 0);
}

TEST(RedZoneLiveness, ReachesThroughSwitchJumps) {
    const Switch s(false, 4, 5, true);
    auto f = Core::RecoverFunction(s.b.Address(), s.b.End(), s.b.Address(), s.b.End());
    ASSERT_FALSE(f.unresolved_control_flow);
    Core::ComputeRedZoneLiveness(f);
    const u64 jump = f.unresolved_jumps.empty() ? 0 : *f.unresolved_jumps.begin();
    ASSERT_TRUE(f.decoded.contains(jump));
    EXPECT_TRUE(f.decoded.at(jump).red_zone_live == Bits(120, 128)); // read by one of the cases
    EXPECT_TRUE(f.decoded.at(s.cases[2]).red_zone_live == Bits(120, 128));
    EXPECT_TRUE(f.decoded.at(s.cases[1]).red_zone_live == 0);
}

TEST(RedZoneLiveness, UntrackedFunctionsAreLiveEverywhere) {
    const std::function<void(Gen&)> shapes[] = {
        [](Gen& g) { // the address of a red-zone byte escapes
            g.mov(g.qword[g.rsp - 8], g.rax);
            g.lea(g.rax, g.ptr[g.rsp - 0x20]);
            g.ret();
        },
        [](Gen& g) { // a stack change of unknown size
            g.mov(g.qword[g.rsp - 8], g.rax);
            g.and_(g.rsp, -16);
            g.ret();
        },
        [](Gen& g) { // a branch into the middle of an instruction, onto bytes that decode to nothing
            g.mov(g.qword[g.rsp - 8], g.rax);
            g.test(g.eax, g.eax);
            g.db(0x74), g.db(0x01);                                     // jz +1
            g.db(0xB8), g.db(0x06), g.db(0x90), g.db(0x90), g.db(0x90); // mov eax, imm32
            g.ret();
        },
        [](Gen& g) { // an indirect jump that is no table
            g.mov(g.qword[g.rsp - 8], g.rax);
            g.jmp(g.qword[g.rdi]);
        },
    };
    for (const auto& emit : shapes) {
        Buffer b;
        emit(b.code);
        auto f = Core::RecoverFunction(b.Address(), b.End(), b.Address(), b.End());
        Core::ComputeRedZoneLiveness(f);
        for (const auto& [addr, ins] : f.decoded) {
            EXPECT_TRUE(ins.red_zone_live == Core::kRedZoneAll) << std::hex << addr - b.Address();
        }
    }
}

} // namespace
} // namespace CpuPatchTest
