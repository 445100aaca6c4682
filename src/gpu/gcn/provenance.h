#pragma once
// Value-set provenance of the scalar registers over the control-flow graph: where buffer
// descriptors and 64-bit pointers come from, following pointer arithmetic, selects and joins.
#include <map>
#include <unordered_map>
#include <vector>

#include "gpu/gcn/analysis.h"

namespace Gcn {

class BranchIndex;

struct SourceValue {
    Gpu::DescriptorPath path;
    u32 added = 0;    // bytes added to the 64-bit pointer this dword is one half of
    u8 highHalf = 0;  // the high dword of such a pointer when added != 0

    // Without early exits: the fixed-point iteration compares values more than it does anything
    // else, and most compared values differ in one field only.
    friend bool operator==(const SourceValue& a, const SourceValue& b) {
        const u32 bytes = static_cast<u32>(a.path.root ^ b.path.root) | static_cast<u32>(a.path.depth ^ b.path.depth) |
                          static_cast<u32>(a.highHalf ^ b.highHalf);
        return (bytes | (a.path.offsets[0] ^ b.path.offsets[0]) | (a.path.offsets[1] ^ b.path.offsets[1]) |
                (a.path.offsets[2] ^ b.path.offsets[2]) | (a.added ^ b.added)) == 0;
    }
};

// A 32-bit digest of a path: values whose digests differ differ.
inline u32 PathKey(const Gpu::DescriptorPath& p) {
    u32 k = (u32{p.root} << 8 | p.depth) * 0x9E3779B1u;
    k ^= p.offsets[0] * 0x85EBCA77u;
    k ^= p.offsets[1] * 0xC2B2AE3Du;
    return k ^ p.offsets[2] * 0x27D4EB2Fu;
}
inline u32 SetKey(const SourceValue& v) { return PathKey(v.path) ^ (v.added * 0x165667B1u) ^ v.highHalf; }

// At most eight values: further ones are dropped, which bounds the fixed-point iteration.
// Values past count are never read, so they are left uninitialised and neither emptying nor
// copying touches them. Each value keeps its digest (SetKey), which a search compares first.
template <typename T>
struct BoundedSet {
    static constexpr u8 kCapacity = 8;
    union {
        T values[kCapacity];
    };
    u32 keys[kCapacity];
    u8 count = 0;

    BoundedSet() {}
    BoundedSet(const BoundedSet& other) : count(other.count) { CopyValues(other); }
    BoundedSet& operator=(const BoundedSet& other) {
        count = other.count;
        CopyValues(other);
        return *this;
    }

    bool Contains(const T& v) const { return Find(v, SetKey(v)); }
    // Returns whether a value was added.
    bool Add(const T& v) { return Add(v, SetKey(v)); }
    // Adds a value known to be absent while the set has room.
    void Append(const T& v) {
        keys[count] = SetKey(v);
        values[count++] = v;
    }
    bool Merge(const BoundedSet& other) {
        bool grew = false;
        for (u8 i = 0; i < other.count && count < kCapacity; ++i) {
            grew |= Add(other.values[i], other.keys[i]);
        }
        return grew;
    }
    // The same values in the same order.
    bool SameAs(const BoundedSet& other) const {
        if (count != other.count) {
            return false;
        }
        for (u8 i = 0; i < count; ++i) {
            if (keys[i] != other.keys[i] || !(values[i] == other.values[i])) {
                return false;
            }
        }
        return true;
    }
    void Clear() { count = 0; }
    const T* begin() const { return values; }
    const T* end() const { return values + count; }

private:
    bool Find(const T& v, u32 key) const {
        for (u8 i = 0; i < count; ++i) {
            if (keys[i] == key && values[i] == v) {
                return true;
            }
        }
        return false;
    }
    bool Add(const T& v, u32 key) {
        if (count >= kCapacity || Find(v, key)) {
            return false;
        }
        keys[count] = key;
        values[count++] = v;
        return true;
    }
    void CopyValues(const BoundedSet& other) {
        for (u8 i = 0; i < other.count; ++i) {
            keys[i] = other.keys[i];
            values[i] = other.values[i];
        }
    }
};

using SourceSet = BoundedSet<SourceValue>;

// One low half that the latest s_add_u32 moved from addedBefore to addedAfter: the carry in SCC.
struct CarryEntry {
    Gpu::DescriptorPath path;
    u32 addedBefore = 0;
    u32 addedAfter = 0;

