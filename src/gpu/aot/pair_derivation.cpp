/*
 * Turns program pairs, materials and analysed variants into a sorted list of distinct pipelines.
 * The two Add functions append to one source vector, and a source's position there is the number
 * its halves carry back, so JoinPairs needs that vector in the same order. JoinPairs sorts the
 * halves into key lists, lets Candidates combine the keys of each source marked for derivation,
 * then orders the candidates and folds those of equal identity. KindsOf has to see the pairs of
 * the whole WAD first, because an all-ones mask takes its meaning from the other pairs of its id.
 */
#include "gpu/aot/pair_derivation.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <xxhash.h>

#include "gpu/aot/configuration.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "gpu/vulkan/textures/texture_layout.h"

namespace Gpu::Aot {

namespace {

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
constexpr std::uint32_t kSrgbNumberFormat = 9;
// With the two state templates this bounds a source without pixel keys to 16 candidates.
constexpr std::size_t kMaxVertexOnlyKeys = 8;

constexpr std::uint32_t kVertexListA = PathBit(ContractPath::VsMesh) | PathBit(ContractPath::VsProcedural) |
                                       PathBit(ContractPath::VsEmbedded);
constexpr std::uint32_t kVertexListC = PathBit(ContractPath::VsGlyph);
constexpr std::uint32_t kPixelListA = PathBit(ContractPath::PsMaterial) | PathBit(ContractPath::PsPass) |
                                      PathBit(ContractPath::PsEmbedded);

// One entry of one key list, to keep the lists free of repeats.
struct ListEntry {
    std::uint32_t source;
    std::uint32_t list;
    std::uint64_t key;
    std::uint32_t colourFormat;
    bool operator==(const ListEntry&) const = default;
};
struct ListEntryHash {
    std::size_t operator()(const ListEntry& e) const {
        return static_cast<std::size_t>(XXH3_64bits(&e, sizeof(e)));
    }
};
static_assert(sizeof(ListEntry) == 24);

FixedPipelineState VertexOnlyTemplate(std::uint32_t depth, std::uint32_t stencil, std::uint8_t samples) {
    FixedPipelineState s;
    s.depthFormat = depth;
    s.stencilFormat = stencil;
    s.colorCount = 0;
    s.samples = samples;
    s.topologyClass = FixedPipelineState::Triangles;
    s.flags = FixedPipelineState::NegativeOneToOne;
    return s;
}

void Append(std::vector<std::uint64_t>& to, const std::vector<std::uint64_t>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// Glyph keys join the A keys when a material names the source; otherwise they are used, after the
// B keys, when there is no A key. A WAD source without states is unnamed and gets up to two
// further rounds of walks; an embedded source, numbered -1, does not.
void Candidates(const PairSource& source, const PairKeyLists& k, const TargetFormats& formats,
                std::vector<PipelinePair>& out) {
    const bool unnamed = source.source != -1 && source.states.empty();
    std::vector<std::uint64_t> v = k.vertexA;
    if (!source.states.empty()) {
        Append(v, k.vertexC);
    }
    if (v.empty()) {
        v = k.vertexB;
        Append(v, k.vertexC);
    }
    const std::vector<PixelEntry>& p = k.pixelA.empty() ? k.pixelB : k.pixelA;
    if (v.empty()) {
        return;
    }
    if (p.empty()) {
        static const FixedPipelineState kTemplates[2] = {
            VertexOnlyTemplate(FixedPipelineState::kD32SfloatS8Uint, FixedPipelineState::kD32SfloatS8Uint, 0),
            VertexOnlyTemplate(FixedPipelineState::kD32Sfloat, 0, 1),
        };
        for (std::size_t i = 0; i < std::min(kMaxVertexOnlyKeys, v.size()); ++i) {
            for (const FixedPipelineState& state : kTemplates) {
                out.push_back({v[i], 0, 0, source.pixelCodeHash, source.source, 0, state});
            }
        }
        return;
    }
    // One context serves the three rounds, so they share a single walk budget. With 5 vertex and 8
    // pixel keys the first round asks for 40 walks: the first four vertex keys use up the 32, and
    // the fifth key and the later rounds add nothing.
    WalkContext context{0, &source, &out, formats.srgb, unnamed, formats.target};
    for (const std::uint64_t key : v) {
        for (const PixelEntry& entry : p) {
            WalkPair(context, key, entry, 0);
        }
    }
    if (!unnamed) {
        return;
    }
    // If there was no A key, v already held the B keys and this round repeats their pairs. Its
    // candidates equal some of mode 0's, so JoinPairs folds them, but the walks still count.
    for (const std::uint64_t key : k.vertexB) {
        for (const PixelEntry& entry : p) {
            WalkPair(context, key, entry, 1);
        }
    }
    if (!k.pixelA.empty()) {
        for (const std::uint64_t key : v) {
            for (const PixelEntry& entry : k.pixelB) {
                WalkPair(context, key, entry, 2);
            }
        }
    }
}

// Source and pixelCodeHash are not compared, so equal pipelines from different WADs count as one.
bool SameIdentity(const PipelinePair& a, const PipelinePair& b) {
    return a.vertexKey == b.vertexKey && a.pixelKey == b.pixelKey && a.geometryKey == b.geometryKey &&
           std::memcmp(&a.state, &b.state, sizeof(FixedPipelineState)) == 0;
}

std::uint64_t StateHash(const FixedPipelineState& s) {
    return XXH3_64bits(&s, sizeof(s));
}

} // namespace

std::vector<PairKeyLists> KeyListsOf(std::size_t sourceCount, std::span<const std::vector<PairHalf>> halves) {
    std::vector<PairKeyLists> lists(sourceCount);
    std::unordered_set<ListEntry, ListEntryHash> seen;
    for (const auto& output : halves) {
        for (const PairHalf& h : output) {
            // A pairSource of -1 becomes 0xFFFFFFFF here, so the one bound check below drops it
            // along with indices past the end.
            const auto source = static_cast<std::uint32_t>(h.pairSource);
            if (source >= sourceCount) {
                continue;
            }
            PairKeyLists& k = lists[source];
            if (h.stage == 1) {
                const bool a = (h.pathMask & kPixelListA) != 0;
                // The colour format is part of the entry, so one pixel key met with two export
                // formats gives two entries.
                if (seen.insert({source, a ? 0u : 1u, h.key, h.colourFormat}).second) {
                    (a ? k.pixelA : k.pixelB).push_back({h.key, h.colourFormat});
                }
            } else if (h.stage == 0 && h.vertexOption == 0) {
                // An A path wins over the glyph path: a half with both VsMesh and VsGlyph set goes
                // to list 2, one with VsGlyph alone to 4, and one with neither kind to 3.
                const std::uint32_t list = (h.pathMask & kVertexListA) != 0 ? 2 : (h.pathMask & kVertexListC) != 0 ? 4 : 3;
                if (seen.insert({source, list, h.key, 0}).second) {
                    (list == 2 ? k.vertexA : list == 4 ? k.vertexC : k.vertexB).push_back(h.key);
                }
            }
        }
    }
    return lists;
}

ShaderKinds KindsOf(const std::vector<WadProgramPair>& pairs) {
    ShaderKinds kinds;
    for (const WadProgramPair& p : pairs) {
        std::uint8_t& k = kinds[p.shaderId];
        k |= p.mask == 0 ? 1 : p.mask == 2 ? 2 : 0;
    }
    return kinds;
}

namespace {
std::uint8_t KindOf(const WadProgramPair& pair, const ShaderKinds& kinds) {
    const auto found = kinds.find(pair.shaderId);
    return found == kinds.end() ? 0 : found->second;
}
} // namespace

// All-ones has to be tested first, because its own low bits are both set. For such a mask, kinds 3
// gives bits 0 and 1 set, kinds 1 gives bit 1 alone, and kinds 2 or an unlisted id gives neither.
bool EffectiveBit0(const WadProgramPair& pair, const ShaderKinds& kinds) {
    return pair.mask != kAllOnes ? (pair.mask & 1) != 0 : KindOf(pair, kinds) == 3;
}

bool EffectiveBit1(const WadProgramPair& pair, const ShaderKinds& kinds) {
    return pair.mask != kAllOnes ? (pair.mask & 2) != 0 : (KindOf(pair, kinds) & 1) != 0;
}

MaterialStates StatesOf(const WadMaterial& m) {
    MaterialStates s;
    const bool own = m.extension[0] != 0xFF;
    s.special = own || (m.flags & 0x8000) != 0 ? 1 : 0;
    // Without own blend states the other five bytes are zeroed, so materials that differ in those
    // bytes alone compare equal and AddWadPairSources lists their states once.
    s.extension = own ? m.extension : std::array<std::uint8_t, 6>{0xFF, 0, 0, 0, 0, 0};
    return s;
}

void AddWadPairSources(std::vector<PairSource>& sources, std::int32_t wad, const WadScan& scan, const ShaderKinds& kinds) {
    std::unordered_map<std::uint32_t, std::vector<MaterialStates>> statesById;
    for (const WadMaterial& m : scan.materials) {
        if (m.flagBit12 != 0) {
            continue;
        }
        const MaterialStates s = StatesOf(m);
        for (const WadMaterialPass& pass : m.passes) {
            auto& list = statesById[pass.shaderId];
            if (std::find(list.begin(), list.end(), s) == list.end()) {
                list.push_back(s);
            }
        }
    }
    const auto file = scan.file ? scan.file->bytes() : std::span<const std::uint8_t>{};
    for (const WadProgramPair& pair : scan.pairs) {
        // The source is appended before any early exit, so the pair at index n of the scan has the
        // source n places after the first one added here.
        PairSource& source = sources.emplace_back();
        source.source = wad;
        const auto states = statesById.find(pair.shaderId);
        if (states == statesById.end() || states->second.empty()) {
            continue;
        }
        source.states = states->second;
        // Offsets out of order or past the end of the file leave codeHash at 0, which also stops
        // derivation below when effective bit 1 is set.
        if (pair.pixel && pair.pixel->codeOffset <= pair.pixel->footerOffset && pair.pixel->footerOffset <= file.size()) {
            source.codeHash = Zeph::PieceHash::Hash64(file.data() + pair.pixel->codeOffset,
                                                      static_cast<std::size_t>(pair.pixel->footerOffset - pair.pixel->codeOffset));
        }
        const bool e0 = EffectiveBit0(pair, kinds), e1 = EffectiveBit1(pair, kinds);
        source.pixelCodeHash = e1 ? source.codeHash : 0;
        // Mask 0 derives, mask 1 or 3 does not, and mask 2 does if its pixel program was hashed or
        // it has none. With a hash, its pairs later wait until that program is met.
        source.derive = !e0 && (!e1 || !pair.pixel || source.codeHash != 0);
    }
}

std::int32_t AddEmbeddedPairSource(std::vector<PairSource>& sources) {
    sources.emplace_back();
    return static_cast<std::int32_t>(sources.size() - 1);
}

TargetFormats TargetFormatsOf(const WadTexture& defaultTarget) {
    TargetFormats f;
    f.target = static_cast<std::uint32_t>(TSharpFormat({defaultTarget.dataFormat, defaultTarget.numFormat}));
    f.srgb = static_cast<std::uint32_t>(TSharpFormat({defaultTarget.dataFormat, kSrgbNumberFormat}));
    if (f.srgb == 0) {
        f.srgb = kFormatR8G8B8A8Srgb;
    }
    return f;
}

void JoinPairs(const std::vector<PairSource>& sources, std::span<const std::vector<PairHalf>> halves,
               const EbootTables& tables, std::vector<PipelinePair>& pairs) {
    pairs.clear();
    const std::vector<PairKeyLists> lists = KeyListsOf(sources.size(), halves);
    const TargetFormats formats = TargetFormatsOf(tables.defaultTarget);
    std::vector<PipelinePair> candidates;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (sources[i].derive) {
            Candidates(sources[i], lists[i], formats, candidates);
        }
    }

