// Stage resource gathering over fake guest memory, a scan the tests write and a fake compiler.
#include <bit>
#include <memory>

#include <gtest/gtest.h>

#include "gpu/vulkan/stages/descriptors.h"
#include "gpu/vulkan/stages/gather.h"
#include "gpu/vulkan/stages/fake_guest.h"
#include "gpu/vulkan/stages/prepare.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {
namespace {

using Testing::FakeGuest;

// Runs GatherStageResources over hand-built scans and fake guest memory, and checks what comes
// out: the shader's words, the patches, the cache hits and the module. A test fills guest memory,
// the user-data registers and the scan, then calls the fixture's Gather, which resolves the
// descriptors into the thread's request as preparation would and makes one gathering call. The
// GatherThread outlives these calls, so repeated gathers in one test share its binding cache, and
// a test that wants a cold one assigns a fresh thread. The fake compiler returns a fixed non-null
// module at once, so nothing here needs a device.
class OneModule final : public StageCompiler {
public:
    std::shared_future<Compiled> Start(const StageRequest& r, u64 a) override {
        std::promise<Compiled> p;
        p.set_value(CompileNow(r, a));
        return p.get_future().share();
    }
    Compiled CompileNow(const StageRequest& r, u64) override {
        ++compiles;
        Compiled c;
        c.key = r.inputKey;
        c.module = reinterpret_cast<VkShaderModule>(0x100);
        return c;
    }
    bool Cached(u64) override { return false; }
    bool Usable(u8, const Compiled& c) override { return c.module != nullptr; }
    void Destroy(const Compiled&) override {}
    int compiles = 0;
};

// No loads follow the root, so the descriptor's own words start at userData[root]. A four-word
// descriptor at root 15 would need registers 15 to 18 and cannot be resolved from the 16 there
// are.
DescriptorPath InRegisters(u8 root) { return {root, 0, {}}; }
// One load: userData[root] and the next register form a 64-bit pointer, and the descriptor lies
// behind it. A test that sets just the low register relies on the high one being zero.
DescriptorPath Behind(u8 root, u32 offset) { return {root, 1, {offset}}; }

// Members are initialised in declaration order: `resolution` is built from `tables` and
// `compiler`, and `g` from `scans` and `resolution`, so each must stay below what it is built
// from. `words` is what the last gather wrote, while `patches` and `samplerCalls` add up over a
// whole test.
struct GatherFixture : ::testing::Test {
    FakeGuest guest;
    ScanMap scans;
    ShaderTables tables;
    OneModule compiler;
    StageResolution resolution{tables, compiler};
    StageGathering g{scans, resolution};
    GatherThread t;
    ProgramLoadScan scan;
    u32 userData[16] = {};
    std::vector<u32> words;
    std::vector<std::array<u64, 3>> patches;
    int samplerCalls = 0;

