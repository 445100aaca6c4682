#include "orbis/core/cpu_patches/trampolines.h"

#include <cstring>
#include <stdexcept>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>
#include <xbyak/xbyak.h>
#include <fmt/format.h>

#include "host/thread.h"
#include "orbis/common/assert.h"
#include "orbis/common/log.h"
#include "orbis/core/cpu_patches/patch_log.h"
#include "orbis/core/cpu_patches/patch_rules.h"
#include "orbis/core/cpu_patches/static_patch.h"
#include "orbis/core/memory/code_write.h"
#include "orbis/core/signals/fault_frames.h"
#include "orbis/core/signals/signals.h"

namespace Core {

std::atomic<int> RedZonePatchMode{0};

namespace {

// Readers (the fault handlers) never lock: entries are published once and never removed.
constexpr std::size_t kMaxModules = 1024;
std::array<std::atomic<ModulePatchState*>, kMaxModules> g_modules{};
std::atomic<std::size_t> g_module_count{0};
std::mutex g_register_mutex;

bool HasRelativeImmediate(const AnalyzedInstruction& ins) {
    for (u8 i = 0; i < ins.instruction.operand_count_visible; ++i) {
        if (ins.operands[i].type == ZYDIS_OPERAND_TYPE_IMMEDIATE && ins.operands[i].imm.is_relative) {
            return true;
        }
    }
    return false;
}

// Turns a RIP- or EIP-relative memory operand into its absolute address; false when it cannot.
bool MakeAbsolute(const AnalyzedInstruction& ins, const ZydisDecodedOperand& op, ZydisEncoderOperand& out) {
    if (op.mem.base == ZYDIS_REGISTER_RIP || op.mem.base == ZYDIS_REGISTER_EIP) {
        if (!op.mem.disp.has_displacement) {
            return false;
        }
        const u64 absolute = ins.End() + static_cast<u64>(op.mem.disp.value);
        out.mem.displacement = static_cast<s64>(op.mem.base == ZYDIS_REGISTER_EIP ? static_cast<u32>(absolute)
                                                                                 : absolute);
    }
    return true;
}

bool EncodeAbsolute(ZydisEncoderRequest& request, u64 runtime_address, Xbyak::CodeGenerator& code) {
    u8 bytes[ZYDIS_MAX_INSTRUCTION_LENGTH];
    ZyanUSize length = sizeof(bytes);
    if (!ZYAN_SUCCESS(ZydisEncoderEncodeInstructionAbsolute(&request, bytes, &length, runtime_address))) {
        return false;
    }
    code.db(bytes, length);
    return true;
}

// Re-encodes `ins` at the trampoline's current address; false when it cannot be moved.
bool Reencode(const AnalyzedInstruction& ins, Xbyak::CodeGenerator& code) {
    ZydisEncoderRequest request;
    if (!ZYAN_SUCCESS(ZydisEncoderDecodedInstructionToEncoderRequest(&ins.instruction, ins.operands,
                                                                     ins.instruction.operand_count_visible,
                                                                     &request))) {
        return false;
    }
    for (u8 i = 0; i < request.operand_count; ++i) {
        const auto& op = ins.operands[i];
        auto& out = request.operands[i];
        if (op.type == ZYDIS_OPERAND_TYPE_MEMORY) {
            if (!MakeAbsolute(ins, op, out)) {
                return false;
            }
        } else if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && op.imm.is_relative) {
            if (!op.imm.is_signed) {
                return false;
            }
            out.imm.s = static_cast<s64>(ins.End() + static_cast<u64>(op.imm.value.s));
        }
    }
    if (HasRelativeImmediate(ins)) {
        // Let the encoder choose the width: a short branch usually needs its 32-bit form here.
        request.branch_type = ZYDIS_BRANCH_TYPE_NONE;
        request.branch_width = ZYDIS_BRANCH_WIDTH_NONE;
    }
    return EncodeAbsolute(request, reinterpret_cast<u64>(code.getCurr()), code);
}

// CALL QWORD [mem] with live red-zone bytes: the target is read while RSP stands 136 bytes lower.
bool GenerateProtectedIndirectCall(const AnalyzedInstruction& ins, Xbyak::CodeGenerator& code) {
    ASSERT(ins.instruction.meta.category == ZYDIS_CATEGORY_CALL);
    const auto& target = ins.operands[0];
    ASSERT(target.type == ZYDIS_OPERAND_TYPE_MEMORY && target.size == 64);
    ZydisEncoderRequest request{};
    request.machine_mode = ZYDIS_MACHINE_MODE_LONG_64;
    request.mnemonic = ZYDIS_MNEMONIC_MOV;
    request.operand_count = 2;
    request.operands[0].type = ZYDIS_OPERAND_TYPE_REGISTER;
    request.operands[0].reg.value = ZYDIS_REGISTER_R11;
    auto& mem = request.operands[1];
    mem.type = ZYDIS_OPERAND_TYPE_MEMORY;
    mem.mem.base = target.mem.base;
    mem.mem.index = target.mem.index;
    mem.mem.scale = target.mem.index == ZYDIS_REGISTER_NONE ? 0 : target.mem.scale;
    mem.mem.displacement = target.mem.disp.has_displacement ? target.mem.disp.value : 0;
    mem.mem.size = 8;
    if (!MakeAbsolute(ins, target, mem)) {
        return false;
    }
    switch (ins.instruction.address_width) {
    case 16:
        request.address_size_hint = ZYDIS_ADDRESS_SIZE_HINT_16;
        break;
    case 32:
        request.address_size_hint = ZYDIS_ADDRESS_SIZE_HINT_32;
        break;
    default:
        request.address_size_hint = ZYDIS_ADDRESS_SIZE_HINT_64;
        break;
    }
    request.prefixes = ins.instruction.attributes &
                       (ZYDIS_ATTRIB_HAS_SEGMENT_CS | ZYDIS_ATTRIB_HAS_SEGMENT_SS | ZYDIS_ATTRIB_HAS_SEGMENT_DS |
                        ZYDIS_ATTRIB_HAS_SEGMENT_ES | ZYDIS_ATTRIB_HAS_SEGMENT_FS | ZYDIS_ATTRIB_HAS_SEGMENT_GS);
    code.lea(code.rsp, code.ptr[code.rsp - 128]);
    code.push(code.r11);
    if (!EncodeAbsolute(request, reinterpret_cast<u64>(code.getCurr()), code)) {
        return false;
    }
    code.xchg(code.qword[code.rsp], code.r11);
    code.lea(code.rsp, code.ptr[code.rsp + 136]);
    code.call(code.qword[code.rsp - 136]);
    return true;
}

// The code bytes at `address`, up to `size`, copied without faulting: a fault can come from a
// jump into a page that is not readable, and an instruction can end right before such a page.
// Returns how many bytes could be read.
std::size_t CopyCode(u64 address, u8* out, std::size_t size) {
    const std::size_t page_left = static_cast<std::size_t>(0x1000 - (address & 0xFFF));
    const std::size_t first = std::min(size, page_left);
    if (!Signals::ReadUnfaulted(address, out, first)) {
        return 0;
    }
    return first == size || !Signals::ReadUnfaulted(address + first, out + first, size - first) ? first : size;
}

// Whether the code at `address` takes the rewrite once its window is open: code the window does
// not open (outside guest memory) may refuse writes, and a write from the fault path would fault
// again. The bytes are written back unchanged through the kernel, which refuses where the page
// does not allow writing.
bool CodeIsWritable(u64 address, const u8* bytes, std::size_t size) {
    iovec local{const_cast<u8*>(bytes), size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

u64 TrampolineAddress(ModulePatchState& m, u64 offset) { return m.TrampolineStart() + offset; }

void PositionImage(ModulePatchState& m, u64 at) { m.image_code->setSize(at - m.base); }

} // namespace

void PatchLock::lock() {
    mutex_.lock();
    owner_.store(Host::CurrentThreadId(), std::memory_order_relaxed);
}

void PatchLock::unlock() {
    owner_.store(0, std::memory_order_relaxed);
    mutex_.unlock();
}

bool PatchLock::HeldByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == Host::CurrentThreadId();
}

ModulePatchState::ModulePatchState(u64 base_, u64 aligned_image_size)
    : base(base_), end(base_ + aligned_image_size),
      image_code(std::make_unique<Xbyak::CodeGenerator>(aligned_image_size, reinterpret_cast<void*>(base_))),
      trampoline_code(std::make_unique<Xbyak::CodeGenerator>(kTrampolineAreaSize,
                                                             reinterpret_cast<void*>(base_ + aligned_image_size))) {}

ModulePatchState::~ModulePatchState() = default;

ModulePatchState& RegisterModulePatchState(u64 base, u64 aligned_image_size) {
    std::lock_guard lock(g_register_mutex);
    const std::size_t count = g_module_count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
        ModulePatchState* m = g_modules[i].load(std::memory_order_acquire);
        if (m->base == base) {
            return *m;
        }
    }
    if (count == kMaxModules) {
        throw std::runtime_error("Too many guest modules for the patcher");
    }
    auto* m = new ModulePatchState(base, aligned_image_size); // lives until the process ends
    g_modules[count].store(m, std::memory_order_release);
    g_module_count.store(count + 1, std::memory_order_release);
    return *m;
}

