/*
 * Keeps compiled shaders and driver binaries in one append-only file of zstd-compressed records,
 * with in-memory tables that say where each record lies. Open loads those tables from the file and
 * cuts off or replaces what cannot be kept. A store compresses its payload outside the lock, then
 * appends the record and enters it in the index under one exclusive hold of mutex_. A lookup
 * copies the index entry under a shared lock, then maps, decompresses and checks the record
 * without it. Stage keys point to content ids, so several keys can share one record. Methods
 * ending in Locked expect mutex_ to be held exclusively.
 */
#include "gpu/cache/shader_cache.h"

#include <cstring>
#include <system_error>
#include <zdict.h>
#include <zstd.h>

#include <fmt/format.h>

#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "host/file_replace.h"
#include "orbis/common/log.h"

namespace Gpu {

namespace File = ShaderCacheFile;

namespace {

// Each thread that compresses or decompresses keeps its own contexts for its lifetime.
struct ThreadContexts {
    ZSTD_CCtx* cctx = nullptr;
    ZSTD_DCtx* dctx = nullptr;
    // Runs when the thread ends. A thread that only compressed still has a null dctx here, which
    // zstd's free functions accept.
    ~ThreadContexts() {
        ZSTD_freeCCtx(cctx);
        ZSTD_freeDCtx(dctx);
    }
};

ThreadContexts& Contexts() {
    thread_local ThreadContexts contexts;
    return contexts;
}

// Created at the thread's first use. A failed creation leaves the pointer null, so the next call
// tries again, and callers have to check the result.
ZSTD_CCtx* ThreadCCtx() {
    auto& c = Contexts();
    if (c.cctx == nullptr) {
        c.cctx = ZSTD_createCCtx();
    }
    return c.cctx;
}

ZSTD_DCtx* ThreadDCtx() {
    auto& c = Contexts();
    if (c.dctx == nullptr) {
        c.dctx = ZSTD_createDCtx();
    }
    return c.dctx;
}

// Compresses into `out`; the dictionary, when given, fixes the level. Every frame carries a
// checksum of its content, so a record damaged on disk fails to decompress instead of reaching
// the driver. False on a zstd error.
bool Compress(std::span<const std::uint8_t> payload, const ZSTD_CDict* cdict, std::vector<std::uint8_t>& out) {
    ZSTD_CCtx* cctx = ThreadCCtx();
    if (cctx == nullptr) {
        return false;
    }
    // The context is reused by each call on this thread, so the parameters and dictionary
    // reference of the last call are dropped first. The checksum flag has to be set again after
    // this.
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1)) ||
        ZSTD_isError(cdict != nullptr ? ZSTD_CCtx_refCDict(cctx, cdict)
                                      : ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, File::kCompressionLevel))) {
        return false;
    }
    // Sized for the worst case, so incompressible input still fits; the vector is cut to the real
    // frame length once that is known.
    out.resize(ZSTD_compressBound(payload.size()));
    const std::size_t done = ZSTD_compress2(cctx, out.data(), out.size(), payload.data(), payload.size());
    // The context must not keep pointing at a dictionary it does not own.
    ZSTD_CCtx_refCDict(cctx, nullptr);
    if (ZSTD_isError(done)) {
        return false;
    }
    out.resize(done);
    return true;
}

} // namespace

ShaderCache& ShaderCache::Instance() {
    static ShaderCache instance;
    return instance;
}

// hardware_concurrency may return 0 when the count is unknown; the maximum keeps at least one
// thread.
ShaderCache::ShaderCache() : shader_threads_(std::max(1u, std::thread::hardware_concurrency())) {}

ShaderCache::~ShaderCache() = default;

// The piece hash goes into the content ids, so its suffix is part of the name: files made with
// different hashes stay apart, as do the aot and jit ones.
std::string ShaderCache::FileName(bool aot) {
    return std::string(aot ? "aot" : "jit") + Zeph::PieceHash::FileSuffix() + ".cache";
}

bool ShaderCache::View::Map(const std::filesystem::path& path) {
    return file_.Map(path) == 0;
}

std::filesystem::path ShaderCache::FilePath() const {
    return path_;
}

std::uint64_t ShaderCache::FileLength() const {
    std::shared_lock lock(mutex_);
    return file_length_;
}

