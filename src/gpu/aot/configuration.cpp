/*
 * Turns one linked program of a mapped file, plus the textures a pair binds to it, into
 * configurations that are stored once per distinct content. AddPixelConfigurations builds a base
 * configuration from the pair, makes one copy per subset of engine texture conditions and passes
 * each to AddTargetVariants, which sets image types and adds the results to a ConfigurationSet.
 * The set serialises a configuration, digests the bytes and probes a hash table whose entries
 * point into kept_, which runs parallel to the part of the list the set appended. Equal content is
 * merged into the first one kept. OrderByProgram moves list elements, so the indices Add returned,
 * and those a live set relies on, no longer fit afterwards.
 */
#include "gpu/aot/configuration.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <xxhash.h>

#include "gpu/aot/bounded_read.h"

namespace Gpu::Aot {

namespace {

constexpr std::uint32_t kPixelStage = 0, kVertexStage = 1;
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
// The slot masks are 32-bit words with one bit per slot, so 31 is the highest slot that can be
// shifted into them.
constexpr std::uint32_t kMaxTextureSlot = 31;
constexpr std::uint32_t kDefaultOffset = 32; // SPI_PS_INPUT_CNTL offset bit 5: the default value

// Copies the object's bytes in memory order; memcpy is needed because `out` has no particular
// alignment after a header of arbitrary length. It checks no bounds, so the caller must have sized
// the buffer with SerialisedSize.
template <typename T>
std::uint8_t* Put(std::uint8_t* out, const T& value) {
    std::memcpy(out, &value, sizeof(T));
    return out + sizeof(T);
}

// The count goes first so that the boundary between adjacent lists is part of the bytes: one entry
// followed by an empty list differs from an empty list followed by one entry. Entries are written
// in list order, so the same textures added in another order give another digest.
std::uint8_t* PutSlotTextures(std::uint8_t* out, const std::vector<SlotTexture>& textures) {
    out = Put(out, static_cast<std::uint32_t>(textures.size()));
    for (const SlotTexture& t : textures) {
        out = Put(out, t.key);
        out = Put(out, t.texture);
    }
    return out;
}

constexpr std::size_t kSlotTextureBytes = 4 + sizeof(WadTexture);

// Must agree with SerialiseInto field by field, since that function writes without a bounds check.
// The 8 is the program hash, the 1 the swizzle, the 4 the slot texture count, and the 12 the two
// sampler masks and the vertex option widened to four bytes.
std::size_t SerialisedSize(const Configuration& c) {
    std::size_t size = 8 + c.headerSize + 1 + 4 + kSlotTextureBytes * c.slotTextures.size() + 12;
    size += c.hasVertexFormats == 1 ? sizeof(c.vertexFormats) : 0;
    for (const auto& list : c.tableTextures) {
        size += 4 + kSlotTextureBytes * list.size();
    }
    return size;
}

// Writes the SerialisedSize(c) bytes of `c` at `at`.
void SerialiseInto(const Configuration& c, std::uint8_t* at) {
    // The hash is written, not the record's address, so equal programs in different files can
    // share a configuration. The kept one then retains the file, program and tag of the first that
    // was added. Path and pair source are left out because Merge collects them.
    at = Put(at, c.program->hash);
    std::memcpy(at, c.header, c.headerSize);
    at += c.headerSize;
    *at++ = c.colourSwizzle;
    at = PutSlotTextures(at, c.slotTextures);
    if (c.hasVertexFormats == 1) {
        at = Put(at, c.vertexFormats);
    }
    at = Put(at, c.samplerMaskA);
    at = Put(at, c.samplerMaskB);
    at = Put(at, std::uint32_t{c.vertexOption});
    for (const auto& list : c.tableTextures) {
        at = PutSlotTextures(at, list);
    }
}

// Finds the entry for `key` or appends one with a fresh texture. The reference lasts only until
// the next append to slotTextures.
SlotTexture& SlotTextureOf(Configuration& c, std::uint32_t key) {
    for (SlotTexture& t : c.slotTextures) {
        if (t.key == key) {
            return t;
        }
    }
    return c.slotTextures.emplace_back(SlotTexture{key, {}});
}

bool HasSlotTexture(const Configuration& c, std::uint32_t key) {
    return std::any_of(c.slotTextures.begin(), c.slotTextures.end(), [&](const SlotTexture& t) { return t.key == key; });
}

// A copy with the slot textures of `slots` set to `type`, multisampled ones at the chosen level.
Configuration WithImageType(const Configuration& c, std::uint32_t slots, std::uint8_t type, std::uint32_t msaaLevel) {
    Configuration copy = c;
    copy.colourSwizzle = kRedBlueSwizzle;
    for (SlotTexture& t : copy.slotTextures) {
        // The range test must come first, because shifting a 32-bit value by 32 or more is
        // undefined.
        if (t.key <= kMaxTextureSlot && (slots >> t.key & 1) != 0) {
            t.texture.imageType = type;
            // A multisampled slot gets a level of at least 1, even when msaaLevel is 0; a
            // single-sampled one gets 0.
            t.texture.samples = type == kImage2dMsaa ? static_cast<std::uint8_t>(std::max<std::uint32_t>(1, msaaLevel)) : 0;
        }
    }
    return copy;
}

const EngineTexture* EngineTextureOf(const EbootTables& tables, std::uint32_t semantic) {
    for (const EngineTexture& t : tables.engineTextures) {
        if (t.semantic == semantic) {
            return &t;
        }
    }
    return nullptr;
}

} // namespace

WadTexture DefaultTextureDescription() {
    WadTexture t;
    t.imageType = kImage2d;
    t.dataFormat = 10;
    t.numFormat = 0;
    t.samples = 0;
    t.dstSelect = {4, 5, 6, 7};
    t.width = 8;
    t.height = 8;
    t.depth = 1;
    t.ddsFlagBit28 = 0;
    t.extra = 0;
    return t;
}

// The size depends on count bytes inside the header itself. For example, a pixel header with h[3]
// = 2 and h[56] = 3 takes 40 + 8 + 20 + 6 = 74 bytes. A stage that is neither pixel nor vertex
// counts only the 40 bytes and the h[3] words.
std::uint64_t LinkedHeaderSize(const MappedFile& file, std::uint64_t offset, std::uint32_t stage) {
    const auto bytes = file.bytes();
    const std::uint64_t fixed = stage == kPixelStage ? 60 : 40;
    // The fixed part has to lie in the file before h[3], h[36], h[37] or h[56] may be read; the
    // full size is checked again once the counts are known.
    Require(Fits(bytes.size(), offset, fixed));
    const std::uint8_t* h = bytes.data() + offset;
    std::uint64_t size = 40 + 4 * std::uint64_t{h[3]};
    if (stage == kVertexStage) {
        size += 4 * std::uint64_t{h[36]} + 2 * std::uint64_t{h[37]};
    } else if (stage == kPixelStage) {
        size += 20 + 2 * std::uint64_t{h[56]};
    }
    Require(Fits(bytes.size(), offset, size));
    return size;
}

// `header` points into the mapping and `file` and `program` are kept as pointers, so the mapped
// file and the linked record must outlive the configuration and its copies.
Configuration::Configuration(const MappedFile& mapped, const LinkedProgram& linked, std::int32_t configurationTag,
                             const std::uint8_t* vertexHeader, std::uint64_t vertexHeaderSize)
    : file(&mapped), program(&linked), tag(configurationTag) {
    headerSize = LinkedHeaderSize(mapped, linked.headerOffset, linked.stage);
    header = mapped.data() + linked.headerOffset;
    if (linked.stage != kPixelStage) {
        return;
    }
    // Semantic to export byte; a later export of a semantic replaces the earlier one.
    std::array<std::int16_t, 256> exports;
    // The entries are wider than a byte so that -1 can mean "not exported" while export bytes 0 to
    // 255 stay distinct.
    exports.fill(-1);
    if (vertexHeaderSize != 0) {
        const std::uint8_t* v = vertexHeader;
        // The two-byte export entries, semantic then export byte, follow the 40 fixed bytes and
        // the words counted by v[3] and v[36]. LinkedHeaderSize has already bounded this range if
        // the caller passed its result for a vertex program.
        const std::uint64_t first = 40 + 4 * (std::uint64_t{v[3]} + v[36]);
        for (std::uint32_t i = 0; i < v[37]; ++i) {
            exports[v[first + 2 * i]] = v[first + 2 * i + 1];
        }
    }
    const std::uint8_t* h = header;
    const std::uint64_t first = 60 + 4 * std::uint64_t{h[3]};
    pixelInputControls.reserve(h[56]);
    for (std::uint32_t i = 0; i < h[56]; ++i) {
        const std::uint8_t semantic = h[first + 2 * i];
        const std::uint8_t flags = h[first + 2 * i + 1];
        if (flags >= 32) {
            throw std::runtime_error(kPackedPixelSemantics);
        }
        // An input whose semantic the vertex program does not export, or that has no vertex header
        // at all, keeps this default.
        std::uint32_t offset = kDefaultOffset;
        if (exports[semantic] >= 0) {
            const auto x = static_cast<std::uint32_t>(exports[semantic]);
            if ((x & 0xC0) != 0) {
                throw std::runtime_error(kPackedVertexExports);
            }
            offset = x & 0x1F;
        }
        // The low three flag bits go to bits 8 to 10, and flags above 15 set bit 5. With export
        // byte 3 and flags 0x11 the result is 0x03 | 0x20 | 0x100 = 0x123.
        pixelInputControls.push_back(offset | (flags > 15 ? 0x20u : 0u) | (std::uint32_t{flags} & 7) << 8);
    }
}

void SerialiseConfigurationForTest(const Configuration& c, std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    out.resize(start + SerialisedSize(c));
    SerialiseInto(c, out.data() + start);
}

ConfigurationDigest DigestOf(std::span<const std::uint8_t> serialised) {
    const XXH128_hash_t h = XXH3_128bits(serialised.data(), serialised.size());
    return {h.low64, h.high64};
}

// `movable` is null for a copy; otherwise it points to the same object as `c`, which is moved from
// only if it turns out to be new. A duplicate is left untouched.
std::size_t ConfigurationSet::Keep(const Configuration& c, Configuration* movable) {
    // Growing before the probe keeps the table at most half full, so the loop below always meets
    // an empty slot and ends. The first call makes 64 slots; the 33rd distinct configuration
    // doubles them to 128. The mask must be taken after this.
    if (2 * (kept_.size() + 1) > slots_.size()) {
        Grow();
    }
    const std::size_t size = SerialisedSize(c);
    if (scratch_.size() < size) {
        scratch_.resize(size);
    }
    SerialiseInto(c, scratch_.data());
    // Only `size` bytes are digested: scratch_ never shrinks, and its tail may hold bytes of a
    // larger configuration.
    const ConfigurationDigest digest = DigestOf({scratch_.data(), size});
    const std::uint64_t tag = digest.high << 32;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = digest.low & mask;; at = (at + 1) & mask) {
        const std::uint64_t slot = slots_[at];
        if (slot == 0) {
            const auto index = static_cast<std::uint32_t>(kept_.size());
            // The index is stored plus one, so that an occupied slot is never 0 even when both the
            // tag and the index are 0.
            slots_[at] = tag | (index + 1);
            kept_.push_back({digest, c.pathMask});
            if (movable != nullptr) {
                // Merge gets the new list element, because `c` has been moved from by now. The
                // digest and path mask were read before the move.
                Merge(index, list_.emplace_back(std::move(*movable)));
            } else {
                list_.push_back(c);
                Merge(index, c);
            }
            return first_ + index;
        }
        if ((slot & ~std::uint64_t{0xFFFFFFFF}) == tag) {
            const auto index = static_cast<std::uint32_t>(slot) - 1;
            // The slot holds only 32 bits of the digest, so a match there must be confirmed
            // against all 128 bits; on a mismatch probing goes on. The contents themselves are not
            // compared.
            if (kept_[index].digest == digest) {
                Merge(index, c);
                return first_ + index;
            }
        }
    }
}

