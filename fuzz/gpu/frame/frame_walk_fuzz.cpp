// The frame's walk over arbitrary command buffers: counts past a segment's end, register offsets
// past the files, tags at the very end and every other packet reach the register files and the
// packet handler without a read outside the segments. Each segment is an allocation of its own
// size, so the address sanitizer sees the first byte beyond it.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gpu/vulkan/frame/packets.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace {

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

struct Segments {
    std::vector<std::unique_ptr<u32[]>> storage;
    std::vector<Gpu::Segment> list;
    bool Holds(const u32* first, u64 count) const {
        for (const Gpu::Segment& s : list) {
            if (first >= s.dwords && first + count <= s.dwords + s.count) {
                return true;
            }
        }
        return false;
    }
};

// Reads every body dword it is handed, so a wrong count shows as an out-of-bounds read.
struct TouchingPath : Gpu::DrawPath {
    const char* Draw(u32, const u32* body, u64 available, const Gpu::CpuRead&) override {
        Touch(body, available);
        return nullptr;
    }
    const char* Dispatch(const u32* body, u64 available, const Gpu::CpuRead&) override {
        Touch(body, available);
        return "dispatch";
    }
    void Touch(const u32* body, u64 available) {
        Check(available == 0 || segments->Holds(body, available));
        for (u64 i = 0; i < available; ++i) {
            sum += body[i];
        }
    }
    const Segments* segments = nullptr;
    u64 sum = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    // Byte 0: bits 0-1 the number of segments less one, bit 2 predication, bit 3 opcode counting.
    const u8 flags = data[0];
    const u32 parts = (flags & 3) + 1;
    const std::size_t dwords = (size - 1) / 4;
    Segments segments;
    for (u32 p = 0; p < parts; ++p) {
        const std::size_t first = dwords * p / parts;
        const std::size_t count = dwords * (p + 1) / parts - first;
        auto words = std::make_unique<u32[]>(count == 0 ? 1 : count);
        std::memcpy(words.get(), data + 1 + first * 4, count * 4);
        segments.list.push_back({count == 0 ? nullptr : words.get(), count});
        segments.storage.push_back(std::move(words));
    }
    Gpu::RendererSwitches switches;
    Gpu::Reports reports(switches);
    Gpu::Registers regs;
    TouchingPath path;
    path.segments = &segments;
    const Gpu::CpuRead read{nullptr, nullptr};
    std::atomic<u64> skipped{0};
    Gpu::PacketRouter router(regs, path, reports, read, (flags & 4) != 0, skipped);
    router.countOpcodes = (flags & 8) != 0;
    Gpu::WalkStream(regs, segments.list, {}, {segments.list.size(), 0}, (flags & 4) != 0, router);
    for (const u32* header : router.setAside) {
        Check(segments.Holds(header, 1));
    }
    Check(regs.indexSize == 2 || regs.indexSize == 4);
    Gpu::SummarizeOpcodes(router.opStatistics, reports);
    return 0;
}
