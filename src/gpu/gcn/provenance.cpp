// Scalar-register provenance: a forward data-flow pass to a fixed point over basic blocks.
#include "gpu/gcn/provenance.h"

#include "gpu/gcn/branch_index.h"
#include "gpu/gcn/opcodes.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <tuple>

namespace Gcn {
namespace {

bool Tracked(u32 r) { return r < kTrackedScalars; }

const SourceSet& Read(const ProvenanceState& s, u32 r) { return s.Get(r); }

void Clear(ProvenanceState& s, u32 r) { s.Clear(r); }

// Calls f(r) for every register whose bit is set in the two-word mask, in ascending order.
template <typename F>
void ForEachBit(const u64 (&mask)[2], F&& f) {
    for (u32 w = 0; w < 2; ++w) {
        for (u64 bits = mask[w]; bits != 0; bits &= bits - 1) {
            f(64 * w + static_cast<u32>(std::countr_zero(bits)));
        }
    }
}

// Inline integers 0-64 and literals: the constants pointer arithmetic adds.
bool Constant(const Instruction& inst, u16 code, u32& value) {
    if (IsInlineInteger(code)) {
        value = code - kInlineZero;
        return true;
    }
    if (code == kLiteral) {
        value = inst.literal;
        return true;
    }
    return false;
}

SourceValue HighHalfOf(const SourceValue& low) {
    return {Gpu::NextDword(low.path, 1), low.added, static_cast<u8>(low.added != 0)};
}

bool PairComplete(const ProvenanceState& s, u32 r, const SourceValue& low) {
    return low.highHalf == 0 && s.Get(r + 1).Contains(HighHalfOf(low));
}

bool IsPlain(const SourceValue& v) { return v.added == 0 && v.highHalf == 0; }

// The V# in registers v..v+3 traces to these first-dword values.
std::vector<Gpu::DescriptorPath> TraceDescriptor(const ProvenanceState& s, u32 v) {
    std::vector<Gpu::DescriptorPath> paths;
    if (v + 3 > kLastSgpr) {
        return paths;
    }
    for (const SourceValue& first : s.Get(v)) {
        if (!IsPlain(first)) {
            continue;
        }
        bool all = true;
        for (u32 k = 1; k <= 3 && all; ++k) {
            all = s.Get(v + k).Contains({Gpu::NextDword(first.path, k), 0, 0});
        }
        if (all) {
            paths.push_back(first.path);
        }
    }
    return paths;
}

void AddBufferDescriptors(ProvenanceContext& ctx, const std::vector<Gpu::DescriptorPath>& paths) {
    Analysis& a = ctx.analysis;
    for (const Gpu::DescriptorPath& p : paths) {
        const u32 key = PathKey(p);
        const auto [first, last] = ctx.descriptorKeys.equal_range(key);
        const bool listed =
            std::any_of(first, last, [&](const auto& entry) { return a.bufferDescriptors[entry.second] == p; });
        if (!listed) {
            ctx.descriptorKeys.emplace(key, static_cast<u32>(a.bufferDescriptors.size()));
            a.bufferDescriptors.push_back(p);
        }
    }
}

void Sop2(ProvenanceState& s, const Instruction& inst) {
    const auto op = static_cast<ScalarOp>(inst.opcode);
    SourceSet result;
    if (op == ScalarOp::AddU32) { // the low half of pointer arithmetic
        s.carry.Clear();
        u32 c = 0;
        u16 reg = 0xFFFF;
        if (Tracked(inst.src0) && Constant(inst, inst.src1, c)) {
            reg = inst.src0;
        } else if (Tracked(inst.src1) && Constant(inst, inst.src0, c)) {
            reg = inst.src1;
        }
        if (reg != 0xFFFF) {
            for (const SourceValue& v : s.Get(reg)) {
                if (v.highHalf != 0 || u64{v.added} + c > 0xFFFFFFFFull) {
                    continue;
                }
                // Distinct sources stay distinct after adding one constant, and there are at
                // most eight of them.
                const u32 a = v.added + c;
                result.Append({v.path, a, 0});
                s.carry.Append({v.path, v.added, a});
            }
        }
    } else if (op == ScalarOp::AddcU32) { // with 0: the high half takes the carry
        u32 c = 1;
        u16 reg = 0xFFFF;
        if (Tracked(inst.src0) && Constant(inst, inst.src1, c) && c == 0) {
            reg = inst.src0;
        } else if (Tracked(inst.src1) && Constant(inst, inst.src0, c) && c == 0) {
            reg = inst.src1;
        }
        if (reg != 0xFFFF) {
            for (const CarryEntry& e : s.carry) {
                const Gpu::DescriptorPath high = Gpu::NextDword(e.path, 1);
                if (s.Get(reg).Contains({high, e.addedBefore, static_cast<u8>(e.addedBefore != 0)})) {
                    result.Add({high, e.addedAfter, static_cast<u8>(e.addedAfter != 0)});
                }
            }
        }
    } else if (op == ScalarOp::CselectB32) {
        result.Merge(Read(s, inst.src0));
        result.Merge(Read(s, inst.src1));
    } else if (op == ScalarOp::CselectB64) {
        SourceSet high;
        if (inst.src0 < kLastSgpr) {
            result.Merge(s.Get(inst.src0));
            high.Merge(s.Get(inst.src0 + 1u));
        }
        if (inst.src1 < kLastSgpr) {
            result.Merge(s.Get(inst.src1));
            high.Merge(s.Get(inst.src1 + 1u));
        }
        if (inst.dst < kLastSgpr) {
            s.Set(inst.dst, result);
            s.Set(inst.dst + 1u, high);
        } else {
            Clear(s, inst.dst);
        }
        return;
    } else {
        if (HasFlag(inst, OpFlag::Wide) && inst.dst != kLastSgpr) {
            Clear(s, inst.dst + 1u);
        }
    }
    s.Set(inst.dst, result);
    if (op != ScalarOp::AddU32 && op != ScalarOp::CselectB32) {
        s.carry.Clear();
    }
}

void Sop1(ProvenanceState& s, const Instruction& inst) {
    const auto op = static_cast<ScalarUnaryOp>(inst.opcode);
    if (op == ScalarUnaryOp::MovB32) {
        s.Copy(inst.dst, s, inst.src0);
    } else if (op == ScalarUnaryOp::MovB64) {
        SourceSet lo;
        SourceSet hi;
        if (inst.src0 < kLastSgpr) {
            lo = s.Get(inst.src0);
            hi = s.Get(inst.src0 + 1u);
        }
        if (inst.dst < kLastSgpr) {
            s.Set(inst.dst, lo);
            s.Set(inst.dst + 1u, hi);
        } else {
            Clear(s, inst.dst);
        }
    } else if (op == ScalarUnaryOp::CmovB32) { // either value may remain
        if (Tracked(inst.src0) && Tracked(inst.dst)) {
            s.AddValues(inst.dst, s.Get(inst.src0));
        }
    } else if (op == ScalarUnaryOp::CmovB64) {
        if (inst.src0 < kLastSgpr && inst.dst < kLastSgpr) {
            s.AddValues(inst.dst, s.Get(inst.src0));
            s.AddValues(inst.dst + 1u, s.Get(inst.src0 + 1u));
        }
    } else {
        Clear(s, inst.dst);
        if (ScalarDefs(inst).count == 2 && inst.dst != kLastSgpr) {
            Clear(s, inst.dst + 1u);
        }
    }
    // Moves and the pc instructions leave SCC alone.
    using U = ScalarUnaryOp;
    const bool keepsScc = op == U::MovB32 || op == U::MovB64 || op == U::CmovB32 || op == U::CmovB64 ||
                          op == U::SetpcB64 || op == U::SwappcB64;
    if (!keepsScc) {
        s.carry.Clear();
    }
}

void ScalarLoad(ProvenanceContext& ctx, ProvenanceState& s, const Instruction& inst, bool final) {
    const bool viaBuffer = HasFlag(inst, OpFlag::Buffer);
    const bool viaPointer = HasFlag(inst, OpFlag::Pointer);
    const u32 n = ScalarDefs(inst).count;
    bool constant = true;
    u64 offset = 0;
    if (inst.imm == 1) {
        offset = u64{4} * inst.src1;
    } else if (inst.src1 == kLiteral) {
        offset = u64{4} * inst.literal;
    } else {
        constant = false;
    }
    if (viaBuffer) {
        if (final) {
            const std::vector<Gpu::DescriptorPath> paths = TraceDescriptor(s, inst.src0);
            AddBufferDescriptors(ctx, paths);
            if (paths.empty() && inst.resource < 0) {
                NoteUntrackedLoad(ctx.analysis, inst.pc);
            }
        }
    } else if (viaPointer && final && inst.resource < 0) {
        if (!constant || !RecordPointerRead(ctx.analysis, s, inst.src0, {offset, 4 * n})) {
            NoteUntrackedLoad(ctx.analysis, inst.pc);
        }
    }
    // At most sixteen dwords: s_load_dwordx16.
    SourceSet loaded[16];
    if (viaPointer && constant && inst.src0 < kLastSgpr) {
        for (const SourceValue& v : s.Get(inst.src0)) {
            if (!PairComplete(s, inst.src0, v) || v.path.depth > 2 ||
                u64{v.added} + offset + 4 * n >= 0x100000000ull) {
                continue;
            }
            // Two pointers load the same dword i exactly when they load the same first dword,
            // so the first dword alone decides whether this pointer adds anything.
            SourceValue d{v.path, 0, 0};
            d.path.offsets[v.path.depth] = static_cast<u32>(v.added + offset);
            d.path.depth = static_cast<u8>(v.path.depth + 1);
            if (n == 0 || loaded[0].Contains(d)) {
                continue;
            }
            for (u32 i = 0; i < n; ++i) {
                loaded[i].Append(d);
                d.path.offsets[v.path.depth] += 4;
            }
        }
    }
    for (u32 i = 0; i < n && inst.dst + i < kTrackedScalars; ++i) {
        s.Set(inst.dst + i, loaded[i]);
    }
}

void Buffer(ProvenanceContext& ctx, const ProvenanceState& s, const Instruction& inst, bool final) {
    if (!final) {
        return;
    }
    const std::vector<Gpu::DescriptorPath> paths = TraceDescriptor(s, 4 * ((inst.word1 >> 16) & 0x1F));
    AddBufferDescriptors(ctx, paths);
    const bool noted =
        HasFlag(inst, OpFlag::Format) || HasFlag(inst, OpFlag::Dword) || HasFlag(inst, OpFlag::Narrow);
    if (paths.empty() && noted) {
        NoteUntrackedLoad(ctx.analysis, inst.pc);
    }
}

void EraseLanes(ProvenanceState& s, u32 first, u32 count) {
    if (count == 0 || s.lanes.empty()) {
        return;
    }
    s.lanes.erase(s.lanes.lower_bound(first * 64), s.lanes.lower_bound((first + count) * 64));
}

void Valu(ProvenanceState& s, const Instruction& inst) {
    const auto op = static_cast<VectorOp>(inst.opcode);
    const bool inlineLane = inst.src1 >= kInlineZero && inst.src1 < kInlineZero + 64;
    if (IsCompare(inst.opcode) || HasFlag(inst, OpFlag::Carry)) {
        Clear(s, inst.sdst);
        if (inst.sdst != kLastSgpr) {
            Clear(s, inst.sdst + 1u);
        }
    } else if (op == VectorOp::ReadlaneB32) {
        if (!Tracked(inst.dst)) {
            return;
        }
        SourceSet result;
        if (inlineLane && inst.src0 >= kVgprBase) {
            const auto it = s.lanes.find(64 * (inst.src0 - kVgprBase) + (inst.src1 - kInlineZero));
            if (it != s.lanes.end()) {
                result = it->second;
            }
        }
        s.Set(inst.dst, result);
    } else if (op == VectorOp::ReadfirstlaneB32) {
        Clear(s, inst.dst);
    } else if (op == VectorOp::WritelaneB32) {
        if (inlineLane) {
            s.lanes[64 * inst.dst + (inst.src1 - kInlineZero)] = Read(s, inst.src0);
        } else {
            EraseLanes(s, inst.dst, 1);
        }
    }
}

// Blocks start at instruction 0, at branch targets and after every end or branch.
std::vector<BasicBlock> BuildBlocks(const Program& program, const BranchIndex& index) {
    const auto& insts = program.instructions;
    std::vector<BasicBlock> blocks;
    if (insts.empty()) {
        return blocks;
    }
    std::vector<u8> starts(insts.size(), 0);
    starts[0] = 1;
    for (std::size_t i = 0; i < insts.size(); ++i) {
        if (index.IsTarget(i)) {
            starts[i] = 1;
        }
        const bool ends = IsEnd(insts[i]) || IsBranch(insts[i]);
        if (ends && i + 1 < insts.size()) {
            starts[i + 1] = 1;
        }
    }
    // The block that starts at each position, -1 inside a block.
    std::vector<s32> blockAt(insts.size(), -1);
    for (std::size_t i = 0; i < insts.size(); ++i) {
        if (starts[i]) {
            if (!blocks.empty()) {
                blocks.back().end = static_cast<u32>(i);
            }
            blocks.push_back({static_cast<u32>(i), static_cast<u32>(insts.size()), {}, 0});
            blockAt[i] = static_cast<s32>(blocks.size() - 1);
        }
    }
    for (u32 b = 0; b < blocks.size(); ++b) {
        BasicBlock& block = blocks[b];
        const Instruction& last = insts[block.end - 1];
        const bool stops = IsEnd(last) || Is(last, ProgramOp::Branch);
        if (!stops && b + 1 < blocks.size()) {
            block.successors[block.successorCount++] = b + 1;
        }
        if (IsBranch(last)) {
            const s32 at = index.PositionOf(BranchTarget(last));
            const s32 target = at >= 0 ? blockAt[static_cast<std::size_t>(at)] : -1;
            if (target >= 0 && !(block.successorCount == 1 && block.successors[0] == static_cast<u32>(target))) {
                block.successors[block.successorCount++] = static_cast<u32>(target);
            }
        }
    }
    return blocks;
}

bool ReadLess(const PointerRead& a, const PointerRead& b) {
    return std::tie(a.path.root, a.path.depth, a.path.offsets[0], a.path.offsets[1], a.path.offsets[2], a.begin,
                    a.end) < std::tie(b.path.root, b.path.depth, b.path.offsets[0], b.path.offsets[1],
                                      b.path.offsets[2], b.begin, b.end);
}

} // namespace

ProvenanceState& ProvenanceState::operator=(const ProvenanceState& other) {
    if (this == &other) {
        return *this;
    }
    stamps_ = other.stamps_;
    const u64 was[2] = {live_[0], live_[1]};
    live_[0] = other.live_[0];
    live_[1] = other.live_[1];
    ForEachBit(other.live_, [&](u32 r) {
        const bool same = ((was[r / 64] >> (r % 64)) & 1) != 0 && stamp_[r] == other.stamp_[r];
        if (!same) {
            scalars_[r] = other.scalars_[r];
            stamp_[r] = other.stamp_[r];
        }
    });
    carry = other.carry;
    lanes = other.lanes;
    return *this;
}

void ProvenanceState::Clear(u32 r) {
    if (r < kTrackedScalars) {
        live_[r / 64] &= ~(u64{1} << (r % 64));
    }
}

void ProvenanceState::Set(u32 r, const SourceSet& values) {
    if (r >= kTrackedScalars) {
        return;
    }
    if (values.count == 0) {
        Clear(r);
        return;
    }
    if (Live(r) && scalars_[r].SameAs(values)) {
        return;
    }
    scalars_[r] = values;
    MarkLive(r, FreshStamp());
}

void ProvenanceState::Copy(u32 r, const ProvenanceState& source, u32 from) {
    if (r >= kTrackedScalars || (&source == this && r == from)) {
        return;
    }
    if (!source.Live(from)) {
        Clear(r);
        return;
    }
    scalars_[r] = source.scalars_[from];
    MarkLive(r, source.stamp_[from]);
}

bool ProvenanceState::AddValues(u32 r, const SourceSet& values) {
    if (r >= kTrackedScalars || values.count == 0 || &values == &scalars_[r]) {
        return false;
    }
    if (!Live(r)) {
        scalars_[r] = values;
        MarkLive(r, FreshStamp());
        return true;
    }
    if (!scalars_[r].Merge(values)) {
        return false;
    }
    stamp_[r] = FreshStamp();
    return true;
}

bool ProvenanceState::MergeRegister(u32 r, const ProvenanceState& from) {
    if (!from.Live(r)) {
        return false;
    }
    if (!Live(r)) {
        Copy(r, from, r);
        return true;
    }
    if (stamp_[r] == from.stamp_[r]) {
        return false;
    }
    return AddValues(r, from.scalars_[r]);
}

bool ProvenanceState::MergeFrom(const ProvenanceState& from) {
    bool grew = false;
    ForEachBit(from.live_, [&](u32 r) { grew |= MergeRegister(r, from); });
    grew |= carry.Merge(from.carry);
    for (const auto& [key, set] : from.lanes) {
        grew |= lanes[key].Merge(set);
    }
    return grew;
}

void NoteUntrackedLoad(Analysis& analysis, u32 pc) {
    if (std::find(analysis.untrackedLoads.begin(), analysis.untrackedLoads.end(), pc) ==
        analysis.untrackedLoads.end()) {
        analysis.untrackedLoads.push_back(pc);
    }
}

bool RecordPointerRead(Analysis& analysis, const ProvenanceState& state, u32 r, PointerWindow window) {
    if (r >= kLastSgpr) {
        return false;
    }
    bool found = false;
    for (const SourceValue& v : state.Get(r)) {
        if (!PairComplete(state, r, v) || u64{v.added} + window.offset + window.bytes >= 0x100000000ull) {
            continue;
        }
        found = true;
        const u32 begin = static_cast<u32>(v.added + window.offset);
        const u32 end = begin + window.bytes;
        if (begin < end) {
            analysis.pointerReads.push_back({v.path, begin, end});
        }
    }
    return found;
}

void TraceScalars(ProvenanceContext& context, ProvenanceState& state, const Instruction& inst, bool final) {
    const bool writelane = Is(inst, VectorOp::WritelaneB32);
    if (!writelane) {
        const RegisterRange v = VectorDefs(inst);
        EraseLanes(state, v.first, v.count);
    }
    switch (static_cast<Encoding>(inst.encoding)) {
    case Encoding::SOP2:
        Sop2(state, inst);
        break;
    case Encoding::SOPK:
        if (!HasFlag(inst, OpFlag::Compare)) {
            Clear(state, inst.dst);
        }
        if (!Is(inst, ScalarKOp::MovkI32) && !Is(inst, ScalarKOp::CmovkI32) && !Is(inst, ScalarKOp::MulkI32)) {
            state.carry.Clear();
        }
        break;
    case Encoding::SOP1:
        Sop1(state, inst);
        break;
    case Encoding::SOPC:
        state.carry.Clear();
        break;
    case Encoding::SMRD:
        ScalarLoad(context, state, inst, final);
        break;
    case Encoding::MUBUF:
    case Encoding::MTBUF:
        Buffer(context, state, inst, final);
        break;
    case Encoding::VALU:
        Valu(state, inst);
        break;
    default:
        break;
    }
}

void TraceProvenance(const Program& program, const BranchIndex& index, Analysis& analysis) {
    const std::vector<BasicBlock> blocks = BuildBlocks(program, index);
    if (blocks.empty()) {
        return;
    }
    ProvenanceContext context{analysis, {}};
    u32 stamps = 0;
    // States live in one pool, which never holds more than one per block and the working one, so
    // reserving that keeps them in place. A block's state is -1 until the block is first reached;
    // the working state is handed over, not copied, to the last successor it reaches first, and the
    // final pass runs on the states themselves.
    std::vector<ProvenanceState> pool;
    pool.reserve(blocks.size() + 1);
    auto fresh = [&]() {
        pool.emplace_back(&stamps);
        return static_cast<s32>(pool.size() - 1);
    };
    std::vector<s32> in(blocks.size(), -1);
    std::vector<u8> queued(blocks.size(), 0);
    in[0] = fresh();
    const u32 seeded = std::min<u32>(program.userSgprCount, 16);
    for (u32 i = 0; i < seeded; ++i) {
        SourceSet own;
        own.Add({{static_cast<u8>(i), 0, {}}, 0, 0});
        pool[in[0]].Set(i, own);
    }
    std::deque<u32> work{0};
    queued[0] = 1;
    s32 current = -1;
    while (!work.empty()) {
        const u32 b = work.front();
        work.pop_front();
        queued[b] = 0;
        if (current < 0) {
            current = fresh();
        }
        ProvenanceState& state = pool[current];
        state = pool[in[b]];
        for (u32 i = blocks[b].first; i < blocks[b].end; ++i) {
            TraceScalars(context, state, program.instructions[i], false);
        }
        for (u8 k = 0; k < blocks[b].successorCount; ++k) {
            const u32 s = blocks[b].successors[k];
            bool changed = true;
            if (in[s] >= 0) {
                changed = pool[in[s]].MergeFrom(state);
            } else if (k + 1 == blocks[b].successorCount) {
                in[s] = current;
                current = -1;
            } else {
                in[s] = fresh();
                pool[in[s]] = state;
            }
            if (changed && !queued[s]) {
                queued[s] = 1;
                work.push_back(s);
            }
        }
    }
    for (u32 b = 0; b < blocks.size(); ++b) {
        if (in[b] < 0) {
            continue;
        }
        for (u32 i = blocks[b].first; i < blocks[b].end; ++i) {
            TraceScalars(context, pool[in[b]], program.instructions[i], true);
        }
    }
    auto& reads = analysis.pointerReads;
    std::sort(reads.begin(), reads.end(), ReadLess);
    std::vector<PointerRead> merged;
    for (const PointerRead& r : reads) {
        if (!merged.empty() && merged.back().path == r.path && r.begin <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }
    reads = std::move(merged);
}

} // namespace Gcn
