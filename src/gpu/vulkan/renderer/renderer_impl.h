#pragma once
// The renderer's state, as records per concern: device and queues, the report lists, device memory,
// buffers, staging and temporary space, the guest-memory mirror and its page hashes, the recorder
// pool, occlusion queries and the frame being retired. Each record guards its own shared parts
// with its own lock; code that needs a concern takes that record, and records that build on
// another hold a reference to it, fixed at construction. The draw path, the texture side and the
// shader caches reach the memory side through the small interfaces at the top.
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gpu/vulkan/renderer/renderer.h"
#include "gpu/vulkan/vulkan_compat.h"
#include "orbis/common/types.h"

namespace Gpu {

struct DeviceMemoryReport;
struct VulkanContext;

inline constexpr u32 kNoType = ~0u;
inline constexpr u32 kNoBlock = ~0u;
inline constexpr u64 kMiB = 1ull << 20;
inline constexpr u64 kFullMirrorSize = 32ull << 30;
inline constexpr u64 kHalfMirrorSize = 16ull << 30;
// Where the memory manager maps the game's GPU memory by default; a mirror smaller than the guest
// address range covers the window starting here.
inline constexpr u64 kDefaultMappingBase = 0x200000000ull;
inline constexpr u64 kGuestPage = 4096;
inline constexpr u64 kHashedGuestPages = kFullMirrorSize / kGuestPage;

// The image memory pool's figures, as the texture side keeps them.
struct ImagePoolFigures {
    u64 blockCount = 0;
    u64 blockSize = 0;
    u64 freeBytes = 0;
    u64 dedicatedBytes = 0;
    u64 targetBlocks = 0;
    u64 drainingBlocks = 0;
    u64 guestTextures = 0;
};

// What the memory side asks of the texture side; the texture side overrides it.
class TextureSide {
public:
    virtual ~TextureSide() = default;
    // Releases image blocks that hold no image; true when one was released.
    virtual bool FreeEmptyBlocks() { return false; }
    // The pool's figures, read under the pool's own lock.
    virtual ImagePoolFigures Figures() { return {}; }
};

// The few driver calls that tests replace with fakes (made-up memory, injected failures).
struct MemoryCalls {
    std::function<VkResult(VkDevice, const VkMemoryAllocateInfo&, VkDeviceMemory*)> allocate;
    // Fills the budget and usage of every heap.
    std::function<void(VkPhysicalDevice, VkPhysicalDeviceMemoryBudgetPropertiesEXT&)> readBudget;
    std::function<VkResult(VkDevice, VkQueryPool, u32 first, u32 count, size_t bytes, void* data, VkDeviceSize stride,
                           VkQueryResultFlags flags)>
        queryResults;
};
MemoryCalls DriverMemoryCalls();

struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    VkDeviceAddress address = 0;
    u64 size = 0;
};

struct GuestRange {
    u64 begin;
    u64 end;
    bool operator==(const GuestRange&) const = default;
};

struct BudgetSnapshot {
    std::array<u64, VK_MAX_MEMORY_HEAPS> budget{};
    std::array<u64, VK_MAX_MEMORY_HEAPS> usage{};
};

// Per-thread phase timing of debug mode: two call counters and the total time.
struct PhaseRecord {
    u64 calls = 0;
    u64 calls2 = 0;
    u64 totalNs = 0;
};
enum class Phase : u32 { Write, WriteCapture, Count };
struct ThreadStats {
    u64 threadId = 0;
    std::array<PhaseRecord, static_cast<size_t>(Phase::Count)> phases{};
};
// Null at debug level 0: timers then do nothing.
extern thread_local ThreadStats* CurrentThreadStats;

class PhaseTimer {
public:
    explicit PhaseTimer(Phase phase);
    ~PhaseTimer() { Stop(); }
    PhaseTimer(const PhaseTimer&) = delete;
    PhaseTimer& operator=(const PhaseTimer&) = delete;
    void Stop();

private:
    PhaseRecord* record_ = nullptr;
    u64 start_ = 0;
};

// Device and queues, copied from the context once; read without a lock afterwards.
struct DeviceQueues {
    // Copies the device fields of the context.
    void CopyDevice(VulkanContext& context);

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    u32 queueFamily = 0;
    // Held around every submission and sparse bind on `queue`; the context's, shared with the
    // presenter, once copied.
    std::mutex ownQueueMutex;
    std::mutex* queueMutex = &ownQueueMutex;
    u32 copyFamily = kNoType;
};

// The debug level and glitch switch, read once at construction.
struct RendererSwitches {
    u32 debugLevel = 0;
    bool boom = false;
};

