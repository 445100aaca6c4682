#pragma once
#include <span>

#include "orbis/core/loader/hle.h"

namespace Libraries::Kernel {

// The bodies of the synchronisation calls, bound to their registration rows by name.
std::span<const Core::HleBody> SyncHleBodies();

} // namespace Libraries::Kernel