    struct Ordered {
        std::uint32_t source;
        std::uint64_t stateHash;
        std::size_t index;
    };
    std::vector<Ordered> order;
    order.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // Adding 1 wraps source -1 round to 0, so embedded pairs sort before WAD 0, which becomes
        // 1, and are the ones kept when a WAD pair has the same identity.
        order.push_back({static_cast<std::uint32_t>(candidates[i].source) + 1, StateHash(candidates[i].state), i});
    }
    // Stable, so one catalog always keeps the same pair of equal ones.
    std::stable_sort(order.begin(), order.end(), [&](const Ordered& a, const Ordered& b) {
        const PipelinePair& x = candidates[a.index];
        const PipelinePair& y = candidates[b.index];
        if (a.source != b.source) {
            return a.source < b.source;
        }
        if (x.vertexKey != y.vertexKey) {
            return x.vertexKey < y.vertexKey;
        }
        if (x.pixelKey != y.pixelKey) {
            return x.pixelKey < y.pixelKey;
        }
        if (x.geometryKey != y.geometryKey) {
            return x.geometryKey < y.geometryKey;
        }
        return a.stateHash < b.stateHash;
    });

    // Maps the identity hash to an index into pairs, which stays right when push_back reallocates.
    // Different pipelines may share a hash; SameIdentity then tells them apart and both are kept.
    std::unordered_multimap<std::uint64_t, std::size_t> kept;
    kept.reserve(candidates.size());
    for (const Ordered& o : order) {
        const PipelinePair& c = candidates[o.index];
        const std::uint64_t identity = PipelineKey(c.vertexKey, c.pixelKey, c.geometryKey, c.state);
        const auto [first, last] = kept.equal_range(identity);
        const auto same = std::find_if(first, last, [&](const auto& entry) { return SameIdentity(pairs[entry.second], c); });
        if (same == last) {
            kept.emplace(identity, pairs.size());
            pairs.push_back(c);
        } else if (c.pixelCodeHash == 0) {
            // One duplicate that need not wait frees the kept pair: hashes 5 then 0 leave 0, as do
            // 0 then 5. Two different non-zero hashes leave the first.
            pairs[same->second].pixelCodeHash = 0;
        }
    }
}

} // namespace Gpu::Aot
