#pragma once
// One group of the build's worker threads: `count` threads made by `start`, all joined before
// the caller goes on. A thread that cannot be made ends the group with its error once the
// threads already running have been joined.
#include <cstdint>
#include <thread>
#include <vector>

namespace Gpu::Aot {

// `start(thread)` makes one thread into `thread`.
template <typename Start>
void RunWorkerGroup(std::uint32_t count, Start&& start) {
    std::vector<std::thread> threads(count);
    const auto joinStarted = [&] {
        for (auto& thread : threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    };
    try {
        for (auto& thread : threads) {
            start(thread);
        }
    } catch (...) {
        joinStarted();
        throw;
    }
    joinStarted();
}

} // namespace Gpu::Aot
