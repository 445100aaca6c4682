// The recognised copy done in place of its dispatch: what each path records and writes, and the
// recognition of the copy from the prepared stage, hostile descriptors included.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/vulkan/frame/linear_copy_exec.h"

namespace {

// Runs ExecuteLinearCopy and RecogniseLinearCopy without a GPU. The first gets services that log
// to a Trace, whose events, copy regions and write records are compared for each path; the order
// counts, because the barriers have to stand around the copy. The second gets a shader
// description, two image descriptors and constants in a small fake guest memory, and each rejected
// case spoils one of these. The mirror buffer covers the window, so kSrc and kDst appear in the
// regions as 0x10000 and 0x20000.
constexpr u64 kWindow = 0x200000000ull;
constexpr u64 kSrc = kWindow + 0x10000, kDst = kWindow + 0x20000;
const VkBuffer kMirror = reinterpret_cast<VkBuffer>(0x1111);
const VkBuffer kStaging = reinterpret_cast<VkBuffer>(0x2222);

// What the services and the device saw, in order.
struct Trace {
    std::vector<std::string> events;
    std::vector<VkBufferCopy> regions;
    VkBuffer from = VK_NULL_HANDLE;
    std::vector<Gpu::GpuWrite> writes;
    std::vector<Gpu::DeferredGuestWrite> deferred;
    bool stagingRoom = true;
};
// FakeCopy is a plain function without a context argument, so it finds its trace here; this has to
// be set before a copy is executed.
Trace* current = nullptr;

void FakeCopy(VkCommandBuffer, VkBuffer from, VkBuffer to, u32 count, const VkBufferCopy* regions) {
    current->events.push_back("copy");
    current->from = from;
    EXPECT_EQ(to, kMirror);
    current->regions.assign(regions, regions + count);
}

// The callbacks hold t by reference, so the trace has to outlive them. An unexpected source read
// is logged with a question mark and a guest write to the wrong place with length 0, which makes
// the event comparison fail.
Gpu::CopyExecServices Services(Trace& t) {
    Gpu::CopyExecServices s;
    s.noteRead = [&t](u64 b, u64) { t.events.push_back(b == kSrc ? "read src" : "read ?"); };
    s.endRendering = [&t](bool barrier) { t.events.push_back(barrier ? "end+barrier" : "end"); };
    s.ensureResident = [&t](u64 b, u64) { t.events.push_back(b == kSrc ? "resident src" : "resident dst"); };
    s.completeBarrier = [&t] { t.events.push_back("barrier"); };
    s.noteWrite = [&t](const Gpu::GpuWrite& w) { t.writes.push_back(w); };
    s.nextSequence = [] { return u64{7}; };
    s.copyUntracked = [&t](u64 d, u64 src, u64 n) {
        EXPECT_EQ(d, kDst);
        EXPECT_EQ(src, kSrc);
        t.events.push_back("cpu copy " + std::to_string(n));
    };
    s.writeGuest = [&t](u64 d, u64, u64 n) { t.events.push_back("guest write " + std::to_string(d == kDst ? n : 0)); };
    s.deferWrite = [&t](const Gpu::DeferredGuestWrite& w) { t.deferred.push_back(w); };
    // An empty result plays the part of full staging memory. Otherwise the bytes are said to sit
    // at offset 0x300, which must turn up as the region's srcOffset.
    s.stage = [&t](u64, u64) -> std::optional<Gpu::StagingSlice> {
        if (!t.stagingRoom) return std::nullopt;
        t.events.push_back("staged");
        return Gpu::StagingSlice{kStaging, 0x300};
    };
    return s;
}

// 64 x 4 texels of 4 bytes: whole rows, or 16-texel rows out of a source with pitch 64.
Gpu::RecognisedCopy Copy(bool contiguous) {
    Gpu::RecognisedCopy c;
    c.src.pitch = 64;
    c.dst.pitch = contiguous ? 64 : 16;
    c.params = {0, 0, 0, 0, contiguous ? 64u : 16u, 4};
    c.ranges.elementBytes = 4;
    c.ranges.srcStart = kSrc;
    c.ranges.dstStart = kDst;
    // The last row ends at its width and not at the pitch: the narrow copy spans 4 * (16 + 64 * 3)
    // = 832 source bytes and 4 * (16 + 16 * 3) = 256 destination bytes, the contiguous one 1024 in
    // both.
    c.ranges.srcEnd = kSrc + 4 * (c.params.width + 64 * 3);
    c.ranges.dstEnd = kDst + 4 * (c.params.width + c.dst.pitch * 3);
    c.ranges.contiguous = contiguous;
    return c;
}

TEST(LinearCopyExec, EachPathRecordsItsCopyAndTheWritesThatGoWithIt) {
    using P = Gpu::CopyPath;
    // Vulkan allows no buffer copy inside rendering, so that ends first, and both ranges are made
    // resident before the barrier that precedes the copy. The second barrier orders later commands
    // behind the written bytes.
    const std::vector<std::string> inMirror = {"read src",   "end+barrier", "resident src", "resident dst",
                                               "barrier",    "copy",        "barrier"};
    auto with = [](std::vector<std::string> v, const char* last) {
        v.push_back(last);
        return v;
    };
    // The paths differ in how guest memory is brought up to date: a serial whole copy writes it at
    // once, a parallel block defers the write, and the copy by rows does neither and marks its
    // record with linearCopy 0. Those rows step 64 * 4 = 0x100 bytes in the source and 16 * 4 =
    // 0x40 in the destination.
    struct Case {
        const char* name;
        P path;
        bool contiguous, serial, stagingRoom;
        P taken;
        std::vector<std::string> events;
        VkBuffer from;
        std::vector<VkBufferCopy> regions;
        int linearCopyWrite; // -1: no GPU-write record
        bool deferred;
    } cases[] = {
        {"untracked memory is copied by the CPU alone", P::Cpu, true, true, true, P::Cpu, {"cpu copy 1024"},
         VK_NULL_HANDLE, {}, -1, false},
        {"an untracked source goes through staging", P::Staging, true, true, true, P::Staging,
         {"staged", "end+barrier", "resident dst", "barrier", "copy", "barrier", "guest write 1024"}, kStaging,
         {{0x300, 0x20000, 1024}}, 1, false},
        {"no staging room copies inside the mirror", P::Staging, true, true, false, P::Mirror,
         with(inMirror, "guest write 1024"), kMirror, {{0x10000, 0x20000, 1024}}, 1, false},
        {"a frame with a parallel block defers its guest write", P::Mirror, true, false, true, P::Mirror, inMirror,
         kMirror, {{0x10000, 0x20000, 1024}}, 1, true},
        {"rows narrower than the source pitch are copied one by one", P::PerRow, false, true, true, P::PerRow,
         inMirror, kMirror,
         {{0x10000, 0x20000, 64}, {0x10100, 0x20040, 64}, {0x10200, 0x20080, 64}, {0x10300, 0x200C0, 64}}, 0, false},
    };
    for (const Case& c : cases) {
        Trace t;
        current = &t;
        t.stagingRoom = c.stagingRoom;
        Gpu::CopyExecDevice dev{FakeCopy, kMirror, kWindow};
        const Gpu::RecognisedCopy copy = Copy(c.contiguous);
        EXPECT_EQ(Gpu::ExecuteLinearCopy(dev, Services(t), VK_NULL_HANDLE, copy, c.path, c.serial), c.taken) << c.name;
        EXPECT_EQ(t.events, c.events) << c.name;
        EXPECT_EQ(t.from, c.from) << c.name;
        ASSERT_EQ(t.regions.size(), c.regions.size()) << c.name;
        for (size_t i = 0; i < c.regions.size(); ++i) {
            EXPECT_EQ(t.regions[i].srcOffset, c.regions[i].srcOffset) << c.name << " region " << i;
            EXPECT_EQ(t.regions[i].dstOffset, c.regions[i].dstOffset) << c.name << " region " << i;
            EXPECT_EQ(t.regions[i].size, c.regions[i].size) << c.name << " region " << i;
        }
        ASSERT_EQ(t.writes.size(), c.linearCopyWrite < 0 ? 0u : 1u) << c.name;
        if (!t.writes.empty()) {
            const Gpu::GpuWrite& w = t.writes[0];
            EXPECT_EQ(w.begin, copy.ranges.dstStart) << c.name;
            EXPECT_EQ(w.end, copy.ranges.dstEnd) << c.name;
            EXPECT_EQ(w.sequence, 7u) << c.name;
            EXPECT_EQ(w.lazy, 0) << c.name;
            EXPECT_EQ(w.linearCopy, c.linearCopyWrite) << c.name;
        }
        const std::vector<Gpu::DeferredGuestWrite> deferred =
            c.deferred ? std::vector<Gpu::DeferredGuestWrite>{{kDst, kSrc, 1024}} : std::vector<Gpu::DeferredGuestWrite>{};
        EXPECT_EQ(t.deferred, deferred) << c.name;
    }
    // The trace it pointed at ended with the loop body.
    current = nullptr;
}

// Guest memory for the copy's constants: a V# at 0x100 pointing at the six words at 0x200.
struct Memory {
    std::vector<u8> bytes = std::vector<u8>(0x400);
};
// Guest pointers are taken as offsets into the bytes. The position is checked first, so the
// subtraction cannot wrap, and a read reaching past the end gives null.
const void* ReadMemory(void* context, const void* guest, u64 length) {
    auto* m = static_cast<Memory*>(context);
    const u64 at = reinterpret_cast<uintptr_t>(guest);
    return at <= m->bytes.size() && length <= m->bytes.size() - at ? m->bytes.data() + at : nullptr;
}

// Extents and pitch are stored less one, hence 63 for 64. The address loses its low 8 bits, so it
// has to be a multiple of 256 to be represented exactly.
std::array<u32, 8> LinearTSharp(u64 address) {
    std::array<u32, 8> t{};
    t[0] = u32(address >> 8);
    t[1] = (u32(address >> 40) & 0x3F) | 10u << 20; // 8_8_8_8 unorm
    t[2] = 63 | 63u << 14;                          // 64 x 64
    t[3] = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 8u << 20 | 9u << 28;
    t[4] = 63u << 13; // pitch 64
    return t;
}

// A null reason means the dispatch is not taken for a usable linear copy in the first place; a
// text is given when the copy's ranges or rectangle rule it out. The constant cases sit just past
// their limits: a V# at 0x3F8 takes 16 bytes and ends at 0x408, beyond the 0x400 bytes there are,
// six words at 0x3F0 end there too, and a buffer of 20 bytes is shorter than the 24 needed.
TEST(LinearCopyExec, TheCopyIsRecognisedOnlyFromSoundDescriptors) {
    const std::array<u32, 3> groups{8, 8, 1};
    struct Case {
        const char* name;
        void (*change)(Gpu::CopyKernel&, Memory&, std::array<u32, 8>& src, std::array<u32, 8>& dst);
        bool recognised;
        const char* why;
    } cases[] = {
        {"the game's copy", [](Gpu::CopyKernel&, Memory&, auto&, auto&) {}, true, nullptr},
        {"other group threads", [](Gpu::CopyKernel& k, Memory&, auto&, auto&) { k.threads = {64, 1, 1}; }, false,
         nullptr},
        {"images the other way round",
         [](Gpu::CopyKernel& k, Memory&, auto&, auto&) {
             // Static because the kernel still refers to the array after the lambda has returned.
             static const u8 kinds[] = {1, 0};
             k.slotKinds = kinds;
         },
         false, nullptr},
        {"a stored buffer", [](Gpu::CopyKernel& k, Memory&, auto&, auto&) { k.storeMask = 1; }, false, nullptr},
        {"constants behind an unreadable pointer",
         [](Gpu::CopyKernel& k, Memory&, auto&, auto&) { k.constants.levelOffsets = {0x3F8}; }, false, nullptr},
        {"a constant buffer shorter than the rectangle",
         [](Gpu::CopyKernel&, Memory& m, auto&, auto&) { m.bytes[0x108] = 20; }, false, nullptr},
        {"constants past the readable memory",
         [](Gpu::CopyKernel&, Memory& m, auto&, auto&) {
             const u32 base = 0x3F0;
             std::memcpy(&m.bytes[0x100], &base, 4);
         },
         false, nullptr},
        {"a tiled source", [](Gpu::CopyKernel&, Memory&, auto& src, auto&) { src[3] |= 13u << 20; }, false, nullptr},
        {"a destination past the mirror",
         [](Gpu::CopyKernel&, Memory&, auto&, auto& dst) { dst = LinearTSharp(kWindow + 0x100000 - 0x100); }, false,
         Gpu::kCopyBeyondMirror},
        {"a destination on its source",
         [](Gpu::CopyKernel&, Memory&, auto&, auto& dst) { dst = LinearTSharp(kSrc + 0x100); }, false,
         Gpu::kCopyOverlap},
        {"a rectangle below the source's last row",
         [](Gpu::CopyKernel&, Memory& m, auto&, auto&) { m.bytes[0x200 + 12] = 61; }, false, Gpu::kCopyOutside},
        {"a huge rectangle whose sum wraps",
         [](Gpu::CopyKernel&, Memory& m, auto&, auto&) {
             const u32 far = 0xFFFFFFF0u;
             std::memcpy(&m.bytes[0x200 + 8], &far, 4);
         },
         false, Gpu::kCopyOutside},
    };
    // In the overlap case the destination starts at kSrc + 0x100 plus two rows, which is kSrc +
    // 0x300, while the source runs to kSrc + 0x400. Source row 61 plus 4 rows needs 65 of the 64,
    // and 0xFFFFFFF0 + 64 wraps to 48 in 32 bits, which would look as if it fitted.
    for (const Case& c : cases) {
        Memory m;
        const u32 vsharp[4] = {0x200, 0, 32, 0};
        std::memcpy(&m.bytes[0x100], vsharp, sizeof(vsharp));
        // Word 1 is the destination row: two rows of 64 * 4 = 256 bytes put the start 512 bytes
        // into the image, and 64 x 4 texels of 4 bytes make 1024.
        const u32 params[6] = {0, 2, 0, 0, 64, 4}; // four whole rows to row 2
        std::memcpy(&m.bytes[0x200], params, sizeof(params));
        std::array<u32, 8> src = LinearTSharp(kSrc), dst = LinearTSharp(kDst);
        static const u8 kinds[] = {0, 1};
        Gpu::CopyKernel k;
        k.threads = {8, 8, 1};
        k.slotKinds = kinds;
        k.hasConstants = true;
        k.constantsViaBuffer = true;
        // The user data is all zero, so the level offset 0x100 is itself the address at which the
        // V# is read.
        k.constants = {0, 1, {0x100}};
        k.constantsEnd = 32;
        c.change(k, m, src, dst);
        const u32* descriptors[2] = {src.data(), dst.data()};
        k.slotDescriptors = descriptors;
        std::array<u32, 16> ud{};
        const Gpu::CpuRead read{&m, ReadMemory};
        const char* why = nullptr;
        const auto copy = Gpu::RecogniseLinearCopy(k, ud.data(), read, groups, kWindow, 0x100000, &why);
        EXPECT_EQ(copy.has_value(), c.recognised) << c.name;
        EXPECT_STREQ(why, c.why) << c.name;
        if (!copy) continue;
        EXPECT_EQ(copy->ranges.srcStart, kSrc) << c.name;
        EXPECT_EQ(copy->ranges.dstStart, kDst + 2 * 256) << c.name;
        EXPECT_EQ(Gpu::CopyBytes(*copy), 1024u) << c.name;
    }
}

} // namespace
