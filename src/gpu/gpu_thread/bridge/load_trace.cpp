/*
 * Turns what the renderer listed for one submission into throttled log lines and rolling
 * statistics. Analyze drives it: exploded draws are reported against the offer kept from the
 * previous call, then the lists are sorted and merged, and stale reads, torn blocks and offer
 * usage are worked out from them. The order matters, because the later reports depend on the
 * sorted draw reads and on mergedOffer_, and previousOffer_ is replaced last. The counters that
 * limit repeated lines live in the Trace between calls, so one instance has to see successive
 * frames.
 */
#include "gpu/gpu_thread/bridge/load_trace.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "gpu/gpu_thread/bridge/frame_renderer.h"
#include "gpu/guest_memory/gpu_access.h"
#include "gpu/guest_memory/page_state.h"
#include "orbis/common/log.h"

namespace Zeph::LoadTrace {

namespace {

namespace Pages = Zeph::GuestMemory;

constexpr u64 kPage = 4096;
constexpr u64 kBlock = 512;
// The shifts in CountOffer's log line divide by this number, so the two must change together.
constexpr u32 kStatisticsCalls = 256;
// The low 62 bits of a stale-read key hold the program; the kind, 0 to 2, takes the top two.
constexpr u64 kVsMask = (1ull << 62) - 1;

// Stale-read kinds: bytes on R pages outside the offer, bytes on pages never staged, bytes whose
// copy was skipped.
constexpr const char* kStaleTexts[] = {"in a region outside the frame's offer", "on pages never staged (unknown)",
                                       "skipped: the frame in flight writes there"};

// The page's state; only pages below the tracked limit have one.
u8 StateAt(u64 address) {
    return Pages::StateOf(Pages::PageState[address >> Pages::kPageShift].load(std::memory_order_relaxed));
}
char LetterAt(u64 address) {
    return address < Pages::kTrackedLimit ? Pages::kPageStateLetters[StateAt(address)] : '?';
}

bool Inside(std::span<const Range> ranges, u64 address) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [address](const Range& r) { return r.begin <= address && address < r.end; });
}

// The index of the last region holding `address`, else -1.
s64 RegionOf(std::span<const Range> regions, u64 address) {
    // The test decrements before the body runs, so the unsigned index reaches 0 and stops without
    // wrapping.
    for (size_t i = regions.size(); i-- > 0;) {
        if (regions[i].begin <= address && address < regions[i].end) {
            return static_cast<s64>(i);
        }
    }
    return -1;
}

// A dash means the writer's bit is clear. An asterisk marks a written value that differs from what
// the shader read: 3f800000 against a read of 0 prints "3f800000*".
std::string WrittenText(u32 writers, u32 bit, u32 value, u32 read) {
    if ((writers & bit) == 0) {
        return "-";
    }
    return fmt::format("{:08x}{}", value, value != read ? "*" : "");
}

// Ranges widened to multiples of `grain`, merged.
std::vector<Range> Widened(std::span<const Range> merged, u64 grain) {
    std::vector<Range> out;
    out.reserve(merged.size());
    for (const Range& r : merged) {
        const u64 begin = r.begin & ~(grain - 1);
        // Rounding up saturates at the last multiple of the grain, where the plain sum would wrap
        // to 0. With a grain of 512, [700, 1030) becomes [512, 1536). A range lying wholly in the
        // address space's last grain comes out empty and Merge drops it.
        const u64 end = r.end > ~0ull - (grain - 1) ? ~0ull & ~(grain - 1) : (r.end + grain - 1) & ~(grain - 1);
        out.push_back({begin, std::max(begin, end)});
    }
    // Widened neighbours can overlap, and CoveredLength would count their shared bytes twice.
    Merge(out);
    return out;
}

} // namespace

// Works in place: the joined ranges are written to the front of the vector, and `kept` never
// passes the element being read. [4, 8), [0, 4), [10, 12) becomes [0, 8), [10, 12).
void Merge(std::vector<Range>& ranges) {
    std::sort(ranges.begin(), ranges.end());
    size_t kept = 0;
    for (const Range& r : ranges) {
        if (r.begin >= r.end) {
            continue; // holds no bytes
        }
        if (kept != 0 && r.begin <= ranges[kept - 1].end) {
            ranges[kept - 1].end = std::max(ranges[kept - 1].end, r.end);
        } else {
            ranges[kept++] = r;
        }
    }
    ranges.resize(kept);
}

