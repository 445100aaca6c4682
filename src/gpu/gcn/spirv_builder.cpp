// The section-appending builder: types, constants, decorations, blocks, registers and the
// interface variables that several translation steps share.
#include <bit>
#include <cstring>

#include "gpu/gcn/emitter.h"

namespace Gcn {

namespace {
u32 Head(u32 op, size_t count) {
    return op | static_cast<u32>(count) << 16;
}
} // namespace

void AppendTyped(Words& s, u32 op, u32 type, u32 id, std::span<const u32> operands) {
    s.push_back(Head(op, 3 + operands.size()));
    s.push_back(type);
    s.push_back(id);
    s.insert(s.end(), operands.begin(), operands.end());
}

void AppendResult(Words& s, u32 op, u32 id, std::span<const u32> operands) {
    s.push_back(Head(op, 2 + operands.size()));
    s.push_back(id);
    s.insert(s.end(), operands.begin(), operands.end());
}

void AppendOp4(Words& s, u32 op, u32 a, u32 b, u32 c) {
    s.insert(s.end(), {Head(op, 4), a, b, c});
}

void AppendOp5(Words& s, u32 op, u32 a, u32 b, u32 c, u32 d) {
    s.insert(s.end(), {Head(op, 5), a, b, c, d});
}

void AppendOp6(Words& s, u32 op, u32 a, u32 b, u32 c, u32 d, u32 e) {
    s.insert(s.end(), {Head(op, 6), a, b, c, d, e});
}

void AppendOp7(Words& s, u32 op, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f) {
    s.insert(s.end(), {Head(op, 7), a, b, c, d, e, f});
}

void AppendCompositeExtract(Words& s, u32 type, u32 id, u32 composite, u32 index) {
    s.insert(s.end(), {Head(spv::OpCompositeExtract, 5), type, id, composite, index});
}

void AppendVectorShuffle2(Words& s, u32 type, u32 id, u32 v1, u32 v2) {
    s.insert(s.end(), {Head(spv::OpVectorShuffle, 7), type, id, v1, v2, 0u, 1u});
}

void AppendExtInst2(Words& s, u32 type, u32 id, u32 import, u32 inst, u32 a, u32 b) {
    s.insert(s.end(), {Head(spv::OpExtInst, 7), type, id, import, inst, a, b});
}

void AppendExtInst3(Words& s, u32 type, u32 id, u32 import, u32 inst, u32 a, u32 b, u32 c) {
    s.insert(s.end(), {Head(spv::OpExtInst, 8), type, id, import, inst, a, b, c});
}

void AppendLoopMerge(Words& s, u32 merge, u32 continueLabel) {
    s.insert(s.end(), {Head(spv::OpLoopMerge, 4), merge, continueLabel, 0u});
}

void AppendFunction(Words& s, u32 resultType, u32 id, u32 functionType) {
    s.insert(s.end(), {Head(spv::OpFunction, 5), resultType, id, 0u, functionType});
}

void AppendString(Words& s, std::string_view text) {
    const size_t words = text.size() / 4 + 1;
    const size_t at = s.size();
    s.resize(at + words, 0);
    std::memcpy(s.data() + at, text.data(), text.size());
}

Emitter::Emitter(const Analysis& analysis_, const Input& input_, std::span<const SlotSpec> slots_)
    : program(*analysis_.program), analysis(analysis_), input(input_), slots(slots_),
      pixel(input_.stage == static_cast<u8>(Stage::Pixel)), constantDwords(analysis_.constantDwords) {}

void Emitter::DeclareStandard() {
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
    ids.vccLo = FunctionVariable(ids.ptrFunctionUint, zero);
    ids.vccHi = FunctionVariable(ids.ptrFunctionUint, zero);
    ids.execLo = FunctionVariable(ids.ptrFunctionUint, zero);
    ids.execHi = FunctionVariable(ids.ptrFunctionUint, zero);
    ids.m0 = FunctionVariable(ids.ptrFunctionUint, zero);
    ids.scc = FunctionVariable(ids.ptrFunctionBool, ConstBool(false));
    ids.active = FunctionVariable(ids.ptrFunctionBool, ConstBool(true));
    ids.ptrInputUint = PointerType(spv::StorageClassInput, ids.uintType);
    AddCapability(spv::CapabilityShader);
    AddCapability(spv::CapabilityInt64);
    AddCapability(spv::CapabilityPhysicalStorageBufferAddresses);
}

u32 Emitter::DeclareType(u32 op, std::span<const u32> operands) {
    std::vector<u32> key;
    key.reserve(1 + operands.size());
    key.push_back(op);
    key.insert(key.end(), operands.begin(), operands.end());
    auto [it, inserted] = types.try_emplace(std::move(key), 0);
    if (inserted) {
        it->second = NewId();
        AppendResult(typesAndConstants, op, it->second, operands);
    }
    return it->second;
}

u32 Emitter::FindOrAddConstant(u32 type, u64 bits) {
    auto [it, inserted] = constants.try_emplace({type, bits}, 0);
    if (!inserted) {
        return it->second;
    }
    const u32 id = NewId();
    it->second = id;
    if (type == ids.boolType && (bits == kFalseBits || bits == kTrueBits)) {
        const u32 op = bits == kTrueBits ? spv::OpConstantTrue : spv::OpConstantFalse;
        typesAndConstants.insert(typesAndConstants.end(), {Head(op, 3), type, id});
    } else if (type == ids.u64Type || type == ids.i64Type) {
        // A 64-bit literal takes two words, low word first.
        const u32 w[2] = {static_cast<u32>(bits), static_cast<u32>(bits >> 32)};
        AppendTyped(typesAndConstants, spv::OpConstant, type, id, w);
    } else {
        const u32 w[1] = {static_cast<u32>(bits)};
        AppendTyped(typesAndConstants, spv::OpConstant, type, id, w);
    }
    return id;
}

u32 Emitter::ConstF(float v) {
    return FindOrAddConstant(ids.floatType, std::bit_cast<u32>(v));
}

void Emitter::Decorate(u32 target, u32 decoration, std::initializer_list<u32> literals) {
    annotations.push_back(Head(spv::OpDecorate, 3 + literals.size()));
    annotations.push_back(target);
    annotations.push_back(decoration);
    annotations.insert(annotations.end(), literals.begin(), literals.end());
}

void Emitter::MemberDecorate(u32 structId, u32 member, u32 decoration, std::initializer_list<u32> literals) {
    annotations.push_back(Head(spv::OpMemberDecorate, 4 + literals.size()));
    annotations.push_back(structId);
    annotations.push_back(member);
    annotations.push_back(decoration);
    annotations.insert(annotations.end(), literals.begin(), literals.end());
}

void Emitter::AddExecutionMode(u32 mode, std::initializer_list<u32> operands) {
    executionModes.push_back({mode, std::vector<u32>(operands)});
}

u32 Emitter::GlobalVariable(u32 pointerType, u32 storage) {
    const u32 id = NewId();
    globals.insert(globals.end(), {Head(spv::OpVariable, 4), pointerType, id, storage});
    interface.push_back(id);
    return id;
}

u32 Emitter::FunctionVariable(u32 pointerType, u32 initialiser) {
    const u32 id = NewId();
    functionVariables.insert(functionVariables.end(),
                             {Head(spv::OpVariable, 5), pointerType, id, spv::StorageClassFunction, initialiser});
    return id;
}

void Emitter::EnsureBlock() {
    if (!blockOpen) {
        OpenLabel(NewId());
    }
}

void Emitter::OpenLabel(u32 label) {
    body.insert(body.end(), {Head(spv::OpLabel, 2), label});
    currentLabel = label;
    blockOpen = true;
}

u32 Emitter::Emit(u32 op, u32 type, std::initializer_list<u32> operands) {
    EnsureBlock();
    const u32 id = NewId();
    AppendTyped(body, op, type, id, std::span<const u32>(operands.begin(), operands.size()));
    return id;
}

void Emitter::EmitVoid(u32 op, std::initializer_list<u32> operands) {
    EnsureBlock();
    if (op == spv::OpBranch && BlockReachable()) {
        reachedLabels.insert(operands.begin()[0]);
    } else if (op == spv::OpBranchConditional && BlockReachable()) {
        reachedLabels.insert({operands.begin()[1], operands.begin()[2]});
    }
    body.push_back(Head(op, 1 + operands.size()));
    body.insert(body.end(), operands.begin(), operands.end());
}

u32 Emitter::EmitExt(u32 type, u32 inst, std::initializer_list<u32> operands) {
    EnsureBlock();
    const u32 id = NewId();
    body.push_back(Head(spv::OpExtInst, 5 + operands.size()));
    body.insert(body.end(), {type, id, importId, inst});
    body.insert(body.end(), operands.begin(), operands.end());
    return id;
}

void Emitter::EmitStore(u32 pointer, u32 value) {
    EmitVoid(spv::OpStore, {pointer, value});
}

void Emitter::EmitBranch(u32 label) {
    EmitVoid(spv::OpBranch, {label});
}

void Emitter::EmitSelectionMerge(u32 merge) {
    EmitVoid(spv::OpSelectionMerge, {merge, spv::SelectionControlMaskNone});
}

void Emitter::EmitOp1(u32 op) {
    EmitVoid(op, {});
}

Emitter::IfLabels Emitter::EmitIf(u32 condition, bool withElse) {
    const u32 m = ReserveIds(withElse ? 3 : 2);
    const IfLabels labels{m, withElse ? m + 2 : m};
    EmitSelectionMerge(m);
    EmitVoid(spv::OpBranchConditional, {condition, m + 1, labels.elseLabel});
    CloseBlock();
    OpenLabel(m + 1);
    return labels;
}

void Emitter::CloseIf(const IfLabels& labels) {
    if (blockOpen) {
        EmitBranch(labels.merge);
        CloseBlock();
    }
    OpenLabel(labels.merge);
}

u32 Emitter::EmitNonZero(u32 value) {
    return Emit(spv::OpINotEqual, ids.boolType, {value, ConstU(0)});
}

u32 Emitter::EmitEqualsConstant(u32 value, u32 k) {
    return Emit(spv::OpIEqual, ids.boolType, {value, ConstU(k)});
}

u32 Emitter::EmitWideSubgroupTest() {
    const u32 size = SubgroupSize();
    return Emit(spv::OpUGreaterThan, ids.boolType, {size, ConstU(32)});
}

u32 Emitter::EmitBallot(u32 predicate) {
    AddCapability(spv::CapabilityGroupNonUniformBallot);
    return Emit(spv::OpGroupNonUniformBallot, ids.uvec4, {ConstU(spv::ScopeSubgroup), predicate});
}

u32 Emitter::SelectOfThree(u32 first, u32 second, u32 third, u32 index) {
    const u32 t = EmitSelect(ids.vec4, EmitEqualsConstant(index, 1), second, third);
    return EmitSelect(ids.vec4, EmitEqualsConstant(index, 0), first, t);
}

u32 Emitter::EmitRectCornerValue(const u32 (&values)[3], u32 corner, u32 i1, u32 i2, u32 q) {
    const u32 a = SelectOfThree(values[0], values[1], values[2], corner);
    const u32 b = SelectOfThree(values[0], values[1], values[2], i1);
    const u32 c = SelectOfThree(values[0], values[1], values[2], i2);
    const u32 d = Emit(spv::OpFSub, ids.vec4, {Emit(spv::OpFAdd, ids.vec4, {b, c}), a});
    const u32 r2 = EmitSelect(ids.vec4, EmitEqualsConstant(q, 2), c, d);
    const u32 r1 = EmitSelect(ids.vec4, EmitEqualsConstant(q, 1), b, r2);
    return EmitSelect(ids.vec4, EmitEqualsConstant(q, 0), a, r1);
}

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

u32 Emitter::LaneSlotVariable(u32 key) {
    auto [it, inserted] = laneSlots.try_emplace(key, 0);
    if (inserted) {
        it->second = FunctionVariable(ids.ptrFunctionUint, ConstU(0));
    }
    return it->second;
}

u32 Emitter::DeclareBuiltIn(u32 storage, u32 type, u32 builtIn, bool integer) {
    const u32 var = GlobalVariable(PointerType(storage, type), storage);
    Decorate(var, spv::DecorationBuiltIn, {builtIn});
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
        const u32 array = DeclareType(spv::OpTypeArray, {ids.uintType, ConstU(1)});
        sampleMaskVar = DeclareBuiltIn(spv::StorageClassInput, array, spv::BuiltInSampleMask, true);
    }
    return sampleMaskVar;
}

