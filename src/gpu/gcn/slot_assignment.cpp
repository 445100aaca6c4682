// Descriptor slot assignment over the decoded program, in program order.
#include "gpu/gcn/slot_assignment.h"

#include "gpu/gcn/branch_index.h"
#include "gpu/gcn/opcodes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <unordered_map>

#include <fmt/format.h>

namespace Gcn {
namespace {

// Walks the instructions once, in list order, tracking for each scalar register where its value
// came from: a user-data dword, or memory reached from one through constant-offset pointer loads.
// Moves, lane writes and reads, and pointer loads carry these origins along; other scalar writes
// drop them. Image, buffer and scalar load instructions then look up the origin of their
// descriptor or base, find or append an entry in the analysis lists, and store its index in the
// instruction. Branch spans must be built before the walk, since a branch target needs to know
// which registers its branches may have skipped or repeated.
constexpr u32 kTracked = 104; // s0-s103; VCC and above are never descriptor registers
// Limit for one range after merging; kMaxConstantBytes bounds the sum over all ranges, so separate
// ranges that overlap count twice.
constexpr u32 kMaxWindowBytes = 1024;
constexpr u32 kMaxConstantBytes = 4096;

// Union of the registers written under all branches that share one target. Two words hold s0-s103,
// so s70 is bit 6 of scalars[1].
struct Spans {
    u64 scalars[2] = {}; // bit r: s<r>
    std::bitset<256> vectors;
};

// Holds the state of one pass. Two properties are kept per register: `known` says the path
// describes the last listed write, while `stable` says no branch span ending at an earlier target
// wrote it since. Images and buffers need only `known`; constant windows need both.
class Walk {
public:
    Walk(const Input& input, Program& program, const BranchIndex& index, Analysis& analysis)
        : input_(input), program_(program), analysis_(analysis), index_(index) {
        for (auto& o : origins_) {
            o = SgprOrigin{};
        }
        // At most 16 registers are seeded; all others start out unknown. Depth 0 means that the
        // register itself holds user-data dword i, with no memory load in between.
        const u32 seeded = std::min<u32>(program.userSgprCount, 16);
        for (u32 i = 0; i < seeded; ++i) {
            origins_[i] = {true, {static_cast<u8>(i), 0, {}}, true};
        }
        BuildSpans();
    }

    // Stops at the first instruction that fails and returns its message. Slots and records made up
    // to then stay in the program and the analysis.
    std::string Run() {
        for (std::size_t i = 0; i < program_.instructions.size(); ++i) {
            if (!Step(program_.instructions[i], i)) {
                return std::move(error_);
            }
        }
        return {};
    }

private:
    // Registers written under a branch may differ when control reaches its target. Spans are
    // taken over positions in the list, not pcs, because an inlined fetch shader's pcs are
    // numbered apart from the program's.
    void BuildSpans() {
        const auto& insts = program_.instructions;
        spanAt_.assign(insts.size(), -1);
        for (std::size_t b = 0; b < insts.size(); ++b) {
            if (!IsBranch(insts[b])) {
                continue;
            }
            // A target outside the list has no position at which its span could be applied, so the
            // branch is left out.
            const s32 found = index_.PositionOf(BranchTarget(insts[b]));
            if (found < 0) {
                continue;
            }
            const std::size_t t = static_cast<std::size_t>(found);
            // A forward branch may skip what lies between it and its target; a backward one may
            // repeat the loop from target to branch. A branch at 10 to 14 covers 11-13, and one at
            // 20 to 12 covers 12-20.
            const std::size_t from = t > b ? b + 1 : t;
            const std::size_t to = t > b ? t : b + 1; // exclusive
            // Several branches to one target add to the same Spans, as control may arrive from
            // each of them.
            if (spanAt_[t] < 0) {
                spanAt_[t] = static_cast<s32>(spans_.size());
                spans_.emplace_back();
            }
            Spans& spans = spans_[static_cast<std::size_t>(spanAt_[t])];
            for (std::size_t i = from; i < to; ++i) {
                const RegisterRange s = ScalarDefs(insts[i]);
                for (u32 r = s.first; r < s.first + s.count && r < kTracked; ++r) {
                    spans.scalars[r / 64] |= u64{1} << (r % 64);
                }
                const RegisterRange v = VectorDefs(insts[i]);
                for (u32 r = v.first; r < v.first + v.count && r < 256; ++r) {
                    spans.vectors.set(r);
                }
            }
        }
    }

