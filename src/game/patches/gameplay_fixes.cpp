/*
 * Wraps single game routines and corrects their results in narrowly tested situations; when a test
 * fails, the game's own result stands. Three pairs of hooks work together through thread-local
 * contexts: an outer hook installs a context around the game's call, and an inner hook entered
 * during that call reads or fills it. The ground probe and the step check also share the game's
 * one hit record, so extra probes must save and restore it. Exposure smoothing keeps its history
 * in a small table under a mutex.
 */
#include "game/patches/gameplay_fixes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string_view>
#include <xxhash.h>

#include "game/patches/game_memory.h"
#include "game/patches/hooks.h"

namespace Zeph::Patches {

namespace {

constexpr u64 kFrameTime = 0x3cdca0;
constexpr u64 kFrameCounter = 0x1a780a4;
// The probe's result as read here: position at 0, normal at 16, a float at 32, the object hit at
// 40 and its surface at 48. A further probe overwrites it.
constexpr u64 kHitRecord = 0x466330;
constexpr u64 kHitRecordSize = 96;
constexpr u64 kSurfaceFlagsOffset = 0x420500;

using Vec4 = std::array<f32, 4>;

Vec4 Load4(u64 at) { return Field<Vec4>(at, 0); }
void Store4(u64 at, const Vec4& v) { SetField<Vec4>(at, 0, v); }
f32 Dot3(const Vec4& a, const Vec4& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec4 Add(const Vec4& a, const Vec4& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3]}; }
Vec4 Sub(const Vec4& a, const Vec4& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2], a[3] - b[3]}; }
Vec4 Scale(const Vec4& a, f32 s) { return {a[0] * s, a[1] * s, a[2] * s, a[3] * s}; }
Vec4 FromM128(__m128 v) {
    Vec4 out;
    _mm_storeu_ps(out.data(), v);
    return out;
}
__m128 ToM128(const Vec4& v) { return _mm_loadu_ps(v.data()); }

// The offset of the flags inside a surface is itself a game variable, and the flags are stored in
// big-endian order. A null surface has no flags, so tests on it fail.
u32 SurfaceFlags(u64 surface) {
    if (surface == 0) {
        return 0;
    }
    return __builtin_bswap32(Field<u32>(surface, *GameAt<u32>(kSurfaceFlagsOffset)));
}

bool Bit(u64 object, u64 offset, u8 mask) { return (Field<u8>(object, offset) & mask) != 0; }

// The argument types are deduced and decide the registers used, so integers must be passed as u64
// where the routine expects 64 bits. A plain int would leave the upper half of its register
// undefined.
template <typename R, typename... A>
R Call(u64 address, A... args) {
    return reinterpret_cast<R (*)(A...)>(address)(args...);
}

// ---- exposure ----

struct ExposureEntry {
    // Zero marks a free entry.
    u64 holder = 0;
    u64 descriptor = 0;
    // The last frame in which the value moved or was started; it gives both the entry's age and
    // the one-step-per-frame rule.
    u32 frame = 0;
    f32 value = 0.0f; // smoothed log2 luminance
};
std::mutex g_exposure_mutex;
std::array<ExposureEntry, 32> g_exposure;

// ---- colour grading: two slots of the last table seen ----

struct GradingSlot {
    u64 key = 0;
    std::array<u8, 224> data{};
};
GradingSlot g_grading[2];

// ---- per-thread contexts; nested calls see the innermost ----

struct StepLiftContext {
    u64 object;
    Vec4 lift;
    // Set by CheckStepLift once the lifted path proved free; ApplyStepLift adds the lift only
    // then.
    bool set;
};
struct AnchorContext {
    u64 object;
    u64 record;
    Vec4 anchor;
    f32 blend;
    // Makes the correction happen once per hold, even if the game calls the inner routine again.
    bool used;
};
struct FractionContext {
    u64 object;
    f32 fraction;
};
thread_local StepLiftContext* t_step_lift = nullptr;
thread_local AnchorContext* t_anchor = nullptr;
thread_local FractionContext* t_fraction = nullptr;
// What the previous BeginFrameFractionMove call on this thread saw; the next call uses it to
// recognise a sequence.
thread_local u64 t_last_key = 0;
thread_local bool t_flag_a = false;
thread_local bool t_flag_b = false;

