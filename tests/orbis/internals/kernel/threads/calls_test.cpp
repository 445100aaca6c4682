// The thread calls on their own: attribute records, keys, scheduling values, names, affinity and
// identity, sleep queues and wait semaphores. Bodies that need a calling guest thread run as the
// start routine of one.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <time.h>
#include <gtest/gtest.h>

#include "orbis/core/loader/hle.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/internals/kernel/threads/keys.h"
#include "orbis/internals/kernel/threads/sched.h"
#include "orbis/internals/kernel/threads/sleepq.h"
#include "orbis/internals/kernel/threads/thread.h"
#include "support/log_capture.h"
#include "guest_threads.h"

namespace {

using namespace Libraries::Kernel;

class ThreadCalls : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string& error = ThreadsTest::EnsureGuestEnvironment();
        ASSERT_TRUE(error.empty()) << error;
    }
    // Runs `body` on a new guest thread and waits for it.
    static void AsGuest(const std::function<void()>& body) {
        Pthread* t = nullptr;
        auto entry = [](void* arg) -> void* {
            (*static_cast<const std::function<void()>*>(arg))();
            return nullptr;
        };
        ASSERT_EQ(posix_pthread_create_name_np(&t, nullptr, entry, const_cast<std::function<void()>*>(&body), nullptr),
                  0);
        ASSERT_EQ(posix_pthread_join(t, nullptr), 0);
    }
};

