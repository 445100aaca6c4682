/*
 * Turns the eight words of a guest texture descriptor into a GuestTex with a Vulkan image behind
 * it. Describe lays the texture out, checks that guest memory backs it, copies the layout into the
 * GuestTex and then finds an image. Volumes and block-compressed textures get an image of their
 * own, while other textures normally join or create an ImageShare, so that descriptors of the same
 * memory use one image. A share refers to its image weakly and the textures hold the owning
 * references, so the image lives as long as something uses it. Refusals leave the texture without
 * an image and are reported; ReleaseGuestTex lets go of the views and the reference.
 */
#include "gpu/vulkan/textures/guest_texture.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/textures/formats.h"

namespace Gpu {
namespace {

// Accepts 8, 16, 32, 64 and 128 bits; 96, the size of a three-channel 32-bit element, is turned
// down.
bool PowerOfTwoElement(u32 bits) { return bits >= 8 && bits <= 128 && std::has_single_bit(bits); }

// Whether the device can make this image at all: extent, layers and levels within its limits.
bool ImageFits(VkPhysicalDevice physical, const ImageRequest& r, u32 bitsPerElement, bool blockCompressed) {
    // Without a device there are no limits to ask for, so every request passes.
    if (physical == VK_NULL_HANDLE) {
        return true;
    }
    // The format's own maxima may exceed the device's limits, which bind as well.
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(physical, &props);
    const VkPhysicalDeviceLimits& limits = props.limits;
    // A cube-compatible image has to satisfy both the 2D and the cube limit, hence the smaller of
    // the two.
    const u32 maxExtent = r.type == VK_IMAGE_TYPE_3D ? limits.maxImageDimension3D
                          : (r.flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT) != 0
                              ? std::min(limits.maxImageDimension2D, limits.maxImageDimensionCube)
                              : limits.maxImageDimension2D;
    if (r.width > maxExtent || r.height > maxExtent || (r.type == VK_IMAGE_TYPE_3D && r.depth > maxExtent) ||
        r.layers > limits.maxImageArrayLayers) {
        return false;
    }
    VkImageFormatProperties p{};
    // Asks about exactly this combination of format, type, usage and flags. An unsupported one
    // fails here, which lets CreateTextureImage try again without storage.
    if (vkGetPhysicalDeviceImageFormatProperties(physical, r.format, r.type, VK_IMAGE_TILING_OPTIMAL, r.usage, r.flags,
                                                 &p) != VK_SUCCESS) {
        return false;
    }
    if (r.width > p.maxExtent.width || r.height > p.maxExtent.height || r.depth > p.maxExtent.depth ||
        r.layers > p.maxArrayLayers || r.levels > p.maxMipLevels) {
        return false;
    }
    // Level 0 and the levels below it take at most twice level 0's bytes.
    const u64 texels = static_cast<u64>(r.width) * r.height * r.depth * r.layers / (blockCompressed ? 16 : 1);
    return texels * bitsPerElement / 8 * 2 <= p.maxResourceSize;
}

// Creates the image, once more without storage when storage was only asked for the integer views.
Tex CreateTextureImage(const TextureServices& s, const TextureLayout& l, ImageRequest r, bool storageOnlyForViews) {
    // `r` is a copy, so dropping storage for the second attempt does not reach the caller, who can
    // tell from the usage of the returned image. A request that truly needs storage gets one
    // attempt.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (ImageFits(s.physicalDevice, r, l.bitsPerElement, l.blockCompressed)) {
            Tex tex = s.images->CreateImage(r);
            if (tex.image != VK_NULL_HANDLE) {
                return tex;
            }
        }
        if (!storageOnlyForViews || (r.usage & VK_IMAGE_USAGE_STORAGE_BIT) == 0) {
            break;
        }
        r.usage &= ~VK_IMAGE_USAGE_STORAGE_BIT;
    }
    return {};
}

// `logged`: the reason also goes to the log once, whatever the debug level.
void Refuse(const TextureServices& s, GuestTex& t, const std::string& message, bool logged = false) {
    // The texture must not keep pointing at an earlier image, so the handles, the reference and
    // the share are all cleared before the report.
    t.tex = {};
    t.texRef.reset();
    t.share = nullptr;
    if (s.reports != nullptr) {
        if (logged) {
            s.reports->NoteRefusal(message);
        } else {
            s.reports->NoteIssue(message);
        }
    }
}

} // namespace

void LinkGuestTextures(TextureState& textures) {
    textures.guestTex.tsharpFormat = [](u32 dataFormat, u32 numberFormat) {
        return TSharpFormat(NormaliseFormat(dataFormat, numberFormat));
    };
}

// Covers all eight words, 32 bytes, so the caller must pass a full eight-word descriptor.
u64 TSharpHash(const u32 words[8]) { return Zeph::PieceHash::Hash64(words, 32); }

