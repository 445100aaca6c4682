// The module around the translated instructions: the entry block, EXEC's initial value, the
// instruction walk (straight, structured or a pc dispatch loop), the epilogues, the stage's
// execution modes and decorations, and the word layout of the module.
#include <algorithm>

#include "gpu/gcn/emitter.h"
#include "gpu/gcn/opcodes.h"

namespace Gcn {

namespace {

// Whether the program can observe EXEC, so that it needs the subgroup's live lanes in it.
bool ObservesExec(const Program& program) {
    // A program that writes EXEC counts as observing it, because lane-masked code then depends on
    // the starting value. The source fields are compared without asking whether the encoding uses
    // them; a chance match costs only an unneeded ballot.
    if (program.writesExec) {
        return true;
    }
    for (const Instruction& inst : program.instructions) {
        if (Is(inst, ProgramOp::CbranchExecz) || Is(inst, ProgramOp::CbranchExecnz)) {
            return true;
        }
        if (Is(inst, VectorOp::ReadfirstlaneB32)) {
            return true;
        }
        for (u16 src : {inst.src0, inst.src1, inst.src2}) {
            if (src == kExec || src == kExecHi || src == kExecz) {
                return true;
            }
        }
    }
    return false;
}

u32 ExecutionModel(u8 stage) {
    switch (static_cast<Stage>(stage)) {
    case Stage::Pixel:
        return spv::ExecutionModelFragment;
    case Stage::Compute:
        return spv::ExecutionModelGLCompute;
    default:
        return spv::ExecutionModelVertex;
    }
}

} // namespace

// The ballot of constant true sets one bit for each live lane. It has to be taken before the
// program's own control flow, where fewer lanes might take part.
void Emitter::EmitExecInitial() {
    if (!ObservesExec(program)) {
        return;
    }
    const u32 ballot = EmitBallot(ConstBool(true));
    StoreRegister(ids.execLo, EmitExtract(ids.uintType, ballot, 0));
    const u32 wide = EmitWideSubgroupTest();
    // In a narrow subgroup the high half is forced to 0, so tests of the whole mask see no lanes
    // there.
    StoreRegister(ids.execHi, EmitSelect(ids.uintType, wide, EmitExtract(ids.uintType, ballot, 1), ConstU(0)));
}

// Returns false once an error is set, with `words` not assembled. The setup, walk, epilogues,
// interface and assembly must run in this order, as the later steps use what the walk collected.
bool Emitter::BuildModule(Words& words, u64& exportMask) {
    spirv.StartFunction();
    if (input.probe == 1 && input.probePc != kNone32) {
        probeFlag = FunctionVariable(ids.ptrFunctionBool, ConstBool(false));
    }
    const auto& list = program.instructions;
    for (u64 i = 0; i < list.size(); ++i) {
        pcIndex.emplace(list[i].pc, i);
    }
    for (u64 i = 0; i < list.size(); ++i) {
        if (IsBranch(list[i])) {
            // Branches whose target is not the pc of a decoded instruction are left out of
            // branchesTo.
            if (const auto it = pcIndex.find(BranchTarget(list[i])); it != pcIndex.end()) {
                branchesTo[it->second].push_back(i);
            }
        }
    }
    EmitExecInitial();
    EmitPrologue();
    // Discards whatever the setup above noted, so that `written` covers only the program's
    // instructions.
    written.clear();

    // Without branch targets the instructions can be emitted one after another. Otherwise
    // EmitStructured is first called with false to find out whether the whole range can be
    // structured, and again with true only if it can.
    if (program.branchTargets.empty()) {
        for (u64 i = 0; i < list.size() && error.empty(); ++i) {
            TranslateInstruction(list[i], i + 1 == list.size(), false);
        }
    } else if (EmitStructured(0, list.size(), false)) {
        EmitStructured(0, list.size(), true);
    } else {
        // Fallback for control flow that cannot be structured: it handles arbitrary jumps at the
        // cost of a switch inside a loop.
        EmitDispatchLoop();
    }
    if (!error.empty()) {
        return false;
    }

    if (input.rectList == 1 && input.stage == static_cast<u8>(Stage::Vertex)) {
        EmitRectListEpilogue();
    }
    // The order of the tests matters: the interlock epilogue is emitted only into an open block,
    // and its failure ends the build.
    if (pixel && (input.interlock & 0xFF) != 0 && BlockOpen() && !EmitInterlockEpilogue()) {
        return false;
    }
    // The walk may already have closed the last block, and a block can have only one terminator.
    if (BlockOpen()) {
        EmitOp1(spv::OpReturn);
        CloseBlock();
    }
    // Whether an image is read is known only after the walk, so the decoration waits until here.
    for (u32 k = 0; k < 9; ++k) {
        if (storageImages[k] != 0 && !storageImageRead[k]) {
            Decorate(storageImages[k], spv::DecorationNonReadable);
        }
    }
    if (input.noFloatPreserve == 0) {
        AddCapability(spv::CapabilitySignedZeroInfNanPreserve);
        AddExecutionMode(spv::ExecutionModeSignedZeroInfNanPreserve, {32});
    }
    DeclareStageInterface(exportMask);
    Assemble(words);
    return true;
}

// Each branch target becomes a case of a switch on pcVariable, inside a loop. The dispatch merge
// block looks at the variable after each pass: kNone32 leaves the loop, another value goes round
// again. Targets 8 and 20 give cases 0, 8 and 20.
void Emitter::EmitDispatchLoop() {
    // A case can be entered from several places, so what straight-line tracking knew about EXEC no
    // longer holds.
    execFull = false;
    saveA = kNone32;
    saveB = kNone32;
    pcVariable = FunctionVariable(ids.ptrFunctionUint, ConstU(0));
    // The map keeps the cases sorted by pc, which matches the order of the code below: SPIR-V lets
    // a case fall through only to the one that follows it in the switch.
    std::map<u32, u32> cases;
    cases.emplace(0, NewId());
    for (u32 target : program.branchTargets) {
        if (!cases.contains(target)) {
            cases.emplace(target, NewId());
        }
    }
    const u32 s = ReserveIds(6); // header, dispatch, continue, exit, default, dispatch merge
    dispatchMerge = s + 5;
    EmitBranch(s);
    CloseBlock();
    OpenLabel(s);
    spirv.EmitLoopMerge(s + 3, s + 2);
    EmitBranch(s + 1);
    CloseBlock();
    OpenLabel(s + 1);
    const u32 pc = EmitLoad(ids.uintType, pcVariable);
    EmitSelectionMerge(s + 5);
    spirv.EmitSwitch(pc, s + 4, cases);
    CloseBlock();
    OpenLabel(cases.at(0));
    const auto& list = program.instructions;
    for (u64 i = 0; i < list.size() && error.empty(); ++i) {
        const auto it = cases.find(list[i].pc);
        if (it != cases.end() && it->first != 0) {
            // The preceding code runs on into this target, so it branches straight to the case
            // without going through the switch.
            if (BlockOpen()) {
                EmitBranch(it->second);
                CloseBlock();
            }
            OpenLabel(it->second);
        }
        TranslateInstruction(list[i], i + 1 == list.size(), true);
    }
    if (!error.empty()) {
        return;
    }
    // Running off the end of the program counts as leaving it, so the loop is told to stop.
    if (BlockOpen()) {
        StoreRegister(pcVariable, ConstU(kNone32));
        EmitBranch(s + 5);
        CloseBlock();
    }
    // A pc without a case also ends the loop; otherwise the shader would spin on it.
    OpenLabel(s + 4);
    StoreRegister(pcVariable, ConstU(kNone32));
    EmitBranch(s + 5);
    CloseBlock();
    OpenLabel(s + 5);
    const u32 next = EmitLoad(ids.uintType, pcVariable);
    EmitVoid(spv::OpBranchConditional, {EmitEqualsConstant(next, kNone32), s + 3, s + 2});
    CloseBlock();
    OpenLabel(s + 2);
    EmitBranch(s);
    CloseBlock();
    // The exit block is left open for BuildModule to add the epilogue and return.
    OpenLabel(s + 3);
}

void Emitter::DeclareStageInterface(u64& exportMask) {
    switch (static_cast<Stage>(input.stage)) {
    case Stage::Compute:
        // LocalSize must not be 0, so a zero thread count is raised to 1.
        AddExecutionMode(spv::ExecutionModeLocalSize, {std::max(input.numThreads[0], 1u),
                                                       std::max(input.numThreads[1], 1u),
                                                       std::max(input.numThreads[2], 1u)});
        break;
    case Stage::Pixel:
        AddExecutionMode(spv::ExecutionModeOriginUpperLeft);
        if (depthReplacing) {
            AddExecutionMode(spv::ExecutionModeDepthReplacing);
        }
        // A sample index among the program's inputs makes it run once per sample: the draw's
        // state asks for that where no pipeline state can.
        if (input.sampleRate != 0) {
            DeclareBuiltIn(spv::StorageClassInput, ids.intType, spv::BuiltInSampleId, true);
            AddCapability(spv::CapabilitySampleRateShading);
        }
        for (const auto& [k, var] : attributeInputs) {
            // Bit 10 of the input's control word makes it flat, and the `continue` then skips the
            // interpolation modes. The k < 32 test comes first because it protects the array
            // index.
            if (k < 32 && (input.psInputCntl[k] >> 10) & 1) {
                Decorate(var, spv::DecorationFlat);
                continue;
            }
            // The mode is a set of bits, so 6 adds both Centroid and NoPerspective. An input with
            // no entry gets 0, the default interpolation.
            const auto it = attributeModes.find(k);
            const u32 mode = it == attributeModes.end() ? 0 : it->second;
            if (mode & 8) {
                Decorate(var, spv::DecorationFlat);
            }
            if (mode & 1) {
                Decorate(var, spv::DecorationSample);
                AddCapability(spv::CapabilitySampleRateShading);
            }
            if (mode & 2) {
                Decorate(var, spv::DecorationCentroid);
            }
            if (mode & 4) {
                Decorate(var, spv::DecorationNoPerspective);
            }
        }
        break;
    default:
        // Bits are added to the caller's mask without clearing it first: locations 0 and 3 add
        // 0x9.
        for (u32 location : exportedParams) {
            exportMask |= u64{1} << (location % 64);
        }
        break;
    }
}

void Emitter::Assemble(Words& words) {
    const u32 mainId = NewId();
    const u32 functionType = VoidFunctionType();
    spirv.Assemble(words, ExecutionModel(input.stage), mainId, ids.voidType, functionType);
}

} // namespace Gcn
