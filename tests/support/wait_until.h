#pragma once
// A test's wait for a condition it cannot be told of: `ready` is polled until it holds, with
// `limit` as the hang guard only, never as a window the behaviour must meet.
#include <chrono>
#include <functional>
#include <thread>

namespace TestSupport {

// True once `ready` holds; false when `limit` passed without it.
inline bool WaitUntil(const std::function<bool()>& ready, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace TestSupport
