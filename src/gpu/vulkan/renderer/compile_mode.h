#pragma once
// The run's compile mode, one process-wide value. Start-up publishes the recompilation setting into
// it before the renderer exists; the compile workers, stage resolution and draw-pipeline
// preparation read it at any time.
#include <atomic>
#include <string_view>

namespace Gpu {

// 0 "sync": a draw waits for the shaders and pipeline it needs. 1 "async": compiles run below
// normal priority and a draw whose shaders or pipeline are still compiling is skipped.
std::atomic<int>& CompileMode();

inline std::string_view CompileModeName(int mode) { return mode == 1 ? "async" : "sync"; }

} // namespace Gpu