// The renderer's two report lists: distinct informational lines (debug mode only) and distinct
// issues, with the frame dump's per-draw lines that issues are appended to.
struct Reports {
    explicit Reports(const RendererSwitches& switches) : switches(switches) {}
    void NoteInfo(std::string line);
    void NoteIssue(const std::string& message);

    const RendererSwitches& switches;
    std::mutex issueMutex; // guards everything below
    std::unordered_set<std::string> infoSeen;
    std::vector<std::string> pendingInfo;
    std::vector<std::string> issues;
    bool collectDrawLines = false;
    std::vector<std::string> drawLines;
};

// The frame being recorded, as the draw path advances it.
struct FrameCounters {
    u32 frameNumber = 0;
    u32 slotIndex = 0;
    bool frameInFlight = false;
    bool memoryPressure = false;
};

// Device memory: the memory types and heaps, the budget rules, allocation with its fallbacks, and
// the bytes held per kind. The settings are fixed at set-up; the figures are atomic.
struct DeviceMemory {
    DeviceMemory(const DeviceQueues& queues, Reports& reports) : queues(queues), reports(reports) {}

    u32 DeviceLocalHeap() const;
    BudgetSnapshot QueryBudget();
    u32 ChooseMemoryType(u32 typeBits, u64 size, bool texture);
    VkDeviceMemory TryAllocate(const VkMemoryRequirements& req, u32 type, bool deviceAddress, u32* chosenType,
                               VkResult& result);
    VkDeviceMemory AllocateMemory(const VkMemoryRequirements& req, VkMemoryPropertyFlags want, bool deviceAddress,
                                  bool deviceLocalOnly, bool texture, u32* chosenType);

    const DeviceQueues& queues;
    Reports& reports;

    VkPhysicalDeviceMemoryProperties memoryProperties{};
    bool budgetAll = false;
    bool budgetTextures = false;
    u32 limitedHeap = kNoType;
    u64 limitedHeapCap = 0;
    u32 budgetHeapMask = 0;
    bool vramOverride = false; // limitedHeap comes from a VRAM override
    DeviceMemoryReport* memoryReport = nullptr;
    bool stageInDeviceMemory = false;
    bool lowVram = false;
    u64 storageOffsetAlignment = 256;

    std::atomic<u64> heldMirrorBytes{0};
    std::atomic<u64> heldDeviceBufferBytes{0};
    std::atomic<u64> heldHostBufferBytes{0};
    std::atomic<bool> fallbackLogged{false};
    std::atomic<bool> allocFailureLogged{false};
    std::atomic<bool> allocationFailed{false};

    TextureSide defaultTextures;
    TextureSide* textures = &defaultTextures;
    MemoryCalls calls = DriverMemoryCalls();
};

// Named buffers with memory of their own, and the log of their lives kept for device-lost reports.
struct BufferMaker {
    struct BufferLogRecord {
        u64 handle;
        const char* name;
        u64 size;
        u32 madeFrame;
        u32 freedFrame;
        u32 slot;
        u8 busy;
    };

    BufferMaker(const DeviceQueues& queues, DeviceMemory& memory, const FrameCounters& frame)
        : queues(queues), memory(memory), frame(frame) {}
    void CreateBuffer(Buffer& out, u64 size, VkBufferUsageFlags usage, bool mapped, const char* name, bool concurrent);
    void DestroyBuffer(Buffer& buffer);

    const DeviceQueues& queues;
    DeviceMemory& memory;
    const FrameCounters& frame;
    bool bufferLogActive = false;
    std::mutex bufferLogMutex; // guards bufferLog
    std::vector<BufferLogRecord> bufferLog;
};

// A bump cursor over a list of blocks: the block in use and the bytes used of it.
struct BlockCursor {
    // Moves to the first block from the current one with room for `size` bytes; false when none
    // is left (the caller then appends a block and calls Restart with its index).
    bool FindRoom(const std::vector<Buffer>& blocks, u64 size);
    void Restart(u32 block) {
        index = block;
        used = 0;
    }
    u32 index = 0;
    u64 used = 0;
};

// Staging: the host-visible blocks uploads are copied into (with device-memory twins on a
// discrete GPU), and the staged copies waiting for the mirror. Blocks belong to the frame slot
// being recorded.
struct Staging {
    struct StagedCopy {
        u64 guest; // also the mirror offset plus mirrorBase
        u64 size;
        u64 stagingOffset;
        u32 block; // kNoBlock: no space
    };

    Staging(DeviceMemory& memory, BufferMaker& buffers, const FrameCounters& frame)
        : memory(memory), buffers(buffers), frame(frame) {}
    // The caller holds stagingMutex for these three.
    StagedCopy AllocateStaging(u64 size);
    void AppendStagedCopy(const StagedCopy& copy);
    void RecordStagedCopies(VkCommandBuffer cmd, const StagedCopy* copies, size_t count);

