/*
 * Rewrites guest functions in place, moving instructions that need replacement or red-zone
 * protection into the module's trampoline area and leaving jumps behind. PatchSegmentStatically
 * first recovers the segment's functions, then hands them one at a time to a FunctionPatcher,
 * which patches in place what it can, moves runs of at least five bytes, and finally links shorter
 * leftovers through spare bytes called islands. The module's patch record is shared by these
 * steps: its trampoline buffer receives the moved code, and its written_ranges tell the later FS
 * scan which bytes to step over. Function recovery must finish before patching starts, because it
 * decodes the code as loaded.
 */
#include "orbis/core/cpu_patches/static_patch.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <xbyak/xbyak.h>

#include "orbis/common/assert.h"
#include "orbis/common/log.h"
#include "orbis/core/cpu_patches/analysis.h"
#include "orbis/core/cpu_patches/patch_rules.h"
#include "orbis/core/cpu_patches/trampolines.h"

namespace Core {

namespace {

using C = StaticPatchCounters;

// A 2-byte short jump at `from` reaches `to`.
bool InShortReach(u64 from, u64 to) {
    // The displacement byte counts from the end of the 2-byte jump, so its range of -128..127
    // becomes -126..129 when measured from the jump's first byte.
    const s64 d = static_cast<s64>(to - from);
    return d >= -126 && d <= 129;
}

// A run of at least 10 bytes whose instructions have already been copied to the trampoline. Its
// old place can then hold two near jumps: one to its own moved code, and one for an instruction
// elsewhere that is too short for a near jump.
struct IslandRun {
    PatchRun run;
    RelocateRunResult code;
};

// Patches one function in passes whose order matters. Relocation takes the longer runs first,
// since their spare bytes become the islands that the leftovers need afterwards. It must be run
// once per object, as the candidate and island lists only describe a single sweep.
class FunctionPatcher {
public:
    FunctionPatcher(ModulePatchState& m, StaticPatchCounters& c, FunctionAnalysis f, bool red_zone)
        : m_(m), c_(c), f_(std::move(f)), red_zone_(red_zone) {}

    // Liveness is computed before any byte changes, and the CPU pass carries it across its
    // re-decoding. The CPU pass also fills candidates_ first, so that red-zone selection can pass
    // over instructions which already have a rule.
    void Run() {
        if (red_zone_ && f_.has_red_zone_access) {
            ComputeRedZoneLiveness(f_);
        }
        CpuPatchPass();
        if (red_zone_ && f_.has_red_zone_access) {
            SelectRedZoneCandidates();
        }
        RelocateCandidates();
        RelocateLeftovers();
    }

private:
    u64 TrampolineCode(u64 offset) const { return m_.TrampolineStart() + offset; }

    // Tries each matching rule in place first. A trampoline rule that could not be applied there
    // makes the instruction a relocation candidate, to be moved together with its neighbours.
    void CpuPatchPass() {
        for (auto& [addr, ins] : f_.decoded) {
            const PatchRule* rule = FindPatchRule(ins.instruction, ins.operands);
            const bool patched = rule && TryPatch(addr, m_).patched;
            if (patched) {
                ++c_[C::PatchedInPlace];
            }
            const auto mnemonic = ins.instruction.mnemonic;
            // These two stay memory accesses after being rewritten as plain moves, so
            // accesses_memory keeps its freshly analysed value and they can still be chosen for
            // red-zone protection. The live bytes are saved because the new analysis record
            // replaces the whole entry.
            if (mnemonic == ZYDIS_MNEMONIC_MOVNTSS || mnemonic == ZYDIS_MNEMONIC_MOVNTSD) {
                const RedZoneBytes live = ins.red_zone_live;
                ins = AnalyzeInstruction(addr, f_.end);
                ins.red_zone_live = live;
            } else if (patched) {
                // The bytes now hold the patch, so the record must match them before later runs
                // measure or move it. Clearing accesses_memory keeps the patched place from being
                // selected for red-zone protection.
                const RedZoneBytes live = ins.red_zone_live;
                ins = AnalyzeInstruction(addr, f_.end);
                ins.red_zone_live = live;
                ins.accesses_memory = false;
            } else if (rule && rule->uses_trampoline) {
                candidates_[addr] = {.rule = rule, .protect_memory = false, .indirect_call = false};
                ++c_[C::ShortCpuPatches];
            }
        }
    }

