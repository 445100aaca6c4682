/*
 * Checks what a texture bind gives for hand-built T# words: an alias of a render target, a texture
 * read from guest memory, or nothing. BindDevice wires a real device to the structures a bind
 * reads, and its helpers place targets and textures at chosen offsets in the mirror so that they
 * overlap on purpose. The outcome shows in three places: the returned slot, thread.currentBinding
 * and the renderer's target tables. Age matters as much as shape, so the tests set
 * target->boundFrame or move bind.change.frameNumber before they bind. A test has to look at skip
 * before it touches the device.
 */
#include <bit>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "device_fixture.h"
#include "gpu/vulkan/textures/binding.h"
#include "gpu/vulkan/textures/image_calls.h"
#include "gpu/vulkan/textures/targets.h"
#include "gpu/vulkan/textures/tsharp_words.h"

namespace {

using TestSupport::TSharpFields;
using TestSupport::TSharpWords;

// Members are built in declaration order and lists is made from current and previous, so those two
// must stay above it.
struct BindDevice : TexturesTest::TextureDevice {
    BindDevice() {
        // With a reason in skip the device set-up did not finish, so nothing here may use s() or
        // t(). images then stays null, which the destructor takes as the sign that there is
        // nothing to release.
        if (!skip.empty()) {
            return;
        }
        Gpu::LinkGuestTextures(t());
        images = std::make_unique<Gpu::RendererTextureImages>(s());
        bind.r = &s();
        bind.textures = &textures;
        bind.describe.physicalDevice = s().queues.physicalDevice;
        bind.describe.reports = &s().reports;
        // The mirror is given as its start and end addresses, not as start and size.
        bind.describe.mirror = {s().mirror.mirrorBase, s().mirror.mirrorBase + s().mirror.mirrorSize};
        bind.describe.images = images.get();
        bind.change.lists = &lists;
        bind.change.pendingUploads = &pending;
        bind.change.textureLock = &t().textureLock;
        // Starting at 20 rather than 0 leaves room to place a target in the past: Colour subtracts
        // boundAgo from this unsigned number, which would wrap if boundAgo were larger.
        bind.change.frameNumber = 20;
    }
    ~BindDevice() {
        // Guest textures must be released in this body, while images still exists and before the
        // base destructor takes the descriptor pool and the device objects down.
        if (images != nullptr) {
            for (auto& [hash, tex] : textures.guestTextures) {
                Gpu::ReleaseGuestTex(textures, *images, tex);
            }
        }
    }
    // Makes a target at an offset in the mirror and pretends it was last rendered to boundAgo
    // frames ago. With the default of 1 in frame 20, boundFrame becomes 19. Null comes back when
    // the target could not be made, so callers assert on the result.
    Gpu::Target* Colour(u64 offset, u32 w, u32 h, VkFormat format = VK_FORMAT_R8G8B8A8_UNORM, u32 boundAgo = 1) {
        Gpu::TargetRequest q;
        q.address = s().mirror.mirrorBase + offset;
        q.width = w;
        q.height = h;
        q.format = format;
        q.tileIndex = 8;
        Gpu::Target* target = Gpu::FindOrCreateTarget(s(), q);
        // EXPECT, not ASSERT: the fatal form returns without a value and cannot be used in a
        // function that returns a pointer.
        EXPECT_NE(target, nullptr);
        if (target != nullptr) {
            target->boundFrame = bind.change.frameNumber - boundAgo;
        }
        return target;
    }
    // Describes a texture by the same kind of mirror offset that Colour takes, so equal offsets
    // put it exactly over the target. The defaults, data format 10 and type 9, are the pair the
    // tests use for a plain 2D view of an R8G8B8A8 target.
    std::array<u32, 8> Words(u64 offset, u32 w, u32 h, u32 dataFormat = 10, u32 type = 9) {
        TSharpFields f;
        f.address = s().mirror.mirrorBase + offset;
        f.width = w;
        f.height = h;
        f.pitch = w;
        f.dataFormat = dataFormat;
        f.type = type;
        return TSharpWords(f);
    }
    // Returns the slot, 0 meaning that nothing was bound. What was bound is left in
    // thread.currentBinding, which describes the latest bind, so it has to be checked before
    // binding again.
    u32 Bind(const std::array<u32, 8>& words, u8 imageKind = 1, bool written = false) {
        return Gpu::BindTexture(bind, thread, words.data(), {imageKind, 0}, written, false);
    }

