#pragma once
// Host thread names and identities.
#include <cstdint>
#include <pthread.h>
#include <string>
#include <string_view>

namespace Host {

// The kernel keeps 15 bytes of a thread name; longer names are cut there (callers keep the full
// name themselves for logs).
constexpr std::size_t kMaxOsThreadName = 15;

void SetCurrentThreadName(std::string_view name);
bool SetThreadName(pthread_t thread, std::string_view name);
// The name the kernel holds for the calling thread; empty when it cannot be read.
std::string GetCurrentThreadOsName();
// The kernel's id of the calling thread.
std::int32_t CurrentThreadId();
// How late the kernel may end the calling thread's timed sleeps, in nanoseconds (50 us unless
// set); a thread that must wake on time sets it low instead of spinning the difference.
bool SetCurrentThreadTimerSlack(std::uint64_t ns);
// Background work yields to the game's threads: the calling thread's nice value goes up to 1 when
// it is below. Raising it needs no privilege but cannot be undone without one; a refusal leaves
// the thread as it was.
void LowerCurrentThreadPriority();

// The levels the runtime gives its threads: the process's default nice value, one step above it
// and two steps above it.
enum class ThreadPriority { Normal, AboveNormal, Highest };
// Sets the calling thread to `priority`, whatever it had (a new thread starts with its creator's
// nice value). Ordinary users may not raise a thread above its level, nor bring a lowered one
// back: false then, and the thread stays as it was. The threads a raised thread creates start at
// nice 0, not at its raised value.
bool SetCurrentThreadPriority(ThreadPriority priority);

} // namespace Host
