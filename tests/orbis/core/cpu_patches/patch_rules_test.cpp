// Replacement code for SSE4A and guest thread-block reads, run against the native instructions.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <thread>

#include "guest_code.h"
#include "orbis/core/cpu_patches/patch_rules.h"
#include "orbis/core/cpu_patches/static_patch.h"
#include "orbis/core/tls/tls.h"

namespace CpuPatchTest {
namespace {

using Core::StaticPatchCounters;

struct PretendNoSse4a {
    PretendNoSse4a() { Core::SetPretendHostWithoutSse4a(true); }
    ~PretendNoSse4a() { Core::SetPretendHostWithoutSse4a(false); }
};

void PatchWhole(Module& m, const std::vector<u64>& starts, StaticPatchCounters* out = nullptr) {
    StaticPatchCounters counters;
    Core::PatchSegmentStatically(counters, m.base, m.size, starts.data(), starts.size(), true);
    if (out) {
        *out = counters;
    }
}

void ExpectSameState(const CpuState& a, const CpuState& b, int zeroed_high_xmm, const std::string& what) {
    for (int r = 0; r < 16; ++r) {
        EXPECT_EQ(a.gpr[r], b.gpr[r]) << what << " gpr " << r;
    }
    EXPECT_EQ(a.rflags & kFlagsMask, b.rflags & kFlagsMask) << what;
    for (int x = 0; x < 16; ++x) {
        EXPECT_EQ(a.xmm[x][0], b.xmm[x][0]) << what << " xmm" << x;
        if (x != zeroed_high_xmm) {
            EXPECT_EQ(a.xmm[x][1], b.xmm[x][1]) << what << " xmm" << x << " high";
        }
    }
}

CpuState Seeded(u64 seed) {
    CpuState s;
    u64 v = seed * 0x9E3779B97F4A7C15ull + 1;
    auto next = [&] {
        v ^= v << 13;
        v ^= v >> 7;
        v ^= v << 17;
        return v;
    };
    for (auto& g : s.gpr) {
        g = next();
    }
    for (auto& x : s.xmm) {
        x[0] = next();
        x[1] = next();
    }
    s.rflags = 0x202 | (next() & kFlagsMask);
    return s;
}

TEST(Sse4aReplacement, NativeResultsForEveryForm) {
    if (!Core::HostHasSse4a()) {
        GTEST_SKIP() << "host lacks SSE4A: no native reference";
    }
    enum Form { ExtrqImm, ExtrqReg, InsertqImm, InsertqReg };
    struct Case {
        Form form;
        u32 length, index;
    };
    std::vector<Case> cases;
    for (const u32 length : {0u, 1u, 4u, 8u, 32u, 63u}) {
        for (const u32 index : {0u, 1u, 8u, 31u, 60u, 63u}) {
            for (const Form f : {ExtrqImm, ExtrqReg, InsertqImm, InsertqReg}) {
                cases.push_back({f, length, index});
            }
        }
    }
    Module m(0x10000);
    std::vector<u64> starts;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        m.Seek(i * 32);
        starts.push_back(m.Here());
        auto& c = m.code();
        const u8 len = static_cast<u8>(cases[i].length), idx = static_cast<u8>(cases[i].index);
        switch (cases[i].form) {
        case ExtrqImm: // extrq xmm2, len, idx
            c.db(0x66), c.db(0x0F), c.db(0x78), c.db(0xC2), c.db(len), c.db(idx);
            break;
        case ExtrqReg: // extrq xmm2, xmm3
            c.db(0x66), c.db(0x0F), c.db(0x79), c.db(0xD3);
            break;
        case InsertqImm: // insertq xmm2, xmm3, len, idx
            c.db(0xF2), c.db(0x0F), c.db(0x78), c.db(0xD3), c.db(len), c.db(idx);
            break;
        case InsertqReg: // insertq xmm2, xmm3
            c.db(0xF2), c.db(0x0F), c.db(0x79), c.db(0xD3);
            break;
        }
        c.ret();
    }
    const auto* native = static_cast<const u8*>(CopyCode(m.base, m.size));
    StaticPatchCounters counters;
    {
        PretendNoSse4a pretend;
        PatchWhole(m, starts, &counters);
    }
    EXPECT_EQ(counters[StaticPatchCounters::PatchedInPlace], cases.size() / 2);
    EXPECT_EQ(counters[StaticPatchCounters::ShortCpuPatchesApplied], cases.size() / 2);

