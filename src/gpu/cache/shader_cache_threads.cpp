// The shader cache's background work: the read-ahead thread that prefetches an archive's records
// when the game opens it, the monitor thread that decides when pending shaders are written, the
// write batches with their writer threads, and the exit flush.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <sys/mman.h>
#include <unistd.h>
#include <xxhash.h>

#include "gpu/cache/recipe_store.h"
#include "gpu/cache/shader_cache.h"
#include "host/thread.h"
#include "orbis/common/log.h"

namespace Gpu {

namespace File = ShaderCacheFile;

namespace {

using Clock = std::chrono::steady_clock;

// Two long-lived threads, started on first need, keep file work off the calling threads. Archive
// names pass through stream_queue_ to ReadAheadMain, which copies index entries under mutex_,
// requests the pages of the used shaders, runs the make-ready hook on them and then requests the
// archive's remaining records. StartMonitor sets pending_ and wakes MonitorMain, which samples the
// load counters until a batch is due and calls WriteBatch; FlushAtExit calls the same method with
// writer threads. Separate mutexes guard the tables, the two queues, the hooks, the batches and
// the log sink, so a slow step in one path does not hold up the others.
double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Hashes the name byte for byte, so two spellings of one archive give two ids. The id is the key
// of queued_archives_, used_shaders_ and the key lists, so they must all be filled with the same
// spelling.
std::uint64_t ArchiveId(std::string_view name) {
    return XXH3_64bits(name.data(), name.size());
}

} // namespace

// ReadAheadMain calls the hook with this mutex held, so the setter waits for a call in progress,
// and the old hook does not run after it returns. An empty hook switches the make-ready step off.
void ShaderCache::SetMakeReadyHook(MakeReadyHook hook) {
    std::lock_guard lock(hook_mutex_a_);
    make_ready_ = std::move(hook);
}

// Runs once per pass over an archive that has used shaders, between the make-ready calls and the
// reading of the remaining records.
void ShaderCache::SetReadAheadDoneHook(ReadAheadDoneHook hook) {
    std::lock_guard lock(hook_mutex_a_);
    read_ahead_done_ = std::move(hook);
}

// Has its own mutex, so the end of a batch does not wait for a make-ready call that is still
// running.
void ShaderCache::SetWriteDoneHook(WriteDoneHook hook) {
    std::lock_guard lock(hook_mutex_b_);
    write_done_ = std::move(hook);
}

// A set sink receives the read-ahead lines in place of the log; an empty one sends them to the log
// again.
void ShaderCache::SetLineSinkForTest(LineSink sink) {
    std::lock_guard lock(sink_mutex_);
    sink_ = std::move(sink);
}

void ShaderCache::SetShaderThreads(std::uint32_t count) {
    std::lock_guard lock(batch_mutex_);
    // At least one: with zero, the final batch would start no writer thread and drop the shaders
    // it had taken from the queue.
    shader_threads_ = std::max(1u, count);
}

// Waits for a running batch, because WriteBatch uses the store under the same mutex. The pointer
// is kept as it is, so the store must outlive its use here or be replaced first; null detaches it.
void ShaderCache::SetRecipeStore(RecipeStore* store) {
    std::lock_guard lock(batch_mutex_);
    recipes_ = store;
    if (store != nullptr) {
        store->SetShaderCache(this);
    }
}

// Replaces the whole list and keeps the given order and duplicates, unlike MergeUsedShaders.
void ShaderCache::SetUsedShadersForTest(std::uint64_t archive_id, std::vector<UsedShader> shaders) {
    std::unique_lock lock(mutex_);
    used_shaders_[archive_id] = std::move(shaders);
}

// Adds the shaders to the archive's list and leaves it sorted without duplicates: {A, B} merged
// with {B, C} gives {A, B, C}. The sorted order is also the order in which ReadAheadMain makes the
// shaders ready.
void ShaderCache::MergeUsedShaders(std::uint64_t archive_id, std::vector<UsedShader> shaders) {
    std::unique_lock lock(mutex_);
    std::vector<UsedShader>& list = used_shaders_[archive_id];
    list.insert(list.end(), shaders.begin(), shaders.end());
    const auto order = [](const UsedShader& a, const UsedShader& b) {
        return std::tie(a.stage_key, a.binary_key, a.stage) < std::tie(b.stage_key, b.binary_key, b.stage);
    };
    // Must compare the same fields as the sort order above: std::unique removes only neighbours,
    // and the sort is what brings equal entries together.
    const auto same = [](const UsedShader& a, const UsedShader& b) {
        return a.stage_key == b.stage_key && a.binary_key == b.binary_key && a.stage == b.stage;
    };
    std::sort(list.begin(), list.end(), order);
    list.erase(std::unique(list.begin(), list.end(), same), list.end());
}

std::vector<ShaderCache::UsedShader> ShaderCache::UsedShadersForTest(std::uint64_t archive_id) const {
    std::shared_lock lock(mutex_);
    const auto it = used_shaders_.find(archive_id);
    return it == used_shaders_.end() ? std::vector<UsedShader>{} : it->second;
}

// Merges new keys into the archive's lists and builds the record for the full lists, not only for
// the additions. Returns false and leaves payload untouched when no key was new.
bool ShaderCache::MergeKeyLists(std::uint64_t archive_id, std::span<const std::uint64_t> stage_keys,
                                std::span<const std::uint64_t> binary_keys, std::vector<std::uint8_t>& payload) {
    std::unique_lock lock(mutex_);
    WadKeyLists& lists = tables_.key_lists[archive_id];
    const std::size_t before = lists.stage_keys.size() + lists.binary_keys.size();
    const auto merge = [](std::vector<std::uint64_t>& to, std::span<const std::uint64_t> from) {
        to.insert(to.end(), from.begin(), from.end());
        std::sort(to.begin(), to.end());
        to.erase(std::unique(to.begin(), to.end()), to.end());
    };
    merge(lists.stage_keys, stage_keys);
    merge(lists.binary_keys, binary_keys);
    // Merging drops only duplicates, so for lists that already were free of them an unchanged
    // total means that no key was added.
    if (lists.stage_keys.size() + lists.binary_keys.size() == before) {
        return false;
    }
    // Layout: the number of stage keys, the stage keys, then the binary keys, 8 bytes each. With 2
    // stage keys and 3 binary keys the payload has 8 * (1 + 2 + 3) = 48 bytes and the binary keys
    // start at byte 24; their count follows from the size.
    const std::uint64_t n = lists.stage_keys.size();
    payload.resize(8 * (1 + n + lists.binary_keys.size()));
    std::memcpy(payload.data(), &n, 8);
    std::copy(lists.stage_keys.begin(), lists.stage_keys.end(), reinterpret_cast<std::uint64_t*>(payload.data()) + 1);
    std::copy(lists.binary_keys.begin(), lists.binary_keys.end(),
              reinterpret_cast<std::uint64_t*>(payload.data()) + 1 + n);
    return true;
}

void ShaderCache::NoteWadOpened(std::string_view name) {
    // Counted before the checks, so the monitor sees loading activity even when read-ahead is off
    // or the archive was opened before. Relaxed is enough because no other data is published
    // through the counter.
    opened_wads_.fetch_add(1, std::memory_order_relaxed);
    if (!Enabled() || !aot_) {
        return;
    }
    {
        std::lock_guard lock(stream_mutex_);
        // The id stays in the set after the archive is read, so opening it again queues nothing.
        // QueueWadStream uses the same set to tell which archives have been opened.
        if (!queued_archives_.insert(ArchiveId(name)).second) {
            return;
        }
        stream_queue_.emplace_back(name);
    }
    stream_cv_.notify_one();
}

// Asks for another pass over an opened archive. A name still in the queue is not added twice,
// since its coming pass looks up the lists as they are then; one already taken from the queue is
// added again.
void ShaderCache::QueueWadStream(const std::string& name, std::uint64_t archive_id) {
    {
        std::lock_guard lock(stream_mutex_);
        // An archive the game has not opened yet is read ahead when it does.
        if (!queued_archives_.contains(archive_id) ||
            std::find(stream_queue_.begin(), stream_queue_.end(), name) != stream_queue_.end()) {
            return;
        }
        stream_queue_.push_back(name);
    }
    stream_cv_.notify_one();
}

// Treats the executable as an archive that is already open, so QueueWadStream accepts its id as
// well. The name is queued before the thread starts, and the new thread finds it without a notify
// because its wait tests the queue before sleeping.
void ShaderCache::StartReadAhead() {
    {
        std::lock_guard lock(stream_mutex_);
        queued_archives_.insert(ArchiveId("EBOOT"));
        stream_queue_.emplace_back("EBOOT");
    }
    if (!read_ahead_.joinable()) {
        read_ahead_ = std::jthread([this](std::stop_token stop) { ReadAheadMain(stop); });
    }
}

// Looks up in two steps, from the stage key to the SPIR-V record's key and from there to its index
// entry. The caller must hold mutex_, as no lock is taken here; out is unchanged when either step
// fails.
bool ShaderCache::ShaderEntryOf(std::uint64_t stage_key, IndexEntry& out) const {
    const auto k = tables_.stage_keys.find(stage_key);
    if (k == tables_.stage_keys.end()) {
        return false;
    }
    const auto& index = tables_.index[File::kSpirv];
    const auto e = index.find(k->second);
    if (e == index.end()) {
        return false;
    }
    out = e->second;
    return true;
}

// Joins entries that overlap, touch or lie at most kPieceGap bytes apart. After an entry of 100
// bytes at offset 0, one at 100 + kPieceGap still joins the piece and one a byte later starts a
// new one. Sorting first makes it enough to compare with the last piece.
std::vector<ShaderCache::Piece> ShaderCache::MergePieces(std::vector<IndexEntry> entries) {
    std::sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) { return a.offset < b.offset; });
    std::vector<Piece> pieces;
    for (const IndexEntry& e : entries) {
        const std::uint64_t end = e.offset + e.stored_size;
        if (!pieces.empty() && e.offset <= pieces.back().end + kPieceGap) {
            // The maximum matters when an entry lies inside the piece: its smaller end must not
            // shorten it.
            pieces.back().end = std::max(pieces.back().end, end);
        } else {
            pieces.push_back({e.offset, end});
        }
    }
    return pieces;
}

