#pragma once
// The translation state of one GCN program: what the instruction translation (EmitInstruction and
// the per-encoding translators it dispatches to) reads and fills, and the SPIR-V builder it builds
// through. GCN registers are Function variables made on first use. The builder's operations are
// offered here under the same names, so that translators read as one vocabulary.
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <spirv/unified1/spirv.hpp>

#include "gpu/gcn/analysis.h"
#include "gpu/gcn/emit_spirv.h"
#include "gpu/gcn/game_shaders.h"
#include "gpu/gcn/input.h"
#include "gpu/gcn/spirv_builder.h"

namespace Gcn {

inline constexpr u32 kNone32 = 0xFFFFFFFF;
inline constexpr u64 kNoIndex = ~u64{0};

// Ids of the standard types and fixed variables of a fresh emitter, in declaration order.
struct StandardIds {
    u32 voidType = 0, boolType = 0, uintType = 0, intType = 0, floatType = 0, u64Type = 0, i64Type = 0;
    u32 vec2 = 0, vec3 = 0, vec4 = 0, uvec2 = 0, uvec4 = 0, ivec2 = 0, ivec3 = 0, ivec4 = 0, bvec2 = 0;
    u32 ptrFunctionUint = 0, ptrFunctionBool = 0, ptrInputUint = 0;
    u32 vccLo = 0, vccHi = 0, execLo = 0, execHi = 0, m0 = 0, scc = 0, active = 0;
};

// One translation's builder. The analysis must hold a program (EmitSpirv checks); the analysis,
// input and slots are borrowed for the emitter's lifetime. The state members below are shared
// with the per-encoding translators, which fill and read them.
class Emitter {
public:
    Emitter(const Analysis& analysis, const Input& input, std::span<const SlotSpec> slots);
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

    // Standard types, fixed register variables and the initial capabilities (a fresh emitter
    // gives them ids 2-30).
    void DeclareStandard();

    // ---- the builder's operations (see SpirvBuilder)
    u32 NewId() { return spirv.NewId(); }
    u32 ReserveIds(u32 n) { return spirv.ReserveIds(n); }
    u32 DeclareType(u32 op, std::span<const u32> operands) { return spirv.DeclareType(op, operands); }
    u32 DeclareType(u32 op, std::initializer_list<u32> operands) { return spirv.DeclareType(op, operands); }
    u32 PointerType(u32 storage, u32 type) { return spirv.PointerType(storage, type); }
    u32 VoidFunctionType() { return DeclareType(spv::OpTypeFunction, {ids.voidType}); }
    u32 FindOrAddConstant(u32 type, u64 bits) { return spirv.FindOrAddConstant(type, bits); }
    u32 ConstU(u32 v) { return spirv.ConstU(v); }
    u32 ConstI(s32 v) { return spirv.ConstI(v); }
    u32 ConstF(float v) { return spirv.ConstF(v); }
    u32 ConstBool(bool v) { return spirv.ConstBool(v); }
    void Decorate(u32 target, u32 decoration, std::initializer_list<u32> literals = {}) {
        spirv.Decorate(target, decoration, literals);
    }
    void MemberDecorate(u32 structId, u32 member, u32 decoration, std::initializer_list<u32> literals = {}) {
        spirv.MemberDecorate(structId, member, decoration, literals);
    }
    void AddCapability(u32 capability) { spirv.AddCapability(capability); }
    void AddExtension(std::string_view name) { spirv.AddExtension(name); }
    void AddExecutionMode(u32 mode, std::initializer_list<u32> operands = {}) {
        spirv.AddExecutionMode(mode, operands);
    }
    u32 GlobalVariable(u32 pointerType, u32 storage) { return spirv.GlobalVariable(pointerType, storage); }
    u32 FunctionVariable(u32 pointerType, u32 initialiser) { return spirv.FunctionVariable(pointerType, initialiser); }
    void EnsureBlock() { spirv.EnsureBlock(); }
    void OpenLabel(u32 label) { spirv.OpenLabel(label); }
    void CloseBlock() { spirv.CloseBlock(); }
    bool BlockOpen() const { return spirv.BlockOpen(); }
    void BeginBlock(u32 label) { spirv.BeginBlock(label); }
    Words& Body() { return spirv.Body(); }
    Words& Preamble() { return spirv.Preamble(); }
    u32 Emit(u32 op, u32 type, std::initializer_list<u32> operands) { return spirv.Emit(op, type, operands); }
    void EmitVoid(u32 op, std::initializer_list<u32> operands) { spirv.EmitVoid(op, operands); }
    u32 EmitExt(u32 type, u32 inst, std::initializer_list<u32> operands) { return spirv.EmitExt(type, inst, operands); }
    void EmitStore(u32 pointer, u32 value) { spirv.EmitStore(pointer, value); }
    void EmitBranch(u32 label) { spirv.EmitBranch(label); }
    void EmitSelectionMerge(u32 merge) { spirv.EmitSelectionMerge(merge); }
    void EmitOp1(u32 op) { spirv.EmitOp1(op); }
    using IfLabels = SpirvBuilder::IfLabels;
    IfLabels EmitIf(u32 condition, bool withElse) { return spirv.EmitIf(condition, withElse); }
    void CloseIf(const IfLabels& labels) { spirv.CloseIf(labels); }
    u32 EmitLoad(u32 type, u32 pointer) { return Emit(spv::OpLoad, type, {pointer}); }
    u32 EmitBitcast(u32 type, u32 value) { return Emit(spv::OpBitcast, type, {value}); }
    u32 EmitExtract(u32 type, u32 composite, u32 index) {
        return Emit(spv::OpCompositeExtract, type, {composite, index});
    }
    u32 EmitSelect(u32 type, u32 cond, u32 a, u32 b) { return Emit(spv::OpSelect, type, {cond, a, b}); }
    u32 EmitNonZero(u32 value);
    u32 EmitEqualsConstant(u32 value, u32 k);
    u32 EmitWideSubgroupTest();
    u32 EmitBallot(u32 predicate);
    u32 SelectOfThree(u32 first, u32 second, u32 third, u32 index);
    u32 EmitRectCornerValue(const u32 (&values)[3], u32 corner, u32 i1, u32 i2, u32 q);

