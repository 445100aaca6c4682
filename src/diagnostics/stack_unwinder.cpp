#include "diagnostics/stack_unwinder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "diagnostics/profiler.h"

namespace Zeph::Profiler {

namespace {

struct Regs {
    u64 v[kUnwindRegs] = {};
    u32 known = 0; // bit r: v[r] holds the register's value

    bool Has(u32 r) const { return r < kUnwindRegs && (known >> r & 1) != 0; }
    void Set(u32 r, u64 value) {
        v[r] = value;
        known |= 1u << r;
    }
};

// 0 for the copied stack, 1 for the thread's own stack read as it stands, 2 for neither: the order
// in which a thread's frames may lie.
// A frame's canonical address may be the very end of its stack (the outermost frame there).
u32 RegionOf(const StackCopy& s, u64 address) {
    if (address >= s.at && address - s.at <= s.size) {
        return 0;
    }
    return address >= s.ownLo && address <= s.ownHi ? 1 : 2;
}

// Evaluates the small stack machine of unwind rules: register bases, constants, arithmetic and
// loads from the stack copy. `value` tells whether the result is a value (DW_OP_stack_value, a
// register named as a whole) or the address that holds it.
bool Evaluate(StackUnwinder& u, const Dwarf_Op* ops, size_t count, const Regs& regs, const StackCopy& s,
              const u64* cfa, u64* out, bool* value) {
    u64 stack[16];
    size_t depth = 0;
    *value = false;
    const auto push = [&](u64 x) {
        if (depth == std::size(stack)) {
            return false;
        }
        stack[depth++] = x;
        return true;
    };
    for (size_t i = 0; i < count; ++i) {
        const Dwarf_Op& op = ops[i];
        const u8 atom = op.atom;
        if (atom >= DW_OP_lit0 && atom <= DW_OP_lit31) {
            if (!push(atom - DW_OP_lit0)) return false;
        } else if (atom >= DW_OP_breg0 && atom <= DW_OP_breg31) {
            const u32 r = atom - DW_OP_breg0;
            if (!regs.Has(r) || !push(regs.v[r] + op.number)) return false;
        } else if (atom >= DW_OP_reg0 && atom <= DW_OP_reg31) {
            const u32 r = atom - DW_OP_reg0;
            if (count != 1 || !regs.Has(r)) return false;
            *out = regs.v[r];
            *value = true;
            return true;
        } else {
            u64 a = 0, b = 0;
            const auto pop2 = [&] {
                if (depth < 2) return false;
                b = stack[--depth];
                a = stack[--depth];
                return true;
            };
            switch (atom) {
            case DW_OP_bregx:
                if (!regs.Has(static_cast<u32>(op.number)) || !push(regs.v[op.number] + op.number2)) return false;
                break;
            case DW_OP_regx:
                if (count != 1 || !regs.Has(static_cast<u32>(op.number))) return false;
                *out = regs.v[op.number];
                *value = true;
                return true;
            case DW_OP_call_frame_cfa:
                if (cfa == nullptr || !push(*cfa)) return false;
                break;
            case DW_OP_const1u: case DW_OP_const1s: case DW_OP_const2u: case DW_OP_const2s:
            case DW_OP_const4u: case DW_OP_const4s: case DW_OP_const8u: case DW_OP_const8s:
            case DW_OP_constu: case DW_OP_consts:
                if (!push(op.number)) return false;
                break;
            case DW_OP_plus_uconst:
                if (depth == 0) return false;
                stack[depth - 1] += op.number;
                break;
            case DW_OP_deref:
                if (depth == 0 || !u.Read(s, stack[depth - 1], &stack[depth - 1])) return false;
                break;
            case DW_OP_dup:
                if (depth == 0 || !push(stack[depth - 1])) return false;
                break;
            case DW_OP_drop:
                if (depth == 0) return false;
                --depth;
                break;
            case DW_OP_swap:
                if (depth < 2) return false;
                std::swap(stack[depth - 1], stack[depth - 2]);
                break;
            case DW_OP_over:
                if (depth < 2 || !push(stack[depth - 2])) return false;
                break;
            case DW_OP_plus: if (!pop2() || !push(a + b)) return false; break;
            case DW_OP_minus: if (!pop2() || !push(a - b)) return false; break;
            case DW_OP_mul: if (!pop2() || !push(a * b)) return false; break;
            case DW_OP_and: if (!pop2() || !push(a & b)) return false; break;
            case DW_OP_or: if (!pop2() || !push(a | b)) return false; break;
            case DW_OP_xor: if (!pop2() || !push(a ^ b)) return false; break;
            case DW_OP_shl: if (!pop2() || !push(b < 64 ? a << b : 0)) return false; break;
            case DW_OP_shr: if (!pop2() || !push(b < 64 ? a >> b : 0)) return false; break;
            case DW_OP_eq: if (!pop2() || !push(a == b)) return false; break;
            case DW_OP_ne: if (!pop2() || !push(a != b)) return false; break;
            case DW_OP_ge: if (!pop2() || !push(static_cast<s64>(a) >= static_cast<s64>(b))) return false; break;
            case DW_OP_gt: if (!pop2() || !push(static_cast<s64>(a) > static_cast<s64>(b))) return false; break;
            case DW_OP_le: if (!pop2() || !push(static_cast<s64>(a) <= static_cast<s64>(b))) return false; break;
            case DW_OP_lt: if (!pop2() || !push(static_cast<s64>(a) < static_cast<s64>(b))) return false; break;
            case DW_OP_nop:
                break;
            case DW_OP_stack_value:
                *value = true;
                break;
            default:
                return false; // nothing the unwind tables of compiled code use
            }
        }
    }
    if (depth == 0) {
        return false;
    }
    *out = stack[depth - 1];
    return true;
}

enum class Step { Done, End, NoTables };

constexpr u64 kLowestCode = 0x10000;

// One step through the unwind tables of the module holding the pc. `exact` is set when the pc is
// where the thread stood (the interrupted instruction, or one a signal interrupted) rather than a
// return address, which lies after its call, possibly past the end of the caller.
Step TableStep(StackUnwinder& u, Dwfl* dwfl, const StackCopy& s, Regs& regs, bool& exact) {
    const u64 pc = regs.v[kRegPc];
    const u64 lookup = exact ? pc : pc - 1;
    Dwfl_Module* module = dwfl != nullptr ? dwfl_addrmodule(dwfl, lookup) : nullptr;
    Dwarf_Addr bias = 0;
    Dwarf_CFI* cfi = module != nullptr ? dwfl_module_eh_cfi(module, &bias) : nullptr;
    Dwarf_Frame* frame = nullptr;
    if (cfi == nullptr || dwarf_cfi_addrframe(cfi, lookup - bias, &frame) != 0) {
        return Step::NoTables;
    }
    Step step = Step::End;
    bool signal = false;
    const int ra = dwarf_frame_info(frame, nullptr, nullptr, &signal);
    Dwarf_Op* ops = nullptr;
    size_t count = 0;
    u64 cfa = 0;
    bool value = false;
    if (ra >= 0 && static_cast<u32>(ra) < kUnwindRegs && dwarf_frame_cfa(frame, &ops, &count) == 0 && count > 0 &&
        Evaluate(u, ops, count, regs, s, nullptr, &cfa, &value)) {
        Regs caller;
        for (u32 r = 0; r < kUnwindRegs; ++r) {
            Dwarf_Op mem[3];
            if (dwarf_frame_register(frame, static_cast<int>(r), mem, &ops, &count) != 0) {
                continue;
            }
            if (count == 0) {
                if (ops == nullptr && regs.Has(r)) { // the frame left it alone
                    caller.Set(r, regs.v[r]);
                }
                continue;
            }
            u64 x = 0;
            if (Evaluate(u, ops, count, regs, s, &cfa, &x, &value) && (value || u.Read(s, x, &x))) {
                caller.Set(r, x);
            }
        }
        if (!caller.Has(kRegSp)) {
            caller.Set(kRegSp, cfa); // the caller's stack pointer is the frame's canonical address
        }
        // An undefined return address marks the outermost frame: the thread's start.
        if (caller.Has(static_cast<u32>(ra))) {
            caller.Set(kRegPc, caller.v[ra]);
            regs = caller;
            exact = signal;
            step = Step::Done;
        }
    }
    std::free(frame);
    return step;
}

// One step through a frame record: {caller's frame pointer, return address} at the frame pointer.
bool RecordStep(StackUnwinder& u, const StackCopy& s, Regs& regs) {
    const u64 bp = regs.v[kRegBp];
    u64 next = 0, ret = 0;
    if (!regs.Has(kRegBp) || (regs.Has(kRegSp) && bp < regs.v[kRegSp]) || !u.Read(s, bp, &next) ||
        !u.Read(s, bp + 8, &ret)) {
        return false;
    }
    Regs caller;
    caller.Set(kRegBp, next);
    caller.Set(kRegSp, bp + 16);
    caller.Set(kRegPc, ret);
    regs = caller;
    return true;
}

// The length of a `call` through ModRM (opcode 0xFF, reg field 2) from its ModRM and SIB bytes,
// without prefixes; 0 when the byte is no such ModRM.
u32 IndirectCallLength(u8 modrm, u8 sib) {
    if ((modrm >> 3 & 7) != 2) {
        return 0;
    }
    const u32 mod = modrm >> 6, rm = modrm & 7;
    if (mod == 3) {
        return 2;
    }
    const u32 with_sib = rm == 4 ? 1 : 0;
    if (mod == 0) {
        if (rm == 5) {
            return 6; // rip-relative
        }
        return 2 + with_sib + (with_sib != 0 && (sib & 7) == 5 ? 4 : 0);
    }
    return 2 + with_sib + (mod == 1 ? 1 : 4);
}

} // namespace

bool FollowsCall(u64 pc) {
    constexpr u32 kLongest = 7;
    u8 code[kLongest];
    if (pc < kLowestCode + kLongest || CopyRemote(pc - kLongest, code, kLongest) != kLongest) {
        return false;
    }
    const u8* end = code + kLongest;
    if (end[-5] == 0xE8) {
        return true; // call rel32
    }
    for (u32 length = 2; length <= kLongest; ++length) {
        const u8* at = end - length;
        if (at[0] == 0xFF && IndirectCallLength(at[1], length > 2 ? at[2] : 0) == length) {
            return true;
        }
    }
    return false;
}

u64 CopyRemote(u64 address, u8* out, u64 size) {
    constexpr u64 kPage = 4096;
    iovec remote[kMaxStackCopy / kPage + 1];
    u32 pieces = 0;
    for (u64 at = address; at < address + size && pieces < std::size(remote); ++pieces) {
        const u64 next = std::min(address + size, (at & ~(kPage - 1)) + kPage);
        remote[pieces] = {reinterpret_cast<void*>(at), next - at};
        at = next;
    }
    iovec local{out, size};
    const ssize_t got = syscall(SYS_process_vm_readv, getpid(), &local, 1, remote, pieces, 0);
    return got > 0 ? static_cast<u64>(got) : 0;
}

bool StackUnwinder::Read(const StackCopy& s, u64 address, u64* out) {
    if (address >= s.at && s.size >= 8 && address - s.at <= s.size - 8) {
        std::memcpy(out, s.bytes + (address - s.at), 8);
        return true;
    }
    if (address < s.ownLo || address + 8 > s.ownHi) {
        return false;
    }
    if (address < ownAt_ || address + 8 > ownAt_ + ownSize_) {
        ownAt_ = address & ~u64{4095};
        ownSize_ = CopyRemote(ownAt_, own_, std::min<u64>(sizeof(own_), s.ownHi - ownAt_));
        if (address + 8 > ownAt_ + ownSize_) {
            return false;
        }
    }
    std::memcpy(out, own_ + (address - ownAt_), 8);
    return true;
}

StackUnwinder::StackUnwinder() {
    // The tables come from the modules' own files; no separate debugging information is looked for.
    static const Dwfl_Callbacks callbacks = {
        dwfl_linux_proc_find_elf, [](Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*,
                                     GElf_Word, char**) { return -1; },
        nullptr, nullptr};
    dwfl_ = dwfl_begin(&callbacks);
}

StackUnwinder::~StackUnwinder() {
    if (dwfl_ != nullptr) {
        dwfl_end(dwfl_);
    }
}

void StackUnwinder::Refresh() {
    const std::vector<HostModule> modules = HostModules();
    if (modules.empty()) {
        return;
    }
    std::vector<std::pair<u64, u64>> ranges;
    ranges.reserve(modules.size());
    for (const HostModule& m : modules) {
        ranges.emplace_back(m.base, m.end);
    }
    std::sort(ranges.begin(), ranges.end());
    if (ranges == ranges_) {
        return;
    }
    ranges_ = std::move(ranges);
    if (dwfl_ != nullptr) {
        // Modules reported again keep what was read of them.
        dwfl_report_begin(dwfl_);
        dwfl_linux_proc_report(dwfl_, getpid());
        dwfl_report_end(dwfl_, nullptr, nullptr);
    }
}

bool StackUnwinder::InHost(u64 address) const {
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), std::pair<u64, u64>{address, ~0ull});
    return it != ranges_.begin() && address < std::prev(it)->second;
}

