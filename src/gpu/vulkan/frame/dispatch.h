#pragma once
// One DISPATCH_DIRECT as compute work on the recording thread: the stage is prepared and gathered
// by the stage services, a linear copy may take the dispatch over, and the rest is recorded here
// with the barriers and bookkeeping later write-back and hazard tracking need. Anything that
// throws while the dispatch is built drops that dispatch alone, with an issue line.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpu/vulkan/frame/draw_tables.h"
#include "gpu/vulkan/frame/emission.h"
#include "orbis/common/types.h"

namespace Gpu {

inline constexpr const char* kShortDispatch = "dispatch packet too short skipped";
inline constexpr const char* kDispatchWithoutCs = "dispatch without CS skipped";
inline constexpr const char* kDispatchFailed = "dispatch dropped: its resources could not be allocated";

// Compute registers of the persistent file, at their offsets from 0x2C00.
inline constexpr u32 kComputeNumThreadX = 0x2E07 - 0x2C00;
inline constexpr u32 kComputePgmLo = 0x2E0C - 0x2C00;
inline constexpr u32 kComputePgmHi = 0x2E0D - 0x2C00;
inline constexpr u32 kComputePgmRsrc1 = 0x2E12 - 0x2C00;
inline constexpr u32 kComputePgmRsrc2 = 0x2E13 - 0x2C00;
inline constexpr u32 kComputeUserData = 0x2E40 - 0x2C00;

u64 ComputeProgramAddress(u32 pgmLo, u32 pgmHi);

// The range a buffer V# the stage stores into covers: at most 1 GiB, nothing when empty or when
// it ends beyond the mirror. Addresses are guest addresses; the window starts at `mirrorBase`.
struct ByteRange {
    u64 begin = 0;
    u64 end = 0;
    bool operator==(const ByteRange&) const = default;
};
std::optional<ByteRange> StoredRange(const u32* vsharp, u64 mirrorBase, u64 mirrorSize);
// The ranges of the buffers a stage stores into (bit i of `mask` for typedBuffers[i]).
void CollectBufferWrites(std::span<const u32* const> typedBuffers, u64 mask, u64 mirrorBase, u64 mirrorSize,
                         std::vector<ByteRange>& out);

struct Target;

// An image the dispatch stores into, copied to its storage twin (when it has one) around the
// dispatch.
struct StorageTarget {
    VkImage image = VK_NULL_HANDLE;
    VkImage twin = VK_NULL_HANDLE;
    u32 width = 0;
    u32 height = 0;
    bool linear = false; // a linear render target: the guest reads its bytes, so it is written back
    u64 guest = 0;
    u32 pitch = 0; // of a linear target, in pixels
    const Target* target = nullptr; // the render target, for the colour probes of a dumped frame
    bool operator<(const StorageTarget& o) const { return image < o.image; }
    bool operator==(const StorageTarget& o) const { return image == o.image; }
};

// What the stage gathering hands back for the compute stage.
struct ComputeGathered {
    bool present = false;
    VkPipeline pipeline = VK_NULL_HANDLE; // pipeline mode
    VkShaderEXT shader = VK_NULL_HANDLE;  // shader-object mode
    std::vector<u32> tableWords;
    bool patches = false; // constant patches to apply
    std::vector<const u32*> typedBuffers; // buffer V#s, null where absent
    u64 storeMask = 0;                    // bit i: the stage stores through typedBuffers[i]
    std::vector<StorageTarget> storageTargets;
    bool hazard = false; // a use conflicts with pending stores or earlier reads
};

// The renderer's services; empty functions do nothing (and a missing `prepare` reads nothing).
struct DispatchServices {
    // False when the program cannot be read.
    std::function<bool(u64 program, const u32* userData, u32 rsrc1, u32 rsrc2)> prepare;
    std::function<bool(const u32* body)> tryLinearCopy;
    std::function<ComputeGathered(u64 program, const u32* userData, u32 rsrc1, u32 rsrc2)> gather;
    std::function<std::optional<u64>(std::span<const u32>)> allocateTable; // none: full
    std::function<void()> flushStores;
    std::function<void(bool barrier)> endRendering;
    std::function<void(u64 table)> applyPatches; // the table's constant patches, at its offset
    std::function<void()> completeBarrier;
    // The dispatch's resource uses enter the thread's hazard lists, and so does a storage target
    // once its twin is copied back into it: later work that meets them waits behind a barrier.
    std::function<void()> noteUses;
    std::function<void(const StorageTarget&)> noteTargetWritten;
    std::function<void(u64 begin, u64 end)> noteGpuWrite; // made resident and recorded
    std::function<void(const StorageTarget&)> writeBackTarget;
    std::function<void(const std::string&)> noteIssue;
    std::function<void()> storesPending; // the dispatch's storage writes wait for the store flush
};

struct DispatchDevice {
    EmitCalls emit;
    PFN_vkCmdDispatch dispatch = nullptr;
    PFN_vkCmdBindDescriptorSets bindSets = nullptr;
    PFN_vkCmdBindPipeline bindPipeline = nullptr;
    PFN_vkCmdBindShadersEXT bindShaders = nullptr;
    PFN_vkCmdCopyImage copyImage = nullptr;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorSet bindless = VK_NULL_HANDLE;
    VkDescriptorSet drawTables = VK_NULL_HANDLE;
    u64 mirrorBase = 0;
    u64 mirrorSize = 0;
    bool profiling = false;
    TimingPairs* timing = nullptr;
};
DispatchDevice DriverDispatchDevice(PFN_vkCmdBindIndexBuffer2KHR bindIndex2, PFN_vkCmdBindShadersEXT bindShaders);

// The thread's push-constant cache the draws compare against.
struct PushCache {
    std::array<u32, kPushWords> words{};
    bool valid = false;
};

// The dispatch's frame-dump line.
std::string DispatchLine(std::span<const u32> persistent, const u32* body, u64 pm4Address);

// Null when recorded (or taken over by a linear copy), else why it was skipped. `persistent` is
// the persistent register file from 0x2C00; `body` starts with the three group counts.
const char* RecordDispatch(const DispatchDevice& dev, const DispatchServices& s, VkCommandBuffer cmd,
                           std::span<const u32> persistent, const u32* body, u64 bodyDwords, PushCache& push);

} // namespace Gpu
