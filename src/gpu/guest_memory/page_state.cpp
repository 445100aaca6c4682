#include "gpu/guest_memory/page_state.h"

#include <algorithm>
#include <bit>
#include <emmintrin.h>
#include <mutex>
#include <sched.h>

#include "host/clock.h"
#include "host/page_owners.h"
#include "host/virtual_memory.h"
#include "orbis/core/address_space/address_space.h"

namespace Zeph::GuestMemory {

static_assert(kProtNoAccess == u32{Core::PageNoAccess} && kProtReadOnly == u32{Core::PageReadOnly} &&
              kProtReadWrite == u32{Core::PageReadWrite} && kProtExecute == u32{Core::PageExecute} &&
              kProtExecuteRead == u32{Core::PageExecuteRead} &&
              kProtExecuteReadWrite == u32{Core::PageExecuteReadWrite});
static_assert(std::atomic<u8>::is_always_lock_free && std::atomic<u64>::is_always_lock_free);

// Zero-initialised in .bss: the host gives the pages only when they are first written. Aligned
// for the looks at 64 states at once.
alignas(64) std::atomic<u8> PageState[kTrackedPages];
alignas(64) std::atomic<u64> KnownBits[kTrackedPages / 64];
std::atomic<u64> ReadableBits[kTrackedPages / 64];
std::shared_mutex PageStateLock;
std::atomic<u32> ChangeCounter{0};

namespace {

// What the tracker wants of a page when the diagnostics give their pages back: its write guard
// stays, and a page the guest cannot read stays closed.
unsigned TrackerAccess(std::uintptr_t page) {
    const u64 index = page >> kPageShift;
    if (index >= kTrackedPages) {
        return Host::kAccessRead | Host::kAccessWrite;
    }
    const u64 bit = 1ull << (index & 63);
    if ((KnownBits[index / 64].load(std::memory_order_relaxed) & bit) != 0 &&
        (ReadableBits[index / 64].load(std::memory_order_relaxed) & bit) == 0) {
        return Host::kAccessNone;
    }
    const u8 byte = PageState[index].load(std::memory_order_acquire);
    const unsigned exec = (byte & kExecutableBit) != 0 ? Host::kAccessExecute : 0;
    if (StateOf(byte) == kGuarded || StateOf(byte) == kReadOnlyTracked) {
        return Host::kAccessRead | exec;
    }
    return Host::kAccessRead | Host::kAccessWrite | exec;
}

const bool trackerAccessSet = (Host::SetBaseAccess(TrackerAccess), true);

int HostProtect(u64 addr, u64 size, u32 protection) {
    unsigned access = Host::kAccessNone;
    switch (protection & 0xff) {
    case kProtReadOnly:
        access = Host::kAccessRead;
        break;
    case kProtReadWrite:
        access = Host::kAccessRead | Host::kAccessWrite;
        break;
    case kProtExecute:
        access = Host::kAccessExecute;
        break;
    case kProtExecuteRead:
        access = Host::kAccessRead | Host::kAccessExecute;
        break;
    case kProtExecuteReadWrite:
        access = Host::kAccessRead | Host::kAccessWrite | Host::kAccessExecute;
        break;
    default:
        break;
    }
    return Host::ProtectRange(addr, size, access);
}

std::atomic<Testing::ProtectFunction> g_protect{&HostProtect};
std::atomic<u32> g_reset_epoch{0};

// ---- the dirty-page list: a fixed ring, so that appends from the fault path never allocate ----

std::atomic<u64> g_ring[kDirtyListCapacity]; // page + 1; 0 while a slot is empty
std::atomic<u64> g_ring_head{0};             // slots reserved by appends
std::atomic<u64> g_ring_tail{0};             // slots consumed by takes
std::atomic<bool> g_ring_overflow{false};
std::mutex g_take_mutex;

constexpr u64 kRingMask = kDirtyListCapacity - 1;
static_assert((kDirtyListCapacity & kRingMask) == 0);

void SpinStep(u32& spins) {
    if (spins < 63) {
        ++spins;
        Host::CpuRelax();
    } else {
        sched_yield();
    }
}

// A claimer holds the busy bit only across one protection call, but it can be a thread that a
// signal handler interrupted; a reset does not wait for it forever.
constexpr u32 kResetBusyWaitLimit = 1u << 16;

bool WaitNotBusyBounded(u64 page, u8* byte) {
    u32 spins = 0;
    for (u32 i = 0; i < kResetBusyWaitLimit; ++i) {
        *byte = PageState[page].load(std::memory_order_acquire);
        if ((*byte & kBusyBit) == 0) {
            return true;
        }
        SpinStep(spins);
    }
    return false;
}

u32 WritableProtection(u8 byte) {
    return (byte & kExecutableBit) ? kProtExecuteReadWrite : kProtReadWrite;
}

u64 PageEnd(u64 addr, u64 size) {
    // Saturating: a range reaching the top of the address space must not wrap to a small end.
    const u64 last = addr + size < addr ? ~0ull : addr + size;
    const u64 end = last > ~0ull - (kPageSize - 1) ? (~0ull >> kPageShift) + 1 : (last + kPageSize - 1) >> kPageShift;
    return std::min(end, kTrackedPages);
}

// Pages whose host protection a reset gives back before it forgets them. A dirty page should be
// writable already, but a guard racing its unguarding can leave it write-protected; once its
// state is 0 no fault on it would be recognised.
bool RestoredByReset(u8 d) {
    const u8 state = StateOf(d);
    return state == kGuarded || state == kDirty || state == kDirtyKeptWritable;
}

// Sets one page to state 0 unless released. With restore, a tracked page gets its write access
// back before it is forgotten, so that no page stays write-protected without its state saying so.
void ClearPage(u64 page, bool restore) {
    u8 d = PageState[page].load(std::memory_order_acquire);
    for (;;) {
        if (d == 0 || StateOf(d) == kReleased) {
            return;
        }
        if (d & kBusyBit) {
            if (!WaitNotBusyBounded(page, &d)) {
                PageState[page].store(0, std::memory_order_release);
                return;
            }
            continue;
        }
        if (restore && RestoredByReset(d)) {
            ProtectPageRange(page, page + 1, WritableProtection(d));
            restore = false;
            d = PageState[page].load(std::memory_order_acquire);
            continue;
        }
        if (PageState[page].compare_exchange_weak(d, 0, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return;
        }
    }
}

// The first page of [page, end) whose state is not 0, or end. Most of a mapping's pages were never
// tracked and every map and unmap resets them a few times, so zeros are passed over 64 and 8
// states at a time: each byte of a wide load is read whole, as its own load would read it.
u64 FirstTracked(u64 page, u64 end) {
    using Word = u64 __attribute__((may_alias));
    if (page >= end) {
        return end;
    }
    for (; page < end && (page & 7) != 0; ++page) {
        if (PageState[page].load(std::memory_order_acquire) != 0) {
            return page;
        }
    }
    const __m128i zero = _mm_setzero_si128();
    while (end - page >= 8) {
        if ((page & 63) == 0 && end - page >= 64) {
            const auto* block = reinterpret_cast<const __m128i*>(&PageState[page]);
            const __m128i any = _mm_or_si128(_mm_or_si128(_mm_load_si128(block), _mm_load_si128(block + 1)),
                                             _mm_or_si128(_mm_load_si128(block + 2), _mm_load_si128(block + 3)));
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) == 0xffff) {
                page += 64;
                continue;
            }
        }
        // The table is 64-byte aligned and page a multiple of 8 here.
        const auto* words = static_cast<const Word*>(__builtin_assume_aligned(&PageState[page], 8));
        const u64 word = __atomic_load_n(words, __ATOMIC_ACQUIRE);
        if (word != 0) {
            return page + static_cast<u64>(std::countr_zero(word) / 8);
        }
        page += 8;
    }
    for (; page < end; ++page) {
        if (PageState[page].load(std::memory_order_acquire) != 0) {
            return page;
        }
    }
    return end;
}

void ClearKnownBits(u64 first, u64 end) {
    while (first < end) {
        const u64 word = first >> 6;
        const u64 bit = first & 63;
        // Eight whole words (512 pages) at a look, as FirstTracked passes over states.
        if ((first & 511) == 0 && end - first >= 512) {
            const auto* block = reinterpret_cast<const __m128i*>(&KnownBits[word]);
            const __m128i any = _mm_or_si128(_mm_or_si128(_mm_load_si128(block), _mm_load_si128(block + 1)),
                                             _mm_or_si128(_mm_load_si128(block + 2), _mm_load_si128(block + 3)));
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xffff) {
                first += 512;
                continue;
            }
        }
        const u64 count = std::min<u64>(64 - bit, end - first);
        const u64 mask = (count == 64 ? ~0ull : ((1ull << count) - 1)) << bit;
        // Words of untracked pages hold no bits: a look costs less than a locked clear.
        if ((KnownBits[word].load(std::memory_order_relaxed) & mask) != 0) {
            KnownBits[word].fetch_and(~mask, std::memory_order_relaxed);
        }
        first += count;
    }
}

} // namespace

