#include "orbis/core/cpu_patches/analysis.h"

#include <algorithm>
#include <cstring>

namespace Core {

namespace {

constexpr ZydisMachineMode kMode = ZYDIS_MACHINE_MODE_LONG_64;

bool HasAction(const ZydisDecodedOperand& op, ZydisOperandActions mask) { return (op.actions & mask) != 0; }

bool IsCallOrReturn(const ZydisDecodedInstruction& ins) {
    return ins.meta.category == ZYDIS_CATEGORY_CALL || ins.meta.category == ZYDIS_CATEGORY_RET;
}

bool IsRegister(const ZydisDecodedOperand& op, ZydisRegister reg) {
    return op.type == ZYDIS_OPERAND_TYPE_REGISTER && Enclosing(op.reg.value) == reg;
}

// Moves a live set across an instruction that moved RSP by `delta`.
RedZoneBytes ShiftLive(RedZoneBytes set, s64 delta) {
    if (delta >= 128 || delta <= -128) {
        return 0;
    }
    return delta >= 0 ? set << delta : set >> -delta;
}

void DecideStackDelta(AnalyzedInstruction& r) {
    const auto& ins = r.instruction;
    const auto* ops = r.operands;
    switch (ins.mnemonic) {
    case ZYDIS_MNEMONIC_POP:
    case ZYDIS_MNEMONIC_POPF:
    case ZYDIS_MNEMONIC_POPFD:
    case ZYDIS_MNEMONIC_POPFQ:
        r.stack_delta = 8;
        r.stack_delta_known = true;
        return;
    case ZYDIS_MNEMONIC_PUSH:
    case ZYDIS_MNEMONIC_PUSHF:
    case ZYDIS_MNEMONIC_PUSHFD:
    case ZYDIS_MNEMONIC_PUSHFQ:
        r.stack_delta = -8;
        r.stack_delta_known = true;
        return;
    case ZYDIS_MNEMONIC_ADD:
    case ZYDIS_MNEMONIC_SUB:
        // Only the 64-bit forms move RSP by the immediate: a 32-bit or 16-bit write to the stack
        // pointer also changes its upper bits, so it stays untracked (and the function conservative).
        if (ins.operand_count_visible >= 2 && ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
            ops[0].reg.value == ZYDIS_REGISTER_RSP && ops[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
            const s64 imm = ops[1].imm.value.s;
            r.stack_delta = ins.mnemonic == ZYDIS_MNEMONIC_ADD ? imm : -imm;
            r.stack_delta_known = true;
        }
        return;
    case ZYDIS_MNEMONIC_LEA:
        if (ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER && ops[0].reg.value == ZYDIS_REGISTER_RSP &&
            ops[1].type == ZYDIS_OPERAND_TYPE_MEMORY && ops[1].mem.base == ZYDIS_REGISTER_RSP &&
            ops[1].mem.index == ZYDIS_REGISTER_NONE) {
            r.stack_delta = ops[1].mem.disp.has_displacement ? ops[1].mem.disp.value : 0;
            r.stack_delta_known = true;
        }
        return;
    case ZYDIS_MNEMONIC_MOV:
        if (IsStackPointer(ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER ? ops[0].reg.value : ZYDIS_REGISTER_NONE) &&
            ops[1].type == ZYDIS_OPERAND_TYPE_MEMORY) {
            r.loads_stack_pointer = true;
        }
        return;
    default:
        return;
    }
}

// The jump-table shape: CMP I, n; JA/JAE default; ...; MOVSXD R, [B + I*4]; ADD R, B; JMP R.
bool TryResolveJumpTable(FunctionAnalysis& f, u64 jump, u64 segment_start, u64 segment_end,
                         std::vector<u64>& worklist) {
    const auto jit = f.decoded.find(jump);
    if (jit == f.decoded.end()) {
        return false;
    }
    const AnalyzedInstruction& jmp = jit->second;
    if (jmp.instruction.mnemonic != ZYDIS_MNEMONIC_JMP || jmp.operands[0].type != ZYDIS_OPERAND_TYPE_REGISTER) {
        return false;
    }
    const ZydisRegister r = Enclosing(jmp.operands[0].reg.value);

    const AnalyzedInstruction* add = nullptr;
    const AnalyzedInstruction* cur = &jmp;
    for (int i = 0; i < 5 && !add; ++i) {
        cur = PreviousContiguousInstruction(f, *cur);
        if (!cur) {
            return false;
        }
        if (cur->instruction.mnemonic == ZYDIS_MNEMONIC_ADD && IsRegister(cur->operands[0], r) &&
            cur->operands[1].type == ZYDIS_OPERAND_TYPE_REGISTER) {
            add = cur;
            break;
        }
        if (WritesRegister(*cur, r) || IsTerminal(*cur)) {
            return false;
        }
    }
    if (!add) {
        return false;
    }
    const ZydisRegister b = Enclosing(add->operands[1].reg.value);
    const AnalyzedInstruction* movsxd = PreviousContiguousInstruction(f, *add);
    if (!movsxd || movsxd->instruction.mnemonic != ZYDIS_MNEMONIC_MOVSXD || !IsRegister(movsxd->operands[0], r)) {
        return false;
    }
    const auto& mem = movsxd->operands[1];
    if (mem.type != ZYDIS_OPERAND_TYPE_MEMORY || Enclosing(mem.mem.base) != b || mem.mem.index == ZYDIS_REGISTER_NONE ||
        mem.mem.scale != 4) {
        return false;
    }
    const ZydisRegister index = Enclosing(mem.mem.index);

    const AnalyzedInstruction* cmp = nullptr;
    cur = movsxd;
    for (int i = 0; i < 64; ++i) {
        cur = PreviousContiguousInstruction(f, *cur);
        if (!cur) {
            return false;
        }
        if (cur->instruction.mnemonic == ZYDIS_MNEMONIC_CMP && IsRegister(cur->operands[0], index) &&
            cur->operands[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
            cmp = cur;
            break;
        }
        if (WritesRegister(*cur, index)) {
            return false;
        }
    }
    if (!cmp) {
        return false;
    }
    const auto after = f.decoded.upper_bound(cmp->address);
    if (after == f.decoded.end()) {
        return false;
    }
    const s64 imm = cmp->operands[1].imm.value.s;
    if (imm < 0) {
        return false;
    }
    u64 count = 0;
    const auto& jcc = after->second;
    if (jcc.instruction.mnemonic == ZYDIS_MNEMONIC_JNB) {
        count = static_cast<u64>(imm);
    } else if (jcc.instruction.mnemonic == ZYDIS_MNEMONIC_JNBE) {
        count = static_cast<u64>(imm) + 1;
    } else {
        return false;
    }
    if (AnyBranchTargetIn(f, jcc.End(), jump)) {
        return false;
    }

    std::vector<u64> candidates;
    bool decided = false;
    cur = movsxd;
    for (int i = 0; i < 64; ++i) {
        cur = PreviousContiguousInstruction(f, *cur);
        if (!cur) {
            break;
        }
        if (WritesRegister(*cur, b)) {
            if (const auto value = ConstantLeaValue(*cur, b)) {
                candidates.push_back(*value);
                decided = true;
            }
            break;
        }
    }
    if (!decided) {
        for (const auto& [addr, ins] : f.decoded) {
            if (addr >= jump) {
                break;
            }
            if (const auto value = ConstantLeaValue(ins, b)) {
                candidates.push_back(*value);
            }
        }
    }
    if (count < 1 || count > 4096) {
        return false;
    }
    std::vector<u64> found;
    bool have = false;
    for (const u64 t : candidates) {
        if (t < segment_start || t > segment_end || (segment_end - t) / 4 < count) {
            continue;
        }
        std::vector<u64> targets;
        targets.reserve(count);
        bool ok = true;
        for (u64 k = 0; k < count; ++k) {
            s32 entry;
            std::memcpy(&entry, reinterpret_cast<const void*>(t + k * 4), sizeof(entry));
            const u64 target = t + static_cast<u64>(static_cast<s64>(entry));
            if (target < f.start || target >= f.end) {
                ok = false;
                break;
            }
            targets.push_back(target);
        }
        if (!ok) {
            continue;
        }
        if (have) {
            return false; // two tables fit: ambiguous
        }
        std::sort(targets.begin(), targets.end());
        targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
        found = std::move(targets);
        have = true;
    }
    if (!have) {
        return false;
    }
    f.resolved_jumps.insert(jump);
    f.jump_table_targets[jump] = found;
    bool pushed = false;
    for (const u64 t : found) {
        f.branch_targets.insert(t);
        if (!f.decoded.contains(t)) {
            worklist.push_back(t);
            pushed = true;
        }
    }
    return pushed;
}

} // namespace

const PatchDecoder& GetPatchDecoder() {
    static const PatchDecoder instance = [] {
        PatchDecoder d{};
        ZydisDecoderInit(&d.decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
        ZydisFormatterInit(&d.formatter, ZYDIS_FORMATTER_STYLE_INTEL);
        return d;
    }();
    return instance;
}

ZydisRegister Enclosing(ZydisRegister reg) {
    if (reg == ZYDIS_REGISTER_NONE) {
        return reg;
    }
    return ZydisRegisterGetLargestEnclosing(kMode, reg);
}

bool IsStackPointer(ZydisRegister reg) { return reg != ZYDIS_REGISTER_NONE && Enclosing(reg) == ZYDIS_REGISTER_RSP; }

bool IsUd2(const AnalyzedInstruction& ins) { return ins.instruction.mnemonic == ZYDIS_MNEMONIC_UD2; }

bool IsTerminal(const AnalyzedInstruction& ins) {
    switch (ins.instruction.meta.category) {
    case ZYDIS_CATEGORY_INTERRUPT:
    case ZYDIS_CATEGORY_RET:
    case ZYDIS_CATEGORY_SYSRET:
    case ZYDIS_CATEGORY_UNCOND_BR:
        return true;
    default:
        return IsUd2(ins);
    }
}

std::optional<u64> DirectTarget(const AnalyzedInstruction& ins) {
    for (u8 i = 0; i < ins.instruction.operand_count_visible; ++i) {
        const auto& op = ins.operands[i];
        if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && op.imm.is_relative && op.imm.is_signed) {
            return ins.End() + static_cast<u64>(op.imm.value.s);
        }
    }
    return std::nullopt;
}

AnalyzedInstruction AnalyzeInstruction(u64 address, u64 limit) {
    AnalyzedInstruction r;
    r.address = address;
    if (limit <= address) {
        return r;
    }
    const u64 size = std::min<u64>(limit - address, ZYDIS_MAX_INSTRUCTION_LENGTH);
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&GetPatchDecoder().decoder, reinterpret_cast<const void*>(address), size,
                                             &r.instruction, r.operands))) {
        r.instruction = {};
        std::memset(r.operands, 0, sizeof(r.operands));
        return r;
    }
    const auto& ins = r.instruction;
    const bool lea_or_nop = ins.mnemonic == ZYDIS_MNEMONIC_LEA || ins.mnemonic == ZYDIS_MNEMONIC_NOP;
    for (u8 i = 0; i < ins.operand_count; ++i) {
        const auto& op = r.operands[i];
        if (op.type == ZYDIS_OPERAND_TYPE_MEMORY) {
            if (IsStackPointer(op.mem.base) || IsStackPointer(op.mem.index)) {
                r.uses_stack_pointer = true;
                continue;
            }
            if (!lea_or_nop && HasAction(op, ZYDIS_OPERAND_ACTION_MASK_READ | ZYDIS_OPERAND_ACTION_MASK_WRITE)) {
                r.accesses_memory = true;
            }
        } else if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && IsStackPointer(op.reg.value)) {
            r.uses_stack_pointer = true;
            if (HasAction(op, ZYDIS_OPERAND_ACTION_MASK_WRITE) && !IsCallOrReturn(ins)) {
                r.writes_stack_pointer = true;
            }
        }
    }
    if (r.writes_stack_pointer) {
        DecideStackDelta(r);
    }
    for (u8 i = 0; i < ins.operand_count_visible; ++i) {
        const auto& op = r.operands[i];
        if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || !IsStackPointer(op.mem.base) || !op.mem.disp.has_displacement ||
            op.mem.disp.value >= 0) {
            continue;
        }
        const s64 d = op.mem.disp.value;
        r.accesses_red_zone = true;
        if (ins.mnemonic == ZYDIS_MNEMONIC_LEA) {
            if (r.stack_delta_known) {
                r.accesses_red_zone = false;
            } else {
                r.red_zone_address_taken = true;
            }
            continue;
        }
        const s64 s = op.size / 8 == 0 ? 1 : op.size / 8;
        for (s64 o = std::max<s64>(d, -128); o < std::min<s64>(d + s, 0); ++o) {
            const RedZoneBytes bit = static_cast<RedZoneBytes>(1) << (o + 128);
            if (HasAction(op, ZYDIS_OPERAND_ACTION_MASK_READ)) {
                r.red_zone_reads |= bit;
            }
            if (HasAction(op, ZYDIS_OPERAND_ACTION_WRITE)) {
                r.red_zone_writes |= bit;
            }
        }
    }
    return r;
}

