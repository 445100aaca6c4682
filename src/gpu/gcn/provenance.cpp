// Scalar-register provenance: a forward data-flow pass to a fixed point over basic blocks.
// Every distinct value a register can hold gets a number the first time the pass meets it, so
// the sets that the iteration copies, compares and merges at every block visit are a few numbers
// each, and the values derived from a value (the pointer's high dword, the next dword) are
// worked out once.
#include "gpu/gcn/provenance.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <emmintrin.h>
#include <map>
#include <tuple>
#include <vector>

#include "gpu/gcn/branch_index.h"
#include "gpu/gcn/opcodes.h"

namespace Gcn {
namespace {

struct SourceValue {
    Gpu::DescriptorPath path;
    u32 added = 0;    // bytes added to the 64-bit pointer this dword is one half of
    u8 highHalf = 0;  // the high dword of such a pointer when added != 0

    friend bool operator==(const SourceValue&, const SourceValue&) = default;
};

// A 32-bit digest of a path: values whose digests differ differ.
u32 PathKey(const Gpu::DescriptorPath& p) {
    u32 k = (u32{p.root} << 8 | p.depth) * 0x9E3779B1u;
    k ^= p.offsets[0] * 0x85EBCA77u;
    k ^= p.offsets[1] * 0xC2B2AE3Du;
    return k ^ p.offsets[2] * 0x27D4EB2Fu;
}
u32 ValueKey(const SourceValue& v) { return PathKey(v.path) ^ (v.added * 0x165667B1u) ^ v.highHalf; }

// The numbered values of one pass. Numbers are handed out in order of first use and never
// change, so two sets hold the same values exactly when they hold the same numbers.
class ValueTable {
public:
    // Room for about `expected` values before the table grows.
    explicit ValueTable(std::size_t expected) {
        const u32 bits = std::max<u32>(kFirstBits, static_cast<u32>(std::bit_width(2 * expected)));
        slots_.assign(std::size_t{1} << bits, 0);
        shift_ = 64 - bits;
        entries_.reserve(expected);
    }

    u32 Number(const SourceValue& v) {
        const u32 key = ValueKey(v);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = Home(key);; at = (at + 1) & mask) {
            const u32 slot = slots_[at];
            if (slot == 0) {
                const auto id = static_cast<u32>(entries_.size());
                entries_.push_back({v, key});
                slots_[at] = id + 1;
                if (2 * entries_.size() > slots_.size()) {
                    Grow();
                }
                return id;
            }
            const Entry& e = entries_[slot - 1];
            if (e.key == key && e.value == v) {
                return slot - 1;
            }
        }
    }
    const SourceValue& operator[](u32 id) const { return entries_[id].value; }
    // High(id) for a value that can be the low dword of a pointer; kNone for a high dword.
    u32 HighOfLow(u32 id) { return entries_[id].value.highHalf == 0 ? High(id) : kNone; }
    // The high dword of the pointer whose low dword is value `id`.
    u32 High(u32 id) {
        if (entries_[id].high == kUnknown) {
            const SourceValue& low = entries_[id].value;
            const u32 high = Number({Gpu::NextDword(low.path, 1), low.added, static_cast<u8>(low.added != 0)});
            entries_[id].high = high;
        }
        return entries_[id].high;
    }
    // The value one dword after value `id`, with the same addition.
    u32 Next(u32 id) {
        if (entries_[id].next == kUnknown) {
            const SourceValue& v = entries_[id].value;
            const u32 next = Number({Gpu::NextDword(v.path, 1), v.added, v.highHalf});
            entries_[id].next = next;
        }
        return entries_[id].next;
    }

    // Value `id`, the low half of a pointer, with `c` more bytes added. The last constant
    // asked for is kept: a value mostly meets one addition.
    u32 Plus(u32 id, u32 c) {
        if (entries_[id].plus == kUnknown || entries_[id].plusConstant != c) {
            const SourceValue& v = entries_[id].value;
            const u32 sum = Number({v.path, v.added + c, 0});
            entries_[id].plusConstant = c;
            entries_[id].plus = sum;
        }
        return entries_[id].plus;
    }
    // The first dword that a load at `offset` reads through the pointer whose low half is value
    // `id` (of depth 2 at most). The last offset asked for is kept.
    u32 Loaded(u32 id, u32 offset) {
        if (entries_[id].loaded == kUnknown || entries_[id].loadOffset != offset) {
            const SourceValue& v = entries_[id].value;
            SourceValue d{v.path, 0, 0};
            d.path.offsets[v.path.depth] = v.added + offset;
            d.path.depth = static_cast<u8>(v.path.depth + 1);
            const u32 dword = Number(d);
            entries_[id].loadOffset = offset;
            entries_[id].loaded = dword;
        }
        return entries_[id].loaded;
    }

