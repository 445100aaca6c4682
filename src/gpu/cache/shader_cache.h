#pragma once
// The process-wide shader cache: translated SPIR-V and driver binaries kept across runs in one
// append-only file of the `shader_cache` folder, with the in-memory tables that find them by
// stage key, content id and binary key.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "gpu/cache/shader_cache_file.h"
#include "host/file_map.h"

namespace Gpu {

class RecipeStore;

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

    // One shader an archive uses, as the ahead-of-time build lists it.
    struct UsedShader {
        std::uint64_t stage_key = 0;
        std::uint64_t binary_key = 0; // 0 without driver binaries
        std::uint32_t stage = 0;
    };
    // The range of the file one prefetch covers.
    struct Piece {
        std::uint64_t offset = 0;
        std::uint64_t end = 0;
        bool operator==(const Piece&) const = default;
    };
    // Counted by the compile pool and the pipeline requests; the monitor calls the compile work
    // idle when both pairs agree.
    struct Progress {
        std::atomic<std::uint32_t> shaders_finished{0};
        std::atomic<std::uint32_t> shaders_requested{0};
        std::atomic<std::uint32_t> pipelines_finished{0};
        std::atomic<std::uint32_t> pipelines_requested{0};
        std::atomic<std::uint64_t> shaders_finished64{0};
        std::atomic<std::uint64_t> shaders_requested64{0};
    };
    // 0 the shader was ready, 1 it was made ready now, 2 or more it failed.
    using MakeReadyHook = std::function<int(std::uint64_t stage_key, std::uint64_t binary_key, std::uint32_t stage)>;
    using ReadAheadDoneHook = std::function<void()>;
    using WriteDoneHook = std::function<void(bool final)>;
    using LineSink = std::function<void(std::string_view line)>;

    // Records closer than this (512 KiB) are prefetched as one piece.
    static constexpr std::uint64_t kPieceGap = 0x80000;
    // The monitor samples every 500 ms and looks at the last four samples.
    static constexpr std::chrono::milliseconds kMonitorPeriod{500};
    static constexpr std::uint64_t kLoadingBytes = 128ull << 20;
    static constexpr std::uint32_t kLoadingWads = 2;
    static constexpr std::size_t kBurstShaders = 100;

    ShaderCache();
    // Stops and joins the cache's threads.
    ~ShaderCache();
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
    // Appends the pending pair list without the sync: enough for the records to outlive a killed
    // process, at a fraction of the cost.
    void WritePairs();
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
    // 0 when the record could not be written. `written`, when given, tells whether this call
    // wrote the record (the content was new).
    std::uint64_t StoreShader(std::uint64_t stage_key, std::uint32_t stage, std::uint64_t export_mask,
                              const std::uint32_t* words, std::size_t count,
                              std::shared_ptr<const CachedShader> shared = {}, bool* written = nullptr);
    // Writes a driver binary unless it is cached or being written; false when nothing was written.
    bool StoreBinary(std::uint64_t binary_key, std::uint64_t export_mask, std::span<const std::uint8_t> bytes);
    // Hands a just-translated shader over for a later write; findable at once (JIT mode only).
    void QueueShaderWrite(std::uint64_t stage_key, std::uint32_t stage, std::uint64_t export_mask,
                          const std::uint32_t* words, std::size_t count);

    // Trains the kind's dictionary from at least `min_samples` collected samples and appends it.
    void TrainDictionary(std::uint32_t kind, std::size_t min_samples = kMinTrainSamples);

    // The game opened a file of an archive (its upper-cased name); counted always, and in AOT
    // mode queued for read-ahead the first time.
    void NoteWadOpened(std::string_view name);
    // Reads an archive the game has opened ahead again after its lists changed.
    void QueueWadStream(const std::string& name, std::uint64_t archive_id);
    // Replaces an archive's list of the shaders that are in the cache; the build merges instead.
    void SetUsedShadersForTest(std::uint64_t archive_id, std::vector<UsedShader> shaders);
    // Adds to an archive's list, each shader once: archives of one name share their lists.
    void MergeUsedShaders(std::uint64_t archive_id, std::vector<UsedShader> shaders);
    // Adds keys to an archive's stored key lists (each kept sorted, each key once). When they grew,
    // `payload` receives the lists as a kind-3 record holds them and true is returned.
    bool MergeKeyLists(std::uint64_t archive_id, std::span<const std::uint64_t> stage_keys,
                       std::span<const std::uint64_t> binary_keys, std::vector<std::uint8_t>& payload);
    // Bytes mapped into or written to guest memory, which tell the monitor the game is loading.
    void AddStreamedBytes(std::uint64_t bytes) { streamed_bytes_.fetch_add(bytes, std::memory_order_relaxed); }
    Progress& progress() { return progress_; }

