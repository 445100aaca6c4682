#pragma once
// The GPU profiler: the GPU times of every retired frame and of the work inside it (zones) in
// rings inside the process, with the frames around timing spikes copied to a second pair of
// rings that keeps them far longer. An outside tool gets the block's address from
// zeph_gpuprof_set and reads the block and the rings from the process's memory while they are
// written; sequence numbers and counts tell it what is whole.
#include <array>
#include <cstddef>
#include <span>

#include "orbis/common/types.h"

namespace Zeph::GpuProfiler {

// One ring pair as the block describes it.
struct RingSet {
    u32 frameCapacity;
    u32 zoneCapacity;
    u64 frameRing; // addresses; 0 until first used
    u64 zoneRing;
    u64 framesWritten;
    u64 zonesWritten;
    u64 frameCommitted; // bytes usable from the ring's start
    u64 zoneCommitted;
};

struct Block {
    u32 version;
    u32 frameRecordSize;
    u32 zoneRecordSize;
    u32 zero0;
    RingSet all;
    RingSet kept;
    u64 failedReadBacks;
    u64 spikes;
    s32 mode; // 0 off, 1 on, 2 on with a zone per draw
    f32 ratio;
    f32 margin; // milliseconds
    u32 zero1;
};
static_assert(sizeof(Block) == 160);
static_assert(offsetof(Block, all) == 16 && offsetof(Block, kept) == 72 && offsetof(Block, failedReadBacks) == 128 &&
              offsetof(Block, mode) == 144 && offsetof(Block, margin) == 152);
static_assert(offsetof(RingSet, frameRing) == 8 && offsetof(RingSet, zoneCommitted) == 48);

inline constexpr Block kInitialBlock = {3,    48,   40,   0,          {131'072, 8'388'608, 0, 0, 0, 0, 0, 0},
                                        {1'048'576, 67'108'864, 0, 0, 0, 0, 0, 0},
                                        0,    0,    0,    1.25f,      0.5f, 0};

inline constexpr std::size_t kDescriptorBytes = 32;
inline constexpr u32 kMaxZones = 8'190; // 16,380 zone time stamps

struct FrameRecord {
    u64 sequence; // its index + 1 in the ring it lies in
    u64 frame;
    u64 firstZone;
    u64 micros; // steady clock at read-back
    f32 phase1; // ms between time stamps 0 and 1
    f32 phase2; // ms between 1 and 2
    u32 zones;
    u32 flags;
};
static_assert(sizeof(FrameRecord) == 48);
inline constexpr u32 kFrameFlag = 1, kSpikeFlag = 4;

struct ZoneRecord {
    std::array<u8, kDescriptorBytes> descriptor; // the renderer's
    f32 start;    // ms from the frame's time stamp 0
    f32 duration; // ms
};
static_assert(sizeof(ZoneRecord) == 40);

// A retired frame's read-back: t[0..2] the frame's own time stamps, then a start and an end per
// zone; one 32-byte descriptor per zone.
struct FrameTimes {
    bool readFailed = false;
    std::span<const u64> t;
    std::span<const u8> descriptors;
    u32 zones = 0;
    double msPerTick = 0;
    u64 frame = 0;
    u64 micros = 0;
};

// The rings' writer. Only the thread that retires frames calls it.
class Profiler {
public:
    static constexpr u32 kHistory = 64, kNeeded = 16, kRemembered = 6;

    explicit Profiler(Block& block) : block_(block) {}
    void OnFrame(const FrameTimes& f);
    // Copies a frame of the all-frames ring, with its zones, to the kept rings.
    void Record(const FrameRecord& source);

private:
    bool Spike(f32 total);

    Block& block_;
    std::array<f32, kHistory> totals_{};
    u64 totalCount_ = 0;
    std::array<FrameRecord, kRemembered> remembered_{};
    u64 rememberedCount_ = 0;
    u64 lastKept_ = 0;
};

// The process's block and its writer.
Block& ProcessBlock();
void OnFrame(const FrameTimes& f);
// The mode frames started now are timed with.
s32 Mode();
// Sets the block's mode from ZEPH_GPU_PROF (a decimal number, kept within 0..2) when it is set,
// else 1 at debug level 2 and 0 below.
void SetInitialMode(const char* variable, u32 debugLevel);
s32 InitialMode(const char* variable, u32 debugLevel);

// What the export does to `block`.
Block* Set(Block& block, s32 mode, f32 ratio, f32 margin);

} // namespace Zeph::GpuProfiler

// For the outside tool, at every debug level: a mode of 0 or more sets min(mode, 2); a ratio above
// 0 and a margin of 0 or more replace the spike thresholds; anything else (NaN too) is left.
extern "C" Zeph::GpuProfiler::Block* zeph_gpuprof_set(s32 mode, f32 ratio, f32 margin);