void ConfigurationSet::Grow() {
    std::vector<std::uint64_t> slots(std::max<std::size_t>(64, 2 * slots_.size()), 0);
    const std::size_t mask = slots.size() - 1;
    for (const std::uint64_t slot : slots_) {
        if (slot == 0) {
            continue;
        }
        // A slot does not hold the low half that decides its place, so that half is read back from
        // kept_. No equality test is needed, since every entry already stands for a distinct
        // digest.
        std::size_t at = kept_[static_cast<std::uint32_t>(slot) - 1].digest.low & mask;
        while (slots[at] != 0) {
            at = (at + 1) & mask;
        }
        slots[at] = slot;
    }
    slots_.swap(slots);
}

// Runs for new configurations as well as duplicates, so the first one's own path and source are
// recorded the same way. The path becomes a bit, for example path 1 sets mask 2.
void ConfigurationSet::Merge(std::uint32_t kept, const Configuration& c) {
    Kept& k = kept_[kept];
    const std::uint32_t pathMask = k.pathMask | 1u << (c.path & 31);
    const std::int32_t source = c.pairSource;
    const bool known = source == -1 || source == k.sources[0] || source == k.sources[1];
    // Nothing new to record, so the large list element is not touched.
    if (pathMask == k.pathMask && known) {
        return;
    }
    Configuration& target = list_[first_ + kept];
    target.pathMask = k.pathMask = pathMask;
    if (!known) {
        // `sources` remembers just two values, so a source missing there may still be in the full
        // list and has to be searched for before it is appended.
        if (std::find(target.pairSources.begin(), target.pairSources.end(), source) == target.pairSources.end()) {
            target.pairSources.push_back(source);
        }
        k.sources[1] = k.sources[0];
        k.sources[0] = source;
    }
}