template <typename T>
class Scoped {
public:
    // Saves the outer context and puts it back on leaving, also when an exception passes.
    // Installing null is meaningful: it hides an outer context from the nested call.
    Scoped(T*& slot, T* value) : slot_(slot), saved_(slot) { slot_ = value; }
    ~Scoped() { slot_ = saved_; }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

private:
    T*& slot_;
    T* saved_;
};

// A point of O's local frame turned through its three axes (an offset from O's position).
Vec4 Turned(u64 object, f32 x, f32 y, f32 z) {
    const Vec4 a = Load4(object + 0x70);
    const Vec4 b = Load4(object + 0x80);
    const Vec4 c = Load4(object + 0x90);
    return {x * a[0] + y * b[0] + z * c[0], x * a[1] + y * b[1] + z * c[1], x * a[2] + y * b[2] + z * c[2], 0.0f};
}

using Probe = u64 (*)(u64, u64, u64, u64, u64, u64, __m128, __m128);
// Goes through the trampoline, so these extra probes do not enter RetryGroundProbe again. The
// points travel as __m128 because the game takes them in vector registers.
u64 ProbeThrough(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, const Vec4& start, const Vec4& end) {
    return reinterpret_cast<Probe>(ZephTrampoline_RetryGroundProbe)(a0, a1, a2, a3, a4, a5, ToM128(start),
                                                                     ToM128(end));
}

// Return addresses that select the one call site a hook acts on. ZEPH_CALLER_RVA reads the return
// address of the function it is expanded in, so it must stay in the hook itself and not move into
// a helper.
constexpr u64 kGroundProbeCaller = 0x5bfa7;
constexpr u64 kStepLiftCaller = 0x9d038;
constexpr u64 kStepCheckCaller = 0x98cc1;
constexpr u64 kFractionCaller = 0xe8c9c;

} // namespace

void SmoothExposureColour(u64 holder, u64 descriptor, u32 frame, f32 dt, f32 rgb[3]) {
    // Luminance with the Rec. 709 weights. Smoothing works on its base-2 logarithm, so a step is
    // the same ratio at any brightness.
    const f32 l = 0.2126f * rgb[0] + 0.7152f * rgb[1] + 0.0722f * rgb[2];
    std::scoped_lock lock{g_exposure_mutex};
    auto e = std::find_if(g_exposure.begin(), g_exposure.end(), [&](const ExposureEntry& x) { return x.holder == holder; });
    // Near black the logarithm would run towards minus infinity. The colour is left alone and the
    // history dropped, so the next visible value starts afresh.
    if (l <= 1e-5f) {
        if (e != g_exposure.end()) {
            *e = {};
        }
        return;
    }
    if (e == g_exposure.end()) {
        e = std::find_if(g_exposure.begin(), g_exposure.end(), [](const ExposureEntry& x) { return x.holder == 0; });
        if (e == g_exposure.end()) {
            // With no free entry the oldest one is reused. The unsigned difference gives the right
            // age even after the frame counter wraps.
            e = std::max_element(g_exposure.begin(), g_exposure.end(), [&](const ExposureEntry& a, const ExposureEntry& b) {
                return frame - a.frame < frame - b.frame;
            });
        }
    }
    const f32 u = std::log2(l);
    f32 w;
    // A reused entry, another descriptor or a gap of four frames or more starts a new history, and
    // the colour then passes unchanged.
    if (e->holder != holder || e->descriptor != descriptor || frame - e->frame >= 4) {
        *e = {holder, descriptor, frame, u};
        w = u;
    } else if (e->frame == frame) {
        // A second call in the same frame aims at the same brightness and does not take another
        // step.
        w = e->value;
    } else {
        // Five stops per second, at most 1/12 stop per call. At 60 fps a jump from luminance 1 to
        // 2 first yields 2^(1/12), about 1.06, and takes about 12 frames to complete.
        const f32 step = dt > 1.0f / 60.0f ? 1.0f / 12.0f : dt < 0.0f ? 0.0f : 5.0f * dt;
        w = e->value + std::clamp(u - e->value, -step, step);
        e->value = w;
        e->frame = frame;
    }
    // One factor for all three channels keeps their ratios and brings the luminance to 2^w.
    const f32 scale = std::exp2(w - u);
    for (int i = 0; i < 3; ++i) {
        rgb[i] *= scale;
    }
}

