/*
 * Runs timed callbacks on one service thread, taken from a binary min-heap ordered by deadline and
 * then by sequence number. Schedule pushes an entry under heap_lock_ and signals wake_;
 * ServiceThread holds the same lock while it looks at the top entry, sleeps on wake_ until that
 * entry is due, and drops the lock only to run the callback. Because of that, a callback may
 * itself call Schedule. PushHeap and PopHeap take no lock and rely on the caller holding it.
 */
#include "orbis/internals/kernel/timer/kernel_timer.h"

#include <algorithm>
#include <chrono>

#include "host/clock.h"
#include "orbis/common/util.h"

namespace Libraries::Kernel {

namespace {
// Waits are cut into pieces of at most a day and re-checked.
constexpr s64 kMaxWaitMs = 86'400'000;
} // namespace

KernelTimer& KernelTimer::Instance() {
    static KernelTimer timer;
    return timer;
}

void KernelTimer::Start() {
    // The old thread is joined before the new one exists, so two service threads never drain the
    // heap at once.
    Stop();
    thread_ = std::jthread([this](std::stop_token stop) { ServiceThread(stop); });
}

// Entries stay on the heap and are served after the next Start. A callback must not call this, as
// the service thread would then join itself.
void KernelTimer::Stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void KernelTimer::Schedule(s64 deadline_ns, std::shared_ptr<WaitToken> token, TimerCallback callback) {
    {
        std::scoped_lock lock{heap_lock_};
        const u64 sequence = ++sequence_;
        PushHeap(TimerEntry{deadline_ns, sequence, std::move(token), std::move(callback)});
    }
    wake_.notify_one();
}

std::size_t KernelTimer::PendingCountForTest() {
    std::scoped_lock lock{heap_lock_};
    return heap_.size();
}

void KernelTimer::PushHeap(TimerEntry entry) {
    heap_.push_back(std::move(entry));
    std::size_t i = heap_.size() - 1;
    while (i > 0) {
        const std::size_t parent = (i - 1) / 2;
        if (!Before(heap_[i], heap_[parent])) {
            break;
        }
        std::swap(heap_[i], heap_[parent]);
        i = parent;
    }
}

KernelTimer::TimerEntry KernelTimer::PopHeap() {
    TimerEntry top = std::move(heap_.front());
    // With a single entry, front and back are the same object, so the move is skipped.
    if (heap_.size() > 1) {
        heap_.front() = std::move(heap_.back());
    }
    heap_.pop_back();
    std::size_t i = 0;
    for (;;) {
        const std::size_t left = 2 * i + 1;
        const std::size_t right = left + 1;
        std::size_t first = i;
        if (left < heap_.size() && Before(heap_[left], heap_[first])) {
            first = left;
        }
        if (right < heap_.size() && Before(heap_[right], heap_[first])) {
            first = right;
        }
        if (first == i) {
            break;
        }
        std::swap(heap_[i], heap_[first]);
        i = first;
    }
    return top;
}

void KernelTimer::ServiceThread(std::stop_token stop) {
    Common::SetCurrentThreadName("brinePS4:KernelServiceThread");
    std::unique_lock lock{heap_lock_};
    while (!stop.stop_requested()) {
        while (!heap_.empty() && heap_.front().token->cancelled.load()) {
            PopHeap();
        }
        if (heap_.empty()) {
            wake_.wait(lock, stop, [this] { return !heap_.empty(); });
            continue;
        }
        const s64 deadline = heap_.front().deadline;
        const s64 now = Host::SteadyNanos();
        if (now < deadline) {
            // Whole milliseconds, rounded up, so the wake-up is never before the deadline.
            const s64 ms = std::min<s64>((deadline - now + 999'999) / 1'000'000, kMaxWaitMs);
            // The wait ends early when a nearer deadline reaches the top or the top entry is
            // cancelled; setting the flag alone does not signal wake_. A remainder of 1'000'001 ns
            // waits 2 ms.
            wake_.wait_for(lock, stop, std::chrono::milliseconds(ms), [this, deadline] {
                return !heap_.empty() &&
                       (heap_.front().deadline < deadline || heap_.front().token->cancelled.load());
            });
            continue;
        }
        TimerEntry due = PopHeap();
        if (!due.token->cancelled.load()) {
            lock.unlock();
            due.callback();
            // The entry's captures go before the lock is taken again: they may hold queue
            // references whose release takes other locks.
            due = TimerEntry{};
            lock.lock();
        }
    }
}

} // namespace Libraries::Kernel