    // A number no value has.
    static constexpr u32 kNone = 0xFFFFFFFF;

private:
    static constexpr u32 kUnknown = 0xFFFFFFFF;
    static constexpr u32 kFirstBits = 8;
    struct Entry {
        SourceValue value;
        u32 key = 0;
        u32 high = kUnknown;
        u32 next = kUnknown;
        u32 plusConstant = 0;
        u32 plus = kUnknown;
        u32 loadOffset = 0;
        u32 loaded = kUnknown;
    };

    std::size_t Home(u32 key) const { return static_cast<std::size_t>((u64{key} * 0x9E3779B97F4A7C15ull) >> shift_); }
    void Grow() {
        std::vector<u32> slots(2 * slots_.size(), 0);
        --shift_;
        const std::size_t mask = slots.size() - 1;
        for (u32 id = 0; id < entries_.size(); ++id) {
            std::size_t at = Home(entries_[id].key);
            while (slots[at] != 0) {
                at = (at + 1) & mask;
            }
            slots[at] = id + 1;
        }
        slots_.swap(slots);
    }

    std::vector<Entry> entries_;
    std::vector<u32> slots_; // open addressing: value number + 1, 0 for an empty slot
    u32 shift_ = 0;
};

// Eight numbers at a time: the mask of lanes of `lo` and `hi` equal to the same lanes of the
// eight numbers at `items`, bit i for items[i].
inline int Matches(const u32* items, __m128i lo, __m128i hi) {
    const __m128i a = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(items)), lo);
    const __m128i b = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(items + 4)), hi);
    return _mm_movemask_ps(_mm_castsi128_ps(a)) | _mm_movemask_ps(_mm_castsi128_ps(b)) << 4;
}
inline __m128i Load4(const u32* items) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(items)); }
inline __m128i Broadcast(u32 v) { return _mm_set1_epi32(static_cast<int>(v)); }

// At most eight value numbers: further ones are dropped, which bounds the fixed-point
// iteration. Items past count are never looked at.
//
// Sets are mostly built an item at a time right before they are copied or searched. A read of
// all eight items at once cannot take items still on their way to memory and waits for them, so
// sets being built are searched an item at a time, and a copy reads a set an item at a time and
// writes it whole, for the whole reads of the registers' sets that follow.
struct SourceSet {
    static constexpr u8 kCapacity = 8;
    u32 items[kCapacity] = {};
    u8 count = 0;

    SourceSet() = default;
    SourceSet(const SourceSet& other) { *this = other; }
    SourceSet& operator=(const SourceSet& other) {
        const u32* o = other.items;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(items),
                         _mm_set_epi32(static_cast<int>(o[3]), static_cast<int>(o[2]), static_cast<int>(o[1]),
                                       static_cast<int>(o[0])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(items + 4),
                         _mm_set_epi32(static_cast<int>(o[7]), static_cast<int>(o[6]), static_cast<int>(o[5]),
                                       static_cast<int>(o[4])));
        count = other.count;
        return *this;
    }