    // ---- registers and interface variables
    u32 SgprVariable(u32 n);
    u32 VgprVariable(u32 n);
    u32 LaneSlotVariable(u32 key);
    u32 DeclareBuiltIn(u32 storage, u32 type, u32 builtIn, bool integer);
    u32 LoadFragCoord(u32& slot);
    u32 LoadBuiltInUvec3(u32& variable, u32 builtIn);
    u32 PositionPointer();
    u32 LocationVariable(std::map<u32, u32>& map, u32 location, u32 type);
    u32 UniformDword(u32 d);

    // ---- shared helpers of the instruction translation
    void SetError(std::string text) {
        if (error.empty()) {
            error = std::move(text);
        }
    }
    // Stores a register variable and records it as written by the current instruction.
    void StoreRegister(u32 variable, u32 value) {
        EmitStore(variable, value);
        written.push_back(variable);
    }
    u32 ReadOperand(u32 code, u32 literal);
    struct Pair {
        u32 lo = 0, hi = 0;
    };
    Pair ReadOperand64(u32 code, u32 literal);
    u32 DestinationVariable(u32 code);
    Pair DestinationPair(u32 code);
    void WriteVgpr(u32 n, u32 value);
    u32 LaneIndex();
    u32 SubgroupSize();
    u32 EmitLaneBit(u32 low, u32 high);
    u32 EmitMakeU64(u32 low, u32 high);
    u32 EmitBranchCondition(u32 opcode);
    // Debug probe: claims the capture record at a guest address (true in the one winning
    // invocation) and stores the invocation's registers into it.
    u32 EmitClaimCapture(u32 address);
    void EmitCaptureRegisters(u32 address);
    // Export instrumentation of vertex shaders (probe and boom records); called after the export's
    // own store, with the components as f32 ids.
    void EmitPositionCapture(const u32 (&xyzw)[4]);
    void EmitParameterCapture(const u32 (&xyzw)[4], u32 parameter);
    u32 EmitPositionCheck(const u32 (&xyzw)[4]);
    void EmitBoomCapture(const u32 (&xyzw)[4], u32 hit, u32 code);
    // The u64 device address of the draw's capture record (the two uniform dwords after the slot
    // indices), and u32 pointers into it.
    u32 CaptureRecordAddress();
    u32 EmitRecordPointer(u32 address, u32 offset);
    void EmitStoreAt(u32 address, u32 offset, u32 value);
    u32 LoadVertexIndex();
    // The vector register of a VGPR operand code (256-511) read as u32.
    u32 LoadVgpr(u32 n) { return EmitLoad(ids.uintType, VgprVariable(n)); }
    // A 64-bit operand as one u64 value.
    u32 ReadOperandU64(u32 code, u32 literal);
    // Scalar results: SCC first when `scc` is not 0, then the destination.
    void WriteScalar(const Instruction& inst, u32 value, u32 scc);
    void WriteScalar64(const Instruction& inst, u32 value64, u32 scc);
    void WriteDestination64(u32 code, u32 value64);
    u32 EmitShuffle(u32 value, u32 lane);
    // A guest address from a register pair: low | (high & 0xFFFF) << 32.
    u32 EmitAddress48(u32 low, u32 high);
    // Loads through the mirror: device addresses, guest addresses, and 1-4 dwords at once.
    u32 EmitGuestLoad(u32 deviceAddress);
    u32 EmitLoadDword(u32 guestAddress);
    void EmitLoadDwords(u32 guestAddress, u32 count, u32* out);
    void EmitRecordLoad(u32 guestAddress, u32 value);
    void DeclareLoadRecord();
    // The u64 device address of guest address 0, loaded once in the entry preamble.
    u32 GuestDeviceOffset();
    u32 EmitAddOffset(u32 address, u32 bytes);
    // A pointer to the u32 at a guest address, for stores and atomics.
    u32 EmitGuestPointer(u32 guestAddress);
    void EmitStoreDword(u32 guestAddress, u32 value);
    u32 LaneActiveValue();