// `merged` must have gone through Merge, since overlapping ranges would be counted twice. For {[0,
// 10), [20, 30)} and the query [5, 25) the result is 5 + 5 = 10.
u64 CoveredLength(std::span<const Range> merged, u64 begin, u64 end) {
    if (begin >= end) {
        return 0;
    }
    // In a merged list the ends ascend along with the begins, so a binary search on the ends finds
    // the first range reaching past `begin`.
    auto it = std::upper_bound(merged.begin(), merged.end(), begin, [](u64 b, const Range& r) { return b < r.end; });
    u64 covered = 0;
    for (; it != merged.end() && it->begin < end; ++it) {
        const u64 lo = std::max(begin, it->begin);
        const u64 hi = std::min(end, it->end);
        if (lo < hi) {
            covered += hi - lo;
        }
    }
    return covered;
}

// The draws were found when their frame completed, so they are checked against previousOffer_, the
// offer of the call before, while guest memory and page states are read as they are now.
void Trace::ReportExploded(GpuThread::FrameDebug& frame, std::span<const Range> regions) {
    // After the swap in the last call this set still holds the keys from two calls ago.
    keysThisFrame_.clear();
    for (const ExplodedDraw& draw : frame.exploded) {
        // A draw that explodes frame after frame is reported when it starts.
        if (!keysThisFrame_.insert(draw.key).second || keysLastFrame_.contains(draw.key)) {
            continue;
        }
        // Counts how often this draw started exploding, not the frames it lasted. The starts with
        // n from 0 to 15 are logged, then n = 256, 512 and so on; the loads are listed for the
        // first two only.
        const u32 n = appearances_[draw.key]++;
        if (n >= 16 && n % 256 != 0) {
            continue;
        }
        Common::Log::WriteLine(draw.text);
        if (n > 1) {
            continue;
        }
        // An incomplete group at the end is ignored: 13 words give two loads.
        for (size_t i = 0; (i + 1) * kLoadWords <= draw.loads.size(); ++i) {
            const u32* w = draw.loads.data() + i * kLoadWords;
            const u32 pc = w[0], read = w[2], writers = w[3];
            // Widened before the multiplication, so that dword addresses beyond 4 GiB keep their
            // upper bits.
            const u64 address = u64{w[1]} * 4;
            // The address comes from a traced load and may not be mapped, so it is checked before
            // guest memory is touched.
            const bool readable = Pages::RangeReadable(address, 4);
            u32 now = 0;
            if (readable) {
                std::memcpy(&now, reinterpret_cast<const void*>(address), sizeof(now));
            }
            const s64 region = RegionOf(regions, address);
            const bool offered = Inside(previousOffer_, address);
            // The limit is tested first because StateAt would otherwise index PageState out of
            // range.
            const bool untracked = address < Pages::kTrackedLimit && StateAt(address) == Pages::kUntracked;
            // Tests the float's biased exponent: 161 means a magnitude of at least 2^34, about
            // 1.7e10. Infinities and NaNs, with exponent 255, count too, and the sign is ignored.
            const bool bad = ((read >> 23) & 0xFF) >= 161;
            Common::Log::WriteLine(fmt::format(
                "  load {:3} pc {:05x} @{:x} = {:08x} ({:g}){} guest now {}{} page {} region {} offered {}{} writers {:x} "
                "upload {} next {}",
                i, pc, address, read, std::bit_cast<f32>(read), bad ? " BAD" : "",
                readable ? fmt::format("{:08x}", now) : std::string("unreadable"),
                readable && now != read ? " DIFF" : "", LetterAt(address), region, offered,
                untracked || (region >= 0 && !offered) ? " STALE" : "", writers, WrittenText(writers, 4, w[4], read),
                WrittenText(writers, 8, w[5], read)));
        }
    }
    frame.exploded.clear();
    // Swapped even when nothing exploded, so one call without the draw ends its run and its next
    // explosion counts as a new start.
    std::swap(keysThisFrame_, keysLastFrame_);
}

