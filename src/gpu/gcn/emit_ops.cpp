// The emitter's value members that are more than one instruction, the aligned memory appenders and
// the image types: saturating conversions, bit-field extracts and signed shifts and compares.
#include <spirv/unified1/GLSL.std.450.h>

#include <fmt/format.h>

#include "gpu/gcn/emitter.h"

namespace Gcn {

void AppendLoadAligned(Words& s, u32 type, u32 id, u32 pointer) {
    s.insert(s.end(), {spv::OpLoad | 6u << 16, type, id, pointer, spv::MemoryAccessAlignedMask, 4u});
}

void AppendStoreAligned(Words& s, u32 pointer, u32 value) {
    s.insert(s.end(), {spv::OpStore | 5u << 16, pointer, value, spv::MemoryAccessAlignedMask, 4u});
}

std::string FormatError(std::string_view format, u32 a, u32 b) {
    return fmt::format(fmt::runtime(format), a, b);
}

u32 Emitter::ZeroOfClass(u32 numClass) {
    switch (numClass) {
    case 0:
        return ConstantF32Bits(0);
    case 1:
        return ConstU(0);
    default:
        return ConstI(0);
    }
}

u32 Emitter::EmitWithId(u32 op, u32 type, u32 id, u32 a) {
    const u32 operands[1] = {a};
    AppendTyped(Body(), op, type, id, operands);
    return id;
}

u32 Emitter::EmitShiftRightArithmetic(u32 a, u32 n) {
    const u32 shifted = Emit(spv::OpShiftRightArithmetic, ids.intType, {EmitBitcastI32(a), n});
    return EmitBitcastU32(shifted);
}

u32 Emitter::EmitSignedCompare(u32 op, u32 a, u32 b) {
    return Emit(op, ids.boolType, {EmitBitcastI32(a), EmitBitcastI32(b)});
}

u32 Emitter::EmitFromFloat(u32 numClass, u32 x) {
    switch (numClass) {
    case 0:
        return x;
    case 1:
        return Emit(spv::OpConvertFToU, ids.uintType, {x});
    default:
        return Emit(spv::OpConvertFToS, ids.intType, {x});
    }
}

// Saturation where the u32 range ends: NaN and x <= 0 give 0 and x >= 2^32 gives 0xFFFFFFFF, so
// 4294967040.0 (the largest float below 2^32) still converts exactly.
u32 Emitter::EmitF32ToU32Sat(u32 x) {
    u32 c = Emit(spv::OpConvertFToU, ids.uintType, {x});
    c = EmitSelectU32(EmitFOrdGreaterThanEqual(x, ConstantF32Bits(0x4F800000)), ConstU(0xFFFFFFFF), c);
    return EmitSelectU32(EmitFOrdGreaterThan(x, ConstantF32Bits(0)), c, ConstU(0));
}

// As i32 bits: NaN gives 0, x >= 2^31 gives 0x7FFFFFFF and x <= -2^31 gives 0x80000000.
u32 Emitter::EmitF32ToI32Sat(u32 x) {
    // The clamp's top is the largest float below 2^31, which converts exactly.
    const u32 y = EmitExtInst3(ids.floatType, GLSLstd450FClamp, x, ConstantF32Bits(0xCF000000),
                               ConstantF32Bits(0x4EFFFFFF));
    u32 c = EmitBitcastU32(Emit(spv::OpConvertFToS, ids.intType, {y}));
    c = EmitSelectU32(EmitFOrdGreaterThanEqual(x, ConstantF32Bits(0x4F000000)), ConstU(0x7FFFFFFF), c);
    return EmitSelectU32(Emit(spv::OpIsNan, ids.boolType, {x}), ConstU(0), c);
}

u32 Emitter::EmitBfeU32(u32 value, u32 offset, u32 width) {
    const u32 shifted = EmitShiftRightLogical(value, EmitAndConstant(offset, 31));
    const u32 mask = EmitISub(EmitShiftLeftLogical(ConstU(1), EmitAndConstant(width, 31)), ConstU(1));
    return EmitBitwiseAnd(shifted, mask);
}

u32 Emitter::EmitBfeI32(u32 value, u32 offset, u32 width) {
    const u32 w = EmitAndConstant(width, 31);
    const u32 up = EmitISub(ConstU(32), w);
    const u32 field = EmitShiftLeftLogical(EmitShiftRightLogical(value, EmitAndConstant(offset, 31)), up);
    const u32 r = EmitShiftRightArithmetic(field, up);
    return EmitSelectU32(EmitEqualsConstant(w, 0), ConstU(0), r);
}

u32 Emitter::DeclareImageType(u32 kind, u32 numClass) {
    struct Shape {
        u32 dim, arrayed, multisampled;
    };
    static constexpr Shape kShapes[] = {{spv::Dim2D, 0, 0},   {spv::Dim2D, 1, 0}, {spv::Dim3D, 0, 0},
                                        {spv::DimCube, 0, 0}, {spv::Dim2D, 0, 1}, {spv::Dim2D, 1, 1}};
    const Shape& shape = kShapes[kind < std::size(kShapes) ? kind : 0];
    const u32 sampled = numClass == 0 ? ids.floatType : numClass == 1 ? ids.uintType : ids.intType;
    return DeclareType(spv::OpTypeImage,
                       {sampled, shape.dim, 0, shape.arrayed, shape.multisampled, 1, spv::ImageFormatUnknown});
}

} // namespace Gcn
