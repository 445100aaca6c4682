// The contract's setup and pair joining over hostile WADs: the bytes are walked, a walk that
// succeeds is set up into configurations, and the pair halves a stand-in analysis gives for
// them are joined. Nothing may fault; every failure of an item is a counted message and every
// pair source a configuration names exists. The first byte chooses the input's raw bytes,
// records built from it, or a synthetic WAD (programs, materials, a texture and bound meshes)
// whose bytes each three input bytes change, so that every path is reached.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz/support/wad_records.h"
#include "gpu/aot/configuration_setup.h"
#include "support/asset_image.h"

namespace {

namespace fs = std::filesystem;
using namespace Gpu::Aot;

const fs::path& WadPath() {
    static const fs::path path = [] {
        // The process id in the name keeps fuzzers that run side by side from writing over each
        // other's WAD.
        fs::path p = fs::temp_directory_path() / ("zeph-contract-fuzz-" + std::to_string(getpid()) + ".wad");
        std::atexit([] {
            std::error_code ignored;
            fs::remove(WadPath(), ignored);
        });
        return p;
    }();
    return path;
}

// Built once and shared by all later inputs, so it is handed out const and EditedBase changes a
// copy. The records refer to each other by name and number; a number changed here can cut a link
// that another record relies on.
const std::vector<std::uint8_t>& Base() {
    static const std::vector<std::uint8_t> bytes = [] {
        using namespace TestSupport;
        // One interface count goes to the vertex program's exports and to its partner's pixel
        // inputs, so the halves of pairs a and c agree until an edit changes one of them.
        const auto linked = [](std::uint32_t stage, std::uint64_t hash, std::uint8_t interface) {
            LinkedProgramSpec spec{.stage = stage, .body = {0x7E000280u, 0xBF810000u}, .usage = {0x02000300u, 1}, .hash = hash};
            if (stage == 1) {
                spec.vertexInputs = {{0, 4, 3, 0}};
                spec.exports = interface;
            } else {
                spec.pixelInputs = interface;
            }
            return spec;
        };
        // Packs the slot from bit 9 and the semantic from bit 20 over a constant 4: input(1, 6)
        // gives 0x600204.
        const auto input = [](std::uint32_t slot, std::uint32_t semantic) { return 4u | slot << 9 | semantic << 20; };
        WadWriter w;
        w.Add(kWadTexture, "tex", TexturePayload(DdsFile({.fourCc = "DXT5"})));
        w.Add(kWadMaterial, "m0", MaterialPayload(0, {{.shaderId = 1, .refs = {{5, "tex"}}}, {.shaderId = 2}}));
        w.Add(kWadMaterial, "m1", MaterialPayload(0x40, {{.shaderId = 1}}, std::vector<MaterialExtensionEntry>{{}}));
        w.Add(kWadMeshGroup, "geo",
              MeshGroupPayload(1, {{{{.submeshes = {{{5, 3}, {6, 0}}, {{7, 0}}}}, {.material = 1, .submeshes = {{{5, 0}}}}}}}));
        w.Add(kWadGroupBegin, "");
        w.Add(kWadMeshGroup, "", MeshGroupPayload(2));
        w.Add(kWadMember, "m0");
        w.Add(kWadMember, "m1");
        w.Add(kWadMember, "geo");
        w.Add(kWadGroupEnd, "");
        ProgramPairSpec a{.shaderId = 1, .mask = 4, .vertex = linked(1, 0xA1, 2), .pixel = linked(0, 0xA2, 2)};
        a.lists[0] = {input(0, 5), input(1, 6)};
        // The semantics here have different origins: 5 is the reference m0 gives to tex, 33 and 9
        // are the two engine textures that Tables gives a condition, and 20 is in neither place.
        a.lists[5] = {0u << 9 | 5u << 20, 1u << 9 | 33u << 20, 2u << 9 | 9u << 20, 3u << 9 | 20u << 20};
        // A pair with no pixel program and no vertex inputs, whose shader id 3 is in none of the
        // materials above.
        ProgramPairSpec b{.shaderId = 3, .vertex = linked(1, 0xB1, 0)};
        b.vertex->vertexInputs.clear();
        b.lists[0] = {input(2, 7)};
        ProgramPairSpec c{.shaderId = 2, .mask = ~std::uint64_t{0}, .vertex = linked(1, 0xC1, 1), .pixel = linked(0, 0xC2, 1)};
        c.lists[5] = {4u << 9 | 41u << 20};
        w.Add(kWadProgramSet, "set", ProgramSetPayload({{a, b}, {c}}));
        return w.bytes;
    }();
    return bytes;
}

// The synthetic WAD with one byte changed for every three input bytes (offset, offset, value).
std::vector<std::uint8_t> EditedBase(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes = Base();
    // The bytes 10 01 FF (hex) set offset 0x110 to 0xFF, wrapped by the WAD's size. One or two
    // bytes left at the end change nothing, and a later edit of the same offset wins.
    for (std::size_t at = 0; at + 3 <= size; at += 3) {
        bytes[(data[at] | std::size_t{data[at + 1]} << 8) % bytes.size()] = data[at + 2];
    }
    return bytes;
}

// Apart from the level, the tables are the same on each call, so an input replays to the same
// result.
EbootTables Tables(std::uint32_t msaaLevel) {
    EbootTables t;
    t.msaaLevel = msaaLevel;
    for (std::uint32_t i = 0; i < t.vertexFormats.size(); ++i) {
        t.vertexFormats[i] = i * 0x01010101u;
    }
    for (std::size_t i = 0; i < t.semanticImageTypes.size(); ++i) {
        t.semanticImageTypes[i] = i % 3 == 0 ? 10 : i % 3 == 1 ? 11 : 9;
    }
    t.defaultTarget.dataFormat = 10;
    t.defaultTarget.numFormat = 0;
    for (std::uint32_t i = 0; i < 6; ++i) {
        EngineTexture& e = t.engineTextures.emplace_back();
        // Gives the semantics 1, 9, 17, 25, 33 and 41. List 5 of the programs in Base asks for 9,
        // 33 and 41, so the step and those lists have to change together.
        e.semantic = 1 + 8 * i;
        e.explicitType = i % 2;
        e.descriptor.ddsFlagBit28 = static_cast<std::uint8_t>(i & 1);
        e.condition = i == 4 ? "fog_mode == 1" : i == 1 ? "a" : "";
    }
    return t;
}

void Check(const std::vector<std::uint8_t>& bytes, std::uint32_t msaaLevel) {
    Catalog catalog;
    catalog.tables = Tables(msaaLevel);
    WadScan& scan = catalog.wads.emplace_back();
    try {
        // Only a runtime error counts as a refusal of the bytes; another exception type leaves
        // Check and ends the run as a finding.
        WalkWad(bytes, catalog.tables.vertexFormats, scan);
    } catch (const std::runtime_error&) {
        return;
    }
    if (bytes.empty()) {
        return;
    }
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is mapped. Truncation drops the tail of a longer earlier input, which keeps the
    // file equal to the bytes just walked.
    std::ofstream(WadPath(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    scan.file = std::make_unique<MappedFile>(WadPath());

    std::vector<Configuration> list;
    ConfigurationSet set(list);
    SetupFailures failures;
    std::vector<PairSource> sources;
    SetUpConfigurations(catalog, set, failures, &sources, DefaultTextureDescription());

    std::uint64_t counted = 0;
    for (const auto& [text, count] : failures.counts) {
        if (text.empty() || text.size() > 80 || count == 0) {
            std::abort();
        }
        counted += count;
    }
    // The counts per message must add up to the total, so no failure goes missing, and each
    // scanned pair must yield one source, even when its setup failed.
    if (counted != failures.total || sources.size() != scan.pairs.size()) {
        std::abort();
    }

    // The stand-in analysis: one half per configuration and pair source, keyed by position.
    std::vector<std::vector<PairHalf>> halves(2);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Configuration& c = list[i];
        if (c.pathMask == 0 || c.header == nullptr || c.headerSize == 0) {
            std::abort();
        }
        for (const std::int32_t r : c.pairSources) {
            // The sign is tested first, since a negative index would turn into a huge one in the
            // cast.
            if (r < 0 || static_cast<std::size_t>(r) >= sources.size()) {
                std::abort();
            }
            // A half numbers its stage the other way round: program stage 0 becomes 1, and any
            // other stage becomes 0.
            const std::uint8_t stage = c.program->stage == 0 ? 1 : 0;
            halves[i % 2].push_back({r, c.program->hash ^ i, static_cast<std::uint32_t>(c.program->hash >> 8), c.pathMask,
                                     stage, c.vertexOption});
        }
    }
    // Source -1 is below the range demanded above, so the join also meets a half that belongs to
    // no pair source.
    halves[0].push_back({-1, 1, 0x4, 1, 1, 0});
    std::vector<PipelinePair> pairs;
    JoinPairs(sources, halves, catalog.tables, pairs);
    for (const PipelinePair& p : pairs) {
        if (p.state.colorCount > 8 || p.geometryKey != 0) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both branches below need this: the edits start at the third byte, and size - 2 would wrap
    // for a shorter input.
    if (size < 2) {
        return 0;
    }
    // The quotient picks the level and the remainder the form of the input, so they vary
    // independently: 8 gives level 2 and the edited WAD.
    const std::uint32_t msaaLevel = data[0] / 3 % 3;
    if (data[0] % 3 == 2) {
        Check(EditedBase(data + 2, size - 2), msaaLevel);
    } else {
        Check(FuzzSupport::WadFuzzBytes(data + 1, size - 1), msaaLevel);
    }
    return 0;
}