// Needs Analyze's preparation: unique draw reads sorted by begin, merged skippedRanges and the
// current mergedOffer_. One read can add bytes to several kinds.
void Trace::ReportStaleReads(const GpuThread::FrameDebug& frame, std::span<const Range> regions,
                             std::span<const Range> offer) {
    struct Stale {
        Range first;
        u64 vs;
        u64 bytes = 0;
        u64 reads = 0;
    };
    std::map<u64, Stale> found; // by kind and program
    for (const DrawRead& r : frame.drawReads) {
        u64 bytes[3] = {0, 0, CoveredLength(frame.skippedRanges, r.begin, r.end)};
        for (u64 a = r.begin; a < r.end && a < Pages::kTrackedLimit;) {
            // Cuts the read at page boundaries, since each page has its own state: [0x1800,
            // 0x3100) is looked at as [0x1800, 0x2000), [0x2000, 0x3000) and [0x3000, 0x3100).
            const u64 pieceEnd = std::min((a | (kPage - 1)) + 1, r.end);
            const u8 state = StateAt(a);
            if (state == Pages::kReleased) {
                bytes[0] += (pieceEnd - a) - CoveredLength(mergedOffer_, a, pieceEnd);
            } else if (state == Pages::kUntracked) {
                bytes[1] += pieceEnd - a;
            }
            a = pieceEnd;
        }
        for (u64 kind = 0; kind < 3; ++kind) {
            if (bytes[kind] == 0) {
                continue;
            }
            // Only the first read of a kind and program sets the range, which is the lowest one
            // because the reads are sorted; later reads just add to the counts.
            const auto [it, fresh] = found.try_emplace(kind << 62 | (r.vs & kVsMask), Stale{{r.begin, r.end}, r.vs});
            it->second.bytes += bytes[kind];
            ++it->second.reads;
        }
    }
    for (const auto& [key, stale] : found) {
        Streak& history = staleHistory_[key];
        bool log = true;
        // A gap of one or two frames continues the streak, and a longer one starts it anew. The
        // first report of a streak is logged, then every 64th.
        if (history.lastFrame != 0 && frame.frameNumber - history.lastFrame < 3) {
            ++history.streak;
            log = history.streak % 64 == 0;
        } else {
            history.streak = 0;
        }
        // Updated for suppressed reports too; otherwise a lasting fault would soon look like a new
        // one.
        history.lastFrame = frame.frameNumber;
        if (!log) {
            continue;
        }
        const u64 kind = key >> 62;
        std::string regionText;
        if (kind == 0) {
            for (size_t i = 0; i < regions.size(); ++i) {
                const Range& region = regions[i];
                if (!(region.begin < stale.first.end && stale.first.begin < region.end)) {
                    continue;
                }
                regionText += fmt::format("; region {} [{:x}, {:x}) offered", i, region.begin, region.end);
                bool any = false;
                for (const Range& o : offer) {
                    if (o.begin < region.end && region.begin < o.end) {
                        regionText += fmt::format(" [{:x}, {:x})", o.begin, o.end);
                        any = true;
                    }
                }
                if (!any) {
                    regionText += " nothing";
                }
            }
        }
        Common::Log::WriteLine(fmt::format("Stale read: frame {} vs {:x}: {} reads, {} bytes {}, first [{:x}, {:x}) page {}{}",
                                           frame.frameNumber, stale.vs, stale.reads, stale.bytes, kStaleTexts[kind],
                                           stale.first.begin, stale.first.end, LetterAt(stale.first.begin),
                                           regionText));
    }
}

void Trace::ReportTorn(GpuThread::FrameDebug& frame) {
    for (TornSnapshot& t : frame.torn) {
        // Counted per page, so the 512-byte blocks of one page share a quota: four lines, then one
        // for every 256th tear.
        const u32 n = tornPages_[t.block / kPage]++;
        if (n >= 4 && n % 256 != 0) {
            continue;
        }
        // The changed bytes, as guest addresses; a block near the top of the address space is
        // compared without wrapping.
        const u64 first = t.block + std::min<u64>(t.firstChanged, ~0ull - t.block);
        // Inclusive, unlike the ends of the reads, hence the strict comparison with r.begin below.
        const u64 last = t.block + std::min<u64>(t.lastChanged, ~0ull - t.block);
        t.coveringReads = 0;
        for (const DrawRead& r : frame.drawReads) {
            if (r.begin > last) {
                break; // sorted by begin
            }
            if (first < r.end) {
                if (t.coveringReads++ == 0) {
                    t.vs = r.vs;
                    t.begin = r.begin;
                    t.end = r.end;
                }
            }
        }
        const std::string suffix =
            t.coveringReads != 0 ? fmt::format(" (vs {:x}, first [{:x}, {:x}))", t.vs, t.begin, t.end) : "";
        Common::Log::WriteLine(fmt::format(
            "Torn snapshot: frame {} page {} {:x}+{:x}: {} bytes changed during the copy, +{:x} to +{:x}; {} reads of "
            "the frame cover them{}",
            frame.frameNumber, LetterAt(t.block), t.block, t.size, t.changedBytes, t.firstChanged, t.lastChanged,
            t.coveringReads, suffix));
    }
}

