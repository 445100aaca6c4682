/*
 * Runs the start-up build on the calling thread: it catalogs the game's programs, compiles
 * recorded recipes on worker threads, runs the contract stage and, on devices without shader
 * objects, the pipeline stage, then stores what was used. RunAotBuild wraps Build, so a standard
 * exception becomes a report line and ExitSteps still closes the build. The list from
 * ListBuildFiles ties the steps together: a file's position in it is the index used by the source
 * mappings, the sizes, the jobs' file lists and the used-key lists, so its order has to stay fixed
 * through a build.
 */
#include "gpu/aot/build_driver.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <stdexcept>
#include <system_error>
#include <xxhash.h>

#include "gpu/aot/build_progress.h"
#include "gpu/aot/compile_worker.h"
#include "gpu/aot/contract_cache.h"
#include "gpu/aot/contract_stage.h"
#include "gpu/aot/path_rules.h"
#include "gpu/aot/pipeline_stage.h"
#include "gpu/aot/program_catalog.h"
#include "gpu/aot/report.h"
#include "gpu/aot/shader_jobs.h"
#include "gpu/aot/wad_index.h"
#include "gpu/cache/shader_cache.h"
#include "host/file_open.h"

namespace Gpu::Aot {

namespace {

namespace fs = std::filesystem;

// These errors mean that the path names nothing usable. ListBuildFiles turns them into its
// "directory missing" error, while others, such as denied access, are thrown with their own code.
bool MissingKind(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::filename_too_long || ec == std::errc::invalid_argument;
}

double SecondsSince(const BuildEnvironment& env, std::uint64_t start) {
    return static_cast<double>(SteadyNs(env) - start) / 1e9;
}

// Runs the exit steps on every way out of the build.
struct ExitSteps {
    const BuildEnvironment& env;
    SourceFiles& sources;
    ~ExitSteps() {
        sources.Release();
        // An exception leaving a destructor would end the process, so a failing callback is
        // reported here instead.
        try {
            if (env.endPrebuild) {
                env.endPrebuild();
            }
        } catch (const std::exception& e) {
            Report("AOT: %s\n", e.what());
        }
        // Stands last and outside the try block, so the splash learns that the build is over after
        // an early return or a failed endPrebuild as well.
        PublishFinished();
    }
};

// The recipe jobs: each recipe whose shader (or driver binary) is not cached yet, with the
// catalog's programs that hold its code.
std::vector<ShaderJob> RecipeJobs(const std::vector<Recipe>& recipes, const DeviceFacts& facts, ShaderCache& cache,
                                  const ProgramIndex& index, BuildState& state) {
    std::vector<ShaderJob> jobs;
    for (const Recipe& r : recipes) {
        const std::uint64_t key = r.RebuildKey(r.Salt1(), r.Salt2());
        // Compute keys are collected before the skip test below, so shaders that are already
        // cached are in the list too.
        if (r.Stage() == 2) {
            state.computeKeys.push_back(key);
        }
        if (ClearShaderStandsIn(r, facts) || (r.NeedsInterlock() && !facts.interlock) ||
            AlreadyCompiled(key, facts, cache)) {
            continue;
        }
        ShaderJob job;
        job.recipe = r;
        job.key = key;
        job.spirvKnown = cache.HasShader(key);
        // A job without a program stays in the list. The worker can still make a driver binary
        // from cached SPIR-V; with no cached content it counts the job as without code.
        job.program = FindProgramsForRecipe(index, r, job.files);
        jobs.push_back(std::move(job));
    }
    SortRecipeJobs(jobs);
    // Groups the jobs without a program by their text, to report one line per kind. Three such
    // pixel recipes with no fetch hash and an unlisted code hash print "no code: 3 stage 1 fetch
    // none code unknown".
    std::map<std::string, std::uint32_t> noCode;
    for (const ShaderJob& job : jobs) {
        if (job.program == nullptr) {
            const std::string text = "stage " + std::to_string(job.recipe.Stage()) + " fetch " +
                                     (job.recipe.FetchHash() != 0 ? "yes" : "none") + " code " +
                                     (index.byCode.contains(job.recipe.CodeHash()) ? "known" : "unknown");
            noCode[text] += 1;
        }
    }
    for (const auto& [text, count] : noCode) {
        Report("AOT:   no code: %u %s\n", count, text.c_str());
    }
    return jobs;
}

// Adds this build's used keys to the archives' stored lists.
void StoreUsedLists(ShaderCache& cache, const std::vector<std::string>& paths, const CompileContext& ctx) {
    if (!cache.Enabled()) {
        return;
    }
    for (std::uint32_t i = 0; i < paths.size() && i < ctx.usedKeys.size(); ++i) {
        const std::string name = ArchiveNameOf(i, paths[i]);
        // Testing the shader keys covers the binaries too: a worker adds a binary key for a file
        // only after the shader key.
        if (name.empty() || ctx.usedKeys[i].empty()) {
            continue;
        }
        const std::uint64_t id = ArchiveIdOf(name);
        std::vector<std::uint8_t> payload;
        if (!cache.MergeKeyLists(id, ctx.usedKeys[i], ctx.usedBinaries[i], payload)) {
            continue;
        }
        cache.WriteRecord(ShaderCacheFile::kWadKeyLists, 0, id, 0, payload);
        cache.QueueWadStream(name, id);
    }
}

void Build(BuildRenderer& renderer, ShaderCache& cache, const BuildEnvironment& env, SourceFiles& sources) {
    const DeviceFacts facts = renderer.Facts();
    // Stored before stage 1 is published, so a reader that sees the stage word already knows
    // whether to expect a pipeline stage.
    Zeph::Splash::PipelineStageIncluded.store(!facts.shaderObjects);
    PrebuildMark mark;
    if (env.prebuildMark) {
        mark = env.prebuildMark();
    }
    // Decided before a compile phase can call beginPrebuild, so this build's own start has no part
    // in it. Without a callback the mark is all zero and does not count as recent.
    const bool recent = RecentBuild(mark, WallSeconds(env));
    PublishStage(1, cache);
    const std::uint64_t start = SteadyNs(env);

    BuildState state;
    std::vector<Recipe> recipes;
    for (Recipe r : renderer.SnapshotRecipes()) {
        // The salts enter the rebuild key, so they are set before the key is taken. Both flags are
        // negated: true means that the device lacks the feature. Of recipes that end up with the
        // same key, the first is kept.
        r.SetSalts(!facts.storageReadWithoutFormat, !facts.signedZeroInfNanPreserve);
        if (!state.metStageKeys.insert(r.RebuildKey(r.Salt1(), r.Salt2())).second) {
            continue;
        }
        if (r.Stage() == 1) {
            state.metPixelPrograms.insert(r.CodeHash());
        }
        recipes.push_back(std::move(r));
    }
    const ProgressHooks hooks = MakeProgressHooks(cache);

    // Stage 1: the program catalog.
    const fs::path indexPath = cache.Folder() / WadIndexFileName();
    std::vector<std::string> paths;
    CatalogFiles catalogFiles;
    ProgramCatalog catalog;
    try {
        paths = ListBuildFiles(env.gameFolder);
        catalogFiles.base = env.gameFolder;
        catalogFiles.key = CatalogKey(env.gameFolder, paths, catalogFiles.sizes);
        for (const std::string& p : paths) {
            catalogFiles.files.push_back(fs::u8path(p));
        }
        catalog = LoadProgramCatalog(indexPath, catalogFiles, env.workers, hooks.done, hooks.queued);
        if (catalog.programs.empty()) {
            // Caught just below: an empty catalog ends the build in the same way as a failed
            // listing or scan.
            throw std::runtime_error("No shaders found in WADs/EBOOT");
        }
    } catch (const std::exception& e) {
        Report("AOT: %s\n", e.what());
        return;
    }
    Report("AOT: %zu programs in %zu files of the game (%.1f s)\n", catalog.programs.size(), paths.size(),
           SecondsSince(env, start));
    ProgramIndex index;
    index.Build(catalog.programs);
    sources.Reset(env.gameFolder, paths, catalogFiles.sizes);
    // Comes before the early return, so a launch that skips compilation still lists its used
    // shaders. A full build repeats the call at the end, when the cache also holds the new
    // shaders.
    ListUsedShadersPerArchive(paths, recipes, facts, cache, index);
    if (recent) {
        Report("AOT: recent build; skipping all startup compilation for this launch (used shaders listed for their "
               "WADs, %.1f s)\n",
               SecondsSince(env, start));
        return;
    }

    // Stage 2: the recipes' shaders.
    CompileContext ctx;
    ctx.cache = &cache;
    ctx.sources = &sources;
    CompileTallies tallies;
    FailureTally failures;
    ctx.tallies = &tallies;
    ctx.failures = &failures;
    ctx.renderer = &renderer;
    ctx.facts = facts;
    ctx.workers = env.workers;
    ctx.beginPrebuild = env.beginPrebuild;
    ctx.steadyNs = env.steadyNs;
    // One list per file. Workers ignore file indices beyond this size, so without the resize no
    // used key would be recorded.
    ctx.usedKeys.resize(paths.size());
    ctx.usedBinaries.resize(paths.size());
    const std::vector<ShaderJob> jobs = RecipeJobs(recipes, facts, cache, index, state);
    PublishStage(2, cache);
    // Returns only after its worker threads have been joined, so the job list and the tallies are
    // not in use when the next stage starts.
    RunCompileJobs(ctx, "recipes", jobs);

    // Stages 3 and 4: the contract and its shaders.
    ContractStageInput contract;
    contract.env = &env;
    contract.cache = &cache;
    contract.facts = facts;
    contract.paths = &paths;
    contract.sizes = &catalogFiles.sizes;
    contract.catalogKey = catalogFiles.key;
    contract.recipes = &recipes;
    contract.buildStart = start;
    RunContractStage(contract, ctx, state);
    if (ctx.staleCatalog.load()) {
        // A file changed without its size or time: its code is not compiled from old offsets
        // again, the next start scans the files and derives the contract again.
        std::error_code ec;
        // The error_code overloads do not throw, so a file that cannot be removed does not cut the
        // remaining stages short.
        fs::remove(indexPath, ec);
        fs::remove(cache.Folder() / ContractFileName(), ec);
        Report("AOT: game files differ from their catalog; they are scanned again at the next start\n");
    }
    if (!facts.shaderObjects) {
        RunPipelineStage(renderer, cache, env, facts, state);
    }

    // Stage 6: finishing.
    PublishStage(6, cache);
    StoreUsedLists(cache, paths, ctx);
    ListUsedShadersPerArchive(paths, recipes, facts, cache, index);
    if (!facts.shaderObjects) {
        renderer.SavePipelineCache();
    }
    cache.FlushAtExit();
    if (!facts.shaderObjects) {
        // The renderer's count includes earlier pipelines, so the report takes the difference: 40
        // before and 52 after gives 12.
        const std::uint64_t before = renderer.PipelinesMade();
        const std::uint64_t first = SteadyNs(env);
        renderer.BuildRecipePipelines();
        Report("AOT: %zu pipelines made for the first frames (%.1f s)\n",
               static_cast<std::size_t>(renderer.PipelinesMade() - before), SecondsSince(env, first));
    }
    Report("AOT: done (%.1f s)\n", SecondsSince(env, start));
}

} // namespace

std::uint64_t SteadyNs(const std::function<std::uint64_t()>& clock) {
    if (clock) {
        return clock();
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::uint64_t SteadyNs(const BuildEnvironment& env) { return SteadyNs(env.steadyNs); }

// Wall time, because it is compared with the mark's stored time; a steady clock's starting point
// has no fixed relation to the calendar.
std::uint64_t WallSeconds(const BuildEnvironment& env) {
    if (env.wallSecondsForTest) {
        return env.wallSecondsForTest();
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

bool RecentBuild(const PrebuildMark& mark, std::uint64_t now) {
    // The order test guards the unsigned subtraction, which would wrap for a mark in the future.
    // With a mark at 1000, a `now` of 1599 is recent, while 1600 and 999 are not.
    return mark.marker == kPrebuildMarker && mark.time != 0 && now >= mark.time && now - mark.time < kRecentBuildSeconds;
}

std::vector<std::string> ListBuildFiles(const fs::path& gameFolder) {
    const fs::path wad = gameFolder / "EXEC" / "WAD";
    std::error_code ec;
    const fs::file_status status = fs::status(wad, ec);
    if (ec && !MissingKind(ec)) {
        throw fs::filesystem_error("EXEC/WAD", wad, ec);
    }
    if (ec || !fs::is_directory(status)) {
        throw std::runtime_error("EXEC/WAD directory missing");
    }
    // Both sides of the relative path are made canonical; otherwise a link within the game
    // folder's own path would give the two different prefixes.
    const fs::path base = fs::weakly_canonical(gameFolder);
    std::vector<fs::path> found;
    for (fs::recursive_directory_iterator it(wad), end; it != end; ++it) {
        const fs::file_status s = it->status(ec);
        if (ec) {
            // An entry that vanished during the walk, or a link without a target, is passed over;
            // other status errors end the listing.
            if (ec == std::errc::no_such_file_or_directory) {
                continue;
            }
            throw fs::filesystem_error("directory_entry::status", it->path(), ec);
        }
        const std::string ext = it->path().extension().string();
        if (!fs::is_regular_file(s) || (ext != ".WAD" && ext != ".wad")) {
            continue;
        }
        found.push_back(fs::weakly_canonical(it->path()).lexically_relative(base));
    }
    // Directory iteration has no specified order, and CatalogKey hashes the files in sequence, so
    // unsorted names could change the key of an unchanged game. The executable goes in front
    // afterwards and has index 0.
    std::sort(found.begin(), found.end(), PathOrderLess);
    std::vector<std::string> files{"eboot.bin"};
    for (const fs::path& path : found) {
        files.push_back(path.generic_string());
    }
    return files;
}

std::vector<std::uint8_t> CatalogKeyBytes(const fs::path& gameFolder, const std::vector<std::string>& files,
                                          std::vector<std::uint64_t>& sizes) {
    std::vector<std::uint8_t> bytes;
    sizes.clear();
    for (const std::string& file : files) {
        std::uint64_t size = ~0ull;
        std::int64_t time = INT64_MIN;
        if (!Host::FileSizeAndWriteTime(gameFolder / fs::u8path(file), size, time)) {
            // Puts both markers back, so a failed query contributes the same bytes whatever it
            // left in the variables.
            size = ~0ull;
            time = INT64_MIN;
        }
        // Callers get 0 for an unknown size, but the hashed bytes keep all ones, so an unreadable
        // file and an empty one give different key bytes.
        sizes.push_back(size == ~0ull ? 0 : size);
        bytes.insert(bytes.end(), file.begin(), file.end());
        const auto* s = reinterpret_cast<const std::uint8_t*>(&size);
        const auto* t = reinterpret_cast<const std::uint8_t*>(&time);
        // Size and time go in as 8 raw bytes each, in host byte order: "eboot.bin" adds 9 + 8 + 8
        // = 25 bytes.
        bytes.insert(bytes.end(), s, s + 8);
        bytes.insert(bytes.end(), t, t + 8);
    }
    return bytes;
}

std::uint64_t CatalogKey(const fs::path& gameFolder, const std::vector<std::string>& files,
                         std::vector<std::uint64_t>& sizes) {
    const std::vector<std::uint8_t> bytes = CatalogKeyBytes(gameFolder, files, sizes);
    return XXH3_64bits(bytes.data(), bytes.size());
}

void RunAotBuild(BuildRenderer& renderer, ShaderCache& cache, const BuildEnvironment& env) {
    SourceFiles sources;
    // Declared after `sources`, so it is destroyed first and can still release the mappings.
    ExitSteps exit{env, sources};
    try {
        Build(renderer, cache, env, sources);
    } catch (const std::exception& e) {
        // Outside the catalog's own scope nothing is expected to throw; the start-up goes on.
        Report("AOT: %s\n", e.what());
    }
}

} // namespace Gpu::Aot
