#pragma once
// Waiting on a memory word (the stand-in for WaitOnAddress / WakeByAddress*).
#include <atomic>
#include <cstdint>

namespace Host {

enum class WaitResult { Changed, TimedOut };

// Waits while *word == expected, at most timeout_ns (negative: no limit). A signal does not end the
// wait: it goes on for the time left. Spurious returns are reported as Changed; callers re-check
// their condition as with any address wait.
WaitResult WaitOnAddress(const std::atomic<std::uint32_t>* word, std::uint32_t expected,
                         std::int64_t timeout_ns = -1);
// 8-byte values: the kernel only compares 32 bits, so this waits on the low word, which must be
// the word that changes (counters and flags are), and re-checks the whole value before waiting.
WaitResult WaitOnAddress(const std::atomic<std::uint64_t>* word, std::uint64_t expected,
                         std::int64_t timeout_ns = -1);

// The same wait without reading the word here: the kernel compares it, so a word that is not
// mapped (any more) returns at once instead of faulting. For words another party may unmap.
WaitResult WaitOnUnownedAddress(const void* word, std::uint32_t expected, std::int64_t timeout_ns);

void WakeByAddressSingle(const void* word);
void WakeByAddressAll(const void* word);

} // namespace Host
