#pragma once
// The recognised linear copy done in place of its dispatch: a CPU copy of memory no GPU side has
// seen, or a buffer copy into the mirror (from staging, inside the mirror, or row by row), with
// the GPU-write record and the guest write that go with it. The renderer supplies the services.
#include <functional>
#include <optional>
#include <vector>

#include <vulkan/vulkan.h>

#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/frame/linear_copy.h"

namespace Gpu {

// The guest write of a copy recorded while the frame had parallel blocks: Submit applies it after
// the walk, so that no block recorded out of order sees it early.
struct DeferredGuestWrite {
    u64 destination = 0;
    u64 source = 0;
    u64 length = 0;
    bool operator==(const DeferredGuestWrite&) const = default;
};

// Where staging holds the source bytes.
struct StagingSlice {
    VkBuffer buffer = VK_NULL_HANDLE;
    u64 offset = 0;
};

// Empty functions do nothing (and an empty `stage` has no room).
struct CopyExecServices {
    std::function<void(u64 begin, u64 end)> noteRead; // the GPU reads the range through the mirror
    std::function<void(bool barrier)> endRendering;
    std::function<void(u64 begin, u64 end)> ensureResident;
    std::function<void()> completeBarrier;
    std::function<void(const GpuWrite&)> noteWrite;
    std::function<u64()> nextSequence;
    // Copies inside guest memory, for pages nothing on the GPU side sees.
    std::function<void(u64 destination, u64 source, u64 length)> copyUntracked;
    // Writes the source's guest bytes over the destination, keeping the renderer's page state.
    std::function<void(u64 destination, u64 source, u64 length)> writeGuest;
    std::function<void(const DeferredGuestWrite&)> deferWrite;
    // Copies the source's guest bytes into staging; none when there is no room.
    std::function<std::optional<StagingSlice>(u64 source, u64 length)> stage;
};

struct CopyExecDevice {
    PFN_vkCmdCopyBuffer copyBuffer = vkCmdCopyBuffer;
    VkBuffer mirror = VK_NULL_HANDLE;
    u64 mirrorBase = 0;
};

// The bytes a contiguous copy moves.
u64 CopyBytes(const RecognisedCopy& c);
// The copy's regions inside the mirror: one for a contiguous copy, else one per row.
std::vector<VkBufferCopy> MirrorRegions(const RecognisedCopy& c, u64 mirrorBase);

// Does the copy by `path` (as ChooseCopyPath gave it) and returns the path taken: a staging copy
// without staging room becomes a copy inside the mirror.
CopyPath ExecuteLinearCopy(const CopyExecDevice& dev, const CopyExecServices& s, VkCommandBuffer cmd,
                           const RecognisedCopy& c, CopyPath path, bool serialFrame);

} // namespace Gpu
