#pragma once
// A configuration is one linked shader program of a game file with everything a draw of the game
// would bind to it: texture descriptions per slot, sampler flags, vertex-buffer formats and the
// pixel interpolation controls the paired vertex program's exports give. The set keeps one
// configuration per distinct content, found through a digest of its serialised bytes alone.
#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "gpu/aot/eboot_tables.h"
#include "gpu/aot/mapped_file.h"
#include "gpu/aot/mesh_program_records.h"

namespace Gpu::Aot {

// The rule that made a configuration; merged configurations collect theirs as bits 1 << path.
enum class ContractPath : std::uint8_t {
    PsMaterial = 0,
    PsPass = 1,
    PsPassSrgbSubsets = 2,
    PsEmbedded = 3,
    VsMesh = 4,
    VsGlyph = 5,
    VsProcedural = 6,
    VsLayouts = 7,
    VsEmbedded = 8,
    CsEmbedded = 9,
};

inline constexpr std::uint32_t PathBit(ContractPath path) {
    return 1u << static_cast<std::uint32_t>(path);
}

inline constexpr const char* kSlotOutsideSamplers = "Texture slot outside the sampler table";
inline constexpr const char* kPackedPixelSemantics = "Packed/Neo pixel semantics need a separate contract";
inline constexpr const char* kPackedVertexExports = "Packed vertex exports need a separate contract";

inline constexpr std::uint8_t kIdentitySwizzle = 0xE4;
inline constexpr std::uint8_t kRedBlueSwizzle = 0xC6;
inline constexpr std::uint8_t kImage2d = 9;
inline constexpr std::uint8_t kImage2dMsaa = 14;

// The description an image slot gets when nothing names one: 8 by 8, two-dimensional, data
// format 10, number format 0, identity selects.
WadTexture DefaultTextureDescription();

struct SlotTexture {
    std::uint32_t key = 0; // texture slot, API slot or table index, by use
    WadTexture texture;
};

struct Configuration {
    const MappedFile* file = nullptr;
    const LinkedProgram* program = nullptr;
    std::int32_t tag = 0;                // the WAD's catalog index, -1 for the executable's programs
    const std::uint8_t* header = nullptr; // the program's linked header in the mapping
    std::uint64_t headerSize = 0;
    std::vector<std::uint32_t> pixelInputControls; // SPI_PS_INPUT_CNTL per pixel input
    std::vector<SlotTexture> slotTextures;
    std::uint32_t textureSlotMask = 0;
    std::uint32_t samplerMaskA = 0; // forced degamma per slot
    std::uint32_t samplerMaskB = 0; // forced unnormalised coordinates per slot
    std::uint8_t hasVertexFormats = 0;
    std::uint8_t vertexOption = 0;
    std::uint8_t path = 0;
    std::uint32_t pathMask = 0;
    std::uint8_t colourSwizzle = kIdentitySwizzle;
    std::array<std::uint32_t, 16> vertexFormats{}; // word 3 of each vertex-buffer descriptor
    std::vector<std::vector<SlotTexture>> tableTextures; // one list per resource-table pointer
    std::int32_t pairSource = -1;
    std::vector<std::int32_t> pairSources; // of this configuration and its merged duplicates

    // `vertexHeader` (with its size, 0 for none) is the paired vertex program's linked header,
    // whose exports give a pixel program its input controls. Throws kOutsideRecord when a header
    // does not lie in its file, kPackedPixelSemantics or kPackedVertexExports.
    Configuration(const MappedFile& file, const LinkedProgram& program, std::int32_t tag,
                  const std::uint8_t* vertexHeader = nullptr, std::uint64_t vertexHeaderSize = 0);
};

// The size of the linked header at `offset` for a program of `stage`; throws kOutsideRecord
// when the header does not lie inside `file`.
std::uint64_t LinkedHeaderSize(const MappedFile& file, std::uint64_t offset, std::uint32_t stage);

struct ConfigurationDigest {
    std::uint64_t low = 0, high = 0;
    bool operator==(const ConfigurationDigest&) const = default;
};

// The bytes that decide whether two configurations are the same (the program's hash, its header,
// the swizzle, the slot textures, vertex formats, sampler masks, vertex option and table lists),
// appended to `out`; the set serialises in place, so only tests read them this way.
void SerialiseConfigurationForTest(const Configuration& c, std::vector<std::uint8_t>& out);
// XXH3-128 of the serialised bytes.
ConfigurationDigest DigestOf(std::span<const std::uint8_t> serialised);

class ConfigurationSet {
public:
    // Appends to `list`, which outlives the set; while the set lives, only the set changes the
    // list's path masks and pair sources.
    explicit ConfigurationSet(std::vector<Configuration>& list) : list_(list), first_(list.size()) {}