// Both slots are dereferenced elsewhere without a null check, so they must exist before records
// are loaded or written.
void ShaderCache::ResetDictionaries() {
    tables_.slots[0] = std::make_unique<DictionarySlot>();
    tables_.slots[1] = std::make_unique<DictionarySlot>();
}

// Forgets what a rejected file put into the tables. Its offsets would point into a file that is
// about to be started anew, and its dictionaries would no longer be in it.
void ShaderCache::ClearLoadedTables() {
    for (int k = 0; k < 2; ++k) {
        tables_.index[k].clear();
        in_flight_[k].clear();
    }
    tables_.stage_keys.clear();
    tables_.key_lists.clear();
    tables_.charged_bytes = 0;
    ResetDictionaries();
}

// Shortens the file to its first `end` bytes and maps it again. On false, Open gives up the old
// contents and starts an empty file.
bool ShaderCache::CutBack(std::uint64_t end) {
    // The view still maps the old length; nothing past `end` is read from it any more.
    if (Host::TruncateFile(path_, end) != 0) {
        // A file that cannot be shortened (an append-only attribute, say) is replaced by its good
        // prefix, so that new records never land behind a damaged one.
        if (Host::ReplaceFileContents(path_, view_->data(), static_cast<std::size_t>(end)).error != 0) {
            return false;
        }
    }
    // Released only now, because the replacement above still copies from this mapping. The new one
    // must have exactly the cut length, or appends would start at the wrong place.
    view_.reset();
    auto view = std::make_shared<View>();
    if (!view->Map(path_) || view->size() != end) {
        return false;
    }
    view_ = std::move(view);
    return true;
}

// Returns whether the cache can be used in this run. Failing to create the folder throws, while a
// file that cannot be written only turns the cache off.
bool ShaderCache::Open(const std::filesystem::path& user_folder, bool aot) {
    folder_ = user_folder / "shader_cache";
    aot_ = aot;
    std::unique_lock lock(mutex_);
    ResetDictionaries();
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) {
        throw std::filesystem::filesystem_error("create_directories", folder_, ec);
    }
    path_ = folder_ / FileName(aot);

    bool kept = false;
    std::uint64_t write_pos = 0;
    auto view = std::make_shared<View>();
    if (view->Map(path_) && File::HeaderValid(view->Bytes())) {
        view_ = view;
        const std::uint64_t end = File::LoadRecords(view->Bytes(), tables_);
        // Leaves view_ as the only owner here, so that resetting it really unmaps the file before
        // it is shortened or truncated.
        view.reset();
        // For a file of 1000 bytes: when loading ends at 1000, it is kept and appends start at
        // 1000. When it ends at 700 with the budget spent, the file is also kept and appends still
        // start at 1000. When it ends at 700 for another reason, the file is cut to 700 and
        // appends start there.
        if (end >= view_->size()) {
            kept = true;
            write_pos = view_->size();
        } else if (tables_.budget_spent) {
            // Well-formed records past the budget stay in the file; only the shaders and binaries
            // there are known in this run, from their headers.
            Common::Log::WriteLine(fmt::format(
                "Shader cache: loading stopped at its budget, {} of {} bytes read; the shaders past it are indexed",
                end, view_->size()));
            kept = true;
            write_pos = view_->size();
        } else if (CutBack(end)) {
            kept = true;
            write_pos = end;
        }
    }
    if (!kept) {
        // A stale view must not outlive the truncation below: its pages would lie past the end.
        view_.reset();
        ClearLoadedTables();
    }
    stream_good_ = stream_.Open(path_, !kept) == 0;
    if (stream_good_ && !kept) {
        stream_good_ = stream_.WriteAt(0, {{File::kFileHeader.data(), File::kFileHeader.size()}}) == 0;
        write_pos = File::kFileHeader.size();
    }
    if (!stream_good_) {
        // What is at the name is no file of ours (a folder, a FIFO, a link): it is left alone.
        LOG_WARNING(Render, "Shader cache: {} cannot be written; the cache is off in this run", path_.string());
    }
    file_length_ = write_pos;
    // Set after the tables, the stream and the file length are in place, because lookups return
    // early until this flag is true.
    enabled_.store(stream_good_, std::memory_order_release);
    lock.unlock();
    if (stream_good_ && aot_) {
        StartReadAhead();
    }
    return stream_good_;
}