// Requests the pages of the entries and adds to the caller's totals. The byte total includes the
// gaps inside merged pieces, so it can exceed the sum of the stored sizes. Without a view nothing
// is counted.
void ShaderCache::ReadAhead(std::vector<IndexEntry> entries, std::uint64_t& bytes, std::uint64_t& pieces) {
    if (entries.empty()) {
        return;
    }
    // One view has to cover all entries, so it is requested up to the highest end among them.
    std::uint64_t end = 0;
    for (const IndexEntry& e : entries) {
        end = std::max(end, e.offset + e.stored_size);
    }
    const auto view = GetView(end);
    if (view == nullptr) {
        return;
    }
    const std::vector<Piece> merged = MergePieces(std::move(entries));
    // madvise needs a page-aligned start, so each address is rounded down and the length grows by
    // the same amount. With 4096-byte pages, 0x12345 becomes 0x12000 and the request is 0x345
    // bytes longer.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(view->data());
    for (const Piece& p : merged) {
        bytes += p.end - p.offset;
        // The pages stay in the page cache after the view is gone; later reads find them there.
        const std::uintptr_t first = (base + p.offset) & ~(page - 1);
        ::madvise(reinterpret_cast<void*>(first), base + p.end - first, MADV_WILLNEED);
    }
    pieces += merged.size();
}

