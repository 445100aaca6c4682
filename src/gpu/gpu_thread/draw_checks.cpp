/*
 * Walks a submission's command buffers, mirrors the shader registers they set and inspects the
 * buffers that each checked draw hands to its vertex shader, raising an incident for corrupt
 * bones, vertices or reads. BeginChecks must come first, then CheckCommandBuffer, which calls
 * CheckDraw at the draw packets, then EndChecks. All of them share the one Checks object behind
 * State(), which has no lock, so these calls must not overlap. Poses seen during a submission wait
 * in a pending list and become history only in EndChecks. The shared incident count stops further
 * raises once it passes its limit.
 */
#include "gpu/gpu_thread/draw_checks.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "diagnostics/live_boom.h"
#include "gpu/guest_memory/gpu_access.h"
#include "gpu/guest_memory/page_state.h"

namespace Zeph::LiveBoom {

namespace {

constexpr u32 kShadowRegs = 1024;
constexpr u32 kMaxDepth = 5;
constexpr u32 kIncidentLimit = 15; // raises go on while at most this many were accepted
constexpr u64 kLowestAddress = 0x10000;
constexpr u64 kMirrorLimit = 0x800000000; // 32 GiB
// Size of the stack array in MedianAnchor; bones past this count do not influence the anchor.
constexpr u32 kMedianBones = 512;

constexpr u32 kOpClearState = 0x12;
constexpr u32 kOpDrawIndex2 = 0x27;
constexpr u32 kOpDrawIndexAuto = 0x2D;
constexpr u32 kOpDrawIndexOffset2 = 0x35;
constexpr u32 kOpIndirectBuffer = 0x3F;
constexpr u32 kOpSetShReg = 0x76;

// Indexes into the register shadow, in the numbering that the first body dword of a register write
// uses.
constexpr u32 kPgmLoVs = 0x48;
constexpr u32 kPgmHiVs = 0x49;
constexpr u32 kUserDataVs = 0x4C;

// Bits of a reason mask; the incidents built here carry one each.
constexpr u32 kReasonBadBone = 0x01;
constexpr u32 kReasonVelocitySplit = 0x02;
constexpr u32 kReasonBoneJump = 0x04;
constexpr u32 kReasonBadVertex = 0x08;
constexpr u32 kReasonDrawRead = 0x80;

// Float vertex data formats and their element sizes.
struct FloatFormat {
    u32 dataFormat;
    u32 bytes;
};
constexpr FloatFormat kFloatFormats[] = {{4, 4}, {11, 8}, {13, 12}, {14, 16}};

// Returns 0 for a format that is not in the table, which makes CheckVertexBuffer skip the buffer.
u32 ElementBytes(u32 dataFormat) {
    for (const FloatFormat& f : kFloatFormats) {
        if (f.dataFormat == dataFormat) {
            return f.bytes;
        }
    }
    return 0;
}

struct BufferView {
    u64 base;
    u32 stride;
    u32 records;
    u32 dataFormat;
    u32 numberFormat;
};

// Unpacks a four-dword buffer descriptor. The base has 48 bits, the upper 16 in the low half of
// v[1], and the stride sits above them: v[1] = 0x00400008 gives upper base bits 0x8 and stride
// 0x40.
BufferView ReadDescriptor(const u32* v) {
    return {v[0] | u64{v[1] & 0xFFFF} << 32, (v[1] >> 16) & 0x3FFF, v[2], (v[3] >> 15) & 0xF, (v[3] >> 12) & 7};
}

// A bone palette of 64-byte matrices. CheckDraw fills one in only after the whole range proved
// readable, and the palette checks rely on that when they read the memory directly.
struct Palette {
    u64 base;
    u32 records;
    u32 slot;
};

// The poses of one bone count by the grid cell of their anchor, for the anchor move allowed when
// the index was made: only the cells within the move of an anchor can hold a pose that near.
struct PoseIndex {
    // Marks both a free slot and the end of a pose chain.
    static constexpr u32 kNone = ~0u;
    struct Cell {
        u64 key = 0;
        u32 head = kNone; // kNone: a free slot
    };
    f32 cell = 0.0f;
    std::vector<Cell> cells; // open addressing by cell key: the cell's first pose
    std::vector<u32> next;   // each pose's next pose in its cell

    // Linear probing that stops at the key or at a free slot. It ends because EndChecks makes the
    // table a power of two with at least twice as many slots as poses, so a free slot exists.
    u32 Head(u64 key) const {
        const u64 mask = cells.size() - 1;
        for (u64 at = key & mask;; at = (at + 1) & mask) {
            if (cells[at].head == kNone || cells[at].key == key) {
                return cells[at].head;
            }
        }
    }
};

// A set of 64-bit keys emptied once per submission: open addressing, no removal.
class KeySet {
public:
    // True when the key was not in the set.
    bool Insert(u64 key) {
        // This value marks free slots and cannot be stored as a key, so a flag remembers it
        // instead.
        if (key == kFree) {
            return !std::exchange(hasFree_, true);
        }
        // Keeps the table at most half full, which also guarantees that the probe below ends. With
        // 1024 slots the 513th key makes it grow; an empty table grows on its first key.
        if (2 * (count_ + 1) > slots_.size()) {
            Grow();
        }
        const u64 mask = slots_.size() - 1;
        for (u64 at = Hash(key) & mask;; at = (at + 1) & mask) {
            if (slots_[at] == key) {
                return false;
            }
            if (slots_[at] == kFree) {
                slots_[at] = key;
                ++count_;
                return true;
            }
        }
    }
    void Clear() {
        if (count_ != 0) {
            std::fill(slots_.begin(), slots_.end(), kFree);
        }
        count_ = 0;
        hasFree_ = false;
    }

private:
    static constexpr u64 kFree = ~0ull;
    // The low bits of the product depend only on the low bits of the key, which alignment makes
    // alike for many addresses, so they are shifted out.
    static u64 Hash(u64 key) { return (key * 0x9E3779B97F4A7C15ull) >> 20; }
    void Grow() {
        // Doubling from 1024 keeps the size a power of two, as the probe mask needs. The count
        // restarts at 0 because Insert counts every key again; the larger table cannot grow during
        // that.
        std::vector<u64> old = std::move(slots_);
        slots_.assign(std::max<size_t>(1024, 2 * old.size()), kFree);
        count_ = 0;
        for (u64 key : old) {
            if (key != kFree) {
                Insert(key);
            }
        }
    }

