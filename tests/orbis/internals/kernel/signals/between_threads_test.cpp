// Signals sent between guest threads: delivered once, on the thread they were sent to, whether it
// is busy in guest code or blocked in a library call; masks, pending counts, sigwait and
// sigsuspend. Waits are on flags with a generous deadline, never on sleeps.
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <gtest/gtest.h>

#include "host/clock.h"
#include "host/thread.h"
#include "orbis/common/errno.h"
#include "orbis/core/signals/signals.h"
#include "orbis/internals/kernel/signals/signals.h"
#include "orbis/internals/kernel/threads/pthread.h"
#include "signals_env.h"
#include "support/signal_storm.h"

namespace {

namespace Kernel = Libraries::Kernel;
using Kernel::GuestSigaction;
using Kernel::GuestSigset;
using Kernel::Pthread;
using SignalsTest::Guest;

// Waits until `done` holds, for at most 120 s; false when it never did.
template <typename F>
bool WaitFor(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Runs `body` on a new guest thread; Join waits for it.
class GuestThread {
public:
    explicit GuestThread(std::function<void()> body) : body_(std::move(body)) {
        EXPECT_EQ(Kernel::posix_pthread_create_name_np(&thread_, nullptr, &Entry, this, "Target"), 0);
        EXPECT_TRUE(WaitFor([&] { return running_.load(); }));
    }
    void Join(void** value = nullptr) { EXPECT_EQ(Kernel::posix_pthread_join(thread_, value), 0); }
    Pthread* thread() const { return thread_; }

private:
    static void* Entry(void* self) {
        auto* t = static_cast<GuestThread*>(self);
        t->running_.store(true);
        t->body_();
        return nullptr;
    }
    std::function<void()> body_;
    Pthread* thread_ = nullptr;
    std::atomic<bool> running_{false};
};

struct Delivery {
    std::atomic<int> calls{0};
    std::atomic<Pthread*> on{nullptr};
    std::atomic<s32> sig{0};
};
Delivery g_delivery;

void HostHandler(s32 sig) {
    g_delivery.sig.store(sig);
    g_delivery.on.store(Kernel::CurrentThread());
    g_delivery.calls.fetch_add(1);
}

GuestSigset SetOf(std::initializer_list<s32> sigs) {
    GuestSigset set{};
    for (s32 s : sigs) {
        Kernel::posix_sigaddset(&set, s);
    }
    return set;
}

class BetweenThreads : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Guest().error.empty()) << Guest().error;
        g_delivery.calls.store(0);
        g_delivery.on.store(nullptr);
        Guest().Var<volatile int>("stop_spinning") = 0;
        Guest().Var<volatile int>("started") = 0;
    }
    void TearDown() override {
        const GuestSigaction none{};
        Kernel::posix_sigaction(30, &none, nullptr);
        Kernel::posix_sigaction(10, &none, nullptr);
    }
    static void InstallHostHandler(s32 sig) {
        const GuestSigaction action{reinterpret_cast<u64>(&HostHandler), 0, {}, 0};
        ASSERT_EQ(Kernel::posix_sigaction(sig, &action, nullptr), 0);
    }
};

TEST_F(BetweenThreads, BadTargetsAndSignalsAreRefused) {
    int not_a_thread = 0;
    EXPECT_EQ(Kernel::posix_pthread_kill(reinterpret_cast<Pthread*>(&not_a_thread), 30), Kernel::POSIX_ESRCH);
    std::atomic<bool> release{false};
    GuestThread target([&] { WaitFor([&] { return release.load(); }); });
    EXPECT_EQ(Kernel::posix_pthread_kill(target.thread(), 0), Kernel::POSIX_EINVAL);
    EXPECT_EQ(Kernel::posix_pthread_kill(target.thread(), 129), Kernel::POSIX_EINVAL);
    EXPECT_EQ(static_cast<u32>(Kernel::sceKernelRaiseException(target.thread(), 11)), 0x80020016u);
    release.store(true);
    target.Join();
}

