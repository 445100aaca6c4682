#pragma once
// One keeper of the host protection of pages that several diagnostics change for their own ends
// (arena guards read-only, GPU-written tracking no access). Each owner states what it wants of a
// range; the pages get the most restrictive of every owner's wish and of what the base (the GPU
// page tracker) wants, so that one owner giving pages back never lifts another's protection.
// Every call is async-signal-safe (fixed table, one spin lock, no allocation).
#include <cstddef>
#include <cstdint>

#include "host/virtual_memory.h" // the kAccess* bits

namespace Host {

enum class PageOwner : unsigned { Guards = 0, Gpu = 1 };

// The access (kAccess* bits) the base wants of one page; used where no owner has a say, and as
// the limit of every owner's wish.
using BaseAccess = unsigned (*)(std::uintptr_t page);
void SetBaseAccess(BaseAccess base);

// Owner `owner` wants `access` over the pages of [begin, end) (rounded out to pages), replacing
// its earlier wish there. `previous` (may be null) gets the access the first page had before.
// Returns 0 or the errno of the failed protection call (the wish is then dropped again).
int ClaimAccess(PageOwner owner, std::uintptr_t begin, std::uintptr_t end, unsigned access, unsigned* previous);
// Owner `owner` no longer cares about [begin, end): the pages get what the others still want.
int ReleaseAccess(PageOwner owner, std::uintptr_t begin, std::uintptr_t end);
// The access the page of `addr` has by the helper's reckoning (its shadow of the host protection:
// every wish and the base) and where the run of pages with the same access ends. False when no
// owner holds a wish there (`access` is then the base's).
bool QueryAccess(std::uintptr_t addr, unsigned* access, std::uintptr_t* runEnd);

inline constexpr std::size_t kMaxPageClaims = 4096;

} // namespace Host
