#pragma once
// The process-wide shader cache: translated SPIR-V and driver binaries kept across runs in one
// append-only file of the `shader_cache` folder, with the in-memory tables that find them by
// stage key, content id and binary key.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "gpu/cache/shader_cache_file.h"
#include "host/file_map.h"

namespace Gpu {

struct CachedShader {
    std::uint32_t stage = 0;
    std::uint64_t export_mask = 0;
    std::vector<std::uint32_t> words;
};

struct CachedBinary {
    std::uint64_t export_mask = 0;
    std::vector<std::uint8_t> bytes;
};

class ShaderCache {
public:
    using RecordHeader = ShaderCacheFile::RecordHeader;
    using IndexEntry = ShaderCacheFile::IndexEntry;
    using WadKeyLists = ShaderCacheFile::WadKeyLists;
    using DictionarySlot = ShaderCacheFile::DictionarySlot;

    // One read-only mapping of the whole file, shared by the cache and its readers; a reader
    // holding an older, shorter view keeps it alive after a longer one is installed.
    class View {
    public:
        bool Map(const std::filesystem::path& path);
        const std::uint8_t* data() const { return file_.data(); }
        std::uint64_t size() const { return file_.size(); }
        std::span<const std::uint8_t> Bytes() const { return {file_.data(), static_cast<std::size_t>(file_.size())}; }

    private:
        Host::MappedFile file_;
    };

    struct PendingShader {
        std::uint64_t stage_key = 0;
        std::uint64_t export_mask = 0;
        std::uint32_t stage = 0;
        std::shared_ptr<const CachedShader> shader;
    };

    // Dictionaries are trained once a kind has collected this many samples...
    static constexpr std::size_t kTrainAtSamples = 256;
    // ...and, at exit, from at least this many.
    static constexpr std::size_t kMinTrainSamples = 16;
    // Samples stop being collected past this many bytes.
    static constexpr std::size_t kMaxSampleBytes = 0x1FFFFFF;
    // The pending pair list is written at once when it reaches this many pairs.
    static constexpr std::size_t kPairFlushCount = 4096;
    // Modules read from the file are kept for later lookups up to this many bytes in all (1 GiB);
    // past it they are handed out without being kept, so records that decompress far beyond
    // their stored size cannot pile up.
    static constexpr std::uint64_t kLoadedShaderBudget = 0x40000000;

    ShaderCache() = default;
    ShaderCache(const ShaderCache&) = delete;
    ShaderCache& operator=(const ShaderCache&) = delete;

    // The process-wide cache, made on first use.
    static ShaderCache& Instance();

    // "aot-hash2-aes.cache" and its three siblings, by AOT flag and piece-hash choice.
    static std::string FileName(bool aot);

    // Opens, checks, cuts back or creates the cache file below `user_folder` and loads its
    // tables; returns (and keeps) whether the cache is enabled. Called once, before any other
    // use. Throws std::filesystem::filesystem_error when the folder cannot be made.
    bool Open(const std::filesystem::path& user_folder, bool aot);
    bool Enabled() const { return enabled_.load(std::memory_order_acquire); }
    bool Aot() const { return aot_; }
    const std::filesystem::path& Folder() const { return folder_; }
    std::filesystem::path FilePath() const;
    std::uint64_t FileLength() const;

    // A view reaching at least `end`, mapping the file again when the current one is shorter.
    std::shared_ptr<const View> GetView(std::uint64_t end);
    // The raw payload of a kind-0 or kind-1 record; empty when it cannot be read.
    std::vector<std::uint8_t> ReadRecord(std::uint32_t kind, const IndexEntry& entry);
    // Compresses and appends one record (kinds 0, 1, 3, 4 and 5); true when it reached the file.
    bool WriteRecord(std::uint32_t kind, std::uint32_t sub, std::uint64_t id, std::uint64_t aux,
                     std::span<const std::uint8_t> payload);
    // Appends the pending pair list as kind-4 records, empties it and syncs the file. Every
    // record reaches the file (not a buffer) before its write returns, so a killed process loses
    // nothing that was reported written; the sync makes it survive a system crash too.
    void FlushPairs();
    // Brings every appended record to the disk.
    bool Sync();