    // ---- one-instruction value members over the standard types
    u32 ConstantU32(u32 v) { return ConstU(v); }
    u32 ConstantI32(s32 v) { return ConstI(v); }
    u32 ConstantF32(float f) { return ConstF(f); }
    u32 ConstantF32Bits(u32 bits) { return FindOrAddConstant(ids.floatType, bits); }
    u32 ConstantU64(u64 v) { return FindOrAddConstant(ids.u64Type, v); }
    u32 ConstantBool(bool b) { return ConstBool(b); }
    u32 ZeroOfClass(u32 numClass);
    u32 EmitLoadU32(u32 pointer) { return EmitLoad(ids.uintType, pointer); }
    u32 EmitLoadTyped(u32 pointer, u32 type) { return EmitLoad(type, pointer); }
    u32 EmitIAdd(u32 a, u32 b) { return Emit(spv::OpIAdd, ids.uintType, {a, b}); }
    u32 EmitISub(u32 a, u32 b) { return Emit(spv::OpISub, ids.uintType, {a, b}); }
    u32 EmitIMul(u32 a, u32 b) { return Emit(spv::OpIMul, ids.uintType, {a, b}); }
    u32 EmitFAdd(u32 a, u32 b) { return Emit(spv::OpFAdd, ids.floatType, {a, b}); }
    u32 EmitFSub(u32 a, u32 b) { return Emit(spv::OpFSub, ids.floatType, {a, b}); }
    u32 EmitFMul(u32 a, u32 b) { return Emit(spv::OpFMul, ids.floatType, {a, b}); }
    u32 EmitFDiv(u32 a, u32 b) { return Emit(spv::OpFDiv, ids.floatType, {a, b}); }
    u32 EmitBitwiseAnd(u32 a, u32 b) { return Emit(spv::OpBitwiseAnd, ids.uintType, {a, b}); }
    u32 EmitBitwiseOr(u32 a, u32 b) { return Emit(spv::OpBitwiseOr, ids.uintType, {a, b}); }
    u32 EmitBitwiseXor(u32 a, u32 b) { return Emit(spv::OpBitwiseXor, ids.uintType, {a, b}); }
    u32 EmitNot(u32 a) { return Emit(spv::OpNot, ids.uintType, {a}); }
    u32 EmitNotU64(u32 a) { return Emit(spv::OpNot, ids.u64Type, {a}); }
    u32 EmitShiftLeftLogical(u32 a, u32 n) { return Emit(spv::OpShiftLeftLogical, ids.uintType, {a, n}); }
    u32 EmitShiftRightLogical(u32 a, u32 n) { return Emit(spv::OpShiftRightLogical, ids.uintType, {a, n}); }
    u32 EmitBitcastU32(u32 a) { return EmitBitcast(ids.uintType, a); }
    u32 EmitBitcastI32(u32 a) { return EmitBitcast(ids.intType, a); }
    u32 EmitBitcastF32(u32 a) { return EmitBitcast(ids.floatType, a); }
    u32 EmitUConvertU32(u32 a) { return Emit(spv::OpUConvert, ids.uintType, {a}); }
    u32 EmitUConvertU64(u32 a) { return Emit(spv::OpUConvert, ids.u64Type, {a}); }
    u32 EmitSelectU32(u32 c, u32 a, u32 b) { return EmitSelect(ids.uintType, c, a, b); }
    u32 EmitSelectF32(u32 c, u32 a, u32 b) { return EmitSelect(ids.floatType, c, a, b); }
    u32 EmitSelectTyped(u32 type, u32 c, u32 a, u32 b) { return EmitSelect(type, c, a, b); }
    u32 EmitLogicalNot(u32 a) { return Emit(spv::OpLogicalNot, ids.boolType, {a}); }
    u32 EmitLogicalAnd(u32 a, u32 b) { return Emit(spv::OpLogicalAnd, ids.boolType, {a, b}); }
    u32 EmitLogicalOr(u32 a, u32 b) { return Emit(spv::OpLogicalOr, ids.boolType, {a, b}); }
    u32 EmitFOrdLessThan(u32 a, u32 b) { return Emit(spv::OpFOrdLessThan, ids.boolType, {a, b}); }
    u32 EmitFOrdGreaterThan(u32 a, u32 b) { return Emit(spv::OpFOrdGreaterThan, ids.boolType, {a, b}); }
    u32 EmitFOrdGreaterThanEqual(u32 a, u32 b) { return Emit(spv::OpFOrdGreaterThanEqual, ids.boolType, {a, b}); }
    u32 EmitUnary(u32 op, u32 type, u32 a) { return Emit(op, type, {a}); }
    u32 EmitBinary(u32 op, u32 type, u32 a, u32 b) { return Emit(op, type, {a, b}); }
    u32 EmitBinaryBool(u32 op, u32 a, u32 b) { return Emit(op, ids.boolType, {a, b}); }
    u32 EmitBinaryU64(u32 op, u32 a, u32 b) { return Emit(op, ids.u64Type, {a, b}); }
    u32 EmitQuaternary(u32 op, u32 type, u32 a, u32 b, u32 c, u32 d) { return Emit(op, type, {a, b, c, d}); }
    u32 EmitWithId(u32 op, u32 type, u32 id, u32 a);
    u32 EmitExtInst1(u32 type, u32 inst, u32 a) { return EmitExt(type, inst, {a}); }
    u32 EmitExtInst2(u32 type, u32 inst, u32 a, u32 b) { return EmitExt(type, inst, {a, b}); }
    u32 EmitExtInst3(u32 type, u32 inst, u32 a, u32 b, u32 c) { return EmitExt(type, inst, {a, b, c}); }
    u32 EmitCompositeExtract(u32 type, u32 composite, u32 index) { return EmitExtract(type, composite, index); }
    u32 EmitCompositeExtractI32(u32 composite, u32 index) { return EmitExtract(ids.intType, composite, index); }
    u32 EmitVectorShuffle2(u32 type, u32 x, u32 y) { return Emit(spv::OpVectorShuffle, type, {x, y, 0, 1}); }
    u32 EmitMakeVec2(u32 a, u32 b) { return Emit(spv::OpCompositeConstruct, ids.vec2, {a, b}); }
    u32 EmitMakeVec3(u32 a, u32 b, u32 c) { return Emit(spv::OpCompositeConstruct, ids.vec3, {a, b, c}); }
    u32 EmitMakeIVec2(u32 a, u32 b) { return Emit(spv::OpCompositeConstruct, ids.ivec2, {a, b}); }
    u32 EmitMakeIVec3(u32 a, u32 b, u32 c) { return Emit(spv::OpCompositeConstruct, ids.ivec3, {a, b, c}); }
    u32 EmitMakeComposite4(u32 type, u32 a, u32 b, u32 c, u32 d) {
        return Emit(spv::OpCompositeConstruct, type, {a, b, c, d});
    }
    u32 EmitImageSampleDref(u32 type, u32 sampledImage, u32 coordinate, u32 dref) {
        return Emit(spv::OpImageSampleDrefImplicitLod, type, {sampledImage, coordinate, dref});
    }

