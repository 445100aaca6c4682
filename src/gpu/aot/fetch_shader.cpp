/*
 * Finds or builds the GCN code that loads vertex inputs before a vertex program runs. One path
 * asks whether a program calls such code and looks for it behind the program's footer; the other
 * assembles it from the input table in the linked header. Built code works in batches: descriptor
 * loads, a scalar wait, then buffer loads, with one full wait and the return at the end.
 */
#include "gpu/aot/fetch_shader.h"

#include <algorithm>
#include <stdexcept>

#include "gpu/aot/bounded_read.h"
#include "gpu/aot/program_scan.h"
#include "gpu/gcn/program_words.h"

namespace Gpu::Aot {

namespace {

constexpr std::uint32_t kLoadDescriptor = 0xC0800300; // s_load_dwordx4 s[F..], s[2:3], 0
constexpr std::uint32_t kWaitScalarLoads = 0xBF8C007F; // s_waitcnt lgkmcnt(0)
constexpr std::uint32_t kLoadFormat = 0xE0002000;     // buffer_load_format_x idxen
constexpr std::uint32_t kWaitAll = 0xBF8C0000;        // s_waitcnt vmcnt(0) expcnt(0) lgkmcnt(0)
constexpr std::uint32_t kReturn = 0xBE802000;         // s_setpc_b64 s[0:1]
// The load's dword offset is eight bits: slot × 4 must fit.
constexpr std::uint32_t kSlotLimit = 64;

} // namespace

bool CallsFetchShader(std::span<const std::uint32_t> code) {
    return FindFetchRegister(code) >= 0;
}

std::optional<FoundFetchShader> FindFetchShader(std::span<const std::uint8_t> file, std::uint64_t footerOffset) {
    if (!Fits(file.size(), footerOffset, kFooterBytes)) {
        return std::nullopt;
    }
    const std::uint64_t start = footerOffset + kFooterBytes;
    FoundFetchShader found;
    for (std::uint64_t j = 0; j < kFetchSearchDwords && Fits(file.size(), start + 4 * j, 4); ++j) {
        const auto w = ReadLe<std::uint32_t>(file, start + 4 * j);
        found.words.push_back(w);
        // The mask leaves out the destination and source register fields, so a return through
        // another pair matches too: 0xBE802002 (s[2:3]) passes just as 0xBE802000 does.
        if ((w & 0xFF80FF00) == kReturn) {
            found.offset = start;
            found.bytes = 4 * (j + 1);
            return found;
        }
    }
    return std::nullopt;
}

std::vector<std::uint32_t> BuildFetchShader(std::span<const std::uint8_t> header, std::uint32_t pgmRsrc1,
                                            std::uint32_t pgmRsrc2) {
    const std::uint32_t usage = ReadLe<std::uint8_t>(header, 3);
    const std::uint32_t inputs = ReadLe<std::uint8_t>(header, 36);
    if (inputs == 0) {
        throw std::runtime_error("Vertex program without a fetch shader or vertex semantics");
    }
    const std::uint32_t user = (pgmRsrc2 >> 1) & 0x1F;
    // s_load_dwordx4 needs a destination aligned to four registers, so the user registers are
    // rounded up: 5 gives 8.
    const std::uint32_t first = (user + 3) & ~3u;
    const std::uint32_t allocated = 8 * (((pgmRsrc1 >> 6) & 0xF) + 1);
    // Each descriptor takes four scalar registers. With 24 allocated and first = 8, a batch holds
    // 4 inputs. The minimum of 1 keeps the outer loop advancing when no room is left.
    const std::uint32_t batch = std::max<std::uint32_t>(1, allocated > first ? (allocated - first) / 4 : 0);

    std::vector<std::uint32_t> words;
    for (std::uint32_t b = 0; b < inputs; b += batch) {
        const std::uint32_t end = std::min(b + batch, inputs);
        for (std::uint32_t i = b; i < end; ++i) {
            const std::uint32_t slot = ReadLe<std::uint8_t>(header, 40 + 4 * (usage + i));
            if (slot >= kSlotLimit) {
                throw std::runtime_error("Vertex input slot out of range");
            }
            words.push_back((kLoadDescriptor | ((first + 4 * (i - b)) << 15)) + slot * 4);
        }
        // The buffer loads below read these descriptors, so they must have arrived first.
        words.push_back(kWaitScalarLoads);
        for (std::uint32_t i = b; i < end; ++i) {
            const std::uint64_t entry = 40 + 4 * (usage + i);
            const std::uint32_t reg = ReadLe<std::uint8_t>(header, entry + 1);
            const std::uint32_t components = ReadLe<std::uint8_t>(header, entry + 2);
            // The component count selects the opcode from bit 18 up: 1 gives the x form, 3 gives
            // xyz.
            words.push_back(kLoadFormat | (((components - 1) & 3) << 18));
            // The descriptor field counts in groups of four registers, hence first / 4; the top
            // byte 0x80 is the inline constant 0 as scalar offset.
            words.push_back(0x80000000u | ((first / 4 + (i - b)) << 16) | (reg << 8));
        }
    }
    words.push_back(kWaitAll);
    words.push_back(kReturn);
    return words;
}

} // namespace Gpu::Aot