    // The content id of a module: the seeded piece hash of its bytes with the export mask as
    // seed, made odd so that it is never 0.
    static std::uint64_t ContentId(const std::uint32_t* words, std::size_t count, std::uint64_t export_mask);

    bool HasShader(std::uint64_t stage_key) const;
    std::uint64_t ContentIdOf(std::uint64_t stage_key) const;
    bool HasBinary(std::uint64_t binary_key) const;
    std::shared_ptr<const CachedShader> FindShader(std::uint64_t stage_key);
    std::shared_ptr<const CachedBinary> FindBinary(std::uint64_t binary_key);
    // Writes the module once per content and maps the stage key to it; returns the content id,
    // 0 when the record could not be written.
    std::uint64_t StoreShader(std::uint64_t stage_key, std::uint32_t stage, std::uint64_t export_mask,
                              const std::uint32_t* words, std::size_t count,
                              std::shared_ptr<const CachedShader> shared = {});
    // Writes a driver binary unless it is cached or being written; false when nothing was written.
    bool StoreBinary(std::uint64_t binary_key, std::uint64_t export_mask, std::span<const std::uint8_t> bytes);
    // Hands a just-translated shader over for a later write; findable at once (JIT mode only).
    void QueueShaderWrite(std::uint64_t stage_key, std::uint32_t stage, std::uint64_t export_mask,
                          const std::uint32_t* words, std::size_t count);

    // Trains the kind's dictionary from at least `min_samples` collected samples and appends it.
    void TrainDictionary(std::uint32_t kind, std::size_t min_samples = kMinTrainSamples);

    // Read-only views of the tables, for the cache's own tools and tests.
    std::size_t IndexSize(std::uint32_t kind) const;
    bool KeyLists(std::uint64_t archive_id, WadKeyLists& out) const;
    std::uint32_t DictionaryId(std::uint32_t kind) const;
    std::size_t PendingPairCount() const;
    std::size_t PendingWriteCount() const;
    // Bytes of the modules read from the file that are kept, and the budget for them (tests).
    std::uint64_t LoadedShaderBytes() const;
    void SetLoadedShaderBudget(std::uint64_t bytes);

private:
    // All with the exclusive lock held.
    void ResetDictionaries();
    void ClearLoadedTables();
    bool AppendLocked(const RecordHeader& header, std::span<const std::uint8_t> stored);
    void WritePairsLocked(std::uint32_t kind, std::vector<std::pair<std::uint64_t, std::uint64_t>>& list);
    void TrainDictionaryLocked(std::uint32_t kind, std::size_t min_samples);
    // Cuts the file back to `end` bytes, keeping everything before; false when it could not.
    bool CutBack(std::uint64_t end);

    std::atomic<bool> enabled_{false};
    bool aot_ = false;
    std::filesystem::path folder_;
    std::filesystem::path path_;

    mutable std::shared_mutex mutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<const CachedShader>> loaded_;
    std::uint64_t loaded_bytes_ = 0; // of the modules FindShader read and kept
    std::uint64_t loaded_budget_ = kLoadedShaderBudget;
    ShaderCacheFile::Tables tables_;
    std::unordered_set<std::uint64_t> in_flight_[2];
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pending_pairs_;
    std::unordered_map<std::uint64_t, std::shared_ptr<const CachedShader>> pending_writes_;
    std::shared_ptr<const View> view_;
    std::uint64_t file_length_ = 0;
    Host::WriteFile stream_;
    bool stream_good_ = false;

    std::mutex pending_queue_mutex_;
    std::vector<PendingShader> pending_queue_;
};

} // namespace Gpu
