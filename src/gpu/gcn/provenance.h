#pragma once
// Value-set provenance of the scalar registers over the control-flow graph: where buffer
// descriptors and 64-bit pointers come from, following pointer arithmetic, selects and joins.
#include <map>
#include <vector>

#include "gpu/gcn/analysis.h"

namespace Gcn {

struct SourceValue {
    Gpu::DescriptorPath path;
    u32 added = 0;    // bytes added to the 64-bit pointer this dword is one half of
    u8 highHalf = 0;  // the high dword of such a pointer when added != 0

    friend bool operator==(const SourceValue&, const SourceValue&) = default;
};

// At most eight values: further ones are dropped, which bounds the fixed-point iteration.
template <typename T>
struct BoundedSet {
    static constexpr u8 kCapacity = 8;
    T values[kCapacity] = {};
    u8 count = 0;

    bool Contains(const T& v) const {
        for (u8 i = 0; i < count; ++i) {
            if (values[i] == v) {
                return true;
            }
        }
        return false;
    }
    // Returns whether a value was added.
    bool Add(const T& v) {
        if (count >= kCapacity || Contains(v)) {
            return false;
        }
        values[count++] = v;
        return true;
    }
    bool Merge(const BoundedSet& other) {
        bool grew = false;
        for (u8 i = 0; i < other.count; ++i) {
            grew |= Add(other.values[i]);
        }
        return grew;
    }
    // Values past count are never read, so emptying touches only the count.
    void Clear() { count = 0; }
    const T* begin() const { return values; }
    const T* end() const { return values + count; }
};

using SourceSet = BoundedSet<SourceValue>;

// One low half that the latest s_add_u32 moved from addedBefore to addedAfter: the carry in SCC.
struct CarryEntry {
    Gpu::DescriptorPath path;
    u32 addedBefore = 0;
    u32 addedAfter = 0;

    friend bool operator==(const CarryEntry&, const CarryEntry&) = default;
};
using CarrySet = BoundedSet<CarryEntry>;

inline constexpr u32 kTrackedScalars = 104;

struct ProvenanceState {
    SourceSet scalars[kTrackedScalars];
    CarrySet carry;
    std::map<u32, SourceSet> lanes; // 64 * vector register + lane -> stored scalar's sources
};

struct BasicBlock {
    u32 first = 0;
    u32 end = 0; // exclusive
    u32 successors[2] = {};
    u8 successorCount = 0;
};

struct ProvenanceContext {
    Analysis& analysis;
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
void TraceProvenance(const Program& program, Analysis& analysis);

} // namespace Gcn
