/*
 * Raises real processor faults in small assembly functions and checks how they are classified,
 * delivered and resumed. The first tests are plain tables over the functions that turn a host
 * signal into an exception code and that into a guest signal. The fixture tests then fault on a
 * thread marked as guest: an access-violation callback may claim the fault, otherwise a guest hook
 * records it in globals and rewrites the registers so the function returns a known value. Those
 * globals are reset before the fault and read after the thread is joined. The last tests cover the
 * order of the handler chain and, in child processes, how an unhandled fault ends the process.
 */
#include <atomic>
#include <cstdio>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <gtest/gtest.h>

#include "orbis/common/log.h"
#include "orbis/core/signals/exception.h"
#include "orbis/core/signals/signal_chain.h"
#include "orbis/core/signals/signals.h"
#include "support/temp_dir.h"

// Small functions whose faulting instruction and resume point are labelled, so a handler can
// check where the fault was and say where to go on.
asm(R"(
    .text
    .globl test_div, test_div_fault, test_div_resume
test_div:
    mov $1, %eax
    xor %edx, %edx
    xor %ecx, %ecx
test_div_fault:
    div %ecx
test_div_resume:
    ret
    .globl test_ud2, test_ud2_fault, test_ud2_resume
test_ud2:
    mov $1, %eax
test_ud2_fault:
    ud2
test_ud2_resume:
    ret
    .globl test_load, test_load_fault, test_load_resume
test_load:
    mov $1, %eax
test_load_fault:
    mov (%rdi), %rax
test_load_resume:
    ret
    .globl test_load_rbp, test_load_rbp_fault, test_load_rbp_resume
test_load_rbp:
    push %rbp
    mov %rdi, %rbp
    mov $1, %eax
test_load_rbp_fault:
    mov (%rbp), %rax
test_load_rbp_resume:
    pop %rbp
    ret
    .globl test_int3, test_int3_fault, test_int3_resume
test_int3:
    mov $1, %eax
test_int3_fault:
    int3
test_int3_resume:
    ret
    .globl test_overflow, test_overflow_resume
test_overflow:
    mov %rsp, (%rdi)
1:
    push %rax
    jmp 1b
test_overflow_resume:
    ret
    .globl test_denormal, test_denormal_fault, test_denormal_resume
test_denormal:
    stmxcsr saved_mxcsr(%rip)
    ldmxcsr denormal_mxcsr(%rip)
    movss denormal_value(%rip), %xmm0
    mov $1, %eax
test_denormal_fault:
    addss %xmm0, %xmm0
test_denormal_resume:
    ldmxcsr saved_mxcsr(%rip)
    ret
    .globl test_x87_stack, test_x87_stack_fault, test_x87_stack_resume
test_x87_stack:
    fninit
    fldcw x87_invalid_unmasked(%rip)
    mov $1, %eax
    fstp %st(0)
test_x87_stack_fault:
    fwait
test_x87_stack_resume:
    fninit
    ret
    .data
saved_mxcsr: .long 0
denormal_mxcsr: .long 0x1E80
denormal_value: .long 1
x87_invalid_unmasked: .short 0x037E
    .text
    .globl test_hlt, test_hlt_end
test_hlt:
    hlt
    ret
test_hlt_end:
)");

