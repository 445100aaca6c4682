// The recognised game shaders and every change the translation makes to them.
#include "gpu/gcn/game_shaders.h"

#include <spirv/unified1/GLSL.std.450.h>

#include "gpu/gcn/emitter.h"

namespace Gcn {
namespace {

// Matches a shader's stage and code hash against a table and changes how the matching ones are
// translated. RecogniseShader turns a match into fields of RecognisedShader, and the Emitter hooks
// test those fields together with fixed pcs, doing nothing for other shaders. Two flags carry
// state between hooks: motionBlurLinearSource, set for the texture at pc 9, and
// distortionSkipsTail, set for the texel at pc 64. GameShaderReplaces reads both, so those samples
// must be translated before the spans they control. The texts in the table only describe; the
// hashes, flag and span start drive the code.
constexpr GameShaderFix kGameShaderFixes[] = {
    {"motion01",
     "s0 is divided by the uniform dword after the slot indices after pc 16; the motion texel sampled at pc 14 is "
     "corrected around the centre; the interlock epilogue's slot index moves one dword on",
     Stage::Pixel, 0x7110443D8F45CC4D, 0xB452868E19ED3CCE, GameShaderFlag::Motion},
    {"mulhi001", "v_mul_hi_u32 is computed in 16-bit halves", Stage::Compute, 0x1E8CFA1C6154C69F,
     0xA3F5F229CA4E470F, GameShaderFlag::HighMultiply},
    {"pdist001",
     "alpha test (v0 below 1/255 terminates) after pc 50; the texel at pc 64 is sampled at LOD 0, and when it "
     "would take the degamma it is left as it is and pcs 67-105 are skipped",
     Stage::Pixel, 0xBC027C52A0F99B41, 0xCFB699171CBDA853, GameShaderFlag::Distortion},
    {"psoft001", "pc 147 is dropped; pcs 26-29 become a test that terminates when v7 is below 0; the texel at pc 30 "
                 "is sampled at LOD 0",
     Stage::Pixel, 0x2BE83E9B3760E0D3, 0x27A0DE0A3F150121, GameShaderFlag::SoftParticles},
    {"pdiff001", "pcs 126 and 106-109 are dropped; alpha test (v0 below 0.01 terminates) after pc 43", Stage::Pixel,
     0x1AA9F792F32D6F3F, 0xF71539B44336E0C4, GameShaderFlag::DiffuseAlpha},
    {"pmblr001", "when the texture sampled at pc 9 is not sRGB, the 39 pcs from 15 become v1-v3 = v2-v4 and no texel "
                 "takes the degamma",
     Stage::Pixel, 0xBB48043BE97C2147, 0xD8437F6998410E26, GameShaderFlag::MotionBlur, 15},
    {"pmblr001", "when the texture sampled at pc 9 is not sRGB, the 39 pcs from 25 become v1-v3 = v2-v4 and no texel "
                 "takes the degamma",
     Stage::Pixel, 0x0D803FFE274B8FD3, 0xDFD220FEC73A6789, GameShaderFlag::MotionBlur, 25},
};

// How many pcs a motion-blur span covers.
constexpr u32 kMotionBlurSpanPcs = 39;

} // namespace

// The aesHash argument selects which of an entry's two hashes codeHash is compared with. Without a
// match the result keeps its default state, which leaves the hooks idle.
RecognisedShader RecogniseShader(Stage stage, u64 codeHash, bool aesHash) {
    RecognisedShader r;
    for (const GameShaderFix& fix : kGameShaderFixes) {
        if (fix.stage != stage || (aesHash ? fix.aesHash : fix.xxhHash) != codeHash) {
            continue;
        }
        switch (fix.flag) {
        case GameShaderFlag::Motion: r.motion = true; break;
        case GameShaderFlag::HighMultiply: r.highMultiply = true; break;
        case GameShaderFlag::Distortion: r.distortion = true; break;
        case GameShaderFlag::SoftParticles: r.softParticles = true; break;
        case GameShaderFlag::DiffuseAlpha: r.diffuseAlpha = true; break;
        // The span start doubles as the on switch: the hooks treat 0 as not recognised, so an
        // entry must give a non-zero start.
        case GameShaderFlag::MotionBlur: r.motionBlurSpan = fix.spanStart; break;
        }
    }
    return r;
}

// Returns how many instructions from index a are taken over, or 0 to translate them normally. The
// count does not depend on emit, so a pass that only measures and a pass that emits advance alike.
u64 Emitter::GameShaderStructuredStep(u64 a, u64 end, bool emit) {
    const auto& list = program.instructions;
    const Instruction& inst = list[a];
    // Four consecutive pcs must lie wholly before end: with a = 10, end = 14 is enough and end =
    // 13 is not. A partial run is left alone.
    auto runOf4 = [&](u32 pc) {
        return inst.pc == pc && a + 3 < end && list[a + 1].pc == pc + 1 && list[a + 2].pc == pc + 2 &&
               list[a + 3].pc == pc + 3;
    };
    if (recognised.softParticles) {
        if (inst.pc == 147) {
            return 1;
        }
        if (runOf4(26)) {
            if (emit) {
                const u32 v7 = EmitBitcast(ids.floatType, LoadVgpr(7));
                // Tests 0 > v7 with an ordered comparison, so zero and NaN do not terminate.
                EmitTerminateIf(Emit(spv::OpFOrdGreaterThan, ids.boolType, {ConstF(0.0f), v7}));
            }
            return 4;
        }
    }
    if (recognised.diffuseAlpha) {
        if (inst.pc == 126) {
            return 1;
        }
        if (runOf4(106)) {
            return 4;
        }
    }
    return 0;
}

// Returns true when the instruction must not be translated in the usual way, either because it is
// dropped or because its replacement was emitted here.
bool Emitter::GameShaderReplaces(const Instruction& inst) {
    if (recognised.distortion && distortionSkipsTail && inst.pc >= 67 && inst.pc <= 105) {
        return true;
    }
    const u32 span = recognised.motionBlurSpan;
    // The end is exclusive: a start of 15 covers pcs 15 to 53, and a start of 25 covers 25 to 63.
    if (motionBlurLinearSource && span != 0 && inst.pc >= span && inst.pc < span + kMotionBlurSpanPcs) {
        if (inst.pc == span) {
            // The copies must run upwards. Each source is read before the next step overwrites it;
            // running downwards would leave v4's value in all three registers.
            for (u32 r = 1; r <= 3; ++r) {
                StoreRegister(VgprVariable(r), LoadVgpr(r + 1));
            }
        }
        return true;
    }
    return false;
}

void Emitter::GameShaderAfterInstruction(const Instruction& inst) {
    if (recognised.distortion && inst.pc == 50) {
        const u32 v0 = EmitBitcast(ids.floatType, LoadVgpr(0));
        EmitTerminateIf(Emit(spv::OpFOrdLessThan, ids.boolType, {v0, FindOrAddConstant(ids.floatType, 0x3B008081)}));
    } else if (recognised.diffuseAlpha && inst.pc == 43) {
        const u32 v0 = EmitBitcast(ids.floatType, LoadVgpr(0));
        // The constant is negative, so this computes v0 minus 0.01 and terminates when the sum is
        // below zero: 0.004 gives -0.006 and ends the fragment, 0.25 stays.
        const u32 sum = Emit(spv::OpFAdd, ids.floatType, {v0, FindOrAddConstant(ids.floatType, 0xBC23D70A)});
        EmitTerminateIf(Emit(spv::OpFOrdGreaterThan, ids.boolType, {ConstF(0.0f), sum}));
    }
}

// Works on s0 as pc 16 left it, so it has to run once that instruction's register writes are done.
// Registers hold raw uint bits, hence the casts around the division.
void Emitter::GameShaderAfterWrites(const Instruction& inst) {
    if (recognised.motion && inst.pc == 16) {
        // The first dword after the constants and per-resource dwords. GameShaderFixTexel reads
        // the same one, and GameShaderExtraUniformDwords reserves it.
        const u32 d = static_cast<u32>(analysis.resources.size()) + constantDwords;
        const u32 s0 = EmitBitcast(ids.floatType, EmitLoad(ids.uintType, SgprVariable(0)));
        const u32 divisor = EmitBitcast(ids.floatType, UniformDword(d));
        StoreRegister(SgprVariable(0), EmitBitcast(ids.uintType, Emit(spv::OpFDiv, ids.floatType, {s0, divisor})));
    }
}

bool Emitter::GameShaderForcesLodZero(u32 pc) const {
    return (recognised.distortion && pc == 64) || (recognised.softParticles && pc == 30);
}

// Must be called for pc 9 before the motion-blur span is reached, since GameShaderReplaces decides
// from the flag stored here.
void Emitter::GameShaderNoteTexture(u32 pc, bool srgb) {
    if (recognised.motionBlurSpan != 0 && pc == 9) {
        motionBlurLinearSource = !srgb;
    }
}

// Has a side effect besides its answer: a true result also makes GameShaderReplaces drop pcs 67 to
// 105. It should therefore be asked only when the texel would really take the degamma.
bool Emitter::GameShaderTakesDegamma(u32 pc) {
    if (recognised.distortion && pc == 64) {
        distortionSkipsTail = true;
        return true;
    }
    return false;
}

// Scales the offset of the first two channels from 0.5 by k; the other two pass through. Nothing
// changes unless k is above 1, and texels of a non-zero number class are returned untouched.
u32 Emitter::GameShaderFixTexel(u32 pc, u32 numClass, u32 texel) {
    if (!recognised.motion || pc != 14 || numClass != 0) {
        return texel;
    }
    const u32 kIndex = static_cast<u32>(analysis.resources.size()) + constantDwords;
    const u32 k = EmitBitcastF32(UniformDword(kIndex));
    u32 c[4];
    for (u32 i = 0; i < 4; ++i) {
        c[i] = EmitExtract(ids.floatType, texel, i);
    }
    const u32 dx = EmitFSub(c[0], ConstF(0.5f));
    const u32 dy = EmitFSub(c[1], ConstF(0.5f));
    const u32 r = EmitExt(ids.floatType, GLSLstd450Sqrt, {EmitFAdd(EmitFMul(dy, dy), EmitFMul(dx, dx))});
    const u32 sScaled = EmitFMul(EmitFMul(ConstF(2.0f), r), k);
    // Dividing by the larger of 1 and 2rk caps the scaled offset's length at 0.5. With k = 2 and
    // the second channel at 0.5, a first channel of 0.6 becomes 0.7, while 0.9 has 2rk = 1.6, so q
    // = 1.25 and the result is 1.0.
    const u32 q = EmitFDiv(k, EmitExt(ids.floatType, GLSLstd450FMax, {ConstF(1.0f), sScaled}));
    const u32 big = EmitFOrdGreaterThan(k, ConstF(1.0f));
    const u32 bigS = EmitFOrdGreaterThan(sScaled, ConstF(1.0f));
    auto fix = [&](u32 v, u32 dv) {
        const u32 small = Emit(spv::OpFOrdLessThanEqual, ids.boolType,
                               {EmitExt(ids.floatType, GLSLstd450FAbs, {dv}), ConstantF32Bits(0x3B00822E)});
        // Once the cap applies, a channel already within the threshold of the centre keeps its
        // sampled value instead of being scaled.
        const u32 keep = EmitLogicalAnd(bigS, small);
        const u32 apply = EmitLogicalAnd(big, EmitLogicalNot(keep));
        return EmitSelectF32(apply, EmitFAdd(ConstF(0.5f), EmitFMul(dv, q)), v);
    };
    c[0] = fix(c[0], dx);
    c[1] = fix(c[1], dy);
    return EmitMakeComposite4(ids.vec4, c[0], c[1], c[2], c[3]);
}

// The interlock epilogue adds this to its slot index, so it must match the dword the motion
// changes read.
u32 Emitter::GameShaderExtraUniformDwords() const { return recognised.motion ? 1 : 0; }

// Returns 0, meaning no id, when the shader is not recognised, so the caller can fall back to its
// general lowering.
u32 Emitter::GameShaderHighMultiply(u32 a, u32 b) {
    if (!recognised.highMultiply) {
        return 0;
    }
    const u32 u = ids.uintType;
    // The same expression shapes as the general lowering's, so ids come in the same order.
    auto bin = [&](spv::Op o, u32 type, u32 x, u32 y) { return Emit(o, type, {x, y}); };
    auto half = [&](u32 v, bool high) {
        return high ? bin(spv::OpShiftRightLogical, u, v, ConstU(16)) : bin(spv::OpBitwiseAnd, u, v, ConstU(0xFFFF));
    };
    const u32 al = half(a, false), ah = half(a, true), bl = half(b, false), bh = half(b, true);
    // Schoolbook multiplication that carries through p1 and p2. No intermediate sum overflows 32
    // bits: for 0xFFFFFFFF squared, p0 is 0xFFFE0001, p1 is 0xFFFEFFFF, p2 is 0xFFFF0000 and the
    // high word is 0xFFFFFFFE.
    const u32 p0 = bin(spv::OpIMul, u, al, bl);
    const u32 p1 = bin(spv::OpIAdd, u, bin(spv::OpIMul, u, ah, bl), half(p0, true));
    const u32 p2 = bin(spv::OpIAdd, u, bin(spv::OpIMul, u, al, bh), half(p1, false));
    return bin(spv::OpIAdd, u, bin(spv::OpIAdd, u, bin(spv::OpIMul, u, ah, bh), half(p1, true)), half(p2, true));
}

} // namespace Gcn
