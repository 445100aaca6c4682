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

#include "gpu/glsl_compiler/glsl_compiler.h"
#include "gpu/vulkan/renderer/front_end_hooks.h"
#include "gpu/vulkan/renderer/pipeline_tables.h"
#include "gpu/vulkan/renderer/renderer.h"
#include "gpu/vulkan/renderer/renderer_objects.h"
#include "gpu/vulkan/renderer/shader_compile.h"
#include "gpu/vulkan/textures/texture_state.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"
#include "gpu/vulkan/vulkan_compat.h"
#include "orbis/common/types.h"

namespace Gpu {

struct DeviceMemoryReport;
struct FrameRecord;
struct VulkanContext;
struct ThreadNames;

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
    // NoteIssue, and a warning in the log the first time the message is noted, whatever the
    // debug level: for what the game asks that the renderer refuses outright.
    void NoteRefusal(const std::string& message);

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
    // Device-local bytes of the mirror, the unmapped buffers and the image pool; takes the image
    // pool's lock.
    u64 HeldDeviceBytes();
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

    // The log is kept while the device can report its faults: only a device-lost report reads it.
    bool LogActive() const { return faultInfo != nullptr && *faultInfo != nullptr; }

    const DeviceQueues& queues;
    DeviceMemory& memory;
    const FrameCounters& frame;
    const PFN_vkGetDeviceFaultInfoEXT* faultInfo = nullptr; // the entry point set-up fetches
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
    bool probed = false; // debug level above 0: recorder i counts into render probe slot i
    struct ThreadNames* names = nullptr; // full names of threads whose host names were cut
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
    // Tests: runs on the committing thread once a piece's bytes are in staging, before the glitch
    // switch compares them with guest memory, so that a test can change them "during" the copy.
    std::function<void(u64 guest, u64 size)> afterCopyForTest;
};

// One of the two frame-slot sets: the set being recorded, and the spare set of the frame in flight.
struct FrameSlotObjects {
    std::array<VkCommandBuffer, 2> renderCommands{};
    std::array<VkCommandBuffer, 3> copyCommands{};
    VkFence fence = VK_NULL_HANDLE;
    std::array<VkSemaphore, 3> semaphores{};
    Buffer drawTableStaging;
    Buffer drawTable;
    std::vector<u8> timestampResults;
};

// What set-up needs from outside the renderer, handed in by the GPU front end.
struct SetupInputs {
    u32 recordingSeats = 1;
    std::vector<u32> seatList; // group in the low 16 bits, processor index above
    ShaderCacheLink* shaderCache = nullptr;     // null: a disabled cache
    PipelineServices* pipelines = nullptr;      // null: none
    bool aesPieceHash = true;                   // names the pipeline-cache file
    std::filesystem::path userFolder = "_ostrevel_"; // where the pipeline statistics go
    bool pipelineLogOn = false;                 // ZEPH_TEMP_PIPELOG, read once at start-up
    std::function<void()> retireNotification;  // wakes the GPU thread when a frame retired
    FatalSinks fatal;                           // where a lost device ends the run
};

// Set-up steps a test can make fail, in set-up's order.
enum class SetupStep : u32 {
    None,
    TimelineSemaphore,
    ConditionBuffer,
    Mirror,
    DrawTableBuffers,
    DrawTableSets,
    BindlessSet,
    PipelineLayout,
    DefaultTextures,
    ClearShaderCompile,
    ClearShaderObject,
};

struct Renderer::Impl {
    Impl();
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    RendererStats& MemoryStats();

