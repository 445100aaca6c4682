/*
 * Packs a stage's input into a 200-byte header plus slot and fetch words, and turns those back
 * into an input, a journal payload or a hash. Make writes the header through Put and the accessors
 * read it through Get, so both sides must agree on the width of a field. Id hashes a stage without
 * its salts, while RebuildKey sets the salts and goes through a process-wide key function, which
 * has to be installed before keys that match the draw path can come out.
 */
#include "gpu/cache/recipe.h"

#include <atomic>
#include <cstring>
#include <xxhash.h>

#include "gpu/gcn/input.h"

namespace Gpu {

namespace {

// Copies instead of casting the pointer, because a byte array promises no alignment for T. T alone
// decides how many bytes are read.
template <typename T>
T Get(const std::array<std::uint8_t, Recipe::kHeaderSize>& h, std::size_t offset) {
    T v;
    std::memcpy(&v, h.data() + offset, sizeof(T));
    return v;
}

// T is deduced from the argument, so the type of v decides how many bytes are overwritten from
// offset on.
template <typename T>
void Put(std::array<std::uint8_t, Recipe::kHeaderSize>& h, std::size_t offset, T v) {
    std::memcpy(h.data() + offset, &v, sizeof(T));
}

std::atomic<RecipeKeyFunction> g_key_function{nullptr};

} // namespace

Recipe Recipe::Make(const Gcn::Input& input, std::uint64_t code_hash, std::uint64_t fetch_hash,
                    std::span<const Gcn::SlotSpec> slot_specs, RecipeStageExtras extras) {
    Recipe r;
    Put(r.header, kCodeHash, code_hash);
    Put(r.header, kFetchHash, fetch_hash);
    Put(r.header, kPgmRsrc1, input.pgmRsrc1);
    Put(r.header, kPgmRsrc2, input.pgmRsrc2);
    Put(r.header, kPsInputEna, input.psInputEna);
    Put(r.header, kPsInputAddr, input.psInputAddr);
    Put(r.header, kColFormat, input.colFormat);
    for (int i = 0; i < 3; ++i) {
        Put(r.header, kNumThreads + 4 * i, input.numThreads[i]);
    }
    for (int i = 0; i < 32; ++i) {
        Put(r.header, kPsInputCntl + 4 * i, input.psInputCntl[i]);
    }
    std::memcpy(r.header.data() + kTargetClass, input.targetClass, 8);
    std::memcpy(r.header.data() + kTargetSwizzle, input.targetSwizzle, 8);
    // The cast keeps this write to two bytes, since kStage follows at 194. A count above 65535
    // would wrap; RecordStage turns such stages away before calling Make.
    Put(r.header, kSlotCount, static_cast<std::uint16_t>(slot_specs.size()));
    r.header[kStage] = input.stage;
    r.header[kClearCandidate] = extras.clear_candidate ? 1 : 0;
    // The two salts are the device's capability flags that the input carries.
    const std::uint32_t word = Gcn::VariantWord(input) | (input.separateStorage != 0 ? kSalt1 : 0) |
                               (input.noFloatPreserve != 0 ? kSalt2 : 0);
    Put(r.header, kVariantWord, word);
    r.slots.reserve(slot_specs.size());
    for (const Gcn::SlotSpec& s : slot_specs) {
        r.slots.push_back(Gcn::PackSlotSpec(s));
    }
    return r;
}

std::uint64_t Recipe::CodeHash() const {
    return Get<std::uint64_t>(header, kCodeHash);
}
std::uint64_t Recipe::FetchHash() const {
    return Get<std::uint64_t>(header, kFetchHash);
}
std::uint32_t Recipe::PgmRsrc2() const {
    return Get<std::uint32_t>(header, kPgmRsrc2);
}
std::uint16_t Recipe::SlotCount() const {
    return Get<std::uint16_t>(header, kSlotCount);
}
std::uint32_t Recipe::VariantWord() const {
    return Get<std::uint32_t>(header, kVariantWord);
}

bool Recipe::NeedsInterlock() const {
    return (Variant() & Gcn::kVariantInterlock) != 0;
}

void Recipe::SetSalts(bool salt1, bool salt2) {
    // Both salt bits are cleared before the wanted ones are set, and the variant bits stay:
    // 0x10005 with (false, true) becomes 0x20005.
    const std::uint32_t word = (VariantWord() & ~(kSalt1 | kSalt2)) | (salt1 ? kSalt1 : 0) | (salt2 ? kSalt2 : 0);
    Put(header, kVariantWord, word);
}

std::vector<Gcn::SlotSpec> Recipe::UnpackSlots() const {
    std::vector<Gcn::SlotSpec> out;
    out.reserve(slots.size());
    for (std::uint64_t w : slots) {
        out.push_back(Gcn::UnpackSlotSpec(w));
    }
    return out;
}

// The reverse of Make for the input's fields. Members of the input that are not assigned here keep
// the values the caller gave them.
void Recipe::FillInput(Gcn::Input& in) const {
    in.stage = Stage();
    in.pgmRsrc1 = Get<std::uint32_t>(header, kPgmRsrc1);
    in.pgmRsrc2 = Get<std::uint32_t>(header, kPgmRsrc2);
    in.psInputEna = Get<std::uint32_t>(header, kPsInputEna);
    in.psInputAddr = Get<std::uint32_t>(header, kPsInputAddr);
    in.colFormat = Get<std::uint32_t>(header, kColFormat);
    for (int i = 0; i < 3; ++i) {
        in.numThreads[i] = Get<std::uint32_t>(header, kNumThreads + 4 * i);
    }
    for (int i = 0; i < 32; ++i) {
        in.psInputCntl[i] = Get<std::uint32_t>(header, kPsInputCntl + 4 * i);
    }
    std::memcpy(in.targetClass, header.data() + kTargetClass, 8);
    std::memcpy(in.targetSwizzle, header.data() + kTargetSwizzle, 8);
    Gcn::SetVariantWord(in, Variant());
    in.separateStorage = Salt1() ? 1 : 0;
    in.noFloatPreserve = Salt2() ? 1 : 0;
}

std::uint64_t Recipe::Id() const {
    auto h = header;
    // The salts are masked out in a copy, so words 0x10005 and 0x20005 both hash as 0x00005. The
    // fetch words are not hashed themselves; they count through the fetch hash in the header.
    Put(h, kVariantWord, Get<std::uint32_t>(h, kVariantWord) & ~(kSalt1 | kSalt2));
    const std::uint64_t seed = XXH3_64bits(h.data(), h.size());
    return XXH3_64bits_withSeed(slots.data(), slots.size() * 8, seed);
}

std::uint64_t DefaultRecipeKey(const Recipe& r) {
    // Each hash seeds the next one. Unlike Id this keeps the salts and takes in the fetch words.
    std::uint64_t key = XXH3_64bits(r.header.data(), r.header.size());
    key = XXH3_64bits_withSeed(r.slots.data(), r.slots.size() * 8, key);
    return XXH3_64bits_withSeed(r.fetch_words.data(), r.fetch_words.size() * 4, key);
}

void SetRecipeKeyFunction(RecipeKeyFunction function) {
    // Pairs with the acquire loads below: a thread that sees the pointer also sees what was
    // written before it was installed.
    g_key_function.store(function, std::memory_order_release);
}

bool RecipeKeyFunctionInstalled() {
    return g_key_function.load(std::memory_order_acquire) != nullptr;
}

std::uint64_t Recipe::RebuildKey(bool salt1, bool salt2) const {
    // The salts are set in a copy, so the recipe keeps the ones it was recorded with.
    Recipe salted = *this;
    salted.SetSalts(salt1, salt2);
    // Loaded once, so the null test and the call use the same pointer.
    const RecipeKeyFunction f = g_key_function.load(std::memory_order_acquire);
    return f != nullptr ? f(salted) : DefaultRecipeKey(salted);
}

std::vector<std::uint8_t> Recipe::Payload() const {
    // Two slots and five fetch words give 200 + 16 + 20 = 236 bytes. No length is stored for the
    // fetch words: the reader finds where they start from the header's slot count, which therefore
    // has to equal slots.size().
    std::vector<std::uint8_t> out(kHeaderSize + slots.size() * 8 + fetch_words.size() * 4);
    std::memcpy(out.data(), header.data(), kHeaderSize);
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (!slots.empty()) {
        std::memcpy(out.data() + kHeaderSize, slots.data(), slots.size() * 8);
    }
    if (!fetch_words.empty()) {
        std::memcpy(out.data() + kHeaderSize + slots.size() * 8, fetch_words.data(), fetch_words.size() * 4);
    }
    return out;
}

std::array<std::uint8_t, PipelineRecipe::kSize> PipelineRecipe::Bytes() const {
    std::array<std::uint8_t, kSize> out;
    // Copying the object whole works because it has no padding: 24 bytes of ids, 112 of state and
    // 8 at the end make 144.
    std::memcpy(out.data(), this, kSize);
    return out;
}

PipelineRecipe PipelineRecipe::FromBytes(std::span<const std::uint8_t, kSize> bytes) {
    PipelineRecipe r;
    std::memcpy(&r, bytes.data(), kSize);
    return r;
}

std::array<std::uint8_t, RecipePipeline::kSize> RecipePipeline::Bytes() const {
    std::array<std::uint8_t, kSize> out;
    // Here too the members fill the size exactly: 24 bytes of keys and 112 of state make 136.
    std::memcpy(out.data(), this, kSize);
    return out;
}

RecipePipeline RecipePipeline::FromBytes(std::span<const std::uint8_t, kSize> bytes) {
    RecipePipeline r;
    std::memcpy(&r, bytes.data(), kSize);
    return r;
}

} // namespace Gpu
