/*
 * Turns each retired frame's GPU time stamps into a frame record and zone records, appended to a
 * pair of rings that are reserved on first use and committed as they fill. Each frame's total is
 * compared with the median of recent totals; a spike makes Record copy that frame, and the
 * remembered frames before it, to the kept rings. Counts are published with release stores after
 * the records they cover. Mode and thresholds sit in the same block as the counts and can change
 * between frames.
 */
#include "diagnostics/gpu_profiler.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "host/virtual_memory.h"
#include "orbis/common/assert.h"

namespace Zeph::GpuProfiler {

namespace {

constexpr u64 kCommitStep = u64{1} << 20;

// Rounds up to whole MiB: 1 byte gives 1 MiB, exactly 1 MiB stays as it is and 0 stays 0.
u64 RoundUp(u64 n) { return (n + kCommitStep - 1) / kCommitStep * kCommitStep; }

template <typename T>
T Load(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// Single writer: a store the tool may read at any moment, after the records it counts.
void Publish(u64& field, u64 value) { std::atomic_ref<u64>(field).store(value, std::memory_order_release); }

// Takes address space once; a nonzero address means it is done. Commit must still map the part
// about to be written.
void Reserve(u64& address, u64 bytes) {
    if (address != 0) {
        return;
    }
    void* at = nullptr;
    ASSERT(Host::ReserveAnywhere(RoundUp(bytes), &at) == 0);
    Publish(address, reinterpret_cast<u64>(at));
}

// Makes the ring usable for `records` records from its start, in whole MiB.
void Commit(u64 address, u64& committed, u64 records, u64 capacity, u64 size) {
    // Capping at the capacity ends the growth once the ring has wrapped. With 48-byte records,
    // 21,845 fit in the first MiB; asking for 21,846 commits the second.
    const u64 needed = std::min(records, capacity) * size;
    if (committed >= needed) {
        return;
    }
    const u64 to = RoundUp(needed);
    ASSERT(Host::MapPrivateFixed(address + committed, to - committed, Host::kAccessRead | Host::kAccessWrite) == 0);
    Publish(committed, to);
}

template <typename T>
T* Slot(u64 ring, u64 index, u64 capacity) {
    // The index is a running count that is not wrapped, so with a capacity of 131,072 index
    // 131,072 lands on slot 0 and replaces the oldest record.
    return reinterpret_cast<T*>(ring) + index % capacity;
}

constinit Block g_block = kInitialBlock;

} // namespace

// The new total joins the history first, so the median includes it. Both thresholds must hold:
// with ratio 1.25 and margin 0.5, a 10 ms median needs more than 12.5 ms, while a 1 ms median
// needs 1.5 ms because the margin then decides.
bool Profiler::Spike(f32 total) {
    totals_[totalCount_ % kHistory] = total;
    ++totalCount_;
    if (totalCount_ < kNeeded) {
        return false;
    }
    const u64 m = std::min<u64>(totalCount_, kHistory);
    std::array<f32, kHistory> sorted{};
    for (u64 i = 0; i < m; ++i) {
        sorted[i] = totals_[(totalCount_ - 1 - i) % kHistory];
    }
    // Only the middle element has to be in place, so no full sort is needed. For an even m this is
    // the upper of the two middle values.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(m / 2),
                     sorted.begin() + static_cast<std::ptrdiff_t>(m));
    const f32 median = sorted[m / 2];
    return total > median * Load(block_.ratio) && total - median >= Load(block_.margin);
}

void Profiler::OnFrame(const FrameTimes& f) {
    // Such a frame is only counted: it gets no sequence number and leaves the spike history alone.
    // The size test also keeps t.size() - 3 below from wrapping.
    if (f.readFailed || f.t.size() < 3) {
        std::atomic_ref<u64>(block_.failedReadBacks).fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const double p = f.msPerTick;
    const std::span<const u64> t = f.t;
    const f32 phase1 = static_cast<f32>(static_cast<double>(t[1] - t[0]) * p);
    const f32 phase2 = static_cast<f32>(static_cast<double>(t[2] - t[1]) * p);
    const bool spike = Spike(phase1 + phase2);

    RingSet& all = block_.all;
    // Only zones with both time stamps and a whole descriptor count: 10 time stamps allow (10 - 3)
    // / 2 = 3 zones, whatever f.zones says.
    const u64 zones = std::min<u64>({f.zones, kMaxZones, (t.size() - 3) / 2, f.descriptors.size() / kDescriptorBytes});
    Reserve(all.frameRing, u64{all.frameCapacity} * sizeof(FrameRecord));
    Reserve(all.zoneRing, u64{all.zoneCapacity} * sizeof(ZoneRecord));
    // The counts have not advanced yet, so the records about to be written are added here; their
    // slots must be mapped before the loop touches them.
    Commit(all.frameRing, all.frameCommitted, all.framesWritten + 1, all.frameCapacity, sizeof(FrameRecord));
    Commit(all.zoneRing, all.zoneCommitted, all.zonesWritten + zones, all.zoneCapacity, sizeof(ZoneRecord));
    for (u64 i = 0; i < zones; ++i) {
        ZoneRecord& z = *Slot<ZoneRecord>(all.zoneRing, all.zonesWritten + i, all.zoneCapacity);
        std::memcpy(z.descriptor.data(), f.descriptors.data() + i * kDescriptorBytes, kDescriptorBytes);
        // Ticks are subtracted as integers before the conversion, so large time stamps lose no
        // precision. Zone 1 uses t[5] and t[6].
        z.start = static_cast<f32>(static_cast<double>(t[3 + 2 * i] - t[0]) * p);
        z.duration = static_cast<f32>(static_cast<double>(t[4 + 2 * i] - t[3 + 2 * i]) * p);
    }
    FrameRecord record{all.framesWritten + 1, f.frame,  all.zonesWritten,
                       f.micros,          phase1,   phase2,
                       static_cast<u32>(zones), kFrameFlag | (spike ? kSpikeFlag : 0)};
    *Slot<FrameRecord>(all.frameRing, all.framesWritten, all.frameCapacity) = record;
    Publish(all.framesWritten, all.framesWritten + 1);
    Publish(all.zonesWritten, all.zonesWritten + zones);

    if (!spike) {
        remembered_[rememberedCount_ % kRemembered] = record;
        ++rememberedCount_;
        return;
    }
    // The frames that led up to the spike go first, unless they were kept already or the ring
    // has since overwritten their zones.
    const u64 held = std::min<u64>(rememberedCount_, kRemembered);
    // After a spike at sequence 100, one at 103 adds only 101, 102 and itself, since 100 and
    // everything before it is at or below lastKept_.
    for (u64 k = rememberedCount_ - held; k < rememberedCount_; ++k) {
        const FrameRecord& before = remembered_[k % kRemembered];
        if (before.sequence > lastKept_ && all.zonesWritten - before.firstZone <= all.zoneCapacity) {
            Record(before);
        }
    }
    Record(record);
    // This is the sequence in the all-frames ring, not the one Record gave the copy.
    lastKept_ = record.sequence;
    std::atomic_ref<u64>(block_.spikes).fetch_add(1, std::memory_order_relaxed);
}

// The source's zones must still lie in the all-frames ring, which OnFrame checks for remembered
// frames.
void Profiler::Record(const FrameRecord& source) {
    const RingSet& all = block_.all;
    RingSet& kept = block_.kept;
    Reserve(kept.frameRing, u64{kept.frameCapacity} * sizeof(FrameRecord));
    Reserve(kept.zoneRing, u64{kept.zoneCapacity} * sizeof(ZoneRecord));
    Commit(kept.frameRing, kept.frameCommitted, kept.framesWritten + 1, kept.frameCapacity, sizeof(FrameRecord));
    Commit(kept.zoneRing, kept.zoneCommitted, kept.zonesWritten + source.zones, kept.zoneCapacity, sizeof(ZoneRecord));
    for (u64 i = 0; i < source.zones; ++i) {
        *Slot<ZoneRecord>(kept.zoneRing, kept.zonesWritten + i, kept.zoneCapacity) =
            *Slot<ZoneRecord>(all.zoneRing, source.firstZone + i, all.zoneCapacity);
    }
    FrameRecord copy = source;
    // Sequence and first zone are renumbered for the kept rings; the frame number, times and flags
    // stay.
    copy.sequence = kept.framesWritten + 1;
    copy.firstZone = kept.zonesWritten;
    *Slot<FrameRecord>(kept.frameRing, kept.framesWritten, kept.frameCapacity) = copy;
    // Zones are counted before the frame that refers to them.
    Publish(kept.zonesWritten, kept.zonesWritten + source.zones);
    Publish(kept.framesWritten, kept.framesWritten + 1);
}

Block& ProcessBlock() { return g_block; }

void OnFrame(const FrameTimes& f) {
    static Profiler* profiler = new Profiler(g_block);
    profiler->OnFrame(f);
}

s32 Mode() { return std::min(std::max(Load(g_block.mode), 0), 2); }

// Level 0 wins over the variable. Text without a leading number parses as 0, "9" becomes 2 and
// "-3" becomes 0.
s32 InitialMode(const char* variable, u32 debugLevel) {
    if (debugLevel == 0) {
        return 0;
    }
    if (variable == nullptr) {
        return debugLevel == 2 ? 1 : 0;
    }
    // A tool reading the block must never see a mode the renderer does not know.
    const long v = std::strtol(variable, nullptr, 10);
    return static_cast<s32>(std::clamp(v, 0l, 2l));
}

void SetInitialMode(const char* variable, u32 debugLevel) {
    std::atomic_ref<s32>(g_block.mode).store(InitialMode(variable, debugLevel), std::memory_order_relaxed);
}

// Each argument is judged alone, so (-1, 0, -1) changes nothing and just fetches the address.
Block* Set(Block& block, s32 mode, f32 ratio, f32 margin) {
    if (mode >= 0) {
        std::atomic_ref<s32>(block.mode).store(std::min(mode, 2), std::memory_order_relaxed);
    }
    if (ratio > 0) {
        std::atomic_ref<f32>(block.ratio).store(ratio, std::memory_order_relaxed);
    }
    if (margin >= 0) {
        std::atomic_ref<f32>(block.margin).store(margin, std::memory_order_relaxed);
    }
    return &block;
}

} // namespace Zeph::GpuProfiler

extern "C" __attribute__((visibility("default"), used)) Zeph::GpuProfiler::Block* zeph_gpuprof_set(s32 mode, f32 ratio,
                                                                                               f32 margin) {
    return Zeph::GpuProfiler::Set(Zeph::GpuProfiler::g_block, mode, ratio, margin);
}
