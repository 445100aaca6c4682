#include "orbis/core/signals/exception.h"

#include <cstring>
#include <initializer_list>
#include <sys/uio.h>
#include <unistd.h>

namespace Core::Signals {

namespace {

// si_code of a SIGTRAP raised by a perf-event breakpoint; older C library headers lack the name.
constexpr int kTrapPerf = 6;

struct CodeRow {
    int sig;
    int si_code; // -1: any
    u32 code;
};
// A Linux si_code that no row names falls to the row with -1 of its signal.
constexpr CodeRow kHostCodes[] = {
    {SIGSEGV, -1, kExceptionAccessViolation},
    // A non-canonical address reached through rsp or rbp raises a stack-segment fault, which the
    // host reports as a bus error from the kernel; through any other register it is a
    // general-protection fault (SIGSEGV). Both are the same bad pointer.
    {SIGBUS, SI_KERNEL, kExceptionAccessViolation},
    {SIGBUS, BUS_ADRALN, kExceptionDatatypeMisalignment},
    // A non-canonical address reached through rsp or rbp: a stack-segment fault, which the host
    // reports as SIGBUS without an address, where the other registers give a general-protection
    // fault. Both are the bad address they are on the platform.
    {SIGBUS, SI_KERNEL, kExceptionAccessViolation},
    {SIGBUS, -1, kExceptionInPageError},
    {SIGILL, ILL_PRVOPC, kExceptionPrivilegedInstruction},
    {SIGILL, ILL_PRVREG, kExceptionPrivilegedInstruction},
    {SIGILL, -1, kExceptionIllegalInstruction},
    {SIGFPE, FPE_INTDIV, kExceptionIntDivideByZero},
    {SIGFPE, FPE_INTOVF, kExceptionIntOverflow},
    {SIGFPE, FPE_FLTDIV, kExceptionFloatDivideByZero},
    {SIGFPE, FPE_FLTOVF, kExceptionFloatOverflow},
    {SIGFPE, FPE_FLTUND, kExceptionFloatUnderflow},
    {SIGFPE, FPE_FLTRES, kExceptionFloatInexact},
    {SIGFPE, FPE_FLTINV, kExceptionFloatInvalid},
    {SIGFPE, FPE_FLTSUB, kExceptionArrayBoundsExceeded},
    {SIGFPE, -1, kExceptionFloatInvalid},
    {SIGTRAP, TRAP_TRACE, kExceptionSingleStep},
    {SIGTRAP, TRAP_HWBKPT, kExceptionSingleStep},
    // Breakpoints of perf events (the host's debug-register stand-in) report as debug-register hits do.
    {SIGTRAP, kTrapPerf, kExceptionSingleStep},
    {SIGTRAP, -1, kExceptionBreakpoint},
};

struct GuestRow {
    u32 code;
    GuestSignal guest;
};
constexpr GuestRow kGuestSignals[] = {
    {kExceptionBreakpoint, {5, 1}},
    {kExceptionSingleStep, {5, 1}},
    {kExceptionAccessViolation, {11, 1}},
    {kExceptionInPageError, {10, 1}},
    {kExceptionIllegalInstruction, {4, 1}},
    {kExceptionFloatDenormal, {8, 8}},
    {kExceptionFloatDivideByZero, {8, 3}},
    {kExceptionFloatInexact, {8, 6}},
    {kExceptionFloatInvalid, {8, 7}},
    {kExceptionFloatOverflow, {8, 4}},
    {kExceptionFloatStackCheck, {4, 8}},
    {kExceptionFloatUnderflow, {8, 5}},
    {kExceptionIntDivideByZero, {8, 2}},
    {kExceptionIntOverflow, {8, 1}},
};

// Instructions that raise a general-protection fault in user mode because they are privileged.
bool IsPrivileged(const u8* p, std::size_t n) {
    std::size_t i = 0;
    // Legacy and REX prefixes.
    while (i < n && i < 14 &&
           (p[i] == 0x66 || p[i] == 0x67 || p[i] == 0xF2 || p[i] == 0xF3 || p[i] == 0x2E || p[i] == 0x3E ||
            p[i] == 0x26 || p[i] == 0x36 || p[i] == 0x64 || p[i] == 0x65 || p[i] == 0xF0 ||
            (p[i] & 0xF0) == 0x40)) {
        ++i;
    }
    if (i >= n) {
        return false;
    }
    const u8 op = p[i];
    constexpr u8 kOneByte[] = {0xF4, 0xFA, 0xFB, 0xE4, 0xE5, 0xE6, 0xE7, 0xEC, 0xED, 0xEE, 0xEF,
                               0x6C, 0x6D, 0x6E, 0x6F, 0xCF};
    for (const u8 b : kOneByte) {
        if (op == b) {
            return true;
        }
    }
    if (op != 0x0F || i + 1 >= n) {
        return false;
    }
    const u8 op2 = p[i + 1];
    constexpr u8 kTwoByte[] = {0x06, 0x07, 0x08, 0x09, 0x20, 0x21, 0x22, 0x23, 0x30, 0x32, 0x35};
    for (const u8 b : kTwoByte) {
        if (op2 == b) {
            return true;
        }
    }
    if (op2 == 0x01 && i + 2 < n) {
        // Group 7 with a memory operand or the register forms of lgdt/lidt/lmsw/invlpg/swapgs.
        const u8 modrm = p[i + 2];
        const u8 reg = (modrm >> 3) & 7;
        if ((modrm >> 6) != 3) {
            return reg == 2 || reg == 3 || reg == 6 || reg == 7;
        }
        return modrm == 0xF8; // swapgs
    }
    return false;
}

// Bytes readable at `address`, up to `size`, without faulting; the instruction may end at a page
// boundary before an unmapped page.
std::size_t ReadOwnMemory(u64 address, u8* out, std::size_t size) {
    const u64 page_left = 4096 - (address & 4095);
    const std::size_t first = page_left < size ? static_cast<std::size_t>(page_left) : size;
    std::size_t done = 0;
    for (std::size_t part : {first, size - first}) {
        if (part == 0) {
            break;
        }
        iovec local{out + done, part};
        iovec remote{reinterpret_cast<void*>(address + done), part};
        if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(part)) {
            break;
        }
        done += part;
    }
    return done;
}

} // namespace