    void SetUp() override {
        // The reader carries a pointer to `guest`, not a copy, so regions a test maps later are
        // seen as well.
        g.services.read = guest.Reader();
        resolution.frameDump = true;
        // The slot number gives away the sampler's first word (sampler 3 becomes 103), and the
        // counter tells a fresh binding from a cached one, which does not call this.
        g.samplerSlot = [this](const u32* s) {
            ++samplerCalls;
            return 100 + s[0];
        };
        g.mirrorEnd = 1ull << 40;
    }
    // Gathers the vertex stage of a program whose request the test made.
    ShaderRef Gather() {
        t.request.scan = &scan;
        // The key is the same for every call, so gathers in one test land on the same program's
        // bindings. A test about several programs has to set its own keys.
        t.request.stageKey = 0xABC;
        // The request lives in the thread between calls, so the lists are emptied first; otherwise
        // the descriptors of earlier gathers would pile up in front of the new ones.
        t.request.slotDescriptors.clear();
        for (const Gcn::ResourceRecord& s : scan.slots) {
            // Kind 2 is a sampler, whose descriptor is 16 bytes; the other kinds are read as 32. A
            // path that cannot be read still pushes an entry, which keeps slotDescriptors parallel
            // to scan.slots.
            t.request.slotDescriptors.push_back(
                ResolvePath(g.services.read, userData, s.path, s.kind == 2 ? 16 : 32));
        }
        t.request.typedBuffers.clear();
        for (const DescriptorPath& p : scan.typedBuffers) {
            t.request.typedBuffers.push_back(ResolvePath(g.services.read, userData, p, 16));
        }
        GatherCall call;
        call.stage = 0;
        call.address = 0x1000;
        call.userData = userData;
        call.prepared = true;
        // A patch is kept as destination, guest source address and byte count, in that order.
        call.addPatch = [this](u32 d, u64 s, u64 n) { patches.push_back({d, s, n}); };
        ShaderRef out;
        u64 mask = 0;
        GatherStageResources(g, t, call, words, out, mask);
        return out;
    }
    // Word 1 shares its bits: the low 16 hold the top of the 48-bit base and the stride starts at
    // bit 16. Base 0xFFFFFFFFF000 with stride 0x3FFF gives words 0xFFFFF000 and 0x3FFFFFFF. A base
    // wider than 48 bits would run into the stride.
    void PutVSharp(u64 at, u64 base, u32 stride, u32 records) {
        guest.Words(at, {static_cast<u32>(base), static_cast<u32>(base >> 32) | stride << 16, records, 0});
    }
};

// A stride of 0 makes `records` a byte count, otherwise the size is stride times records. So
// stride 0 with 8 records covers two words of a 16-byte range and the last two become zero, while
// stride 4 with 3 records is 12 bytes, and the range 4 to 16 yields 0x22, 0x33 and one zero. The
// range that crosses the end of the 0x100-byte region at 0xF8 is refused by the reader and comes
// out as zeros.
TEST_F(GatherFixture, ConstantWordsCopyWhatTheBufferHoldsAndZeroTheRest) {
    guest.Map(0x10000, 0x100);
    guest.Words(0x10000, {0x11, 0x22, 0x33, 0x44});
    guest.Map(0x20000, 0x100); // descriptors
    struct Case {
        const char* name;
        u64 base;
        u32 stride;
        u32 records;
        u32 begin;
        u32 end;
        std::vector<u32> want;
    } cases[] = {
        {"shorter than the range", 0x10000, 0, 8, 0, 16, {0x11, 0x22, 0, 0}},
        {"strided", 0x10000, 4, 3, 4, 16, {0x22, 0x33, 0}},
        {"begin past the buffer", 0x10000, 0, 8, 8, 16, {0, 0}},
        {"leaves readable memory", 0x10000, 0, 0x1000, 0xF8, 0x108, {0, 0, 0, 0}},
        {"stride times records overflows the window", 0xFFFFFFFFF000, 0x3FFF, 0xFFFFFFFF, 0x10, 0x20, {0, 0, 0, 0}},
        {"a null base", 0, 0, 16, 0, 8, {0, 0}},
    };
    for (const Case& c : cases) {
        PutVSharp(0x20000, c.base, c.stride, c.records);
        userData[0] = 0x20000;
        scan = {};
        // The last field tells the forms apart: 1 goes through a V#, 0 takes the registers as a
        // plain pointer. The pointer range follows in every case to show that a short or
        // unreadable buffer still fills its full number of words and does not shift what comes
        // after.
        scan.constants = {{Behind(0, 0), c.begin, c.end, 1}, {InRegisters(4), 0, 8, 0}};
        userData[4] = 0x10000; // a pointer form range: the next words, unmoved
        userData[5] = 0;
        Gather();
        std::vector<u32> want = c.want;
        want.insert(want.end(), {0x11, 0x22});
        EXPECT_EQ(words, want) << c.name;
    }
}

// A program keeps four bindings. Each draw changes the sampler word and so the binding key, and
// samplerCalls rises only on a miss, which makes it the measure of what was evicted.
TEST_F(GatherFixture, TheFifthBindingEvictsTheLeastRecent) {
    scan.slots = {{2, InRegisters(0), 0}};
    auto draw = [&](u32 sampler) {
        userData[0] = sampler;
        Gather();
        return words.back();
    };
    for (u32 s = 1; s <= 4; ++s) {
        EXPECT_EQ(draw(s), 100 + s);
    }
    EXPECT_EQ(samplerCalls, 4);
    // Without this touch sampler 1 would be the oldest and the fifth binding would push it out
    // instead of 2.
    draw(1); // hit, and now the most recent
    EXPECT_EQ(samplerCalls, 4);
    EXPECT_EQ(t.cacheHits, 1u);
    draw(5); // evicts 2
    EXPECT_EQ(samplerCalls, 5);
    // All four must hit, whatever the order; a miss here would also evict another binding and
    // raise the count further.
    for (u32 s : {1u, 3u, 4u, 5u}) {
        EXPECT_EQ(draw(s), 100 + s);
    }
    EXPECT_EQ(samplerCalls, 5) << "four kept bindings";
    draw(2);
    EXPECT_EQ(samplerCalls, 6);

    // Sampler 2 was bound by the draw just before, so the miss that follows can come only from the
    // generation.
    std::atomic<u64> generation{7};
    g.textureGeneration = &generation;
    draw(2);
    EXPECT_EQ(samplerCalls, 7) << "a new texture generation misses";
}

// The 56 image slots take 9 words each, 504 together. An unresolved typed buffer adds one and a
// resolved one two, and 7 more words make up the rest, so the two cases fall at 512 and 513, on
// either side of the limit.
TEST_F(GatherFixture, AKeyOver512WordsIsNeverCached) {
    struct Case {
        u8 typedBufferRoot; // 0: resolved, two words; 15: unresolved, one word
        size_t keyWords;
        bool cached;
    } cases[] = {{15, 512, true}, {0, 513, false}};
    for (const Case& c : cases) {
        // A fresh thread starts the hit count at zero and holds no binding from the previous case.
        t = GatherThread{};
        scan = {};
        scan.slots.assign(56, {0, InRegisters(0), 0}); // 56 T#s in the registers: 9 words each
        scan.typedBuffers = {InRegisters(c.typedBufferRoot)};
        Gather();
        // The key is rebuilt from the request the gather left in the thread, and the return value
        // is its length in words.
        EXPECT_EQ(BuildBindingKey(t, GatherCall{}), c.keyWords);
        // An identical second gather hits if the first was stored; over the limit it has to do the
        // work again.
        Gather();
        EXPECT_EQ(t.cacheHits, c.cached ? 1u : 0u) << c.keyWords;
    }
}

// The writes [0x40100, 0x40200) and [0x40200, 0x40300) share an edge and together fill the
// constant range, 0x100 to 0x300 behind 0x40000. The result must be a single patch of 0x200 bytes
// to destination 0, not two of 0x100.
TEST_F(GatherFixture, TouchingGpuWritesGiveOnePatch) {
    guest.Map(0x40000, 0x400);
    userData[0] = 0x40000;
    scan.constants = {{InRegisters(0), 0x100, 0x300, 0}};
    const GpuWrite current[] = {{0x40100, 0x40200, 1, nullptr, 0, 0}, {0x40200, 0x40300, 2, nullptr, 0, 0}};
    g.writes.current = current;
    g.writes.visibleCurrent = 2;
    Gather();
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0], (std::array<u64, 3>{0, 0x40100, 0x200}));
}