const AnalyzedInstruction* PreviousContiguousInstruction(const FunctionAnalysis& function,
                                                         const AnalyzedInstruction& ins) {
    auto it = function.decoded.find(ins.address);
    if (it == function.decoded.end() || it == function.decoded.begin()) {
        return nullptr;
    }
    --it;
    return it->second.End() == ins.address ? &it->second : nullptr;
}

bool WritesRegister(const AnalyzedInstruction& ins, ZydisRegister reg) {
    const ZydisRegister wanted = Enclosing(reg);
    for (u8 i = 0; i < ins.instruction.operand_count; ++i) {
        const auto& op = ins.operands[i];
        if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && HasAction(op, ZYDIS_OPERAND_ACTION_MASK_WRITE) &&
            Enclosing(op.reg.value) == wanted) {
            return true;
        }
    }
    return false;
}

std::optional<u64> ConstantLeaValue(const AnalyzedInstruction& ins, ZydisRegister reg) {
    if (ins.instruction.mnemonic != ZYDIS_MNEMONIC_LEA || !IsRegister(ins.operands[0], Enclosing(reg))) {
        return std::nullopt;
    }
    const auto& op = ins.operands[1];
    if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || !op.mem.disp.has_displacement) {
        return std::nullopt;
    }
    const u64 disp = static_cast<u64>(op.mem.disp.value);
    if (op.mem.base == ZYDIS_REGISTER_RIP) {
        return ins.End() + disp;
    }
    if (op.mem.base == ZYDIS_REGISTER_EIP) {
        return static_cast<u32>(ins.End() + disp);
    }
    if (op.mem.base == ZYDIS_REGISTER_NONE && op.mem.index == ZYDIS_REGISTER_NONE) {
        switch (ins.instruction.address_width) {
        case 32:
            return static_cast<u32>(disp);
        case 16:
            return static_cast<u16>(disp);
        default:
            return disp;
        }
    }
    return std::nullopt;
}