void ResetExposureForTest() {
    std::scoped_lock lock{g_exposure_mutex};
    g_exposure = {};
}

u64 SmoothExposure(u64 descriptor, u64 holder, u64 a2, u64 a3) {
    const u64 r = Call<u64>(ZephTrampoline_SmoothExposure, descriptor, holder, a2, a3);
    const u16 kind = Field<u16>(descriptor, 4);
    // The cheap field tests come first, and the null test on the result comes before its bytes are
    // read, so the hash below runs only on likely matches.
    if ((kind != 101 && kind != 14) || Field<u16>(descriptor, 0) != 0 || Field<u16>(descriptor, 2) != 2 ||
        Field<u16>(descriptor, 6) != 0 || Field<u16>(descriptor, 8) != 0 || Field<u16>(descriptor, 10) != 12 ||
        r == 0 || Field<u64>(r, 0) != 0x0202070000080301ull) {
        return r;
    }
    // The kind also sets the hashed length: 101 * 12 = 1212 bytes or 14 * 12 = 168. Only the exact
    // expected contents get their output smoothed.
    const u64 digest = XXH3_64bits(reinterpret_cast<const void*>(r + 8), kind * 12u);
    if (digest != (kind == 101 ? 0x076801B7801E5B2Eull : 0xDCA24398C4C5170Dull)) {
        return r;
    }
    f32 rgb[3];
    // The routine's output colour, three floats at 0x20 of the holder, is rewritten in place.
    std::memcpy(rgb, reinterpret_cast<const void*>(holder + 0x20), sizeof(rgb));
    SmoothExposureColour(holder, descriptor, *GameAt<u32>(kFrameCounter), *GameAt<f32>(kFrameTime), rgb);
    std::memcpy(reinterpret_cast<void*>(holder + 0x20), rgb, sizeof(rgb));
    return r;
}

// The 4K movie's presence is not checked beforehand: the game's open routine puts its own movie
// folder before the name, which only the game knows, and a check at a guessed path would turn the
// movie off where it exists. Without the file, the open fails in the game's own way.
u64 OpenIntroMovie(u64 name, u64 a1, u64 a2, u64 flags, u64 a4, u64 a5) {
    // Static, so the pointer given to the game stays valid after this function returns.
    static constexpr char k4k[] = "4K/OPENINGINT_nomos8k_30.0fps_3840x2160.bsf";
    constexpr std::string_view kIntro = "OPENINGINT.BSF";
    if (name != 0 && (flags & 0xC0) == 0x80) {
        const char* text = reinterpret_cast<const char*>(name);
        std::size_t i = 0;
        // Compares without regard to case and stops at the terminator, so a shorter name is not
        // read past its end.
        while (i < kIntro.size() && text[i] != 0 &&
               std::toupper(static_cast<unsigned char>(text[i])) == static_cast<unsigned char>(kIntro[i])) {
            ++i;
        }
        // Requires the whole name: "openingint.bsf" is replaced, a name with more characters after
        // it is not.
        if (i == kIntro.size() && text[i] == 0) {
            name = reinterpret_cast<u64>(k4k);
        }
    }
    return Call<u64>(ZephTrampoline_OpenIntroMovie, name, a1, a2, flags, a4, a5);
}

u64 KeepGradingTableHalves(u64 object) {
    const u64 key = Field<u64>(object, 0x160);
    const u8* data = reinterpret_cast<const u8*>(Field<u64>(object, 0x1b8));
    // Bit 17 of the distance from the base at 0x1c0 selects the half: a key at base + 0x20000 uses
    // slot 1, one at base slot 0. Alternating halves therefore do not overwrite each other's
    // history.
    const u32 slot = ((static_cast<u32>(key) - Field<u32>(object, 0x1c0)) >> 17) & 1;
    GradingSlot& s = g_grading[slot];
    // The contents are compared as well as the key, since the table can change at the same
    // address. The game's routine gets 0 for an unchanged table and 32 otherwise.
    const bool same = s.key == key && std::memcmp(s.data.data(), data, s.data.size()) == 0;
    s.key = key;
    std::memcpy(s.data.data(), data, s.data.size());
    return Call<u64>(GameBase + 0x2c61f0, GameBase + 0x46a5c0, u64{same ? 0u : 32u});
}

