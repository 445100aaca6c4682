#pragma once
// The formatting engine of the guest's snprintf: the platform's own conversion rules (they differ
// from the host's in places), reading the guest's variable arguments through a System V va_list
// and writing straight into the guest's buffer, bounded by its size.
#include <cstdarg>

#include "orbis/common/types.h"

namespace Libraries::LibcInternal {

// Formats `args` under `format` into `buffer` (at most `size` bytes, NUL included; nothing at all
// when size is 0) and returns the length of the complete text.
s32 FormatGuest(char* buffer, u64 size, const char* format, va_list args);

} // namespace Libraries::LibcInternal