    // ---- short fixed sequences
    u32 EmitAndConstant(u32 a, u32 k) { return EmitBitwiseAnd(a, ConstU(k)); }
    u32 EmitShiftLeftConstant(u32 a, u32 k) { return EmitShiftLeftLogical(a, ConstU(k)); }
    u32 EmitShiftRightConstant(u32 a, u32 k) { return EmitShiftRightLogical(a, ConstU(k)); }
    u32 EmitShiftRightConstantU64(u32 a, u32 k) { return Emit(spv::OpShiftRightLogical, ids.u64Type, {a, ConstU(k)}); }
    u32 EmitHighHalf(u32 a) { return EmitUConvertU32(EmitShiftRightConstantU64(a, 32)); }
    u32 EmitShiftRightArithmetic(u32 a, u32 n);
    u32 EmitSignedCompare(u32 op, u32 a, u32 b);
    u32 EmitNonZeroU64(u32 type, u32 a) { return Emit(spv::OpINotEqual, type, {a, ConstantU64(0)}); }
    u32 EmitNonZero64(u32 a) { return EmitNonZeroU64(ids.boolType, a); }
    u32 EmitFromFloat(u32 numClass, u32 x);
    u32 EmitF32ToU32Sat(u32 x);
    u32 EmitF32ToI32Sat(u32 x);
    u32 EmitBfeU32(u32 value, u32 offset, u32 width);
    u32 EmitBfeI32(u32 value, u32 offset, u32 width);
    u32 DeclareImageType(u32 kind, u32 numClass);

