#pragma once
// Unwinds a thread's stack after the fact, from its registers and a copy of the top of its stack
// taken when it was interrupted: through the unwind tables (.eh_frame) of the host's modules, which
// also cover the system libraries that keep no frame records, and through frame records in code
// that has no tables (the game's, hand-written assembly).
#include <utility>
#include <vector>

#include "orbis/common/types.h"

typedef struct Dwfl Dwfl;

namespace Zeph::Profiler {

// Registers in DWARF numbering: 0 rax, 1 rdx, 2 rcx, 3 rbx, 4 rsi, 5 rdi, 6 rbp, 7 rsp, 8-15 r8 to
// r15, 16 the instruction pointer (the return address column).
inline constexpr u32 kUnwindRegs = 17;
inline constexpr u32 kRegBp = 6, kRegSp = 7, kRegPc = 16;

// What the handler copied of the interrupted thread's stack: the top of the stack it stood on. When
// that was not its own (game code runs on a stack of the game's), the frames that started the
// thread and entered the game's code lie on its own stack, where they stay unchanged while it runs
// the game's code: they are read as they stand, the thread's own stack given as `own`.
struct StackCopy {
    const u64* regs; // kUnwindRegs of them
    u64 at = 0;      // the address of bytes[0]: the interrupted stack pointer
    u64 size = 0;    // how many bytes from there were readable
    const u8* bytes = nullptr;
    u64 ownLo = 0, ownHi = 0; // empty when the thread stood on its own stack
};

// How much of an interrupted stack is copied for unwinding at most: enough to pass the deepest
// frame the host's code makes (a parser generator's parse function keeps about 60 KB).
inline constexpr u64 kMaxStackCopy = 128u << 10;

// Copies `size` (at most kMaxStackCopy) bytes from `address` through the kernel, page by page, so
// that the copy ends where the mapping does instead of faulting; returns the bytes copied.
// Async-signal-safe.
u64 CopyRemote(u64 address, u8* out, u64 size);

// Whether the bytes before `pc` are a call instruction, as before every return address.
bool FollowsCall(u64 pc);

class StackUnwinder {
public:
    StackUnwinder();
    ~StackUnwinder();
    StackUnwinder(const StackUnwinder&) = delete;
    StackUnwinder& operator=(const StackUnwinder&) = delete;

    // Takes the process's host modules as they are now; a module's tables are read on first use
    // and kept while it stays loaded.
    void Refresh();
    bool InHost(u64 address) const;
    // Writes the return addresses found, innermost caller first, and returns their number: none
    // when the thread stood in code outside the host's modules.
    u32 Unwind(const StackCopy& stack, u64* frames, u32 max);

    // A stack word of `s`: from its copy, else from the thread's own stack as it stands.
    bool Read(const StackCopy& s, u64 address, u64* out);

private:
    Dwfl* dwfl_ = nullptr;
    // The latest piece read of a thread's own stack.
    u8 own_[8192];
    u64 ownAt_ = 0, ownSize_ = 0;
    std::vector<std::pair<u64, u64>> ranges_; // sorted by start
};

} // namespace Zeph::Profiler
