// The section-appending SPIR-V builder.
#include "gpu/gcn/spirv_builder.h"

#include <bit>
#include <cstring>

namespace Gcn {

namespace {

// Builds a SPIR-V module by appending finished words to separate sections, which Assemble then
// copies in the order the format requires. Ids come from one counter, whose final value becomes
// the header's bound. Scalar types must be declared before the constant helpers are used, because
// those read the type ids that DeclareType remembers. Body instructions go into the current block,
// and code that emits a terminator directly must also close that block. StartFunction comes before
// any body code and supplies the first label that Assemble writes.
constexpr u32 kSpirvMagic = 0x07230203;
constexpr u32 kSpirv16 = 0x00010600;

// An instruction's first word holds its length in words, itself included, in the high half and the
// opcode in the low half. A length of 4 adds 0x40000, and lengths must fit 16 bits.
u32 Head(u32 op, size_t count) {
    return op | static_cast<u32>(count) << 16;
}

} // namespace

// The fixed part is three words: head, type and result id. Two operands therefore give a length of
// 5.
void AppendTyped(Words& s, u32 op, u32 type, u32 id, std::span<const u32> operands) {
    s.push_back(Head(op, 3 + operands.size()));
    s.push_back(type);
    s.push_back(id);
    s.insert(s.end(), operands.begin(), operands.end());
}

// For instructions with a result id but no result type, such as type declarations, so the fixed
// part is two words.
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

// The literals 0 and 1 select from the components of v1 followed by those of v2, so the result is
// the first two components of v1.
void AppendVectorShuffle2(Words& s, u32 type, u32 id, u32 v1, u32 v2) {
    s.insert(s.end(), {Head(spv::OpVectorShuffle, 7), type, id, v1, v2, 0u, 1u});
}

void AppendExtInst2(Words& s, u32 type, u32 id, u32 import, u32 inst, u32 a, u32 b) {
    s.insert(s.end(), {Head(spv::OpExtInst, 7), type, id, import, inst, a, b});
}

void AppendExtInst3(Words& s, u32 type, u32 id, u32 import, u32 inst, u32 a, u32 b, u32 c) {
    s.insert(s.end(), {Head(spv::OpExtInst, 8), type, id, import, inst, a, b, c});
}

// The trailing 0 is an empty loop control mask. SPIR-V wants this instruction directly before the
// branch that ends the loop header.
void AppendLoopMerge(Words& s, u32 merge, u32 continueLabel) {
    s.insert(s.end(), {Head(spv::OpLoopMerge, 4), merge, continueLabel, 0u});
}

// Writes the opening instruction only, with an empty function control mask. The caller adds the
// first label, the body and OpFunctionEnd.
void AppendFunction(Words& s, u32 resultType, u32 id, u32 functionType) {
    s.insert(s.end(), {Head(spv::OpFunction, 5), resultType, id, 0u, functionType});
}

void AppendString(Words& s, std::string_view text) {
    // The extra word leaves room for the terminator even when the text fills whole words: 3
    // characters take 1 word, 4 take 2.
    const size_t words = text.size() / 4 + 1;
    const size_t at = s.size();
    s.resize(at + words, 0);
    std::memcpy(s.data() + at, text.data(), text.size());
}

// The opcode and operands form the key, so equal declarations share one id, as SPIR-V demands of
// non-aggregate types. Types named in the operands must be declared first, since the section keeps
// the order of the calls.
u32 SpirvBuilder::DeclareType(u32 op, std::span<const u32> operands) {
    std::vector<u32> key;
    key.reserve(1 + operands.size());
    key.push_back(op);
    key.insert(key.end(), operands.begin(), operands.end());
    auto [it, inserted] = types_.try_emplace(std::move(key), 0);
    if (inserted) {
        const u32 id = NewId();
        it->second = id;
        AppendResult(typesAndConstants_, op, id, operands);
        // Remember the scalar types that the constant helpers use. For a 32-bit integer the second
        // operand is the signedness, and 0 selects uint_.
        if (op == spv::OpTypeBool) {
            bool_ = id;
        } else if (op == spv::OpTypeInt && operands.size() == 2 && operands[0] == 64) {
            wideIntegers_.insert(id);
        } else if (op == spv::OpTypeInt && operands.size() == 2 && operands[0] == 32) {
            (operands[1] == 0 ? uint_ : int_) = id;
        } else if (op == spv::OpTypeFloat && operands.size() == 1 && operands[0] == 32) {
            float_ = id;
        }
    }
    return it->second;
}

// Bypasses the types_ lookup, so member offsets put on one struct cannot land on another with the
// same members.
u32 SpirvBuilder::DeclareStruct(std::span<const u32> members) {
    const u32 id = NewId();
    AppendResult(typesAndConstants_, spv::OpTypeStruct, id, members);
    return id;
}

// Equal array types share one id, so a second call would decorate it twice. The first stride given
// for an array is the one that stays.
void SpirvBuilder::DecorateArrayStride(u32 array, u32 stride) {
    if (stridedArrays_.insert(array).second) {
        Decorate(array, spv::DecorationArrayStride, {stride});
    }
}

// The type is part of the key, so the integer 1 and a float with the same bits remain separate
// constants.
u32 SpirvBuilder::FindOrAddConstant(u32 type, u64 bits) {
    auto [it, inserted] = constants_.try_emplace({type, bits}, 0);
    if (!inserted) {
        return it->second;
    }
    const u32 id = NewId();
    it->second = id;
    // Booleans have opcodes of their own and carry no literal word, so the marked bit values
    // select the opcode here.
    if (type == bool_ && (bits == kFalseBits || bits == kTrueBits)) {
        const u32 op = bits == kTrueBits ? spv::OpConstantTrue : spv::OpConstantFalse;
        typesAndConstants_.insert(typesAndConstants_.end(), {Head(op, 3), type, id});
    } else if (wideIntegers_.contains(type)) {
        // A 64-bit literal takes two words, low word first.
        const u32 w[2] = {static_cast<u32>(bits), static_cast<u32>(bits >> 32)};
        AppendTyped(typesAndConstants_, spv::OpConstant, type, id, w);
    } else {
        const u32 w[1] = {static_cast<u32>(bits)};
        AppendTyped(typesAndConstants_, spv::OpConstant, type, id, w);
    }
    return id;
}

// Keyed by bit pattern, not by comparison: 0.0 and -0.0 stay distinct, and a NaN finds its earlier
// entry.
u32 SpirvBuilder::ConstF(float v) {
    return FindOrAddConstant(float_, std::bit_cast<u32>(v));
}

// Not deduplicated: each call appends another constant with a new id.
u32 SpirvBuilder::ConstantNull(u32 type) {
    const u32 id = NewId();
    typesAndConstants_.insert(typesAndConstants_.end(), {Head(spv::OpConstantNull, 3), type, id});
    return id;
}

void SpirvBuilder::Decorate(u32 target, u32 decoration, std::initializer_list<u32> literals) {
    annotations_.push_back(Head(spv::OpDecorate, 3 + literals.size()));
    annotations_.push_back(target);
    annotations_.push_back(decoration);
    annotations_.insert(annotations_.end(), literals.begin(), literals.end());
}

void SpirvBuilder::MemberDecorate(u32 structId, u32 member, u32 decoration, std::initializer_list<u32> literals) {
    annotations_.push_back(Head(spv::OpMemberDecorate, 4 + literals.size()));
    annotations_.push_back(structId);
    annotations_.push_back(member);
    annotations_.push_back(decoration);
    annotations_.insert(annotations_.end(), literals.begin(), literals.end());
}

// Kept as a record because the entry point's id, which the instruction needs, arrives only with
// Assemble.
void SpirvBuilder::AddExecutionMode(u32 mode, std::initializer_list<u32> operands) {
    executionModes_.push_back({mode, std::vector<u32>(operands)});
}

// Since SPIR-V 1.4 the entry point must list the global variables it uses in every storage class,
// not just inputs and outputs, so each one joins interface_.
u32 SpirvBuilder::GlobalVariable(u32 pointerType, u32 storage) {
    const u32 id = NewId();
    globals_.insert(globals_.end(), {Head(spv::OpVariable, 4), pointerType, id, storage});
    interface_.push_back(id);
    return id;
}

// SPIR-V requires these variables at the start of a function's first block. The separate section
// lets one be added while a later block is being written.
u32 SpirvBuilder::FunctionVariable(u32 pointerType, u32 initialiser) {
    const u32 id = NewId();
    functionVariables_.insert(functionVariables_.end(),
                              {Head(spv::OpVariable, 5), pointerType, id, spv::StorageClassFunction, initialiser});
    return id;
}

// The first label is not written to body_, so that variables and preamble can later be placed
// between it and the body. It counts as reached because no branch leads to it.
void SpirvBuilder::StartFunction() {
    firstLabel_ = NewId();
    currentLabel_ = firstLabel_;
    blockOpen_ = true;
    reachedLabels_.insert(firstLabel_);
}

void SpirvBuilder::MoveBodyToFunction(u32 resultType, u32 id, u32 functionType) {
    AppendFunction(extraFunctions_, resultType, id, functionType);
    extraFunctions_.insert(extraFunctions_.end(), {Head(spv::OpLabel, 2), firstLabel_});
    // The order matters: all three continue the block opened by firstLabel_, and variables must
    // lead it. Clearing each section leaves the entry function empty for the restart below.
    for (Words* section : {&functionVariables_, &preamble_, &body_}) {
        extraFunctions_.insert(extraFunctions_.end(), section->begin(), section->end());
        section->clear();
    }
    extraFunctions_.push_back(Head(spv::OpFunctionEnd, 1));
    StartFunction();
}

// No branch targets the fresh label, so BlockReachable is false there and branches emitted from it
// mark nothing as reached.
void SpirvBuilder::EnsureBlock() {
    if (!blockOpen_) {
        OpenLabel(NewId());
    }
}

void SpirvBuilder::OpenLabel(u32 label) {
    body_.insert(body_.end(), {Head(spv::OpLabel, 2), label});
    currentLabel_ = label;
    blockOpen_ = true;
}

// SPIR-V has no fall-through, so an open block needs an explicit branch into the next one.
void SpirvBuilder::BeginBlock(u32 label) {
    if (blockOpen_) {
        EmitBranch(label);
        CloseBlock();
    }
    OpenLabel(label);
}

u32 SpirvBuilder::Emit(u32 op, u32 type, std::initializer_list<u32> operands) {
    EnsureBlock();
    const u32 id = NewId();
    AppendTyped(body_, op, type, id, std::span<const u32>(operands.begin(), operands.size()));
    return id;
}

// Records branch targets for BlockReachable before appending the words. A conditional branch has
// its condition at operand 0 and its labels at 1 and 2. The block stays open even after a
// terminator.
void SpirvBuilder::EmitVoid(u32 op, std::initializer_list<u32> operands) {
    EnsureBlock();
    if (op == spv::OpBranch && BlockReachable()) {
        reachedLabels_.insert(operands.begin()[0]);
    } else if (op == spv::OpBranchConditional && BlockReachable()) {
        reachedLabels_.insert({operands.begin()[1], operands.begin()[2]});
    }
    body_.push_back(Head(op, 1 + operands.size()));
    body_.insert(body_.end(), operands.begin(), operands.end());
}

u32 SpirvBuilder::EmitExt(u32 type, u32 inst, std::initializer_list<u32> operands) {
    EnsureBlock();
    const u32 id = NewId();
    // Five fixed words: head, type, result id, import and instruction number.
    body_.push_back(Head(spv::OpExtInst, 5 + operands.size()));
    body_.insert(body_.end(), {type, id, kGlslImport, inst});
    body_.insert(body_.end(), operands.begin(), operands.end());
    return id;
}

void SpirvBuilder::EmitStore(u32 pointer, u32 value) {
    EmitVoid(spv::OpStore, {pointer, value});
}

void SpirvBuilder::EmitBranch(u32 label) {
    EmitVoid(spv::OpBranch, {label});
}

void SpirvBuilder::EmitSelectionMerge(u32 merge) {
    EmitVoid(spv::OpSelectionMerge, {merge, spv::SelectionControlMaskNone});
}

// Appends without EnsureBlock, so the header block must already be open.
void SpirvBuilder::EmitLoopMerge(u32 merge, u32 continueLabel) {
    AppendLoopMerge(body_, merge, continueLabel);
}

void SpirvBuilder::EmitOp1(u32 op) {
    EmitVoid(op, {});
}

// Each case adds a literal and a label, so three cases give 9 words. The block must be open
// beforehand, and the caller closes it afterwards.
void SpirvBuilder::EmitSwitch(u32 selector, u32 defaultLabel, const std::map<u32, u32>& cases) {
    body_.push_back(Head(spv::OpSwitch, 3 + 2 * cases.size()));
    body_.insert(body_.end(), {selector, defaultLabel});
    reachedLabels_.insert(defaultLabel);
    for (const auto& [value, label] : cases) {
        body_.insert(body_.end(), {value, label});
        reachedLabels_.insert(label);
    }
}

// Reserves consecutive ids: if m is 40, the merge is 40, the then-block 41 and the else-block 42.
// Without an else, a false condition goes straight to 40. On return the then-block is open; with
// an else, the caller must end it and open elseLabel.
SpirvBuilder::IfLabels SpirvBuilder::EmitIf(u32 condition, bool withElse) {
    const u32 m = ReserveIds(withElse ? 3 : 2);
    const IfLabels labels{m, withElse ? m + 2 : m};
    EmitSelectionMerge(m);
    EmitVoid(spv::OpBranchConditional, {condition, m + 1, labels.elseLabel});
    CloseBlock();
    OpenLabel(m + 1);
    return labels;
}

// A block already ended by its own terminator gets no second branch, but the merge block is opened
// regardless because the selection merge names it.
void SpirvBuilder::CloseIf(const IfLabels& labels) {
    if (blockOpen_) {
        EmitBranch(labels.merge);
        CloseBlock();
    }
    OpenLabel(labels.merge);
}

void SpirvBuilder::Assemble(Words& words, u32 executionModel, u32 mainId, u32 voidType, u32 functionType) const {
    Words out;
    out.reserve(5 + typesAndConstants_.size() + globals_.size() + annotations_.size() + functionVariables_.size() +
                preamble_.size() + body_.size() + extraFunctions_.size() + 64);
    // The five header words; the fourth is the id bound, filled in at the end.
    out.insert(out.end(), {kSpirvMagic, kSpirv16, 0u, 0u, 0u});
    for (u32 capability : capabilities_) {
        out.insert(out.end(), {Head(spv::OpCapability, 2), capability});
    }
    for (const std::string& name : extensions_) {
        // One word for the head plus the size / 4 + 1 words that AppendString writes.
        out.push_back(Head(spv::OpExtension, name.size() / 4 + 2));
        AppendString(out, name);
    }
    // The 12 characters and their terminator take 4 words, which with the head and the id make 6.
    out.insert(out.end(), {Head(spv::OpExtInstImport, 6), kGlslImport});
    AppendString(out, "GLSL.std.450");
    const bool physical = capabilities_.contains(spv::CapabilityPhysicalStorageBufferAddresses);
    out.insert(out.end(), {Head(spv::OpMemoryModel, 3),
                           physical ? spv::AddressingModelPhysicalStorageBuffer64 : spv::AddressingModelLogical,
                           spv::MemoryModelGLSL450});
    // Three words for head, model and function id, then two for "main" with its terminator.
    out.push_back(Head(spv::OpEntryPoint, 3 + 2 + interface_.size()));
    out.insert(out.end(), {executionModel, mainId});
    AppendString(out, "main");
    out.insert(out.end(), interface_.begin(), interface_.end());
    for (const ExecutionMode& mode : executionModes_) {
        out.push_back(Head(spv::OpExecutionMode, 3 + mode.operands.size()));
        out.insert(out.end(), {mainId, mode.mode});
        out.insert(out.end(), mode.operands.begin(), mode.operands.end());
    }
    // Annotations may name ids defined later, and the module layout puts them before types,
    // constants and globals.
    out.insert(out.end(), annotations_.begin(), annotations_.end());
    out.insert(out.end(), typesAndConstants_.begin(), typesAndConstants_.end());
    out.insert(out.end(), globals_.begin(), globals_.end());
    out.insert(out.end(), extraFunctions_.begin(), extraFunctions_.end());
    AppendFunction(out, voidType, mainId, functionType);
    out.insert(out.end(), {Head(spv::OpLabel, 2), firstLabel_});
    out.insert(out.end(), functionVariables_.begin(), functionVariables_.end());
    out.insert(out.end(), preamble_.begin(), preamble_.end());
    out.insert(out.end(), body_.begin(), body_.end());
    out.push_back(Head(spv::OpFunctionEnd, 1));
    // The bound must exceed every id in use, and nextId_ is one past the last id handed out.
    out[3] = nextId_;
    words = std::move(out);
}

} // namespace Gcn
