// Walking an arbitrary command stream ends with the walk done or one fault reason, and touches no
// memory outside the one region it is told it may use. The region sits at a fixed address when the
// host allows it, so that inputs can aim packets at it.
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <vector>

#include "gpu/gpu_thread/cpu_packets.h"

namespace {

using namespace Zeph::GpuThread;

constexpr u64 kFixedRegion = 0x10000000;
constexpr u64 kRegionSize = 0x10000;
constexpr u64 kStreamBytes = kRegionSize / 2;

u8* g_region = nullptr;

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

bool Inside(u64 addr, u64 len) {
    const u64 base = reinterpret_cast<u64>(g_region);
    return len == 0 || (addr >= base && len <= kRegionSize && addr - base <= kRegionSize - len);
}

u8* Region() {
    if (g_region == nullptr) {
        void* p = mmap(reinterpret_cast<void*>(kFixedRegion), kRegionSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED) {
            p = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        }
        Check(p != MAP_FAILED);
        g_region = static_cast<u8*>(p);
        // Waits give up at once: the fuzzer looks for faults, not for values.
        SetWaitBoundMs(0);
    }
    return g_region;
}

const GuestAccess kRegionAccess{&Inside, &Inside};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    u8* region = Region();
    std::memset(region, 0, kRegionSize);
    // Byte 0: bit 0 holds labels back in a queue, bit 1 names a frame-sync object in the region,
    // bit 2 splits the stream into two submitted buffers; the rest is the stream.
    const u8 flags = data[0];
    const std::size_t bytes = std::min<std::size_t>(size - 1, kStreamBytes) & ~std::size_t{3};
    std::memcpy(region, data + 1, bytes);
    const u32 dwords = static_cast<u32>(bytes / 4);

    std::vector<DeferredLabel> queue;
    PacketWalk walk;
    walk.access = &kRegionAccess;
    walk.queue = (flags & 1) ? &queue : nullptr;
    walk.frame_sync = (flags & 2) ? reinterpret_cast<u64>(region) + kStreamBytes : 0;
    const u32* stream = reinterpret_cast<const u32*>(region);
    std::vector<std::pair<const u32*, u32>> buffers;
    if ((flags & 4) && dwords > 1) {
        buffers.emplace_back(stream, dwords / 2);
        buffers.emplace_back(stream + dwords / 2, dwords - dwords / 2);
    } else {
        buffers.emplace_back(stream, dwords);
    }
    WalkSubmission(buffers, walk);
    Check(walk.packets <= kMaxPacketsPerSubmission + 1);
    Check(WaitedAddress.load() == 0);
    for (const DeferredLabel& label : queue) {
        Check(Inside(label.address, label.data_sel == 1 ? 4 : 8) || label.data_sel == 0 || label.data_sel > 4);
    }
    ApplyDeferredLabels(queue, kRegionAccess);
    Check(queue.empty());
    return 0;
}
