/*
 * Moves guest pages between guarded, dirty and hot, and builds the list of ranges the renderer has
 * to copy. For each frame, Collect takes the dirty pages, changes their state, protects them again
 * and starts the list; AddRetried may append to it, and CountQuietFrames reads the result once the
 * renderer has processed it. State bytes are shared with code that marks pages dirty concurrently,
 * so Collect changes them by compare-exchange, and the state is set before the protection.
 * TrackPages brings untracked pages into the same states under a process-wide lock.
 */
#include "gpu/gpu_thread/bridge/page_cycle.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "gpu/guest_memory/gpu_access.h"
#include "gpu/guest_memory/page_state.h"

namespace Zeph::GpuThread {

namespace GM = Zeph::GuestMemory;

namespace {

// Including the busy bit means that a page in the middle of another transition does not compare
// equal to kDirty.
constexpr u8 kTransitionMask = GM::kStateMask | GM::kBusyBit; // 0x17
// The complement of 0x17: state and busy bits are cleared, the rest stays.
constexpr u8 kKeptBits = 0xE8; // executable and the high bits survive moves between 1, 2 and 3

u32 ReadOnlyProtection(bool executable) { return executable ? GM::kProtExecuteRead : GM::kProtReadOnly; }
u32 WritableProtection(bool executable) { return executable ? GM::kProtExecuteReadWrite : GM::kProtReadWrite; }

// Page numbers, not addresses; `end` is exclusive.
struct PageSpan {
    u64 first;
    u64 end;
};

// The pages the ranges touch, clipped at 32 GiB, sorted and merged.
std::vector<PageSpan> PageSpans(std::span<const GuestRange> ranges) {
    std::vector<PageSpan> spans;
    for (const GuestRange& r : ranges) {
        const u64 first = r.begin >> GM::kPageShift;
        // Saturating: an end near the top of the address space must not wrap.
        const u64 end = std::min(r.end > ~0ull - (GM::kPageSize - 1) ? GM::kTrackedPages
                                                                     : (r.end + GM::kPageSize - 1) >> GM::kPageShift,
                                 GM::kTrackedPages);
        // A range that starts past the tracked pages has its end clipped below its first page and
        // is dropped. Partly touched pages count whole: with 4 KiB pages, [0x1800, 0x2001) gives
        // pages 1 and 2.
        if (first < end) {
            spans.push_back({first, end});
        }
    }
    std::sort(spans.begin(), spans.end(), [](const PageSpan& a, const PageSpan& b) { return a.first < b.first; });
    std::vector<PageSpan> merged;
    for (const PageSpan& s : spans) {
        if (!merged.empty() && s.first <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, s.end);
        } else {
            merged.push_back(s);
        }
    }
    return merged;
}

std::mutex g_track_mutex;
// Atomic because SetAreaQuery can replace it without taking the tracking lock.
std::atomic<Testing::AreaQuery> g_area_query{&GM::QueryArea};

} // namespace

bool PageCycle::ApplyArenas(std::span<const GuestRange> arenas) {
    if (std::equal(arenas.begin(), arenas.end(), excluded_.begin(), excluded_.end())) {
        return false;
    }
    const std::vector<PageSpan> now = PageSpans(arenas);
    // Has to be computed before excluded_ is overwritten.
    const std::vector<PageSpan> before = PageSpans(excluded_);
    excluded_.assign(arenas.begin(), arenas.end());
    for (const PageSpan& s : now) {
        GM::ReleasePages(s.first, s.end);
    }
    // Pages that left the list would otherwise stay out of tracking for good, and CPU writes to
    // them would never reach the GPU's copy.
    size_t j = 0;
    // Subtracts the new spans from the old ones. Old [10, 20) and new [12, 15) give back [10, 12)
    // and [15, 20). Both lists are sorted and disjoint, so `j` only moves forward; it stays on a
    // span that may also cover the next old one.
    for (const PageSpan& s : before) {
        u64 at = s.first;
        while (at < s.end) {
            while (j < now.size() && now[j].end <= at) {
                ++j;
            }
            if (j == now.size() || now[j].first >= s.end) {
                GM::UnreleasePages(at, s.end);
                break;
            }
            if (now[j].first > at) {
                GM::UnreleasePages(at, now[j].first);
            }
            at = now[j].end;
        }
    }
    return true;
}

// Guest addresses are used directly as host pointers. The record holds a pointer, not the bytes,
// so the page must stay readable until the list has been processed.
void PageCycle::AddPage(u64 page, u8 capture) {
    uploads_.push_back({page << GM::kPageShift, reinterpret_cast<const u8*>(page << GM::kPageShift), GM::kPageSize, 0,
                        capture, nullptr});
}

