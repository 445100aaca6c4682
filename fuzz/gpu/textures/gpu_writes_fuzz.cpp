// Arbitrary GPU-write lists against a plain reference: the recorded bounds and lazy marks, the
// range look-up over sorted disjoint ranges, and which lazy writes a buffer read stores (a store
// that fails leaves its write lazy, one outside the read is never touched).
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "gpu/vulkan/textures/gpu_writes.h"

namespace {

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

struct Reader {
    const u8* data;
    size_t size;
    size_t at = 0;
    u64 Next() {
        u64 v = 0;
        const size_t n = std::min<size_t>(8, size - at);
        std::memcpy(&v, data + at, n);
        at += n;
        return v;
    }
    bool Done() const { return at >= size; }
};

bool Overlaps(u64 b0, u64 e0, u64 b1, u64 e1) { return b0 < e1 && b1 < e0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    Reader in{data, size};
    // Sorted disjoint ranges from increasing gaps and lengths.
    std::vector<Gpu::GuestRange> ranges;
    u64 cursor = 0;
    const u64 rangeCount = in.Next() & 15;
    for (u64 i = 0; i < rangeCount && !in.Done(); ++i) {
        const u64 v = in.Next();
        const u64 begin = cursor + (v & 0xFFFF);
        const u64 end = begin + 1 + ((v >> 16) & 0xFFFF);
        ranges.push_back({begin, end});
        cursor = end + ((v >> 32) & 1);
    }

    std::vector<Gpu::GpuWrite> current, previous;
    Gpu::GpuWriteState lists{current, previous};
    std::recursive_mutex lock;
    std::vector<bool> storeWorks;
    size_t calls = 0;
    Gpu::WriteBackServices s;
    s.textureLock = &lock;
    s.materialize = [&](VkCommandBuffer, const Gpu::GpuWrite&, bool) {
        const bool ok = calls < storeWorks.size() ? storeWorks[calls] : true;
        ++calls;
        return ok;
    };
    u64 lo = ~0ull, hi = 0, lazyLo = ~0ull, lazyHi = 0;
    size_t firstLazy = Gpu::kNoLazyWrite;
    while (!in.Done()) {
        const u64 op = in.Next();
        const u64 begin = (op >> 8) & 0xFFFFF;
        const u64 end = begin + ((op >> 28) & 0xFFFF);
        switch (op & 3) {
        case 0:
        case 1: {
            // Writes: widen the bounds exactly as a scan would.
            const u8 lazy = (op >> 4) & 1;
            if (lazy && firstLazy == Gpu::kNoLazyWrite) {
                firstLazy = current.size();
            }
            Gpu::NoteGpuWrite(lists, nullptr, {begin, end, ++lists.writeSequence, nullptr, lazy, 0});
            lo = std::min(lo, begin);
            hi = std::max(hi, end);
            if (lazy) {
                lazyLo = std::min(lazyLo, begin);
                lazyHi = std::max(lazyHi, end);
            }
            Check(lists.currentBounds.begin == lo && lists.currentBounds.end == hi);
            Check(lists.firstLazyWrite == firstLazy);
            Check(lists.currentHasLazy == (firstLazy != Gpu::kNoLazyWrite));
            Check(!lists.currentHasLazy || (lists.currentLazy.begin == lazyLo && lists.currentLazy.end == lazyHi));
            break;
        }
        case 2: {
            bool expected = false;
            for (const Gpu::GuestRange& r : ranges) {
                expected = expected || Overlaps(r.begin, r.end, begin, end);
            }
            Check(Gpu::FindRange(ranges, begin, end) == expected);
            break;
        }
        default: {
            // A buffer read: the lazy writes it overlaps are stored, in order, each store taking
            // the next success flag.
            storeWorks.clear();
            for (u32 bit = 0; bit < 8; ++bit) {
                storeWorks.push_back(((op >> (48 + bit)) & 1) == 0);
            }
            calls = 0;
            std::vector<Gpu::GpuWrite> before = current;
            Gpu::MaterializeBufferRange(lists, nullptr, s, VK_NULL_HANDLE, begin, end);
            size_t call = 0;
            for (size_t i = 0; i < current.size(); ++i) {
                const bool stored = before[i].lazy && begin < end && Overlaps(before[i].begin, before[i].end, begin, end);
                if (stored) {
                    const bool ok = call < storeWorks.size() ? storeWorks[call] : true;
                    ++call;
                    Check(current[i].lazy == (ok ? 0 : 1));
                } else {
                    Check(current[i].lazy == before[i].lazy);
                }
            }
            Check(call == calls);
            break;
        }
        }
    }
    return 0;
}