// Of four writes just one piece is left: [0x7000, 0x9000) loses its upper half to the transient
// range that starts at 0x8000, leaving [0x7000, 0x8000). A transient range cuts a write down
// rather than dropping it whole.
TEST(CoveredPieces, TransientRangesAndLazyWritesAreLeftOut) {
    const GpuWrite previous[] = {
        {0x1000, 0x2000, 1, nullptr, 0, 0}, // inside the transient range
        {0x3000, 0x4000, 2, nullptr, 1, 0}, // lazy
        {0x5000, 0x6000, 3, nullptr, 0, 1}, // the CPU copies it
        {0x7000, 0x9000, 4, nullptr, 0, 0}, // half inside
    };
    const GuestRange transient[] = {{0x0800, 0x2800}, {0x8000, 0xA000}};
    GpuWriteLists lists;
    lists.previous = previous;
    lists.transient = transient;
    std::vector<GuestRange> out;
    CoveredPieces(lists, 0, 0x10000, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (GuestRange{0x7000, 0x8000}));
}

} // namespace
} // namespace Gpu

namespace Gpu {
namespace {

// The motion shader's table ends with the frame-rate scale the renderer holds for the submission,
// on a first gathering and on the binding cache's hits alike.
TEST_F(GatherFixture, TheMotionShaderTakesTheSubmissionsFrameRateScale) {
    auto renderer = std::make_unique<Renderer::Impl>();
    guest.Map(0x10000, 0x100);
    userData[0] = 0x10000;
    scan.constants = {{InRegisters(0), 0, 8, 0}};
    t.request.recognised = kMotionShader;
    // The range of 8 bytes gives two words and the scale is the third. The first round fills the
    // cache and the other two hit it, so the scale has to be written on each gather and cannot
    // come from the stored binding.
    for (const float scale : {1.0f, 2.0f, 1.25f}) {
        renderer->frontEnd.frameRateScale = scale;
        g.services = RendererStageServices(*renderer, guest.Reader());
        Gather();
        ASSERT_EQ(words.size(), 3u);
        EXPECT_EQ(words.back(), std::bit_cast<u32>(scale)) << scale;
    }
    EXPECT_EQ(t.cacheHits, 2u);
}

// Both gatherings see the same thread, scan, stage key and descriptors; only the gathering object
// differs. A binding found by key alone would return module 0x100 and count a hit.
TEST_F(GatherFixture, AThreadMovingToAnotherRendererKeepsNoneOfTheFirstOnesStages) {
    scan.slots = {{2, InRegisters(0), 0}};
    ASSERT_EQ(Gather().module, reinterpret_cast<VkShaderModule>(0x100));
    class OtherModule final : public StageCompiler {
    public:
        // A default shared_future has no state to wait on, so the module expected here has to come
        // through CompileNow.
        std::shared_future<Compiled> Start(const StageRequest&, u64) override { return {}; }
        Compiled CompileNow(const StageRequest& r, u64) override {
            Compiled c;
            c.key = r.inputKey;
            c.module = reinterpret_cast<VkShaderModule>(0x200);
            return c;
        }
        bool Cached(u64) override { return false; }
        bool Usable(u8, const Compiled& c) override { return c.module != nullptr; }
        void Destroy(const Compiled&) override {}
    } other;
    ShaderTables otherTables;
    StageResolution otherResolution{otherTables, other};
    otherResolution.frameDump = true;
    StageGathering second{scans, otherResolution};
    second.services.read = guest.Reader();
    t.request.scan = &scan;
    GatherCall call;
    call.userData = userData;
    call.prepared = true;
    ShaderRef out;
    u64 mask = 0;
    GatherStageResources(second, t, call, words, out, mask);
    EXPECT_EQ(out.module, reinterpret_cast<VkShaderModule>(0x200));
    EXPECT_EQ(t.cacheHits, 0u);
}

} // namespace
} // namespace Gpu

