#pragma once
// The guest thread calls as library bodies, bound by name to the rows of threads.hle-table.
#include <span>

#include "orbis/core/loader/hle.h"

namespace Libraries::Kernel {

std::span<const Core::HleBody> ThreadHleBodies();
void RegisterThreads(Core::Loader::SymbolsResolver* resolver);

} // namespace Libraries::Kernel
