// Guest thread costs: a creation and join (thread objects and stacks come from the caches) beside a
// host thread's, and the lock-free thread-specific value read.
#include <chrono>
#include <pthread.h>
#include <benchmark/benchmark.h>

#include "../guest_environment.h"
#include "orbis/internals/kernel/threads/keys.h"
#include "orbis/internals/kernel/threads/pthread.h"

namespace {

using namespace Libraries::Kernel;

void* Nothing(void*) { return nullptr; }

struct CreateJoinRun {
    benchmark::State* state;
};

// The creator is a guest thread, as a game's is, so objects and stacks are reused.
void* CreateJoinLoop(void* arg) {
    auto* run = static_cast<CreateJoinRun*>(arg);
    for (auto _ : *run->state) {
        Pthread* t = nullptr;
        posix_pthread_create_name_np(&t, nullptr, &Nothing, nullptr, nullptr);
        posix_pthread_join(t, nullptr);
    }
    return nullptr;
}

void BM_CreateAndJoin(benchmark::State& state) {
    KernelBench::EnsureGuestEnvironment();
    CreateJoinRun run{&state};
    Pthread* t = nullptr;
    posix_pthread_create_name_np(&t, nullptr, &CreateJoinLoop, &run, nullptr);
    posix_pthread_join(t, nullptr);
}
BENCHMARK(BM_CreateAndJoin)->UseRealTime();

void* HostNothing(void*) { return nullptr; }

// The reference: a host thread made and joined with the host's defaults (its stacks are cached too).
void BM_HostCreateAndJoin(benchmark::State& state) {
    for (auto _ : state) {
        pthread_t t;
        pthread_create(&t, nullptr, &HostNothing, nullptr);
        pthread_join(t, nullptr);
    }
}
BENCHMARK(BM_HostCreateAndJoin)->UseRealTime();

struct GetSpecificRun {
    u32 key;
    s64 reads;
    double seconds;
};

void* GetSpecificLoop(void* arg) {
    auto* run = static_cast<GetSpecificRun*>(arg);
    posix_pthread_setspecific(run->key, run);
    const auto start = std::chrono::steady_clock::now();
    for (s64 i = 0; i < run->reads; ++i) {
        benchmark::DoNotOptimize(posix_pthread_getspecific(run->key));
    }
    run->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_pthread_setspecific(run->key, nullptr);
    return nullptr;
}

void BM_GetSpecific(benchmark::State& state) {
    KernelBench::EnsureGuestEnvironment();
    GetSpecificRun run{0, 1'000'000, 0};
    posix_pthread_key_create(&run.key, nullptr);
    for (auto _ : state) {
        Pthread* t = nullptr;
        posix_pthread_create_name_np(&t, nullptr, &GetSpecificLoop, &run, nullptr);
        posix_pthread_join(t, nullptr);
        state.SetIterationTime(run.seconds);
    }
    state.SetItemsProcessed(state.iterations() * run.reads);
    posix_pthread_key_delete(run.key);
}
BENCHMARK(BM_GetSpecific)->UseManualTime();

} // namespace