namespace Gpu {
namespace {

// The values are zeroed only when the buffer is 80 bytes and the float at byte 32 is 1.0. The
// first and third cases share descriptor and range, so the contents alone separate them. Offsets
// count from the buffer's start: with a range from byte 8, offset 16 is word 2, and offsets 0 and
// 4 are not in the range at all.
TEST_F(GatherFixture, DepthOfFieldConstantsAreZeroedOnlyForTheBlurTheyDescribe) {
    guest.Map(0x50000, 96);
    guest.Map(0x60000, 16);
    userData[0] = 0x60000;
    g.services.depthOfFieldOff = true;
    struct Case {
        const char* name;
        u32 records;
        float at32;
        u32 begin;
        std::vector<u32> zeroedOffsets;
    } cases[] = {
        {"the blur", 80, 1.0f, 0, {0, 4, 16, 20, 24, 28}},
        {"a 96-byte buffer", 96, 1.0f, 0, {}},
        {"1.01 at 32", 80, 1.01f, 0, {}},
        {"from byte 8", 80, 1.0f, 8, {16, 20, 24, 28}},
    };
    for (const Case& c : cases) {
        float f[24];
        for (int i = 0; i < 24; ++i) {
            // Every filler value is nonzero, so a zero in the output can only mean the word was
            // cleared.
            f[i] = 5.0f + i;
        }
        f[4] = f[5] = f[6] = -1.0f;
        f[7] = 2.0f;
        f[8] = c.at32;
        std::memcpy(guest.Find(0x50000, 96), f, sizeof(f));
        PutVSharp(0x60000, 0x50000, 0, c.records);
        scan = {};
        scan.constants = {{Behind(0, 0), c.begin, 48, 1}};
        t.request.recognised = kDofCompositeShader;
        Gather();
        for (u32 offset = c.begin; offset < 48; offset += 4) {
            const bool zeroed = std::find(c.zeroedOffsets.begin(), c.zeroedOffsets.end(), offset) !=
                                c.zeroedOffsets.end();
            u32 original;
            std::memcpy(&original, &f[offset / 4], 4);
            EXPECT_EQ(words[(offset - c.begin) / 4], zeroed ? 0u : original) << c.name << " @" << offset;
        }
    }
}

} // namespace
} // namespace Gpu

