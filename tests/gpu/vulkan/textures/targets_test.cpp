/*
 * Checks how colour and depth targets are sized, keyed, created, shared between threads and
 * refused. The extent and sample-count tests are plain arithmetic; the others need a Vulkan device
 * and skip without one. Requests come from Colour or from raw register words and go through
 * FindOrCreateTarget or PrepareDepthStencil. The results are then read back from renderer state:
 * the target maps, the list of new images, the texture generation and the reported issues. That
 * state carries over within a test, so expected counts depend on the calls made before them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "device_fixture.h"
#include "gpu/vulkan/textures/targets.h"

namespace {

using TexturesTest::TextureDevice;

// A macro and not a function, because GTEST_SKIP returns from the function it is written in;
// inside a helper it would leave only the helper and the test would run on without a device. It
// therefore has to come before the renderer is first used.
#define SKIP_WITHOUT_DEVICE(d)    \
    if (!(d).skip.empty()) {      \
        GTEST_SKIP() << (d).skip; \
    }

// Packs x into the low 16 bits and y into the high 16; the shift binds tighter than the or. An x
// of 65536 or more would spill into y.
constexpr u32 Scissor(u32 x, u32 y) {
    return x | y << 16;
}

// The default 256 x 128 is a whole number of the 128 x 64 tiles that index 14 gives for 32-bit
// texels. Depth tests start from this request too, then set depth, and stencil where wanted.
Gpu::TargetRequest Colour(u64 address, VkFormat format, u32 width = 256, u32 height = 128, u32 samples = 1) {
    Gpu::TargetRequest q;
    q.address = address;
    q.width = width;
    q.height = height;
    q.format = format;
    q.samples = samples;
    q.tileIndex = 14;
    return q;
}

// Compares whole strings, so one changed word or number in a message makes the check fail.
bool HasIssue(Gpu::Renderer::Impl& s, const std::string& text) {
    const auto& issues = s.reports.issues;
    return std::find(issues.begin(), issues.end(), text) != issues.end();
}

TEST(TargetExtent, TagThenScissorThenSurface) {
    struct Case {
        const char* name;
        u32 width, height;
        // Width in the low half, height in the high half. Only a word of zero counts as no tag:
        // 1080 << 16 has no width but is still used, with the width raised from 0 to 1. A tag of
        // 4000 x 4000 over a 640 x 480 surface is cut to the surface.
        u32 tag;
        // Consulted when the tag is zero. In the tile 14 rows with 32-bit texels the tile is 128 x
        // 64: 1088 - 1080 = 8 rows is less than 64, so the surplus is padding and 1080 is
        // returned. With a scissor of 960 x 540 the surplus is far more than a tile, so the
        // surface size stays.
        u32 scissor;
        u32 tile;
        VkFormat format;
        Gpu::Extent2 expected;
    } cases[] = {
        {"tag wins over the scissor", 1920, 1088, 1920 | 1080 << 16, Scissor(960, 540), 14, VK_FORMAT_R8G8B8A8_UNORM,
         {1920, 1080}},
        {"padding below the 128 x 64 tile", 1920, 1088, 0, Scissor(1920, 1080), 14, VK_FORMAT_R8G8B8A8_UNORM,
         {1920, 1080}},
        {"surface not below twice the scissor", 1920, 1088, 0, Scissor(960, 540), 14, VK_FORMAT_R8G8B8A8_UNORM,
         {1920, 1088}},
        {"tag with no width", 1920, 1088, 1080 << 16, 0, 14, VK_FORMAT_R8G8B8A8_UNORM, {1, 1080}},
        {"tag above the surface", 640, 480, 4000 | 4000 << 16, 0, 14, VK_FORMAT_R8G8B8A8_UNORM, {640, 480}},
        {"linear 32-bit: 15 columns over", 1935, 1080, 0, Scissor(1920, 1080), 8, VK_FORMAT_R32_SFLOAT,
         {1920, 1080}},
        {"linear 32-bit: 16 columns over", 1936, 1080, 0, Scissor(1920, 1080), 8, VK_FORMAT_R32_SFLOAT,
         {1936, 1080}},
        {"linear: one row over", 1920, 1081, 0, Scissor(1920, 1080), 8, VK_FORMAT_R32_SFLOAT, {1920, 1081}},
        {"micro-tiled: 8 x 8", 1927, 1087, 0, Scissor(1920, 1080), 13, VK_FORMAT_R8G8B8A8_UNORM, {1920, 1080}},
        {"no alignment entry: exact only", 1921, 1080, 0, Scissor(1920, 1080), 5 + 0, VK_FORMAT_R8G8B8A8_UNORM,
         {1920, 1080}},
        {"unknown texel size: exact only", 1921, 1080, 0, Scissor(1920, 1080), 14, VK_FORMAT_R4G4B4A4_UNORM_PACK16,
         {1921, 1080}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gpu::TargetRequest q = Colour(0x200000000, c.format, c.width, c.height);
        q.tag = c.tag;
        q.screenScissorBr = c.scissor;
        q.tileIndex = c.tile;
        EXPECT_EQ(Gpu::TargetExtent(q), c.expected);
    }
    // The table behind the tile case: 32-bit elements, tile index 14, one sample.
    EXPECT_EQ(Gpu::MacroTileAlignment(1, 14, 32).pitch, 128u);
    EXPECT_EQ(Gpu::MacroTileAlignment(1, 14, 32).height, 64u);
    EXPECT_EQ(Gpu::MacroTileAlignment(16, 7, 8).pitch, 128u); // above 8 samples reads as 8
    // A pitch of 0 means that there is no macro tile alignment for the index; index 40 must give
    // the same answer.
    EXPECT_EQ(Gpu::MacroTileAlignment(1, 9, 32).pitch, 0u);
    EXPECT_EQ(Gpu::MacroTileAlignment(1, 40, 32).pitch, 0u);
}

TEST(TargetSamples, HalvedToWhatTheDeviceHas) {
    struct Case {
        u32 requested;
        // A Vulkan sample mask, where the bit for a count has the value of that count: 0x5 is 1
        // and 4. The request is halved until its bit is present, so 128 on 0x5 goes 64, 32, 16, 8,
        // 4. One sample is the floor even when the mask lacks it, as in {1, 0x4, 1}.
        u32 supported;
        u32 expected;
    } cases[] = {{8, 0x7, 4}, {2, 0x1, 1}, {4, 0x5, 4}, {8, 0x1, 1}, {16, 0x3, 2}, {1, 0x4, 1}, {128, 0x5, 4}};
    for (const Case& c : cases) {
        EXPECT_EQ(Gpu::SupportedSamples(c.requested, c.supported), c.expected)
            << c.requested << " on " << c.supported;
    }
}

TEST(RenderTargets, OneTargetPerAddressSizeTexelSizeAndSamples) {
    TextureDevice d;
    SKIP_WITHOUT_DEVICE(d);
    Gpu::Renderer::Impl& s = d.s();
    const u64 base = s.mirror.mirrorBase + 0x100000;
    Gpu::Target* rgba8 = Gpu::FindOrCreateTarget(s, Colour(base, VK_FORMAT_R8G8B8A8_UNORM));
    ASSERT_NE(rgba8, nullptr);
    // R32_UINT and R8G8B8A8_UNORM both take 4 bytes a texel, so this finds the first target. The
    // 8-byte format further down cannot share it.
    EXPECT_EQ(Gpu::FindOrCreateTarget(s, Colour(base, VK_FORMAT_R32_UINT)), rgba8);
    EXPECT_EQ(rgba8->format, VK_FORMAT_R8G8B8A8_UNORM); // made with the first format
    Gpu::Target* rgba16 = Gpu::FindOrCreateTarget(s, Colour(base, VK_FORMAT_R16G16B16A16_SFLOAT));
    ASSERT_NE(rgba16, nullptr);
    EXPECT_NE(rgba16, rgba8);
    Gpu::TargetRequest depth = Colour(base, VK_FORMAT_D32_SFLOAT);
    depth.depth = true;
    Gpu::Target* d32 = Gpu::FindOrCreateTarget(s, depth);
    // The same request with stencil added: address, size and samples are unchanged, yet the
    // combined format must give a target of its own.
    depth.format = VK_FORMAT_D32_SFLOAT_S8_UINT;
    depth.stencil = true;
    Gpu::Target* d32s8 = Gpu::FindOrCreateTarget(s, depth);
    ASSERT_NE(d32, nullptr);
    ASSERT_NE(d32s8, nullptr);
    EXPECT_NE(d32, d32s8);
    EXPECT_EQ(d.t().targets.size(), 4u);
    // Each new image waits for its first clear, with its aspects.
    const std::vector<Gpu::NewImage> fresh = Gpu::TakeNewImages(s);
    ASSERT_EQ(fresh.size(), 4u);
    // The list keeps creation order, so entry 0 is the first target made and entry 3 the
    // depth-stencil one. Taking the list empties it, which is why the second call returns nothing.
    EXPECT_EQ(fresh[0].image, rgba8->image.image);
    EXPECT_EQ(fresh[3].aspect, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
    EXPECT_TRUE(Gpu::TakeNewImages(s).empty());
    // Colour targets render through views of other formats; depth targets are never storage.
    EXPECT_EQ(rgba8->image.usage & 0x17u, 0x17u);
    EXPECT_EQ(d32->image.usage, 0x27u);
    // A count the device lacks is keyed by the count it makes.
    Gpu::Target* multi = Gpu::FindOrCreateTarget(s, Colour(base, VK_FORMAT_R8G8B8A8_UNORM, 256, 128, 8));
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->samples, Gpu::SupportedSamples(8, s.sampleCounts));
    EXPECT_EQ(multi->image.usage & VK_IMAGE_USAGE_STORAGE_BIT, 0u);
}

// A colour target of 16384 x 16384 over a 64 KiB mapping is refused with its reason before any
// image or memory is made for it; one that fits the mapping is made.
TEST(RenderTargets, TargetsLargerThanTheMemoryMappedUnderThemAreRefused) {
    TextureDevice d;
    SKIP_WITHOUT_DEVICE(d);
    Gpu::Renderer::Impl& s = d.s();
    static u64 mapped = 0;
    // Assigned apart from the declaration because a static initialiser runs only once; a repeated
    // run in the same process would otherwise keep the first run's address. Being static is what
    // lets the lambda use it without a capture.
    mapped = s.mirror.mirrorBase + 0x100000;
    s.frontEnd.guestBacked = [](u64 begin, u64 end) { return begin >= mapped && end <= mapped + 0x10000; };
    const size_t before = d.t().targets.size();
    // 16384 * 16384 texels of 4 bytes is the 1073741824 bytes quoted in the message, against 65536
    // mapped.
    Gpu::TargetRequest huge = Colour(mapped, VK_FORMAT_R8G8B8A8_UNORM, 16384, 16384);
    EXPECT_EQ(Gpu::FindOrCreateTarget(s, huge), nullptr);
    EXPECT_TRUE(HasIssue(s, fmt::format("render target 16384x16384 at {:#x} (1073741824 bytes) is larger than the "
                                        "guest memory mapped under it",
                                        mapped)));
    EXPECT_EQ(d.t().targets.size(), before);
    EXPECT_TRUE(Gpu::TakeNewImages(s).empty());
    // 64 * 64 * 4 = 16384 bytes, which fits in the mapping, so the hook refuses by size and not by
    // address.
    EXPECT_NE(Gpu::FindOrCreateTarget(s, Colour(mapped, VK_FORMAT_R8G8B8A8_UNORM, 64, 64)), nullptr);
    s.frontEnd.guestBacked = nullptr;
}

TEST(RenderTargets, PresentationListsEveryTargetAtAnAddressAndStampsTheOneShown) {
    TextureDevice d;
    SKIP_WITHOUT_DEVICE(d);
    Gpu::Renderer::Impl& s = d.s();
    const u64 base = s.mirror.mirrorBase + 0x100000;
    // The depth target is made first but must be listed last, which shows that the list follows
    // the map's order and not the order of creation.
    Gpu::TargetRequest depthRequest = Colour(base, VK_FORMAT_D32_SFLOAT);
    depthRequest.depth = true;
    Gpu::Target* depth = Gpu::FindOrCreateTarget(s, depthRequest);
    Gpu::Target* small = Gpu::FindOrCreateTarget(s, Colour(base, VK_FORMAT_R8G8B8A8_UNORM, 128, 64));
    Gpu::Target* large = Gpu::FindOrCreateTarget(s, Colour(base, VK_FORMAT_R8G8B8A8_UNORM));
    Gpu::Target* elsewhere = Gpu::FindOrCreateTarget(s, Colour(base + 0x100000, VK_FORMAT_R8G8B8A8_UNORM));
    ASSERT_TRUE(depth && small && large && elsewhere);
    // Taken only after all four targets have been made, then held to the end of the test, over the
    // TargetsAt and MarkPresented calls.
    std::lock_guard lock(d.t().targetMapLock);
    const std::vector<Gpu::AddressTarget> found = Gpu::TargetsAt(s, base);
    // Map order: by width, then height, then format key (texel size 4 before the depth format).
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].image.image, small->image.image);
    EXPECT_EQ(found[0].image.width, 128u);
    EXPECT_EQ(found[1].image.image, large->image.image);
    EXPECT_EQ(found[2].image.image, depth->image.image);
    // The inner parentheses are needed: the preprocessor does not group by braces, so the commas
    // in the lists would split the macro's arguments.
    EXPECT_EQ((std::vector<bool>{found[0].depth, found[1].depth, found[2].depth}),
              (std::vector<bool>{false, false, true}));
    struct Case {
        u64 address;
        size_t index;
        Gpu::Target* stamped; // null: none
    } cases[] = {
        {base, 0, small},
        {base, 1, large},
        {base, 2, depth},
        {base, 3, nullptr},       // beyond the list
        {base + 0x40, 0, nullptr}, // no target there
    };
    u32 frame = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        // A new number for each case, 11 to 15, so a stamp left by an earlier case cannot pass for
        // one made by this call. The two null cases must leave all four targets without the new
        // number.
        s.frame.frameNumber = ++frame;
        Gpu::MarkPresented(s, c.address, c.index);
        for (Gpu::Target* t : {depth, small, large, elsewhere}) {
            if (t == c.stamped) {
                EXPECT_EQ(t->lastPresentedFrame.load(), frame);
            } else {
                EXPECT_NE(t->lastPresentedFrame.load(), frame);
            }
        }
    }
    EXPECT_TRUE(Gpu::TargetsAt(s, base + 0x40).empty());
}

TEST(RenderTargets, EightThreadsGetOneTargetPerKey) {
    TextureDevice d;
    SKIP_WITHOUT_DEVICE(d);
    Gpu::Renderer::Impl& s = d.s();
    const u64 base = s.mirror.mirrorBase;
    constexpr u32 kKeys = 6;
    const u64 before = d.t().textureGeneration.load();
    // Holds the threads until all eight have arrived, so that their first lookups compete to
    // create the same targets.
    std::barrier start(8);
    // Each thread writes only its own row, so the rows need no lock. They are read after the
    // joins.
    std::vector<std::array<Gpu::Target*, kKeys>> seen(8);
    std::vector<std::thread> threads;
    for (u32 i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            for (u32 round = 0; round < 3; ++round) {
                for (u32 k = 0; k < kKeys; ++k) {
                    // Thread 2 goes 2, 3, 4, 5, 0, 1. With six keys, threads 6 and 7 repeat the
                    // orders of threads 0 and 1.
                    const u32 key = (k + i) % kKeys; // each thread in its own order
                    // Keys lie 1 MiB apart and a target takes 256 * 128 * 4 = 128 KiB, so the six
                    // do not overlap.
                    seen[i][key] = Gpu::FindOrCreateTarget(s, Colour(base + key * 0x100000, VK_FORMAT_R8G8B8A8_UNORM));
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::set<Gpu::Target*> distinct;
    for (u32 i = 0; i < 8; ++i) {
        for (u32 k = 0; k < kKeys; ++k) {
            ASSERT_NE(seen[i][k], nullptr);
            EXPECT_EQ(seen[i][k], seen[0][k]);
            distinct.insert(seen[i][k]);
        }
    }
    EXPECT_EQ(distinct.size(), kKeys);
    EXPECT_EQ(d.t().targets.size(), kKeys);
    // Only the creations moved the generation.
    EXPECT_EQ(d.t().textureGeneration.load(), before + kKeys);
}

TEST(RenderTargets, AnotherThreadsFirstLookupMovesTheGenerationOnlyForAnUnboundTarget) {
    TextureDevice d;
    SKIP_WITHOUT_DEVICE(d);
    Gpu::Renderer::Impl& s = d.s();
    const Gpu::TargetRequest q = Colour(s.mirror.mirrorBase, VK_FORMAT_R8G8B8A8_UNORM);
    s.frame.frameNumber = 7;
    Gpu::Target* target = Gpu::FindOrCreateTarget(s, q);
    ASSERT_NE(target, nullptr);
    // Runs the lookup on a new thread, which has no cached result and must go through the shared
    // state. The join comes before the generation is read, so the value returned includes whatever
    // that lookup did.
    auto lookUpElsewhere = [&] {
        std::thread([&] { EXPECT_EQ(Gpu::FindOrCreateTarget(s, q), target); }).join();
        return d.t().textureGeneration.load();
    };
    const u64 g = d.t().textureGeneration.load();
    // The target was bound in frame 7 by its creation, so a lookup by another thread changes
    // nothing.
    EXPECT_EQ(lookUpElsewhere(), g);
    target->boundFrame = Gpu::kUnboundFrame; // texture binding read it as a texture
    EXPECT_EQ(lookUpElsewhere(), g + 1);
    EXPECT_EQ(target->boundFrame.load(), 7u);
    // Dropping the address entry is the second reason to move the generation: the next lookup has
    // to put the entry back, even though the target itself is still bound.
    d.t().targetAddresses.erase(q.address);
    EXPECT_EQ(lookUpElsewhere(), g + 2);
    EXPECT_TRUE(d.t().targetAddresses.contains(q.address));
    // The thread cache stamps the frame on every hit.
    s.frame.frameNumber = 9;
    EXPECT_EQ(Gpu::FindOrCreateTarget(s, q), target);
    EXPECT_EQ(target->lastUsedFrame.load(), 9u);
    EXPECT_EQ(target->boundFrame.load(), 9u);
}

TEST(RenderTargets, HostileSurfaceWordsGiveNoTarget) {
    TextureDevice d;
    SKIP_WITHOUT_DEVICE(d);
    Gpu::Renderer::Impl& s = d.s();
    int created = 0;
    // Copied before the call is replaced, so the wrapper can count and then forward to the real
    // function instead of calling itself.
    auto create = d.t().calls.createImage;
    d.t().calls.createImage = [&](const VkImageCreateInfo& info, VkImage* out) {
        ++created;
        return create(info, out);
    };
    // Surface words hold addresses in units of 256 bytes, so window - 1 is 256 bytes below the
    // mirror.
    const u32 window = static_cast<u32>(s.mirror.mirrorBase >> 8);
    const u32 windowEnd = static_cast<u32>((s.mirror.mirrorBase + s.mirror.mirrorSize) >> 8);
    constexpr u32 kRgba8 = 10 << 2;
    // Both are stored less one: (31 + 1) * 8 = 256 texels of pitch, and (511 + 1) * 64 = 32768
    // texels in the slice, which over 256 gives 128 rows.
    constexpr u32 kPitch256 = 31, kSlice256x128 = 511;
    // Each row spoils one property of words that otherwise work. Starting at windowEnd - 1 leaves
    // 256 bytes for a target of 131072. In the tallest case pitch 0 is 8 texels and the slice is
    // 0x400000 * 64 texels, which makes 33554432 rows.
    struct Case {
        const char* name;
        std::array<u32, 6> cb; // base, pitch, slice, view, info, attrib
    } cases[] = {
        {"no format", {window, kPitch256, kSlice256x128, 0, 0, 14}},
        {"format 15", {window, kPitch256, kSlice256x128, 0, 15 << 2, 14}},
        {"32-bit UNORM has no format", {window, kPitch256, kSlice256x128, 0, 4 << 2, 14}},
        {"128 samples", {window, kPitch256, kSlice256x128, 0, kRgba8, 14 | 7 << 12}},
        {"address 0", {0, kPitch256, kSlice256x128, 0, kRgba8, 14}},
        {"below the mirror's window", {window - 1, kPitch256, kSlice256x128, 0, kRgba8, 14}},
        {"beyond the window's end", {windowEnd, kPitch256, kSlice256x128, 0, kRgba8, 14}},
        {"runs past the window's end", {windowEnd - 1, kPitch256, kSlice256x128, 0, kRgba8, 14}},
        {"taller than the device's largest image", {window, 0, 0x3FFFFF, 0, kRgba8, 14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, since the message is the same for all of them and one left from
        // the case before would satisfy the check.
        s.reports.issues.clear();
        EXPECT_EQ(Gpu::FindOrCreateTarget(s, Gpu::ColorTargetRequest(c.cb.data(), 0, 0)), nullptr);
        EXPECT_TRUE(HasIssue(s, "render target allocation failed"));
    }
    EXPECT_EQ(created, 0);
    EXPECT_TRUE(d.t().targets.empty());
    // The same words with a sound format make one.
    const std::array<u32, 6> good{window, kPitch256, kSlice256x128, 0, kRgba8, 14};
    Gpu::Target* target = Gpu::FindOrCreateTarget(s, Gpu::ColorTargetRequest(good.data(), 0, 0));
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->width, 256u);
    EXPECT_EQ(target->height, 128u);
    // One creation after a count of zero also proves that the wrapper above is really the call in
    // use.
    EXPECT_EQ(created, 1);
}

TEST(RenderTargets, DepthStencilPreparation) {
    TextureDevice d;
    SKIP_WITHOUT_DEVICE(d);
    Gpu::Renderer::Impl& s = d.s();
    std::vector<u32> context(0x400, 0);
    const u32 zBase = static_cast<u32>((s.mirror.mirrorBase + 0x200000) >> 8);
    // 0x1000 units of 256 bytes put the stencil 1 MiB above the depth.
    const u32 stencilBase = zBase + 0x1000;
    context[0x010] = 3;         // Z_32_FLOAT, one sample
    context[0x011] = 1;         // 8-bit stencil
    context[0x014] = zBase;
    context[0x015] = stencilBase;
    // Pitch and height in tiles of 8, less one: (31 + 1) * 8 = 256 and (15 + 1) * 8 = 128.
    context[0x016] = 31 | 15 << 11; // 256 x 128
    context[0x200] = 1;         // stencil enabled
    struct Case {
        const char* name;
        u32 index;
        u32 value;
    } off[] = {
        {"16-bit depth", 0x010, 1},
        {"24-bit depth", 0x010, 2},
        {"stencil enable and clear off", 0x200, 0},
        {"no stencil buffer", 0x015, 0},
    };
    for (const Case& c : off) {
        SCOPED_TRACE(c.name);
        // A fresh copy each time, so only one register differs from the working set. These cases
        // run first because they expect both maps to be empty.
        std::vector<u32> changed = context;
        changed[c.index] = c.value;
        Gpu::PrepareDepthStencil(s, changed, 0);
        EXPECT_TRUE(d.t().targets.empty());
        EXPECT_TRUE(d.t().depthTargets.empty());
    }
    Gpu::PrepareDepthStencil(s, context, 0);
    ASSERT_EQ(d.t().depthTargets.size(), 1u);
    // The entry is found by the stencil's byte address, not the depth's, hence the shift back by
    // 8.
    const Gpu::DepthTargetEntry entry = d.t().depthTargets.at(static_cast<u64>(stencilBase) << 8);
    ASSERT_NE(entry.target, nullptr);
    EXPECT_EQ(entry.target->format, VK_FORMAT_D32_SFLOAT_S8_UINT);
    EXPECT_EQ(entry.target->width, 256u);
    // Again in the same frame: the stamp only.
    const u64 g = d.t().textureGeneration.load();
    s.frame.frameNumber = 3;
    Gpu::PrepareDepthStencil(s, context, 0);
    EXPECT_EQ(d.t().textureGeneration.load(), g);
    EXPECT_EQ(d.t().depthTargets.at(static_cast<u64>(stencilBase) << 8).frame, 3u);
    // A depth buffer outside the window makes nothing.
    context[0x014] = 1;
    Gpu::PrepareDepthStencil(s, context, 0);
    // Still the one target from before: the failed request adds nothing and removes nothing.
    EXPECT_EQ(d.t().targets.size(), 1u);
    EXPECT_TRUE(HasIssue(s, "render target allocation failed"));
}

TEST(RenderTargets, FormatViewsAreMadeOncePerFormat) {
    TextureDevice d;
    SKIP_WITHOUT_DEVICE(d);
    Gpu::Renderer::Impl& s = d.s();
    int views = 0;
    auto create = d.t().calls.createView;
    d.t().calls.createView = [&](const VkImageViewCreateInfo& info, VkImageView* out) {
        ++views;
        return create(info, out);
    };
    Gpu::Target* target = Gpu::FindOrCreateTarget(s, Colour(s.mirror.mirrorBase, VK_FORMAT_R8G8B8A8_UNORM));
    ASSERT_NE(target, nullptr);
    // Making a target may create views of its own, so the count is taken from here.
    const int made = views;
    const VkImageView uintView = Gpu::TargetView(s, target, VK_FORMAT_R8G8B8A8_UINT);
    ASSERT_NE(uintView, VK_NULL_HANDLE);
    EXPECT_EQ(Gpu::TargetView(s, target, VK_FORMAT_R8G8B8A8_UINT), uintView);
    std::thread([&] { EXPECT_EQ(Gpu::TargetView(s, target, VK_FORMAT_R8G8B8A8_UINT), uintView); }).join();
    EXPECT_NE(Gpu::TargetView(s, target, VK_FORMAT_R32_SFLOAT), uintView);
    // Four TargetView calls but two new views, one for UINT and one for SFLOAT; the repeats, one
    // of them on another thread, reuse the first.
    EXPECT_EQ(views, made + 2);
}

} // namespace