VkImageUsageFlags TextureUsage(const TextureLayout& l) {
    VkImageUsageFlags usage =
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    // Storage is also asked for when the texture is not storage capable itself but has elements of
    // a size that an integer view can match.
    if (l.storageCapable || (!l.blockCompressed && !l.volume && PowerOfTwoElement(l.bitsPerElement))) {
        usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    }
    return usage;
}

VkImageCreateFlags TextureFlags(const TextureLayout& l) {
    VkImageCreateFlags flags = 0;
    if (!l.blockCompressed && !l.volume) {
        // Extended usage permits a usage that the image's own format lacks, as long as the format
        // of the view supports it.
        flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
    }
    // Its storage view is of the unsigned format of a whole block.
    if (l.blockCompressed && l.storageCapable) {
        flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT |
                 VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT;
    }
    // Vulkan allows the cube flag only on square images with at least six layers.
    if (l.cube && l.width == l.height && l.layers >= 6) {
        flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    }
    return flags;
}

bool Describe(GuestTextures& textures, const TextureServices& s, GuestTex& t, const u32 words[8]) {
    const FormatFeatures features = [&s](VkFormat format) -> VkFormatFeatureFlags {
        if (s.physicalDevice == VK_NULL_HANDLE) {
            // With no device to ask, every format is taken as usable for sampling and storage.
            return VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT;
        }
        VkFormatProperties p{};
        vkGetPhysicalDeviceFormatProperties(s.physicalDevice, format, &p);
        return p.optimalTilingFeatures;
    };
    TextureLayout l;
    std::string refusal;
    if (!LayoutTexture(words, features, s.mirror, l, refusal)) {
        // The tile index is kept even for a refused texture.
        t.tileIndex = l.tileIndex;
        Refuse(s, t, refusal);
        return false;
    }
    if (s.guestBacked && !s.guestBacked(l.address, l.address + l.size)) {
        // Refused before its image takes device memory for bytes that do not exist.
        t.tileIndex = l.tileIndex;
        Refuse(s, t,
               fmt::format("texture {}x{}x{} at {:#x} ({} bytes) is larger than the guest memory mapped under it",
                           l.width, l.height, l.layers, l.address, l.size),
               true);
        return false;
    }
    t.format = l.vkFormat;
    t.address = l.address;
    t.size = l.size;
    t.width = l.width;
    t.height = l.height;
    t.depth = l.depth;
    t.layers = l.layers;
    t.slices = l.slices;
    t.mipCount = l.mipCount;
    t.levelCount = l.levelCount;
    t.tileIndex = l.tileIndex;
    t.bitsPerElement = l.bitsPerElement;
    t.blockCompressed = l.blockCompressed;
    t.volume = l.volume;
    t.storageCapable = l.storageCapable;
    t.mayGrow = l.mayGrow;
    t.mips = l.mips;
    ComponentMapping(t.components, words[1], words[3]);

    const VkImageUsageFlags usage = TextureUsage(l);
    // True when the image is still useful without storage, which lets CreateTextureImage fall
    // back. An uncompressed, storage-capable texture has no such fallback and is refused instead.
    const bool storageOnlyForViews =
        (usage & VK_IMAGE_USAGE_STORAGE_BIT) != 0 && (!l.storageCapable || l.blockCompressed);
    const bool needsCube = l.cube && l.width == l.height;

    auto ownImage = [&]() -> bool {
        ImageRequest r;
        r.type = l.volume ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
        r.viewType = l.volume ? VK_IMAGE_VIEW_TYPE_3D : VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        r.format = l.vkFormat;
        r.width = l.width;
        r.height = l.height;
        r.depth = l.depth;
        r.layers = l.layers;
        r.usage = usage;
        r.levels = l.levelCount;
        r.flags = TextureFlags(l);
        const Tex tex = CreateTextureImage(s, l, r, storageOnlyForViews);
        if (tex.image == VK_NULL_HANDLE) {
            return false;
        }
        // The shared reference owns the image; `t.tex` is a plain copy of its handles for direct
        // use.
        t.texRef = MakeSharedTex(*s.images, tex);
        t.tex = tex;
        t.imageWidth = l.width;
        t.imageHeight = l.height;
        // Made without storage when the device refused the block views.
        t.storageCapable = l.storageCapable && (tex.usage & VK_IMAGE_USAGE_STORAGE_BIT) != 0;
        ++textures.imageCreations;
        return true;
    };
    auto notCreatable = [&]() {
        Refuse(s, t,
               fmt::format("texture {}x{}x{} format {} not creatable", l.width, l.height, l.layers,
                           static_cast<u32>(l.vkFormat)));
        return false;
    };

    // These never enter the share table.
    if (l.volume || l.blockCompressed) {
        return ownImage() ? true : notCreatable();
    }

    // Textures with equal keys can live in one image. The format is not part of the key, only the
    // element size, as views may reinterpret it. Width and height count only from two levels up:
    // single-level textures of different extents but equal pitch share, whereas 1920x1080 with two
    // levels adds 0x04380780.
    const ShareKey key{l.address,  l.tileIndex, l.bitsPerElement, l.mips[0].pitch, l.layerCount, l.slices,
                       l.mipCount, l.mipCount >= 2 ? (l.width | (l.height << 16)) : 0};
    // Creates an empty entry on first use. `t.share` will point into this table, so an entry has
    // to stay in place while a texture refers to it.
    ImageShare& share = textures.imageShares[key];
    // Null when no image was made yet or when its last user has let go of it.
    std::shared_ptr<Tex> live = share.current.lock();
    // A texture that may not grow does not join an image larger than itself and gets one of its
    // own.
    if (live && !l.mayGrow && (share.shareWidth > l.width || share.shareHeight > l.height)) {
        return ownImage() ? true : notCreatable();
    }
    const bool usable = live && share.shareWidth >= l.width && share.shareHeight >= l.height &&
                        (!needsCube || share.imageCube);
    if (usable) {
        // A joiner moves the image to its layout itself while no user has uploaded into it yet.
        t.fresh = share.imageFresh;
        u32 reference;
        // Picks the latest frame whose check covered all of this texture. With 1280x720 checked at
        // frame 50 and the full extent at frame 40, a 1280x720 joiner uses 50 and a 1920x1080
        // joiner uses 40. kNeverFrame is a marker, not a frame number, so it is kept out of the
        // max.
        if (l.width > share.checkedWidth || l.height > share.checkedHeight || share.checkFrame == kNeverFrame) {
            reference = share.fullCheckFrame;
        } else if (share.fullCheckFrame == kNeverFrame) {
            reference = share.checkFrame;
        } else {
            reference = std::max(share.checkFrame, share.fullCheckFrame);
        }
        // Reloads when in doubt: if nothing was ever checked, if page writes cannot be queried, or
        // if a page was written after the reference frame.
        t.reload = reference == kNeverFrame ||
                   !s.pagesWrittenAfter || s.pagesWrittenAfter(l.address, l.address + l.size, reference);
    } else {
        if (live) {
            // The swap at the next frame start moves the other users to the new image.
            share.replacementRequested = true;
            textures.replacementsPending = true;
        }
        // Covers the old and the new extent, so all users of the share fit: 1280x1080 joined by
        // 1920x720 becomes 1920x1080.
        const u32 width = std::max(share.shareWidth, l.width);
        const u32 height = std::max(share.shareHeight, l.height);
        ImageRequest r;
        r.format = l.vkFormat;
        r.width = width;
        r.height = height;
        r.layers = l.layers;
        r.usage = usage;
        r.levels = l.levelCount;
        r.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
        // The wish for a cube is remembered in the share, but the flag is set only when the
        // combined extent turns out square, as Vulkan requires.
        const bool cube = (share.cubeCompatible || needsCube) && width == height && l.layers >= 6;
        if (cube) {
            r.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
        }
        const Tex tex = CreateTextureImage(s, l, r, storageOnlyForViews);
        if (tex.image == VK_NULL_HANDLE) {
            return notCreatable();
        }
        // The share's extent grows only with an image that has it.
        share.shareWidth = width;
        share.shareHeight = height;
        share.cubeCompatible = share.cubeCompatible || needsCube;
        share.imageCube = cube;
        // The new image holds none of the guest's bytes, so the checks made for the old one are
        // void; a later joiner then finds no reference frame and reloads.
        share.imageFresh = true;
        share.fullCheckFrame = kNeverFrame;
        share.checkFrame = kNeverFrame;
        share.checkedWidth = 0;
        share.checkedHeight = 0;
        live = MakeSharedTex(*s.images, tex);
        // The share keeps only a weak reference, so `live` must survive until `t.texRef` takes it
        // below.
        share.current = live;
        share.shareImage = tex.image;
        ++textures.imageCreations;
    }
    t.texRef = live;
    t.tex = *live;
    t.share = &share;
    // The extent of the image, which can exceed the texture's own width and height when the share
    // is larger.
    t.imageWidth = share.shareWidth;
    t.imageHeight = share.shareHeight;
    ++share.users;
    return true;
}

void ReleaseGuestTex(GuestTextures&, TextureImages& images, GuestTex& t) {
    // The views go before the image reference, since a view must not outlive its image.
    for (VkImageView v : t.views) {
        images.DestroyView(v);
    }
    t.views.clear();
    t.tilingViews.fill(VK_NULL_HANDLE);
    // Drops this texture's hold only: a shared image stays alive while another texture refers to
    // it. `t.share` and the share's user count are left as they are.
    t.texRef.reset();
    t.tex = {};
}

} // namespace Gpu
