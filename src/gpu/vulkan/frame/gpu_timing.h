#pragma once
// The GPU timing of retired frames: the last 64 frame times with the spike test against their
// median, and the GPU profiler's frame and zone records, kept in rings whose address range is
// reserved once and made usable 1 MiB at a time. The profiler sees a frame only when it is a
// spike: then the recent frames it has not seen go first, so that the spike comes with what led
// to it.
#include <array>
#include <functional>
#include <span>
#include <vector>

#include "gpu/vulkan/frame/emission.h"

namespace Gpu {

struct ProfilerFrame {
    u64 sequence = 0; // 1-based count of frame records
    u64 frame = 0;
    u64 firstZone = 0; // running index of its first zone record
    u64 micros = 0;    // steady clock
    std::array<float, 2> phases{}; // milliseconds
    u32 zones = 0;
    u32 flags = 0;
};
static_assert(sizeof(ProfilerFrame) == 48);
inline constexpr u32 kProfilerFrameFlag = 1, kProfilerSpikeFlag = 4;

// A pass, draw or dispatch of a frame, in milliseconds from the frame's first timestamp.
struct ProfilerZone {
    TimingRecord record;
    float start = 0;
    float duration = 0;
};
static_assert(sizeof(ProfilerZone) == 40);

class FrameTimeRing {
public:
    static constexpr u32 kSize = 64;
    static constexpr u32 kNeeded = 16; // times stored before any frame can be a spike
    // Stores `ms`; true when it lies above 1.25 times the median of the last times (itself among
    // them) and at least 0.5 ms above it.
    bool Add(float ms);

private:
    std::array<float, kSize> times_{};
    u64 written_ = 0;
};

// Fixed-size records in a ring of `capacity` whose memory is committed as it is first reached.
class RecordRing {
public:
    RecordRing(u64 capacity, u64 recordSize) : capacity_(capacity), size_(recordSize) {}
    ~RecordRing();
    RecordRing(const RecordRing&) = delete;
    RecordRing& operator=(const RecordRing&) = delete;

    // The place of record `index` (a running count); null when the memory could not be had.
    void* Slot(u64 index);
    u64 Capacity() const { return capacity_; }

private:
    u64 capacity_;
    u64 size_;
    u8* base_ = nullptr;
    u64 committed_ = 0;
    bool failed_ = false;
};

// The timestamps of one retired frame: t[0..2] the frame's own, then a start and an end for each
// pair of `records` (pair index p at t[3 + p] and t[4 + p]).
struct FrameTimestamps {
    std::span<const u64> t;
    std::span<const TimingRecord> records;
    u32 pairs = 0; // pair indices handed out, in steps of 2
    double msPerTick = 0;
    u64 frame = 0;
    u64 micros = 0;
};

class GpuTimingLog {
public:
    static constexpr u64 kFrames = 131072, kZones = 8388608, kHistory = 6;
    // Records the frame; false when ring memory could not be had (nothing is recorded then).
    bool Retire(const FrameTimestamps& f);

    // The GPU profiler: takes a frame and its zones.
    std::function<void(const ProfilerFrame&, const std::vector<ProfilerZone>&)> record;
    u64 failedReads = 0;
    u64 spikes = 0;

private:
    void Hand(const ProfilerFrame& f);

    FrameTimeRing times_;
    RecordRing frames_{kFrames, sizeof(ProfilerFrame)};
    RecordRing zones_{kZones, sizeof(ProfilerZone)};
    u64 frameCount_ = 0;
    u64 zoneCount_ = 0;
    std::vector<ProfilerFrame> history_; // oldest first
    u64 lastHanded_ = 0;
};

// The process's log, written only by frame retirement on the GPU thread.
GpuTimingLog& ProcessGpuTiming();

} // namespace Gpu
