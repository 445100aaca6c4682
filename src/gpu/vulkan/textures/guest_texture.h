#pragma once
// Guest textures: one record per distinct T# (keyed by the piece hash of its 32 bytes) with its
// guest layout and the image that holds it, and the shares through which T#s over the same bytes
// and layout use one image. Describe fills a new record from its T#; it and every change to the
// maps run under the renderer's texture lock, which the caller holds.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "gpu/vulkan/textures/image_calls.h"
#include "gpu/vulkan/textures/texture_layout.h"

namespace Gpu {

struct Reports;
struct ImageShare;
struct TextureState;

inline constexpr u32 kNeverFrame = ~0u;

// A sampled or storage view of a texture's image as a binding asks for it.
struct ViewSlotKey {
    u64 word = 0; // component selects, base level << 12, base layer << 16
    VkFormat format = VK_FORMAT_UNDEFINED;
    u32 binding = 0;
    VkImage image = VK_NULL_HANDLE;
    auto operator<=>(const ViewSlotKey&) const = default;
};

struct GuestTex {
    Tex tex{}; // the image in use, with its usage; a null image after Describe marks a refused T#
    std::shared_ptr<Tex> texRef; // keeps the image alive while this texture uses it
    ImageShare* share = nullptr;
    VkFormat format = VK_FORMAT_UNDEFINED;
    u64 address = 0;
    u64 size = 0;
    u32 width = 1;
    u32 height = 1;
    u32 depth = 1;
    u32 layers = 1;
    u32 slices = 1;
    u32 mipCount = 1;
    u32 levelCount = 1;
    u32 tileIndex = 0;
    u32 bitsPerElement = 0;
    u32 lastCheckedFrame = kNeverFrame;
    u32 imageWidth = 1;
    u32 imageHeight = 1;
    u64 syncedSequence = 0;
    u64 videoSerial = 0;
    bool blockCompressed = false;
    bool volume = false;
    bool storageCapable = false;
    bool fresh = true;
    bool mayGrow = false;
    bool reload = false;
    VkComponentMapping components{};
    std::array<MipInfo, kMaxGuestMips> mips{};
    std::array<VkImageView, kMaxGuestMips> tilingViews{};
    std::vector<VkImageView> views; // destroyed with the texture
    std::map<ViewSlotKey, u32> viewSlots; // bindless slots of the views bindings made
};

// Fields compared in order; the Vulkan format is left out so that T#s viewing the same bytes
// with formats of one element size share an image.
struct ShareKey {
    u64 address = 0;
    u32 tileIndex = 0;
    u32 bitsPerElement = 0;
    u32 pitch = 0;
    u32 layerCount = 0;
    u32 slices = 0;
    u32 mipCount = 0;
    u32 extentWord = 0; // width | height << 16 for several levels, else 0
    auto operator<=>(const ShareKey&) const = default;
};

struct ImageShare {
    std::weak_ptr<Tex> current;
    VkImage shareImage = VK_NULL_HANDLE;
    u32 shareWidth = 0;
    u32 shareHeight = 0;
    u32 users = 0;
    bool cubeCompatible = false; // some user needs cube views
    bool imageCube = false;      // the current image was made cube-compatible
    bool imageFresh = true;      // the current image is still in its undefined layout
    bool rewritten = false;
    bool replacementRequested = false;
    u32 fullCheckFrame = kNeverFrame;
    u32 checkFrame = kNeverFrame;
    u32 checkedWidth = 0;
    u32 checkedHeight = 0;
};

// The renderer's guest textures and image shares; held by the renderer state as one member.
struct GuestTextures {
    std::unordered_map<u64, GuestTex> guestTextures; // by T# hash
    std::map<ShareKey, ImageShare> imageShares;
    bool replacementsPending = false;
    u64 imageCreations = 0;
};

// What Describe reaches outside the records.
struct TextureServices {
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE; // null: every format is sampleable, no limits
    Reports* reports = nullptr;
    MirrorSpan mirror{0, 0};
    TextureImages* images = nullptr;
    // Whether some page of [begin, end) was written after `frame`; null: every reused image is
    // reloaded.
    std::function<bool(u64 begin, u64 end, u32 frame)> pagesWrittenAfter;
    // Whether guest memory is mapped under all of [begin, end); null: not known, nothing refused.
    std::function<bool(u64 begin, u64 end)> guestBacked;
};

// The identity of a T#: the piece hash of its 32 bytes.
u64 TSharpHash(const u32 words[8]);

// Fills a new texture from its T# and gives it an image; false (the texture refused, its reason
// noted once) when it cannot be represented.
bool Describe(GuestTextures& textures, const TextureServices& services, GuestTex& t, const u32 words[8]);

// Drops the texture's views and its hold on the image (the image goes with its last holder).
void ReleaseGuestTex(GuestTextures& textures, TextureImages& images, GuestTex& t);

// Hands the texture side the T# format table, which render targets read T#s through.
void LinkGuestTextures(TextureState& textures);

// The usage and create flags a texture's image gets.
VkImageUsageFlags TextureUsage(const TextureLayout& layout);
VkImageCreateFlags TextureFlags(const TextureLayout& layout);

} // namespace Gpu
