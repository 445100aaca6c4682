#pragma once
// The guest-fault dispatcher: the last handler of the signal chain. It gives the runtime's own
// fault handlers (instruction patching and the like) the first chance at access violations and
// illegal instructions, turns the faults of guest threads into the guest's signals, and sends a
// fault that nobody takes inside a game module to the crash filter.
#include <atomic>
#include <cstddef>

#include "orbis/common/types.h"
#include "orbis/core/signals/exception.h"

namespace Core::Signals {

// The platform's siginfo, as the guest's handler reads it.
struct GuestSigInfo {
    s32 signo;
    s32 error_number;
    s32 code;
    s32 pid;
    u32 uid;
    s32 status;
    u64 address; // the faulting instruction
    u64 value;
    u8 reason[40];
};
static_assert(offsetof(GuestSigInfo, code) == 8 && offsetof(GuestSigInfo, address) == 24);
static_assert(sizeof(GuestSigInfo) == 80);

// The platform's machine context.
struct GuestMcontext {
    u64 onstack;
    u64 rdi, rsi, rdx, rcx, r8, r9, rax, rbx, rbp, r10, r11, r12, r13, r14, r15;
    u32 trapno;
    u16 fs, gs;
    u64 addr;
    u32 flags;
    u16 es, ds;
    u64 err, rip, cs, rflags, rsp, ss;
    s64 len, fpformat, ownedfp;
    alignas(16) s64 fpstate[64];
    u64 fsbase, gsbase, xfpustate, xfpustate_len;
    s64 spare[4];
};
static_assert(offsetof(GuestMcontext, rip) == 160 && offsetof(GuestMcontext, rsp) == 184);
static_assert(sizeof(GuestMcontext) == 800);

// The platform's user context: the signal mask first, the machine context at 64.
struct GuestUcontext {
    u32 sigmask[4];
    u8 reserved[48];
    GuestMcontext mcontext;
    u8 rest[416];
};
static_assert(offsetof(GuestUcontext, mcontext) == 64 && sizeof(GuestUcontext) == 1280);
static_assert(offsetof(GuestUcontext, mcontext.rdi) == 72 && offsetof(GuestUcontext, mcontext.rip) == 224 &&
              offsetof(GuestUcontext, mcontext.rsp) == 248 && offsetof(GuestUcontext, mcontext.fs) == 196);

// What a delivery hands the guest: its context, followed by the host context through which the
// registers go back after the guest's handler.
struct GuestSignalContext {
    GuestUcontext uc;
    ucontext_t* host;
};
static_assert(offsetof(GuestSignalContext, host) == 1280 && sizeof(GuestSignalContext) == 1296);

// Copies the registers the guest sees from the host context (all else zero).
void BuildGuestContext(const ucontext_t& host, GuestSignalContext* out);
// Writes the guest context's registers back into the host context it refers to.
void WriteBackGuestContext(const GuestSignalContext& guest);

// The kernel's guest signal delivery: runs the guest's handler on the faulting thread and returns
// true when the signal was taken (the context written back). Until the kernel sets it, nothing
// is delivered.
using GuestSignalHook = bool (*)(void* guest_thread, s32 signal, GuestSigInfo* info, GuestSignalContext* context);
void SetGuestSignalHook(GuestSignalHook hook);

// The guest thread the calling host thread runs (set by the guest thread start before any guest
// code runs; null on the runtime's own threads).
void SetCurrentGuestThread(void* guest_thread);
void* CurrentGuestThread();

// The game-loading flag: 1 while the start-up loads and links the game's modules. A fault then
// that no guest handler takes goes on to the next handler without the guest fault filter.
void SetGameLoadingFlag(const std::atomic<int>* flag);

// A loaded guest module as the fault filter and the crash report see it.
struct GuestModule {
    const char* name;
    u64 base; // offsets in reports are from here
    u64 size; // the module is [base + low, base + size)
    u64 low = 0;
};
// Walks the loaded modules in load order until `visit` returns true. Set by the loader; it runs
// inside the fault path, so it must not allocate or block.
using GuestModuleVisitor = bool (*)(const GuestModule& module, void* user);
using GuestModuleWalker = void (*)(GuestModuleVisitor visit, void* user);
void SetGuestModuleWalker(GuestModuleWalker walker);
// Walks the modules through the walker (nothing when none is set).
void WalkGuestModules(GuestModuleVisitor visit, void* user);
// The module that holds `address`; false when none does.
bool FindGuestModule(u64 address, GuestModule* out);

// The module of the last unhandled guest fault, recorded for the crash report; name null when
// the fault lay in no guest module.
GuestModule RecordedGuestModule();

// A fault of the last unhandled guest fault that lay in host code inside a library call made by
// guest code: the faulting instruction, the guest's return address, the call's signature text
// (null when the call is not known) and its platform name (null when the entry has none). All
// zero when the last fault was no such fault.
struct FaultedLibraryCall {
    u64 fault_address;
    u64 caller;
    const char* signature;
    const char* name;
};
FaultedLibraryCall RecordedLibraryCall();

// The crash filter, run by GuestFaultFilter before it ends the process with the exception code.
using CrashFilterHook = int (*)(ExceptionPointers* pointers);
void SetCrashFilter(CrashFilterHook filter);

// Told first when the dispatcher gives a fault up (its unhandled step) while it is the chain's
// last handler, so the fault goes on to the unhandled filter: the crash handling starts its
// bounded end here, since the step's log line and module walk can already block.
using UnhandledNotice = void (*)(ExceptionPointers* pointers);
void SetUnhandledNotice(UnhandledNotice notice);

// Runs the crash filter and ends the process when the fault lies in a guest module, or in host
// code called from one (a library call given a bad pointer: the fault is the guest's, and the
// caller's module is recorded); otherwise clears the recorded module and returns.
void GuestFaultFilter(ExceptionPointers* pointers);

class SignalDispatch {
public:
    using AccessViolationHandler = bool (*)(ExceptionPointers* pointers, u64 fault_address);
    using IllegalInstructionHandler = bool (*)(ExceptionPointers* pointers);

    // The process-wide dispatcher, created on first use; it joins the signal chain last.
    static SignalDispatch& Instance();

    // Entries are ordered by ascending priority and unique by priority: an entry whose priority
    // is present already is not inserted. Returns false when not inserted.
    bool AddAccessViolationHandler(AccessViolationHandler handler, u32 priority);
    bool AddIllegalInstructionHandler(IllegalInstructionHandler handler, u32 priority);

    // The chain handler itself (exposed for tests that build a fault by hand).
    static bool Dispatch(int sig, siginfo_t* info, ucontext_t* context);

private:
    SignalDispatch();
};

} // namespace Core::Signals