    DeviceMemory& memory;
    BufferMaker& buffers;
    const FrameCounters& frame;
    u64 stageBlockSize = 64 * kMiB;
    std::mutex stagingMutex; // guards everything below
    std::vector<Buffer> stagingBlocks;
    std::vector<Buffer> stagingDeviceBlocks;
    BlockCursor cursor;
    std::vector<StagedCopy> stagedCopies;
    u64 stagedCopiesSent = 0;
};

// Temporary device space of the frame being recorded; used on the recording thread only.
struct TempSpace {
    struct TempSlice {
        VkBuffer buffer;
        u64 offset;
    };

    TempSpace(const DeviceMemory& memory, BufferMaker& buffers) : memory(memory), buffers(buffers) {}
    TempSlice AllocateTempBuffer(u64 size);

    const DeviceMemory& memory;
    BufferMaker& buffers;
    u64 tempBlockSize = 32 * kMiB;
    std::vector<Buffer> tempBlocks;
    BlockCursor cursor;
};

// The pool sizes of the draw path and the texture side; the memory side's own sit with their
// records (mirror chunks, staging and temporary blocks).
struct PoolSizes {
    u64 scratchSize = 128 * kMiB;
    u64 drawTableSize = 64 * kMiB;
    u64 imageBlockSize = 128 * kMiB;
    u32 imageBlockCount = 2;
};

// The guest-memory mirror: the sparse buffer and the window of guest addresses it covers (mirror
// offset = guest address - mirrorBase), fixed at set-up, and its residency: pages backed on demand
// from large chunks, and the ranges still waiting for memory.
struct GuestMirror {
    GuestMirror(DeviceMemory& memory, const FrameCounters& frame) : memory(memory), frame(frame) {}
    void EnsureMirrorResident(u64 begin, u64 end);
    // The unbacked ranges a new chunk can take this frame, merged, cut to the chunk's room and
    // removed from the list.
    std::vector<GuestRange> TakeUnbackedRanges();

    DeviceMemory& memory;
    const FrameCounters& frame;
    VkBuffer mirrorBuffer = VK_NULL_HANDLE;
    u64 mirrorBase = 0;
    u64 mirrorSize = 0;
    VkDeviceAddress mirrorAddress = 0;
    u64 mirrorPageSize = 0;
    u32 mirrorTypeBits = 0;
    std::atomic<bool> beyondMirrorLogged{false};

    std::mutex mirrorMutex; // guards everything below
    u64 mirrorChunkSize = 256 * kMiB;
    u64 mirrorChunkFill = 256 * kMiB;
    std::vector<u64> residentPages;
    std::vector<VkDeviceMemory> mirrorChunks;
    std::vector<VkSparseMemoryBind> pendingBinds;
    std::vector<GuestRange> unbackedRanges;
    u32 mirrorRetryFrame = 0;
    u32 mirrorBackoff = 1;
};

// What the mirror's pages held at their last upload: one hash per 4 KiB page of the first 32 GiB,
// hashes of shorter pieces, the block records of captured pages, and the ranges the GPU writes
// itself. Written by the thread that commits an upload; the glitch switch's lists have a lock.
struct PageHashes {
    struct PageRecord {
        u64 pageHash; // 0: the block hashes are invalid
        u64 blockHash[8];
    };
    // Block records of captured pages, one array of 256 per 1 MiB chunk of guest memory.
    class PageRecordTable {
    public:
        // The chunk's array slot; null until the caller stores a new array.
        std::unique_ptr<PageRecord[]>* FindOrInsert(u64 chunk);
        // The chunk's array, or null when the table never held it.
        PageRecord* Find(u64 chunk) const;
        size_t Count() const { return count_; }
        size_t Slots() const { return keys_.size(); }

    private:
        static constexpr u64 kEmpty = ~0ull;
        size_t Slot(u64 key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }
        std::vector<u64> keys_;
        std::vector<std::unique_ptr<PageRecord[]>> values_;
        u32 shift_ = 58;
        size_t count_ = 0;
    };
    struct TornCopy {
        u64 guest;
        u64 unused[3];
        u32 length;
        u32 firstDiff;
        u32 lastDiff;
        u32 diffCount;
        u32 unused2;
    };

    PageHashes();
    ~PageHashes();
    PageHashes(const PageHashes&) = delete;
    PageHashes& operator=(const PageHashes&) = delete;
    // Marks the block records of the pages of [guest, guest + size) invalid.
    void InvalidatePageRecords(u64 guest, u64 size);
    // Forgets every stored hash of the range, so its bytes are uploaded whatever they hold.
    void Forget(const GuestRange& range);

    u64* pageHashes = nullptr;
    std::unordered_map<u64, u64> pieceHashes;
    PageRecordTable pageRecords;
    std::vector<GuestRange> gpuWrittenRanges; // sorted by begin, then end
    std::mutex diagMutex;                     // guards the two lists below
    std::vector<GuestRange> skippedRanges;
    std::vector<TornCopy> tornCopies;
};

