// The guest mutex through its dispatch entries next to the host's pthread_mutex, in one run:
// uncontended lock and unlock, and two threads handing one mutex back and forth.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <thread>

#include "orbis/core/loader/hle.h"
#include "orbis/internals/kernel/sync/mutex.h"

namespace {

using namespace Libraries::Kernel;

// The entries a game's import resolves to.
constexpr auto kLock = &Core::HostCallWrapperImpl<&posix_pthread_mutex_lock>::Call;
constexpr auto kUnlock = &Core::HostCallWrapperImpl<&posix_pthread_mutex_unlock>::Call;

// The C library skips the atomic operations of its mutexes while the process has only ever had
// one thread; the runtime always has many, so the comparison is made in a process that has had two.
const bool g_threaded = [] {
    std::thread([] {}).join();
    return true;
}();

u64 g_guest_mutex = kMutexStaticDefault;
pthread_mutex_t g_host_mutex = PTHREAD_MUTEX_INITIALIZER;

void GuestMutexUncontended(benchmark::State& state) {
    u64 m = 0;
    posix_pthread_mutex_init(&m, nullptr);
    for (auto _ : state) {
        kLock(&m);
        kUnlock(&m);
    }
    posix_pthread_mutex_destroy(&m);
}
BENCHMARK(GuestMutexUncontended);

void HostMutexUncontended(benchmark::State& state) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
    pthread_mutex_destroy(&m);
}
BENCHMARK(HostMutexUncontended);

// The error-checking host mutex checks its owner as the guest default does.
void HostErrorCheckMutexUncontended(benchmark::State& state) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t m;
    pthread_mutex_init(&m, &attr);
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
    pthread_mutex_destroy(&m);
    pthread_mutexattr_destroy(&attr);
}
BENCHMARK(HostErrorCheckMutexUncontended);

void GuestMutexContended(benchmark::State& state) {
    for (auto _ : state) {
        kLock(&g_guest_mutex);
        benchmark::DoNotOptimize(g_guest_mutex);
        kUnlock(&g_guest_mutex);
    }
}
BENCHMARK(GuestMutexContended)->Threads(2)->UseRealTime();

void HostMutexContended(benchmark::State& state) {
    for (auto _ : state) {
        pthread_mutex_lock(&g_host_mutex);
        benchmark::DoNotOptimize(g_host_mutex);
        pthread_mutex_unlock(&g_host_mutex);
    }
}
BENCHMARK(HostMutexContended)->Threads(2)->UseRealTime();

} // namespace