    // ---- scalar ALU helpers
    u32 EmitLogicOp(u32 kind, u32 a, u32 b, u32 type);
    u32 EmitWqm32(u32 x);
    u32 EmitWqm64(u32 x);

    // ---- vector ALU: operand and result conventions, lane masks, lowerings
    // Source i (0-2) as f32 with the VOP3 abs (first) and neg modifiers applied.
    u32 ReadFloatOperand(const Instruction& inst, u32 i);
    // Source i as i32; integer reads never take modifiers.
    u32 ReadSignedOperand(const Instruction& inst, u32 i);
    // Output multiplier, then clamp, then the lane-masked write of vector register dst.
    void WriteFloatResult(const Instruction& inst, u32 value);
    // A per-lane bool as the 64-bit lane mask in scalar pair `code`; skipStore keeps only the bool.
    void WriteMask(u32 code, u32 laneBit, bool skipStore);
    // The current lane's bit of the 64-bit mask operand `code`.
    u32 ReadMaskBool(u32 code, u32 literal);
    // SubgroupLtMask as a uvec4.
    u32 LaneMaskBelow();
    // The arithmetic lowerings (opcodes 256-443 outside the lane and carry ones); false when the
    // opcode has none.
    bool EmitVectorArithmetic(const Instruction& inst);
    u32 EmitLegacyMul(u32 a, u32 b);
    u32 EmitVectorMul(u32 opcode, u32 a, u32 b);
    u32 EmitCubeOp(u32 k, u32 x, u32 y, u32 z);
    struct PowerAdjust {
        u32 exponent = 0, correction = 0;
    };
    PowerAdjust EmitPowerAdjust(u32 x, u32 y);
    // Consumer pc of a recognised power -> its adjusted exponent (f32 id).
    std::map<u32, u32> adjustedExponents;
    // ---- the fixes of recognised game shaders (game_shaders.cpp), at the points they apply
    // In the structured walk: how many instructions from list[a] the fix consumes (0: none).
    u64 GameShaderStructuredStep(u64 a, u64 end, bool emit);
    // Before an instruction's translation: true when the fix drops or replaces it.
    bool GameShaderReplaces(const Instruction& inst);
    // After the translation, and after the lane-mask cache has seen its writes.
    void GameShaderAfterInstruction(const Instruction& inst);
    void GameShaderAfterWrites(const Instruction& inst);
    // Image sampling: a forced LOD 0, the texture's gate, a degamma the fix takes instead, the
    // corrected texel (f32 vec4).
    bool GameShaderForcesLodZero(u32 pc) const;
    void GameShaderNoteTexture(u32 pc, bool srgb);
    bool GameShaderTakesDegamma(u32 pc);
    u32 GameShaderFixTexel(u32 pc, u32 numClass, u32 texel);
    // Uniform dwords the fix adds after the slot indices.
    u32 GameShaderExtraUniformDwords() const;
    // The shader's own v_mul_hi_u32 lowering, 0 for other programs.
    u32 GameShaderHighMultiply(u32 a, u32 b);

