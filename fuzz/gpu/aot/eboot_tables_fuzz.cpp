// The executable's tables over a synthetic executable whose table bytes the input changes: each
// four input bytes pick a table, a byte in it and its new value. Every program read lies inside
// the file, a read always yields six engine textures, and every failure is a standard exception.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "gpu/aot/eboot_tables.h"
#include "support/asset_image.h"

namespace {

// A run of table bytes that edits may change. The length is used as a divisor, so it must not be
// zero.
struct Region {
    std::uint64_t address, length;
};
// These are addresses in the executable, not file offsets; Offset converts them before an edit.
constexpr Region kRegions[] = {
    {0x3F7DB0, 16},   {0x3F84D0, 16},   {0x3CDAC0, 96},   {0x3C2B84, 64},  {0x3C2C98, 64}, {0x3C30E8, 64},
    {0x3C3284, 64},   {0x3C3338, 64},   {0x3C3424, 64},   {0x3C3508, 64},  {0x3C3B14, 64}, {0x3CDCD0, 4},
    {0x3C42A0, 1144}, {0x2EBC80, 100},  {0x3CC880, 3822}, {0x3D0000, 1024}, {0x409000, 1024},
};

const TestSupport::EbootImage& Base() {
    static const TestSupport::EbootImage image = [] {
        const auto linked = [](std::uint32_t stage, std::uint64_t hash) {
            TestSupport::LinkedProgramSpec spec{.stage = stage, .body = {0x7E000280u, 0xBF810000u}, .usage = {4}, .hash = hash};
            if (stage == 1) {
                spec.vertexInputs = {{0, 4, 3, 0}};
                spec.exports = 1;
            }
            return spec;
        };
        TestSupport::EbootSpec spec = TestSupport::DefaultEbootSpec();
        // The filled tables cover different shapes: stage 0 with 1, stage 4 with 1, a pair whose
        // first program is absent, and two programs of stage 0. The hashes 1 to 7 tell the
        // programs apart.
        spec.tables[0] = {{TestSupport::EmbeddedPair{{linked(0, 1)}, {linked(1, 2)}}}};
        spec.tables[1] = {{TestSupport::EmbeddedPair{{linked(4, 3)}, {linked(1, 4)}}}, {TestSupport::EmbeddedPair{{}, {linked(1, 5)}}}};
        spec.tables[7] = {{TestSupport::EmbeddedPair{{linked(0, 6)}, {linked(0, 7), true}}}};
        spec.redirections[8] = 19;
        spec.materials[20].multisample = 0x102;
        return TestSupport::WriteEboot(spec);
    }();
    return image;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const TestSupport::EbootImage& base = Base();
    // A copy for each input, because edits left in the shared image would make a result depend on
    // earlier inputs.
    std::vector<std::uint8_t> eboot = base.bytes;
    for (std::size_t at = 1; at + 4 <= size; at += 4) {
        const Region& r = kRegions[data[at] % std::size(kRegions)];
        // The bytes 11, 5, 0 pick the region at 0x3CDCD0 with length 4, and 5 % 4 puts the edit
        // one byte past its start.
        const std::uint64_t offset = base.Offset(r.address) + (data[at + 1] | std::uint64_t{data[at + 2]} << 8) % r.length;
        // An edit that would land past the end of the file is dropped.
        if (offset < eboot.size()) {
            eboot[offset] = data[at + 3];
        }
    }
    Gpu::Aot::EbootTables tables;
    std::vector<Gpu::Aot::EmbeddedProgram> embedded;
    try {
        // The first byte is kept for this argument, which is why the edits start at index 1.
        Gpu::Aot::ReadEbootTables(eboot, data[0] % 4, tables, embedded);
    } catch (const std::exception&) {
        return 0;
    }
    if (tables.engineTextures.size() != 6) {
        std::abort();
    }
    for (const auto& p : embedded) {
        // Beyond the offset itself, 28 bytes must fit from the footer and 8 from the code, while a
        // header only has to start inside the file.
        if (p.footerOffset + 28 > eboot.size() || p.codeOffset + 8 > eboot.size() || p.headerOffset >= eboot.size()) {
            std::abort();
        }
    }
    return 0;
}