TEST_F(ThreadCalls, AFreshAttributeRecordHoldsTheDefaults) {
    PthreadAttr* attr = nullptr;
    ASSERT_EQ(posix_pthread_attr_init(&attr), 0);
    s32 v = -1;
    u64 size = 1;
    SchedParam param{};
    EXPECT_EQ(posix_pthread_attr_getschedpolicy(&attr, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(posix_pthread_attr_getinheritsched(&attr, &v), 0);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(posix_pthread_attr_getschedparam(&attr, &param), 0);
    EXPECT_EQ(param.priority, 700);
    EXPECT_EQ(posix_pthread_attr_getdetachstate(&attr, &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(posix_pthread_attr_getscope(&attr, &v), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(posix_pthread_attr_getguardsize(&attr, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(posix_pthread_attr_getstacksize(&attr, &size), 0);
    EXPECT_EQ(size, 0x100000u);
    EXPECT_EQ(posix_pthread_attr_getstackaddr(&attr, &size), 0);
    EXPECT_EQ(size, 0u);
    u64 mask = 0;
    EXPECT_EQ(scePthreadAttrGetaffinity(&attr, &mask), 0);
    EXPECT_EQ(mask, ~u64{0});
    u8 bytes[8] = {};
    EXPECT_EQ(posix_pthread_attr_getaffinity_np(&attr, 8, bytes), 0);
    for (u8 b : bytes) {
        EXPECT_EQ(b, 0xFF);
    }
    EXPECT_EQ(posix_pthread_attr_destroy(&attr), 0);
}

// A handle word that names no live record (never initialised, destroyed, overwritten by the
// game) is refused rather than followed.
TEST_F(ThreadCalls, AttributeHandlesThatNameNoRecordAreRefused) {
    PthreadAttr* destroyed = nullptr;
    ASSERT_EQ(posix_pthread_attr_init(&destroyed), 0);
    PthreadAttr* const stale = destroyed;
    ASSERT_EQ(posix_pthread_attr_destroy(&destroyed), 0);
    u64 word = 0;
    struct Case {
        const char* what;
        PthreadAttr* handle;
    } cases[] = {
        {"a destroyed record", stale},
        {"text the game left there", reinterpret_cast<PthreadAttr*>(0x6161616161616161ull)},
        {"an unmapped address", reinterpret_cast<PthreadAttr*>(0x7ffffffff000ull)},
        {"a word of the caller's own", reinterpret_cast<PthreadAttr*>(&word)},
    };
    for (const Case& c : cases) {
        PthreadAttr* handle = c.handle;
        s32 v = 0;
        u8 mask[8] = {};
        EXPECT_EQ(posix_pthread_attr_getdetachstate(&handle, &v), kEINVAL) << c.what;
        EXPECT_EQ(posix_pthread_attr_setstacksize(&handle, 0x10000), kEINVAL) << c.what;
        EXPECT_EQ(posix_pthread_attr_getaffinity_np(&handle, sizeof(mask), mask), kEINVAL) << c.what;
        EXPECT_EQ(posix_pthread_attr_destroy(&handle), kEINVAL) << c.what;
        Pthread* t = nullptr;
        EXPECT_EQ(posix_pthread_create_name_np(&t, &handle, [](void*) -> void* { return nullptr; }, nullptr, nullptr),
                  kEINVAL)
            << c.what;
    }
    EXPECT_EQ(word, 0u);
}

TEST_F(ThreadCalls, AttributeSettersCheckTheirValues) {
    PthreadAttr* attr = nullptr;
    ASSERT_EQ(posix_pthread_attr_init(&attr), 0);
    struct Case {
        const char* what;
        std::function<int()> call;
        int expected;
    } cases[] = {
        {"policy 0", [&] { return posix_pthread_attr_setschedpolicy(&attr, 0); }, 45},
        {"policy 4", [&] { return posix_pthread_attr_setschedpolicy(&attr, 4); }, 45},
        {"inherit 1", [&] { return posix_pthread_attr_setinheritsched(&attr, 1); }, 45},
        {"inherit 0", [&] { return posix_pthread_attr_setinheritsched(&attr, 0); }, 0},
        {"detach state 2", [&] { return posix_pthread_attr_setdetachstate(&attr, 2); }, 22},
        {"scope 1", [&] { return posix_pthread_attr_setscope(&attr, 1); }, 22},
        {"stack size 0x3FFF", [&] { return posix_pthread_attr_setstacksize(&attr, 0x3FFF); }, 22},
        {"stack size 0x4000", [&] { return posix_pthread_attr_setstacksize(&attr, 0x4000); }, 0},
        {"stack without address", [&] { return posix_pthread_attr_setstack(&attr, 0, 0x10000); }, 22},
        {"null parameter", [&] { return posix_pthread_attr_setschedparam(&attr, nullptr); }, 45},
        {"priority 255 under policy 1", [&] { SchedParam p{255}; return posix_pthread_attr_setschedparam(&attr, &p); }, 45},
        {"priority 256 under policy 1", [&] { SchedParam p{256}; return posix_pthread_attr_setschedparam(&attr, &p); }, 0},
        {"priority 767 under policy 1", [&] { SchedParam p{767}; return posix_pthread_attr_setschedparam(&attr, &p); }, 0},
        {"priority 768 under policy 1", [&] { SchedParam p{768}; return posix_pthread_attr_setschedparam(&attr, &p); }, 45},
        {"null output", [&] { return posix_pthread_attr_getstacksize(&attr, nullptr); }, 22},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
    }
    // A policy sets its default priority; policy 2 takes any priority.
    s32 v = 0;
    SchedParam p{};
    ASSERT_EQ(posix_pthread_attr_setschedpolicy(&attr, 2), 0);
    posix_pthread_attr_getschedparam(&attr, &p);
    EXPECT_EQ(p.priority, 900);
    p.priority = 100;
    EXPECT_EQ(posix_pthread_attr_setschedparam(&attr, &p), 0);
    ASSERT_EQ(posix_pthread_attr_setschedpolicy(&attr, 3), 0);
    posix_pthread_attr_getschedparam(&attr, &p);
    EXPECT_EQ(p.priority, 700);
    posix_pthread_attr_getschedpolicy(&attr, &v);
    EXPECT_EQ(v, 3);
    // Affinity: a short store changes only its bytes, a long read copies the 16 the record has.
    ASSERT_EQ(scePthreadAttrSetaffinity(&attr, 0x0102030405060708), 0);
    const u8 four[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    ASSERT_EQ(posix_pthread_attr_setaffinity_np(&attr, 4, four), 0);
    u8 read[32];
    std::memset(read, 0x11, sizeof(read));
    ASSERT_EQ(posix_pthread_attr_getaffinity_np(&attr, 32, read), 0);
    const u8 expected[17] = {0xAA, 0xBB, 0xCC, 0xDD, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x11};
    EXPECT_EQ(std::memcmp(read, expected, sizeof(expected)), 0);
    ASSERT_EQ(posix_pthread_attr_setaffinity_np(&attr, 0, four), 0);
    u64 mask = 0;
    scePthreadAttrGetaffinity(&attr, &mask);
    EXPECT_EQ(mask, ~u64{0});
    ASSERT_EQ(posix_pthread_attr_setcreatesuspend_np(&attr), 0);
    ASSERT_EQ(posix_pthread_attr_setcreatesuspend_np(&attr), 0);
    EXPECT_EQ(attr->suspended, 1);
    // After destroy every call but init sees a null handle.
    ASSERT_EQ(posix_pthread_attr_destroy(&attr), 0);
    EXPECT_EQ(attr, nullptr);
    EXPECT_EQ(posix_pthread_attr_getschedpolicy(&attr, &v), 22);
    EXPECT_EQ(posix_pthread_attr_destroy(&attr), 22);
    EXPECT_EQ(posix_pthread_attr_init(&attr), 0);
    EXPECT_EQ(posix_pthread_attr_getschedpolicy(&attr, &v), 0);
    posix_pthread_attr_destroy(&attr);
}

TEST_F(ThreadCalls, RecordsFilledFromThreads) {
    AsGuest([] {
        Pthread* self = posix_pthread_self();
        ASSERT_EQ(scePthreadSetaffinity(self, 0x3), 0);
        PthreadAttr* attr = nullptr;
        posix_pthread_attr_init(&attr);
        ASSERT_EQ(posix_pthread_attr_get_np(self, &attr), 0);
        u64 mask = 0;
        scePthreadAttrGetaffinity(&attr, &mask);
        EXPECT_EQ(mask, 0x3u);
        // The record's mask is its own copy.
        posix_pthread_attr_setaffinity_np(&attr, 0, nullptr);
        EXPECT_EQ(scePthreadGetaffinity(self, &mask), 0);
        EXPECT_EQ(mask, 0x3u);
        posix_pthread_attr_destroy(&attr);
    });
    PthreadAttr* attr = nullptr;
    posix_pthread_attr_init(&attr);
    EXPECT_EQ(posix_pthread_attr_get_np(nullptr, &attr), 22);
    // A pointer that is no thread, even one inside a thread object, is no thread.
    Pthread fake;
    EXPECT_EQ(posix_pthread_attr_get_np(&fake, &attr), 3);
    EXPECT_EQ(posix_pthread_attr_get_np(reinterpret_cast<Pthread*>(GetThreadState().heap.Base() + 8), &attr), 3);
    posix_pthread_attr_destroy(&attr);
}

TEST_F(ThreadCalls, KeysHandOutTheLowestFreeIndexAndGenerations) {
    AsGuest([] {
        u32 keys[8];
        for (u32& k : keys) {
            ASSERT_EQ(posix_pthread_key_create(&k, nullptr), 0);
        }
        ASSERT_EQ(posix_pthread_setspecific(keys[2], reinterpret_cast<void*>(0x1234)), 0);
        ASSERT_EQ(posix_pthread_key_delete(keys[2]), 0);
        EXPECT_EQ(posix_pthread_key_delete(keys[2]), 22);
        EXPECT_EQ(posix_pthread_getspecific(keys[2]), nullptr);
        u32 again = 0;
        ASSERT_EQ(posix_pthread_key_create(&again, nullptr), 0);
        EXPECT_EQ(again, keys[2]); // the lowest free entry, with a new generation
        EXPECT_EQ(posix_pthread_getspecific(again), nullptr);
        EXPECT_EQ(posix_pthread_getspecific(256), nullptr);
        EXPECT_EQ(posix_pthread_setspecific(256, nullptr), 22);
        // All keys in use: 35, through the sce form 0x80020023.
        std::vector<u32> taken;
        u32 k = 0;
        while (posix_pthread_key_create(&k, nullptr) == 0) {
            taken.push_back(k);
        }
        EXPECT_EQ(posix_pthread_key_create(&k, nullptr), 35);
        EXPECT_EQ(OrbisWrapperImpl<&posix_pthread_key_create>::wrap(&k, nullptr), static_cast<int>(0x80020023));
        for (u32 t : taken) {
            posix_pthread_key_delete(t);
        }
        for (u32 t : keys) {
            posix_pthread_key_delete(t);
        }
    });
}

TEST_F(ThreadCalls, SchedulingNamesAffinityAndIdentity) {
    TestSupport::LogCapture log(Common::Log::Level::Info);
    AsGuest([] {
        Pthread* self = posix_pthread_self();
        SchedParam p{5};
        ASSERT_EQ(posix_pthread_setschedparam(self, 7, &p), 0);
        s32 policy = 0;
        SchedParam read{};
        ASSERT_EQ(posix_pthread_getschedparam(self, &policy, &read), 0);
        EXPECT_EQ(policy, 7);
        EXPECT_EQ(read.priority, 5);
        EXPECT_EQ(OrbisWrapperImpl<&posix_pthread_getschedparam>::wrap(self, nullptr, &read), static_cast<int>(0x80020016));
        s32 prio = 0;
        EXPECT_EQ(scePthreadGetprio(nullptr, &prio), static_cast<int>(0x80020003));
        EXPECT_EQ(posix_sched_get_priority_max(2), 22);
        EXPECT_EQ(posix_sched_get_priority_max(3), 767);
        EXPECT_EQ(posix_sched_get_priority_min(1), 256);
        EXPECT_EQ(posix_getpid(), 47825);

        char buffer[32];
        ASSERT_EQ(posix_pthread_rename_np(self, "abc"), 0);
        std::memset(buffer, 0xAA, sizeof(buffer));
        ASSERT_EQ(posix_pthread_getname_np(self, buffer), 0);
        EXPECT_STREQ(buffer, "abc");
        EXPECT_EQ(static_cast<u8>(buffer[4]), 0xAA);
        const std::string long_name(40, 'n');
        posix_pthread_rename_np(self, long_name.c_str());
        posix_pthread_getname_np(self, buffer);
        EXPECT_EQ(std::string(buffer), long_name.substr(0, 31));
        ASSERT_EQ(posix_pthread_rename_np(self, nullptr), 0);
        posix_pthread_getname_np(self, buffer);
        EXPECT_STREQ(buffer, "");

        u8 mask[12];
        ASSERT_EQ(posix_pthread_getaffinity_np(self, sizeof(mask), mask), 0);
        for (u8 b : mask) {
            EXPECT_EQ(b, 0xFF);
        }
        u64 bits = 0;
        ASSERT_EQ(scePthreadSetaffinity(self, 0x3), 0);
        ASSERT_EQ(scePthreadGetaffinity(self, &bits), 0);
        EXPECT_EQ(bits, 0x3u);
        // Clearing the mask succeeds and reports all processors again.
        ASSERT_EQ(posix_pthread_setaffinity_np(self, 0, mask), 0);
        scePthreadGetaffinity(self, &bits);
        EXPECT_EQ(bits, ~u64{0});

        EXPECT_EQ(posix_pthread_equal(self, self), 1);
        EXPECT_EQ(posix_pthread_equal(self, nullptr), 0);
        EXPECT_EQ(posix_pthread_getthreadid_np(), self->id.load());
    });
    const std::string lines = log.Take();
    EXPECT_NE(lines.find("name = (null)"), std::string::npos) << lines;
    EXPECT_NE(lines.find("name = abc"), std::string::npos) << lines;
    EXPECT_EQ(posix_pthread_self(), nullptr); // a host thread has no guest thread
    EXPECT_EQ(posix_pthread_rename_np(nullptr, "x"), 3);
}

TEST_F(ThreadCalls, WaitSemaphores) {
    WaitSemaphore s;
    EXPECT_FALSE(s.TryAcquireFor(0));
    s.release();
    EXPECT_EQ(s.count.load(), 1u);
    s.Acquire(); // returns at once
    EXPECT_EQ(s.count.load(), 0u);
    // Releases before the owner runs stay bounded.
    for (int i = 0; i < 5; ++i) {
        s.release();
    }
    EXPECT_EQ(s.count.load(), 2u);
    EXPECT_TRUE(s.TryAcquire());
    EXPECT_TRUE(s.TryAcquire());
    EXPECT_FALSE(s.TryAcquireFor(1500)); // past its millisecond and its spin
    // A waiter is woken by a release from another thread.
    std::thread waker([&] {
        while (s.waiters.load() == 0) {
            std::this_thread::yield();
        }
        s.release();
    });
    EXPECT_TRUE(s.TryAcquireFor(120'000'000));
    waker.join();
}

TEST_F(ThreadCalls, ThreadSleepWithDeadlinesAndDeferredWakes) {
    AsGuest([] {
        Pthread* self = posix_pthread_self();
        GuestTimespec now{};
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        now = {ts.tv_sec, ts.tv_nsec};
        EXPECT_FALSE(ThreadSleep(self, SleepTimeout::Absolute, 0, &now, 0)); // not later than now
        GuestTimespec soon = {ts.tv_sec, ts.tv_nsec + 2'000'000};
        if (soon.tv_nsec >= 1'000'000'000) {
            soon.tv_sec += 1;
            soon.tv_nsec -= 1'000'000'000;
        }
        EXPECT_FALSE(ThreadSleep(self, SleepTimeout::Absolute, 0, &soon, 0));
        self->wait_semaphore.release();
        EXPECT_TRUE(ThreadSleep(self, SleepTimeout::Relative, 0, nullptr, 0));
        // A full deferred list is flushed before the 51st entry.
        WaitSemaphore targets[51];
        for (WaitSemaphore& t : targets) {
            DeferWake(self, &t);
        }
        EXPECT_EQ(self->deferred_wake_count, 1);
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(targets[i].count.load(), 1u) << i;
        }
        EXPECT_EQ(targets[50].count.load(), 0u);
        WakeDeferred(self);
        EXPECT_EQ(targets[50].count.load(), 1u);
        EXPECT_EQ(self->deferred_wake_count, 0);
    });
}

TEST_F(ThreadCalls, SleepQueuesTravelWithTheirThreads) {
    Pthread* a = nullptr;
    Pthread* b = nullptr;
    AsGuest([&] {
        a = posix_pthread_self();
        SleepQueue* qa = a->sleep_queue;
        // A second thread object that never runs stands for the other waiter.
        Pthread other;
        SleepQueue qb_storage;
        other.sleep_queue = &qb_storage;
        b = &other;
        static int channel;
        SleepqLock(&channel);
        EXPECT_EQ(a->lock_level.load(), 1);
        SleepqAdd(&channel, a);
        SleepqAdd(&channel, b);
        SleepQueue* queue = SleepqLookup(&channel);
        EXPECT_EQ(queue, qa); // the first waiter brought the linked queue
        EXPECT_EQ(a->sleep_queue, nullptr);
        EXPECT_EQ(a->wait_channel, &channel);
        ASSERT_EQ(queue->blocked.size(), 2u);
        EXPECT_EQ(queue->blocked.front(), a); // oldest first
        EXPECT_TRUE(SleepqRemove(queue, a));
        EXPECT_EQ(a->sleep_queue, &qb_storage); // a spare: the second waiter's queue
        EXPECT_FALSE(SleepqRemove(queue, b));
        EXPECT_EQ(b->sleep_queue, qa);
        EXPECT_EQ(SleepqLookup(&channel), nullptr);
        // Dropping wakes every waiter, each leaving with a queue.
        SleepqAdd(&channel, a);
        SleepqAdd(&channel, b);
        int called = 0;
        SleepqDrop(SleepqLookup(&channel), [](Pthread*, void* n) { ++*static_cast<int*>(n); }, &called);
        EXPECT_EQ(called, 2);
        EXPECT_NE(a->sleep_queue, nullptr);
        EXPECT_NE(b->sleep_queue, nullptr);
        EXPECT_NE(a->sleep_queue, b->sleep_queue);
        EXPECT_EQ(SleepqLookup(&channel), nullptr);
        SleepqUnlock(&channel);
        EXPECT_EQ(a->lock_level.load(), 0);
        // The thread leaves with one of the two queues; give it back its own for its exit.
        a->sleep_queue = qa;
    });
    EXPECT_EQ(Libraries::Kernel::SleepqChainIndex(0x1000), ((0x1000u >> 3) ^ (0x1000u >> 12)) & 0x1FF);
}

} // namespace

namespace {

using namespace Libraries::Kernel;

void* ReturnArg(void* arg) { return arg; }

std::size_t TaskCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

// Creates and joins a thread from the calling guest thread; returns its stack address and waits
// until its host thread is gone, so reclamation may take it.
u64 CreateAndJoin(PthreadAttr** attr, std::size_t tasks) {
    Pthread* t = nullptr;
    EXPECT_EQ(posix_pthread_create_name_np(&t, attr, &ReturnArg, nullptr, nullptr), 0);
    const u64 stack = t->attr.stack_addr;
    EXPECT_EQ(posix_pthread_join(t, nullptr), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((t->host_finished.load() == 0 || TaskCount() > tasks) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    return stack;
}

TEST_F(ThreadCalls, ReclamationWaitsForFiveDeadThreadsAndReusesStacks) {
    AsGuest([] {
        ThreadState& state = GetThreadState();
        const std::size_t tasks = TaskCount();
        // Whatever earlier threads left behind is reclaimed first; a collection leaves a host
        // thread still on its way out for a later one.
        const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        do {
            state.CollectDead(CurrentThread());
        } while (GetThreadCountersForTest().dead_threads != 0 && std::chrono::steady_clock::now() < settled &&
                 (std::this_thread::yield(), true));
        ASSERT_EQ(GetThreadCountersForTest().dead_threads, 0u);
        PthreadAttr* attr = nullptr;
        posix_pthread_attr_init(&attr);
        // 0xE0000 plus the 0x20000 every runtime stack gets is the default cache's size.
        posix_pthread_attr_setstacksize(&attr, 0xE0000);
        posix_pthread_attr_setguardsize(&attr, 0x4000);
        // Stacks earlier threads of the process left in the cache are taken first.
        const std::size_t cached_before = state.default_stacks.size();
        const std::size_t left = cached_before > 5 ? cached_before - 5 : 0;
        std::vector<u64> stacks;
        for (int i = 0; i < 4; ++i) {
            stacks.push_back(CreateAndJoin(&attr, tasks));
        }
        // Four dead threads: the next creation reclaims nothing.
        stacks.push_back(CreateAndJoin(&attr, tasks));
        EXPECT_EQ(state.default_stacks.size(), left);
        EXPECT_EQ(GetThreadCountersForTest().dead_threads, 5u);
        // Five: the next creation reclaims them all and takes the last stack cached.
        const u64 reused = CreateAndJoin(&attr, tasks);
        EXPECT_EQ(reused, stacks.back());
        EXPECT_EQ(state.default_stacks.size(), left + 4);
        EXPECT_EQ(GetThreadCountersForTest().dead_threads, 1u);
        // A caller's stack is used as it is, without a guard, and never cached.
        alignas(16) static u8 own_stack[0x40000];
        PthreadAttr* own = nullptr;
        posix_pthread_attr_init(&own);
        posix_pthread_attr_setstack(&own, reinterpret_cast<u64>(own_stack), sizeof(own_stack));
        Pthread* t = nullptr;
        ASSERT_EQ(posix_pthread_create_name_np(&t, &own, &ReturnArg, nullptr, nullptr), 0);
        EXPECT_EQ(t->attr.stack_addr, reinterpret_cast<u64>(own_stack));
        EXPECT_EQ(t->attr.guard_size, 0u);
        EXPECT_EQ(posix_pthread_join(t, nullptr), 0);
        posix_pthread_attr_destroy(&own);
        posix_pthread_attr_destroy(&attr);
    });
}

struct StackProbe {
    u64 dirty = 1;              // bytes below the thread's frames that did not read zero
    void* signal_stack = nullptr; // its alternate signal stack, null when it had none
};

// Counts the bytes of its stack below its own frames that do not read zero, then leaves them
// dirty for the next thread that gets the stack. No calls inside the loops: they would put frames
// below the current one.
void* ProbeThenDirtyStack(void* arg) {
    auto* probe = static_cast<StackProbe*>(arg);
    volatile u8* const low = reinterpret_cast<u8*>(CurrentThread()->attr.stack_addr);
    u8 frame = 0;
    volatile u8* const high = reinterpret_cast<u8*>(reinterpret_cast<std::uintptr_t>(&frame) - 0x1000);
    u64 dirty = 0;
    for (volatile u8* p = low; p < high; ++p) {
        dirty += *p != 0 ? 1 : 0;
    }
    for (volatile u8* p = low; p < high; ++p) {
        *p = 0xA5;
    }
    probe->dirty = dirty;
    stack_t current{};
    sigaltstack(nullptr, &current);
    probe->signal_stack = (current.ss_flags & SS_DISABLE) != 0 ? nullptr : current.ss_sp;
    return nullptr;
}

TEST_F(ThreadCalls, FreshAndReusedStacksReadZeroAndRecordsKeepTheirSignalStacks) {
    AsGuest([] {
        const std::size_t tasks = TaskCount();
        PthreadAttr* attr = nullptr;
        posix_pthread_attr_init(&attr);
        posix_pthread_attr_setstacksize(&attr, 0xE0000);
        posix_pthread_attr_setguardsize(&attr, 0x4000);
        // Every fifth dead thread lets the next creation reclaim: stacks and objects come back
        // from the caches, each dirtied by the thread before.
        std::vector<u64> stacks;
        std::vector<void*> signal_stacks;
        bool stack_reused = false;
        bool signal_stack_reused = false;
        for (int i = 0; i < 12; ++i) {
            StackProbe probe;
            Pthread* t = nullptr;
            ASSERT_EQ(posix_pthread_create_name_np(&t, &attr, &ProbeThenDirtyStack, &probe, nullptr), 0);
            const u64 stack = t->attr.stack_addr;
            ASSERT_EQ(posix_pthread_join(t, nullptr), 0);
            EXPECT_EQ(probe.dirty, 0u) << "thread " << i;
            EXPECT_NE(probe.signal_stack, nullptr) << "thread " << i;
            stack_reused |= std::find(stacks.begin(), stacks.end(), stack) != stacks.end();
            signal_stack_reused |=
                std::find(signal_stacks.begin(), signal_stacks.end(), probe.signal_stack) != signal_stacks.end();
            stacks.push_back(stack);
            signal_stacks.push_back(probe.signal_stack);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while ((t->host_finished.load() == 0 || TaskCount() > tasks) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
        }
        EXPECT_TRUE(stack_reused);
        // A reused object brought its signal stack along instead of mapping a new one.
        EXPECT_TRUE(signal_stack_reused);
        posix_pthread_attr_destroy(&attr);
    });
}

} // namespace

namespace {

using namespace Libraries::Kernel;

std::atomic<u32> g_release{0};
std::atomic<Pthread*> g_blocker{nullptr};

void* WaitForRelease(void*) {
    while (g_release.load() == 0) {
        std::this_thread::yield();
    }
    return reinterpret_cast<void*>(5);
}

void* JoinBlocker(void*) {
    Pthread* blocker = nullptr;
    posix_pthread_create_name_np(&blocker, nullptr, &WaitForRelease, nullptr, nullptr);
    g_blocker.store(blocker);
    posix_pthread_join(blocker, nullptr);
    return reinterpret_cast<void*>(7); // not reached: the join is a cancellation point
}

void* CancelSelfDeferred(void*) {
    // Deferred: the cancel returns and the thread goes on to its next cancellation point.
    if (posix_pthread_cancel(posix_pthread_self()) != 0) {
        return reinterpret_cast<void*>(2);
    }
    int old = -1;
    posix_pthread_setcancelstate(1, &old); // disabled: the test point lets it pass
    posix_pthread_testcancel();
    if (old != 0 || posix_pthread_setcancelstate(5, &old) != 22) {
        return reinterpret_cast<void*>(3);
    }
    posix_pthread_setcancelstate(0, nullptr); // enabling again acts on the pending cancel at once
    return reinterpret_cast<void*>(4);
}

TEST_F(ThreadCalls, CancellationActsAtCancellationPoints) {
    g_release.store(0);
    g_blocker.store(nullptr);
    Pthread* joiner = nullptr;
    ASSERT_EQ(posix_pthread_create_name_np(&joiner, nullptr, &JoinBlocker, nullptr, nullptr), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (g_blocker.load() == nullptr || g_blocker.load()->joiner != joiner) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::yield();
    }
    Pthread* blocker = g_blocker.load();
    ASSERT_EQ(posix_pthread_cancel(joiner), 0);
    void* value = nullptr;
    ASSERT_EQ(posix_pthread_join(joiner, &value), 0);
    EXPECT_EQ(value, reinterpret_cast<void*>(1)); // the cancelled thread's value
    EXPECT_EQ(blocker->joiner, nullptr);          // the join was backed out
    g_release.store(1);
    ASSERT_EQ(posix_pthread_join(blocker, &value), 0);
    EXPECT_EQ(value, reinterpret_cast<void*>(5));

    Pthread* self_cancel = nullptr;
    ASSERT_EQ(posix_pthread_create_name_np(&self_cancel, nullptr, &CancelSelfDeferred, nullptr, nullptr), 0);
    ASSERT_EQ(posix_pthread_join(self_cancel, &value), 0);
    EXPECT_EQ(value, reinterpret_cast<void*>(1));
    // A cancel type other than deferred or asynchronous is refused; so is a thread that is not one.
    EXPECT_EQ(posix_pthread_setcanceltype(1, nullptr), 22);
    EXPECT_EQ(posix_pthread_cancel(nullptr), 22);
}

} // namespace

namespace {

using namespace Libraries::Kernel;

std::vector<std::pair<u32, std::string>> g_placed;
std::mutex g_placed_mutex;

void RecordPlacement(u32 ordinal, const std::string& name) {
    std::lock_guard lock(g_placed_mutex);
    g_placed.emplace_back(ordinal, name);
}

void* Quick(void*) { return nullptr; }

TEST_F(ThreadCalls, OnlyTheFiveWorkerNamesAreSeated) {
    // The names live in guest memory, as a game's do.
    VAddr names = 0;
    ASSERT_EQ(Core::MemoryManager::Instance()->MapMemory(&names, 0, 0x4000, Core::MemoryProt::CpuReadWrite,
                                                         Core::MemoryMapFlags::NoFlags, Core::VMAType::Flexible,
                                                         "names"),
              0);
    char* text = reinterpret_cast<char*>(names);
    SetThreadPlacementHook(&RecordPlacement);
    for (const char* name : {"WorkerThread0", "WorkerThread4", "WorkerThread5", "WorkerThread12", "workerThread1",
                             "WorkerThread3"}) {
        std::strcpy(text, name);
        Pthread* t = nullptr;
        ASSERT_EQ(posix_pthread_create_name_np(&t, nullptr, &Quick, nullptr, text), 0);
        ASSERT_EQ(posix_pthread_join(t, nullptr), 0);
        text += 32;
    }
    SetThreadPlacementHook(nullptr);
    const std::vector<std::pair<u32, std::string>> expected = {
        {2, "WorkerThread0"}, {6, "WorkerThread4"}, {5, "WorkerThread3"}};
    EXPECT_EQ(g_placed, expected);
    Core::MemoryManager::Instance()->UnmapMemory(names, 0x4000);
}

TEST_F(ThreadCalls, AnOwnedThreadSeesItsStopRequest) {
    Thread thread;
    std::atomic<int> state{0};
    thread.Run([&](std::stop_token stop) {
        state.store(CurrentThread() != nullptr ? 1 : -1);
        while (!stop.stop_requested()) {
            std::this_thread::yield();
        }
        state.store(2);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (state.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(state.load(), 1); // the function runs on a guest thread
    thread.Join();
    EXPECT_EQ(state.load(), 2);
    EXPECT_FALSE(thread.Joinable());
}

} // namespace