// Returns a mapping that covers at least the first `end` bytes, or null if the file cannot be
// mapped that far. With a view of 1000 bytes, a record ending at 1500 forces a new mapping, while
// one ending at 900 uses the old. Readers that hold the replaced view keep it alive through their
// shared pointer.
std::shared_ptr<const ShaderCache::View> ShaderCache::GetView(std::uint64_t end) {
    {
        std::shared_lock lock(mutex_);
        if (view_ != nullptr && view_->size() >= end) {
            return view_;
        }
    }
    // The shared lock cannot be upgraded, so another thread may have mapped the file between the
    // two locks; hence the same check again.
    std::unique_lock lock(mutex_);
    if (view_ != nullptr && view_->size() >= end) {
        return view_;
    }
    // Records are written straight to the file, so a new mapping sees every appended record.
    auto view = std::make_shared<View>();
    if (!view->Map(path_) || view->size() < end) {
        return {};
    }
    view_ = view;
    return view;
}

// An empty result stands for every failure, and the callers treat it as a miss. Only kinds 0 and 1
// have an index and a dictionary slot.
std::vector<std::uint8_t> ShaderCache::ReadRecord(std::uint32_t kind, const IndexEntry& entry) {
    if (kind > 1) {
        return {};
    }
    auto view = GetView(entry.offset + entry.stored_size);
    if (view == nullptr) {
        return {};
    }
    // The shared pointer keeps the dictionary alive while the record is decompressed without the
    // lock.
    std::shared_ptr<const ZSTD_DDict_s> ddict;
    std::uint32_t id;
    {
        std::shared_lock lock(mutex_);
        ddict = tables_.slots[kind]->ddict;
        id = tables_.slots[kind]->id;
    }
    const auto stored = view->Bytes().subspan(static_cast<std::size_t>(entry.offset), entry.stored_size);
    return File::DecodeRecord(ThreadDCtx(), stored, entry.raw_size, id, ddict.get());
}

// Writes header and payload at file_length_, which moves on only after the whole write succeeded.
// It is therefore always the end of the last whole record and the place of the next one.
bool ShaderCache::AppendLocked(const RecordHeader& header, std::span<const std::uint8_t> stored) {
    // A file past the limit would lose its tail at the next open.
    if (!stream_good_ || File::kRecordHeaderSize + stored.size() > File::kMaxFileLength - file_length_) {
        return false;
    }
    const auto bytes = File::EncodeRecordHeader(header);
    if (stream_.WriteAt(file_length_, {{bytes.data(), bytes.size()}, {stored.data(), stored.size()}}) != 0) {
        // Part of the record may have reached the file: cut it off again, or later records would
        // land behind a torn one and be lost at the next start.
        if (stream_.Truncate(file_length_) != 0) {
            // The torn bytes could not be removed, so this stops all further appends in this run.
            stream_good_ = false;
        }
        return false;
    }
    file_length_ += File::kRecordHeaderSize + stored.size();
    return true;
}