bool AnyBranchTargetIn(const FunctionAnalysis& function, u64 a, u64 b) {
    const auto it = function.branch_targets.lower_bound(a);
    return it != function.branch_targets.end() && *it <= b;
}

FunctionAnalysis RecoverFunction(u64 start, u64 end, u64 segment_start, u64 segment_end) {
    FunctionAnalysis f;
    f.start = start;
    f.end = end;
    std::unordered_set<u64> visited;
    std::vector<u64> worklist{start};
    for (;;) {
        while (!worklist.empty()) {
            u64 a = worklist.back();
            worklist.pop_back();
            // Straight-line code continues in this loop; only branch targets use the worklist.
            while (a >= start && a < end && visited.insert(a).second) {
                AnalyzedInstruction r = AnalyzeInstruction(a, end);
                if (r.Length() == 0) {
                    break;
                }
                f.has_red_zone_access |= r.accesses_red_zone;
                f.untracked_stack_change |=
                    r.red_zone_address_taken || (r.writes_stack_pointer && !r.stack_delta_known);
                const auto target = DirectTarget(r);
                const bool target_inside = target && *target >= start && *target < end;
                if (target_inside) {
                    f.branch_targets.insert(*target);
                }
                const u64 next = r.End();
                const auto category = r.instruction.meta.category;
                const bool ud2 = IsUd2(r);
                f.decoded.emplace(a, std::move(r));
                ++f.instruction_count;
                if (category == ZYDIS_CATEGORY_COND_BR) {
                    if (target_inside) {
                        worklist.push_back(*target);
                    }
                    a = next;
                } else if (category == ZYDIS_CATEGORY_UNCOND_BR) {
                    if (target_inside) {
                        worklist.push_back(*target);
                    } else if (!target) {
                        f.unresolved_jumps.insert(a);
                    }
                    break;
                } else if (category == ZYDIS_CATEGORY_INTERRUPT || category == ZYDIS_CATEGORY_RET ||
                           category == ZYDIS_CATEGORY_SYSRET || ud2) {
                    break;
                } else {
                    a = next;
                }
            }
        }
        bool pushed = false;
        for (const u64 j : f.unresolved_jumps) {
            if (!f.resolved_jumps.contains(j)) {
                pushed |= TryResolveJumpTable(f, j, segment_start, segment_end, worklist);
            }
        }
        if (!pushed) {
            break;
        }
    }
    f.unresolved_control_flow = f.unresolved_jumps.size() != f.resolved_jumps.size();
    return f;
}