    bool Contains(u32 v) const { return (Matches(items, Broadcast(v), Broadcast(v)) & ((1 << count) - 1)) != 0; }
    // Returns whether the item was added.
    bool Add(u32 v) {
        if (count >= kCapacity || Holds(v)) {
            return false;
        }
        items[count++] = v;
        return true;
    }
    // Adds an item known to be absent while the set has room.
    void Append(u32 v) { items[count++] = v; }
    // Adds the items of another set (of distinct items, as every set) while there is room.
    bool Merge(const SourceSet& other) {
        if (count >= kCapacity || other.count == 0) {
            return false;
        }
        // Which of the other items are new, found before any is added (the other's items differ
        // from each other, so adding one does not make another present): each item here
        // compared with all eight of the other's at once.
        const __m128i lo = Load4(other.items);
        const __m128i hi = Load4(other.items + 4);
        __m128i seenLo = _mm_setzero_si128();
        __m128i seenHi = _mm_setzero_si128();
        for (u8 i = 0; i < count; ++i) {
            const __m128i key = Broadcast(items[i]);
            seenLo = _mm_or_si128(seenLo, _mm_cmpeq_epi32(lo, key));
            seenHi = _mm_or_si128(seenHi, _mm_cmpeq_epi32(hi, key));
        }
        const int seen = _mm_movemask_ps(_mm_castsi128_ps(seenLo)) | _mm_movemask_ps(_mm_castsi128_ps(seenHi)) << 4;
        u32 fresh = ~static_cast<u32>(seen) & ((1u << other.count) - 1);
        const bool grew = fresh != 0;
        for (; fresh != 0 && count < kCapacity; fresh &= fresh - 1) {
            items[count++] = other.items[std::countr_zero(fresh)];
        }
        return grew;
    }
    // The same items in the same order.
    bool SameAs(const SourceSet& other) const {
        const int all = (1 << count) - 1;
        return count == other.count && (Matches(items, Load4(other.items), Load4(other.items + 4)) & all) == all;
    }
    void Clear() { count = 0; }
    const u32* begin() const { return items; }
    const u32* end() const { return items + count; }

private:
    // An item at a time, for sets being built.
    bool Holds(u32 v) const {
        for (u8 i = 0; i < count; ++i) {
            if (items[i] == v) {
                return true;
            }
        }
        return false;
    }
};

// The low halves that the latest s_add_u32 moved, each as the numbers of its value before the
// addition and after it: the carry in SCC. At most eight, as the sets it comes from.
struct CarrySet {
    static constexpr u8 kCapacity = 8;
    u32 before[kCapacity] = {};
    u32 after[kCapacity] = {};
    u8 count = 0;

    void Append(u32 from, u32 to) {
        before[count] = from;
        after[count++] = to;
    }
    bool Merge(const CarrySet& other) {
        if (count >= kCapacity || other.count == 0) {
            return false;
        }
        // As SourceSet::Merge: which of the other entries are new, before adding any.
        u32 fresh = 0;
        for (u8 i = 0; i < other.count; ++i) {
            const __m128i b = Broadcast(other.before[i]);
            const __m128i a = Broadcast(other.after[i]);
            const int both = Matches(before, b, b) & Matches(after, a, a);
            fresh |= (both & ((1 << count) - 1)) == 0 ? 1u << i : 0u;
        }
        const bool grew = fresh != 0;
        for (; fresh != 0 && count < kCapacity; fresh &= fresh - 1) {
            const int i = std::countr_zero(fresh);
            Append(other.before[i], other.after[i]);
        }
        return grew;
    }
    void Clear() { count = 0; }
};

constexpr u32 kTrackedScalars = 104;

// Calls f(r) for every register whose bit is set in the two-word mask, in ascending order.
template <typename F>
void ForEachBit(const u64 (&mask)[2], F&& f) {
    for (u32 w = 0; w < 2; ++w) {
        for (u64 bits = mask[w]; bits != 0; bits &= bits - 1) {
            f(64 * w + static_cast<u32>(std::countr_zero(bits)));
        }
    }
}

bool Bit(const u64 (&mask)[2], u32 r) { return ((mask[r / 64] >> (r % 64)) & 1) != 0; }

// The sets of s0-s103, the carry and the lane values at one point of the program. A state is
// copied and merged at every block visit, so only registers that hold values are stored and
// touched: a register whose live bit is clear is empty, whatever its storage holds.
//
// A block visit works on an overlay of the block's entry state: it reads the entry state's
// registers until it writes them, so a visit copies nothing but what its block writes, and a
// merge of its result needs to look only at those registers besides the ones passed through.
//
// Each live register carries a stamp that names its contents: two registers with one stamp hold
// the same values, so a merge passes over a register it merged before, unchanged since, at a
// glance. Copies keep the stamp; anything that changes a register draws a new one from the
// clock that all states of one pass share.
class ProvenanceState {
public:
    explicit ProvenanceState(u32* clock) : clock_(clock) {}
    ProvenanceState(const ProvenanceState& other) : clock_(other.clock_) { *this = other; }
    // A state of its own with the values `other` reads as.
    ProvenanceState& operator=(const ProvenanceState& other) {
        if (this == &other) {
            return *this;
        }
        base_ = nullptr;
        if (other.base_ == nullptr) {
            CopyRegisters(other, other.live_);
            live_[0] = other.live_[0];
            live_[1] = other.live_[1];
        } else {
            const u64 own[2] = {other.live_[0] & other.touched_[0], other.live_[1] & other.touched_[1]};
            const u64 passed[2] = {other.base_->live_[0] & ~other.touched_[0],
                                   other.base_->live_[1] & ~other.touched_[1]};
            CopyRegisters(other, own);
            CopyRegisters(*other.base_, passed);
            live_[0] = own[0] | passed[0];
            live_[1] = own[1] | passed[1];
        }
        carry = other.carry;
        lanes = other.lanes;
        return *this;
    }

