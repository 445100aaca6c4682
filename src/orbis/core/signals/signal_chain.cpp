#include "orbis/core/signals/signal_chain.h"

#include "orbis/core/signals/exception.h"
#include "orbis/core/signals/fault_frames.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "host/cpu_flags.h"
#include "host/process.h"
#include "orbis/core/signals/signals.h"

namespace Core::Signals {

namespace {

// Published tables are never changed or freed: a fault on another thread may be walking one.
// Changes are rare (start-up registrations, the assertion path), so the leak stays small.
struct Table {
    int count = 0;
    std::array<Handler, kMaxHandlers> handlers{};
};

const Table g_empty_table{};
std::atomic<const Table*> g_table{&g_empty_table};
std::atomic<UnhandledFilter> g_unhandled{nullptr};
std::mutex g_change_mutex;
bool g_installed = false;

constexpr int kSignalSlots = 65;
struct sigaction g_previous[kSignalSlots];

bool IsDefaultOrIgnore(const struct sigaction& action) {
    if ((action.sa_flags & SA_SIGINFO) != 0) {
        return action.sa_sigaction == nullptr;
    }
    return action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN;
}

// An unaligned access of host code that ran with the alignment-check flag a guest left set: the
// access is made again with the flag clear, as host code expects. An alignment fault in a guest
// module's code stays the guest's fault.
bool ResumeWithoutAlignmentCheck(int sig, const siginfo_t* info, ucontext_t* context) {
    greg_t& flags = context->uc_mcontext.gregs[REG_EFL];
    if (sig != SIGBUS || info == nullptr || info->si_code != BUS_ADRALN ||
        (static_cast<u64>(flags) & Host::kFlagAlignmentCheck) == 0) {
        return false;
    }
    GuestModule module{};
    if (FindGuestModule(static_cast<u64>(context->uc_mcontext.gregs[REG_RIP]), &module)) {
        return false;
    }
    flags = static_cast<greg_t>(static_cast<u64>(flags) & ~Host::kFlagAlignmentCheck);
    return true;
}

void ChainEntry(int sig, siginfo_t* info, void* raw_context) {
    // The handlers are host code: no unaligned access of theirs may fault.
    Host::ClearGuestFlagsInHandler();
    // A sent signal is no fault of this thread: its siginfo holds the sender where the handlers
    // would read a faulting address, and no handler (nor a frame walk) may take it for theirs.
    const bool sent = info != nullptr && IsSentSignal(info->si_code);
    if (!sent) {
        // A fault while the fault path walks the faulting thread's frames ends the walk, not the
        // process.
        RecoverFromWalkFault(sig);
    }
    const int saved_errno = errno;
    auto* context = static_cast<ucontext_t*>(raw_context);
    if (!sent && ResumeWithoutAlignmentCheck(sig, info, context)) {
        errno = saved_errno;
        return;
    }
    const Table* table = sent ? &g_empty_table : g_table.load(std::memory_order_acquire);
    for (int i = 0; i < table->count; ++i) {
        if (table->handlers[i](sig, info, context)) {
            errno = saved_errno;
            return;
        }
    }
    if (const UnhandledFilter filter = g_unhandled.load(std::memory_order_acquire)) {
        const int code = filter(sig, info, context);
        if (code >= 0) {
            Host::TerminateProcess(code);
        }
    }
    if (sig > 0 && sig < kSignalSlots && !IsDefaultOrIgnore(g_previous[sig])) {
        const struct sigaction& previous = g_previous[sig];
        if ((previous.sa_flags & SA_SIGINFO) != 0) {
            previous.sa_sigaction(sig, info, raw_context);
        } else {
            previous.sa_handler(sig);
        }
        errno = saved_errno;
        return;
    }
    // The default action, for faults and breakpoints alike: the raised signal stays pending until
    // this handler returns, then ends the process.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
    raise(sig);
}

struct AltStack {
    void* mapping = nullptr;
    std::size_t size = 0;
    // A stack the thread was lent belongs to a longer-lived record; the host forgets it with the
    // thread.
    bool lent = false;
    ~AltStack() {
        if (mapping == nullptr || lent) {
            return;
        }
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(mapping, size);
    }
};
thread_local AltStack t_alt_stack;

// Handlers read the table without a lock, so a replaced table is never freed; it stays listed here
// (never destroyed either) so that leak checks see it as kept.
std::vector<const Table*>& Replaced() {
    static auto* replaced = new std::vector<const Table*>();
    return *replaced;
}

bool Publish(const Table& table) {
    const Table* old = g_table.exchange(new Table(table), std::memory_order_acq_rel);
    if (old != &g_empty_table) {
        Replaced().push_back(old);
    }
    return true;
}

bool InstallLocked() {
    if (g_installed) {
        return true;
    }
    for (const int sig : kChainSignals) {
        struct sigaction action {};
        action.sa_sigaction = &ChainEntry;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (sigaction(sig, &action, &g_previous[sig]) != 0) {
            return false;
        }
    }
    g_installed = true;
    return true;
}

} // namespace

bool InstallAltStack() {
    if (t_alt_stack.mapping != nullptr) {
        return true;
    }
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t size = kAltStackSize + page;
    void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
        return false;
    }
    // A guard page below, so an overflow of the handler faults instead of corrupting memory.
    mprotect(mapping, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = kAltStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(mapping, size);
        return false;
    }
    t_alt_stack.mapping = mapping;
    t_alt_stack.size = size;
    return true;
}

