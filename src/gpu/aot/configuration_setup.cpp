/*
 * Builds Configuration records from the catalog and adds them to a shared ConfigurationSet, first
 * from each WAD that has a mapped file, then from the embedded programs. A Setup object gathers
 * the vertex layouts of all WADs before any program is handled, because programs no material names
 * are tried against every layout. Within a WAD the submesh bindings go first, then the material
 * textures, then the pairs left over, and the last pass depends on what the first one met. An
 * exception ends the current item only, and what that item had already added stays in the set.
 */
#include "gpu/aot/configuration_setup.h"

#include <bit>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "gpu/aot/lookup_errors.h"

namespace Gpu::Aot {

namespace {

constexpr std::uint32_t kPixelStage = 0, kVertexStage = 1, kComputeStage = 4;
constexpr std::uint32_t kGlyphFlag = 0x40;
constexpr std::uint32_t kVertexInputCountByte = 36;
constexpr std::size_t kGlyphFormatA = 5, kGlyphFormatB = 6;
constexpr std::size_t kFogTexture = 4, kSpatialLightingTexture = 5;
constexpr std::uint32_t kFogTable = 0x3C3508, kSpatialLightingTable = 0x3C3B14;
constexpr std::uint8_t kImage2dArray = 13;

using Layout = std::vector<std::uint64_t>;

// Layouts in order of their stream words, each compared as (attribute id, upper bits).
struct LayoutOrder {
    // The low half of a word is the semantic, so the rotation lifts it to the top before
    // comparing: 0x0000000100000002 is ordered as 0x0000000200000001.
    bool operator()(const Layout& a, const Layout& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](std::uint64_t x, std::uint64_t y) { return std::rotl(x, 32) < std::rotl(y, 32); });
    }
};
using LayoutSet = std::set<Layout, LayoutOrder>;

// Catches std::exception and what derives from it; anything else thrown leaves the whole setup.
template <typename Item>
void Guarded(SetupFailures& failures, Item&& item) {
    try {
        item();
    } catch (const std::exception& e) {
        CountSetupFailure(failures, e);
    }
}

// Only the low 32 bits of a word are compared, so the upper bits never decide whether an attribute
// is there. An empty layout provides nothing.
bool Present(const Layout& layout, std::uint32_t semantic) {
    for (const std::uint64_t word : layout) {
        if (static_cast<std::uint32_t>(word) == semantic) {
            return true;
        }
    }
    return false;
}

// Bit j mod 32 for every input j whose semantic the layout provides.
std::uint32_t PresentMask(const WadProgramPair& pair, const Layout& layout) {
    std::uint32_t mask = 0;
    for (std::size_t j = 0; j < pair.inputs.size(); ++j) {
        if (Present(layout, pair.inputs[j].semantic)) {
            // With three inputs of which 0 and 2 are provided, the mask is binary 101, or 5. The
            // mask serves as a key for telling layouts apart for one pair; it means nothing across
            // pairs.
            mask |= 1u << (j % 32);
        }
    }
    return mask;
}

void SetFormat(Configuration& c, const WadVertexInput& input) {
    // The reader keeps slots below 16; a larger one fails its item rather than leave the words.
    if (input.slot >= c.vertexFormats.size()) {
        ThrowBadSubscript();
    }
    // When two inputs name the same slot, the later one in the pair's list wins.
    c.vertexFormats[input.slot] = input.fetchFormat;
}

// The format words of the pair's inputs whose attributes the layout provides.
void SetPresentFormats(Configuration& c, const WadProgramPair& pair, const Layout& layout) {
    for (const WadVertexInput& input : pair.inputs) {
        if (Present(layout, input.semantic)) {
            SetFormat(c, input);
        }
    }
}

// Borrows everything it is given and owns only the glyph formats and the collected layouts, so the
// catalog, set, failures, sources and default texture must outlive it. A null sources_ means that
// no pair sources are wanted.
class Setup {
public:
    Setup(const Catalog& catalog, ConfigurationSet& set, SetupFailures& failures, std::vector<PairSource>* sources,
          const WadTexture& defaultTexture)
        : catalog_(catalog), set_(set), failures_(failures), sources_(sources),
          pixel_{&catalog.tables, &defaultTexture, {catalog.tables.msaaLevel, &set}} {
        glyphA_ = FetchFormatOf(catalog.tables.vertexFormats[kGlyphFormatA]);
        glyphB_ = FetchFormatOf(catalog.tables.vertexFormats[kGlyphFormatB]);
    }

