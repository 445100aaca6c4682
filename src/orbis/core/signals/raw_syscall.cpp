#include "orbis/core/signals/raw_syscall.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <string_view>
#include <fmt/format.h>

#include "host/syscall_dispatch.h"
#include "orbis/common/log.h"
#include "orbis/core/signals/signal_chain.h"

namespace Core::Signals {

namespace {

// si_code of a SIGSYS raised by syscall user dispatch; older C library headers lack the name.
constexpr int kSysUserDispatch = 2;
constexpr u64 kCarryFlag = 1;
constexpr u64 kSyscallLength = 2;

// One bit per call number, so each is logged once; numbers past the table share its last bit.
constexpr u64 kLoggedNumbers = 1024;
std::atomic<u64> g_logged[kLoggedNumbers / 64]{};

bool FirstTimeFor(u64 number) {
    const u64 slot = number < kLoggedNumbers ? number : kLoggedNumbers - 1;
    const u64 bit = u64{1} << (slot % 64);
    return (g_logged[slot / 64].fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
}

} // namespace

bool RawSystemCall(int sig, siginfo_t* info, ucontext_t* context) {
    if (sig != SIGSYS || info == nullptr || context == nullptr || info->si_code != kSysUserDispatch) {
        return false;
    }
    greg_t* g = context->uc_mcontext.gregs;
    const u64 number = static_cast<u64>(info->si_syscall);
    // The context's rip already lies after the instruction.
    const u64 at = static_cast<u64>(g[REG_RIP]) - kSyscallLength;
    if (FirstTimeFor(number) && Common::Log::Enabled(Common::Log::Class::Kernel, Common::Log::Level::Error)) {
        // Formatted on the stack: this runs inside the signal handler. Only numbers go in, so
        // the line needs no escaping.
        char line[128];
        const auto result = fmt::format_to_n(line, sizeof(line) - 1,
                                             "Orbis Kernel [4]: Unsupported raw system call {} at {:#x}", number, at);
        Common::Log::TryWriteLine(std::string_view(line, result.out - line));
    }
    g[REG_RAX] = static_cast<greg_t>(kGuestEnosys);
    g[REG_EFL] = static_cast<greg_t>(static_cast<u64>(g[REG_EFL]) | kCarryFlag);
    return true;
}

void TrapGuestSystemCalls() {
    static std::once_flag installed;
    static bool handler_ok = false;
    std::call_once(installed, [] { handler_ok = AddHandler(&RawSystemCall, Position::First); });
    // Without the handler a trapped call would end the process.
    if (handler_ok && InstallAltStack() &&
        Host::TrapSystemCallsOutside(kGuestCodeLimit, std::numeric_limits<u64>::max() - kGuestCodeLimit)) {
        return;
    }
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
        LOG_WARNING(Kernel, "The host does not trap system calls; raw system calls of guest code reach the host kernel");
    }
}

} // namespace Core::Signals
