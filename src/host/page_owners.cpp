/*
 * Keeps a fixed table of access wishes per owner and page range, and sets the host protection to
 * the intersection of those wishes and the base. Claiming first cuts the owner's old wish out of
 * the range, then records the new one and reapplies the protection; releasing does the same
 * without recording. The table and its upper mark are touched only under one spin lock, and the
 * internal helpers expect the caller to hold it.
 */
#include "host/page_owners.h"

#include <atomic>

#include "host/virtual_memory.h"

namespace Host {
namespace {

constexpr std::uintptr_t kPage = 4096;

struct Claim {
    std::uintptr_t begin; // 0 when free
    std::uintptr_t end;
    unsigned owner;
    unsigned access;
};

Claim claims[kMaxPageClaims];
std::size_t claimTop = 0; // entries past it are free: scans stop there
std::atomic<unsigned> lockWord{0};
std::atomic<BaseAccess> baseAccess{nullptr};

// Not recursive. The base callback runs while this is held, so it must not claim, release or query
// access itself. The inner loop only reads, which keeps waiting threads from fighting over the
// cache line.
void Lock() {
    while (lockWord.exchange(1, std::memory_order_acquire) != 0) {
        while (lockWord.load(std::memory_order_relaxed) != 0) {
        }
    }
}
void Unlock() { lockWord.store(0, std::memory_order_release); }

unsigned BaseOf(std::uintptr_t page) {
    const BaseAccess base = baseAccess.load(std::memory_order_acquire);
    return base != nullptr ? base(page) : kAccessRead | kAccessWrite;
}

// Most restrictive wish over one page; `claimed` tells whether any owner holds one.
unsigned EffectiveOf(std::uintptr_t page, bool* claimed) {
    unsigned access = BaseOf(page);
    bool any = false;
    for (std::size_t i = 0; i < claimTop; ++i) {
        const Claim& c = claims[i];
        if (c.begin != 0 && c.begin <= page && page < c.end) {
            // The masks are ANDed, so a wish can only take rights away: a read-write base with one
            // read-only and one read-write wish gives read only.
            access &= c.access;
            any = true;
        }
    }
    if (claimed != nullptr) {
        *claimed = any;
    }
    return access;
}

// Applies the effective access over [begin, end) in runs of equal access.
int Apply(std::uintptr_t begin, std::uintptr_t end) {
    int result = 0;
    std::uintptr_t runBegin = begin;
    unsigned runAccess = begin < end ? EffectiveOf(begin, nullptr) : 0;
    for (std::uintptr_t p = begin + kPage; p <= end; p += kPage) {
        // The value past the last page matches no access mask, so the final run is flushed by the
        // same branch as the others. For pages read, read, none, the first call covers two pages
        // and the second, at p == end, covers one.
        const unsigned access = p < end ? EffectiveOf(p, nullptr) : ~0u;
        if (access != runAccess) {
            const int rc = ProtectRange(runBegin, p - runBegin, runAccess);
            // The first error is kept, yet the remaining runs are still attempted.
            result = result != 0 ? result : rc;
            runBegin = p;
            runAccess = access;
        }
    }
    return result;
}

// The entry is not reserved: it stays free until the caller gives it a nonzero begin, which must
// happen before the lock is dropped or another entry is sought.
Claim* FreeClaim() {
    for (std::size_t i = 0; i < kMaxPageClaims; ++i) {
        if (claims[i].begin == 0) {
            claimTop = i + 1 > claimTop ? i + 1 : claimTop;
            return &claims[i];
        }
    }
    return nullptr;
}

void TrimTop() {
    while (claimTop > 0 && claims[claimTop - 1].begin == 0) {
        --claimTop;
    }
}

// Cuts [begin, end) out of the owner's wishes; false when a split found no free entry.
bool Remove(unsigned owner, std::uintptr_t begin, std::uintptr_t end) {
    bool ok = true;
    for (std::size_t i = 0; i < claimTop; ++i) {
        Claim& c = claims[i];
        if (c.begin == 0 || c.owner != owner || c.end <= begin || end <= c.begin) {
            continue;
        }
        // A hole in the middle needs a second entry: cutting [0x2000, 0x3000) from [0x1000,
        // 0x5000) leaves [0x1000, 0x2000) here and [0x3000, 0x5000) in the new one. If the loop
        // reaches that new entry, it skips it, as it starts at `end`.
        if (c.begin < begin && end < c.end) {
            Claim* tail = FreeClaim();
            if (tail == nullptr) {
                ok = false;
                c.end = begin; // the tail loses its wish rather than keep the released part
                continue;
            }
            *tail = {end, c.end, owner, c.access};
            c.end = begin;
        } else if (c.begin < begin) {
            c.end = begin;
        } else if (end < c.end) {
            c.begin = end;
        } else {
            c.begin = 0;
        }
    }
    TrimTop();
    return ok;
}

std::uintptr_t Down(std::uintptr_t a) { return a & ~(kPage - 1); }
std::uintptr_t Up(std::uintptr_t a) { return (a + kPage - 1) & ~(kPage - 1); }

} // namespace

void SetBaseAccess(BaseAccess base) { baseAccess.store(base, std::memory_order_release); }

int ClaimAccess(PageOwner owner, std::uintptr_t begin, std::uintptr_t end, unsigned access, unsigned* previous) {
    begin = Down(begin);
    end = Up(end);
    // Page 0 is refused because a begin of 0 marks a free entry.
    if (begin == 0 || begin >= end) {
        return 22; // EINVAL
    }
    const auto who = static_cast<unsigned>(owner);
    Lock();
    if (previous != nullptr) {
        *previous = EffectiveOf(begin, nullptr);
    }
    // Cutting first keeps one owner's entries from overlapping; otherwise the old wish would still
    // be ANDed in and access could never be widened again.
    Remove(who, begin, end);
    Claim* slot = FreeClaim();
    if (slot == nullptr) {
        Apply(begin, end);
        Unlock();
        return 12; // ENOMEM
    }
    *slot = {begin, end, who, access};
    const int rc = Apply(begin, end);
    // Some runs may already have changed, so the range is applied again without the new wish. The
    // first error is what the caller gets.
    if (rc != 0) {
        slot->begin = 0;
        TrimTop();
        Apply(begin, end);
    }
    Unlock();
    return rc;
}

int ReleaseAccess(PageOwner owner, std::uintptr_t begin, std::uintptr_t end) {
    begin = Down(begin);
    end = Up(end);
    if (begin == 0 || begin >= end) {
        return 22;
    }
    Lock();
    Remove(static_cast<unsigned>(owner), begin, end);
    const int rc = Apply(begin, end);
    Unlock();
    return rc;
}

bool QueryAccess(std::uintptr_t addr, unsigned* access, std::uintptr_t* runEnd) {
    const std::uintptr_t page = Down(addr);
    Lock();
    bool claimed = false;
    const unsigned first = EffectiveOf(page, &claimed);
    std::uintptr_t end = page + kPage;
    // Without a claim the run is just the one page. With one, it grows while the next page has
    // equal access and is claimed too, so it stops at the edge of the claims even where the base
    // grants the same access.
    if (claimed) {
        for (;;) {
            bool next = false;
            if (EffectiveOf(end, &next) != first || !next) {
                break;
            }
            end += kPage;
        }
    }
    Unlock();
    *access = first;
    if (runEnd != nullptr) {
        *runEnd = end;
    }
    return claimed;
}

} // namespace Host
