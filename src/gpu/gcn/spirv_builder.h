#pragma once
// A SPIR-V module builder with no intermediate form: every operation appends finished words to one
// of a fixed set of sections, and Assemble lays the sections out as a module with one entry
// point. Types and constants are deduplicated. It knows nothing of GCN: the translation state
// (Emitter) holds one and builds through it.
#include <initializer_list>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <spirv/unified1/spirv.hpp>

#include "orbis/common/types.h"

namespace Gcn {

using Words = std::vector<u32>;

// Bool constants in the constant map: the value bits carry this marker above the truth value.
inline constexpr u64 kFalseBits = 0x1'0000'0000;
inline constexpr u64 kTrueBits = 0x1'0000'0001;

// Raw appends to a section, for instructions whose operands are already known. None opens a block.
void AppendTyped(Words& s, u32 op, u32 type, u32 id, std::span<const u32> operands);
void AppendResult(Words& s, u32 op, u32 id, std::span<const u32> operands);
void AppendOp4(Words& s, u32 op, u32 a, u32 b, u32 c);
void AppendOp5(Words& s, u32 op, u32 a, u32 b, u32 c, u32 d);
void AppendOp6(Words& s, u32 op, u32 a, u32 b, u32 c, u32 d, u32 e);
void AppendOp7(Words& s, u32 op, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f);
void AppendCompositeExtract(Words& s, u32 type, u32 id, u32 composite, u32 index);
void AppendVectorShuffle2(Words& s, u32 type, u32 id, u32 v1, u32 v2);
void AppendExtInst2(Words& s, u32 type, u32 id, u32 import, u32 inst, u32 a, u32 b);
void AppendExtInst3(Words& s, u32 type, u32 id, u32 import, u32 inst, u32 a, u32 b, u32 c);
void AppendLoopMerge(Words& s, u32 merge, u32 continueLabel);
void AppendFunction(Words& s, u32 resultType, u32 id, u32 functionType);
// A literal string operand: the bytes, a terminating zero, zero padding to whole words.
void AppendString(Words& s, std::string_view text);
// Loads and stores through `PhysicalStorageBuffer` pointers, 4-byte aligned; the caller has opened
// the block.
void AppendLoadAligned(Words& s, u32 type, u32 id, u32 pointer);
void AppendStoreAligned(Words& s, u32 pointer, u32 value);

class SpirvBuilder {
public:
    // The GLSL.std.450 import; every module imports it first.
    static constexpr u32 kGlslImport = 1;

    // ---- ids, types, constants, module-level records
    u32 NewId() { return nextId_++; }
    u32 ReserveIds(u32 n) {
        const u32 first = nextId_;
        nextId_ += n;
        return first;
    }
    u32 Bound() const { return nextId_; }
    u32 DeclareType(u32 op, std::span<const u32> operands);
    u32 DeclareType(u32 op, std::initializer_list<u32> operands) {
        return DeclareType(op, std::span<const u32>(operands.begin(), operands.size()));
    }
    u32 PointerType(u32 storage, u32 type) { return DeclareType(spv::OpTypePointer, {storage, type}); }
    // A struct of its own (never shared), for Block-decorated interface blocks.
    u32 DeclareStruct(std::span<const u32> members);
    // Decorates an array type with its stride once, however many blocks use it.
    void DecorateArrayStride(u32 array, u32 stride);
    // Constants of the 32-bit int, uint and float and the bool type, once declared; 64-bit
    // integer types take both words of `bits`.
    u32 FindOrAddConstant(u32 type, u64 bits);
    u32 ConstU(u32 v) { return FindOrAddConstant(uint_, v); }
    u32 ConstI(s32 v) { return FindOrAddConstant(int_, static_cast<u32>(v)); }
    u32 ConstF(float v);
    u32 ConstBool(bool v) { return FindOrAddConstant(bool_, v ? kTrueBits : kFalseBits); }
    u32 ConstantNull(u32 type);
    void Decorate(u32 target, u32 decoration, std::initializer_list<u32> literals = {});
    void MemberDecorate(u32 structId, u32 member, u32 decoration, std::initializer_list<u32> literals = {});
    void AddCapability(u32 capability) { capabilities_.insert(capability); }
    bool HasCapability(u32 capability) const { return capabilities_.contains(capability); }
    void AddExtension(std::string_view name) { extensions_.emplace(name); }
    void AddExecutionMode(u32 mode, std::initializer_list<u32> operands = {});
    // A global variable of a non-Function storage class; joins the entry point's interface.
    u32 GlobalVariable(u32 pointerType, u32 storage);
    // A Function variable with an initialiser, in the function-variables section.
    u32 FunctionVariable(u32 pointerType, u32 initialiser);