    void Run() {
        // WADs without a mapped file still contribute their layouts here. The ordered set drops
        // repeated layouts and makes the later walk over them independent of the order of the
        // WADs.
        for (const WadScan& wad : catalog_.wads) {
            for (const auto& model : wad.layouts) {
                layouts_.insert(model.begin(), model.end());
            }
        }
        for (std::size_t w = 0; w < catalog_.wads.size(); ++w) {
            if (catalog_.wads[w].file) {
                // The index counts the skipped WADs too, since it becomes the tag of the
                // configurations and must keep pointing into catalog_.wads.
                SetUpWad(static_cast<std::int32_t>(w), catalog_.wads[w]);
            }
        }
        if (catalog_.eboot) {
            SetUpEmbedded(*catalog_.eboot);
        }
    }

private:
    Configuration VertexConfiguration(const MappedFile& file, const LinkedProgram& program, std::int32_t tag,
                                      std::int32_t pairSource) const {
        Configuration c(file, program, tag);
        c.hasVertexFormats = 1;
        // Every slot starts at the default word and callers overwrite the ones they know, so an
        // input the layout lacks keeps the default rather than a leftover.
        c.vertexFormats.fill(kDefaultVertexFormat);
        c.pairSource = pairSource;
        return c;
    }

    // A program that declares no vertex inputs is also drawn with the fetch option set.
    void AddVertex(Configuration& c, ContractPath path) {
        c.path = static_cast<std::uint8_t>(path);
        // The reset matters because callers pass the same configuration in twice: a first call may
        // have left the option at 1, and the second must again start from 0.
        c.vertexOption = 0;
        set_.Add(c);
        if (c.header[kVertexInputCountByte] == 0) {
            c.vertexOption = 1;
            set_.Add(c);
        }
    }

