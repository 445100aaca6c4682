#pragma once
#include <span>

#include "orbis/core/loader/hle.h"
#include "orbis/internals/kernel/sync/kernel_sema.h"
#include "orbis/internals/kernel/sync/mutex.h"

namespace Libraries::Kernel {

// The bodies of the synchronisation calls, bound to their registration rows by name.
std::span<const Core::HleBody> SyncHleBodies();

} // namespace Libraries::Kernel

// The entries of the calls a game makes most are made beside their bodies (mutex.cpp,
// kernel_sema.cpp), which they then contain.
extern template struct Core::HostCallWrapperImpl<&Libraries::Kernel::posix_pthread_mutex_lock>;
extern template struct Core::HostCallWrapperImpl<&Libraries::Kernel::posix_pthread_mutex_unlock>;
extern template struct Core::HostCallWrapperImpl<
    &Libraries::Kernel::OrbisWrapperImpl<&Libraries::Kernel::posix_pthread_mutex_lock>::wrap>;
extern template struct Core::HostCallWrapperImpl<
    &Libraries::Kernel::OrbisWrapperImpl<&Libraries::Kernel::posix_pthread_mutex_unlock>::wrap>;
extern template struct Core::HostCallWrapperImpl<&Libraries::Kernel::sceKernelWaitSema>;
extern template struct Core::HostCallWrapperImpl<&Libraries::Kernel::sceKernelSignalSema>;