bool UseAltStack(void* base, std::size_t size) {
    if (t_alt_stack.mapping != nullptr) {
        return true;
    }
    stack_t stack{};
    stack.ss_sp = base;
    stack.ss_size = size;
    if (sigaltstack(&stack, nullptr) != 0) {
        return false;
    }
    t_alt_stack.mapping = base;
    t_alt_stack.size = size;
    t_alt_stack.lent = true;
    return true;
}

bool InstallChain() {
    bool ok;
    {
        std::lock_guard lock(g_change_mutex);
        ok = InstallLocked();
    }
    return InstallAltStack() && ok;
}

bool AddHandler(Handler handler, Position position) {
    if (handler == nullptr) {
        return false;
    }
    {
        std::lock_guard lock(g_change_mutex);
        const Table& current = *g_table.load(std::memory_order_acquire);
        for (int i = 0; i < current.count; ++i) {
            if (current.handlers[i] == handler) {
                return true;
            }
        }
        if (current.count == kMaxHandlers || !InstallLocked()) {
            return false;
        }
        Table next;
        next.count = current.count + 1;
        if (position == Position::First) {
            next.handlers[0] = handler;
            for (int i = 0; i < current.count; ++i) {
                next.handlers[i + 1] = current.handlers[i];
            }
        } else {
            for (int i = 0; i < current.count; ++i) {
                next.handlers[i] = current.handlers[i];
            }
            next.handlers[current.count] = handler;
        }
        Publish(next);
    }
    InstallAltStack();
    return true;
}

bool RemoveHandler(Handler handler) {
    std::lock_guard lock(g_change_mutex);
    const Table& current = *g_table.load(std::memory_order_acquire);
    Table next;
    bool found = false;
    for (int i = 0; i < current.count; ++i) {
        if (current.handlers[i] == handler) {
            found = true;
        } else {
            next.handlers[next.count++] = current.handlers[i];
        }
    }
    if (found) {
        Publish(next);
    }
    return found;
}

bool HasHandler(Handler handler) {
    const Table& current = *g_table.load(std::memory_order_acquire);
    for (int i = 0; i < current.count; ++i) {
        if (current.handlers[i] == handler) {
            return true;
        }
    }
    return false;
}

int HandlerPlace(Handler handler) {
    const Table& current = *g_table.load(std::memory_order_acquire);
    for (int i = 0; i < current.count; ++i) {
        if (current.handlers[i] == handler) {
            return i + 1;
        }
    }
    return 0;
}

bool IsLastHandler(Handler handler) {
    const Table& current = *g_table.load(std::memory_order_acquire);
    return current.count > 0 && current.handlers[current.count - 1] == handler;
}

void SetUnhandledFilter(UnhandledFilter filter) {
    {
        std::lock_guard lock(g_change_mutex);
        InstallLocked();
    }
    g_unhandled.store(filter, std::memory_order_release);
}

} // namespace Core::Signals
