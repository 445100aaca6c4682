/*
 * Checks how a render target is bound as a texture or storage image, and how written memory pages
 * are tracked. ViewDevice wraps a real device: it records each view that is created, Make creates
 * targets, and Slot passes a hand-built T# to TargetTextureSlot, where 0 means refused. Slots are
 * kept per binding, selects and view format, so several tests count views to show that they are
 * reused. The page tests and the shared-owner test need no device and run without one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "device_fixture.h"
#include "fake_images.h"
#include "gpu/vulkan/textures/target_views.h"
#include "gpu/vulkan/textures/targets.h"

namespace {

using TexturesTest::TextureDevice;

// Takes the device as an argument because these tests build it themselves and have no fixture to
// hold it.
#define SKIP_WITHOUT_DEVICE(d)    \
    if (!(d).skip.empty()) {      \
        GTEST_SKIP() << (d).skip; \
    }

enum Number : u32 { UNORM = 0, UINT = 4, FLOAT = 7 };
// Four 3-bit selects from the lowest bits up, each channel taken from itself: 4 + 40 + 384 + 3584
// = 4012.
constexpr u32 kIdentitySelects = 4 | 5 << 3 | 6 << 6 | 7 << 9;

// A T# of a 2D texture: data and number format, size, selects and tile index.
std::array<u32, 8> TSharp(u32 dataFormat, u32 number, u32 width, u32 height, u32 selects = kIdentitySelects,
                          u32 tile = 14) {
    // Width and height are stored less one in 14 bits each, so neither may be 0: 1280 x 720
    // becomes 1279 | 719 << 14. The address stays 0, because the tests hand the target over
    // directly.
    return {0, dataFormat << 20 | number << 26, (width - 1) | (height - 1) << 14, selects | tile << 20, 0, 0, 0, 0};
}

// Guest textures' format table, as much of it as these tests read.
VkFormat TestTable(u32 dataFormat, u32 number) {
    // One entry has one-byte texels, and data format 9 has no entry. These give the two ways in
    // which a view falls back to the target's own format.
    static const std::map<std::pair<u32, u32>, VkFormat> table{
        {{10, UNORM}, VK_FORMAT_R8G8B8A8_UNORM}, {{10, UINT}, VK_FORMAT_R8G8B8A8_UINT},
        {{4, FLOAT}, VK_FORMAT_R32_SFLOAT},      {{4, UINT}, VK_FORMAT_R32_UINT},
        {{5, UNORM}, VK_FORMAT_R16G16_UNORM},    {{1, UNORM}, VK_FORMAT_R8_UNORM},
    };
    const auto it = table.find({dataFormat, number});
    return it == table.end() ? VK_FORMAT_UNDEFINED : it->second;
}

// The hook below captures `this`, so the object has to stay where it was built.
struct ViewDevice : TextureDevice {
    ViewDevice() {
        if (!skip.empty()) {
            return;
        }
        t().guestTex.tsharpFormat = TestTable;
        // Copied before the hook takes its place; a call through t().calls inside the hook would
        // call the hook again without end.
        auto create = t().calls.createView;
        t().calls.createView = [this, create](const VkImageViewCreateInfo& info, VkImageView* out) {
            viewFormats.push_back(info.format);
            viewTypes.push_back(info.viewType);
            return create(info, out);
        };
    }
    Gpu::Target* Make(VkFormat format, u32 width, u32 height, u32 samples = 1, bool depth = false) {
        Gpu::TargetRequest q;
        // Targets start 16 MiB apart. The largest here, 1920 x 1080 at 4 bytes, takes about 8 MB,
        // so no target overlaps another.
        q.address = s().mirror.mirrorBase + 0x1000000 * ++made;
        q.width = width;
        q.height = height;
        q.format = format;
        q.depth = depth;
        q.samples = samples;
        return Gpu::FindOrCreateTarget(s(), q);
    }
    u32 Slot(Gpu::Target* target, const std::array<u32, 8>& tsharp, u32 viewKind, u32 binding,
             u64* extent = nullptr) {
        // `extent` may be null when the test does not look at the size.
        return Gpu::TargetTextureSlot(s(), *target, tsharp.data(), viewKind, binding, extent);
    }
    bool HasIssue(const std::string& text) {
        const auto& issues = s().reports.issues;
        // Whole texts are compared, so a message that differs in one number counts as absent.
        return std::find(issues.begin(), issues.end(), text) != issues.end();
    }
    std::vector<VkFormat> viewFormats;
    std::vector<VkImageViewType> viewTypes;
    u32 made = 0;
};

TEST(TargetViews, ATargetReadThroughAnotherFormatOfItsTexelSize) {
    ViewDevice d;
    SKIP_WITHOUT_DEVICE(d);
    Gpu::Target* target = d.Make(VK_FORMAT_R8G8B8A8_UNORM, 256, 256);
    ASSERT_NE(target, nullptr);
    d.viewFormats.clear(); // the image's default view
    struct Case {
        u32 dataFormat, number, binding;
        VkFormat view;
    } cases[] = {
        {10, UINT, 1, VK_FORMAT_R8G8B8A8_UINT},
        {4, FLOAT, 0, VK_FORMAT_R32_SFLOAT},
        {5, UNORM, 0, VK_FORMAT_R16G16_UNORM},
        {1, UNORM, 0, VK_FORMAT_R8G8B8A8_UNORM}, // one byte: the target's own format
        {9, UNORM, 0, VK_FORMAT_R8G8B8A8_UNORM}, // no table entry
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dataFormat << " " << c.number);
        const u32 slot = d.Slot(target, TSharp(c.dataFormat, c.number, 256, 256), 0, c.binding);
        EXPECT_NE(slot, 0u);
        // at() throws when the key is absent, so a view made under another format fails here too.
        EXPECT_EQ(target->viewSlots.at(Gpu::ViewKey(c.binding, kIdentitySelects, c.view)), slot);
    }
    // Five calls make four views: the last two fall back to the same format with the same binding
    // and selects, so the second reuses the first one's slot.
    EXPECT_EQ(d.viewFormats, (std::vector<VkFormat>{VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R32_SFLOAT,
                                                     VK_FORMAT_R16G16_UNORM, VK_FORMAT_R8G8B8A8_UNORM}));
}

TEST(TargetViews, ASmallerTSharpWritesTheExtentWord) {
    ViewDevice d;
    SKIP_WITHOUT_DEVICE(d);
    Gpu::Target* target = d.Make(VK_FORMAT_R8G8B8A8_UNORM, 1920, 1080);
    ASSERT_NE(target, nullptr);
    // The word holds four 16-bit fields from the lowest up: the width and height to use, then
    // those of the image. Each side is limited by itself, so a T# of 2048 x 720 on a 1920 x 1080
    // image gives 1920 x 720.
    struct Case {
        u32 width, height;
        u64 expected;
    } cases[] = {
        {1280, 720, 1280 | 720u << 16 | 1920ull << 32 | 1080ull << 48},
        {2048, 720, 1920 | 720u << 16 | 1920ull << 32 | 1080ull << 48},
        {2048, 2048, 0xAAAA}, // covers the image: left as it was
    };
    for (const Case& c : cases) {
        // A mark that none of the written words equals, so an untouched word can be told from a
        // written one.
        u64 extent = 0xAAAA;
        EXPECT_NE(d.Slot(target, TSharp(10, UNORM, c.width, c.height), 0, 0, &extent), 0u);
        EXPECT_EQ(extent, c.expected) << c.width << " x " << c.height;
    }
}

TEST(TargetViews, ViewKindMustMatchTheSampleCount) {
    ViewDevice d;
    SKIP_WITHOUT_DEVICE(d);
    // 4 is the bit for four samples in Vulkan's sample count flags.
    if ((d.s().sampleCounts & 4) == 0) {
        GTEST_SKIP() << "no 4-sample targets";
    }
    Gpu::Target* multi = d.Make(VK_FORMAT_R8G8B8A8_UNORM, 256, 256, 4);
    Gpu::Target* single = d.Make(VK_FORMAT_R8G8B8A8_UNORM, 256, 256);
    ASSERT_NE(multi, nullptr);
    ASSERT_NE(single, nullptr);
    struct Case {
        Gpu::Target* target;
        u32 kind;
        const char* issue; // null: a slot
    } cases[] = {
        {multi, 0, "render target (4 samples) sampled as view kind 0"},
        {multi, 4, nullptr},
        {multi, 5, nullptr},
        {single, 4, "render target (1 samples) sampled as view kind 4"},
        {single, 2, "render target (1 samples) sampled as view kind 2"},
        {single, 3, "render target (1 samples) sampled as view kind 3"},
        {single, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.target->samples << " samples, kind " << c.kind);
        // The binding differs for each kind, so an accepted case makes a view of its own and that
        // view is the last one recorded below.
        const u32 slot = d.Slot(c.target, TSharp(10, UNORM, 256, 256), c.kind, 3 * c.kind);
        EXPECT_EQ(slot == 0, c.issue != nullptr);
        if (c.issue != nullptr) {
            // Issues pile up over the loop, but the four refusal texts differ, so no case can pass
            // on the message of another.
            EXPECT_TRUE(d.HasIssue(c.issue));
        } else {
            // Of the accepted kinds, 4 is viewed as a plain 2D image; 1 and 5 are viewed as
            // arrays.
            EXPECT_EQ(d.viewTypes.back(), c.kind == 4 ? VK_IMAGE_VIEW_TYPE_2D : VK_IMAGE_VIEW_TYPE_2D_ARRAY);
        }
    }
}

TEST(TargetViews, AComputeWriteToATargetWithoutStorageGoesThroughOneTwin) {
    ViewDevice d;
    SKIP_WITHOUT_DEVICE(d);
    // The target's format cannot be a storage image here; R32_UINT can.
    auto features = d.t().calls.optimalFeatures;
    // Has to be in place before Make, because an image's usage is fixed at creation. The assert on
    // the storage bit confirms that the target was made without it.
    d.t().calls.optimalFeatures = [features](VkFormat f) {
        const VkFormatFeatureFlags all = features(f);
        return f == VK_FORMAT_R8G8B8A8_UNORM ? all & ~VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT : all;
    };
    Gpu::Target* target = d.Make(VK_FORMAT_R8G8B8A8_UNORM, 640, 360);
    ASSERT_NE(target, nullptr);
    ASSERT_EQ(target->image.usage & VK_IMAGE_USAGE_STORAGE_BIT, 0u);
    // Empties the list of new images, so the twin is all that can be in it later.
    Gpu::TakeNewImages(d.s());
    constexpr u32 kStorage2dUint = 20;
    const auto tsharp = TSharp(4, UINT, 640, 360);
    Gpu::StorageGathering& gathering = Gpu::ThreadStorageGathering();
    struct Pass {
        const char* name;
        bool compute;
    } passes[] = {{"first dispatch", true}, {"next dispatch", true}, {"pixel shader", false}};
    u32 firstSlot = 0;
    for (const Pass& p : passes) {
        SCOPED_TRACE(p.name);
        // The list starts empty in each pass, so a single entry means that this pass added the
        // target, even when the twin already existed.
        gathering = {p.compute, {}};
        const u32 slot = d.Slot(target, tsharp, 0, kStorage2dUint);
        if (!p.compute) {
            EXPECT_EQ(slot, 0u);
            EXPECT_TRUE(gathering.storageTargets.empty());
            continue;
        }
        ASSERT_NE(slot, 0u);
        if (firstSlot == 0) {
            firstSlot = slot;
        }
        // The second dispatch gets the same slot, so it made no second twin or view.
        EXPECT_EQ(slot, firstSlot);
        EXPECT_EQ(gathering.storageTargets, std::vector<Gpu::Target*>{target});
    }
    // The gathering belongs to the thread and outlives this test, so it is reset for whatever runs
    // next.
    gathering = {};
    ASSERT_NE(target->storageTwin.image, VK_NULL_HANDLE);
    // Transfer source (1), transfer destination (2) and storage (8); the sampled bit (4) is
    // absent.
    EXPECT_EQ(target->storageTwin.usage, 0xBu);
    const std::vector<Gpu::NewImage> fresh = Gpu::TakeNewImages(d.s());
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].image, target->storageTwin.image);
    // Made once: the twin's default view and the view of its slot.
    EXPECT_EQ(std::count(d.viewFormats.begin(), d.viewFormats.end(), VK_FORMAT_R32_UINT), 2);
    // The features quoted are those of R32_UINT, which the wrapper above leaves unchanged. The
    // refusal comes from the target's image, which has no storage usage, and not from the view's
    // format.
    const std::string refused = fmt::format(
        "render target {:#x} (format {}, depth 0, usage {:#x}, 1 samples, view format {}, features {:#x}) bound as "
        "storage image",
        target->address, static_cast<s32>(VK_FORMAT_R8G8B8A8_UNORM), target->image.usage,
        static_cast<s32>(VK_FORMAT_R32_UINT), d.t().calls.optimalFeatures(VK_FORMAT_R32_UINT));
    EXPECT_TRUE(d.HasIssue(refused));
}

TEST(TargetViews, SelectsMakeViewsOfColourTargetsOnly) {
    ViewDevice d;
    SKIP_WITHOUT_DEVICE(d);
    Gpu::Target* colour = d.Make(VK_FORMAT_R8G8B8A8_UNORM, 128, 128);
    Gpu::Target* depth = d.Make(VK_FORMAT_D32_SFLOAT, 128, 128, 1, true);
    ASSERT_NE(colour, nullptr);
    ASSERT_NE(depth, nullptr);
    // Exchanges the first and third selects.
    const u32 swapped = 6 | 5 << 3 | 4 << 6 | 7 << 9;
    struct Case {
        Gpu::Target* target;
        u32 binding;
        // Selects become part of a colour view, so two sets need two slots. They make no
        // difference for depth targets or for the storage binding; Vulkan requires storage image
        // views to have no swizzle.
        bool distinct;
    } cases[] = {{colour, 0, true}, {depth, 0, false}, {colour, 19, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "binding " << c.binding << " depth " << int(c.target->depth));
        // From binding 19 on, this test treats a binding as storage. The target must have storage
        // usage, or the slots could be refused for a reason that has nothing to do with selects.
        ASSERT_TRUE(c.binding < 19 || (c.target->image.usage & VK_IMAGE_USAGE_STORAGE_BIT) != 0);
        const u32 a = d.Slot(c.target, TSharp(10, UNORM, 128, 128, kIdentitySelects), 0, c.binding);
        const u32 b = d.Slot(c.target, TSharp(10, UNORM, 128, 128, swapped), 0, c.binding);
        EXPECT_NE(a, 0u);
        EXPECT_EQ(a != b, c.distinct);
    }
    // The linear tile mode is refused nothing: the draw writes such a target back after it.
    EXPECT_NE(d.Slot(colour, TSharp(10, UNORM, 128, 128, kIdentitySelects, 8), 0, 19), 0u);
}

TEST(TargetViews, PagesWrittenAfterAFrame) {
    // One entry for each 4 KiB page below 32 GiB, which is 2^23, and below it one for each block
    // of 64 pages, which is 2^17.
    std::vector<u32> pages(8388608, 0);
    std::vector<u32> blocks(131072, 0);
    // A block holds the latest frame of its 64 pages. If it held less, a search that trusts the
    // block would pass over a page that was written.
    auto write = [&](u64 page, u32 frame) {
        pages[page] = frame;
        blocks[page >> 6] = std::max(blocks[page >> 6], frame);
    };
    write(100, 5);
    write(8388607, 9); // the last page below 32 GiB
    struct Case {
        const char* name;
        u64 begin, end;
        // A page counts when its frame is later than this one, so equal frames give false. Page
        // 100 is in block 1, pages 64 to 127; pages 101 to 109 share that block and must still
        // give false, so the block alone cannot decide. With an end of ~0, rounding up by adding
        // 4095 would wrap around to 4094 and lose the last page.
        u32 frame;
        bool expected;
    } cases[] = {
        {"empty range", 100 << 12, 100 << 12, 0, false},
        {"the page", 100 << 12, (100 << 12) + 1, 4, true},
        {"written in that frame", 100 << 12, 101 << 12, 5, false},
        {"ends where the page begins", 99 << 12, 100 << 12, 0, false},
        {"a neighbour of the same block", 101 << 12, 110 << 12, 0, false},
        {"across blocks", 0, 1 << 20, 0, true},
        {"the last page", 8388607ull << 12, 32ull << 30, 8, true},
        {"at 32 GiB", 32ull << 30, 33ull << 30, 0, false},
        {"end near the top of the address space", 8388607ull << 12, ~0ull, 8, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Gpu::PagesWrittenAfter(pages.data(), blocks.data(), c.begin, c.end, c.frame), c.expected) << c.name;
    }
}

// The stamps of written ranges: every page a range touches takes the frame, none beyond 32 GiB.
TEST(TargetViews, WrittenRangesStampTheirPages) {
    Gpu::PageWriteFrames frames;
    frames.Stamp(0x10800, 0x12001, 7);            // pages 0x10 to 0x12
    frames.Stamp((32ull << 30) - 1, 33ull << 30, 9); // the last page below 32 GiB, and beyond
    struct Case {
        const char* name;
        // A stamp covers whole pages: byte 0x10000 lies before the first byte written, 0x10800,
        // and still counts. The end 0x12001 is exclusive, so byte 0x12000 is the last one and
        // brings in all of page 0x12.
        u64 begin, end;
        u32 frame;
        bool expected;
    } cases[] = {
        {"the range", 0x10800, 0x12001, 6, true},
        {"written in that frame", 0x10000, 0x13000, 7, false},
        {"the page a partial start touches", 0x10000, 0x10001, 6, true},
        {"the page a partial end touches", 0x12fff, 0x13000, 6, true},
        {"the page after", 0x13000, 0x14000, 0, false},
        {"the page before", 0xf000, 0x10000, 0, false},
        {"the last page", (32ull << 30) - 4096, 32ull << 30, 8, true},
        {"beyond 32 GiB", 32ull << 30, 33ull << 30, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frames.WrittenAfter(c.begin, c.end, c.frame), c.expected) << c.name;
    }
}

TEST(TargetViews, TheLastSharedOwnerDestroysTheImage) {
    TexturesTest::FakeImages f;
    auto* tex = new Gpu::Tex;
    Gpu::CreateImage(*f.s, *tex, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 4, 4, 1, 1,
                     VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 1, 0, false);
    ASSERT_NE(tex->image, VK_NULL_HANDLE);
    // Copied now, because the Tex passes to the shared owners and may be gone by the last check.
    const VkImage image = tex->image;
    std::shared_ptr<Gpu::Tex> owner = Gpu::MakeSharedTex(*f.s, tex);
    std::shared_ptr<Gpu::Tex> second = owner;
    owner.reset();
    // `second` still holds the image here. The list at the end has exactly one entry, so the image
    // was destroyed once and not once per owner.
    EXPECT_TRUE(f.destroyedImages.empty());
    second.reset();
    EXPECT_EQ(f.destroyedImages, std::vector<VkImage>{image});
}

} // namespace