    void SetUpWad(std::int32_t w, const WadScan& wad) {
        const MappedFile& file = *wad.file;
        // Several pairs can share a shader id, so an id leads to a list of pair indices, kept in
        // pair order.
        std::unordered_map<std::uint32_t, std::vector<std::size_t>> byId;
        for (std::size_t i = 0; i < wad.pairs.size(); ++i) {
            byId[wad.pairs[i].shaderId].push_back(i);
        }
        const ShaderKinds kinds = KindsOf(wad.pairs);
        std::unordered_set<std::uint32_t> named;
        for (const WadMaterial& m : wad.materials) {
            // Materials with this bit set do not count as naming a program. A pair that only such
            // materials use is therefore handled as unnamed in the last pass.
            if (m.flagBit12 == 0) {
                for (const WadMaterialPass& pass : m.passes) {
                    named.insert(pass.shaderId);
                }
            }
        }
        const auto pairsOf = [&](std::uint32_t id) -> const std::vector<std::size_t>& {
            // An unknown id must still yield a reference that stays valid after the return, hence
            // the static empty list.
            static const std::vector<std::size_t> kNone;
            const auto found = byId.find(id);
            return found == byId.end() ? kNone : found->second;
        };
        std::int64_t base = -1;
        if (sources_ != nullptr) {
            // Must be read before the append, as it is the index of this WAD's first source.
            base = static_cast<std::int64_t>(sources_->size());
            AddWadPairSources(*sources_, w, wad, kinds);
        }
        // Relies on one source per pair, in pair order: with 100 sources present before this WAD,
        // pair 3 names source 103. Without a source list the result is -1.
        const auto sourceOf = [&](std::size_t i) { return base < 0 ? -1 : static_cast<std::int32_t>(base + static_cast<std::int64_t>(i)); };

        std::unordered_set<std::size_t> met;
        std::set<std::pair<std::size_t, std::uint64_t>> meshKeys;
        for (const WadSubmeshBinding& b : wad.bindings) {
            Guarded(failures_, [&] {
                const Layout& layout = CheckedAt(CheckedAt(wad.layouts, b.model), b.submesh);
                const WadMaterial& m = CheckedAt(wad.materials, b.material);
                for (const WadMaterialPass& pass : m.passes) {
                    for (const std::size_t i : pairsOf(pass.shaderId)) {
                        const WadProgramPair& pair = wad.pairs[i];
                        // A pair whose effective bit 0 is set is passed over, unless the material
                        // has flagBit12 equal to 1, which takes the pair whatever that bit says.
                        if (!pair.vertex || (m.flagBit12 != 1 && EffectiveBit0(pair, kinds))) {
                            continue;
                        }
                        // Recorded per pair, not per layout: one meeting is enough to keep the
                        // pair's vertex program out of the last pass.
                        met.insert(i);
                        // The low half holds the provided inputs and bit 38 the glyph flag: inputs
                        // 0 and 2 with a glyph material give 0x4000000005. The flag belongs in the
                        // key because a glyph material adds a second configuration, which an
                        // earlier plain material with the same inputs must not suppress.
                        const std::uint64_t key = PresentMask(pair, layout) | std::uint64_t{m.flags & kGlyphFlag} << 32;
                        if (!meshKeys.emplace(i, key).second) {
                            continue;
                        }
                        Configuration c = VertexConfiguration(file, *pair.vertex, w, sourceOf(i));
                        SetPresentFormats(c, pair, layout);
                        AddVertex(c, ContractPath::VsMesh);
                        if ((m.flags & kGlyphFlag) != 0) {
                            // The configuration is reused, so the mesh formats are wiped first.
                            // The glyph formats then go to fixed slots and do not depend on the
                            // submesh's layout.
                            c.vertexFormats.fill(kDefaultVertexFormat);
                            for (const std::size_t slot : {0, 2, 3}) {
                                c.vertexFormats[slot] = glyphA_;
                            }
                            c.vertexFormats[1] = glyphB_;
                            c.vertexFormats[12] = glyphB_;
                            AddVertex(c, ContractPath::VsGlyph);
                        }
                    }
                }
            });
        }

        for (const WadMaterial& m : wad.materials) {
            if (m.flagBit12 != 0) {
                continue;
            }
            // The guarded item is the whole material: one unresolved texture gives up its
            // remaining passes, while earlier passes keep their configurations.
            Guarded(failures_, [&] {
                for (const WadMaterialPass& pass : m.passes) {
                    MaterialTextureMap textures;
                    for (const WadTextureRef& ref : pass.textureRefs) {
                        const auto found = wad.textures.find(ref.name);
                        if (found == wad.textures.end()) {
                            throw std::runtime_error("Material texture source unresolved: " + ref.name);
                        }
                        // A copy, because the changes below belong to this material and other
                        // materials may refer to the same texture by name.
                        WadTexture t = found->second;
                        if ((m.flags & kGlyphFlag) != 0) {
                            t.ddsFlagBit28 = 1;
                        }
                        t.extra = 0;
                        // A later reference to the same slot replaces the earlier one.
                        textures[ref.slot] = t;
                    }
                    for (const std::size_t i : pairsOf(pass.shaderId)) {
                        const WadProgramPair& pair = wad.pairs[i];
                        if (pair.pixel && pair.vertex && !EffectiveBit0(pair, kinds)) {
                            AddPixelConfigurations(pixel_, file, pair, w, &textures, sourceOf(i));
                        }
                    }
                }
            });
        }

        for (std::size_t i = 0; i < wad.pairs.size(); ++i) {
            Guarded(failures_, [&] {
                const WadProgramPair& pair = wad.pairs[i];
                const bool isNamed = named.count(pair.shaderId) != 0;
                // Reaches vertex programs that no binding met. One that a material names is left
                // out when its effective bit 0 is set; an unnamed one is taken regardless of that
                // bit.
                if (pair.vertex && met.count(i) == 0 && (!isNamed || !EffectiveBit0(pair, kinds))) {
                    Configuration p = VertexConfiguration(file, *pair.vertex, w, sourceOf(i));
                    // No submesh is known here, so the formats of all declared inputs are set, as
                    // if a layout provided every one.
                    for (const WadVertexInput& input : pair.inputs) {
                        SetFormat(p, input);
                    }
                    AddVertex(p, ContractPath::VsProcedural);
                    if (!isNamed) {
                        std::unordered_set<std::uint32_t> masks;
                        for (const Layout& layout : layouts_) {
                            // Layouts with the same mask would lead to the same formats, so one of
                            // them stands for all. A pair with two inputs has at most four masks,
                            // however many layouts were collected.
                            if (!masks.insert(PresentMask(pair, layout)).second) {
                                continue;
                            }
                            Configuration y = VertexConfiguration(file, *pair.vertex, w, sourceOf(i));
                            SetPresentFormats(y, pair, layout);
                            AddVertex(y, ContractPath::VsLayouts);
                        }
                    }
                }
                if (pair.pixel && pair.vertex && !isNamed) {
                    // The null texture map tells the derivation that no material pass supplies
                    // textures for this pixel program.
                    AddPixelConfigurations(pixel_, file, pair, w, nullptr, sourceOf(i));
                }
            });
        }
    }