void ForgetModulePatchStatesForTest() {
    std::lock_guard lock(g_register_mutex);
    const std::size_t count = g_module_count.exchange(0, std::memory_order_acq_rel);
    // Only tests and fuzz targets forget, with no guest code running that a fault could read them for.
    for (std::size_t i = 0; i < count; ++i) {
        delete g_modules[i].exchange(nullptr, std::memory_order_acq_rel);
    }
}

ModulePatchState* FindModulePatchStateAtOrBelow(u64 address) {
    ModulePatchState* best = nullptr;
    const std::size_t count = g_module_count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
        ModulePatchState* m = g_modules[i].load(std::memory_order_acquire);
        if (m->base <= address && (!best || m->base > best->base)) {
            best = m;
        }
    }
    return best;
}

ModulePatchState* FindModulePatchState(u64 address) {
    ModulePatchState* m = FindModulePatchStateAtOrBelow(address);
    return m && address < m->end ? m : nullptr;
}

bool ReportTrampolineExhausted(ModulePatchState& m, int assembler_error) {
    if (assembler_error != Xbyak::ERR_CODE_IS_TOO_BIG) {
        return false;
    }
    if (!m.trampoline_exhausted) {
        PatchLog(Common::Log::Level::Warning, "Patch trampoline space exhausted for module at {}",
                 reinterpret_cast<void*>(m.base));
        m.trampoline_exhausted = true;
    }
    return true;
}