    // Picks memory instructions that run while red-zone bytes are live. Calls through a memory
    // operand not based on the stack pointer get their own candidate kind; other calls, terminal
    // instructions and those depending on the stack pointer are counted and left where they are.
    // An instruction that loads the stack pointer is not held back by the stack test.
    void SelectRedZoneCandidates() {
        ++c_[C::RedZoneFunctions];
        if (f_.unresolved_control_flow) {
            ++c_[C::IndirectRedZoneFunctions];
        }
        for (const auto& [addr, ins] : f_.decoded) {
            if (!ins.accesses_memory || ins.red_zone_live == 0 || candidates_.contains(addr)) {
                continue;
            }
            ++c_[C::MemoryInstructions];
            if (ins.Length() <= 4) {
                ++c_[C::Short];
            }
            const auto& op0 = ins.operands[0];
            const bool call = ins.instruction.meta.category == ZYDIS_CATEGORY_CALL;
            if (call && op0.type == ZYDIS_OPERAND_TYPE_MEMORY && op0.size == 64 && !IsStackPointer(op0.mem.base) &&
                !IsStackPointer(op0.mem.index)) {
                candidates_[addr] = {.rule = nullptr, .protect_memory = true, .indirect_call = true};
            } else if (ins.uses_stack_pointer && !ins.loads_stack_pointer) {
                ++c_[C::StackDependent];
            } else if (IsTerminal(ins) || call) {
                ++c_[C::ControlFlow];
            } else {
                candidates_[addr] = {.rule = nullptr, .protect_memory = true, .indirect_call = false};
            }
        }
    }

    const AnalyzedInstruction& Decoded(u64 addr) const {
        const auto it = f_.decoded.find(addr);
        ASSERT_MSG(it != f_.decoded.end(), "no decoded instruction at {:#x}", addr);
        return it->second;
    }

    bool IsBranchTarget(u64 addr) const { return f_.branch_targets.contains(addr); }

    // Grows a run onwards from the instruction until it can hold a 5-byte near jump. It gives up
    // at a terminal instruction, a gap in the decoded code or a branch target, because a branch
    // into the middle would land inside the jump. The first instruction may itself be a target, as
    // the jump starts there. Lengths 3 and 4 give a run of 7, leaving 2 spare bytes.
    std::optional<PatchRun> ForwardRun(const AnalyzedInstruction& first) const {
        PatchRun run{{&first}, first.address, first.End(), first.Length()};
        const AnalyzedInstruction* cur = &first;
        while (run.length < 5) {
            if (IsTerminal(*cur)) {
                return std::nullopt;
            }
            const auto it = f_.decoded.find(cur->End());
            if (it == f_.decoded.end() || IsBranchTarget(it->first)) {
                return std::nullopt;
            }
            cur = &it->second;
            run.instructions.push_back(cur);
            run.length += cur->Length();
            run.end = cur->End();
        }
        return run;
    }

    // Grows the run towards lower addresses when the forward way is blocked. The current start
    // must not be a branch target, since it would end up inside the run once an earlier
    // instruction is put before it. Nothing before last_run_end_ may be taken, as those bytes were
    // already rewritten.
    std::optional<PatchRun> BackwardRun(const AnalyzedInstruction& last) const {
        PatchRun run{{&last}, last.address, last.End(), last.Length()};
        const AnalyzedInstruction* first = &last;
        while (run.length < 5) {
            if (IsBranchTarget(run.start)) {
                return std::nullopt;
            }
            const AnalyzedInstruction* prev = PreviousContiguousInstruction(f_, *first);
            if (!prev || prev->address < last_run_end_ || IsTerminal(*prev)) {
                return std::nullopt;
            }
            run.instructions.insert(run.instructions.begin(), prev);
            run.start = prev->address;
            run.length += prev->Length();
            first = prev;
        }
        return run;
    }