int ProtectPages(u64 first, u64 end, u32 protection) {
    return g_protect.load(std::memory_order_relaxed)(first << kPageShift, (end - first) << kPageShift, protection);
}

void ProtectPageRange(u64 first, u64 end, u32 protection) {
    if (first >= end) {
        return;
    }
    if (ProtectPages(first, end, protection) == 0) {
        return;
    }
    if (end - first == 1) {
        return;
    }
    // Prefer a 16 KiB boundary, where the guest's own pages meet.
    u64 m = ((first + end) >> 1) & ~3ull;
    if (m <= first) {
        m = (first + end) >> 1;
    }
    ProtectPageRange(first, m, protection);
    ProtectPageRange(m, end, protection);
}

void MarkDirtyPages(u64 first, u64 end) {
    if (first >= end) {
        return;
    }
    const u64 count = end - first;
    u64 head = g_ring_head.load(std::memory_order_relaxed);
    for (;;) {
        const u64 tail = g_ring_tail.load(std::memory_order_acquire);
        // `head` may be stale and behind `tail`; the compare-exchange below catches that.
        if (count > kDirtyListCapacity || head + count > tail + kDirtyListCapacity) {
            g_ring_overflow.store(true, std::memory_order_release);
            return;
        }
        if (g_ring_head.compare_exchange_weak(head, head + count, std::memory_order_acq_rel,
                                              std::memory_order_relaxed)) {
            break;
        }
    }
    for (u64 i = 0; i < count; ++i) {
        g_ring[(head + i) & kRingMask].store(first + i + 1, std::memory_order_release);
    }
}

