// CPU time the port's output thread spends per second of stereo audio, played through the host
// backend on SDL's dummy driver (the thread's own run time from the kernel's scheduler record).
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

#include "orbis/internals/audio_out/audio_out.h"
#include "orbis/internals/kernel/time/tsc.h"

namespace {

using namespace Libraries::AudioOut;

// Run time in ns of the threads whose name starts with `prefix`.
double ThreadRunNs(const std::string& prefix) {
    double total = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) {
        return 0;
    }
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        std::ifstream stat(base + "/schedstat");
        double ns = 0;
        stat >> ns;
        total += ns;
    }
    closedir(dir);
    return total;
}

void BM_OutputThreadCpuPerAudioSecond(benchmark::State& state) {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    Libraries::Kernel::CalibrateTscClockForTest();
    ResetForTest();
    SetBackendFactoryForTest(nullptr);
    Configure({});
    sceAudioOutInit();
    const s32 handle = sceAudioOutOpen(1, Main, 0, 1024, 48000, 1);
    std::vector<s16> samples(2048, 1000);
    constexpr int kBuffersPerSecond = 47;
    double thread_ns = 0;
    double seconds = 0;
    for (auto _ : state) {
        const double before = ThreadRunNs("brinePS4:Audio");
        for (int i = 0; i < kBuffersPerSecond; ++i) {
            sceAudioOutOutput(handle, samples.data());
        }
        sceAudioOutOutput(handle, nullptr);
        thread_ns += ThreadRunNs("brinePS4:Audio") - before;
        seconds += kBuffersPerSecond * 1024.0 / 48000.0;
    }
    state.counters["thread_cpu_ms_per_audio_s"] = thread_ns / 1e6 / seconds;
    sceAudioOutClose(handle);
    ResetForTest();
}
BENCHMARK(BM_OutputThreadCpuPerAudioSecond)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