    // Clears only `known`; the old path and `stable` flag stay behind, so readers must check
    // `known` first. Registers past the end of the array are ignored.
    void Forget(u32 reg, u32 count = 1) {
        for (u32 r = reg; r < reg + count && r < origins_.size(); ++r) {
            origins_[r].known = false;
        }
    }

    void EraseLaneFacts(u32 first, u32 count) {
        if (count == 0 || laneFacts_.empty()) {
            return;
        }
        // Keys are 64 * vector register + lane, so dividing by 64 gives the register, and all its
        // lanes go together.
        std::erase_if(laneFacts_, [&](const auto& kv) {
            const u32 v = kv.first / 64;
            return v >= first && v < first + count;
        });
    }

    // Tells whether n registers hold successive dwords of one source, however they got there:
    // loaded together or moved one by one. Register r + k must carry the path k dwords after that
    // of r. A run reaching past s103 fails, for example 8 dwords from s100.
    bool Consecutive(u32 r, u32 n) const {
        if (r + n > kTracked) {
            return false;
        }
        for (u32 k = 0; k < n; ++k) {
            if (!origins_[r + k].known) {
                return false;
            }
            if (k > 0 && !(origins_[r + k].path == Gpu::NextDword(origins_[r].path, k))) {
                return false;
            }
        }
        return true;
    }

    // Has no bounds check of its own; call it after Consecutive has accepted the same run.
    bool Stable(u32 r, u32 n) const {
        for (u32 k = 0; k < n; ++k) {
            if (!origins_[r + k].stable) {
                return false;
            }
        }
        return true;
    }

    // False with error_ set when the instruction's descriptors cannot be assigned.
    bool Step(Instruction& inst, std::size_t position) {
        // Spans are kept at the first position of their target's pc; a pc decoded twice finds
        // them from either position.
        if (index_.IsTarget(position)) {
            if (const s32 first = spanAt_[static_cast<std::size_t>(index_.PositionOf(inst.pc))]; first >= 0) {
                const Spans& spans = spans_[static_cast<std::size_t>(first)];
                for (u32 w = 0; w < 2; ++w) {
                    // Visits the set bits from lowest to highest. This runs before the instruction
                    // is handled, because the target instruction itself may already read a
                    // register that differs between paths. The path stays known, so descriptors
                    // can still be resolved from the last listed write.
                    for (u64 bits = spans.scalars[w]; bits != 0; bits &= bits - 1) {
                        origins_[64 * w + static_cast<u32>(std::countr_zero(bits))].stable = false;
                    }
                }
                std::erase_if(laneFacts_, [&](const auto& kv) { return spans.vectors.test(kv.first / 64); });
            }
        }
        // Other vector writes replace the whole register, so all its lane facts go. A writelane
        // changes one lane and must keep the rest; Valu updates just that key.
        if (!laneFacts_.empty() && !Is(inst, VectorOp::WritelaneB32)) {
            const RegisterRange v = VectorDefs(inst);
            EraseLaneFacts(v.first, v.count);
        }
        switch (static_cast<Encoding>(inst.encoding)) {
        case Encoding::SOP2:
        case Encoding::SOPK:
            if (inst.encoding == static_cast<u8>(Encoding::SOPK) && ScalarDefs(inst).count == 0) {
                break; // compares and hardware-register writes
            }
            Forget(inst.dst, inst.dst == kExecHi ? 1 : ScalarDefs(inst).count);
            break;
        case Encoding::SOP1:
            // Operand codes from kTracked up, which include constants, have no usable origin and
            // fall through to the final branch, which forgets the destination.
            if (Is(inst, ScalarUnaryOp::MovB32) && inst.src0 < kTracked) {
                origins_[inst.dst] = origins_[inst.src0];
            } else if (Is(inst, ScalarUnaryOp::MovB64) && inst.src0 + 1u < kTracked && inst.dst + 1u < kTracked) {
                // Both halves are read before either is written, so overlapping pairs copy
                // correctly: from s4 to s5, writing s5 first would lose the value meant for s6.
                const SgprOrigin lo = origins_[inst.src0];
                const SgprOrigin hi = origins_[inst.src0 + 1];
                origins_[inst.dst] = lo;
                origins_[inst.dst + 1] = hi;
            } else {
                Forget(inst.dst, ScalarDefs(inst).count);
            }
            break;
        case Encoding::VINTRP:
            // The six-bit attribute number picks one of 64 bits.
            analysis_.interpolants |= u64{1} << ((inst.word0 >> 10) & 0x3F);
            break;
        case Encoding::VALU:
            Valu(inst);
            break;
        case Encoding::MIMG:
            error_ = Image(inst);
            return error_.empty();
        case Encoding::MUBUF:
        case Encoding::MTBUF:
            error_ = Buffer(inst);
            return error_.empty();
        case Encoding::SMRD:
            ScalarLoad(inst);
            break;
        default:
            break;
        }
        return true;
    }