bool TakeDirtyPages(std::vector<u64>& out) {
    std::scoped_lock lock{g_take_mutex};
    const bool overflow = g_ring_overflow.exchange(false, std::memory_order_acq_rel);
    const u64 head = g_ring_head.load(std::memory_order_acquire);
    u64 i = g_ring_tail.load(std::memory_order_relaxed);
    for (; i < head; ++i) {
        std::atomic<u64>& slot = g_ring[i & kRingMask];
        u64 v = slot.load(std::memory_order_acquire);
        // An append reserves its slots before it fills them; wait a little for one in progress,
        // and leave it and what follows it to the next take if it is slow.
        for (u32 spins = 0; v == 0 && spins < 63 + 1024; SpinStep(spins)) {
            v = slot.load(std::memory_order_acquire);
        }
        if (v == 0) {
            break;
        }
        if (!overflow) {
            out.push_back(v - 1);
        }
        slot.store(0, std::memory_order_relaxed);
    }
    g_ring_tail.store(i, std::memory_order_release);
    if (overflow) {
        for (u64 p = 0; p < kTrackedPages; ++p) {
            if (StateOf(PageState[p].load(std::memory_order_relaxed)) == kDirty) {
                out.push_back(p);
            }
        }
    }
    return overflow;
}

void ResetPages(u64 addr, u64 size, bool restore_guarded) {
    std::unique_lock lock{PageStateLock};
    g_reset_epoch.fetch_add(1, std::memory_order_seq_cst);
    const u64 first = addr >> kPageShift;
    const u64 end = PageEnd(addr, size);
    for (u64 p = FirstTracked(first, end); p < end; p = FirstTracked(p + 1, end)) {
        const u8 d = PageState[p].load(std::memory_order_acquire);
        if (restore_guarded && d != 0 && RestoredByReset(d) && (d & kBusyBit) == 0) {
            // One protection call for the whole run of alike pages.
            u64 q = p + 1;
            while (q < end && PageState[q].load(std::memory_order_relaxed) == d) {
                ++q;
            }
            ProtectPageRange(p, q, WritableProtection(d));
            for (u64 r = p; r < q; ++r) {
                ClearPage(r, false);
            }
            p = q - 1;
            continue;
        }
        ClearPage(p, restore_guarded);
    }
    if (first < end) {
        ClearKnownBits(first, end);
    }
    ChangeCounter.fetch_add(1, std::memory_order_acq_rel);
}

void ReleasePages(u64 first, u64 end) {
    end = std::min(end, kTrackedPages);
    for (u64 p = first; p < end; ++p) {
        const u8 d = SettledState(p);
        if (StateOf(d) == kGuarded) {
            // One protection call for the run of alike guarded pages.
            u64 q = p + 1;
            while (q < end && PageState[q].load(std::memory_order_acquire) == d) {
                ++q;
            }
            ProtectPageRange(p, q, WritableProtection(d));
            for (u64 r = p; r < q; ++r) {
                PageState[r].exchange(kReleased, std::memory_order_acq_rel);
            }
            p = q - 1;
            continue;
        }
        PageState[p].exchange(kReleased, std::memory_order_acq_rel);
    }
}