// On false, the caller's mark in in_flight_ is still set; StoreShader and StoreBinary remove it
// themselves.
bool ShaderCache::WriteRecord(std::uint32_t kind, std::uint32_t sub, std::uint64_t id, std::uint64_t aux,
                              std::span<const std::uint8_t> payload) {
    // Dictionaries are written by training only; an unknown kind would cut the file back at the
    // next start, and so would a record above the size limit.
    if (kind == File::kDictionary || kind > File::kReservedPairs || payload.size() > File::kMaxRecordSize) {
        return false;
    }
    // Only these kinds are looked up by id, and only they use a trained dictionary and collect
    // samples for one.
    const bool indexed = kind <= File::kDriverBinary;
    // A copy of the pointer lets the compression run without the lock, even if the slot changes
    // meanwhile.
    std::shared_ptr<const ZSTD_CDict_s> cdict;
    if (indexed) {
        std::shared_lock lock(mutex_);
        cdict = tables_.slots[kind]->cdict;
    }
    std::vector<std::uint8_t> stored;
    if (!Compress(payload, cdict.get(), stored) || stored.size() > File::kMaxRecordSize) {
        return false;
    }
    std::unique_lock lock(mutex_);
    if (indexed) {
        DictionarySlot& slot = *tables_.slots[kind];
        // The limit is tested before the payload is added, so the last sample may go past it.
        // After that no more are taken.
        if (!slot.HasDictionary() && slot.samples.size() <= kMaxSampleBytes) {
            slot.samples.insert(slot.samples.end(), payload.begin(), payload.end());
            slot.sample_sizes.push_back(payload.size());
            if (slot.sample_sizes.size() >= kTrainAtSamples) {
                TrainDictionaryLocked(kind, kTrainAtSamples);
            }
        }
    }
    // Read after the training above, which may itself append a dictionary record. If that moves
    // file_length_ from 1000 to 1500, this record starts at 1500.
    const std::uint64_t offset = file_length_;
    const RecordHeader header{id, aux, kind, sub, static_cast<std::uint32_t>(payload.size()),
                              static_cast<std::uint32_t>(stored.size())};
    if (!AppendLocked(header, stored)) {
        return false;
    }
    if (indexed) {
        // The stored offset skips the record header, since ReadRecord decodes the payload
        // directly. Entering the index and leaving in_flight_ happen under one lock, so no other
        // thread can find the id in neither and write it twice.
        tables_.index[kind][id] = IndexEntry{offset + File::kRecordHeaderSize, aux,
                                             static_cast<std::uint32_t>(stored.size()),
                                             static_cast<std::uint32_t>(payload.size()), sub};
        in_flight_[kind].erase(id);
    }
    return true;
}

// Each pair takes 16 bytes, the key first and then its value. Three pairs give 48 raw bytes, with
// the second key at 16 and its value at 24. These records are compressed without a dictionary.
void ShaderCache::WritePairsLocked(std::uint32_t kind, std::vector<std::pair<std::uint64_t, std::uint64_t>>& list) {
    // A record holds at most the size limit; a longer list goes out as several.
    constexpr std::size_t kPairsPerRecord = File::kMaxRecordSize / 16;
    for (std::size_t first = 0; first < list.size(); first += kPairsPerRecord) {
        const std::size_t n = std::min(kPairsPerRecord, list.size() - first);
        std::vector<std::uint8_t> raw(n * 16);
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(raw.data() + i * 16, &list[first + i].first, 8);
            std::memcpy(raw.data() + i * 16 + 8, &list[first + i].second, 8);
        }
        std::vector<std::uint8_t> stored;
        if (Compress(raw, nullptr, stored)) {
            AppendLocked(RecordHeader{0, 0, kind, 0, static_cast<std::uint32_t>(raw.size()),
                                      static_cast<std::uint32_t>(stored.size())},
                         stored);
        }
    }
    list.clear();
}

void ShaderCache::FlushPairs() {
    std::unique_lock lock(mutex_);
    WritePairsLocked(File::kStagePairs, pending_pairs_);
    // The pairs end a batch of writes: from here the batch survives a crash of the whole system.
    if (stream_good_) {
        stream_.Sync();
    }
}

// Like FlushPairs but without the sync: the pairs are in the file, though not yet forced to the
// disk.
void ShaderCache::WritePairs() {
    std::unique_lock lock(mutex_);
    WritePairsLocked(File::kStagePairs, pending_pairs_);
}

bool ShaderCache::Sync() {
    std::unique_lock lock(mutex_);
    return stream_good_ && stream_.Sync() == 0;
}

void ShaderCache::TrainDictionary(std::uint32_t kind, std::size_t min_samples) {
    if (kind > 1) {
        return;
    }
    std::unique_lock lock(mutex_);
    TrainDictionaryLocked(kind, min_samples);
}

