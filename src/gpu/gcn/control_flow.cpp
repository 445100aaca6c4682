// Structured control flow: GCN branches become SPIR-V selections and loops, and every other
// instruction goes through one per-instruction step that keeps the per-lane active flag in step
// with EXEC and the lane-mask cache consistent.
#include <algorithm>

#include "gpu/gcn/emitter.h"
#include "gpu/gcn/opcodes.h"

namespace Gcn {

// Forgets what is known about EXEC if anything in [begin, end) writes it. It is run where paths
// meet or split, because a fact learned on one path need not hold on another. It can only drop
// knowledge, so scanning too wide a range costs speed, not correctness.
void Emitter::ExecScan(u64 begin, u64 end) {
    const auto& list = program.instructions;
    for (u64 i = begin; i < end && i < list.size(); ++i) {
        if (InstructionWritesExec(list[i])) {
            execFull = false;
            saveA = kNone32;
            return;
        }
    }
}

// The terminate instruction ends the then-block itself, so no branch to the merge block is added;
// lanes that fail the condition go on there.
void Emitter::EmitTerminateIf(u32 condition) {
    const IfLabels labels = EmitIf(condition, false);
    EmitOp1(spv::OpTerminateInvocation);
    CloseBlock();
    OpenLabel(labels.merge);
}

// Walks [begin, end) and recurses into loop bodies and the arms of selections. False means the
// branches do not fit this scheme; an error met on the way returns true and is reported through
// `error`. With `emit` false the same decisions are made without translating instructions, so a
// range can be tested first.
bool Emitter::EmitStructured(u64 begin, u64 end, bool emit) {
    if (begin >= end || !error.empty()) {
        return true;
    }
    const auto& list = program.instructions;
    auto targetIndex = [&](const Instruction& inst) {
        const auto it = pcIndex.find(BranchTarget(inst));
        return it == pcIndex.end() ? kNoIndex : it->second;
    };
    u64 a = begin;
    while (a < end && error.empty()) {
        // A backward branch to the range's next instruction closes a loop starting there.
        u64 backEdge = kNoIndex;
        if (const auto sources = branchesTo.find(a); sources != branchesTo.end()) {
            // The last branch before `end` that targets `a` (sources are in ascending order).
            const auto& edges = sources->second;
            // With a = 4, end = 12 and sources 2, 9 and 15, this finds 15, and the one before it,
            // 9, closes the loop. The body is then walked with end = 9, which leaves out that
            // branch, so the recursion ends, and an earlier branch back to 4 becomes an inner
            // loop.
            const auto it = std::lower_bound(edges.begin(), edges.end(), end);
            if (it != edges.begin() && *std::prev(it) >= a) {
                backEdge = *std::prev(it);
            }
        }
        if (backEdge != kNoIndex) {
            if (!emit) {
                const u64 saved = loopExit;
                // The dry run needs the same exit as EmitLoop sets, or breaks inside the body
                // would be judged differently there.
                loopExit = backEdge + 1;
                const bool ok = EmitStructured(a, backEdge, false);
                loopExit = saved;
                if (!ok) {
                    return false;
                }
            } else {
                EmitLoop(a, backEdge);
                if (!error.empty()) {
                    return true;
                }
            }
            a = backEdge + 1;
            continue;
        }
        const Instruction& inst = list[a];
        // A nonzero result is the number of instructions already dealt with, which are stepped
        // over.
        if (const u64 taken = GameShaderStructuredStep(a, end, emit); taken != 0) {
            a += taken;
            continue;
        }
        if (!IsBranch(inst)) {
            if (emit) {
                TranslateInstruction(inst, a + 1 == list.size(), false);
            }
            ++a;
            continue;
        }
        const u64 t = targetIndex(inst);
        // This test must come before the range check below: the loop exit lies past the end of the
        // body's range, so a break would be rejected there.
        if (t == loopExit) {
            // A break out of the innermost loop.
            if (emit) {
                if (inst.opcode == Op(ProgramOp::Branch)) {
                    EmitBranch(loopMerge);
                    CloseBlock();
                } else {
                    const IfLabels labels = EmitIf(EmitBranchCondition(inst.opcode), false);
                    EmitBranch(loopMerge);
                    CloseBlock();
                    OpenLabel(labels.merge);
                }
            }
            ++a;
            continue;
        }
        // A target equal to `end` is allowed, as it just skips the rest of the region. Unknown
        // targets, backward ones and jumps out of the region have no structured form here.
        if (t == kNoIndex || t <= a || t > end) {
            return false;
        }
        // A forward branch skips its then-region; an s_branch right before the target that
        // jumps further forward makes the skipped part an else-region.
        u64 thenEnd = t;
        u64 elseEnd = 0;
        u64 merge = t;
        // For a branch at 2 to 6 with an s_branch at 5 to 9, the then-region is 3-4, the
        // else-region 6-8 and the merge 9; the s_branch itself is absorbed by the structure. The
        // first test keeps the branch at `a` from being taken for its own else-jump.
        if (a + 1 < t && IsBranch(list[t - 1]) && list[t - 1].opcode == Op(ProgramOp::Branch)) {
            const u64 t2 = targetIndex(list[t - 1]);
            if (t2 != kNoIndex && t < t2 && t2 <= end) {
                thenEnd = t - 1;
                elseEnd = t2;
                merge = t2;
            }
        }
        const bool withElse = elseEnd != 0;
        IfLabels labels;
        if (emit) {
            // The branch is taken to skip the then-region, so the selection runs on the opposite
            // condition. An unconditional branch uses constant false.
            const u32 condition = inst.opcode == Op(ProgramOp::Branch)
                                      ? ConstBool(false)
                                      : Emit(spv::OpLogicalNot, ids.boolType, {EmitBranchCondition(inst.opcode)});
            labels = EmitIf(condition, withElse);
            // Cached masks are tied to the block that computed them, so the cache is emptied on
            // entry to each arm and again at the merge. The EXEC scan is repeated as well, since
            // translating an arm may have set the tracking anew.
            laneMasks.clear();
            ExecScan(a + 1, merge);
        }
        if (!EmitStructured(a + 1, thenEnd, emit)) {
            return false;
        }
        if (withElse) {
            if (emit) {
                // The then-region may have ended in a break, which leaves no open block to branch
                // from.
                if (BlockOpen()) {
                    EmitBranch(labels.merge);
                    CloseBlock();
                }
                OpenLabel(labels.elseLabel);
                laneMasks.clear();
                ExecScan(a + 1, merge);
            }
            if (!EmitStructured(t, elseEnd, emit)) {
                return false;
            }
        }
        if (emit) {
            laneMasks.clear();
            ExecScan(a + 1, merge);
            CloseIf(labels);
        }
        a = merge;
    }
    return true;
}

// Emits a loop whose test is at the bottom: the body [a, i) runs once before the branch at `i` is
// evaluated. The scan before the body is needed because later passes enter with the EXEC left by
// the previous one.
void Emitter::EmitLoop(u64 a, u64 i) {
    const u64 savedExit = loopExit;
    const u32 savedMerge = loopMerge;
    laneMasks.clear();
    ExecScan(a, i);
    const u32 h = ReserveIds(4); // header, merge, continue, body
    EmitBranch(h);
    CloseBlock();
    OpenLabel(h);
    // SPIR-V wants the merge instruction right before the header's final branch, so the header
    // holds nothing else and the code starts in a separate body block.
    spirv.EmitLoopMerge(h + 1, h + 2);
    EmitBranch(h + 3);
    CloseBlock();
    OpenLabel(h + 3);
    loopExit = i + 1;
    loopMerge = h + 1;
    EmitStructured(a, i, true);
    // Restored before anything else is emitted, so that later breaks refer to the enclosing loop
    // again.
    loopExit = savedExit;
    loopMerge = savedMerge;
    laneMasks.clear();
    ExecScan(a, i);
    if (BlockOpen()) {
        // Only reachable code may branch to the continue target; a dead end stays dead.
        if (BlockReachable()) {
            EmitBranch(h + 2);
        } else {
            EmitOp1(spv::OpUnreachable);
        }
        CloseBlock();
    }
    // The continue block carries the only back edge, and it must exist even if no path reaches it,
    // because the loop merge names it.
    OpenLabel(h + 2);
    const u32 condition = EmitBranchCondition(program.instructions[i].opcode);
    EmitVoid(spv::OpBranchConditional, {condition, h, h + 1});
    CloseBlock();
    OpenLabel(h + 1);
}

void Emitter::TranslateInstruction(const Instruction& inst, bool isLast, bool pcLoopMode) {
    if (GameShaderReplaces(inst)) {
        return;
    }
    if (!laneMasks.empty() &&
        (program.branchTargets.contains(inst.pc) || IsBranch(inst) || InstructionWritesExec(inst))) {
        laneMasks.clear();
    }
    // These two lists describe a single instruction: they are emptied here, and the checks below
    // compare the cache and the EXEC state with them.
    written.clear();
    laneMaskKeys.clear();

    EmitInstruction(inst, isLast, pcLoopMode);

    GameShaderAfterInstruction(inst);

    auto wrote = [&](u32 var) { return var != 0 && std::find(written.begin(), written.end(), var) != written.end(); };
    auto sgprWritten = [&](u32 r) {
        const auto it = sgprs.find(r);
        return it != sgprs.end() && wrote(it->second);
    };
    // Cached lane masks of pairs the instruction overwrote without setting them anew are stale.
    for (auto it = laneMasks.begin(); it != laneMasks.end();) {
        const u32 pair = it->first;
        bool stale = false;
        // A mask set by this very instruction is fresh. If it writes s4 and s5 and records key 4,
        // that entry stays, while keys 3 and 5 go because their pairs, s3-s4 and s5-s6, overlap
        // the written registers.
        if (std::find(laneMaskKeys.begin(), laneMaskKeys.end(), pair) == laneMaskKeys.end()) {
            if (pair == kVcc) {
                stale = wrote(ids.vccLo) || wrote(ids.vccHi);
            } else if (pair == kVccHi) {
                stale = wrote(ids.vccHi) || sgprWritten(kTrapFirst);
            } else if (pair == kFlatScratchHi) {
                stale = sgprWritten(kFlatScratchHi) || wrote(ids.vccLo);
            } else {
                stale = sgprWritten(pair) || sgprWritten(pair + 1);
            }
        }
        it = stale ? laneMasks.erase(it) : std::next(it);
    }

    GameShaderAfterWrites(inst);

    ApplyExecTracking(inst);

    // Placed last so that the capture sees the instruction's results. The 64-bit address is in the
    // two uniform dwords after the resources and constants: with 3 resources and 10 constant
    // dwords, 13 and 14.
    if (probeFlag != 0 && inst.pc == input.probePc && BlockOpen()) {
        const u32 m = static_cast<u32>(analysis.resources.size()) + constantDwords;
        const u32 address = EmitMakeU64(UniformDword(m), UniformDword(m + 1));
        const IfLabels labels = EmitIf(EmitClaimCapture(address), false);
        EmitStore(probeFlag, ConstBool(true));
        EmitCaptureRegisters(address);
        CloseIf(labels);
    }
}

// Tracks at translation time whether EXEC is known to be full, so that the active flag can be a
// constant. saveA and saveB name the first register of a pair holding a copy of a full EXEC, made
// by s_and_saveexec or s_mov.
void Emitter::ApplyExecTracking(const Instruction& inst) {
    auto wrote = [&](u32 var) { return std::find(written.begin(), written.end(), var) != written.end(); };
    auto pairWritten = [&](u32 r) {
        for (u32 reg : {r, r + 1}) {
            const auto it = sgprs.find(reg);
            if (it != sgprs.end() && wrote(it->second)) {
                return true;
            }
        }
        return false;
    };
    if (saveA != kNone32 && pairWritten(saveA) && !(Is(inst, ScalarUnaryOp::AndSaveexecB64) && inst.dst == saveA)) {
        saveA = kNone32;
    }
    // Writing either half ends the copy. This comes before the code that records a new one, which
    // would otherwise be dropped at once.
    if (saveB != kNone32 && pairWritten(saveB)) {
        saveB = kNone32;
    }
    if (wrote(ids.execLo)) {
        if (Is(inst, ScalarUnaryOp::MovB64) && inst.dst == kExec && !pcLoop) {
            if (saveA != kNone32 && inst.src0 == saveA) {
                execFull = true;
            } else if (saveB != kNone32 && inst.src0 == saveB) {
                // A copy of a full EXEC restores it only where no loop can have narrowed it since.
                execFull = loopExit == kNoIndex;
            } else {
                execFull = false;
            }
        } else if (Is(inst, ScalarUnaryOp::WqmB64) && inst.dst == kExec && execFull) {
            execFull = inst.src0 == kExec;
        } else {
            // The instruction saves the old EXEC before narrowing it. With EXEC full and
            // destination s4, saveA becomes 4, and a later s_mov_b64 from s4 to EXEC makes it full
            // again.
            if (Is(inst, ScalarUnaryOp::AndSaveexecB64) && inst.dst <= kLastSgpr && !pcLoop && execFull) {
                saveA = inst.dst;
            }
            execFull = false;
        }
        u32 value;
        if (execFull) {
            value = ConstBool(true);
        } else {
            const u32 lo = EmitLoad(ids.uintType, ids.execLo);
            const u32 hi = EmitLoad(ids.uintType, ids.execHi);
            value = EmitLaneBit(lo, hi);
        }
        // Every write of the low EXEC half ends here, so the active flag follows EXEC: constant
        // true when full, otherwise this lane's bit of the two halves.
        StoreRegister(ids.active, value);
    } else if (!pcLoop && execFull && Is(inst, ScalarUnaryOp::MovB64) && inst.src0 == kExec && inst.dst <= kLastSgpr) {
        saveB = inst.dst;
    }
}

} // namespace Gcn
