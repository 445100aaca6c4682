// Code after the translated program for two kinds of draw: the rect-list vertex shader, which
// runs the program for the rectangle's three vertices and emits one of its four corners, and the
// interlocked MIN/MAX blend of render target 0's alpha.
#include <bit>

#include <spirv/unified1/GLSL.std.450.h>

#include "gpu/gcn/emitter.h"

namespace Gcn {

// Both epilogues emit SPIR-V after the translated body and rework what it exported. The rect-list
// one moves that body into a function, calls it three times, saves each call's position and
// parameters, picks the right-angled corner from the divided positions, then overwrites the same
// outputs with values chosen by the vertex index. The interlock one reads target 0's exported
// colour back and merges its squared alpha into a storage image, sample by sample, inside an
// ordered critical section. It fails before emitting anything if target 0 was not exported.
void Emitter::EmitRectListEpilogue() {
    if (BlockOpen()) {
        EmitOp1(spv::OpReturn);
        CloseBlock();
    }
    // The translated program becomes a function of its own, called once per rectangle vertex.
    const u32 functionType = VoidFunctionType();
    const u32 inner = NewId();
    // Ids cached so far were defined inside the moved body, and SPIR-V does not let one function
    // use another's local results. Hence the caches are emptied before anything new is emitted.
    spirv.MoveBodyToFunction(ids.voidType, inner, functionType);
    dwordCache.clear();
    uvec4Cache.clear();
    memoryBase = 0;
    for (auto& cache : slotCaches) {
        cache.clear();
    }

    // A fixed copy of the locations, so that index p means the same parameter in all three value
    // lists and in the final stores.
    std::vector<u32> params(exportedParams.begin(), exportedParams.end());
    u32 position[3];
    std::vector<u32> paramValues[3];
    u32 normalised[3];
    for (u32 k = 0; k < 3; ++k) {
        EmitStore(rectIndexVar, ConstU(k));
        Emit(spv::OpFunctionCall, ids.voidType, {inner});
        // The outputs must be read back before the next call, which writes the same variables
        // again.
        position[k] = EmitLoad(ids.vec4, PositionPointer());
        for (u32 location : params) {
            paramValues[k].push_back(EmitLoad(ids.vec4, LocationVariable(paramOutputs, location, ids.vec4)));
        }
        const u32 xy = Emit(spv::OpVectorShuffle, ids.vec2, {position[k], position[k], 0, 1});
        const u32 w = EmitExtract(ids.floatType, position[k], 3);
        const u32 ww = Emit(spv::OpCompositeConstruct, ids.vec2, {w, w});
        // Edges are compared after dividing by w; the undivided positions are what reaches the
        // outputs later.
        normalised[k] = Emit(spv::OpFDiv, ids.vec2, {xy, ww});
    }
    // The corner is the vertex whose two edges are closest to perpendicular; ties keep the first.
    u32 best = FindOrAddConstant(ids.floatType, 0x7F7FC99E);
    u32 corner = ConstU(0);
    for (u32 k = 0; k < 3; ++k) {
        // For (1,0), (0,0), (0,1) the absolute dot products are 1, 0 and 1, so corner becomes 1,
        // i1 becomes 2 and i2 becomes 0. The comparison is ordered, so a NaN product never wins
        // and corner 0 stands if all three are NaN.
        const u32 e1 = Emit(spv::OpFSub, ids.vec2, {normalised[(k + 2) % 3], normalised[k]});
        const u32 e2 = Emit(spv::OpFSub, ids.vec2, {normalised[(k + 1) % 3], normalised[k]});
        const u32 d = EmitExt(ids.floatType, GLSLstd450FAbs, {Emit(spv::OpDot, ids.floatType, {e1, e2})});
        const u32 lower = Emit(spv::OpFOrdLessThan, ids.boolType, {d, best});
        best = EmitSelect(ids.floatType, lower, d, best);
        corner = EmitSelect(ids.uintType, lower, ConstU(k), corner);
    }
    const u32 i1 = Emit(spv::OpUMod, ids.uintType, {Emit(spv::OpIAdd, ids.uintType, {corner, ConstU(1)}), ConstU(3)});
    const u32 i2 = Emit(spv::OpUMod, ids.uintType, {Emit(spv::OpIAdd, ids.uintType, {corner, ConstU(2)}), ConstU(3)});
    // The built-in is declared only if the translated program has not already done so.
    if (vertexIndexVar == 0) {
        vertexIndexVar = DeclareBuiltIn(spv::StorageClassInput, ids.uintType, spv::BuiltInVertexIndex, true);
    }
    // Keeps the corner number within 0 to 3; vertex index 6 gives 2.
    const u32 q = Emit(spv::OpBitwiseAnd, ids.uintType, {EmitLoad(ids.uintType, vertexIndexVar), ConstU(3)});
    const u32 positions[3] = {position[0], position[1], position[2]};
    EmitStore(PositionPointer(), EmitRectCornerValue(positions, corner, i1, i2, q));
    for (size_t p = 0; p < params.size(); ++p) {
        const u32 values[3] = {paramValues[0][p], paramValues[1][p], paramValues[2][p]};
        EmitStore(LocationVariable(paramOutputs, params[p], ids.vec4), EmitRectCornerValue(values, corner, i1, i2, q));
    }
}

bool Emitter::EmitInterlockEpilogue() {
    const auto target0 = colorOutputs.find(0);
    if (target0 == colorOutputs.end()) {
        SetError("interlock shader has no color export");
        return false;
    }
    // The low byte is the sample count and bit 8 selects MAX over MIN: 0x104 means four samples
    // with MAX. A count of 1 uses a single-sampled image, and a count of 0 emits no blend steps.
    const u32 samples = input.interlock & 0xFF;
    const bool multisampled = samples >= 2;
    const bool useMax = (input.interlock >> 8) & 1;
    AddExtension("SPV_EXT_fragment_shader_interlock");
    AddExtension("SPV_KHR_post_depth_coverage");
    AddCapability(spv::CapabilityFragmentShaderPixelInterlockEXT);
    AddCapability(spv::CapabilitySampleMaskPostDepthCoverage);
    if (multisampled) {
        AddCapability(spv::CapabilityStorageImageMultisample);
    }
    // Early tests run before the shader, and post-depth coverage limits the input sample mask to
    // samples that passed them. Without this pair, hidden samples could be blended too.
    AddExecutionMode(spv::ExecutionModeEarlyFragmentTests);
    AddExecutionMode(spv::ExecutionModePostDepthCoverage);
    AddExecutionMode(spv::ExecutionModePixelInterlockOrderedEXT);

    // The unsigned integer format returns raw 0 to 255 channels, so the conversion to and from
    // float is done by hand below.
    const u32 imageType = DeclareType(spv::OpTypeImage, {ids.uintType, spv::Dim2D, 0, 0, multisampled ? 1u : 0u, 2,
                                                         spv::ImageFormatRgba8ui});
    const u32 array = DeclareType(spv::OpTypeRuntimeArray, {imageType});
    const u32 variable = GlobalVariable(PointerType(spv::StorageClassUniformConstant, array), spv::StorageClassUniformConstant);
    Decorate(variable, spv::DecorationDescriptorSet, {0});
    Decorate(variable, spv::DecorationBinding, {20});
    Decorate(variable, spv::DecorationCoherent);
    AddCapability(spv::CapabilityRuntimeDescriptorArray);
    AddCapability(spv::CapabilityStorageImageArrayDynamicIndexing);

    // The slot index follows the constants, the per-resource dwords and the extra dword of the
    // motion shader. With 16 constant dwords, 3 resources and that shader, it is dword 20.
    const u32 slotDword = constantDwords + static_cast<u32>(analysis.resources.size()) + GameShaderExtraUniformDwords();
    const u32 slot = UniformDword(slotDword);
    const u32 chain = Emit(spv::OpAccessChain, PointerType(spv::StorageClassUniformConstant, imageType), {variable, slot});
    const u32 image = EmitLoad(imageType, chain);

    u32 fragCoord = 0;
    LoadFragCoord(fragCoord);
    const u32 x = Emit(spv::OpConvertFToS, ids.intType, {EmitExtract(ids.floatType, fragCoord, 0)});
    const u32 y = Emit(spv::OpConvertFToS, ids.intType, {EmitExtract(ids.floatType, fragCoord, 1)});
    const u32 coord = Emit(spv::OpCompositeConstruct, ids.ivec2, {x, y});
    const u32 coverage = EmitLoad(ids.uintType, Emit(spv::OpAccessChain, ids.ptrInputUint, {DeclareSampleMask(), ConstI(0)}));

    const u32 cls = input.targetClass[0];
    const u32 outputType = cls == 1 ? ids.uvec4 : cls == 2 ? ids.ivec4 : ids.vec4;
    u32 colour = EmitLoad(outputType, target0->second);
    // Integer targets hold the exported bits in an integer vector; they are reinterpreted as
    // floats, not converted.
    if (outputType != ids.vec4) {
        colour = EmitBitcast(ids.vec4, colour);
    }
    const u32 alpha = EmitExt(ids.floatType, GLSLstd450FClamp, {EmitExtract(ids.floatType, colour, 3), ConstF(0.0f), ConstF(1.0f)});
    const u32 alpha2 = Emit(spv::OpFMul, ids.floatType, {alpha, alpha});

    // The read, the comparison and the write must all stay between begin and end; otherwise
    // overlapping fragments could lose each other's updates. Ordered mode runs them in primitive
    // order.
    EmitOp1(spv::OpBeginInvocationInterlockEXT);
    for (u32 s = 0; s < samples; ++s) {
        // Shifting a 32-bit value by 32 or more is undefined in C++, so higher samples get a zero
        // mask and are never written.
        const u32 bit = Emit(spv::OpBitwiseAnd, ids.uintType, {coverage, ConstU(s < 32 ? 1u << s : 0u)});
        const IfLabels labels = EmitIf(EmitNonZero(bit), false);
        const u32 texel = multisampled
                              ? Emit(spv::OpImageRead, ids.uvec4, {image, coord, spv::ImageOperandsSampleMask, ConstI(static_cast<s32>(s))})
                              : Emit(spv::OpImageRead, ids.uvec4, {image, coord});
        const u32 stored = Emit(spv::OpConvertUToF, ids.floatType, {EmitExtract(ids.uintType, texel, 3)});
        const u32 d = Emit(spv::OpFDiv, ids.floatType, {stored, ConstF(255.0f)});
        const u32 d2 = Emit(spv::OpFMul, ids.floatType, {d, d});
        // Both sides are squared and the squared winner is stored. Alpha 0.5 against a stored 204
        // compares 0.25 with 0.64: MIN writes 63.75 rounded to 64, MAX writes 163.
        const u32 m = EmitExt(ids.floatType, useMax ? GLSLstd450FMax : GLSLstd450FMin, {alpha2, d2});
        const u32 scaled = Emit(spv::OpFMul, ids.floatType, {m, ConstF(255.0f)});
        const u32 r = Emit(spv::OpConvertFToU, ids.uintType, {EmitExt(ids.floatType, GLSLstd450RoundEven, {scaled})});
        // Only the alpha channel is replaced; red, green and blue go back as they were read.
        const u32 updated = Emit(spv::OpCompositeInsert, ids.uvec4, {r, texel, 3});
        if (multisampled) {
            EmitVoid(spv::OpImageWrite, {image, coord, updated, spv::ImageOperandsSampleMask, ConstI(static_cast<s32>(s))});
        } else {
            EmitVoid(spv::OpImageWrite, {image, coord, updated});
        }
        CloseIf(labels);
    }
    EmitOp1(spv::OpEndInvocationInterlockEXT);
    return true;
}

} // namespace Gcn
