#pragma once
// The per-submission frame records of a run at a debug level: one fixed-layout 192-byte record per
// job in a ring of 65,536, and a ring of the renderer's 56-byte recorder entries; the exit writes
// them raw into the frames file.
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>

#include "orbis/common/types.h"

namespace Zeph::Recorder {

struct Frame {
    u64 submit;
    u64 submitTimeNs;
    u64 queueTimeNs;
    u64 jobStartNs;
    u64 renderEndNs;
    u64 jobEndNs;
    f32 gameCpuMs;
    f32 hostCallMs;
    f32 longestHostCallMs;
    f32 memoryQueryMs;
    s32 longestHostCallName;
    f32 pageMs;     // Render's page tracking and upload
    f32 segmentsMs; // Render's segment building
    f32 rendererMs[14];
    f32 rendererMore[3];
    f32 waitMs; // in waits on memory
    u32 rendererCounts[4];
    u32 waits;
    u32 writtenPages;
    u32 slowQueries;
    u32 rendererFirstCounter;
    u32 rendererCount;
    f32 rendererFigure;
    u8 zero[4];
};
static_assert(sizeof(Frame) == 192);
static_assert(offsetof(Frame, pageMs) == 68 && offsetof(Frame, rendererMs) == 76 && offsetof(Frame, waitMs) == 144 &&
              offsetof(Frame, writtenPages) == 168 && offsetof(Frame, rendererFigure) == 184);

struct RecorderEntry {
    u64 submit;
    u8 entry[48];
};
static_assert(sizeof(RecorderEntry) == 56);

inline constexpr u64 kRingRecords = 65536;

// The frame ring and the recorder-entry ring: record n lives at index n % kRingRecords.
class FrameRings {
public:
    FrameRings();
    // The record of the next job, zeroed; it counts once Advance is called.
    Frame& Take();
    void Advance();
    void AddRecorderEntry(u64 submit, std::span<const u8, 48> entry);
    // Records so far, and the rings' bytes, for the frames file.
    u64 FrameCount() const { return frameCount_.load(std::memory_order_acquire); }
    u64 EntryCount() const { return entryCount_.load(std::memory_order_acquire); }
    std::span<const u8> FrameBytes() const;
    std::span<const u8> EntryBytes() const;

private:
    std::unique_ptr<Frame[]> frames_;
    std::unique_ptr<RecorderEntry[]> entries_;
    std::atomic<u64> frameCount_{0};
    std::atomic<u64> entryCount_{0};
    std::mutex mutex_; // Take and AddRecorderEntry may come from different threads
};

// The process's rings: made on first use at debug level above 0, null at level 0.
FrameRings* ProcessRings();

} // namespace Zeph::Recorder
