#pragma once
// One decoded GCN instruction and one decoded program. Every later pass and the per-instruction
// translation read these records field by field, so the layout is fixed.
#include <set>
#include <span>
#include <string>
#include <vector>

#include "orbis/common/types.h"

namespace Gcn {

// Instructions of an inlined fetch shader are numbered from here.
inline constexpr u32 kFetchPcBase = 0x100000;

// Operand codes of the instruction set that the passes test for.
inline constexpr u16 kVcc = 106;
inline constexpr u16 kExec = 126;
inline constexpr u16 kLiteral = 255;
inline constexpr u16 kVgprBase = 256;

enum class Encoding : u8 {
    SOP2 = 0,
    SOPK = 1,
    SOP1 = 2,
    SOPC = 3,
    SOPP = 4,
    SMRD = 5,
    VALU = 6, // VOPC, VOP1, VOP2 and VOP3 alike
    VINTRP = 7,
    DS = 8,
    MUBUF = 9,
    MTBUF = 10,
    MIMG = 11,
    EXP = 12,
};

struct Instruction {
    u32 pc = 0;       // in words; fetch-shader instructions from kFetchPcBase
    u8 encoding = 0;  // Encoding
    u8 vop3 = 0;      // 1 when encoded as VOP3
    u8 flag = 0;      // 1 on compares whose VCC result is used only lane by lane
    u16 opcode = 0;   // VALU opcodes in the VOP3 numbering
    u16 dst = 0;
    u16 sdst = 0;
    u16 src0 = 0;
    u16 src1 = 0;
    u16 src2 = 0;
    u32 literal = 0;
    u32 word0 = 0;
    u32 word1 = 0;    // the code word after word0, whether or not it belongs to the instruction
    u8 modifiers[4] = {}; // abs mask, neg mask, clamp, output modifier
    u8 imm = 0;       // SMRD: src1 is a dword offset
    s16 resource = -1;
    s16 sampler = -1;
    s16 laneSlot = -1;
};
static_assert(sizeof(Instruction) == 44);

struct Program {
    std::vector<Instruction> instructions;
    std::set<u32> branchTargets;
    bool writesExec = false;
    u32 userSgprCount = 0;
};

// Appends the records of `code` to `out` (which is not cleared) and returns "" or the first error.
// pcBase kFetchPcBase decodes a fetch shader: it ends at s_setpc_b64 and calls are not followed.
// Never reads outside `code` and `fetch`, whatever the words say.
std::string Decode(std::span<const u32> code, u32 pcBase, std::span<const u32> fetch,
                   std::vector<Instruction>& out);

// The branch target of a SOPP branch: pc + 1 + the signed 16-bit offset, in 32-bit arithmetic.
inline u32 BranchTarget(const Instruction& inst) {
    return inst.pc + 1 + static_cast<u32>(static_cast<s32>(static_cast<s16>(inst.literal & 0xFFFF)));
}

// s_branch and the conditional branches s_cbranch_scc0/scc1/vccz/vccnz/execz/execnz.
inline bool IsBranch(const Instruction& inst) {
    return inst.encoding == static_cast<u8>(Encoding::SOPP) &&
           (inst.opcode == 2 || (inst.opcode >= 4 && inst.opcode <= 9));
}

} // namespace Gcn