u32 ExceptionCodeOf(int sig, int si_code, const u8* instruction, std::size_t instruction_size) {
    // Whatever the signal, a sent one names no fault.
    if (IsSentSignal(si_code)) {
        return kExceptionSentSignal;
    }
    if (sig == SIGSEGV && si_code == SI_KERNEL && instruction != nullptr &&
        IsPrivileged(instruction, instruction_size)) {
        return kExceptionPrivilegedInstruction;
    }
    u32 fallback = 0;
    for (const CodeRow& row : kHostCodes) {
        if (row.sig != sig) {
            continue;
        }
        if (row.si_code == si_code) {
            return row.code;
        }
        if (row.si_code == -1 && fallback == 0) {
            fallback = row.code;
        }
    }
    return fallback;
}

u32 RefineFloatCode(u32 code, int trapno, u16 x87_status, u16 x87_control, u32 mxcsr) {
    constexpr u32 kInvalid = 0x01, kDenormal = 0x02, kUnderflow = 0x10, kStackFault = 0x40;
    constexpr int kX87Trap = 16, kSimdTrap = 19;
    u32 pending;
    if (trapno == kX87Trap) {
        pending = static_cast<u32>(x87_status & ~x87_control) & 0x3F;
    } else if (trapno == kSimdTrap) {
        pending = mxcsr & ~(mxcsr >> 7) & 0x3F;
    } else {
        return code;
    }
    if (code == kExceptionFloatInvalid && trapno == kX87Trap && (pending & kInvalid) != 0 &&
        (x87_status & kStackFault) != 0) {
        return kExceptionFloatStackCheck;
    }
    if (code == kExceptionFloatUnderflow && (pending & kDenormal) != 0 && (pending & kUnderflow) == 0) {
        return kExceptionFloatDenormal;
    }
    return code;
}

GuestSignal GuestSignalOf(u32 exception_code) {
    for (const GuestRow& row : kGuestSignals) {
        if (row.code == exception_code) {
            return row.guest;
        }
    }
    return {0, 0};
}

void DescribeFault(int sig, siginfo_t* info, ucontext_t* context, ExceptionPointers* out) {
    *out = ExceptionPointers{};
    out->signal = sig;
    out->info = info;
    out->context = context;
    const greg_t* gregs = context->uc_mcontext.gregs;
    const u64 rip = static_cast<u64>(gregs[REG_RIP]);
    const int si_code = info != nullptr ? info->si_code : 0;
    // An execute fault has rip at the faulting address itself.
    const bool fetch_fault = sig == SIGSEGV && info != nullptr && reinterpret_cast<u64>(info->si_addr) == rip;
    u8 bytes[16];
    std::size_t count = 0;
    if (sig == SIGSEGV && si_code == SI_KERNEL && rip != 0) {
        // Only a general-protection fault needs the instruction. Read it through the kernel: code
        // pages may be execute-only, and a fault in here would end the process.
        count = ReadOwnMemory(rip, bytes, sizeof(bytes));
    }
    ExceptionRecord& record = out->record;
    record.code = ExceptionCodeOf(sig, si_code, count != 0 ? bytes : nullptr, count);
    if (sig == SIGFPE && context->uc_mcontext.fpregs != nullptr) {
        const auto& fp = *context->uc_mcontext.fpregs;
        record.code = RefineFloatCode(record.code, static_cast<int>(gregs[REG_TRAPNO]), fp.swd, fp.cwd, fp.mxcsr);
    }
    record.address = rip;
    if (sig == SIGTRAP && si_code == SI_KERNEL && rip != 0) {
        // int3 leaves rip after itself; the exception belongs to the breakpoint instruction.
        record.address = rip - 1;
    }
    if (record.code == kExceptionSentSignal && info != nullptr) {
        record.parameter_count = 3;
        record.parameters[0] = static_cast<u64>(sig);
        record.parameters[1] = static_cast<u64>(info->si_pid);
        record.parameters[2] = static_cast<u64>(info->si_uid);
    }
    if (record.code == kExceptionAccessViolation) {
        u64 kind = (gregs[REG_ERR] & 2) != 0 ? kAccessWrite : kAccessRead;
        u64 address = info != nullptr ? reinterpret_cast<u64>(info->si_addr) : 0;
        if (fetch_fault) {
            kind = kAccessExecute;
        } else if (si_code == SI_KERNEL) {
            // A non-canonical address: the host reports no address for it.
            address = ~0ull;
        }
        record.parameter_count = 2;
        record.parameters[0] = kind;
        record.parameters[1] = address;
    }
}

} // namespace Core::Signals
