#include "orbis/internals/kernel/signals/signals.h"

namespace Libraries::Kernel {

std::span<const Core::HleBody> SignalHleBodies() {
    using Core::HleEntry;
    static const Core::HleBody bodies[] = {
        {"libkernel", "sigaction", HleEntry<&posix_sigaction>()},
        {"libkernel", "signal", HleEntry<&posix_signal>()},
        {"libkernel", "sigemptyset", HleEntry<&posix_sigemptyset>()},
        {"libkernel", "sigfillset", HleEntry<&posix_sigfillset>()},
        {"libkernel", "sigaddset", HleEntry<&posix_sigaddset>()},
        {"libkernel", "sigdelset", HleEntry<&posix_sigdelset>()},
        {"libkernel", "sigismember", HleEntry<&posix_sigismember>()},
        {"libkernel", "sigprocmask", HleEntry<&posix_sigprocmask>()},
        {"libkernel", "pthread_sigmask", HleEntry<&posix_sigprocmask>()},
        {"libkernel", "pthread_kill", HleEntry<&posix_pthread_kill>()},
        {"libkernel", "raise", HleEntry<&posix_raise>()},
        {"libkernel", "sigaltstack", HleEntry<&posix_sigaltstack>()},
        {"libkernel", "sigsuspend", HleEntry<&posix_sigsuspend>()},
        {"libkernel", "sigwait", HleEntry<&posix_sigwait>()},
        {"libkernel", "sigpending", HleEntry<&posix_sigpending>()},
        {"libkernel", "sceKernelInstallExceptionHandler", HleEntry<&sceKernelInstallExceptionHandler>()},
        {"libkernel", "sceKernelRemoveExceptionHandler", HleEntry<&sceKernelRemoveExceptionHandler>()},
        {"libkernel", "sceKernelDebugRaiseException", HleEntry<&sceKernelDebugRaiseException>()},
        {"libkernel", "sceKernelDebugRaiseExceptionOnReleaseMode", HleEntry<&sceKernelDebugRaiseExceptionOnReleaseMode>()},
        {"libScePosix", "sigaction", HleEntry<&posix_sigaction>()},
        {"libScePosix", "signal", HleEntry<&posix_signal>()},
        {"libScePosix", "sigemptyset", HleEntry<&posix_sigemptyset>()},
        {"libScePosix", "sigfillset", HleEntry<&posix_sigfillset>()},
        {"libScePosix", "sigaddset", HleEntry<&posix_sigaddset>()},
        {"libScePosix", "sigdelset", HleEntry<&posix_sigdelset>()},
        {"libScePosix", "sigismember", HleEntry<&posix_sigismember>()},
        {"libScePosix", "sigprocmask", HleEntry<&posix_sigprocmask>()},
        {"libScePosix", "pthread_sigmask", HleEntry<&posix_sigprocmask>()},
        {"libScePosix", "pthread_kill", HleEntry<&posix_pthread_kill>()},
        {"libScePosix", "raise", HleEntry<&posix_raise>()},
        {"libScePosix", "sigaltstack", HleEntry<&posix_sigaltstack>()},
        {"libScePosix", "sigpending", HleEntry<&posix_sigpending>()},
        {"libkernel_psmkit", "sigaction", HleEntry<&posix_sigaction>()},
        {"libkernel_psmkit", "signal", HleEntry<&posix_signal>()},
        {"libkernel_psmkit", "sigemptyset", HleEntry<&posix_sigemptyset>()},
        {"libkernel_psmkit", "sigfillset", HleEntry<&posix_sigfillset>()},
        {"libkernel_psmkit", "sigaddset", HleEntry<&posix_sigaddset>()},
        {"libkernel_psmkit", "sigdelset", HleEntry<&posix_sigdelset>()},
        {"libkernel_psmkit", "sigismember", HleEntry<&posix_sigismember>()},
        {"libkernel_psmkit", "sigprocmask", HleEntry<&posix_sigprocmask>()},
        {"libkernel_psmkit", "pthread_kill", HleEntry<&posix_pthread_kill>()},
        {"libkernel_psmkit", "sigaltstack", HleEntry<&posix_sigaltstack>()},
        {"libkernel_unity", "sceKernelInstallExceptionHandler", HleEntry<&sceKernelInstallExceptionHandler>()},
        {"libkernel_unity", "sceKernelRemoveExceptionHandler", HleEntry<&sceKernelRemoveExceptionHandler>()},
        {"libkernel_unity", "sceKernelRaiseException", HleEntry<&sceKernelRaiseException>()},
    };
    return bodies;
}

} // namespace Libraries::Kernel