    std::vector<u64> slots_;
    size_t count_ = 0;
    bool hasFree_ = false;
};

// One submission's state; the shadow, the history and the pending poses outlive it.
struct Checks {
    // Last values written to the shader registers. Not reset between submissions, because a draw
    // may rely on registers set in an earlier one.
    std::array<u32, kShadowRegs> shadow{};
    KeySet seenPalettes;
    KeySet seenVertexBuffers;
    KeySet seenVelocityPairs;
    KeySet seenJumpPalettes;
    std::vector<CheckRange> resting;
    std::vector<CheckRange> frame;
    std::map<u32, std::vector<Pose>> history;
    std::map<u32, PoseIndex> index;
    std::vector<u32> candidates; // scratch of the jump check
    // Poses taken during the current submission; EndChecks moves them into the history.
    std::vector<Pose> pending;
    std::vector<Translation> translations; // scratch of the jump check
    std::vector<f32> relative;
    std::vector<f32> squares;
    std::vector<std::vector<f32>> spare; // storage of dropped poses, for new ones
};

Checks& State() {
    // Allocated once and never destroyed, so it stays usable during process exit.
    static Checks* checks = new Checks();
    return *checks;
}

// Ranges are half-open, so [0x1000, 0x2000) and [0x2000, 0x3000) do not overlap.
bool Overlaps(std::span<const CheckRange> ranges, u64 begin, u64 end) {
    for (const CheckRange& r : ranges) {
        if (r.begin < end && begin < r.end) {
            return true;
        }
    }
    return false;
}

bool Finite(f32 x) { return std::isfinite(x); }

void Bone(u64 base, u32 b, f32 (&m)[16]) { std::memcpy(m, reinterpret_cast<const void*>(base + 64ull * b), 64); }

// 1 to 3 submissions before `now`.
bool Recent(u64 then, u64 now) { return then < now && now - then <= 3; }

template <typename... Args>
void Note(Incident& incident, const char* format, Args... args) {
    std::snprintf(incident.note, sizeof(incident.note), format, args...);
}

Incident DrawIncident(u32 reason, u64 submission, u32 drawIdx, u64 vsAddr) {
    Incident i{};
    i.reasonMask = reason;
    i.frame = submission;
    i.drawIdx = drawIdx;
    i.vsAddr = vsAddr;
    return i;
}

// Only accepted incidents count. Callers test `<= 15` before raising, so reports stop after the
// sixteenth accepted one.
void Raise(Incident& incident, u32& incidents) {
    if (ProcessModel().RaiseIncident(incident)) {
        ++incidents;
    }
}

// The first component of the buffer that is not finite or not below `limit` in magnitude. Blocks
// of vertices are tested without a branch per component; a block that fails is searched again.
template <u32 N>
bool FirstBad(const BufferView& d, f32 limit, u32& vertex, f32& value) {
    // The outputs are written only when a bad component is found. The element must fit in the
    // stride, or the last vertex would be read past the end of the buffer.
    constexpr u32 kBlock = 32;
    const u8* base = reinterpret_cast<const u8*>(d.base);
    for (u32 first = 0; first < d.records; first += kBlock) {
        const u32 last = std::min(first + kBlock, d.records);
        bool bad = false;
        for (u32 v = first; v < last; ++v) {
            f32 c[N];
            std::memcpy(c, base + u64{v} * d.stride, sizeof(c));
            for (u32 k = 0; k < N; ++k) {
                // NaN fails the comparison too.
                bad |= !(std::fabs(c[k]) < limit);
            }
        }
        if (!bad) {
            continue;
        }
        for (u32 v = first; v < last; ++v) {
            f32 c[N];
            std::memcpy(c, base + u64{v} * d.stride, sizeof(c));
            for (u32 k = 0; k < N; ++k) {
                if (!(std::fabs(c[k]) < limit)) {
                    vertex = v;
                    value = c[k];
                    return true;
                }
            }
        }
    }
    return false;
}

bool FirstBadComponent(const BufferView& d, u32 components, f32 limit, u32& vertex, f32& value) {
    // No gaps between vertices, so the buffer can be read as one array and the vertex worked out
    // from the float's position.
    if (d.stride == components * 4) {
        // Packed: one run of floats, tested a block at a time.
        constexpr u64 kBlock = 64;
        const u64 n = u64{d.records} * components;
        const f32* floats = reinterpret_cast<const f32*>(d.base);
        for (u64 first = 0; first < n; first += kBlock) {
            const u64 count = std::min(kBlock, n - first);
            const f32* block = floats + first;
            u32 bad = 0;
            // A constant trip count lets the compiler vectorise the loop for whole blocks; the
            // tail of fewer than 64 floats takes the other branch.
            if (count == kBlock) {
                for (u64 k = 0; k < kBlock; ++k) {
                    // Written as a negated comparison so that NaN, which compares false, counts as
                    // bad.
                    bad |= !(std::fabs(block[k]) < limit) ? 1u : 0u;
                }
            } else {
                for (u64 k = 0; k < count; ++k) {
                    bad |= !(std::fabs(block[k]) < limit) ? 1u : 0u;
                }
            }
            if (bad == 0) {
                continue;
            }
            for (u64 k = 0; k < count; ++k) {
                if (!(std::fabs(block[k]) < limit)) {
                    // With three components, float 66 belongs to vertex 22.
                    vertex = static_cast<u32>((first + k) / components);
                    value = block[k];
                    return true;
                }
            }
        }
        return false;
    }
    switch (components) {
    case 1:
        return FirstBad<1>(d, limit, vertex, value);
    case 2:
        return FirstBad<2>(d, limit, vertex, value);
    case 3:
        return FirstBad<3>(d, limit, vertex, value);
    default:
        return FirstBad<4>(d, limit, vertex, value);
    }
}

void CheckVertexBuffer(Checks& s, const Config& config, const BufferView& d, u32 slot, u64 submission, u32 drawIdx,
                       u64 vsAddr, u32 flags, u32& incidents) {
    // Cheap filters on the descriptor come before any memory is touched, since user registers need
    // not hold a descriptor at all.
    if (d.stride < 12 || d.stride > 256 || d.records < 3 || d.records > 65536 || d.numberFormat != 7) {
        return;
    }
    const u32 element = ElementBytes(d.dataFormat);
    // An element no longer than the stride keeps the last vertex inside stride * records, the
    // range tested for readability below. Tightly packed four-float buffers are left out.
    if (element == 0 || d.stride < element || (d.stride == 16 && d.dataFormat == 14)) {
        return;
    }
    const u64 length = u64{d.stride} * d.records;
    // Done before the frame and duplicate tests, so that each draw's read is recorded even when
    // the buffer's contents were already checked.
    if ((flags & kGuards) != 0) {
        CheckDrawRead(submission, drawIdx, vsAddr, d.base, length, slot, incidents);
    }
    if (!Overlaps(s.frame, d.base, d.base + length) || !GuestMemory::RangeReadable(d.base, length)) {
        return;
    }
    // Count and stride occupy separate bit fields, so the same base with another layout is checked
    // again. The key is inserted only after the readability test; a buffer that fails it can still
    // be checked by a later draw.
    const u64 key = d.base ^ (u64{d.records} << 40 | u64{d.stride} << 28);
    if (!s.seenVertexBuffers.Insert(key)) {
        return;
    }
    const bool mayRaise = incidents <= kIncidentLimit;
    u32 v = 0;
    f32 value = 0.0f;
    if (!FirstBadComponent(d, element / 4, config.vertexAbsMax, v, value) || !mayRaise) {
        return;
    }
    Incident i = DrawIncident(kReasonBadVertex, submission, drawIdx, vsAddr);
    i.addr = d.base + u64{v} * d.stride;
    i.endAddr = d.base + length;
    i.elemIdx = v;
    i.aux0 = d.records;
    i.aux1 = d.stride;
    i.val0 = value;
    // At most one vertex and at most 64 bytes are copied, which stays inside the buffer even for
    // its last vertex.
    std::memcpy(i.dwords, reinterpret_cast<const void*>(i.addr), std::min<u32>(d.stride, 64));
    Note(i, "bad float vertex #%u/%u (stride 0x%x val=%g)", v, d.records, d.stride, static_cast<double>(value));
    Raise(i, incidents);
}

// The first bad bone of the palette: not finite, a row of impossible length or a translation too
// far out. False when every bone is good.
// The same test without a branch per element, for the bones that pass it.
bool GoodBone(const f32 (&m)[16], const Config& config) {
    // The rows are measured by squared length, so boneRowMin and boneRowMax bound squares: a row
    // scaled by 2 gives 4. NaN fails the comparisons. The fourth column is not looked at, which is
    // why FirstBadBone also asks AllFinite.
    bool good = true;
    for (u32 r = 0; r < 3; ++r) {
        const f32 len = m[4 * r] * m[4 * r] + m[4 * r + 1] * m[4 * r + 1] + m[4 * r + 2] * m[4 * r + 2];
        good &= len > config.boneRowMin;
        good &= len < config.boneRowMax;
    }
    for (u32 k = 12; k < 15; ++k) {
        good &= std::fabs(m[k]) < config.boneOffsetMax;
    }
    return good;
}

// Every float of the palette finite, tested as one run.
bool AllFinite(u64 base, u32 bones) {
    const u32* bits = reinterpret_cast<const u32*>(base);
    u32 special = 0;
    for (u64 k = 0; k < 16ull * bones; ++k) {
        // An exponent of all ones means infinity or NaN, so 0x7F800000 and 0x7FC00000 are caught
        // while 0x7F7FFFFF, the largest finite value, passes. Reading the bits as u32 relies on
        // the 4-byte alignment that CheckDraw demands.
        special |= (bits[k] & 0x7F800000) == 0x7F800000 ? 1u : 0u;
    }
    return special == 0;
}

// Passes good bones through the quick test and takes a failing one apart to name the cause. `col`
// is the element index 0 to 15 for a value that is not finite, the row 0 to 2 for a bad length,
// and 12 for a far translation; `x` is the offending value, squared for a length. One special
// float anywhere in the palette turns the quick path off for all its bones.
bool FirstBadBone(const Config& config, const Palette& p, u32& bone, u32& col, f32& x) {
    const bool finite = AllFinite(p.base, p.records);
    for (u32 b = 0; b < p.records; ++b) {
        f32 m[16];
        Bone(p.base, b, m);
        if (finite && GoodBone(m, config)) {
            continue;
        }
        // Has to come before the translation test, because std::max gives no dependable result
        // with NaN among its arguments.
        for (u32 e = 0; e < 16; ++e) {
            if (!Finite(m[e])) {
                bone = b;
                col = e;
                x = m[e];
                return true;
            }
        }
        for (u32 r = 0; r < 3; ++r) {
            const f32 len = m[4 * r] * m[4 * r] + m[4 * r + 1] * m[4 * r + 1] + m[4 * r + 2] * m[4 * r + 2];
            if (!(len > config.boneRowMin && len < config.boneRowMax)) {
                bone = b;
                col = r;
                x = len;
                return true;
            }
        }
        const f32 t = std::max({std::fabs(m[12]), std::fabs(m[13]), std::fabs(m[14])});
        if (!(t < config.boneOffsetMax)) {
            bone = b;
            col = 12;
            x = t;
            return true;
        }
    }
    return false;
}

void CheckPalette(Checks& s, const Config& config, const Palette& p, u64 submission, u32 drawIdx, u64 vsAddr,
                  u32& incidents) {
    // CheckDraw admits at most 512 records and a 48-bit base, so the count fits above the address
    // and different palettes get different keys. Each is scanned once per submission.
    if (p.records == 0 || !s.seenPalettes.Insert(p.base ^ (u64{p.records} << 48))) {
        return;
    }
    u32 b = 0, col = 0;
    f32 x = 0.0f;
    if (!FirstBadBone(config, p, b, col, x) || incidents > kIncidentLimit) {
        return;
    }
    Incident i = DrawIncident(kReasonBadBone, submission, drawIdx, vsAddr);
    i.addr = p.base + 64ull * b;
    i.endAddr = p.base + 64ull * p.records;
    i.elemIdx = b;
    i.aux0 = p.records;
    i.aux1 = p.slot;
    i.val0 = x;
    i.val1 = static_cast<f32>(col);
    std::memcpy(i.dwords, reinterpret_cast<const void*>(i.addr), 64);
    Note(i, "bad bone #%u/%u col=%u val=%g", b, p.records, col, static_cast<double>(x));
    Raise(i, incidents);
}

// Compares the two palettes of one draw bone by bone and reports the first pair whose translations
// lie too far apart, by the sum of the absolute differences: 0.5, 0.25 and 0.25 give 1. Bones
// beyond the shorter palette are ignored.
void CheckVelocityPair(Checks& s, const Config& config, const Palette (&p)[2], u64 submission, u32 drawIdx,
                       u64 vsAddr, u32& incidents) {
    const u32 n = std::min(p[0].records, p[1].records);
    if (n == 0 || !s.seenVelocityPairs.Insert(p[0].base ^ (u64{n} << 48)) || incidents > kIncidentLimit) {
        return;
    }
    for (u32 b = 0; b < n; ++b) {
        f32 a[16], c[16];
        Bone(p[0].base, b, a);
        Bone(p[1].base, b, c);
        const f32 d = std::fabs(a[12] - c[12]) + std::fabs(a[13] - c[13]) + std::fabs(a[14] - c[14]);
        // A NaN distance counts as a split; the plain comparison alone would let it pass.
        if (!(d >= config.velocitySplit) && !std::isnan(d)) {
            continue;
        }
        Incident i = DrawIncident(kReasonVelocitySplit, submission, drawIdx, vsAddr);
        // Here the two addresses are the bone in either palette, not the start and end of a range.
        i.addr = p[0].base + 64ull * b;
        i.endAddr = p[1].base + 64ull * b;
        i.elemIdx = b;
        i.aux0 = p[0].records;
        i.aux1 = p[1].records;
        i.val0 = d;
        std::memcpy(i.dwords, a, 64);
        Note(i, "velocity palette split bone #%u d=%g", b, static_cast<double>(d));
        Raise(i, incidents);
        return;
    }
}

f32 Distance(const Translation& a, const Translation& b) {
    const f32 x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
    return std::sqrt(x * x + y * y + z * z);
}

// |mine - theirs| squared for every bone, of translations less their anchors (all x, all y, all z).
void SquaredDeltas(const f32* __restrict mine, const f32* __restrict theirs, size_t n, f32* __restrict out) {
    // Both inputs hold 3 * n floats, one axis after the other, and `out` holds n. None of the
    // arrays may overlap, as the restrict qualifiers promise.
    const f32* __restrict mx = mine;
    const f32* __restrict my = mine + n;
    const f32* __restrict mz = mine + 2 * n;
    const f32* __restrict tx = theirs;
    const f32* __restrict ty = theirs + n;
    const f32* __restrict tz = theirs + 2 * n;
    for (size_t b = 0; b < n; ++b) {
        const f32 x = mx[b] - tx[b];
        const f32 y = my[b] - ty[b];
        const f32 z = mz[b] - tz[b];
        out[b] = 0.0f + x * x + y * y + z * z;
    }
}

// The greatest of the squares (a NaN first stays) and how many reach `from`.
f32 MostAndOver(const f32* __restrict squares, size_t n, f32 from, u32& over) {
    // Needs at least one square. A NaN in a later place fails both comparisons and is passed over.
    f32 most = squares[0];
    u32 count = 0;
    for (size_t b = 0; b < n; ++b) {
        most = squares[b] > most ? squares[b] : most;
        count += squares[b] >= from ? 1u : 0u;
    }
    over = count;
    return most;
}

// The least q whose root is at least `jump`: q >= it exactly when sqrt(q) >= jump.
f32 SquareThreshold(f32 jump) {
    constexpr f32 kInf = std::numeric_limits<f32>::infinity();
    if (std::isnan(jump)) {
        return jump;
    }
    if (jump <= 0.0f) {
        return -kInf;
    }
    if (jump == kInf) {
        return kInf;
    }
    // The product is rounded and may be slightly off in either direction, so the loops step float
    // by float up to a value that qualifies and then down to the least one that does.
    f32 q = jump * jump;
    while (std::sqrt(q) < jump) {
        q = std::nextafter(q, kInf);
    }
    while (q > 0.0f && std::sqrt(std::nextafter(q, 0.0f)) >= jump) {
        q = std::nextafter(q, 0.0f);
    }
    return q;
}

// A move that is zero, negative, NaN or too large to double gives no grid; Candidates then falls
// back to all poses.
bool UsableCell(f32 move) { return std::isfinite(2.0f * move) && move > 0.0f; }

// Cells twice the anchor move wide, so that the reach of an anchor on each axis meets two at most.
s64 CellOf(double x, f32 move) {
    // The clamp comes before the cast because converting a double outside the s64 range is
    // undefined. With a move of 5 the cells are 10 wide: x = 12 falls in cell 1 and x = -3 in cell
    // -1.
    constexpr double kLimit = 0x1p60;
    const double cell = 2.0 * static_cast<double>(move);
    return static_cast<s64>(std::clamp(std::floor(x / cell), -kLimit, kLimit));
}

// Different cells may share a key. That costs extra candidates but no wrong match, as
// CheckBoneJump measures the real distance.
u64 CellKey(s64 x, s64 y, s64 z) {
    u64 k = static_cast<u64>(x) * 0x9E3779B97F4A7C15ull;
    k = (k ^ static_cast<u64>(y)) * 0xC2B2AE3D27D4EB4Full;
    return (k ^ static_cast<u64>(z)) * 0x165667B19E3779F9ull;
}

// The poses of `poses` that may lie within the anchor move of `anchor`, in history order.
void Candidates(const Checks& s, const Config& config, u32 boneCount, const std::vector<Pose>& poses,
                const Translation& anchor, std::vector<u32>& out) {
    out.clear();
    const auto it = s.index.find(boneCount);
    // The grid fits only the move it was built for, so after a configuration change all poses are
    // returned until EndChecks builds a new one.
    if (it == s.index.end() || !UsableCell(it->second.cell) || it->second.cell != config.anchorMoveMax) {
        for (u32 k = 0; k < poses.size(); ++k) {
            out.push_back(k);
        }
        return;
    }
    const PoseIndex& index = it->second;
    // A little more than the move on either side, which never spans more than two cells.
    s64 lo[3], hi[3];
    for (u32 k = 0; k < 3; ++k) {
        // Distances are rounded to f32, so a pose accepted at the limit may lie slightly past it;
        // the margin keeps its cell in the search. With a move of 5 and an anchor at x = 12, cells
        // 0 and 1 are visited.
        const double reach = static_cast<double>(index.cell) * 1.001;
        lo[k] = CellOf(anchor[k] - reach, index.cell);
        hi[k] = CellOf(anchor[k] + reach, index.cell);
    }
    for (s64 x = lo[0]; x <= hi[0]; ++x) {
        for (s64 y = lo[1]; y <= hi[1]; ++y) {
            for (s64 z = lo[2]; z <= hi[2]; ++z) {
                for (u32 k = index.Head(CellKey(x, y, z)); k != PoseIndex::kNone; k = index.next[k]) {
                    out.push_back(k);
                }
            }
        }
    }
    // Keys that collide list a pose twice.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

// Finds the recent pose with the same bone count that resembles this palette most and reports a
// jump if even that one has a bone too far off. Translations are taken relative to the median, so
// moving the whole model does not count. With bones at x = 0, 1, 2 and then 4, 5, 9, the anchors
// are 1 and 5 and the relative positions -1, 0, 1 and -1, 0, 4: the score is 3, from the last
// bone.
void CheckBoneJump(Checks& s, const Config& config, const Palette& p, u64 submission, u32 drawIdx, u32 indexCount,
                   u64 vsAddr, u32& incidents) {
    if (!s.seenJumpPalettes.Insert(p.base ^ (u64{p.records} << 48))) {
        return;
    }
    const u32 n = p.records;
    std::vector<Translation>& t = s.translations;
    t.resize(n);
    for (u32 b = 0; b < n; ++b) {
        f32 m[3];
        // Byte 48 is element 12, the start of the translation row.
        std::memcpy(m, reinterpret_cast<const void*>(p.base + 64ull * b + 48), sizeof(m));
        // A palette with such a value leaves no pose behind, so it cannot disturb the comparisons
        // of later submissions.
        if (!Finite(m[0]) || !Finite(m[1]) || !Finite(m[2])) {
            return;
        }
        t[b] = {m[0], m[1], m[2]};
    }
    const Translation anchor = MedianAnchor(t);
    std::vector<f32>& mine = s.relative;
    mine.resize(3 * n);
    for (u32 b = 0; b < n; ++b) {
        for (u32 k = 0; k < 3; ++k) {
            // All x, then all y, then all z, the layout SquaredDeltas expects.
            mine[k * n + b] = t[b][k] - anchor[k];
        }
    }

    const Pose* chosen = nullptr;
    f32 best = 0.0f, bestA = 0.0f;
    u32 bestOver = 0;
    const f32 overFrom = SquareThreshold(config.jump);
    std::vector<f32>& squares = s.squares;
    squares.resize(n);
    if (const auto it = s.history.find(n); it != s.history.end()) {
        Candidates(s, config, n, it->second, anchor, s.candidates);
        for (const u32 k : s.candidates) {
            const Pose& pose = it->second[k];
            if (!Recent(pose.submission, submission) || pose.relative.size() != mine.size()) {
                continue;
            }
            const f32 a = Distance(anchor, pose.anchor);
            if (a > config.anchorMoveMax) {
                continue;
            }
            // Squared distances: the greatest gives the score, one root a pose.
            SquaredDeltas(mine.data(), pose.relative.data(), n, squares.data());
            u32 over = 0;
            const f32 score = std::sqrt(MostAndOver(squares.data(), n, overFrom, over));
            // Strictly less, so the earliest pose in the history wins a tie.
            if (chosen == nullptr || score < best) {
                chosen = &pose;
                best = score;
                bestA = a;
                bestOver = over;
            }
        }
    }
    if (chosen != nullptr && Finite(best) && best >= config.jump && incidents <= kIncidentLimit) {
        // The lowest bone that reaches the score.
        SquaredDeltas(mine.data(), chosen->relative.data(), n, squares.data());
        u32 bestBone = 0;
        while (bestBone + 1 < n && std::sqrt(squares[bestBone]) != best) {
            ++bestBone;
        }
        Incident i = DrawIncident(kReasonBoneJump, submission, drawIdx, vsAddr);
        i.addr = p.base + 64ull * bestBone;
        i.endAddr = p.base + 64ull * p.records;
        i.elemIdx = bestBone;
        i.aux0 = p.records;
        i.aux1 = indexCount;
        i.val0 = best;
        i.val1 = bestA;
        std::memcpy(i.dwords, reinterpret_cast<const void*>(i.addr), 64);
        Note(i, "bone #%u/%u jumped %g (anchor d=%g, %u bones over)", bestBone, p.records, static_cast<double>(best),
             static_cast<double>(bestA), bestOver);
        Raise(i, incidents);
    }
    // Takes over the storage of a pose that EndChecks dropped, saving an allocation.
    std::vector<f32> kept;
    if (!s.spare.empty()) {
        kept = std::move(s.spare.back());
        s.spare.pop_back();
    }
    kept.assign(mine.begin(), mine.end());
    // Stored whether or not a jump was reported, so later submissions are measured against the new
    // pose as well. It must not enter the history yet: that could move the poses and leave the
    // index behind.
    s.pending.push_back({p.records, submission, anchor, std::move(kept)});
}

} // namespace

void DrawReadLists::Lock() { SpinLock(lock); }

void DrawReadLists::Unlock() { SpinUnlock(lock); }

DrawReadLists& TheDrawReads() {
    // Shared lists for the recorded draw reads; both places here that touch a slot hold the lock
    // while they do.
    static DrawReadLists* lists = new DrawReadLists();
    return *lists;
}

// The median is taken for each axis on its own, so the result need not be the position of an
// actual bone. One stray bone hardly moves it: 1, 2, 90 gives 2. An even count takes the upper
// middle, so 1, 2, 3, 10 gives 3. The input must be free of NaN, which has no place in the
// ordering nth_element needs.
Translation MedianAnchor(std::span<const Translation> translations) {
    if (translations.empty()) {
        return {0.0f, 0.0f, 0.0f};
    }
    if (translations.size() <= 2) {
        return translations[0];
    }
    const size_t m = std::min<size_t>(translations.size(), kMedianBones);
    std::array<f32, kMedianBones> axis;
    Translation out{};
    for (u32 k = 0; k < 3; ++k) {
        for (size_t b = 0; b < m; ++b) {
            axis[b] = translations[b][k];
        }
        std::nth_element(axis.begin(), axis.begin() + m / 2, axis.begin() + m);
        out[k] = axis[m / 2];
    }
    return out;
}

void BeginChecks(u64 submission, u32 flags, std::span<const CheckRange> resting, std::span<const CheckRange> frame) {
    Checks& s = State();
    // The exchange takes the request and clears it in one step, so one request empties the history
    // once. The index goes too, since it holds positions in the history.
    if (ProcessModel().resetRequest.exchange(0) != 0) {
        s.history.clear();
        s.index.clear();
    }
    if ((flags & (kBoneChecks | kVertexChecks | kGuards)) != 0) {
        s.seenPalettes.Clear();
        s.seenVertexBuffers.Clear();
        s.seenVelocityPairs.Clear();
        s.seenJumpPalettes.Clear();
    }
    if ((flags & (kVertexChecks | kGuards)) != 0) {
        // Copied, so the caller's spans need not outlive this call.
        s.resting.assign(resting.begin(), resting.end());
        s.frame.assign(frame.begin(), frame.end());
        std::sort(s.frame.begin(), s.frame.end(), [](const CheckRange& a, const CheckRange& b) { return a.begin < b.begin; });
    }
    if ((flags & kGuards) != 0) {
        DrawReadLists& lists = TheDrawReads();
        lists.Lock();
        // Eight slots are used in turn: submission 13 takes slot 5 over from submission 5. The
        // owner tells CheckDrawRead whether the slot is still its own.
        DrawReadSlot& slot = lists.slots[submission & 7];
        slot.owner = submission;
        slot.list.clear();
        lists.Unlock();
    }
}

// Ages the history, adds this submission's poses and rebuilds the grid for the next one. Without
// the bone flag nothing changes, and old poses wait until a later call with the flag.
void EndChecks(u64 submission, u32 flags) {
    if ((flags & kBoneChecks) == 0) {
        return;
    }
    Checks& s = State();
    for (auto it = s.history.begin(); it != s.history.end();) {
        std::erase_if(it->second, [&s, submission](Pose& p) {
            if (Recent(p.submission, submission)) {
                return false;
            }
            // The predicate also rescues the pose's storage for CheckBoneJump before erase_if
            // discards the pose.
            s.spare.push_back(std::move(p.relative));
            return true;
        });
        it = it->second.empty() ? s.history.erase(it) : std::next(it);
    }
    // Must follow the purge: Recent is false for a pose of this same submission, so poses added
    // earlier would be dropped at once.
    for (Pose& p : s.pending) {
        s.history[p.boneCount].push_back(std::move(p));
    }
    s.pending.clear();
    const f32 cell = ProcessModel().Configuration().anchorMoveMax;
    s.index.clear();
    if (!UsableCell(cell)) {
        return;
    }
    for (const auto& [boneCount, poses] : s.history) {
        PoseIndex& index = s.index[boneCount];
        index.cell = cell;
        // Entries without poses were erased above, so the table has at least two slots; three
        // poses give eight.
        index.cells.assign(std::bit_ceil(2 * poses.size()), {});
        index.next.assign(poses.size(), PoseIndex::kNone);
        const u64 mask = index.cells.size() - 1;
        for (u32 k = 0; k < poses.size(); ++k) {
            const Translation& a = poses[k].anchor;
            const u64 key = CellKey(CellOf(a[0], cell), CellOf(a[1], cell), CellOf(a[2], cell));
            u64 at = key & mask;
            while (index.cells[at].head != PoseIndex::kNone && index.cells[at].key != key) {
                at = (at + 1) & mask;
            }
            // The new pose goes in front of the cell's chain. In a free slot the old head is
            // kNone, which then ends the chain.
            index.next[k] = index.cells[at].head;
            index.cells[at] = {key, k};
        }
    }
}

// Keeps the register shadow up to date packet by packet and checks draws against its state at that
// point. Nested buffers use the same shadow and counters, so what they set remains in force after
// the return.
void CheckCommandBuffer(const u32* dwords, u32 count, u32 depth, u64 submission, u32 flags, u32& draws,
                        u32& checkedDraws, u32& incidents) {
    // The depth limit also ends the recursion when a buffer leads back to itself.
    if (dwords == nullptr || count == 0 || depth >= kMaxDepth) {
        return;
    }
    Checks& s = State();
    const u32 maxDraws = ProcessModel().Configuration().maxDraws;
    for (u64 pos = 0; pos < count;) {
        const u32 h = dwords[pos];
        // The top two bits mark a packet with an opcode; any other dword is stepped over singly.
        if (h < 0xC0000000) {
            ++pos;
            continue;
        }
        // The field is one less than the body length, so a packet takes n + 2 dwords. 0xC0027600
        // has n = 2 and opcode 0x76: header, register and two values.
        const u32 n = (h >> 16) & 0x3FFF;
        // A packet that runs past the end stops the walk, so the cases below can read the body
        // dwords that n promises.
        if (pos + n + 2 > count) {
            return;
        }
        const u32* d = dwords + pos; // d[1] is the first dword of the body
        switch ((h >> 8) & 0xFF) {
        case kOpClearState:
            // With the program registers at zero, CheckDraw skips draws until a shader is set
            // again.
            s.shadow.fill(0);
            break;
        case kOpSetShReg:
            if (const u32 r = d[1]; r < kShadowRegs) {
                // Values that would run past the shadow's last register are cut off.
                std::copy_n(d + 2, std::min(kShadowRegs - r, n), s.shadow.begin() + r);
            }
            break;
        case kOpDrawIndex2:
        case kOpDrawIndexAuto:
        case kOpDrawIndexOffset2: {
            const u32 op = (h >> 8) & 0xFF;
            // Numbers every draw, nested buffers included, while checkedDraws counts only those
            // inspected; indexes therefore stay right once the limit is reached.
            const u32 drawIdx = draws++;
            u32 indexCount = 0;
            if (op == kOpDrawIndexAuto) {
                indexCount = d[1];
            } else if (op == kOpDrawIndex2 && n >= 3) {
                indexCount = d[4];
            } else if (op == kOpDrawIndexOffset2 && n >= 2) {
                indexCount = d[3];
            }
            if (checkedDraws < maxDraws) {
                ++checkedDraws;
                CheckDraw(submission, drawIdx, indexCount, flags, incidents);
            }
            break;
        }
        case kOpIndirectBuffer:
            if (n >= 2) {
                const u64 address = d[1] | u64{d[2] & 0xFFFF} << 32;
                const u32 size = d[3] & 0xFFFFF;
                if (address >= kLowestAddress && address % 4 == 0 && size != 0 &&
                    GuestMemory::RangeReadable(address, u64{size} * 4)) {
                    CheckCommandBuffer(reinterpret_cast<const u32*>(address), size, depth + 1, submission, flags, draws,
                                       checkedDraws, incidents);
                }
                // Bit 20 marks a chain: execution moves to the target and does not come back, so
                // the rest of this buffer is not walked.
                if ((d[3] & (1u << 20)) != 0) {
                    return;
                }
            }
            break;
        default:
            break;
        }
        pos += n + 2;
    }
}

// Reads the vertex shader's user registers as pointers and buffer descriptors and sorts what they
// describe into bone palettes and vertex buffers. The palettes are checked only after all four
// descriptors have been read, because the velocity check needs both.
void CheckDraw(u64 submission, u32 drawIdx, u32 indexCount, u32 flags, u32& incidents) {
    Checks& s = State();
    const Config& config = ProcessModel().Configuration();
    // The registers hold the address without its low 8 bits: low 0x00801234 and high 0 give
    // 0x80123400.
    const u64 vsAddr = u64{s.shadow[kPgmLoVs]} << 8 | u64{s.shadow[kPgmHiVs]} << 40;
    if (vsAddr == 0 || (config.focusVs != 0 && config.focusVs != vsAddr)) {
        return;
    }
    const u32* user = s.shadow.data() + kUserDataVs;
    if ((flags & kGuards) != 0) {
        for (u32 slot : {0u, 2u}) {
            const u64 p = user[slot] | u64{user[slot + 1]} << 32;
            // The registers may hold plain data, so a value is treated as a pointer only if it is
            // aligned and leads into one of the frame's ranges.
            if (p >= kLowestAddress && p % 4 == 0 && Overlaps(s.frame, p, p + 16)) {
                CheckDrawRead(submission, drawIdx, vsAddr, p, 16, slot, incidents);
            }
        }
    }
    Palette palettes[2]{};
    u32 found = 0;
    for (u32 slot : {0u, 4u, 8u, 12u}) {
        const BufferView d = ReadDescriptor(user + slot);
        if (d.base < kLowestAddress || d.stride == 0 || d.base % 4 != 0 || d.records == 0) {
            continue;
        }
        // At most two palettes are taken, and none from slot 0; a further 64-byte buffer goes to
        // the vertex check instead.
        if (d.stride == 64 && slot != 0 && d.records >= 2 && d.records <= 512 && found < 2) {
            const u64 length = 64ull * d.records;
            // Comes before the readability test, so that an unreadable palette is still recorded
            // and reported although it is not used.
            if ((flags & kGuards) != 0) {
                CheckDrawRead(submission, drawIdx, vsAddr, d.base, length, slot, incidents);
            }
            if (GuestMemory::RangeReadable(d.base, length)) {
                palettes[found++] = {d.base, d.records, slot};
            }
        } else if ((flags & kVertexChecks) != 0) {
            CheckVertexBuffer(s, config, d, slot, submission, drawIdx, vsAddr, flags, incidents);
        }
    }
    if ((flags & kBoneChecks) == 0 || found == 0) {
        return;
    }
    for (u32 k = 0; k < found; ++k) {
        CheckPalette(s, config, palettes[k], submission, drawIdx, vsAddr, incidents);
    }
    if (found == 2) {
        CheckVelocityPair(s, config, palettes, submission, drawIdx, vsAddr, incidents);
    }
    if (palettes[0].records >= 2) {
        CheckBoneJump(s, config, palettes[0], submission, drawIdx, indexCount, vsAddr, incidents);
    }
}

// Adds the read to the submission's list, then reports it if the range is unreadable, outside the
// mirror or overlapping a resting range.
void CheckDrawRead(u64 submission, u32 drawIdx, u64 vsAddr, u64 address, u64 length, u32 slot, u32& incidents) {
    {
        DrawReadLists& lists = TheDrawReads();
        lists.Lock();
        DrawReadSlot& own = lists.slots[submission & 7];
        // If a later submission has taken the slot over, the read is left out of its list.
        // Recording comes before the incident limit, so the list goes on filling after reports
        // stop.
        if (own.owner == submission) {
            own.list.push_back({address, address + length, vsAddr, drawIdx});
        }
        lists.Unlock();
    }
    if (incidents > kIncidentLimit) {
        return;
    }
    const bool readable = GuestMemory::RangeReadable(address, length);
    // The address is tested first because it indexes the page table; the letter describes the page
    // of the first byte only.
    const char letter = address >= kMirrorLimit
                            ? '?'
                            : GuestMemory::kPageStateLetters[GuestMemory::StateOf(
                                  GuestMemory::PageState[address >> GuestMemory::kPageShift].load(std::memory_order_relaxed))];
    const Checks& s = State();
    const bool resting = Overlaps(s.resting, address, address + length);
    if (!resting && letter != '?' && readable) {
        return;
    }
    Incident i = DrawIncident(kReasonDrawRead, submission, drawIdx, vsAddr);
    i.addr = address;
    i.endAddr = address + length;
    i.elemIdx = slot;
    i.aux0 = static_cast<u32>(std::min<u64>(length, 0xFFFFFFFF));
    i.aux1 = static_cast<u8>(letter);
    // Several causes can hold at once; the note names the first in the order unreadable, outside
    // the mirror, resting.
    Note(i, "%s", !readable ? "unreadable draw buffer" : letter == '?' ? "address outside 32GB GPU mirror"
                                                                        : "draw reads resting spare arena");
    Raise(i, incidents);
}

namespace Testing {

void ResetDrawChecksForTest() {
    Checks& s = State();
    s.shadow.fill(0);
    s.history.clear();
    // Has to be cleared together with the history, since its entries are positions in the pose
    // vectors.
    s.index.clear();
    s.pending.clear();
    s.seenPalettes.Clear();
    s.seenVertexBuffers.Clear();
    s.seenVelocityPairs.Clear();
    s.seenJumpPalettes.Clear();
    s.resting.clear();
    s.frame.clear();
}

// Returns a copy; poses of a submission show up here only after its EndChecks.
std::vector<Pose> PosesForTest(u32 boneCount) {
    const Checks& s = State();
    const auto it = s.history.find(boneCount);
    return it != s.history.end() ? it->second : std::vector<Pose>{};
}

} // namespace Testing

} // namespace Zeph::LiveBoom