TEST_F(BetweenThreads, SigwaitTakesTheLowestPendingSignalOnce) {
    std::atomic<int> stage{0};
    s32 first = 0, second = 0, third = 0;
    GuestSigset left{};
    GuestThread target([&] {
        const GuestSigset both = SetOf({10, 30});
        EXPECT_EQ(Kernel::posix_sigprocmask(1, &both, nullptr), 0);
        stage.store(1);
        WaitFor([&] { return stage.load() == 2; });
        EXPECT_EQ(Kernel::posix_sigwait(&both, &first), 0);
        EXPECT_EQ(Kernel::posix_sigwait(&both, &second), 0);
        Kernel::posix_sigpending(&left);
        stage.store(3);
        // Nothing pending: blocked until the next send.
        const GuestSigset only = SetOf({30});
        EXPECT_EQ(Kernel::posix_sigwait(&only, &third), 0);
    });
    ASSERT_TRUE(WaitFor([&] { return stage.load() == 1; }));
    EXPECT_EQ(Kernel::posix_pthread_kill(target.thread(), 30), 0);
    EXPECT_EQ(Kernel::posix_pthread_kill(target.thread(), 10), 0);
    stage.store(2);
    ASSERT_TRUE(WaitFor([&] { return stage.load() == 3; }));
    EXPECT_EQ(Kernel::posix_pthread_kill(target.thread(), 30), 0);
    target.Join();
    EXPECT_EQ(first, 10);
    EXPECT_EQ(second, 30);
    EXPECT_EQ(third, 30);
    EXPECT_EQ(left.bits[0], 0u);
}

TEST_F(BetweenThreads, BlockedSendsAreCountedAndUnblockingDeliversOne) {
    InstallHostHandler(30);
    std::atomic<int> stage{0};
    GuestSigset pending{};
    s32 left = -1;
    GuestThread target([&] {
        const GuestSigset set = SetOf({30});
        EXPECT_EQ(Kernel::posix_sigprocmask(1, &set, nullptr), 0);
        stage.store(1);
        WaitFor([&] { return stage.load() == 2; });
        Kernel::posix_sigpending(&pending);
        EXPECT_EQ(Kernel::posix_sigprocmask(2, &set, nullptr), 0);
        left = Kernel::CurrentThread()->pending_signals[29];
        // The rest are taken by later waits.
        s32 sig = 0;
        Kernel::posix_sigwait(&set, &sig);
        Kernel::posix_sigwait(&set, &sig);
    });
    ASSERT_TRUE(WaitFor([&] { return stage.load() == 1; }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Kernel::posix_pthread_kill(target.thread(), 30), 0);
    }
    EXPECT_EQ(g_delivery.calls.load(), 0);
    stage.store(2);
    target.Join();
    EXPECT_EQ(pending.bits[0], 1u << 29);
    EXPECT_EQ(g_delivery.calls.load(), 1);
    EXPECT_EQ(g_delivery.on.load(), target.thread());
    EXPECT_EQ(left, 2);
}

TEST_F(BetweenThreads, ABusyThreadIsInterruptedInItsGuestCode) {
    const auto& g = Guest();
    ASSERT_EQ(g.Fn<int(int, int)>("install")(30, 0), 0);
    const int calls = g.Var<volatile int>("calls");
    GuestThread target([&] { g.Fn<long()>("spin")(); });
    ASSERT_TRUE(WaitFor([&] { return g.Var<volatile int>("started") == 1; }));
    EXPECT_EQ(Kernel::posix_pthread_kill(target.thread(), 30), 0);
    target.Join();
    EXPECT_EQ(g.Var<volatile int>("calls"), calls + 1);
    EXPECT_EQ(g.Var<volatile int>("seen_sig"), 30);
    EXPECT_EQ(g.Var<volatile int>("seen_code"), 0x10007);
    EXPECT_EQ(g.Var<void* volatile>("seen_thread"), static_cast<void*>(target.thread()));
    // The context is the interrupted guest code's.
    Core::Signals::GuestModule module{};
    EXPECT_TRUE(Core::Signals::FindGuestModule(g.Var<volatile u64>("seen_rip"), &module));
    EXPECT_EQ(g.Var<volatile u64>("seen_addr"), g.Var<volatile u64>("seen_rip"));
    EXPECT_EQ(g.Fn<int(int, int)>("uninstall")(30, 0), 0);
}

