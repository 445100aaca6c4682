/*
 * Implements event queues: events are identified by ident and filter, marked as triggered by one
 * thread and collected by another that waits. A trigger marks the event under mutex_ and then
 * notifies condition_; the woken waiter copies triggered events out and resets or erases them by
 * their flags. Timer events are scheduled with KernelTimer, whose callback triggers them and
 * re-arms periodic ones, while small timers sit in a map of their own that the waiter polls. Close
 * empties the queue and wakes its waiters. The registry maps descriptors to shared pointers, so a
 * queue removed from it lives on while a caller holds it.
 */
#include "orbis/internals/kernel/equeue/equeue.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <shared_mutex>
#include <thread>

#include "host/clock.h"
#include "orbis/internals/kernel/time/tsc.h"

namespace Libraries::Kernel {

namespace {

constexpr s64 kNsPerSecond = 1'000'000'000;
// One day, the longest single sleep; a longer wait goes round the loop again.
constexpr s64 kMaxWaitMs = 86'400'000;
// The shortest period of a periodic timer: shorter (or zero) periods would re-arm at the same
// deadline and keep the service thread from every other timer.
constexpr s64 kMinTimerPeriodNs = 1000;

s64 SaturatedMul(s64 a, s64 b) {
    s64 r = 0;
    if (__builtin_mul_overflow(a, b, &r)) {
        // Operands of different sign have a negative product, so it saturates at the minimum.
        return (a < 0) != (b < 0) ? std::numeric_limits<s64>::min() : std::numeric_limits<s64>::max();
    }
    return r;
}

s64 SaturatedAdd(s64 a, s64 b) {
    s64 r = 0;
    if (__builtin_add_overflow(a, b, &r)) {
        // A sum overflows only when both operands have the same sign, so looking at one is enough.
        return a < 0 ? std::numeric_limits<s64>::min() : std::numeric_limits<s64>::max();
    }
    return r;
}

struct Registry {
    std::shared_mutex lock;
    std::map<s32, std::shared_ptr<EventQueue>> queues;
};

// Never destroyed: descriptors closed during static destruction still reach it.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

} // namespace

std::string_view FilterName(s16 filter) {
    static constexpr std::array<std::string_view, 16> kNames{
        "None", "Read", "Write", "Aio", "Vnode", "Proc", "Signal", "Timer",
        "", "Fs", "Lio", "User", "Polling", "VideoOut", "GraphicsCore", "HrTimer"};
    // Filters run from 0 down to -15 and are negated to index the table: -7 gives "Timer". Any
    // other value gives an empty name.
    if (filter > 0 || filter < -15) {
        return "";
    }
    return kNames[static_cast<std::size_t>(-filter)];
}

// The fraction is a binary fraction of a second. Only its upper 32 bits are used, which keeps the
// product within 64 bits: a fraction of 0x8000000000000000 gives 500'000'000 ns.
s64 HrTimerIntervalNs(const HrTimerSpec& spec) {
    const u64 frac32 = static_cast<u32>(spec.fraction >> 32);
    const s64 frac_ns = static_cast<s64>((frac32 * static_cast<u64>(kNsPerSecond)) >> 32);
    return SaturatedAdd(SaturatedMul(spec.seconds, kNsPerSecond), frac_ns);
}

EventQueue::EventQueue(s64 descriptor, std::string name)
    : descriptor_(descriptor), name_(std::move(name)), serial_([] {
          static std::atomic<u64> next{1};
          return next.fetch_add(1);
      }()) {}

// Erasing an event therefore also cancels its pending expiry, through the token shared with the
// timer service.
KernelEvent::TimerState::~TimerState() {
    if (token) {
        token->cancelled.store(true);
    }
}

// The caller must hold mutex_, and the pointer is good only until events_ changes.
KernelEvent* EventQueue::Find(u64 ident, s16 filter) {
    for (KernelEvent& ev : events_) {
        if (ev.event.ident == ident && ev.event.filter == filter) {
            return &ev;
        }
    }
    return nullptr;
}

// Changes `incoming` and, for a new event, moves from it, so callers should not read it
// afterwards. Adding an ident and filter that already exist updates that event and returns true; a
// closed queue returns false.
bool EventQueue::AddEvent(KernelEvent& incoming) {
    s16 filter = 0;
    u64 ident = 0;
    {
        std::scoped_lock lock{mutex_};
        if (closed_) {
            return false;
        }
        incoming.time_added = Host::SteadyNanos();
        filter = incoming.event.filter;
        ident = incoming.event.ident;
        if (filter == kFilterHrTimer) {
            // For this filter, data holds a pointer to the timer's specification. It has to be
            // read here, before data is cleared below.
            const auto* spec = reinterpret_cast<const HrTimerSpec*>(incoming.event.data);
            incoming.timer_interval = std::max<s64>(0, HrTimerIntervalNs(*spec));
        } else if (filter == kFilterTimer) {
            // An interval the caller set takes precedence. Otherwise data is the period in
            // milliseconds, so 16 becomes 16'000'000 ns.
            if (incoming.timer_interval <= 0) {
                incoming.timer_interval = SaturatedMul(incoming.event.data, 1'000'000);
            }
            incoming.timer_interval = std::max(incoming.timer_interval, kMinTimerPeriodNs);
        }
        if (KernelEvent* existing = Find(ident, filter)) {
            // Only the period and the user data change; a pending expiry keeps its deadline.
            existing->timer_interval = incoming.timer_interval;
            existing->event.udata = incoming.event.udata;
            return true;
        }
        // From here on data is a result, filled in by triggers, no longer the caller's argument.
        incoming.event.data = 0;
        incoming.event.flags &= static_cast<u16>(~kEvAdd);
        // Events other than user events are reset once reported; a user event is reset only if its
        // caller asked for kEvClear.
        if (filter != kFilterUser) {
            incoming.event.flags |= kEvClear;
        }
        events_.push_back(std::move(incoming));
    }
    // Done after the block above because ScheduleEvent takes mutex_ itself.
    if (filter == kFilterHrTimer || filter == kFilterTimer) {
        return ScheduleEvent(ident, filter);
    }
    return true;
}

bool EventQueue::ScheduleEvent(u64 ident, s16 filter) {
    std::scoped_lock lock{mutex_};
    KernelEvent* ev = Find(ident, filter);
    if (ev == nullptr || closed_ || (filter != kFilterTimer && filter != kFilterHrTimer)) {
        return false;
    }
    if (ev->timer) {
        // The next deadline is counted from the last one, not from now, so late callbacks do not
        // add up: with a deadline at 100 ms and a period of 16 ms the next is 116 ms, even if the
        // callback ran at 103.
        ev->timer->deadline = SaturatedAdd(ev->timer->deadline, ev->timer_interval);
        if (ev->timer->token) {
            ev->timer->token->cancelled.store(true);
            ev->timer->token.reset();
        }
    } else {
        ev->timer = std::make_unique<KernelEvent::TimerState>();
        ev->timer->deadline = SaturatedAdd(Host::SteadyNanos(), ev->timer_interval);
    }
    // A new token for each scheduling identifies that expiry. The raw pointer kept for the
    // callback is only compared, never followed.
    auto token = std::make_shared<KernelTimer::WaitToken>();
    ev->timer->token = token;
    std::weak_ptr<EventQueue> self = weak_from_this();
    const OrbisKernelEvent copy = ev->event;
    const KernelTimer::WaitToken* id = token.get();
    KernelTimer::Instance().Schedule(ev->timer->deadline, std::move(token),
                                     [self, copy, id] { TimerExpired(self, copy, id); });
    return true;
}

void EventQueue::TimerExpired(const std::weak_ptr<EventQueue>& weak, const OrbisKernelEvent& copy,
                              const KernelTimer::WaitToken* token) {
    const std::shared_ptr<EventQueue> queue = weak.lock();
    if (!queue) {
        return;
    }
    {
        std::scoped_lock lock{queue->mutex_};
        KernelEvent* ev = queue->Find(copy.ident, copy.filter);
        // An event deleted (or deleted and added again) since this expiry was scheduled holds
        // another token or none: the expiry is not its.
        if (queue->closed_ || ev == nullptr || !ev->timer || ev->timer->token.get() != token) {
            return;
        }
        for (KernelEvent& e : queue->events_) {
            if (e.event.ident == copy.ident && e.event.filter == copy.filter) {
                e.triggered = true;
                // Counts the expiries since the last report, so a waiter that comes after three
                // periods gets 3.
                e.event.data += 1;
            }
        }
    }
    queue->condition_.notify_one();
    // High-resolution timers fire once; periodic ones are re-armed here, outside the lock that
    // ScheduleEvent takes. If the event was deleted in between, ScheduleEvent finds nothing and
    // returns.
    if (copy.filter == kFilterTimer && (copy.flags & kEvOneshot) == 0) {
        queue->ScheduleEvent(copy.ident, copy.filter);
    }
}

void EventQueue::TriggerEvent(u64 ident, s16 filter, u64 data) {
    {
        std::scoped_lock lock{mutex_};
        for (KernelEvent& ev : events_) {
            if (ev.event.ident != ident || ev.event.filter != filter) {
                continue;
            }
            ev.triggered = true;
            if (filter != kFilterVideoOut) {
                ev.event.data = static_cast<s64>(data);
                continue;
            }
            // Display events count their triggers since the last report in bits 12 to 15
            // (saturating at 15) and carry the low bits of the time-stamp counter below them.
            if (data == 0 || (data & 0xFF) != ident || ident == 0xFE) {
                continue;
            }
            const u64 previous = (static_cast<u64>(ev.event.data) >> 12) & 0xF;
            const u64 count = previous < 15 ? previous + 1 : 15;
            // For ident 6, data 0x50006 and a previous count of 2, the result is 0x53000 plus the
            // 12 counter bits.
            ev.event.data = static_cast<s64>((data & ~u64{0xFFFF}) | (count << 12) | (ReadTsc() & 0xFFF));
        }
    }
    condition_.notify_one();
}

// Replaces the event's user data with that of the trigger, so the waiter sees the latest one.
// Returns false if the queue has no such user event.
bool EventQueue::TriggerUserEvent(u64 ident, u64 udata) {
    bool found = false;
    {
        std::scoped_lock lock{mutex_};
        for (KernelEvent& ev : events_) {
            if (ev.event.ident == ident && ev.event.filter == kFilterUser) {
                ev.triggered = true;
                ev.event.udata = udata;
                found = true;
            }
        }
    }
    condition_.notify_one();
    return found;
}

bool EventQueue::RemoveEvent(u64 ident, s16 filter) {
    std::scoped_lock lock{mutex_};
    const auto it = std::find_if(events_.begin(), events_.end(), [&](const KernelEvent& ev) {
        return ev.event.ident == ident && ev.event.filter == filter;
    });
    if (it == events_.end()) {
        return false;
    }
    events_.erase(it);
    return true;
}

bool EventQueue::HasEvent(u64 ident, s16 filter) {
    std::scoped_lock lock{mutex_};
    return Find(ident, filter) != nullptr;
}

void EventQueue::AddSmallTimer(const OrbisKernelEvent& event, s64 interval_ns) {
    // Taken before the lock, so time spent waiting for it counts towards the interval. Adding an
    // ident again replaces its timer and starts it afresh.
    const s64 added = Host::SteadyNanos();
    std::scoped_lock lock{mutex_};
    if (!closed_) {
        small_timers_[event.ident] = SmallTimer{event, added, interval_ns};
    }
}

bool EventQueue::RemoveSmallTimer(u64 ident) {
    std::scoped_lock lock{mutex_};
    return small_timers_.erase(ident) != 0;
}

// The caller must hold mutex_. Events are reported in the order they were added, and those beyond
// `num` stay triggered for the next call.
s32 EventQueue::GetTriggeredEvents(OrbisKernelEvent* out, s32 num) {
    s32 count = 0;
    for (auto it = events_.begin(); it != events_.end() && count < num;) {
        if (!it->triggered) {
            ++it;
            continue;
        }
        out[count++] = it->event;
        // An event without kEvClear or kEvOneshot stays triggered and is reported again by each
        // call.
        if (it->event.flags & kEvClear) {
            it->triggered = false;
            it->event.fflags = 0;
            it->event.data = 0;
        }
        if (it->event.flags & kEvOneshot) {
            it = events_.erase(it);
        } else {
            ++it;
        }
    }
    return count;
}

// Returns the number of events stored in `out`, 0 when the time runs out, or kDeleted once the
// queue is closed. A null timeout waits without limit, and a zero one collects what is there
// without sleeping.
s32 EventQueue::WaitForEvents(OrbisKernelEvent* out, s32 num, const u64* timeout_us) {
    if (num < 1) {
        return 0;
    }
    std::unique_lock lock{mutex_};
    if (closed_) {
        return kDeleted;
    }
    if (timeout_us != nullptr && *timeout_us == 0) {
        return GetTriggeredEvents(out, num);
    }
    // Counted from inside the lock, so a Close after the count is seen reaches this wait.
    struct Waiting {
        std::atomic<std::size_t>& count;
        explicit Waiting(std::atomic<std::size_t>& c) : count(c) { ++count; }
        ~Waiting() { --count; }
    } waiting{waiters_};
    constexpr s64 kNever = std::numeric_limits<s64>::max();
    s64 deadline = kNever;
    if (timeout_us != nullptr) {
        // Converts microseconds to nanoseconds; a value too large for that becomes a wait without
        // limit.
        const s64 wait_ns = *timeout_us > static_cast<u64>(kNever / 1000) ? kNever : static_cast<s64>(*timeout_us * 1000);
        deadline = SaturatedAdd(Host::SteadyNanos(), wait_ns);
    }
    if (!small_timers_.empty()) {
        // WaitForSmallTimer locks mutex_ itself, so it must be free here.
        lock.unlock();
        const s32 n = WaitForSmallTimer(out, num, deadline);
        if (n != kNoSmallTimers) {
            return n;
        }
        // The small timers were deleted meanwhile; the rest of the wait is an ordinary one.
        lock.lock();
    }
    // The state is checked under the lock before each sleep, so a trigger that came earlier is not
    // missed and a spurious wake-up just goes round again.
    for (;;) {
        if (closed_) {
            return kDeleted;
        }
        if (const s32 n = GetTriggeredEvents(out, num); n > 0) {
            return n;
        }
        if (deadline == kNever) {
            condition_.wait(lock);
            continue;
        }
        const s64 remaining = deadline - Host::SteadyNanos();
        if (remaining <= 0) {
            return GetTriggeredEvents(out, num);
        }
        // Rounded up, so that the last sleep does not end short of the deadline and spin:
        // 1'200'000 ns left sleeps for 2 ms.
        const s64 ms = std::min<s64>((remaining + 999'999) / 1'000'000, kMaxWaitMs);
        condition_.wait_for(lock, std::chrono::milliseconds(ms));
    }
}

// Polls and yields instead of sleeping, and holds the lock only for each scan, so other threads
// can add or remove timers meanwhile. Timers that are due are erased as they are reported.
s32 EventQueue::WaitForSmallTimer(OrbisKernelEvent* out, s32 num, s64 deadline) {
    for (;;) {
        const s64 now = Host::SteadyNanos();
        s32 count = 0;
        {
            std::scoped_lock lock{mutex_};
            if (closed_) {
                return kDeleted;
            }
            if (small_timers_.empty()) {
                return kNoSmallTimers;
            }
            for (auto it = small_timers_.begin(); it != small_timers_.end() && count < num;) {
                if (now - it->second.time_added >= it->second.interval) {
                    out[count++] = it->second.event;
                    it = small_timers_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (count > 0) {
            return count;
        }
        std::this_thread::yield();
        // Tested after the scan with the same `now`, so a timer due exactly at the deadline is
        // still reported.
        if (now >= deadline) {
            return 0;
        }
    }
}

void EventQueue::Close() {
    // The events are swapped into this list and destroyed after the lock is released; that also
    // cancels their pending expiries. All waiters are woken, since each has to return kDeleted.
    std::vector<KernelEvent> gone;
    {
        std::scoped_lock lock{mutex_};
        closed_ = true;
        gone.swap(events_);
        small_timers_.clear();
    }
    condition_.notify_all();
}

bool EventQueue::Closed() {
    std::scoped_lock lock{mutex_};
    return closed_;
}

std::size_t EventQueue::EventCount() {
    std::scoped_lock lock{mutex_};
    return events_.size();
}

std::size_t EventQueue::SmallTimerCountForTest() {
    std::scoped_lock lock{mutex_};
    return small_timers_.size();
}

std::size_t EventQueue::WaiterCount() { return waiters_.load(); }

std::shared_ptr<EventQueue> EventQueueRegistry::Find(s32 descriptor) {
    Registry& r = TheRegistry();
    std::shared_lock lock{r.lock};
    const auto it = r.queues.find(descriptor);
    // The pointer is copied under the lock, so the queue stays alive for the caller even if it is
    // erased right afterwards.
    return it == r.queues.end() ? nullptr : it->second;
}

void EventQueueRegistry::Insert(s32 descriptor, std::shared_ptr<EventQueue> queue) {
    std::shared_ptr<EventQueue> displaced;
    {
        Registry& r = TheRegistry();
        std::unique_lock lock{r.lock};
        std::shared_ptr<EventQueue>& slot = r.queues[descriptor];
        displaced = std::exchange(slot, std::move(queue));
    }
    // A queue that loses its descriptor is closed so that its waiters return. This happens after
    // the registry lock is released, so the two locks are not held together.
    if (displaced) {
        displaced->Close();
    }
}

// Only takes the queue out of the registry; closing it is left to the caller, who receives the
// pointer.
std::shared_ptr<EventQueue> EventQueueRegistry::Erase(s32 descriptor) {
    Registry& r = TheRegistry();
    std::unique_lock lock{r.lock};
    const auto it = r.queues.find(descriptor);
    if (it == r.queues.end()) {
        return nullptr;
    }
    std::shared_ptr<EventQueue> queue = std::move(it->second);
    r.queues.erase(it);
    return queue;
}

// Erases only if the descriptor still belongs to the given queue, so one that has since been
// reused keeps its new queue. The argument is only compared, never followed.
std::shared_ptr<EventQueue> EventQueueRegistry::EraseIf(s32 descriptor, const EventQueue* queue) {
    Registry& r = TheRegistry();
    std::unique_lock lock{r.lock};
    const auto it = r.queues.find(descriptor);
    if (it == r.queues.end() || it->second.get() != queue) {
        return nullptr;
    }
    std::shared_ptr<EventQueue> found = std::move(it->second);
    r.queues.erase(it);
    return found;
}

std::size_t EventQueueRegistry::Count() {
    Registry& r = TheRegistry();
    std::shared_lock lock{r.lock};
    return r.queues.size();
}

} // namespace Libraries::Kernel
