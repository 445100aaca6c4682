#pragma once
// The glitch checker's shared model: the configuration block the external tool writes, the
// descriptor and the incident ring it reads, the kind table that groups incidents and picks the
// ones to collect (each with a freeze of the game), and the allocation-record ring the game's
// allocator tracers fill so that an address can be named by the code that allocated it.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph::FrameCapture {
class Capture;
}

namespace Zeph::LiveBoom {

// Bits of the configuration's flags and of the applied flags.
enum : u32 {
    kOn = 0x01,
    kBoneChecks = 0x02,
    kVertexChecks = 0x04,
    kGuards = 0x08,
    kAllocTrace = 0x10,
    kArmOnce = 0x20,
    kAutoCollect = 0x40,
    kAllFlags = 0x7F,
};

// Operation bits of zeph_boom_config.
enum : u32 { kApply = 1, kReset = 2, kClearMutes = 4 };

struct Config {
    u32 flags = 0;
    u32 trigger = 0xFF;
    u32 delayUs = 0;
    u32 freezeMs = 60000;
    f32 boneRowMin = -1.0f;
    f32 boneRowMax = 10000.0f;
    f32 boneOffsetMax = 100000.0f;
    f32 jump = 100.0f;
    f32 anchorMoveMax = 15.0f;
    f32 velocitySplit = 50.0f;
    f32 vertexAbsMax = 1000000.0f;
    u32 maxDraws = 4096;
    u64 focusVs = 0;
    u32 muteReasons = 0;
    u32 muteVsCount = 0;
    u64 muteVs[4] = {};
    u32 muteCallers[4] = {};
    u32 muteCallersCount = 0;
    u8 reserved[44] = {};
};
static_assert(sizeof(Config) == 160);
static_assert(offsetof(Config, freezeMs) == 12 && offsetof(Config, jump) == 28 && offsetof(Config, maxDraws) == 44);
static_assert(offsetof(Config, focusVs) == 48 && offsetof(Config, muteReasons) == 56 && offsetof(Config, muteVs) == 64);
static_assert(offsetof(Config, muteCallers) == 96 && offsetof(Config, muteCallersCount) == 112);

struct Incident {
    u64 seq;
    u64 frame;
    u64 time;
    u32 reasonMask;
    u32 drawIdx;
    u64 vsAddr;
    u64 addr;
    u64 endAddr;
    u64 rip;
    u32 threadId;
    u32 elemIdx;
    u32 aux0;
    u32 aux1;
    f32 val0;
    f32 val1;
    u32 allocVa;
    u32 allocSize;
    u64 allocBase;
    u32 stackCount;
    u32 collect;
    u32 stackRaw[8];
    u32 dwords[16];
    char note[96];
    u64 gpuLo;
    u32 gpuSize;
    u32 ownerCaller;
    u64 ownerBase;
    u32 ownerSize;
    u32 reserved;
};
static_assert(sizeof(Incident) == 336);
static_assert(offsetof(Incident, reasonMask) == 24 && offsetof(Incident, rip) == 56 && offsetof(Incident, allocVa) == 88);
static_assert(offsetof(Incident, allocBase) == 96 && offsetof(Incident, stackRaw) == 112 && offsetof(Incident, dwords) == 144);
static_assert(offsetof(Incident, note) == 208 && offsetof(Incident, gpuLo) == 304 && offsetof(Incident, ownerCaller) == 316);
static_assert(offsetof(Incident, ownerSize) == 328);

struct AllocRecord {
    std::atomic<u64> seq; // 0 while being written
    u64 base;
    u64 allocator;
    u32 size;
    u32 caller; // game-address form
    u32 thread;
    u32 reserved;
};
static_assert(sizeof(AllocRecord) == 40);
static_assert(offsetof(AllocRecord, size) == 24 && offsetof(AllocRecord, thread) == 32);

struct Descriptor {
    u64 config = 0;
    u64 ring = 0;
    u32 version = 2;
    u32 ringRecords = 256;
    u32 recordSize = sizeof(Incident);
    u32 configSize = sizeof(Config);
    std::atomic<u64> incidents{0};
    std::atomic<u64> written{0};
    std::atomic<u64> submissions{0};
    std::atomic<u64> allocations{0};
    std::atomic<u64> guardFaults{0};
    std::atomic<u32> guardsArmed{0};
    u32 reserved = 0;
    std::atomic<u64> imageBase{0};
    std::atomic<u64> allocationRing{0};
    std::atomic<u64> allocationRecords{0};
};
static_assert(sizeof(Descriptor) == 104);
static_assert(offsetof(Descriptor, incidents) == 32 && offsetof(Descriptor, guardsArmed) == 72);
static_assert(offsetof(Descriptor, imageBase) == 80 && offsetof(Descriptor, allocationRecords) == 96);

struct KindEntry {
    u32 reasonMask = 0;
    u32 count = 0;
    u64 firstFrame = 0;
    u64 lastFrame = 0;
    u64 collectedSeq = 0;
    u8 collected = 0;
    char note[96] = {};
};

struct AllocationHit {
    u32 caller;
    u32 size;
    u64 base;
};

constexpr u32 kRingRecords = 256;
constexpr u32 kAllocRecords = 65536;
constexpr u32 kMaxCollections = 16;
constexpr u64 kCollectionGapNs = 1'999'999'999;

// The spin locks of the checker: taken by exchanging in 1, spinning on plain reads while held.
void SpinLock(std::atomic<u32>& word);
void SpinUnlock(std::atomic<u32>& word);

// The kind an incident is grouped under.
u64 KindKey(const Incident& incident);

class Model {
public:
    // `applied` is the word every trigger reads; `capture` receives collected incidents' freezes;
    // `clock` is the steady clock in nanoseconds.
    using Clock = s64 (*)();
    Model(u32 debugLevel, std::atomic<u32>& applied, FrameCapture::Capture& capture, Clock clock = nullptr);
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    Config& Configuration() { return config_; }
    Descriptor& Desc() { return descriptor_; }
    const Incident& RingRecord(u32 index) const { return ring_[index % kRingRecords]; }
    AllocRecord* AllocRing() { return allocRing_.get(); }
    u32 Applied() const { return applied_.load(std::memory_order_relaxed); }
    u32 AppliedDelayUs() const { return appliedDelay_.load(std::memory_order_relaxed); }