// Whether the host refuses to queue a real-time signal to this thread now; one it queued anyway is
// taken back unseen.
bool RealTimeSendRefused() {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, SIGRTMIN + 5);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &one, &old);
    const bool refused = syscall(SYS_tgkill, getpid(), gettid(), SIGRTMIN + 5) != 0 && errno == EAGAIN;
    if (!refused) {
        const timespec zero{};
        sigtimedwait(&one, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return refused;
}

// Once the user's processes hold as many pending signals as the host allows (a busy machine), the
// host refuses the real-time wake; the send still reaches a thread busy in guest code, and one in a
// library call once it is back in guest code.
TEST_F(BetweenThreads, ASendReachesTheThreadWhenTheHostQueueIsFull) {
    const auto& g = Guest();
    ASSERT_EQ(g.Fn<int(int, int)>("install")(30, 0), 0);
    for (const bool in_library_call : {false, true}) {
        SCOPED_TRACE(in_library_call ? "in a library call" : "busy in guest code");
        g.Var<volatile int>("started") = 0;
        g.Var<volatile int>("stop_spinning") = 0;
        const int calls = g.Var<volatile int>("calls");
        GuestThread target([&] {
            if (in_library_call) {
                g.Fn<long(unsigned)>("sleep_then_spin")(100000);
            } else {
                g.Fn<long()>("spin")();
            }
        });
        ASSERT_TRUE(WaitFor([&] { return g.Var<volatile int>("started") == 1; }));
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_SIGPENDING, &saved), 0);
        rlimit full = saved;
        full.rlim_cur = 0;
        ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &full), 0);
        const bool refused = RealTimeSendRefused();
        EXPECT_EQ(Kernel::posix_pthread_kill(target.thread(), 30), 0);
        const bool delivered = WaitFor([&] { return g.Var<volatile int>("calls") == calls + 1; });
        setrlimit(RLIMIT_SIGPENDING, &saved);
        if (!delivered) {
            g.Var<volatile int>("stop_spinning") = 1;
        }
        target.Join();
        EXPECT_TRUE(refused) << "the host queued a real-time signal past its limit";
        EXPECT_TRUE(delivered);
        EXPECT_EQ(g.Var<void* volatile>("seen_thread"), static_cast<void*>(target.thread()));
    }
    EXPECT_EQ(g.Fn<int(int, int)>("uninstall")(30, 0), 0);
}

TEST_F(BetweenThreads, AThreadInALibraryCallTakesTheSignalBackInGuestCode) {
    const auto& g = Guest();
    ASSERT_EQ(g.Fn<int(int, int)>("install")(30, 0), 0);
    const int calls = g.Var<volatile int>("calls");
    GuestThread target([&] { g.Fn<long(unsigned)>("sleep_then_spin")(100000); });
    ASSERT_TRUE(WaitFor([&] { return g.Var<volatile int>("started") == 1; }));
    EXPECT_EQ(Kernel::posix_pthread_kill(target.thread(), 30), 0);
    target.Join();
    EXPECT_EQ(g.Var<volatile int>("calls"), calls + 1);
    EXPECT_EQ(g.Var<void* volatile>("seen_thread"), static_cast<void*>(target.thread()));
    // Never inside the runtime's code, which may hold locks the handler needs.
    Core::Signals::GuestModule module{};
    EXPECT_TRUE(Core::Signals::FindGuestModule(g.Var<volatile u64>("seen_rip"), &module));
    EXPECT_EQ(g.Fn<int(int, int)>("uninstall")(30, 0), 0);
}

TEST_F(BetweenThreads, RaisedExceptionsReachTheExceptionHandler) {
    const auto& g = Guest();
    ASSERT_EQ(g.Fn<int(int, int)>("install")(30, 1), 0);
    GuestThread target([&] { g.Fn<long()>("spin")(); });
    ASSERT_TRUE(WaitFor([&] { return g.Var<volatile int>("started") == 1; }));
    EXPECT_EQ(Kernel::sceKernelRaiseException(target.thread(), 30), 0);
    target.Join();
    EXPECT_EQ(g.Var<volatile int>("seen_sig"), 30);
    EXPECT_EQ(g.Var<volatile int>("seen_code"), -1);
    EXPECT_EQ(g.Var<void* volatile>("seen_thread"), static_cast<void*>(target.thread()));
    EXPECT_EQ(g.Fn<int(int, int)>("uninstall")(30, 1), 0);
}

