/*
 * Collects the stages and pipelines that draws use, appends them to a journal and hands them back
 * as pipelines to build. Load comes first: it reads the journal, cuts off a damaged tail, turns
 * recording on and converts the legacy file. After that a stage has to be recorded before a
 * pipeline can name it, because pipelines are stored by recipe id and ids_ maps stage keys to
 * those ids. New records gather in pending_ until a flush writes them. One mutex guards this
 * state, and methods ending in Locked expect the caller to hold it.
 */
#include "gpu/cache/recipe_store.h"

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <xxhash.h>

#include "gpu/cache/recipe_file.h"
#include "gpu/cache/shader_cache.h"
#include "gpu/gcn/input.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "host/file_replace.h"
#include "orbis/common/log.h"

namespace Gpu {

namespace File = RecipeFile;

namespace {

std::uint64_t HashWords(std::span<const std::uint32_t> words) {
    return Zeph::PieceHash::Hash64(words.data(), words.size() * 4);
}

std::uint64_t PipelineHash(const PipelineRecipe& r) {
    const auto bytes = r.Bytes();
    return XXH3_64bits(bytes.data(), bytes.size());
}

} // namespace

RecipeStore& RecipeStore::Instance() {
    static RecipeStore store;
    return store;
}

std::string RecipeStore::FileName() {
    // The suffix comes from the same module as the hashes in HashWords. A different suffix names a
    // different file, so the old one is not read.
    return std::string("recipes") + Zeph::PieceHash::FileSuffix() + ".bin";
}

std::string RecipeStore::LegacyFileName() {
    return std::string("pipeline-recipes") + Zeph::PieceHash::FileSuffix() + ".bin";
}

void RecipeStore::SetShaderCache(ShaderCache* cache) {
    std::lock_guard lock(mutex_);
    cache_ = cache;
}

bool RecipeStore::Recording() const {
    std::lock_guard lock(mutex_);
    return recording_;
}

RecipeStore::LoadStats RecipeStore::LastLoadForTest() const {
    std::lock_guard lock(mutex_);
    return last_load_;
}

std::size_t RecipeStore::PendingBytesForTest() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

void RecipeStore::AddRecipeLocked(std::uint64_t key, Recipe recipe) {
    // The id has to be taken before the recipe is moved away on the next line. Callers put the key
    // into recorded_ first, so a key arrives here once.
    ids_.try_emplace(key, recipe.Id());
    recipes_.push_back(std::move(recipe));
}

bool RecipeStore::AddPipelineLocked(const PipelineRecipe& record) {
    // Two records are the same when the hashes of their 144 bytes match, so callers must bring a
    // record into its normal form before adding it.
    if (!pipeline_hashes_.insert(PipelineHash(record)).second) {
        return false;
    }
    pipelines_.push_back(record);
    return true;
}

// Leaves file_ open with file_length_ at the place for the next append. With keep the file is
// first cut to valid_end; without it the journal starts anew. The bytes of old have to stay
// readable during the call, since their prefix may be written back.
bool RecipeStore::OpenJournalLocked(const std::filesystem::path& path, std::span<const std::uint8_t> old, bool keep,
                                    std::uint64_t valid_end) {
    file_.Close();
    if (keep && valid_end < old.size() && Host::TruncateFile(path, valid_end) != 0) {
        // A file that cannot be shortened is replaced by its good prefix, so that new records
        // never land behind a damaged one where no load would reach them.
        if (Host::ReplaceFileContents(path, old.data(), static_cast<std::size_t>(valid_end)).error != 0) {
            return false;
        }
    }
    if (file_.Open(path, !keep) != 0) {
        return false;
    }
    if (!keep) {
        // The header is written and synced before any record can follow; without it the next load
        // would throw the whole journal away.
        if (file_.WriteAt(0, {{File::kJournalHeader.data(), File::kJournalHeader.size()}}) != 0 || file_.Sync() != 0) {
            file_.Close();
            return false;
        }
        valid_end = File::kJournalHeader.size();
    }
    file_length_ = valid_end;
    return true;
}

bool RecipeStore::Load(const std::filesystem::path& folder, std::uint32_t msaa_samples) {
    std::unique_lock lock(mutex_);
    // The exponent of a power of two: 1 gives 0, 4 gives 2, 8 gives 3. Zero is handled apart
    // because countr_zero would return 32 for it.
    msaa_log2_ = msaa_samples == 0 ? 0 : static_cast<std::uint8_t>(std::countr_zero(msaa_samples));
    last_load_ = {};
    const auto path = folder / FileName();
    bool opened;
    {
        // The mapping lives for this block, as bytes points into it until OpenJournalLocked is
        // done.
        Host::MappedFile map;
        std::span<const std::uint8_t> bytes;
        if (map.Map(path) == 0) {
            bytes = {map.data(), static_cast<std::size_t>(map.size())};
        }
        // Without a mapping bytes is empty and fails this test, so a first start takes the same
        // path as a file with a foreign header.
        const bool keep = File::JournalHeaderValid(bytes);
        std::uint64_t valid_end = 0;
        if (keep) {
            File::JournalContents contents = File::ReadJournal(bytes);
            valid_end = contents.valid_end;
            last_load_.records = contents.recipes.size() + contents.pipelines.size() + contents.ignored;
            last_load_.cut_bytes = bytes.size() - valid_end;
            for (Recipe& r : contents.recipes) {
                // The journal holds no stage keys, so they are computed again from the recorded
                // salts. The key function should be installed by now: default keys match no draw,
                // and stages already in the file would be recorded a second time.
                const std::uint64_t key = r.RebuildKey(r.Salt1(), r.Salt2());
                if (!recorded_.insert(key).second) {
                    ++last_load_.duplicates;
                    continue;
                }
                AddRecipeLocked(key, std::move(r));
            }
            for (const PipelineRecipe& p : contents.pipelines) {
                // These go into memory without touching pending_, since the journal already has
                // them.
                last_load_.duplicates += AddPipelineLocked(p) ? 0 : 1;
            }
        }
        last_load_.replaced = !keep;
        opened = OpenJournalLocked(path, bytes, keep, valid_end);
    }
    if (!opened) {
        LOG_WARNING(Render, "Recipes: {} cannot be written; no recipes are recorded in this run", path.string());
        return false;
    }
    recording_ = true;

    const auto legacy_path = folder / LegacyFileName();
    Host::MappedFile legacy_map;
    if (legacy_map.Map(legacy_path) == 0) {
        const File::LegacyContents legacy = File::ReadLegacy({legacy_map.data(), static_cast<std::size_t>(legacy_map.size())});
        // The records are copies, so the mapping can go before the file it belongs to is removed.
        legacy_map.Reset();
        bool all_known = legacy.header_valid && legacy.complete;
        for (const RecipePipeline& r : legacy.records) {
            // Tested apart from the result of NoteLocked, which is false for duplicates too. One
            // stage that is still unknown keeps the legacy file, so that a later start can convert
            // the rest.
            const bool vertex_known = r.vertex_key == kClearShaderKey || ids_.contains(r.vertex_key);
            const bool pixel_known = r.pixel_key == 0 || ids_.contains(r.pixel_key);
            all_known = all_known && vertex_known && pixel_known;
            last_load_.legacy_converted += NoteLocked(r.vertex_key, r.pixel_key, r.rect_list_key, r.state) ? 1 : 0;
        }
        // Removed only once its records are in the journal: a failed write keeps the file for
        // the next start.
        if (FlushLocked() && all_known) {
            std::error_code ec;
            // With an error_code the removal does not throw; a failure returns false and shows in
            // legacy_removed.
            last_load_.legacy_removed = std::filesystem::remove(legacy_path, ec);
        }
    }
    // The line is built under the lock and printed after it, so slow output does not hold up other
    // threads.
    const std::string line = LineLocked();
    lock.unlock();
    std::fprintf(stderr, "%s\n", line.c_str());
    return true;
}

void RecipeStore::RecordStage(std::uint64_t stage_key, const Gcn::Input& input, std::span<const Gcn::SlotSpec> slots,
                              RecipeStageExtras extras) {
    // Instrumented translations are not what a later run compiles. A record the journal's reader
    // would stop at (a slot count past its 16 bits, a payload of 1 MiB or more) would hide every
    // record after it, so such a stage is not recorded.
    const std::uint64_t payload = Recipe::kHeaderSize + 8 * std::uint64_t{slots.size()} + 4 * std::uint64_t{input.fetchCode.size()};
    if (input.probe != 0 || input.boomCheck != 0 || slots.size() > 0xFFFF || payload >= File::kMaxPayload) {
        return;
    }
    ShaderCache* cache;
    {
        std::lock_guard lock(mutex_);
        // A stage seen before leaves here, before any of its code is hashed.
        if (!recording_ || recorded_.contains(stage_key)) {
            return;
        }
        // The pointer is used after the mutex is released, so the cache has to outlive this call.
        cache = cache_;
    }
    // Asked before the store's mutex is taken: the cache has its own lock.
    const bool built = cache != nullptr && cache->HasShader(stage_key);
    std::string mismatch;
    {
        std::lock_guard lock(mutex_);
        // Another thread may have recorded the same stage while the mutex was free. The insert
        // settles it: one caller goes on and the others return.
        if (!recorded_.insert(stage_key).second) {
            return;
        }
        ++stages_new_;
        stages_prebuilt_ += built ? 1 : 0;
        // Zero stands for no fetch shader. ReadJournal ignores a record without fetch words whose
        // fetch hash is not 0.
        const std::uint64_t fetch_hash = input.fetchCode.empty() ? 0 : HashWords(input.fetchCode);
        Recipe recipe = Recipe::Make(input, HashWords(input.code), fetch_hash, slots, extras);
        // Make leaves these empty, and RecordKind looks at them: without this line a stage with a
        // fetch shader would be written as kind 1 and ignored at the next load.
        recipe.fetch_words.assign(input.fetchCode.begin(), input.fetchCode.end());
        // The default key matches no draw's key, so comparing makes sense once the draw path has
        // installed its function. A mismatch is reported, but the recipe is still recorded.
        if (RecipeKeyFunctionInstalled()) {
            const std::uint64_t rebuilt = recipe.RebuildKey(recipe.Salt1(), recipe.Salt2());
            if (rebuilt != stage_key) {
                char text[96];
                std::snprintf(text, sizeof text, "Recipe %016" PRIx64 " does not rebuild its key (%016" PRIx64 ")",
                              stage_key, rebuilt);
                mismatch = text;
            }
        }
        // Encoded before the recipe is moved into the store. The bytes wait in pending_; no file
        // is written on this path.
        const auto record = File::EncodeRecord(recipe.RecordKind(), recipe.Payload());
        pending_.insert(pending_.end(), record.begin(), record.end());
        AddRecipeLocked(stage_key, std::move(recipe));
    }
    if (!mismatch.empty()) {
        std::fprintf(stderr, "%s\n", mismatch.c_str());
    }
    if (cache != nullptr) {
        cache->StartMonitor();
    }
}

// Turns stage keys into recipe ids, brings the state into its normal form and queues the record if
// it is new. False means that a stage has no recipe yet or that the pipeline is already known.
bool RecipeStore::NoteLocked(std::uint64_t vertex_key, std::uint64_t pixel_key, std::uint64_t rect_list_key,
                             const FixedPipelineState& state) {
    std::uint64_t vertex_id = 0;
    if (vertex_key == kClearShaderKey) {
        vertex_id = kClearShaderKey;
    } else if (const auto it = ids_.find(vertex_key); it != ids_.end()) {
        vertex_id = it->second;
    }
    std::uint64_t pixel_id = 0;
    if (pixel_key != 0) {
        if (const auto it = ids_.find(pixel_key); it != ids_.end()) {
            pixel_id = it->second;
        }
    }
    // An id of 0 means not found. A pixel key of 0 is a pipeline without pixel stage and passes.
    if (vertex_id == 0 || (pixel_key != 0 && pixel_id == 0)) {
        return false;
    }
    PipelineRecipe r;
    r.vertex_id = vertex_id;
    r.pixel_id = pixel_id;
    r.rect_list_key = state.Has(FixedPipelineState::RectList) ? rect_list_key : 0;
    r.state = state;
    r.msaa_log2 = msaa_log2_;
    // Unused attachments and reserved bytes must not make two equal pipelines look different.
    r.state.reserved[0] = r.state.reserved[1] = 0;
    // With a colorCount of 3, attachments 3 to 7 are reset. The minimum keeps the start in range
    // for a count read from a file, which can be up to 255.
    for (std::size_t i = std::min<std::size_t>(r.state.colorCount, FixedPipelineState::kMaxColorTargets);
         i < FixedPipelineState::kMaxColorTargets; ++i) {
        r.state.colorFormats[i] = 0;
        // These are the defaults of BlendAttachment, so a cleared attachment equals one that was
        // never set.
        r.state.blend[i] = BlendAttachment{0, 0xF, 0, 0, 0, 0, 0, 0};
    }
    // Recorded at the configured MSAA: replayed at whatever is configured then.
    if (msaa_log2_ != 0 && r.state.samples == (1u << msaa_log2_)) {
        // With msaa_log2_ 2, a state of 4 samples is stored as 0 while one of 1 sample stays 1.
        // CollectRecipePipelines puts the configured count back.
        r.state.samples = 0;
    }
    if (!AddPipelineLocked(r)) {
        return false;
    }
    const auto record = File::EncodeRecord(File::kPipeline, r.Bytes());
    pending_.insert(pending_.end(), record.begin(), record.end());
    return true;
}

bool RecipeStore::NotePipelineRecipe(std::uint64_t vertex_key, std::uint64_t pixel_key, std::uint64_t rect_list_key,
                                     const FixedPipelineState& state) {
    ShaderCache* cache;
    {
        std::lock_guard lock(mutex_);
        // Until Load has opened the journal, nothing is noted.
        if (!recording_ || !NoteLocked(vertex_key, pixel_key, rect_list_key, state)) {
            return false;
        }
        ++pipelines_new_;
        cache = cache_;
    }
    if (cache != nullptr) {
        cache->StartMonitor();
    }
    return true;
}

bool RecipeStore::FlushLocked() {
    // Nothing to write counts as success, which lets Load remove a legacy file whose records were
    // all in the journal before.
    if (pending_.empty()) {
        return true;
    }
    if (!file_.IsOpen()) {
        return false;
    }
    // The subtraction cannot wrap: the reader stops at the limit and this test keeps appends below
    // it, so file_length_ never exceeds it.
    if (pending_.size() > File::kMaxJournalLength - file_length_) {
        // Past the limit the next load would cut these off; they stay in memory for this run.
        pending_.clear();
        return false;
    }
    if (file_.WriteAt(file_length_, {{pending_.data(), pending_.size()}}) != 0) {
        // Part of the bytes may be in the file: cut them off so that the next records follow the
        // last whole one, and keep them for the next batch.
        if (file_.Truncate(file_length_) != 0) {
            // With a partial record left in the file, later ones would be out of reach for the
            // reader, so recording ends for this run.
            file_.Close();
            recording_ = false;
        }
        return false;
    }
    // Moved on after the whole batch is written, and before clear() sets the size to 0.
    file_length_ += pending_.size();
    pending_.clear();
    file_.Sync();
    return true;
}

bool RecipeStore::FlushPending() {
    std::lock_guard lock(mutex_);
    return FlushLocked();
}

std::vector<Recipe> RecipeStore::SnapshotRecipes() const {
    std::lock_guard lock(mutex_);
    return recipes_;
}

std::vector<PipelineRecipe> RecipeStore::SnapshotPipelinesForTest() const {
    std::lock_guard lock(mutex_);
    return pipelines_;
}

// Turns the stored pipelines, which name stages by id, into pipelines with the stage keys for the
// given salts. A pipeline is left out when one of its stages has no usable recipe or depends on an
// MSAA setting other than the present one.
std::vector<RecipePipeline> RecipeStore::CollectRecipePipelines(bool salt1, bool variants_allowed, bool salt2) const {
    // Takes the mutex itself, so it is called outside the locked block below. A pipeline noted
    // between the two copies may name a recipe missing here; the lookup then skips it.
    const std::vector<Recipe> recipes = SnapshotRecipes();
    std::vector<PipelineRecipe> pipelines;
    std::uint8_t msaa_log2;
    {
        std::lock_guard lock(mutex_);
        pipelines = pipelines_;
        msaa_log2 = msaa_log2_;
    }
    struct Stage {
        std::uint64_t key;
        bool msaa_dependent;
    };
    std::unordered_map<std::uint64_t, Stage> by_id;
    // The clear shader has no recipe, and its key serves as its id, so it is entered by hand.
    by_id.emplace(kClearShaderKey, Stage{kClearShaderKey, false});
    for (const Recipe& r : recipes) {
        // Leaving the stage out of by_id also drops each pipeline that uses it.
        if (!variants_allowed && r.NeedsInterlock()) {
            continue;
        }
        bool dependent = r.Variant() != 0;
        for (std::uint64_t w : r.slots) {
            dependent = dependent || (w & 0xF) >= 6; // a multisampled image
        }
        // Recipes that differ in nothing but their salts share an id. One entry is enough, as the
        // salts are replaced by the requested ones.
        by_id.try_emplace(r.Id(), Stage{r.RebuildKey(salt1, salt2), dependent});
    }
    std::vector<RecipePipeline> out;
    for (const PipelineRecipe& p : pipelines) {
        const auto v = by_id.find(p.vertex_id);
        if (v == by_id.end()) {
            continue;
        }
        // From here on end() stands for no pixel stage; a pixel id that is not found skips the
        // pipeline instead.
        auto px = by_id.end();
        if (p.pixel_id != 0) {
            px = by_id.find(p.pixel_id);
            if (px == by_id.end()) {
                continue;
            }
        }
        const bool dependent = v->second.msaa_dependent || (px != by_id.end() && px->second.msaa_dependent);
        // A pipeline noted at 4 samples is kept at 2 if neither stage depends on the sample count;
        // otherwise its recorded translation does not fit the present setting.
        if (p.msaa_log2 != msaa_log2 && dependent) {
            continue;
        }
        RecipePipeline r{v->second.key, px != by_id.end() ? px->second.key : 0, p.rect_list_key, p.state};
        // Undoes the 0 that NoteLocked stored: an exponent of 2 gives 4 samples.
        if (r.state.samples == 0) {
            r.state.samples = static_cast<std::uint8_t>(1u << msaa_log2);
        }
        out.push_back(r);
    }
    return out;
}

std::string RecipeStore::ReportLine() const {
    std::lock_guard lock(mutex_);
    return LineLocked();
}

std::string RecipeStore::LineLocked() const {
    // Empty until the journal is open, and again after a failed write has ended recording.
    if (!recording_) {
        return {};
    }
    char text[192];
    std::snprintf(text, sizeof text,
                  "Recipes: %zu kept, %u new this run, %u of those already built by the AOT; %zu pipelines, %u new",
                  recipes_.size(), stages_new_, stages_prebuilt_, pipelines_.size(), pipelines_new_);
    return text;
}

void RecipeStore::ReportRecipes() const {
    std::lock_guard lock(mutex_);
    if (recording_) {
        // Uses LineLocked rather than ReportLine, because mutex_ is already held here.
        std::fprintf(stderr, "%s\n", LineLocked().c_str());
    }
}

} // namespace Gpu
