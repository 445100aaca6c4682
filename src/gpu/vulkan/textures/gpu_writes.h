#pragma once
// GPU writes into guest memory: the frame's write lists with their bounds, the recording of a
// write, the write-back of storage-image writes after a draw or dispatch (stored through the
// tiler at once, or left lazy in a shared image), and the materialisation of lazy writes before a
// shader reads a buffer range. Everything records on the caller's command buffer.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/textures/guest_texture.h"
#include "gpu/vulkan/textures/upload.h"

namespace Gpu {

inline constexpr size_t kNoLazyWrite = ~size_t{0};

// The lowest begin and highest end of a set of writes; empty while begin >= end.
struct WriteBounds {
    u64 begin = ~0ull;
    u64 end = 0;
    void Widen(const GpuWrite& w) {
        begin = std::min(begin, w.begin);
        end = std::max(end, w.end);
    }
    bool Overlaps(u64 b, u64 e) const { return b < end && e > begin; }
};

struct MaterializeRequest {
    GpuWrite write;
    bool differentShare = false;
};

// The renderer's write lists. `current` and `previous` are the frame record's; the rest is kept
// here.
struct GpuWriteState {
    GpuWriteState(std::vector<GpuWrite>& current, std::vector<GpuWrite>& previous)
        : current(current), previous(previous) {}

    std::vector<GpuWrite>& current;
    std::vector<GpuWrite>& previous;
    WriteBounds currentBounds;
    size_t firstLazyWrite = kNoLazyWrite;
    bool currentHasLazy = false;
    WriteBounds currentLazy;
    WriteBounds previousBounds;
    // Lazy writes carried over from earlier frames; bounds over those that still have a writer.
    std::vector<GpuWrite> outstanding;
    WriteBounds outstandingBounds;
    // The frame's CPU-written ranges, sorted and disjoint.
    std::vector<GuestRange> transientRanges;
    std::vector<MaterializeRequest> materializeRequests;
    std::atomic<u64> writeSequence{0};
    u64 frameStartSequence = 0;
};

// A recording thread's own writes while it records a parallel block, and its view of the frame's.
struct ThreadWrites {
    bool recordingBlock = false;
    std::vector<GpuWrite> writes;
    WriteBounds bounds;
    bool hasLazy = false;
    WriteBounds lazy;
    size_t visibleWriteCount = ~size_t{0}; // leading records of `current` this thread may look at
    std::unordered_map<GuestTex*, u64> blockSyncedSequences;
    std::vector<MaterializeRequest> materializations; // the block's, run at the join
    // The block's resync work for its owner: textures with the write sequence they must reach,
    // and those among them read outside the pixel stage (the join closes with a complete barrier).
    std::vector<std::pair<GuestTex*, u64>> resyncRequests;
    std::vector<GuestTex*> resyncTextures;
};

// One texture level written as a storage image by the current draw or dispatch.
struct StorageWrite {
    GuestTex* texture = nullptr;
    u32 level = 0;
};

// Copy-log lines; empty: off.
using CopyLog = std::function<void(const std::string& line)>;
// The copy log's stderr sink when ZEPH_TEMP_COPYLOG is on, else empty.
CopyLog CopyLogSink();
// The copy-log line of a texture copy of `kind` with its reason suffix.
std::string CopyLogLine(const char* kind, const GuestTex& t, const std::string& suffix);

// What the write-back reaches outside the lists.
struct WriteBackServices {
    Reports* reports = nullptr;
    std::recursive_mutex* textureLock = nullptr;
    // Closes the thread's open rendering pass (with its closing barrier when asked).
    std::function<void(bool barrier)> endRendering;
    std::function<void(VkCommandBuffer, bool pixelAndComputeOnly)> barrier;
    StoreLevel store; // one level of a texture's image into the mirror
    // Stores a lazy write; false when a level could not be recorded.
    std::function<bool(VkCommandBuffer, const GpuWrite&, bool differentShare)> materialize;
    // A recording thread's draw wrote storage images: the next frame records it serially.
    std::function<void()> noteStorageWritingDraw;
    CopyLog copyLog = CopyLogSink();
};

// True when [begin, end) overlaps one of the sorted, disjoint ranges.
bool FindRange(const GuestRange* first, const GuestRange* last, u64 begin, u64 end);
inline bool FindRange(const std::vector<GuestRange>& ranges, u64 begin, u64 end) {
    return FindRange(ranges.data(), ranges.data() + ranges.size(), begin, end);
}

// The copy log's text for a write, as seen from the texture `self`.
std::string DescribeGpuWrite(const GpuWrite& write, const GuestTex* self);

// Records a write of the current draw, dispatch or copy: into the thread's block list while it
// records in parallel (thread not null and recording a block), else into the frame's list.
void NoteGpuWrite(GpuWriteState& lists, ThreadWrites* thread, const GpuWrite& write);

// Writes back the thread's storage writes and empties the list.
void WriteBack(GpuWriteState& lists, ThreadWrites* thread, const WriteBackServices& s, VkCommandBuffer cmd,
               std::vector<StorageWrite>& storageWrites);

// Stores the lazy writes a shader reading [begin, end) must see into the mirror first (or queues
// them for the frame's transfer work or the block's join).
void MaterializeBufferRange(GpuWriteState& lists, ThreadWrites* thread, const WriteBackServices& s,
                            VkCommandBuffer cmd, u64 begin, u64 end);

} // namespace Gpu