namespace Gpu {
namespace {

// The loop runs one program past the limit. The map is full after the last one that fits, and the
// next clears it whole before entering itself, which leaves a count of 1 rather than a full map
// with one entry replaced.
TEST_F(GatherFixture, TheProgramMapIsEmptiedWhenFullAndANewProgramComes) {
    for (u64 program = 0; program <= kMaxProgramsPerThread; ++program) {
        t.request.scan = &scan;
        t.request.stageKey = 0x10000 + program;
        GatherCall call;
        call.userData = userData;
        call.prepared = true;
        ShaderRef out;
        u64 mask = 0;
        GatherStageResources(g, t, call, words, out, mask);
        if (program + 1 == kMaxProgramsPerThread) {
            ASSERT_EQ(t.bindings.Count(), kMaxProgramsPerThread);
        }
    }
    EXPECT_EQ(t.bindings.Count(), 1u);
}

} // namespace
} // namespace Gpu

namespace Gpu {
namespace {

// Ranges are noted in whole 4 KiB pages: 64 bytes at 0x100000 become 0x100000 to 0x101000. The
// huge buffer is cut at 64 MiB, from 0x4000000 to 0x8000000. The page holding the V# is itself
// read through a pointer, so it is noted even when the buffer's base is null.
TEST_F(GatherFixture, BufferAndPointerReadsAreNotedUpTo64MiB) {
    std::vector<GuestRange> noted;
    g.reads.read = [&](u64 b, u64 e) {
        noted.push_back({b, e});
        return true;
    };
    guest.Map(0x70000, 0x100);
    struct Case {
        const char* name;
        u64 base;
        u32 stride;
        u32 records;
        std::vector<GuestRange> want;
    } cases[] = {
        {"a small buffer", 0x100000, 16, 4, {{0x70000, 0x71000}, {0x100000, 0x101000}}},
        {"a huge buffer", 0x4000000, 0x3FFF, 0xFFFFFFFF, {{0x70000, 0x71000}, {0x4000000, 0x8000000}}},
        {"a null base", 0, 16, 4, {{0x70000, 0x71000}}},
    };
    u32 frame = 0;
    for (const Case& c : cases) {
        noted.clear();
        // Each case is a frame of its own, since every one of them expects the descriptor's page
        // to be noted anew.
        g.reads.frameNumber = ++frame;
        PutVSharp(0x70000, c.base, c.stride, c.records);
        userData[0] = 0x70000;
        scan = {};
        scan.buffers = {Behind(0, 0)};
        Gather();
        EXPECT_EQ(noted, c.want) << c.name;
    }
}

} // namespace
} // namespace Gpu

