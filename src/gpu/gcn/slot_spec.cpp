// The packed form of a SlotSpec, and the fields that follow from the descriptors alone.
#include "gpu/gcn/input.h"

namespace Gcn {

// Turns hardware descriptor words into the small SlotSpec and packs that into 64 bits and back.
// PackSlotSpec and UnpackSlotSpec must keep the same bit positions, with bits 13 to 15 and 50
// upwards left zero. The three builders each fill only the fields that their descriptor decides,
// so the rest keep their defaults.
u64 PackSlotSpec(const SlotSpec& s) {
    return u64{s.dim & 0xFu} | u64{s.numClass & 0xFu} << 4 | u64{s.unnormalized & 1u} << 8 |
           u64{s.degamma & 1u} << 9 | u64{s.srgb & 1u} << 10 | u64{s.hasFormat & 1u} << 11 |
           u64{s.special & 1u} << 12 | u64{s.dataFormat} << 16 | u64{s.numFormat} << 24 |
           u64{s.swizzle} << 32 | u64{s.depthResolve & 1u} << 48 | u64{s.forceUint & 1u} << 49;
}

SlotSpec UnpackSlotSpec(u64 p) {
    SlotSpec s;
    s.dim = static_cast<u8>(p & 0xF);
    s.numClass = static_cast<u8>((p >> 4) & 0xF);
    s.unnormalized = static_cast<u8>((p >> 8) & 1);
    s.degamma = static_cast<u8>((p >> 9) & 1);
    s.srgb = static_cast<u8>((p >> 10) & 1);
    s.hasFormat = static_cast<u8>((p >> 11) & 1);
    s.special = static_cast<u8>((p >> 12) & 1);
    s.dataFormat = static_cast<u8>((p >> 16) & 0xFF);
    s.numFormat = static_cast<u8>((p >> 24) & 0xFF);
    s.swizzle = static_cast<u16>((p >> 32) & 0xFFFF);
    s.depthResolve = static_cast<u8>((p >> 48) & 1);
    s.forceUint = static_cast<u8>((p >> 49) & 1);
    return s;
}

// The steps depend on their order: depthResolve tests the dim left after the single-fragment
// change. Type 14 with a zero fragment field becomes dim 1, so it can never be a depth resolve.
SlotSpec ImageSlotSpec(std::span<const u32, 4> t, bool depthResolveSlot) {
    SlotSpec s;
    const u32 type = t[3] >> 28;
    const bool fragments = ((t[3] >> 16) & 0xF) != 0;
    // T# types 8-15: 1D, 2D, 3D, cube, 1D array, 2D array, MSAA 2D, MSAA 2D array.
    constexpr u8 kDims[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    // Types below 8 have no table entry and fall back to 2D.
    s.dim = type >= 8 ? kDims[type - 8] : 1;
    if ((s.dim == 6 || s.dim == 7) && !fragments) { // a single-fragment "MSAA" image samples as plain 2D
        s.dim = s.dim == 6 ? 1 : 3;
    }
    const u32 numFormat = (t[1] >> 26) & 0xF;
    s.numClass = numFormat == 4 ? 1 : numFormat == 5 ? 2 : 0;
    s.srgb = numFormat == 9 ? 1 : 0;
    s.depthResolve = depthResolveSlot && s.dim == 6 && s.numClass == 0 && ((t[3] >> 16) & 0xF) == 2;
    return s;
}

SlotSpec SamplerSlotSpec(u32 w0) {
    SlotSpec s;
    s.unnormalized = static_cast<u8>((w0 >> 15) & 1);
    s.degamma = static_cast<u8>((w0 >> 20) & 1);
    return s;
}

// hasFormat keeps a descriptor whose format fields are all zero distinct from a spec without a
// format.
SlotSpec TypedBufferSlotSpec(u32 w3) {
    SlotSpec s;
    s.hasFormat = 1;
    s.dataFormat = static_cast<u8>((w3 >> 15) & 0xF);
    s.numFormat = static_cast<u8>((w3 >> 12) & 0x7);
    s.swizzle = static_cast<u16>(w3 & 0xFFF);
    return s;
}

} // namespace Gcn
