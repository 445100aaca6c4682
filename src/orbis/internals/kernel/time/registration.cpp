#include "orbis/internals/kernel/time/time_bodies.h"
#include "orbis/internals/kernel/time/kernel_time.h"

namespace Libraries::Kernel {

std::span<const Core::HleBody> TimeHleBodies() {
    using Core::HleEntry;
    static const Core::HleBody bodies[] = {
        {"libkernel", "_nanosleep", HleEntry<&posix_nanosleep>()},
        {"libkernel", "nanosleep", HleEntry<&posix_nanosleep>()},
        {"libkernel", "usleep", HleEntry<&posix_usleep>()},
        {"libkernel", "sleep", HleEntry<&posix_sleep>()},
        {"libkernel", "clock_gettime", HleEntry<&posix_clock_gettime>()},
        {"libkernel", "clock_getres", HleEntry<&posix_clock_getres>()},
        {"libkernel", "gettimeofday", HleEntry<&posix_gettimeofday>()},
        {"libkernel", "sceKernelSettimeofday", HleEntry<&sceKernelSettimeofday>()},
        {"libkernel", "sceKernelGetProcessTime", HleEntry<&sceKernelGetProcessTime>()},
        {"libkernel", "sceKernelGetProcessTimeCounter", HleEntry<&sceKernelGetProcessTimeCounter>()},
        {"libkernel", "sceKernelGetProcessTimeCounterFrequency", HleEntry<&sceKernelGetProcessTimeCounterFrequency>()},
        {"libkernel", "sceKernelReadTsc", HleEntry<&sceKernelReadTsc>()},
        {"libkernel", "sceKernelGetTscFrequency", HleEntry<&sceKernelGetTscFrequency>()},
        {"libkernel", "sceKernelNanosleep", HleEntry<&sceKernelNanosleep>()},
        {"libkernel", "sceKernelUsleep", HleEntry<&sceKernelUsleep>()},
        {"libkernel", "sceKernelSleep", HleEntry<&sceKernelSleep>()},
        {"libkernel", "sceKernelClockGettime", HleEntry<&sceKernelClockGettime>()},
        {"libkernel", "sceKernelClockGetres", HleEntry<&sceKernelClockGetres>()},
        {"libkernel", "sceKernelGettimeofday", HleEntry<&sceKernelGettimeofday>()},
        {"libkernel", "sceKernelGettimezone", HleEntry<&sceKernelGettimezone>()},
        {"libkernel", "sceKernelConvertLocaltimeToUtc", HleEntry<&sceKernelConvertLocaltimeToUtc>()},
        {"libkernel", "sceKernelConvertUtcToLocaltime", HleEntry<&sceKernelConvertUtcToLocaltime>()},
        {"libScePosix", "_nanosleep", HleEntry<&posix_nanosleep>()},
        {"libScePosix", "nanosleep", HleEntry<&posix_nanosleep>()},
        {"libScePosix", "usleep", HleEntry<&posix_usleep>()},
        {"libScePosix", "sleep", HleEntry<&posix_sleep>()},
        {"libScePosix", "clock_gettime", HleEntry<&posix_clock_gettime>()},
        {"libScePosix", "clock_getres", HleEntry<&posix_clock_getres>()},
        {"libScePosix", "gettimeofday", HleEntry<&posix_gettimeofday>()},
        {"libScePosix", "settimeofday", HleEntry<&posix_settimeofday>()},
        {"libScePosix", "clock_settime", HleEntry<&posix_clock_settime>()},
    };
    return bodies;
}

} // namespace Libraries::Kernel
