#pragma once
// Render-target contents the guest expects in places Vulkan does not put them: the stencil plane
// of a depth target as an 8-bit texture, and linear colour targets kept in guest memory (the
// touched rectangle copied into the mirror after each draw, recorded as a GPU write). Also the
// copy of an image region into the mirror that texture stores share.
#include <functional>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "gpu/vulkan/hazards/hazards.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/textures/gpu_writes.h"

namespace Gpu {

// A target write-back whose copy could not be recorded; tried again before the next one.
struct PendingTargetWriteBack {
    const Target* target;
    u32 pitch;
    VkRect2D rect;
    u64 generation; // textureGeneration then: once it moves, the target may be gone
};

// The recording thread's side of the copies: its hazards and command buffer, and the write lists.
struct MirrorCopyContext {
    RecordingThread& thread;
    GpuWriteState& lists;
    ThreadWrites* threadWrites = nullptr;
    // Copies into the mirror go through a temporary buffer (the mirror cannot take them whole).
    bool stageLinearTextures = true;
    // Temporary space; empty: the renderer's.
    std::function<TempSpace::TempSlice(u64 size)> allocateTempForTest;
    std::vector<PendingTargetWriteBack> retries;
    CopyLog copyLog = CopyLogSink();
};

// Records the copy of `region` of `image` (GENERAL layout) into the mirror at `guestAddress`,
// rows `rowBytes` long and `rowPitch` apart, `layers` slices bufferImageHeight rows apart. A row
// holds `texelRows` rows of texels (4 for the blocks of a block-compressed image). False (noted)
// when nothing could be recorded.
bool CopyImageToMirror(Renderer::Impl& r, MirrorCopyContext& c, VkCommandBuffer cmd, VkImage image,
                       VkBufferImageCopy& region, u64 guestAddress, u64 rowBytes, u64 rowPitch, u32 layers,
                       u32 texelRows = 1);

// Copies the rectangle a draw or clear covered on a linear colour target (`pitch` in pixels) into
// the mirror and records it as GPU writes. False when the copy failed; it is then kept and retried
// before the next write-back. Empty or off-image rectangles, multisample targets and ranges
// beyond the mirror are left alone (true).
bool WriteBackTarget(Renderer::Impl& r, MirrorCopyContext& c, const Target& target, u32 pitch, VkRect2D rect);

// Records the copy of a new linear colour target's guest bytes from the mirror into its image, so
// that the target starts from what the game left there rather than from its first clear (recorded
// before this frame's work). False (noted) when it cannot be recorded.
bool SeedLinearTarget(Renderer::Impl& r, MirrorCopyContext& c, const Target& target, u32 pitch);

// The bindless slot of the stencil plane of a D32S8 target as an R8_UNORM 2D texture, copied
// afresh at every call; 0 (noted) when it cannot be had. The caller holds textureLock.
u32 StencilTexture(Renderer::Impl& r, MirrorCopyContext& c, Target& target, const u32* tsharp, u32 binding,
                   std::vector<ResourceUse>* resourceUses);

} // namespace Gpu