    // ---- functions and blocks
    // Starts the entry function's body with its first block open.
    void StartFunction();
    // The body built so far becomes function `id` of its own (before the entry function), and the
    // entry function starts afresh. The caller has closed the last block.
    void MoveBodyToFunction(u32 resultType, u32 id, u32 functionType);
    // Opens a block with a fresh label when none is open.
    void EnsureBlock();
    // Appends OpLabel `label` and makes it the current, open block.
    void OpenLabel(u32 label);
    // After a terminator the caller closes the block.
    void CloseBlock() { blockOpen_ = false; }
    bool BlockOpen() const { return blockOpen_; }
    u32 CurrentLabel() const { return currentLabel_; }
    // Whether a branch from reachable code leads to the current block; code after the end of the
    // program in a loop body opens blocks that nothing reaches.
    bool BlockReachable() const { return reachedLabels_.contains(currentLabel_); }
    // Opens `label` as the current block, first branching to it from an open block.
    void BeginBlock(u32 label);
    // The body section, with a block open.
    Words& Body() {
        EnsureBlock();
        return body_;
    }
    // The entry-block preamble's section (loads that dominate the whole body).
    Words& Preamble() { return preamble_; }

    // ---- instructions
    // Emits a typed instruction into the body and returns its result id.
    u32 Emit(u32 op, u32 type, std::initializer_list<u32> operands);
    // Emits an instruction without result into the body.
    void EmitVoid(u32 op, std::initializer_list<u32> operands);
    u32 EmitExt(u32 type, u32 inst, std::initializer_list<u32> operands);
    void EmitStore(u32 pointer, u32 value);
    void EmitBranch(u32 label);
    void EmitSelectionMerge(u32 merge);
    void EmitLoopMerge(u32 merge, u32 continueLabel);
    void EmitOp1(u32 op);
    // OpSwitch on `selector`; every label it names counts as reached.
    void EmitSwitch(u32 selector, u32 defaultLabel, const std::map<u32, u32>& cases);
    struct IfLabels {
        u32 merge = 0;
        u32 elseLabel = 0; // the merge label when there is no else
    };
    IfLabels EmitIf(u32 condition, bool withElse);
    // Closes an if's then-block (branching to the merge when still open) and opens its merge.
    void CloseIf(const IfLabels& labels);

    // ---- the module
    // A SPIR-V 1.6 module whose entry point "main" of `executionModel` is function `mainId`.
    void Assemble(Words& words, u32 executionModel, u32 mainId, u32 voidType, u32 functionType) const;

private:
    friend struct EmitterAccess; // tests read the sections

    u32 nextId_ = 2;
    u32 bool_ = 0, uint_ = 0, int_ = 0, float_ = 0;
    std::set<u32> wideIntegers_; // 64-bit integer types
    std::set<u32> capabilities_;
    std::set<std::string> extensions_;
    std::vector<u32> interface_;
    struct ExecutionMode {
        u32 mode;
        std::vector<u32> operands;
    };
    std::vector<ExecutionMode> executionModes_;
    std::map<std::vector<u32>, u32> types_;
    std::map<std::pair<u64, u64>, u32> constants_;
    std::set<u32> stridedArrays_;

    Words typesAndConstants_, globals_, annotations_, functionVariables_, preamble_, body_, extraFunctions_;
    u32 firstLabel_ = 0;
    u32 currentLabel_ = 0;
    bool blockOpen_ = false;
    // Labels that a branch from reachable code leads to, and each function's first label.
    std::set<u32> reachedLabels_;
};

} // namespace Gcn
