#pragma once
// Upload and materialize: recording the commands that bring guest textures' images up to date
// from the mirror (a copy for linear tile modes, the tiling shader for the others, into a staging
// buffer or straight into the image), and the store of a lazy GPU write's levels back into the
// mirror. Both record on the caller's command buffer and keep no lock of their own.
#include <functional>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "gpu/vulkan/textures/tiling.h"
#include "orbis/common/types.h"

namespace Gpu {

struct Buffer;
struct BufferMaker;
struct DeviceMemory;
struct FrameCounters;
struct GuestMirror;
struct GuestTex;
struct Reports;
struct TempSpace;
class TextureImages;

// Where a TilingInfo record goes for the shader to read as its uniform block: the frame's draw
// tables. False when they are full.
class TilingInfoSpace {
public:
    virtual ~TilingInfoSpace() = default;
    virtual bool Place(const TilingInfo& info, VkBuffer& buffer, u64& offset) = 0;
};

// Records bumped through one mapped uniform buffer at 256-byte steps; what the uploads use until
// the draw tables' own chunks take over.
class BufferTilingInfoSpace : public TilingInfoSpace {
public:
    explicit BufferTilingInfoSpace(const Buffer& buffer) : buffer_(buffer) {}
    bool Place(const TilingInfo& info, VkBuffer& buffer, u64& offset) override;
    void Reset() { used_ = 0; }

private:
    const Buffer& buffer_;
    u64 used_ = 0;
};

// What Upload and Materialize reach outside the textures.
struct UploadServices {
    VkDevice device = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    Reports* reports = nullptr;
    GuestMirror* mirror = nullptr;
    BufferMaker* buffers = nullptr;
    TempSpace* temp = nullptr;
    DeviceMemory* memory = nullptr;
    const FrameCounters* frame = nullptr;
    TextureImages* images = nullptr;
    TilingPipelines* pipelines = nullptr;
    PFN_vkCmdPushDescriptorSetKHR pushDescriptors = nullptr;
    TilingInfoSpace* tilingInfos = nullptr;
    // The closing barrier of the hazard tracking; until it arrives, a full memory barrier.
    std::function<void(VkCommandBuffer, bool pixelAndComputeOnly)> barrier;
    // Tells the recording thread that its pushed constants were overwritten.
    std::function<void()> constantsUnknown;
    // The frame's queue of textures to upload, and the bytes its last upload staged.
    std::vector<GuestTex*>* pendingUploads = nullptr;
    u64 uploadBytes = 0;
    // Copies linear textures through staging instead of straight from the mirror.
    bool stageLinearTextures = true;
    u64 uploadAlignment = 256;
    // The largest storage-buffer binding: a texture beyond it cannot be given to the shader.
    u64 maxStorageRange = 0xFFFFFFFFull;
};

// A push-descriptor write of one buffer at `binding` of the tiling shader.
void PushBuffer(VkWriteDescriptorSet& w, u32 binding, VkDescriptorType type, const VkDescriptorBufferInfo* info);
// Dispatches the bound tiling pipeline over `texels` elements of `level`, at most kMaxTilingGroups
// groups a dispatch, each with its region pushed.
void DispatchTiling(UploadServices& s, VkCommandBuffer cmd, u32 level, u64 texels);

// Linear textures are copied through staging when the device's largest buffer is below the full
// guest-memory mirror.
inline bool StageLinearTextures(u64 maxBufferSize) { return maxBufferSize < (32ull << 30); }

// Records the upload of every texture in the list and empties it. A texture that cannot be
// uploaded now is left out with `reload` set, so its next change check queues it again.
void Upload(UploadServices& s, VkCommandBuffer cmd, std::vector<GuestTex*>& list, Buffer* persistent,
            u64 preferredSize, bool pixelAndComputeOnly);

// One lazy GPU write to store into the mirror: its writer (null once evicted) and where it begins.
struct MaterializeWrite {
    GuestTex* writer = nullptr;
    u64 begin = 0;
};
// Stores one level of a texture's image into the mirror; false when it could not be recorded.
using StoreLevel = std::function<bool(VkCommandBuffer, GuestTex&, u32 level)>;

// Records the store of the write's levels, then one barrier. False when a level's store failed:
// the caller keeps the write pending. A write whose writer is gone is dropped (noted), true.
bool Materialize(UploadServices& s, VkCommandBuffer cmd, const MaterializeWrite& write, bool differentShare,
                 const StoreLevel& store);

} // namespace Gpu
