// Arbitrary draw and dispatch bodies, index ranges, V#s, copy descriptors and light constants:
// every decision is a plan or a skip, never a fault, and what is planned stays inside the mirror
// and inside the scissor it was given. The copy's recognition reads its constants through a
// descriptor path into a small memory the input also fills.
#include <array>
#include <cstdlib>
#include <cstring>

#include "gpu/vulkan/frame/dispatch.h"
#include "gpu/vulkan/frame/emission.h"
#include "gpu/vulkan/frame/linear_copy.h"
#include "gpu/vulkan/frame/linear_copy_exec.h"

namespace {
void Check(bool ok) {
    if (!ok) std::abort();
}
constexpr u64 kBase = 0x200000000ull;

// Guest memory of 1 KiB at address 0, for the copy's descriptor path.
struct Memory {
    std::array<u8, 1024> bytes{};
};
// Guest addresses are plain offsets into the array. Testing at first keeps the subtraction from
// wrapping, so a huge length is refused instead of overflowing a sum: at 1000 a length of 24 is
// served and 25 gives null.
const void* ReadMemory(void* context, const void* guest, u64 length) {
    auto* m = static_cast<Memory*>(context);
    const u64 at = reinterpret_cast<uintptr_t>(guest);
    return at <= m->bytes.size() && length <= m->bytes.size() - at ? m->bytes.data() + at : nullptr;
}

// A recognised copy stays inside the mirror and its two ranges, and what it moves fits them.
void CheckCopy(const Gpu::RecognisedCopy& c, u64 mirrorSize) {
    const Gpu::CopyRanges& r = c.ranges;
    // Ranges are half-open, so one may start exactly where the other ends.
    Check(r.srcStart < r.srcEnd && r.dstStart < r.dstEnd && (r.srcEnd <= r.dstStart || r.dstEnd <= r.srcStart));
    // Both starts are compared with kBase first. Together with the non-empty check above, that
    // keeps the subtractions from wrapping below zero.
    Check(r.srcStart >= kBase && r.dstStart >= kBase && r.srcEnd - kBase <= mirrorSize && r.dstEnd - kBase <= mirrorSize);
    // CopyBytes is held against the range lengths only when the ranges are contiguous; otherwise
    // the regions below carry the check alone.
    if (r.contiguous) Check(Gpu::CopyBytes(c) <= r.dstEnd - r.dstStart && Gpu::CopyBytes(c) <= r.srcEnd - r.srcStart);
    for (const VkBufferCopy& region : Gpu::MirrorRegions(c, kBase)) {
        // Regions are offsets into the mirror while the ranges are guest addresses, hence the
        // shift by kBase on both bounds.
        Check(region.srcOffset >= r.srcStart - kBase && region.srcOffset + region.size <= r.srcEnd - kBase);
        Check(region.dstOffset >= r.dstStart - kBase && region.dstOffset + region.size <= r.dstEnd - kBase);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    // Zero-filled, so a short input still runs every planner, with zeros for the words it lacks.
    // Input past these 288 bytes fills the descriptor memory further down.
    std::array<u32, 72> w{};
    std::memcpy(w.data(), data, std::min(size, sizeof(w)));
    // From 64 KiB (low half 0) to 4 GiB (low half 0xFFFF), in steps of 64 KiB.
    const u64 mirrorSize = (u64(w[0] & 0xFFFF) + 1) << 16;
    const u32 opcode = std::array<u32, 3>{Gpu::kDrawIndexAuto, Gpu::kDrawIndex2, Gpu::kDrawIndexOffset2}[w[1] % 3];
    // The subtraction lets the base fall up to 0xFFFF bytes below the mirror and lose its
    // alignment: w[2] = 0 and w[3] = 0x10 give kBase - 0x10.
    const u64 indexBase = kBase + (u64(w[2]) << 8) - (w[3] & 0xFFFF);
    const u32 indexSize = w[3] >> 31 ? 4 : 2;

    const Gpu::IndexPlan p = Gpu::PlanIndices(opcode, &w[4], indexBase, indexSize, kBase, mirrorSize, w[1] & 8);
    if (p.skip == nullptr) {
        Check(p.guest >= kBase && p.end - kBase <= mirrorSize && p.offset <= p.guest - kBase);
        // The bound offset plus firstIndex must land on the planned guest address: with 2-byte
        // indices, a guest at kBase + 0x1010 and an offset of 0x1000 need firstIndex 8.
        Check((p.guest - kBase - p.offset) / indexSize == p.firstIndex);
    }
    // Runs even when the index plan was a skip, so it must cope with whatever firstIndex that plan
    // carries.
    const Gpu::DrawCall d = Gpu::PlanDrawCall(opcode, &w[4], w[1] & 16, w[8], p.firstIndex, w[9]);
    Check(d.instances >= 1);

    if (const auto r = Gpu::StoredRange(&w[10], kBase, mirrorSize))
        Check(r->begin >= kBase && r->end > r->begin && r->end - kBase <= mirrorSize && r->end - r->begin <= 1u << 30);

    const auto src = Gpu::LinearImageDesc(&w[16]);
    const auto dst = Gpu::LinearImageDesc(&w[24]);
    if (src && dst) {
        const Gpu::CopyParams params{w[32] & 0x3FFF, w[33] & 0x3FFF, w[34] & 0x3FFF,
                                     w[35] & 0x3FFF, w[36] & 0x3FFF, w[37] & 0x3FFF};
        const std::array<u32, 3> groups{w[38], w[39], w[40]};
        if (const auto r = Gpu::PlanLinearCopy(*src, *dst, params, groups, kBase, mirrorSize)) {
            Check(r->srcStart < r->srcEnd && r->dstStart < r->dstEnd);
            Check(r->srcEnd <= r->dstStart || r->dstEnd <= r->srcStart);
            // An end below kBase wraps to a huge value and fails here as well.
            Check(r->dstEnd - kBase <= mirrorSize && r->srcEnd - kBase <= mirrorSize);
        }
    }

    Memory memory;
    if (size > sizeof(w)) std::memcpy(memory.bytes.data(), data + sizeof(w), std::min(size - sizeof(w), memory.bytes.size()));
    const u8 kinds[2] = {static_cast<u8>(w[64] & 3), static_cast<u8>(w[65] & 3)};
    std::array<u32, 8> srcWords{}, dstWords{};
    std::memcpy(srcWords.data(), &w[16], 32);
    std::memcpy(dstWords.data(), &w[24], 32);
    if ((w[70] & 1) != 0) {
        // Mostly plain linear images inside the window and constants the path reaches, with the
        // sizes, pitches and rectangle still arbitrary.
        for (std::array<u32, 8>* t : {&srcWords, &dstWords}) {
            (*t)[0] = u32(kBase >> 8) + ((*t)[0] & 0xFFFFF);
            (*t)[1] = ((*t)[1] & 0x3C000000) | 10u << 20;
            (*t)[3] = ((*t)[3] & 0x0DF00000) | 0x90000FAC;
            (*t)[4] &= ~0x1FFFu;
            (*t)[5] &= ~0x1FFFu;
        }
        // A multiple of 16 up to 1008, so the 16 bytes written at that offset below always fit the
        // 1024.
        w[48] = w[71] & 0x3F0;
        w[49] = 0;
        // The constants' address is a multiple of 32 up to 992 and their size runs from 24 to 279
        // bytes, so the smallest size always fits the memory and larger ones may run past its end.
        const u32 vsharp[4] = {(w[71] >> 10) & 0x3E0, 0, 24 + (w[71] >> 20 & 0xFF), 0};
        std::memcpy(memory.bytes.data() + w[48], vsharp, sizeof(vsharp));
        // Decoded below, this gives a first path field of 0, a second of 1 and a constantsEnd of
        // 24, the smallest size the descriptor above can state. With w[67] zero the first offset
        // is 0 too.
        w[66] = 0x10;
        w[67] = 0;
    }
    const u32* descriptors[2] = {srcWords.data(), dstWords.data()};
    Gpu::CopyKernel kernel;
    kernel.threads = {8, 8, 1};
    kernel.slotKinds = kinds;
    kernel.slotDescriptors = descriptors;
    kernel.hasConstants = true;
    kernel.constantsViaBuffer = true;
    kernel.constants = {static_cast<u8>(w[66] & 15), static_cast<u8>(w[66] >> 4 & 3),
                        {w[67] & 0x3FF, w[68] & 0x3FF, w[69] & 0x3FF}};
    kernel.constantsEnd = 24 + (w[66] >> 8 & 0xFF);
    const Gpu::CpuRead read{&memory, ReadMemory};
    const std::array<u32, 3> copyGroups{w[38], w[39], w[40]};
    const char* why = nullptr;
    if (const auto c = Gpu::RecogniseLinearCopy(kernel, &w[48], read, copyGroups, kBase, mirrorSize, &why)) {
        Check(why == nullptr);
        CheckCopy(*c, mirrorSize);
    }

    // Copied from the raw input again, so it overlaps the words used above but has none of the
    // edits made to w.
    std::array<u32, 44> table{};
    std::memcpy(table.data(), data, std::min(size, sizeof(table)));
    const VkRect2D scissor{{s32(w[41] & 0x1FFF), s32(w[42] & 0x1FFF)}, {w[43] & 0x1FFF, w[44] & 0x1FFF}};
    VkViewport viewport{};
    // Raw float bits, so NaN, infinities and negative sizes all occur. Words 48 and 49 are shared
    // with the copy's user data, so the edits above also set this height and minDepth.
    std::memcpy(&viewport, &w[45], sizeof(viewport));
    const VkRect2D out = Gpu::LightScissor(scissor, viewport, table.data());
    Check(out.offset.x >= scissor.offset.x && out.offset.y >= scissor.offset.y);
    // Summed in 64 bits so that a wrapped 32-bit sum cannot pass for a small one.
    Check(u64(out.offset.x) + out.extent.width <= u64(scissor.offset.x) + scissor.extent.width);
    Check(u64(out.offset.y) + out.extent.height <= u64(scissor.offset.y) + scissor.extent.height);
    return 0;
}
