/*
 * Wraps three of the game's lighting functions: each hook first runs the original through its
 * trampoline, then reads the game's memory to describe the call, and returns the original's result
 * unchanged. The call is boiled down to a 64-bit key of coarse values, which goes into one
 * lock-free table shared by the hooks. Text is formatted only when the key was new and the hook's
 * own line budget is not used up, so repeated calls cost a few reads and a table probe. The tag
 * that starts each key keeps the hooks' situations apart in the shared table.
 */
#include "game/patches/light_log.h"

#include <atomic>
#include <cmath>
#include <fmt/format.h>
#include <initializer_list>
#include <memory>
#include <string>

#include "game/patches/game_memory.h"
#include "game/patches/hooks.h"
#include "orbis/common/log.h"

namespace Zeph::Probes {

namespace {

using Patches::Field;

// Must stay a power of two, because the probe wraps its index with kSeenSlots - 1.
constexpr u32 kSeenSlots = 65536;
// Counted per hook and per situation: the several text lines of one situation use up one unit.
constexpr u32 kLineLimit = 8192;

// Built on first use and never deleted, so a hook that still runs during process exit finds a live
// table. make_unique zeroes the slots, and 0 marks an empty one.
std::unique_ptr<std::atomic<u64>[]>& SeenKeys() {
    static auto* keys = new std::unique_ptr<std::atomic<u64>[]>(std::make_unique<std::atomic<u64>[]>(kSeenSlots));
    return *keys;
}
std::atomic<u32> g_query_lines{0};
std::atomic<u32> g_chunk_lines{0};
std::atomic<u32> g_set_lines{0};
std::atomic<u64> g_set_calls{0};

// A polynomial hash that wraps modulo 2^64: Key(2, {5, 7}) gives (2 * 131 + 5) * 131 + 7 = 34984,
// with bit 63 then set. That bit keeps a key from ever being 0, the table's mark for an empty
// slot.
u64 Key(u64 tag, std::initializer_list<u32> values) {
    u64 k = tag;
    for (const u32 v : values) {
        k = k * 131 + v;
    }
    return k | (u64{1} << 63);
}

// A coordinate as a key value: truncated toward zero, its low 32 bits.
u32 Trunc(f32 v) { return std::isfinite(v) && std::fabs(v) < 9e18f ? static_cast<u32>(static_cast<s64>(v)) : 0; }

// The order matters: the budget is charged only when the key was new. fetch_add returns the
// earlier value, so 0 to 8191 pass; later keys are still stored but no longer logged.
bool NewSituation(u64 key, std::atomic<u32>& lines) {
    return InsertSeenKey(key) && lines.fetch_add(1, std::memory_order_relaxed) < kLineLimit;
}

f32 F(u64 at, u64 offset) { return Field<f32>(at, offset); }

} // namespace

// Slots are not emptied while hooks run, so the first empty slot on the probe path proves that the
// key is absent.
bool InsertSeenKey(u64 key) {
    std::atomic<u64>* keys = SeenKeys().get();
    for (u32 i = 0; i < 16; ++i) {
        std::atomic<u64>& slot = keys[(key + i) & (kSeenSlots - 1)];
        u64 held = slot.load(std::memory_order_acquire);
        for (;;) {
            if (held == key) {
                return false;
            }
            if (held != 0) {
                break;
            }
            // On failure the exchange loads the slot's current value into held, and the loop
            // judges the same slot again. If two threads bring the same key, one stores it and the
            // other then sees it and returns false.
            if (slot.compare_exchange_strong(held, key, std::memory_order_acq_rel)) {
                return true;
            }
        }
    }
    return false;
}

// Frees the old table while InsertSeenKey works on a raw pointer to it, so no hook may be running.
void ResetLightLogForTest() {
    SeenKeys() = std::make_unique<std::atomic<u64>[]>(kSeenSlots);
    g_query_lines = 0;
    g_chunk_lines = 0;
    g_set_lines = 0;
    g_set_calls = 0;
}

u64 LightQueryLog(u64 flags, u64 mask, u64 lights, u64 count, u64 a4, u64 a5, __m128 sphere) {
    using Fn = u64 (*)(u64, u64, u64, u64, u64, u64, __m128);
    const u64 r = reinterpret_cast<Fn>(ZephTrampoline_LightQueryLog)(flags, mask, lights, count, a4, a5, sphere);
    const u32 result = static_cast<u32>(r);
    // The comparison is unsigned, so a result of -1 in the low 32 bits is skipped as well.
    if (result >= 9 || lights == 0) {
        return r;
    }
    f32 s[4];
    _mm_storeu_ps(s, sphere);
    const u32 f = static_cast<u32>(flags);
    const u32 m = static_cast<u32>(mask);
    const u32 n = static_cast<u32>(count);
    // Dividing before truncation groups nearby spheres: x = 10 and x = 11.9 both give 2, while x =
    // 12 gives 3 and a new situation. The light count is not part of the key, so a change in it
    // alone logs nothing.
    if (!NewSituation(Key(3, {Trunc(s[0] / 4), Trunc(s[1] / 4), Trunc(s[2] / 4), Trunc(s[3] / 2), f, m, result}),
                      g_query_lines)) {
        return r;
    }
    std::string line = fmt::format("Lights query sphere {:.1f} {:.1f} {:.1f} r {:.1f} flags {:#x} mask {:#x} lights {} "
                                   "result {}",
                                   s[0], s[1], s[2], s[3], f, m, n, result);
    u32 parts = 0;
    // n bounds the scan and 14 bounds the lights printed; skipped lights do not count towards the
    // 14.
    for (u32 i = 0; i < n && parts < 14; ++i) {
        const u64 light = lights + 80 * u64{i};
        const f32 dx = F(light, 0) - s[0], dy = F(light, 4) - s[1], dz = F(light, 8) - s[2];
        const f32 d = std::sqrt(dx * dx + dy * dy + dz * dz);
        const f32 reach = F(light, 12) + s[3];
        // Keeps near misses in the log: with a light radius of 10 and a query radius of 2, lights
        // are listed up to distance 52, but touch is true only below 12. A NaN distance fails this
        // test and is listed too.
        if (d > reach + 40.0f) {
            continue;
        }
        const u32 light_flags = Field<u32>(light, 48);
        const u32 light_mask = Field<u32>(light, 52);
        // type_ok compares bit 24 of the light's flags with bit 2 of the query's flags; mask_ok
        // needs at least one bit common to both masks.
        line += fmt::format("\nLights   light {} pos {:.1f} {:.1f} {:.1f} r {:.1f} dist {:.1f} touch {} flags {:#x} "
                            "mask {:#x} type_ok {} mask_ok {} col {:.3f} {:.3f} {:.3f} i {:.3f}",
                            i, F(light, 0), F(light, 4), F(light, 8), F(light, 12), d, d * d < reach * reach,
                            light_flags, light_mask, ((light_flags >> 24) & 1) == ((f >> 2) & 1),
                            (light_mask & m) != 0, F(light, 32), F(light, 36), F(light, 40), F(light, 44));
        ++parts;
    }
    Common::Log::WriteLine(line);
    return r;
}

u64 LightChunkLog(u64 a0, u64 a1, u64 chunk, u64 spheres, u64 visibility, u64 a5, u64 a6) {
    using Fn = u64 (*)(u64, u64, u64, u64, u64, u64, u64);
    const u64 list = reinterpret_cast<Fn>(ZephTrampoline_LightChunkLog)(a0, a1, chunk, spheres, visibility, a5, a6);
    if (list == 0 || chunk == 0) {
        return list;
    }
    const u32 objects = Field<u16>(chunk, 0xa8);
    const u32 first_bit = Field<u16>(chunk, 0xaa);
    // The bits run from the lowest of each byte: bit 13 is bit 5 of byte 1. Without a bitset every
    // object counts as not visible.
    const auto visible_at = [&](u32 i) {
        const u32 bit = first_bit + i;
        return visibility != 0 && (Field<u8>(visibility, bit / 8) >> (bit % 8) & 1) != 0;
    };
    u32 visible = 0;
    for (u32 i = 0; i < objects; ++i) {
        visible += visible_at(i) ? 1 : 0;
    }
    const u32 counts[3] = {Field<u32>(list, 16), Field<u32>(list, 20), Field<u32>(list, 24)};
    // The first sphere is read for the key only if the chunk has an object and the array exists;
    // otherwise zeros stand in.
    const bool any = objects > 0 && spheres != 0;
    const u64 key = Key(2, {counts[0], counts[1], counts[2], objects, visible, any ? Trunc(F(spheres, 0) / 8) : 0,
                            any ? Trunc(F(spheres, 12) / 4) : 0});
    if (!NewSituation(key, g_chunk_lines)) {
        return list;
    }
    std::string text;
    for (u32 i = 0, shown = 0; i < objects && shown < 6 && spheres != 0; ++i) {
        if (visible_at(i)) {
            const u64 s = spheres + 16 * u64{i};
            text += fmt::format(" ({:.1f} {:.1f} {:.1f} r {:.1f})", F(s, 0), F(s, 4), F(s, 8), F(s, 12));
            ++shown;
        }
    }
    std::string line = fmt::format("Lights chunk {:#x} objects {} visible {} chunk sphere {:.1f} {:.1f} {:.1f} r {:.1f} "
                                   "lights {}/{}/{} spheres{}",
                                   chunk, objects, visible, F(chunk, 96), F(chunk, 100), F(chunk, 104), F(chunk, 108),
                                   counts[0], counts[1], counts[2], text);
    // Summed in 64 bits so that three large counts cannot wrap to a small total and pass the limit
    // below.
    const u64 total = u64{counts[0]} + counts[1] + counts[2];
    if (total <= 8) {
        // The words at 0 and 4 are offsets from the list's own address. The entries of all three
        // counts are read as one run of 16-byte elements.
        const u64 positions = list + Field<u32>(list, 0);
        const u64 colours = list + Field<u32>(list, 4);
        for (u64 k = 0; k < total; ++k) {
            const u64 p = positions + 16 * k;
            const u64 c = colours + 16 * k;
            line += fmt::format("\nLights   chunk light {} pos {:.1f} {:.1f} {:.1f} invr {:.4f} color {:.2f} {:.2f} {:.2f}",
                                k, F(p, 0), F(p, 4), F(p, 8), F(p, 12), F(c, 0), F(c, 4), F(c, 8));
        }
    }
    Common::Log::WriteLine(line);
    return list;
}

u64 LightSetLog(u64 owner, u64 set, u64 filtered) {
    using Fn = u64 (*)(u64, u64, u64);
    const u64 r = reinterpret_cast<Fn>(ZephTrampoline_LightSetLog)(owner, set, filtered);
    if (set == 0) {
        return r;
    }
    const u32 counts[3] = {Field<u32>(set, 16), Field<u32>(set, 20), Field<u32>(set, 24)};
    const u64 total = u64{counts[0]} + counts[1] + counts[2];
    // One flag byte per light, again at an offset from the set itself.
    const u64 flag_bytes = set + Field<u32>(set, 12);
    u32 flagged = 0;
    // Looks at no more than the first 64 lights, so flagged is at most 64 even for larger sets.
    for (u64 i = 0; i < std::min<u64>(total, 64); ++i) {
        flagged += (Field<u8>(flag_bytes, i) & 0x80) != 0 ? 1 : 0;
    }
    // Advances for every call with a set, logged or not, so gaps in the printed numbers show how
    // many calls were passed over.
    const u64 n = g_set_calls.fetch_add(1, std::memory_order_relaxed);
    const u32 capacity = Field<u32>(set, 28);
    // Only the low byte decides, so differing upper bits of the argument do not make a new
    // situation.
    const u32 is_filtered = (filtered & 0xFF) != 0 ? 1 : 0;
    const u32 out[3] = {owner != 0 ? Field<u32>(owner, 0x1c8) : 0, owner != 0 ? Field<u32>(owner, 0x1cc) : 0,
                        owner != 0 ? Field<u32>(owner, 0x1d0) : 0};
    if (!NewSituation(Key(1, {counts[0], counts[1], counts[2], capacity, is_filtered, flagged, out[0], out[1], out[2]}),
                      g_set_lines)) {
        return r;
    }
    std::string line = fmt::format("Lights #{} set {:#x} raw {}/{}/{} cap {} filtered {} flagged {} out {}/{}/{}", n,
                                   set, counts[0], counts[1], counts[2], capacity, is_filtered, flagged, out[0], out[1],
                                   out[2]);
    const u64 positions = set + Field<u32>(set, 0);
    const u64 colours = set + Field<u32>(set, 4);
    // Prints at most 12 lights, while the header line still carries the full counts.
    for (u64 i = 0; i < std::min<u64>(total, 12); ++i) {
        const u64 p = positions + 16 * i;
        const u64 c = colours + 16 * i;
        line += fmt::format("\nLights   light {} flag {:#04x} pos {:.1f} {:.1f} {:.1f} invr {:.4f} color {:.2f} {:.2f} "
                            "{:.2f} i {:.2f}",
                            i, Field<u8>(flag_bytes, i), F(p, 0), F(p, 4), F(p, 8), F(p, 12), F(c, 0), F(c, 4), F(c, 8),
                            F(c, 12));
    }
    Common::Log::WriteLine(line);
    return r;
}

} // namespace Zeph::Probes
