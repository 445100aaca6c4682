// The "Exploded vertices" findings of a retired frame's capture records.
#include "gpu/vulkan/frame/exploded.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace Gpu {

namespace {

// Capture record layout.
constexpr u64 kExploded = 0, kFirstVertex = 4, kLoadCount = 8, kParameter = 12, kPosition = 16;
// The three load arrays hold 192 dwords each, so 32 + 768 = 800, then 1568 and 2336; the 96
// constants end at 2720, the record size.
constexpr u64 kLoaded = 32, kAddresses = 800, kSecond = 1568, kConstants = 2336;
constexpr u32 kMaxLoads = 192, kConstantWords = 96;
// Draw probe entry layout.
constexpr u64 kVertexProgram = 0, kPixelProgram = 8, kVertices = 16, kUserData = 20;

template <typename T>
T At(const u8* p, u64 offset) {
    // Copying the bytes lets p + offset have any alignment.
    T v;
    std::memcpy(&v, p + offset, sizeof(T));
    return v;
}

} // namespace

// Goes through whole records, ignoring leftover bytes at the end, and takes a non-zero exploded
// count as the mark of a used one. Each used record becomes one finding, added after what out
// already holds.
void CollectExplodedVertices(std::span<u8> records, std::span<const u8> probes, u64 frame,
                             const ExplodedLookups& lookups, std::vector<GlitchFinding>& out) {
    const u64 count = records.size() / kCaptureRecordBytes;
    for (u64 i = 0; i < count; ++i) {
        u8* rec = records.data() + i * kCaptureRecordBytes;
        const u32 exploded = At<u32>(rec, kExploded);
        if (exploded == 0) {
            continue;
        }
        // A record without its draw's entry names no programs.
        u8 probe[kProbeEntryBytes] = {};
        // The probes may cover fewer records: 176 bytes serve records 0 and 1, and record 2 then
        // reports zeros.
        if ((i + 1) * kProbeEntryBytes <= probes.size()) {
            std::memcpy(probe, probes.data() + i * kProbeEntryBytes, kProbeEntryBytes);
        }
        const u64 vs = At<u64>(probe, kVertexProgram), ps = At<u64>(probe, kPixelProgram);
        const u32 vertices = At<u32>(probe, kVertices);

        GlitchFinding finding;
        // Multiplying ps first keeps equal programs from cancelling out and swapped ones from
        // sharing a key. The frame number is left out, so the same draw gets the same key in a
        // later frame.
        finding.key = (ps * 0x9E3779B97F4A7C15ull) ^ vs ^ (2 * u64{vertices});
        const u32 loadCount = At<u32>(rec, kLoadCount);
        // The stored count can exceed the arrays: at 300, 192 loads are read while the message
        // still reports 300.
        for (u32 k = 0; k < std::min(loadCount, kMaxLoads); ++k) {
            LoadEntry e;
            e.loaded = At<u32>(rec, kLoaded + 4 * k);
            e.addressWord = At<u32>(rec, kAddresses + 4 * k);
            e.second = At<u32>(rec, kSecond + 4 * k);
            // Widened before multiplying, since word 0x40000000 is address 0x100000000.
            const u64 address = u64{e.addressWord} * 4;
            if (lookups.inFirstRanges && lookups.inFirstRanges(address)) {
                e.flags |= 1;
            }
            if (lookups.inSecondRanges && lookups.inSecondRanges(address)) {
                e.flags |= 2;
            }
            // The flag tells a found value of 0 from no value at all.
            if (const auto a = lookups.inFlightReadback ? lookups.inFlightReadback(address) : std::nullopt) {
                e.valueA = *a;
                e.flags |= 4;
            }
            if (const auto b = lookups.currentReadback ? lookups.currentReadback(address) : std::nullopt) {
                e.valueB = *b;
                e.flags |= 8;
            }
            finding.loads.push_back(e);
        }
        std::string tail = " user";
        for (u32 k = 0; k < 16; ++k) {
            tail += fmt::format(" {:x}", At<u32>(probe, kUserData + 4 * k));
        }
        tail += "; consts";
        for (u32 k = 0; k < kConstantWords; ++k) {
            if (const u32 v = At<u32>(rec, kConstants + 4 * k); v != 0) {
                tail += fmt::format(" {}={:x}", k, v);
            }
        }
        // Stored plus one, so 5 prints as param 4 and 0 means none.
        const u32 parameter = At<u32>(rec, kParameter);
        const std::string parameterText = parameter != 0 ? fmt::format("param {} ", parameter - 1) : "";
        finding.message = fmt::format(
            "Exploded vertices: frame {} vs {:x} ps {:x}, {} vertices drawn: {} exploded, first #{} {}({:g} {:g} {:g} "
            "{:g}), {} loads{}",
            frame, vs, ps, vertices, exploded, At<u32>(rec, kFirstVertex), parameterText, At<float>(rec, kPosition),
            At<float>(rec, kPosition + 4), At<float>(rec, kPosition + 8), At<float>(rec, kPosition + 12), loadCount,
            tail);
        out.push_back(std::move(finding));
        // Must follow the formatting above, which reads the record; the zeroed count makes a later
        // pass skip it unless it is written again.
        std::memset(rec, 0, kCaptureRecordBytes);
    }
}

} // namespace Gpu
