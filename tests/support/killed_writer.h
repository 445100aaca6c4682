#pragma once
// Crash tests of files that must never be seen half-written: a forked writer acknowledges each
// record it made durable on a pipe and is killed with SIGKILL at a moment the test chooses.
#include <chrono>
#include <filesystem>
#include <functional>

#include "orbis/common/types.h"

namespace TestSupport {

struct KilledWriter {
    bool killed = false; // the writer died of the signal, not by itself
    bool acked = false;  // at least one record was acknowledged
    u64 last = 0;        // the id of the last acknowledged record
};

// Runs `writer(ack_fd)` in a forked child, which writes a u64 id to the descriptor after each
// durable record and never returns. Once `acks` acknowledgements have arrived, the child is
// killed as soon as `file` grows (`tear`: inside the next record's write) or after `delay`.
// Acknowledgements still in the pipe after the kill count too: those records were written.
KilledWriter RunAndKillWriter(const std::function<void(int ack_fd)>& writer, const std::filesystem::path& file,
                              u32 acks, bool tear, std::chrono::microseconds delay);

} // namespace TestSupport