    bool TryRun(const std::optional<PatchRun>& run) {
        if (!run) {
            return false;
        }
        // The trampoline copy is made before any guest byte is written, so a run that cannot be
        // relocated leaves the function's code as it was.
        const RelocateRunResult code = RelocateRun(m_, candidates_, *run);
        if (!code.ok) {
            return false;
        }
        WriteNearJump(m_, run->start, TrampolineCode(code.offset));
        WriteNops(m_, run->start + 5, run->length - 5);
        m_.written_ranges.emplace_back(run->start, run->end);
        MarkRelocated(run->instructions, candidates_, c_, m_);
        relocated_.emplace_back(run->start, run->end);
        last_run_end_ = run->end;
        // Bytes after the 5-byte jump are never reached by falling through, so they can carry
        // jumps for others. A run of 10 or more leaves room for a near jump; 7 to 9 leaves room
        // for a short one. Large islands are listed as small ones too, since they can serve as
        // either.
        if (run->length >= 10) {
            large_.push_back(run->start + 5);
            small_.push_back(run->start + 5);
        } else if (run->length >= 7) {
            small_.push_back(run->start + 5);
        }
        return true;
    }

    // Depends on candidates coming in ascending address order, because last_run_end_ is the only
    // guard here against touching a run twice. Forward runs are tried first, then backward ones,
    // and what remains waits until all islands are known.
    void RelocateCandidates() {
        for (const auto& [addr, candidate] : candidates_) {
            if (addr < last_run_end_) {
                continue; // moved along with the previous run
            }
            const AnalyzedInstruction& ins = Decoded(addr);
            // With unresolved control flow the branch targets are not all known, so merging
            // neighbours could swallow one. Only an instruction that fills the 5 bytes by itself
            // is replaced.
            if (f_.unresolved_control_flow && ins.Length() < 5) {
                leftovers_.push_back(addr);
                continue;
            }
            if (TryRun(ForwardRun(ins))) {
                continue;
            }
            if (f_.unresolved_control_flow) {
                leftovers_.push_back(addr);
                continue;
            }
            if (!TryRun(BackwardRun(ins))) {
                leftovers_.push_back(addr);
            }
        }
    }

    // A candidate can count under either heading, depending on whether it came from a patch rule,
    // from red-zone protection, or both.
    void CountFailed(const RelocationCandidate& candidate) {
        if (candidate.rule) {
            ++c_[C::Unsupported];
        }
        if (candidate.protect_memory) {
            ++c_[C::Unrelocatable];
        }
    }

    // An island must leave both lists once used, or a second jump would be written over the first.
    void RemoveIsland(u64 island) {
        std::erase(large_, island);
        std::erase(small_, island);
    }

    // Both ranges are half-open, so a run starting exactly where another ends does not overlap it.
    bool Overlaps(u64 start, u64 end) const {
        return std::any_of(relocated_.begin(), relocated_.end(),
                           [&](const auto& r) { return start < r.second && r.first < end; });
    }

    // The search passes its own position as `except`, because an island is at distance 0 from
    // itself and would otherwise be found as its own neighbour.
    std::optional<u64> LargeIslandInReach(u64 from, std::optional<u64> except = std::nullopt) const {
        for (const u64 island : large_) {
            if (island != except && InShortReach(from, island)) {
                return island;
            }
        }
        return std::nullopt;
    }