    // Compute programs are configured as they are met. Pixel and vertex programs are only
    // collected in the first loop, since either half of an entry may come first, and are paired in
    // the second.
    void SetUpEmbedded(const MappedFile& eboot) {
        struct Group {
            const LinkedProgram* pixel = nullptr;
            const LinkedProgram* vertex = nullptr;
        };
        // By (table address, entry index).
        std::map<std::pair<std::uint32_t, std::uint32_t>, Group> groups;
        const auto& engine = catalog_.tables.engineTextures;
        for (const EmbeddedProgram& program : catalog_.embedded) {
            Guarded(failures_, [&] {
                // The low half of the tag is the table address and the high half the entry: tag
                // 0x1003C3508 is entry 1 of the fog table.
                const auto table = static_cast<std::uint32_t>(program.tag);
                const auto entry = static_cast<std::uint32_t>(program.tag >> 32);
                if (program.stage == kPixelStage || program.stage == kVertexStage) {
                    Group& g = groups[{table, entry}];
                    (program.stage == kPixelStage ? g.pixel : g.vertex) = &program;
                    return;
                }
                if (program.stage != kComputeStage) {
                    return;
                }
                Configuration c(eboot, program, -1);
                if (table == kFogTable && entry <= 1) {
                    const SlotTexture fog{0, CheckedAt(engine, kFogTexture).descriptor};
                    c.tableTextures = {{fog}, {fog}};
                } else if (table == kSpatialLightingTable && entry == 0) {
                    // The descriptor is copied into the slot, so changing its image type and depth
                    // leaves the engine texture table as it was.
                    SlotTexture light{20, CheckedAt(engine, kSpatialLightingTexture).descriptor};
                    light.texture.imageType = kImage2dArray;
                    light.texture.depth = 6;
                    c.tableTextures = {{light}};
                }
                // Adds one configuration per number format. The slot textures of the first round
                // are still in place in the second, which overwrites them.
                for (const std::uint8_t numberFormat : {0, 4}) {
                    for (const std::uint32_t usage : program.usageSlots) {
                        // The word 0x02000304 splits into type 4, slot 3 and flags 2, and is
                        // accepted by the test below.
                        const std::uint32_t type = usage & 0xFF, apiSlot = usage >> 8 & 0xFF, flags = usage >> 24;
                        if ((type != 0 && type != 4) || (flags & 2) == 0) {
                            continue;
                        }
                        if (apiSlot >= 32) {
                            // The usage words are the same in both rounds, so this throws in the
                            // first one, before any configuration of the program is added.
                            throw std::runtime_error(kSlotOutsideSamplers);
                        }
                        WadTexture d = *pixel_.defaultTexture;
                        d.numFormat = numberFormat;
                        SlotTexture* slot = nullptr;
                        // Keeps one texture per slot, both for usage words that repeat a slot and
                        // for the second number format.
                        for (SlotTexture& t : c.slotTextures) {
                            if (t.key == apiSlot) {
                                slot = &t;
                                break;
                            }
                        }
                        if (slot != nullptr) {
                            slot->texture = d;
                        } else {
                            c.slotTextures.push_back({apiSlot, d});
                        }
                    }
                    c.path = static_cast<std::uint8_t>(ContractPath::CsEmbedded);
                    set_.Add(c);
                }
            });
        }
        for (const auto& entry : groups) {
            const Group& group = entry.second;
            Guarded(failures_, [&] {
                // Appended before the vertex check, so an entry with only a pixel program gets a
                // source too.
                const std::int32_t r = sources_ != nullptr ? AddEmbeddedPairSource(*sources_) : -1;
                if (group.vertex == nullptr) {
                    return;
                }
                Configuration v = VertexConfiguration(eboot, *group.vertex, -1, r);
                AddVertex(v, ContractPath::VsEmbedded);
                // A vertex program alone is still configured, but a pixel program needs its vertex
                // partner, whose header goes into the pixel configuration.
                if (group.pixel == nullptr) {
                    return;
                }
                const std::uint64_t vertexHeaderSize = LinkedHeaderSize(eboot, group.vertex->headerOffset, kVertexStage);
                Configuration c(eboot, *group.pixel, -1, eboot.data() + group.vertex->headerOffset, vertexHeaderSize);
                c.pairSource = r;
                c.path = static_cast<std::uint8_t>(ContractPath::PsEmbedded);
                for (const std::uint32_t usage : group.pixel->usageSlots) {
                    const std::uint32_t apiSlot = usage >> 8 & 0xFF;
                    // The mask has 32 bits, so higher slots are passed over instead of shifted out
                    // of range. A usage word of 0x0501 sets bit 5.
                    if ((usage & 0xFF) == 1 && apiSlot < 32) {
                        c.textureSlotMask |= 1u << apiSlot;
                    }
                }
                AddTargetVariants(pixel_.adder, c, 0, kBothImageTypes, 0);
            });
        }
    }

    const Catalog& catalog_;
    ConfigurationSet& set_;
    SetupFailures& failures_;
    std::vector<PairSource>* sources_;
    PixelContext pixel_;
    std::uint32_t glyphA_ = kDefaultVertexFormat;
    std::uint32_t glyphB_ = kDefaultVertexFormat;
    // Filled completely by Run before the first SetUpWad reads it.
    LayoutSet layouts_;
};

} // namespace

void SetUpConfigurations(const Catalog& catalog, ConfigurationSet& set, SetupFailures& failures,
                         std::vector<PairSource>* sources, const WadTexture& defaultTexture) {
    Setup(catalog, set, failures, sources, defaultTexture).Run();
}

} // namespace Gpu::Aot
