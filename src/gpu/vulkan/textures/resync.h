#pragma once
// Change detection: once per frame a texture is checked against the CPU's writes (pages written
// since it was last checked, the frame's CPU-written ranges), the GPU's writes of other images
// over its bytes, and the video decoder's pictures, and queued for upload when stale. Resync
// brings a texture up to date within the frame after GPU writes recorded since its last sync.
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "diagnostics/video_pictures.h"
#include "gpu/vulkan/textures/gpu_writes.h"

namespace Gpu {

// The decoder's table of pictures.
using VideoPictures = Zeph::VideoPictureTable;

// What the check and the resync reach outside the texture.
struct ChangeServices {
    u32 frameNumber = 0;
    GpuWriteState* lists = nullptr;
    const VideoPictures* video = nullptr; // null: no decoder
    // The renderer's read callback: true when some page of the range had to be copied into the
    // mirror because the CPU may have written it; false too when already reported this frame.
    std::function<bool(u64 begin, u64 end)> noteGpuRead;
    // Whether some page of [begin, end) below 32 GiB was written after `frame`.
    std::function<bool(u64 begin, u64 end, u32 frame)> pagesWrittenAfter;
    // Stages a video picture's guest range into the mirror; false when it is not readable or
    // could not be staged.
    std::function<bool(u64 begin, u64 end)> stageVideo;
    std::vector<GuestTex*>* pendingUploads = nullptr;
    CopyLog copyLog = CopyLogSink();
    // The inline resync.
    std::recursive_mutex* textureLock = nullptr;
    std::function<void(bool barrier)> endRendering;
    std::function<void(VkCommandBuffer, bool pixelAndComputeOnly)> barrier;
    std::function<bool(VkCommandBuffer, const GpuWrite&, bool differentShare)> materialize;
    std::function<void(VkCommandBuffer, GuestTex&, bool pixelAndComputeOnly)> upload;
};

// The once-per-frame check; the caller holds textureLock.
void CheckGuestTex(const ChangeServices& s, GuestTex& t);

// Brings the texture up to date with the GPU writes of other images since its last sync: handed
// to the block's owner inside a parallel block, else recorded inline on `cmd`.
void Resync(const ChangeServices& s, ThreadWrites* thread, VkCommandBuffer cmd, GuestTex& t, bool pixelStage);

// What the swap of replaced images hands on: old views and image holds go to the retired lists
// (destroyed once no frame uses them), their bindless slots are released the deferred way.
struct SwapServices {
    GpuWriteState* lists = nullptr;
    std::atomic<u64>* textureGeneration = nullptr;
    std::function<void(VkImageView)> retireView;
    std::function<void(std::shared_ptr<Tex>)> retireTex;
    std::function<void(u32 binding, u32 element)> releaseSlot;
};

// At a frame's start, while replacements are pending: the users of a share that fit its newest
// image switch to it (and upload again); a share whose image is gone adopts its first user's.
void SwapReplacedTextures(GuestTextures& textures, const SwapServices& s);

} // namespace Gpu
