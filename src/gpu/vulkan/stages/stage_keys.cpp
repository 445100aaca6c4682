// Recognition of the game's shaders, the slot specifications and the two stage keys.
#include "gpu/vulkan/stages/stage_keys.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <xxhash.h>

#include "gpu/cache/recipe.h"
#include "gpu/gcn/capture_settings.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "gpu/vulkan/textures/formats.h"

namespace Gpu {

namespace {
using R = Recognition;
// A row matched by code carries two hashes because the code hash depends on which piece-hash
// implementation runs; a footer row uses only the first. The two rows tagged pmblr001 give two
// different programs the same tag. The 128 in the last row is an exact code length in dwords.
constexpr Recognition kGameShaders[] = {
    {2, R::Code, 0x1E8CFA1C6154C69Full, 0xA3F5F229CA4E470Full, Tag("mulhi001"), 0},
    {1, R::Code, 0x7110443D8F45CC4Dull, 0xB452868E19ED3CCEull, Tag("motion01"), kMotionShader},
    {1, R::Code, 0xBC027C52A0F99B41ull, 0xCFB699171CBDA853ull, Tag("pdist001"), 0},
    {1, R::Code, 0x2BE83E9B3760E0D3ull, 0x27A0DE0A3F150121ull, Tag("psoft001"), 0},
    {1, R::Code, 0x1AA9F792F32D6F3Full, 0xF71539B44336E0C4ull, Tag("pdiff001"), 0},
    {1, R::Code, 0xBB48043BE97C2147ull, 0xD8437F6998410E26ull, Tag("pmblr001"), 0},
    {1, R::Code, 0x0D803FFE274B8FD3ull, 0xDFD220FEC73A6789ull, Tag("pmblr001"), 0},
    {1, R::Code, 0xBBDCABCA8B72215Full, 0xA372E8396EFF9499ull, 0, kStencilReadShader},
    {1, R::Footer, 0x1B4F84D1CC5F5F9Eull, 0, 0, kDofCompositeShader},
    {1, R::Footer, 0x475A4146E3A74097ull, 0, 0, kSceneResolveShader},
    {1, R::Footer, 0x636D699DD969E8FFull, 0, 0, kSceneResolveShader},
    {2, R::Footer, 0xCCDEBD80F02A77AAull, 0, 0, kLinearCopyKernel},
    {1, R::Code, 0xAD42431C3EE677E5ull, 0xBF5405573F1A0F3Dull, 0, kNormalisedSamplers, 128},
};

// This and the next two constants are XORed into the stage input key, one for each flag that is
// set. Their values differ, so each combination of the flags changes the key in its own way.
constexpr u64 kNoFormatReads = 0x53544F524E4F5244ull;
constexpr u64 kNoFloatPreserve = 0x464C544354524C30ull;
constexpr u64 kSampleRate = 0x53414D504C455241ull;
constexpr u32 kIdentitySelects = 0x07060504; // x, y, z, w in bytes 0-3

u64 Rapid(const void* data, size_t length, u64 seed) { return Zeph::PieceHash::RapidHash(data, length, seed); }
} // namespace

std::span<const Recognition> GameShaders() { return kGameShaders; }

// Walks the whole table and gathers from each matching row. `codeHash` must come from the
// implementation that SelectImplementation reports, as only that row value is compared.
Recognised Recognise(std::span<const Recognition> table, u8 stage, u64 codeHash, u64 footerHash, u64 dwords) {
    const bool aes = Zeph::PieceHash::SelectImplementation();
    Recognised out;
    for (const Recognition& r : table) {
        if (r.stage != stage) {
            continue;
        }
        // A footer hash of 0 means there is none and matches no row. The length test applies to
        // code rows alone, and only where the row sets a length.
        const bool match = r.by == Recognition::Footer
                               ? footerHash != 0 && footerHash == r.aesValue
                               : codeHash == (aes ? r.aesValue : r.xxhValue) && (r.dwords == 0 || r.dwords == dwords);
        if (!match) {
            continue;
        }
        // The first non-zero tag wins, while effects add up over all matching rows. Row order thus
        // matters for tags only.
        if (out.tag == 0) {
            out.tag = r.tag;
        }
        out.effects |= r.effects;
    }
    out.needsCntl0Offset1 = (out.effects & kNormalisedSamplers) != 0;
    return out;
}

ProgramLoadScan MakeLoadScan(Gcn::Analysis&& analysis) {
    ProgramLoadScan scan;
    scan.slots = std::move(analysis.resources);
    scan.buffers = std::move(analysis.bufferDescriptors);
    scan.typedBuffers = std::move(analysis.typedBuffers);
    scan.constants = std::move(analysis.constantRanges);
    scan.pointers = std::move(analysis.pointerReads);
    scan.interpolants = analysis.interpolants;
    scan.storageWrites = analysis.typedBufferStores;
    scan.msaaSlot = analysis.depthResolveSlot;
    return scan;
}

u64 StageKey(u8 stage, u64 codeHash, u64 fetchHash, u32 pgmRsrc2, bool probe, bool boom) {
    // Seed layout: the register in bits 0-31, the stage in 32-39, the probe flag in bit 62. The
    // boom values start above the stage at bit 40, and the 0x100 sets bit 48 even when the clip
    // value is 0.
    u64 seed = u64{pgmRsrc2} | u64{stage} << 32 | u64{probe} << 62;
    if (boom) {
        seed |= 0xC000000000000000ull | u64{Gcn::BoomParam()} << 49 | (u64{Gcn::BoomClip()} | 0x100) << 40;
    }
    const u64 bytes[2] = {codeHash, fetchHash};
    return Rapid(bytes, sizeof(bytes), seed);
}

// Folds the slot specs and then the stage's own inputs into `seed`, each step seeding the next.
// Draws and recipes both come through here, so a recipe gets a draw's key only while both fill
// Gcn::Input and the specs alike. Reordering or adding a step changes the keys already computed.
u64 StageInputKey(u64 seed, const StageRequest& request, std::span<const Gcn::SlotSpec> specs) {
    const Gcn::Input& in = request.input;
    std::vector<u64> packed;
    packed.reserve(specs.size());
    for (const Gcn::SlotSpec& s : specs) {
        packed.push_back(Gcn::PackSlotSpec(s));
    }
    const bool rectListVertex = in.rectList != 0;
    // The seed carries what holds for all stages, so two programs without any slots still get
    // different keys. The rect list flag sits in bit 63, above the 32-bit register.
    u64 key = XXH3_64bits_withSeed(packed.data(), packed.size() * 8,
                                   seed ^ in.pgmRsrc1 ^ (u64{rectListVertex} << 63) ^
                                       Gcn::kInterfaceRevision * 0x9E3779B97F4A7C15ull);
    if (in.stage == 1) {
        key ^= in.colFormat ^ (u64{in.psInputEna} | u64{in.psInputAddr} << 32);
        // Eight class bytes and eight swizzle bytes are hashed as one block of 16.
        u8 targets[16];
        std::memcpy(targets, in.targetClass, 8);
        std::memcpy(targets + 8, in.targetSwizzle, 8);
        key = Rapid(targets, sizeof(targets), key);
        // All 32 controls are hashed, read or not. FillPixelInterface zeroes the unread ones so
        // that leftover register values do not split one program into several keys.
        key = Rapid(in.psInputCntl, sizeof(in.psInputCntl), key);
    } else if (in.stage == 2) {
        key = Rapid(in.numThreads, sizeof(in.numThreads), key);
    }
    // Skipped when zero, so a request without interlock keeps the key it would have without this
    // step.
    if (in.interlock != 0) {
        key = Rapid(&in.interlock, 4, key);
    }
    if (in.separateStorage != 0) {
        key ^= kNoFormatReads;
    }
    if (in.noFloatPreserve != 0) {
        key ^= kNoFloatPreserve;
    }
    if (in.stage == 1 && in.sampleRate != 0) {
        key ^= kSampleRate;
    }
    return key;
}

// Specs are laid out as slot records first, then typed buffers, each in list order. A null
// descriptor still gets a default spec, so later entries keep their positions. Needs `stageKey` to
// be set, and `normaliseSamplers` where it applies.
void BuildSlotSpecs(StageRequest& request) {
    request.slotSpecs.clear();
    const ProgramLoadScan* scan = request.scan;
    const size_t slots = scan == nullptr ? 0 : std::min(scan->slots.size(), request.slotDescriptors.size());
    for (size_t i = 0; i < slots; ++i) {
        const u32* d = request.slotDescriptors[i];
        const u8 kind = scan->slots[i].kind;
        Gcn::SlotSpec spec;
        if (d == nullptr) {
            // kind 1, nothing else
        } else if (kind == static_cast<u8>(Gcn::ResourceKind::Sampler)) {
            spec = Gcn::SamplerSlotSpec(d[0]);
        } else {
            // An msaaSlot of -1, the scan's default, equals no index, so no image is then treated
            // as the resolve slot.
            spec = Gcn::ImageSlotSpec(std::span<const u32, 4>(d, 4), static_cast<s32>(i) == scan->msaaSlot);
            if (kind == static_cast<u8>(Gcn::ResourceKind::StorageImage)) {
                // A block-compressed image is written as the unsigned words of its blocks.
                const u32 dataFormat = (d[1] >> 20) & 0x3F;
                // Class 1 also leads BindTexture to the unsigned binding of the view kind, where
                // it puts a UintFormat view of the blocks.
                if (dataFormat >= 35 && dataFormat <= 41) {
                    spec.numClass = 1;
                }
                const u32 s = PackedSwizzle(d[1], d[3]);
                // BindTexture gives written views no component mapping, so the selects have to
                // travel in the spec. Four three-bit fields are packed from x up: selects 6, 5, 4,
                // 7 become 6 | 5 << 3 | 4 << 6 | 7 << 9, or 0xF2E. Identity leaves the field at
                // its default.
                if (s != kIdentitySelects) {
                    spec.swizzle = static_cast<u16>((s & 7) | ((s >> 8) & 7) << 3 | ((s >> 16) & 7) << 6 |
                                                    ((s >> 24) & 7) << 9);
                }
            }
        }
        // Applied to image and sampler slots alike, before the spec is stored, so that the key
        // below sees the cleared flag.
        if (request.normaliseSamplers) {
            spec.unnormalized = 0;
        }
        request.slotSpecs.push_back(spec);
    }
    for (const u32* v : request.typedBuffers) {
        request.slotSpecs.push_back(v == nullptr ? Gcn::SlotSpec{} : Gcn::TypedBufferSlotSpec(v[3]));
    }
    // Has to stay last: the key covers the finished list.
    request.inputKey = StageInputKey(request.stageKey, request, request.slotSpecs);
}

bool ReadsMultisampledStencil(u8 kind, const Gcn::SlotSpec& spec, const u32* tsharp) {
    // The ten bits from bit 20 hold the data format in the low six and the number format in the
    // upper four, so one comparison with 1 checks data format 1 and number format 0 together.
    return tsharp != nullptr && kind == static_cast<u8>(Gcn::ResourceKind::SampledImage) && spec.dim == 6 &&
           spec.numClass == 0 && ((tsharp[1] >> 20) & 0x3FF) == 1;
}

// Changes the spec only. The request's `inputKey` is not recomputed here, and BuildSlotSpecs drops
// the mark because it rebuilds the list. Unlike there, identity selects are written out too, as
// 0xFAC.
void MarkMultisampledStencil(Gcn::SlotSpec& spec, const u32* tsharp) {
    const u32 s = PackedSwizzle(tsharp[1], tsharp[3]);
    spec.forceUint = 1;
    spec.swizzle = static_cast<u16>((s & 7) | ((s >> 8) & 7) << 3 | ((s >> 16) & 7) << 6 | ((s >> 24) & 7) << 9);
}

void FillPixelInterface(StageRequest& request, const PixelInterfaceRegisters& regs, const u32 (&threads)[3]) {
    Gcn::Input& in = request.input;
    if (in.stage == 1) {
        in.psInputEna = regs.psInputEna;
        in.psInputAddr = regs.psInputAddr;
        in.colFormat = regs.colFormat;
        in.sampleRate = regs.sampleRate ? 1 : 0;
        const u64 reads = request.scan == nullptr ? 0 : request.scan->interpolants;
        for (u32 i = 0; i < 32; ++i) {
            // Only controls whose bit is set in the scan's interpolant mask are kept; without a
            // scan all 32 become 0.
            in.psInputCntl[i] = (reads >> i & 1) != 0 ? regs.psInputCntl[i] : 0;
        }
        for (u32 n = 0; n < 8; ++n) {
            in.targetClass[n] = 0;
            // 0xE4 is the identity in two-bit fields: 0, 1, 2, 3 from the lowest bits up. A target
            // whose four format bits are 0 keeps it, so its colour register cannot influence the
            // key.
            in.targetSwizzle[n] = 0xE4;
            if (((regs.colFormat >> (4 * n)) & 0xF) == 0) {
                continue;
            }
            const u32 info = regs.colorInfo[n];
            const u32 numberType = (info >> 8) & 7;
            in.targetClass[n] = numberType == 4 ? 1 : numberType == 5 ? 2 : 0;
            const u32 order = ColorComponentOrder((info >> 11) & 3, (info >> 2) & 0x1F);
            u8 packed = 0;
            for (u32 c = 0; c < 4; ++c) {
                const u32 s = (order >> (8 * c)) & 0xFF;
                // Selects 4 to 7 become components 0 to 3, and any other select falls back to the
                // component's own position. An order of 0x07040506 packs to 2 | 1 << 2 | 0 << 4 |
                // 3 << 6, or 0xC6.
                packed |= static_cast<u8>((s >= 4 && s <= 7 ? s - 4 : c) << (2 * c));
            }
            in.targetSwizzle[n] = packed;
        }
        if (request.recognised & kNormalisedSamplers) {
            // Reads the filtered control, so a program that does not read interpolant 0 has 0 here
            // and is not normalised. Must precede BuildSlotSpecs, which acts on the flag.
            request.normaliseSamplers = (in.psInputCntl[0] & 0x3F) == 1;
        }
    } else if (in.stage == 2) {
        std::memcpy(in.numThreads, threads, sizeof(in.numThreads));
    }
    BuildSlotSpecs(request);
}

u64 RecipeStageKey(const Recipe& recipe) {
    StageRequest request;
    Gcn::Input& in = request.input;
    recipe.FillInput(in);
    const u64 codeHash = recipe.CodeHash();
    // With a footer hash and length of 0, footer rows and rows with a set length cannot match. In
    // this table those rows carry no tag, and the tag is all that is used here.
    const Recognised recognised = Recognise(GameShaders(), in.stage, codeHash, 0, 0);
    request.stageKey = StageKey(in.stage, codeHash ^ recognised.tag, recipe.FetchHash(), in.pgmRsrc2, false, false);
    const std::vector<Gcn::SlotSpec> slots = recipe.UnpackSlots();
    return StageInputKey(request.stageKey, request, slots);
}

void InstallRecipeKeyFunction() { SetRecipeKeyFunction(&RecipeStageKey); }

} // namespace Gpu