    std::unique_ptr<Gpu::RendererTextureImages> images;
    Gpu::GuestTextures textures;
    std::vector<Gpu::GpuWrite> current, previous;
    Gpu::GpuWriteState lists{current, previous};
    std::vector<Gpu::GuestTex*> pending;
    Gpu::TextureBindServices bind;
    Gpu::TextureBindThread thread;
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave the helper and the test would run on.
#define SKIP_WITHOUT_DEVICE(d)    \
    if (!(d).skip.empty()) {      \
        GTEST_SKIP() << (d).skip; \
    }

TEST(TextureBinding, ADescriptorThatIsNoImageBindsNothing) {
    BindDevice d;
    SKIP_WITHOUT_DEVICE(d);
    // Through the stage gathering's binder.
    Gpu::TextureSideBinder binder(d.bind, [&]() -> Gpu::TextureBindThread& { return d.thread; });
    Gcn::SlotSpec spec;
    spec.dim = 1;
    Gpu::TextureBinding binding;
    // The 99 and the false below are deliberately wrong starting values: the test passes only if
    // the binder writes both outputs even when it binds nothing.
    binding.slot = 99;
    bool cacheable = false;
    // The last argument replaces the default type 9 with 0, and that alone makes these words no
    // image.
    const auto words = d.Words(0x1000000, 64, 64, 10, 0);
    EXPECT_EQ(binder.Bind(words.data(), spec, false, false, binding, cacheable), 0u);
    EXPECT_EQ(binding.slot, 0u);
    EXPECT_TRUE(cacheable);
    EXPECT_TRUE(d.textures.guestTextures.empty());
}

TEST(TextureBinding, ARecentTargetIsAliasedAndAStaleAliasIsDropped) {
    BindDevice d;
    SKIP_WITHOUT_DEVICE(d);
    Gpu::Target* target = d.Colour(0x2000000, 1280, 720);
    ASSERT_NE(target, nullptr);
    // Same offset and extent as the target, which was bound one frame ago, so the first bind
    // aliases it.
    const auto words = d.Words(0x2000000, 1280, 720);
    const u32 slot = d.Bind(words);
    EXPECT_NE(slot, 0u);
    EXPECT_EQ(Gpu::BindingTarget(d.thread.currentBinding), target);
    EXPECT_EQ(d.thread.currentBinding.guestTex, nullptr);
    ASSERT_EQ(d.thread.use.resourceUses.size(), 1u);
    EXPECT_EQ(d.thread.use.resourceUses[0].handle, reinterpret_cast<u64>(target->image.image));
    EXPECT_EQ(target->lastUsedFrame.load(), d.bind.change.frameNumber);

    // Three frames after the target was last bound for rendering.
    d.bind.change.frameNumber += 2;
    // Taken just before the bind so that the check below sees exactly one step: dropping the alias
    // must raise the generation once. The first bind had set lastUsedFrame to 20, yet that does
    // not save the alias in frame 22, because its age is counted from boundFrame, 19.
    const u64 generation = d.t().textureGeneration.load();
    const u32 texture = d.Bind(words);
    EXPECT_NE(texture, 0u);
    EXPECT_FALSE(d.t().targetAddresses.contains(target->address));
    EXPECT_EQ(d.t().textureGeneration.load(), generation + 1);
    ASSERT_NE(d.thread.currentBinding.guestTex, nullptr) << "read from guest memory";
    // The replacement texture has to be queued for upload, and only once, since its contents come
    // from guest memory rather than from the target.
    EXPECT_EQ(d.pending, std::vector<Gpu::GuestTex*>{static_cast<Gpu::GuestTex*>(d.thread.currentBinding.guestTex)});
    EXPECT_EQ(d.Bind(words), texture) << "the same view again";
}

TEST(TextureBinding, TheSmallestTargetThatHoldsTheTextureIsChosen) {
    BindDevice d;
    SKIP_WITHOUT_DEVICE(d);
    // The larger target is the more recently bound, frame 20 against 19, so picking the small one
    // for 1280 x 720 shows that fit decides and not recency. At 1600 x 900 the small one no longer
    // holds the texture and the choice moves to the 1920 x 1080 target.
    Gpu::Target* small = d.Colour(0x3000000, 1280, 720, VK_FORMAT_R8G8B8A8_UNORM, 1);
    Gpu::Target* large = d.Colour(0x3000000, 1920, 1080, VK_FORMAT_R8G8B8A8_UNORM, 0);
    ASSERT_TRUE(small != nullptr && large != nullptr && small != large);
    EXPECT_NE(d.Bind(d.Words(0x3000000, 1280, 720)), 0u);
    EXPECT_EQ(Gpu::BindingTarget(d.thread.currentBinding), small);
    EXPECT_NE(d.Bind(d.Words(0x3000000, 1600, 900)), 0u);
    EXPECT_EQ(Gpu::BindingTarget(d.thread.currentBinding), large) << "only the large one holds it";
}

TEST(TextureBinding, OddDescriptorsOverTargetsGiveNothingOrAnOrdinaryTexture) {
    BindDevice d;
    SKIP_WITHOUT_DEVICE(d);
    Gpu::Target* target = d.Colour(0x4000000, 256, 128);
    ASSERT_NE(target, nullptr);
    // Every row is laid over the same 256 x 128 target. Two rows alias: data format 5 differs from
    // the target's format but has the same texel size, and 1 x 1 is smaller than the target yet
    // held by it. The rest differ in texel size, extent, view type or format and must not reach
    // the target.
    struct Case {
        const char* name;
        u32 width, height, dataFormat, type;
        u8 imageKind;
        bool written;
        bool aliases; // the target holds it
    } cases[] = {
        {"larger than the target", 512, 512, 10, 9, 1, false, false},
        {"block-compressed", 256, 128, 37, 9, 1, false, false},
        {"another texel size", 256, 128, 1, 9, 1, false, false},
        {"the same texel size in another format", 256, 128, 5, 9, 1, false, true},
        {"no such format", 256, 128, 63, 9, 1, false, false},
        {"a multisampled view", 256, 128, 10, 14, 6, false, false},
        {"a 3D view", 256, 128, 10, 10, 4, false, false},
        {"a cube view", 256, 128, 10, 11, 5, false, false},
        {"one texel", 1, 1, 10, 9, 1, false, true},
        {"the largest size", 16384, 16384, 10, 9, 1, false, false},
        {"written as a multisampled image", 256, 128, 10, 14, 7, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        target->boundFrame = d.bind.change.frameNumber; // recent: the alias stays
        const u32 slot = d.Bind(d.Words(0x4000000, c.width, c.height, c.dataFormat, c.type), c.imageKind, c.written);
        if (c.aliases) {
            EXPECT_NE(slot, 0u);
            EXPECT_EQ(Gpu::BindingTarget(d.thread.currentBinding), target);
        } else {
            // Either refusal is accepted, no slot at all or an ordinary guest texture, because
            // what matters is that the target's image is not the one bound.
            EXPECT_TRUE(slot == 0 || d.thread.currentBinding.guestTex != nullptr) << "slot " << slot;
            EXPECT_NE(Gpu::BindingTarget(d.thread.currentBinding), target);
        }
    }
    // A mismatch must not count as staleness: after all the refused binds the target is still
    // found by its address.
    EXPECT_TRUE(d.t().targetAddresses.contains(target->address));
}

TEST(TextureBinding, MultisampleTargetsAliasOnlyMultisampleViews) {
    BindDevice d;
    SKIP_WITHOUT_DEVICE(d);
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(d.s().queues.physicalDevice, &props);
    // The fixture keeps only the sample counts that colour, depth, stencil and sampled images
    // share. This target needs colour support alone, so the wider colour limit replaces them.
    d.s().sampleCounts = props.limits.framebufferColorSampleCounts;
    Gpu::TargetRequest q;
    q.address = d.s().mirror.mirrorBase + 0x5000000;
    q.width = 128;
    q.height = 64;
    q.format = VK_FORMAT_R8G8B8A8_UNORM;
    q.samples = 4;
    Gpu::Target* target = Gpu::FindOrCreateTarget(d.s(), q);
    ASSERT_NE(target, nullptr);
    // Asking for 4 samples does not guarantee them, so the count is read back from the target;
    // with a single sample there is nothing to test.
    if (target->samples < 2) {
        GTEST_SKIP() << "the device makes no multisample colour targets";
    }
    struct Case {
        const char* name;
        u32 type;
        u8 imageKind;
        bool written;
        bool aliases;
    } cases[] = {
        {"sampled as 2D", 9, 1, false, false},
        {"sampled as multisampled 2D", 14, 6, false, true},
        {"written as multisampled 2D", 14, 6, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        target->boundFrame = d.bind.change.frameNumber;
        const u32 slot = d.Bind(d.Words(0x5000000, 128, 64, 10, c.type), c.imageKind, c.written);
        // Compares two booleans, so a row fails both when an expected alias is missing and when an
        // unwanted one appears.
        EXPECT_EQ(Gpu::BindingTarget(d.thread.currentBinding) == target, c.aliases);
        if (!c.aliases) {
            EXPECT_TRUE(slot == 0 || d.thread.currentBinding.guestTex != nullptr) << "slot " << slot;
        }
    }
    EXPECT_TRUE(d.t().targetAddresses.contains(target->address)) << "a multisample target keeps its alias";
}

// A 128 x 64 depth and stencil target of 4 samples (as many as the device makes), known this frame
// by its stencil address, mirror base + 0x6100000, as the frame's draws prepare it.
Gpu::Target* PreparedMultisampledDepthTarget(BindDevice& d) {
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(d.s().queues.physicalDevice, &props);
    d.s().sampleCounts = props.limits.framebufferDepthSampleCounts;
    Gpu::TargetRequest q;
    // The depth plane's address. The stencil address used as the key below is 0x100000 higher, so
    // a texture at that address is not found through the target's own address.
    q.address = d.s().mirror.mirrorBase + 0x6000000;
    q.width = 128;
    q.height = 64;
    q.format = VK_FORMAT_D32_SFLOAT_S8_UINT;
    q.depth = q.stencil = true;
    q.samples = 4;
    Gpu::Target* target = Gpu::FindOrCreateTarget(d.s(), q);
    if (target != nullptr) {
        // The entry pairs the target with the frame that prepared it. A test makes it out of date
        // just by raising frameNumber, without touching the entry.
        d.t().depthTargets[d.s().mirror.mirrorBase + 0x6100000] = {target, d.bind.change.frameNumber};
    }
    return target;
}

// A program that reads the stencil plane of a multisampled depth target (as unsigned words) gets a
// stencil view of the target's image in the uint binding, only while the target is the one the
// frame's draws prepared at that stencil address.
TEST(TextureBinding, TheStencilOfAMultisampledDepthTargetBindsItsStencilView) {
    BindDevice d;
    SKIP_WITHOUT_DEVICE(d);
    Gpu::Target* target = PreparedMultisampledDepthTarget(d);
    ASSERT_NE(target, nullptr);
    if (target->samples < 2) {
        GTEST_SKIP() << "the device makes no multisample depth targets";
    }
    const auto words = d.Words(0x6100000, 128, 64, 1, 14);
    // Through the stage gathering's binder, with the slot of such a program.
    Gpu::TextureSideBinder binder(d.bind, [&]() -> Gpu::TextureBindThread& { return d.thread; });
    Gcn::SlotSpec spec;
    spec.dim = 6;
    spec.forceUint = 1;
    Gpu::TextureBinding binding;
    // Starts true so that the first case proves the binder clears it. The same words bind in frame
    // 20 and do not in frame 21, so such a result must not be marked cacheable.
    bool cacheable = true;
    struct Case {
        const char* name;
        u32 framesLater;
        bool bound;
    } cases[] = {{"prepared this frame", 0, true}, {"prepared a frame before", 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied so that the count below covers this bind alone.
        d.thread.use.resourceUses.clear();
        // The steps add up over the cases: the first stays in frame 20, the second binds in frame
        // 21 while the entry still says 20.
        d.bind.change.frameNumber += c.framesLater;
        const u32 slot = binder.Bind(words.data(), spec, false, true, binding, cacheable);
        // The reported issues are gathered as the failure message, so a missing slot shows the
        // renderer's own reason.
        std::string issues;
        for (const std::string& i : d.s().reports.issues) issues += i + "\n";
        EXPECT_EQ(slot != 0, c.bound) << issues;
        EXPECT_FALSE(cacheable);
        EXPECT_EQ(d.thread.use.resourceUses.size(), c.bound ? 1u : 0u);
        if (c.bound) {
            EXPECT_EQ(d.thread.use.resourceUses[0].handle, reinterpret_cast<u64>(target->image.image));
            // The view is looked up by its packed key: 13 starts at bit 44, and 0x40000, which is
            // bit 18, lands on bit 62.
            EXPECT_EQ(target->viewSlots.count((13ull | 0x40000) << 44), 1u) << "the uint 2D multisample binding";
        }
    }
}

// The stage preparation asks whether a T# names such a stencil plane before it has the slot read
// it: the target must be this frame's at that address, with the T#'s sample count and extent.
TEST(TextureBinding, ATSharpNamesAMultisampledStencilOnlyWithItsTargetsSamplesAndExtent) {
    BindDevice d;
    SKIP_WITHOUT_DEVICE(d);
    Gpu::Target* target = PreparedMultisampledDepthTarget(d);
    ASSERT_NE(target, nullptr);
    if (target->samples < 2) {
        GTEST_SKIP() << "the device makes no multisample depth targets";
    }
    Gpu::TextureSideBinder binder(d.bind, [&]() -> Gpu::TextureBindThread& { return d.thread; });
    // Taken from the samples the target really has, not from the 4 that were asked for: 4 gives 2,
    // and 2 gives 1.
    const u32 samplesLog2 = static_cast<u32>(std::countr_zero(target->samples));
    // The first row matches in everything; each later row changes one thing, so a wrong answer
    // points at the check that is missing.
    struct Case {
        const char* name;
        u64 offset;
        u32 width;
        u32 samplesLog2;
        u32 framesLater;
        bool names;
    } cases[] = {
        {"this frame's target", 0x6100000, 128, samplesLog2, 0, true},
        {"another address", 0x6200000, 128, samplesLog2, 0, false},
        {"another width", 0x6100000, 64, samplesLog2, 0, false},
        {"another sample count", 0x6100000, 128, samplesLog2 + 1, 0, false},
        {"a frame later", 0x6100000, 128, samplesLog2, 1, false},
    };
    // Each case counts from this saved frame, so the rows do not depend on their order.
    const u32 frame = d.bind.change.frameNumber;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d.bind.change.frameNumber = frame + c.framesLater;
        auto words = d.Words(c.offset, c.width, 64, 1, 14);
        // Word 3 carries the sample count as a power of two in bits 16 to 19. The mask clears them
        // and the new value goes in: for 4 samples 2 << 16, or 0x20000.
        words[3] = (words[3] & ~0xF0000u) | c.samplesLog2 << 16;
        EXPECT_EQ(binder.MultisampledStencil(words.data()), c.names);
    }
}

// While a frame dump collects its per-draw lines, each bind adds what it bound to the draw's line:
// the T#'s fields, " RT" over a render target, and a texture's level count with the share of its
// pages the mirror has hashed.
TEST(TextureBinding, ADumpedDrawsLineNamesTheTexturesItBinds) {
    BindDevice d;
    SKIP_WITHOUT_DEVICE(d);
    // This target serves the second case. The guest texture of the first lies 1 MiB higher, far
    // beyond the 16 KiB of a 64 x 64 image with 4-byte texels, so the two do not overlap.
    ASSERT_NE(d.Colour(0x7000000, 64, 64), nullptr);
    struct Case {
        const char* name;
        u64 offset;
        const char* tail;
    } cases[] = {
        {"a guest texture", 0x7100000, " tile 8 type 9 kind 0 lv1 mem 0%"},
        {"a render target", 0x7000000, " tile 8 type 9 kind 0 RT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d.s().reports.collectDrawLines = true;
        // Reset for each case because a bind extends the last line; otherwise the second case
        // would also carry the first one's text.
        d.s().reports.drawLines = {"draw 7"};
        EXPECT_NE(d.Bind(d.Words(c.offset, 64, 64)), 0u);
        EXPECT_EQ(d.s().reports.drawLines.back(),
                  fmt::format("draw 7 | T {:x} 64x64 fmt 10/0{}", d.s().mirror.mirrorBase + c.offset, c.tail));
    }
    d.s().reports.collectDrawLines = false;
}

} // namespace