void ShaderCache::ReadAheadMain(std::stop_token stop) {
    Host::LowerCurrentThreadPriority();
    for (;;) {
        std::string name;
        {
            std::unique_lock lock(stream_mutex_);
            // The wait ends on a stop or on a queued name. The test after it looks at the queue
            // and not at the stop, so names still queued when the stop comes are worked off before
            // the thread returns.
            stream_cv_.wait(lock, stop, [&] { return !stream_queue_.empty(); });
            if (stream_queue_.empty()) {
                return;
            }
            name = std::move(stream_queue_.front());
            stream_queue_.pop_front();
        }
        const auto start = Clock::now();
        const std::uint64_t id = ArchiveId(name);
        std::vector<UsedShader> used;
        std::vector<IndexEntry> first, rest;
        {
            // Entries and the used list are copied here so that the lock is released before the
            // file access and the hook calls below, which can take long.
            std::shared_lock lock(mutex_);
            const auto take = [](const auto& index, std::uint64_t key, std::vector<IndexEntry>& out) {
                const auto e = index.find(key);
                // An entry with stored size 0 has no bytes to read.
                if (e != index.end() && e->second.stored_size != 0) {
                    out.push_back(e->second);
                }
            };
            const auto take_shader = [&](std::uint64_t stage_key, std::vector<IndexEntry>& out) {
                IndexEntry e;
                if (ShaderEntryOf(stage_key, e) && e.stored_size != 0) {
                    out.push_back(e);
                }
            };
            if (const auto u = used_shaders_.find(id); u != used_shaders_.end()) {
                used = u->second;
            }
            // A binary key of 0 means that no driver binary is named; the shader's SPIR-V record
            // is read instead.
            for (const UsedShader& s : used) {
                if (s.binary_key != 0) {
                    take(tables_.index[File::kDriverBinary], s.binary_key, first);
                } else {
                    take_shader(s.stage_key, first);
                }
            }
            if (const auto k = tables_.key_lists.find(id); k != tables_.key_lists.end()) {
                // Stage keys are used only when the archive has no binary keys at all, so SPIR-V
                // is not read alongside the driver binaries.
                if (!k->second.binary_keys.empty()) {
                    for (std::uint64_t key : k->second.binary_keys) {
                        take(tables_.index[File::kDriverBinary], key, rest);
                    }
                } else {
                    for (std::uint64_t key : k->second.stage_keys) {
                        take_shader(key, rest);
                    }
                }
            }
        }
        std::uint64_t bytes = 0, pieces = 0;
        // Must be computed before rest is moved away below.
        const bool listed = !used.empty() || !rest.empty();
        ReadAhead(std::move(first), bytes, pieces);
        std::uint32_t made = 0, were = 0, failed = 0;
        if (!used.empty()) {
            for (const UsedShader& s : used) {
                // Locked anew for each shader, so SetMakeReadyHook can get in between two calls.
                // If it clears the hook, the loop ends and the remaining shaders appear in none of
                // the three counts.
                std::lock_guard lock(hook_mutex_a_);
                if (!make_ready_) {
                    break;
                }
                // 0 means the shader was ready before, 1 that this call made it ready; other
                // results count as failures.
                const int r = make_ready_(s.stage_key, s.binary_key, s.stage);
                (r == 0 ? were : r == 1 ? made : failed) += 1;
            }
            // Called even if the loop above ended early or some shaders failed, so a listener is
            // not left waiting for this archive.
            std::lock_guard lock(hook_mutex_a_);
            if (read_ahead_done_) {
                read_ahead_done_();
            }
        }
        ReadAhead(std::move(rest), bytes, pieces);
        if (listed) {
            char line[320];
            std::snprintf(line, sizeof line,
                          "Shader cache: %s: %.1f MB of binaries read ahead in %llu pieces; of %zu used shaders %u made "
                          "ready, %u were, %u failed (%.0f ms)",
                          name.c_str(), static_cast<double>(bytes) / 1048576.0, static_cast<unsigned long long>(pieces),
                          used.size(), made, were, failed, MillisecondsSince(start));
            std::lock_guard lock(sink_mutex_);
            if (sink_) {
                sink_(line);
            } else {
                Common::Log::WriteLine(line);
            }
        }
    }
}

