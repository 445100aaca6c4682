#include "gpu/gpu_thread/draw_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_set>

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
constexpr u32 kMedianBones = 512;

constexpr u32 kOpClearState = 0x12;
constexpr u32 kOpDrawIndex2 = 0x27;
constexpr u32 kOpDrawIndexAuto = 0x2D;
constexpr u32 kOpDrawIndexOffset2 = 0x35;
constexpr u32 kOpIndirectBuffer = 0x3F;
constexpr u32 kOpSetShReg = 0x76;

constexpr u32 kPgmLoVs = 0x48;
constexpr u32 kPgmHiVs = 0x49;
constexpr u32 kUserDataVs = 0x4C;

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

BufferView ReadDescriptor(const u32* v) {
    return {v[0] | u64{v[1] & 0xFFFF} << 32, (v[1] >> 16) & 0x3FFF, v[2], (v[3] >> 15) & 0xF, (v[3] >> 12) & 7};
}

struct Palette {
    u64 base;
    u32 records;
    u32 slot;
};

// One submission's state; the shadow, the history and the pending poses outlive it.
struct Checks {
    std::array<u32, kShadowRegs> shadow{};
    std::unordered_set<u64> seenPalettes;
    std::unordered_set<u64> seenVertexBuffers;
    std::unordered_set<u64> seenVelocityPairs;
    std::unordered_set<u64> seenJumpPalettes;
    std::vector<CheckRange> resting;
    std::vector<CheckRange> frame;
    std::map<u32, std::vector<Pose>> history;
    std::vector<Pose> pending;
    std::vector<Translation> translations; // scratch of the jump check
};

Checks& State() {
    static Checks* checks = new Checks();
    return *checks;
}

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

void Raise(Incident& incident, u32& incidents) {
    if (ProcessModel().RaiseIncident(incident)) {
        ++incidents;
    }
}

// The first component of the buffer that is not finite or not below `limit` in magnitude.
bool FirstBadComponent(const BufferView& d, u32 components, f32 limit, u32& vertex, f32& value) {
    const u8* at = reinterpret_cast<const u8*>(d.base);
    for (u32 v = 0; v < d.records; ++v, at += d.stride) {
        f32 c[4];
        std::memcpy(c, at, components * 4u);
        for (u32 k = 0; k < components; ++k) {
            // NaN fails the comparison too.
            if (!(std::fabs(c[k]) < limit)) {
                vertex = v;
                value = c[k];
                return true;
            }
        }
    }
    return false;
}

