#pragma once
// A host fault described the way the guest-fault dispatcher and the crash filter reason about it:
// an exception code, the faulting instruction's address and, for access violations, the kind of
// access and the data address. Built from the signal, its si_code and the thread context.
#include <csignal>
#include <ucontext.h>

#include "orbis/common/types.h"

namespace Core::Signals {

// Exception codes.
enum : u32 {
    kExceptionThreadName = 0x406D1388,
    kExceptionDebugText = 0x40010006,
    kExceptionDebugTextWide = 0x4001000A,
    kExceptionDatatypeMisalignment = 0x80000002,
    kExceptionBreakpoint = 0x80000003,
    kExceptionSingleStep = 0x80000004,
    kExceptionAccessViolation = 0xC0000005,
    kExceptionInPageError = 0xC0000006,
    kExceptionIllegalInstruction = 0xC000001D,
    kExceptionArrayBoundsExceeded = 0xC000008C,
    kExceptionFloatDenormal = 0xC000008D,
    kExceptionFloatDivideByZero = 0xC000008E,
    kExceptionFloatInexact = 0xC000008F,
    kExceptionFloatInvalid = 0xC0000090,
    kExceptionFloatOverflow = 0xC0000091,
    kExceptionFloatStackCheck = 0xC0000092,
    kExceptionFloatUnderflow = 0xC0000093,
    kExceptionIntDivideByZero = 0xC0000094,
    kExceptionIntOverflow = 0xC0000095,
    kExceptionPrivilegedInstruction = 0xC0000096,
    // A dump requested without a fault (abort, terminate, fatal graphics error).
    kExceptionNoFault = 0xE0000001,
    // A fault signal that no fault raised: a process sent it (kill, tgkill, sigqueue).
    kExceptionSentSignal = 0xE0000002,
};

// Access kinds of an access violation's first parameter.
enum : u64 { kAccessRead = 0, kAccessWrite = 1, kAccessExecute = 8 };

struct ExceptionRecord {
    u32 code = 0;
    u64 address = 0; // the faulting instruction
    u32 parameter_count = 0;
    // Access violations: access kind, data address. Sent signals: the signal, the sender's process
    // and user ids.
    u64 parameters[3]{};
};

struct ExceptionPointers {
    ExceptionRecord record;
    int signal = 0;              // 0 when built without a fault
    siginfo_t* info = nullptr;   // null when built without a fault
    ucontext_t* context = nullptr;
};

// A signal a process sent (kill, tgkill, sigqueue; this process too) rather than a fault raised:
// its siginfo holds the sender where a fault's holds the faulting address.
inline bool IsSentSignal(int si_code) { return si_code == SI_USER || si_code == SI_TKILL || si_code == SI_QUEUE; }

// The exception code for a host signal and its si_code. `instruction` is the first bytes at the
// faulting instruction (null when unreadable): a general-protection fault (SIGSEGV with
// SI_KERNEL) is a privileged instruction when they hold one, else an access violation.
u32 ExceptionCodeOf(int sig, int si_code, const u8* instruction, std::size_t instruction_size);

// The host reports a denormal operand as an underflow and an x87 stack fault as an invalid
// operation; the FPU's pending flags tell them apart. `trapno` 16 is an x87 fault, 19 a SIMD one.
u32 RefineFloatCode(u32 code, int trapno, u16 x87_status, u16 x87_control, u32 mxcsr);

// Fills `out` from a fault inside the signal handler. Reads the instruction bytes at the
// context's rip. Async-signal-safe.
void DescribeFault(int sig, siginfo_t* info, ucontext_t* context, ExceptionPointers* out);

// The guest signal and code for an exception code; signal 0 when the code is not delivered to
// the guest.
struct GuestSignal {
    s32 signal;
    s32 code;
};
GuestSignal GuestSignalOf(u32 exception_code);

} // namespace Core::Signals
