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

// Operand codes: where a source or destination field points.
inline constexpr u16 kLastSgpr = 103;          // s0-s103
inline constexpr u16 kFlatScratchLo = 104;
inline constexpr u16 kFlatScratchHi = 105;
inline constexpr u16 kVcc = 106;               // VCC_LO, and the pair's code
inline constexpr u16 kVccHi = 107;
inline constexpr u16 kTrapFirst = 108;         // TBA, TMA and the trap temporaries, 108-123
inline constexpr u16 kTrapLast = 123;
inline constexpr u16 kM0 = 124;
inline constexpr u16 kExec = 126;              // EXEC_LO, and the pair's code
inline constexpr u16 kExecHi = 127;
inline constexpr u16 kInlineZero = 128;        // inline integers 0-64 are 128-192
inline constexpr u16 kInlineOne = 129;
inline constexpr u16 kInlineMax = 192;
inline constexpr u16 kInlineMinusOne = 193;    // -1 to -16 are 193-208
inline constexpr u16 kInlineMinusMax = 208;
inline constexpr u16 kInlineFloatFirst = 240;  // 0.5, -0.5, 1.0, -1.0, 2.0, -2.0, 4.0, -4.0
inline constexpr u16 kInlineFloatLast = 247;
inline constexpr u16 kVccz = 251;
inline constexpr u16 kExecz = 252;
inline constexpr u16 kScc = 253;
inline constexpr u16 kLiteral = 255;
inline constexpr u16 kVgprBase = 256;          // v0-v255 are 256-511
inline constexpr u16 kVgprLast = 511;

// The VOP3 numbering of vector ALU opcodes: compares, then VOP2 (from 256), the VOP3-only
// operations (from 320) and VOP1 (from 384).
inline constexpr u16 kVop2Base = 256;
inline constexpr u16 kVop3OnlyBase = 320;
inline constexpr u16 kVop1Base = 384;
// Compares with this opcode bit set also write EXEC (v_cmpx, v_cmpsx).
inline constexpr u16 kCompareWritesExecBit = 0x10;

constexpr bool IsInlineInteger(u16 code) { return code >= kInlineZero && code <= kInlineMax; }
constexpr bool IsVgpr(u16 code) { return code >= kVgprBase && code <= kVgprLast; }
constexpr bool IsCompare(u16 valuOpcode) { return valuOpcode < kVop2Base; }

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
bool IsBranch(const Instruction& inst);
// s_endpgm.
bool IsEnd(const Instruction& inst);

} // namespace Gcn
