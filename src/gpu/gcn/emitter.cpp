// The translation state's own parts: the standard types and register variables, the GCN
// registers as Function variables, built-ins, interface variables and the uniform dwords.
#include "gpu/gcn/emitter.h"

namespace Gcn {

// Supplies the ids the translators work with: standard types and fixed registers up front, other
// variables on first request and from a cache afterwards, where id 0 means not made yet.
// DeclareStandard has to run before the other members, which use the ids it fills in. Uniform
// dwords are loaded in the entry preamble and reused everywhere, while the other loads and
// computations go into the current block. The constructor only binds references, so the analysis
// must hold a program and outlive the emitter, as must the input and the slots' storage.
Emitter::Emitter(const Analysis& analysis_, const Input& input_, std::span<const SlotSpec> slots_)
    : program(*analysis_.program), analysis(analysis_), input(input_), slots(slots_),
      pixel(input_.stage == static_cast<u8>(Stage::Pixel)), constantDwords(analysis_.constantDwords) {}

void Emitter::DeclareStandard() {
    // The order fixes the ids: the types take 2-17, the two Function pointers 18 and 19, the zero
    // constant 20, vccLo to m0 21-25, false and scc 26 and 27, true and active 28 and 29, and the
    // Input pointer 30.
    ids.voidType = DeclareType(spv::OpTypeVoid, {});
    ids.boolType = DeclareType(spv::OpTypeBool, {});
    ids.uintType = DeclareType(spv::OpTypeInt, {32, 0});
    ids.intType = DeclareType(spv::OpTypeInt, {32, 1});
    ids.floatType = DeclareType(spv::OpTypeFloat, {32});
    ids.u64Type = DeclareType(spv::OpTypeInt, {64, 0});
    ids.i64Type = DeclareType(spv::OpTypeInt, {64, 1});
    ids.vec2 = DeclareType(spv::OpTypeVector, {ids.floatType, 2});
    ids.vec3 = DeclareType(spv::OpTypeVector, {ids.floatType, 3});
    ids.vec4 = DeclareType(spv::OpTypeVector, {ids.floatType, 4});
    ids.uvec2 = DeclareType(spv::OpTypeVector, {ids.uintType, 2});
    ids.uvec4 = DeclareType(spv::OpTypeVector, {ids.uintType, 4});
    ids.ivec2 = DeclareType(spv::OpTypeVector, {ids.intType, 2});
    ids.ivec3 = DeclareType(spv::OpTypeVector, {ids.intType, 3});
    ids.ivec4 = DeclareType(spv::OpTypeVector, {ids.intType, 4});
    ids.bvec2 = DeclareType(spv::OpTypeVector, {ids.boolType, 2});
    ids.ptrFunctionUint = PointerType(spv::StorageClassFunction, ids.uintType);
    ids.ptrFunctionBool = PointerType(spv::StorageClassFunction, ids.boolType);
    const u32 zero = ConstU(0);
    // The initialisers make a register that is read before its first write give 0 instead of an
    // undefined value.
    ids.vccLo = FunctionVariable(ids.ptrFunctionUint, zero);
    ids.vccHi = FunctionVariable(ids.ptrFunctionUint, zero);
    ids.execLo = FunctionVariable(ids.ptrFunctionUint, zero);
    ids.execHi = FunctionVariable(ids.ptrFunctionUint, zero);
    ids.m0 = FunctionVariable(ids.ptrFunctionUint, zero);
    ids.scc = FunctionVariable(ids.ptrFunctionBool, ConstBool(false));
    ids.active = FunctionVariable(ids.ptrFunctionBool, ConstBool(true));
    ids.ptrInputUint = PointerType(spv::StorageClassInput, ids.uintType);
    AddCapability(spv::CapabilityShader);
    // Required by the 64-bit integer types above; the next capability is for memory access through
    // u64 device addresses.
    AddCapability(spv::CapabilityInt64);
    AddCapability(spv::CapabilityPhysicalStorageBufferAddresses);
}

u32 Emitter::EmitNonZero(u32 value) {
    return Emit(spv::OpINotEqual, ids.boolType, {value, ConstU(0)});
}

u32 Emitter::EmitEqualsConstant(u32 value, u32 k) {
    return Emit(spv::OpIEqual, ids.boolType, {value, ConstU(k)});
}

// True from 33 lanes up, when a lane mask needs its second dword: a subgroup of 64 passes, one of
// 32 does not.
u32 Emitter::EmitWideSubgroupTest() {
    const u32 size = SubgroupSize();
    return Emit(spv::OpUGreaterThan, ids.boolType, {size, ConstU(32)});
}

// Lane n's predicate ends up in bit n & 31 of component n >> 5, so lane 35 is bit 3 of component
// 1. Lanes that do not execute the instruction contribute 0.
u32 Emitter::EmitBallot(u32 predicate) {
    AddCapability(spv::CapabilityGroupNonUniformBallot);
    return Emit(spv::OpGroupNonUniformBallot, ids.uvec4, {ConstU(spv::ScopeSubgroup), predicate});
}

// Branch-free, so all three vec4 values must already be computed. An index other than 0 or 1 gives
// `third`.
u32 Emitter::SelectOfThree(u32 first, u32 second, u32 third, u32 index) {
    const u32 t = EmitSelect(ids.vec4, EmitEqualsConstant(index, 1), second, third);
    return EmitSelect(ids.vec4, EmitEqualsConstant(index, 0), first, t);
}

// Expands a rectangle given by three vertices to four corners: q 0 gives the value at `corner`, 1
// the one at `i1`, 2 the one at `i2` and anything else the missing corner. `corner` must index the
// vertex opposite the missing one.
u32 Emitter::EmitRectCornerValue(const u32 (&values)[3], u32 corner, u32 i1, u32 i2, u32 q) {
    const u32 a = SelectOfThree(values[0], values[1], values[2], corner);
    const u32 b = SelectOfThree(values[0], values[1], values[2], i1);
    const u32 c = SelectOfThree(values[0], values[1], values[2], i2);
    // Completes the parallelogram: with a = (0, 0), b = (4, 0) and c = (0, 2) the fourth corner is
    // b + c - a = (4, 2).
    const u32 d = Emit(spv::OpFSub, ids.vec4, {Emit(spv::OpFAdd, ids.vec4, {b, c}), a});
    const u32 r2 = EmitSelect(ids.vec4, EmitEqualsConstant(q, 2), c, d);
    const u32 r1 = EmitSelect(ids.vec4, EmitEqualsConstant(q, 1), b, r2);
    return EmitSelect(ids.vec4, EmitEqualsConstant(q, 0), a, r1);
}

// One variable per register number, so every translator that names register n shares its state.
// The map entry starts as 0 and gets its id in the same call.
u32 Emitter::SgprVariable(u32 n) {
    auto [it, inserted] = sgprs.try_emplace(n, 0);
    if (inserted) {
        it->second = FunctionVariable(ids.ptrFunctionUint, ConstU(0));
    }
    return it->second;
}

u32 Emitter::VgprVariable(u32 n) {
    auto [it, inserted] = vgprs.try_emplace(n, 0);
    if (inserted) {
        it->second = FunctionVariable(ids.ptrFunctionUint, ConstU(0));
    }
    return it->second;
}

// Callers passing the same key share one variable, so distinct values need distinct keys.
u32 Emitter::LaneSlotVariable(u32 key) {
    auto [it, inserted] = laneSlots.try_emplace(key, 0);
    if (inserted) {
        it->second = FunctionVariable(ids.ptrFunctionUint, ConstU(0));
    }
    return it->second;
}

// Declares a new variable on each call; callers keep the id so that a built-in is not declared
// twice.
u32 Emitter::DeclareBuiltIn(u32 storage, u32 type, u32 builtIn, bool integer) {
    const u32 var = GlobalVariable(PointerType(storage, type), storage);
    Decorate(var, spv::DecorationBuiltIn, {builtIn});
    // Vulkan requires integer inputs of a fragment shader to be Flat. `integer` is the caller's
    // word for it; the type is not inspected.
    if (integer && storage == spv::StorageClassInput && pixel) {
        Decorate(var, spv::DecorationFlat);
    }
    return var;
}

u32 Emitter::DeclareFragCoord() {
    if (fragCoordVar == 0) {
        fragCoordVar = DeclareBuiltIn(spv::StorageClassInput, ids.vec4, spv::BuiltInFragCoord, false);
    }
    return fragCoordVar;
}

u32 Emitter::DeclareSampleMask() {
    if (sampleMaskVar == 0) {
        // SPIR-V wants SampleMask as an array of 32-bit integers; one element covers up to 32
        // samples.
        const u32 array = DeclareType(spv::OpTypeArray, {ids.uintType, ConstU(1)});
        sampleMaskVar = DeclareBuiltIn(spv::StorageClassInput, array, spv::BuiltInSampleMask, true);
    }
    return sampleMaskVar;
}

// The caller owns the cached value. The load sits in the block that was current on the first call,
// so `slot` may be reused only where that block dominates and must otherwise be set back to 0.
u32 Emitter::LoadFragCoord(u32& slot) {
    if (slot == 0) {
        slot = EmitLoad(ids.vec4, DeclareFragCoord());
    }
    return slot;
}

u32 Emitter::LoadBuiltInUvec3(u32& variable, u32 builtIn) {
    // Relies on DeclareType returning the same id for the same type: the load's type must match
    // the one the variable was declared with.
    const u32 uvec3 = DeclareType(spv::OpTypeVector, {ids.uintType, 3});
    if (variable == 0) {
        variable = DeclareBuiltIn(spv::StorageClassInput, uvec3, builtIn, true);
    }
    return EmitLoad(uvec3, variable);
}

u32 Emitter::PositionPointer() {
    if (perVertexVar == 0) {
        const u32 member[1] = {ids.vec4};
        const u32 block = spirv.DeclareStruct(member);
        Decorate(block, spv::DecorationBlock);
        MemberDecorate(block, 0, spv::DecorationBuiltIn, {spv::BuiltInPosition});
        perVertexVar = GlobalVariable(PointerType(spv::StorageClassOutput, block), spv::StorageClassOutput);
    }
    // Only the variable is cached; the pointer is made anew in the current block, so it is usable
    // wherever the call is made.
    return Emit(spv::OpAccessChain, PointerType(spv::StorageClassOutput, ids.vec4), {perVertexVar, ConstU(0)});
}

// `type` counts only on the first request for a location; later calls get the existing variable
// whatever type they pass.
u32 Emitter::LocationVariable(std::map<u32, u32>& map, u32 location, u32 type) {
    auto [it, inserted] = map.try_emplace(location, 0);
    if (inserted) {
        it->second = GlobalVariable(PointerType(spv::StorageClassOutput, type), spv::StorageClassOutput);
        Decorate(it->second, spv::DecorationLocation, {location});
    }
    return it->second;
}

// Loads whole uvec4s and extracts single dwords, caching both. Dword 37 is component 1 of uvec4 9,
// so dwords 36 to 39 share one load. Everything goes into the preamble, which makes the ids valid
// in any later block.
u32 Emitter::UniformDword(u32 d) {
    if (d < dwordCache.size() && dwordCache[d] != 0) {
        return dwordCache[d];
    }
    const u32 q = d >> 2;
    if (q >= uvec4Cache.size() || uvec4Cache[q] == 0) {
        const u32 uq = ConstU(q);
        const u32 int0 = ConstI(0);
        if (uniformBlockVar == 0) {
            // 1024 uvec4s of 16 bytes make 16384 bytes, the uniform buffer range Vulkan guarantees
            // at least; tableStart + q has to stay below 1024.
            const u32 array = DeclareType(spv::OpTypeArray, {ids.uvec4, ConstU(1024)});
            spirv.DecorateArrayStride(array, 16);
            const u32 member[1] = {array};
            const u32 block = spirv.DeclareStruct(member);
            Decorate(block, spv::DecorationBlock);
            MemberDecorate(block, 0, spv::DecorationOffset, {0});
            uniformBlockVar = GlobalVariable(PointerType(spv::StorageClassUniform, block), spv::StorageClassUniform);
            Decorate(uniformBlockVar, spv::DecorationDescriptorSet, {1});
            Decorate(uniformBlockVar, spv::DecorationBinding, {pixel ? 1u : 0u});
            // The draw's table starts where the push constants say inside the bound window.
            const u32 indexPointer = PointerType(spv::StorageClassPushConstant, ids.uintType);
            const u32 indexChain = NewId();
            AppendOp6(Preamble(), spv::OpAccessChain, indexPointer, indexChain, UserDataBlock(), ConstI(2),
                      ConstU(pixel ? 1 : 0));
            // Appended to the preamble ahead of the first addition that uses it, and kept for all
            // later dwords.
            tableStart = NewId();
            AppendOp4(Preamble(), spv::OpLoad, ids.uintType, tableStart, indexChain);
        }
        const u32 index = NewId();
        // With a table start of 20, dword 37 reads uvec4 29 of the window.
        AppendOp5(Preamble(), spv::OpIAdd, ids.uintType, index, tableStart, uq);
        const u32 pointer = PointerType(spv::StorageClassUniform, ids.uvec4);
        const u32 chain = NewId();
        AppendOp6(Preamble(), spv::OpAccessChain, pointer, chain, uniformBlockVar, int0, index);
        const u32 loaded = NewId();
        AppendOp4(Preamble(), spv::OpLoad, ids.uvec4, loaded, chain);
        if (q >= uvec4Cache.size()) {
            // Entries skipped by the growth become 0 and so still count as not loaded.
            uvec4Cache.resize(q + 1, 0);
        }
        uvec4Cache[q] = loaded;
    }
    const u32 id = NewId();
    AppendCompositeExtract(Preamble(), ids.uintType, id, uvec4Cache[q], d & 3);
    if (d >= dwordCache.size()) {
        dwordCache.resize(d + 1, 0);
    }
    dwordCache[d] = id;
    return id;
}

} // namespace Gcn