// Host code goes through its unwind tables, and through its frame records where it has none; the
// game's code keeps frame records only. Every frame found is kept, also in the game's code, up to
// the thread's start or the end of the stack copy. The game's code may keep no frame record, its
// frame pointer then a general register: a return address read through it that follows no call
// ends the stack. A sample in the game's own code keeps its pc alone.
u32 StackUnwinder::Unwind(const StackCopy& s, u64* frames, u32 max) {
    ownSize_ = 0; // another thread, or the same one later
    // Interrupted in the game's code, the thread's frame pointer may be anything: in a prologue,
    // before the record is made, or a general register in code that keeps none. Only at a call,
    // which is where a host frame's tables give it back, does it hold the game's frame record.
    if (!InHost(s.regs[kRegPc])) {
        return 0;
    }
    Regs regs;
    for (u32 r = 0; r < kUnwindRegs; ++r) {
        regs.Set(r, s.regs[r]);
    }
    bool exact = true;
    u32 n = 0;
    while (n < max) {
        const u64 sp = regs.v[kRegSp];
        const bool in_game = !InHost(regs.v[kRegPc]);
        Step step = in_game ? Step::NoTables : TableStep(*this, dwfl_, s, regs, exact);
        if (step == Step::NoTables) {
            exact = false;
            step = RecordStep(*this, s, regs) ? Step::Done : Step::End;
            // The game's entry keeps a word of its start-up data in place of a return address
            // (below), and the records go on past it into the thread's start.
            const u64 pc = regs.v[kRegPc];
            if (step == Step::Done && in_game && pc >= kLowestCode && !InHost(pc) && !FollowsCall(pc)) {
                step = Step::End;
            }
        }
        // A caller's frame lies above its callee's on the same stack. The stacks are left in one
        // order only: the one interrupted, the thread's own, none copied. The state a signal
        // interrupted (an exact pc again) may lie anywhere.
        const bool onward = regs.v[kRegSp] > sp ? RegionOf(s, regs.v[kRegSp]) >= RegionOf(s, sp)
                                                : RegionOf(s, regs.v[kRegSp]) > RegionOf(s, sp);
        if (step != Step::Done || regs.v[kRegPc] == 0 || (!exact && !onward)) {
            break;
        }
        // A game's entry is jumped to, not called: its frame record holds the first word of its
        // start-up data where a return address would be. No code lies in the lowest pages.
        if (regs.v[kRegPc] >= kLowestCode) {
            frames[n++] = regs.v[kRegPc];
        }
    }
    return n;
}

} // namespace Zeph::Profiler