// The recorder threads and the hand-off of one parallel job to them.
struct RecorderPool {
    RecorderPool() = default;
    ~RecorderPool() { StopRecorderThreads(); }
    RecorderPool(const RecorderPool&) = delete;
    RecorderPool& operator=(const RecorderPool&) = delete;

    // Runs `job` on every recorder thread and, with the next index, on the caller; returns when
    // every share is done.
    void RunParallel(const std::function<void(u32)>& job);
    void StartRecorderThreads(u32 count);
    void StopRecorderThreads();
    // Runs every job published after generation `seen` until jobStop.
    void RecorderThread(u32 index, u64 seen);

    std::vector<std::thread> recorderThreads;
    std::mutex jobMutex; // guards everything below
    std::condition_variable jobCondition;
    u64 jobGeneration = 0;
    u32 jobPending = 0;
    bool jobStop = false;
    const std::function<void(u32)>* job = nullptr;
};

// The frame last submitted, until it retires, with the callbacks that run then.
struct Retirement {
    struct PendingFrame {
        bool pending = false;
        bool readBack = false;
        bool noGuestWrites = false; // the frame's results must not reach guest memory
        u64 frameNumber = 0;
        u64 timelineValue = 0;
        std::function<void()> frameDone;
    };
    std::mutex frameDoneMutex; // guards pendingFrame
    PendingFrame pendingFrame;
};

// Occlusion queries of the two frame slots and the read-backs of a retired frame into guest
// memory; used at retirement, under the retirement's lock.
struct Occlusion {
    struct Readback {
        u64 guest;
        u64 offset; // into the read-back buffer
        u64 size;
    };
    struct WrittenPiece {
        u64 guest;
        u64 length;
        u64 value;
        bool operator==(const WrittenPiece&) const = default;
    };

    Occlusion(const DeviceQueues& queues, DeviceMemory& memory, const FrameCounters& frame, Retirement& retirement)
        : queues(queues), memory(memory), frame(frame), retirement(retirement) {}
    // The CPU side of the retired frame: its occlusion counts and read-backs reach guest memory
    // once; hands out the frame's callbacks.
    void ReadOcclusionResults(std::function<void()>& out);

    const DeviceQueues& queues;
    DeviceMemory& memory;
    const FrameCounters& frame;
    Retirement& retirement;
    std::array<VkQueryPool, 2> occlusionPools{};
    std::vector<u64> occlusionResults;
    std::function<u64(u64 guest, const void* data, u64 size)> queryCallback;
    u32 occlusionQueryCount = 0;
    std::vector<u64> queryAddresses;
    std::vector<Readback> readbacks;
    const u8* readbackMapping = nullptr;
    std::vector<WrittenPiece> writtenPieces;
};

// The road of guest bytes to the mirror: ranges cut into pieces, hashed against their last
// upload, and what changed staged. Keeps nothing of its own.
struct MirrorUpload {
    MirrorUpload(const RendererSwitches& switches, Reports& reports, Staging& staging, GuestMirror& mirror,
                 PageHashes& hashes, RecorderPool& recorders)
        : switches(switches), reports(reports), staging(staging), mirror(mirror), hashes(hashes),
          recorders(recorders) {}
    void Write(std::span<Renderer::WriteRange> ranges);
    // Stages one piece, storing its hash when asked; null when staging has no room.
    u8* StageUpload(u64 guest, const void* source, u64 size, u64* storeHash);

    const RendererSwitches& switches;
    Reports& reports;
    Staging& staging;
    GuestMirror& mirror;
    PageHashes& hashes;
    RecorderPool& recorders;
};

struct Renderer::Impl {
    Impl();
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    RendererStats& MemoryStats();

    RendererSwitches switches;
    DeviceQueues queues;
    Reports reports{switches};
    DeviceMemory memory{queues, reports};
    FrameCounters frame;
    BufferMaker buffers{queues, memory, frame};
    Staging staging{memory, buffers, frame};
    TempSpace temp{memory, buffers};
    PoolSizes pools;
    GuestMirror mirror{memory, frame};
    PageHashes hashes;
    RecorderPool recorders;
    Retirement retirement;
    Occlusion occlusion{queues, memory, frame, retirement};
    MirrorUpload upload{switches, reports, staging, mirror, hashes, recorders};
    RendererStats stats;
};

// The GPU thread's retry of unbacked mirror ranges: the ranges taken this frame, their stored
// hashes forgotten, ready to be written again with capture 1.
std::vector<GuestRange> RetryUnbackedRanges(GuestMirror& mirror, PageHashes& hashes);

} // namespace Gpu