u64 BeginFrameFractionMove(u64 object, u64 a1, u64 record) {
    if (object != HandleZeroObject()) {
        return Call<u64>(ZephTrampoline_BeginFrameFractionMove, object, a1, record);
    }
    const u64 b = Field<u64>(object, 8);
    const u16 c = Field<u16>(object, 0x1c0);
    const u32 d = Field<u32>(record, 0x16c);
    const f32 e = Field<f32>(object, 0x1a8);
    bool f = false;
    if (b != 0 && b == t_last_key && d == 1) {
        // Recognises a sequence on one key. A call with state 0x4000 and record value 23 arms it,
        // the next with record value 1 matches, and later ones keep matching through t_flag_b
        // while the value at 0x1a8 stays below 1.
        f = (c == 0x4000 && t_flag_a && e < 1.0f) || ((c == 0x4000 || c == 8) && t_flag_b);
    }
    // Updated only after the test above, which needs the previous call's values.
    t_last_key = b;
    t_flag_a = c == 0x4000 && d == 23;
    t_flag_b = e < 1.0f && f;
    // Converts to a part of a 59.94 Hz frame: 0.0083417 gives 0.5. Only values strictly between 0
    // and 1 install a context; a whole frame needs no blending.
    const f32 g = Field<f32>(record, 0x148) * 59.94f;
    FractionContext context{object, g};
    Scoped<FractionContext> scope(t_fraction, f && g > 0.0f && g < 1.0f ? &context : nullptr);
    return Call<u64>(ZephTrampoline_BeginFrameFractionMove, object, a1, record);
}

u64 BlendFrameFractionMove(u64 object, u64 matrix) {
    const FractionContext* context = t_fraction;
    const u64 p = Field<u64>(object, 8);
    if (context == nullptr || context->object != object || ZEPH_CALLER_RVA() != kFractionCaller || p == 0 ||
        Field<u16>(p, 0x80) != 0xFFFF || Field<u64>(p, 0x28) != 0) {
        return Call<u64>(ZephTrampoline_BlendFrameFractionMove, object, matrix);
    }
    // The caller's matrix stays untouched. The copy is aligned to 16 bytes so that aligned vector
    // loads can read it.
    alignas(16) std::array<f32, 16> copy;
    std::memcpy(copy.data(), reinterpret_cast<const void*>(matrix), sizeof(copy));
    const Vec4 pos = Load4(object + 0xa0);
    for (int i = 0; i < 3; ++i) {
        // Moves the translation only part of the way from the object's position: from 10 towards
        // 14 with fraction 0.5 gives 12.
        copy[12 + i] = pos[i] + (copy[12 + i] - pos[i]) * context->fraction;
    }
    return Call<u64>(ZephTrampoline_BlendFrameFractionMove, object, reinterpret_cast<u64>(copy.data()));
}