void WriteNearJump(ModulePatchState& m, u64 at, u64 target) {
    PositionImage(m, at);
    m.image_code->jmp(reinterpret_cast<const void*>(target), Xbyak::CodeGenerator::T_NEAR);
}

void WriteShortJump(ModulePatchState& m, u64 at, u64 target) {
    PositionImage(m, at);
    m.image_code->jmp(reinterpret_cast<const void*>(target), Xbyak::CodeGenerator::T_SHORT);
}

void WriteNops(ModulePatchState& m, u64 at, u64 count) {
    if (count == 0) {
        return;
    }
    PositionImage(m, at);
    m.image_code->nop(count);
}

TryPatchResult TryPatch(u64 address, ModulePatchState& m) {
    if (address < m.base || address >= m.end) {
        return {false, 1};
    }
    ZydisDecodedInstruction ins;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    u8 bytes[ZYDIS_MAX_INSTRUCTION_LENGTH];
    const std::size_t size = CopyCode(address, bytes, std::min<u64>(m.end - address, sizeof(bytes)));
    if (size == 0 ||
        !ZYAN_SUCCESS(ZydisDecoderDecodeFull(&GetPatchDecoder().decoder, bytes, size, &ins, ops))) {
        return {false, 1};
    }
    const u64 length = ins.length;
    const PatchRule* const rule = FindPatchRule(ins, ops);
    if (rule == nullptr || (rule->uses_trampoline && (length < 5 || m.trampoline_exhausted))) {
        return {false, length};
    }
    // A linked module's code takes no stores: only the instruction's own bytes are opened, for
    // as long as they are rewritten.
    const CodeWriteWindow window(address, length);
    if (!window.IsOpen() || !CodeIsWritable(address, bytes, length)) {
        return {false, length};
    }
    PositionImage(m, address);
    u64 written = 0;
    if (rule->uses_trampoline) {
        auto& tramp = *m.trampoline_code;
        const u64 fill = tramp.getSize();
        const u64 target = TrampolineAddress(m, fill);
        try {
            rule->generator(address, ins, ops, tramp);
            tramp.jmp(reinterpret_cast<const void*>(address + length));
        } catch (const Xbyak::Error& e) {
            tramp.setSize(fill);
            if (ReportTrampolineExhausted(m, e)) {
                return {false, length};
            }
            throw;
        }
        WriteNearJump(m, address, target);
        written = 5;
    } else {
        rule->generator(address, ins, ops, *m.image_code);
        written = m.image_code->getSize() - (address - m.base);
    }
    ASSERT_MSG(written <= length, "Instruction {} with length {} is too short to replace at: {}",
               ZydisMnemonicGetString(ins.mnemonic), length, reinterpret_cast<void*>(address));
    // A rule that rewrote the guest bytes itself (written 0) leaves them as they are.
    if (written > 0) {
        WriteNops(m, address + written, length - written);
    }
    m.written_ranges.emplace_back(address, address + length);
    m.patched_addresses.insert(address);
    PatchLog(Common::Log::Level::Debug, "Patched instruction '{}' at: {}", ZydisMnemonicGetString(ins.mnemonic),
             reinterpret_cast<void*>(address));
    return {true, length};
}