    // Starts a visit: this state reads as `base` (a state of its own) until it is written.
    void Overlay(const ProvenanceState& base) {
        base_ = &base;
        live_[0] = live_[1] = 0;
        touched_[0] = touched_[1] = 0;
        carry = base.carry;
        if (!lanes.empty() || !base.lanes.empty()) {
            lanes = base.lanes;
        }
    }
    // Makes an overlay a state of its own.
    void Detach() {
        if (base_ == nullptr) {
            return;
        }
        const u64 passed[2] = {base_->live_[0] & ~touched_[0], base_->live_[1] & ~touched_[1]};
        CopyRegisters(*base_, passed);
        live_[0] |= passed[0];
        live_[1] |= passed[1];
        base_ = nullptr;
    }

    bool Live(u32 r) const { return r < kTrackedScalars && Bit(Holder(r).live_, r); }
    // The values of register r; empty for untracked registers.
    const SourceSet& Get(u32 r) const {
        static const SourceSet kEmpty;
        if (r >= kTrackedScalars) {
            return kEmpty;
        }
        const ProvenanceState& holder = Holder(r);
        return Bit(holder.live_, r) ? holder.scalars_[r] : kEmpty;
    }
    void Clear(u32 r) {
        if (r < kTrackedScalars) {
            live_[r / 64] &= ~(u64{1} << (r % 64));
            Touch(r);
        }
    }
    // Replaces register r's values by `values`.
    void Set(u32 r, const SourceSet& values) {
        if (r >= kTrackedScalars) {
            return;
        }
        if (values.count == 0) {
            Clear(r);
            return;
        }
        scalars_[r] = values;
        stamp_[r] = ++*clock_;
        MarkLive(r);
    }
    // Register r takes register `from`'s values (`from` may be r).
    void Copy(u32 r, u32 from) {
        if (r >= kTrackedScalars || r == from) {
            return;
        }
        if (!Live(from)) {
            Clear(r);
            return;
        }
        const ProvenanceState& holder = Holder(from);
        scalars_[r] = holder.scalars_[from];
        stamp_[r] = holder.stamp_[from];
        MarkLive(r);
    }
    // Adds `values` to register r's (either value may remain); true when it grew.
    bool AddValues(u32 r, const SourceSet& values) {
        if (r >= kTrackedScalars || values.count == 0 || &values == &Get(r)) {
            return false;
        }
        if (!Live(r)) {
            scalars_[r] = values;
            stamp_[r] = ++*clock_;
            MarkLive(r);
            return true;
        }
        if (&Holder(r) != this) {
            scalars_[r] = base_->scalars_[r];
            stamp_[r] = base_->stamp_[r];
            MarkLive(r);
        }
        if (!scalars_[r].Merge(values)) {
            return false;
        }
        stamp_[r] = ++*clock_;
        return true;
    }
    // Every register, the carry and the lanes of `from` into this state of its own; true when
    // anything grew.
    bool MergeFrom(const ProvenanceState& from) {
        bool grew = false;
        if (from.base_ == nullptr) {
            grew |= MergeRegisters(from, from.live_);
        } else {
            const u64 own[2] = {from.live_[0] & from.touched_[0], from.live_[1] & from.touched_[1]};
            grew |= MergeRegisters(from, own);
            // A block that loops to itself passes this state's own registers through.
            if (from.base_ != this) {
                const u64 passed[2] = {from.base_->live_[0] & ~from.touched_[0],
                                       from.base_->live_[1] & ~from.touched_[1]};
                grew |= MergeRegisters(*from.base_, passed);
            }
        }
        grew |= carry.Merge(from.carry);
        for (const auto& [key, set] : from.lanes) {
            grew |= lanes[key].Merge(set);
        }
        return grew;
    }