u32 Emitter::LoadFragCoord(u32& slot) {
    if (slot == 0) {
        slot = EmitLoad(ids.vec4, DeclareFragCoord());
    }
    return slot;
}

u32 Emitter::LoadBuiltInUvec3(u32& variable, u32 builtIn) {
    const u32 uvec3 = DeclareType(spv::OpTypeVector, {ids.uintType, 3});
    if (variable == 0) {
        variable = DeclareBuiltIn(spv::StorageClassInput, uvec3, builtIn, true);
    }
    return EmitLoad(uvec3, variable);
}

u32 Emitter::PositionPointer() {
    if (perVertexVar == 0) {
        const u32 block = NewId();
        const u32 member[1] = {ids.vec4};
        AppendResult(typesAndConstants, spv::OpTypeStruct, block, member);
        Decorate(block, spv::DecorationBlock);
        MemberDecorate(block, 0, spv::DecorationBuiltIn, {spv::BuiltInPosition});
        perVertexVar = GlobalVariable(PointerType(spv::StorageClassOutput, block), spv::StorageClassOutput);
    }
    return Emit(spv::OpAccessChain, PointerType(spv::StorageClassOutput, ids.vec4), {perVertexVar, ConstU(0)});
}

u32 Emitter::LocationVariable(std::map<u32, u32>& map, u32 location, u32 type) {
    auto [it, inserted] = map.try_emplace(location, 0);
    if (inserted) {
        it->second = GlobalVariable(PointerType(spv::StorageClassOutput, type), spv::StorageClassOutput);
        Decorate(it->second, spv::DecorationLocation, {location});
    }
    return it->second;
}