    // A lane index given as an inline integer 0-63.
    static bool InlineLane(u16 code) { return code >= kInlineZero && code < kInlineZero + 64; }

    // Follows scalars saved into vector lanes and read back, so a descriptor keeps its origin
    // across such a spill. Lane 3 of v5 has key 64 * 5 + 3 = 323; the largest key, 16383, fits the
    // signed 16-bit laneSlot.
    void Valu(Instruction& inst) {
        const auto op = static_cast<VectorOp>(inst.opcode);
        if (IsCompare(inst.opcode) || HasFlag(inst, OpFlag::Carry)) {
            Forget(inst.sdst, inst.sdst == kExecHi ? 1 : 2);
        } else if (op == VectorOp::ReadlaneB32) {
            if (InlineLane(inst.src1) && inst.src0 >= kVgprBase) {
                const u32 key = 64 * (inst.src0 - kVgprBase) + (inst.src1 - kInlineZero);
                if (const auto it = laneFacts_.find(key); it != laneFacts_.end()) {
                    // The slot is set even when the saved value has no known origin; only copying
                    // the origin depends on that.
                    inst.laneSlot = static_cast<s16>(key);
                    if (it->second.known && inst.dst < kTracked) {
                        origins_[inst.dst] = it->second;
                        return;
                    }
                }
            }
            Forget(inst.dst);
        } else if (op == VectorOp::ReadfirstlaneB32) {
            // The lane read depends on EXEC at run time, so no lane fact can be chosen.
            Forget(inst.dst);
        } else if (op == VectorOp::WritelaneB32) {
            if (InlineLane(inst.src1)) {
                const u32 key = 64 * inst.dst + (inst.src1 - kInlineZero);
                inst.laneSlot = static_cast<s16>(key);
                // An untracked source still gets an entry, with an unknown origin, so that it
                // replaces an older fact and a later readlane finds the slot.
                laneFacts_[key] = inst.src0 < kTracked ? origins_[inst.src0] : SgprOrigin{};
            } else {
                // With the lane index in a register, any lane may have been overwritten.
                EraseLaneFacts(inst.dst, 1);
            }
        }
    }