    // zeph_boom_config: the operations of `op` in the order clear mutes, reset, apply; the
    // incident count after them. 0 at level 0.
    u64 ConfigOp(u32 op);
    // Records an incident (false: muted, nothing recorded) and picks it for collection.
    bool RaiseIncident(Incident& incident);
    std::optional<AllocationHit> FindAllocation(u64 address) const;
    // An allocator tracer's record: seq 0 first, the fields, seq last.
    void RecordAllocation(u64 base, u64 allocator, u32 size, u32 caller, u32 thread);

    // The start at a debug level: the image base and the allocation ring in the descriptor; with
    // `autoCollect`, everything applied at once.
    void Start(u64 imageBase, bool autoCollect);
    // The GPU thread's stop: nothing applied any more.
    void Stop();

    // The collector's side: kinds seen and collected incidents in order.
    std::optional<Incident> TakeCollected();
    std::optional<KindEntry> Kind(u64 key) const;
    std::vector<KindEntry> Kinds() const;
    // The collector's wait: the next collected incident, or none once `stop` is requested.
    std::optional<Incident> WaitCollected(std::stop_token stop);
    u32 CollectionsForTest() const;

    // The next submission clears the pose history.
    std::atomic<u8> resetRequest{0};
    // Called after a reset or an apply with the operation bits and the applied flags (the arena
    // guards follow them).
    std::atomic<void (*)(u32 op, u32 applied)> applyHook{nullptr};
    // Called first by Stop (the collector ends there).
    std::atomic<void (*)()> stopHook{nullptr};

private:
    bool Muted(const Incident& incident) const;
    bool ChooseAutomatic(const Incident& incident, u64 key, u64 now);

    const u32 debugLevel_;
    std::atomic<u32>& applied_;
    FrameCapture::Capture& capture_;
    Clock clock_;
    Config config_;
    Descriptor descriptor_;
    std::atomic<u32> appliedDelay_{0};
    std::atomic<u32> ringLock_{0};
    std::unique_ptr<Incident[]> ring_;
    std::unique_ptr<AllocRecord[]> allocRing_;
    std::atomic<u64> allocCounter_{0};

    mutable std::mutex mutex_; // the kind table, the collection limits and the queue push
    std::unordered_map<u64, KindEntry> kinds_;
    u32 captures_ = 0;
    u64 lastCapture_ = 0;
    std::deque<Incident> queue_;
    std::mutex collectorMutex_;
    std::condition_variable collectorWake_;
};

// The applied flags the triggers read.
extern std::atomic<u32> ModeWord;
// The process's model, never destroyed.
Model& ProcessModel();

// The game-address form of `address` (its offset in the game image + 0x1000000) when it lies in
// the first 16 MiB of the image the model started with; nothing otherwise. Signal-safe.
std::optional<u64> GameAddress(u64 address);

} // namespace Zeph::LiveBoom

extern "C" Zeph::LiveBoom::Descriptor* zeph_boom();
extern "C" u64 zeph_boom_config(u32 op);
