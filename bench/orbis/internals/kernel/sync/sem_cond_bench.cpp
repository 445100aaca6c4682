// Semaphores and condition variables through their dispatch entries beside the host's, in one run:
// a post (or signal) followed by a wait that finds the unit at once, and a condition-variable
// signal or broadcast that nobody waits for. The guest loops run on a guest thread, as a game's
// calls do.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <semaphore.h>
#include <thread>

#include "../guest_environment.h"
#include "orbis/core/loader/hle.h"
#include "orbis/internals/kernel/sync/condvar.h"
#include "orbis/internals/kernel/sync/kernel_sema.h"
#include "orbis/internals/kernel/sync/posix_sem.h"

namespace {

using namespace Libraries::Kernel;

constexpr auto kSemPost = &Core::HostCallWrapperImpl<&posix_sem_post>::Call;
constexpr auto kSemWait = &Core::HostCallWrapperImpl<&posix_sem_wait>::Call;
constexpr auto kSemaSignal = &Core::HostCallWrapperImpl<&sceKernelSignalSema>::Call;
constexpr auto kSemaWait = &Core::HostCallWrapperImpl<&sceKernelWaitSema>::Call;
constexpr auto kCondSignal = &Core::HostCallWrapperImpl<&posix_pthread_cond_signal>::Call;
constexpr auto kCondBroadcast = &Core::HostCallWrapperImpl<&posix_pthread_cond_broadcast>::Call;

// The C library skips the atomic operations of its locks while the process has only ever had one
// thread; the runtime always has many.
const bool g_threaded = [] {
    std::thread([] {}).join();
    return true;
}();

struct GuestRun {
    benchmark::State* state;
    void (*body)(benchmark::State&);
};

// Runs the benchmark's loop on a new guest thread.
void OnGuestThread(benchmark::State& state, void (*body)(benchmark::State&)) {
    KernelBench::EnsureGuestEnvironment();
    GuestRun run{&state, body};
    Pthread* t = nullptr;
    posix_pthread_create_name_np(
        &t, nullptr,
        [](void* arg) -> void* {
            auto* r = static_cast<GuestRun*>(arg);
            r->body(*r->state);
            return nullptr;
        },
        &run, nullptr);
    posix_pthread_join(t, nullptr);
}

void GuestSemPostWait(benchmark::State& state) {
    OnGuestThread(state, [](benchmark::State& s) {
        SemHandle sem = 0;
        posix_sem_init(&sem, 0, 0);
        for (auto _ : s) {
            kSemPost(&sem);
            kSemWait(&sem);
        }
        posix_sem_destroy(&sem);
    });
}
BENCHMARK(GuestSemPostWait)->UseRealTime();

void HostSemPostWait(benchmark::State& state) {
    sem_t sem;
    sem_init(&sem, 0, 0);
    for (auto _ : state) {
        sem_post(&sem);
        sem_wait(&sem);
    }
    sem_destroy(&sem);
}
BENCHMARK(HostSemPostWait)->UseRealTime();

void GuestKernelSemaSignalWait(benchmark::State& state) {
    OnGuestThread(state, [](benchmark::State& s) {
        s32 sema = -1;
        sceKernelCreateSema(&sema, "bench", 1, 0, 1, nullptr);
        for (auto _ : s) {
            kSemaSignal(sema, 1);
            kSemaWait(sema, 1, nullptr);
        }
        sceKernelDeleteSema(sema);
    });
}
BENCHMARK(GuestKernelSemaSignalWait)->UseRealTime();

void GuestCondSignalNoWaiter(benchmark::State& state) {
    OnGuestThread(state, [](benchmark::State& s) {
        CondHandle cond = 0;
        posix_pthread_cond_init(&cond, nullptr);
        for (auto _ : s) {
            kCondSignal(&cond);
        }
        posix_pthread_cond_destroy(&cond);
    });
}
BENCHMARK(GuestCondSignalNoWaiter)->UseRealTime();

void GuestCondBroadcastNoWaiter(benchmark::State& state) {
    OnGuestThread(state, [](benchmark::State& s) {
        CondHandle cond = 0;
        posix_pthread_cond_init(&cond, nullptr);
        for (auto _ : s) {
            kCondBroadcast(&cond);
        }
        posix_pthread_cond_destroy(&cond);
    });
}
BENCHMARK(GuestCondBroadcastNoWaiter)->UseRealTime();

void HostCondSignalNoWaiter(benchmark::State& state) {
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    for (auto _ : state) {
        pthread_cond_signal(&cond);
        benchmark::ClobberMemory();
    }
    pthread_cond_destroy(&cond);
}
BENCHMARK(HostCondSignalNoWaiter)->UseRealTime();

void HostCondBroadcastNoWaiter(benchmark::State& state) {
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    for (auto _ : state) {
        pthread_cond_broadcast(&cond);
        benchmark::ClobberMemory();
    }
    pthread_cond_destroy(&cond);
}
BENCHMARK(HostCondBroadcastNoWaiter)->UseRealTime();

} // namespace
