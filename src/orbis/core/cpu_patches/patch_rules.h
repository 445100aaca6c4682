#pragma once
// Replacement rules for guest instructions the host cannot run as they stand: SSE4A on hosts
// without it, and reads of the guest thread block through FS.
#include <unordered_map>
#include <vector>
#include <Zydis/Zydis.h>

#include "orbis/common/types.h"

namespace Xbyak {
class CodeGenerator;
class Reg;
class Reg64;
} // namespace Xbyak

namespace Core {

using PatchFilter = bool (*)(const ZydisDecodedOperand* operands);
using PatchGenerator = void (*)(u64 address, const ZydisDecodedInstruction& instruction,
                                const ZydisDecodedOperand* operands, Xbyak::CodeGenerator& code);

struct PatchRule {
    PatchFilter filter;
    PatchGenerator generator;
    bool uses_trampoline;
};

using PatchTable = std::unordered_map<ZydisMnemonic, std::vector<PatchRule>>;
const PatchTable& InstructionPatchTable();
// The first rule for the instruction whose filter accepts it, or null.
const PatchRule* FindPatchRule(const ZydisDecodedInstruction& instruction, const ZydisDecodedOperand* operands);

// Whether the host reports SSE4A (CPUID 0x80000001 ECX bit 6), unless a test overrides it.
bool HostHasSse4a();
// Test switch: act as if the host lacked SSE4A (true), or ask the processor again (false).
void SetPretendHostWithoutSse4a(bool pretend);

bool FilterHostWithoutSse4a(const ZydisDecodedOperand* operands);
bool FilterGuestTcbRead(const ZydisDecodedOperand* operands);

void GenerateEXTRQ(u64 address, const ZydisDecodedInstruction& instruction, const ZydisDecodedOperand* operands,
                   Xbyak::CodeGenerator& code);
void GenerateINSERTQ(u64 address, const ZydisDecodedInstruction& instruction, const ZydisDecodedOperand* operands,
                     Xbyak::CodeGenerator& code);
void PatchMOVNTSS(u64 address, const ZydisDecodedInstruction& instruction, const ZydisDecodedOperand* operands,
                  Xbyak::CodeGenerator& code);
void PatchMOVNTSD(u64 address, const ZydisDecodedInstruction& instruction, const ZydisDecodedOperand* operands,
                  Xbyak::CodeGenerator& code);
void GenerateTcbMov(u64 address, const ZydisDecodedInstruction& instruction, const ZydisDecodedOperand* operands,
                    Xbyak::CodeGenerator& code);
void GenerateTcbXor(u64 address, const ZydisDecodedInstruction& instruction, const ZydisDecodedOperand* operands,
                    Xbyak::CodeGenerator& code);
void GenerateTcbCmp(u64 address, const ZydisDecodedInstruction& instruction, const ZydisDecodedOperand* operands,
                    Xbyak::CodeGenerator& code);

// Rewrites MOVNTSS/MOVNTSD at `address` into MOVSS/MOVSD of the same length.
void ReplaceMOVNT(u64 address, u8 prefix);
// Loads the guest thread pointer into `reg`, then the quadword `displacement` bytes after it
// when the displacement is positive.
void EmitTcbLoad(const Xbyak::Reg64& reg, u64 displacement, Xbyak::CodeGenerator& code);

// The EXTRQ/INSERTQ results on low quadwords, as the replacements compute them.
u64 ExtrqValue(u64 dst, u32 length, u32 index);
u64 InsertqValue(u64 dst, u64 src, u32 length, u32 index);

} // namespace Core
