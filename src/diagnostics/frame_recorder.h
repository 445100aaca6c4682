#pragma once
// The frame recorder of a run at a debug level: one fixed-layout 192-byte record per job (with the
// renderer's figures), one 56-byte record per stage compile the renderer finished (handed over at
// the next submission), a record per flip taken by the vblank thread and per presented frame, each
// in a ring of 65,536, and the names of the host calls the frame records point at. The exit writes
// the rings raw into the frames file.
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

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
    // The renderer's figures since the previous record (the GPU times of a frame arrive with the
    // submission after its retirement): its submission's phases on the CPU (setup, walk, blocks,
    // tail, transfer submit, fence, read-back, the whole submission), the GPU's phases (transfer,
    // copy, render, read-back copy), what it staged, the memory it holds (MiB) and its uploads.
    f32 phaseMs[8];
    f32 gpuMs[4];
    f32 stagedMb;
    f32 mirrorMb;
    f32 imageBlocksMb;
    f32 deviceBuffersMb;
    f32 hostBuffersMb;
    f32 waitMs; // in waits on memory
    u32 textureUploads;
    u32 guestTextures;
    u32 compiles;        // handed to the compile ring at this submission
    u32 compilesDropped; // the renderer's compile log had to drop so far
    u32 waits;           // blocked waits on memory
    u32 writtenPages;
    u8 zero[20];
};
static_assert(sizeof(Frame) == 192);
static_assert(offsetof(Frame, pageMs) == 68 && offsetof(Frame, phaseMs) == 76 && offsetof(Frame, waitMs) == 144 &&
              offsetof(Frame, textureUploads) == 148 && offsetof(Frame, writtenPages) == 168);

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
    // Records begun: those counted and the one a writer may be inside. Read after copying the
    // slots, it tells which of them a writer may have written over meanwhile.
    u64 FramesBegun() const { return Begun(framesBegun_); }
    u64 EntriesBegun() const { return Begun(entriesBegun_); }
    std::span<const u8> FrameBytes() const;
    std::span<const u8> EntryBytes() const;

private:
    std::unique_ptr<Frame[]> frames_;
    std::unique_ptr<RecorderEntry[]> entries_;
    static u64 Begun(const std::atomic<u64>& begun) {
        std::atomic_thread_fence(std::memory_order_acquire);
        return begun.load(std::memory_order_relaxed);
    }
    std::atomic<u64> frameCount_{0};
    std::atomic<u64> entryCount_{0};
    std::atomic<u64> framesBegun_{0};
    std::atomic<u64> entriesBegun_{0};
    std::mutex mutex_; // Take and AddRecorderEntry may come from different threads
};

// The process's rings: made on first use at debug level above 0, null at level 0.
FrameRings* ProcessRings();

// Written when the vblank thread takes a flip request.
struct FlipRecord {
    u64 timeNs;
    s64 wakeLateNs; // woken minus the vblank's target time
    u32 queued;     // requests still queued after this one
    u32 waitLateUs; // how late the wait for this vblank began, 0 when in time
    u32 flipIndex;  // the request's buffer index
    u32 flipArg;    // low 32 bits of the game's flip argument
};
static_assert(sizeof(FlipRecord) == 32);

// Written at the end of presenting a frame.
struct PresentRecord {
    u64 waitStartNs;   // began waiting for its frame slot
    u64 recordStartNs; // the slot was free; recording began
    u64 presentedNs;   // after the present call and any screen capture
};
static_assert(sizeof(PresentRecord) == 24);

// A ring with one writing thread: no lock, no allocation. Record n lives at n % kRingRecords and
// counts once written whole.
template <typename T>
class EventRing {
public:
    EventRing() : records_(std::make_unique<T[]>(kRingRecords)) {}
    void Add(const T& record) {
        const u64 n = count_.load(std::memory_order_relaxed);
        // Begun before the slot changes: a reader that saw the new bytes sees this count too.
        begun_.store(n + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        records_[n % kRingRecords] = record;
        count_.store(n + 1, std::memory_order_release);
    }
    u64 Count() const { return count_.load(std::memory_order_acquire); }
    // Records begun (see FrameRings::FramesBegun).
    u64 Begun() const {
        std::atomic_thread_fence(std::memory_order_acquire);
        return begun_.load(std::memory_order_relaxed);
    }
    std::span<const u8> Bytes() const {
        return {reinterpret_cast<const u8*>(records_.get()), kRingRecords * sizeof(T)};
    }

private:
    std::unique_ptr<T[]> records_;
    std::atomic<u64> count_{0};
    std::atomic<u64> begun_{0};
};

// The process's flip and present rings; null at debug level 0.
EventRing<FlipRecord>* FlipRing();
EventRing<PresentRecord>* PresentRing();

// The names of the host calls that were the longest of a frame. Index 0 is the empty name.
class NameTable {
public:
    NameTable() : names_{std::string()} {}
    // The index of `name` (a static text, known by its address), added when new; 0 for null.
    s32 IndexOf(const char* name);
    std::vector<std::string> Names();

private:
    struct PointerHash {
        std::size_t operator()(const char* p) const;
    };
    std::mutex mutex_;
    std::vector<std::string> names_;
    std::unordered_map<const char*, s32, PointerHash> index_;
};

NameTable& HostCallNames();

// CPU time of the calling thread per millisecond, measured over a 2 ms spin; Submit divides the
// game thread's CPU time by it.
double CalibrateCycles();
// The same over the given clocks, both in nanoseconds: the thread's CPU time and the steady
// clock the spin reads.
double CalibrateCycles(s64 (*threadCpu)(), s64 (*steady)());
inline constexpr s64 kCalibrationSpinNs = 2'000'000;

} // namespace Zeph::Recorder
