// GPU timing of retired frames and the profiler's rings.
#include "gpu/vulkan/frame/gpu_timing.h"

#include <algorithm>
#include <cstring>

#include "host/virtual_memory.h"

namespace Gpu {

namespace {
// Commit granularity of both rings. A step holds 21845 whole 48-byte frame records, so most calls
// to Slot map nothing.
constexpr u64 kCommitStep = u64{1} << 20;
} // namespace

// The newest time replaces the oldest once 64 are stored. Since the count goes up before the test
// against kNeeded, the first 15 calls return false and the 16th is the first that can report a
// spike.
bool FrameTimeRing::Add(float ms) {
    times_[written_ % kSize] = ms;
    ++written_;
    if (written_ < kNeeded) {
        return false;
    }
    const u64 n = std::min<u64>(written_, kSize);
    std::array<float, kSize> sorted{};
    for (u64 i = 0; i < n; ++i) {
        // Walks back from the newest entry, so with fewer than 64 times stored the unwritten zeros
        // stay out of the median.
        sorted[i] = times_[(written_ - 1 - i) % kSize];
    }
    std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n));
    const float median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    // Both limits must hold. With a median of 10 ms, 12 ms is no spike (limit 12.5) but 13 ms is;
    // with a median of 1 ms, 1.4 ms passes the ratio yet lies only 0.4 ms above, so it is none.
    return ms > 1.25f * median && ms - median >= 0.5f;
}

RecordRing::~RecordRing() {
    if (base_ != nullptr) {
        Host::ReleaseRange(reinterpret_cast<std::uintptr_t>(base_), capacity_ * size_);
    }
}

void* RecordRing::Slot(u64 index) {
    // A failure is permanent: from then on even records in memory already committed yield null.
    if (failed_) {
        return nullptr;
    }
    const u64 total = capacity_ * size_;
    if (base_ == nullptr) {
        void* at = nullptr;
        if (Host::ReserveAnywhere(total, &at) != 0) {
            failed_ = true;
            return nullptr;
        }
        base_ = static_cast<u8*>(at);
    }
    const u64 offset = (index % capacity_) * size_;
    // Memory is committed from the front without gaps, so one count describes it. A record may
    // straddle a step: zone 26214 starts at byte 1048560 and ends at 1048600, which takes a second
    // step.
    while (committed_ < offset + size_) {
        const u64 step = std::min(kCommitStep, total - committed_);
        if (Host::MapPrivateFixed(reinterpret_cast<std::uintptr_t>(base_ + committed_), step,
                                  Host::kAccessRead | Host::kAccessWrite) != 0) {
            failed_ = true;
            return nullptr;
        }
        committed_ += step;
    }
    return base_ + offset;
}

bool GpuTimingLog::Retire(const FrameTimestamps& f) {
    const std::span<const u64> t = f.t;
    if (t.size() < 3) {
        return false;
    }
    const double p = f.msPerTick;
    const float first = static_cast<float>(static_cast<double>(t[1] - t[0]) * p);
    const float second = static_cast<float>(static_cast<double>(t[2] - t[1]) * p);
    const bool spike = times_.Add(first + second);

    // The smallest count wins, so no index leaves its array: 10 pair indices, 4 records and 11
    // timestamps give min(5, 4, 4) = 4 zones.
    const u64 zones = std::min<u64>({f.pairs / 2, f.records.size(), (t.size() - 3) / 2});
    for (u64 k = 0; k < zones; ++k) {
        // Zones are written past zoneCount_ without advancing it. If a slot fails here or below,
        // both counts stand still, though the frame's time has already entered times_.
        void* slot = zones_.Slot(zoneCount_ + k);
        if (slot == nullptr) {
            return false;
        }
        ProfilerZone z;
        z.record = f.records[k];
        z.start = static_cast<float>(static_cast<double>(t[3 + 2 * k] - t[0]) * p);
        z.duration = static_cast<float>(static_cast<double>(t[4 + 2 * k] - t[3 + 2 * k]) * p);
        std::memcpy(slot, &z, sizeof(z));
    }
    void* slot = frames_.Slot(frameCount_);
    if (slot == nullptr) {
        return false;
    }
    ProfilerFrame record;
    record.sequence = ++frameCount_;
    record.frame = f.frame;
    record.firstZone = zoneCount_;
    record.micros = f.micros;
    record.phases = {first, second};
    record.zones = static_cast<u32>(zones);
    record.flags = kProfilerFrameFlag | (spike ? kProfilerSpikeFlag : 0);
    std::memcpy(slot, &record, sizeof(record));
    // Advanced only after firstZone was taken from it, and before the loop over history_, whose
    // overwrite test must count this frame's zones too.
    zoneCount_ += zones;

    if (!spike) {
        if (history_.size() == kHistory) {
            history_.erase(history_.begin());
        }
        history_.push_back(record);
        return true;
    }
    // history_ is not cleared after a spike; the sequence test prevents handing a frame twice.
    // After a spike at 20, a spike at 23 hands over 21 and 22, then itself.
    for (const ProfilerFrame& h : history_) {
        // A frame whose zones the ring has since overwritten is left out.
        if (h.sequence > lastHanded_ && h.firstZone + zones_.Capacity() >= zoneCount_) {
            Hand(h);
        }
    }
    Hand(record);
    lastHanded_ = record.sequence;
    ++spikes;
    return true;
}

void GpuTimingLog::Hand(const ProfilerFrame& f) {
    if (!record) {
        return;
    }
    // Copied one by one because a frame's zones may wrap past the end of the ring; a zone without
    // a slot keeps its default values.
    std::vector<ProfilerZone> zones(f.zones);
    for (u32 k = 0; k < f.zones; ++k) {
        if (const void* slot = zones_.Slot(f.firstZone + k)) {
            std::memcpy(&zones[k], slot, sizeof(ProfilerZone));
        }
    }
    record(f, zones);
}

GpuTimingLog& ProcessGpuTiming() {
    static GpuTimingLog log;
    return log;
}

} // namespace Gpu
