/*
 * Turns T# descriptors into textures through Describe and checks which images are asked for, which
 * are shared and which descriptors are refused. RecordingImages takes the place of the image
 * allocator: it keeps each request and gives out distinct handles, so equal handles mean one
 * shared image. Bind hashes the descriptor words and describes an entry only the first time, as a
 * texture cache would. The services must be set before the first Bind, since Describe reads the
 * mirror window, the reports and the images through them. The last test feeds random descriptor
 * words straight to Describe.
 */
#include <random>

#include <gtest/gtest.h>

#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/textures/guest_texture.h"
#include "gpu/vulkan/textures/tsharp_words.h"
#include "support/vulkan/renderer_harness.h"

namespace {

using TestSupport::TSharpFields;
using TestSupport::TSharpWords;

constexpr u64 kBase = 0x200000000;

// Records every request and hands out made-up handles; with limits, fails the test on a request
// the device could not make.
class RecordingImages : public Gpu::TextureImages {
public:
    // The limits are checked only when a test has set them. A texture that is not 3D must have a
    // depth of 1, and the level count may not exceed the full mip chain.
    Gpu::Tex CreateImage(const Gpu::ImageRequest& r) override {
        requests.push_back(r);
        if (limits != nullptr) {
            const u32 maxExtent = r.type == VK_IMAGE_TYPE_3D ? limits->maxImageDimension3D : limits->maxImageDimension2D;
            EXPECT_LE(r.width, maxExtent);
            EXPECT_LE(r.height, maxExtent);
            EXPECT_LE(r.depth, r.type == VK_IMAGE_TYPE_3D ? maxExtent : 1u);
            EXPECT_LE(r.layers, limits->maxImageArrayLayers);
            EXPECT_GE(r.layers, 1u);
            // bit_width gives the length of a full chain: an extent of 64 gives 7, for the levels
            // 64, 32, 16, 8, 4, 2 and 1.
            EXPECT_LE(r.levels, std::bit_width(std::max({r.width, r.height, r.depth})));
        }
        ++live;
        Gpu::Tex tex;
        // Counting up from 0x1000 keeps each handle distinct and different from VK_NULL_HANDLE,
        // which the tests take to mean that there is no image.
        tex.image = reinterpret_cast<VkImage>(next++);
        tex.usage = r.usage;
        return tex;
    }
    void DestroyTex(Gpu::Tex& tex) override {
        --live;
        // Clearing the whole Tex leaves no handle behind that a later release could count again in
        // live.
        tex = {};
    }
    VkImageView CreateView(VkImage, VkImageViewType, VkFormat, const VkImageSubresourceRange&,
                           VkImageUsageFlags) override {
        // No test here looks at a view handle, so a null one will do.
        return VK_NULL_HANDLE;
    }
    void DestroyView(VkImageView) override {}

    std::vector<Gpu::ImageRequest> requests;
    const VkPhysicalDeviceLimits* limits = nullptr;
    u64 next = 0x1000;
    int live = 0;
};

class GuestTextures : public ::testing::Test {
protected:
    GuestTextures() {
        services.reports = &reports;
        // The window is 2 GiB long from kBase, and the descriptors have to lie inside it to get a
        // texture.
        services.mirror = {kBase, kBase + (2ull << 30)};
        services.images = &images;
    }
    ~GuestTextures() override {
        // Entries are released in the destructor's body, while images and textures still exist;
        // the members are destroyed only after it.
        for (auto& [hash, t] : textures.guestTextures) {
            Gpu::ReleaseGuestTex(textures, images, t);
        }
    }
    // The entry of the T#, described when it is new.
    Gpu::GuestTex& Bind(const TSharpFields& f) {
        const auto words = TSharpWords(f);
        // The tests hold the returned references across further Binds, so the map must not move
        // its entries when it grows.
        auto [it, added] = textures.guestTextures.try_emplace(Gpu::TSharpHash(words.data()));
        // A refused texture keeps its entry too, so binding the same words again neither describes
        // it again nor repeats its note.
        if (added) {
            Gpu::Describe(textures, services, it->second, words.data());
        }
        return it->second;
    }