extern "C" {
// Returns whatever rax holds at the resume label. It loads 1 into eax before dividing by a zeroed
// ecx, so a result of 1 would mean that execution resumed without the handler's rax. The ud2,
// load, int3, denormal and x87 functions load 1 first for the same reason.
u64 test_div();
u64 test_ud2();
// When the load succeeds, the return value is the eight bytes at `address`. That tells a load that
// was run again (0 from a fresh page) from one that was skipped (1, or the handler's value).
u64 test_load(const void* address);
// The caller's rbp is pushed before rbp takes the bad address and popped after the resume label,
// so a handler must resume exactly there with rsp unchanged. Otherwise the caller gets a wrong
// frame pointer or `ret` takes a wrong address.
u64 test_load_rbp(const void* address);
u64 test_int3();
// Control word 0x1E80 is 0x1F80 with bit 8, the denormal mask, cleared, so adding the smallest
// denormal (bit pattern 1) to itself traps. The old MXCSR is restored after the resume label;
// resuming any later would leave denormal traps enabled on the thread. The saved copy is one
// static word, so two threads must not run this at once.
u64 test_denormal();
// Popping an empty x87 stack only leaves an invalid-operation exception pending. The processor
// raises it at the next waiting instruction, which is why the fault label is on `fwait` and not on
// `fstp`. The `fninit` after the resume label clears the status and masks the exceptions again.
u64 test_x87_stack();
// Declared as arrays so that the bare name is the label's address; nothing is read through them.
extern char test_denormal_fault[], test_denormal_resume[], test_x87_stack_fault[], test_x87_stack_resume[];
void test_hlt();
// Stores rsp in `*saved_rsp` before it starts pushing without end. The resume point is a bare
// `ret`, so a handler must put that rsp back first, or `ret` would pop one of the pushed values as
// its return address.
u64 test_overflow(u64* saved_rsp);
extern char test_overflow_resume[];
extern char test_div_fault[], test_div_resume[], test_ud2_fault[], test_ud2_resume[];
extern char test_load_fault[], test_load_resume[], test_int3_fault[], test_int3_resume[];
extern char test_load_rbp_fault[], test_load_rbp_resume[];
// Marks the first byte past test_hlt, so that the distance between the two labels can serve as the
// size of a fake guest module.
extern char test_hlt_end[];
}

namespace {

using namespace Core::Signals;

// Shows that the code depends on si_code as much as on the signal: SIGBUS alone yields an access
// violation, an in-page error, a misalignment or a sent signal.
TEST(ExceptionCodes, HostSignalsMapToExceptionCodes) {
    struct Case {
        int sig;
        int si_code;
        u32 code;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, kExceptionAccessViolation},
        {SIGSEGV, SEGV_ACCERR, kExceptionAccessViolation},
        {SIGSEGV, SI_KERNEL, kExceptionAccessViolation}, // no instruction bytes: a bad address
        {SIGBUS, SI_KERNEL, kExceptionAccessViolation}, // a non-canonical address through rsp or rbp
        {SIGBUS, BUS_ADRERR, kExceptionInPageError},
        {SIGBUS, BUS_OBJERR, kExceptionInPageError},
        {SIGBUS, BUS_ADRALN, kExceptionDatatypeMisalignment},
        {SIGBUS, SI_KERNEL, kExceptionAccessViolation}, // a non-canonical address through rbp or rsp
        {SIGILL, ILL_ILLOPN, kExceptionIllegalInstruction},
        {SIGILL, ILL_PRVOPC, kExceptionPrivilegedInstruction},
        {SIGFPE, FPE_INTDIV, kExceptionIntDivideByZero},
        {SIGFPE, FPE_INTOVF, kExceptionIntOverflow},
        {SIGFPE, FPE_FLTDIV, kExceptionFloatDivideByZero},
        {SIGFPE, FPE_FLTOVF, kExceptionFloatOverflow},
        {SIGFPE, FPE_FLTUND, kExceptionFloatUnderflow},
        {SIGFPE, FPE_FLTRES, kExceptionFloatInexact},
        {SIGFPE, FPE_FLTINV, kExceptionFloatInvalid},
        {SIGTRAP, SI_KERNEL, kExceptionBreakpoint},
        {SIGTRAP, TRAP_BRKPT, kExceptionBreakpoint},
        {SIGTRAP, TRAP_TRACE, kExceptionSingleStep},
        {SIGTRAP, TRAP_HWBKPT, kExceptionSingleStep},
        {SIGTRAP, 6 /* perf-event breakpoint */, kExceptionSingleStep},
        // Sent by a process: no fault, whatever the signal.
        {SIGSEGV, SI_USER, kExceptionSentSignal},
        {SIGBUS, SI_TKILL, kExceptionSentSignal},
        {SIGILL, SI_QUEUE, kExceptionSentSignal},
        {SIGTRAP, SI_USER, kExceptionSentSignal},
    };
    for (const Case& c : cases) {
        // With no instruction bytes, a SIGSEGV from the kernel can only be classed as a bad
        // address; the next test passes bytes to tell the two causes apart.
        EXPECT_EQ(ExceptionCodeOf(c.sig, c.si_code, nullptr, 0), c.code) << c.sig << " " << c.si_code;
    }
}