TEST_F(BetweenThreads, SigsuspendReturnsAfterOneDelivery) {
    InstallHostHandler(30);
    std::atomic<int> stage{0};
    s32 result = 0, error = 0, early_result = 0;
    GuestThread target([&] {
        const GuestSigset set = SetOf({30});
        const GuestSigset none{};
        EXPECT_EQ(Kernel::posix_sigprocmask(1, &set, nullptr), 0);
        stage.store(1);
        WaitFor([&] { return stage.load() == 2; });
        // Already pending and let through by the suspended mask: delivered at once.
        early_result = Kernel::posix_sigsuspend(&none);
        stage.store(3);
        result = Kernel::posix_sigsuspend(&none);
        error = Kernel::GuestErrno;
        // The old mask is back.
        GuestSigset now{};
        Kernel::posix_sigprocmask(1, nullptr, &now);
        EXPECT_EQ(now.bits[0], 1u << 29);
    });
    ASSERT_TRUE(WaitFor([&] { return stage.load() == 1; }));
    EXPECT_EQ(Kernel::posix_pthread_kill(target.thread(), 30), 0);
    stage.store(2);
    ASSERT_TRUE(WaitFor([&] { return stage.load() == 3; }));
    EXPECT_EQ(g_delivery.calls.load(), 1);
    // The thread is suspended, or about to be: the send wakes it either way.
    EXPECT_EQ(Kernel::posix_pthread_kill(target.thread(), 30), 0);
    target.Join();
    EXPECT_EQ(early_result, -1);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, Kernel::POSIX_EINTR);
    EXPECT_EQ(g_delivery.calls.load(), 2);
    EXPECT_EQ(g_delivery.on.load(), target.thread());
}

TEST_F(BetweenThreads, ABusyThreadCancelledAsynchronouslyExitsWithOne) {
    const auto& g = Guest();
    std::atomic<bool> returned{false};
    GuestThread target([&] {
        int old = -1;
        EXPECT_EQ(Kernel::posix_pthread_setcanceltype(2, &old), 0);
        EXPECT_EQ(old, 0);
        g.Fn<long()>("spin")();
        returned.store(true); // never: the thread ends inside its guest code
    });
    ASSERT_TRUE(WaitFor([&] { return g.Var<volatile int>("started") == 1; }));
    EXPECT_EQ(Kernel::posix_pthread_cancel(target.thread()), 0);
    void* value = nullptr;
    target.Join(&value);
    EXPECT_EQ(value, reinterpret_cast<void*>(1));
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(g.Var<volatile int>("stop_spinning"), 0);
}

TEST_F(BetweenThreads, RaiseRunsTheHandlerBeforeItReturns) {
    InstallHostHandler(10);
    int during = -1;
    SignalsTest::RunOnGuestThread([&] {
        EXPECT_EQ(Kernel::posix_raise(10), 0);
        during = g_delivery.calls.load();
        EXPECT_EQ(Kernel::CurrentThread()->pending_signals[9], 0);
    });
    EXPECT_EQ(during, 1);
    EXPECT_EQ(Kernel::posix_raise(10), Kernel::POSIX_EINVAL); // not a guest thread
}