    // Looks for untouched code near `near` that can be moved to make room for two near jumps. The
    // short jump will aim at the second one, 5 bytes into the run, so the reach of -126..129
    // becomes -131..124 for the run's start. The run must not overlap `linked`, which is not yet
    // in relocated_, nor anything already moved.
    std::optional<IslandRun> FindIslandRun(u64 near, const AnalyzedInstruction& linked) {
        // Clamped so that a low address does not wrap around to a huge one.
        const u64 low = near >= 131 ? near - 131 : 0;
        for (auto it = f_.decoded.lower_bound(low); it != f_.decoded.end() && it->first <= near + 124; ++it) {
            PatchRun run{{&it->second}, it->first, it->second.End(), it->second.Length()};
            const AnalyzedInstruction* cur = &it->second;
            bool ok = true;
            while (run.length < 10) {
                const auto next = f_.decoded.find(cur->End());
                if (IsTerminal(*cur) || next == f_.decoded.end() || IsBranchTarget(next->first)) {
                    ok = false;
                    break;
                }
                cur = &next->second;
                run.instructions.push_back(cur);
                run.length += cur->Length();
                run.end = cur->End();
            }
            if (!ok || (run.start < linked.End() && linked.address < run.end) || Overlaps(run.start, run.end)) {
                continue;
            }
            const s64 d = static_cast<s64>(run.start - near);
            if (d < -131 || d > 124) {
                continue;
            }
            const RelocateRunResult code = RelocateRun(m_, candidates_, run);
            if (code.ok) {
                return IslandRun{std::move(run), code};
            }
        }
        return std::nullopt;
    }

    // Handles candidates for which no 5-byte run was found. Their code goes to the trampoline
    // alone, and a 2-byte short jump in the old place reaches it over one or more islands. An
    // instruction of one byte has no room even for that, and unresolved control flow rules it out
    // as well.
    void RelocateLeftovers() {
        for (const u64 addr : leftovers_) {
            if (m_.patched_addresses.contains(addr)) {
                continue; // a later run took it along
            }
            const auto cit = candidates_.find(addr);
            ASSERT_MSG(cit != candidates_.end(), "leftover without candidate at {:#x}", addr);
            const RelocationCandidate& candidate = cit->second;
            const AnalyzedInstruction& ins = Decoded(addr);
            if (f_.unresolved_control_flow || ins.Length() < 2) {
                CountFailed(candidate);
                continue;
            }
            auto& tramp = *m_.trampoline_code;
            // Remembered so that the copied code can be dropped again if no chain of jumps leads
            // to it.
            const u64 fill = tramp.getSize();
            const PatchRun single{{&ins}, addr, ins.End(), ins.Length()};
            const RelocateRunResult own = RelocateRun(m_, candidates_, single);
            if (!own.ok) {
                CountFailed(candidate);
                continue;
            }
            const u64 code = TrampolineCode(own.offset);
            if (const auto island = LargeIslandInReach(addr)) {
                WriteNearJump(m_, *island, code);
                m_.written_ranges.emplace_back(*island, *island + 5);
                WriteShortJump(m_, addr, *island);
                WriteNops(m_, addr + 2, ins.Length() - 2);
                m_.written_ranges.emplace_back(addr, ins.End());
                MarkRelocated(single.instructions, candidates_, c_, m_);
                relocated_.emplace_back(addr, ins.End());
                RemoveIsland(*island);
                continue;
            }
            if (!LinkThroughIslands(ins, code, single)) {
                tramp.setSize(fill);
                CountFailed(candidate);
            }
        }
    }