    std::string Image(Instruction& inst) {
        const u32 t = 4 * ((inst.word1 >> 16) & 0x1F);
        // Bit 15 selects a 4-dword image descriptor instead of the full 8.
        const u32 n = (inst.word0 >> 15) & 1 ? 4 : 8;
        if (!Consecutive(t, n)) {
            return fmt::format("image descriptor s[{}] at {:#x} not from user data", t, inst.pc);
        }
        const bool storage = HasFlag(inst, OpFlag::Storage); // stores and atomics
        const Gpu::DescriptorPath& path = origins_[t].path;
        auto& records = analysis_.resources;
        std::size_t index = records.size();
        for (std::size_t i = 0; i < records.size(); ++i) {
            ResourceRecord& r = records[i];
            if (!(r.path == path)) {
                continue;
            }
            const auto kind = static_cast<ResourceKind>(r.kind);
            // With separate storage, a descriptor both sampled and written gets two records.
            // Otherwise one record serves both uses: the first storage use turns it into a storage
            // image, and later sampling leaves it so.
            if (input_.separateStorage) {
                if (kind != (storage ? ResourceKind::StorageImage : ResourceKind::SampledImage)) {
                    continue;
                }
            } else {
                if (kind == ResourceKind::Sampler) {
                    continue;
                }
                if (storage) {
                    r.kind = static_cast<u8>(ResourceKind::StorageImage);
                }
            }
            index = i;
            break;
        }
        if (index == records.size()) {
            records.push_back({static_cast<u8>(storage ? ResourceKind::StorageImage : ResourceKind::SampledImage),
                               path, 0});
        }
        inst.resource = static_cast<s16>(index);

        if (HasFlag(inst, OpFlag::Sampler)) { // sampling and gathers also take an S#
            const u32 s = 4 * ((inst.word1 >> 21) & 0x1F);
            if (s >= kTracked || !Consecutive(s, 4)) {
                return fmt::format("sampler descriptor s[{}] at {:#x} not from user data", s, inst.pc);
            }
            const Gpu::DescriptorPath& spath = origins_[s].path;
            std::size_t si = records.size();
            for (std::size_t i = 0; i < records.size(); ++i) {
                if (records[i].kind == static_cast<u8>(ResourceKind::Sampler) && records[i].path == spath) {
                    si = i;
                    break;
                }
            }
            if (si == records.size()) {
                records.push_back({static_cast<u8>(ResourceKind::Sampler), spath, 0});
            }
            inst.sampler = static_cast<s16>(si);
            // The mask is indexed by position in the shared record list, not by a count of
            // samplers: an image at 0 with its sampler at 1 sets bit 1. A sampler beyond 63 keeps
            // its slot but has no bit. The record is looked up by index again because push_back
            // may have moved it.
            if (si <= 63) {
                records[index].samplers |= u64{1} << si;
            }
        }
        return {};
    }

    std::string Buffer(Instruction& inst) {
        const bool format = HasFlag(inst, OpFlag::Format);
        // Every store and atomic is listed, so that the draw path knows which buffers it writes.
        const bool store = HasFlag(inst, OpFlag::Store) || HasFlag(inst, OpFlag::Atomic);
        const bool load = format && !store && inst.encoding == static_cast<u8>(Encoding::MUBUF);
        if (!load && !store) {
            return {}; // typed loads carry their format; untyped loads need no descriptor entry
        }
        const u32 v = 4 * ((inst.word1 >> 16) & 0x1F);
        // An untraced descriptor is an error only for stores; a formatted load simply gets no
        // entry here.
        if (v < kTracked && Consecutive(v, 4)) {
            const Gpu::DescriptorPath& path = origins_[v].path;
            auto& buffers = analysis_.typedBuffers;
            const auto it = std::find(buffers.begin(), buffers.end(), path);
            const std::size_t index = static_cast<std::size_t>(it - buffers.begin());
            if (it == buffers.end()) {
                buffers.push_back(path);
            }
            inst.resource = static_cast<s16>(index);
            // Set for an existing entry too, so a buffer first seen in a load is marked once
            // something writes it.
            if (store) {
                analysis_.typedBufferStores |= u64{1} << (index % 64);
            }
        } else if (store) {
            // Untyped stores and atomics too: the written range of a V# that is not traced could
            // never be copied back to guest memory.
            return fmt::format("buffer store through a descriptor not from user data at {:#x}", inst.pc);
        }
        return {};
    }