u64 RetryGroundProbe(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, __m128 start, __m128 end) {
    const u64 r = reinterpret_cast<Probe>(ZephTrampoline_RetryGroundProbe)(a0, a1, a2, a3, a4, a5, start, end);
    const u64 q = HandleZeroObject();
    // Only a miss from the one call site, for the handle-zero object in the required state, is
    // retried; the tests on the object follow the null test.
    if (r != 0 || ZEPH_CALLER_RVA() != kGroundProbeCaller || q == 0 ||
        *GameAt<u64>(0x466300) != Field<u64>(q, 8) || !Bit(q, 0x1c0, 0x10) || !Bit(q, 0x1c5, 0x02)) {
        return r;
    }
    const f32 s = Field<f32>(q, 0x170) / 60.0f;
    const Vec4 v = Scale(Load4(q + 0x70), s);
    const u64 hit = GameBase + kHitRecord;
    std::array<u8, kHitRecordSize> saved;
    std::memcpy(saved.data(), reinterpret_cast<const void*>(hit), saved.size());
    const Vec4 from = FromM128(start);
    const Vec4 to = FromM128(end);
    // Probes once on either side of the missed line. The first record must be copied out, because
    // the second probe writes to the same place.
    const u64 r1 = ProbeThrough(a0, a1, a2, a3, a4, a5, Add(from, v), Add(to, v));
    std::array<u8, kHitRecordSize> a;
    std::memcpy(a.data(), reinterpret_cast<const void*>(hit), a.size());
    const u64 r2 = ProbeThrough(a0, a1, a2, a3, a4, a5, Sub(from, v), Sub(to, v));
    const u64 ha = reinterpret_cast<u64>(a.data());
    const u64 object_a = Field<u64>(ha, 40);
    const u64 object_b = Field<u64>(hit, 40);
    const Vec4 axis = Load4(q + 0x310);
    const Vec4 na = Load4(ha + 16);
    const Vec4 nb = Load4(hit + 16);
    // The two hits should lie 2 * v apart; what remains may be at most 2 * s long. With s = 0.1, a
    // deviation of up to 0.2 is accepted.
    const Vec4 gap = Sub(Sub(Load4(ha), Load4(hit)), Scale(v, 2.0f));
    // Both hits must belong to objects sharing the pointer at 0x28, have a suitable surface, and
    // have normals within about 5.7 degrees of the object's axis and of each other (cosine 0.995).
    // The null tests come before the objects are read.
    const bool accept = r1 != 0 && r2 != 0 && object_a != 0 && object_b != 0 &&
                        Field<u64>(object_a, 0x28) == Field<u64>(object_b, 0x28) &&
                        (SurfaceFlags(Field<u64>(ha, 48)) & 0x80218) != 0 &&
                        (SurfaceFlags(Field<u64>(hit, 48)) & 0x80218) != 0 && Dot3(axis, na) > 0.995f &&
                        Dot3(axis, nb) > 0.995f && Dot3(na, nb) > 0.995f && Dot3(gap, gap) <= 4.0f * s * s;
    if (!accept) {
        // A rejected retry must look like the original miss, hit record included.
        std::memcpy(reinterpret_cast<void*>(hit), saved.data(), saved.size());
        return 0;
    }
    // Hits on either side are merged into their midpoint: x = 9.9 and 10.1 give 10.0. The game's
    // record still holds the second hit here, so each of its fields is read before being replaced.
    Store4(hit, Scale(Add(Load4(ha), Load4(hit)), 0.5f));
    const Vec4 n = Add(na, nb);
    const f32 length = std::sqrt(Dot3(n, n));
    Store4(hit + 16, Scale(n, length > 0.0f ? 1.0f / length : 0.0f));
    SetField<f32>(hit, 32, (Field<f32>(ha, 32) + Field<f32>(hit, 32)) / 2.0f);
    // The rest, with the object and surface pointers, comes from the first hit, to match the
    // returned r1.
    std::memcpy(reinterpret_cast<void*>(hit + 36), a.data() + 36, kHitRecordSize - 36);
    return r1;
}

u64 ApplyStepLift(u64 object, u64 kind, u64 a2, u64 a3, u64 out, u64 a5) {
    using Fn = u64 (*)(u64, u64, u64, u64, u64, u64);
    const auto game = reinterpret_cast<Fn>(ZephTrampoline_ApplyStepLift);
    if (out == 0 || static_cast<u32>(kind) != 5 || ZEPH_CALLER_RVA() != kStepLiftCaller || object != HandleZeroObject()) {
        return game(object, kind, a2, a3, out, a5);
    }
    // CheckStepLift fills this context when the game's routine reaches it during the call below;
    // outside that call the pointer is back at its former value.
    StepLiftContext context{object, {}, false};
    u64 r;
    {
        Scoped<StepLiftContext> scope(t_step_lift, &context);
        r = game(object, kind, a2, a3, out, a5);
    }
    // The lift is applied only when the game's routine returned 0, after the context has been
    // taken down.
    if (r == 0 && context.set) {
        Store4(out, Add(Load4(out), context.lift));
    }
    return r;
}

