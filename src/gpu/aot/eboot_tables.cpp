/*
 * Reads the fixed tables of the game executable into EbootTables and collects the shader programs
 * embedded in it. ReadEbootTables first checks the selector values, as the addresses used here are
 * constants that fit only an executable laid out this way. It then copies the vertex formats,
 * walks the embedded shader tables, and joins materials, texture semantics and the MSAA level into
 * the engine textures. Reader turns the addresses into file offsets for the other functions, and
 * any mismatch ends the whole read with an exception.
 */
#include "gpu/aot/eboot_tables.h"

#include <cstring>
#include <optional>
#include <unordered_map>

#include "gpu/aot/lookup_errors.h"

namespace Gpu::Aot {

namespace {

struct Selector {
    std::uint64_t address;
    std::uint32_t bytes;
    std::uint64_t want;
};
constexpr Selector kSelectors[] = {
    {0x3F7DB0, 4, 1},
    {0x3F7DB8, 8, 2},
    {0x3F84D0, 4, 2},
    {0x3F84D8, 8, 4},
};

constexpr std::uint64_t kVertexFormats = 0x3CDAC0;

// Programs in a table store their code address in units of 256 bytes relative to `relocationBase`:
// a stored 3 with base 0x3FE600 means address 0x3FE900.
struct EmbeddedTable {
    std::uint32_t address;
    std::uint32_t relocationBase;
};
constexpr EmbeddedTable kEmbeddedTables[] = {
    {0x3C2B84, 0x3FE600}, {0x3C2C98, 0x3FE800}, {0x3C30E8, 0x3FF100}, {0x3C3284, 0x3FF500},
    {0x3C3338, 0x3FF700}, {0x3C3424, 0x3FF900}, {0x3C3508, 0x3FFB00}, {0x3C3B14, 0x408A00},
};
constexpr std::uint32_t kMaxEmbeddedEntries = 6;

constexpr std::uint64_t kMsaaCheck = 0x3CDCD0;
constexpr std::uint32_t kMaxMsaaLevel = 2;

constexpr std::uint64_t kMaterials = 0x3C42A0;
constexpr std::uint64_t kMaterialRedirections = 0x2EBC90;
constexpr std::uint64_t kSelectorMaterials = 0x2EBC80;
constexpr std::uint32_t kMaterialCount = 22;
constexpr std::uint64_t kMaterialBytes = 52;
constexpr std::uint32_t kDefaultTargetMaterial = 6;

constexpr std::uint64_t kSemantics = 0x3CC880;
constexpr std::uint64_t kSemanticBytes = 78;
constexpr std::uint64_t kSemanticNameBytes = 69;

constexpr std::uint8_t kImage2d = 9, kImage3d = 10, kImageCube = 11, kImage2dMsaa = 14, kImage2dMsaaArray = 15;

constexpr std::uint32_t kNoMaterial = ~0u;
// A row either names a material, which then supplies the image type and whatever the row leaves
// open, or carries kNoMaterial and fixes everything itself. `imageType` is read only for rows of
// the second kind.
struct EngineRow {
    const char* name;
    std::uint32_t material;    // kNoMaterial: the type and format word are fixed
    std::uint8_t imageType;    // 0: by material
    std::uint32_t formatWord;  // 0: the material's format word
    std::uint16_t width, height, depth;
    std::uint8_t flagA;        // 0xFF: the material's flag
    std::uint8_t flagB;
    const char* condition;
};
constexpr std::uint8_t kMaterialFlag = 0xFF;
constexpr EngineRow kEngineRows[] = {
    {"WhiteBuffer", 8, 0, 0, 8, 8, 1, kMaterialFlag, 1, ""},
    {"DepthBuffer", 20, 0, 0x204704, 8, 8, 1, 0, 0, ""},
    {"RefractionMapSampler", kNoMaterial, kImage2d, 0xF2E00A, 8, 8, 1, 1, 0, ""},
    {"ReflectionMapSampler", 13, 0, 0, 8, 8, 1, kMaterialFlag, 0, ""},
    {"FogTextureSampler", kNoMaterial, kImage3d, 0x97770C, 64, 32, 16, 0, 0, "fog_mode == 1"},
    {"SpatialLightingSampler", kNoMaterial, kImageCube, 0xFAC00A, 8, 8, 1, 0, 0, ""},
};

// `entries` is a view into the executable's bytes, which must outlive the table; the two arrays
// are copies.
struct MaterialTable {
    std::span<const std::uint8_t> entries; // 22 entries of 52 bytes
    std::array<std::uint32_t, kMaterialCount> redirections{};
    std::array<std::uint32_t, 3> selectors{};