void ComputeRedZoneLiveness(FunctionAnalysis& f) {
    bool conservative = f.unresolved_control_flow || f.untracked_stack_change;
    for (const u64 t : f.branch_targets) {
        if (!f.decoded.contains(t)) {
            conservative = true;
            break;
        }
    }
    if (conservative) {
        for (auto& [addr, ins] : f.decoded) {
            ins.red_zone_live = kRedZoneAll;
        }
        return;
    }
    std::vector<AnalyzedInstruction*> order;
    order.reserve(f.decoded.size());
    for (auto& [addr, ins] : f.decoded) {
        order.push_back(&ins);
    }
    std::map<u64, RedZoneBytes> live;
    for (auto* ins : order) {
        live[ins->address] = 0;
    }
    const auto live_at = [&](u64 address) -> RedZoneBytes {
        const auto it = live.find(address);
        return it == live.end() ? 0 : it->second;
    };
    bool changed = true;
    while (changed) {
        changed = false;
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            const AnalyzedInstruction& ins = **it;
            const auto category = ins.instruction.meta.category;
            RedZoneBytes out = 0;
            if (category == ZYDIS_CATEGORY_COND_BR) {
                out |= live_at(ins.End());
                if (const auto t = DirectTarget(ins)) {
                    out |= live_at(*t);
                }
            } else if (category == ZYDIS_CATEGORY_UNCOND_BR) {
                if (const auto t = DirectTarget(ins)) {
                    out |= live_at(*t);
                } else if (const auto table = f.jump_table_targets.find(ins.address);
                           table != f.jump_table_targets.end()) {
                    // A switch jump continues at every case.
                    for (const u64 t : table->second) {
                        out |= live_at(t);
                    }
                }
            } else if (category == ZYDIS_CATEGORY_INTERRUPT || category == ZYDIS_CATEGORY_RET ||
                       category == ZYDIS_CATEGORY_SYSRET || IsUd2(ins)) {
            } else {
                out |= live_at(ins.End());
            }
            if (ins.stack_delta_known) {
                out = ShiftLive(out, ins.stack_delta);
            }
            const RedZoneBytes in = ins.red_zone_reads | (out & ~ins.red_zone_writes);
            auto& stored = live[ins.address];
            if (in != stored) {
                stored = in;
                changed = true;
            }
        }
    }
    for (auto* ins : order) {
        ins->red_zone_live = live[ins->address];
    }
}

} // namespace Core