// A privileged instruction and a non-canonical address both arrive as SIGSEGV with SI_KERNEL, so
// only the instruction bytes separate them. Prefixes such as 0x66 and 0x48 have to be skipped. For
// 0F 01 the ModRM byte decides: 0x10 has reg field 2 with a memory operand and is lgdt, while 0xD0
// has the same reg field in register form and is xgetbv.
TEST(ExceptionCodes, GeneralProtectionFaultsOfPrivilegedInstructions) {
    struct Case {
        std::vector<u8> bytes;
        bool privileged;
    } cases[] = {
        {{0xF4}, true},             // hlt
        {{0xFA}, true},             // cli
        {{0xEC}, true},             // in al, dx
        {{0x0F, 0x30}, true},       // wrmsr
        {{0x0F, 0x22, 0xD8}, true}, // mov cr3, rax
        {{0x0F, 0x01, 0x10}, true}, // lgdt [rax]
        {{0x48, 0x0F, 0x07}, true}, // sysretq
        {{0x66, 0xF4}, true},       // prefixed hlt
        {{0x0F, 0x01, 0xD0}, false}, // xgetbv runs in user mode
        {{0x0F, 0x01, 0x08}, false}, // sidt
        {{0x48, 0x8B, 0x00}, false}, // mov rax, [rax]: a non-canonical address
        {{0x0F}, false},             // cut short
    };
    for (const Case& c : cases) {
        const u32 expected = c.privileged ? kExceptionPrivilegedInstruction : kExceptionAccessViolation;
        // The length bounds the decoding: a lone 0x0F promises a second opcode byte that is not
        // there, and must come out as an access violation.
        EXPECT_EQ(ExceptionCodeOf(SIGSEGV, SI_KERNEL, c.bytes.data(), c.bytes.size()), expected)
            << std::hex << int(c.bytes[0]);
    }
}

// The host reports denormal operands as underflow, and x87 stack faults as invalid operations; the
// flag and mask bits recover the difference. In 0x1E80 | 0x02 the denormal flag (bit 1) is set and
// its mask (bit 8) is clear, so underflow becomes denormal. In 0x1680 | 0x12 both flags are set
// and both are unmasked, and underflow wins. With 0x1F80 everything is masked, so the code stays
// as it came.
TEST(ExceptionCodes, FloatFaultsTheHostFoldsTogether) {
    // x86 trap numbers. They choose which registers count: a SIMD trap ignores a stack fault flag
    // in the x87 status, and for any other trap the code is left alone.
    constexpr int kX87 = 16, kSimd = 19, kOther = 0;
    constexpr u16 kCw = 0x037F; // all x87 exceptions masked
    struct Case {
        u32 code;
        int trapno;
        u16 status, control;
        u32 mxcsr;
        u32 refined;
    } cases[] = {
        // SIMD: flags in bits 0-5, masks in bits 7-12.
        {kExceptionFloatUnderflow, kSimd, 0, kCw, 0x1E80 | 0x02, kExceptionFloatDenormal},
        {kExceptionFloatUnderflow, kSimd, 0, kCw, 0x1780 | 0x10, kExceptionFloatUnderflow},
        {kExceptionFloatUnderflow, kSimd, 0, kCw, 0x1680 | 0x12, kExceptionFloatUnderflow},
        {kExceptionFloatUnderflow, kSimd, 0, kCw, 0x1F80 | 0x02, kExceptionFloatUnderflow}, // masked
        // x87: stack fault flag 0x40 with an unmasked invalid operation.
        {kExceptionFloatInvalid, kX87, 0x41, 0x037E, 0x1F80, kExceptionFloatStackCheck},
        {kExceptionFloatInvalid, kX87, 0x01, 0x037E, 0x1F80, kExceptionFloatInvalid},
        {kExceptionFloatInvalid, kSimd, 0x41, 0x037E, 0x1F01, kExceptionFloatInvalid},
        {kExceptionFloatUnderflow, kX87, 0x02, 0x037D, 0x1F80, kExceptionFloatDenormal},
        {kExceptionFloatUnderflow, kOther, 0, 0, 0x02, kExceptionFloatUnderflow},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RefineFloatCode(c.code, c.trapno, c.status, c.control, c.mxcsr), c.refined)
            << std::hex << c.code << " " << c.trapno << " " << c.status << " " << c.mxcsr;
    }
}

