/*
 * Keeps two fixed rings that overwrite their oldest records once full. A frame record is taken,
 * filled in place by the caller and then counted by Advance, while a recorder entry is copied and
 * counted in one call under the mutex.
 */
#include "gpu/gpu_thread/frame_records.h"

#include <cstring>

#include "orbis/common/debug.h"

namespace Zeph::Recorder {

FrameRings::FrameRings()
    : frames_(std::make_unique<Frame[]>(kRingRecords)), entries_(std::make_unique<RecorderEntry[]>(kRingRecords)) {}

Frame& FrameRings::Take() {
    // With 65,537 records counted, the next job gets index 1. Without an Advance in between, a
    // second Take clears and returns the same slot.
    Frame& f = frames_[frameCount_.load(std::memory_order_relaxed) % kRingRecords];
    std::scoped_lock lock{mutex_};
    std::memset(&f, 0, sizeof(f));
    return f;
}

void FrameRings::Advance() { frameCount_.fetch_add(1, std::memory_order_release); }

void FrameRings::AddRecorderEntry(u64 submit, std::span<const u8, 48> entry) {
    std::scoped_lock lock{mutex_};
    RecorderEntry& e = entries_[entryCount_.load(std::memory_order_relaxed) % kRingRecords];
    e.submit = submit;
    std::memcpy(e.entry, entry.data(), 48);
    entryCount_.fetch_add(1, std::memory_order_release);
}

std::span<const u8> FrameRings::FrameBytes() const {
    return {reinterpret_cast<const u8*>(frames_.get()), kRingRecords * sizeof(Frame)};
}

std::span<const u8> FrameRings::EntryBytes() const {
    return {reinterpret_cast<const u8*>(entries_.get()), kRingRecords * sizeof(RecorderEntry)};
}

FrameRings* ProcessRings() {
    // Never destroyed: the exit path writes the file while the GPU thread may still run.
    static FrameRings* rings = Common::DebugLevel() > 0 ? new FrameRings() : nullptr;
    return rings;
}

} // namespace Zeph::Recorder
