// Typed buffer elements: the layout of each data format and the conversion of each number format
// between a field and a 32-bit register value. Everything is chosen at translation time, so the
// translated code holds only the arithmetic of the one format in use.
#include <cmath>

#include <spirv/unified1/GLSL.std.450.h>

#include "gpu/gcn/buffer_formats.h"
#include "gpu/gcn/emitter.h"

namespace Gcn {

namespace {

// Number formats; float (7) is what the conversions take by default.
constexpr u32 kUnorm = 0, kSnorm = 1, kUscaled = 2, kSscaled = 3, kUint = 4, kSint = 5, kSnormOgl = 6;

// The SPIR-V scope number for Device: the atomics in EmitMaskedStore must hold against invocations
// anywhere on the device, not just in one subgroup or workgroup.
constexpr u32 kScopeDevice = 1;

// Width 32 has its own case because shifting a 32-bit value by 32 is undefined in C++. Width 10
// gives 0x3FF.
u32 FieldMask(u32 width) {
    return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1;
}

// The divisor or scale of an unsigned field, 255 for width 8. A float cannot hold 2^32 - 1, so
// width 32 uses the nearest one, 2^32.
float MaxUnsigned(u32 width) {
    return width >= 32 ? 4294967296.0f : static_cast<float>((u64{1} << width) - 1);
}

// The largest positive value of a signed field, 127 for width 8; the most negative value lies one
// step further out, which the callers handle themselves. For width 32 the nearest float is 2^31.
float MaxSigned(u32 width) {
    return width >= 32 ? 2147483648.0f : static_cast<float>((u64{1} << (width - 1)) - 1);
}

} // namespace

const BufferFormatLayout& BufferLayout(u32 dataFormat) {
    // Per data format: component count, dwords read, and the fields. Formats of whole dwords
    // (4, 11, 13, 14) list one 32-bit field per dword; 16_16_16_16 lists its four halves, the last
    // two in the second dword (offsets from 32).
    static constexpr BufferFormatLayout kLayouts[16] = {
        {0, 0, {}},
        {1, 1, {{0, 8}}},
        {1, 1, {{0, 16}}},
        {2, 1, {{0, 8}, {8, 8}}},
        {1, 1, {{0, 32}}},
        {2, 1, {{0, 16}, {16, 16}}},
        {3, 1, {{0, 11}, {11, 11}, {22, 10}}},
        {3, 1, {{0, 10}, {10, 11}, {21, 11}}},
        {4, 1, {{0, 2}, {2, 10}, {12, 10}, {22, 10}}},
        {4, 1, {{0, 10}, {10, 10}, {20, 10}, {30, 2}}},
        {4, 1, {{0, 8}, {8, 8}, {16, 8}, {24, 8}}},
        {2, 2, {{0, 32}, {32, 32}}},
        {4, 2, {{0, 16}, {16, 16}, {32, 16}, {48, 16}}},
        {3, 3, {{0, 32}, {32, 32}, {64, 32}}},
        {4, 4, {{0, 32}, {32, 32}, {64, 32}, {96, 32}}},
        {0, 0, {}},
    };
    // The table is static, so the returned reference stays valid after the call.
    return kLayouts[dataFormat & 15];
}

// The result is register bits: integer 1 for the two integer formats, the bits of 1.0f for the
// others, the scaled formats included since they load as floats.
u32 BufferFormatOne(u32 numFormat) {
    return numFormat == kUint || numFormat == kSint ? 1u : 0x3F800000u;
}

// Memory is read by whole dwords, so the aligned dword is loaded and bit 1 of the address picks
// the half. Address 0x1006 loads the dword at 0x1004 and shifts by (6 & 2) << 3 = 16. Bit 0 of the
// address has no effect.
u32 Emitter::EmitLoadHalf(u32 guestAddress) {
    const u32 aligned = EmitBinaryU64(spv::OpBitwiseAnd, guestAddress, ConstantU64(~u64{3}));
    const u32 dword = EmitLoadDword(aligned);
    const u32 shift = EmitShiftLeftConstant(EmitAndConstant(EmitUConvertU32(guestAddress), 2), 3);
    return EmitAndConstant(EmitShiftRightLogical(dword, shift), 0xFFFF);
}

namespace {

// The small unsigned float of the packed 11/10-bit fields: five exponent bits, no sign.
u32 DecodeSmallFloat(Emitter& e, u32 field, u32 width) {
    // What the exponent leaves is mantissa: 6 bits for an 11-bit field, 5 for a 10-bit one. The
    // field must come in zero-extended, as stray high bits would end up in the exponent.
    const u32 m = width - 5;
    const u32 exponent = e.EmitShiftRightConstant(field, m);
    const u32 mantissa = e.EmitAndConstant(field, (1u << m) - 1);
    const u32 mantissaF = e.EmitUnary(spv::OpConvertUToF, e.ids.floatType, mantissa);
    // Exponent 0 has no implicit leading one: the value is mantissa * 2^(-14 - m), so an 11-bit
    // field of 1 is 2^-20 and a field of 0 is 0.0.
    const u32 denormal = e.EmitFMul(mantissaF, e.ConstantF32(std::ldexp(1.0f, -14 - static_cast<int>(m))));
    // Exponent 31 is infinity with a zero mantissa and NaN with any other.
    const u32 special = e.EmitSelectF32(e.EmitNonZero(mantissa), e.ConstantF32Bits(0x7FC00000),
                                        e.ConstantF32Bits(0x7F800000));
    const u32 scale = e.EmitExtInst1(e.ids.floatType, GLSLstd450Exp2,
                                     e.EmitFSub(e.EmitUnary(spv::OpConvertUToF, e.ids.floatType, exponent),
                                                e.ConstantF32(15.0f)));
    // Together with the scale this is 2^(exponent - 15) * (1 + mantissa / 2^m). The 11-bit field
    // 0x3E0 has exponent 15 and mantissa 32, which gives 1 * (1 + 32/64) = 1.5.
    const u32 fraction =
        e.EmitFAdd(e.ConstantF32(1.0f), e.EmitFDiv(mantissaF, e.ConstantF32(static_cast<float>(1u << m))));
    const u32 normal = e.EmitFMul(scale, fraction);
    // All three candidates are computed and the selects keep one, so decoding adds no control flow
    // to the shader.
    const u32 value = e.EmitSelectF32(e.EmitEqualsConstant(exponent, 0), denormal,
                                      e.EmitSelectF32(e.EmitEqualsConstant(exponent, 31), special, normal));
    return e.EmitBitcastU32(value);
}

// One field (zero-extended in `c`) as a register value.
u32 DecodeField(Emitter& e, u32 c, u32 width, u32 numFormat, bool smallFloat) {
    // Sign extension moves the field's top bit up to bit 31 and shifts back arithmetically: 0x80
    // of width 8 becomes 0x80000000, then 0xFFFFFF80, which is -128. These are lambdas so that the
    // instructions are emitted just for the formats that call them.
    auto sign = [&] {
        const u32 asSigned = e.EmitBitcastI32(c);
        if (width >= 32) {
            return asSigned;
        }
        const u32 up = e.EmitBinary(spv::OpShiftLeftLogical, e.ids.intType, asSigned, e.ConstU(32 - width));
        return e.EmitBinary(spv::OpShiftRightArithmetic, e.ids.intType, up, e.ConstU(32 - width));
    };
    auto floatU = [&] { return e.EmitUnary(spv::OpConvertUToF, e.ids.floatType, c); };
    auto floatS = [&] { return e.EmitUnary(spv::OpConvertSToF, e.ids.floatType, sign()); };
    switch (numFormat) {
    case kUnorm:
        return e.EmitBitcastU32(e.EmitFDiv(floatU(), e.ConstantF32(MaxUnsigned(width))));
    // Two's complement has one more negative value than positive, so width 8 can give -128/127,
    // slightly below -1; the maximum brings it back to -1.0.
    case kSnorm:
        return e.EmitBitcastU32(e.EmitExtInst2(e.ids.floatType, GLSLstd450FMax,
                                               e.EmitFDiv(floatS(), e.ConstantF32(MaxSigned(width))),
                                               e.ConstantF32(-1.0f)));
    case kUscaled:
        return e.EmitBitcastU32(floatU());
    case kSscaled:
        return e.EmitBitcastU32(floatS());
    case kUint:
        return c;
    case kSint:
        return e.EmitBitcastU32(sign());
    // This mapping is (2c + 1) / (2^width - 1), which needs no clamp: for width 8, -128 gives
    // -255/255 = -1 and 127 gives 255/255 = 1. Zero is not exact and gives 1/255.
    case kSnormOgl: {
        const u32 twice = e.EmitFAdd(e.EmitFMul(e.ConstantF32(2.0f), floatS()), e.ConstantF32(1.0f));
        return e.EmitBitcastU32(e.EmitFDiv(twice, e.ConstantF32(MaxUnsigned(width))));
    }
    default: // FLOAT
        if (smallFloat) {
            return DecodeSmallFloat(e, c, width);
        }
        if (width == 16) {
            // UnpackHalf2x16 converts two halves at once; the field sits in the low 16 bits, so
            // component 0 is the wanted one.
            const u32 pair = e.EmitExtInst1(e.ids.vec2, GLSLstd450UnpackHalf2x16, c);
            return e.EmitBitcastU32(e.EmitCompositeExtract(e.ids.floatType, pair, 0));
        }
        return c;
    }
}

} // namespace

// Loading has two stages: extract each component zero-extended into `raw`, then let DecodeField
// turn it into register bits. The formats of one or two bytes are handled apart because they can
// start inside a dword, while the others read whole dwords from the address.
u32 Emitter::EmitTypedLoad(u32 guestAddress, u32 dataFormat, u32 numFormat) {
    const BufferFormatLayout& layout = BufferLayout(dataFormat);
    u32 raw[4] = {};
    const u32 n = layout.components;
    if (dataFormat == 1) {
        const u32 aligned = EmitBinaryU64(spv::OpBitwiseAnd, guestAddress, ConstantU64(~u64{3}));
        const u32 dword = EmitLoadDword(aligned);
        // The low two address bits times 8 give the byte's bit position, so an address ending in 3
        // shifts by 24.
        const u32 shift = EmitShiftLeftConstant(EmitAndConstant(EmitUConvertU32(guestAddress), 3), 3);
        raw[0] = EmitAndConstant(EmitShiftRightLogical(dword, shift), 0xFF);
    } else if (dataFormat == 2 || dataFormat == 3) {
        const u32 half = EmitLoadHalf(guestAddress);
        raw[0] = dataFormat == 2 ? half : EmitAndConstant(half, 0xFF);
        if (dataFormat == 3) {
            // EmitLoadHalf has already cleared everything above bit 15, so the shift alone leaves
            // a clean second byte.
            raw[1] = EmitShiftRightConstant(half, 8);
        }
    } else if (n != 0) {
        u32 dwords[4] = {};
        EmitLoadDwords(guestAddress, layout.dwords, dwords);
        for (u32 i = 0; i < n; ++i) {
            const BufferField f = layout.fields[i];
            u32 v = dwords[f.offset / 32];
            const u32 at = f.offset % 32;
            if (at != 0) {
                v = EmitShiftRightConstant(v, at);
            }
            // A field that reaches bit 31 needs no mask, since the shift has already filled with
            // zeros. In 16_16_16_16 the field at offset 48 is bits 16-31 of dword 1 and is only
            // shifted, while the one at 32 is only masked.
            if (at + f.width < 32) {
                v = EmitAndConstant(v, FieldMask(f.width));
            }
            raw[i] = v;
        }
    }
    const bool smallFloat = dataFormat == 6 || dataFormat == 7;
    u32 out[4];
    for (u32 i = 0; i < 4; ++i) {
        if (i >= n) {
            // Components the format lacks read as 0, and W as one. An invalid format has no
            // components, so it gives (0, 0, 0, one) without touching memory.
            out[i] = ConstU(i == 3 ? BufferFormatOne(numFormat) : 0);
        } else {
            out[i] = DecodeField(*this, raw[i], layout.fields[i].width, numFormat, smallFloat);
        }
    }
    return EmitMakeComposite4(ids.uvec4, out[0], out[1], out[2], out[3]);
}

// Turns register bits into a field held in the low `width` bits with zeros above, which
// EmitPackedStore relies on when it ORs fields together. Out-of-range numbers are limited to the
// field's range before masking, so they don't wrap.
u32 Emitter::EncodeField(u32 value, u32 width, u32 numFormat) {
    const u32 f = EmitBitcastF32(value);
    const u32 mask = FieldMask(width);
    auto clampF = [&](u32 x, float lo, float hi) {
        return EmitExtInst3(ids.floatType, GLSLstd450FClamp, x, ConstantF32(lo), ConstantF32(hi));
    };
    auto roundEven = [&](u32 x) { return EmitExtInst1(ids.floatType, GLSLstd450RoundEven, x); };
    switch (numFormat) {
    case kUnorm: {
        const u32 scaled = EmitFMul(EmitExtInst2(ids.floatType, GLSLstd450FMax,
                                                 EmitExtInst2(ids.floatType, GLSLstd450FMin, f, ConstantF32(1.0f)),
                                                 ConstantF32(0.0f)),
                                    ConstantF32(MaxUnsigned(width)));
        // Rounding to even decides ties: 0.5 in an 8-bit field scales to 127.5 and is stored as
        // 128.
        return EmitAndConstant(EmitF32ToU32Sat(roundEven(scaled)), mask);
    }
    case kSnorm:
    case kSnormOgl: {
        const u32 limited = EmitExtInst2(ids.floatType, GLSLstd450FMax,
                                         EmitExtInst2(ids.floatType, GLSLstd450FMin, f, ConstantF32(1.0f)),
                                         ConstantF32(-1.0f));
        const u32 scaled = EmitFMul(limited, ConstantF32(MaxSigned(width)));
        // The mask cuts off the sign bits above the field: -1.0 in 8 bits becomes -127, stored as
        // 0x81.
        return EmitAndConstant(EmitF32ToI32Sat(roundEven(scaled)), mask);
    }
    case kUscaled: {
        const u32 limited = EmitExtInst2(ids.floatType, GLSLstd450FMin, f, ConstantF32(MaxUnsigned(width)));
        return EmitAndConstant(EmitF32ToU32Sat(limited), mask);
    }
    case kSscaled: {
        const float maxS = MaxSigned(width);
        // The lower limit is one further from zero than the upper, -128 to 127 for width 8.
        return EmitAndConstant(EmitF32ToI32Sat(clampF(f, -1.0f - maxS, maxS)), mask);
    }
    case kUint:
        if (width >= 32) {
            return value;
        }
        // The mask doubles as the field's largest value, so 300 stored to 8 bits becomes 255 where
        // masking would have left 44.
        return EmitExtInst2(ids.uintType, GLSLstd450UMin, value, ConstU(mask));
    case kSint: {
        if (width >= 32) {
            return value;
        }
        // Width 32 has returned above, so these shifts stay inside s32. For width 8 the range is
        // -128 to 127, and -200 is stored as 0x80.
        const s32 lo = -(s32{1} << (width - 1));
        const s32 hi = (s32{1} << (width - 1)) - 1;
        const u32 clamped = EmitExtInst3(ids.intType, GLSLstd450SClamp, EmitBitcastI32(value), ConstI(lo), ConstI(hi));
        return EmitAndConstant(EmitBitcastU32(clamped), mask);
    }
    default: // FLOAT
        if (width == 32) {
            return value;
        }
        if (width == 16) {
            const u32 pair = EmitMakeVec2(f, ConstantF32(0.0f));
            return EmitAndConstant(EmitExtInst1(ids.uintType, GLSLstd450PackHalf2x16, pair), 0xFFFF);
        }
        SetError("store of a packed float format");
        return value;
    }
}

// Builds one dword from fields that must not overlap and whose offsets count from that dword,
// below 32. `first` is the index in `values` of the first field's value. A field with no value
// left is skipped and stays out of `coverage`, so its memory is kept: three values for 8_8_8_8
// give coverage 0x00FFFFFF.
void Emitter::EmitPackedStore(u32 guestAddress, std::span<const BufferField> fields, u32 first, u32 numFormat,
                              const u32* values, u32 count) {
    u32 packed = ConstU(0);
    u32 coverage = 0;
    for (u32 k = 0; k < fields.size(); ++k) {
        if (first + k >= count) {
            continue;
        }
        const BufferField f = fields[k];
        u32 v = EncodeField(values[first + k], f.width, numFormat);
        if (f.offset != 0) {
            v = EmitShiftLeftConstant(v, f.offset);
        }
        packed = EmitBitwiseOr(packed, v);
        coverage |= FieldMask(f.width) << f.offset;
    }
    EmitMaskedStore(guestAddress, packed, coverage);
}

void Emitter::EmitMaskedStore(u32 guestAddress, u32 packed, u32 coverage) {
    // Coverage is known at translation time, so this choice costs the shader nothing: a full dword
    // needs no atomics, and an empty one emits no code.
    if (coverage == 0xFFFFFFFF) {
        EmitStoreDword(guestAddress, packed);
        return;
    }
    if (coverage == 0) {
        return;
    }
    // Only the covered bits change, atomically, so lanes writing other bytes of the same dword
    // keep each other's data.
    const u32 aligned = EmitBinaryU64(spv::OpBitwiseAnd, guestAddress, ConstantU64(~u64{3}));
    const u32 pointer = EmitGuestPointer(aligned);
    // Coverage counts from the addressed byte, so it moves up with the address: 0xFFFF at an
    // address ending in 2 becomes 0xFFFF0000.
    const u32 shift = EmitShiftLeftConstant(EmitAndConstant(EmitUConvertU32(guestAddress), 3), 3);
    const u32 bits = EmitShiftLeftLogical(ConstU(coverage), shift);
    const u32 scope = ConstU(kScopeDevice);
    const u32 semantics = ConstU(0);
    // The AND clears the covered bits and must come before the OR that fills them. The value is
    // masked with the same bits, since the OR would otherwise set bits belonging to neighbours.
    Emit(spv::OpAtomicAnd, ids.uintType, {pointer, scope, semantics, EmitNot(bits)});
    Emit(spv::OpAtomicOr, ids.uintType,
         {pointer, scope, semantics, EmitBitwiseAnd(EmitShiftLeftLogical(packed, shift), bits)});
}

} // namespace Gcn
