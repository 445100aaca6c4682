#pragma once
// The sampling profiler of debug runs: a sampler thread interrupts the registered threads (one
// real-time signal each, answered by a handler that records where the thread stands) into a ring
// of the latest samples, and the GPU thread writes one mark per rendered frame into a second ring.
// Nothing leaves the process until the profile report turns both rings into archive entries at
// exit.
#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph::Profiler {

inline constexpr u32 kSlots = 33;
inline constexpr u32 kFrames = 14;
inline constexpr u64 kRingRecords = 262'144;

struct Sample {
    u64 time; // steady nanoseconds
    u64 recordingStart;
    u64 pc;
    u64 frames[kFrames]; // innermost caller first, 0 past the last one
    u32 slot;
    u32 ran;
};
static_assert(sizeof(Sample) == 144);

struct FrameMark {
    u64 submission;
    u64 imageCreateNs;
    u64 imageCreates;
    u64 textureCheckNs;
    u64 textureChecks;
};
static_assert(sizeof(FrameMark) == 40);

enum class Mode : u8 { Off, SlowFrame, Blocks, Plain };
// The mode a ZEPH_TEMP_PROBE value picks at a debug level; pure, for tests.
Mode ModeFor(u32 debug_level, const char* value);

// On at debug levels 1 and 2 unless ZEPH_TEMP_PROBE is "0"; fixed at static initialisation.
bool Enabled();
Mode CurrentMode();

// Published by the submission and the renderer; plain stores, read as they stand.
extern std::atomic<u64> LastSubmitNs;
extern std::atomic<u64> RecordingStartNs;
// Added to by the texture code at a debug level above 0; taken and reset by MarkFrame.
extern std::atomic<u64> ImageCreateNs, ImageCreateCount, TextureCheckNs, TextureCheckCount;

// The profiler's clock: steady nanoseconds, read by the sampler's gates and its samples' time
// stamps and by the code that publishes LastSubmitNs and RecordingStartNs. A test may drive a
// clock of its own in its place; nullptr gives the steady clock back.
using Clock = u64 (*)();
void SetClock(Clock clock);
u64 NowNs();

// Slow-frame mode samples the submitting thread only once its latest submission lies this far
// back; blocks mode samples the recorders only from this long after their recording started.
inline constexpr u64 kSlowFrameGateNs = 5'000'000;
inline constexpr u64 kBlocksGateNs = 3'000'000;

// Adds the time from construction to the end of scope and 1 to a pair of frame counters; does
// nothing when constructed off.
class CountedTimer {
public:
    CountedTimer(bool on, std::atomic<u64>& ns, std::atomic<u64>& count)
        : ns_(on ? &ns : nullptr), count_(&count), start_(on ? NowNs() : 0) {}
    ~CountedTimer() {
        if (ns_ != nullptr) {
            ns_->fetch_add(NowNs() - start_, std::memory_order_relaxed);
            count_->fetch_add(1, std::memory_order_relaxed);
        }
    }
    CountedTimer(const CountedTimer&) = delete;
    CountedTimer& operator=(const CountedTimer&) = delete;

private:
    std::atomic<u64>* ns_;
    std::atomic<u64>* count_;
    u64 start_;
};

// Allocates the rings and starts the sampler (replacing an earlier one). Does nothing while the
// profiler is off.
void Start();
// Puts the calling thread into `slot` (0 the submitting guest thread, 1 the GPU thread, 2 + n
// recorder n). Ignored for a slot above 32, while off, or when the slot is already filled.
void RegisterThread(u32 slot);
void MarkFrame(u64 submission);
// The samples of `slot` taken since Start, as they stand (what a test waits on).
u64 SamplesOf(u32 slot);
// Those of them whose code address lay in no host module: game code. Each time the game thread's
// (slot 0) count reaches a power of two the log says so ("Profiler: N samples of the game thread
// in game code"), which is what a test outside the process waits on.
u64 GameCodeSamplesOfForTest(u32 slot);
// Stops and joins the sampler; it is not restarted.
void StopSampler();
// The number of samples taken since Start.
u64 SampleCount();

// What the report reads, copied out after the sampler has stopped: the latest records, oldest
// first.
struct Snapshot {
    Mode mode = Mode::Off;
    std::array<std::string, kSlots> names;
    std::vector<Sample> samples;
    std::vector<FrameMark> marks;
};
Snapshot TakeSnapshot();

// The latest min(count, capacity) records of a ring written at index i mod capacity, oldest
// first.
template <typename T>
std::vector<T> LatestRecords(const T* ring, u64 count, u64 capacity) {
    const u64 kept = count < capacity ? count : capacity;
    std::vector<T> out;
    out.reserve(kept);
    for (u64 i = count - kept; i < count; ++i) {
        out.push_back(ring[i % capacity]);
    }
    return out;
}

// Host module extents from the loader's program headers (the PT_LOAD span of each object).
struct HostModule {
    u64 base;
    u64 end;
    std::string path;
};
std::vector<HostModule> HostModules();

} // namespace Zeph::Profiler