// Does nothing when the slot has a dictionary already or holds too few samples, so repeated calls
// are harmless.
void ShaderCache::TrainDictionaryLocked(std::uint32_t kind, std::size_t min_samples) {
    DictionarySlot& slot = *tables_.slots[kind];
    if (slot.HasDictionary() || slot.sample_sizes.size() < min_samples) {
        return;
    }
    // The sample sizes are passed to zstd through a pointer cast, which is only valid while both
    // types have the same width.
    static_assert(sizeof(std::uint64_t) == sizeof(std::size_t));
    std::vector<std::uint8_t> dictionary(File::kMaxDictionarySize);
    const std::size_t size =
        ZDICT_trainFromBuffer(dictionary.data(), dictionary.size(), slot.samples.data(),
                              reinterpret_cast<const std::size_t*>(slot.sample_sizes.data()),
                              static_cast<unsigned>(slot.sample_sizes.size()));
    // The samples go whether or not training succeeded. After a failure the slot has no
    // dictionary, so WriteRecord starts collecting afresh.
    slot.samples.clear();
    slot.samples.shrink_to_fit();
    slot.sample_sizes.clear();
    if (ZDICT_isError(size)) {
        return;
    }
    dictionary.resize(size);
    // Built in a local slot, so that a failure on the way leaves the real one without a
    // dictionary.
    DictionarySlot trained;
    if (!File::InstallDictionary(trained, dictionary)) {
        return;
    }
    // Used only once it is in the file: records made with a dictionary the file lacks could
    // never be read again.
    const auto length = static_cast<std::uint32_t>(dictionary.size());
    // The sub field names the record kind the dictionary serves. It is stored uncompressed, hence
    // the same length twice.
    if (!AppendLocked(RecordHeader{0, 0, File::kDictionary, kind, length, length}, dictionary)) {
        return;
    }
    slot.cdict = std::move(trained.cdict);
    slot.ddict = std::move(trained.ddict);
    slot.id = trained.id;
}

// The export mask seeds the hash, so equal words with different masks normally get different
// records. Setting the lowest bit keeps an id from being 0, which ContentIdOf and StoreShader
// return for "none": a hash of 0 becomes 1, and 0x10 becomes 0x11.
std::uint64_t ShaderCache::ContentId(const std::uint32_t* words, std::size_t count, std::uint64_t export_mask) {
    return Zeph::PieceHash::Hash64Seeded(words, count * 4, export_mask) | 1;
}

// Shaders queued but not yet written count as present, so a caller does not build them a second
// time.
bool ShaderCache::HasShader(std::uint64_t stage_key) const {
    if (!Enabled()) {
        return false;
    }
    std::shared_lock lock(mutex_);
    return pending_writes_.contains(stage_key) || tables_.stage_keys.contains(stage_key);
}

// Unlike HasShader, this does not look at queued shaders: a key that is only waiting to be written
// gives 0.
std::uint64_t ShaderCache::ContentIdOf(std::uint64_t stage_key) const {
    if (!Enabled()) {
        return 0;
    }
    std::shared_lock lock(mutex_);
    const auto it = tables_.stage_keys.find(stage_key);
    return it == tables_.stage_keys.end() ? 0 : it->second;
}

bool ShaderCache::HasBinary(std::uint64_t binary_key) const {
    if (!Enabled()) {
        return false;
    }
    std::shared_lock lock(mutex_);
    return tables_.index[File::kDriverBinary].contains(binary_key);
}

