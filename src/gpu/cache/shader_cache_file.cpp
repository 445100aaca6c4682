#include "gpu/cache/shader_cache_file.h"

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_decompressBound
#include <algorithm>
#include <cstring>
#include <zstd.h>

namespace Gpu::ShaderCacheFile {

namespace {

std::uint32_t Read32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint64_t Read64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

void Write32(std::uint8_t* p, std::uint32_t v) {
    std::memcpy(p, &v, 4);
}

void Write64(std::uint8_t* p, std::uint64_t v) {
    std::memcpy(p, &v, 8);
}

std::vector<std::uint64_t> Words(const std::vector<std::uint8_t>& bytes, std::size_t first, std::size_t count) {
    std::vector<std::uint64_t> out(count);
    if (count > 0) {
        std::memcpy(out.data(), bytes.data() + first * 8, count * 8);
    }
    return out;
}

// Whether `bytes` more fit the budget.
bool Fits(const Tables& tables, std::uint64_t budget, std::uint64_t bytes) {
    return tables.charged_bytes <= budget && bytes <= budget - tables.charged_bytes;
}

// Charges `bytes` to the walk; false, charging nothing, when they do not fit.
bool Charge(Tables& tables, std::uint64_t budget, std::uint64_t bytes) {
    if (!Fits(tables, budget, bytes)) {
        tables.budget_spent = bytes <= budget;
        return false;
    }
    tables.charged_bytes += bytes;
    return true;
}

// The payload is read and decompressed whole, so both sizes are charged before either happens. A
// list that replaces another is charged as much: it was read and made all the same.
bool LoadKeyLists(std::span<const std::uint8_t> stored, const RecordHeader& h, Tables& tables, std::uint64_t budget) {
    const std::uint64_t entry = tables.key_lists.contains(h.id) ? 0 : kEntryCost;
    if (!Charge(tables, budget, std::uint64_t{h.stored_size} + h.raw_size + entry)) {
        return false;
    }
    std::vector<std::uint8_t> raw;
    if (h.raw_size % 8 != 0 || !DecompressExact(nullptr, nullptr, stored, h.raw_size, raw) || raw.empty()) {
        return false;
    }
    const std::size_t words = raw.size() / 8;
    const std::uint64_t n = Read64(raw.data());
    if (n >= words) {
        return false;
    }
    WadKeyLists lists;
    lists.stage_keys = Words(raw, 1, static_cast<std::size_t>(n));
    lists.binary_keys = Words(raw, 1 + static_cast<std::size_t>(n), words - 1 - static_cast<std::size_t>(n));
    tables.key_lists[h.id] = std::move(lists);
    return true;
}

// Kind 4 keeps its pairs; kind 5 is only checked. Both are charged what they read and make, and
// kind 4 an entry for every pair that is new (all of them may be, which must fit first).
bool LoadPairs(std::span<const std::uint8_t> stored, const RecordHeader& h, Tables& tables, std::uint64_t budget,
               bool keep) {
    const std::uint64_t read = std::uint64_t{h.stored_size} + h.raw_size;
    const std::uint64_t pairs = h.raw_size / 16;
    const std::uint64_t cost = read + (keep ? pairs * kEntryCost : 0);
    if (!Fits(tables, budget, cost)) {
        tables.budget_spent = cost <= budget;
        return false;
    }
    tables.charged_bytes += read;
    std::vector<std::uint8_t> raw;
    if (h.raw_size % 16 != 0 || !DecompressExact(nullptr, nullptr, stored, h.raw_size, raw)) {
        return false;
    }
    if (keep) {
        const std::size_t before = tables.stage_keys.size();
        for (std::size_t i = 0; i + 16 <= raw.size(); i += 16) {
            tables.stage_keys[Read64(raw.data() + i)] = Read64(raw.data() + i + 8);
        }
        tables.charged_bytes += (tables.stage_keys.size() - before) * kEntryCost;
    }
    return true;
}

bool AllZero(std::span<const std::uint8_t, kRecordHeaderSize> header) {
    static constexpr std::uint8_t kZeros[kRecordHeaderSize] = {};
    return std::memcmp(header.data(), kZeros, kRecordHeaderSize) == 0;
}

} // namespace

bool HeaderValid(std::span<const std::uint8_t> file) {
    return file.size() >= kFileHeader.size() && std::equal(kFileHeader.begin(), kFileHeader.end(), file.begin());
}

std::array<std::uint8_t, kRecordHeaderSize> EncodeRecordHeader(const RecordHeader& h) {
    std::array<std::uint8_t, kRecordHeaderSize> out{};
    Write64(out.data(), h.id);
    Write64(out.data() + 8, h.aux);
    Write32(out.data() + 16, h.kind);
    Write32(out.data() + 20, h.sub);
    Write32(out.data() + 24, h.raw_size);
    Write32(out.data() + 28, h.stored_size);
    return out;
}

bool ReadRecordHeader(std::span<const std::uint8_t> file, std::uint64_t pos, RecordHeader& out) {
    const std::uint64_t size = file.size();
    if (pos > size || size - pos < kRecordHeaderSize) {
        return false;
    }
    const std::uint8_t* p = file.data() + pos;
    RecordHeader h;
    h.id = Read64(p);
    h.aux = Read64(p + 8);
    h.kind = Read32(p + 16);
    h.sub = Read32(p + 20);
    h.raw_size = Read32(p + 24);
    h.stored_size = Read32(p + 28);
    if (h.raw_size > kMaxRecordSize || h.stored_size > kMaxRecordSize) {
        return false;
    }
    if (size - pos - kRecordHeaderSize < h.stored_size) {
        return false;
    }
    out = h;
    return true;
}

std::uint32_t DictionaryIdOf(std::span<const std::uint8_t> dictionary) {
    if (dictionary.size() < 8 || Read32(dictionary.data()) != 0xEC30A437u) {
        return 0;
    }
    return Read32(dictionary.data() + 4);
}

bool InstallDictionary(DictionarySlot& slot, std::span<const std::uint8_t> dictionary) {
    std::shared_ptr<const ZSTD_CDict_s> cdict(
        ZSTD_createCDict(dictionary.data(), dictionary.size(), kCompressionLevel),
        [](const ZSTD_CDict_s* d) { ZSTD_freeCDict(const_cast<ZSTD_CDict*>(d)); });
    std::shared_ptr<const ZSTD_DDict_s> ddict(ZSTD_createDDict(dictionary.data(), dictionary.size()),
                                              [](const ZSTD_DDict_s* d) { ZSTD_freeDDict(const_cast<ZSTD_DDict*>(d)); });
    if (cdict == nullptr || ddict == nullptr) {
        return false;
    }
    slot.cdict = std::move(cdict);
    slot.ddict = std::move(ddict);
    slot.id = DictionaryIdOf(dictionary);
    slot.samples.clear();
    slot.samples.shrink_to_fit();
    slot.sample_sizes.clear();
    slot.sample_sizes.shrink_to_fit();
    return true;
}

namespace {

// A list record seen by the walk: only the last one of each archive is read, once the walk is done.
struct ListRecord {
    std::uint64_t offset = 0;
    RecordHeader header;
};

// Reads the archives' lists, each its last record, in file order while the budget lasts: what the
// walk kept (the shaders, their keys) comes first, as every start needs it, and a list past the
// budget only leaves its archive without a list. Returns the offset of the first list record that
// does not decode or alone costs more than the budget (damage), or the end of the file.
std::uint64_t LoadLastLists(std::span<const std::uint8_t> file,
                            const std::unordered_map<std::uint64_t, ListRecord>& last, Tables& tables,
                            std::uint64_t budget) {
    std::vector<const ListRecord*> order;
    order.reserve(last.size());
    for (const auto& [id, record] : last) {
        order.push_back(&record);
    }
    std::sort(order.begin(), order.end(), [](const ListRecord* a, const ListRecord* b) { return a->offset < b->offset; });
    for (const ListRecord* record : order) {
        const RecordHeader& h = record->header;
        const std::uint64_t entry = tables.key_lists.contains(h.id) ? 0 : kEntryCost;
        const std::uint64_t cost = std::uint64_t{h.stored_size} + h.raw_size + entry;
        // A list that alone costs more than the whole budget is damage, as in the walk.
        if (cost > budget) {
            return record->offset;
        }
        if (!Fits(tables, budget, cost)) {
            continue;
        }
        const auto stored = file.subspan(static_cast<std::size_t>(record->offset + kRecordHeaderSize), h.stored_size);
        if (!LoadKeyLists(stored, h, tables, budget)) {
            return record->offset;
        }
    }
    return file.size();
}

// Behind a walk that stopped at the budget: the shaders and driver binaries there are indexed from
// their headers alone, within an allowance of their own as large as the budget, so that a start
// neither misses them nor stores them again. Everything else there stays unread.
void IndexPastTheBudget(std::span<const std::uint8_t> file, std::uint64_t pos, Tables& tables,
                        std::uint64_t allowance) {
    std::uint64_t charged = 0;
    while (pos < file.size()) {
        RecordHeader h;
        if (!ReadRecordHeader(file, pos, h) ||
            AllZero(file.subspan(static_cast<std::size_t>(pos)).first<kRecordHeaderSize>()) || h.kind > kReservedPairs ||
            allowance - charged < kRecordHeaderSize + kEntryCost) {
            return;
        }
        charged += kRecordHeaderSize;
        if (h.kind == kSpirv || h.kind == kDriverBinary) {
            auto& index = tables.index[h.kind];
            charged += index.contains(h.id) ? 0 : kEntryCost;
            index[h.id] = IndexEntry{pos + kRecordHeaderSize, h.aux, h.stored_size, h.raw_size, h.sub};
        }
        pos += kRecordHeaderSize + h.stored_size;
    }
}

std::uint64_t WalkRecords(std::span<const std::uint8_t> file, Tables& tables, std::uint64_t budget,
                          std::unordered_map<std::uint64_t, ListRecord>& lists) {
    std::uint64_t pos = kFileHeader.size();
    while (pos < file.size()) {
        RecordHeader h;
        // A header of zeros is a hole (a file extended but never written there), never a record
        // the writer made: the valid records end before it.
        if (!ReadRecordHeader(file, pos, h) ||
            AllZero(file.subspan(static_cast<std::size_t>(pos)).first<kRecordHeaderSize>())) {
            return pos;
        }
        // Every header read is charged, so that a file of records that cost nothing else (skipped
        // dictionaries, replaced entries) is not read whole either.
        if (!Charge(tables, budget, kRecordHeaderSize)) {
            return pos;
        }
        const std::uint64_t payload = pos + kRecordHeaderSize;
        const auto stored = file.subspan(static_cast<std::size_t>(payload), h.stored_size);
        bool good = true;
        switch (h.kind) {
        case kSpirv:
        case kDriverBinary: {
            auto& index = tables.index[h.kind];
            if (!index.contains(h.id) && !Charge(tables, budget, kEntryCost)) {
                good = false;
                break;
            }
            index[h.id] = IndexEntry{payload, h.aux, h.stored_size, h.raw_size, h.sub};
            break;
        }
        case kDictionary:
            // A dictionary zstd cannot load is skipped: it damages only the records made with it.
            // So is one larger than training makes, which zstd would otherwise copy and index.
            // Training writes a kind's dictionary only while it has none, so a second one that
            // loaded is damage. zstd reads a dictionary whole before it refuses it, so each one
            // is charged its bytes and an entry whether it loads or not.
            if (h.sub <= 1 && h.stored_size <= kMaxDictionarySize) {
                DictionarySlot& slot = *tables.slots[h.sub];
                if (slot.HasDictionary() || !Charge(tables, budget, std::uint64_t{h.stored_size} + kEntryCost)) {
                    good = false;
                } else {
                    InstallDictionary(slot, stored);
                }
            }
            break;
        case kWadKeyLists:
            // A list replaces the archive's earlier ones whole: those are never read.
            if (!lists.contains(h.id) && !Charge(tables, budget, kEntryCost)) {
                good = false;
                break;
            }
            lists[h.id] = ListRecord{pos, h};
            break;
        case kStagePairs:
            good = LoadPairs(stored, h, tables, budget, true);
            break;
        case kReservedPairs:
            good = LoadPairs(stored, h, tables, budget, false);
            break;
        default:
            good = false;
            break;
        }
        if (!good) {
            return pos;
        }
        pos = payload + h.stored_size;
    }
    return file.size();
}

} // namespace

std::uint64_t LoadRecords(std::span<const std::uint8_t> whole, Tables& tables, std::uint64_t budget) {
    // Records past the length limit are never read: the file is cut back before them.
    const auto file = whole.first(static_cast<std::size_t>(std::min<std::uint64_t>(whole.size(), kMaxFileLength)));
    for (auto part = file;;) {
        tables.budget_spent = false;
        std::unordered_map<std::uint64_t, ListRecord> lists;
        const std::uint64_t end = WalkRecords(part, tables, budget, lists);
        const bool spent = tables.budget_spent;
        const std::uint64_t damaged = LoadLastLists(part, lists, tables, budget);
        // Only the walk tells whether it stopped at the budget; a list left unread does not.
        tables.budget_spent = spent;
        if (damaged >= end) {
            if (spent) {
                IndexPastTheBudget(part, end, tables, budget);
            }
            return end;
        }
        // A damaged list is where the file's good records end: the tables are made again from
        // the records before it only.
        tables = Tables{};
        part = part.first(static_cast<std::size_t>(damaged));
    }
}

bool DecompressExact(ZSTD_DCtx_s* dctx, const ZSTD_DDict_s* ddict, std::span<const std::uint8_t> stored,
                     std::uint32_t raw_size, std::vector<std::uint8_t>& out) {
    out.clear();
    // A frame that cannot produce raw_size bytes is refused before the buffer is made, so a
    // hostile size costs no allocation.
    const unsigned long long bound = ZSTD_decompressBound(stored.data(), stored.size());
    if (bound == ZSTD_CONTENTSIZE_ERROR || bound < raw_size) {
        return false;
    }
    std::vector<std::uint8_t> buffer(raw_size);
    std::size_t done;
    ZSTD_DCtx* own = nullptr;
    if (dctx == nullptr) {
        own = ZSTD_createDCtx();
        if (own == nullptr) {
            return false;
        }
        dctx = own;
    }
    if (ddict != nullptr) {
        done = ZSTD_decompress_usingDDict(dctx, buffer.data(), buffer.size(), stored.data(), stored.size(), ddict);
    } else {
        done = ZSTD_decompress_usingDict(dctx, buffer.data(), buffer.size(), stored.data(), stored.size(), nullptr, 0);
    }
    if (own != nullptr) {
        ZSTD_freeDCtx(own);
    }
    if (ZSTD_isError(done) || done != raw_size) {
        return false;
    }
    out = std::move(buffer);
    return true;
}

std::vector<std::uint8_t> DecodeRecord(ZSTD_DCtx_s* dctx, std::span<const std::uint8_t> stored,
                                       std::uint32_t raw_size, std::uint32_t dictionary_id,
                                       const ZSTD_DDict_s* ddict) {
    std::vector<std::uint8_t> out;
    if (raw_size == 0) {
        return out;
    }
    // 0 both for a frame without dictionary and for one whose header does not parse.
    const unsigned frame_dict = ZSTD_getDictID_fromFrame(stored.data(), stored.size());
    const ZSTD_DDict_s* use = nullptr;
    if (frame_dict != 0) {
        if (frame_dict != dictionary_id || ddict == nullptr) {
            return out;
        }
        use = ddict;
    }
    DecompressExact(dctx, use, stored, raw_size, out);
    return out;
}

} // namespace Gpu::ShaderCacheFile
