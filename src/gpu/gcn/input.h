#pragma once
// What the translation of one GCN program needs to know about its draw or dispatch. The compile
// key and the recipe files are computed from these fields, so widths and defaults are fixed.
#include <span>

#include "orbis/common/types.h"

namespace Gcn {

enum class Stage : u8 { Vertex = 0, Pixel = 1, Compute = 2 };

// The translated stages' push constants: the user-data registers (vertex or compute at 0, pixel
// at 64), then where each stage's draw table starts inside the bound table window, in uvec4 units
// (vertex or compute at 128, pixel at 132). A draw then moves to its table with a push, not a
// descriptor-set bind.
inline constexpr u32 kPushTableIndexOffset = 128;
inline constexpr u32 kPushConstantBytes = 136;
// Bumped when the stages' resource interface changes, so that translations kept from before
// are not found under the same keys.
inline constexpr u64 kInterfaceRevision = 1;

struct Input {
    u8 stage = 0; // Stage
    std::span<const u32> code;
    std::span<const u32> fetchCode;
    u32 pgmRsrc1 = 0;
    u32 pgmRsrc2 = 0; // user-data register count in bits 5:1
    u32 psInputEna = 0;
    u32 psInputAddr = 0;
    u32 psInputCntl[32] = {};
    u32 colFormat = 0;
    u8 targetClass[8] = {}; // 0 float, 1 uint, 2 sint
    u8 targetSwizzle[8] = {0xE4, 0xE4, 0xE4, 0xE4, 0xE4, 0xE4, 0xE4, 0xE4};
    u32 numThreads[3] = {1, 1, 1};
    u32 interlock = 0;
    u8 probe = 0;
    u32 probePc = 0xFFFFFFFF;
    u8 boomCheck = 0;
    u8 rectList = 0;
    u8 separateStorage = 0; // keep storage and sampled uses of one image in separate records
    u8 noFloatPreserve = 0;
    u8 sampleRate = 0; // pixel stage: runs once per sample of a multisampled target
};

// The input's variant word, the fields beside the program and its interface that the stage key
// also includes: the interlock word in bits 0-14 (its sample count and its maximum flag use bits
// 0-8), the per-sample flag in bit 15. Recipes keep it so that their keys rebuild.
inline constexpr u16 kVariantInterlock = 0x7FFF;
inline constexpr u16 kVariantSampleRate = 0x8000;
inline u16 VariantWord(const Input& in) {
    return static_cast<u16>((in.interlock & kVariantInterlock) | (in.sampleRate != 0 ? kVariantSampleRate : 0));
}
inline void SetVariantWord(Input& in, u16 word) {
    in.interlock = word & kVariantInterlock;
    in.sampleRate = (word & kVariantSampleRate) != 0 ? 1 : 0;
}

// One descriptor slot: the resources records first, then the typed buffers.
struct SlotSpec {
    u8 dim = 1;
    u8 numClass = 0;
    u8 unnormalized = 0;
    u8 degamma = 0;
    u8 srgb = 0;
    u8 depthResolve = 0;
    u8 forceUint = 0;
    u8 hasFormat = 0;
    u8 dataFormat = 0;
    u8 numFormat = 0;
    u16 swizzle = 0;
    u8 special = 0;

    friend bool operator==(const SlotSpec&, const SlotSpec&) = default;
};
static_assert(sizeof(SlotSpec) == 14);

// The one-word form that recipes store and the compile key hashes.
u64 PackSlotSpec(const SlotSpec& spec);
SlotSpec UnpackSlotSpec(u64 packed);

// The fields that follow from the descriptors alone. The draw path adds `swizzle` of storage
// images, `special` and `forceUint`. `depthResolveSlot` says the slot is the analysis's
// depth-resolve slot; it is marked only when the T# is a two-fragment float MSAA image.
SlotSpec ImageSlotSpec(std::span<const u32, 4> tsharp, bool depthResolveSlot);
SlotSpec SamplerSlotSpec(u32 ssharpWord0);
SlotSpec TypedBufferSlotSpec(u32 vsharpWord3);

} // namespace Gcn