namespace Gpu {
namespace {

// The recognised stencil-reading program's 8-bit 2D multisample slot reads the stencil plane as
// unsigned words, through its T#'s selects, only while the T# names this frame's multisampled
// depth target; the slot's spec is what the texture side binds by and the compile is keyed by.
class StencilBinder final : public TextureBinder {
public:
    // Nothing is marked cacheable, and `seen` keeps the spec exactly as gathering passed it.
    u32 Bind(const u32*, const Gcn::SlotSpec& spec, bool, bool, TextureBinding& binding, bool& cacheable) override {
        seen = spec;
        binding = {};
        cacheable = false;
        return 1;
    }
    bool MultisampledStencil(const u32*) override { return depthTarget; }
    bool depthTarget = false;
    Gcn::SlotSpec seen;
};

struct StencilGather : GatherFixture {
    StencilBinder binder;
    // The base SetUp does not run by itself once overridden, and it installs the reader that
    // gathering needs.
    void SetUp() override {
        GatherFixture::SetUp();
        g.textures = &binder;
    }
};

// The stencil read needs all of it: the recognised program, a multisampled depth target, the
// one-channel 8-bit format and more than one sample. Each later case breaks a single condition.
// The T# selects x, 0, 0, w, and as the plane has one channel w turns into x, so the swizzle
// becomes 4 | 4 << 9, or 0x804.
TEST_F(StencilGather, TheStencilReadersMultisampledSlotReadsTheDepthTargetsStencil) {
    constexpr u16 kX = 4, kW = 7;
    struct Case {
        const char* name;
        bool recognised;
        bool depthTarget;
        u32 dataFormat;
        u32 samplesLog2;
        bool reads;
    } cases[] = {
        {"this frame's multisampled depth target", true, true, 1, 2, true},
        {"no such depth target", true, false, 1, 2, false},
        {"four 8-bit channels", true, true, 10, 2, false},
        {"single-sampled", true, true, 1, 0, false},
        {"another program", false, true, 1, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t = GatherThread{};
        scan = {};
        scan.slots = {{0, InRegisters(0), 0}};
        // 2D multisample T#: selects x, 0, 0, w; unorm; valid.
        const u32 tsharp[8] = {0x1000, c.dataFormat << 20, 63 | 63u << 14,
                               kX | kW << 9 | c.samplesLog2 << 16 | 14u << 28};
        std::copy(std::begin(tsharp), std::end(tsharp), userData);
        t.request.recognised = c.recognised ? u32{kStencilReadShader} : 0;
        binder.depthTarget = c.depthTarget;
        // Cleared so that a spec from the previous case cannot pass for this one's.
        binder.seen = {};
        Gather();
        EXPECT_EQ(binder.seen.forceUint, c.reads ? 1 : 0);
        // One channel: w reads as x.
        EXPECT_EQ(binder.seen.swizzle, c.reads ? kX | kX << 9 : 0);
        ASSERT_FALSE(t.request.slotSpecs.empty());
        // The key must be taken from the specs after the stencil change, or two different
        // translations would share one key.
        EXPECT_EQ(t.request.inputKey, StageInputKey(t.request.stageKey, t.request, t.request.slotSpecs));
    }
}

} // namespace
} // namespace Gpu