    // ---- the module and its control flow
    bool BuildModule(Words& words, u64& exportMask);
    bool EmitStructured(u64 begin, u64 end, bool emit);
    void TranslateInstruction(const Instruction& inst, bool isLast, bool pcLoopMode);
    // The instruction translation: one call per instruction, dispatched by encoding.
    void EmitInstruction(const Instruction& inst, bool isLast, bool pcLoopMode);

    // ---- per-encoding translators (EmitInstruction's dispatch table)
    void EmitScalarAlu(const Instruction& inst);
    void EmitFlowControl(const Instruction& inst);
    void EmitScalarMemory(const Instruction& inst);
    void EmitVectorAlu(const Instruction& inst);
    void EmitInterpolation(const Instruction& inst);
    void EmitLaneSwizzle(const Instruction& inst);
    void EmitBufferMemory(const Instruction& inst);
    void EmitUntypedStore(const Instruction& inst);
    void EmitBufferAtomic(const Instruction& inst);
    void EmitImage(const Instruction& inst);
    void EmitExport(const Instruction& inst);

    // ---- buffer memory: typed elements through a data and a number format
    struct BufferField {
        u32 offset = 0, width = 0;
    };
    // Four register values of the element at a guest address; missing components are 0 and
    // W the format's one.
    u32 EmitTypedLoad(u32 guestAddress, u32 dataFormat, u32 numFormat);
    // Writes the fields of components first.. (those below `count`) into the dword at the address.
    void EmitPackedStore(u32 guestAddress, std::span<const BufferField> fields, u32 first, u32 numFormat,
                         const u32* values, u32 count);
    // Writes the bits of `coverage` (a mask of the dword at the address's byte 0) from `packed`,
    // shifted to the address's byte within its dword; the other bits keep their values.
    void EmitMaskedStore(u32 guestAddress, u32 packed, u32 coverage);
    u32 EncodeField(u32 value, u32 width, u32 numFormat);
    u32 EmitLoadHalf(u32 guestAddress);

    // ---- translation context (borrowed for the emitter's lifetime)
    const Program& program;
    const Analysis& analysis;
    const Input& input;
    std::span<const SlotSpec> slots;
    bool pixel = false;
    u32 constantDwords = 0;
    u64 codeHash = 0;
    RecognisedShader recognised;
    // Set by the image translation: the distortion shader's pc-64 texel would take the degamma,
    // and the motion-blur shader's pc-9 texture is not sRGB.
    bool distortionSkipsTail = false;
    bool motionBlurLinearSource = false;
    DepthResolve depthResolve;
    std::string error;

