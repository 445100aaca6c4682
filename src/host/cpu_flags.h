#pragma once
// The flags host code takes for granted. Guest code runs on the same threads and may leave the
// alignment-check flag (AC) or the direction flag (DF) set: with AC set, the host's unaligned
// accesses fault (the kernel keeps AC on signal delivery, so a handler would fault in turn); with
// DF set, the host's string instructions copy backwards over its memory.
#include <cstdint>

namespace Host {

inline constexpr std::uint64_t kFlagDirection = 1ull << 10;
inline constexpr std::uint64_t kFlagAlignmentCheck = 1ull << 18;

// A byte string instructions may read, to see which way they step.
inline const unsigned char kDirectionProbe = 0;

// Where guest code enters host code: the convention has DF clear at every call. Testing the flag
// is cheaper than clearing it on every call (CLD takes several cycles on some processors), and a
// LODSB tells it without touching the stack, which may be the guest's and nearly full.
[[gnu::always_inline]] inline void ClearDirectionFlag() {
    const unsigned char* at = &kDirectionProbe;
    unsigned char loaded;
    asm volatile("lodsb" : "+S"(at), "=a"(loaded) : "m"(kDirectionProbe));
    if (at != &kDirectionProbe + 1) [[unlikely]] {
        asm volatile("cld" ::: "memory");
    }
}

// First thing in a signal handler that may interrupt guest code: clears AC and DF. Only aligned
// stack accesses of the handler's prologue can come before it. The flags go below the red zone,
// which the compiler may be using.
[[gnu::always_inline]] inline void ClearGuestFlagsInHandler() {
    asm volatile("leaq -128(%%rsp), %%rsp\n\t"
                 "pushfq\n\t"
                 "andq %0, (%%rsp)\n\t"
                 "popfq\n\t"
                 "leaq 128(%%rsp), %%rsp"
                 :
                 : "i"(~static_cast<std::int64_t>(kFlagDirection | kFlagAlignmentCheck))
                 : "memory", "cc");
}

} // namespace Host
