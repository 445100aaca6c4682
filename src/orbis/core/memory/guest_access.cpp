// The checked-access routines and their fault fix-up. The routines are written out here so that
// every instruction that may touch a bad guest byte lies in one known range: a fault there
// resumes at the shared exit, which returns -1. None of them uses the stack, so that exit's
// return goes straight back to the caller.
#include "orbis/core/memory/guest_access.h"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <mutex>
#include <sys/mman.h>
#include <ucontext.h>

#include "orbis/core/signals/signal_chain.h"
#include "orbis/core/signals/signals.h"

asm(R"(
    .pushsection .text.zeph_guest_access, "ax", @progbits
    .p2align 4
    .globl zeph_guest_access_begin
    .hidden zeph_guest_access_begin
zeph_guest_access_begin:

    .globl zeph_guest_probe_read
    .type zeph_guest_probe_read, @function
zeph_guest_probe_read:
    endbr64
    leaq -1(%rdi,%rsi), %rdx
1:  movb (%rdi), %al
    andq $-4096, %rdi
    addq $4096, %rdi
    cmpq %rdx, %rdi
    jbe 1b
    xorl %eax, %eax
    ret
    .size zeph_guest_probe_read, .-zeph_guest_probe_read

    .globl zeph_guest_probe_write
    .type zeph_guest_probe_write, @function
zeph_guest_probe_write:
    endbr64
    leaq -1(%rdi,%rsi), %rdx
1:  lock orb $0, (%rdi)
    andq $-4096, %rdi
    addq $4096, %rdi
    cmpq %rdx, %rdi
    jbe 1b
    xorl %eax, %eax
    ret
    .size zeph_guest_probe_write, .-zeph_guest_probe_write

    .globl zeph_guest_copy
    .type zeph_guest_copy, @function
zeph_guest_copy:
    endbr64
    cmpq $64, %rdx
    jae 3f
1:  cmpq $8, %rdx
    jb 2f
    movq (%rsi), %rax
    movq %rax, (%rdi)
    addq $8, %rsi
    addq $8, %rdi
    subq $8, %rdx
    jmp 1b
2:  testq %rdx, %rdx
    jz 4f
    movb (%rsi), %al
    movb %al, (%rdi)
    incq %rsi
    incq %rdi
    decq %rdx
    jmp 2b
3:  movq %rdx, %rcx
    rep movsb
4:  xorl %eax, %eax
    ret
    .size zeph_guest_copy, .-zeph_guest_copy

    .globl zeph_guest_strnlen
    .type zeph_guest_strnlen, @function
zeph_guest_strnlen:
    endbr64
    xorl %eax, %eax
1:  cmpq %rsi, %rax
    jae 2f
    cmpb $0, (%rdi,%rax)
    je 2f
    incq %rax
    jmp 1b
2:  ret
    .size zeph_guest_strnlen, .-zeph_guest_strnlen

    .globl zeph_guest_access_fault
    .hidden zeph_guest_access_fault
zeph_guest_access_fault:
    movq $-1, %rax
    ret
    .popsection
)");

extern "C" char zeph_guest_access_begin[];
extern "C" char zeph_guest_access_fault[];

// The in-line touches' fix-up table, gathered by the linker; absent when nothing touches in line.
struct GuestFixup {
    std::int32_t instruction;
    std::int32_t resume;
};
extern "C" const GuestFixup __start_zeph_guest_fixups[] __attribute__((weak, visibility("hidden")));
extern "C" const GuestFixup __stop_zeph_guest_fixups[] __attribute__((weak, visibility("hidden")));

