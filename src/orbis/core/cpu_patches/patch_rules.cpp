#include "orbis/core/cpu_patches/patch_rules.h"

#include <atomic>
#include <cpuid.h>
#include <stdexcept>
#include <xbyak/xbyak.h>

#include "orbis/common/assert.h"
#include "orbis/core/cpu_patches/patch_log.h"
#include "orbis/core/tls/tls.h"

namespace Core {

namespace {

std::atomic<bool> g_pretend_without_sse4a{false};

bool ProcessorHasSse4a() {
    static const bool has = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (!__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx)) {
            return false;
        }
        return (ecx & (1u << 6)) != 0;
    }();
    return has;
}

Xbyak::Reg ZydisToXbyakRegister(ZydisRegister reg) {
    const ZyanI8 id = ZydisRegisterGetId(reg);
    switch (ZydisRegisterGetClass(reg)) {
    case ZYDIS_REGCLASS_GPR32:
        return Xbyak::Reg32(id);
    case ZYDIS_REGCLASS_GPR64:
        return Xbyak::Reg64(id);
    case ZYDIS_REGCLASS_XMM:
        return Xbyak::Xmm(id);
    case ZYDIS_REGCLASS_YMM:
        return Xbyak::Ymm(id);
    default:
        UNREACHABLE_MSG("Unsupported register: {}", static_cast<int>(reg));
    }
}

Xbyak::Reg ZydisToXbyakRegisterOperand(const ZydisDecodedOperand& op) {
    ASSERT_MSG(op.type == ZYDIS_OPERAND_TYPE_REGISTER, "Expected register operand, got type: {}",
               static_cast<int>(op.type));
    return ZydisToXbyakRegister(op.reg.value);
}

bool IsXmmRegisterOperand(const ZydisDecodedOperand& op) {
    return op.type == ZYDIS_OPERAND_TYPE_REGISTER && op.reg.value >= ZYDIS_REGISTER_XMM0 &&
           op.reg.value <= ZYDIS_REGISTER_XMM15;
}

u64 FieldMask(u32 length, u32 index) {
    const u32 effective = length == 0 ? 64 : length;
    if (length == 0 || effective + index > 64) {
        return ~0ull;
    }
    return (1ull << length) - 1;
}

// The frame every SSE4A replacement runs in: the red zone stays untouched and the flags and
// scratch registers are the guest's again afterwards.
template <typename Body>
void WithScratch(Xbyak::CodeGenerator& c, std::initializer_list<Xbyak::Reg64> scratch, Body body) {
    c.lea(c.rsp, c.ptr[c.rsp - 128]);
    c.pushfq();
    for (const auto& r : scratch) {
        c.push(r);
    }
    body();
    for (auto it = std::rbegin(scratch); it != std::rend(scratch); ++it) {
        c.pop(*it);
    }
    c.popfq();
    c.lea(c.rsp, c.ptr[c.rsp + 128]);
}

void GenerateTcbAlu(const ZydisDecodedOperand* operands, Xbyak::CodeGenerator& c, bool is_xor) {
    const Xbyak::Reg64 dst(ZydisToXbyakRegisterOperand(operands[0]).getIdx());
    const Xbyak::Reg64 scratch = dst.getIdx() == Xbyak::Operand::RAX ? c.rbx : c.rax;
    c.lea(c.rsp, c.ptr[c.rsp - 128]);
    c.push(scratch);
    EmitTcbLoad(scratch, static_cast<u64>(operands[1].mem.disp.value), c);
    if (is_xor) {
        c.xor_(dst, scratch);
    } else {
        c.cmp(dst, scratch);
    }
    c.pop(scratch);
    c.lea(c.rsp, c.ptr[c.rsp + 128]);
}

} // namespace

bool HostHasSse4a() { return !g_pretend_without_sse4a.load(std::memory_order_relaxed) && ProcessorHasSse4a(); }

void SetPretendHostWithoutSse4a(bool pretend) { g_pretend_without_sse4a.store(pretend, std::memory_order_relaxed); }

bool FilterHostWithoutSse4a(const ZydisDecodedOperand*) { return !HostHasSse4a(); }

bool FilterGuestTcbRead(const ZydisDecodedOperand* operands) {
    const auto& mem = operands[1];
    if (mem.type != ZYDIS_OPERAND_TYPE_MEMORY || mem.mem.segment != ZYDIS_REGISTER_FS ||
        mem.mem.base != ZYDIS_REGISTER_NONE || mem.mem.index != ZYDIS_REGISTER_NONE) {
        return false;
    }
    const u64 disp = mem.mem.disp.has_displacement ? static_cast<u64>(mem.mem.disp.value) : 0;
    if (disp > 55) {
        return false;
    }
    return operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER && operands[0].reg.value >= ZYDIS_REGISTER_RAX &&
           operands[0].reg.value <= ZYDIS_REGISTER_R15;
}

