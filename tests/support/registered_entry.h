#pragma once
// Library functions as the game reaches them: found in a registry by the NID of their platform
// name, their library and their module, as the linker resolves an import.
#include <string_view>

#include "orbis/common/types.h"
#include "orbis/core/loader/symbols_resolver.h"

namespace TestSupport {

// The registered address of `name` (its NID computed from the name), or 0 when none is.
u64 RegisteredAddress(const Core::Loader::SymbolsResolver& resolver, std::string_view name, std::string_view library,
                      std::string_view module);
// The same for a NID given as it stands.
u64 RegisteredAddressOfNid(const Core::Loader::SymbolsResolver& resolver, std::string_view nid,
                           std::string_view library, std::string_view module);

template <typename F>
F* RegisteredEntry(const Core::Loader::SymbolsResolver& resolver, std::string_view name, std::string_view library,
                   std::string_view module) {
    return reinterpret_cast<F*>(RegisteredAddress(resolver, name, library, module));
}

} // namespace TestSupport
