#pragma once
// The kernel timer service: timed callbacks run in deadline order on one host thread
// ("brinePS4:KernelServiceThread"). Entries with equal deadlines run in the order they were
// scheduled; an entry whose token is cancelled before it is taken off the heap never runs.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "orbis/common/types.h"

namespace Libraries::Kernel {

// A move-only callable with no arguments, stored inline (no allocation) up to kCapacity bytes.
class TimerCallback {
public:
    static constexpr std::size_t kCapacity = 64;

    TimerCallback() = default;
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TimerCallback>>>
    TimerCallback(F&& f) { // NOLINT: implicit like std::function
        using T = std::decay_t<F>;
        static_assert(sizeof(T) <= kCapacity && alignof(T) <= alignof(std::max_align_t),
                      "timer callback captures must fit inline");
        new (storage_) T(std::forward<F>(f));
        ops_ = &OpsFor<T>::table;
    }
    TimerCallback(TimerCallback&& other) noexcept { MoveFrom(other); }
    TimerCallback& operator=(TimerCallback&& other) noexcept {
        if (this != &other) {
            Reset();
            MoveFrom(other);
        }
        return *this;
    }
    TimerCallback(const TimerCallback&) = delete;
    TimerCallback& operator=(const TimerCallback&) = delete;
    ~TimerCallback() { Reset(); }

    explicit operator bool() const { return ops_ != nullptr; }
    void operator()() { ops_->invoke(storage_); }

private:
    struct Ops {
        void (*invoke)(void*);
        void (*move)(void* from, void* to);
        void (*destroy)(void*);
    };
    template <typename T>
    struct OpsFor {
        static constexpr Ops table{
            [](void* p) { (*static_cast<T*>(p))(); },
            [](void* from, void* to) {
                new (to) T(std::move(*static_cast<T*>(from)));
                static_cast<T*>(from)->~T();
            },
            [](void* p) { static_cast<T*>(p)->~T(); },
        };
    };
    void MoveFrom(TimerCallback& other) {
        if (other.ops_) {
            other.ops_->move(other.storage_, storage_);
            ops_ = std::exchange(other.ops_, nullptr);
        }
    }
    void Reset() {
        if (ops_) {
            std::exchange(ops_, nullptr)->destroy(storage_);
        }
    }

    alignas(std::max_align_t) std::byte storage_[kCapacity];
    const Ops* ops_ = nullptr;
};

class KernelTimer {
public:
    // Withdraws one scheduled call: once `cancelled` is set the call never starts.
    struct WaitToken {
        std::atomic<bool> cancelled{false};
    };

    KernelTimer() = default;
    ~KernelTimer() { Stop(); }
    KernelTimer(const KernelTimer&) = delete;
    KernelTimer& operator=(const KernelTimer&) = delete;

    // The process-wide service the event queues schedule on.
    static KernelTimer& Instance();

    // Starts the service thread, first stopping and joining one that runs.
    void Start();
    // Asks the service thread to stop and joins it.
    void Stop();

    // Runs `callback` on the service thread once the steady clock (Host::SteadyNanos) reaches
    // `deadline_ns`, unless `token` is cancelled before then. Never runs the callback itself.
    void Schedule(s64 deadline_ns, std::shared_ptr<WaitToken> token, TimerCallback callback);

    // Entries still on the heap, cancelled ones included (for tests).
    std::size_t PendingCountForTest();

private:
    struct TimerEntry {
        s64 deadline;
        u64 sequence;
        std::shared_ptr<WaitToken> token;
        TimerCallback callback;
    };
    static bool Before(const TimerEntry& a, const TimerEntry& b) {
        return a.deadline < b.deadline || (a.deadline == b.deadline && a.sequence < b.sequence);
    }
    void PushHeap(TimerEntry entry);
    TimerEntry PopHeap();
    void ServiceThread(std::stop_token stop);

    std::mutex heap_lock_;
    std::vector<TimerEntry> heap_;
    u64 sequence_ = 0;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

} // namespace Libraries::Kernel