const PatchTable& InstructionPatchTable() {
    struct Row {
        ZydisMnemonic mnemonic;
        PatchRule rule;
    };
    static constexpr Row kRows[] = {
        {ZYDIS_MNEMONIC_EXTRQ, {FilterHostWithoutSse4a, GenerateEXTRQ, true}},
        {ZYDIS_MNEMONIC_INSERTQ, {FilterHostWithoutSse4a, GenerateINSERTQ, true}},
        {ZYDIS_MNEMONIC_MOVNTSS, {FilterHostWithoutSse4a, PatchMOVNTSS, false}},
        {ZYDIS_MNEMONIC_MOVNTSD, {FilterHostWithoutSse4a, PatchMOVNTSD, false}},
        {ZYDIS_MNEMONIC_XOR, {FilterGuestTcbRead, GenerateTcbXor, true}},
        {ZYDIS_MNEMONIC_MOV, {FilterGuestTcbRead, GenerateTcbMov, true}},
        {ZYDIS_MNEMONIC_CMP, {FilterGuestTcbRead, GenerateTcbCmp, true}},
    };
    static const PatchTable table = [] {
        PatchTable t;
        for (const Row& row : kRows) {
            t[row.mnemonic].push_back(row.rule);
        }
        return t;
    }();
    return table;
}

const PatchRule* FindPatchRule(const ZydisDecodedInstruction& instruction, const ZydisDecodedOperand* operands) {
    const auto& table = InstructionPatchTable();
    const auto it = table.find(instruction.mnemonic);
    if (it == table.end()) {
        return nullptr;
    }
    for (const auto& rule : it->second) {
        if (rule.filter(operands)) {
            return &rule;
        }
    }
    return nullptr;
}

u64 ExtrqValue(u64 dst, u32 length, u32 index) {
    length &= 63;
    index &= 63;
    return (dst >> index) & FieldMask(length, index);
}

u64 InsertqValue(u64 dst, u64 src, u32 length, u32 index) {
    length &= 63;
    index &= 63;
    const u64 mask = FieldMask(length, index);
    return (dst & ~(mask << index)) | ((src & mask) << index);
}