    CarrySet carry;
    std::map<u32, SourceSet> lanes; // 64 * vector register + lane -> stored scalar's sources

private:
    // The state whose storage holds register r: the base for registers an overlay has not written.
    const ProvenanceState& Holder(u32 r) const { return base_ != nullptr && !Bit(touched_, r) ? *base_ : *this; }
    void Touch(u32 r) { touched_[r / 64] |= u64{1} << (r % 64); }
    void MarkLive(u32 r) {
        live_[r / 64] |= u64{1} << (r % 64);
        Touch(r);
    }
    void CopyRegisters(const ProvenanceState& from, const u64 (&mask)[2]) {
        ForEachBit(mask, [&](u32 r) {
            scalars_[r] = from.scalars_[r];
            stamp_[r] = from.stamp_[r];
        });
    }
    // The registers of `mask`, all live in `from`.
    bool MergeRegisters(const ProvenanceState& from, const u64 (&mask)[2]) {
        const u64 fresh[2] = {mask[0] & ~live_[0], mask[1] & ~live_[1]};
        const u64 both[2] = {mask[0] & live_[0], mask[1] & live_[1]};
        CopyRegisters(from, fresh);
        live_[0] |= fresh[0];
        live_[1] |= fresh[1];
        bool grew = (fresh[0] | fresh[1]) != 0;
        ForEachBit(both, [&](u32 r) {
            if (stamp_[r] == from.stamp_[r]) {
                return;
            }
            if (scalars_[r].SameAs(from.scalars_[r])) {
                stamp_[r] = from.stamp_[r]; // the same values: the next merge sees it at once
            } else if (scalars_[r].Merge(from.scalars_[r])) {
                stamp_[r] = ++*clock_;
                grew = true;
            }
        });
        return grew;
    }

    u32* clock_;
    const ProvenanceState* base_ = nullptr;
    u64 live_[2] = {};
    u64 touched_[2] = {}; // an overlay's written registers
    union {
        SourceSet scalars_[kTrackedScalars];
    };
    u32 stamp_[kTrackedScalars]; // of the live registers
};

// What an instruction does to a state without lane values (the other instructions only drop
// lane values, by writing vector registers), and for scalar loads how they load.
enum StepKind : u16 {
    kMoves = 1,   // changes registers or the carry
    kRecords = 2, // records findings in the final pass
    kViaBuffer = 4,
    kViaPointer = 8,
    kDwordsShift = 4, // from here up: the dwords the load writes
};

struct BasicBlock {
    u32 first = 0;
    u32 end = 0; // exclusive
    u32 successors[2] = {};
    u8 successorCount = 0;
};

// The ranges read through pointers, each listed once: loops read the same range from many
// blocks, and the list is sorted at the end.
class ReadList {
public:
    explicit ReadList(std::vector<PointerRead>& reads) : reads_(reads), slots_(64, 0) {}

    void Add(const PointerRead& read) {
        const u32 key = PathKey(read.path) ^ (read.begin * 0x165667B1u) ^ (read.end * 0xD3A2646Cu);
        std::size_t mask = slots_.size() - 1;
        for (std::size_t at = (u64{key} * 0x9E3779B97F4A7C15ull) >> 32 & mask;; at = (at + 1) & mask) {
            if (slots_[at] == 0) {
                reads_.push_back(read);
                slots_[at] = static_cast<u32>(reads_.size());
                if (2 * reads_.size() > slots_.size()) {
                    Grow();
                }
                return;
            }
            const PointerRead& listed = reads_[slots_[at] - 1];
            if (listed.begin == read.begin && listed.end == read.end && listed.path == read.path) {
                return;
            }
        }
    }

private:
    void Grow() {
        std::vector<u32> slots(2 * slots_.size(), 0);
        const std::size_t mask = slots.size() - 1;
        for (u32 i = 0; i < reads_.size(); ++i) {
            const PointerRead& r = reads_[i];
            const u32 key = PathKey(r.path) ^ (r.begin * 0x165667B1u) ^ (r.end * 0xD3A2646Cu);
            std::size_t at = (u64{key} * 0x9E3779B97F4A7C15ull) >> 32 & mask;
            while (slots[at] != 0) {
                at = (at + 1) & mask;
            }
            slots[at] = i + 1;
        }
        slots_.swap(slots);
    }

    std::vector<PointerRead>& reads_;
    std::vector<u32> slots_; // position in reads_ + 1, 0 for an empty slot
};

