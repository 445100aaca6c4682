#pragma once
// Command-buffer submission on the game's thread: pacing at 59.94 Hz when the game asks for it,
// a snapshot of the game's frame memory, the submission's number and one job for the GPU thread.
// Submit never waits for the GPU thread.
#include <atomic>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph::GpuThread {

class GpuJobQueue;

struct GuestRange {
    u64 begin;
    u64 end; // exclusive
    bool operator==(const GuestRange&) const = default;
    auto operator<=>(const GuestRange&) const = default;
};

// What the renderer needs to know of the game's frame memory for one submission.
struct FrameMemory {
    std::vector<GuestRange> uploadRanges;  // uploaded in full every frame
    std::vector<GuestRange> arenas;        // sorted; kept out of write tracking
    std::vector<GuestRange> captureRanges; // the frame's arenas for the renderer
    std::vector<GuestRange> guardRanges;
    std::vector<GuestRange> spareRanges;
    u64 queryArea = 0;
    u64 traceKey = 0;
    u64 traceValue = 0;
    f32 gameFrameTime = 0.0f;
};

// A ring-style frame arena described by the game: in use are [begin + liveOffset, end) and
// [begin, begin + min(frontBytes, liveOffset)).
struct FrameRangeRecord {
    u32 frontBytes;
    u32 liveOffset;
    u64 begin;
    u64 end;
};
static_assert(sizeof(FrameRangeRecord) == 24);

using CommandBuffer = std::pair<const u32*, u32>; // first dword, dword count

struct SubmitJob {
    std::vector<CommandBuffer> buffers;
    FrameMemory frameMemory;
    u64 submit = 0;
    u64 submitTimeNs = 0;
    u64 queueTimeNs = 0;
    f32 gameCpuMs = 0.0f;
    f32 hostCallMs = 0.0f;
    f32 longestHostCallMs = 0.0f;
    f32 memoryQueryMs = 0.0f;
    s32 longestHostCallName = 0;
    u64 presentId = 0;
    u8 dumpRequested = 0;
};

// Renders a held submission again on `queue`'s GPU thread and waits for it; set by the renderer's
// side once it exists.
using ReplayHook = void (*)(GpuJobQueue& queue, const SubmitJob& job);
extern std::atomic<ReplayHook> Replay;

// The last submission's number; the first submission is number 1.
extern std::atomic<u64> SubmitCounter;
// The last submission was paced; the flip path hands it on with the flip.
extern std::atomic<u8> PacedFlag;
// Range records the game patches describe besides the game's three (0 = none): the resting frame
// arenas.
extern std::atomic<u64> SpareRangeRecords[4];
// The frame loop's waits for captures (debug): how many, and the microseconds waited in all.
struct BackPressureStats {
    std::atomic<u64> waits{0};
    std::atomic<u64> waitedUs{0};
};
extern BackPressureStats BackPressure;
// What the game patches learn of the renderer once it is made: whether the GPU is low on video
// memory, and the end of the guest memory its mirror covers.
struct RendererFacts {
    std::atomic<bool> made{false};
    std::atomic<bool> lowVram{false};
    std::atomic<u64> mirrorEnd{0};
};
extern RendererFacts PublishedRenderer;

// Game data of the supported game version, as offsets from the executable's load base.
namespace GameData {
constexpr u64 kPacingWord = 0x1A79278;
constexpr u64 kRateValue = 0x3CDC80;
constexpr u64 kGameFrameTime = 0x3CDCA0;
constexpr u64 kQueryArea = 0x46A8E8;
constexpr u64 kArenas = 0x14B9300;
constexpr u64 kCurrentArena = 0x14B9340;
constexpr u64 kArenaCursor = 0x14B9350;
constexpr u64 kRangeRecords = 0x1A78060;
constexpr u64 kFrameSyncObject = 0x14B92F0;
constexpr u64 kDisplayedBuffer = 0x1A794F8; // two u32 address words, for the video trace
constexpr u64 kTraceWord = 0x1A794F0;  // u64, and
constexpr u64 kTraceCount = 0x1A79250; // u32: kept beside the displayed buffer in its trace record
} // namespace GameData

// One paced period: one second over the single-precision 59.94, to the nearest ns.
constexpr s64 kPacedPeriodNs = 16'683'350;

// The 59.94 Hz pacing of submissions while the game's pacing word is set: each paced submission
// returns no earlier than one period after the previous one; the game's rate value reads 59.94
// meanwhile and gets its own value back once the word is 0.
class SubmitPacer {
public:
    // One submission: `pacing_word` as the game holds it, `rate` the game's rate value (null when
    // it cannot be reached). Sleeps when paced; returns whether it was.
    bool Step(u64 pacing_word, f32* rate);
    s64 LastPacedNs() const { return last_paced_ns_; }

private:
    std::mutex mutex_;
    s64 last_paced_ns_ = 0; // 0: none
    f32 saved_rate_ = 0.0f; // 0.0: nothing saved
};

// Queues one job for `buffers` (first dwords) with `dwordCounts` (same length) to the process's
// GPU thread.
void Submit(std::span<const u32* const> buffers, std::span<const u32> dwordCounts);

// The same with the queue and the job body given, for a queue of one's own.
using JobBody = void (*)(SubmitJob& job);
void SubmitTo(GpuJobQueue& queue, JobBody body, std::span<const u32* const> buffers,
              std::span<const u32> dwordCounts);

// SubmitTo's two halves: the job of one submission (paced, timed, with its frame memory), and
// its numbering and hand-over, where a frozen game is held.
SubmitJob BuildSubmission(std::span<const u32* const> buffers, std::span<const u32> dwordCounts);
void QueueSubmission(GpuJobQueue& queue, JobBody body, SubmitJob job);

// The frame-memory snapshot taken from the game's data (empty without a game module).
FrameMemory SnapshotFrameMemory();

// The game's executable: its load base, and a checked read of its data. False when no game
// module is loaded or the bytes lie outside its mapped segments.
bool GameBase(u64& base);
bool ReadGameData(u64 offset, void* out, u64 size);

} // namespace Zeph::GpuThread
