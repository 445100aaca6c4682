// Render-target lookup and creation, depth-stencil preparation and target format views.
#include "gpu/vulkan/textures/targets.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "gpu/vulkan/textures/formats.h"
#include "gpu/vulkan/textures/images.h"
#include "orbis/common/log.h"

namespace Gpu {

namespace {

// Alignments as pitch x height: A 256x256, B 256x128, C 128x128, D 128x64, E 64x64.
enum : u8 { Z, A, B, C, D, E };
// Indexed by the letters above. Z gives 0x0, which TargetExtent takes as no macro tile alignment.
constexpr TileAlignment kAlign[] = {{0, 0}, {256, 256}, {256, 128}, {128, 128}, {128, 64}, {64, 64}};
using Row = std::array<std::array<u8, 5>, 4>; // sample class, element size class
constexpr Row kNone{};
// For tile modes whose alignment depends on the element size but not on the sample count.
constexpr Row Same(std::array<u8, 5> all) {
    return {all, all, all, all};
}
constexpr Row kTile0 = Same({B, B, B, B, B});
constexpr Row kTile1{{{B, C, C, C, C}, {C, C, C, C, C}, {C, C, C, C, C}, {C, C, C, C, C}}};
constexpr Row kTile2{{{B, C, D, D, D}, {C, D, D, D, D}, {D, D, D, D, D}, {D, D, D, D, D}}};
constexpr Row kTile4{{{B, C, D, D, E}, {C, D, D, E, E}, {D, D, E, E, E}, {D, E, E, E, E}}};
constexpr Row kTile6{{{A, B, C, C, C}, {B, C, C, C, C}, {C, C, C, C, C}, {C, C, C, C, C}}};
constexpr Row kTile7{{{A, B, C, D, E}, {B, C, D, E, E}, {C, D, E, E, E}, {D, E, E, E, E}}};
constexpr Row kTile10{{{B, C, D, D, E}, {C, D, D, E, E}, {D, D, D, E, E}, {D, D, D, E, E}}};
constexpr Row kTile11{{{A, B, C, D, E}, {B, C, D, E, E}, {C, C, D, E, E}, {C, C, D, E, E}}};
constexpr Row kTile20 = Same({D, D, E, E, E});
constexpr Row kTile22 = Same({C, D, E, E, E});
constexpr Row kTile25 = Same({D, E, E, E, E});
// The position is the tile index. The empty rows 5, 8, 9, 13 and 19 are the indices TargetExtent
// handles before it comes to this table.
constexpr std::array<Row, 27> kMacroTiles = {
    kTile0,  kTile1,  kTile2,  kTile2,  kTile4,  kNone,  kTile6,  kTile7,  kNone,  kNone,
    kTile10, kTile11, kTile11, kNone,   kTile10, kTile10, kTile11, kTile11, kTile11, kNone,
    kTile20, kTile20, kTile22, kTile22, kTile22, kTile25, kTile25,
};

bool IsDepthFormat(VkFormat f) {
    return f == VK_FORMAT_D16_UNORM || f == VK_FORMAT_D32_SFLOAT || f == VK_FORMAT_D32_SFLOAT_S8_UINT ||
           f == VK_FORMAT_D24_UNORM_S8_UINT || f == VK_FORMAT_D16_UNORM_S8_UINT || f == VK_FORMAT_X8_D24_UNORM_PACK32;
}

// For depth this measures the depth plane alone: D32_SFLOAT_S8_UINT counts 32 bits, without its
// stencil byte.
u32 BitsPerElement(const TargetRequest& q) {
    if (q.depth) {
        return q.format == VK_FORMAT_D16_UNORM ? 16 : 32;
    }
    return TexelSize(q.format) * 8;
}

TargetKey KeyOf(const TargetRequest& q, u32 samples) {
    TargetKey key;
    key.address = q.address;
    key.width = q.width;
    key.height = q.height;
    const u32 texel = TexelSize(q.format);
    // Colour requests are keyed by texel size, so R8G8B8A8 as UNORM and as SRGB find the same
    // target, and TargetView supplies the other format. Depth formats, and formats of unknown
    // size, are keyed by the exact format.
    key.formatKey = q.depth || texel == 0 ? static_cast<u32>(q.format) : texel;
    key.samples = samples;
    return key;
}

// The thread cache compares the whole key on a hit, so the hash only has to spread keys; the
// short-input hash is several times cheaper than the piece hash on 24 bytes.
u64 CacheKey(const TargetKey& key) {
    // The shift clears the top bit, so the result is never all ones, a value TargetView also keeps
    // out of its cache keys. The hash reads raw bytes, so padding in the key would let equal keys
    // hash differently.
    return Zeph::PieceHash::RapidHash(&key, sizeof(key), 0) >> 1;
}

bool PowerOfTwo(u32 v) {
    return v != 0 && (v & (v - 1)) == 0;
}

void Stamp(std::atomic<u32>& stamp, u32 frame) {
    // Reading first avoids a store on repeated binds in one frame, so threads sharing the target
    // do not keep taking the cache line from each other.
    if (stamp.load(std::memory_order_relaxed) != frame) {
        stamp.store(frame, std::memory_order_relaxed);
    }
}

// The target is bound in `frame` by the draw at `order`; returns what boundFrame held.
u32 MarkBound(Target& t, u32 frame, u64 order) {
    const u32 old = t.boundFrame.load(std::memory_order_relaxed);
    // Only the first bind of a frame is recorded. A target bound in frames 7 and 9 ends with
    // boundBefore 7 and the order of its first draw in frame 9; later draws in 9 change nothing
    // and get 9 back.
    if (old != frame) {
        t.boundBefore.store(old, std::memory_order_relaxed);
        t.boundOrder.store(order, std::memory_order_relaxed);
        t.boundFrame.store(frame, std::memory_order_relaxed);
    }
    return old;
}

VkFormatFeatureFlags Features(TextureState& t, VkFormat format) {
    return t.calls.optimalFeatures(format);
}

} // namespace

TargetRequest ColorTargetRequest(const u32* cb, u32 tag, u32 screenScissorBr) {
    TargetRequest q;
    q.address = static_cast<u64>(cb[0]) << 8;
    // The pitch is stored in units of 8 pixels, less one: 239 gives 1920.
    q.width = ((cb[1] & 0x7FF) + 1) * 8;
    const u64 slicePixels = (static_cast<u64>(cb[2] & 0x3FFFFF) + 1) * 64;
    // The height follows from the slice size. With a pitch of 1920, a slice field of 32639 means
    // 32640 * 64 = 2088960 pixels, hence 1088 rows. The width is at least 8, so the division is
    // sound.
    q.height = static_cast<u32>(std::min<u64>(slicePixels / q.width, 0xFFFFFFFFull));
    q.format = ColorFormatToVk(cb[4]);
    // The field is an exponent and can ask for up to 128 samples; TargetRequestValid turns away
    // more than 16.
    q.samples = 1u << ((cb[5] >> 12) & 7);
    q.tileIndex = cb[5] & 0x1F;
    q.tag = tag;
    q.screenScissorBr = screenScissorBr;
    return q;
}

u64 TargetBytes(const TargetRequest& q) {
    // Measures the guest's padded surface with the requested sample count, not the image that gets
    // created. The floor of 1 keeps a format of unknown size from counting as zero bytes.
    const u64 texel = std::max<u32>(BitsPerElement(q) / 8, 1);
    return static_cast<u64>(q.width) * q.height * texel * q.samples;
}

bool TargetRequestValid(const TargetRequest& q, const TargetLimits& limits) {
    if (q.format == VK_FORMAT_UNDEFINED || IsDepthFormat(q.format) != q.depth || q.address == 0) {
        return false;
    }
    if (q.samples > 16 || !PowerOfTwo(q.samples)) {
        return false;
    }
    // Bounding the sides before TargetBytes is called keeps its product small enough for 64 bits.
    if (q.width == 0 || q.height == 0 || q.width > limits.maxDimension || q.height > limits.maxDimension) {
        return false;
    }
    const u64 bytes = TargetBytes(q);
    // Compares against the room left in the window instead of adding address and size, so a huge
    // value cannot wrap around and pass.
    return q.address >= limits.windowBase && q.address - limits.windowBase <= limits.windowSize &&
           bytes <= limits.windowSize - (q.address - limits.windowBase);
}

TileAlignment MacroTileAlignment(u32 samples, u32 tileIndex, u32 bitsPerElement) {
    // These bounds keep both table indices in range. Element sizes such as 96 bits have no column
    // and also get 0x0.
    if (tileIndex >= kMacroTiles.size() || bitsPerElement < 8 || bitsPerElement > 128 ||
        !PowerOfTwo(bitsPerElement)) {
        return {0, 0};
    }
    // Both classes are logarithms: 1, 2, 4 and 8 samples give rows 0 to 3, with 16 sharing row 3,
    // and 8 to 128 bits give columns 0 to 4. Tile index 7 with 2 samples and 32 bits reads row 1,
    // column 2, which is D, or 128x64.
    const u32 sampleClass = std::min<u32>(samples <= 1 ? 0 : std::bit_width(samples) - 1, 3);
    const u32 sizeClass = std::countr_zero(bitsPerElement) - 3;
    return kAlign[kMacroTiles[tileIndex][sampleClass][sizeClass]];
}

Extent2 TargetExtent(const TargetRequest& q) {
    u32 ew = q.width;
    u32 eh = q.height;
    // A nonzero tag states the size outright, width in the low half and height in the high half.
    // Otherwise the size is inferred from the screen scissor.
    if (q.tag != 0) {
        ew = q.tag & 0xFFFF;
        eh = q.tag >> 16;
    } else {
        const u32 bits = BitsPerElement(q);
        u32 aw = 1, ah = 1;
        const u32 tile = q.tileIndex;
        if (tile == 8 || tile == 31) {
            // Rows align to 64 pixels at 8 bits, 16 at 32 bits and no fewer than 8. The height
            // alignment stays 1, so here the scissor must match the height exactly.
            aw = 512 / std::max<u32>(bits, 8);
            if (aw < 9) {
                aw = 8;
            }
        } else if (tile == 5 || tile == 9 || tile == 13 || tile == 19) {
            aw = ah = 8;
        } else if (tile <= 26) {
            const TileAlignment a = MacroTileAlignment(q.samples, tile, bits);
            // When the table has no answer the alignment stays 1x1, and only a scissor equal to
            // the padded size is accepted.
            if (a.pitch != 0) {
                aw = a.pitch;
                ah = a.height;
            }
        }
        const u32 bx = q.screenScissorBr & 0x7FFF;
        const u32 by = (q.screenScissorBr >> 16) & 0x7FFF;
        const u64 w = q.width, h = q.height;
        // The scissor is taken as the real size only if padding to the tile alignment explains the
        // difference. With 128x64 tiles, 1920x1088 and a scissor of 1920x1080 leave 0 and 8 over,
        // so the image becomes 1920x1080. The comparisons on the left keep the unsigned
        // subtractions from wrapping.
        if (bx <= w && w < 2ull * bx && by <= h && h < 2ull * by && w - bx < aw && h - by < ah) {
            ew = bx;
            eh = by;
        }
    }
    // A tag may exceed the padded surface or hold a zero side; the result stays between 1 and the
    // requested size.
    return {std::min(q.width, std::max<u32>(ew, 1)), std::min(q.height, std::max<u32>(eh, 1))};
}

u32 SupportedSamples(u32 requested, u32 supportedCounts) {
    u32 s = requested;
    if (s >= 2) {
        // Halves until the device has the count: 8 requested with 1, 2 and 4 supported gives 4.
        // Below 4 it drops to 1 without a further test, so the loop ends whatever the mask holds.
        while ((supportedCounts & s) == 0) {
            if (s <= 3) {
                s /= 2;
                break;
            }
            s /= 2;
        }
    }
    return std::max<u32>(s, 1);
}

TargetThreadCache& BindTargetCache(Renderer::Impl& r) {
    thread_local TargetThreadCache cache;
    const u64 generation = r.textureState.textureGeneration.load(std::memory_order_acquire);
    // A thread's cache can outlive a renderer and holds raw target pointers and views. Code that
    // makes one of these stale must advance textureGeneration, which empties each thread's cache
    // at its next use.
    if (cache.owner != r.textureState.instance || cache.generation != generation) {
        cache.targets.Clear();
        cache.views.Clear();
        cache.owner = r.textureState.instance;
        cache.generation = generation;
    }
    return cache;
}

// Looks in the thread's cache without a lock, then in the shared map under textureLock, and
// creates the target last. Returns null when the request is invalid, the guest memory is not there
// or no image can be made.
Target* FindOrCreateTarget(Renderer::Impl& r, const TargetRequest& q) {
    AttachTextures(r);
    TextureState& t = r.textureState;
    const u32 frame = r.frame.frameNumber;
    const TargetLimits limits{t.maxImageDimension2D, r.mirror.mirrorBase, r.mirror.mirrorSize};
    if (!TargetRequestValid(q, limits)) {
        r.reports.NoteIssue("render target allocation failed");
        return nullptr;
    }
    // The key holds the count the device can give, so requests that fall back to the same count
    // can share a target.
    const u32 s = SupportedSamples(q.samples, r.sampleCounts);
    const TargetKey key = KeyOf(q, s);
    const u64 h = CacheKey(key);
    {
        TargetCacheEntry& entry = BindTargetCache(r).targets.FindOrInsert(h);
        if (entry.target != nullptr && entry.key == key) {
            // No lock is held on this path, which is why the stamps on the target are atomics.
            Stamp(entry.target->lastUsedFrame, frame);
            MarkBound(*entry.target, frame, q.order);
            return entry.target;
        }
    }
    std::lock_guard lock(t.textureLock);
    if (auto found = t.targets.find(key); found != t.targets.end()) {
        Target& target = found->second;
        target.lastUsedFrame.store(frame, std::memory_order_relaxed);
        const u32 old = MarkBound(target, frame, q.order);
        const bool added = t.targetAddresses.insert(q.address).second;
        // Caches are dropped only when the target had not been bound before or its address was not
        // yet listed; an ordinary map hit leaves other threads' entries alone.
        if (old == kUnboundFrame || added) {
            t.textureGeneration.fetch_add(1);
        }
        // The cache is fetched again after the generation may have moved; an entry written before
        // that would be cleared at the next lookup.
        BindTargetCache(r).targets.FindOrInsert(h) = {key, &target};
        return &target;
    }

    // Asked only when a new image is needed, and skipped when the front end gives no callback. The
    // range has passed TargetRequestValid, so the sum cannot wrap.
    if (r.frontEnd.guestBacked != nullptr && !r.frontEnd.guestBacked(q.address, q.address + TargetBytes(q))) {
        // A game can name any size over a small mapping; the image would take device memory
        // for bytes that do not exist.
        r.reports.NoteRefusal(fmt::format("render target {}x{} at {:#x} ({} bytes) is larger than the guest memory "
                                          "mapped under it",
                                          q.width, q.height, q.address, TargetBytes(q)));
        return nullptr;
    }
    // The image gets the inferred size while the key keeps the padded one, so the first request
    // for a key settles the image size for later ones.
    const Extent2 extent = TargetExtent(q);
    VkImageUsageFlags usage;
    VkImageCreateFlags flags = 0;
    VkImageAspectFlags aspect;
    if (q.depth) {
        usage = 0x27;
        aspect = VK_IMAGE_ASPECT_DEPTH_BIT | (q.stencil ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
    } else {
        usage = 0x17;
        flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
        aspect = VK_IMAGE_ASPECT_COLOR_BIT;
        const bool storageFeature = (Features(t, q.format) & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) != 0;
        // Storage usage is added only where the format allows it. A colour target without it can
        // still be written by a dispatch through its twin.
        if (s == 1 && storageFeature) {
            usage |= VK_IMAGE_USAGE_STORAGE_BIT;
        }
        // sRGB targets written as storage images go through an unsigned-integer view.
        if (q.format == VK_FORMAT_R8G8B8A8_SRGB && ((s == 1 && !storageFeature) || (s > 1 && r.fragmentInterlock)) &&
            (Features(t, VK_FORMAT_R8G8B8A8_UINT) & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) != 0) {
            VkPhysicalDeviceImageFormatInfo2 info{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2};
            info.format = VK_FORMAT_R8G8B8A8_SRGB;
            info.type = VK_IMAGE_TYPE_2D;
            info.tiling = VK_IMAGE_TILING_OPTIMAL;
            info.usage = usage | VK_IMAGE_USAGE_STORAGE_BIT;
            // Extended usage lets an image carry a usage its own format lacks if a view format has
            // it. Drivers may still refuse the combination, so it is queried first.
            info.flags = flags | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
            VkImageFormatProperties2 props{VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2};
            // Size and sample count must fit as well. If anything fails, the target is still
            // created, just without storage usage.
            if (t.calls.imageFormat(info, props) == VK_SUCCESS &&
                props.imageFormatProperties.maxExtent.width >= extent.width &&
                props.imageFormatProperties.maxExtent.height >= extent.height &&
                (props.imageFormatProperties.sampleCounts & s) != 0) {
                usage |= VK_IMAGE_USAGE_STORAGE_BIT;
                flags |= VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
            }
        }
    }

    Tex image;
    AmdDepth2x& amd = t.amdDepth2x;
    // This path needs exactly 2 samples, both requested and supported, so a request for 4 that
    // fell back to 2 takes the standard image.
    if (q.depth && q.stencil && q.format == VK_FORMAT_D32_SFLOAT_S8_UINT && q.samples == 2 && s == 2 &&
        (amd.plain.load() || amd.flags.load() != 0)) {
        const char* label = nullptr;
        if (amd.plain.load()) {
            CreateAmdDepth2x(r, image, extent.width, extent.height, usage, 0);
            label = "compression disabled";
        }
        const u32 sparseFlags = amd.flags.load();
        // The sparse variant is tried only when the plain one is off or gave no image.
        if (image.image == VK_NULL_HANDLE && sparseFlags != 0 && !r.deviceLostReported.load()) {
            CreateAmdDepth2x(r, image, extent.width, extent.height, usage, sparseFlags);
            label = (sparseFlags & VK_IMAGE_CREATE_SPARSE_ALIASED_BIT) != 0 ? "sparse aliased" : "sparse binding";
        }
        // After a device loss no standard image is attempted; the caller gets null.
        if (r.deviceLostReported.load()) {
            return nullptr;
        }
        if (!amd.logged.exchange(true)) {
            Common::Log::WriteLine(fmt::format(
                "AMD 2x depth: {}",
                image.image != VK_NULL_HANDLE ? label : "using the standard image after the workaround failed"));
        }
    }
    // The normal route for most requests, and the fallback when the 2x depth attempts gave
    // nothing.
    if (image.image == VK_NULL_HANDLE) {
        CreateImage(r, image, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, q.format, extent.width, extent.height, 1, 1,
                    static_cast<VkSampleCountFlagBits>(s), usage, aspect, 1, flags, true);
    }
    if (image.image == VK_NULL_HANDLE) {
        r.reports.NoteIssue("render target allocation failed");
        return nullptr;
    }
    t.newImages.push_back({image.image, aspect});
    ++t.targetsCreated;

    Target* target;
    {
        std::lock_guard map(t.targetMapLock);
        // Thread caches keep this pointer, so entries must stay at a fixed address. The fields are
        // filled before targetMapLock is released, so its holders do not see a half-built target.
        target = &t.targets.try_emplace(key).first->second;
        target->address = q.address;
        target->imageWidth = extent.width;
        target->imageHeight = extent.height;
        target->width = q.width;
        target->height = q.height;
        target->samples = s;
        target->format = q.format;
        target->depth = q.depth ? 1 : 0;
        target->stencil = q.stencil ? 1 : 0;
        target->image = image;
        target->lastUsedFrame.store(frame, std::memory_order_relaxed);
        target->boundFrame.store(frame, std::memory_order_relaxed);
        target->boundOrder.store(q.order, std::memory_order_relaxed);
        // Marks that no frame bound the target before this one.
        target->boundBefore.store(kUnboundFrame, std::memory_order_relaxed);
        t.targetAddresses.insert(q.address);
        t.textureGeneration.fetch_add(1);
    }
    // Must follow the generation change above: this call first clears the thread's older entries,
    // then stores the new one under the current generation.
    BindTargetCache(r).targets.FindOrInsert(h) = {key, target};
    return target;
}

void PrepareDepthStencil(Renderer::Impl& r, std::span<const u32> context, u32 depthTag, u64 order) {
    // 0x200 is the highest register index read below, so this one test covers them all.
    if (context.size() <= 0x200) {
        return;
    }
    const u32 zInfo = context[0x010];
    const u32 zBase = context[0x014];
    const u32 stencilBase = context[0x015];
    const bool stencilUsed = (context[0x200] & 1) != 0 || (context[0x000] & 2) != 0;
    // Goes on only for the 32-bit depth type with a valid stencil plane, both addresses set and
    // stencil in use. Other states leave the targets and the table as they are.
    if ((zInfo & 3) != 3 || zBase == 0 || stencilBase == 0 || (context[0x011] & 1) == 0 || !stencilUsed) {
        return;
    }
    const u32 size = context[0x016];
    TargetRequest q;
    q.address = static_cast<u64>(zBase) << 8;
    // The size fields count 8-pixel units less one: 239 gives 1920.
    q.width = (size & 0x7FF) * 8 + 8;
    q.height = ((size >> 11) & 0x7FF) * 8 + 8;
    q.format = VK_FORMAT_D32_SFLOAT_S8_UINT;
    q.depth = true;
    q.stencil = true;
    q.tag = depthTag;
    q.samples = 1u << ((zInfo >> 2) & 3);
    q.tileIndex = (zInfo >> 20) & 7;
    q.screenScissorBr = context[0x00D];
    q.order = order;
    Target* target = FindOrCreateTarget(r, q);
    if (target == nullptr) {
        return;
    }
    TextureState& t = r.textureState;
    std::lock_guard lock(t.textureLock);
    const u64 stencilAddress = static_cast<u64>(stencilBase) << 8;
    // Entries are keyed by the stencil plane's address, which differs from the depth address the
    // target itself is filed under.
    auto [it, inserted] = t.depthTargets.try_emplace(stencilAddress, DepthTargetEntry{target, r.frame.frameNumber});
    // An unchanged pairing only has its frame refreshed, so repeated draws do not empty the thread
    // caches. A new or replaced pairing advances the generation below.
    if (!inserted && it->second.target == target) {
        it->second.frame = r.frame.frameNumber;
        return;
    }
    it->second = {target, r.frame.frameNumber};
    t.textureGeneration.fetch_add(1);
}

VkImageView TargetView(Renderer::Impl& r, Target* target, VkFormat format) {
    AttachTextures(r);
    TextureState& t = r.textureState;
    // The multiplier spreads small format numbers over the whole word. Two pairs may still
    // collide, so a hit also compares the target and format.
    u64 k = reinterpret_cast<u64>(target) ^ (static_cast<u64>(format) * 0x9E3779B97F4A7C15ull);
    if (k == ~0ull) {
        k = 0;
    }
    if (TargetViewEntry* e = BindTargetCache(r).views.Find(k); e != nullptr && e->target == target &&
                                                               e->format == static_cast<u32>(format)) {
        return e->view;
    }
    std::lock_guard lock(t.textureLock);
    // A failed creation leaves a null entry behind, which the test below treats as absent, so the
    // next call tries again.
    VkImageView& view = target->formatViews[format];
    if (view == VK_NULL_HANDLE) {
        view = CreateView(r, target->image.image, VK_IMAGE_VIEW_TYPE_2D, format,
                          {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}, {}, target->image.usage);
        if (view == VK_NULL_HANDLE) {
            return VK_NULL_HANDLE;
        }
    }
    BindTargetCache(r).views.FindOrInsert(k) = {target, static_cast<u32>(format), view};
    return view;
}

std::vector<AddressTarget> TargetsAt(Renderer::Impl& r, u64 address) {
    TextureState& t = r.textureState;
    std::vector<AddressTarget> out;
    // The zeros make the smallest key at this address, so the walk starts at its first target. No
    // lock is taken here, so the caller must keep the map from changing meanwhile.
    for (auto it = t.targets.lower_bound(TargetKey{address, 0, 0, 0, 0});
         it != t.targets.end() && it->first.address == address; ++it) {
        const Target& target = it->second;
        out.push_back({{target.image.image, target.image.view, target.imageWidth, target.imageHeight, target.format,
                        target.samples},
                       target.depth != 0});
    }
    return out;
}

void MarkPresented(Renderer::Impl& r, u64 address, size_t index) {
    TextureState& t = r.textureState;
    auto it = t.targets.lower_bound(TargetKey{address, 0, 0, 0, 0});
    // The index counts in the order TargetsAt lists. With two targets at the address, 1 picks the
    // second, while 2 runs past them and is ignored below.
    for (; it != t.targets.end() && it->first.address == address && index > 0; ++it) {
        --index;
    }
    if (it == t.targets.end() || it->first.address != address) {
        return;
    }
    // The GPU thread moves the frame number on while presentation reads it; a word read is whole.
    const u32 frame = std::atomic_ref<u32>(r.frame.frameNumber).load(std::memory_order_relaxed);
    it->second.lastPresentedFrame.store(frame, std::memory_order_relaxed);
}

std::vector<NewImage> TakeNewImages(Renderer::Impl& r) {
    TextureState& t = r.textureState;
    std::lock_guard lock(t.textureLock);
    // The exchange leaves an empty list, so an image is handed out once unless ReturnNewImages
    // puts it back.
    return std::exchange(t.newImages, {});
}

void ReturnNewImages(Renderer::Impl& r, std::vector<NewImage> images) {
    if (images.empty()) {
        return;
    }
    TextureState& t = r.textureState;
    std::lock_guard lock(t.textureLock);
    // Returned images go ahead of those queued since, which keeps creation order: A and B taken, C
    // created meanwhile, gives A, B, C.
    images.insert(images.end(), t.newImages.begin(), t.newImages.end());
    t.newImages = std::move(images);
}

} // namespace Gpu