    // Marks writes as pending and wakes the monitor thread, starting it on first use.
    void StartMonitor();
    // Writes the pending shaders, the recipe journal and the pair list, then calls the write-done
    // hook; a final batch stores its shaders on several writer threads. One batch at a time.
    void WriteBatch(std::string_view reason, bool final);
    // The exit batch, then the dictionaries due and a sync of the file.
    void FlushAtExit();
    // What the monitor writes for, from the last two seconds' sums and the queue: a reason, or none.
    static std::optional<std::string> BatchReason(std::uint64_t streamed_bytes, std::uint32_t opened_wads,
                                                  std::size_t queued, bool idle);
    // Entries sorted by offset merged into prefetch pieces.
    static std::vector<Piece> MergePieces(std::vector<IndexEntry> entries);

    void SetMakeReadyHook(MakeReadyHook hook);
    void SetReadAheadDoneHook(ReadAheadDoneHook hook);
    void SetWriteDoneHook(WriteDoneHook hook);
    // Where the read-ahead report goes: the log's line sink unless replaced.
    void SetLineSinkForTest(LineSink sink);
    // Writer threads of the exit batch at most (the configured shader threads).
    void SetShaderThreads(std::uint32_t count);
    // The journal the write batches flush, and which is told about this cache; none: no recipes.
    void SetRecipeStore(RecipeStore* store);

    // Batches written so far; waits until at least `count` have been, or the timeout passed.
    std::uint64_t BatchesWrittenForTest() const;
    bool WaitForBatchesForTest(std::uint64_t count, std::chrono::milliseconds timeout) const;
    std::uint32_t OpenedWads() const { return opened_wads_.load(std::memory_order_relaxed); }

    // Read-only views of the tables, for the cache's own tools and tests.
    std::size_t IndexSizeForTest(std::uint32_t kind) const;
    bool KeyListsForTest(std::uint64_t archive_id, WadKeyLists& out) const;
    std::vector<UsedShader> UsedShadersForTest(std::uint64_t archive_id) const;
    std::uint32_t DictionaryIdForTest(std::uint32_t kind) const;
    std::size_t PendingPairCountForTest() const;
    std::size_t PendingWriteCountForTest() const;
    // Bytes of the modules read from the file that are kept, and the budget for them (tests).
    std::uint64_t LoadedShaderBytesForTest() const;
    void SetLoadedShaderBudgetForTest(std::uint64_t bytes);

private:
    // All with the exclusive lock held.
    void ResetDictionaries();
    void ClearLoadedTables();
    // Forgets a kind-0 record whose words are no SPIR-V of its content id, and every key of it.
    void DropDamagedShader(std::uint64_t stage_key, std::uint64_t content);
    bool AppendLocked(const RecordHeader& header, std::span<const std::uint8_t> stored);
    void WritePairsLocked(std::uint32_t kind, std::vector<std::pair<std::uint64_t, std::uint64_t>>& list);
    void TrainDictionaryLocked(std::uint32_t kind, std::size_t min_samples);
    // Cuts the file back to `end` bytes, keeping everything before; false when it could not.
    bool CutBack(std::uint64_t end);

    void StartReadAhead();
    void ReadAheadMain(std::stop_token stop);
    void MonitorMain(std::stop_token stop);
    // Prefetches the entries' records; adds the bytes and pieces it covered.
    void ReadAhead(std::vector<IndexEntry> entries, std::uint64_t& bytes, std::uint64_t& pieces);
    // The kind-0 entry of a stage key's content, with the lock held.
    bool ShaderEntryOf(std::uint64_t stage_key, IndexEntry& out) const;
    void StoreTaken(const PendingShader& shader);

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

    std::unordered_map<std::uint64_t, std::vector<UsedShader>> used_shaders_; // under mutex_
    Progress progress_;
    std::atomic<std::uint64_t> streamed_bytes_{0};
    std::atomic<std::uint32_t> opened_wads_{0};
    std::atomic<bool> pending_{false};
    std::uint32_t shader_threads_ = 1;
    RecipeStore* recipes_ = nullptr;

    std::mutex batch_mutex_; // one write batch at a time, so the exit batch follows a running one
    mutable std::mutex batches_mutex_;
    mutable std::condition_variable batches_cv_;
    std::uint64_t batches_ = 0;

    std::mutex hook_mutex_a_; // before mutex_, never after it
    MakeReadyHook make_ready_;
    ReadAheadDoneHook read_ahead_done_;
    std::mutex hook_mutex_b_;
    WriteDoneHook write_done_;
    std::mutex sink_mutex_;
    LineSink sink_;

    std::mutex stream_mutex_;
    std::condition_variable_any stream_cv_;
    std::deque<std::string> stream_queue_;
    std::unordered_set<std::uint64_t> queued_archives_;

    std::mutex monitor_mutex_;
    std::condition_variable_any monitor_cv_;
    // Declared last: destroyed (stopped and joined) before everything they use.
    std::jthread monitor_;
    std::jthread read_ahead_;
};

} // namespace Gpu