// Sums go by region size, so regions of equal size share one entry. An offered piece that starts
// in no region is filed under size 0.
void Trace::CountOffer(GpuThread::FrameDebug& frame, std::span<const Range> regions, std::span<const Range> offer) {
    std::vector<Range>& reads = frame.readRanges;
    Merge(reads);
    // The same reads at two coarser grains show how much would be copied if the offer were cut to
    // whole blocks or whole pages.
    const std::vector<Range> blocks = Widened(reads, kBlock);
    const std::vector<Range> pages = Widened(reads, kPage);
    for (const Range& o : offer) {
        u64 size = 0;
        for (size_t i = regions.size(); i-- > 0;) {
            if (regions[i].begin <= o.begin && o.begin < regions[i].end) {
                size = regions[i].end - regions[i].begin;
                break;
            }
        }
        OfferStatistics& s = offerStatistics_[size];
        s.offered += o.end > o.begin ? o.end - o.begin : 0;
        s.read += CoveredLength(reads, o.begin, o.end);
        s.blocks += CoveredLength(blocks, o.begin, o.end);
        s.pages += CoveredLength(pages, o.begin, o.end);
    }
    for (const Range& region : regions) {
        if (region.begin >= region.end) {
            continue; // no bytes, and no size to file them under
        }
        u64 outside = 0;
        auto it = std::upper_bound(reads.begin(), reads.end(), region.begin,
                                   [](u64 b, const Range& r) { return b < r.end; });
        for (; it != reads.end() && it->begin < region.end; ++it) {
            const u64 lo = std::max(region.begin, it->begin);
            const u64 hi = std::min(region.end, it->end);
            if (lo < hi) {
                // With a region [0, 100), a read [40, 80) and an offer [0, 60), 40 bytes were
                // read, 20 of them offered, and 20 count as outside.
                outside += (hi - lo) - CoveredLength(mergedOffer_, lo, hi);
            }
        }
        offerStatistics_[region.end - region.begin].outside += outside;
    }
    // Analyze comes here only when readRanges holds something, so the window counts those calls
    // alone.
    if (++statisticsWindow_ >= kStatisticsCalls) {
        for (const auto& [size, s] : offerStatistics_) {
            // A size entered only by the loop over the regions has offered nothing; 1 avoids
            // dividing by zero.
            const double offered = static_cast<double>(s.offered != 0 ? s.offered : 1);
            // The sums span 256 calls: a shift by 8 gives the mean per call and 10 more turn bytes
            // into KB, so a sum of 2^28 bytes prints as 1024 KB.
            Common::Log::WriteLine(fmt::format(
                "TEMP GPU reads of the offer, region of {:.1f} MB: offered {} KB/frame, declared read {} KB ({:.0f}%), in "
                "512 B blocks {} KB ({:.0f}%), in 4 KB pages {} KB ({:.0f}%); read outside the offer {} B/frame",
                static_cast<double>(size) / (1 << 20), s.offered >> 18, s.read >> 18,
                100.0 * static_cast<double>(s.read) / offered, s.blocks >> 18,
                100.0 * static_cast<double>(s.blocks) / offered, s.pages >> 18,
                100.0 * static_cast<double>(s.pages) / offered, s.outside >> 8));
        }
        offerStatistics_.clear();
        statisticsWindow_ = 0;
    }
    reads.clear();
}

void Trace::Analyze(GpuThread::FrameDebug& frame, std::span<const Range> regions, std::span<const Range> offer) {
    ReportExploded(frame, regions);

    // Sorted by begin, then end, then program. ReportTorn stops at the first read past its block,
    // and removing duplicates makes a repeated read count once.
    std::sort(frame.drawReads.begin(), frame.drawReads.end());
    frame.drawReads.erase(std::unique(frame.drawReads.begin(), frame.drawReads.end()), frame.drawReads.end());
    Merge(frame.skippedRanges);
    mergedOffer_.assign(offer.begin(), offer.end());
    Merge(mergedOffer_);

    ReportStaleReads(frame, regions, offer);
    ReportTorn(frame);
    if (!frame.readRanges.empty()) {
        CountOffer(frame, regions, offer);
    }
    frame.drawReads.clear();
    frame.skippedRanges.clear();
    frame.torn.clear();
    // Kept unmerged for the exploded draws of the next call; setting it any earlier would make
    // ReportExploded compare with the wrong offer.
    previousOffer_.assign(offer.begin(), offer.end());
}

Trace& ProcessTrace() {
    // Never destroyed: the GPU thread may still run a frame while the process ends.
    static Trace* trace = new Trace();
    return *trace;
}

} // namespace Zeph::LoadTrace