struct Context {
    Analysis& analysis;
    ValueTable& values;
    ReadList reads;
    // By value number, the first dwords of the buffer descriptors listed: a value with nothing
    // added names its path alone.
    std::vector<u8> listedDescriptors;
};

// The byte window an s_load reads relative to its pointer.
struct PointerWindow {
    u64 offset = 0;
    u32 bytes = 0;
};

bool Tracked(u32 r) { return r < kTrackedScalars; }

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

// Value `low` of register r is the low half of a pointer whose high half is in register r + 1.
bool PairComplete(ValueTable& values, const ProvenanceState& s, u32 r, u32 low) {
    return s.Get(r + 1).Contains(values.HighOfLow(low));
}

// The values of its first dword a V# can come from, at most one per value of its first register;
// nothing is added to any of them.
using DescriptorValues = SourceSet;

// The V# in registers v..v+3 traces to these first-dword values.
DescriptorValues TraceDescriptor(ValueTable& values, const ProvenanceState& s, u32 v) {
    DescriptorValues found;
    if (v + 3 > kLastSgpr) {
        return found;
    }
    for (const u32 first : s.Get(v)) {
        if (values[first].added != 0 || values[first].highHalf != 0) {
            continue;
        }
        bool all = true;
        u32 dword = first;
        for (u32 k = 1; k <= 3 && all; ++k) {
            dword = values.Next(dword);
            all = s.Get(v + k).Contains(dword);
        }
        if (all) {
            found.Append(first);
        }
    }
    return found;
}

void AddBufferDescriptors(Context& ctx, const DescriptorValues& found) {
    for (const u32 first : found) {
        if (first >= ctx.listedDescriptors.size()) {
            ctx.listedDescriptors.resize(std::max<std::size_t>(2 * ctx.listedDescriptors.size(), first + 1), 0);
        }
        if (ctx.listedDescriptors[first] == 0) {
            ctx.listedDescriptors[first] = 1;
            ctx.analysis.bufferDescriptors.push_back(ctx.values[first].path);
        }
    }
}

void NoteUntrackedLoad(Analysis& analysis, u32 pc) {
    if (std::find(analysis.untrackedLoads.begin(), analysis.untrackedLoads.end(), pc) ==
        analysis.untrackedLoads.end()) {
        analysis.untrackedLoads.push_back(pc);
    }
}

// Records the ranges read through the pointer pair at register r; true when any pair was found.
bool RecordPointerRead(Context& ctx, const ProvenanceState& s, u32 r, PointerWindow window) {
    if (r >= kLastSgpr) {
        return false;
    }
    bool found = false;
    for (const u32 id : s.Get(r)) {
        const u32 added = ctx.values[id].added;
        if (!PairComplete(ctx.values, s, r, id) || u64{added} + window.offset + window.bytes >= 0x100000000ull) {
            continue;
        }
        found = true;
        const u32 begin = static_cast<u32>(added + window.offset);
        const u32 end = begin + window.bytes;
        if (begin < end) {
            ctx.reads.Add({ctx.values[id].path, begin, end});
        }
    }
    return found;
}