// Only the call that turns pending_ from false to true goes on; later ones return at once until
// WriteBatch clears the flag.
void ShaderCache::StartMonitor() {
    if (pending_.exchange(true)) {
        return;
    }
    {
        // Taking the mutex between setting the flag and notifying prevents a lost wake-up: the
        // monitor cannot be between its test of pending_ and its sleep while the mutex is held
        // here.
        std::lock_guard lock(monitor_mutex_);
        if (!monitor_.joinable()) {
            monitor_ = std::jthread([this](std::stop_token stop) { MonitorMain(stop); });
        }
    }
    monitor_cv_.notify_one();
}

// Decides whether to write now, and why. Loading is tested first, and either of its limits is
// enough whatever waits in the queue; a compile burst needs both a long queue and no compile in
// progress. No value means keep sampling.
std::optional<std::string> ShaderCache::BatchReason(std::uint64_t streamed_bytes, std::uint32_t opened_wads,
                                                    std::size_t queued, bool idle) {
    char text[96];
    if (streamed_bytes >= kLoadingBytes || opened_wads >= kLoadingWads) {
        std::snprintf(text, sizeof text, "loading: %llu MB streamed, %u WADs in 2 s",
                      static_cast<unsigned long long>(streamed_bytes >> 20), opened_wads);
        return text;
    }
    if (queued >= kBurstShaders && idle) {
        std::snprintf(text, sizeof text, "compile burst: %zu waiting", queued);
        return text;
    }
    return std::nullopt;
}