u32 PageCycle::Collect(std::span<const GuestRange> uploadRanges) {
    written_.clear();
    GM::TakeDirtyPages(written_);
    // The order carries over to newlyGuarded_, which the next call searches with a binary search.
    std::sort(written_.begin(), written_.end());
    uploads_.clear();
    newlyGuarded_.clear();
    reprotect_.clear();

    for (const u64 p : written_) {
        if (p >= GM::kTrackedPages) {
            continue;
        }
        std::atomic<u8>& byte = GM::PageState[p];
        u8 s = byte.load(std::memory_order_acquire);
        if ((s & kTransitionMask) != GM::kDirty) {
            continue; // listed twice, or changed meanwhile
        }
        const bool executable = (s & GM::kExecutableBit) != 0;
        // recentlyGuarded_ holds the pages the previous call guarded after a write; finding one
        // dirty again means it was written in both frames.
        if (!std::binary_search(recentlyGuarded_.begin(), recentlyGuarded_.end(), p)) {
            // Fails if another thread changed the byte since it was loaded, so that change is not
            // overwritten.
            if (!byte.compare_exchange_strong(s, static_cast<u8>((s & kKeptBits) | GM::kGuarded))) {
                continue;
            }
            newlyGuarded_.push_back(p);
            // The executable flag goes in the lowest bit: page 5 is stored as 10, or as 11 when
            // executable.
            reprotect_.push_back(p * 2 + (executable ? 1 : 0));
            AddPage(p);
        } else {
            // Written in two frames in a row. Its one record is the hot list's below, so that
            // the change this upload makes is the one its quiet count sees.
            if (!byte.compare_exchange_strong(s, static_cast<u8>(s | GM::kDirtyKeptWritable))) {
                continue;
            }
            hot_.push_back({p, 0});
        }
    }
    // Hot pages guarded below are not added here, so one that is written again must first be dirty
    // in two frames in a row to turn hot once more.
    std::swap(recentlyGuarded_, newlyGuarded_);

    std::erase_if(hot_, [this](const HotPage& h) {
        std::atomic<u8>& byte = GM::PageState[h.page];
        u8 s = byte.load(std::memory_order_acquire);
        if (GM::StateOf(s) != GM::kDirtyKeptWritable) {
            return true;
        }
        if (h.quiet < kQuietFramesToGuard) {
            return false;
        }
        // 0xF9 clears bits 1 and 2 of the state byte and leaves the executable bit and the others
        // alone.
        if (!byte.compare_exchange_strong(s, static_cast<u8>(s & 0xF9))) {
            return false; // changed meanwhile; looked at again next frame
        }
        reprotect_.push_back(h.page * 2 + ((s & GM::kExecutableBit) ? 1 : 0));
        // The page leaves the hot list now, so this last record picks up what was written before
        // the protection returns.
        AddPage(h.page);
        return true;
    });

    // Comes before anyone reads through the records: a write after the copy then faults and marks
    // the page dirty, where an unprotected page would change unnoticed.
    Reprotect();

    // The hot pages' records follow in the order of hot_, which is how CountQuietFrames pairs them
    // by index. Whatever is added later must go behind them.
    hotRecords_ = uploads_.size();
    for (const HotPage& h : hot_) {
        AddPage(h.page);
    }
    for (const GuestRange& r : uploadRanges) {
        // The order check comes first, since the length of a reversed range would wrap.
        if (r.end > r.begin && GM::RangeReadable(r.begin, r.end - r.begin)) {
            uploads_.push_back({r.begin, reinterpret_cast<const u8*>(r.begin), r.end - r.begin, 0, 1, nullptr});
        }
    }
    return static_cast<u32>(written_.size());
}

void PageCycle::Reprotect() {
    std::sort(reprotect_.begin(), reprotect_.end());
    for (size_t i = 0; i < reprotect_.size();) {
        size_t j = i + 1;
        // A step of exactly 2 means the next page with the same executable flag. 10, 12, 15 gives
        // pages 5 and 6 in one call and page 7, executable, in another.
        while (j < reprotect_.size() && reprotect_[j] == reprotect_[j - 1] + 2) {
            ++j;
        }
        const u64 first = reprotect_[i] >> 1;
        const u64 end = (reprotect_[j - 1] >> 1) + 1;
        const bool executable = (reprotect_[i] & 1) != 0;
        GM::ProtectPageRange(first, end, ReadOnlyProtection(executable));
        // A write that came in between the state change and the protection made its page dirty;
        // it must stay writable or the write would fault with nobody to let it through.
        for (u64 p = first; p < end; ++p) {
            if (GM::StateOf(GM::PageState[p].load(std::memory_order_acquire)) == GM::kDirty) {
                GM::ProtectPageRange(p, p + 1, WritableProtection(executable));
            }
        }
        i = j;
    }
}