// A signal a thread takes inside its own library call (sent to itself, or let through by its mask
// call or sigsuspend) is handed its guest code's state at that call: the handler, and an exception
// handler reading its context as a crash handler does, see the return address (also si_addr), the
// stack pointer and the registers the call preserves.
TEST_F(BetweenThreads, ASignalTakenInsideItsOwnCallCarriesTheCallersState) {
    const auto& g = Guest();
    const GuestSigset only30 = SetOf({30});
    const GuestSigset none{};
    struct Case {
        const char* what;
        const char* slot;
        bool exception; // through an exception handler, which gets no siginfo
        bool pending;   // 30 is blocked and pending before the call
        std::function<std::array<long, 3>()> args;
    };
    const auto self = [] { return reinterpret_cast<long>(Kernel::CurrentThread()); };
    const Case cases[] = {
        {"raise", "k_raise", false, false, [] { return std::array<long, 3>{30}; }},
        {"pthread_kill of itself", "k_pthread_kill", false, false, [&] { return std::array<long, 3>{self(), 30}; }},
        {"sceKernelRaiseException on itself", "k_raise_exception", true, false,
         [&] { return std::array<long, 3>{self(), 30}; }},
        {"sigprocmask unblocking it", "k_sigprocmask", false, true,
         [&] { return std::array<long, 3>{2, reinterpret_cast<long>(&only30)}; }},
        {"pthread_sigmask unblocking it", "k_pthread_sigmask", true, true,
         [&] { return std::array<long, 3>{2, reinterpret_cast<long>(&only30)}; }},
        {"sigsuspend letting it through", "k_sigsuspend", false, true,
         [&] { return std::array<long, 3>{reinterpret_cast<long>(&none)}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(g.Fn<int(int, int)>("install")(30, c.exception), 0);
        g.Var<u64>("resume_at") = 0;
        g.Var<volatile u64>("seen_rip") = 0;
        const int calls = g.Var<volatile int>("calls");
        SignalsTest::RunOnGuestThread([&] {
            if (c.pending) {
                ASSERT_EQ(Kernel::posix_sigprocmask(1, &only30, nullptr), 0);
                ASSERT_EQ(Kernel::posix_raise(30), 0);
            }
            const auto a = c.args();
            g.Fn<long(u64, long, long, long)>("call_at_mark")(g.Var<u64>(c.slot), a[0], a[1], a[2]);
            EXPECT_EQ(g.Var<void* volatile>("seen_thread"), static_cast<void*>(Kernel::CurrentThread()));
            Kernel::posix_sigprocmask(2, &only30, nullptr);
        });
        ASSERT_EQ(g.Var<volatile int>("calls"), calls + 1);
        EXPECT_EQ(g.Var<volatile int>("seen_sig"), 30);
        EXPECT_EQ(g.Var<volatile int>("seen_no_context"), 0);
        EXPECT_EQ(g.Var<volatile u64>("seen_rip"), g.Var<u64>("marked_at"));
        EXPECT_EQ(g.Var<volatile u64>("seen_rsp"), g.Var<u64>("marked_sp"));
        EXPECT_EQ(g.Var<volatile u64>("seen_rbx"), 0x5eedc0de0b0b0001u);
        EXPECT_EQ(g.Var<volatile u64>("seen_r12"), 0x5eedc0de0b0b0002u);
        if (!c.exception) {
            EXPECT_EQ(g.Var<volatile int>("seen_code"), 0x10007);
            EXPECT_EQ(g.Var<volatile u64>("seen_addr"), g.Var<u64>("marked_at"));
        }
        EXPECT_EQ(g.Fn<int(int, int)>("uninstall")(30, c.exception), 0);
    }
}

// The thread's host thread is blocked in the clock sleep: the system call its /proc entry names.
bool InClockSleep(const Pthread* thread) {
    std::ifstream entry("/proc/self/task/" + std::to_string(thread->host_tid.load()) + "/syscall");
    long number = -1;
    entry >> number;
    return number == SYS_clock_nanosleep;
}

TEST_F(BetweenThreads, AnAlertableSleepGoesOnThroughHostSignalsAndEndsForAGuestSignal) {
    const auto& g = Guest();
    ASSERT_EQ(g.Fn<int(int, int)>("install")(30, 0), 0);
    // Through a storm of a host signal the guest never asked for (the sampling profiler's kind),
    // usleep sleeps its whole time; repeated until the storm has reached one sleep.
    g.Var<volatile int>("stop_spinning") = 1; // back from the guest call right after its sleep
    GuestThread stormed([&] {
        TestSupport::SignalStorm storm(Host::CurrentThreadId());
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            g.Var<volatile int>("slept") = -2;
            const std::uint64_t before = TestSupport::SignalStorm::Caught();
            const s64 start = Host::SteadyNanos();
            g.Fn<long(unsigned)>("sleep_then_spin")(20000);
            EXPECT_EQ(g.Var<volatile int>("slept"), 0);
            EXPECT_GE(Host::SteadyNanos() - start, 20'000'000);
            if (TestSupport::SignalStorm::Caught() != before || HasFailure()) {
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the storm never reached the sleep";
        }
    });
    stormed.Join();

    // A signal of the guest's own ends it early (EINTR), and is taken back in guest code.
    g.Var<volatile int>("stop_spinning") = 0;
    g.Var<volatile int>("slept") = -2;
    const int calls = g.Var<volatile int>("calls");
    GuestThread target([&] { g.Fn<long(unsigned)>("sleep_then_spin")(60'000'000); });
    ASSERT_TRUE(WaitFor([&] { return InClockSleep(target.thread()); }));
    EXPECT_EQ(Kernel::posix_pthread_kill(target.thread(), 30), 0);
    target.Join();
    EXPECT_EQ(g.Var<volatile int>("slept"), -1);
    EXPECT_EQ(g.Var<volatile int>("calls"), calls + 1);
    EXPECT_EQ(g.Fn<int(int, int)>("uninstall")(30, 0), 0);
}

} // namespace