    // Turns the freshly copied device into a working renderer; false with a one-line reason.
    bool Setup(std::string& error);
    // Acts on the first VK_ERROR_DEVICE_LOST of the process only: reports it and ends the run.
    void CheckDeviceLost(const char* operation, VkResult result);
    // The renderer resource that owns a buffer, image or memory handle.
    std::string DescribeHandle(u64 handle);
    // The device capability lines, into the informational lines.
    void ReportCapabilities(const VkQueueFamilyProperties* families, u64 count);
    // Runs `done` now when no frame waits for retirement, else when it retires.
    void DeferRetirement(std::function<void()> done);
    void RetireThread(std::stop_token stop);
    // The jobs set-up leaves with the shader cache.
    u32 PrewarmShader(u64 shaderKey, u64 contentId, u32 stage);
    void OnReadAheadDone();
    void OnCacheWritten(bool exitFlush);
    // Writes the pipeline-cache file when the cache changed since it was loaded or last written.
    void SavePipelineCache();
    std::filesystem::path PipelineCachePath() const;
    // A 1-layer-or-more image with dedicated memory and, when asked, its view; null image on failure.
    void CreateImage(Tex& out, VkImageType type, VkImageViewType viewType, VkFormat format, u32 width, u32 height,
                     u32 depth, u32 layers, VkSampleCountFlagBits samples, VkImageUsageFlags usage, u32 mips,
                     u32 secondCount, VkImageCreateFlags flags, bool makeView);
    void DestroyTex(Tex& tex);
    bool InjectedFailure(SetupStep step) const { return failAt == step; }
    // The pipeline-cache, shader-module, shader-object and library-part creators set-up and the
    // prewarm use; null on failure, with a line noted.
    void LoadPipelineCache();
    VkShaderModule CreateShaderModule(const u32* words, size_t count);
    VkShaderEXT CreateShaderObject(VkShaderCodeTypeEXT codeType, const void* code, size_t bytes,
                                   VkShaderStageFlagBits stage, VkShaderStageFlags next);
    // A geometry module may be null. The depth-clip and depth-clamp values are baked in only
    // where the device lacks their dynamic states.
    VkPipeline CreatePreRasterPart(VkShaderModule vertex, VkShaderModule geometry, bool negativeOneToOne,
                                   bool depthClamp = false);
    // Alpha to coverage is baked in only where the device lacks its dynamic state.
    VkPipeline CreateFragmentShaderPart(VkShaderModule pixel, u32 samples = 1, bool alphaToCoverage = false,
                                        bool sampleShading = false);
    VkPipeline CreateComputePipeline(const u32* words, size_t count, bool failOnCompileRequired);
    void DestroyCompiled(const CompiledShader& compiled);

    // Stage compile (shader_compile.cpp): a driver binary or SPIR-V from the shader cache, else
    // a translation of the program; never throws for a bad program.
    Compiled CompileStage(u8 stage, u64 address, u64 key, Gcn::Input& input, std::vector<u32> code,
                          std::vector<u32> fetch, std::vector<Gcn::SlotSpec> slots, bool noCache);
    // The stage's objects for the shader path in use, from SPIR-V words.
    void CreateStageObjects(Compiled& out, u8 stage, const u32* words, size_t count);
    // Whether the handle that decides a stage's success is set, for the path in use.
    bool StageHandleSet(u8 stage, const CompiledShader& compiled) const;
    // Seeds the driver-binary key; differs between GPUs and driver builds.
    u64 DriverIdentity();
    // The statistics line of one translated vertex or pixel stage, on the standard error stream.
    void ProbeStatistics(u8 stage, u64 address, const std::vector<u32>& words);

    // The compile pool (compile_pool.cpp): a compile job on queue 0 (urgent) or 1, with the
    // change flags against the last request of the same program. The caller holds the stage
    // lock exclusively.
    std::shared_future<Compiled> Async(u8 stage, u64 address, const Prepared& request, bool urgent, bool cached);

    // The stage table (stage_table.cpp): the key a draw uses for one stage, queueing its compile
    // when nothing holds it yet; and the reference a pipeline build uses, never waiting.
    u64 RequestStage(u8 stage, u64 address, const void* source, u64 extra, u32 word0, u32 word1, u8 variant,
                     bool onlyIfCached);
    ShaderRef ResolveStage(bool noRegister, u64 key);
    // Whether the current draw is the second of two recognised game pixel shaders right after the
    // first, with colour target 0 blending. GPU thread only.
    bool ShaderAddressEntry(const ShaderAddressState& draw, const std::function<const u8*(u64, u64)>& read);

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