// Call it after Collect, which empties the list. Appending at the end leaves the hot pages'
// positions unchanged.
void PageCycle::AddRetried(std::span<const Gpu::GuestRange> ranges) {
    for (const Gpu::GuestRange& r : ranges) {
        if (r.end > r.begin && GM::RangeReadable(r.begin, r.end - r.begin)) {
            uploads_.push_back({r.begin, reinterpret_cast<const u8*>(r.begin), r.end - r.begin, 0, 1, nullptr});
        }
    }
}

void PageCycle::CountQuietFrames() {
    for (size_t i = 0; i < hot_.size() && hotRecords_ + i < uploads_.size(); ++i) {
        // One changed upload resets the count. When it reaches 64, the next Collect guards the
        // page again.
        hot_[i].quiet = uploads_[hotRecords_ + i].uploaded ? 0 : hot_[i].quiet + 1;
    }
}

bool TrackPages(u64 begin, u64 end, const std::function<void(std::span<Gpu::Renderer::WriteRange>)>& upload) {
    const u64 lo = begin & ~(GM::kPageSize - 1);
    // An end above the limit is clipped before rounding, so the addition cannot wrap.
    const u64 hi = std::min(end > GM::kTrackedLimit ? GM::kTrackedLimit : (end + GM::kPageSize - 1) & ~(GM::kPageSize - 1),
                            GM::kTrackedLimit);
    if (lo >= hi) {
        return false;
    }
    auto untracked = [](u64 page) { return GM::StateOf(GM::PageState[page].load(std::memory_order_acquire)) == 0; };
    u64 a = lo >> GM::kPageShift;
    const u64 last = hi >> GM::kPageShift;
    // This scan runs without the lock; the loop under the lock tests the pages again, because
    // another thread may have tracked them in between.
    while (a < last && !untracked(a)) {
        ++a;
    }
    if (a == last) {
        return false;
    }
    bool uploaded = false;
    std::scoped_lock lock{g_track_mutex};
    while (a < last) {
        while (a < last && !untracked(a)) {
            ++a;
        }
        if (a == last) {
            break;
        }
        GM::AreaInfo area;
        // An area that ends at or before the page would leave the loop without progress, so it
        // stops the scan just as a failed query does.
        if (!g_area_query.load(std::memory_order_relaxed)(a << GM::kPageShift, area) || area.end <= (a << GM::kPageShift)) {
            break;
        }
        const u64 limit = std::min((area.end + GM::kPageSize - 1) >> GM::kPageShift, last);
        // The rest of the unreadable area is skipped and stays untracked, so a later call looks at
        // it again.
        if (!area.readable) {
            a = limit;
            continue;
        }
        u64 runEnd = a;
        while (runEnd < limit && untracked(runEnd)) {
            ++runEnd;
        }
        const u8 state = static_cast<u8>((area.executable ? GM::kExecutableBit : 0) |
                                         (area.writable ? GM::kGuarded : GM::kReadOnlyTracked));
        for (u64 p = a; p < runEnd; ++p) {
            // The state is set before the protection, so a write that faults finds a guarded page
            // instead of an untracked one.
            GM::PageState[p].exchange(state, std::memory_order_acq_rel);
        }
        if (area.writable) {
            GM::ProtectPageRange(a, runEnd, ReadOnlyProtection(area.executable));
            for (u64 p = a; p < runEnd; ++p) {
                if (GM::StateOf(GM::PageState[p].load(std::memory_order_acquire)) == GM::kDirty) {
                    GM::ProtectPageRange(p, p + 1, WritableProtection(area.executable));
                }
            }
        }
        Gpu::Renderer::WriteRange record{a << GM::kPageShift, reinterpret_cast<const u8*>(a << GM::kPageShift),
                                         (runEnd - a) << GM::kPageShift, 0, 0, nullptr};
        // Runs with g_track_mutex held and after the protection. `upload` must not call TrackPages
        // with untracked pages, as the mutex is not recursive.
        upload(std::span(&record, 1));
        uploaded = true;
        a = runEnd;
    }
    return uploaded;
}

namespace Testing {
void SetAreaQuery(AreaQuery query) { g_area_query.store(query != nullptr ? query : &GM::QueryArea); }
} // namespace Testing

} // namespace Zeph::GpuThread