// Looks in the cheapest places first: the shaders queued for writing, then those already loaded
// under the key's content id, and last the file. Null means the caller has to compile.
std::shared_ptr<const CachedShader> ShaderCache::FindShader(std::uint64_t stage_key) {
    if (!Enabled()) {
        return {};
    }
    std::uint64_t content;
    IndexEntry entry;
    {
        std::shared_lock lock(mutex_);
        if (const auto p = pending_writes_.find(stage_key); p != pending_writes_.end()) {
            return p->second;
        }
        const auto k = tables_.stage_keys.find(stage_key);
        if (k == tables_.stage_keys.end()) {
            return {};
        }
        content = k->second;
        if (const auto l = loaded_.find(content); l != loaded_.end()) {
            return l->second;
        }
        const auto& index = tables_.index[File::kSpirv];
        const auto e = index.find(content);
        if (e == index.end()) {
            return {};
        }
        entry = e->second;
    }
    // Read without the lock, so several threads may decode the same record at once; the second
    // look into loaded_ below settles which object is shared.
    const std::vector<std::uint8_t> payload = ReadRecord(File::kSpirv, entry);
    if (payload.empty()) {
        return {};
    }
    auto shader = std::make_shared<CachedShader>();
    shader->stage = entry.sub;
    shader->export_mask = entry.aux;
    // The division rounds down, so a payload of 10 bytes gives 2 words and copies 8 bytes. The
    // remainder is refused by the check below.
    shader->words.resize(payload.size() / 4);
    std::memcpy(shader->words.data(), payload.data(), shader->words.size() * 4);
    const std::uint64_t bytes = shader->words.size() * 4;
    // A frame and checksum can be whole around words that are not what was stored (a bit flipped
    // before compression, a record written by something else): the driver must never see them.
    constexpr std::uint32_t kSpirvMagic = 0x07230203;
    constexpr std::size_t kSpirvHeaderWords = 5;
    // The length is tested before words[0] is read. Hashing the words again with the entry's mask
    // must give the very id they were looked up by.
    if (payload.size() % 4 != 0 || shader->words.size() < kSpirvHeaderWords || shader->words[0] != kSpirvMagic ||
        ContentId(shader->words.data(), shader->words.size(), entry.aux) != content) {
        DropDamagedShader(stage_key, content);
        return {};
    }
    std::unique_lock lock(mutex_);
    // Another reader of the same record may have been first; everyone shares its object.
    if (const auto l = loaded_.find(content); l != loaded_.end()) {
        return l->second;
    }
    // Over budget, the shader is still returned but not retained. The subtraction avoids an
    // overflow, and the first test keeps it from wrapping: with 90 of 100 bytes used, a shader of
    // 20 exceeds the remaining 10.
    if (loaded_bytes_ > loaded_budget_ || bytes > loaded_budget_ - loaded_bytes_) {
        return shader;
    }
    loaded_bytes_ += bytes;
    return loaded_.emplace(content, std::move(shader)).first->second;
}

void ShaderCache::DropDamagedShader(std::uint64_t stage_key, std::uint64_t content) {
    {
        std::unique_lock lock(mutex_);
        // Unknown again, the key is compiled anew and its new record replaces this one.
        tables_.index[File::kSpirv].erase(content);
        // Every key that shares the content id is dropped, not just the one asked for, because all
        // of them lead to the same damaged record.
        for (auto it = tables_.stage_keys.begin(); it != tables_.stage_keys.end();) {
            it = it->second == content ? tables_.stage_keys.erase(it) : std::next(it);
        }
    }
    Common::Log::WriteLine(fmt::format(
        "Shader cache: the record of shader {:016x} (content {:016x}) is damaged; it is compiled again", stage_key,
        content));
}

// The payload is not retained in memory: each call reads and decompresses the record again.
std::shared_ptr<const CachedBinary> ShaderCache::FindBinary(std::uint64_t binary_key) {
    if (!Enabled()) {
        return {};
    }
    IndexEntry entry;
    {
        std::shared_lock lock(mutex_);
        const auto& index = tables_.index[File::kDriverBinary];
        const auto e = index.find(binary_key);
        if (e == index.end()) {
            return {};
        }
        entry = e->second;
    }
    std::vector<std::uint8_t> payload = ReadRecord(File::kDriverBinary, entry);
    if (payload.empty()) {
        return {};
    }
    auto binary = std::make_shared<CachedBinary>();
    binary->export_mask = entry.aux;
    binary->bytes = std::move(payload);
    return binary;
}

