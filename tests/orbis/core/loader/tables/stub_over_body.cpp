// The library has a body for a function whose row still says stub: the library does not compile.
#include "orbis/core/loader/hle.h"

namespace ZephTest {
s32 sceNpTrophyCreateContext() { return 0; }
std::span<const Core::HleBody> Rows();
} // namespace ZephTest

#include "stub_over_body.hle-table.inc"
