#pragma once
// Log lines of the patcher. Patching also runs inside the fault handler, on a thread that may
// hold the log's mutex already, so lines are written with a bounded try instead of a wait.
#include <fmt/format.h>

#include "orbis/common/log.h"

namespace Core {

template <typename... Args>
void PatchLog(Common::Log::Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (!Common::Log::Enabled(Common::Log::Class::Core, level)) {
        return;
    }
    Common::Log::TryWriteLine(fmt::format("Orbis {} [{}]: {}", Common::Log::ClassName(Common::Log::Class::Core),
                                          static_cast<unsigned>(level),
                                          fmt::vformat(format, fmt::make_format_args(args...))));
}

} // namespace Core