    Runner runner;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& k = cases[i];
        const std::string what = fmt::format("form {} length {} index {}", int(k.form), k.length, k.index);
        ASSERT_EQ(*reinterpret_cast<const u8*>(starts[i]), 0xE9) << what;
        CpuState in = Seeded(i);
        const u64 control = k.length | (u64(k.index) << 8);
        if (k.form == ExtrqReg) {
            in.xmm[3][0] = control;
        } else if (k.form == InsertqReg) {
            in.xmm[3][1] = control;
        }
        const CpuState want = runner.Run(native + (starts[i] - m.base), in);
        const auto want_stack = runner.StackWindow();
        const CpuState got = runner.Run(reinterpret_cast<const void*>(starts[i]), in);
        ExpectSameState(want, got, 2, what);
        EXPECT_EQ(got.xmm[2][1], 0u) << what;
        EXPECT_EQ(runner.StackWindow(), want_stack) << what;
        const bool extrq = k.form == ExtrqImm || k.form == ExtrqReg;
        EXPECT_EQ(got.xmm[2][0], extrq ? Core::ExtrqValue(in.xmm[2][0], k.length, k.index)
                                       : Core::InsertqValue(in.xmm[2][0], in.xmm[3][0], k.length, k.index))
            << what;
    }
}

TEST(Sse4aReplacement, ValuesFromTheProcessorManual) {
    struct Case {
        bool extrq;
        u64 dst, src;
        u32 length, index;
        u64 want;
    } cases[] = {
        {true, 0x0123456789ABCDEF, 0, 0, 0, 0x0123456789ABCDEF},
        {true, 0xA000000000000000, 0, 8, 60, 0xA},
        {true, 0xFFFF0000, 0, 8, 16, 0xFF},
        {true, 0x0123456789ABCDEF, 0, 0, 8, 0x0123456789ABCD}, // length 0 is 64: keep all that is left
        {false, 0x1111111111111111, 0x2222222222222222, 0, 0, 0x2222222222222222},
        {false, 0x0FFFFFFFFFFFFFFF, 0x3, 4, 62, 0xCFFFFFFFFFFFFFFF},
        {false, 0, 0xFF, 4, 4, 0xF0},
    };
    for (const auto& c : cases) {
        const u64 got = c.extrq ? Core::ExtrqValue(c.dst, c.length, c.index)
                                : Core::InsertqValue(c.dst, c.src, c.length, c.index);
        EXPECT_EQ(got, c.want) << c.extrq << " " << c.length << " " << c.index;
    }
}

TEST(Sse4aReplacement, NoRuleAppliesOnAHostWithSse4a) {
    if (!Core::HostHasSse4a()) {
        GTEST_SKIP();
    }
    Module m(0x1000);
    const u8 code[] = {0x66, 0x0F, 0x78, 0xC2, 0x08, 0x10, 0xF3, 0x0F, 0x2B, 0x07, 0xC3};
    std::memcpy(reinterpret_cast<void*>(m.base), code, sizeof(code));
    const std::vector<u64> starts{m.base};
    StaticPatchCounters counters;
    PatchWhole(m, starts, &counters);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(m.base), code, sizeof(code)), 0);
    EXPECT_EQ(counters[StaticPatchCounters::PatchedInPlace], 0u);
    EXPECT_EQ(counters[StaticPatchCounters::ShortCpuPatches], 0u);
}

