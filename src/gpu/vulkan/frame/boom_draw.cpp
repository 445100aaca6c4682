/*
 * Checks a recorded draw's vertex-stage inputs and reports what looks wrong as renderer issues.
 * CopyArenas runs first and yields the sorted copies that a BoomDraw carries. BoomCheckDraw then
 * compares the memory behind the user-data pointers with those copies, and afterwards tests up to
 * two bone palettes taken from the same registers. Two pieces of process-wide state limit the
 * output: an atomic count for the first kind of line and a mutex-guarded map of the last findings
 * for the second.
 */
#include "gpu/vulkan/frame/boom_draw.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

namespace {

constexpr u64 kLowestPointer = 0x10000;
constexpr u32 kMaxWrittenReports = 64;
constexpr u32 kMaxBones = 512;
constexpr f32 kOffsetMax = 100000.0f;
// These two bound a squared row length, so they stand for lengths between 0.01 and 100.
constexpr f32 kRowMin = 0.0001f;
constexpr f32 kRowMax = 10000.0f;
constexpr f32 kFarApart = 50.0f;

// The last findings under one key. A fresh entry is all zero, which equals the findings of a good
// draw.
struct Counts {
    u32 bad[2] = {};
    u32 far = 0;
    u64 frame = 0;
};

// Keyed by the vertex shader's address and user-data register 4; hold the mutex for any access to
// the entries.
struct ReportMap {
    std::mutex mutex;
    std::map<std::pair<u64, u32>, Counts> entries;
};

ReportMap& Reported() {
    // Allocated once and not deleted, so the map and its mutex remain usable while other statics
    // are destroyed at exit.
    static ReportMap* map = new ReportMap();
    return *map;
}

std::atomic<u32> g_writtenReports{0};

struct Palette {
    u64 base;
    u32 bones;
    u32 slot;
    const u8* bytes;
    u32 bad = 0;
    u32 firstBad = 0;
};

// Each bone is 16 floats, 64 bytes. The copy makes no demand on the source's alignment.
void ReadBone(const u8* bytes, u32 b, f32 (&m)[16]) { std::memcpy(m, bytes + 64ull * b, 64); }

// Tests elements 12 to 14 against the offset limit and the first three elements of rows 0 to 2 by
// squared length. A row (1, 1, 1) gives 3 and passes; (0.005, 0, 0) gives 0.000025 and fails. The
// comparisons are negated so that NaN counts as bad.
bool BadBone(const f32 (&m)[16]) {
    for (u32 k = 12; k < 15; ++k) {
        if (!(std::fabs(m[k]) < kOffsetMax)) {
            return true;
        }
    }
    for (u32 r = 0; r < 3; ++r) {
        const f32 len = m[4 * r] * m[4 * r] + m[4 * r + 1] * m[4 * r + 1] + m[4 * r + 2] * m[4 * r + 2];
        if (!(len > kRowMin && len < kRowMax)) {
            return true;
        }
    }
    return false;
}

// The copy holding [address, address + 16), or null.
const u8* CopyOf(std::span<const ArenaCopy> copies, u64 address) {
    // Finds the first copy that begins after the address; the one before it is the only candidate,
    // which relies on the sort by begin. For a copy ending at 0x2000, address 0x1FF8 gives null,
    // because its 16 bytes run past the end.
    const auto after = std::upper_bound(copies.begin(), copies.end(), address,
                                        [](u64 a, const ArenaCopy& c) { return a < c.begin; });
    if (after == copies.begin()) {
        return nullptr;
    }
    const ArenaCopy& c = *std::prev(after);
    if (address + 16 > c.end) {
        return nullptr;
    }
    return c.host + (address - c.begin);
}

void CheckWrittenAfterCopy(Reports& reports, const BoomDraw& draw, const u32* userData, const CpuRead& read) {
    for (u32 i = 0; i < 16; i += 2) {
        // The registers may hold anything, so a pair counts as a pointer only if it is 4-byte
        // aligned, not too low and readable.
        if (userData[i] % 4 != 0) {
            continue;
        }
        // The even register is the low half: 0x1000 and 0x2 give 0x200001000.
        const u64 address = userData[i] | u64{userData[i + 1]} << 32;
        if (address < kLowestPointer) {
            continue;
        }
        const void* live = read(reinterpret_cast<const void*>(address), 16);
        if (live == nullptr) {
            continue;
        }
        const u8* staged = CopyOf(draw.copies, address);
        if (staged == nullptr || std::memcmp(live, staged, 16) == 0) {
            continue;
        }
        // Counted only while below the limit, so the count cannot wrap.
        if (g_writtenReports.load(std::memory_order_relaxed) >= kMaxWrittenReports ||
            g_writtenReports.fetch_add(1, std::memory_order_relaxed) >= kMaxWrittenReports) {
            continue;
        }
        u32 now[4], then[4];
        std::memcpy(now, live, 16);
        std::memcpy(then, staged, 16);
        reports.NoteIssue(fmt::format("BOOM user: frame {} vs {:x} s{}:s{} -> {:x} WRITTEN AFTER THE SNAPSHOT: now {:08x} "
                                      "{:08x} {:08x} {:08x} staged {:08x} {:08x} {:08x} {:08x}",
                                      draw.frameNumber, draw.vsAddress, i, i + 1, address, now[0], now[1], now[2], now[3],
                                      then[0], then[1], then[2], then[3]));
    }
}

} // namespace

