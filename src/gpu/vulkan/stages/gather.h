#pragma once
// Stage resource gathering: a stage's guest state (program, user data, what its analysis says it
// reads) into the words of its draw table (constants copied from guest memory, one bindless slot
// per texture or sampler slot), its constant patches where the GPU wrote the constants this
// frame, and its compiled stage. A per-thread cache keeps the last four bindings of each
// program, so a draw whose descriptors did not change skips slot making and resolution.
#include <array>
#include <functional>
#include <span>
#include <vector>

#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/stages/descriptors.h"
#include "gpu/vulkan/stages/prepare.h"
#include "gpu/vulkan/stages/read_noting.h"
#include "gpu/vulkan/stages/resolve.h"

namespace Gpu {

inline constexpr u64 kMaxNotedBuffer = 64ull << 20;
inline constexpr size_t kMaxBindingKeyWords = 512;
inline constexpr size_t kBindingsPerProgram = 4;
inline constexpr size_t kMaxProgramsPerThread = 4096;

// The binding of one texture slot as texture binding leaves it; only `slot` is set for samplers
// and absent descriptors.
struct TextureBinding {
    void* guestTex = nullptr;
    u32 slot = 0;
    u32 extent = 0; // non-zero: the texture fills only part of its image
    u64 state[3] = {};
};

// Texture binding from T# descriptors, which the texture side fills; slot 0 until then.
class TextureBinder {
public:
    virtual ~TextureBinder() = default;
    // Binds the T#; fills `binding` (slot included) and says whether the result may be cached.
    virtual u32 Bind(const u32* /*tsharp*/, const Gcn::SlotSpec& /*spec*/, bool /*storage*/, bool /*stencilReader*/,
                     TextureBinding& binding, bool& cacheable) {
        binding = {};
        cacheable = true;
        return 0;
    }
    // The slot a cached binding has now, checking its texture for changes.
    virtual u32 Sync(const TextureBinding& binding, const u32* /*tsharp*/, bool /*storage*/) { return binding.slot; }
    // Whether the T# names the stencil plane of a multisampled depth target this frame's draws
    // prepared, with the T#'s sample count and extent.
    virtual bool MultisampledStencil(const u32* /*tsharp*/) { return false; }
};

// Bytes of the buffer a V# describes.
inline u64 VSharpBytes(const u32* v) {
    const u64 stride = (v[1] >> 16) & 0x3FFF;
    return stride != 0 ? stride * v[2] : v[2];
}

// The GPU writes of the frame that constants may lie in.
struct GpuWriteLists {
    std::span<const GpuWrite> outstanding;
    std::span<const GpuWrite> previous;
    std::span<const GpuWrite> current;
    u64 visibleCurrent = 0; // how many of `current` are visible to this draw
    std::span<const GpuWrite> thread; // the recording thread's own, in the block it records
    std::span<const GuestRange> transient; // in begin order
};

// The pieces of [begin, end) that GPU writes cover, sorted and merged.
void CoveredPieces(const GpuWriteLists& writes, u64 begin, u64 end, std::vector<GuestRange>& out);

// The registers a binding depends on beyond the descriptors, from the thread's register files.
struct StageRegisters {
    PixelInterfaceRegisters pixel;
    u32 threads[3] = {1, 1, 1};
};

struct CachedBinding {
    std::vector<u32> key; // empty: never matches
    u64 exportMask = 0;
    ShaderRef shader;
    std::vector<TextureBinding> textures; // one per slot record
};

struct ProgramBindings {
    const ProgramLoadScan* scan = nullptr;
    std::array<u8, kBindingsPerProgram> order{0, 1, 2, 3}; // most to least recently used
    std::array<CachedBinding, kBindingsPerProgram> entries;
};

// What a submission's recording threads share.
struct StageGathering {
    StageGathering(ScanMap& scans, StageResolution& resolution) : scans(scans), resolution(resolution) {}

    StageServices services;
    ScanMap& scans;
    StageResolution& resolution;
    ReadNotingFrame reads;
    TextureBinder defaultBinder;
    TextureBinder* textures = &defaultBinder;
    std::function<u32(const u32* ssharp)> samplerSlot; // empty: slot 0
    std::function<void(u64 begin, u64 end)> materialize; // GPU writes made visible in guest memory
    GuestRange materializeWindow{0, 0};
    GpuWriteLists writes;
    u64 mirrorEnd = 0;
    const std::atomic<u64>* textureGeneration = nullptr;
    StoreWriteBack writeBack;
};

// One recording thread's gathering state.
struct GatherThread {
    StageRequest request;
    ProgramCache programs;
    ResolveThreadState resolve;
    ThreadCacheMap<ProgramBindings> bindings;
    ReadNoter reads;
    StoreState stores;
    RecordingThread* recording = nullptr; // where the store flush records its barrier
    // The GPU writes of the parallel block the thread records, which the frame's lists get only
    // at the join; null outside a block.
    const std::vector<GpuWrite>* blockWrites = nullptr;
    std::vector<TextureBinding> slotBindings;
    std::vector<GuestRange> overlap;
    std::array<u32, kMaxBindingKeyWords> key{};
    u64 seenGeneration = ~0ull;
    const StageGathering* owner = nullptr; // the caches belong to this gathering's renderer
    bool gatheringPixelStage = false;
    u64 cacheHits = 0;
};

struct GatherCall {
    u8 stage = 0;
    u64 address = 0;
    const u32* userData = nullptr; // 16 registers
    u32 pgmRsrc1 = 0;
    u32 pgmRsrc2 = 0;
    bool rectList = false;
    u32 storageOut = 0;
    bool prepared = false; // the caller prepared the stage already
    const StageRegisters* registers = nullptr;
    // The caller's constant-patch list: destination in the words, guest source, byte count.
    std::function<void(u32 destination, u64 source, u64 size)> addPatch;
};

// Gathers one stage into `words`; `shader` has no handle when the stage cannot be used now.
void GatherStageResources(StageGathering& g, GatherThread& t, const GatherCall& call, std::vector<u32>& words,
                          ShaderRef& shader, u64& exportMask);

// Makes the thread's caches belong to `g`: a thread that last gathered for another renderer
// starts empty, since its compiled stages and scans are that renderer's.
void BindThreadState(const StageGathering& g, GatherThread& t);

// The calling thread's gathering state.
GatherThread& ThisThread();
// Writes the calling thread's pending stores back (for the draw's store flush before it reads).
void FlushThreadStores(StageGathering& g);

// The binding key of the call, into t.key; returns its length (which may exceed what is stored).
size_t BuildBindingKey(GatherThread& t, const GatherCall& call);

} // namespace Gpu
