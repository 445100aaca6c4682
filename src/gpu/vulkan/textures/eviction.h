#pragma once
// The texture side's upkeep: eviction of guest textures by age and of render targets unused for
// long, compaction of lightly used texture blocks by evicting what they hold, and the reaping of
// retired objects one frame later on a background task paced at one object per millisecond.
// Nothing here creates a Vulkan object, so nothing fails: whatever is dropped is made again from
// guest memory when a draw next needs it. Runs on the GPU thread while no block is recorded.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "gpu/vulkan/frame/frame_record.h"
#include "orbis/common/types.h"

namespace Gpu {

struct GuestTextures;
struct GuestTex;

struct RetiredSet {
    std::vector<VkImageView> views;
    std::vector<Tex> images;
    std::vector<std::shared_ptr<Tex>> textures;
    bool Empty() const { return views.empty() && images.empty() && textures.empty(); }
    void Append(RetiredSet&& other);
};

// The GPU-write records that name their texture, which eviction keeps consistent.
struct OutstandingWrites {
    std::vector<GpuWrite> writes;
    u64 lowest = ~0ull; // over the records with a writer
    u64 highest = 0;
};
struct WriteLists {
    std::vector<GpuWrite>* current = nullptr;
    std::vector<GpuWrite>* previous = nullptr;
    OutstandingWrites* outstanding = nullptr;
};

struct Upkeep {
    ~Upkeep();
    GuestTextures* guest = nullptr; // null: no guest textures to evict
    WriteLists writes;
    RetiredSet retired; // filled during a frame
    RetiredSet reapPending;
    std::future<void> reapTask;
    std::vector<const GuestTex*> forcedEvictions; // sorted; cleared by every Evict
    // The owner of `guest` keeps write lists and queues of its own that name textures. Told the
    // sorted textures chosen to drop, it takes out those that must stay for now (their bytes are
    // still only in their images) and forgets the rest.
    std::function<void(std::vector<const void*>& dropped)> dropping;
    // Adds the textures its own lists still need the images of, which compaction leaves in place.
    std::function<void(std::vector<const void*>& into)> pinned;
    // Moves the users of shares that got a larger image onto it, their old images retired.
    std::function<void()> swapReplaced;

    // Starts the destruction task; the default runs it on a thread of its own.
    std::function<std::future<void>(std::function<void()>)> startTask;
    // The pause after each destruction; the default is the precise sleep.
    std::function<void(u64 ns)> pause;
    u64 pauseNs = 1'000'000;
    bool timeDestructions = false; // debug level above 0
    std::atomic<u32> destroyed{0};
    std::atomic<u64> longestNs{0};
};

// Drops guest textures not checked for more than `age` frames (max(age, 64) for textures in system
// memory when `early`), those never checked and the forced ones; image shares without users; and,
// when `age` is not 0, render targets unused for 513 frames or more. `defer` holds slot releases
// back while a frame is in flight.
void Evict(Renderer::Impl& r, Upkeep& u, u32 age, bool defer, bool early);

// Empties lightly used texture blocks by evicting the textures in them; at most 32 MiB of them.
void Compact(Renderer::Impl& r, Upkeep& u);

// Starts the destruction of earlier retirements, when no task runs, and moves this frame's
// retirements to the pending set.
void Reap(Renderer::Impl& r, Upkeep& u);

// Waits for the destruction task and reaps until nothing retired is left; run at teardown.
void ReapAll(Renderer::Impl& r, Upkeep& u);

// The eviction, compaction and image swaps at the start of frame `frameNumber`.
void FrameMaintenance(Renderer::Impl& r, Upkeep& u, u32 frameNumber);

// Plugs the upkeep into the frame path's hooks and the bindless allocator's eviction.
void InstallUpkeep(Renderer::Impl& r, Upkeep& u);

} // namespace Gpu