RelocateRunResult RelocateRun(ModulePatchState& m, const RelocationCandidates& candidates, const PatchRun& run) {
    if (m.trampoline_exhausted) {
        return {0, false};
    }
    auto& tramp = *m.trampoline_code;
    const u64 fill = tramp.getSize();
    try {
        for (const AnalyzedInstruction* ins : run.instructions) {
            const auto it = candidates.find(ins->address);
            bool ok = true;
            if (it == candidates.end()) {
                ok = Reencode(*ins, tramp);
            } else if (it->second.indirect_call) {
                ok = GenerateProtectedIndirectCall(*ins, tramp);
            } else if (it->second.protect_memory) {
                tramp.lea(tramp.rsp, tramp.ptr[tramp.rsp - 128]);
                if (it->second.rule) {
                    it->second.rule->generator(ins->address, ins->instruction, ins->operands, tramp);
                } else {
                    ok = Reencode(*ins, tramp);
                }
                if (ok && !ins->loads_stack_pointer) {
                    tramp.lea(tramp.rsp, tramp.ptr[tramp.rsp + 128]);
                }
            } else if (it->second.rule) {
                it->second.rule->generator(ins->address, ins->instruction, ins->operands, tramp);
            } else {
                ok = Reencode(*ins, tramp);
            }
            if (!ok) {
                tramp.setSize(fill);
                return {0, false};
            }
        }
        tramp.jmp(reinterpret_cast<const void*>(run.end));
    } catch (const Xbyak::Error& e) {
        tramp.setSize(fill);
        if (ReportTrampolineExhausted(m, e)) {
            return {0, false};
        }
        throw;
    }
    return {fill, true};
}

void MarkRelocated(const std::vector<const AnalyzedInstruction*>& instructions, const RelocationCandidates& candidates,
                   StaticPatchCounters& counters, ModulePatchState& m) {
    for (const AnalyzedInstruction* ins : instructions) {
        const auto it = candidates.find(ins->address);
        if (it == candidates.end()) {
            continue;
        }
        if (it->second.protect_memory) {
            ++counters[StaticPatchCounters::MemoryInstructionsPatched];
        }
        if (it->second.rule) {
            ++counters[StaticPatchCounters::ShortCpuPatchesApplied];
        }
        m.patched_addresses.insert(ins->address);
    }
}

bool TryPatchAt(u64 address) {
    ModulePatchState* m = FindModulePatchState(address);
    if (!m || m->patch_lock.HeldByCurrentThread()) {
        return false;
    }
    std::lock_guard lock(m->patch_lock);
    if (m->patched_addresses.contains(address)) {
        return true;
    }
    return TryPatch(address, *m).patched;
}

bool PatchAccessViolationHandler(Signals::ExceptionPointers* pointers, u64) {
    if (!pointers || !pointers->context) {
        return false;
    }
    return TryPatchAt(static_cast<u64>(pointers->context->uc_mcontext.gregs[REG_RIP]));
}

