/*
 * Gathers the guest's variable arguments into a va_list for FormatGuest and returns its length,
 * with a timer object alive throughout the call.
 */
#include "orbis/internals/libc_internal/format.h"
#include "orbis/internals/libc_internal/libc_internal.h"

namespace Libraries::LibcInternal {

s32 internal_snprintf(char* buffer, u64 size, const char* format, ...) {
    const Core::VariadicCallTimer timer(__PRETTY_FUNCTION__);
    va_list args;
    va_start(args, format);
    const s32 length = FormatGuest(buffer, size, format, args);
    va_end(args);
    return length;
}

} // namespace Libraries::LibcInternal
