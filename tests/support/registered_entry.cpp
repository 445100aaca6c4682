/*
 * Finds a registered symbol's address by exact key: the name form turns the name into a NID and
 * hands over to the NID form, which does the lookup.
 */
#include "support/registered_entry.h"

#include <string>

#include "orbis/core/loader/nid.h"

namespace TestSupport {

u64 RegisteredAddressOfNid(const Core::Loader::SymbolsResolver& resolver, std::string_view nid,
                           std::string_view library, std::string_view module) {
    Core::Loader::SymbolRecord key;
    key.nid = std::string(nid);
    key.library = std::string(library);
    key.module = std::string(module);
    const auto found = resolver.FindSymbolForTest(key);
    // A symbol registered at address 0 reads the same as a miss.
    return found ? found->address : 0;
}

u64 RegisteredAddress(const Core::Loader::SymbolsResolver& resolver, std::string_view name, std::string_view library,
                      std::string_view module) {
    return RegisteredAddressOfNid(resolver, Core::Loader::NidOfSymbolName(name), library, module);
}

} // namespace TestSupport