    Gpu::RendererSwitches switches;
    Gpu::Reports reports{switches};
    RecordingImages images;
    Gpu::GuestTextures textures;
    Gpu::TextureServices services;
};

// The two descriptors differ only in number format. They hash differently and get two entries, but
// the second one joins the image of the first, so only one request is made.
TEST_F(GuestTextures, FormatsOverTheSameBytesShareOneImage) {
    Gpu::GuestTex& unorm = Bind({.numberFormat = 0, .tileIndex = 13});
    Gpu::GuestTex& srgb = Bind({.numberFormat = 9, .tileIndex = 13});
    EXPECT_EQ(textures.guestTextures.size(), 2u);
    EXPECT_EQ(images.requests.size(), 1u);
    EXPECT_EQ(unorm.format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(srgb.format, VK_FORMAT_R8G8B8A8_SRGB);
    ASSERT_NE(unorm.tex.image, VK_NULL_HANDLE);
    EXPECT_EQ(srgb.tex.image, unorm.tex.image);
    EXPECT_EQ(unorm.share, srgb.share);
    EXPECT_EQ(unorm.share->users, 2u);
    EXPECT_TRUE(unorm.fresh);
    // The second user joins an image whose contents were never checked: it must upload, and
    // while no user has moved the image to its layout, it moves it itself.
    EXPECT_TRUE(srgb.fresh);
    EXPECT_TRUE(srgb.reload);
    // Once the share's image no longer counts as fresh, a texture that joins it must not start out
    // fresh either.
    unorm.share->imageFresh = false;
    Gpu::GuestTex& sint = Bind({.numberFormat = 5, .tileIndex = 13});
    EXPECT_EQ(sint.tex.image, unorm.tex.image);
    EXPECT_FALSE(sint.fresh);
    // Vulkan allows a view in another format than the image's own only if the image was made with
    // this flag, so the first request must already carry it.
    EXPECT_NE(images.requests[0].flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT, 0u);
}

// Both textures have the same address, pitch and tiling, so they belong to one share. The 128x96
// one does not fit the 64x64 image, so a larger image is made and becomes the share's image, with
// a replacement requested for the older user.
TEST_F(GuestTextures, LargerSingleLevelTextureGrowsTheShare) {
    Gpu::GuestTex& small = Bind({.width = 64, .height = 64, .pitch = 128, .tileIndex = 13});
    Gpu::GuestTex& large = Bind({.width = 128, .height = 96, .pitch = 128, .tileIndex = 13});
    ASSERT_EQ(images.requests.size(), 2u);
    EXPECT_EQ(images.requests[1].width, 128u);
    EXPECT_EQ(images.requests[1].height, 96u);
    EXPECT_EQ(small.share, large.share);
    EXPECT_NE(small.tex.image, large.tex.image);
    EXPECT_EQ(large.imageWidth, 128u);
    EXPECT_EQ(large.imageHeight, 96u);
    EXPECT_TRUE(large.share->replacementRequested);
    EXPECT_TRUE(textures.replacementsPending);
    EXPECT_EQ(large.share->shareImage, large.tex.image);
    // The old image lives on with its user until the swap moves it.
    EXPECT_EQ(images.live, 2);
    // A smaller 2D texture now reuses the large image.
    Gpu::GuestTex& again = Bind({.width = 32, .height = 32, .pitch = 128, .tileIndex = 13});
    EXPECT_EQ(again.tex.image, large.tex.image);
    EXPECT_EQ(images.requests.size(), 2u);
}

// The larger texture comes first here, so its image would be on offer to the second one. The line
// must still get an image of exactly its own width and join no share.
TEST_F(GuestTextures, TextureThatMayNotGrowKeepsItsOwnImageBesideALargerShare) {
    Bind({.width = 128, .height = 128, .pitch = 128, .tileIndex = 13});
    // A 1D texture (type 8) may not use a larger image than its own extent.
    Gpu::GuestTex& line = Bind({.width = 64, .height = 1, .pitch = 128, .tileIndex = 13, .type = 8});
    ASSERT_NE(line.tex.image, VK_NULL_HANDLE);
    EXPECT_EQ(line.share, nullptr);
    EXPECT_EQ(line.imageWidth, 64u);
    ASSERT_EQ(images.requests.size(), 2u);
}

TEST_F(GuestTextures, CubeCompatibilityNeedsSquareLayers) {
    struct Case {
        u32 width, height;
        bool cubeCompatible;
    } cases[] = {{64, 64, true}, {64, 32, false}};
    // The second case moves on by 1 MiB so that it cannot meet the first one's memory: six 64x64
    // layers at 4 bytes a texel are 98,304 bytes.
    u64 address = kBase;
    for (const Case& c : cases) {
        const size_t before = images.requests.size();
        Gpu::GuestTex& t =
            Bind({.address = address, .width = c.width, .height = c.height, .pitch = 64, .tileIndex = 13, .type = 11});
        address += 0x100000;
        ASSERT_NE(t.tex.image, VK_NULL_HANDLE);
        ASSERT_EQ(images.requests.size(), before + 1);
        EXPECT_EQ(images.requests.back().layers, 6u);
        // Vulkan demands equal width and height for cube-compatible images. The 64x32 texture
        // still gets an image with its six layers, only without the flag.
        EXPECT_EQ((images.requests.back().flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT) != 0, c.cubeCompatible)
            << c.width << "x" << c.height;
    }
}

TEST_F(GuestTextures, OwnImagesOfVolumesAndBlockCompressedFormats) {
    // A block-compressed image takes storage writes through an unsigned view of whole blocks.
    constexpr VkImageCreateFlags kBlockViews = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT |
                                               VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT;
    struct Case {
        TSharpFields f;
        VkImageType type;
        VkImageViewType view;
        VkImageCreateFlags flags;
    } cases[] = {
        {{.dataFormat = 35, .tileIndex = 13}, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D_ARRAY, kBlockViews},
        {{.address = kBase + 0x100000, .depth = 4, .tileIndex = 19, .type = 10}, VK_IMAGE_TYPE_3D,
         VK_IMAGE_VIEW_TYPE_3D, 0},
    };
    for (const Case& c : cases) {
        Gpu::GuestTex& t = Bind(c.f);
        ASSERT_NE(t.tex.image, VK_NULL_HANDLE);
        EXPECT_EQ(t.share, nullptr);
        const Gpu::ImageRequest& r = images.requests.back();
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.viewType, c.view);
        // The flags are compared as a whole, so an extra flag fails as well as a missing one. The
        // volume needs none, while both images must allow storage.
        EXPECT_EQ(r.flags, c.flags);
        EXPECT_NE(r.usage & VK_IMAGE_USAGE_STORAGE_BIT, 0u);
    }
}

TEST_F(GuestTextures, RefusedTextureIsNotedOnceAndStaysWithoutImage) {
    const TSharpFields bad{.dataFormat = 37, .tileIndex = 14};
    Gpu::GuestTex& t = Bind(bad);
    EXPECT_EQ(t.tex.image, VK_NULL_HANDLE);
    Bind(bad);
    // The whole list is compared, so a second note from the second Bind would fail the test.
    EXPECT_EQ(reports.issues, std::vector<std::string>{"macro tiled block-compressed T#"});
    EXPECT_TRUE(images.requests.empty());
}

// A T# may name any size over a small mapping: a texture larger than the guest memory under it is
// refused, with its reason, before any image is asked for.
TEST_F(GuestTextures, TexturesLargerThanTheMemoryMappedUnderThemAreRefused) {
    // Only the first 64 KiB of the window count as mapped. A 64x64 texture needs 0x4000 bytes and
    // fits, but from 0xF000 it would run to 0x13000. The 16384x16384 one needs 1 GiB, which still
    // fits the 2 GiB window, so it is this callback that refuses it.
    services.guestBacked = [](u64 begin, u64 end) { return begin >= kBase && end <= kBase + 0x10000; };
    struct Case {
        const char* name;
        TSharpFields fields;
        bool made;
    } cases[] = {
        {"64 x 64 in the 64 KiB", {.tileIndex = 8}, true},
        {"16384 x 16384 over the 64 KiB", {.width = 16384, .height = 16384, .pitch = 16384, .tileIndex = 8}, false},
        {"64 x 64 at the mapping's end", {.address = kBase + 0xF000, .tileIndex = 8}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        images.requests.clear();
        reports.issues.clear();
        const Gpu::GuestTex& t = Bind(c.fields);
        EXPECT_EQ(t.tex.image != VK_NULL_HANDLE, c.made);
        EXPECT_EQ(images.requests.size(), c.made ? 1u : 0u);
        if (!c.made) {
            ASSERT_EQ(reports.issues.size(), 1u);
            EXPECT_NE(reports.issues[0].find("is larger than the guest memory mapped under it"), std::string::npos)
                << reports.issues[0];
        }
    }
}

TEST(GuestTextureLink, RenderTargetsReadTheTSharpFormatTable) {
    Gpu::TextureState state;
    // The hook is empty until LinkGuestTextures fills it, so linking has to come before any render
    // target looks up a format.
    EXPECT_FALSE(state.guestTex.tsharpFormat);
    Gpu::LinkGuestTextures(state);
    ASSERT_TRUE(state.guestTex.tsharpFormat);
    EXPECT_EQ(state.guestTex.tsharpFormat(10, 9), VK_FORMAT_R8G8B8A8_SRGB);
    EXPECT_EQ(state.guestTex.tsharpFormat(7, 7), VK_FORMAT_B10G11R11_UFLOAT_PACK32); // normalised first
    EXPECT_EQ(state.guestTex.tsharpFormat(15, 0), VK_FORMAT_UNDEFINED);
}

// Random descriptors, with every field drawn over its whole range and biased towards the edges:
// each gives a texture or a refusal with its text, and no request beyond the device's limits.
TEST_F(GuestTextures, HostileDescriptorsGiveATextureOrARefusal) {
    VkPhysicalDeviceProperties props{};
    // Without a device the test still runs; only the checks against the device's limits are left
    // out.
    if (Gpu::VulkanContext* context = TestSupport::SharedVulkanDevice(); context != nullptr) {
        services.physicalDevice = context->physicalDevice;
        vkGetPhysicalDeviceProperties(context->physicalDevice, &props);
        images.limits = &props.limits;
    }
    // The fixed seed gives the same descriptors on each run, so a failing one comes up again.
    std::mt19937_64 rng(7);
    // Draws a field of the given width: a quarter of the draws give its maximum, a quarter give
    // zero and the rest are random. The width must stay below 32, or the shift is undefined.
    auto pick = [&](u32 bits) -> u32 {
        const u32 mask = (1u << bits) - 1;
        switch (rng() % 4) {
        case 0:
            return mask; // the field's maximum
        case 1:
            return 0;
        default:
            return static_cast<u32>(rng()) & mask;
        }
    };
    const Gpu::MirrorSpan windows[] = {{kBase, kBase + (2ull << 30)}, {0, 32ull << 30}};
    u32 described = 0;

    for (int i = 0; i < 4000; ++i) {
        std::array<u32, 8> w{};
        for (u32& word : w) {
            word = static_cast<u32>(rng());
        }
        constexpr u32 kCommon[][2] = {{1, 0}, {2, 7}, {3, 0}, {4, 7}, {5, 0}, {10, 0}, {10, 9}, {11, 7},
                                      {12, 7}, {13, 7}, {14, 7}, {35, 0}, {37, 9}, {38, 1}, {41, 0}};
        constexpr u32 kTiles[] = {2, 8, 9, 10, 13, 14, 19, 31};
        // Three quarters of the descriptors use known formats, tilings and types, so that many get
        // past the first checks; the rest use the whole range of each field.
        const bool plausible = rng() % 4 != 0;
        const u32* format = kCommon[rng() % std::size(kCommon)];
        const u32 data = plausible ? format[0] : static_cast<u32>(rng() % 64);
        const u32 number = plausible ? format[1] : static_cast<u32>(rng() % 16);
        const u32 tile = plausible ? kTiles[rng() % std::size(kTiles)] : static_cast<u32>(rng() % 32);
        const u32 type = plausible ? static_cast<u32>(8 + rng() % 6) : static_cast<u32>(rng() % 16);
        const u32 width = pick(rng() % 2 == 0 ? 14 : 9);
        // A plausible pitch is the width plus 0 to 15, held to the field's 14 bits so that it
        // cannot spill into its neighbours.
        const u32 pitch = plausible ? std::min<u32>(width + pick(4), 0x3FFF) : pick(14);
        // The mask clears bits 20 to 29 before the data format goes in at bit 20 and the number
        // format at bit 26. The other bits stay random.
        w[1] = (w[1] & 0xC00FFFFF & ~(0xFu << 26)) | data << 20 | number << 26;
        w[2] = width | pick(rng() % 2 == 0 ? 14 : 9) << 14;
        w[3] = (w[3] & 0x0C00FFFF) | pick(4) << 16 | tile << 20 | static_cast<u32>(rng() % 2) << 25 | type << 28;
        w[4] = pick(rng() % 2 == 0 ? 13 : 3) | pitch << 13;
        if (rng() % 4 != 0) {
            // Mostly inside the window, so that the layout and image paths run.
            w[0] = static_cast<u32>((kBase + (rng() % (1ull << 31))) >> 8);
            // The address is held in units of 256 bytes, and these low bits continue it above
            // w[0]. Left random, they would put nearly every address far outside the window: bit 0
            // alone adds 1 TiB.
            w[1] &= ~0x3Fu;
        }
        services.mirror = windows[rng() % 2];
        Gpu::GuestTex t;
        reports.issues.clear();
        const bool ok = Gpu::Describe(textures, services, t, w.data());
        if (ok) {
            ++described;
            EXPECT_NE(t.tex.image, VK_NULL_HANDLE);
            EXPECT_GE(t.address, services.mirror.base);
            EXPECT_LE(t.address + t.size, services.mirror.end);
            EXPECT_GE(t.levelCount, 1u);
            EXPECT_LE(t.levelCount, t.mipCount);
            // The levels must lie end to end without gaps: each offset is the sum of the sizes
            // before it, and the total is the texture's size.
            u64 offset = 0;
            for (u32 l = 0; l < t.mipCount; ++l) {
                EXPECT_EQ(t.mips[l].offset, offset);
                offset += t.mips[l].size;
            }
            EXPECT_EQ(offset, t.size);
            // This texture never enters the map, so the fixture's destructor would not release it.
            Gpu::ReleaseGuestTex(textures, images, t);
        } else {
            EXPECT_EQ(t.tex.image, VK_NULL_HANDLE);
            // A refusal gives exactly one reason, and it may not be empty.
            ASSERT_EQ(reports.issues.size(), 1u);
            EXPECT_FALSE(reports.issues[0].empty());

        }
    }
    // Guards against a run in which nearly all descriptors are refused and the checks on made
    // textures hardly execute.
    EXPECT_GT(described, 100u);

}

} // namespace