void UnreleasePages(u64 first, u64 end) {
    end = std::min(end, kTrackedPages);
    for (u64 p = first; p < end; ++p) {
        u8 d = kReleased;
        PageState[p].compare_exchange_strong(d, 0, std::memory_order_acq_rel, std::memory_order_relaxed);
    }
}

u64 UnguardRun(u64 page, u64 group) {
    if (page >= kTrackedPages) {
        return page;
    }
    const u64 group_end = std::min(((group - 1) | page) + 1, kTrackedPages);
    u8 d = PageState[page].load(std::memory_order_acquire);
    u8 n = 0;
    for (;;) {
        if ((d & (kStateMask | kBusyBit)) != kGuarded) {
            return page;
        }
        n = static_cast<u8>((d & kExecutableBit) | kBusyBit | kDirty);
        if (PageState[page].compare_exchange_weak(d, n, std::memory_order_acq_rel, std::memory_order_acquire)) {
            break;
        }
    }
    const u8 alike = static_cast<u8>(d & (kExecutableBit | kStateMask));
    u64 q = page + 1;
    while (q < group_end) {
        u8 e = alike;
        if (!PageState[q].compare_exchange_strong(e, n, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            break;
        }
        ++q;
    }
    ProtectPageRange(page, q, WritableProtection(d));
    for (u64 r = page; r < q; ++r) {
        PageState[r].fetch_and(static_cast<u8>(~kBusyBit), std::memory_order_acq_rel);
    }
    MarkDirtyPages(page, q);
    return q;
}

void NotifyHostWrite(u64 addr, u64 size) {
    const u64 end = PageEnd(addr, size);
    for (u64 p = addr >> kPageShift; p < end;) {
        if (StateOf(PageState[p].load(std::memory_order_acquire)) == kGuarded) {
            const u64 q = UnguardRun(p, 16);
            p = q > p ? q : p + 1;
        } else {
            ++p;
        }
    }
}

u32 ResetEpoch() {
    return g_reset_epoch.load(std::memory_order_seq_cst);
}

u8 SettledState(u64 page) {
    u32 spins = 0;
    for (;;) {
        const u8 d = PageState[page].load(std::memory_order_acquire);
        if ((d & kBusyBit) == 0) {
            return d;
        }
        SpinStep(spins);
    }
}

namespace {
std::atomic<StreamedBytesSink> g_streamed{nullptr};
void NoteStreamed(u64 bytes) {
    if (const StreamedBytesSink sink = g_streamed.load(std::memory_order_relaxed)) {
        sink(bytes);
    }
}
} // namespace

void SetStreamedBytesSink(StreamedBytesSink sink) {
    g_streamed.store(sink, std::memory_order_relaxed);
}

void Observer::OnBackingChanged(u64 addr, u64 size) {
    ResetPages(addr, size, false);
}
void Observer::OnMapped(u64 addr, u64 size) {
    ResetPages(addr, size, false);
    NoteStreamed(size);
}
void Observer::OnBeforeChange(u64 addr, u64 size) {
    // Some changes (a release, a new aperture) leave the host protection alone; the guest's own
    // protection is still the writable one the page was guarded under.
    ResetPages(addr, size, true);
}
void Observer::OnChanged(u64 addr, u64 size, bool host_wrote) {
    if (host_wrote) {
        NotifyHostWrite(addr, size);
        NoteStreamed(size);
    } else {
        ResetPages(addr, size, false);
    }
}

namespace {
constinit Observer g_observer;
}

Observer& TheObserver() {
    return g_observer;
}

namespace Testing {
void SetProtectFunctionForTest(ProtectFunction fn) {
    g_protect.store(fn ? fn : &HostProtect, std::memory_order_relaxed);
}
void ClearAllForTest() {
    std::unique_lock lock{PageStateLock};
    std::scoped_lock take{g_take_mutex};
    for (auto& b : PageState) {
        b.store(0, std::memory_order_relaxed);
    }
    for (u64 w = 0; w < kTrackedPages / 64; ++w) {
        KnownBits[w].store(0, std::memory_order_relaxed);
        ReadableBits[w].store(0, std::memory_order_relaxed);
    }
    for (auto& s : g_ring) {
        s.store(0, std::memory_order_relaxed);
    }
    g_ring_head.store(0);
    g_ring_tail.store(0);
    g_ring_overflow.store(false);
}
} // namespace Testing

} // namespace Zeph::GuestMemory