void GenerateEXTRQ(u64, const ZydisDecodedInstruction&, const ZydisDecodedOperand* operands,
                   Xbyak::CodeGenerator& c) {
    ASSERT_MSG(operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER, "operand 0 must be a register");
    const auto dst_reg = ZydisToXbyakRegisterOperand(operands[0]);
    ASSERT_MSG(dst_reg.isXMM(), "operand 0 must be an XMM register");
    const Xbyak::Xmm dst(dst_reg.getIdx());

    if (operands[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE && operands[2].type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
        const u32 length = static_cast<u32>(operands[1].imm.value.u & 63);
        const u32 index = static_cast<u32>(operands[2].imm.value.u & 63);
        PatchLog(Common::Log::Level::Debug, "Patching immediate form EXTRQ, length: {}, index: {}", length, index);
        const u64 mask = FieldMask(length, index);
        WithScratch(c, {c.rax, c.rcx}, [&] {
            c.vmovq(c.rax, dst);
            c.shr(c.rax, static_cast<u8>(index));
            c.mov(c.rcx, mask);
            c.and_(c.rax, c.rcx);
            c.vmovq(dst, c.rax);
        });
        return;
    }
    ASSERT_MSG(IsXmmRegisterOperand(operands[0]) && IsXmmRegisterOperand(operands[1]),
               "Unexpected operand types for EXTRQ instruction");
    const auto src_reg = ZydisToXbyakRegisterOperand(operands[1]);
    ASSERT_MSG(src_reg.isXMM(), "operand 1 must be an XMM register");
    const Xbyak::Xmm src(src_reg.getIdx());
    WithScratch(c, {c.rax, c.rcx, c.rdx}, [&] {
        Xbyak::Label zero_length, have_mask;
        c.vmovq(c.rax, src);
        c.mov(c.rcx, c.rax);
        c.and_(c.rcx, 63);
        c.jz(zero_length);
        c.mov(c.rdx, 1);
        c.shl(c.rdx, c.cl);
        c.dec(c.rdx);
        c.jmp(have_mask);
        c.L(zero_length);
        c.mov(c.rdx, -1);
        c.L(have_mask);
        c.shr(c.rax, 8);
        c.and_(c.rax, 63);
        c.mov(c.rcx, c.rax);
        c.vmovq(c.rax, dst);
        c.shr(c.rax, c.cl);
        c.and_(c.rax, c.rdx);
        c.vmovq(dst, c.rax);
    });
}

void GenerateINSERTQ(u64, const ZydisDecodedInstruction&, const ZydisDecodedOperand* operands,
                     Xbyak::CodeGenerator& c) {
    ASSERT_MSG(operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER && operands[1].type == ZYDIS_OPERAND_TYPE_REGISTER,
               "operands 0 and 1 must be registers.");
    const auto dst_reg = ZydisToXbyakRegisterOperand(operands[0]);
    const auto src_reg = ZydisToXbyakRegisterOperand(operands[1]);
    ASSERT_MSG(dst_reg.isXMM() && src_reg.isXMM(), "operands 0 and 1 must be xmm registers.");
    const Xbyak::Xmm dst(dst_reg.getIdx());
    const Xbyak::Xmm src(src_reg.getIdx());

    if (operands[2].type == ZYDIS_OPERAND_TYPE_IMMEDIATE && operands[3].type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
        const u32 length = static_cast<u32>(operands[2].imm.value.u & 63);
        const u32 index = static_cast<u32>(operands[3].imm.value.u & 63);
        const u64 mask = FieldMask(length, index);
        WithScratch(c, {c.rax, c.rcx, c.rdx}, [&] {
            c.vmovq(c.rax, src);
            c.vmovq(c.rcx, dst);
            c.mov(c.rdx, mask);
            c.and_(c.rax, c.rdx);
            c.shl(c.rax, static_cast<u8>(index));
            c.mov(c.rdx, ~(mask << index));
            c.and_(c.rcx, c.rdx);
            c.or_(c.rcx, c.rax);
            c.vmovq(dst, c.rcx);
        });
        return;
    }
    ASSERT_MSG(operands[2].type == ZYDIS_OPERAND_TYPE_UNUSED && operands[3].type == ZYDIS_OPERAND_TYPE_UNUSED,
               "operands 2 and 3 must be unused for register form.");
    WithScratch(c, {c.rax, c.rcx, c.rdx, c.rbx}, [&] {
        Xbyak::Label zero_length, have_mask;
        c.vpextrq(c.rdx, src, 1);
        c.mov(c.rbx, c.rdx);
        c.and_(c.rbx, 63);
        c.jz(zero_length);
        c.mov(c.cl, c.bl);
        c.mov(c.rbx, 1);
        c.shl(c.rbx, c.cl);
        c.dec(c.rbx);
        c.jmp(have_mask);
        c.L(zero_length);
        c.mov(c.rbx, -1);
        c.L(have_mask);
        c.shr(c.rdx, 8);
        c.and_(c.rdx, 63);
        c.vmovq(c.rax, src);
        c.and_(c.rax, c.rbx);
        c.mov(c.cl, c.dl);
        c.shl(c.rbx, c.cl);
        c.not_(c.rbx);
        c.shl(c.rax, c.cl);
        c.vmovq(c.rcx, dst);
        c.and_(c.rcx, c.rbx);
        c.or_(c.rcx, c.rax);
        c.vmovq(dst, c.rcx);
    });
}

void ReplaceMOVNT(u64 address, u8 prefix) {
    auto* bytes = reinterpret_cast<u8*>(address);
    bool prefix_seen = false;
    int opcode_at = -1;
    for (int i = 0; i < 15; ++i) {
        if (bytes[i] == prefix) {
            prefix_seen = true;
        }
        if (bytes[i] == 0x2B) {
            opcode_at = i;
            break;
        }
    }
    ASSERT(opcode_at >= 0);
    ASSERT(opcode_at >= 2);
    ASSERT(bytes[opcode_at - 1] == 0x0F);
    ASSERT(prefix_seen);
    bytes[opcode_at] = 0x11;
}

void PatchMOVNTSS(u64 address, const ZydisDecodedInstruction&, const ZydisDecodedOperand*, Xbyak::CodeGenerator&) {
    ReplaceMOVNT(address, 0xF3);
}

void PatchMOVNTSD(u64 address, const ZydisDecodedInstruction&, const ZydisDecodedOperand*, Xbyak::CodeGenerator&) {
    ReplaceMOVNT(address, 0xF2);
}

void EmitTcbLoad(const Xbyak::Reg64& reg, u64 displacement, Xbyak::CodeGenerator& c) {
    // mov reg, fs:[slot] with an absolute 32-bit address (SIB without base or index).
    s64 slot = GuestTlsSlot();
    if (slot == kNoTlsSlot) {
        slot = AllocateTlsSlot();
    }
    if (slot < INT32_MIN || slot > INT32_MAX) {
        throw std::runtime_error("The guest thread pointer is out of reach of an FS displacement");
    }
    const s32 offset = static_cast<s32>(slot);
    const int idx = reg.getIdx();
    c.db(0x64);
    c.db(0x48 | (idx >= 8 ? 0x04 : 0x00));
    c.db(0x8B);
    c.db(((idx & 7) << 3) | 0x04);
    c.db(0x25);
    c.dd(static_cast<u32>(offset));
    if (displacement > 0) {
        c.mov(reg, c.qword[reg + static_cast<u32>(displacement)]);
    }
}

void GenerateTcbMov(u64, const ZydisDecodedInstruction&, const ZydisDecodedOperand* operands,
                    Xbyak::CodeGenerator& c) {
    const Xbyak::Reg64 dst(ZydisToXbyakRegisterOperand(operands[0]).getIdx());
    EmitTcbLoad(dst, static_cast<u64>(operands[1].mem.disp.value), c);
}

void GenerateTcbXor(u64, const ZydisDecodedInstruction&, const ZydisDecodedOperand* operands,
                    Xbyak::CodeGenerator& c) {
    GenerateTcbAlu(operands, c, true);
}

void GenerateTcbCmp(u64, const ZydisDecodedInstruction&, const ZydisDecodedOperand* operands,
                    Xbyak::CodeGenerator& c) {
    GenerateTcbAlu(operands, c, false);
}

} // namespace Core