    // Breadth-first over small islands from `ins` to a place that can hold a near jump.
    bool LinkThroughIslands(const AnalyzedInstruction& ins, u64 code, const PatchRun& single) {
        const u64 origin = ins.address;
        std::deque<u64> queue{origin};
        std::set<u64> visited{origin};
        std::map<u64, u64> reached_from;
        std::optional<u64> large;
        std::optional<IslandRun> new_run;
        u64 found_at = 0;
        // At each place the search prefers a large island in reach, then a freshly made run, and
        // only then spreads to small islands. Breadth-first order keeps the number of hops low,
        // and `visited` stops two islands in reach of each other from being queued forever.
        while (!queue.empty() && !large && !new_run) {
            const u64 p = queue.front();
            queue.pop_front();
            if (p != origin && std::find(large_.begin(), large_.end(), p) != large_.end()) {
                large = p;
            } else if (const auto other = LargeIslandInReach(p, p)) {
                large = other;
            } else {
                new_run = FindIslandRun(p, ins);
            }
            if (large || new_run) {
                found_at = p;
                break;
            }
            for (const u64 island : small_) {
                if (!visited.contains(island) && InShortReach(p, island)) {
                    visited.insert(island);
                    // Remembers the way back, from which the chain of short jumps is written once
                    // an end is found.
                    reached_from[island] = p;
                    queue.push_back(island);
                }
            }
        }
        if (!large && !new_run) {
            return false;
        }
        u64 hop = 0;
        u64 walk = found_at;
        if (new_run) {
            const PatchRun& r = new_run->run;
            // The run's first jump keeps its own instructions working, and the second, 5 bytes on,
            // leads to the leftover's code. For a run at 0x2000 the chain therefore ends at
            // 0x2005.
            WriteNearJump(m_, r.start, TrampolineCode(new_run->code.offset));
            WriteNearJump(m_, r.start + 5, code);
            WriteNops(m_, r.start + 10, r.length - 10);
            m_.written_ranges.emplace_back(r.start, r.end);
            hop = r.start + 5;
        } else {
            WriteNearJump(m_, *large, code);
            m_.written_ranges.emplace_back(*large, *large + 5);
            RemoveIsland(*large);
            hop = *large;
            if (*large == found_at) {
                const auto it = reached_from.find(found_at);
                ASSERT_MSG(it != reached_from.end(), "island {:#x} has no predecessor", found_at);
                walk = it->second;
            }
        }
        // Writes the chain from its far end back to the origin. With the origin at 0x1000, a small
        // island at 0x1060 and a large one at 0x10D0, the large one is 208 bytes from the origin
        // and out of reach, but 112 from the small one. So 0x1060 jumps to 0x10D0, and 0x1000 then
        // jumps to 0x1060.
        while (walk != origin) {
            WriteShortJump(m_, walk, hop);
            m_.written_ranges.emplace_back(walk, walk + 2);
            RemoveIsland(walk);
            hop = walk;
            const auto it = reached_from.find(walk);
            ASSERT_MSG(it != reached_from.end(), "island {:#x} has no predecessor", walk);
            walk = it->second;
        }
        WriteShortJump(m_, origin, hop);
        WriteNops(m_, origin + 2, ins.Length() - 2);
        m_.written_ranges.emplace_back(origin, ins.End());
        if (new_run) {
            const PatchRun& r = new_run->run;
            MarkRelocated(r.instructions, candidates_, c_, m_);
            relocated_.emplace_back(r.start, r.end);
            // Two near jumps take 10 bytes, so 15 or more leave a new large island and 12 to 14 a
            // small one, usable by the leftovers still to come.
            if (r.length > 14) {
                large_.push_back(r.start + 10);
                small_.push_back(r.start + 10);
            } else if (r.length >= 12) {
                small_.push_back(r.start + 10);
            }
        }
        MarkRelocated(single.instructions, candidates_, c_, m_);
        relocated_.emplace_back(origin, ins.End());
        return true;
    }