    // The entry number material `k` is described by; a number past the table ends the catalog.
    std::uint32_t Entry(std::uint32_t k) const {
        // Only the redirected number is tested. `k` itself must be below 22, which holds for the
        // constants passed in: 6, 8, 13 and 20.
        const std::uint32_t entry = redirections[k];
        Require(entry < kMaterialCount, "Invalid EBOOT material table");
        return entry;
    }
    std::uint32_t Word(std::uint32_t entry, std::uint64_t field) const {
        return ReadLe<std::uint32_t>(entries, kMaterialBytes * entry + field);
    }
};

// Two kinds of numbers meet here: At and Bytes take virtual addresses, Read takes a file offset
// such as At returns. Passing an address to Read would read the wrong place without any error as
// long as it lies inside the file.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> eboot) : eboot_(eboot) {}

    std::uint64_t At(std::uint64_t address, std::uint64_t length) const { return EbootFileOffset(eboot_, address, length); }
    template <typename T>
    T Read(std::uint64_t offset) const {
        return ReadLe<T>(eboot_, offset);
    }
    std::span<const std::uint8_t> Bytes(std::uint64_t address, std::uint64_t length) const {
        // At tests the whole length first; subspan does no such test, and a range past the end
        // would be undefined behaviour.
        return eboot_.subspan(static_cast<std::size_t>(At(address, length)), static_cast<std::size_t>(length));
    }
    std::span<const std::uint8_t> eboot() const { return eboot_; }

private:
    std::span<const std::uint8_t> eboot_;
};

void ReadSelectors(const Reader& r) {
    for (const Selector& s : kSelectors) {
        const std::uint64_t at = r.At(s.address, s.bytes == 4 ? 1 : 8);
        const std::uint64_t value = s.bytes == 4 ? r.Read<std::uint32_t>(at) : r.Read<std::uint64_t>(at);
        Require(value == s.want, "Unsupported EBOOT material permutation selectors");
    }
}

// The stage type of the program whose code is at `code`, from its footer.
std::uint32_t StageAt(const Reader& r, std::uint64_t code) {
    // Follows the same layout as ReadLinkedProgram: the footer starts at code + 8 * words + 8, and
    // the field with the stage type lies 8 bytes into it, hence 16.
    const std::uint64_t words = r.Read<std::uint32_t>(code + 4);
    return (r.Read<std::uint32_t>(code + 8 * words + 16) >> 2) & 0xF;
}

void ReadEmbeddedTable(const Reader& r, const EmbeddedTable& table, VisitBudget& budget, std::vector<EmbeddedProgram>& out) {
    const std::uint64_t t = r.At(table.address, 1);
    const std::uint32_t count = r.Read<std::uint32_t>(t);
    // The first entry must follow the offset list directly: with 2 entries the count and two
    // offsets take 12 bytes, so the first offset must be 12. All offsets in the table count from
    // its start `t`.
    Require(count >= 1 && count <= kMaxEmbeddedEntries && r.Read<std::uint32_t>(t + 4) == 4 * count + 4,
            "Unknown embedded shader table");
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t entry = t + r.Read<std::uint32_t>(t + 4 + 4 * i);
        const std::uint32_t pairs = r.Read<std::uint32_t>(entry);
        // The pair count comes straight from the file and can be as large as 32 bits allow, so it
        // is charged to the budget shared by all tables before the loop starts.
        budget.Spend(pairs);
        for (std::uint32_t j = 0; j < pairs; ++j) {
            const std::uint64_t pair = t + r.Read<std::uint32_t>(entry + 4 + 4 * std::uint64_t{j});
            for (std::uint32_t slot = 0; slot < 2; ++slot) {
                const std::uint32_t ref = r.Read<std::uint32_t>(pair + 4 * slot);
                if (ref == 0) {
                    // A zero reference is an empty slot; the other slot of the pair is still read.
                    continue;
                }
                const std::uint64_t header = t + ref + 4;
                // The executable's own programs are unrelocated; a second one that is, or that is
                // no vertex program, does not belong to the pair.
                if (r.Read<std::uint32_t>(header + 12) != 0xFFFFFFFF) {
                    Require(slot == 1, "Embedded shader relocation mismatch");
                    break;
                }
                const std::uint32_t address = r.Read<std::uint32_t>(header + 8) * 256u + table.relocationBase;
                const std::uint64_t code = r.At(address, 1);
                const std::uint32_t stage = StageAt(r, code);
                // Breaking here leaves only the slot loop: the first program of the pair stays in
                // `out` and the next pair is read.
                if (slot == 1 && stage != 1) {
                    break;
                }
                EmbeddedProgram& program = out.emplace_back();
                // The stage was taken from this same footer, so comparing the two cannot fail
                // here; the test of the footer itself and those of the header and usage slots
                // still can. As the code's place is passed in, it need not follow the header.
                ReadLinkedProgram(program, r.eboot(), header, stage, r.eboot().size(), code);
                // The entry number goes in the upper half and the table's address in the lower:
                // entry 2 of the table at 0x3C2B84 gives 0x2003C2B84. Programs of the same entry
                // share one tag.
                program.tag = std::uint64_t{i} << 32 | table.address;
                // A compute program stands alone.
                if (slot == 0 && stage == 4) {
                    break;
                }
            }
        }
    }
}