bool TryExecuteIllegalInstruction(ucontext_t* uc) {
    const u64 pc = static_cast<u64>(uc->uc_mcontext.gregs[REG_RIP]);
    if (RedZonePatchMode.load(std::memory_order_relaxed) == 1 && !FindModulePatchState(pc)) {
        return false;
    }
    u8 bytes[4];
    if (CopyCode(pc, bytes, sizeof(bytes)) != sizeof(bytes)) {
        return false;
    }
    const bool insertq = bytes[0] == 0xF2;
    if ((bytes[0] != 0xF2 && bytes[0] != 0x66) || bytes[1] != 0x0F || bytes[2] != 0x79) {
        return false;
    }
    const u8 modrm = bytes[3];
    if (modrm < 0xC0) {
        // A memory operand is no valid encoding of these: leave it to the guest's signal.
        return false;
    }
    if (!uc->uc_mcontext.fpregs) {
        return false;
    }
    auto* xmm = uc->uc_mcontext.fpregs->_xmm;
    const auto low = [&](int r) { return u64(xmm[r].element[0]) | u64(xmm[r].element[1]) << 32; };
    const auto high = [&](int r) { return u64(xmm[r].element[2]) | u64(xmm[r].element[3]) << 32; };
    const int dst = (modrm >> 3) & 7;
    const int src = modrm & 7;
    const u64 control = insertq ? high(src) : low(src);
    const u32 length = static_cast<u32>(control & 63);
    const u32 index = static_cast<u32>((control >> 8) & 63);
    // The same values as the replacement code gives.
    const u64 result = insertq ? InsertqValue(low(dst), low(src), length, index) : ExtrqValue(low(dst), length, index);
    const u32 effective = length == 0 ? 64 : length;
    if (effective + index > 64) {
        PatchLog(Common::Log::Level::Trace, "{} at {} with length {} and index {} is bigger than 64, undefined behavior",
                 insertq ? "insertq" : "extrq", reinterpret_cast<const void*>(pc), effective, index);
    }
    xmm[dst].element[0] = static_cast<u32>(result);
    xmm[dst].element[1] = static_cast<u32>(result >> 32);
    xmm[dst].element[2] = 0;
    xmm[dst].element[3] = 0;
    uc->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(pc + 4);
    return true;
}

bool PatchIllegalInstructionHandler(Signals::ExceptionPointers* pointers) {
    if (!pointers || !pointers->context) {
        return false;
    }
    ucontext_t* uc = pointers->context;
    if (TryExecuteIllegalInstruction(uc)) {
        return true;
    }
    const u64 pc = static_cast<u64>(uc->uc_mcontext.gregs[REG_RIP]);
    if (TryPatchAt(pc)) {
        return true;
    }
    ZydisDecodedInstruction ins;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    const auto& d = GetPatchDecoder();
    u8 bytes[ZYDIS_MAX_INSTRUCTION_LENGTH];
    const std::size_t size = CopyCode(pc, bytes, sizeof(bytes));
    if (size == 0 || !ZYAN_SUCCESS(ZydisDecoderDecodeFull(&d.decoder, bytes, size, &ins, ops))) {
        PatchLog(Common::Log::Level::Error, "Failed to patch address {:x} -- mnemonic: (failed to decode)", pc);
        return false;
    }
    char text[256];
    if (!ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&d.formatter, &ins, ops, ins.operand_count_visible, text,
                                                      sizeof(text), pc, nullptr))) {
        text[0] = '\0';
    }
    PatchLog(Common::Log::Level::Error, "Failed to patch address {:x} -- mnemonic: {}, instruction: {}", pc,
             ZydisMnemonicGetString(ins.mnemonic), text);
    return false;
}

void RegisterPatchHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (InstructionPatchTable().empty()) {
            return;
        }
        GetPatchDecoder(); // created here, not first inside a fault handler
        auto& dispatch = Signals::SignalDispatch::Instance();
        dispatch.AddAccessViolationHandler(PatchAccessViolationHandler, 0xFFFFFFFF);
        dispatch.AddIllegalInstructionHandler(PatchIllegalInstructionHandler, 0xFFFFFFFF);
    });
}

} // namespace Core
