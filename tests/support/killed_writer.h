#pragma once
// Crash tests of files that must never be seen half-written: a forked writer acknowledges each
// record it made durable on a pipe and is killed with SIGKILL at a moment the test chooses.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

// Thirty rounds of a child rewriting `file` with `write(id)` for ids 0, 1, 2, ... (false ends it),
// each killed at a moment drawn from `seed`. After each kill the file must hold the record of the
// last acknowledged id or of the next one, whole: `whole(bytes, id)`. Empty when every round
// passed, else what went wrong.
std::string KilledRewritesLeaveAWholeFile(const std::filesystem::path& file, u32 seed,
                                          const std::function<bool(u64 id)>& write,
                                          const std::function<bool(const std::vector<u8>& bytes, u64 id)>& whole);

} // namespace TestSupport