void Sop2(ValueTable& values, ProvenanceState& s, const Instruction& inst) {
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
            for (const u32 id : s.Get(reg)) {
                if (values[id].highHalf != 0 || u64{values[id].added} + c > 0xFFFFFFFFull) {
                    continue;
                }
                // Distinct sources stay distinct after adding one constant, and there are at
                // most eight of them.
                const u32 sum = values.Plus(id, c);
                result.Append(sum);
                s.carry.Append(id, sum);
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
            const SourceSet& high = s.Get(reg);
            for (u8 i = 0; i < s.carry.count; ++i) {
                if (high.Contains(values.High(s.carry.before[i]))) {
                    result.Add(values.High(s.carry.after[i]));
                }
            }
        }
    } else if (op == ScalarOp::CselectB32) {
        result.Merge(s.Get(inst.src0));
        result.Merge(s.Get(inst.src1));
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
            s.Clear(inst.dst);
        }
        return;
    } else {
        if (HasFlag(inst, OpFlag::Wide) && inst.dst != kLastSgpr) {
            s.Clear(inst.dst + 1u);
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
        s.Copy(inst.dst, inst.src0);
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
            s.Clear(inst.dst);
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
        s.Clear(inst.dst);
        if (ScalarDefs(inst).count == 2 && inst.dst != kLastSgpr) {
            s.Clear(inst.dst + 1u);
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

void ScalarLoad(Context& ctx, ProvenanceState& s, const Instruction& inst, u16 step, bool final) {
    ValueTable& values = ctx.values;
    const bool viaBuffer = (step & kViaBuffer) != 0;
    const bool viaPointer = (step & kViaPointer) != 0;
    const u32 n = step >> kDwordsShift;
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
            const DescriptorValues found = TraceDescriptor(values, s, inst.src0);
            AddBufferDescriptors(ctx, found);
            if (found.count == 0 && inst.resource < 0) {
                NoteUntrackedLoad(ctx.analysis, inst.pc);
            }
        }
    } else if (viaPointer && final && inst.resource < 0) {
        if (!constant || !RecordPointerRead(ctx, s, inst.src0, {offset, 4 * n})) {
            NoteUntrackedLoad(ctx.analysis, inst.pc);
        }
    }
    // The first dword each pointer loads; dword i of the load is the i-th dword after it.
    SourceSet first;
    if (viaPointer && constant && inst.src0 < kLastSgpr && n != 0) {
        const SourceSet& highs = s.Get(inst.src0 + 1u);
        for (const u32 id : s.Get(inst.src0)) {
            if (values[id].path.depth > 2 || u64{values[id].added} + offset + 4 * n >= 0x100000000ull ||
                !highs.Contains(values.HighOfLow(id))) {
                continue;
            }
            // Two pointers load the same dword i exactly when they load the same first dword,
            // so the first dword alone decides whether this pointer adds anything.
            first.Add(values.Loaded(id, static_cast<u32>(offset)));
        }
    }
    for (u32 i = 0; i < n && inst.dst + i < kTrackedScalars; ++i) {
        if (i != 0) {
            for (u8 k = 0; k < first.count; ++k) {
                first.items[k] = values.Next(first.items[k]);
            }
        }
        s.Set(inst.dst + i, first);
    }
}

void Buffer(Context& ctx, const ProvenanceState& s, const Instruction& inst, bool final) {
    if (!final) {
        return;
    }
    const DescriptorValues found = TraceDescriptor(ctx.values, s, 4 * ((inst.word1 >> 16) & 0x1F));
    AddBufferDescriptors(ctx, found);
    // Byte and short loads read guest memory through their V# as dword loads do, so an untraced
    // one is listed as well.
    const bool noted =
        HasFlag(inst, OpFlag::Format) || HasFlag(inst, OpFlag::Dword) || HasFlag(inst, OpFlag::Narrow);
    if (found.count == 0 && noted) {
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
        s.Clear(inst.sdst);
        if (inst.sdst != kLastSgpr) {
            s.Clear(inst.sdst + 1u);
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
        s.Clear(inst.dst);
    } else if (op == VectorOp::WritelaneB32) {
        if (inlineLane) {
            s.lanes[64 * inst.dst + (inst.src1 - kInlineZero)] = s.Get(inst.src0);
        } else {
            EraseLanes(s, inst.dst, 1);
        }
    }
}

// Applies one instruction; with `final` also records findings into the context's analysis.
void TraceScalars(Context& ctx, ProvenanceState& state, const Instruction& inst, u16 step, bool final) {
    if (!state.lanes.empty() && !Is(inst, VectorOp::WritelaneB32)) {
        const RegisterRange v = VectorDefs(inst);
        EraseLanes(state, v.first, v.count);
    }
    switch (static_cast<Encoding>(inst.encoding)) {
    case Encoding::SOP2:
        Sop2(ctx.values, state, inst);
        break;
    case Encoding::SOPK:
        if (HasFlag(inst, OpFlag::Hwreg)) {
            break; // a hardware register: no SGPR and no SCC change
        }
        if (!HasFlag(inst, OpFlag::Compare)) {
            state.Clear(inst.dst);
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
        ScalarLoad(ctx, state, inst, step, final);
        break;
    case Encoding::MUBUF:
    case Encoding::MTBUF:
        Buffer(ctx, state, inst, final);
        break;
    case Encoding::VALU:
        Valu(state, inst);
        break;
    default:
        break;
    }
}

std::vector<u16> StepKinds(const Program& program) {
    std::vector<u16> kinds(program.instructions.size(), 0);
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const Instruction& inst = program.instructions[i];
        switch (static_cast<Encoding>(inst.encoding)) {
        case Encoding::SOP2:
        case Encoding::SOPK:
        case Encoding::SOP1:
        case Encoding::SOPC:
            kinds[i] = kMoves;
            break;
        case Encoding::SMRD:
            kinds[i] = static_cast<u16>(kMoves | kRecords | (HasFlag(inst, OpFlag::Buffer) ? kViaBuffer : 0) |
                                        (HasFlag(inst, OpFlag::Pointer) ? kViaPointer : 0) |
                                        ScalarDefs(inst).count << kDwordsShift);
            break;
        case Encoding::MUBUF:
        case Encoding::MTBUF:
            kinds[i] = kRecords;
            break;
        case Encoding::VALU: {
            const auto op = static_cast<VectorOp>(inst.opcode);
            const bool clears = IsCompare(inst.opcode) || HasFlag(inst, OpFlag::Carry);
            const bool reads = op == VectorOp::ReadlaneB32 || op == VectorOp::ReadfirstlaneB32;
            const bool moves =
                (clears && Tracked(inst.sdst)) || (reads && Tracked(inst.dst)) || op == VectorOp::WritelaneB32;
            kinds[i] = moves ? kMoves : 0;
            break;
        }
        default:
            break;
        }
    }
    return kinds;
}

// Blocks start at instruction 0, at branch targets and after every end or branch.
std::vector<BasicBlock> BuildBlocks(const Program& program, const BranchIndex& index) {
    const auto& insts = program.instructions;
    std::vector<BasicBlock> blocks;
    if (insts.empty()) {
        return blocks;
    }
    std::vector<u8> starts(insts.size() + 1, 0);
    starts[0] = 1;
    for (std::size_t i = 0; i < insts.size(); ++i) {
        starts[i] |= index.IsTarget(i) ? 1 : 0;
        // Only program-flow instructions end or branch.
        const Instruction& inst = insts[i];
        if (inst.encoding == static_cast<u8>(Encoding::SOPP) && (IsEnd(inst) || IsBranch(inst))) {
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

void TraceProvenance(const Program& program, const BranchIndex& index, Analysis& analysis) {
    const std::vector<BasicBlock> blocks = BuildBlocks(program, index);
    if (blocks.empty()) {
        return;
    }
    // Most values come from the loads and additions of a block, one or a few per instruction.
    ValueTable values(program.instructions.size() / 2);
    Context context{analysis, values, ReadList(analysis.pointerReads), {}};
    const std::vector<u16> kinds = StepKinds(program);
    // States live in one pool, which never holds more than one per block and the working one, so
    // reserving that keeps them in place. A block's state is -1 until the block is first reached;
    // the working state is handed over, not copied, to the last successor it reaches first, and the
    // final pass runs on the states themselves.
    std::vector<ProvenanceState> pool;
    pool.reserve(blocks.size() + 1);
    u32 clock = 0;
    auto fresh = [&]() {
        pool.emplace_back(&clock);
        return static_cast<s32>(pool.size() - 1);
    };
    std::vector<s32> in(blocks.size(), -1);
    std::vector<u8> queued(blocks.size(), 0);
    in[0] = fresh();
    const u32 seeded = std::min<u32>(program.userSgprCount, 16);
    for (u32 i = 0; i < seeded; ++i) {
        SourceSet own;
        own.Append(values.Number({{static_cast<u8>(i), 0, {}}, 0, 0}));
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
        state.Overlay(pool[in[b]]);
        for (u32 i = blocks[b].first; i < blocks[b].end; ++i) {
            if ((kinds[i] & kMoves) != 0 || !state.lanes.empty()) {
                TraceScalars(context, state, program.instructions[i], kinds[i], false);
            }
        }
        for (u8 k = 0; k < blocks[b].successorCount; ++k) {
            const u32 s = blocks[b].successors[k];
            bool changed = true;
            if (in[s] >= 0) {
                changed = pool[in[s]].MergeFrom(state);
            } else if (k + 1 == blocks[b].successorCount) {
                state.Detach();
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
        // Nothing after a block's last finding changes what the pass records.
        u32 end = blocks[b].end;
        while (end > blocks[b].first && (kinds[end - 1] & kRecords) == 0) {
            --end;
        }
        ProvenanceState& state = pool[in[b]];
        for (u32 i = blocks[b].first; i < end; ++i) {
            if (kinds[i] != 0 || !state.lanes.empty()) {
                TraceScalars(context, state, program.instructions[i], kinds[i], true);
            }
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
