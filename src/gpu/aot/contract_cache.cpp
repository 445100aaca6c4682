/*
 * Encodes the derived contract and its pipeline pairs into two cache files and reads them back.
 * Both start with the same 24 bytes: magic, version, key, count and a zero word. The key from
 * ContractKey ties a file to the catalog and options it was made from, and a file with another key
 * or version is refused. Decoding is all or nothing: sizes and ranges are checked against the real
 * file length before they are used, and a mismatch yields no result rather than a partial one.
 */
#include "gpu/aot/contract_cache.h"

#include <cstring>

#include "gpu/aot/bounded_read.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "host/file_map.h"
#include "host/file_replace.h"

namespace Gpu::Aot {

namespace {

constexpr char kContractMagic[4] = {'Z', 'P', 'C', 'C'};
constexpr char kPipelineMagic[4] = {'Z', 'P', 'C', 'P'};
constexpr std::uint64_t kNoFormatReads = 0x53544F524E4F5244ull;   // "STORNORD"
constexpr std::uint64_t kNoFloatPreserve = 0x464C544354524C30ull; // "FLTCTRL0"

// Appends the value's bytes as they lie in memory, so T must be trivially copyable. The decoder
// reads little-endian, which the host's byte order has to match.
template <typename T>
void Put(std::vector<std::uint8_t>& out, T value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

void PutHeader(std::vector<std::uint8_t>& out, const char (&magic)[4], std::uint64_t key, std::size_t count) {
    out.insert(out.end(), magic, magic + 4);
    Put(out, kContractVersion);
    Put(out, key);
    Put(out, static_cast<std::uint32_t>(count));
    Put(out, std::uint32_t{0});
}

bool HeaderMatches(std::span<const std::uint8_t> bytes, const char (&magic)[4], std::uint64_t key) {
    // The size test comes first, which keeps the reads after it inside the file.
    return bytes.size() >= kContractHeaderBytes && std::memcmp(bytes.data(), magic, 4) == 0 &&
           ReadLe<std::uint32_t>(bytes, 4) == kContractVersion && ReadLe<std::uint64_t>(bytes, 8) == key;
}

// The tagged programs whose key a change of the tag table must not leave stale. motion01's key
// never carried its tag into the recipes, so its stored key stays.
bool RefreshesKey(std::span<const Recognition> table, const Recipe& recipe) {
    // Stages other than 1 and 2 keep their stored key without a look at the table.
    const std::uint8_t stage = recipe.Stage();
    if (stage != 1 && stage != 2) {
        return false;
    }
    const Recognised r = Recognise(table, stage, recipe.CodeHash(), 0, 0);
    return r.tag != 0 && r.tag != Tag("motion01");
}

std::span<const std::uint8_t> BytesOf(const Host::MappedFile& file) {
    return {file.data(), static_cast<std::size_t>(file.size())};
}

bool Replace(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::path temp = path;
    return Host::ReplaceFileContents(path, bytes.data(), bytes.size(), Host::TempPath(temp)).error == 0;
}

} // namespace

std::uint64_t ContractKey(std::uint64_t catalogKey, std::uint32_t msaaLevel, bool noFormatlessReads,
                          bool noFloatPreserve) {
    const std::uint64_t a = catalogKey ^ 0xBE4BA423396CFEB8ull;
    const std::uint64_t b = std::uint64_t{msaaLevel} ^ 0x1CAD21F72C81017Cull;
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    // Folds the high and low halves of the 128-bit product together, so that both affect the key.
    std::uint64_t h = (static_cast<std::uint64_t>(product >> 64) ^ static_cast<std::uint64_t>(product)) -
                      0x750F9EDA9F0C4E63ull;
    // The shifts and the multiplication by an odd number can each be undone, so they spread the
    // bits without making two different values equal.
    h ^= h >> 37;
    h *= 0x165667919E3779F9ull;
    h ^= h >> 32;
    // The options are mixed in last by exclusive or. The two constants differ and neither is zero,
    // so the four option combinations give four different keys for the same catalog and level.
    if (noFormatlessReads) {
        h ^= kNoFormatReads;
    }
    if (noFloatPreserve) {
        h ^= kNoFloatPreserve;
    }
    return h;
}

std::string ContractFileName() {
    return std::string("contract") + Zeph::PieceHash::FileSuffix() + ".cache";
}

std::string PipelineContractFileName() {
    return std::string("pipeline-contract") + Zeph::PieceHash::FileSuffix() + ".cache";
}

// Each entry is the recipe header, fixed fields up to byte 248, then the slots and the fetch
// words. The order of the Put calls is the file format: DecodeContract reads the same fields at
// fixed offsets, so the two must change together.
std::vector<std::uint8_t> EncodeContract(std::uint64_t key, std::span<const ContractEntry> entries) {
    std::vector<std::uint8_t> out;
    PutHeader(out, kContractMagic, key, entries.size());
    for (const ContractEntry& e : entries) {
        out.insert(out.end(), e.recipe.header.begin(), e.recipe.header.end());
        // The slot count the header holds is what a reader trusts; keep it equal to the words.
        const auto slots = static_cast<std::uint16_t>(e.recipe.slots.size());
        // Patches the header just appended, not the caller's recipe. The address is counted back
        // from the end of the buffer, so this has to come before the next Put.
        std::memcpy(out.data() + out.size() - Recipe::kHeaderSize + Recipe::kSlotCount, &slots, 2);
        Put(out, e.stageKey);
        Put(out, e.codeOffset);
        Put(out, e.fetchOffset);
        Put(out, e.fileIndex);
        Put(out, e.pathMask);
        Put(out, e.codeSize);
        Put(out, e.fetchSize);
        Put(out, static_cast<std::uint32_t>(e.recipe.fetch_words.size()));
        Put(out, std::uint32_t{0});
        // Runs to the 16-bit count, not to the vector's size, so the words written always agree
        // with the count in the header.
        for (std::size_t i = 0; i < slots; ++i) {
            Put(out, e.recipe.slots[i]);
        }
        for (const std::uint32_t w : e.recipe.fetch_words) {
            Put(out, w);
        }
    }
    return out;
}

std::optional<std::vector<ContractEntry>> DecodeContract(std::span<const std::uint8_t> bytes, std::uint64_t key,
                                                         std::span<const std::uint64_t> fileSizes,
                                                         std::span<const Recognition> table) {
    if (!HeaderMatches(bytes, kContractMagic, key)) {
        return std::nullopt;
    }
    const std::uint32_t count = ReadLe<std::uint32_t>(bytes, 16);
    // Every entry takes at least its fixed bytes: a count beyond that is refused before any
    // allocation it would ask for.
    if (count > (bytes.size() - kContractHeaderBytes) / kContractEntryBytes) {
        return std::nullopt;
    }
    std::vector<ContractEntry> entries(count);
    std::uint64_t at = kContractHeaderBytes;
    for (ContractEntry& e : entries) {
        // Checked again for each entry, because the slots and words of earlier entries use up
        // space that the count check did not include. The reads and the subtraction below depend
        // on it.
        if (!Fits(bytes.size(), at, kContractEntryBytes)) {
            return std::nullopt;
        }
        const std::uint64_t s = ReadLe<std::uint16_t>(bytes, at + Recipe::kSlotCount);
        const std::uint64_t m = ReadLe<std::uint32_t>(bytes, at + 240);
        const std::uint64_t left = bytes.size() - at - kContractEntryBytes;
        // The first test keeps the subtraction in the second from wrapping. With 20 bytes left and
        // 2 slots, 4 bytes remain: 1 fetch word fits and 2 are refused.
        if (8 * s > left || 4 * m > left - 8 * s) {
            return std::nullopt;
        }
        std::memcpy(e.recipe.header.data(), bytes.data() + at, Recipe::kHeaderSize);
        e.stageKey = ReadLe<std::uint64_t>(bytes, at + 200);
        e.codeOffset = ReadLe<std::uint64_t>(bytes, at + 208);
        e.fetchOffset = ReadLe<std::uint64_t>(bytes, at + 216);
        e.fileIndex = ReadLe<std::uint32_t>(bytes, at + 224);
        e.pathMask = ReadLe<std::uint32_t>(bytes, at + 228);
        e.codeSize = ReadLe<std::uint32_t>(bytes, at + 232);
        e.fetchSize = ReadLe<std::uint32_t>(bytes, at + 236);
        at += kContractEntryBytes;
        e.recipe.slots.resize(s);
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (s != 0) {
            std::memcpy(e.recipe.slots.data(), bytes.data() + at, 8 * s);
        }
        at += 8 * s;
        e.recipe.fetch_words.resize(m);
        if (m != 0) {
            std::memcpy(e.recipe.fetch_words.data(), bytes.data() + at, 4 * m);
        }
        at += 4 * m;
        // Jobs read code at these offsets: an entry naming a file or range the build's list does
        // not have means the file is damaged or the files changed, and none of it is trusted.
        if (e.fileIndex >= fileSizes.size() || !Fits(fileSizes[e.fileIndex], e.codeOffset, e.codeSize) ||
            !Fits(fileSizes[e.fileIndex], e.fetchOffset, e.fetchSize)) {
            return std::nullopt;
        }
    }
    // Bytes after the last entry mean that the count and the content disagree, so the file is
    // refused.
    if (at != bytes.size()) {
        return std::nullopt;
    }
    // Runs only once the whole file is accepted. The key is rebuilt from the recipe and its own
    // salts, so a changed tag table does not require deriving the contract again.
    for (ContractEntry& e : entries) {
        if (RefreshesKey(table, e.recipe)) {
            e.stageKey = e.recipe.RebuildKey(e.recipe.Salt1(), e.recipe.Salt2());
        }
    }
    return entries;
}

std::vector<std::uint8_t> EncodePipelineContract(std::uint64_t key, std::span<const PipelinePair> pairs) {
    std::vector<std::uint8_t> out;
    PutHeader(out, kPipelineMagic, key, pairs.size());
    const std::size_t head = out.size();
    // The pairs are stored as their memory image, so PipelinePair must be trivially copyable and
    // kPipelinePairBytes must be its size. A change of its layout needs a new kContractVersion, or
    // old files would be read wrongly.
    out.resize(head + kPipelinePairBytes * pairs.size());
    if (!pairs.empty()) {
        std::memcpy(out.data() + head, pairs.data(), kPipelinePairBytes * pairs.size());
    }
    return out;
}

std::optional<std::vector<PipelinePair>> DecodePipelineContract(std::span<const std::uint8_t> bytes,
                                                                std::uint64_t key) {
    if (!HeaderMatches(bytes, kPipelineMagic, key)) {
        return std::nullopt;
    }
    const std::uint64_t n = ReadLe<std::uint32_t>(bytes, 16);
    // The remainder test is needed because the division alone rounds down and would let a few
    // trailing bytes through. Passing both also bounds the allocation below by the size of the
    // file.
    if ((bytes.size() - kContractHeaderBytes) % kPipelinePairBytes != 0 ||
        (bytes.size() - kContractHeaderBytes) / kPipelinePairBytes != n) {
        return std::nullopt;
    }
    std::vector<PipelinePair> pairs(n);
    if (n != 0) {
        std::memcpy(pairs.data(), bytes.data() + kContractHeaderBytes, kPipelinePairBytes * n);
    }
    return pairs;
}

// A missing file, a stale key and damaged content all give the same empty result. In pipeline mode
// both files must be good; otherwise the pipeline file is not even opened.
std::optional<CachedContract> ReadContractCache(const std::filesystem::path& folder, std::uint64_t key,
                                                bool pipelineMode, std::span<const std::uint64_t> fileSizes,
                                                std::span<const Recognition> table) {
    Host::MappedFile contract;
    if (contract.Map(folder / ContractFileName()) != 0) {
        return std::nullopt;
    }
    // The entries are copied out of the mapping, so they stay valid after it ends with this
    // function.
    auto entries = DecodeContract(BytesOf(contract), key, fileSizes, table);
    if (!entries) {
        return std::nullopt;
    }
    CachedContract out;
    out.entries = std::move(*entries);
    if (pipelineMode) {
        Host::MappedFile pipeline;
        if (pipeline.Map(folder / PipelineContractFileName()) != 0) {
            return std::nullopt;
        }
        auto pairs = DecodePipelineContract(BytesOf(pipeline), key);
        if (!pairs) {
            return std::nullopt;
        }
        out.pairs = std::move(*pairs);
    }
    return out;
}

// The contract is replaced first, and if that fails the pipeline file is left alone. Each file
// carries the key itself, so a pipeline file left over from another key is refused on reading.
bool WriteContractCache(const std::filesystem::path& folder, std::uint64_t key, std::span<const ContractEntry> entries,
                        const std::vector<PipelinePair>* pairs) {
    if (!Replace(folder / ContractFileName(), EncodeContract(key, entries))) {
        return false;
    }
    // Without pairs the contract alone counts as success, and an existing pipeline file is not
    // touched.
    return pairs == nullptr || Replace(folder / PipelineContractFileName(), EncodePipelineContract(key, *pairs));
}

} // namespace Gpu::Aot
