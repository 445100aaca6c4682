/*
 * Keeps the incident model that triggers, an outside tool and a collector share. Triggers hand
 * incidents to RaiseIncident, which drops muted ones, decides on collection and writes the rest to
 * a ring; a collected one also requests a freeze and, in automatic mode, is queued for
 * WaitCollected. ConfigOp turns the configuration block into the applied flags and delay.
 * Allocation records use a separate ring without a lock, checked by sequence numbers. The spin
 * lock guards the incident ring, mutex_ the kinds and the queue, and collectorMutex_ the
 * collector's sleep.
 */
#include "diagnostics/live_boom.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "diagnostics/frame_capture.h"
#include "host/clock.h"
#include "host/thread.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"

namespace Zeph::LiveBoom {

std::atomic<u32> ModeWord{0};

namespace {

constexpr u64 kFnvPrime = 0x100000001B3ull;
constexpr u32 kMemoryReasons = 0xB0; // guard-fault, post-write, stale-read
constexpr u32 kGpuReadKnown = 1u << 30;
constexpr u32 kGpuReadChanged = 1u << 31;

} // namespace

// The acquire pairs with the release in SpinUnlock, so a new holder sees the previous holder's
// writes. It is not recursive: a thread that already holds the word would spin forever.
void SpinLock(std::atomic<u32>& word) {
    while (word.exchange(1, std::memory_order_acquire) != 0) {
        while (word.load(std::memory_order_relaxed) != 0) {
            Host::CpuRelax();
        }
    }
}

void SpinUnlock(std::atomic<u32>& word) { word.store(0, std::memory_order_release); }

// The tests run in order, so mask 0x09 takes the first branch and ignores aux0 and elemIdx. In the
// last branch only bit 31 of elemIdx counts: 0xC0000005 and 0x80000001 give the same kind if the
// rest matches. The instruction address counts only when the mask is exactly 0x10.
u64 KindKey(const Incident& i) {
    const u64 r = i.reasonMask;
    if ((r & 0x08) != 0) {
        return (i.vsAddr ^ r) * kFnvPrime;
    }
    if ((r & 0x07) != 0) {
        u64 k = (i.vsAddr ^ r) * kFnvPrime;
        k = (k ^ i.aux0) * kFnvPrime;
        return (k ^ i.elemIdx) * kFnvPrime;
    }
    u64 k = (u64{i.allocVa} ^ r) * kFnvPrime;
    k = (k ^ (r == 0x10 ? i.rip : 0)) * kFnvPrime;
    return (k ^ (i.elemIdx >> 31)) * kFnvPrime;
}

// The trailing () zeroes both rings, and seq 0 marks a slot not yet written, because numbering
// starts at 1. The descriptor holds raw addresses of members, so the model must stay where it was
// built.
Model::Model(u32 debugLevel, std::atomic<u32>& applied, FrameCapture::Capture& capture, Clock clock)
    : debugLevel_(debugLevel), applied_(applied), capture_(capture), clock_(clock != nullptr ? clock : &Host::SteadyNanos),
      ring_(new Incident[kRingRecords]()),
      allocRing_(new AllocRecord[kAllocRecords]()) {
    descriptor_.config = reinterpret_cast<u64>(&config_);
    descriptor_.ring = reinterpret_cast<u64>(ring_.get());
}

u64 Model::ConfigOp(u32 op) {
    if (debugLevel_ == 0) {
        return 0;
    }
    if ((op & kClearMutes) != 0) {
        // mute_reasons up to and including mute_callers_count.
        std::memset(reinterpret_cast<u8*>(&config_) + offsetof(Config, muteReasons), 0,
                    offsetof(Config, reserved) - offsetof(Config, muteReasons));
    }
    // Under the ring lock no incident can be numbered and copied halfway through the wipe. Kinds,
    // the queue and the collection count survive a reset, so the limit of 16 keeps counting.
    if ((op & kReset) != 0) {
        SpinLock(ringLock_);
        descriptor_.incidents.store(0);
        descriptor_.written.store(0);
        descriptor_.guardFaults.store(0);
        std::memset(static_cast<void*>(ring_.get()), 0, sizeof(Incident) * kRingRecords);
        SpinUnlock(ringLock_);
        resetRequest.store(1);
    }
    if ((op & kApply) != 0) {
        const u32 flags = config_.flags;
        // Without kOn the delay is 0; otherwise it is capped, so 80000 becomes 50000.
        const u32 delay = (flags & kOn) != 0 ? std::min<u32>(config_.delayUs, 50000) : 0;
        appliedDelay_.store(delay);
        // The whole word is replaced, so applying with kArmOnce set arms the single shot again.
        applied_.store(flags);
        Common::Log::WriteLine(fmt::format("LiveBoom: flags={:#x} trigger={:#x} delay_us={} jump={:g}", flags,
                                           config_.trigger, delay, config_.jump));
    }
    if (const auto hook = applyHook.load(); hook != nullptr && (op & (kReset | kApply)) != 0) {
        hook(op, applied_.load());
    }
    return descriptor_.incidents.load();
}

// Reads the configuration directly, so mutes work without an apply. The counts are capped at 4,
// the length of both arrays, and an address of 0 is not looked up.
bool Model::Muted(const Incident& i) const {
    if ((i.reasonMask & config_.muteReasons) != 0) {
        return true;
    }
    if (i.vsAddr != 0) {
        const u32 n = std::min<u32>(config_.muteVsCount, 4);
        if (std::find(config_.muteVs, config_.muteVs + n, i.vsAddr) != config_.muteVs + n) {
            return true;
        }
    }
    if (i.allocVa != 0) {
        const u32 n = std::min<u32>(config_.muteCallersCount, 4);
        if (std::find(config_.muteCallers, config_.muteCallers + n, i.allocVa) != config_.muteCallers + n) {
            return true;
        }
    }
    return false;
}

// Counts the incident under its kind even when it is not chosen. Choosing and marking happen under
// one lock, so two threads raising the same kind cannot both collect it.
bool Model::ChooseAutomatic(const Incident& i, u64 key, u64 now) {
    std::scoped_lock lock{mutex_};
    KindEntry& entry = kinds_[key];
    if (entry.count == 0) {
        entry.reasonMask = i.reasonMask;
        entry.firstFrame = i.frame;
        std::memcpy(entry.note, i.note, sizeof(entry.note));
        entry.note[sizeof(entry.note) - 1] = 0;
    }
    ++entry.count;
    entry.lastFrame = i.frame;
    // A change the GPU's known reads did not touch cannot have shown on screen.
    if ((i.reasonMask & kMemoryReasons) != 0 && (i.elemIdx & (kGpuReadKnown | kGpuReadChanged)) == kGpuReadKnown) {
        return false;
    }
    // One collection per kind and 16 in total, with the gap skipped for the first. A difference of
    // exactly 2,000,000,000 ns is enough; one nanosecond less is not.
    if (captures_ >= kMaxCollections || entry.collected != 0 || (i.reasonMask & config_.trigger) == 0 ||
        (captures_ > 0 && now - lastCapture_ <= kCollectionGapNs)) {
        return false;
    }
    entry.collected = 1;
    lastCapture_ = now;
    ++captures_;
    return true;
}

// Also fills in the caller's incident: time, thread, allocation, collect and, unless muted, seq.
bool Model::RaiseIncident(Incident& i) {
    const u64 now = static_cast<u64>(clock_());
    i.time = now;
    if (i.threadId == 0) {
        i.threadId = static_cast<u32>(Host::CurrentThreadId());
    }
    const u32 applied = Applied();
    // Must come before Muted, which compares allocVa with the muted callers.
    if (i.allocVa == 0 && i.addr != 0 && (applied & (kOn | kAllocTrace)) == (kOn | kAllocTrace)) {
        if (const std::optional<AllocationHit> hit = FindAllocation(i.addr)) {
            i.allocVa = hit->caller;
            i.allocSize = hit->size;
            i.allocBase = hit->base;
        }
    }
    if (Muted(i)) {
        return false;
    }
    const bool automatic = (applied & kAutoCollect) != 0;
    const u64 key = automatic ? KindKey(i) : 0;
    bool collected = false;
    if (automatic) {
        collected = ChooseAutomatic(i, key, now);
    } else if ((i.reasonMask & config_.trigger) != 0) {
        // The atomic clear returns the old flags, so of several racing threads only one gets the
        // shot. Testing the trigger first keeps other incidents from using it up.
        collected = (applied_.fetch_and(~kArmOnce) & kArmOnce) != 0;
    }
    i.collect = collected ? 1 : 0;

    // Number, slot and counts change together under the lock. Incident 257 reuses slot 0, and the
    // incident count rises only after the record is copied.
    SpinLock(ringLock_);
    const u64 n = descriptor_.incidents.load(std::memory_order_relaxed) + 1;
    i.seq = n;
    std::memcpy(static_cast<void*>(&ring_[(n - 1) % kRingRecords]), &i, sizeof(Incident));
    descriptor_.written.fetch_add(1);
    descriptor_.incidents.store(n);
    SpinUnlock(ringLock_);

    if (!collected) {
        return true;
    }
    const u32 freeze = config_.freezeMs;
    // A setting of 0 means 60000 ms; 500 is raised to 1000 and 400000 lowered to 300000.
    capture_.RequestFreeze(freeze == 0 ? 60000 : std::clamp<u32>(freeze, 1000, 300000));
    if (automatic) {
        {
            // Released before collectorMutex_ is taken: WaitCollected locks them in the opposite
            // order, and holding both here could deadlock.
            std::scoped_lock lock{mutex_};
            kinds_[key].collectedSeq = i.seq;
            queue_.push_back(i);
        }
        // The collector checks the queue while holding this mutex, so the notification cannot fall
        // between its check and its wait.
        std::scoped_lock lock{collectorMutex_};
        collectorWake_.notify_one();
    }
    return true;
}

// Searches from newest to oldest, so a reused address gets its latest allocation. With 70,000
// records it tries 70,000 down to 4,465. A slot whose seq is not k is being written or holds
// another record, and is skipped.
std::optional<AllocationHit> Model::FindAllocation(u64 address) const {
    const u64 c = descriptor_.allocations.load(std::memory_order_acquire);
    const u64 examined = std::min<u64>(c, kAllocRecords);
    for (u64 k = c; k > c - examined; --k) {
        const AllocRecord& r = allocRing_[(k - 1) % kAllocRecords];
        if (r.seq.load(std::memory_order_acquire) != k) {
            continue;
        }
        const u64 base = r.base;
        const u32 size = r.size;
        const u32 caller = r.caller;
        // A record rewritten meanwhile no longer carries k.
        if (address >= base && address - base < size && r.seq.load(std::memory_order_acquire) == k) {
            return AllocationHit{caller, size, base};
        }
    }
    return std::nullopt;
}

// The counter gives each thread its own number and slot. Zeroing seq, then the fence, invalidates
// the old record before its fields change; the final release store makes the new one visible
// whole.
void Model::RecordAllocation(u64 base, u64 allocator, u32 size, u32 caller, u32 thread) {
    const u64 n = allocCounter_.fetch_add(1) + 1;
    AllocRecord& r = allocRing_[(n - 1) % kAllocRecords];
    r.seq.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    r.base = base;
    r.allocator = allocator;
    r.size = size;
    r.caller = caller;
    r.thread = thread;
    r.seq.store(n, std::memory_order_release);
    descriptor_.allocations.fetch_add(1, std::memory_order_release);
}

void Model::Start(u64 imageBase, bool autoCollect) {
    descriptor_.allocationRing.store(reinterpret_cast<u64>(allocRing_.get()));
    descriptor_.allocationRecords.store(kAllocRecords);
    // These flags include kAutoCollect, so RaiseIncident takes the automatic branch and leaves
    // kArmOnce untouched.
    if (autoCollect) {
        config_.flags = kAllFlags;
        config_.delayUs = 0;
        applied_.store(kAllFlags);
    }
    // Last: a tool that sees the image base sees the configuration the start set, and its own
    // configuration follows it.
    descriptor_.imageBase.store(imageBase);
}

void Model::Stop() {
    // The exchange lets the hook run once even if Stop is called again.
    if (const auto hook = stopHook.exchange(nullptr); hook != nullptr) {
        hook();
    }
    applied_.store(0);
    appliedDelay_.store(0);
}

std::optional<Incident> Model::TakeCollected() {
    std::scoped_lock lock{mutex_};
    if (queue_.empty()) {
        return std::nullopt;
    }
    Incident i = queue_.front();
    queue_.pop_front();
    return i;
}

std::optional<KindEntry> Model::Kind(u64 key) const {
    std::scoped_lock lock{mutex_};
    const auto it = kinds_.find(key);
    return it != kinds_.end() ? std::optional<KindEntry>(it->second) : std::nullopt;
}

std::vector<KindEntry> Model::Kinds() const {
    std::scoped_lock lock{mutex_};
    std::vector<KindEntry> out;
    out.reserve(kinds_.size());
    for (const auto& [key, entry] : kinds_) {
        out.push_back(entry);
    }
    return out;
}

// The callback takes collectorMutex_ before notifying, so a stop request cannot slip in between
// the check below and the wait.
std::optional<Incident> Model::WaitCollected(std::stop_token stop) {
    // Made before the lock: a stop already requested runs the callback at once, here.
    std::stop_callback wake(stop, [this] {
        std::scoped_lock inner{collectorMutex_};
        collectorWake_.notify_all();
    });
    // Declared after the callback, so it unlocks first on return. The callback's destructor may
    // wait for a running callback, which needs this mutex.
    std::unique_lock lock{collectorMutex_};
    for (;;) {
        // Stop is tested first, so incidents still queued stay there.
        if (stop.stop_requested()) {
            return std::nullopt;
        }
        if (std::optional<Incident> next = TakeCollected()) {
            return next;
        }
        collectorWake_.wait(lock);
    }
}

u32 Model::CollectionsForTest() const {
    std::scoped_lock lock{mutex_};
    return captures_;
}

Model& ProcessModel() {
    static Model* model = new Model(Common::DebugLevel(), ModeWord, FrameCapture::ProcessCapture());
    return *model;
}

// With an image base of 0x400000, 0x401234 gives 0x1001234. The lower bound is tested before the
// subtraction, which would otherwise wrap; an offset of exactly 16 MiB is outside.
std::optional<u64> GameAddress(u64 address) {
    constexpr u64 kImageSpan = 16ull << 20;
    constexpr u64 kGameImageForm = 0x1000000;
    const u64 base = ProcessModel().Desc().imageBase.load(std::memory_order_relaxed);
    if (base == 0 || address < base || address - base >= kImageSpan) {
        return std::nullopt;
    }
    return address - base + kGameImageForm;
}

} // namespace Zeph::LiveBoom

extern "C" __attribute__((visibility("default"), used)) Zeph::LiveBoom::Descriptor* zeph_boom() {
    return &Zeph::LiveBoom::ProcessModel().Desc();
}

extern "C" __attribute__((visibility("default"), used)) u64 zeph_boom_config(u32 op) {
    return Zeph::LiveBoom::ProcessModel().ConfigOp(op);
}