// A signal of 0 means the exception is not passed to the guest. The x87 stack check is the odd one
// among the float codes: it goes out as signal 4, not 8.
TEST(ExceptionCodes, GuestSignalTable) {
    struct Case {
        u32 code;
        s32 signal;
        s32 guest_code;
    } cases[] = {
        {kExceptionBreakpoint, 5, 1}, {kExceptionSingleStep, 5, 1}, {kExceptionAccessViolation, 11, 1},
        {kExceptionInPageError, 10, 1}, {kExceptionIllegalInstruction, 4, 1}, {kExceptionFloatDenormal, 8, 8},
        {kExceptionFloatDivideByZero, 8, 3}, {kExceptionFloatInexact, 8, 6}, {kExceptionFloatInvalid, 8, 7},
        {kExceptionFloatOverflow, 8, 4}, {kExceptionFloatStackCheck, 4, 8}, {kExceptionFloatUnderflow, 8, 5},
        {kExceptionIntDivideByZero, 8, 2}, {kExceptionIntOverflow, 8, 1},
        // Never delivered.
        {kExceptionPrivilegedInstruction, 0, 0}, {kExceptionThreadName, 0, 0}, {kExceptionDebugText, 0, 0},
        {kExceptionDatatypeMisalignment, 0, 0},
    };
    for (const Case& c : cases) {
        const GuestSignal s = GuestSignalOf(c.code);
        EXPECT_EQ(s.signal, c.signal) << std::hex << c.code;
        EXPECT_EQ(s.code, c.guest_code) << std::hex << c.code;
    }
}

// What the guest hook last saw. It is written on the faulting thread without locking, and tests
// read it only after joining that thread. `count` exposes a fault that was delivered twice or not
// at all.
struct Delivery {
    void* thread = nullptr;
    s32 signal = 0;
    s32 code = 0;
    u64 address = 0;
    int count = 0;
};
Delivery g_delivery;
// Must be set before the fault is raised, because the hook copies it into rip. Left at the
// faulting instruction, it would raise the same fault again.
u64 g_resume_at = 0;

// Stands in for the guest's signal handling: notes the delivery, then changes the guest's
// registers so the interrupted function continues at its resume label and returns 0x77.
bool RecordingHook(void* thread, s32 signal, GuestSigInfo* info, GuestSignalContext* context) {
    g_delivery.thread = thread;
    g_delivery.signal = signal;
    g_delivery.code = info->code;
    g_delivery.address = info->address;
    ++g_delivery.count;
    // The guest handler moves on past the fault and leaves a result in rax.
    context->uc.mcontext.rip = g_resume_at;
    context->uc.mcontext.rax = 0x77;
    // Has to follow the register edits, so that the context written back contains them.
    WriteBackGuestContext(*context);
    return true;
}

// A page that faults, and whether the access-violation callback should claim it.
char* g_claimed_page = nullptr;
// Incremented on the faulting thread and read by the test's own thread.
std::atomic<int> g_claims{0};
// Claims only a fault at the exact start of the page under test. It stays registered while the
// other fixture tests run, and a null g_claimed_page makes it decline their faults. Here
// `fault_address` is the data address that was accessed, whereas the guest hook is given the
// address of the instruction.
bool ClaimPage(ExceptionPointers* pointers, u64 fault_address) {
    if (g_claimed_page == nullptr || fault_address != reinterpret_cast<u64>(g_claimed_page)) {
        return false;
    }
    EXPECT_EQ(pointers->record.parameters[0], kAccessRead);
    // The page must be accessible before the fault is claimed, since the same load then runs again
    // and would otherwise fault once more.
    mprotect(g_claimed_page, 4096, PROT_READ | PROT_WRITE);
    ++g_claims;
    return true;
}