u32 Emitter::UniformDword(u32 d) {
    if (d < dwordCache.size() && dwordCache[d] != 0) {
        return dwordCache[d];
    }
    const u32 q = d >> 2;
    if (q >= uvec4Cache.size() || uvec4Cache[q] == 0) {
        const u32 uq = ConstU(q);
        const u32 int0 = ConstI(0);
        if (uniformBlockVar == 0) {
            const u32 array = DeclareType(spv::OpTypeArray, {ids.uvec4, ConstU(1024)});
            if (stridedArrays.insert(array).second) {
                Decorate(array, spv::DecorationArrayStride, {16});
            }
            const u32 block = NewId();
            const u32 member[1] = {array};
            AppendResult(typesAndConstants, spv::OpTypeStruct, block, member);
            Decorate(block, spv::DecorationBlock);
            MemberDecorate(block, 0, spv::DecorationOffset, {0});
            uniformBlockVar = GlobalVariable(PointerType(spv::StorageClassUniform, block), spv::StorageClassUniform);
            Decorate(uniformBlockVar, spv::DecorationDescriptorSet, {1});
            Decorate(uniformBlockVar, spv::DecorationBinding, {pixel ? 1u : 0u});
        }
        const u32 pointer = PointerType(spv::StorageClassUniform, ids.uvec4);
        const u32 chain = NewId();
        AppendOp6(preamble, spv::OpAccessChain, pointer, chain, uniformBlockVar, int0, uq);
        const u32 loaded = NewId();
        AppendOp4(preamble, spv::OpLoad, ids.uvec4, loaded, chain);
        if (q >= uvec4Cache.size()) {
            uvec4Cache.resize(q + 1, 0);
        }
        uvec4Cache[q] = loaded;
    }
    const u32 id = NewId();
    AppendCompositeExtract(preamble, ids.uintType, id, uvec4Cache[q], d & 3);
    if (d >= dwordCache.size()) {
        dwordCache.resize(d + 1, 0);
    }
    dwordCache[d] = id;
    return id;
}

} // namespace Gcn
