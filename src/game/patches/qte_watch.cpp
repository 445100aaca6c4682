/*
 * Each call of QteWatch walks pointers from the handle table to the hero, its current action and
 * its prompt object, then runs two stall timers over them. The first times the progress of two
 * tracked actions; the second times a combination of hero and prompt fields. When a timer fills,
 * bits and fields in the game's own objects are rewritten to end the event. The timers are plain
 * file-scope state, so calls belong on one thread, and they are dropped while the game state or
 * the hero is not usable.
 */
#include "game/patches/qte_watch.h"

#include <algorithm>
#include <cmath>

#include "game/patches/game_memory.h"

namespace Zeph::Patches {

namespace {

constexpr u64 kGameState = 0x44cbb0;
constexpr u64 kBlockWord = 0x420550;
constexpr u64 kFrameTime = 0x3cdca0;
constexpr u32 kRingAction = 0x74698B11;
constexpr u32 kOtherTracked = 0x35710E92;
constexpr u32 kPromptActions[7] = {0xACC19255, 0x51546BAC, 0xA1885AD7, 0xA1887271,
                                   0x4EBFED1C, 0x4F4C5B5D, 0x4F4C73FB};
constexpr f32 kStallLimit = 0.25f;

// Node 0 equals no tracked node, so after a reset the next tracked frame takes a new baseline
// instead of adding to the timer.
struct ProgressWatch {
    u64 node = 0;
    u32 hash = 0;
    f32 progress = -1.0f;
    f32 stall = 0.0f;
};
struct PromptWatch {
    u64 hero = 0;
    u64 source = 0;
    f32 stall = 0.0f;
    f32 progress = 0.0f;
};

ProgressWatch g_progress;
PromptWatch g_prompt;
u64 g_pending_hero = 0;

void ResetBoth() {
    g_progress = {};
    g_prompt = {};
    g_pending_hero = 0;
}

bool Bit(u64 object, u64 offset, u8 mask) { return (Field<u8>(object, offset) & mask) != 0; }
void ClearBit(u64 object, u64 offset, u8 mask) { SetField<u8>(object, offset, Field<u8>(object, offset) & ~mask); }
void SetBit(u64 object, u64 offset, u8 mask) { SetField<u8>(object, offset, Field<u8>(object, offset) | mask); }

// The u64 at object + offset when object is not null, else 0: one step of a pointer chain.
u64 Step(u64 object, u64 offset) { return object == 0 ? 0 : Field<u64>(object, offset); }

bool IsPromptAction(u32 hash) { return std::find(std::begin(kPromptActions), std::end(kPromptActions), hash) != std::end(kPromptActions); }

} // namespace

void ResetQteWatch() { ResetBoth(); }

void QteWatch() {
    // Clamped to 0 to 0.1 s so that one long frame cannot fill a timer: at 0.1 s a frame, the 0.25
    // s limit takes three additions.
    const f32 a = std::min(std::max(*GameAt<f32>(kFrameTime), 0.0f), 0.1f);
    const u64 m = *GameAt<u64>(kHandleTable);
    const u64 h = Step(m, 0x18);
    if (*GameAt<u32>(kGameState) != 5 || *GameAt<u32>(kBlockWord) != 0 || m == 0 || h == 0) {
        ResetBoth();
        return;
    }
    u64 n = 0;
    u32 hash = 0;
    // A link without a kind leaves hash at 0, which matches none of the tracked or prompt actions.
    if (const u64 link = Step(Step(h, 0x250), 0xd8); link != 0) {
        if (const u64 kind = Step(link, 0xa8); kind != 0) {
            n = link;
            hash = Field<u32>(kind, 0xc);
        }
    }
    const u64 q = Field<u64>(h, 0x508);
    const u64 p = Step(q, 0xe0);
    const f32 progress = p != 0 ? Field<f32>(p, 0x18) : 0.0f;

    if (hash == kRingAction || hash == kOtherTracked) {
        if (q == 0) {
            ResetBoth();
            return;
        }
        const u64 goal = Step(p, 0x40);
        const u64 weapon = Step(Step(Step(h, 0x238), 0x10), 0x8);
        const bool ring_ready = Bit(h, 0x1c7, 0x10) && weapon != 0 && !Bit(weapon, 0x94, 0x40);
        if (p == 0 || goal == 0 || (hash == kRingAction && !ring_ready)) {
            g_progress = {};
        } else if (n == g_progress.node && hash == g_progress.hash &&
                   (std::fabs(progress - g_progress.progress) <= 0.0001f || Field<f32>(goal, 0x14) <= progress)) {
            // The baseline stays where tracking began, so slow movement adds up and restarts the
            // timer once it differs by more than 0.0001, unless the goal's value is already
            // reached.
            g_progress.stall += a;
            if (g_progress.stall >= kStallLimit) {
                ClearBit(h, 0x1c1, 0x20);
                ClearBit(p, 0x38, 0x90);
                SetField<f32>(p, 0x20, 1.0f);
                if (hash == kRingAction) {
                    SetBit(n, 0xc4, 0x02);
                } else {
                    ClearBit(n, 0xc2, 0x40);
                }
                // Node and hash are kept, so the writes are repeated after another 0.25 s if
                // nothing has changed by then.
                g_progress.stall = 0.0f;
            }
        } else {
            g_progress = {n, hash, progress, 0.0f};
        }
    } else {
        g_progress = {};
        if (q == 0) {
            g_prompt = {};
            return;
        }
    }

    const u8 s = Field<u8>(h, 0x20c);
    const u64 w = Field<u64>(h, 0x1f8);
    const bool two_sourced = s == 2 && w != 0;
    bool b = false;
    bool c = false;
    // Sets b when the hero's bit is set but its handle looks up to 0. It also remembers the hero
    // for the frames after s drops from 2 to 0; from then on the hero is kept only while b stays
    // true.
    const auto target_check = [&] {
        if (Bit(h, 0x1c1, 0x20) && !Bit(h, 0x4fd, 0x01)) {
            b = LookupGameHandle(Field<u32>(h, 0x240)) == 0;
            g_pending_hero = two_sourced || b ? h : 0;
        } else {
            g_pending_hero = two_sourced ? h : 0;
        }
    };
    if (two_sourced && !Bit(h, 0x1c4, 0x02)) {
        g_pending_hero = 0;
    } else if (two_sourced) {
        c = Bit(h, 0x4a9, 0x04) && Field<u16>(q, 0x164) != 0xbc;
        target_check();
    } else if (s == 0 && h == g_pending_hero) {
        target_check();
    } else {
        g_pending_hero = 0;
    }
    const u16 next = Field<u16>(q, 0x166);
    bool d = (s == 0 || s == 2) && Field<u16>(q, 0x164) == 0xbd && Field<f32>(q, 0xd4) >= 1.0f && next != 0xFFFF &&
             next != 0xbd;
    if (!b && !c && !d) {
        g_prompt = {};
        return;
    }
    const bool prompt_action = IsPromptAction(hash);
    // From here on d means that q is to be reset: its finished state belongs to a prompt action,
    // or c holds, whatever the action.
    d = (d && prompt_action) || c;
    if (!b && !d) {
        g_prompt = {};
        return;
    }
    if (h != g_prompt.hero || w != g_prompt.source) {
        g_prompt = {h, w, 0.0f, 0.0f};
    }
    // With b false and no prompt action, c is the one reason left, and there rising progress
    // restarts the timer. The other cases run on regardless of progress.
    if (!prompt_action && !b && p != 0 && !Bit(p, 0x38, 0x01) && progress > g_prompt.progress + 0.0001f) {
        g_prompt.progress = progress;
        g_prompt.stall = 0.0f;
        return;
    }
    g_prompt.stall += a;
    if (g_prompt.stall < kStallLimit) {
        return;
    }
    if (b) {
        ClearBit(h, 0x1c1, 0x20);
    }
    if (d) {
        if (c) {
            ClearBit(h, 0x4a9, 0x04);
        }
        // The value 0xbd arrives here through c alone, since the first test of d excludes it.
        if (next == 0xbd || next == 0xbb) {
            SetField<u16>(q, 0x166, 0xFFFF);
        }
        SetField<u64>(q, 0xc8, 0);
        SetField<f32>(q, 0xd4, 0.0f);
        // One 32-bit store covers the 16-bit fields at 0x162 and 0x164 and ends before 0x166, so a
        // next value not cleared above survives.
        SetField<u32>(q, 0x162, 0xFFFFFFFF);
    }
    g_prompt = {};
}

} // namespace Zeph::Patches