u64 CheckStepLift(u64 object, u64 position, u64 contacts, u64 flags, u64 a4, u64 a5) {
    using Fn = u64 (*)(u64, u64, u64, u64, u64, u64);
    // The result is returned unchanged on all paths; this hook only records a lift for
    // ApplyStepLift to add.
    const u64 r = reinterpret_cast<Fn>(ZephTrampoline_CheckStepLift)(object, position, contacts, flags, a4, a5);
    StepLiftContext* context = t_step_lift;
    if (ZEPH_CALLER_RVA() != kStepCheckCaller || r != 8 || (flags & 0x30) == 0 || context == nullptr ||
        context->object != object || (Field<u32>(object, 0x1c0) & 0x14) != 4 || !(Field<f32>(object, 0x124) < 0.0f)) {
        return r;
    }
    const u64 hit = GameBase + kHitRecord;
    const Vec4 up = Load4(object + 0x310);
    // Bits 0 to 4 that are set in both contact words; at least two such contacts are required.
    const u32 sel = Field<u32>(contacts, 0) & Field<u32>(contacts, 4) & 0x1F;
    const u64 hit_object = Field<u64>(hit, 40);
    const f32 up2 = Dot3(up, up);
    // Negated comparisons make a NaN fail the test. The up vector must be of nearly unit length,
    // since the distances below are measured along it.
    if (std::popcount(sel) < 2 || hit_object == 0 || Field<u64>(hit, 48) != Field<u64>(object, 0x330) ||
        !(Dot3(Load4(hit + 16), up) > 0.995f) || !(up2 > 0.995f && up2 < 1.005f) ||
        !(std::fabs(Dot3(up, Load4(object + 0x80))) < 0.1f)) {
        return r;
    }
    const u64 slots = Field<u64>(contacts, 8);
    for (u32 k = 0; k < 5; ++k) {
        if ((sel & (1u << k)) == 0) {
            continue;
        }
        // Contact slots are 0x60 bytes and are read with the hit record's layout: normal at 0x10,
        // object at 0x28, surface at 0x30. One unsuitable contact, for example a normal more than
        // about 32 degrees from up, cancels the lift.
        const u64 slot = slots + 0x60 * k;
        const u64 slot_object = Field<u64>(slot, 0x28);
        if (slot_object == 0 || Field<u64>(slot_object, 0x28) != Field<u64>(hit_object, 0x28) ||
            (SurfaceFlags(Field<u64>(slot, 0x30)) & 0x01) == 0 || !(Dot3(up, Load4(slot + 0x10)) > 0.85f)) {
            return r;
        }
    }
    const Vec4 from = Load4(position);
    // Height above the hit along up, compared with half the value at 0x178. If that value is 1 and
    // the height 0.2, the lift is 0.5 - 0.2 = 0.3. Positions below the hit or already high enough
    // are left alone.
    const f32 d = Dot3(up, Sub(from, Load4(hit)));
    const f32 h = 0.5f * Field<f32>(object, 0x178);
    if (!(d >= 0.0f && d < h)) {
        return r;
    }
    const Vec4 lift = Scale(up, h - d);
    std::array<u8, kHitRecordSize> saved;
    std::memcpy(saved.data(), reinterpret_cast<const void*>(hit), saved.size());
    // Tests the path of the lift itself. The hit record is restored whatever the outcome, because
    // the game goes on with the hit found before.
    const u64 blocked = ProbeThrough(0, 0, 0, 0, 0, 0, from, Add(from, lift));
    std::memcpy(reinterpret_cast<void*>(hit), saved.data(), saved.size());
    if (blocked == 0) {
        context->lift = lift;
        context->set = true;
    }
    return r;
}

u64 BeginAnchorHold(u64 object, u64 record) {
    const f32 hold = Field<f32>(record, 0x148);
    // The share of a 59.94 Hz frame left after the hold: 0.0083417 gives 0.5. A hold of a full
    // frame or longer gives no positive blend and installs nothing.
    const f32 blend = hold * -59.94f + 1.0f;
    const u64 link = Field<u64>(object, 0x508);
    AnchorContext context{object, record, {}, blend, false};
    const bool install = object == HandleZeroObject() && Bit(object, 0x1c0, 0x04) && link != 0 &&
                         !Bit(object, 0xb0d, 0x20) && Field<u16>(link, 0x164) == 60 && hold > 0.0f && blend > 1e-4f &&
                         Field<f32>(object, 0x18c) == 0.0f;
    if (install) {
        // Taken before the game's routine runs, as UprightAnchor needs the offset under the old
        // orientation.
        context.anchor = Turned(object, Field<f32>(object, 0x180), Field<f32>(object, 0x184), Field<f32>(object, 0x188));
    }
    Scoped<AnchorContext> scope(t_anchor, install ? &context : nullptr);
    return Call<u64>(ZephTrampoline_BeginAnchorHold, object, record);
}