    friend bool operator==(const CarryEntry&, const CarryEntry&) = default;
};
inline u32 SetKey(const CarryEntry& e) {
    return PathKey(e.path) ^ (e.addedBefore * 0x165667B1u) ^ (e.addedAfter * 0xD3A2646Cu);
}
using CarrySet = BoundedSet<CarryEntry>;

inline constexpr u32 kTrackedScalars = 104;

// The sets of s0-s103, the carry and the lane values at one point of the program. A state is
// copied and merged at every block visit of the fixed-point iteration, so only registers that hold
// values are stored and touched: a register whose live bit is clear is empty, whatever its
// storage holds. Each live register carries a stamp that names its contents: two states whose
// register has one stamp hold the same values in it, so a merge skips it without comparing.
class ProvenanceState {
public:
    // Stamps are drawn from `stamps`, shared by every state of one pass.
    explicit ProvenanceState(u32* stamps = nullptr) : stamps_(stamps) {}
    ProvenanceState(const ProvenanceState& other) { *this = other; }
    ProvenanceState& operator=(const ProvenanceState& other);

    bool Live(u32 r) const { return r < kTrackedScalars && ((live_[r / 64] >> (r % 64)) & 1) != 0; }
    // The values of register r; empty for untracked registers.
    const SourceSet& Get(u32 r) const {
        static const SourceSet kEmpty;
        return Live(r) ? scalars_[r] : kEmpty;
    }
    void Clear(u32 r);
    // Replaces register r's values by `values`.
    void Set(u32 r, const SourceSet& values);
    // Register r takes register `from`'s values of `source` (which may be this state).
    void Copy(u32 r, const ProvenanceState& source, u32 from);
    // Adds `values` to register r's (either value may remain); true when it grew.
    bool AddValues(u32 r, const SourceSet& values);
    // Adds `from`'s values of register r to this state's register r; true when it grew.
    bool MergeRegister(u32 r, const ProvenanceState& from);
    // Every register, the carry and the lanes; true when anything grew.
    bool MergeFrom(const ProvenanceState& from);

    CarrySet carry;
    std::map<u32, SourceSet> lanes; // 64 * vector register + lane -> stored scalar's sources

private:
    void MarkLive(u32 r, u32 stamp) {
        live_[r / 64] |= u64{1} << (r % 64);
        stamp_[r] = stamp;
    }
    u32 FreshStamp() { return ++*stamps_; }

    u32* stamps_ = nullptr;
    u64 live_[2] = {};
    u32 stamp_[kTrackedScalars];
    union {
        SourceSet scalars_[kTrackedScalars];
    };
};

struct BasicBlock {
    u32 first = 0;
    u32 end = 0; // exclusive
    u32 successors[2] = {};
    u8 successorCount = 0;
};

struct ProvenanceContext {
    Analysis& analysis;
    // PathKey -> position of every path in analysis.bufferDescriptors, so that the final pass
    // compares a found path only with the few listed paths of its key.
    std::unordered_multimap<u32, u32> descriptorKeys;
};

// The byte window an s_load reads relative to its pointer.
struct PointerWindow {
    u64 offset = 0;
    u32 bytes = 0;
};

// Applies one instruction; with `final` also records findings into the context's analysis.
void TraceScalars(ProvenanceContext& context, ProvenanceState& state, const Instruction& inst, bool final);
// Records the ranges read through the pointer pair at register r; true when any pair was found.
bool RecordPointerRead(Analysis& analysis, const ProvenanceState& state, u32 r, PointerWindow window);
void NoteUntrackedLoad(Analysis& analysis, u32 pc);

// The whole pass: fills bufferDescriptors, untrackedLoads and pointerReads.
// `index` is the program's branch index.
void TraceProvenance(const Program& program, const BranchIndex& index, Analysis& analysis);

} // namespace Gcn