TEST(MovntReplacement, BecomesAPlainStoreOfTheSameLength) {
    PretendNoSse4a pretend;
    struct Case {
        std::vector<u8> before, after;
    } cases[] = {
        {{0xF3, 0x0F, 0x2B, 0x07}, {0xF3, 0x0F, 0x11, 0x07}},             // movntss [rdi], xmm0
        {{0xF3, 0x41, 0x0F, 0x2B, 0x00}, {0xF3, 0x41, 0x0F, 0x11, 0x00}}, // movntss [r8], xmm0
        {{0xF2, 0x0F, 0x2B, 0x07}, {0xF2, 0x0F, 0x11, 0x07}},             // movntsd [rdi], xmm0
    };
    for (const auto& c : cases) {
        Module m(0x1000);
        std::memcpy(reinterpret_cast<void*>(m.base), c.before.data(), c.before.size());
        reinterpret_cast<u8*>(m.base)[c.before.size()] = 0xC3;
        std::lock_guard lock(m.state->patch_lock);
        const auto result = Core::TryPatch(m.base, *m.state);
        EXPECT_TRUE(result.patched);
        EXPECT_EQ(result.length, c.before.size());
        EXPECT_EQ(std::vector<u8>(reinterpret_cast<u8*>(m.base), reinterpret_cast<u8*>(m.base) + c.after.size()),
                  c.after);
    }
    // The rewritten store still stores.
    Module m(0x1000);
    const u8 movntsd[] = {0xF2, 0x0F, 0x2B, 0x07, 0xC3};
    std::memcpy(reinterpret_cast<void*>(m.base), movntsd, sizeof(movntsd));
    {
        std::lock_guard lock(m.state->patch_lock);
        ASSERT_TRUE(Core::TryPatch(m.base, *m.state).patched);
    }
    u64 target = 0;
    CpuState in;
    in.gpr[RDI] = reinterpret_cast<u64>(&target);
    in.xmm[0][0] = 0x1122334455667788;
    Runner runner;
    runner.Run(reinterpret_cast<const void*>(m.base), in);
    EXPECT_EQ(target, 0x1122334455667788u);
}

TEST(ThreadBlockReads, ReturnTheGuestThreadPointer) {
    alignas(16) u64 block[8];
    for (int i = 0; i < 8; ++i) {
        block[i] = 0x1000 + i * 0x111;
    }
    Core::Detail::t_guest_tls_base = reinterpret_cast<u64>(block);
    const u64 tp = reinterpret_cast<u64>(block);
    struct Case {
        std::vector<u8> bytes;
        CpuState in;
        int reg;
        u64 want;
        int zf; // -1: not checked
    };
    CpuState cmp_equal;
    cmp_equal.gpr[RAX] = block[5];
    cmp_equal.gpr[RBX] = 0xBBBB;
    CpuState cmp_other = cmp_equal;
    cmp_other.gpr[RAX] = 1;
    CpuState xor_in;
    xor_in.gpr[RDX] = 0xFF00;
    const Case cases[] = {
        {{0x64, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0}, {}, RAX, tp, -1},                    // mov rax, fs:[0]
        {{0x64, 0x48, 0x8B, 0x0C, 0x25, 0x10, 0, 0, 0}, {}, RCX, block[2], -1},           // mov rcx, fs:[0x10]
        {{0x64, 0x4C, 0x8B, 0x3C, 0x25, 0x30, 0, 0, 0}, {}, R15, block[6], -1},           // mov r15, fs:[0x30]
        {{0x64, 0x48, 0xA1, 0, 0, 0, 0, 0, 0, 0, 0}, {}, RAX, tp, -1},                    // mov rax, fs:[0] (moffs)
        {{0x64, 0x48, 0x33, 0x14, 0x25, 0x28, 0, 0, 0}, xor_in, RDX, 0xFF00 ^ block[5], 0}, // xor rdx, fs:[0x28]
        {{0x64, 0x48, 0x3B, 0x04, 0x25, 0x28, 0, 0, 0}, cmp_equal, RBX, 0xBBBB, 1},       // cmp rax, fs:[0x28]
        {{0x64, 0x48, 0x3B, 0x04, 0x25, 0x28, 0, 0, 0}, cmp_other, RAX, 1, 0},
    };
    Runner runner;
    for (const auto& c : cases) {
        Module m(0x1000);
        std::memcpy(reinterpret_cast<void*>(m.base), c.bytes.data(), c.bytes.size());
        reinterpret_cast<u8*>(m.base)[c.bytes.size()] = 0xC3;
        const std::vector<u64> starts{m.base};
        StaticPatchCounters counters;
        PatchWhole(m, starts, &counters);
        EXPECT_EQ(counters[StaticPatchCounters::PatchedInPlace], 1u);
        const CpuState out = runner.Run(reinterpret_cast<const void*>(m.base), c.in);
        EXPECT_EQ(out.gpr[c.reg], c.want) << "case with first opcode byte " << int(c.bytes[2]);
        if (c.zf >= 0) {
            EXPECT_EQ((out.rflags >> 6) & 1, u64(c.zf));
        }
        for (int r = 0; r < 16; ++r) {
            if (r != c.reg && r != RSP) {
                EXPECT_EQ(out.gpr[r], c.in.gpr[r]) << "register " << r << " changed";
            }
        }
    }
}

