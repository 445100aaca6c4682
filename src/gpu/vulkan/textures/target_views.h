#pragma once
// Views and bindless slots of render targets: a target read through a texture descriptor, or
// written as a storage image, gets a view that fits the shader (format, component order, view
// type, aspect) made once per view key and kept on the target; a compute dispatch writing a
// target that cannot be a storage image writes a single-sample twin instead, which it copies to
// and from the target. Also the small services texture binding shares: shared ownership of a
// texture's image, the page-stamp range test and two issue texts.
#include <memory>
#include <string>
#include <vector>

#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

// The calling thread's dispatch state: whether it gathers a compute dispatch, and the targets
// whose twins that dispatch writes (the dispatch empties the list).
struct StorageGathering {
    bool computeGathering = false;
    std::vector<Target*> storageTargets;
};
StorageGathering& ThreadStorageGathering();

// View keys: bit 63 stencil texture, 62-44 binding, 43-32 the T#'s selects (sampled bindings of
// colour targets), 31-0 the view's VkFormat.
inline constexpr u64 ViewKey(u32 binding, u64 selects, VkFormat format) {
    return static_cast<u64>(binding) << 44 | selects << 32 | static_cast<u32>(format);
}

// The caller holds textureLock. 0 when the view or slot cannot be had (`failureText`, when not
// null, is noted for a failed view).
u32 TextureSlot(Renderer::Impl& r, Target& target, u64 viewKey, u32 binding, VkImage image,
                VkImageViewType viewType, VkFormat format, VkImageAspectFlags aspect,
                const VkComponentMapping& components, VkImageUsageFlags usage, const char* failureText);
// A storage slot of the target viewed as R8G8B8A8_UINT.
u32 TargetStorageSlot(Renderer::Impl& r, Target& target);
// The slot through which the T# `tsharp` (8 words) that aliases `target` reads it (sampled
// binding) or writes it (storage binding). `extentOut` gets the extent word (width and height
// used, then the image's) only when a 2D T# covers less than the image.
u32 TargetTextureSlot(Renderer::Impl& r, Target& target, const u32* tsharp, u32 viewKind, u32 binding,
                      u64* extentOut);

// Shared ownership of a heap Tex whose last owner destroys the image and frees the record.
std::shared_ptr<Tex> MakeSharedTex(Renderer::Impl& r, Tex* tex);
// Whether any 4 KiB page of [begin, end) below 32 GiB was written after `frame`, by the per-page
// stamps and their per-64-page summaries.
bool PagesWrittenAfter(const u32* pageWriteFrame, const u32* blockWriteFrame, u64 begin, u64 end, u32 frame);
// The frame of the last write to each 4 KiB page below 32 GiB and, per 64 pages, the newest of
// theirs: how change detection learns of writes to bytes it did not look at in those frames. The
// tables take their memory only where pages are stamped; without it every range counts as written.
class PageWriteFrames {
public:
    PageWriteFrames();
    ~PageWriteFrames();
    PageWriteFrames(const PageWriteFrames&) = delete;
    PageWriteFrames& operator=(const PageWriteFrames&) = delete;
    // The pages of [begin, end) below 32 GiB were written in `frame`.
    void Stamp(u64 begin, u64 end, u32 frame);
    bool WrittenAfter(u64 begin, u64 end, u32 frame) const;

private:
    u32* pages_;
    u32* blocks_;
};
std::string ArrayModeIssue(u32 arrayMode);
void NoteTextureNotCreatable(Renderer::Impl& r, u32 width, u32 height, u32 depth, VkFormat format);

} // namespace Gpu
