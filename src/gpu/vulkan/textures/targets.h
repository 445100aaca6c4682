#pragma once
// Render targets: the image behind each guest colour or depth surface, found by its key of
// address, padded size, format class and sample count (first in the calling thread's own cache,
// then in the shared map) or created with its extent, sample count, usage and create flags; the
// stencil buffers of depth targets; further colour views of a target in other formats.
#include <span>

#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/textures/texture_layout.h"
#include "gpu/vulkan/textures/thread_cache_map.h"

namespace Gpu {

// One surface as a draw asks for it.
struct TargetRequest {
    u64 address = 0;
    u32 width = 0, height = 0; // padded surface size in pixels
    VkFormat format = VK_FORMAT_UNDEFINED;
    bool depth = false;
    bool stencil = false;
    u32 tag = 0;     // rendered width | height << 16 the walk found for the surface; 0: none
    u32 samples = 1; // requested
    u32 tileIndex = 0;
    u32 screenScissorBr = 0; // PA_SC_SCREEN_SCISSOR_BR of the calling thread's context
    u64 order = 0;           // the asking draw's place in the frame's stream; 0: before all
};

// CB_COLORn_BASE, PITCH, SLICE, VIEW, INFO and ATTRIB, in register order.
TargetRequest ColorTargetRequest(const u32* cb, u32 tag, u32 screenScissorBr);

// What the device can make and the mirror covers.
struct TargetLimits {
    u32 maxDimension = 16384;
    u64 windowBase = 0;
    u64 windowSize = 0;
};
// The bytes of guest memory the surface covers: its padded size, texel size and samples.
u64 TargetBytes(const TargetRequest& q);
// False when no image may be made for the request: no format, no size, an impossible sample
// count, a surface outside the mirror's window, or an extent beyond the device's.
bool TargetRequestValid(const TargetRequest& q, const TargetLimits& limits);

// Pitch and height alignment in pixels of a macro-tiled surface; {0, 0} when there is none.
struct TileAlignment {
    u32 pitch;
    u32 height;
};
TileAlignment MacroTileAlignment(u32 samples, u32 tileIndex, u32 bitsPerElement);

// The image's extent for a request: the tag, else the screen scissor when the surface is only
// padding beyond it, else the surface; never above the surface, never 0.
Extent2 TargetExtent(const TargetRequest& q);

// The sample count a device with these counts makes for a requested one.
u32 SupportedSamples(u32 requested, u32 supportedCounts);

// The calling thread's caches of targets and their format views, emptied when the texture
// generation moved or another renderer used them.
struct TargetCacheEntry {
    TargetKey key;
    Target* target;
};
struct TargetViewEntry {
    Target* target;
    u32 format;
    VkImageView view;
};
struct TargetThreadCache {
    u64 owner = 0; // the renderer's instance
    u64 generation = 0;
    ThreadCacheMap<TargetCacheEntry> targets;
    ThreadCacheMap<TargetViewEntry> views;
};
TargetThreadCache& BindTargetCache(Renderer::Impl& r);

// The target for a surface, made on first use; null when it cannot be made ("render target
// allocation failed"). Valid until eviction raises textureGeneration.
Target* FindOrCreateTarget(Renderer::Impl& r, const TargetRequest& q);
// The depth target of the context's depth and stencil buffers, and its stencil address
// remembered for texture binding. GPU thread, outside parallel recording. `context` is the
// context register file by element number.
void PrepareDepthStencil(Renderer::Impl& r, std::span<const u32> context, u32 depthTag, u64 order = 0);
// A 2D colour view of the target's image in `format`; null when it cannot be made.
VkImageView TargetView(Renderer::Impl& r, Target* target, VkFormat format);

// A target's image as presentation reads a flipped buffer.
struct TargetImage {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    u32 width = 0, height = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
    u32 samples = 0;
};

// Every target at a guest address in map order, depth ones included (presentation passes them
// over), for presentation to choose among. The caller holds targetMapLock.
struct AddressTarget {
    TargetImage image;
    bool depth = false;
};
std::vector<AddressTarget> TargetsAt(Renderer::Impl& r, u64 address);
// The index-th of TargetsAt's list was presented: it is stamped with the current frame. The
// caller holds targetMapLock; an index beyond the list is ignored.
void MarkPresented(Renderer::Impl& r, u64 address, size_t index);

// The images created since the last call, for the frame's first clears.
std::vector<NewImage> TakeNewImages(Renderer::Impl& r);
// Puts taken images back, ahead of any made since, when their frame never reached the queue.
void ReturnNewImages(Renderer::Impl& r, std::vector<NewImage> images);

} // namespace Gpu
