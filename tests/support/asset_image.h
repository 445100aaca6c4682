#pragma once
// Game-asset fixtures for the ahead-of-time build's catalog: a synthetic game executable with
// every table at the address the accepted build keeps it, and WAD archives of 64-byte record
// headers with mesh group, program set, material and texture payloads laid out as the game
// writes them.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbis/common/types.h"
#include "support/shader_image.h"

namespace TestSupport {

// ---- The game executable ----

inline constexpr u64 kEbootBase = 0x2EBC80;      // the loadable segment's first address
inline constexpr u64 kEmbeddedTables[8] = {0x3C2B84, 0x3C2C98, 0x3C30E8, 0x3C3284,
                                           0x3C3338, 0x3C3424, 0x3C3508, 0x3C3B14};
inline constexpr u64 kSelectorAddresses[4] = {0x3F7DB0, 0x3F7DB8, 0x3F84D0, 0x3F84D8};
inline constexpr u64 kVertexFormatsAddress = 0x3CDAC0;
inline constexpr u64 kMsaaWordAddress = 0x3CDCD0;
inline constexpr u64 kMaterialsAddress = 0x3C42A0;       // 22 entries of 52 bytes
inline constexpr u64 kRedirectionsAddress = 0x2EBC90;    // 22 u32
inline constexpr u64 kSelectorMaterialsAddress = 0x2EBC80; // 3 u32
inline constexpr u64 kSemanticsAddress = 0x3CC880;       // 49 entries of 78 bytes
inline constexpr const char* kEngineTextureNames[6] = {"WhiteBuffer",       "DepthBuffer",
                                                       "RefractionMapSampler", "ReflectionMapSampler",
                                                       "FogTextureSampler", "SpatialLightingSampler"};

// Where DefaultEbootSpec puts the engine names in the semantic table; entries 30 and 31 are
// of kinds 3 and 4, every other of kind 0.
inline constexpr u32 kEngineSemantics[6] = {1, 9, 17, 25, 33, 41};

struct EmbeddedSlot {
    std::optional<LinkedProgramSpec> program; // none: reference 0
    bool patched = false;                     // the header's relocation word already written
};
struct EmbeddedPair {
    EmbeddedSlot r0, r1;
};
struct EbootMaterial {
    u32 targetFormat = 0x00FAC00A; // offset 12
    u32 format = 0x00FAC00A;       // offset 16
    u32 multisample = 0;           // offset 20
    u8 flag = 0;                   // offset 35
};
struct TextureSemantic {
    u8 kind = 0; // 3 three-dimensional, 4 cube
    std::string name;
};

struct EbootSpec {
    std::array<u64, 4> selectors = {1, 2, 2, 4};
    std::array<u32, 24> vertexFormats{};
    // Per table, its entries, each a list of pairs; a table without entries gets one empty entry.
    std::array<std::vector<std::vector<EmbeddedPair>>, 8> tables;
    u32 msaaWord = 1;
    std::array<EbootMaterial, 22> materials{};
    std::array<u32, 22> redirections{};
    std::array<u32, 3> selectorMaterials{};
    std::vector<TextureSemantic> semantics; // 49
};
// Identity redirections, the six engine names among 49 distinct semantic names, distinct
// vertex format words, no embedded programs.
EbootSpec DefaultEbootSpec();

struct EbootImage {
    std::vector<u8> bytes;
    u64 segmentOffset = 0; // file offset of kEbootBase
    u64 Offset(u64 address) const { return segmentOffset + address - kEbootBase; }
};
// A bare ELF image with one loadable segment from kEbootBase past the embedded programs' code.
// Each program's code lies at its table's relocation base plus 256 times its reference.
EbootImage WriteEboot(const EbootSpec& spec);

// ---- WAD archives ----

inline constexpr u32 kWadMember = 1, kWadGroupBegin = 2, kWadGroupEnd = 3;
inline constexpr u32 kWadMeshGroup = 0x00520001, kWadMaterial = 0x00560001, kWadProgramSet = 0x00770001,
                     kWadTexture = 0x000D0001;

struct WadWriter {
    std::vector<u8> bytes;
    // Pads to 16 bytes with zeros, then writes the header (the payload's size unless `sizeField`
    // is given) and the payload; returns the header's offset.
    u64 Add(u32 kind, std::string_view name, const std::vector<u8>& payload = {}, std::optional<u32> sizeField = {});
    std::string str() const { return {bytes.begin(), bytes.end()}; }
};

struct MeshStreamSpec {
    u8 attribute = 0;
    u16 upper = 0; // descriptor bits 22-31
};
struct MeshPartSpec {
    u32 tag = 0x17;
    u16 material = 0;
    std::vector<std::vector<MeshStreamSpec>> submeshes;
};
using MeshSegmentSpec = std::vector<MeshPartSpec>;
using MeshSegmentSetSpec = std::vector<MeshSegmentSpec>;
// A version word of 1 (or 2) with the segment sets; the payload's own offsets are exact.
std::vector<u8> MeshGroupPayload(u16 versionWord, const std::vector<MeshSegmentSetSpec>& sets = {});

struct ProgramPairSpec {
    u32 shaderId = 0;
    u64 mask = 0;
    std::array<std::vector<u32>, 6> lists;
    std::optional<LinkedProgramSpec> vertex, pixel;
};
using ProgramBlockSpec = std::vector<ProgramPairSpec>;
std::vector<u8> ProgramSetPayload(const std::vector<ProgramBlockSpec>& blocks);

struct MaterialPassSpec {
    u32 shaderId = 0;
    std::vector<std::pair<u8, std::string>> refs; // slot, texture name (up to 56 bytes)
};
struct MaterialExtensionEntry {
    u16 tag = 1;
    std::array<u8, 6> bytes{}; // data bytes 16 to 21
};
std::vector<u8> MaterialPayload(u32 flags, const std::vector<MaterialPassSpec>& passes,
                                const std::optional<std::vector<MaterialExtensionEntry>>& extension = {});

struct DdsSpec {
    u32 flags = 0x1007;
    u32 width = 4, height = 4, depth = 0;
    u32 pixelFlags = 0x4; // four-character code
    const char* fourCc = "DXT1"; // up to four characters; "" for none
    u32 bitCount = 0;
    u32 alphaMask = 0;
    u32 caps2 = 0;
};
// "DDS " and the 124-byte header.
std::vector<u8> DdsFile(const DdsSpec& spec);
// Type byte, the game header, then the DDS file's bytes from payload offset 76.
std::vector<u8> TexturePayload(const std::vector<u8>& ddsFile, u8 type = 7);

} // namespace TestSupport
