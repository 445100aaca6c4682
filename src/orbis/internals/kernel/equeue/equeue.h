#pragma once
// Event queues: the platform's kqueue. A queue holds events keyed by (ident, filter); timers fire
// on the kernel timer service, user, display and GPU events are triggered by their owners, and
// waiting threads sleep on the queue's condition variable. Queues are shared objects: a thread
// waiting on or triggering a queue keeps it alive while another thread deletes it.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orbis/common/types.h"
#include "orbis/internals/kernel/timer/kernel_timer.h"

namespace Libraries::Kernel {

// The record the guest reads and writes.
struct OrbisKernelEvent {
    u64 ident;
    s16 filter;
    u16 flags;
    u32 fflags;
    s64 data;
    u64 udata;
};
static_assert(sizeof(OrbisKernelEvent) == 32);

constexpr s16 kFilterHrTimer = -15, kFilterGraphicsCore = -14, kFilterVideoOut = -13, kFilterUser = -11,
              kFilterTimer = -7;
constexpr u16 kEvAdd = 0x1, kEvDelete = 0x2, kEvOneshot = 0x10, kEvClear = 0x20;
constexpr u32 kNoteTrigger = 0x1000000;

// The log name of a filter; empty outside the platform's set.
std::string_view FilterName(s16 filter);

// Duration of a high-resolution timer: whole seconds and a binary fraction of a second (2^-64).
struct HrTimerSpec {
    s64 seconds;
    u64 fraction;
};
// seconds * 10^9 + the fraction's nanoseconds (rounded down), saturated.
s64 HrTimerIntervalNs(const HrTimerSpec& spec);
// The fraction of a nanosecond count below 10^9, as the platform computes it.
constexpr u64 HrTimerFraction(s64 nanoseconds) { return static_cast<u64>(nanoseconds) * 18'446'744'073ull; }

struct KernelEvent {
    struct TimerState {
        s64 deadline = 0;
        std::shared_ptr<KernelTimer::WaitToken> token;
        // Withdraws the pending expiry.
        ~TimerState();
    };

    OrbisKernelEvent event{};
    s64 time_added = 0;
    // Nanoseconds between expiries. A Timer event that comes with one keeps it (the guest calls
    // give microsecond periods); otherwise it is computed from `data`.
    s64 timer_interval = 0;
    std::unique_ptr<TimerState> timer;
    bool triggered = false;
};

class EventQueue : public std::enable_shared_from_this<EventQueue> {
public:
    // What a wait returns when the queue was deleted under it.
    static constexpr s32 kDeleted = -1;

    EventQueue(s64 descriptor, std::string name);

    s64 Descriptor() const { return descriptor_; }
    // A number no other queue of the process has.
    u64 Serial() const { return serial_; }
    const std::string& Name() const { return name_; }

    // Adds the event, or updates the interval and user data of the one with its pair. For HrTimer
    // events `data` holds the address of an HrTimerSpec, read here. False when a timer could not
    // be scheduled.
    bool AddEvent(KernelEvent& event);
    // Arms the timer of the event with this pair one interval after its previous deadline (or
    // after now).
    bool ScheduleEvent(u64 ident, s16 filter);
    // Marks every event of the pair triggered with `data` (display events count, see the .cpp)
    // and wakes one waiter.
    void TriggerEvent(u64 ident, s16 filter, u64 data);
    // Sets triggered and udata on every user event of `ident`; wakes one waiter. False when none.
    bool TriggerUserEvent(u64 ident, u64 udata);
    // Removes the first event of the pair; false when there is none.
    bool RemoveEvent(u64 ident, s16 filter);
    void RemoveVideoOutEvent(u64 ident) { RemoveEvent(ident, kFilterVideoOut); }
    bool HasEvent(u64 ident, s16 filter);

    // Small high-resolution timers, polled by waiting threads instead of scheduled.
    void AddSmallTimer(const OrbisKernelEvent& event, s64 interval_ns);
    bool RemoveSmallTimer(u64 ident);

    // Waits for triggered events and copies up to `num` of them to `out`. `timeout_us` null
    // waits without limit; 0 polls. Returns the count, or kDeleted.
    s32 WaitForEvents(OrbisKernelEvent* out, s32 num, const u64* timeout_us);

    // Deletes every event and wakes every waiter, which then returns kDeleted.
    void Close();
    bool Closed();

    // Events and small timers held, and threads inside a wait that may block (for tests).
    std::size_t EventCount();
    std::size_t SmallTimerCountForTest();
    std::size_t WaiterCount();

private:
    struct SmallTimer {
        OrbisKernelEvent event;
        s64 time_added;
        s64 interval;
    };

    KernelEvent* Find(u64 ident, s16 filter);
    s32 GetTriggeredEvents(OrbisKernelEvent* out, s32 num);
    // Polls the small timers until one fires or the steady clock passes `deadline`.
    s32 WaitForSmallTimer(OrbisKernelEvent* out, s32 num, s64 deadline);
    static constexpr s32 kNoSmallTimers = -2;
    static void TimerExpired(const std::weak_ptr<EventQueue>& queue, const OrbisKernelEvent& copy,
                             const KernelTimer::WaitToken* token);

    const s64 descriptor_;
    const std::string name_;
    const u64 serial_;
    std::mutex mutex_;
    std::vector<KernelEvent> events_;
    std::condition_variable condition_;
    std::unordered_map<u64, SmallTimer> small_timers_;
    bool closed_ = false;
    std::atomic<std::size_t> waiters_{0};
};

// The process-wide map from queue descriptor to queue.
class EventQueueRegistry {
public:
    static std::shared_ptr<EventQueue> Find(s32 descriptor);
    // Stores the queue; a queue still registered under the number is closed.
    static void Insert(s32 descriptor, std::shared_ptr<EventQueue> queue);
    // Removes and returns the descriptor's queue (null when none).
    static std::shared_ptr<EventQueue> Erase(s32 descriptor);
    // Removes the descriptor's entry only when it is `queue`; returns it then.
    static std::shared_ptr<EventQueue> EraseIf(s32 descriptor, const EventQueue* queue);
    static std::size_t Count();
};

} // namespace Libraries::Kernel