    // Set-up's results and the objects it makes, in set-up's order.
    SetupInputs inputs;
    SetupStep failAt = SetupStep::None; // tests: the step whose creation fails
    std::unique_ptr<GlslCompiler> glslCompiler;
    Amd2xDepthWorkaround amd2xDepth{};
    PipelineCaps pipelineCaps{};
    bool fragmentInterlock = false;
    bool singleHeapMemory = false;
    bool directDrawTables = false;
    bool imageCopiesThroughTemp = false;
    EntryPoints vk;
    u32 sampleCounts = 1;
    bool sampleRateShading = false; // the device shades per sample when a pipeline asks
    u64 pipelineCacheKey = 0;
    VkCommandPool renderPool = VK_NULL_HANDLE;
    VkCommandPool copyPool = VK_NULL_HANDLE;
    std::array<FrameSlotObjects, 2> slots; // current, spare
    RetireThreadState retire;
    VkQueue copyQueue = VK_NULL_HANDLE;
    VkQueue readbackQueue = VK_NULL_HANDLE;
    std::mutex* copyQueueMutex = nullptr;
    std::mutex ownCopyQueueMutex;
    std::vector<RecordingSeat> recordingSeats;
    std::vector<u32> recorderSeats; // the seat index each recorder thread prefers
    double timestampToMs = 0;
    VkQueryPool timestampPool = VK_NULL_HANDLE;
    VkQueryPool frameTimestampPool = VK_NULL_HANDLE;
    Buffer conditionBuffer;
    Buffer boomCaptures;
    VkDescriptorSetLayout drawTableLayout = VK_NULL_HANDLE;
    VkDescriptorPool drawTablePool = VK_NULL_HANDLE;
    std::array<VkDescriptorSet, 2> drawTableSets{};
    u64 uniformOffsetAlignment = 16;
    VkDescriptorSetLayout tilingSetLayout = VK_NULL_HANDLE;
    VkPipelineLayout tilingPipelineLayout = VK_NULL_HANDLE;
    VkDescriptorSetLayout bindlessLayout = VK_NULL_HANDLE;
    VkDescriptorPool bindlessPool = VK_NULL_HANDLE;
    VkDescriptorSet bindlessSet = VK_NULL_HANDLE;
    VkSampler defaultSampler = VK_NULL_HANDLE;
    std::vector<Tex> dummyTextures;
    std::mutex textureMutex;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    VkPipelineCache pipelineCache = VK_NULL_HANDLE;
    u64 pipelineCacheLoadedBytes = 0;
    u64 pipelineCacheLastSize = 0;             // raw bytes last loaded or saved
    std::atomic<u32> pipelineCacheChanges{0};  // pipelines compiled into the cache since the last save
    // A library part of the game's made into a cache that started empty is new to the file; into a
    // loaded cache it may have been found there, and only optimised links count. Set-up's own
    // parts, made every run, do not count.
    void CountLibraryPart() {
        if (pipelineCacheLoadedBytes == 0) {
            pipelineCacheChanges.fetch_add(1);
        }
    }
    std::mutex pipelineCacheMutex;             // held for a whole save
    PipelineTables pipelineTables;             // under shaders.shaderLock
    std::array<VkPipeline, 3> vertexInputParts{};
    std::vector<u32> clearVertexShaderWords;
    CompiledShader clearVertexShader; // key "ZEPHCLR1"
    ShaderTables shaders;
    CompilePool compilePool;
    CompileCounters compileCounters;
    std::unordered_map<u64, StageSignature> signatures; // under the stage lock
    // At a debug level above 0, each stage's SPIR-V by stage key, for the frame dump's records.
    std::mutex stageSpirvMutex;
    std::unordered_map<u64, std::vector<u32>> stageSpirv;
    CompileLog compileLog;
    std::atomic<u32> frameRequests{0};
    std::atomic<u64> resolvedStages{0};
    StagePreparer defaultPreparer;
    StagePreparer* preparer = &defaultPreparer;
    StatisticsCalls statisticsCalls; // the probe's driver calls; tests replace them
    // Set from the live switches at each submission's start: the player turned motion blur off
    // (ShaderAddressEntry looks at all), the player turned depth of field off.
    bool footerCheck = false;
    bool depthOfFieldOff = false;
    std::unordered_map<u64, u64> programFooters;     // pixel program address to its footer hash
    bool footerLatch = false;                        // the last examined draw used the first shader
    std::once_flag driverIdentityOnce;
    u64 driverIdentityValue = 0;
    PipelineLog pipelineLog;
    FatalSinks fatal;
    std::atomic<bool> deviceLostReported{false};
    ThreadNames threadNames;
    bool setupDone = false;
    FrontEndHooks frontEnd;
    // Near the end, so that it gives its images back while the rest of the state still stands.
    TextureState textureState;
    // The frame path's record (src/gpu/vulkan/frame), made by its first use; last, so that it goes
    // first, while the buffers it holds and the texture state can still be released.
    std::shared_ptr<FrameRecord> framePath;
};

// The dynamic states of a pre-rasterisation library part on a device with these capabilities.
std::vector<VkDynamicState> PreRasterDynamicStates(const PipelineCaps& caps);
// ... and of a fragment-shader library part.
std::vector<VkDynamicState> FragmentShaderDynamicStates(const PipelineCaps& caps);

// Names the calling thread; a name longer than the host keeps is logged whole and remembered.
void NameRendererThread(ThreadNames* names, const std::string& name);

// The GPU thread's retry of unbacked mirror ranges: the ranges taken this frame, their stored
// hashes forgotten, ready to be written again with capture 1.
std::vector<GuestRange> RetryUnbackedRanges(GuestMirror& mirror, PageHashes& hashes);

} // namespace Gpu
