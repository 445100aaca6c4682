// The internal C library's body list, generated from libc_internal.hle-table.
#include <system_error>

#include "orbis/common/log.h"
#include "orbis/internals/libc_internal/libc_internal.h"

#include "libc_internal.hle-table.inc"

namespace Libraries::LibcInternal {

// Returns true when the built-in bodies were registered, false when the folder holds the module
// itself. An empty folder path skips the check, and a lookup that fails counts as not found, since
// this overload does not throw.
bool RegisterUnlessSupplied(Core::Loader::SymbolsResolver* resolver, const std::filesystem::path& sys_modules_folder) {
    std::error_code error;
    if (!sys_modules_folder.empty() && std::filesystem::exists(sys_modules_folder / "libSceLibcInternal.sprx", error)) {
        return false;
    }
    LOG_INFO(Core_Linker, "Can't Load libSceLibcInternal.sprx switching to HLE");
    Core::RegisterHleBodies(resolver, HleBodies());
    return true;
}

} // namespace Libraries::LibcInternal
