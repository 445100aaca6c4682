/*
 * Answers the GPU side's questions about guest memory and copies data into it. RangeReadable tries
 * the cached per-page bits first; where they lack an answer it goes through QueryArea to the
 * memory manager, then to the host's mapping list, and stores what it learns. The bits are shared
 * with the page tracker, whose resets clear KnownBits and advance ChangeCounter, which keeps
 * outdated answers out of the cache. Writes go through the backing where there is one, and
 * WriteAndHash otherwise uses the guest address after settling the page's state.
 */
#include "gpu/guest_memory/gpu_access.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "gpu/guest_memory/page_state.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "host/virtual_memory.h"
#include "orbis/common/debug.h"
#include "orbis/core/memory/memory_manager.h"

namespace Zeph::GuestMemory {

std::atomic<u64> HostQueryFallbacks{0};

namespace {

constexpr u64 kGuestPage = Core::GuestPageTable::kPageSize;
constexpr u64 kGuestPageMask = kGuestPage - 1;
// The top of the host's user address space: beyond it the host knows no address at all.
constexpr u64 kHostUserTop = 0x800000000000;

u8* Backing(u64 addr) {
    return Core::MemoryManager::Instance()->GetAddressSpace().BackingAddress(addr);
}

bool AllBits(const std::atomic<u64>* bits, u64 first, u64 end) {
    while (first < end) {
        const u64 bit = first & 63;
        const u64 count = std::min<u64>(64 - bit, end - first);
        // A shift by 64 is undefined, so a full word gets its mask separately. For first 60 and
        // end 70 the loop tests bits 60 to 63 of word 0, then bits 0 to 5 of word 1.
        const u64 mask = (count == 64 ? ~0ull : ((1ull << count) - 1)) << bit;
        if ((bits[first >> 6].load(std::memory_order_acquire) & mask) != mask) {
            return false;
        }
        first += count;
    }
    return true;
}

// Each word changes atomically, but the range as a whole does not: a concurrent reader can see it
// half updated.
void SetBits(std::atomic<u64>* bits, u64 first, u64 end, bool value) {
    while (first < end) {
        const u64 bit = first & 63;
        const u64 count = std::min<u64>(64 - bit, end - first);
        const u64 mask = (count == 64 ? ~0ull : ((1ull << count) - 1)) << bit;
        if (value) {
            bits[first >> 6].fetch_or(mask, std::memory_order_acq_rel);
        } else {
            bits[first >> 6].fetch_and(~mask, std::memory_order_acq_rel);
        }
        first += count;
    }
}

bool QueryHost(u64 addr, AreaInfo& out) {
    if (addr >= kHostUserTop) {
        return false;
    }
    u64 gap_start = 0;
    u64 gap_end = kHostUserTop;
    for (const Host::MappedRange& r : Host::ReadProcessMappings()) {
        if (addr >= r.start && addr < r.end) {
            out.start = r.start;
            out.end = r.end;
            out.readable = (r.access & Host::kAccessRead) != 0;
            out.writable = out.readable && (r.access & Host::kAccessWrite) != 0;
            // As the platform reports it: only writable code counts as executable here.
            out.executable = out.writable && (r.access & Host::kAccessExecute) != 0;
            return true;
        }
        if (r.end <= addr) {
            gap_start = std::max<u64>(gap_start, r.end);
        } else if (r.start > addr) {
            // Stopping here relies on the mappings coming in ascending order. With mappings
            // 0x1000-0x2000 and 0x5000-0x6000, address 0x3000 gives the free range 0x2000-0x5000.
            gap_end = std::min<u64>(gap_end, r.start);
            break;
        }
    }
    // A free range, as the host describes the unmapped space between mappings.
    out = AreaInfo{gap_start, gap_end, false, false, false};
    return true;
}

// The end of the 4 KiB page range touching [begin, end); false when it wraps.
bool PageRangeEnd(u64 end, u64* page_end) {
    if (end > ~0ull - (kPageSize - 1)) {
        return false;
    }
    *page_end = (end + kPageSize - 1) >> kPageShift;
    return true;
}

} // namespace

bool QueryArea(u64 addr, AreaInfo& out) {
    Core::MemoryManager* mm = Core::MemoryManager::Instance();
    u64 start = 0;
    u64 end = 0;
    Core::VMAType type{};
    u32 host_prot = 0;
    if (mm->LookupArea(addr, &start, &end, &type, &host_prot)) {
        out.start = start;
        out.end = end;
        // These areas hold addresses but no usable memory, so the protection reported for them is
        // ignored.
        if (type == Core::VMAType::Free || type == Core::VMAType::Reserved || type == Core::VMAType::PoolReserved) {
            out.readable = out.writable = out.executable = false;
        } else {
            // Either of the two low bits makes the area readable, so a writable area counts as
            // readable too.
            out.readable = (host_prot & 3) != 0;
            out.writable = (host_prot & 2) != 0;
            out.executable = (host_prot & 4) != 0;
        }
        return true;
    }
    if (Common::DebugLevel() >= 1) {
        HostQueryFallbacks.fetch_add(1, std::memory_order_relaxed);
    }
    return QueryHost(addr, out);
}

bool RangeReadable(u64 addr, u64 len) {
    if (len == 0) {
        return true;
    }
    // A range that wraps is cut off at the top of the address space. PageRangeEnd then fails,
    // which sends it to the slow path instead of indexing the bit tables.
    const u64 limit = addr + len < addr ? ~0ull : addr + len;
    u64 page_end = 0;
    if (PageRangeEnd(limit, &page_end) && page_end <= kTrackedPages) {
        const u64 first = addr >> kPageShift;
        if (AllBits(KnownBits, first, page_end)) {
            return AllBits(ReadableBits, first, page_end);
        }
    }
    u64 a = addr;
    while (a < limit) {
        // The counter must be read before the query. A reset advances it under the exclusive lock,
        // so an unchanged value under the shared lock below shows that no reset finished in
        // between and the answer may be cached. A changed value only prevents caching; this call
        // still uses the answer.
        const u32 snapshot = ChangeCounter.load(std::memory_order_acquire);
        AreaInfo area;
        if (!QueryArea(a, area) || area.end <= a) {
            return false;
        }
        {
            std::shared_lock lock{PageStateLock};
            if (ChangeCounter.load(std::memory_order_acquire) == snapshot) {
                const u64 first = area.start >> kPageShift;
                const u64 last = std::min(area.end >> kPageShift, kTrackedPages);
                if (first < last) {
                    // Readability goes in before the known bits, because the fast path trusts
                    // ReadableBits as soon as it sees KnownBits set.
                    SetBits(ReadableBits, first, last, area.readable);
                    SetBits(KnownBits, first, last, true);
                }
            }
        }
        if (!area.readable) {
            return false;
        }
        a = area.end;
    }
    return true;
}

bool PagesUntracked(u64 begin, u64 end) {
    if (end <= begin) {
        return true;
    }
    u64 page_end = 0;
    if (!PageRangeEnd(end, &page_end) || page_end > kTrackedPages) {
        return false;
    }
    for (u64 p = begin >> kPageShift; p < page_end; ++p) {
        if (StateOf(PageState[p].load(std::memory_order_acquire)) != kUntracked) {
            return false;
        }
    }
    return true;
}

bool RangeBacked(u64 begin, u64 end) {
    if (end <= begin || end > Core::kBackedLimit) {
        return false;
    }
    const Core::AddressSpace& space = Core::MemoryManager::Instance()->GetAddressSpace();
    // Starts at the guest page holding begin: for 0x7000 to 0x8001 it checks 0x4000 and 0x8000.
    for (u64 g = begin & ~kGuestPageMask; g < end; g += kGuestPage) {
        if (space.BackingAddress(g) == nullptr) {
            return false;
        }
    }
    return true;
}

u64 WriteBacking(u64 addr, const void* data, u64 len, bool want_hash) {
    if (len == 0) {
        return 0;
    }
    const auto* src = static_cast<const u8*>(data);
    // Data within one guest page can be hashed while it is copied. At 0x3ff0, 0x10 bytes still
    // fit; 0x11 bytes take two copies and a separate hash of the source at the end.
    const bool single = len <= kGuestPage - (addr & kGuestPageMask);
    u64 result = 0;
    for (u64 done = 0; done < len;) {
        const u64 g = addr + done;
        const u64 n = std::min(len - done, kGuestPage - (g & kGuestPageMask));
        // The first test catches an address that wrapped past the top.
        u8* host = g < addr || g >= Core::kBackedLimit ? nullptr : Backing(g);
        if (host == nullptr) {
            return 0;
        }
        if (want_hash && single) {
            result = PieceHash::CopyAndHashPiece(host, src + done, n);
        } else {
            std::memcpy(host, src + done, n);
        }
        done += n;
    }
    if (!want_hash) {
        return 0;
    }
    return single ? result : PieceHash::HashPiece(data, len);
}

namespace {

// Writes one piece that has no backing through its guest address, when the guest may read the
// page and (unless the page is ours to unguard) write it. False when the piece was skipped.
bool WriteThroughGuestAddress(u64 g, const u8* src, u64 n, bool single, u64* hash) {
    if (g >= kTrackedLimit) {
        return false;
    }
    AreaInfo area;
    if (!QueryArea(g, area) || !area.readable) {
        return false;
    }
    const u64 page = g >> kPageShift;
    u8 d = SettledState(page);
    for (;;) {
        if (StateOf(d) != kGuarded) {
            break;
        }
        // The busy bit claims the page: SettledState makes others wait until the protection change
        // is over, so they don't take the page for writable too early.
        const u8 busy = static_cast<u8>((d & kExecutableBit) | kBusyBit | kDirty);
        if (!PageState[page].compare_exchange_strong(d, busy, std::memory_order_acq_rel)) {
            d = SettledState(page);
            continue;
        }
        const u32 prot = (d & kExecutableBit) ? kProtExecuteReadWrite : kProtReadWrite;
        const bool ok = ProtectPages(page, page + 1, prot) == 0;
        u8 expected = busy;
        // Clears the busy bit, or puts the guarded state back if the protection call failed. It is
        // a compare-exchange because a reset that tired of waiting may have stored 0 meanwhile,
        // and that must not be overwritten.
        PageState[page].compare_exchange_strong(expected, ok ? static_cast<u8>(busy & ~kBusyBit) : d,
                                                std::memory_order_acq_rel);
        if (!ok) {
            return false;
        }
        // Without this entry TakeDirtyPages would not report the page unless its list had
        // overflowed.
        MarkDirtyPages(page, page + 1);
        d = kDirty;
        break;
    }
    const u8 state = StateOf(d);
    // A dirty page is accepted even if the area says read-only; any other state needs the area to
    // be writable.
    if (state != kDirty && !area.writable) {
        return false;
    }
    void* dst = reinterpret_cast<void*>(g);
    if (single) {
        *hash = PieceHash::CopyAndHashPiece(dst, src, n);
    } else {
        std::memcpy(dst, src, n);
    }
    return true;
}

} // namespace

u64 WriteAndHash(u64 addr, const void* data, u64 len) {
    if (len == 0) {
        return PieceHash::HashPiece(data, 0);
    }
    const auto* src = static_cast<const u8*>(data);
    const bool single = len <= kPageSize - (addr & (kPageSize - 1));
    bool kept = false;
    u64 result = 0;
    for (u64 done = 0; done < len;) {
        const u64 g = addr + done;
        const u64 n = std::min(len - done, kPageSize - (g & (kPageSize - 1)));
        // Advanced before the skips below, so a piece that cannot be written doesn't stall the
        // loop. Source offsets therefore use g - addr.
        done += n;
        if (g < addr || g >= Core::kBackedLimit) {
            continue;
        }
        if (u8* host = Backing(g)) {
            if (single) {
                result = PieceHash::CopyAndHashPiece(host, src + (g - addr), n);
                kept = true;
            } else {
                std::memcpy(host, src + (g - addr), n);
            }
            continue;
        }
        if (WriteThroughGuestAddress(g, src + (g - addr), n, single, &result) && single) {
            kept = true;
        }
    }
    // Without a hash from a single copied piece, the whole source is hashed, including pieces that
    // were skipped. The result describes the data passed in, not what guest memory now holds.
    return kept ? result : PieceHash::HashPiece(data, len);
}

} // namespace Zeph::GuestMemory
