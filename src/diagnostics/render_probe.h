#pragma once
// The render probe of debug runs: per guest submission, what each renderer thread did (draw
// phases, command blocks, Vulkan state commands) and how the guest memory it copied split into
// new, changed, same and in-flight pieces per frame arena. The GPU thread turns every
// submission's counters into one record of a ring of the latest 4,096; at exit the ring becomes
// two CSV entries of the "session" archive and one summary line in the log.
#include <array>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "orbis/common/types.h"

namespace Zeph {
class DebugReport;
}

namespace Zeph::RenderProbe {

enum class Phase : u32 { Hash, Apply, Draw, Shader, Identify, State, Issue, Count };
enum class Command : u32 {
    Tables, Fixed, Shaders, Clip, Viewport, Raster, Bias, Depth, Bounds, Scissor, Stencil, Blend, Index, Draw, Count
};
inline constexpr size_t kPhases = static_cast<size_t>(Phase::Count);
inline constexpr size_t kCommands = static_cast<size_t>(Command::Count);

struct PhaseStats {
    u64 calls;
    u64 samples; // timed entries
    u64 ns;
};

struct ThreadStats {
    u64 tid; // 0: the slot did no work
    u64 cpuMask;
    u64 blocks;
    u64 blockNs;
    u64 recentHits;
    std::array<PhaseStats, kPhases> phases;
    std::array<u64, kCommands> commands;
};

struct MemoryStats {
    u64 newPieces, changedPieces, samePieces, inflightPieces;
    u64 newBytes, changedBytes, sameBytes, inflightBytes;
    u64 changedDuringCopy, fusedBytes, rereadBytes, unusedStagingBytes, excludedArenaBytes, subpageSavedBytes;
};

inline constexpr u32 kArenas = 10;
inline constexpr u32 kNoArena = kArenas; // memory entry of ranges in no arena
inline constexpr u32 kSlots = 33;
inline constexpr u32 kGpuSlot = 32; // slots 0 to 30 belong to the recorder threads
inline constexpr u64 kRingRecords = 4'096;

struct ThreadSlot {
    ThreadStats stats;
    std::array<MemoryStats, kArenas + 1> memory;
};

struct ArenaRange {
    u64 lo, hi;
};
struct PendingHeader {
    u64 submission;
    u64 startNs;
    u64 endNs;
    u32 arenaCount;
    std::array<ArenaRange, kArenas> arenas;
};

struct SubmitRecord {
    PendingHeader header;
    std::array<ThreadStats, kSlots> threads;
    std::array<MemoryStats, kArenas + 1> memory;
};

// The calling thread's slot; null when the thread is not probed (always at debug level 0).
extern thread_local ThreadSlot* CurrentSlot;
// True while the draw in progress on this thread is a timed one.
extern thread_local bool DrawSampled;

class Probe {
public:
    // Points the calling thread at `slot` and writes its id there.
    void Claim(u32 slot);
    // Before a submission's render: the header, and every slot that did work cleared.
    void Begin(u64 submission, std::span<const ArenaRange> arenas);
    // After it: one ring record, unless frozen.
    void End();
    const PendingHeader& Pending() const { return pending_; }
    // The memory entry of [start, end): the first arena that holds it, else kNoArena.
    u32 ArenaIndex(u64 start, u64 end) const;

    struct Tables {
        std::string memory;
        std::string recorders;
        u64 kept = 0;
        u64 total = 0;
    };
    // Freezes the ring and prints it; total 0 when nothing was ever recorded.
    Tables Freeze();
    // Freeze, the two entries under names stamped with `stamp`, and the summary line. Does
    // nothing when no submission was recorded.
    void Write(DebugReport& report, const std::string& stamp);

private:
    std::array<ThreadSlot, kSlots> slots_{};
    PendingHeader pending_{};
    std::unique_ptr<SubmitRecord[]> ring_;
    std::mutex mutex_; // guards the count, the flag and the appending
    u64 count_ = 0;
    bool frozen_ = false;
};

// The process's probe, used at a debug level above 0.
Probe& ProcessProbe();

std::string Summary(u64 last, u64 total, const std::string& memory_name, const std::string& recorders_name,
                    const std::string& archive);

// Writes the process's probe at the normal exit; nothing at debug level 0.
void Write();

// Counting helpers for the producers; each does nothing without a current slot.
inline ThreadSlot* Slot() { return CurrentSlot; }
inline void Count(Command command, u64 n = 1) {
    if (CurrentSlot != nullptr) {
        CurrentSlot->stats.commands[static_cast<size_t>(command)] += n;
    }
}
inline MemoryStats* Memory(u32 entry) { return CurrentSlot != nullptr ? &CurrentSlot->memory[entry] : nullptr; }

u64 NowNs();

// Times one entry into a phase: hash and apply always, the others only inside a timed draw.
class PhaseTimer {
public:
    explicit PhaseTimer(Phase phase);
    ~PhaseTimer() { Stop(); }
    PhaseTimer(const PhaseTimer&) = delete;
    PhaseTimer& operator=(const PhaseTimer&) = delete;
    void Stop();

private:
    PhaseStats* record_ = nullptr;
    u64 start_ = 0;
};

// Whether the draw after `calls_before` draws of this thread in `submission` is timed; the timed
// draws shift from one submission to the next.
constexpr bool TimedDraw(u64 submission, u64 calls_before) {
    return (static_cast<u64>(static_cast<u32>(submission)) * 17 + calls_before) % 64 == 0;
}

// Counts one draw and times one in 64; the phases nested in a timed draw are timed with it.
class DrawTimer {
public:
    explicit DrawTimer(u64 submission);
    ~DrawTimer();
    DrawTimer(const DrawTimer&) = delete;
    DrawTimer& operator=(const DrawTimer&) = delete;

private:
    PhaseStats* record_ = nullptr;
    u64 start_ = 0;
    bool previous_ = false;
};

// Counts one recorded command block: its time and the processor it ran on.
class BlockTimer {
public:
    BlockTimer();
    ~BlockTimer();
    BlockTimer(const BlockTimer&) = delete;
    BlockTimer& operator=(const BlockTimer&) = delete;

private:
    u64 start_ = 0;
};

} // namespace Zeph::RenderProbe