namespace Core {
namespace {

bool ResumeAtFault(ucontext_t* context) {
    if (context == nullptr) {
        return false;
    }
    greg_t& rip = context->uc_mcontext.gregs[REG_RIP];
    const auto at = static_cast<std::uint64_t>(rip);
    if (at >= reinterpret_cast<std::uint64_t>(zeph_guest_access_begin) &&
        at < reinterpret_cast<std::uint64_t>(zeph_guest_access_fault)) {
        rip = reinterpret_cast<greg_t>(zeph_guest_access_fault);
        return true;
    }
    for (const GuestFixup* e = __start_zeph_guest_fixups; e != nullptr && e < __stop_zeph_guest_fixups; ++e) {
        const auto base = reinterpret_cast<std::uint64_t>(e);
        if (base + static_cast<std::int64_t>(e->instruction) == at) {
            rip = static_cast<greg_t>(base + offsetof(GuestFixup, resume) + static_cast<std::int64_t>(e->resume));
            return true;
        }
    }
    return false;
}

// Access violations come through the dispatcher, after the chain's first handlers: a write into
// a page guarded for change tracking is made writable there and is no fault of the caller's.
bool OnAccessViolation(Signals::ExceptionPointers* pointers, u64) {
    return ResumeAtFault(pointers->context);
}

// Bus errors (a file view past the file's end) never reach the dispatcher's access handlers.
bool OnBusError(int sig, siginfo_t*, ucontext_t* context) {
    return sig == SIGBUS && ResumeAtFault(context);
}

// Before the instruction patcher's handler, which takes whatever it is given last.
constexpr u32 kAccessViolationPriority = 0x10;

// One bit per host page below the limit. Reserved without backing: only the words of ranges ever
// refused take memory.
constexpr std::uint64_t kRefusalLimit = 0x10000000000ull;
constexpr std::uint64_t kRefusalPageShift = 12;
constexpr std::size_t kRefusalWords = (kRefusalLimit >> kRefusalPageShift) / 64;
constexpr std::size_t kRefusalBytes = kRefusalWords * sizeof(std::uint64_t);
std::atomic<std::atomic<std::uint64_t>*> g_refused{nullptr};

std::atomic<std::uint64_t>* RefusalTable() {
    static std::once_flag once;
    std::call_once(once, [] {
        void* p = mmap(nullptr, kRefusalBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        if (p != MAP_FAILED) {
            g_refused.store(static_cast<std::atomic<std::uint64_t>*>(p), std::memory_order_release);
        }
    });
    return g_refused.load(std::memory_order_acquire);
}

// The bits of pages [first, last] within word w, which holds pages [64w, 64w + 63].
std::uint64_t WordMask(std::uint64_t w, std::uint64_t first, std::uint64_t last) {
    const unsigned lo = first > w * 64 ? static_cast<unsigned>(first & 63) : 0;
    const unsigned hi = last < w * 64 + 63 ? static_cast<unsigned>(last & 63) : 63;
    return (~std::uint64_t{0} >> (63 - hi)) & (~std::uint64_t{0} << lo);
}

} // namespace

void SetGuestWritesRefused(std::uint64_t address, std::uint64_t size, bool refused) {
    if (size == 0 || address >= kRefusalLimit) {
        return;
    }
    const std::uint64_t end = size > kRefusalLimit - address ? kRefusalLimit : address + size;
    if (!refused && g_refused.load(std::memory_order_acquire) == nullptr) {
        return;
    }
    std::atomic<std::uint64_t>* table = RefusalTable();
    if (table == nullptr) {
        return;
    }
    const std::uint64_t first = address >> kRefusalPageShift;
    const std::uint64_t last = (end - 1) >> kRefusalPageShift;
    auto apply = [&](std::uint64_t w, std::uint64_t mask) {
        // Clearing a word that holds nothing would give it memory for no reason.
        if (refused) {
            table[w].fetch_or(mask, std::memory_order_relaxed);
        } else if ((table[w].load(std::memory_order_relaxed) & mask) != 0) {
            table[w].fetch_and(~mask, std::memory_order_relaxed);
        }
    };
    const std::uint64_t first_word = first / 64;
    const std::uint64_t last_word = last / 64;
    apply(first_word, WordMask(first_word, first, last));
    // The words between hold only pages of the range: every mapping and unmapping passes here.
    for (std::uint64_t w = first_word + 1; w < last_word; ++w) {
        apply(w, ~std::uint64_t{0});
    }
    if (last_word != first_word) {
        apply(last_word, WordMask(last_word, first, last));
    }
}

bool GuestWritesRefused(const void* p, std::size_t n) {
    const std::atomic<std::uint64_t>* table = g_refused.load(std::memory_order_acquire);
    const auto address = reinterpret_cast<std::uint64_t>(p);
    if (table == nullptr || n == 0 || address >= kRefusalLimit) {
        return false;
    }
    const std::uint64_t end = n > kRefusalLimit - address ? kRefusalLimit : address + n;
    const std::uint64_t first = address >> kRefusalPageShift;
    const std::uint64_t last = (end - 1) >> kRefusalPageShift;
    for (std::uint64_t w = first / 64; w <= last / 64; ++w) {
        if ((table[w].load(std::memory_order_relaxed) & WordMask(w, first, last)) != 0) {
            return true;
        }
    }
    return false;
}

void ClearGuestWritesRefused() {
    if (std::atomic<std::uint64_t>* table = g_refused.load(std::memory_order_acquire)) {
        // Back to untouched zero pages.
        madvise(table, kRefusalBytes, MADV_DONTNEED);
    }
}

bool InstallGuestAccess() {
    static const bool installed = [] {
        const bool bus = Signals::AddHandler(&OnBusError, Signals::Position::First);
        const bool access =
            Signals::SignalDispatch::Instance().AddAccessViolationHandler(&OnAccessViolation, kAccessViolationPriority);
        return bus && access;
    }();
    return installed;
}

} // namespace Core
