#pragma once
// Decoding of guest code for the patcher: one record per instruction, the recovery of a
// function's reachable instructions (switch tables included) and the liveness of the 128 bytes
// below the stack pointer. Nothing here writes guest code.
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>
#include <Zydis/Zydis.h>

#include "orbis/common/types.h"

namespace Core {

// One bit per byte of [RSP-128, RSP): bit i is the byte at RSP + (i - 128).
using RedZoneBytes = unsigned __int128;
constexpr RedZoneBytes kRedZoneAll = ~static_cast<RedZoneBytes>(0);

// The process-wide decoder (64-bit mode) and the Intel formatter used for log lines.
struct PatchDecoder {
    ZydisDecoder decoder;
    ZydisFormatter formatter;
};
const PatchDecoder& GetPatchDecoder();

struct AnalyzedInstruction {
    u64 address = 0;
    ZydisDecodedInstruction instruction{};
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT]{};
    bool accesses_memory = false;
    bool uses_stack_pointer = false;
    bool accesses_red_zone = false;
    bool red_zone_address_taken = false;
    bool writes_stack_pointer = false;
    bool loads_stack_pointer = false;
    s64 stack_delta = 0;
    bool stack_delta_known = false;
    RedZoneBytes red_zone_reads = 0;
    RedZoneBytes red_zone_writes = 0;
    RedZoneBytes red_zone_live = 0;

    u64 Length() const { return instruction.length; }
    u64 End() const { return address + instruction.length; }
};

// Decodes at `address`, reading at most limit - address bytes (never more than 15). A decoding
// failure gives a record of length 0 with every flag false.
AnalyzedInstruction AnalyzeInstruction(u64 address, u64 limit);

struct FunctionAnalysis {
    u64 start = 0;
    u64 end = 0;
    std::map<u64, AnalyzedInstruction> decoded;
    std::set<u64> branch_targets;
    std::set<u64> unresolved_jumps;
    std::set<u64> resolved_jumps;
    // The case addresses of each resolved jump, its successors for the liveness.
    std::map<u64, std::vector<u64>> jump_table_targets;
    bool has_red_zone_access = false;
    bool untracked_stack_change = false;
    bool unresolved_control_flow = false;
    u64 instruction_count = 0;
};

// Recursive descent over [start, end); jump tables are read only inside the segment.
FunctionAnalysis RecoverFunction(u64 start, u64 end, u64 segment_start, u64 segment_end);
// Fills red_zone_live of every decoded instruction (all ones where the function is not tracked).
void ComputeRedZoneLiveness(FunctionAnalysis& function);

// Interrupts, returns, system returns, unconditional jumps and UD2.
bool IsTerminal(const AnalyzedInstruction& ins);
bool IsUd2(const AnalyzedInstruction& ins);
bool IsStackPointer(ZydisRegister reg);
ZydisRegister Enclosing(ZydisRegister reg);
// Address named by the first visible relative signed immediate.
std::optional<u64> DirectTarget(const AnalyzedInstruction& ins);

const AnalyzedInstruction* PreviousContiguousInstruction(const FunctionAnalysis& function,
                                                         const AnalyzedInstruction& ins);
bool WritesRegister(const AnalyzedInstruction& ins, ZydisRegister reg);
std::optional<u64> ConstantLeaValue(const AnalyzedInstruction& ins, ZydisRegister reg);
bool AnyBranchTargetIn(const FunctionAnalysis& function, u64 a, u64 b);

} // namespace Core
