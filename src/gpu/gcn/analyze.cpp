// The program analysis: decode, check branches, find EXEC and VCC use, assign descriptor slots,
// trace scalar provenance, lay out the constant windows and recognise two pixel-shader patterns.
#include <algorithm>
#include <bitset>

#include <fmt/format.h>

#include "gpu/gcn/analysis.h"
#include "gpu/gcn/branch_index.h"
#include "gpu/gcn/input.h"
#include "gpu/gcn/opcodes.h"
#include "gpu/gcn/provenance.h"
#include "gpu/gcn/slot_assignment.h"

namespace Gcn {
namespace {

// Analyze runs a fixed chain of passes over one decoded Program, and later passes rely on what
// earlier ones leave in it. CheckBranches fills branchTargets, FindExecWrites sets writesExec, and
// the resource fields hold slot or range numbers by the time LayOutConstants and the pattern
// searches read them. An error travels as a string, with empty meaning success, and the first one
// ends the chain. The two pattern searches are for pixel shaders and follow values through vector
// registers in program order, so they depend on code without branches and without real EXEC
// changes.
bool Is(const Instruction& inst, Encoding e) { return inst.encoding == static_cast<u8>(e); }

bool IsScalarAlu(const Instruction& inst) {
    return Is(inst, Encoding::SOP2) || Is(inst, Encoding::SOPK) || Is(inst, Encoding::SOP1);
}

bool WritesExecDirectly(const Instruction& inst) {
    return InstructionWritesExec(inst);
}

// Returns a message for the first branch whose target is not the position of an instruction, or an
// empty string. The collected targets also tell Analyze whether the program is free of branches.
std::string CheckBranches(Program& program, const BranchIndex& index) {
    for (const Instruction& inst : program.instructions) {
        if (!IsBranch(inst)) {
            continue;
        }
        const u32 target = BranchTarget(inst);
        if (index.PositionOf(target) < 0) {
            return fmt::format("branch at {:#x} to {:#x} outside the program", inst.pc, target);
        }
        program.branchTargets.insert(target);
    }
    return {};
}

// Sets writesExec unless each EXEC write merely restores a saved mask, widens EXEC to whole quads
// or ANDs it with a saved mask. So s_mov_b64 s[4:5], exec, then s_wqm_b64 exec, exec, then
// s_and_b64 exec, exec, s[4:5] leaves it false. The first loop counts the writes to each scalar
// register, the second judges the instructions in order.
void FindExecWrites(Program& program) {
    u32 writes[kExecHi + 2] = {};
    for (const Instruction& inst : program.instructions) {
        if (!IsScalarAlu(inst) || HasFlag(inst, OpFlag::Hwreg)) {
            continue; // a hardware-register write leaves its SDST alone
        }
        ++writes[inst.dst];
        // A 64-bit result fills a register pair, so a write of s[4:5] counts for both 4 and 5.
        if (!Is(inst, Encoding::SOPK) && ScalarDefs(inst).count == 2) {
            ++writes[inst.dst + 1];
        }
    }
    std::bitset<kExecHi + 1> saved;
    for (const Instruction& inst : program.instructions) {
        // A pair counts as a saved mask only if no real EXEC change came before and this move is
        // the one counted write of both halves. A second write anywhere in the program, even a
        // later one, rules it out.
        if (Is(inst, ScalarUnaryOp::MovB64) && inst.src0 == kExec && inst.dst <= kLastSgpr && !program.writesExec &&
            writes[inst.dst] == 1 && writes[inst.dst + 1] == 1) {
            saved.set(inst.dst); // s_mov_b64 s[n:n+1], exec saves it once
            continue;
        }
        // Source codes can lie beyond the set, and bitset::test throws for those, so the range is
        // checked first.
        const bool inSaved0 = inst.src0 <= kExecHi && saved.test(inst.src0);
        const bool inSaved1 = inst.src1 <= kExecHi && saved.test(inst.src1);
        const bool restore = Is(inst, ScalarUnaryOp::MovB64) && inst.dst == kExec && inSaved0;
        const bool wqm = Is(inst, ScalarUnaryOp::WqmB64) && inst.dst == kExec && inst.src0 == kExec;
        const bool andSaved = Is(inst, ScalarOp::AndB64) && inst.dst == kExec &&
                              ((inst.src0 == kExec && inSaved1) || (inst.src1 == kExec && inSaved0));
        if (restore || wqm || andSaved) {
            continue;
        }
        if (WritesExecDirectly(inst)) {
            program.writesExec = true;
        }
    }
}

bool ReadsVcc(u16 code) { return code == kVcc || code == kVccHi || code == kVccz; }

// Marks compares whose VCC is only read lane by lane before the next full write of VCC.
void MarkLaneOnlyCompares(Program& program, const BranchIndex& index) {
    // Walks backwards. While live is true, later code may need VCC as a whole mask and not just
    // lane by lane. It starts true so that nothing is assumed about what follows the last
    // instruction.
    bool live = true;
    for (std::size_t position = program.instructions.size(); position-- > 0;) {
        Instruction& inst = program.instructions[position];
        switch (static_cast<Encoding>(inst.encoding)) {
        case Encoding::SOPP:
            // Nothing reads VCC after the program end, while a branch may lead to code that does.
            if (IsEnd(inst)) {
                live = false;
            } else if (IsBranch(inst)) {
                live = true;
            }
            break;
        case Encoding::EXP:
            break;
        case Encoding::VALU: {
            if (CompareWritesExec(inst)) {
                live = true;
                break;
            }
            const RegisterRange defs = ScalarDefs(inst);
            // Takes in writes that touch either half of VCC. Only a write of the full pair makes
            // the earlier value dead; after a partial one the other half may still matter, so live
            // becomes true.
            if (defs.count > 0 && defs.first <= kVccHi && defs.first + defs.count >= kVccHi) {
                if (defs.first == kVcc) {
                    if (IsCompare(inst.opcode)) {
                        // live still describes the code after this compare here. For v_cmp to vcc,
                        // v_cndmask_b32 on vcc, s_endpgm, the end clears live, the lane-wise read
                        // leaves it false and the compare gets flag 1. A scalar instruction
                        // between the compare and the end would give 0.
                        inst.flag = live ? 0 : 1;
                    }
                    live = defs.count != 2;
                } else {
                    live = true;
                }
            }
            // v_cndmask_b32 and the carry-in operations read VCC_LO lane by lane.
            const bool laneWiseSrc2 = Is(inst, VectorOp::CndmaskB32) || HasFlag(inst, OpFlag::CarryIn);
            const bool src2Use = laneWiseSrc2
                                     ? (inst.src2 == kFlatScratchHi || inst.src2 == kVccHi || inst.src2 == kVccz)
                                     : ReadsVcc(inst.src2);
            // Checked after the write because the walk is backwards: an instruction reads its
            // sources before it writes, so its own read keeps the earlier value alive.
            if (ReadsVcc(inst.src0) || ReadsVcc(inst.src1) || src2Use) {
                live = true;
            }
            break;
        }
        default:
            // Other encodings count as readers of the whole mask without a look at their operands,
            // which can only cost a mark, not set a wrong one.
            live = true;
            break;
        }
        // Code above a branch target is treated as if its VCC were still needed.
        if (index.IsTarget(position)) {
            live = true;
        }
    }
}

// Places the ranges one after another in a single window and rewrites each load from its range
// number to a dword index. Ranges of bytes 16-48 and 0-16 get bases 0 and 8, 12 dwords in total. A
// load at dword 6 of the first becomes 0 + (24 - 16) / 4 = 2, one at dword 3 of the second 8 + 12
// / 4 = 11. Since the field changes its meaning, this must run only once per program.
void LayOutConstants(Program& program, Analysis& analysis) {
    std::vector<u32> base(analysis.constantRanges.size());
    u32 total = 0;
    for (std::size_t i = 0; i < analysis.constantRanges.size(); ++i) {
        base[i] = total;
        total += (analysis.constantRanges[i].end - analysis.constantRanges[i].begin) / 4;
    }
    analysis.constantDwords = total;
    for (Instruction& inst : program.instructions) {
        // A negative resource belongs to no range and stays negative.
        if (!Is(inst, Encoding::SMRD) || inst.resource < 0) {
            continue;
        }
        const u32 r = static_cast<u32>(inst.resource);
        const u32 offset = inst.imm == 1 ? inst.src1 : inst.literal;
        inst.resource = static_cast<s16>(base[r] + (4 * offset - analysis.constantRanges[r].begin) / 4);
    }
}

bool NoModifiers(const Instruction& inst) {
    return inst.modifiers[0] == 0 && inst.modifiers[1] == 0 && inst.modifiers[2] == 0 && inst.modifiers[3] == 0;
}

// v_exp_f32(v_mul(v_log_f32(x), t)) with t derived from a texture read.
std::vector<PowSite> FindPowSites(const Program& program) {
    // One forward pass that keeps three facts per vector register: the opcode that last wrote it,
    // a tag if that was a matching multiply, and whether the value comes from a texture. It
    // follows neither branches nor lane masks, so Analyze calls it only for programs with neither.
    std::vector<PowSite> sites;
    u16 defOp[256] = {};
    u32 tag[256] = {};
    std::bitset<256> derived;
    for (const Instruction& inst : program.instructions) {
        const RegisterRange defs = VectorDefs(inst);
        if (defs.count == 1 && Is(inst, Encoding::VALU)) {
            const u32 d = inst.dst & 0xFF;
            const bool plain = NoModifiers(inst);
            bool fromTexture = false;
            for (const u16 s : {inst.src0, inst.src1, inst.src2}) {
                // One texture-derived vector source is enough, so the property spreads through
                // chains of arithmetic.
                fromTexture |= IsVgpr(s) && derived.test(s - kVgprBase);
            }
            u32 t = 0;
            const bool mul = Is(inst, VectorOp::MulLegacyF32) || Is(inst, VectorOp::MulF32);
            if (mul && plain && IsVgpr(inst.src0) && IsVgpr(inst.src1)) {
                const u32 a = inst.src0 - kVgprBase;
                const u32 b = inst.src1 - kVgprBase;
                constexpr u16 kLog = Op(VectorOp::LogF32);
                if (defOp[a] == kLog && derived.test(b)) {
                    // The tag is mulKey + 1, which leaves 0 free for no match. For a multiply at
                    // pc 64, a log in src0 gives tag 129 and key 128, a log in src1 tag 130 and
                    // key 129.
                    t = 2 * inst.pc + 1;
                } else if (defOp[b] == kLog && derived.test(a)) {
                    t = 2 * inst.pc + 2;
                }
            }
            // Tested before the destination's facts are replaced, because v_exp_f32 v1, v1
            // overwrites the register that holds its tagged source.
            if (Is(inst, VectorOp::ExpF32) && plain && IsVgpr(inst.src0) && tag[inst.src0 - kVgprBase] != 0) {
                sites.push_back({tag[inst.src0 - kVgprBase] - 1, inst.pc});
            }
            // A result with modifiers is recorded as opcode 0, so a modified logarithm does not
            // match later.
            defOp[d] = plain ? inst.opcode : 0;
            tag[d] = t;
            derived.set(d, fromTexture);
        } else if (defs.count > 0) {
            // Results of other encodings or of several registers end any match in those registers;
            // only image instructions mark them as texture-derived.
            for (u32 r = defs.first; r < defs.first + defs.count && r < 256; ++r) {
                defOp[r] = 0;
                tag[r] = 0;
                derived.set(r, Is(inst, Encoding::MIMG));
            }
        }
    }
    // Puts all exponentials that use the same multiply next to each other.
    std::sort(sites.begin(), sites.end(), [](const PowSite& a, const PowSite& b) {
        return a.mulKey != b.mulKey ? a.mulKey < b.mulKey : a.expPc < b.expPc;
    });
    return sites;
}

Analysis Failed(std::string error) {
    Analysis a;
    a.error = std::move(error);
    return a;
}

} // namespace

// Gives each register a value number and compares numbers instead of registers, so equal numbers
// mean the same value even after moves. The first instruction that breaks the pattern ends the
// search without a result.
DepthResolve FindDepthResolve(const Program& program) {
    const DepthResolve none;
    if (program.writesExec) {
        return none;
    }
    // Value numbers: v0-v255 start as 1-256, then the inline constants 0 and 1, then fresh ones.
    constexpr u32 kZeroValue = 257;
    constexpr u32 kOneValue = 258;
    u32 number[256];
    for (u32 v = 0; v < 256; ++v) {
        number[v] = v + 1;
    }
    u32 fresh = kOneValue + 1;
    // Any other operand gets a new number at each use, so two reads of the same scalar register do
    // not compare equal. That can miss a match but not invent one.
    auto operand = [&](u16 code) -> u32 {
        if (IsVgpr(code)) {
            return number[code - kVgprBase];
        }
        if (code == kInlineZero) {
            return kZeroValue;
        }
        if (code == kInlineOne) {
            return kOneValue;
        }
        return fresh++;
    };
    // Value numbers start at 1, so 0 means not seen yet: x and y are the coordinates, l1 and l2
    // the two loaded values, m their maximum.
    u32 loads = 0, x = 0, y = 0, l1 = 0, l2 = 0, m = 0;
    bool exported = false;
    DepthResolve found;
    for (const Instruction& inst : program.instructions) {
        if (IsBranch(inst) || WritesExecDirectly(inst)) {
            return none;
        }
        const bool valu = Is(inst, Encoding::VALU);
        // Once the maximum exists, only vector ALU, SOPP and export instructions may follow, and
        // no ALU instruction may read it, not even a move. The exports are then the only possible
        // users.
        if (m != 0) {
            if (!valu && !Is(inst, Encoding::SOPP) && !Is(inst, Encoding::EXP)) {
                return none;
            }
            if (valu && ((IsVgpr(inst.src0) && number[inst.src0 - kVgprBase] == m) ||
                         (IsVgpr(inst.src1) && number[inst.src1 - kVgprBase] == m) ||
                         (IsVgpr(inst.src2) && number[inst.src2 - kVgprBase] == m))) {
                return none;
            }
        }
        if (Is(inst, Encoding::SOPP)) {
            continue;
        }
        if (Is(inst, Encoding::MIMG)) {
            const u32 vaddr = inst.word1 & 0xFF;
            // The third address register must hold 0 for the first load and 1 for the second, in
            // that order. The limit of 253 keeps vaddr + 2 inside the 256 registers.
            if (loads >= 2 || !Is(inst, ImageOp::Load) || (inst.word0 & 0x1FFFF) != 0x1100 || inst.resource < 0 ||
                vaddr > 253 || number[vaddr + 2] != (loads == 0 ? kZeroValue : kOneValue)) {
                return none;
            }
            u32 loaded = 0;
            if (loads == 0) {
                x = number[vaddr];
                y = number[vaddr + 1];
                found.loadPc = inst.pc;
                found.resource = inst.resource;
                loaded = l1 = fresh++;
            } else {
                // The second load must read the same image at the same coordinates; they may sit
                // in other registers if moves copied them there.
                if (inst.resource != found.resource || number[vaddr] != x || number[vaddr + 1] != y) {
                    return none;
                }
                loaded = l2 = fresh++;
            }
            number[(inst.word1 >> 8) & 0xFF] = loaded;
            ++loads;
            continue;
        }
        if (Is(inst, VectorOp::MaxF32) && loads == 2 && m == 0 && NoModifiers(inst)) {
            const u32 a = operand(inst.src0);
            const u32 b = operand(inst.src1);
            // The maximum is symmetric, so either operand order matches. Any other maximum falls
            // through and just gets a fresh number.
            if ((a == l1 && b == l2) || (a == l2 && b == l1)) {
                m = fresh++;
                number[inst.dst & 0xFF] = m;
                found.maxPc = inst.pc;
                continue;
            }
        }
        // Besides copies, this is how a register set to the constant 0 or 1 gets the number that
        // the load check expects.
        if (Is(inst, VectorOp::MovB32) && NoModifiers(inst)) { // keeps the value
            number[inst.dst & 0xFF] = operand(inst.src0);
            continue;
        }
        if (Is(inst, Encoding::EXP)) {
            const u32 enables = inst.word0 & 0xF;
            // The depth export must carry the maximum and may occur only once. Other exports are
            // allowed as long as none of their enabled components reads it.
            if ((inst.word0 & 0x3F1) == 0x81) { // depth target with its first component
                if (m == 0 || number[inst.word1 & 0xFF] != m || exported) {
                    return none;
                }
                exported = true;
            } else if (m != 0) {
                for (u32 k = 0; k < 4; ++k) {
                    if ((enables >> k) & 1 && number[(inst.word1 >> (8 * k)) & 0xFF] == m) {
                        return none;
                    }
                }
            }
            continue;
        }
        // Any other vector write makes the old value unknown; without fresh numbers an overwritten
        // register could still match.
        const RegisterRange defs = VectorDefs(inst);
        for (u32 r = defs.first; r < defs.first + defs.count && r < 256; ++r) {
            number[r] = fresh++;
        }
    }
    if (loads == 2 && exported) {
        return found;
    }
    return none;
}

Analysis Analyze(const Input& input) {
    auto program = std::make_shared<Program>();
    if (std::string error = Decode(input.code, 0, input.fetchCode, program->instructions); !error.empty()) {
        return Failed(std::move(error));
    }
    // Bits 1 to 5 of the register: a value of 0x18 gives 12.
    program->userSgprCount = (input.pgmRsrc2 >> 1) & 0x1F;
    // Built after decoding, since it relates branch targets to positions in the instruction list.
    const BranchIndex index(*program);
    if (std::string error = CheckBranches(*program, index); !error.empty()) {
        return Failed(std::move(error));
    }
    FindExecWrites(*program);
    const bool pixel = input.stage == static_cast<u8>(Stage::Pixel);
    if (!pixel) {
        MarkLaneOnlyCompares(*program, index);
    }
    Analysis analysis;
    // Unlike the failures above, this one returns the analysis with whatever the slot assignment
    // had entered so far; program stays empty.
    if (std::string error = AssignSlots(input, *program, index, analysis); !error.empty()) {
        analysis.error = std::move(error);
        return analysis;
    }
    TraceProvenance(*program, index, analysis);
    // Needs the finished list of ranges, because the base of each one depends on the sizes of all
    // before it.
    LayOutConstants(*program, analysis);
    if (pixel) {
        // resource is -1 when the pattern is absent, which gives depthResolveSlot the same value
        // as its default.
        analysis.depthResolveSlot = FindDepthResolve(*program).resource;
        if (!program->writesExec && program->branchTargets.empty()) {
            analysis.powSites = FindPowSites(*program);
        }
    }
    analysis.program = std::move(program);
    return analysis;
}

} // namespace Gcn
