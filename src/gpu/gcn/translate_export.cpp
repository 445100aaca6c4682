// Exports (EXP): colour targets and depth of pixel shaders, position and parameters of vertex
// shaders.
#include <fmt/format.h>
#include <spirv/unified1/GLSL.std.450.h>

#include "gpu/gcn/emitter.h"

namespace Gcn {

namespace {
// Turns one export instruction into stores to the shader's output variables. The target number
// picks the path: 0 to 7 are colours, 8 is depth, 12 is the position and 32 upwards are
// parameters. Colours are first brought to the component type of the bound target and reordered by
// its swizzle; positions and parameters are also handed to the capture code. After the stores, a
// final pixel export may demote lanes that are inactive.
constexpr u32 kFp16Abgr = 4, kUnorm16Abgr = 5, kSnorm16Abgr = 6, kSint16Abgr = 8;
} // namespace

// Targets 10, 11 and 16 to 31 stop with an error; 9 and 13 to 15 store nothing but still reach the
// demotion step.
void Emitter::EmitExport(const Instruction& inst) {
    const u32 en = inst.word0 & 0xF;
    const u32 target = (inst.word0 >> 4) & 0x3F;
    const bool compressed = (inst.word0 >> 10) & 1;
    const bool done = (inst.word0 >> 11) & 1;
    const bool validMask = (inst.word0 >> 12) & 1;
    const u32 vsrc[4] = {inst.word1 & 0xFF, (inst.word1 >> 8) & 0xFF, (inst.word1 >> 16) & 0xFF, inst.word1 >> 24};
    auto readFloat = [&](u32 i) { return EmitBitcast(ids.floatType, LoadVgpr(vsrc[i])); };

    if (target == 10 || target == 11 || (target >= 16 && target <= 31)) {
        SetError(fmt::format("export target {} at {:#x}", target, inst.pc));
        return;
    }
    if (target <= 7) {
        // Four bits per target: target 2 uses bits 8 to 11. Only compressed exports consult the
        // format.
        const u32 format = (input.colFormat >> (4 * target)) & 0xF;
        // Class 1 is unsigned, 2 signed, and anything else is treated as float. The output
        // variable's type follows from it.
        const u32 cls = input.targetClass[target] <= 2 ? input.targetClass[target] : 0;
        const u32 scalar = cls == 1 ? ids.uintType : cls == 2 ? ids.intType : ids.floatType;
        const u32 vector = cls == 1 ? ids.uvec4 : cls == 2 ? ids.ivec4 : ids.vec4;
        const u32 zero = cls == 0 ? ConstF(0.0f) : FindOrAddConstant(scalar, 0);
        auto fromFloat = [&](u32 f) {
            return cls == 0 ? f : Emit(cls == 1 ? spv::OpConvertFToU : spv::OpConvertFToS, scalar, {f});
        };
        u32 comp[4] = {zero, zero, zero, zero};
        if (!compressed) {
            for (u32 i = 0; i < 4; ++i) {
                if (en & (1u << i)) {
                    const u32 raw = LoadVgpr(vsrc[i]);
                    // Full-width registers are reinterpreted bit for bit, never converted.
                    comp[i] = cls == 1 ? raw : EmitBitcast(scalar, raw);
                }
            }
        } else {
            // Each register carries two 16-bit components: the first x and y, the second z and w.
            // One enable bit of a pair is enough to write both, so en = 4 sets z and w.
            for (u32 r = 0; r < 2; ++r) {
                if ((en & (3u << (2 * r))) == 0) {
                    continue;
                }
                const u32 x = LoadVgpr(vsrc[r]);
                u32 lo = 0, hi = 0;
                if (format == kFp16Abgr || format == kUnorm16Abgr || format == kSnorm16Abgr) {
                    const u32 fn = format == kFp16Abgr      ? GLSLstd450UnpackHalf2x16
                                   : format == kUnorm16Abgr ? GLSLstd450UnpackUnorm2x16
                                                            : GLSLstd450UnpackSnorm2x16;
                    const u32 pair = EmitExt(ids.vec2, fn, {x});
                    lo = EmitExtract(ids.floatType, pair, 0);
                    hi = EmitExtract(ids.floatType, pair, 1);
                } else if (format == kSint16Abgr) {
                    const u32 sx = EmitBitcast(ids.intType, x);
                    // Shifting up and back sign-extends the low half: 0xFFFE becomes 0xFFFE0000,
                    // then -2. The high half needs only the shift down.
                    const u32 up = Emit(spv::OpShiftLeftLogical, ids.intType, {sx, ConstU(16)});
                    lo = Emit(spv::OpConvertSToF, ids.floatType, {Emit(spv::OpShiftRightArithmetic, ids.intType, {up, ConstU(16)})});
                    hi = Emit(spv::OpConvertSToF, ids.floatType, {Emit(spv::OpShiftRightArithmetic, ids.intType, {sx, ConstU(16)})});
                } else {
                    lo = Emit(spv::OpConvertUToF, ids.floatType, {Emit(spv::OpBitwiseAnd, ids.uintType, {x, ConstU(0xFFFF)})});
                    hi = Emit(spv::OpConvertUToF, ids.floatType, {Emit(spv::OpShiftRightLogical, ids.uintType, {x, ConstU(16)})});
                }
                // 16-bit integers are exact in a 32-bit float, so passing through float loses
                // nothing for integer targets.
                comp[2 * r] = fromFloat(lo);
                comp[2 * r + 1] = fromFloat(hi);
            }
        }
        // Two bits per output component name its source: 0xE4 keeps the order, 0xC6 swaps the
        // first and third. The last index is unmasked, so the swizzle must fit in 8 bits.
        const u32 w = input.targetSwizzle[target];
        const u32 value = Emit(spv::OpCompositeConstruct, vector,
                               {comp[w & 3], comp[(w >> 2) & 3], comp[(w >> 4) & 3], comp[w >> 6]});
        EmitStore(LocationVariable(colorOutputs, target, vector), value);
    } else if (target == 8) {
        if (en & 1) {
            if (fragDepth == 0) {
                fragDepth = DeclareBuiltIn(spv::StorageClassOutput, ids.floatType, spv::BuiltInFragDepth, false);
            }
            EmitStore(fragDepth, readFloat(0));
            // SPIR-V requires the DepthReplacing execution mode in a shader that writes FragDepth;
            // this records the need.
            depthReplacing = true;
        }
    } else if (target == 12 || target >= 32) {
        const bool position = target == 12;
        u32 comp[4];
        for (u32 i = 0; i < 4; ++i) {
            // Disabled components read 0, except a position's w, which is 1 so that the
            // perspective divide leaves x, y and z unchanged.
            comp[i] = (en & (1u << i)) ? readFloat(i) : ConstF(position && i == 3 ? 1.0f : 0.0f);
        }
        const u32 value = Emit(spv::OpCompositeConstruct, ids.vec4, {comp[0], comp[1], comp[2], comp[3]});
        if (position) {
            EmitStore(PositionPointer(), value);
            EmitPositionCapture(comp);
        } else {
            EmitStore(LocationVariable(paramOutputs, target - 32, ids.vec4), value);
            exportedParams.insert(target - 32);
            EmitParameterCapture(comp, target - 32);
        }
    }
    // Lanes that EXEC switched off take no further part in the pixel's coverage.
    if (done && validMask && pixel && program.writesExec && !execFull) {
        const IfLabels labels = EmitIf(Emit(spv::OpLogicalNot, ids.boolType, {EmitLoad(ids.boolType, ids.active)}), false);
        // A demoted invocation goes on as a helper, so its neighbours' derivatives stay defined
        // while its own outputs are discarded.
        AddCapability(spv::CapabilityDemoteToHelperInvocation);
        EmitOp1(spv::OpDemoteToHelperInvocation);
        CloseIf(labels);
    }
}

} // namespace Gcn
