/*
 * Picks when the vblank thread wakes and whether it then hands over a flip, ticks or waits again,
 * on a grid of due times one period apart. Decide only reads the state; HandedOver and Tick must
 * follow its answer to move it on.
 */
#include "orbis/internals/videoout/vblank_schedule.h"

#include <algorithm>

namespace Libraries::VideoOut {

VblankSchedule::VblankSchedule(s64 period, s64 now)
    : period_(period), quarter_(period / 4), next_(now), last_hand_over_(now - period), earliest_flip_(now),
      wake_target_(now) {}

s64 VblankSchedule::WaitTarget(s32 flip_rate, bool flip_queued) const {
    return flip_rate <= 0 && flip_queued ? wake_target_ : next_;
}

VblankSchedule::Step VblankSchedule::Decide(s64 now, s32 flip_rate, u64 vblank_count, bool flip_queued) const {
    if (flip_rate <= 0) {
        if (now < earliest_flip_ || !flip_queued) {
            return now < next_ ? Step::Again : Step::Tick;
        }
        return Step::HandOver;
    }
    if (now < next_) {
        return Step::Again;
    }
    // At rate 1 the divisor is 2, so flips leave on even counts only.
    if (vblank_count % (static_cast<u64>(flip_rate) + 1) != 0 || !flip_queued) {
        return Step::Tick;
    }
    return Step::HandOver;
}

bool VblankSchedule::HandedOver(s64 now, s32 flip_rate) {
    last_hand_over_ = now;
    if (flip_rate <= 0 && now < next_) {
        earliest_flip_ = now + period_;
        wake_target_ = std::min(earliest_flip_, next_);
        return false;
    }
    return true;
}

u64 VblankSchedule::Tick(s64 now, s64 correction) {
    const s64 late = std::max<s64>(now - next_, 0);
    // With a period of 100, 250 late means 2 missed: the grid moves 300, the count 3.
    const s64 missed = late / period_;
    correction = std::clamp(correction, -quarter_, quarter_);
    next_ += (missed + 1) * period_ + correction;
    earliest_flip_ = last_hand_over_ + period_;
    wake_target_ = std::min(earliest_flip_, next_);
    return static_cast<u64>(missed) + 1;
}

} // namespace Libraries::VideoOut