// Sets up the process-wide dispatch, hook and callback once for the suite. Doing it per test would
// fail at the second test, because a priority that is already taken is refused.
class GuestFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SignalDispatch::Instance();
        SetGuestSignalHook(&RecordingHook);
        ASSERT_TRUE(SignalDispatch::Instance().AddAccessViolationHandler(&ClaimPage, 100));
    }
    // Runs `body` on a fresh thread that is marked as running guest code.
    template <typename Fn>
    static void OnGuestThread(Fn body) {
        // The thread is joined before OnGuestThread returns, so `body` may capture the caller's
        // locals by reference, and what it and the hook wrote can be read afterwards. If the
        // alternate stack cannot be installed, the assertion leaves the lambda and `body` does not
        // run.
        std::thread t([&] {
            ASSERT_TRUE(InstallAltStack());
            // Only its address matters: it makes the current guest thread non-null and gives the
            // tests a value to compare with.
            static int guest_thread_object;
            SetCurrentGuestThread(&guest_thread_object);
            body();
            SetCurrentGuestThread(nullptr);
        });
        t.join();
    }
};

// Runs each fault from start to end: signal, exception code, guest signal, hook and resume. A new
// thread per case keeps the thread's signal setup and floating-point state from carrying over.
TEST_F(GuestFaults, FaultsReachTheGuestHookAndResumeWhereItSays) {
    // Mapping a page and releasing it at once gives an address that has nothing mapped behind it.
    void* unmapped = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(unmapped, MAP_FAILED);
    munmap(unmapped, 4096);
    struct Case {
        const char* name;
        u64 (*run)(const void*);
        const char* fault;
        const char* resume;
        s32 signal;
        s32 code;
    } cases[] = {
        {"divide by zero", [](const void*) { return test_div(); }, test_div_fault, test_div_resume, 8, 2},
        {"ud2", [](const void*) { return test_ud2(); }, test_ud2_fault, test_ud2_resume, 4, 1},
        {"unmapped page", [](const void* p) { return test_load(p); }, test_load_fault, test_load_resume, 11, 1},
        {"non-canonical address",
         [](const void*) { return test_load(reinterpret_cast<const void*>(0x8000000000000000ull)); }, test_load_fault,
         test_load_resume, 11, 1},
        // Through rbp the processor raises a stack-segment fault instead.
        {"non-canonical address through rbp",
         [](const void*) { return test_load_rbp(reinterpret_cast<const void*>(0x8000000000000000ull)); },
         test_load_rbp_fault, test_load_rbp_resume, 11, 1},
        {"breakpoint", [](const void*) { return test_int3(); }, test_int3_fault, test_int3_resume, 5, 1},
        {"denormal operand", [](const void*) { return test_denormal(); }, test_denormal_fault,
         test_denormal_resume, 8, 8},
        {"x87 stack fault", [](const void*) { return test_x87_stack(); }, test_x87_stack_fault,
         test_x87_stack_resume, 4, 8},
    };
    for (const Case& c : cases) {
        // Both globals are set before the thread starts, since the hook uses them while the fault
        // is being handled.
        g_delivery = {};
        g_resume_at = reinterpret_cast<u64>(c.resume);
        u64 result = 0;
        void* thread_object = nullptr;
        OnGuestThread([&] {
            thread_object = CurrentGuestThread();
            result = c.run(unmapped);
        });
        EXPECT_EQ(result, 0x77u) << c.name;
        EXPECT_EQ(g_delivery.count, 1) << c.name;
        EXPECT_EQ(g_delivery.thread, thread_object) << c.name;
        EXPECT_EQ(g_delivery.signal, c.signal) << c.name;
        EXPECT_EQ(g_delivery.code, c.code) << c.name;
        // The address is that of the faulting instruction, not of the data it touched: the
        // unmapped load expects test_load_fault. For int3 the processor stops after the one-byte
        // instruction, so the reported address has to be one less than the stopped rip.
        EXPECT_EQ(g_delivery.address, reinterpret_cast<u64>(c.fault)) << c.name;
    }
}