void ShaderCache::MonitorMain(std::stop_token stop) {
    Host::LowerCurrentThreadPriority();
    std::unique_lock lock(monitor_mutex_);
    for (;;) {
        monitor_cv_.wait(lock, stop, [&] { return pending_.load(); });
        if (stop.stop_requested()) {
            return;
        }
        // A ring of the last four rounds: round 5 overwrites slot 1, so the sums below cover a
        // sliding window of four periods.
        std::uint64_t byte_slots[4] = {};
        std::uint32_t wad_slots[4] = {};
        // Drops activity from before the first pending shader, which would otherwise count as load
        // of the first round.
        streamed_bytes_.store(0);
        opened_wads_.store(0);
        for (std::uint32_t round = 0; pending_.load(); ++round) {
            // Only the time or a stop ends the wait: a wake-up for new work changes nothing here.
            monitor_cv_.wait_until(lock, stop, Clock::now() + kMonitorPeriod, [] { return false; });
            if (stop.stop_requested()) {
                return;
            }
            byte_slots[round % 4] = streamed_bytes_.exchange(0);
            wad_slots[round % 4] = opened_wads_.exchange(0);
            std::size_t queued;
            {
                std::lock_guard queue_lock(pending_queue_mutex_);
                queued = pending_queue_.size();
            }
            // Idle means that every requested shader and pipeline has been finished.
            const bool idle = progress_.shaders_finished.load() == progress_.shaders_requested.load() &&
                              progress_.pipelines_finished.load() == progress_.pipelines_requested.load();
            const auto reason = BatchReason(byte_slots[0] + byte_slots[1] + byte_slots[2] + byte_slots[3],
                                            wad_slots[0] + wad_slots[1] + wad_slots[2] + wad_slots[3], queued, idle);
            if (reason) {
                // StartMonitor takes the monitor mutex: callers must not wait for a batch.
                lock.unlock();
                WriteBatch(*reason, false);
                lock.lock();
            }
        }
    }
}

