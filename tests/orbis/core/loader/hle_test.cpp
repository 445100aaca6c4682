/*
 * Checks the path from a host function to a guest-callable entry: how the entry calls its body,
 * times it, converts its error numbers and is registered for lookup. The small bodies at the top
 * are called both through the wrapper template and through the raw entry address, with timing off
 * and on. Timing is process-wide state, so tests switch it through a scope object that clears old
 * totals first. The last tests cover registration order and the values taken from an application's
 * firmware number and trophy files.
 */
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/hle.h"
#include "orbis/core/loader/hle_table.h"
#include "support/temp_dir.h"

namespace {

using Core::Loader::SymbolRecord;
using Core::Loader::SymbolsResolver;
using Core::Loader::SymbolType;

// On x86-64 System V the first six integer arguments travel in registers and g and h on the stack.
// Each has its own weight, so swapped, lost or truncated arguments change the sum.
s64 Mix(s32 a, s64 b, s32 c, s64 d, s32 e, s64 f, s32 g, s64 h) {
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h;
}
s32 PosixLike(s32 e) { return e; }
int g_inner_calls = 0;
s32 Inner() {
    ++g_inner_calls;
    return 1;
}
s32 Throws() { throw std::runtime_error("body"); }
s32 Outer() { return Core::HostCallWrapperImpl<&Inner>::Call() + 1; }

// The stack pointer at the body's first instruction plus 8, which the convention keeps a multiple
// of 16.
[[gnu::noinline]] u64 EntryCfa(s64, s64, s64, s64, s64, s64, s64, s64) {
    return reinterpret_cast<u64>(__builtin_dwarf_cfa());
}

// Calls `entry` with the eight arguments (two of them on the stack) and the stack pointer `shift`
// bytes below where the convention puts it, as a guest that broke the alignment rule would.
extern "C" s64 zeph_test_call_shifted(u64 entry, const s64* args, u64 shift);
// After the two pushes and the 8-byte gap the stack is 16-aligned again, so subtracting the shift
// sets the misalignment exactly; the two pushed arguments add 16 and keep it. args[7] goes first,
// leaving args[6] at the lower address as the seventh argument. The shift in rdx must be used
// before rdx is loaded with args[2]. rbx is restored relative to rbp because rsp has moved by a
// variable amount.
asm(R"(
    .text
    .globl zeph_test_call_shifted
    .type zeph_test_call_shifted, @function
zeph_test_call_shifted:
    push %rbp
    mov %rsp, %rbp
    push %rbx
    mov %rdi, %rax
    mov %rsi, %rbx
    sub $8, %rsp
    sub %rdx, %rsp
    pushq 56(%rbx)
    pushq 48(%rbx)
    mov (%rbx), %rdi
    mov 8(%rbx), %rsi
    mov 16(%rbx), %rdx
    mov 24(%rbx), %rcx
    mov 32(%rbx), %r8
    mov 40(%rbx), %r9
    call *%rax
    mov -8(%rbp), %rbx
    leave
    ret
    .size zeph_test_call_shifted, .-zeph_test_call_shifted
)");

// Sets the process-wide timing switch for one scope. The destructor turns it off even when a
// failed ASSERT leaves the test early, so later tests start untimed.
struct TimingFlag {
    explicit TimingFlag(u8 on) {
        Core::SetHostCallTiming(on != 0);
        // Takes out and drops totals left by earlier calls, so a test reads just its own.
        Core::TakeHostCallTotals();
    }
    ~TimingFlag() { Core::SetHostCallTiming(false); }
};

TEST(DispatchEntry, BehavesLikeDirectCallWithStackArguments) {
    for (u8 flag : {0, 1}) {
        TimingFlag timing(flag);
        using W = Core::HostCallWrapperImpl<&Mix>;
        // The sum is 82 + 2^43, which fits no 32-bit register: a body result cut to 32 bits would
        // fail here.
        EXPECT_EQ(W::Call(1, -2, 3, 4, -5, 6, 7, 1LL << 40), Mix(1, -2, 3, 4, -5, 6, 7, 1LL << 40));
        auto* entry = reinterpret_cast<s64 (*)(s32, s64, s32, s64, s32, s64, s32, s64)>(Core::HleEntry<&Mix>());
        EXPECT_EQ(entry(9, 8, 7, 6, 5, 4, 3, 2), Mix(9, 8, 7, 6, 5, 4, 3, 2));
    }
}

TEST(DispatchEntry, BodyRunsOnAnAlignedStackWhateverTheCallersAlignment) {
    const s64 args[8] = {1, -2, 3, 4, -5, 6, 7, 1LL << 40};
    for (u8 flag : {0, 1}) {
        // 8 is the shift left by one missing or extra push; 4, 12 and 15 are not even multiples of
        // the 8-byte stack slot.
        for (u64 shift : {0, 4, 8, 12, 15}) {
            SCOPED_TRACE(testing::Message() << "timing " << int{flag} << ", stack shifted by " << shift);
            TimingFlag timing(flag);
            EXPECT_EQ(zeph_test_call_shifted(Core::HleEntry<&EntryCfa>(), args, shift) % 16, 0);
            // The arguments on the stack are still the caller's.
            EXPECT_EQ(zeph_test_call_shifted(Core::HleEntry<&Mix>(), args, shift),
                      Mix(1, -2, 3, 4, -5, 6, 7, 1LL << 40));
        }
    }
}

TEST(DispatchEntry, TimingOnlyWithFlagAndNestedCallsCountOnce) {
    {
        TimingFlag timing(0);
        EXPECT_EQ(Core::HostCallWrapperImpl<&Outer>::Call(), 2);
        // With timing off the nested calls still run and return 2, but leave no time and no name.
        EXPECT_EQ(Core::GetHostCallTotals().total_ns, 0);
        EXPECT_EQ(Core::GetHostCallTotals().longest_name, nullptr);
    }
    TimingFlag timing(1);
    g_inner_calls = 0;
    EXPECT_EQ(Core::HostCallWrapperImpl<&Outer>::Call(), 2);
    EXPECT_EQ(g_inner_calls, 1);
    const auto& t = Core::GetHostCallTotals();
    EXPECT_EQ(t.depth, 0);
    EXPECT_GT(t.total_ns, 0);
    // Inner runs while Outer is still open, so its time is already part of Outer's. Adding it
    // again would make the total larger than the longest call.
    EXPECT_EQ(t.total_ns, t.longest_ns); // one outermost call
    ASSERT_NE(t.longest_name, nullptr);
    EXPECT_NE(std::string(t.longest_name).find("Outer"), std::string::npos);
    EXPECT_NE(std::string(t.longest_name).find("Timed"), std::string::npos);
}

TEST(DispatchEntry, ThrowingBodyClosesItsScope) {
    TimingFlag timing(1);
    EXPECT_THROW(Core::HostCallWrapperImpl<&Throws>::Call(), std::runtime_error);
    // The depth must return to 0 when an exception leaves the body; otherwise later outermost
    // calls would be taken for nested ones.
    EXPECT_EQ(Core::GetHostCallTotals().depth, 0);
}

TEST(OrbisWrapper, ErrnoBecomesPlatformCode) {
    using W = Libraries::Kernel::OrbisWrapperImpl<&PosixLike>;
    EXPECT_EQ(W::wrap(0), 0);
    EXPECT_EQ(static_cast<u32>(W::wrap(22)), 0x80020016u);
    // The converting wrapper is itself the body of the host call wrapper. 35 is 0x23, giving
    // 0x80020023.
    EXPECT_EQ(static_cast<u32>(Core::HostCallWrapperImpl<&W::wrap>::Call(35)), 0x80020023u);
}

TEST(RegisterHleFunction, RecordFieldsAndFirstRegistrationWins) {
    SymbolsResolver r;
    RegisterHleFunction(&r, "D-V35OhFeIM", "libSceCommonDialog", "libSceCommonDialog", 0x10, SymbolType::Function);
    RegisterHleFunction(&r, "D-V35OhFeIM", "libSceCommonDialog", "libSceCommonDialog", 0x20, SymbolType::Object);
    // The second registration is kept as a record too; it loses at lookup, not at insertion.
    ASSERT_EQ(r.Size(), 2u);
    const auto& e = r.Entries()[0];
    EXPECT_EQ(e.name, "");
    EXPECT_EQ(e.library_version, 1);
    EXPECT_EQ(e.type, SymbolType::Function);
    // Version 0 and type Unknown differ from the stored record and must not prevent the match.
    SymbolRecord key{"D-V35OhFeIM", "", "libSceCommonDialog", 0, "libSceCommonDialog", SymbolType::Unknown};
    EXPECT_EQ(r.FindSymbolForTest(key)->address, 0x10u);
}

TEST(RegisterHleLibraries, StepsRunInOrderAndBodiesBindByLibraryAndName) {
    // Static, so that the lambdas without a capture can use it.
    static std::vector<int> order;
    order.clear();
    const Core::HleBody bodies[] = {
        {"libSceNpTrophy", "sceNpTrophyAbortHandle", 0x1},
        {"libSceNpTrophy", "sceNpTrophyAbortHandle", 0x2}, // a later body of the same pair loses
        {"libScePlayGo", "sceNpTrophyAbortHandle", 0x3},   // another library's row: no row
    };
    const Core::HleRegistrar steps[] = {
        [](SymbolsResolver*) { order.push_back(1); },
        [&](SymbolsResolver* r) {
            order.push_back(2);
            Core::RegisterHleBodies(r, bodies);
        },
        [](SymbolsResolver*) { order.push_back(3); },
    };
    SymbolsResolver r;
    RegisterHleLibraries(&r, steps);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    // Three bodies leave one record: the second repeats a pair already bound, and the third names
    // a pair with no table row.
    ASSERT_EQ(r.Size(), 1u);
    const auto* row = Core::FindHleRow("libSceNpTrophy", "sceNpTrophyAbortHandle");
    ASSERT_TRUE(row);
    EXPECT_EQ(r.Entries()[0].nid, row->nid);
    EXPECT_EQ(r.Entries()[0].address, 0x1u);
}

using ElfInfoDeathTest = ::testing::Test;

TEST_F(ElfInfoDeathTest, GettersBeforeFillEndTheProcess) {
    ElfInfo::Create();
    // The death test runs the getter in a child process, so the assertion ends that process and
    // the test program goes on.
    EXPECT_DEATH(ElfInfo::Instance().GameSerial(), "Assertion Failed");
}

TEST(ElfInfo, FirmwareAndTrophyIds) {
    // The lower three bytes are dropped: 0x05050031 gives 0x05000000.
    EXPECT_EQ(ElfInfo::FirmwareFromRaw(0x05050031), 0x05000000u);
    EXPECT_EQ(ElfInfo::FirmwareFromRaw(0), 0u);
    TestSupport::TempDir dir;
    // A digit run far past any index (and past the range of a long) names no list entry.
    for (const char* name : {"TROPHY00.TRP", "trophy01.trp", "trophy02.trp", "trophy.trp", "other00.trp", "trophy00.dat",
                             "trophy18446744073709551617.trp"}) {
        dir.Write(name, "x");
    }
    // The digits index the ID list, and letter case is ignored. Index 2 is past the two IDs given,
    // and the other names fail on missing digits, prefix or extension. 18446744073709551617 is
    // 2^64 + 1, which would wrap to 1 and clash with trophy01.trp if the overflow went unnoticed.
    const auto map = ElfInfo::TrophyNpCommIds(dir.path(), {"NPWR00001_00", "NPWR00002_00"});
    EXPECT_EQ(map, (std::map<s32, std::string>{{0, "NPWR00001_00"}, {1, "NPWR00002_00"}}));
}

} // namespace