    ModulePatchState& m_;
    StaticPatchCounters& c_;
    // Owned here, and not to be restructured once relocation starts: the runs hold pointers to its
    // decoded instructions.
    FunctionAnalysis f_;
    bool red_zone_;
    RelocationCandidates candidates_;
    // Half-open ranges of guest code that have been moved out, and so must not be picked for a new
    // run.
    std::vector<std::pair<u64, u64>> relocated_;
    // Start addresses of spare places with room for a 5-byte near jump; small_ holds those with
    // room for at least a 2-byte short jump.
    std::vector<u64> large_;
    std::vector<u64> small_;
    std::vector<u64> leftovers_;
    // End of the latest run moved by the main sweep; zero lets the first candidate through.
    u64 last_run_end_ = 0;
};

} // namespace

namespace {

// The segment's functions: the given starts, and every direct call target in the segment that
// lies past the decoded code of the function holding it. Code without unwind entries (hand-written
// or runtime routines) is only known through its callers; without this it would never be decoded,
// and its thread-block reads would be left for the host's own thread block. A call to the next
// instruction loads the program counter and names no function.
std::map<u64, FunctionAnalysis> RecoverFunctions(std::vector<u64> starts, u64 segment_start, u64 segment_end) {
    std::map<u64, FunctionAnalysis> functions;
    // Targets are added here even if they are rejected below, so none is considered twice and the
    // rounds come to an end.
    std::set<u64> known(starts.begin(), starts.end());
    while (!starts.empty()) {
        for (const u64 start : starts) {
            functions[start] = {};
        }
        starts.clear();
        std::vector<const FunctionAnalysis*> recovered;
        for (auto it = functions.begin(); it != functions.end(); ++it) {
            const auto next = std::next(it);
            // A function reaches up to the next start, so a new start shortens the one before it.
            // That function's stored end then no longer matches, and it is recovered again in the
            // same round.
            const u64 end = next == functions.end() ? segment_end : next->first;
            if (it->second.start == it->first && it->second.end == end) {
                continue; // bounds unchanged since it was recovered
            }
            it->second = RecoverFunction(it->first, end, segment_start, segment_end);
            // These pointers stay valid because map nodes do not move and nothing is inserted
            // before they are used.
            recovered.push_back(&it->second);
        }
        for (const FunctionAnalysis* f : recovered) {
            for (const auto& [addr, ins] : f->decoded) {
                if (ins.instruction.meta.category != ZYDIS_CATEGORY_CALL) {
                    continue;
                }
                const auto target = DirectTarget(ins);
                if (target && *target >= segment_start && *target < segment_end && *target != ins.End() &&
                    !known.contains(*target)) {
                    starts.push_back(*target);
                    known.insert(*target);
                }
            }
        }
        // A start may only cut off the undecoded rest of the function it lies in: one among or
        // before that function's decoded instructions would take code away from it.
        std::erase_if(starts, [&](u64 target) {
            auto owner = functions.upper_bound(target);
            if (owner == functions.begin()) {
                return false;
            }
            const auto& decoded = std::prev(owner)->second.decoded;
            // If the owner's last decoded instruction ends at 0x1080, a target at 0x10C0 becomes a
            // new function while one at 0x1040 is dropped. An owner with nothing decoded loses
            // nothing, so the target is kept.
            return !decoded.empty() && std::prev(decoded.end())->second.End() > target;
        });
    }
    return functions;
}

// The prefix alone is not enough, since it can stand on an instruction without a memory operand.
// Despite the name, a write through FS counts too.
bool ReadsThroughFs(const ZydisDecodedInstruction& ins, const ZydisDecodedOperand* ops) {
    for (u8 i = 0; i < ins.operand_count; ++i) {
        if (ops[i].type == ZYDIS_OPERAND_TYPE_MEMORY && ops[i].mem.segment == ZYDIS_REGISTER_FS) {
            return true;
        }
    }
    return false;
}

// Passed to the callback by ForEachFsAccess. The instruction and operands refer to locals of its
// loop, so a callback must copy what it wants to keep. `on_path` marks an address that is a
// decoded start, `covered` one that a patch rule accepts.
struct FsAccess {
    u64 address;
    const ZydisDecodedInstruction& instruction;
    const ZydisDecodedOperand* operands;
    bool on_path;
    bool covered;
};

// Decodes the segment linearly, kept in step with the decoded instruction starts, and hands on
// every instruction that addresses memory through FS. What the patcher rewrote holds only its
// jumps and no-operations; decoding their insides would read displacement bytes as instructions.
template <typename Fn>
void ForEachFsAccess(u64 segment_start, u64 segment_size, std::span<const u64> decoded_starts, Fn&& fn) {
    const auto& d = GetPatchDecoder();
    const u64 end = segment_start + segment_size;
    std::vector<std::pair<u64, u64>> written;
    if (const ModulePatchState* m = FindModulePatchState(segment_start)) {
        for (const auto& r : m->written_ranges) {
            if (r.first < end && r.second > segment_start) {
                written.push_back(r);
            }
        }
    }
    // Sorted so that the walk can follow the ranges with one iterator that only moves forward;
    // decoded_starts must be sorted for the same reason.
    std::sort(written.begin(), written.end());
    auto next_written = written.begin();
    auto next_decoded = std::lower_bound(decoded_starts.begin(), decoded_starts.end(), segment_start);
    for (u64 a = segment_start; a < end;) {
        while (next_written != written.end() && next_written->second <= a) {
            ++next_written;
        }
        if (next_written != written.end() && next_written->first <= a) {
            a = next_written->second;
            continue;
        }
        // A run of int3 bytes (the padding between functions, or a whole image's filler) is one-byte
        // instructions that reach no memory: it is stepped over without the decoder, up to the next
        // rewritten range.
        if (*reinterpret_cast<const u8*>(a) == 0xCC) {
            const u64 stop = next_written != written.end() ? std::min(end, next_written->first) : end;
            do {
                ++a;
            } while (a < stop && *reinterpret_cast<const u8*>(a) == 0xCC);
            continue;
        }
        while (next_decoded != decoded_starts.end() && *next_decoded < a) {
            ++next_decoded;
        }
        const bool on_path = next_decoded != decoded_starts.end() && *next_decoded == a;
        ZydisDecoderContext context;
        ZydisDecodedInstruction ins;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
        // Keeps the decoder from reading past the end of the segment.
        const u64 size = std::min<u64>(end - a, ZYDIS_MAX_INSTRUCTION_LENGTH);
        if (!ZYAN_SUCCESS(
                ZydisDecoderDecodeInstruction(&d.decoder, &context, reinterpret_cast<const void*>(a), size, &ins))) {
            // Moving on a single byte lets the walk find the next real instruction after data.
            ++a;
            continue;
        }
        // Bytes whose decoding runs over the start of a decoded instruction are not code.
        if (!on_path && next_decoded != decoded_starts.end() && *next_decoded < a + ins.length) {
            // For example, a 5-byte decoding at 0x100 is rejected if a decoded instruction starts
            // at 0x103, and the walk tries 0x101 next.
            ++a;
            continue;
        }
        // Memory is reached through FS only with its segment prefix: the operands of the rest,
        // nearly every instruction of a segment, are never decoded.
        if ((ins.attributes & ZYDIS_ATTRIB_HAS_SEGMENT_FS) != 0) {
            if (!ZYAN_SUCCESS(ZydisDecoderDecodeOperands(&d.decoder, &context, &ins, ops, ins.operand_count))) {
                ++a;
                continue;
            }
            if (ReadsThroughFs(ins, ops)) {
                fn(FsAccess{a, ins, ops, on_path, FindPatchRule(ins, ops) != nullptr});
            }
        }
        a += ins.length;
    }
}

} // namespace

void PatchSegmentStatically(StaticPatchCounters& counters, u64 segment_start, u64 segment_size,
                            const u64* function_starts, u64 function_count, bool red_zone) {
    // Counters are reset on entry, so a caller wanting totals for a module must add up the results
    // of its segments.
    counters = {};
    ModulePatchState* m = FindModulePatchStateAtOrBelow(segment_start);
    if (!m || segment_start >= m->end) {
        return;
    }
    const u64 segment_end = segment_start + segment_size;
    std::vector<u64> decoded_starts;
    if (function_count > 0) {
        std::vector<u64> starts;
        for (u64 i = 0; i < function_count; ++i) {
            if (function_starts[i] >= segment_start && function_starts[i] < segment_end) {
                starts.push_back(function_starts[i]);
            }
        }
        std::sort(starts.begin(), starts.end());
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
        // Held through recovery and patching, since both the module's code and its patch record
        // change here.
        std::lock_guard lock(m->patch_lock);
        std::map<u64, FunctionAnalysis> functions = RecoverFunctions(std::move(starts), segment_start, segment_end);
        for (auto& [start, f] : functions) {
            ++counters[C::Functions];
            counters[C::Instructions] += f.instruction_count;
            for (const auto& [addr, ins] : f.decoded) {
                // Collected before the patcher runs, because it takes over the analysis and
                // rewrites the code. Functions come in address order, which gives the sorted list
                // that the FS scan needs.
                decoded_starts.push_back(addr);
            }
            FunctionPatcher(*m, counters, std::move(f), red_zone).Run();
        }
        // Code that no decoded path reaches (switch cases behind an unresolved table, routines
        // only called through pointers) still runs: a thread-block read there, which a rule
        // covers, is patched where it stands. On this host nothing would catch it later. A
        // segment without a function of its own is left as it is.
        std::vector<u64> off_path;
        if (!functions.empty()) {
            ForEachFsAccess(segment_start, segment_size, decoded_starts, [&](const FsAccess& access) {
                if (!access.on_path && access.covered) {
                    off_path.push_back(access.address);
                }
            });
        }
        // Patching waits until the scan is over, so that neither the bytes nor the written ranges
        // change underneath it.
        for (const u64 address : off_path) {
            if (TryPatch(address, *m).patched) {
                ++counters[C::PatchedInPlace];
            }
        }
    }
    // FS reads are not caught at run time on this host: whatever is left must at least be known.
    ReportUnpatchedFsAccesses(segment_start, segment_size, decoded_starts);
}

// The addresses are returned whatever the log level; only formatting and logging depend on it.
std::vector<u64> ReportUnpatchedFsAccesses(u64 segment_start, u64 segment_size, std::span<const u64> decoded_starts) {
    std::vector<u64> found;
    u64 data_hits = 0;
    ForEachFsAccess(segment_start, segment_size, decoded_starts, [&](const FsAccess& access) {
        // Off every decoded path, only a pattern the patching rules cover is taken for code:
        // anything else there is data that happens to hold the FS prefix.
        if (!access.on_path && !access.covered) {
            ++data_hits;
            return;
        }
        found.push_back(access.address);
        if (Common::Log::Enabled(Common::Log::Class::Core, Common::Log::Level::Warning)) {
            char text[256];
            if (!ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&GetPatchDecoder().formatter, &access.instruction,
                                                              access.operands, access.instruction.operand_count_visible,
                                                              text, sizeof(text), access.address, nullptr))) {
                // Leaves an empty string for the log line if formatting fails, instead of an unset
                // buffer.
                text[0] = '\0';
            }
            LOG_WARNING(Core, "Unpatched FS access left in guest code at {:#x}: {}", access.address, text);
        }
    });
    if (data_hits != 0) {
        LOG_DEBUG(Core, "{} places off the decoded code in {:#x}..{:#x} hold an FS prefix and were taken for data",
                  data_hits, segment_start, segment_start + segment_size);
    }
    return found;
}

