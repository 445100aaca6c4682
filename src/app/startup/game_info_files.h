#pragma once
// The reader of the game folder's network binding file.
#include <span>
#include <string>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph {

// The NP communication IDs of npbind.dat in file order. Any entry that breaks a bound of the file
// leaves the whole list empty.
std::vector<std::string> ParseNpBind(std::span<const u8> file);

} // namespace Zeph
