#pragma once
// Stubs that know their own name: a library whose many functions have no behaviour registers one
// of these per function, so the log tells which of them a game relies on.
#include <algorithm>
#include <atomic>
#include <cstddef>

#include "orbis/common/log.h"
#include "orbis/common/types.h"

namespace Core {

// A platform symbol name as a template argument.
template <std::size_t N>
struct StubName {
    char text[N];
    constexpr StubName(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// "(STUBBED) called" at error level in the library's log class on every call, and 0; the first
// call also names the function at info level.
template <Common::Log::Class cls, StubName name>
s32 NamedStub() {
    static std::atomic<bool> named{false};
    if (Common::Log::Enabled(cls, Common::Log::Level::Info) && !named.exchange(true, std::memory_order_relaxed)) {
        Common::Log::WriteMessage(cls, Common::Log::Level::Info, "first call of {}, which has no behaviour",
                                  name.text);
    }
    if (Common::Log::Enabled(cls, Common::Log::Level::Error)) {
        Common::Log::WriteMessage(cls, Common::Log::Level::Error, "(STUBBED) called");
    }
    return 0;
}

} // namespace Core