using SemanticNames = std::unordered_map<std::string, std::uint32_t>;

SemanticNames ReadSemantics(const Reader& r, EbootTables& tables) {
    const auto bytes = r.Bytes(kSemantics, kSemanticBytes * kTextureSemantics);
    SemanticNames names;
    std::string name;
    for (std::uint32_t i = 0; i < kTextureSemantics; ++i) {
        const std::uint64_t entry = kSemanticBytes * i;
        ReadFixedString(bytes, name, entry + 9, kSemanticNameBytes);
        // Names must be unique because engine textures are found by name: emplace reports a
        // duplicate through `second`, and the read fails instead of keeping one of the two.
        Require(!name.empty() && names.emplace(name, i).second, "Invalid EBOOT texture semantic table");
        const std::uint8_t kind = bytes[entry + 2];
        tables.semanticImageTypes[i] = kind == 3 ? kImage3d : kind == 4 ? kImageCube : kImage2d;
    }
    return names;
}

// `type` 0: the image type follows the MSAA level.
void AddEngineTexture(const SemanticNames& names, EbootTables& tables, const char* name, std::uint32_t formatWord,
                      std::uint8_t type, std::uint16_t width, std::uint16_t height, std::uint16_t depth,
                      std::uint8_t flagA, std::uint8_t flagB, const char* condition) {
    // The lookup comes before the new element is added, so an unknown name throws without leaving
    // a half-filled texture behind.
    const auto found = names.find(name);
    if (found == names.end()) {
        ThrowMissingKey();
    }
    EngineTexture& t = tables.engineTextures.emplace_back();
    t.semantic = found->second;
    t.explicitType = type != 0 ? 1 : 0;
    t.descriptor.imageType = type != 0 ? type : tables.msaaLevel != 0 ? kImage2dMsaa : kImage2d;
    const bool multisampled = t.descriptor.imageType == kImage2dMsaa || t.descriptor.imageType == kImage2dMsaaArray;
    // `samples` takes the MSAA level, not a number of samples. At level 0 a type that follows the
    // level becomes a plain 2D image with 0 here; at level 2 it becomes a multisampled one with 2.
    t.descriptor.samples = multisampled ? static_cast<std::uint8_t>(tables.msaaLevel) : 0;
    SetFormatWord(t.descriptor, formatWord);
    t.descriptor.width = width;
    t.descriptor.height = height;
    t.descriptor.depth = depth;
    t.descriptor.ddsFlagBit28 = flagA;
    t.descriptor.extra = flagB;
    t.condition = condition;
}