// Locks mutex_ itself, so it must be called without it. The final batch calls it from several
// threads at once, each with a different shader.
void ShaderCache::StoreTaken(const PendingShader& p) {
    const std::vector<std::uint32_t>& words = p.shader->words;
    StoreShader(p.stage_key, p.stage, p.export_mask, words.data(), words.size(), p.shader);
    // Findable throughout: the store put it into the loaded table before the key leaves this one.
    std::unique_lock lock(mutex_);
    pending_writes_.erase(p.stage_key);
}

void ShaderCache::WriteBatch(std::string_view reason, bool final) {
    // One batch at a time: an exit flush waits here for a batch of the monitor thread.
    std::lock_guard batch(batch_mutex_);
    const auto start = Clock::now();
    // Cleared before the queue is taken. A producer that queues a shader and then calls
    // StartMonitor at worst causes one extra batch; clearing after the swap could leave its shader
    // queued with no flag set.
    pending_.store(false);
    std::vector<PendingShader> taken;
    {
        std::lock_guard lock(pending_queue_mutex_);
        taken.swap(pending_queue_);
    }
    if (recipes_ != nullptr) {
        recipes_->FlushPending();
    }
    if (final && !taken.empty()) {
        // No more threads than shaders: 3 shaders with 8 threads allowed start 3.
        const std::size_t workers = std::min<std::size_t>(taken.size(), shader_threads_);
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> threads;
        threads.reserve(workers);
        for (std::size_t w = 0; w < workers; ++w) {
            threads.emplace_back([&] {
                // The shared counter hands out each index once, so a slow shader holds up only its
                // own writer. The threads use locals of this call by reference, which is why they
                // are joined before it goes on.
                for (std::size_t i; (i = next.fetch_add(1)) < taken.size();) {
                    StoreTaken(taken[i]);
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
    } else {
        for (const PendingShader& p : taken) {
            StoreTaken(p);
        }
    }
    // Runs after the last store of this batch has returned, in both branches.
    FlushPairs();
    {
        std::lock_guard lock(hook_mutex_b_);
        if (write_done_) {
            write_done_(final);
        }
    }
    if (!taken.empty()) {
        // The reason is a string_view without a guaranteed terminator, so its length is passed
        // along.
        std::fprintf(stderr, "Shader cache: wrote %zu shaders (%.*s) in %.0f ms\n", taken.size(),
                     static_cast<int>(reason.size()), reason.data(), MillisecondsSince(start));
    }
    {
        // Counted last, so whoever waits for the batch finds its shaders stored and the hook
        // already called.
        std::lock_guard lock(batches_mutex_);
        ++batches_;
    }
    batches_cv_.notify_all();
}

// The batch runs even when the cache is disabled, because it also flushes the recipe store and
// calls the write-done hook. mutex_ is taken only afterwards, since the batch's stores lock it
// themselves.
void ShaderCache::FlushAtExit() {
    WriteBatch("exit", true);
    if (!Enabled()) {
        return;
    }
    std::unique_lock lock(mutex_);
    TrainDictionaryLocked(File::kSpirv, kMinTrainSamples);
    TrainDictionaryLocked(File::kDriverBinary, kMinTrainSamples);
    if (stream_good_) {
        stream_.Sync();
    }
}

std::uint64_t ShaderCache::BatchesWrittenForTest() const {
    std::lock_guard lock(batches_mutex_);
    return batches_;
}

// Waits for a total, not for a number of further batches: to await the next one, pass
// BatchesWrittenForTest() + 1. Returns false on timeout.
bool ShaderCache::WaitForBatchesForTest(std::uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(batches_mutex_);
    return batches_cv_.wait_for(lock, timeout, [&] { return batches_ >= count; });
}

} // namespace Gpu