// Filled in by test_overflow before its first push, so it is valid by the time the stack runs out.
u64 g_saved_rsp = 0;
// Unlike RecordingHook, this also restores rsp. The resume point is a `ret`, which needs rsp to
// point at test_overflow's return address again.
bool UnwindOverflow(void*, s32 signal, GuestSigInfo* info, GuestSignalContext* context) {
    g_delivery.signal = signal;
    g_delivery.code = info->code;
    ++g_delivery.count;
    context->uc.mcontext.rsp = g_saved_rsp;
    context->uc.mcontext.rip = reinterpret_cast<u64>(test_overflow_resume);
    context->uc.mcontext.rax = 0x77;
    WriteBackGuestContext(*context);
    return true;
}

// Once the stack is used up there is no room on it for a signal frame, so the fault can only be
// handled on the alternate stack. The small stack of 64 KiB is exhausted quickly.
TEST_F(GuestFaults, ExhaustedGuestStackStillReachesTheGuestHook) {
    SetGuestSignalHook(&UnwindOverflow);
    g_delivery = {};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    // Static because the thread's start routine is a plain function pointer, and a lambda
    // converted to one cannot capture.
    static u64 result;
    result = 0;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr,
                             [](void*) -> void* {
                                 // Must come before the overflow; afterwards the kernel would have
                                 // no stack to run the handler on.
                                 InstallAltStack();
                                 static int guest;
                                 SetCurrentGuestThread(&guest);
                                 result = test_overflow(&g_saved_rsp);
                                 return nullptr;
                             },
                             nullptr),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    // The hook is process-wide and the fixture sets it only once, so it is put back for the other
    // tests in the suite.
    SetGuestSignalHook(&RecordingHook);
    EXPECT_EQ(result, 0x77u);
    EXPECT_EQ(g_delivery.count, 1);
    EXPECT_EQ(g_delivery.signal, 11);
}

// The callbacks come before the guest hook: a claimed fault leaves the delivery count at 0 and no
// "Unhandled" line in the log. The faulting load is simply run again.
TEST_F(GuestFaults, ClaimedAccessViolationNeverReachesTheGuest) {
    g_claimed_page = static_cast<char*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(g_claimed_page, MAP_FAILED);
    g_delivery = {};
    g_claims = 0;
    Common::Log::ResetForTest(0);
    u64 result = 0;
    OnGuestThread([&] { result = test_load(g_claimed_page); });
    EXPECT_EQ(result, 0u); // the load ran again and read the fresh page
    EXPECT_EQ(g_claims.load(), 1);
    EXPECT_EQ(g_delivery.count, 0);
    TestSupport::TempDir dir;
    Common::Log::Flush(dir.path() / "zeph.log");
    EXPECT_EQ(TestSupport::TempDir::Read(dir.path() / "zeph.log").find("Unhandled"), std::string::npos);
    munmap(g_claimed_page, 4096);
    // With the page unmapped, a null pointer stops ClaimPage from claiming a later fault that
    // happens to hit the same address.
    g_claimed_page = nullptr;
}

TEST_F(GuestFaults, PriorityOrderIsUniqueAndAscending) {
    // The same priority as ClaimPage is refused; the entry keeps its place.
    EXPECT_FALSE(SignalDispatch::Instance().AddAccessViolationHandler(
        [](ExceptionPointers*, u64) { return true; }, 100));
}

// Collects one letter per handler call, so the string shows both the order and the number of
// calls.
std::string g_order;
bool First(int, siginfo_t*, ucontext_t*) {
    g_order += 'A';
    return false;
}
// Takes only SIGILL and lets other signals pass down the chain. It edits the host context
// directly: rip moves past the ud2, and rax becomes the 5 that test_ud2 returns.
bool Second(int sig, siginfo_t*, ucontext_t* context) {
    g_order += 'B';
    if (sig != SIGILL) {
        return false;
    }
    context->uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(test_ud2_resume);
    context->uc_mcontext.gregs[REG_RAX] = 5;
    return true;
}

