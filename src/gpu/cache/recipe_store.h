#pragma once
// The process-wide recipe store: the stage and pipeline recipes loaded from the recipes journal
// of the `shader_cache` folder and those the draw path records in this run. Recording only
// appends in memory; the shader cache's write batches move the new records into the journal.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gpu/cache/recipe.h"
#include "host/file_map.h"

namespace Gpu {

class ShaderCache;

class RecipeStore {
public:
    RecipeStore() = default;
    RecipeStore(const RecipeStore&) = delete;
    RecipeStore& operator=(const RecipeStore&) = delete;

    static RecipeStore& Instance();
    // "recipes-hash2-aes.bin" or "recipes-hash2-xxh.bin", by the piece-hash choice.
    static std::string FileName();
    static std::string LegacyFileName();

    // The shader cache that is asked whether a stage is built already and whose writer is woken
    // when something was recorded; none: neither happens.
    void SetShaderCache(ShaderCache* cache);

    // Loads the journal in `folder` (the shader_cache folder), cuts a damaged tail back, replaces
    // a file of another format, opens it for appending and turns recording on; then converts the
    // legacy pipeline-recipes file. Prints the summary line. False (recording stays off) when the
    // journal cannot be written.
    bool Load(const std::filesystem::path& folder, std::uint32_t msaa_samples);
    bool Recording() const;

    // Records a draw's stage under its stage key unless the key is recorded already. The code and
    // fetch shader are the input's spans. Instrumented inputs and stages too large for one journal
    // record are not recorded.
    void RecordStage(std::uint64_t stage_key, const Gcn::Input& input, std::span<const Gcn::SlotSpec> slots,
                     RecipeStageExtras extras = {});
    // Records a draw's pipeline, with its fixed state before it was restricted to the device;
    // true when it was new (counted as new this run, and the writer is woken).
    bool NotePipelineRecipe(std::uint64_t vertex_key, std::uint64_t pixel_key, std::uint64_t rect_list_key,
                            const FixedPipelineState& state);
    // Appends what was recorded since the last call to the journal and syncs it; true when
    // nothing is left waiting. A failed write leaves the journal as it was and keeps the records
    // for the next call.
    bool FlushPending();

    std::vector<Recipe> SnapshotRecipes() const;
    std::vector<PipelineRecipe> SnapshotPipelinesForTest() const;
    // The pipelines worth building on this device, in this run's stage keys.
    std::vector<RecipePipeline> CollectRecipePipelines(bool salt1, bool variants_allowed, bool salt2) const;

    // "Recipes: N kept, N new this run, N of those already built by the AOT; N pipelines, N new";
    // empty while recording is off.
    std::string ReportLine() const;
    // Prints the line to the standard error stream.
    void ReportRecipes() const;

    // How the last Load went, for the start-up and tests.
    struct LoadStats {
        std::uint64_t records = 0;   // journal records that counted
        std::uint64_t duplicates = 0; // stage and pipeline records already loaded
        std::uint64_t cut_bytes = 0; // cut off a damaged tail
        bool replaced = false;       // no journal, or one of another format
        std::uint64_t legacy_converted = 0;
        bool legacy_removed = false;
    };
    LoadStats LastLoadForTest() const;
    std::size_t PendingBytesForTest() const;

private:
    bool NoteLocked(std::uint64_t vertex_key, std::uint64_t pixel_key, std::uint64_t rect_list_key,
                    const FixedPipelineState& state);
    void AddRecipeLocked(std::uint64_t key, Recipe recipe);
    bool AddPipelineLocked(const PipelineRecipe& record);
    bool FlushLocked();
    std::string LineLocked() const;
    bool OpenJournalLocked(const std::filesystem::path& path, std::span<const std::uint8_t> old, bool keep,
                           std::uint64_t valid_end);

    mutable std::mutex mutex_;
    ShaderCache* cache_ = nullptr;
    bool recording_ = false;
    std::uint8_t msaa_log2_ = 0;
    std::uint32_t stages_new_ = 0;
    std::uint32_t stages_prebuilt_ = 0;
    std::uint32_t pipelines_new_ = 0;
    std::vector<Recipe> recipes_;
    std::unordered_set<std::uint64_t> recorded_;
    std::unordered_map<std::uint64_t, std::uint64_t> ids_; // stage key -> recipe id
    std::vector<PipelineRecipe> pipelines_;
    std::unordered_set<std::uint64_t> pipeline_hashes_;
    std::vector<std::uint8_t> pending_;
    Host::WriteFile file_;
    std::uint64_t file_length_ = 0;
    LoadStats last_load_;
};

} // namespace Gpu
