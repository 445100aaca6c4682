// Pixel-shader attribute reads (VINTRP) and the cross-lane swizzle of the DS encoding. The
// rasteriser interpolates: each attribute is a vec4 input, and the barycentric registers the
// program names only choose its interpolation decorations. The local data share is not modelled,
// so ds_swizzle_b32 is the only DS instruction translated.
#include <fmt/format.h>

#include "gpu/gcn/emitter.h"
#include "gpu/gcn/opcodes.h"

namespace Gcn {

namespace {

constexpr u32 kFlagSample = 1, kFlagCentroid = 2, kFlagNoPerspective = 4, kFlagFlat = 8;

// The barycentric blocks of the pixel input layout, in register order: how many registers each
// enabled input takes and the interpolation flags of a read from it.
struct BarycentricBlock {
    u32 registers;
    u32 flags;
};
constexpr BarycentricBlock kBlocks[] = {
    {2, kFlagSample},                      // perspective, sample
    {2, 0},                                // perspective, center
    {2, kFlagCentroid},                    // perspective, centroid
    {3, 0},                                // perspective, pull model
    {2, kFlagNoPerspective | kFlagSample}, // linear, sample
    {2, kFlagNoPerspective},               // linear, center
    {2, kFlagNoPerspective | kFlagCentroid}, // linear, centroid
    {1, 0},                                // line stipple
};

u32 InterpolationFlags(u32 layout, u32 reg) {
    u32 next = 0;
    for (u32 bit = 0; bit < std::size(kBlocks); ++bit) {
        if (((layout >> bit) & 1) == 0) {
            continue;
        }
        if (reg >= next && reg < next + kBlocks[bit].registers) {
            return kBlocks[bit].flags;
        }
        next += kBlocks[bit].registers;
    }
    return 0;
}

} // namespace

void Emitter::EmitInterpolation(const Instruction& inst) {
    const u32 w = inst.word0;
    const u32 reg = w & 0xFF;
    const u32 channel = (w >> 8) & 3;
    const u32 attribute = (w >> 10) & 0x3F;
    const u32 dst = (w >> 18) & 0xFF;
    const auto op = static_cast<InterpOp>(inst.opcode);
    const u32 layout = input.psInputAddr != 0 ? input.psInputAddr : input.psInputEna;
    const u32 flags = op == InterpOp::InterpMovF32 ? kFlagFlat : InterpolationFlags(layout, reg);
    if (op == InterpOp::InterpMovF32) {
        attributeModes[attribute] = kFlagFlat;
    } else {
        // The first barycentric read of an attribute decides its interpolation.
        attributeModes.try_emplace(attribute, flags);
    }
    if (op == InterpOp::InterpP1F32) {
        return; // the first half of the interpolation is the rasteriser's
    }
    const u32 cntl = attribute < 32 ? input.psInputCntl[attribute] : 0;
    u32 value = 0;
    if ((cntl >> 5) & 1) {
        const u32 defaultValue = (cntl >> 8) & 3;
        const bool one = channel < 3 ? defaultValue >= 2 : (defaultValue & 1) != 0;
        value = ConstF(one ? 1.0f : 0.0f);
    } else {
        auto [it, inserted] = attributeInputs.try_emplace(attribute, 0);
        if (inserted) {
            it->second = GlobalVariable(PointerType(spv::StorageClassInput, ids.vec4), spv::StorageClassInput);
            Decorate(it->second, spv::DecorationLocation, {cntl & 0x1F});
        }
        const u32 pointer = Emit(spv::OpAccessChain, PointerType(spv::StorageClassInput, ids.floatType),
                                 {it->second, ConstU(channel)});
        value = EmitLoad(ids.floatType, pointer);
    }
    WriteVgpr(dst, EmitBitcast(ids.uintType, value));
}

void Emitter::EmitLaneSwizzle(const Instruction& inst) {
    if (!Is(inst, DataShareOp::SwizzleB32)) {
        SetError(fmt::format("ds {} at {:#x}", inst.opcode, inst.pc));
        return;
    }
    const u32 offset = inst.word0 & 0xFFFF;
    const u32 address = inst.word1 & 0xFF;
    const u32 dst = (inst.word1 >> 24) & 0xFF;
    const u32 u = ids.uintType;
    const u32 d = LoadVgpr(address);
    const u32 s = offset & 3;
    u32 result = 0;
    if (pixel && offset >= 0x8000 && (offset & 0xFF) == s * 0x55) {
        AddCapability(spv::CapabilityGroupNonUniformQuad);
        result = Emit(spv::OpGroupNonUniformQuadBroadcast, u, {ConstU(spv::ScopeSubgroup), d, ConstU(s)});
    } else {
        const u32 lane = LaneIndex();
        u32 source = 0;
        if (offset >= 0x8000) {
            // Quad permute: each lane of a quad picks one of the quad's lanes by its 2-bit selector.
            const u32 quad = Emit(spv::OpBitwiseAnd, u, {lane, ConstU(~3u)});
            const u32 shift = Emit(spv::OpShiftLeftLogical, u, {Emit(spv::OpBitwiseAnd, u, {lane, ConstU(3)}), ConstU(1)});
            const u32 pick = Emit(spv::OpBitwiseAnd, u, {Emit(spv::OpShiftRightLogical, u, {ConstU(offset), shift}), ConstU(3)});
            source = Emit(spv::OpBitwiseOr, u, {quad, pick});
        } else {
            // Bit masks within groups of 32 lanes.
            const u32 andMask = offset & 0x1F, orMask = (offset >> 5) & 0x1F, xorMask = offset >> 10;
            const u32 group = Emit(spv::OpBitwiseAnd, u, {lane, ConstU(~31u)});
            const u32 inGroup = Emit(spv::OpBitwiseAnd, u, {Emit(spv::OpBitwiseAnd, u, {lane, ConstU(31)}), ConstU(andMask)});
            const u32 picked = Emit(spv::OpBitwiseXor, u, {Emit(spv::OpBitwiseOr, u, {inGroup, ConstU(orMask)}), ConstU(xorMask)});
            source = Emit(spv::OpBitwiseOr, u, {group, picked});
        }
        result = EmitShuffle(d, source);
    }
    WriteVgpr(dst, result);
}

} // namespace Gcn
