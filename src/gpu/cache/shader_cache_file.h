#pragma once
// The shader cache file: a 12-byte header and then records, each a 32-byte record header
// followed by its stored bytes, little-endian, without padding. This is the one bounded reader of
// that format: everything that looks at the file's bytes goes through it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

struct ZSTD_CDict_s;
struct ZSTD_DDict_s;
struct ZSTD_DCtx_s;

namespace Gpu::ShaderCacheFile {

inline constexpr std::array<std::uint8_t, 12> kFileHeader = {'Z', 'P', 'S', 'C', 3, 0, 0, 0, 5, 0, 0, 0};
inline constexpr std::uint64_t kRecordHeaderSize = 32;
// Neither size field of a good record exceeds this (256 MiB).
inline constexpr std::uint32_t kMaxRecordSize = 0x10000000;
// Dictionaries are trained to at most this many bytes.
inline constexpr std::size_t kMaxDictionarySize = 262144;
// The file never grows past this (2 GiB): appends that would are refused, and records of a
// longer file from there on are cut off at open.
inline constexpr std::uint64_t kMaxFileLength = 0x80000000;
// What loading the records at open may cost, all tables together (64 MiB): every record header
// read, every payload read and every payload decompressed, kept or not, and the entries the tables
// gain. Lists compress so well that a small file could otherwise ask for gigabytes, and a file of
// records that are read and dropped would otherwise be read whole.
inline constexpr std::uint64_t kLoadBudget = 0x4000000;
// What one loaded table entry is counted as (the entry with its hash-table node).
inline constexpr std::uint64_t kEntryCost = 64;
inline constexpr int kCompressionLevel = 3;

enum Kind : std::uint32_t {
    kSpirv = 0,         // id content id, aux export mask, sub stage
    kDriverBinary = 1,  // id binary key, aux export mask
    kDictionary = 2,    // sub the kind it serves; stored uncompressed
    kWadKeyLists = 3,   // id archive id; u64 n, n stage keys, then binary keys
    kStagePairs = 4,    // {stage key, content id} pairs
    kReservedPairs = 5, // pairs of two u64, checked and otherwise ignored
};

struct RecordHeader {
    std::uint64_t id = 0;
    std::uint64_t aux = 0;
    std::uint32_t kind = 0;
    std::uint32_t sub = 0;
    std::uint32_t raw_size = 0;
    std::uint32_t stored_size = 0;
};

// Where a record of kind 0 or 1 keeps its stored bytes, and what it holds.
struct IndexEntry {
    std::uint64_t offset = 0; // of the stored bytes: the record's offset + 32
    std::uint64_t aux = 0;
    std::uint32_t stored_size = 0;
    std::uint32_t raw_size = 0;
    std::uint32_t sub = 0;
};

struct WadKeyLists {
    std::vector<std::uint64_t> stage_keys;
    std::vector<std::uint64_t> binary_keys;
};

// The trained dictionary of kind 0 or 1, or the samples collected to train it.
struct DictionarySlot {
    std::vector<std::uint8_t> samples;
    std::vector<std::uint64_t> sample_sizes;
    std::shared_ptr<const ZSTD_CDict_s> cdict; // compression level 3
    std::shared_ptr<const ZSTD_DDict_s> ddict;
    std::uint32_t id = 0;

    bool HasDictionary() const { return cdict != nullptr; }
};

// What loading the records fills.
struct Tables {
    std::unordered_map<std::uint64_t, IndexEntry> index[2]; // kinds 0 and 1
    std::unordered_map<std::uint64_t, std::uint64_t> stage_keys;
    std::unordered_map<std::uint64_t, WadKeyLists> key_lists;
    std::unique_ptr<DictionarySlot> slots[2] = {std::make_unique<DictionarySlot>(),
                                                std::make_unique<DictionarySlot>()};
    // What loading has cost so far, as charged against the load budget.
    std::uint64_t charged_bytes = 0;
    // Set when the walk stopped at a well-formed record that the budget had no room left for; a
    // record that alone costs more than the whole budget is damage instead.
    bool budget_spent = false;
};

bool HeaderValid(std::span<const std::uint8_t> file);
std::array<std::uint8_t, kRecordHeaderSize> EncodeRecordHeader(const RecordHeader& header);
// The header of the record at `pos` when the header and the stored bytes both lie inside the
// file and neither size is above the limit; false otherwise.
bool ReadRecordHeader(std::span<const std::uint8_t> file, std::uint64_t pos, RecordHeader& out);

// The id a zstd dictionary carries: the u32 at offset 4 when it starts with the dictionary magic.
std::uint32_t DictionaryIdOf(std::span<const std::uint8_t> dictionary);
// Makes both dictionaries of a slot from the dictionary bytes (copied); false, with the slot
// unchanged, when zstd rejects them.
bool InstallDictionary(DictionarySlot& slot, std::span<const std::uint8_t> dictionary);

// Walks the records from the end of the header, filling `tables`; for every id the last good
// record wins. Returns the position of the first bad record, or the file's size when every record
// is good. The header itself must have been checked. Beside the records the format refuses, the
// walk also stops at a record header of zeros (never written: content ids are odd and frames never
// empty; it is what a file extended by a hole or a lost tail reads as), at the first record whose
// cost would take the walk past `budget` bytes (see kLoadBudget; `tables.budget_spent` tells that
// stop from damage), and at kMaxFileLength. An archive's key lists are read after the walk, from
// its last record only (the walk charges each archive an entry): the lists a run rewrites as they
// grow would otherwise spend the budget before the shaders behind them. A list the remaining
// budget has no room for is left unread and stops nothing (one that does not decode is damage).
// Behind a stop at the budget, the records of kinds 0 and 1 are still indexed from their headers,
// within an allowance as large as the budget: their ids are known, so they are not stored again.
std::uint64_t LoadRecords(std::span<const std::uint8_t> file, Tables& tables, std::uint64_t budget = kLoadBudget);

// Decompresses a zstd frame into exactly `raw_size` bytes with `dctx` (nullptr: a fresh one) and
// `ddict` (nullptr: none). False unless the output is exactly that long.
bool DecompressExact(ZSTD_DCtx_s* dctx, const ZSTD_DDict_s* ddict, std::span<const std::uint8_t> stored,
                     std::uint32_t raw_size, std::vector<std::uint8_t>& out);
// The raw payload of a kind-0 or kind-1 record whose stored bytes are `stored`: decompressed
// without a dictionary when its frame names none, with the slot's when it names the slot's id;
// empty when the frame names another dictionary, the raw size is 0 or the length is wrong.
std::vector<std::uint8_t> DecodeRecord(ZSTD_DCtx_s* dctx, std::span<const std::uint8_t> stored,
                                       std::uint32_t raw_size, std::uint32_t dictionary_id,
                                       const ZSTD_DDict_s* ddict);

} // namespace Gpu::ShaderCacheFile
