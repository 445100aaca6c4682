// Recognition and planning of the linear rectangle copy: which T#s are plain linear images, the
// pitch rules and byte ranges, the descriptor path to the copy's constants, the game's region, and
// the choice between a CPU copy and the GPU copies.
#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/vulkan/frame/linear_copy.h"

namespace {

// Base of the address window handed to PlanLinearCopy, together with a size of 0x100000. Every
// non-zero test address is an offset from it.
constexpr u64 kWindow = 0x200000000ull;

// The defaults describe an image that LinearImageDesc accepts: 64 x 64 at 32 bits an element, so a
// row takes 256 bytes. A table row names the fields it changes and inherits the rest.
struct TSharp {
    u64 address = kWindow + 0x10000;
    u32 width = 64, height = 64, pitch = 64;
    u32 dataFormat = 10, numberFormat = 0, tile = 8;
    u32 levels = 0;
    std::array<u32, 8> Words() const {
        std::array<u32, 8> t{};
        // Only address bits 8 and up are stored, so a test address has to be a multiple of 256 to
        // come back unchanged. The default 0x200010000 becomes 0x2000100 here and leaves the high
        // bits in the next word zero.
        t[0] = u32(address >> 8);
        t[1] = (u32(address >> 40) & 0x3F) | dataFormat << 20 | numberFormat << 26;
        // Sizes are stored minus one, as the pitch is below: 64 becomes 63. A size of zero would
        // wrap and spill into the neighbouring fields.
        t[2] = (width - 1) | (height - 1) << 14;
        t[3] = 4 | 5 << 3 | 6 << 6 | 7 << 9 | levels << 16 | tile << 20 | 9u << 28;
        t[4] = (pitch - 1) << 13;
        return t;
    }
};

TEST(LinearCopy, OnlyPlainLinearImagesAreCopyEnds) {
    // Each rejected row departs from the accepted default in one property, so a rejection can be
    // put down to that property alone.
    struct Case {
        const char* name;
        TSharp t;
        bool accepted;
    } cases[] = {
        {"RGBA8 linear", {}, true},
        {"display-linear tile 31", {.tile = 31}, true},
        {"tiled", {.tile = 13}, false},
        {"pitch below the width", {.width = 64, .pitch = 32}, false},
        {"more than one level", {.levels = 1}, false},
        {"number format that cannot be copied by bytes", {.numberFormat = 9}, false},
        {"block compressed", {.dataFormat = 35}, false},
        {"no address", {.address = 0}, false},
    };
    for (const Case& c : cases) {
        const auto words = c.t.Words();
        const auto im = Gpu::LinearImageDesc(words.data());
        EXPECT_EQ(im.has_value(), c.accepted) << c.name;
        // A rejected image has no description to compare, and dereferencing the empty optional
        // would be undefined.
        if (!im) continue;
        EXPECT_EQ(im->address, c.t.address) << c.name;
        // The accepted rows keep the default data format, which is why one constant serves them
        // all.
        EXPECT_EQ(im->bitsPerElement, 32u) << c.name;
        EXPECT_EQ(im->pitch, c.t.pitch) << c.name;
    }
}

TEST(LinearCopy, RangesFollowThePitchRulesAndNeverOverlap) {
    const std::array<u32, 3> groups{8, 8, 1};
    struct Case {
        const char* name;
        TSharp src, dst;
        // The values are destination x and y, source x and y, then width and height, in elements.
        // {1, 0, 2, 0, 10, 1} reads from 2 * 4 = 8 bytes into the source and writes bytes 4 to 44
        // of the destination, the end being exclusive.
        Gpu::CopyParams p;
        // Rejected rows sit just past a limit. The overlap row puts the destination 256 bytes
        // after the source while copying 512; the row outside the source asks for rows 63 and 64
        // of a 64-row image; the row beyond the mirror starts 256 bytes before the window's end
        // and needs 512.
        bool planned;
        u64 srcStart, dstStart, dstEnd;
        bool contiguous;
    } cases[] = {
        {"whole rows between two images", {}, {.address = kWindow + 0x20000}, {0, 2, 0, 0, 64, 4}, true,
         kWindow + 0x10000, kWindow + 0x20000 + 2 * 256, kWindow + 0x20000 + 6 * 256, true},
        {"one row at y 0 skips the pitch rules", {.width = 50, .pitch = 50}, {.address = kWindow + 0x20000, .width = 50, .pitch = 50},
         {1, 0, 2, 0, 10, 1}, true, kWindow + 0x10000 + 8, kWindow + 0x20000 + 4, kWindow + 0x20000 + 44, true},
        {"unaligned pitch over two rows", {.width = 50, .pitch = 50}, {.address = kWindow + 0x20000, .width = 50, .pitch = 50},
         {0, 0, 0, 0, 50, 2}, false, 0, 0, 0, false},
        {"narrower than the destination pitch", {}, {.address = kWindow + 0x20000}, {0, 0, 0, 0, 32, 2}, false, 0,
         0, 0, false},
        {"overlapping ranges", {}, {.address = kWindow + 0x10000 + 256}, {0, 0, 0, 0, 64, 2}, false, 0, 0, 0, false},
        {"outside the source", {}, {.address = kWindow + 0x20000}, {0, 0, 0, 63, 64, 2}, false, 0, 0, 0, false},
        {"beyond the mirror", {}, {.address = kWindow + 0x100000 - 256}, {0, 0, 0, 0, 64, 2}, false, 0, 0, 0, false},
        {"empty", {}, {.address = kWindow + 0x20000}, {0, 0, 0, 0, 0, 2}, false, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        const auto sw = c.src.Words(), dw = c.dst.Words();
        const auto src = Gpu::LinearImageDesc(sw.data()), dst = Gpu::LinearImageDesc(dw.data());
        // Both images must be recognised before they are dereferenced below. A failure here ends
        // the whole test, not just this row.
        ASSERT_TRUE(src && dst) << c.name;
        const auto r = Gpu::PlanLinearCopy(*src, *dst, c.p, groups, kWindow, 0x100000);
        EXPECT_EQ(r.has_value(), c.planned) << c.name;
        if (!r) continue;
        EXPECT_EQ(r->srcStart, c.srcStart) << c.name;
        EXPECT_EQ(r->dstStart, c.dstStart) << c.name;
        EXPECT_EQ(r->dstEnd, c.dstEnd) << c.name;
        EXPECT_EQ(r->contiguous, c.contiguous) << c.name;
    }
    const auto w = TSharp{}.Words(), d = TSharp{.address = kWindow + 0x20000}.Words();
    // The same copy size passes with 8 groups across; 7 groups do not reach a width of 64.
    const std::array<u32, 3> few{7, 8, 1};
    EXPECT_FALSE(Gpu::PlanLinearCopy(*Gpu::LinearImageDesc(w.data()), *Gpu::LinearImageDesc(d.data()),
                                     {0, 0, 0, 0, 64, 2}, few, kWindow, 0x100000))
        << "too few groups for the width";
    // For pitch times height to be a multiple of 64, two rows need a pitch that is a multiple of
    // 32, and the first one from 50 up is 64. Three rows need a multiple of 64 itself.
    EXPECT_EQ(Gpu::AlignedPitch(50, 2, 32), 64u);
    EXPECT_EQ(Gpu::AlignedPitch(16, 3, 32), 64u) << "16 x 3 is no multiple of 64";
}

struct Memory {
    std::vector<u8> bytes = std::vector<u8>(64);
};
// Guest addresses are plain offsets into the buffer, and a range that runs past its 64 bytes reads
// as null. The path with offset 8 asks for bytes 24 to 40 and succeeds; offset 48 asks for 64 to
// 80 and fails.
const void* ReadMemory(void* context, const void* guest, u64 length) {
    auto* m = static_cast<Memory*>(context);
    const u64 at = reinterpret_cast<uintptr_t>(guest);
    return at + length <= m->bytes.size() ? m->bytes.data() + at : nullptr;
}

TEST(LinearCopy, TheDescriptorPathIsFollowedThroughReadableLevels) {
    Memory m;
    const u32 descriptor[4] = {0x11, 0x22, 0x33, 0x44};
    std::memcpy(m.bytes.data() + 16 + 8, descriptor, 16);
    const Gpu::CpuRead read{&m, ReadMemory};
    std::array<u32, 16> ud{};
    ud[2] = 16; // pointer to the table; the descriptor is 8 bytes into it
    struct Case {
        const char* name;
        // Start register, number of levels, then the offset at each level. Four descriptor words
        // from register 13 would need register 16, and so would a two-register pointer at 15; the
        // user data ends at 15.
        Gpu::CopyConstantsPath path;
        const u32* want;
    } cases[] = {
        {"in the user data", {2, 0, {}}, &ud[2]},
        {"one level", {2, 1, {8}}, reinterpret_cast<const u32*>(m.bytes.data() + 24)},
        {"an unreadable level", {2, 1, {48}}, nullptr},
        {"register out of range", {13, 0, {}}, nullptr},
        {"pointer register out of range", {15, 1, {0}}, nullptr},
    };
    // Pointers are compared, not contents: Resolve has to return the place in the user data or in
    // the buffer itself. The buffer must therefore not be resized once the table is built.
    for (const Case& c : cases) EXPECT_EQ(c.path.Resolve(ud.data(), read), c.want) << c.name;
}

TEST(LinearCopy, TheGameRegionComesFromTheExecutablesData) {
    // Just long enough to hold the size field, whose four bytes at 0x14F7234 end at 0x14F7238.
    std::vector<u8> module(0x14F7238);
    const u64 base = kWindow + 0x100000;
    const u32 size = 0x10000;
    std::memcpy(&module[0x14F7228], &base, 8);
    std::memcpy(&module[0x14F7234], &size, 4);
    struct Case {
        const char* name;
        std::span<const u8> module;
        // The end is exclusive, so a range ending exactly at base + size is still inside and one
        // byte more is not.
        u64 begin, end;
        bool inside;
    } cases[] = {
        {"inside", module, base + 16, base + size, true},
        {"one byte past", module, base + 16, base + size + 1, false},
        {"below", module, base - 1, base + 4, false},
        {"empty range", module, base + 8, base + 8, false},
        {"no executable", {}, base + 16, base + 32, false},
    };
    for (const Case& c : cases) EXPECT_EQ(Gpu::InGameRegion(c.module, c.begin, c.end), c.inside) << c.name;
    // With its size zeroed the region holds nothing, not even a range that starts at its base.
    std::vector<u8> empty = module;
    std::memset(&empty[0x14F7234], 0, 4);
    EXPECT_FALSE(Gpu::InGameRegion(empty, base, base + 4));
    // An executable whose data cannot be read has no region.
    EXPECT_FALSE(Gpu::InGameRegion([](u64, void*, u64) { return false; }, base + 16, base + 32));
}

TEST(LinearCopy, UntrackedMemoryIsCopiedByTheCpu) {
    // Everything here favours the CPU copy, and the first row shows that the fields left at their
    // defaults do not stand in its way.
    const Gpu::CopyFacts untracked{.cpuEligible = true, .gpuUnseen = true, .guestAccessible = true,
                                   .srcUntracked = true, .dstUntracked = true};
    struct Case {
        const char* name;
        void (*change)(Gpu::CopyFacts&);
        // The changed fact decides the fallback: trouble at the destination gives Staging, trouble
        // at the source gives Mirror, and failing one of the basic conditions gives PerRow.
        Gpu::CopyPath path;
    } cases[] = {
        {"untracked both ends", [](Gpu::CopyFacts&) {}, Gpu::CopyPath::Cpu},
        {"a GPU write on the destination", [](Gpu::CopyFacts& f) { f.dstWritten = true; }, Gpu::CopyPath::Staging},
        {"a parallel block in the frame", [](Gpu::CopyFacts& f) { f.serialFrame = false; }, Gpu::CopyPath::Staging},
        {"a transient destination", [](Gpu::CopyFacts& f) { f.dstTransient = true; }, Gpu::CopyPath::Staging},
        {"a tracked source", [](Gpu::CopyFacts& f) { f.srcUntracked = false; }, Gpu::CopyPath::Mirror},
        {"a deferred write onto the source", [](Gpu::CopyFacts& f) { f.deferredOverlap = true; },
         Gpu::CopyPath::Mirror},
        {"seen by the GPU", [](Gpu::CopyFacts& f) { f.gpuUnseen = false; }, Gpu::CopyPath::PerRow},
        {"not eligible", [](Gpu::CopyFacts& f) { f.cpuEligible = false; }, Gpu::CopyPath::PerRow},
        {"an unbacked destination", [](Gpu::CopyFacts& f) { f.guestAccessible = false; }, Gpu::CopyPath::PerRow},
    };
    for (const Case& c : cases) {
        // A fresh copy for each row keeps one row's change from leaking into the next.
        Gpu::CopyFacts f = untracked;
        c.change(f);
        EXPECT_EQ(Gpu::ChooseCopyPath(f), c.path) << c.name;
    }
}

} // namespace
