// A row names a body whose name is mistyped: the library does not compile.
#include "orbis/core/loader/hle.h"

namespace ZephTest {
s32 CreateHandle() { return 0; }
s32 CreateContext() { return 0; }
std::span<const Core::HleBody> Rows();
} // namespace ZephTest

#include "mistyped_body.hle-table.inc"