    // Offsets are in dwords here and become bytes below: offset 16 with 4 dwords covers bytes 64
    // to 80, end exclusive. The window is recorded before the destination origins change, as the
    // load may overwrite its own base registers.
    void ScalarLoad(Instruction& inst) {
        const u32 n = ScalarDefs(inst).count;
        u32 offset = 0;
        if (inst.imm == 1) {
            offset = inst.src1;
        } else if (inst.src1 == kLiteral) {
            offset = inst.literal;
        } else {
            Forget(inst.dst, n); // register offset: nothing is known about the loaded dwords
            return;
        }
        const bool viaBuffer = HasFlag(inst, OpFlag::Buffer);
        const bool viaPointer = HasFlag(inst, OpFlag::Pointer);
        const u32 base = viaBuffer ? 4 : 2;
        // Computed in 64 bits, since a literal offset of 0x40000000 dwords is exactly 4 GiB and
        // would wrap to 0 in 32.
        const u64 windowBegin = u64{4} * offset;
        const u64 windowEnd = windowBegin + 4 * n;
        // A window must end below 4 GiB of its base: its byte range is kept in 32 bits.
        if ((viaBuffer || viaPointer) && windowEnd < 0x100000000ull && Consecutive(inst.src0, base) &&
            Stable(inst.src0, base)) {
            Window(inst, origins_[inst.src0].path, static_cast<u32>(windowBegin), static_cast<u32>(windowEnd),
                   viaBuffer);
        }
        // Each pointer load adds one offset to the path, up to depth 3; loads through a deeper
        // pointer leave their results unknown. Buffer loads never extend a path.
        if (viaPointer && inst.src0 + 1u < kTracked && Consecutive(inst.src0, 2) &&
            origins_[inst.src0].path.depth < 3) {
            // Copied, not referenced: with s[2:5] loaded through s[2:3], the loop overwrites the
            // origins it is reading from.
            const Gpu::DescriptorPath pointer = origins_[inst.src0].path;
            // Dwords loaded through a pointer that may differ between paths are just as unsettled
            // as the pointer.
            const bool stable = origins_[inst.src0].stable && origins_[inst.src0 + 1].stable;
            for (u32 i = 0; i < n && inst.dst + i < kTracked; ++i) {
                SgprOrigin o{true, pointer, stable};
                o.path.offsets[pointer.depth] = 4 * offset + 4 * i;
                o.path.depth = static_cast<u8>(pointer.depth + 1);
                origins_[inst.dst + i] = o;
            }
            return;
        }
        Forget(inst.dst, n);
    }

    // Grows a range of the same source to take in the new bytes, gap included, or else appends
    // one. Instructions hold range indices, not offsets, so widening a range leaves earlier ones
    // valid, but ranges must not be removed or reordered. If the total limit is reached, the load
    // gets no range and no error is raised.
    void Window(Instruction& inst, const Gpu::DescriptorPath& path, u32 begin, u32 end, bool viaBuffer) {
        auto& ranges = analysis_.constantRanges;
        u32 total = 0;
        for (const ConstantRange& r : ranges) {
            total += r.end - r.begin;
        }
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            ConstantRange& r = ranges[i];
            if (!(r.path == path) || r.viaBufferDescriptor != (viaBuffer ? 1 : 0)) {
                continue;
            }
            const u32 mb = std::min(r.begin, begin);
            const u32 me = std::max(r.end, end);
            // The second test replaces the old size by the merged one in the total. With a range
            // of 0-64, a load of 960-1024 merges to exactly 1024 bytes; one of 1024-1040 would
            // make 1040, so the search goes on to other ranges of that source.
            if (me - mb <= kMaxWindowBytes && total - (r.end - r.begin) + (me - mb) <= kMaxConstantBytes) {
                r.begin = mb;
                r.end = me;
                inst.resource = static_cast<s16>(i);
                return;
            }
        }
        if (total + (end - begin) <= kMaxConstantBytes) {
            ranges.push_back({path, begin, end, static_cast<u8>(viaBuffer ? 1 : 0)});
            inst.resource = static_cast<s16>(ranges.size() - 1);
        }
    }

    const Input& input_;
    Program& program_;
    Analysis& analysis_;
    // Sized for scalar destinations above s103 as well, such as VCC and EXEC, so writes to them
    // can be recorded although they never serve as descriptors.
    std::array<SgprOrigin, 128> origins_;
    // Origin of the scalar last written to a lane, by key; a missing key means nothing is known of
    // that lane.
    std::unordered_map<u32, SgprOrigin> laneFacts_;
    const BranchIndex& index_;
    std::vector<Spans> spans_;
    std::vector<s32> spanAt_; // position of a branch target -> its spans, -1 for none
    std::string error_;
};

} // namespace

// Returns an empty string on success, otherwise the reason why a descriptor could not be assigned.
std::string AssignSlots(const Input& input, Program& program, const BranchIndex& index, Analysis& analysis) {
    return Walk(input, program, index, analysis).Run();
}

} // namespace Gcn