TEST(ThreadBlockReads, EachThreadReadsItsOwnPointer) {
    Module m(0x1000);
    const u8 code[] = {0x64, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0, 0xC3}; // mov rax, fs:[0]; ret
    std::memcpy(reinterpret_cast<void*>(m.base), code, sizeof(code));
    const std::vector<u64> starts{m.base};
    PatchWhole(m, starts);
    u64 results[2] = {};
    const u64 pointers[2] = {0x1234000, 0x5678000};
    for (int t = 0; t < 2; ++t) {
        std::thread([&, t] {
            Core::Detail::t_guest_tls_base = pointers[t];
            Runner runner;
            results[t] = runner.Run(reinterpret_cast<const void*>(m.base), {}).gpr[RAX];
        }).join();
    }
    EXPECT_EQ(results[0], pointers[0]);
    EXPECT_EQ(results[1], pointers[1]);
}

TEST(ThreadBlockReads, OutOfRangeAndNarrowReadsAreReportedNotReplaced) {
    const std::vector<std::vector<u8>> untouched = {
        {0x64, 0x48, 0x8B, 0x04, 0x25, 0x38, 0, 0, 0}, // mov rax, fs:[0x38]
        {0x64, 0x8B, 0x04, 0x25, 0, 0, 0, 0},          // mov eax, fs:[0]
    };
    Module m(0x1000);
    std::vector<u8> image;
    std::vector<u64> at;
    for (const auto& b : untouched) {
        at.push_back(m.base + image.size());
        image.insert(image.end(), b.begin(), b.end());
    }
    image.push_back(0xC3);
    std::memcpy(reinterpret_cast<void*>(m.base), image.data(), image.size());
    const std::vector<u64> starts{m.base};
    std::vector<u64> decoded;
    for (const auto& [a, ins] : Core::RecoverFunction(m.base, m.base + m.size, m.base, m.base + m.size).decoded) {
        decoded.push_back(a);
    }
    StaticPatchCounters counters;
    PatchWhole(m, starts, &counters);
    EXPECT_EQ(counters[StaticPatchCounters::PatchedInPlace], 0u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(m.base), image.data(), image.size()), 0);
    EXPECT_EQ(Core::ReportUnpatchedFsAccesses(m.base, image.size(), decoded), at);
}

// Runs of int3 padding are stepped over without decoding them: the reads after a run of any length,
// after an immediate made of 0xCC bytes and at the segment's end are all still found.
TEST(ThreadBlockReads, ReadsBetweenInt3PaddingAreFound) {
    const std::vector<u8> read_rax = {0x64, 0x48, 0x8B, 0x04, 0x25, 0x38, 0, 0, 0}; // mov rax, fs:[0x38]
    const std::vector<u8> read_eax = {0x64, 0x8B, 0x04, 0x25, 0, 0, 0, 0};          // mov eax, fs:[0]
    const std::vector<u8> mov_cc = {0xB8, 0xCC, 0xCC, 0xCC, 0xCC};                   // mov eax, 0xCCCCCCCC
    const std::vector<std::vector<u8>> pieces = {std::vector<u8>(7, 0xCC), read_rax, {0xCC}, read_eax,
                                                 std::vector<u8>(300, 0xCC), mov_cc, read_rax, read_eax,
                                                 std::vector<u8>(3, 0xCC)};
    Module m(0x1000);
    std::vector<u8> image;
    std::vector<u64> at;
    for (const auto& piece : pieces) {
        if (piece.size() > 1 && piece[0] == 0x64) {
            at.push_back(m.base + image.size());
        }
        image.insert(image.end(), piece.begin(), piece.end());
    }
    std::memcpy(reinterpret_cast<void*>(m.base), image.data(), image.size());
    EXPECT_EQ(Core::ReportUnpatchedFsAccesses(m.base, image.size(), at), at);
}