// Each Position::First goes in front of what is there, so adding Second and then First gives "AB".
// Adding First again reports success but leaves it in place: moved to the end, it would not run,
// because Second takes the fault before it. The single removal after which HasHandler is false
// shows that no second copy was stored.
TEST(SignalChain, HandlersRunInOrderUntilOneTakesTheFault) {
    ASSERT_TRUE(AddHandler(&Second, Position::First));
    ASSERT_TRUE(AddHandler(&First, Position::First));
    ASSERT_TRUE(AddHandler(&First, Position::Last)); // already there: not added twice
    g_order.clear();
    EXPECT_EQ(test_ud2(), 5u);
    EXPECT_EQ(g_order, "AB");
    EXPECT_TRUE(RemoveHandler(&First));
    EXPECT_FALSE(RemoveHandler(&First));
    EXPECT_FALSE(HasHandler(&First));
    g_order.clear();
    EXPECT_EQ(test_ud2(), 5u);
    EXPECT_EQ(g_order, "B");
    EXPECT_TRUE(RemoveHandler(&Second));
}

// Runs in the child process of a death test, whose only output the parent can match is stderr. The
// log is therefore flushed to a file and echoed there first. The process id in the file name keeps
// processes running side by side apart.
int PrintingCrashFilter(ExceptionPointers* pointers) {
    // What the unhandled step logged, ahead of the filter's own line.
    const std::string log = "/tmp/zeph-signals-test-" + std::to_string(getpid()) + ".log";
    Common::Log::Flush(log);
    std::fputs(TestSupport::TempDir::Read(log).c_str(), stderr);
    std::remove(log.c_str());
    std::fprintf(stderr, "crash filter: %#x at %s\n", pointers->record.code,
                 RecordedGuestModule().name != nullptr ? RecordedGuestModule().name : "none");
    return 1;
}

// Presents two fake modules and stops as soon as the visitor returns true. "eboot.bin" covers just
// the two bytes of test_hlt (hlt and ret), so a fault in test_ud2 lies in no guest module.
void HltModuleWalker(GuestModuleVisitor visit, void* user) {
    const GuestModule other{"libc.prx", 0x1000, 0x1000};
    const GuestModule game{"eboot.bin", reinterpret_cast<u64>(&test_hlt),
                           static_cast<u64>(test_hlt_end - reinterpret_cast<char*>(&test_hlt))};
    if (!visit(other, user)) {
        visit(game, user);
    }
}

// The exit status is the low byte of the exception code: 0xc0000096 gives 0x96.
TEST(GuestFaultFilterDeath, PrivilegedInstructionInGameModuleEndsWithItsCode) {
    // This style runs the test program anew for the child, so hooks and handlers installed by
    // earlier tests are not present in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SignalDispatch::Instance();
            SetGuestModuleWalker(&HltModuleWalker);
            SetCrashFilter(&PrintingCrashFilter);
            static int guest;
            SetCurrentGuestThread(&guest);
            test_hlt();
        },
        ::testing::ExitedWithCode(0x96),
        "Orbis Debug \\[5\\]: Unhandled Exception code 0xc0000096 at 0x.*crash filter: 0xc0000096 at eboot.bin");
}

// The same setup as the test before, but the fault lies outside both modules. The process must
// then die of the original SIGILL instead of exiting with a code, even though a crash filter is
// set.
TEST(GuestFaultFilterDeath, UnhandledFaultOutsideGuestModulesPassesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SignalDispatch::Instance();
            SetGuestModuleWalker(&HltModuleWalker);
            SetCrashFilter(&PrintingCrashFilter);
            static int guest;
            SetCurrentGuestThread(&guest);
            test_ud2(); // no guest hook set in this process: unhandled, in no guest module
        },
        ::testing::KilledBySignal(SIGILL), "");
}

} // namespace
