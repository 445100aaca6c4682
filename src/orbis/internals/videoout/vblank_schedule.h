#pragma once
// The vblank thread's timing decisions, kept apart from the thread so that they can be driven
// with made-up times. All times are steady-clock nanoseconds.
#include "orbis/common/types.h"

namespace Libraries::VideoOut {

class VblankSchedule {
public:
    enum class Step {
        Again,    // nothing due yet: wait again
        Tick,     // a vblank without a flip
        HandOver, // hand the oldest queued flip to the presenter
    };

    VblankSchedule(s64 period, s64 now);

    s64 Period() const { return period_; }
    s64 Next() const { return next_; }
    s64 EarliestFlip() const { return earliest_flip_; }

    // When to wake up next. With flip rate 0 a queued flip may go before the next tick.
    s64 WaitTarget(s32 flip_rate, bool flip_queued) const;
    // What to do at `now`, given the vblank count before this tick. A negative flip rate counts
    // as 0 (the calls never store one).
    Step Decide(s64 now, s32 flip_rate, u64 vblank_count, bool flip_queued) const;
    // Records a hand-over at `now`; true when a tick follows in the same turn.
    bool HandedOver(s64 now, s32 flip_rate);
    // Moves to the next tick: missed whole periods are skipped, not replayed, and the grid moves
    // by the correction (limited to a quarter period either way). Returns the amount the vblank
    // count goes up by (missed periods + 1).
    u64 Tick(s64 now, s64 correction);

private:
    s64 period_;
    s64 quarter_;
    s64 next_;
    s64 last_hand_over_;
    s64 earliest_flip_;
    s64 wake_target_;
};

} // namespace Libraries::VideoOut
