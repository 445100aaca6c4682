#include "orbis/internals/kernel/signals/signals.h"

#include <cstring>

#include "orbis/common/assert.h"
#include "orbis/common/errno.h"
#include "orbis/common/log.h"
#include "orbis/core/loader/hle_table.h"

namespace Libraries::Kernel {

namespace {

using Core::Signals::GuestSigInfo;
using Core::Signals::GuestSignalContext;

// Written without a lock and copied whole before use, as the platform does.
GuestSigaction g_actions[kSignalCount]{};
u64 g_exception_handlers[kSignalCount]{};
// Exported to the guest, never written here; signal() reads it.
GuestSigset g_sigintr{};

std::atomic<ThreadSignalsLookup> g_lookup{nullptr};

// Only these signals take exception handlers.
constexpr bool IsExceptionSignal(s32 sig) {
    return sig == 1 || sig == POSIX_SIGILL || sig == POSIX_SIGFPE || sig == POSIX_SIGBUS || sig == POSIX_SIGSEGV ||
           sig == POSIX_SIGUSR1;
}

constexpr bool InRange(s32 sig) { return sig >= 1 && sig <= kSignalCount; }
// The action of these cannot be changed.
constexpr bool Settable(s32 sig) {
    return InRange(sig) && sig != POSIX_SIGKILL && sig != POSIX_SIGSTOP && sig != POSIX_SIGTHR;
}

bool Has(const GuestSigset& set, s32 sig) { return (set.bits[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1; }
void Add(GuestSigset& set, s32 sig) { set.bits[(sig - 1) / 32] |= 1u << ((sig - 1) % 32); }

// Signals whose default action ends or stops the process (bit sig - 1).
constexpr u32 kDefaultEndsMask = 0x67B37FFF;

s32 Fail(s32 e) {
    GuestErrno = e;
    return -1;
}

struct HandlerCall {
    GuestSigaction action;
    s32 sig;
    GuestSigInfo* info;
    GuestSignalContext* context;
};

void CallHandler(void* record) {
    const auto* call = static_cast<const HandlerCall*>(record);
    if (call->action.handler == 0) {
        return;
    }
    if (call->action.flags & POSIX_SA_SIGINFO) {
        reinterpret_cast<void (*)(s32, GuestSigInfo*, GuestSignalContext*)>(call->action.handler)(
            call->sig, call->info, call->context);
    } else {
        reinterpret_cast<void (*)(s32)>(call->action.handler)(call->sig);
    }
}

// Runs on the faulting thread inside the fault dispatcher. Only faults of guest code are the
// guest's: a fault in the runtime's own code is a runtime fault, never a guest signal.
bool DeliverFault(void* thread, s32 sig, GuestSigInfo* info, GuestSignalContext* context) {
    Core::Signals::GuestModule module{};
    if (!Core::Signals::FindGuestModule(info->address, &module)) {
        return false;
    }
    return HandleGuestSignal(thread, sig, info, context);
}

} // namespace

void SetThreadSignalsLookup(ThreadSignalsLookup lookup) { g_lookup.store(lookup, std::memory_order_release); }

ThreadSignals* SignalsOf(void* guest_thread) {
    const ThreadSignalsLookup lookup = g_lookup.load(std::memory_order_acquire);
    return guest_thread != nullptr && lookup != nullptr ? lookup(guest_thread) : nullptr;
}

bool HandleGuestSignal(void* thread, s32 sig, GuestSigInfo* info, GuestSignalContext* context) {
    ThreadSignals* state = SignalsOf(thread);
    if (state == nullptr || !InRange(sig) || Has(state->mask, sig)) {
        return false;
    }
    HandlerCall call{g_actions[sig - 1], sig, info, context};
    if (call.action.handler == 0) {
        if (sig <= 31 && ((kDefaultEndsMask >> (sig - 1)) & 1)) {
            return false;
        }
        LOG_DEBUG(Lib_Kernel, "called, sig: {}", sig);
        return true;
    }
    if (call.action.handler == 1) {
        LOG_DEBUG(Lib_Kernel, "called, sig: {}", sig);
        return true;
    }
    const GuestSigset saved = state->mask;
    for (int w = 0; w < 4; ++w) {
        state->mask.bits[w] |= call.action.mask.bits[w];
    }
    if (!(call.action.flags & POSIX_SA_NODEFER)) {
        Add(state->mask, sig);
    }
    if (call.action.flags & POSIX_SA_RESETHAND) {
        g_actions[sig - 1] = {};
    }
    GuestStack& alt = state->alt_stack;
    // A thread that never set an alternate stack has none: the handler runs where it would without
    // SA_ONSTACK.
    if ((call.action.flags & POSIX_SA_ONSTACK) && !(alt.flags & (POSIX_SS_ONSTACK | POSIX_SS_DISABLE)) &&
        alt.sp != 0 && alt.size != 0) {
        alt.flags |= POSIX_SS_ONSTACK;
        RunOnGuestStack(&call, &CallHandler, (alt.sp + alt.size) & ~u64{15}, alt.sp);
        alt.flags &= ~POSIX_SS_ONSTACK;
    } else if (context != nullptr && context->host != nullptr) {
        // A fault is taken on the host's signal stack; the handler runs on the interrupted stack,
        // below the interrupted code's red zone.
        const u64 rsp = context->uc.mcontext.rsp;
        RunOnGuestStack(&call, &CallHandler, (rsp - 128) & ~u64{15}, 0);
    } else {
        CallHandler(&call);
    }
    if (context != nullptr) {
        Core::Signals::WriteBackGuestContext(*context);
    }
    state->mask = saved;
    if (state->in_sigsuspend) {
        state->signal_delivered = 1;
    }
    return true;
}

void InstallGuestSignalDelivery() {
    Core::Signals::SignalDispatch::Instance();
    Core::Signals::SetGuestSignalHook(&DeliverFault);
}

s32 posix_sigaction(s32 sig, const GuestSigaction* action, GuestSigaction* old) {
    if (!Settable(sig)) {
        return Fail(POSIX_EINVAL);
    }
    // The old value is taken before the new one is read, so both may be one record.
    if (old != nullptr) {
        std::memcpy(old, &g_actions[sig - 1], sizeof(GuestSigaction));
    }
    if (action != nullptr) {
        std::memcpy(&g_actions[sig - 1], action, sizeof(GuestSigaction));
    }
    return 0;
}

u64 posix_signal(s32 sig, u64 handler) {
    if (!Settable(sig)) {
        GuestErrno = POSIX_EINVAL;
        return ~u64{0};
    }
    const u64 previous = g_actions[sig - 1].handler;
    GuestSigaction entry{};
    entry.handler = handler;
    entry.flags = Has(g_sigintr, sig) ? 0 : POSIX_SA_RESTART;
    g_actions[sig - 1] = entry;
    return previous;
}

s32 posix_sigemptyset(GuestSigset* set) {
    std::memset(set, 0, sizeof(*set));
    return 0;
}

s32 posix_sigfillset(GuestSigset* set) {
    std::memset(set, 0xFF, sizeof(*set));
    return 0;
}

s32 posix_sigaddset(GuestSigset* set, s32 sig) {
    if (!InRange(sig)) {
        return Fail(POSIX_EINVAL);
    }
    Add(*set, sig);
    return 0;
}

s32 posix_sigdelset(GuestSigset* set, s32 sig) {
    if (!InRange(sig)) {
        return Fail(POSIX_EINVAL);
    }
    set->bits[(sig - 1) / 32] &= ~(1u << ((sig - 1) % 32));
    return 0;
}

s32 posix_sigismember(const GuestSigset* set, s32 sig) {
    if (!InRange(sig)) {
        return Fail(POSIX_EINVAL);
    }
    return Has(*set, sig) ? 1 : 0;
}

s32 posix_sigprocmask(s32 how, const GuestSigset* set, GuestSigset* old) {
    ThreadSignals* state = SignalsOf(Core::Signals::CurrentGuestThread());
    if (state == nullptr) {
        return POSIX_EINVAL;
    }
    if (old != nullptr) {
        *old = state->mask;
    }
    if (set == nullptr) {
        return 0;
    }
    GuestSigset mask = state->mask;
    for (int w = 0; w < 4; ++w) {
        switch (how) {
        case 1:
            mask.bits[w] |= set->bits[w];
            break;
        case 2:
            mask.bits[w] &= ~set->bits[w];
            break;
        case 3:
            mask.bits[w] = set->bits[w];
            break;
        default:
            return POSIX_EINVAL;
        }
    }
    state->mask = mask;
    return 0;
}

s32 posix_sigpending(GuestSigset* set) {
    GuestSigset pending{};
    if (ThreadSignals* state = SignalsOf(Core::Signals::CurrentGuestThread())) {
        for (s32 sig = 1; sig <= kSignalCount; ++sig) {
            if (state->pending[sig - 1].load(std::memory_order_acquire) != 0) {
                Add(pending, sig);
            }
        }
    }
    *set = pending;
    return 0;
}

s32 posix_sigaltstack(const GuestStack* stack, GuestStack* old) {
    ThreadSignals* state = SignalsOf(Core::Signals::CurrentGuestThread());
    if (state == nullptr) {
        return Fail(POSIX_EINVAL);
    }
    if (old != nullptr) {
        *old = state->alt_stack;
    }
    if (stack == nullptr) {
        return 0;
    }
    const GuestStack next = *stack;
    if ((next.flags & ~(POSIX_SS_ONSTACK | POSIX_SS_DISABLE)) != 0 ||
        ((next.flags & POSIX_SS_ONSTACK) && !(state->alt_stack.flags & POSIX_SS_ONSTACK))) {
        return Fail(POSIX_EINVAL);
    }
    if (!(next.flags & POSIX_SS_DISABLE) && next.size < 2048) {
        return Fail(POSIX_ENOMEM);
    }
    state->alt_stack = next;
    if (!(next.flags & POSIX_SS_DISABLE)) {
        state->alt_stack.flags &= ~POSIX_SS_ONSTACK;
    }
    return 0;
}

s32 sceKernelInstallExceptionHandler(s32 sig, u64 handler) {
    if (!IsExceptionSignal(sig)) {
        return ErrnoToSceKernelError(POSIX_EINVAL);
    }
    if (g_exception_handlers[sig - 1] != 0) {
        return ErrnoToSceKernelError(POSIX_EAGAIN);
    }
    g_exception_handlers[sig - 1] = handler;
    LOG_INFO(Lib_Kernel, "Installing signal handler for {}", sig);
    GuestSigaction action{};
    action.handler = reinterpret_cast<u64>(&sceCallbackHandler);
    action.flags = POSIX_SA_SIGINFO | POSIX_SA_RESTART;
    if (posix_sigaction(sig, &action, nullptr) != 0) {
        LOG_ERROR(Lib_Kernel, "Failed to add handler for signal {}: {}", sig, std::strerror(EINVAL));
        return ErrnoToSceKernelError(GuestErrno);
    }
    return 0;
}

s32 sceKernelRemoveExceptionHandler(s32 sig) {
    if (!IsExceptionSignal(sig)) {
        return ErrnoToSceKernelError(POSIX_EINVAL);
    }
    g_exception_handlers[sig - 1] = 0;
    const GuestSigaction action{};
    if (posix_sigaction(sig, &action, nullptr) != 0) {
        LOG_ERROR(Lib_Kernel, "Failed to remove handler for signal {}: {}", sig, std::strerror(EINVAL));
        return ErrnoToSceKernelError(GuestErrno);
    }
    return 0;
}

void sceCallbackHandler(s32 sig, GuestSigInfo*, GuestSignalContext* context) {
    const u64 handler = InRange(sig) ? g_exception_handlers[sig - 1] : 0;
    if (handler == 0) {
        Common::ReportUnreachable(__FILE__, __LINE__, "sceCallbackHandler", "");
    }
    reinterpret_cast<void (*)(s32, Core::Signals::GuestUcontext*)>(handler)(sig, &context->uc);
}

s32 sceKernelDebugRaiseException(u32 error, s32 flag) {
    if (flag != 0) {
        return ErrnoToSceKernelError(POSIX_EINVAL);
    }
    Common::UnreachableFormat(__FILE__, __LINE__, "sceKernelDebugRaiseException", "error {:#x}", error);
}

s32 sceKernelDebugRaiseExceptionOnReleaseMode(u32 error, s32 flag) {
    if (flag != 0) {
        return ErrnoToSceKernelError(POSIX_EINVAL);
    }
    Common::UnreachableFormat(__FILE__, __LINE__, "sceKernelDebugRaiseExceptionOnReleaseMode", "error {:#x}", error);
}

void RegisterSignals(Core::Loader::SymbolsResolver* resolver) {
    Core::RegisterHleBodies(resolver, SignalHleBodies());
    // A data object: the guest reads the set itself.
    if (const Core::HleTableRow* row = Core::FindHleRow("libkernel", "_sigintr")) {
        RegisterHleFunction(resolver, row->nid, row->library, row->module, reinterpret_cast<u64>(&g_sigintr),
                            Core::Loader::SymbolType::Object);
    }
    InstallGuestSignalDelivery();
}

} // namespace Libraries::Kernel
