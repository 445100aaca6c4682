#pragma once
// Texture sync before use: a texture about to be sampled or written is ordered after the deferred
// storage stores of earlier dispatches over its bytes, checked once per frame and resynced; a
// cached target alias is stamped as used. Thread-local apart from the change check, which runs
// under textureLock.
#include <vector>

#include "gpu/vulkan/stages/gather.h"
#include "gpu/vulkan/textures/resync.h"

namespace Gpu {

struct Target;

// One recording thread's texture-use state.
struct TextureUseThread {
    RecordingThread* recording = nullptr;
    ThreadWrites* writes = nullptr; // null on the GPU thread's serial walk
    StoreState* stores = nullptr;
    StoreWriteBack writeBack;
    bool computeGathering = false; // gathering the resources of a compute dispatch
    bool pixelStage = false;       // the stage being gathered is the pixel stage
    std::vector<GuestTex*> currentDispatchReads;
    std::vector<Target*> storageTargets;
    std::vector<StorageWrite> storageWrites;
    std::vector<ResourceUse> resourceUses;
    u64 boundExtent = 0;
};

// A binding entry of a target alias keeps the target's image in state[0] and the Target in
// state[1]; a texture's keeps its GuestTex in `guestTex`.
inline Target* BindingTarget(const TextureBinding& b) { return reinterpret_cast<Target*>(b.state[1]); }
inline VkImage BindingTargetImage(const TextureBinding& b) { return reinterpret_cast<VkImage>(b.state[0]); }

// Flushes the thread's deferred stores when the texture's bytes overlap them (or, for a write,
// the reads of earlier dispatches), and notes a read of the dispatch being gathered.
void FlushOverlappingStores(TextureUseThread& thread, GuestTex& texture, bool written);

// The slot of a cached binding, made current for this use; 0 for a storage write of a target
// alias outside a dispatch.
u32 SyncTexture(const ChangeServices& change, TextureUseThread& thread, const TextureBinding& entry,
                const u32* tsharp, bool written);

} // namespace Gpu