void AddEngineTextures(const SemanticNames& names, const MaterialTable& materials, EbootTables& tables) {
    for (const EngineRow& row : kEngineRows) {
        if (row.material == kNoMaterial) {
            AddEngineTexture(names, tables, row.name, row.formatWord, row.imageType, row.width, row.height, row.depth,
                             row.flagA, row.flagB, row.condition);
            continue;
        }
        const std::uint32_t m = materials.Entry(row.material);
        const std::uint32_t multisample = materials.Word(m, 20);
        // The selectors are compared with the entry number after redirection, not with the
        // material number in the row. A match passes type 0 on, which leaves the choice to the
        // MSAA level.
        const bool followsMsaa = m == materials.selectors[0] || m == materials.selectors[1] || m == materials.selectors[2];
        const std::uint8_t type = followsMsaa ? 0 : multisample != 0 ? kImage2dMsaa : kImage2d;
        const std::uint32_t word = row.formatWord != 0 ? row.formatWord : materials.Word(m, 16);
        const std::uint8_t flag = materials.entries[kMaterialBytes * m + 35] != 0 ? 1 : 0;
        AddEngineTexture(names, tables, row.name, word, type, row.width, row.height, row.depth,
                         row.flagA == kMaterialFlag ? flag : row.flagA, row.flagB, row.condition);
        // AddEngineTexture has just filled in the global level; a material with a multisample
        // value of its own needs that value instead. Textures that follow the level have type 0
        // here and keep it.
        if (type == kImage2dMsaa) {
            tables.engineTextures.back().descriptor.samples = static_cast<std::uint8_t>(multisample & 0xFF);
        }
    }
}

} // namespace

void ReadEbootTables(std::span<const std::uint8_t> eboot, std::uint32_t msaaLevel, EbootTables& tables,
                     std::vector<EmbeddedProgram>& embedded) {
    const Reader r(eboot);
    ReadSelectors(r);

    const auto formats = r.Bytes(kVertexFormats, 4 * tables.vertexFormats.size());
    std::memcpy(tables.vertexFormats.data(), formats.data(), formats.size());

    // Entries may share their pair lists; each pair of the game's tables has 4 bytes of its own.
    VisitBudget pairs(eboot.size() / 4);
    for (const EmbeddedTable& table : kEmbeddedTables) {
        ReadEmbeddedTable(r, table, pairs, embedded);
    }

    Require(r.Read<std::uint32_t>(r.At(kMsaaCheck, 1)) == 1 && msaaLevel <= kMaxMsaaLevel, "Unsupported MSAA configuration");
    // Must be set before AddEngineTextures, which picks image types and sample levels by it.
    tables.msaaLevel = msaaLevel;

    MaterialTable materials;
    materials.entries = r.Bytes(kMaterials, kMaterialBytes * kMaterialCount);
    const auto redirections = r.Bytes(kMaterialRedirections, 4 * kMaterialCount);
    // The words are copied as they lie in the file, without the conversion ReadLe stands for, so
    // this relies on a little-endian host.
    std::memcpy(materials.redirections.data(), redirections.data(), redirections.size());
    const auto selectors = r.Bytes(kSelectorMaterials, 4 * materials.selectors.size());
    std::memcpy(materials.selectors.data(), selectors.data(), selectors.size());
    tables.defaultTarget = WadTexture{};
    // The default target takes the word at offset 12 of its material, while the engine textures
    // take theirs from offset 16.
    SetFormatWord(tables.defaultTarget, materials.Word(materials.Entry(kDefaultTargetMaterial), 12));
    tables.defaultTarget.samples = 0;

    // The names must be complete before the engine textures are added, since each of them is
    // resolved to its semantic number through this map.
    const SemanticNames names = ReadSemantics(r, tables);
    AddEngineTextures(names, materials, tables);
}

} // namespace Gpu::Aot