// Sizes the buffer in a first pass and fills it in a second, so no resize can move bytes the
// copies already point to. Ranges of 0x100 and 0x40 bytes land at offsets 0 and 0x100. The host
// pointers hold only as long as the caller leaves `bytes` alone.
std::vector<ArenaCopy> CopyArenas(std::span<const GuestRange> arenas, const CpuRead& read, std::vector<u8>& bytes) {
    std::vector<GuestRange> kept;
    u64 total = 0;
    for (const GuestRange& a : arenas) {
        if (a.begin < a.end && read(reinterpret_cast<const void*>(a.begin), a.end - a.begin) != nullptr) {
            kept.push_back(a);
            total += a.end - a.begin;
        }
    }
    std::sort(kept.begin(), kept.end(), [](const GuestRange& a, const GuestRange& b) { return a.begin < b.begin; });
    bytes.resize(total);
    std::vector<ArenaCopy> copies;
    copies.reserve(kept.size());
    u64 at = 0;
    for (const GuestRange& a : kept) {
        std::memcpy(bytes.data() + at, reinterpret_cast<const void*>(a.begin), a.end - a.begin);
        copies.push_back({a.begin, a.end, bytes.data() + at});
        at += a.end - a.begin;
    }
    return copies;
}

void BoomCheckDraw(Reports& reports, const BoomDraw& draw, const u32* userData, const CpuRead& read) {
    CheckWrittenAfterCopy(reports, draw, userData, read);

    Palette palettes[2]{};
    u32 kept = 0;
    // Each slot is read as a four-register buffer descriptor, and the first two that look like
    // palettes are kept.
    for (u32 slot : {4u, 8u, 12u}) {
        if (kept == 2) {
            break;
        }
        const u32* v = userData + slot;
        const u64 base = v[0] | u64{v[1] & 0xFFFF} << 32;
        // The stride shares its register with the top 16 bits of the base: 0x00401234 gives stride
        // 64 and base bits 0x1234.
        const u32 stride = (v[1] >> 16) & 0x3FFF;
        const u32 records = v[2];
        if (stride != 64 || records < 2) {
            continue;
        }
        // Caps the read at 512 bones, 32768 bytes, whatever the record count claims.
        const u32 bones = std::min(records, kMaxBones);
        const void* bytes = read(reinterpret_cast<const void*>(base), 64ull * bones);
        if (bytes != nullptr) {
            palettes[kept++] = {base, bones, slot, static_cast<const u8*>(bytes)};
        }
    }
    if (kept == 0) {
        return;
    }
    for (u32 k = 0; k < kept; ++k) {
        Palette& p = palettes[k];
        for (u32 b = 0; b < p.bones; ++b) {
            f32 m[16];
            ReadBone(p.bytes, b, m);
            // The increment runs only for a bad bone, so every bad one is counted and the first is
            // remembered.
            if (BadBone(m) && p.bad++ == 0) {
                p.firstBad = b;
            }
        }
    }
    u32 far = 0, firstFar = 0;
    f32 firstFarBy = 0.0f;
    if (kept == 2) {
        // Only bones present in both palettes can be compared.
        const u32 n = std::min(palettes[0].bones, palettes[1].bones);
        for (u32 b = 0; b < n; ++b) {
            f32 a[16], c[16];
            ReadBone(palettes[0].bytes, b, a);
            ReadBone(palettes[1].bytes, b, c);
            // Sum of the three offset differences: 20, 20 and 15 give 55, which is far. NaN counts
            // as far too.
            const f32 d = std::fabs(a[12] - c[12]) + std::fabs(a[13] - c[13]) + std::fabs(a[14] - c[14]);
            if (!(d < kFarApart) && far++ == 0) {
                firstFar = b;
                firstFarBy = d;
            }
        }
    }

    {
        ReportMap& map = Reported();
        std::scoped_lock lock{map.mutex};
        Counts& entry = map.entries[{draw.vsAddress, userData[4]}];
        // Compared before the entry is overwritten below. A palette that was not kept has zero bad
        // bones, so both elements can be read even with one palette.
        const bool same = entry.bad[0] == palettes[0].bad && entry.bad[1] == palettes[1].bad && entry.far == far;
        const bool quiet = palettes[0].bad == 0 && palettes[1].bad == 0 && far == 0;
        const bool seenThisFrame = entry.frame == draw.frameNumber;
        entry = {{palettes[0].bad, palettes[1].bad}, far, draw.frameNumber};
        // The same findings are told once per renderer frame; a palette found good is not told,
        // also when it was bad before.
        if (quiet || (same && seenThisFrame)) {
            return;
        }
    }

    // The line is built after the lock is released, so other threads do not wait for the
    // formatting.
    std::string line = fmt::format("BOOM bones: frame {} vs {:x}: {} palettes", draw.frameNumber, draw.vsAddress, kept);
    for (u32 k = 0; k < kept; ++k) {
        const Palette& p = palettes[k];
        line += fmt::format("; s{} V# {:x} x{}: {} bad", p.slot, p.base, p.bones, p.bad);
        if (p.bad != 0) {
            f32 m[16];
            ReadBone(p.bytes, p.firstBad, m);
            line += fmt::format(" (first #{}:", p.firstBad);
            for (f32 x : m) {
                line += fmt::format(" {:g}", x);
            }
            line += ")";
        }
    }
    if (far != 0) {
        line += fmt::format("; {} records far apart between the palettes, first #{} by {:g}", far, firstFar, firstFarBy);
    }
    reports.NoteIssue(line);
}

namespace Testing {

void ResetBoomReportsForTest() {
    g_writtenReports.store(0);
    ReportMap& map = Reported();
    std::scoped_lock lock{map.mutex};
    map.entries.clear();
}

} // namespace Testing

} // namespace Gpu