u64 UprightAnchor(u64 object, u64 record) {
    AnchorContext* context = t_anchor;
    if (context != nullptr && context->object == object && context->record == record && !context->used) {
        // Marked as used before the heading test, so a later call in the same hold does not try
        // again.
        context->used = true;
        const f32 x = Field<f32>(object, 0x90);
        const f32 z = Field<f32>(object, 0x98);
        const f32 h = std::hypot(x, z);
        // An axis that is almost vertical has no usable heading; orientation and position then
        // stay as they are.
        if (std::isfinite(h) && h > 1e-4f) {
            // Flattens the axis at 0x90 and rebuilds the other two at right angles. With x = 3 and
            // z = 4 it becomes (0.6, 0, 0.8), and the axis at 0x70 becomes (0.8, 0, -0.6).
            Store4(object + 0x90, {x / h, 0.0f, z / h, 0.0f});
            Store4(object + 0x70, {z / h, 0.0f, -x / h, 0.0f});
            Store4(object + 0x80, {0.0f, 1.0f, 0.0f, 0.0f});
            // Must follow the three stores, because Turned reads the new axes. Moving the object
            // by the old offset minus the new one would keep the anchor point in place; blend
            // applies that share of it.
            const Vec4 now = Turned(object, Field<f32>(object, 0x180), Field<f32>(object, 0x184), Field<f32>(object, 0x188));
            Store4(object + 0xa0, Add(Load4(object + 0xa0), Scale(Sub(context->anchor, now), context->blend)));
        }
    }
    return Call<u64>(ZephTrampoline_UprightAnchor, object, record);
}

u64 ActivateStreamedArea(u64 object, u64 area, u64 mode) {
    const u64 r = Call<u64>(ZephTrampoline_ActivateStreamedArea, object, area, mode);
    constexpr u16 kKinds[5] = {0x1f9, 0x1fa, 0x1fb, 0x1ad, 0x1af};
    const u16 kind = Field<u16>(object, 0x52);
    if (static_cast<u32>(mode) != 2 || area == 0 || area != *GameAt<u64>(0x40d110) || *GameAt<u32>(0x44cbb0) != 5 ||
        std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds)) {
        return r;
    }
    const u64 p1 = Field<u64>(object, 0x78);
    // Each pointer is tested before the next is read, so an incomplete chain ends in a zero p3.
    const u64 p2 = p1 != 0 ? Field<u64>(p1, 0xe8) : 0;
    const u64 p3 = p2 != 0 ? Field<u64>(p2, 0x50) : 0;
    if (p3 == 0 || std::strcmp(reinterpret_cast<const char*>(p3 + 0x48), "WAD_Tql100") != 0) {
        return r;
    }
    const s32 i = Field<s32>(p1, 0x10);
    const s16 v = *GameAt<s16>(0x40d2d4 + 2 * static_cast<s64>(i));
    // A negative index is rejected before it can be used to address the 40-byte entries.
    if (v < 0 || *GameAt<u32>(0x40d910 + 40 * static_cast<u64>(v)) != 0) {
        return r;
    }
    const s32 count = *GameAt<s32>(0x4551c0);
    for (s32 k = 0; k < count; ++k) {
        const u64 entry = GameBase + 0x4551f0 + 72 * static_cast<u64>(k);
        const u64 name = Field<u64>(entry, 0x30);
        if (name == 0 || std::strcmp(reinterpret_cast<const char*>(name), "Tql125") != 0) {
            continue;
        }
        const u32 flags = Field<u32>(entry, 0x14);
        // Bits 0, 1 and 19 all set means there is nothing left to do, so repeated activations do
        // not repeat the calls below.
        if ((flags & 0x80003) == 0x80003) {
            return r;
        }
        SetField<u32>(entry, 0x14, flags | 0x03);
        Call<u64>(GameBase + 0x103960, entry);
        // Mask 0x08 of the byte at 0x16 is bit 19 of the flag word. It is read again here because
        // the call above may have changed it.
        if (!Bit(entry, 0x16, 0x08)) {
            Call<u64>(GameBase + 0x102f80, u64{1}, entry + 0x30);
        } else if (const u64 loaded = Call<u64>(GameBase + 0x102f30, entry); loaded != 0) {
            Call<u64>(GameBase + 0x100d90, Field<u64>(loaded, 0xe8));
        }
        return r;
    }
    return r;
}