    // Appends the configuration (a copy, or the moved one) unless an equal one is kept; either
    // way the kept one takes the added one's path bit and pair source. Returns the kept one's
    // index.
    std::size_t Add(const Configuration& c);
    std::size_t Add(Configuration&& c);
    const std::vector<Configuration>& list() const { return list_; }

private:
    // What the set keeps per configuration it appended, in the same order: its digest, and what
    // a duplicate needs to know, so that most duplicates are merged without touching the list.
    struct Kept {
        ConfigurationDigest digest;
        std::uint32_t pathMask = 0;         // the kept configuration's path mask
        std::int32_t sources[2] = {-1, -1}; // the last two pair sources known to be in its list, -1 for none
    };

    std::size_t Keep(const Configuration& c, Configuration* movable);
    void Merge(std::uint32_t kept, const Configuration& c);
    void Grow();

    std::vector<Configuration>& list_;
    std::size_t first_; // the list's index of the first configuration the set appends
    // Open addressing, a power of two long: 32 bits of the digest's high half over the index into
    // kept_ + 1 (0 for an empty slot), small enough for the probes to stay in the cache.
    std::vector<std::uint64_t> slots_;
    std::vector<Kept> kept_;
    std::vector<std::uint8_t> scratch_; // the serialised bytes of the configuration being added
};

// Orders the list for the analysis: the configurations of one program record adjacent, by the
// record's address, each program's in the order they were added, so that one catalog always
// gives the same order.
void OrderByProgram(std::vector<Configuration>& list);

// Failures of the setup's items, counted under the first 80 characters of their text.
struct SetupFailures {
    std::uint64_t total = 0;
    std::map<std::string, std::uint32_t> counts;
};
void CountSetupFailure(SetupFailures& failures, const std::exception& error);

struct TargetVariantAdder {
    std::uint32_t msaaLevel = 0; // log2 of the sample count
    ConfigurationSet* set = nullptr;
};

// A type selection names one image type in its low half when its high half is not 0; 0 lets the
// slots take both two-dimensional types.
inline constexpr std::uint64_t kBothImageTypes = 0;
inline constexpr std::uint64_t SingleImageType(std::uint8_t type) {
    return std::uint64_t{1} << 32 | type;
}

// Adds the red/blue-swapped copies of `c`, with the slots of `a` set to the selected types; the
// slots of `c2` stay as they are in the multisampled copy that leaves them out.
void AddTargetVariants(const TargetVariantAdder& adder, const Configuration& c, std::uint32_t a,
                       std::uint64_t typeSelection, std::uint32_t c2);

struct PixelContext {
    const EbootTables* tables = nullptr; // engine textures, semantic image types, MSAA level
    const WadTexture* defaultTexture = nullptr;
    TargetVariantAdder adder;
};

// Texture semantic to the description a material binds for it.
using MaterialTextureMap = std::map<std::uint32_t, WadTexture>;

// The pixel configurations of a pair with both programs: each slot's texture from the engine,
// the material or the semantic's default, one configuration per subset of the engine's texture
// conditions, each handed to AddTargetVariants. Throws kSlotOutsideSamplers and what the
// constructor throws.
void AddPixelConfigurations(const PixelContext& context, const MappedFile& file, const WadProgramPair& pair,
                            std::int32_t tag, const MaterialTextureMap* material, std::int32_t pairSource);

} // namespace Gpu::Aot
