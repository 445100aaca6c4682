// The C library's assertion routine as the programs that link the UI library see it: the linker
// sends every call of it here (CMakeLists.txt), so the UI library's own checks fail through the
// runtime's reporter, with the failed expression and its position as the text.
#include <cstdlib>
#include <fmt/format.h>

#include "orbis/common/assert.h"

extern "C" [[noreturn]] void __wrap___assert_fail(const char* assertion, const char* file, unsigned int line,
                                                  const char* function);

extern "C" void __wrap___assert_fail(const char* assertion, const char* file, unsigned int line, const char*) {
    Common::AssertFailMessage(fmt::format("{} at {}:{}", assertion, file, line));
    // Resumed by a debugger: the failed check's caller cannot go on.
    std::abort();
}