// No functions means that nothing was patched, so that case gets a warning in place of the
// statistics. Otherwise the full figures go out at debug level, followed by a warning only if some
// instruction was left without its patch or protection. PatchedInPlace appears in neither line.
void LogStaticPatchSummary(std::string_view name, const StaticPatchCounters& c) {
    if (c[C::Functions] == 0) {
        LOG_WARNING(Core_Linker, "Static patching could not find function boundaries for {}; it was not applied", name);
        return;
    }
    LOG_DEBUG(Core_Linker,
              "Windows guest red-zone static patching for {}: {} functions, {} instructions, {} red-zone functions, "
              "{}/{} memory instructions patched ({} short, {} stack-dependent, {} control-flow, {} unrelocatable), "
              "{}/{} short CPU patches applied ({} unsupported), {} indirect red-zone functions",
              name, c[C::Functions], c[C::Instructions], c[C::RedZoneFunctions], c[C::MemoryInstructionsPatched],
              c[C::MemoryInstructions], c[C::Short], c[C::StackDependent], c[C::ControlFlow], c[C::Unrelocatable],
              c[C::ShortCpuPatchesApplied], c[C::ShortCpuPatches], c[C::Unsupported], c[C::IndirectRedZoneFunctions]);
    if (c[C::StackDependent] || c[C::ControlFlow] || c[C::Unrelocatable] || c[C::Unsupported]) {
        LOG_WARNING(Core_Linker,
                    "Windows guest red-zone static patching for {} is partial: {} stack-dependent, {} control-flow, "
                    "and {} unrelocatable memory instructions were not protected; {} CPU patch instructions were "
                    "unsupported",
                    name, c[C::StackDependent], c[C::ControlFlow], c[C::Unrelocatable], c[C::Unsupported]);
    }
}

} // namespace Core
