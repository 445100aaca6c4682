// Target views and slots, storage twins, and the services texture binding shares.
#include "gpu/vulkan/textures/target_views.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "gpu/vulkan/textures/bindless.h"
#include "gpu/vulkan/textures/formats.h"
#include "gpu/vulkan/textures/images.h"

namespace Gpu {

namespace {

// Gives render targets the image views and bindless slots through which shaders read or write
// them, and holds helpers for image ownership and page write stamps. TargetTextureSlot reads the
// descriptor, chooses format, image and view type, and passes them to TextureSlot, which makes one
// view per key and keeps its slot on the target. The target's maps are used under textureLock,
// which TextureSlot expects its caller to hold. The thread's StorageGathering decides whether a
// storage binding may fall back to a twin, and collects the targets whose twins were bound. A slot
// of 0 means failure.
constexpr u32 kStorageBindings = kSamplerBinding; // bindings above it are storage images
// A multiple of 64, so the summaries come to exactly 131072 and a page clamped below this limit
// fits both tables.
constexpr u64 kPageLimit = 8388608;               // 4 KiB pages of 32 GiB

// Runs for a cached slot as well as a new one, because the list belongs to one dispatch while the
// slot stays with the target. A target bound twice is listed twice.
void NoteTwin(Renderer::Impl& r, Target& target) {
    ThreadStorageGathering().storageTargets.push_back(&target);
    std::lock_guard lock(r.reports.issueMutex);
    if (r.reports.collectDrawLines && !r.reports.drawLines.empty()) {
        r.reports.drawLines.back() += " twin";
    }
}

// Asks about the format of the view, which can differ from the format the image was created with.
bool StorageCapable(TextureState& t, VkFormat format) {
    return (t.calls.optimalFeatures(format) & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) != 0;
}

} // namespace

StorageGathering& ThreadStorageGathering() {
    thread_local StorageGathering state;
    return state;
}

// The key alone decides a hit: the image, format and components passed with a known key are not
// looked at, so the first successful call settles what the slot shows.
u32 TextureSlot(Renderer::Impl& r, Target& target, u64 viewKey, u32 binding, VkImage image,
                VkImageViewType viewType, VkFormat format, VkImageAspectFlags aspect,
                const VkComponentMapping& components, VkImageUsageFlags usage, const char* failureText) {
    if (auto found = target.viewSlots.find(viewKey); found != target.viewSlots.end()) {
        return found->second;
    }
    const VkImageView view = CreateView(r, image, viewType, format, {aspect, 0, 1, 0, 1}, components, usage);
    if (view == VK_NULL_HANDLE) {
        if (failureText != nullptr) {
            r.reports.NoteIssue(failureText);
        }
        return 0;
    }
    const u32 slot = AllocateBindless(r, binding, view, VK_NULL_HANDLE);
    if (slot == 0) {
        // Nothing is kept, so the next request tries again.
        r.textureState.calls.destroyView(view);
        return 0;
    }
    // The map holds only the slot number, so the view handle has to be kept beside it.
    target.slotViews.push_back(view);
    target.viewSlots.emplace(viewKey, slot);
    return slot;
}

u32 TargetStorageSlot(Renderer::Impl& r, Target& target) {
    AttachTextures(r);
    std::lock_guard lock(r.textureState.textureLock);
    // This is the key TargetTextureSlot forms for binding 20 with this format and no selects, so
    // both find the same slot.
    return TextureSlot(r, target, ViewKey(20, 0, VK_FORMAT_R8G8B8A8_UINT), 20, target.image.image,
                       VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UINT, VK_IMAGE_ASPECT_COLOR_BIT, {},
                       target.image.usage, nullptr);
}

u32 TargetTextureSlot(Renderer::Impl& r, Target& t, const u32* tsharp, u32 viewKind, u32 binding, u64* extentOut) {
    AttachTextures(r);
    TextureState& state = r.textureState;
    std::lock_guard lock(state.textureLock);
    if (binding >= kBindlessBindings) {
        return 0;
    }
    const u32 w1 = tsharp[1], w2 = tsharp[2], w3 = tsharp[3];

    // The T#'s format where it has the target's texel size; else the target's own.
    VkFormat f = t.format;
    // A depth image cannot be viewed in a colour format, so a depth target keeps its own. For
    // colour, Vulkan ties compatible view formats to the texel size, hence the comparison.
    if (!t.depth && state.guestTex.tsharpFormat) {
        const VkFormat entry = state.guestTex.tsharpFormat((w1 >> 20) & 63, (w1 >> 26) & 15);
        if (entry != VK_FORMAT_UNDEFINED && TexelSize(entry) != 0 && TexelSize(entry) == TexelSize(t.format)) {
            f = entry;
        }
    }
    const bool sampled = binding <= kStorageBindings;
    // Selects enter the key only where they change the view. Storage and depth views keep the
    // identity order, so keying them by selects would make duplicate views.
    const u64 selects = sampled && !t.depth ? (w3 & 0xFFF) : 0;
    const u64 viewKey = ViewKey(binding, selects, f);

    if (viewKind <= 1 && t.samples == 1) {
        // The descriptor stores sizes less one. A 1280x720 T# over a 1920x1080 image has 1279 and
        // 719 here, and the word packs 1280, 720, 1920, 1080 from the low bits up. When the T#
        // covers the image, the caller's word is left untouched.
        const u32 tw = (w2 & 0x3FFF) + 1;
        const u32 th = ((w2 >> 14) & 0x3FFF) + 1;
        if (extentOut != nullptr && (tw < t.imageWidth || th < t.imageHeight)) {
            *extentOut = static_cast<u64>(std::min(t.imageWidth, tw)) | static_cast<u64>(std::min(t.imageHeight, th)) << 16 |
                         static_cast<u64>(t.imageWidth) << 32 | static_cast<u64>(t.imageHeight) << 48;
        }
    }

    const Tex* image = &t.image;
    bool twin = false;
    if (!sampled) {
        const StorageGathering& gathering = ThreadStorageGathering();
        const bool ownStorage = (t.image.usage & VK_IMAGE_USAGE_STORAGE_BIT) != 0;
        const bool twinUsable =
            gathering.computeGathering && !t.depth && t.samples == 1 && t.storageTwin.image != VK_NULL_HANDLE;
        const auto existing = t.viewSlots.find(viewKey);
        // A slot from an earlier bind is reused only if this bind may use its image: one that
        // leads to a twin is of no use outside compute gathering.
        if (existing != t.viewSlots.end() && (ownStorage || twinUsable)) {
            if (!ownStorage) {
                NoteTwin(r, t);
            }
            return existing->second;
        }
        auto refuse = [&] {
            r.reports.NoteIssue(fmt::format(
                "render target {:#x} (format {}, depth {}, usage {:#x}, {} samples, view format {}, features {:#x}) "
                "bound as storage image",
                t.address, static_cast<s32>(t.format), t.depth, t.image.usage, t.samples, static_cast<s32>(f),
                state.calls.optimalFeatures(f)));
            return 0u;
        };
        // Depth targets, targets with storage usage and binds outside a dispatch must use the
        // target's own image; the rest can take the twin route.
        if (t.depth || ownStorage || !gathering.computeGathering) {
            if (!ownStorage || !StorageCapable(state, f)) {
                return refuse();
            }
        } else if (t.samples == 1 && StorageCapable(state, f)) {
            // The twin is made on first need in the format of that first view. The mutable flag
            // lets later binds view the same twin in other formats.
            if (t.storageTwin.image == VK_NULL_HANDLE) {
                CreateImage(r, t.storageTwin, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, f, t.imageWidth, t.imageHeight,
                            1, 1, VK_SAMPLE_COUNT_1_BIT, 0xB, VK_IMAGE_ASPECT_COLOR_BIT, 1,
                            VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT, true);
                if (t.storageTwin.image == VK_NULL_HANDLE) {
                    r.reports.NoteIssue("storage twin of a render target not creatable");
                    return 0;
                }
                state.newImages.push_back({t.storageTwin.image, VK_IMAGE_ASPECT_COLOR_BIT});
            }
            image = &t.storageTwin;
            twin = true;
        } else {
            return refuse();
        }
        if (existing != t.viewSlots.end()) {
            if (twin) {
                NoteTwin(r, t);
            }
            return existing->second;
        }
    }

    // Kinds 0 and 1 need a single-sample target, 4 and 5 a multisampled one. Kind 4 on a
    // one-sample target compares true with false and is refused.
    if (viewKind == 2 || viewKind == 3 || viewKind > 5 || (viewKind >= 4) != (t.samples >= 2)) {
        r.reports.NoteIssue(fmt::format("render target ({} samples) sampled as view kind {}", t.samples, viewKind));
        return 0;
    }
    VkComponentMapping components{};
    if (sampled && !t.depth) {
        ComponentMapping(components, w1, w3);
    }
    const VkImageViewType viewType = viewKind == 1 || viewKind == 5 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    // Depth views take the depth aspect alone even when the target has stencil, since a view read
    // by a shader may name only one of the two.
    const u32 slot = TextureSlot(r, t, viewKey, binding, image->image, viewType, f,
                                 t.depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT, components,
                                 image->usage, "render target image view creation failed");
    // Without a slot the shader cannot write the twin, so the dispatch must not be told of it.
    if (twin && slot != 0) {
        NoteTwin(r, t);
    }
    return slot;
}

// The pointer must come from new, and the renderer must outlive the last owner because the deleter
// keeps a reference to it. Destruction happens on whichever thread lets go last.
std::shared_ptr<Tex> MakeSharedTex(Renderer::Impl& r, Tex* tex) {
    // The deleter also runs when the owner itself cannot be allocated.
    return std::shared_ptr<Tex>(tex, [&r](Tex* p) {
        DestroyTex(r, *p);
        delete p;
    });
}

bool PagesWrittenAfter(const u32* pageWriteFrame, const u32* blockWriteFrame, u64 begin, u64 end, u32 frame) {
    const u64 first = begin >> 12;
    // The start rounds down and the end rounds up, so partly covered pages count: [0x1800, 0x3001)
    // gives pages 1 to 3.
    const u64 endPage = (end >> 12) + ((end & 4095) != 0 ? 1 : 0);
    const u64 last = std::min(endPage, kPageLimit);
    // Covers ranges starting at or above the limit, and keeps last - 1 below from wrapping when
    // last is 0.
    if (first >= last) {
        return false;
    }
    for (u64 block = first >> 6; block <= (last - 1) >> 6; ++block) {
        // The summary is at least as new as each of its 64 pages, so an old summary rules them all
        // out unread.
        if (blockWriteFrame[block] <= frame) {
            continue;
        }
        // Clips the scan to the range: pages 60 to 69 are read as 60 to 63 in block 0 and 64 to 69
        // in block 1.
        const u64 from = std::max(first, block << 6);
        const u64 to = std::min(last, (block + 1) << 6);
        for (u64 page = from; page < to; ++page) {
            if (pageWriteFrame[page] > frame) {
                return true;
            }
        }
    }
    return false;
}

// Zeroed stamps make untouched pages count as written in frame 0, which is not after any frame.
// The tables span 32 MiB and 512 KiB, and either may be null on failure.
PageWriteFrames::PageWriteFrames()
    : pages_(static_cast<u32*>(std::calloc(kPageLimit, sizeof(u32)))),
      blocks_(static_cast<u32*>(std::calloc(kPageLimit / 64, sizeof(u32)))) {}

PageWriteFrames::~PageWriteFrames() {
    std::free(pages_);
    std::free(blocks_);
}

void PageWriteFrames::Stamp(u64 begin, u64 end, u32 frame) {
    if (pages_ == nullptr || blocks_ == nullptr) {
        return;
    }
    const u64 last = std::min((end >> 12) + ((end & 4095) != 0 ? 1 : 0), kPageLimit);
    for (u64 page = begin >> 12; page < last; ++page) {
        pages_[page] = frame;
        // The maximum keeps the summary from dropping below another page's stamp. A summary that
        // is too new only costs a scan, while one too old would hide a write.
        blocks_[page >> 6] = std::max(blocks_[page >> 6], frame);
    }
}

bool PageWriteFrames::WrittenAfter(u64 begin, u64 end, u32 frame) const {
    // The null tests must come first, as they keep the range test from reading a missing table.
    return pages_ == nullptr || blocks_ == nullptr || PagesWrittenAfter(pages_, blocks_, begin, end, frame);
}

std::string ArrayModeIssue(u32 arrayMode) {
    return fmt::format("T# array mode {}", arrayMode);
}

void NoteTextureNotCreatable(Renderer::Impl& r, u32 width, u32 height, u32 depth, VkFormat format) {
    r.reports.NoteIssue(fmt::format("texture {}x{}x{} format {} not creatable", width, height, depth,
                                    static_cast<s32>(format)));
}

} // namespace Gpu
