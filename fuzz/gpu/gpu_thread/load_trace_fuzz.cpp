// Random frame lists, regions and offers through the load trace, several calls per input so that
// its throttling and the offer window turn over. The traced loads point into and around a region
// of the target's own pages with unreadable holes: the trace may read only readable bytes, and
// every list it owns is empty after a call.
#include <cstdlib>
#include <sys/mman.h>
#include <vector>

#include "fuzz/support/byte_reader.h"
#include "gpu/gpu_thread/bridge/frame_renderer.h"
#include "gpu/gpu_thread/bridge/load_trace.h"
#include "gpu/guest_memory/page_state.h"

namespace {

using namespace Zeph::LoadTrace;
using FuzzSupport::ByteReader;

constexpr u64 kFixedRegion = 0x30000000;
constexpr u64 kPages = 16;
constexpr u64 kRegionSize = kPages * 4096;

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

u64 Region() {
    static const u64 region = [] {
        void* p = mmap(reinterpret_cast<void*>(kFixedRegion), kRegionSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        Check(p != MAP_FAILED);
        for (u64 page = 1; page < kPages; page += 2) {
            Check(mprotect(static_cast<u8*>(p) + page * 4096, 4096, PROT_NONE) == 0);
        }
        return reinterpret_cast<u64>(p);
    }();
    return region;
}

// An address near the region (half of the time) or anywhere in 64 bits.
u64 Address(ByteReader& in) {
    const u64 raw = in.Take<u64>();
    return (raw & 1) != 0 ? Region() - 0x2000 + (raw >> 1) % (kRegionSize + 0x4000) : raw;
}

Range RangeOf(ByteReader& in) {
    const u64 begin = Address(in);
    const u32 length = in.Take<u32>() >> (in.Take<u8>() % 32);
    return {begin, begin + length}; // may wrap: an empty or reversed range
}

template <typename T, typename F>
std::vector<T> ListOf(ByteReader& in, u32 most, F make) {
    std::vector<T> out(in.Take<u8>() % (most + 1));
    for (T& t : out) {
        t = make();
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static Trace* trace = new Trace();
    static u32 inputs = 0;
    if (++inputs % 4096 == 0) {
        delete trace; // the trace's maps grow with every key: start over now and then
        trace = new Trace();
    }
    const u64 region = Region();
    ByteReader in{data, size};
    for (u64 page = 0; page < kPages; ++page) {
        Zeph::GuestMemory::PageState[(region >> 12) + page].store(in.Take<u8>() % 6);
    }
    const u32 calls = 1 + in.Take<u8>() % 8;
    for (u32 call = 0; call < calls && in.size != 0; ++call) {
        Zeph::GpuThread::FrameDebug frame;
        frame.frameNumber = in.Take<u8>();
        const std::vector<Range> regions = ListOf<Range>(in, 6, [&] { return RangeOf(in); });
        const std::vector<Range> offer = ListOf<Range>(in, 6, [&] { return RangeOf(in); });
        frame.exploded = ListOf<ExplodedDraw>(in, 4, [&] {
            ExplodedDraw d;
            d.key = in.Take<u8>() % 8;
            d.text = "Exploded vertices: fuzz";
            // Dword addresses in and around the region; other words as they come. Loads outside it
            // would read the fuzzer's own memory, which the host's map calls readable.
            d.loads = ListOf<u32>(in, 20, [&] { return in.Take<u32>(); });
            for (size_t i = 1; i < d.loads.size(); i += kLoadWords) {
                d.loads[i] = static_cast<u32>((region - 0x2000 + u64{d.loads[i]} * 4 % (kRegionSize + 0x4000)) / 4);
            }
            return d;
        });
        frame.drawReads = ListOf<DrawRead>(in, 8, [&] {
            const Range r = RangeOf(in);
            return DrawRead{r.begin, r.end, in.Take<u64>()};
        });
        frame.readRanges = ListOf<Range>(in, 8, [&] { return RangeOf(in); });
        frame.skippedRanges = ListOf<Range>(in, 4, [&] { return RangeOf(in); });
        frame.torn = ListOf<TornSnapshot>(in, 4, [&] {
            TornSnapshot t;
            t.block = Address(in) & ~511ull;
            t.firstChanged = in.Take<u16>();
            t.lastChanged = in.Take<u16>();
            t.changedBytes = in.Take<u16>();
            return t;
        });
        trace->Analyze(frame, regions, offer);
        Check(frame.exploded.empty() && frame.drawReads.empty() && frame.readRanges.empty() &&
              frame.skippedRanges.empty() && frame.torn.empty());
    }
    return 0;
}