// Code without an unwind entry is found through its callers, so its thread-block reads are
// patched too; a call to the next instruction (a program-counter load) is no function start.
TEST(ThreadBlockReads, CodeReachedOnlyByCallsIsPatched) {
    Module m(0x1000);
    auto& c = m.code();
    Xbyak::Label callee, callee2, next;
    c.call(callee);
    c.call(callee2);
    c.ret();
    c.db(0xCC);
    c.L(callee);
    c.call(next);
    c.L(next);
    c.pop(c.rcx);
    static const u8 read_rax[] = {0x64, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0}; // mov rax, fs:[0]
    static const u8 read_rcx[] = {0x64, 0x48, 0x8B, 0x0C, 0x25, 0, 0, 0, 0}; // mov rcx, fs:[0]
    c.db(read_rax, sizeof(read_rax));
    c.ret();
    c.L(callee2);
    c.db(read_rcx, sizeof(read_rcx));
    c.add(c.rax, c.rcx);
    c.ret();
    c.ready();
    const std::vector<u64> starts{m.base};
    StaticPatchCounters counters;
    PatchWhole(m, starts, &counters);
    EXPECT_EQ(counters[StaticPatchCounters::Functions], 3u);
    EXPECT_EQ(counters[StaticPatchCounters::PatchedInPlace], 2u);
    Core::Detail::t_guest_tls_base = 0x1234000;
    Runner runner;
    EXPECT_EQ(runner.Run(reinterpret_cast<const void*>(m.base), {}).gpr[RAX], 2 * 0x1234000u);
    EXPECT_TRUE(Core::ReportUnpatchedFsAccesses(m.base, m.size, {}).empty());
}

// Off the decoded paths a covered thread-block read is a miss, and patching replaces it where it
// stands; data bytes that only decode as some other FS access are neither misses nor touched.
TEST(ThreadBlockReads, OffPathOnlyCoveredReadsAreMissesAndPatched) {
    struct Case {
        const char* name;
        std::vector<u8> data;
        bool covered;
    } cases[] = {
        {"mov rax, fs:[0]", {0x64, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0}, true},
        {"xor rdx, fs:[0x28]", {0x64, 0x48, 0x33, 0x14, 0x25, 0x28, 0, 0, 0}, true},
        {"or al, fs:[rax]", {0x64, 0x0A, 0x00}, false},
        {"and fs:[rbx+0x69], dh", {0x64, 0x20, 0x73, 0x69}, false},
        {"mov eax, fs:[0]", {0x64, 0x8B, 0x04, 0x25, 0, 0, 0, 0}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Module m(0x1000);
        auto* image = reinterpret_cast<u8*>(m.base);
        image[0] = 0xC3; // the only function: ret
        std::memcpy(image + 1, k.data.data(), k.data.size());
        const u64 size = 1 + k.data.size();
        const std::vector<u64> on_path{m.base};
        const std::vector<u64> want = k.covered ? std::vector<u64>{m.base + 1} : std::vector<u64>{};
        EXPECT_EQ(Core::ReportUnpatchedFsAccesses(m.base, size, on_path), want);

        const std::vector<u64> starts{m.base};
        PatchWhole(m, starts);
        EXPECT_TRUE(Core::ReportUnpatchedFsAccesses(m.base, size, on_path).empty());
        if (k.covered) {
            EXPECT_EQ(image[1], 0xE9); // a jump to the replacement
        } else {
            EXPECT_EQ(std::memcmp(image + 1, k.data.data(), k.data.size()), 0);
        }
    }
}

} // namespace
} // namespace CpuPatchTest
