/*
 * Changes bytes of three known game files in the buffer they were just read into. PatchUiDataRead
 * does the read and then calls FixUiData, which picks a fixer by path, or goes straight to FixRui
 * for R_UI.WAD when the aspect is not 16:9. The two UI files are adapted to the aspect offset a
 * and the width ratio h carried in Read; the level file gets fixed replacement words at any
 * aspect. Fixes find their values by file offset and compare the bytes there with the expected
 * ones first, so differing data stays as it is. The bar edge scan must come last, because it also
 * looks at what the other fixes wrote.
 */
#include "game/patches/ui_data_fix.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <emmintrin.h>
#include <vector>

#include "game/patches/hooks.h"
#include "orbis/core/file_sys/handle_table.h"

namespace Zeph::Patches {

namespace {

// Gives a constant by its bits, for values that must equal the file's floats exactly and would be
// easy to miss with a rounded decimal.
constexpr f32 F(u32 bits) { return std::bit_cast<f32>(bits); }

// Single to half precision, rounding to nearest even (values from 65520 up become infinity).
u16 ToHalf(f32 value) {
    const u32 x = std::bit_cast<u32>(value);
    const u32 sign = (x >> 16) & 0x8000;
    const u32 abs = x & 0x7FFFFFFF;
    // Bits above those of infinity are a NaN: it becomes a quiet NaN with its sign, and the
    // payload is dropped.
    if (abs > 0x7F800000) {
        return static_cast<u16>(sign | 0x7E00);
    }
    if (abs >= 0x477FF000) {
        return static_cast<u16>(sign | 0x7C00);
    }
    // `kept` is the truncated result, `rest` the bits cut off and `half` the tie value. On a tie
    // an odd `kept` goes up, an even one stays. A carry out of the mantissa runs into the
    // exponent, which gives the correct next half value.
    const auto rounded = [](u32 kept, u32 rest, u32 half) {
        return kept + (rest > half || (rest == half && (kept & 1) != 0) ? 1 : 0);
    };
    if (abs >= 0x38800000) {
        // 112 is the difference of the exponent biases, 127 - 15. For 11.0 the exponent field 130
        // becomes 18 and the mantissa 0x180, together 0x4980.
        const u32 kept = ((((abs >> 23) - 112) << 10) | ((abs & 0x7FFFFF) >> 13));
        return static_cast<u16>(sign | rounded(kept, abs & 0x1FFF, 0x1000));
    }
    // Less than 2^-25, half of the smallest subnormal, rounds to zero with the sign kept.
    if (abs < 0x33000000) {
        return static_cast<u16>(sign);
    }
    // A subnormal result: the implicit leading one is made explicit and the mantissa shifted into
    // units of 2^-24. The shift lies between 14 and 24 here, so the shifts below stay within 32
    // bits.
    const u32 m = (abs & 0x7FFFFF) | 0x800000;
    const u32 shift = 126 - (abs >> 23);
    return static_cast<u16>(sign | rounded(m >> shift, m & ((1u << shift) - 1), 1u << (shift - 1)));
}

// One read: the file offset of its first byte, its bytes, and the screen's shape.
struct Read {
    u64 t;
    u8* data;
    u64 n;
    f32 a;       // aspect offset
    // Equals (2a + 32) / 32. At 21:9, a is 5 and h is 42 / 32 = 1.3125; with a = -4, h is 0.75.
    f32 h;       // screen width relative to 16:9
    bool wide;   // a > 0
    // When set, every offset written is noted (the chunked read rescans around them).
    std::vector<u64>* written = nullptr;
    // Takes a half-open range of file offsets. At, Get, Set and Same check nothing themselves, so
    // a caller has to establish the range through Covers or Named first.
    bool Covers(u64 from, u64 to) const { return from >= t && to <= t + n && from <= to; }
    u8* At(u64 offset) const { return data + (offset - t); }
    f32 Get(u64 offset) const {
        f32 v;
        std::memcpy(&v, At(offset), 4);
        return v;
    }
    // Const applies to the view alone; the buffer behind `data` does change. memcpy is used since
    // an offset need not be aligned in memory.
    void Set(u64 offset, f32 v) const {
        std::memcpy(At(offset), &v, 4);
        Note(offset);
    }
    void Note(u64 offset) const {
        if (written != nullptr) {
            written->push_back(offset);
        }
    }
    bool Same(u64 offset, f32 expected) const {
        return std::memcmp(At(offset), &expected, 4) == 0; // bit for bit
    }
    // The NUL-terminated `name` stands at `offset`, and [offset, end) lies in this read.
    bool Named(u64 offset, std::string_view name, u64 end) const {
        // Name and value must lie in the same read: when a read ends between them, the value keeps
        // its old bytes. The maximum makes sure the name and its NUL are covered even when `end`
        // comes earlier.
        return Covers(offset, std::max(end, offset + name.size() + 1)) &&
               std::memcmp(At(offset), name.data(), name.size()) == 0 && At(offset)[name.size()] == 0;
    }
};

// How a value fix computes its new value.
enum class New : u8 { Camera, Right, Left, PlusA, MinusA, H, TimesH, NarrowHelp };

// The value is an f32 at name_at + d. `c` is the constant of PlusA, MinusA and TimesH; the other
// kinds ignore it.
struct ValueFix {
    u64 name_at;
    std::string_view name;
    u32 d;
    f32 expected;
    New how;
    f32 c = 0.0f;
};

// With a = 5, Camera gives 42, Right 395 and Left -405. NarrowHelp serves screens narrower than
// 16:9: with a = -4 it gives 9 - 9 / 0.75 = -3.
f32 NewValue(const Read& r, New how, f32 c) {
    switch (how) {
    case New::Camera:
        return 2.0f * r.a + 32.0f;
    case New::Right:
        return 400.0f - r.a;
    case New::Left:
        return -400.0f - r.a;
    case New::PlusA:
        return r.a + c;
    case New::MinusA:
        return c - r.a;
    case New::H:
        return r.h;
    case New::TimesH:
        return c * r.h;
    case New::NarrowHelp:
        return 9.0f - 9.0f / r.h;
    }
    return c;
}

// A changed value no longer equals `expected`, so running the fix again over the same bytes does
// not move it twice.
void Apply(const Read& r, const ValueFix& fix) {
    const u64 value = fix.name_at + fix.d;
    if (r.Named(fix.name_at, fix.name, value + 4) && r.Same(value, fix.expected)) {
        r.Set(value, NewValue(r, fix.how, fix.c));
    }
}

template <std::size_t N>
void ApplyAll(const Read& r, const ValueFix (&fixes)[N]) {
    for (const ValueFix& fix : fixes) {
        Apply(r, fix);
    }
}

// ---- R_UI.WAD ----

const ValueFix kRuiWide[] = {
    {25125016, "CAM_HUDPauseCam", 432, 32.0f, New::Camera},
    {26749896, "gopauseheader", 156, 400.0f, New::Right},
    {26781672, "gopausetext", 156, 400.0f, New::Right},
    {26756840, "gopausebg", 504, -400.0f, New::Left},
    {25127992, "CAM_HUDLoading", 432, 32.0f, New::Camera},
    {27488904, "goloadingicon", 632, -611.485f, New::PlusA, -611.485f},
    {27487736, "GroupStart", 156, 608.722f, New::PlusA, 608.722f},
    {27488104, "GroupStart", 156, 609.497f, New::PlusA, 609.497f},
    {27488472, "GroupStart", 156, 611.485f, New::PlusA, 611.485f},
    {25126504, "CAM_HUDMpegCam", 432, 32.0f, New::Camera},
};
// Unlike the kRuiWide rows, this camera and the two hit bonus rows below are applied on narrow
// screens too.
const ValueFix kCombatCam{25122040, "CAM_HUDCombatCam", 432, 32.0f, New::Camera};
const ValueFix kHitBonus{26692248, "gohitbonus", 156, -0.2f, New::PlusA, -0.2f};
const ValueFix kHitBonusOrb{26680120, "gohitbonusorb", 156, -3.2f, New::PlusA, -3.2f};

// The value stands 156 bytes after the name, and its sign tells which way it moves.
struct EdgeRow {
    u64 name_at;
    std::string_view name;
    f32 expected;
};
const EdgeRow kHudEdges[53] = {
    {26413880, "GroupStart", -11.5965f},
    {26414248, "GroupStart", -9.90262f},
    {26414616, "GroupStart", -21.8945f},
    {26477208, "GroupStart", -12.3964f},
    {26483128, "GroupStart", -12.3994f},
    {26489912, "GroupStart", -12.4424f},
    {26495736, "GroupStart", -12.4742f},
    {26644072, "GroupStart", 12.5379f},
    {27490360, "GroupStart", 12.1f},
    {27490728, "GroupStart", -12.3071f},
    {26415048, "goblmainmeter", -12.2267f},
    {26416824, "goblhealthmeter", -11.1647f},
    {26420568, "goblhealthmeterfill", -11.1647f},
    {26425160, "goblhealthfxdrain", -11.1647f},
    {26434232, "goblhealthfxdrainex", -11.1647f},
    {26442360, "goblhealthmeterupgrade", -11.07f},
    {26443832, "goblmagicmeter", -11.1647f},
    {26447576, "goblmagicmeterfill", -11.1647f},
    {26452152, "goblmagicfxdrain", -11.1647f},
    {26461224, "goblmagicfxdrainex", -11.1647f},
    {26462744, "goblmagicmeterupgrade", -11.07f},
    {26463096, "goblitemmeter", -11.1647f},
    {26466840, "goblitemmeterfill", -11.1647f},
    {26471400, "goblitemfxdrain", -11.1647f},
    {26472536, "goblitemmeterupgrade", -11.07f},
    {26477640, "goblwepiconwhip", -12.2267f},
    {26483560, "goblwepiconhook", -12.2267f},
    {26490344, "goblwepiconblade", -12.2267f},
    {26496168, "goblwepiconcestus", -12.2267f},
    {26499704, "goorbcounter", -10.8125f},
    {26508344, "goorbcounterfx", -11.32f},
    {26644504, "gogodmeter", 12.5379f},
    {26687656, "gohitcounter", 12.5f},
    {26698648, "gohitcounterfx", 12.5f},
    {26915832, "gopb_squarebg", -13.625f},
    {26923544, "gopb_squarebtn", -13.625f},
    {26964936, "gopb_squarebtnfail", -13.625f},
    {26985656, "gopb_squarebtnwin", -13.625f},
    {27061848, "gopb_circlebg", 13.625f},
    {27069560, "gopb_circlebtn", 13.625f},
    {27088680, "gopb_circlebtnwin", 13.625f},
    {27131160, "gopb_circlebtnfail", 13.625f},
    {27133960, "gopb_circlesmashbg", 11.0f},
    {27155256, "gopb_circlesmash", 11.0f},
    {27157592, "gopb_circleholdtext", 9.58351f},
    {27158680, "gopb_leftstickbg", -11.0f},
    {27185848, "gopb_leftstick", -11.0f},
    {27202760, "gopb_firesbgr1", 10.9866f},
    {27203112, "gopb_firesbgl1", -10.9834f},
    {27207848, "gopb_r1btnstatic", 11.0f},
    {27211688, "gopb_r1holdtext", 11.0f},
    {27213224, "gopb_firesbgr1b", 11.0f},
    {26673032, "gomsgdstutorial", -11.25f},
};

// Moves values away from the centre on a wide screen and towards it on a narrow one. With a = 5,
// -10.8125 becomes -15.8125 and 12.5 becomes 17.5.
void ApplyHudEdges(const Read& r) {
    for (const EdgeRow& row : kHudEdges) {
        const u64 value = row.name_at + 156;
        if (r.Named(row.name_at, row.name, value + 4) && r.Same(value, row.expected)) {
            r.Set(value, row.expected >= 0 ? row.expected + r.a : row.expected - r.a);
        }
    }
}

// `a` is an offset in the first record, `b` and `c` are offsets in the second, and all three
// places hold `base`. The direction needs its own `factor` because the sign of `base` does not
// tell it: -2.39 moves by +a.
struct BarRow {
    u32 a, b, c;
    f32 base;
    f32 factor;
    u16 half; // 0: the second record holds an f32 at b as well
};
struct BarTable {
    u64 first_at;
    std::string_view first;
    u64 second_at;
    std::string_view second;
    BarRow rows[4];
};
const BarTable kBarTables[2] = {
    {27200920,
     "gopb_l1_r1",
     27187240,
     "ANM_pb_l1_r1",
     {{1144, 672, 1384, 10.986099f, 1.0f, 0},
      {1208, 684, 1432, -10.983799f, -1.0f, 0},
      {1272, 696, 1480, -2.39f, 1.0f, 0},
      {1336, 708, 1528, -24.377659f, -1.0f, 0}}},
    {27417768,
     "gopb_l2_r2",
     27391624,
     "ANM_pb_l2_r2",
     {{1016, 676, 1272, 10.9690485f, 1.0f, 0},
      {1080, 688, 1320, -11.035384f, -1.0f, 0},
      {1144, 786, 1368, 11.0f, 1.0f, 0x4980},
      {1208, 792, 1416, -11.0f, -1.0f, 0xC980}}},
};

void ApplyBarTables(const Read& r) {
    // Checks and writes one place on its own, so a read that holds just one of the two records
    // still gets that part fixed.
    const auto f32_step = [&](u64 name_at, std::string_view name, u32 offset, f32 base, f32 v) {
        if (r.Named(name_at, name, name_at + offset + 4) && r.Same(name_at + offset, base)) {
            r.Set(name_at + offset, v);
        }
    };
    for (const BarTable& table : kBarTables) {
        for (const BarRow& row : table.rows) {
            const f32 v = row.base + row.factor * r.a;
            f32_step(table.first_at, table.first, row.a, row.base, v);
            if (row.half != 0) {
                const u64 at = table.second_at + row.b;
                u16 bits;
                // The comma expression loads `bits` only after Named has shown that the two bytes
                // lie in this read.
                if (r.Named(table.second_at, table.second, at + 2) &&
                    (std::memcpy(&bits, r.At(at), 2), bits == row.half)) {
                    // The new value is rounded to half precision: with a = 5, 11.0 (0x4980)
                    // becomes 16.0 (0x4C00).
                    const u16 half = ToHalf(v);
                    std::memcpy(r.At(at), &half, 2);
                    // Set handles f32 values and would note the offset itself; this two-byte write
                    // has to do so by hand, or ScanBarEdges would not look at it again.
                    r.Note(at);
                }
            } else {
                f32_step(table.second_at, table.second, row.b, row.base, v);
            }
            f32_step(table.second_at, table.second, row.c, row.base, v);
        }
    }
}

// The bar edges: every aligned value of magnitude 16.2 whose word 8 bytes on is 0xBE4CCC00 moves
// out by A. Positions x run from the read's start rounded up to 4 while x + 12 <= t + n.
constexpr u32 kEdgeMagnitude = std::bit_cast<u32>(16.2f);
constexpr u32 kEdgeMark = 0xBE4CCC00;

// Alignment is that of the file offset, not of the buffer address, so the same file positions are
// tested however the buffer is placed.
u64 FirstEdge(const Read& r) { return (r.t + 3) & ~u64{3}; }
// One past the last position, or the first when there is none.
u64 EdgeEnd(const Read& r) {
    const u64 end = r.t + r.n;
    return end >= 12 && end - 12 >= FirstEdge(r) ? end - 12 + 4 : FirstEdge(r);
}

// Tests the magnitude again although the caller has found it before, because another fix may have
// overwritten the value since. With a = 5, 16.2 becomes 21.2 and -16.2 becomes -21.2.
void MoveEdge(const Read& r, u64 x) {
    u32 w;
    u32 mark;
    std::memcpy(&w, r.At(x), 4);
    std::memcpy(&mark, r.At(x + 8), 4);
    if ((w & 0x7FFFFFFF) == kEdgeMagnitude && mark == kEdgeMark) {
        const f32 v = r.Get(x);
        r.Set(x, v > 0 ? v + r.a : v - r.a);
    }
}

// The positions in [from, to) (aligned, within EdgeEnd) holding the magnitude, in order.
void FindEdgeValues(const Read& r, u64 from, u64 to, std::vector<u64>& out) {
    // The steps keep the alignment of `from`, so it has to be a multiple of 4. Only the magnitude
    // is tested here; the mark 8 bytes on is left to MoveEdge.
    u64 x = from;
    // 64 bytes at a time with SSE2: the magnitude is rare, so most blocks end at one test.
    const __m128i mask = _mm_set1_epi32(0x7FFFFFFF);
    const __m128i magnitude = _mm_set1_epi32(static_cast<int>(kEdgeMagnitude));
    for (; x + 64 <= to; x += 64) {
        const u8* p = r.At(x);
        __m128i eq[4];
        for (int i = 0; i < 4; ++i) {
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
            eq[i] = _mm_cmpeq_epi32(_mm_and_si128(w, mask), magnitude);
        }
        const __m128i any = _mm_or_si128(_mm_or_si128(eq[0], eq[1]), _mm_or_si128(eq[2], eq[3]));
        // One test for 16 words; the lanes are looked at only when at least one of them matched.
        // They are visited from low to high, which keeps `out` in ascending order.
        if (_mm_movemask_epi8(any) == 0) {
            continue;
        }
        for (int i = 0; i < 4; ++i) {
            const int bits = _mm_movemask_ps(_mm_castsi128_ps(eq[i]));
            for (int lane = 0; lane < 4; ++lane) {
                if ((bits >> lane) & 1) {
                    out.push_back(x + 16 * static_cast<u64>(i) + 4 * static_cast<u64>(lane));
                }
            }
        }
    }
    // The last words, too few for a whole block of 64 bytes.
    for (; x < to; x += 4) {
        u32 w;
        std::memcpy(&w, r.At(x), 4);
        if ((w & 0x7FFFFFFF) == kEdgeMagnitude) {
            out.push_back(x);
        }
    }
}

// The scan over the whole read, after the other fixes. `found` holds what FindEdgeValues gave for
// the whole read before them when the caller scanned ahead (null: scan now); positions whose bytes
// the other fixes wrote are looked at again, so both ways give the same bytes.
void ScanBarEdges(const Read& r, const std::vector<u64>* found) {
    const u64 first = FirstEdge(r);
    const u64 end = EdgeEnd(r);
    std::vector<u64> local;
    if (found == nullptr) {
        FindEdgeValues(r, first, end, local);
        for (const u64 x : local) {
            MoveEdge(r, x);
        }
        return;
    }
    // Works on a copy: `found` belongs to the caller, and the moves have to wait until the loop
    // over `written` is done, because Set appends to that same vector.
    local = *found;
    if (r.written != nullptr) {
        for (const u64 w : *r.written) {
            // A write at w can change the value at x or the mark at x + 8, so each aligned x from
            // w - 11 to w + 3 is affected. For w = 1000 these are 992, 996 and 1000.
            for (u64 x = (w >= first + 11 ? (w - 11 + 3) & ~u64{3} : first); x <= w + 3 && x < end; x += 4) {
                local.push_back(x);
            }
        }
    }
    // Rescanned positions may repeat ones already in `found`. Sorting and removing duplicates
    // gives one visit per position, in the ascending order of the direct scan.
    std::sort(local.begin(), local.end());
    local.erase(std::unique(local.begin(), local.end()), local.end());
    for (const u64 x : local) {
        MoveEdge(r, x);
    }
}

// Four vertices of 20 bytes from offset `q`, each starting with x, y and z floats. Expected are x
// = b ± c, y = ±d and z = e; FixRui takes a non-zero `f` as the request to shift by a.
struct Quad {
    u64 q;
    f32 b, c, d, e, f;
};

// Tests all four vertices before writing the first, so a quad is changed whole or not at all. Wide
// screens stretch x around `b` and add the shift: with b = 400, c = 16 and h = 1.3125, x runs from
// 379 to 421. Narrow screens stretch y instead and ignore the shift: with h = 0.75, y = 9 becomes
// 12.
void ScaleQuad(const Read& r, const Quad& quad, f32 shift) {
    if (!r.Covers(quad.q, quad.q + 80)) {
        return;
    }
    for (u64 v = 0; v < 4; ++v) {
        const u64 at = quad.q + 20 * v;
        if (std::fabs(r.Get(at) - quad.b) != quad.c || std::fabs(r.Get(at + 4)) != quad.d ||
            r.Get(at + 8) != quad.e) {
            return;
        }
    }
    for (u64 v = 0; v < 4; ++v) {
        const u64 at = quad.q + 20 * v;
        if (r.wide) {
            r.Set(at, (quad.b + shift) + (r.Get(at) - quad.b) * r.h);
        } else {
            r.Set(at + 4, r.Get(at + 4) / r.h);
        }
    }
}

// Does nothing on narrow screens and tests x alone. All 112 bytes, the vertices and the four
// 8-byte texture entries behind them, must be in the read even when `texture` is false.
void ScaleQuadWide(const Read& r, u64 q, f32 b, f32 c, bool texture) {
    if (!r.wide || !r.Covers(q, q + 112)) {
        return;
    }
    for (u64 v = 0; v < 4; ++v) {
        if (std::fabs(r.Get(q + 20 * v) - b) != c) {
            return;
        }
    }
    for (u64 v = 0; v < 4; ++v) {
        const u64 at = q + 20 * v;
        r.Set(at, b + (r.Get(at) - b) * r.h);
    }
    // Widens the texture's range by the same ratio around its middle, so the image keeps its
    // proportions on the wider quad. With h = 1.25, coordinates 0 and 1 become -0.125 and 1.125.
    if (texture) {
        f32 low = r.Get(q + 80);
        f32 high = low;
        for (u64 i = 1; i < 4; ++i) {
            low = std::min(low, r.Get(q + 80 + 8 * i));
            high = std::max(high, r.Get(q + 80 + 8 * i));
        }
        const f32 m = (low + high) / 2.0f;
        for (u64 i = 0; i < 4; ++i) {
            r.Set(q + 80 + 8 * i, m + (r.Get(q + 80 + 8 * i) - m) * r.h);
        }
    }
}

// Q1 and Q2 shift by A; the rest only scale.
const Quad kRuiQuads[8] = {
    {26755776, 0, 16, 9, F(0x3F4CCCCD), 1}, {26755888, 0, 16, 9, -0.5f, 1}, {26798056, 400, 16, 9, -82, 0},
    {26818176, 0, 16, 9, 0, 0},             {27499008, 0, 16, 9, 0, 0},     {26705040, 0, 16, 9, 0, 0},
    {27526000, 0, 16, 9, 0, 0},             {26824144, 400, F(0x419999A0), F(0x412CCCCD), 0, 0},
};

// Accepts the quad only if each corner has one of two exact x and one of two exact y values. The
// constants 449.2086 and 1.2495376 are the midpoints of those pairs, so the quad grows around its
// own centre: in x on wide screens, in y on narrow ones.
void ScaleCentreQuad(const Read& r) {
    constexpr u64 kAt = 26356000;
    if (!r.Covers(kAt, kAt + 80)) {
        return;
    }
    for (u64 v = 0; v < 4; ++v) {
        const u32 x = std::bit_cast<u32>(r.Get(kAt + 20 * v));
        const u32 y = std::bit_cast<u32>(r.Get(kAt + 20 * v + 4));
        if ((x != 0xC3E12A0F && x != 0xC3E00B57) || (y != 0x3FF094B0 && y != 0x3F1E9A04)) {
            return;
        }
    }
    for (u64 v = 0; v < 4; ++v) {
        const u64 at = kAt + 20 * v;
        if (r.wide) {
            r.Set(at, (r.Get(at) + 449.2086f) * r.h - 449.2086f);
        } else {
            r.Set(at + 4, (r.Get(at + 4) - 1.2495376f) / r.h + 1.2495376f);
        }
    }
}

// Expects a non-zero aspect offset. `found_edges` is null, or the edge values gathered from the
// same bytes before the first fix here.
void FixRui(const Read& r, const std::vector<u64>* found_edges) {
    if (r.wide) {
        ApplyAll(r, kRuiWide);
    }
    for (std::size_t i = 0; i < 7; ++i) {
        // `f` serves as a flag: the first two quads shift by a, the rest stay centred on `b`.
        ScaleQuad(r, kRuiQuads[i], kRuiQuads[i].f != 0 ? r.a : 0.0f);
    }
    ScaleCentreQuad(r);
    ScaleQuad(r, kRuiQuads[7], 0.0f);
    ScaleQuadWide(r, 26823920, 400, 16, true);
    ScaleQuadWide(r, 26747056, 0, F(0x41819E22), false);
    Apply(r, kCombatCam);
    ApplyHudEdges(r);
    Apply(r, kHitBonus);
    Apply(r, kHitBonusOrb);
    ApplyBarTables(r);
    // Stays last: with `found_edges` given, it relies on r.written already listing the writes of
    // the fixes above.
    ScanBarEdges(r, found_edges);
}

// ---- SHELL.WAD ----

const ValueFix kShellWideFirst[] = {
    {47920600, "CAM_uiCam", 432, 32.0f, New::Camera},
    {47505624, "gouiframeag", 156, 400.0f, New::Right},
    {47131336, "gouilogorag", 156, 400.0f, New::Right},
    {47502120, "gouibuttonhelpag", 156, 400.0f, New::Right},
    {47472024, "gouilogoag", 568, -400.0f, New::Left},
    {47644348, "menuItem9", 132, -391.097f, New::MinusA, -391.097f},
    {47698412, "menuItem9", 132, -391.097f, New::MinusA, -391.097f},
};
// The order matters: FixShell computes a header's file offset from its index here.
constexpr std::string_view kShellHeaders[12] = {
    "gouichosedifficultyheaderag", "gouioptionsheaderag",      "gouitreasuresheaderag",   "gouivideoheaderag",
    "gouicostumeselectheaderag",   "gouichallengeheaderag",    "gouichallengesetheaderag", "gouistatheaderag",
    "gouichalsetcompheaderag",     "gouigamecompheaderag",     "gouifreemodeheaderag",     "gouicreatureeditheaderag",
};
const ValueFix kShellWideLast[] = {
    {47922888, "gouivideotoparrowag", 568, -400.0f, New::Left},
    {47925192, "gouivideobottomarrowag", 568, -400.0f, New::Left},
    {47927496, "gouichalsettoparrowag", 568, -400.0f, New::Left},
    {47929800, "gouichalsetbottomarrowag", 568, -400.0f, New::Left},
    {47932104, "gouicostumetoparrowag", 568, -400.0f, New::Left},
    {47934408, "gouicostumebottomarrowag", 568, -400.0f, New::Left},
    {47575116, "menuItem3", 132, -400.0f, New::Left},
    {47592844, "menuItem3", 132, -400.0f, New::Left},
    {47717724, "menuItem6", 132, -400.0f, New::Left},
    {47724156, "menuItem17", 132, -400.0f, New::Left},
    {47736396, "menuItem17", 132, -400.0f, New::Left},
    {47800284, "menuItem19", 132, -400.0f, New::Left},
    {47826668, "menuItem8", 132, -400.0f, New::Left},
    {47848812, "costumeDescription4", 132, -400.0f, New::Left},
    {47919464, "gofxalphaag", 520, 1.0f, New::H},
    {47919464, "gofxalphaag", 568, -400.0f, New::TimesH, -400.0f},
    {47112840, "GroupStart", 156, 397.492f, New::MinusA, 397.492f},
    {47113208, "GroupStart", 156, 397.189f, New::MinusA, 397.189f},
    {47113576, "GroupStart", 156, 395.107f, New::MinusA, 395.107f},
    {47113944, "GroupStart", 156, 395.23f, New::MinusA, 395.23f},
};
// The same object as in kShellWideFirst, but the value 4 bytes further on. The comparison is by
// bits, so it matches +0.0 and not -0.0.
const ValueFix kShellNarrow{47502120, "gouibuttonhelpag", 160, 0.0f, New::NarrowHelp};

const Quad kShellQuads[6] = {
    {47506880, 400, F(0x41805530), F(0x41105FD6), -89.5f, 0},
    {47526560, 400, F(0x41805530), F(0x41105FD6), -88.0f, 0},
    {47913944, 400, 16, 9, -89.0f, 0},
    {47533872, 0, F(0x4109FE02), F(0x409B3DC2), 0, 0},
    {47533952, 0, F(0x4109FE02), F(0x409B3DC2), 0, 0},
    {47529328, 600, F(0x41929580), F(0x4124E82B), F(0xC288658A), 0},
};

// Wide and narrow screens get different value fixes, while the quads are handled for both, since
// ScaleQuad chooses the axis itself.
void FixShell(const Read& r) {
    if (r.wide) {
        ApplyAll(r, kShellWideFirst);
        // The header records lie 2304 bytes apart: the last one, k = 11, is at 47474472 + 25344 =
        // 47499816.
        for (u64 k = 0; k < 12; ++k) {
            Apply(r, {47474472 + 2304 * k, kShellHeaders[k], 568, -400.0f, New::Left});
        }
        ApplyAll(r, kShellWideLast);
    } else {
        Apply(r, kShellNarrow);
    }
    // The shift is 0 for all of these, so their `f` has no effect.
    for (const Quad& quad : kShellQuads) {
        ScaleQuad(r, quad, 0.0f);
    }
}

// ---- TQL600.WAD: all eight words or none ----

struct LevelWord {
    u64 at;
    u32 expected;
    u32 replacement;
};
// Words are compared and replaced as raw bits, floats and integers alike. In the last five rows
// the replacement is the old value plus 2048, which sets bit 0x800: 1218 (0x4C2) becomes 3266
// (0xCC2).
const LevelWord kLevelWords[8] = {
    {38445704, std::bit_cast<u32>(-24.0f), std::bit_cast<u32>(-25.0f)},
    {38445712, 0x419EEBDF, 0x41A2B3C2},
    {38445900, std::bit_cast<u32>(-33.0f), std::bit_cast<u32>(-35.0f)},
    {38446084, 1218, 3266},
    {38446100, 1218, 3266},
    {38446180, 1218, 3266},
    {38446196, 1218, 3266},
    {38446260, 49345, 51393},
};

// The whole range must come in one read, with both names in place; if a read ends inside it,
// nothing is changed.
void FixLevel(const Read& r) {
    constexpr u64 kFrom = 38445624;
    constexpr u64 kTo = 38446264;
    if (!r.Covers(kFrom, kTo) || !r.Named(kFrom, "ENV_evtDieGrp", kTo) || !r.Named(38445944, "ENZ_evtDieGrp", kTo)) {
        return;
    }
    // A first pass that only compares. Words already replaced fail it too, so a buffer is not
    // patched twice.
    for (const LevelWord& word : kLevelWords) {
        if (std::memcmp(r.At(word.at), &word.expected, 4) != 0) {
            return;
        }
    }
    for (const LevelWord& word : kLevelWords) {
        std::memcpy(r.At(word.at), &word.replacement, 4);
    }
}

} // namespace

// Changes the n bytes at `data`, which were read from file offset t, in place. Other paths and
// empty reads return at once.
void FixUiData(std::string_view path, u64 t, u8* data, u64 n, f32 aspect) {
    // Every read of every file passes here: only the length is compared for most.
    const bool rui = path.size() == kRuiPath.size() && path == kRuiPath;
    const bool shell = path.size() == kShellPath.size() && path == kShellPath;
    const bool level = path.size() == kTql600Path.size() && path == kTql600Path;
    if (!(rui || shell || level) || n == 0) {
        return;
    }
    const Read r{t, data, n, aspect, (2.0f * aspect + 32.0f) * 0.03125f, aspect > 0};
    // With an offset of 0 the shifts would be 0 and h would be 1, so the UI files are left as they
    // are. The level fix does not depend on the aspect and runs either way.
    if (aspect != 0.0f && rui) {
        FixRui(r, nullptr);
    }
    if (aspect != 0.0f && shell) {
        FixShell(r);
    }
    if (level) {
        FixLevel(r);
    }
}

// Returns what the read returned, or -1 without an open file; the fixes do not change the length.
// Only R_UI.WAD at a non-zero aspect offset takes the piecewise path below.
s64 PatchUiDataRead(Core::FileSys::FileDescriptor& file, void* buffer, u64 count) {
    if (!file.file) {
        return -1;
    }
    // Asked before reading, since the fixes need the file offset of the first byte and the read
    // moves the position on.
    const s64 start = file.file->Tell();
    const std::string_view path = file.guest_path.View();
    // Copied once, so that all the fixes of this read work with the same offset.
    const f32 aspect = AspectOffset;
    if (start < 0 || aspect == 0.0f || path.size() != kRuiPath.size() || path != kRuiPath) {
        const s64 n = file.file->ReadRaw(buffer, count);
        if (n > 0 && start >= 0) {
            FixUiData(path, static_cast<u64>(start), static_cast<u8*>(buffer), static_cast<u64>(n), aspect);
        }
        return n;
    }
    // R_UI.WAD is scanned whole: it is read in pieces and each piece scanned while it is still in
    // the cache. A host error in any piece fails the whole read, so that the caller may start it
    // over (a page guarded again meanwhile) and the game never takes a short read for the end.
    constexpr u64 kPiece = 256 << 10;
    // One pair per thread keeps its capacity from read to read without locking. Both are cleared
    // at the start because an earlier call may have left entries, also when it returned on an
    // error.
    static thread_local std::vector<u64> found;
    static thread_local std::vector<u64> written;
    found.clear();
    written.clear();
    u8* const into = static_cast<u8*>(buffer);
    const u64 t = static_cast<u64>(start);
    u64 total = 0;
    u64 scanned = FirstEdge(Read{t, into, 0, aspect, 0, false});
    while (total < count) {
        const u64 want = std::min(kPiece, count - total);
        const s64 got = file.file->ReadRaw(into + total, want);
        if (got < 0) {
            return got;
        }
        total += static_cast<u64>(got);
        const Read so_far{t, into, total, aspect, 0, false};
        // Only collects positions and changes no byte; the moves happen in FixRui, once the whole
        // read is in the buffer.
        FindEdgeValues(so_far, scanned, EdgeEnd(so_far), found);
        scanned = std::max(scanned, EdgeEnd(so_far));
        // A piece shorter than asked for, or an empty one, ends the read.
        if (static_cast<u64>(got) < want) {
            break;
        }
    }
    // The fixes wait for the last piece and see the buffer as one read, so a name and its value
    // may lie in different pieces. When nothing was read, the result is 0.
    if (total > 0) {
        Read r{t, into, total, aspect, (2.0f * aspect + 32.0f) * 0.03125f, aspect > 0};
        // Turns on the noting of writes: `found` describes the bytes before the fixes, and
        // ScanBarEdges needs these offsets to bring it up to date.
        r.written = &written;
        FixRui(r, &found);
    }
    return static_cast<s64>(total);
}

} // namespace Zeph::Patches