u64 LimitTimedStep(u64 object) {
    const u64 r = Call<u64>(ZephTrampoline_LimitTimedStep, object);
    const u64 b = Field<u64>(object, 0xd8);
    if (b == 0) {
        return r;
    }
    if (Field<u16>(object, 0x4a) != 0) {
        const u64 target = Field<u64>(object, 0xb8);
        if ((Field<u32>(b, 0) & 0x04) != 0 && target != 0) {
            SetField<u8>(target, 0xc4, Field<u8>(target, 0xc4) | 0x02);
        }
        return r;
    }
    const u64 bits = Field<u64>(b, 0x20);
    const f32 dt = *GameAt<f32>(kFrameTime);
    // The null test on bits comes before its read, and the negated comparisons also turn away NaN,
    // so dt can be divided by below.
    if ((Field<u32>(b, 0) & 0x04) != 0 || bits == 0 || (Field<u16>(bits, 0) & 3) != 3 || !(Field<f32>(b, 0x14) > 0.0f) ||
        !(dt > 0.0f)) {
        return r;
    }
    // The lookup returns 0 for a handle that its table entry no longer holds.
    const u64 h = LookupGameHandle(Field<u32>(object, 0xb0));
    if (h == 0) {
        return r;
    }
    const u64 v = Call<u64>(Field<u64>(Field<u64>(h, 0), 0x70), h);
    const u64 m = v != 0 ? Field<u64>(v, 0xe0) : 0;
    const u64 t = m != 0 ? Field<u64>(m, 0x40) : 0;
    const u64 holder = m != 0 ? Field<u64>(m, 0x58) : 0;
    const u64 u = holder != 0 ? Field<u64>(holder, 0x28) : 0;
    if (t == 0 || u == 0) {
        return r;
    }
    const f32 s = Field<f32>(t, 0x14);
    if (!(s > 0.0f)) {
        return r;
    }
    // The signed 16-bit index is widened with its sign, so a negative value stays negative in the
    // 64-bit register.
    const f32 f = Call<f32>(GameBase + 0x17b6d0, u, static_cast<u64>(static_cast<s64>(Field<s16>(u, 0x4a)))) *
                  Field<f32>(u, 0x4c);
    if (!(f > 0.0f)) {
        return r;
    }
    // The reserve grows as frames get shorter: x is 5f at 59.94 fps, 9f at 119.88 and never below
    // 2f.
    const f32 x = f + std::max(4.0f * f / (59.94f * dt), f);
    const f32 used = Field<f32>(m, 0x18);
    // The smaller of two limits, neither below zero. With s = 10, used = 4, f = 0.5 and 119.88
    // fps, the first is 5.99 / 4.5 = 1.33; with 1 at 0xc the second is 12, so 1.33 is stored.
    SetField<f32>(b, 0x14, std::min(std::max((0.999f * s - used) / x, 0.0f),
                                    std::max((Field<f32>(b, 0xc) * s - used) / f, 0.0f)));
    return Call<u64>(GameBase + 0x12b1f0, b, h);
}

u64 KeepIndexedFloat(u64 object) {
    // The address is worked out before the call, so the value goes back to the element it came
    // from even if the call changes the index.
    const u64 at = Field<u64>(object, 0xf0) + 4 * static_cast<s64>(Field<s32>(object, 0x12c));
    const f32 saved = Field<f32>(at, 0);
    const u64 r = Call<u64>(ZephTrampoline_KeepIndexedFloat, object);
    SetField<f32>(at, 0, saved);
    return r;
}

u64 StopPushBlockSound(u64 sound, u64 a1, u64 a2) {
    const u64 r = Call<u64>(ZephTrampoline_StopPushBlockSound, sound, a1, a2);
    static constexpr char kName[] = "SND_PUSHBLOCK_Rotate";
    if (Bit(sound, 0x3d, 0x01) && a2 != 0 &&
        (std::memcmp(reinterpret_cast<const void*>(a2 + 0xc), "009O", 4) == 0 ||
         std::memcmp(reinterpret_cast<const void*>(a2 + 0xc), "053H", 4) == 0) &&
        std::memcmp(reinterpret_cast<const void*>(sound + 4), kName, sizeof(kName)) == 0) {
        // Clears bit 0 alone; the other bits of the byte keep what the game's routine left there.
        SetField<u8>(sound, 0x3d, Field<u8>(sound, 0x3d) & ~u8{0x01});
    }
    return r;
}

} // namespace Zeph::Patches