    SpirvBuilder spirv;
    StandardIds ids;
    u32 importId = SpirvBuilder::kGlslImport;

    // ---- translation state shared with the instruction translation
    const Instruction* current = nullptr; // the instruction being translated
    bool pcLoop = false;                  // inside the pc dispatch loop
    bool lastInstruction = false;         // the current instruction ends the program
    std::vector<u32> written;             // register variables the current instruction stored
    std::vector<u32> laneMaskKeys;        // lane-mask pairs the current instruction set
    std::map<u32, u32> laneMasks;         // scalar pair -> per-lane bool of its mask
    std::map<u32, u32> colorOutputs;      // render target -> Output variable
    std::map<u32, u32> paramOutputs;      // parameter location -> Output variable
    std::map<u32, u32> attributeInputs;   // attribute -> Input variable
    std::map<u32, u32> attributeModes;    // attribute -> 1 sample, 2 centroid, 4 no perspective, 8 flat
    std::set<u32> exportedParams;
    u32 fragDepth = 0;
    bool depthReplacing = false;
    u32 storageImages[9] = {};
    bool storageImageRead[9] = {};
    // Image translation: the sampled-image arrays (binding 3 * kind + class), the sampler array,
    // and the preamble loads cached by (binding, index id), index id and image id.
    u32 sampledImages[18] = {};
    u32 samplerArray = 0;
    std::map<std::pair<u32, u32>, u32> imageLoads;
    std::map<u32, u32> samplerLoads;
    std::map<u32, u32> imageSizes;
    // The per-sample maximum the image translation leaves for the depth-resolve v_max_f32.
    u32 msMaxValue = 0;
    // Caches of ids computed inside the current function; the rect-list mode's new main resets them.
    u32 memoryBase = 0;
    // Load recording: the counter, the captured flag and the pc, address and value arrays.
    u32 loadCount = 0, loadCaptured = 0, loadPcs = 0, loadAddresses = 0, loadValues = 0;
    u32 uvec3Type = 0;
    std::map<u32, u32> slotCaches[3];

    // ---- control flow
    std::map<u32, u64> pcIndex;
    std::map<u64, std::vector<u64>> branchesTo; // target index -> indices of its branches, ascending
    bool execFull = true;
    u64 loopExit = kNoIndex;
    u32 loopMerge = 0;
    u32 saveA = kNone32;
    u32 saveB = kNone32;
    u32 probeFlag = 0;
    u32 pcVariable = 0;
    u32 dispatchMerge = 0;

private:
    friend struct EmitterAccess;
    bool BlockReachable() const { return spirv.BlockReachable(); }
    void EmitExecInitial();
    void EmitPrologue();
    void EmitDispatchLoop();
    void EmitLoop(u64 a, u64 i);
    void ExecScan(u64 begin, u64 end);
    void ApplyExecTracking(const Instruction& inst);
    void EmitRectListEpilogue();
    bool EmitInterlockEpilogue();
    void DeclareStageInterface(u64& exportMask);
    void Assemble(Words& words);
    void EmitMove(const Instruction& inst, u32 src, u32 dst, bool wide);
    u32 UserDataBlock();
    u32 DeclareFragCoord();
    u32 DeclareSampleMask();
    void EmitTerminateIf(u32 condition);

    std::map<u32, u32> sgprs, vgprs, laneSlots;

    u32 fragCoordVar = 0, frontFacingVar = 0, sampleMaskVar = 0, vertexIndexVar = 0, instanceIndexVar = 0;
    u32 workgroupIdVar = 0, localInvocationIdVar = 0, subgroupSizeVar = 0, laneIndexVar = 0;
    u32 perVertexVar = 0, userDataVar = 0, rectIndexVar = 0;
    u32 uniformBlockVar = 0;
    u32 tableStart = 0; // the draw table's first uvec4 in the window, loaded once
    u32 laneMaskBelowVar = 0;
    std::vector<u32> dwordCache, uvec4Cache;
};

// A translation error with a code or opcode and a pc: "{}" the decimal value, "{:#x}" the pc.
std::string FormatError(std::string_view format, u32 a, u32 b);

} // namespace Gcn