void CheckVertexBuffer(Checks& s, const Config& config, const BufferView& d, u32 slot, u64 submission, u32 drawIdx,
                       u64 vsAddr, u32 flags, u32& incidents) {
    if (d.stride < 12 || d.stride > 256 || d.records < 3 || d.records > 65536 || d.numberFormat != 7) {
        return;
    }
    const u32 element = ElementBytes(d.dataFormat);
    if (element == 0 || d.stride < element || (d.stride == 16 && d.dataFormat == 14)) {
        return;
    }
    const u64 length = u64{d.stride} * d.records;
    if ((flags & kGuards) != 0) {
        CheckDrawRead(submission, drawIdx, vsAddr, d.base, length, slot, incidents);
    }
    if (!Overlaps(s.frame, d.base, d.base + length) || !GuestMemory::RangeReadable(d.base, length)) {
        return;
    }
    const u64 key = d.base ^ (u64{d.records} << 40 | u64{d.stride} << 28);
    if (!s.seenVertexBuffers.insert(key).second) {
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
    std::memcpy(i.dwords, reinterpret_cast<const void*>(i.addr), std::min<u32>(d.stride, 64));
    Note(i, "bad float vertex #%u/%u (stride 0x%x val=%g)", v, d.records, d.stride, static_cast<double>(value));
    Raise(i, incidents);
}

// The first bad bone of the palette: not finite, a row of impossible length or a translation too
// far out. False when every bone is good.
bool FirstBadBone(const Config& config, const Palette& p, u32& bone, u32& col, f32& x) {
    for (u32 b = 0; b < p.records; ++b) {
        f32 m[16];
        Bone(p.base, b, m);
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
    if (p.records == 0 || !s.seenPalettes.insert(p.base ^ (u64{p.records} << 48)).second) {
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

void CheckVelocityPair(Checks& s, const Config& config, const Palette (&p)[2], u64 submission, u32 drawIdx,
                       u64 vsAddr, u32& incidents) {
    const u32 n = std::min(p[0].records, p[1].records);
    if (n == 0 || !s.seenVelocityPairs.insert(p[0].base ^ (u64{n} << 48)).second || incidents > kIncidentLimit) {
        return;
    }
    for (u32 b = 0; b < n; ++b) {
        f32 a[16], c[16];
        Bone(p[0].base, b, a);
        Bone(p[1].base, b, c);
        const f32 d = std::fabs(a[12] - c[12]) + std::fabs(a[13] - c[13]) + std::fabs(a[14] - c[14]);
        if (!(d >= config.velocitySplit) && !std::isnan(d)) {
            continue;
        }
        Incident i = DrawIncident(kReasonVelocitySplit, submission, drawIdx, vsAddr);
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

void CheckBoneJump(Checks& s, const Config& config, const Palette& p, u64 submission, u32 drawIdx, u32 indexCount,
                   u64 vsAddr, u32& incidents) {
    if (!s.seenJumpPalettes.insert(p.base ^ (u64{p.records} << 48)).second) {
        return;
    }
    std::vector<Translation>& t = s.translations;
    t.resize(p.records);
    for (u32 b = 0; b < p.records; ++b) {
        f32 m[16];
        Bone(p.base, b, m);
        if (!Finite(m[12]) || !Finite(m[13]) || !Finite(m[14])) {
            return;
        }
        t[b] = {m[12], m[13], m[14]};
    }
    const Translation anchor = MedianAnchor(t);

    const Pose* chosen = nullptr;
    f32 best = 0.0f, bestA = 0.0f;
    u32 bestBone = 0, bestOver = 0;
    if (const auto it = s.history.find(p.records); it != s.history.end()) {
        for (const Pose& pose : it->second) {
            if (!Recent(pose.submission, submission) || pose.translations.size() != t.size()) {
                continue;
            }
            const f32 a = Distance(anchor, pose.anchor);
            if (a > config.anchorMoveMax) {
                continue;
            }
            f32 score = 0.0f;
            u32 bone = 0, over = 0;
            for (u32 b = 0; b < p.records; ++b) {
                const Translation mine{t[b][0] - anchor[0], t[b][1] - anchor[1], t[b][2] - anchor[2]};
                const Translation theirs{pose.translations[b][0] - pose.anchor[0],
                                         pose.translations[b][1] - pose.anchor[1],
                                         pose.translations[b][2] - pose.anchor[2]};
                const f32 delta = Distance(mine, theirs);
                if (b == 0 || delta > score) {
                    score = delta;
                    bone = b;
                }
                over += delta >= config.jump ? 1 : 0;
            }
            if (chosen == nullptr || score < best) {
                chosen = &pose;
                best = score;
                bestA = a;
                bestBone = bone;
                bestOver = over;
            }
        }
    }
    if (chosen != nullptr && Finite(best) && best >= config.jump && incidents <= kIncidentLimit) {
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
    s.pending.push_back({p.records, submission, anchor, t});
}

} // namespace

void DrawReadLists::Lock() { SpinLock(lock); }

void DrawReadLists::Unlock() { SpinUnlock(lock); }

DrawReadLists& TheDrawReads() {
    static DrawReadLists* lists = new DrawReadLists();
    return *lists;
}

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
    if (ProcessModel().resetRequest.exchange(0) != 0) {
        s.history.clear();
    }
    if ((flags & (kBoneChecks | kVertexChecks | kGuards)) != 0) {
        s.seenPalettes.clear();
        s.seenVertexBuffers.clear();
        s.seenVelocityPairs.clear();
        s.seenJumpPalettes.clear();
    }
    if ((flags & (kVertexChecks | kGuards)) != 0) {
        s.resting.assign(resting.begin(), resting.end());
        s.frame.assign(frame.begin(), frame.end());
        std::sort(s.frame.begin(), s.frame.end(), [](const CheckRange& a, const CheckRange& b) { return a.begin < b.begin; });
    }
    if ((flags & kGuards) != 0) {
        DrawReadLists& lists = TheDrawReads();
        lists.Lock();
        DrawReadSlot& slot = lists.slots[submission & 7];
        slot.owner = submission;
        slot.list.clear();
        lists.Unlock();
    }
}

void EndChecks(u64 submission, u32 flags) {
    if ((flags & kBoneChecks) == 0) {
        return;
    }
    Checks& s = State();
    for (auto it = s.history.begin(); it != s.history.end();) {
        std::erase_if(it->second, [submission](const Pose& p) { return !Recent(p.submission, submission); });
        it = it->second.empty() ? s.history.erase(it) : std::next(it);
    }
    for (Pose& p : s.pending) {
        s.history[p.boneCount].push_back(std::move(p));
    }
    s.pending.clear();
}

void CheckCommandBuffer(const u32* dwords, u32 count, u32 depth, u64 submission, u32 flags, u32& draws,
                        u32& checkedDraws, u32& incidents) {
    if (dwords == nullptr || count == 0 || depth >= kMaxDepth) {
        return;
    }
    Checks& s = State();
    const u32 maxDraws = ProcessModel().Configuration().maxDraws;
    for (u64 pos = 0; pos < count;) {
        const u32 h = dwords[pos];
        if (h < 0xC0000000) {
            ++pos;
            continue;
        }
        const u32 n = (h >> 16) & 0x3FFF;
        if (pos + n + 2 > count) {
            return;
        }
        const u32* d = dwords + pos; // d[1] is the first dword of the body
        switch ((h >> 8) & 0xFF) {
        case kOpClearState:
            s.shadow.fill(0);
            break;
        case kOpSetShReg:
            if (const u32 r = d[1]; r < kShadowRegs) {
                std::copy_n(d + 2, std::min(kShadowRegs - r, n), s.shadow.begin() + r);
            }
            break;
        case kOpDrawIndex2:
        case kOpDrawIndexAuto:
        case kOpDrawIndexOffset2: {
            const u32 op = (h >> 8) & 0xFF;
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

void CheckDraw(u64 submission, u32 drawIdx, u32 indexCount, u32 flags, u32& incidents) {
    Checks& s = State();
    const Config& config = ProcessModel().Configuration();
    const u64 vsAddr = u64{s.shadow[kPgmLoVs]} << 8 | u64{s.shadow[kPgmHiVs]} << 40;
    if (vsAddr == 0 || (config.focusVs != 0 && config.focusVs != vsAddr)) {
        return;
    }
    const u32* user = s.shadow.data() + kUserDataVs;
    if ((flags & kGuards) != 0) {
        for (u32 slot : {0u, 2u}) {
            const u64 p = user[slot] | u64{user[slot + 1]} << 32;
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
        if (d.stride == 64 && slot != 0 && d.records >= 2 && d.records <= 512 && found < 2) {
            const u64 length = 64ull * d.records;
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

void CheckDrawRead(u64 submission, u32 drawIdx, u64 vsAddr, u64 address, u64 length, u32 slot, u32& incidents) {
    {
        DrawReadLists& lists = TheDrawReads();
        lists.Lock();
        DrawReadSlot& own = lists.slots[submission & 7];
        if (own.owner == submission) {
            own.list.push_back({address, address + length, vsAddr, drawIdx});
        }
        lists.Unlock();
    }
    if (incidents > kIncidentLimit) {
        return;
    }
    const bool readable = GuestMemory::RangeReadable(address, length);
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
    Note(i, "%s", !readable ? "unreadable draw buffer" : letter == '?' ? "address outside 32GB GPU mirror"
                                                                        : "draw reads resting spare arena");
    Raise(i, incidents);
}

namespace Testing {

void ResetDrawChecks() {
    Checks& s = State();
    s.shadow.fill(0);
    s.history.clear();
    s.pending.clear();
    s.seenPalettes.clear();
    s.seenVertexBuffers.clear();
    s.seenVelocityPairs.clear();
    s.seenJumpPalettes.clear();
    s.resting.clear();
    s.frame.clear();
}

std::vector<Pose> Poses(u32 boneCount) {
    const Checks& s = State();
    const auto it = s.history.find(boneCount);
    return it != s.history.end() ? it->second : std::vector<Pose>{};
}

} // namespace Testing

} // namespace Zeph::LiveBoom