// Returns the content id, or 0 if this call had to write the record and failed. `written` becomes
// true only when this call wrote it, not when the content was known or another thread is writing
// it.
std::uint64_t ShaderCache::StoreShader(std::uint64_t stage_key, std::uint32_t stage, std::uint64_t export_mask,
                                       const std::uint32_t* words, std::size_t count,
                                       std::shared_ptr<const CachedShader> shared, bool* written) {
    const std::uint64_t content = ContentId(words, count, export_mask);
    bool write = false;
    if (written != nullptr) {
        *written = false;
    }
    {
        std::unique_lock lock(mutex_);
        if (!tables_.index[File::kSpirv].contains(content)) {
            // Only the thread that adds the id writes it; another one is writing the same words.
            write = in_flight_[File::kSpirv].insert(content).second;
            // Makes the shader available to FindShader while its record is still being compressed
            // and written.
            if (shared != nullptr) {
                loaded_.try_emplace(content, std::move(shared));
            }
        }
    }
    if (write) {
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(words), count * 4);
        if (!WriteRecord(File::kSpirv, stage, content, export_mask, bytes)) {
            // Takes both marks back, so that a later call with the same words tries the write
            // again.
            std::unique_lock lock(mutex_);
            in_flight_[File::kSpirv].erase(content);
            loaded_.erase(content);
            return 0;
        }
        if (written != nullptr) {
            *written = true;
        }
    }
    if (Enabled()) {
        std::unique_lock lock(mutex_);
        // The first content id stored for a key stays. A repeated call adds no second pair to the
        // file, while a new key with known content costs just one pair. Pairs are gathered and
        // written in groups.
        if (tables_.stage_keys.try_emplace(stage_key, content).second) {
            pending_pairs_.emplace_back(stage_key, content);
            if (pending_pairs_.size() >= kPairFlushCount) {
                WritePairsLocked(File::kStagePairs, pending_pairs_);
            }
        }
    }
    return content;
}

// False covers both a failed write and a binary that is already stored or being written by another
// thread.
bool ShaderCache::StoreBinary(std::uint64_t binary_key, std::uint64_t export_mask,
                              std::span<const std::uint8_t> bytes) {
    {
        std::unique_lock lock(mutex_);
        if (tables_.index[File::kDriverBinary].contains(binary_key) ||
            !in_flight_[File::kDriverBinary].insert(binary_key).second) {
            return false;
        }
    }
    if (!WriteRecord(File::kDriverBinary, 0, binary_key, export_mask, bytes)) {
        std::unique_lock lock(mutex_);
        in_flight_[File::kDriverBinary].erase(binary_key);
        return false;
    }
    return true;
}

// Copies the words, so the caller's buffer may go away after the call. Does nothing in an aot run.
void ShaderCache::QueueShaderWrite(std::uint64_t stage_key, std::uint32_t stage, std::uint64_t export_mask,
                                   const std::uint32_t* words, std::size_t count) {
    if (!Enabled() || aot_) {
        return;
    }
    auto shader = std::make_shared<CachedShader>();
    shader->stage = stage;
    shader->export_mask = export_mask;
    shader->words.assign(words, words + count);
    {
        std::unique_lock lock(mutex_);
        // From here FindShader can serve the shader, before it is in the file. A key that is
        // mapped or waiting already is not queued again.
        if (tables_.stage_keys.contains(stage_key) || !pending_writes_.try_emplace(stage_key, shader).second) {
            return;
        }
    }
    {
        // Taken after mutex_ is released, so this method never holds both locks at once.
        std::lock_guard queue_lock(pending_queue_mutex_);
        pending_queue_.push_back(PendingShader{stage_key, export_mask, stage, std::move(shader)});
    }
    StartMonitor();
}

std::size_t ShaderCache::IndexSizeForTest(std::uint32_t kind) const {
    std::shared_lock lock(mutex_);
    return kind <= 1 ? tables_.index[kind].size() : 0;
}

bool ShaderCache::KeyListsForTest(std::uint64_t archive_id, WadKeyLists& out) const {
    std::shared_lock lock(mutex_);
    const auto it = tables_.key_lists.find(archive_id);
    if (it == tables_.key_lists.end()) {
        return false;
    }
    out = it->second;
    return true;
}

std::uint32_t ShaderCache::DictionaryIdForTest(std::uint32_t kind) const {
    std::shared_lock lock(mutex_);
    return kind <= 1 ? tables_.slots[kind]->id : 0;
}

std::size_t ShaderCache::PendingPairCountForTest() const {
    std::shared_lock lock(mutex_);
    return pending_pairs_.size();
}

std::uint64_t ShaderCache::LoadedShaderBytesForTest() const {
    std::shared_lock lock(mutex_);
    return loaded_bytes_;
}

// Lowering the budget evicts nothing, so loaded_bytes_ may then exceed it; FindShader allows for
// that before it subtracts.
void ShaderCache::SetLoadedShaderBudgetForTest(std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    loaded_budget_ = bytes;
}

std::size_t ShaderCache::PendingWriteCountForTest() const {
    std::shared_lock lock(mutex_);
    return pending_writes_.size();
}

} // namespace Gpu