std::size_t ConfigurationSet::Add(const Configuration& c) {
    return Keep(c, nullptr);
}

std::size_t ConfigurationSet::Add(Configuration&& c) {
    return Keep(c, &c);
}

void OrderByProgram(std::vector<Configuration>& list) {
    // std::less gives a total order even for pointers into different arrays, which the built-in <
    // does not promise.
    const auto before = [&](const Configuration& a, const Configuration& b) {
        return std::less<const LinkedProgram*>()(a.program, b.program);
    };
    // The setup mostly adds a program's configurations together, in catalog order.
    if (std::is_sorted(list.begin(), list.end(), before)) {
        return;
    }
    // Configurations are large: sort their places, then move each one once.
    std::vector<std::uint32_t> order(list.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // Stability keeps the configurations of one program in the order they were added.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return before(list[a], list[b]); });
    std::vector<Configuration> sorted;
    sorted.reserve(list.size());
    for (const std::uint32_t i : order) {
        sorted.push_back(std::move(list[i]));
    }
    list.swap(sorted);
}

void CountSetupFailure(SetupFailures& failures, const std::exception& error) {
    ++failures.total;
    ++failures.counts[std::string(error.what()).substr(0, 80)];
}

// With a single type selected exactly one copy is added. Otherwise there are up to three: with a =
// 0b111, c2 = 0b100 and a nonzero level, one has slots 0 to 2 two-dimensional, one has all three
// multisampled, and one has slots 0 and 1 multisampled with slot 2 unchanged. Equal copies are
// merged by the set.
void AddTargetVariants(const TargetVariantAdder& adder, const Configuration& c, std::uint32_t a,
                       std::uint64_t typeSelection, std::uint32_t c2) {
    const std::uint32_t m = adder.msaaLevel;
    if ((typeSelection >> 32) != 0) {
        adder.set->Add(WithImageType(c, a, static_cast<std::uint8_t>(typeSelection), m));
        return;
    }
    adder.set->Add(WithImageType(c, a, kImage2d, m));
    if (a != 0 && m != 0) {
        adder.set->Add(WithImageType(c, a, kImage2dMsaa, m));
    }
    // If `c2` covers all of `a`, no slot would be left to turn multisampled, so this copy is
    // skipped.
    if (c2 != 0 && (a & ~c2) != 0 && m != 0) {
        adder.set->Add(WithImageType(c, a & ~c2, kImage2dMsaa, m));
    }
}

void AddPixelConfigurations(const PixelContext& context, const MappedFile& file, const WadProgramPair& pair,
                            std::int32_t tag, const MaterialTextureMap* material, std::int32_t pairSource) {
    const EbootTables& tables = *context.tables;
    // A mask of all ones is not read as flags: bits 2 and 4 of it count as unset here and in the
    // condition step below.
    const bool allOnes = pair.mask == kAllOnes;
    std::uint64_t typeSelection = kBothImageTypes;
    // A material fixes one image type for the slots that follow the MSAA level; without one, both
    // types are tried.
    if (material != nullptr) {
        const bool multisampled = tables.msaaLevel != 0 && !allOnes && (pair.mask & 2) != 0;
        typeSelection = SingleImageType(multisampled ? kImage2dMsaa : kImage2d);
    }

    const std::uint8_t* vertexHeader = nullptr;
    std::uint64_t vertexHeaderSize = 0;
    if (pair.vertex) {
        vertexHeaderSize = LinkedHeaderSize(file, pair.vertex->headerOffset, pair.vertex->stage);
        vertexHeader = file.data() + pair.vertex->headerOffset;
    }
    Configuration base(file, *pair.pixel, tag, vertexHeader, vertexHeaderSize);
    base.path = static_cast<std::uint8_t>(material != nullptr ? ContractPath::PsMaterial : ContractPath::PsPass);
    base.pairSource = pairSource;

    std::uint32_t follows = 0;  // F: slots whose image type follows the MSAA level
    std::uint32_t defaults = 0; // D: slots holding a semantic's default description
    // Each entry packs the slot in its low half and the semantic in its high half. An engine
    // texture wins over the material's, and the semantic's default is used only when there is
    // neither.
    for (const std::uint64_t entry : pair.slotPairs) {
        const auto slot = static_cast<std::uint32_t>(entry);
        const auto semantic = static_cast<std::uint32_t>(entry >> 32);
        const EngineTexture* engine = EngineTextureOf(tables, semantic);
        WadTexture description;
        if (engine != nullptr) {
            description = engine->descriptor;
        } else {
            description = *context.defaultTexture;
            if (semantic < tables.semanticImageTypes.size()) {
                description.imageType = tables.semanticImageTypes[semantic];
            }
            if (material != nullptr) {
                const auto bound = material->find(semantic);
                if (bound == material->end()) {
                    // With a material, a semantic it does not bind leaves the slot without a
                    // texture and without a mask bit, rather than falling back to the default.
                    continue;
                }
                description = bound->second;
            }
        }
        if (slot > kMaxTextureSlot) {
            throw std::runtime_error(kSlotOutsideSamplers);
        }
        SlotTextureOf(base, slot).texture = description;
        const std::uint32_t bit = 1u << slot;
        base.textureSlotMask |= bit;
        base.samplerMaskA |= (description.ddsFlagBit28 & 1) != 0 ? bit : 0;
        base.samplerMaskB |= (description.extra & 1) != 0 ? bit : 0;
        // Only defaults that are plainly two-dimensional may change type; one whose semantic names
        // another image type keeps it.
        const bool semanticDefault = engine == nullptr && material == nullptr && description.imageType == kImage2d;
        if ((engine != nullptr && engine->explicitType == 0) || semanticDefault) {
            follows |= bit;
        }
        if (semanticDefault) {
            defaults |= bit;
        }
    }

    // Condition text to the slots its engine textures fill, in text order.
    std::map<std::string, std::uint32_t> conditions;
    // Slots whose engine textures share a condition text are gathered in one mask, so they are
    // replaced together. The map's order makes the sequence of subsets repeatable.
    if (material != nullptr && !allOnes && (pair.mask & 4) != 0) {
        for (const std::uint64_t entry : pair.slotPairs) {
            const auto slot = static_cast<std::uint32_t>(entry);
            const EngineTexture* engine = EngineTextureOf(tables, static_cast<std::uint32_t>(entry >> 32));
            if (engine != nullptr && !engine->condition.empty() && slot <= kMaxTextureSlot && HasSlotTexture(base, slot)) {
                conditions[engine->condition] |= 1u << slot;
            }
        }
    }
    // The engine's six textures carry at most a few conditions; the subsets stay few.
    std::vector<std::uint32_t> masks;
    for (const auto& [text, slots] : conditions) {
        masks.push_back(slots);
    }
    const std::uint64_t subsets = std::uint64_t{1} << masks.size();
    // Bit i of `l` replaces the slots of condition i. Two conditions give four configurations: l =
    // 0 leaves the base as it is and l = 2 replaces only the second condition's slots. Without
    // conditions the loop runs once.
    for (std::uint64_t l = 0; l < subsets; ++l) {
        Configuration copy = base;
        std::uint32_t f = follows;
        for (std::size_t i = 0; i < masks.size(); ++i) {
            if ((l >> i & 1) == 0) {
                continue;
            }
            for (std::uint32_t s = 0; s <= kMaxTextureSlot; ++s) {
                if ((masks[i] >> s & 1) == 0) {
                    continue;
                }
                // The slot stays bound, so textureSlotMask keeps its bit. The sampler flags came
                // from the replaced description and must go with it, and clearing the bit in `f`
                // keeps the default's own image type.
                SlotTextureOf(copy, s).texture = *context.defaultTexture;
                const std::uint32_t keep = ~(1u << s);
                copy.samplerMaskA &= keep;
                copy.samplerMaskB &= keep;
                f &= keep;
            }
        }
        // `defaults` is empty whenever there is a material, so the copy that leaves those slots
        // alone arises only when both types are tried.
        AddTargetVariants(context.adder, copy, f, typeSelection, f & defaults);
    }
}

} // namespace Gpu::Aot
