/*
 * Stores frame records and recorder entries in overwriting rings, hands out the process-wide
 * rings, numbers host call names and measures CPU time per millisecond. A frame record is claimed
 * with Take, filled in place by the caller, then counted by Advance. Ring writers raise a begun
 * count before touching a slot and a finished count afterwards, so a reader copying without the
 * lock can discard slots overwritten meanwhile.
 */
#include "diagnostics/frame_recorder.h"

#include <cstring>

#include "host/clock.h"
#include "orbis/common/debug.h"

namespace Zeph::Recorder {

FrameRings::FrameRings()
    : frames_(std::make_unique<Frame[]>(kRingRecords)), entries_(std::make_unique<RecorderEntry[]>(kRingRecords)) {}

// The lock is released before the caller fills the slot. A second Take without Advance returns the
// same slot, zeroed again.
Frame& FrameRings::Take() {
    const u64 n = frameCount_.load(std::memory_order_relaxed);
    Frame& f = frames_[n % kRingRecords];
    std::scoped_lock lock{mutex_};
    // Begun before the slot changes: a reader that saw the new bytes sees this count too.
    framesBegun_.store(n + 1, std::memory_order_relaxed);
    // Pairs with the acquire fence in Begun.
    std::atomic_thread_fence(std::memory_order_release);
    std::memset(&f, 0, sizeof(f));
    return f;
}

// The release order publishes the fields filled since Take to readers of FrameCount.
void FrameRings::Advance() { frameCount_.fetch_add(1, std::memory_order_release); }

void FrameRings::AddRecorderEntry(u64 submit, std::span<const u8, 48> entry) {
    std::scoped_lock lock{mutex_};
    // Read under the lock, so two callers cannot claim the same slot.
    const u64 n = entryCount_.load(std::memory_order_relaxed);
    entriesBegun_.store(n + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    RecorderEntry& e = entries_[n % kRingRecords];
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

// The debug level is read on the first call only; a null result stays null.
FrameRings* ProcessRings() {
    // Never destroyed: the exit path writes the file while the GPU thread may still run.
    static FrameRings* rings = Common::DebugLevel() > 0 ? new FrameRings() : nullptr;
    return rings;
}

EventRing<FlipRecord>* FlipRing() {
    static EventRing<FlipRecord>* ring = Common::DebugLevel() > 0 ? new EventRing<FlipRecord>() : nullptr;
    return ring;
}

EventRing<PresentRecord>* PresentRing() {
    static EventRing<PresentRecord>* ring = Common::DebugLevel() > 0 ? new EventRing<PresentRecord>() : nullptr;
    return ring;
}

std::size_t NameTable::PointerHash::operator()(const char* p) const {
    // FNV-1a over the pointer's eight bytes.
    u64 value = reinterpret_cast<u64>(p);
    u64 hash = 0xcbf29ce484222325ull;
    for (int i = 0; i < 8; ++i) {
        hash = (hash ^ (value & 0xFF)) * 0x100000001b3ull;
        value >>= 8;
    }
    return static_cast<std::size_t>(hash);
}

s32 NameTable::IndexOf(const char* name) {
    if (name == nullptr) {
        return 0;
    }
    std::scoped_lock lock{mutex_};
    // Keyed by address, so equal texts at two addresses get two indexes. names_ starts with the
    // empty name, so the first added gets 1.
    const auto [it, added] = index_.try_emplace(name, static_cast<s32>(names_.size()));
    if (added) {
        names_.emplace_back(name);
    }
    return it->second;
}

std::vector<std::string> NameTable::Names() {
    std::scoped_lock lock{mutex_};
    return names_;
}

NameTable& HostCallNames() {
    static NameTable* table = new NameTable();
    return *table;
}

double CalibrateCycles() {
    return CalibrateCycles(&Host::ThreadCpuNanos, &Host::SteadyNanos);
}

double CalibrateCycles(s64 (*threadCpu)(), s64 (*steady)()) {
    const s64 c0 = threadCpu();
    const s64 t0 = steady();
    s64 t1 = t0;
    while (t1 - t0 < kCalibrationSpinNs) {
        t1 = steady();
    }
    const s64 c1 = threadCpu();
    // Nanoseconds over milliseconds: 2,000,000 ns of CPU time in a 2 ms spin gives 1,000,000.
    return static_cast<double>(c1 - c0) / (static_cast<double>(t1 - t0) * 1e-6);
}

} // namespace Zeph::Recorder
