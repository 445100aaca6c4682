// Arbitrary probe records, index-probe records and GPU-written buffer bytes: the report reads
// only inside its buffers (ASan sees each one as its own allocation, sized as it came) and every
// hashed range lies inside one probe slot.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/vulkan/frame/probes.h"

namespace {

// Hands out the input front to back and never fails: once it runs dry, values are zero and byte
// runs empty.
struct Reader {
    const u8* data;
    std::size_t size;
    template <typename T>
    T Take() {
        T v{};
        // A value cut off by the end of the input keeps the bytes that were left and zeros for the
        // rest.
        const std::size_t n = std::min(sizeof(T), size);
        std::memcpy(&v, data, n);
        data += n;
        size -= n;
        return v;
    }
    std::vector<u8> Bytes(std::size_t limit) {
        // min takes size by reference, so it sees the size after Take has removed the two length
        // bytes. With a limit of 320, a length word of 1000 gives 1000 % 321 = 37 bytes, if that
        // many remain.
        const std::size_t n = std::min<std::size_t>(Take<u16>() % (limit + 1), size);
        std::vector<u8> out(data, data + n);
        data += n;
        size -= n;
        return out;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    Reader in{data, size};
    std::vector<Gpu::ProbeRecord> records(in.Take<u8>() % 8);
    for (Gpu::ProbeRecord& r : records) {
        r.line = in.Take<u8>() % 8;
        r.texelBytes = in.Take<u32>();
        r.byteCount = in.Take<u32>();
        r.occlusion = (in.Take<u8>() & 1) != 0;
        // One first word in eight selects the dispatch marker; otherwise a second word picks query
        // 0 to 7, which may lie past the occlusion results.
        r.query = in.Take<u32>() % 8 == 0 ? Gpu::kDispatchQuery : in.Take<u32>() % 8;
    }
    std::vector<Gpu::IndexProbeRecord> indices(in.Take<u8>() % 8);
    for (Gpu::IndexProbeRecord& r : indices) {
        r.line = in.Take<u8>() % 8;
        // Nothing orders lo and hi, so inverted ranges reach the report.
        r.lo = in.Take<u32>();
        r.hi = in.Take<u32>();
    }
    const std::vector<u8> statBytes = in.Bytes(8 * 40);
    // Only whole values count: 37 bytes give 4, and the last 5 are dropped.
    std::vector<u64> stats(statBytes.size() / 8);
    std::memcpy(stats.data(), statBytes.data(), stats.size() * 8);
    std::vector<u64> occlusion(in.Take<u8>() % 9, 7);
    // Up to three slots, and the buffer may end in the middle of one.
    const std::vector<u8> probe = in.Bytes(3 * Gpu::kProbeSlotBytes);
    const std::vector<u8> samples = in.Bytes(3 * Gpu::kVertexSampleBytes);
    const std::vector<u8> index = in.Bytes(3 * Gpu::kIndexResultBytes);

    Gpu::ProbeResults results;
    results.statistics = stats;
    results.occlusion = occlusion;
    results.probeBuffer = probe;
    results.vertexSamples = samples;
    results.indexResults = index;
    results.indexResultsExist = (in.Take<u8>() & 1) != 0;
    results.variants = in.Take<u8>() % 5;
    results.probeDraw = in.Take<u8>() % 8;
    results.hash = [&](const void* at, std::size_t n) {
        const u8* p = static_cast<const u8*>(at);
        const std::size_t offset = static_cast<std::size_t>(p - probe.data());
        // The offset wraps if p lies before the buffer, but the first test already rejects that. A
        // range must start on a slot boundary, span at most one slot and end inside the buffer.
        if (p < probe.data() || offset % Gpu::kProbeSlotBytes != 0 || n > Gpu::kProbeSlotBytes ||
            offset + n > probe.size()) {
            std::abort();
        }
        u64 h = 0;
        // Reads every byte of the range so that the sanitizer checks each one.
        for (std::size_t k = 0; k < n; ++k) h = h * 31 + p[k];
        return h;
    };
    std::vector<std::string> lines(in.Take<u8>() % 9);
    Gpu::ProbeReport(lines, records, indices, results);
    return 0;
}
