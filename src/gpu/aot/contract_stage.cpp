/*
 * Turns the contract into compile jobs and runs them. RunContractStage asks ReadContractCache for
 * the entries kept under a key made of the catalog key, the MSAA level and two device facts. On a
 * hit it builds the jobs from those entries; otherwise Derive builds the catalog, derives the
 * variants, reports how well they cover the recorded recipes and may write the cache anew. Both
 * ways pass each variant through JobMaker::Admit, which fills the shared BuildState and the
 * counters. The jobs are then sorted, cut to the lazy share if asked, and compiled while the
 * catalog and programs they point into still exist.
 */
#include "gpu/aot/contract_stage.h"

#include <deque>
#include <exception>
#include <fmt/format.h>
#include <unordered_map>
#include <unordered_set>

#include "gpu/aot/build_progress.h"
#include "gpu/aot/contract.h"
#include "gpu/aot/contract_cache.h"
#include "gpu/aot/report.h"
#include "gpu/cache/shader_cache.h"
#include "orbis/common/debug.h"

namespace Gpu::Aot {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLazyNote = " (lazy: 25% of WAD total)";
constexpr const char* kStageNames[3] = {"vs", "ps", "cs"};

// A value set in the environment wins on each call. Without one the debug switch is read once, on
// the first such call, and that answer holds for the rest of the process.
bool MissedLines(const BuildEnvironment& env) {
    if (env.missedLines) {
        return *env.missedLines;
    }
    static const bool on = Common::DebugSwitch("ZEPH_TEMP_AOT_MISSED");
    return on;
}

// The build-list path of a game file, as ListBuildFiles writes it.
std::string RelativePath(const fs::path& gameFolder, const fs::path& file) {
    // Both paths are made canonical first because lexically_relative compares text only: a symlink
    // or a dot segment on one side would give a name that differs from the build list's. The
    // error_code overloads keep a file system error from throwing.
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(gameFolder, ec);
    return fs::weakly_canonical(file, ec).lexically_relative(base).generic_string();
}

// The two numbers count differently: wadVariants includes variants that are already compiled,
// embeddedJobs only those that still need a job. LazyJobCount builds on this, so with an unchanged
// contract the WAD quarter keeps its size from start to start while the pending list shrinks.
struct Counters {
    std::size_t wadVariants = 0;
    std::size_t embeddedJobs = 0;
};

// The jobs of the stage and the keys they hand on to the pipeline stage.
struct JobMaker {
    const ContractStageInput& in;
    BuildState& state;
    Counters& counters;
    std::vector<ShaderJob>& jobs;

    // Notes the key and returns whether the candidate is to be compiled; counts WAD variants.
    bool Admit(const Recipe& recipe, std::uint64_t key, bool fromWad) {
        // The key is noted before either early return, so that the keys of variants that get no
        // job here reach the pipeline stage too.
        if (recipe.Stage() == 1 && state.metPixelPrograms.contains(recipe.CodeHash())) {
            state.metStageKeys.insert(key);
        } else if (recipe.Stage() == 2) {
            state.computeKeys.push_back(key);
        }
        // A variant the clear shader stands in for leaves here and enters neither count.
        if (ClearShaderStandsIn(recipe, in.facts)) {
            return false;
        }
        counters.wadVariants += fromWad ? 1 : 0;
        if (AlreadyCompiled(key, in.facts, *in.cache)) {
            return false;
        }
        counters.embeddedJobs += fromWad ? 0 : 1;
        return true;
    }
};

// Derives the contract from the catalog; `entries` and `pairs` take what is kept, `jobs` the
// variants' jobs. Throws what the catalog and the derivation throw.
void Derive(const ContractStageInput& in, std::uint64_t key, Catalog& catalog, JobMaker& maker,
            std::vector<ContractEntry>& entries, std::vector<PipelinePair>& pairs) {
    const BuildEnvironment& env = *in.env;
    const auto seconds = [&] { return static_cast<double>(SteadyNs(env) - in.buildStart) / 1e9; };
    const bool pipelineMode = !in.facts.shaderObjects;
    BuildCatalog(catalog, env.gameFolder, env.workers, env.msaaLog2);
    Report("AOT: catalog of %zu WADs and %zu embedded programs (%.1f s)\n", catalog.wads.size(),
           catalog.embedded.size(), seconds());
    // Falls to false on an unreadable WAD, a variant without a mapped file or a code range outside
    // its file. Jobs are still made then, but the cache is not written, so that a later start does
    // not take an incomplete contract for a whole one.
    bool consistent = true;
    for (const WadScan& w : catalog.wads) {
        if (!w.error.empty()) {
            Report("AOT:   unreadable: %s\n", w.error.c_str());
            consistent = false;
        }
    }

    std::vector<Variant> variants;
    ContractOptions options;
    options.workers = env.workers;
    options.noFormatlessReads = !in.facts.storageReadWithoutFormat;
    options.noFloatPreserve = !in.facts.signedZeroInfNanPreserve;
    options.recognitions = env.recognitions;
    DeriveContract(catalog, options, variants, pipelineMode ? &pairs : nullptr);

    std::unordered_map<std::uint64_t, std::uint32_t> masks;
    std::uint32_t pathVariants[10] = {};
    std::uint32_t stageVariants[3] = {};
    std::unordered_set<std::uint64_t> stagePrograms[3];
    for (const Variant& v : variants) {
        masks.emplace(v.inputKey, v.pathMask);
        for (std::uint32_t i = 0; i < 10; ++i) {
            pathVariants[i] += v.pathMask >> i & 1;
        }
        // The arrays have three places, so a stage number above 2 is counted with cs instead of
        // writing past them.
        const std::uint8_t stage = std::min<std::uint8_t>(v.recipe.Stage(), 2);
        stageVariants[stage] += 1;
        stagePrograms[stage].insert(v.recipe.CodeHash());
    }
    for (std::uint32_t s = 0; s < 3; ++s) {
        Report("AOT:   %s: %u variants over %zu programs\n", kStageNames[s], stageVariants[s], stagePrograms[s].size());
    }

    const bool missedLines = MissedLines(env);
    std::uint32_t recipes = 0, predicted = 0, withFetch = 0, predictedWithFetch = 0;
    std::uint32_t pathPredicted[10] = {}, pathOnly[10] = {};
    for (const Recipe& r : *in.recipes) {
        // The key is rebuilt with the recipe's own two salts, so the snapshot must have them set:
        // with other salts the key would not match its variant and the recipe would be reported as
        // missed.
        const auto it = masks.find(r.RebuildKey(r.Salt1(), r.Salt2()));
        const bool fetch = !r.fetch_words.empty();
        recipes += 1;
        withFetch += fetch ? 1 : 0;
        if (it != masks.end()) {
            predicted += 1;
            predictedWithFetch += fetch ? 1 : 0;
            for (std::uint32_t i = 0; i < 10; ++i) {
                // A path predicted the recipe when its bit is set, and was the only one when the
                // mask equals that bit. Mask 0x21 counts for paths 0 and 5 here and for none in
                // pathOnly; mask 0x20 counts for path 5 in both.
                pathPredicted[i] += it->second >> i & 1;
                pathOnly[i] += it->second == 1u << i ? 1 : 0;
            }
        } else if (missedLines) {
            std::string text = fmt::format("AOT:   missed stage {} code {:016x} mrt0 {:02x} specs", r.Stage(),
                                           r.CodeHash(), r.header[Recipe::kTargetSwizzle]);
            for (const std::uint64_t w : r.slots) {
                text += fmt::format(" {:x}", w);
            }
            Report("%s\n", text.c_str());
        }
    }
    Report("AOT: contract predicted %u of %u recipes (%u of %u with a generated fetch shader)\n", predicted, recipes,
           predictedWithFetch, withFetch);
    for (std::uint32_t i = 0; i < 10; ++i) {
        Report("AOT:   path %-22s %7u variants, %5u recipes predicted (%u only by it)\n", kContractPathNames[i],
               pathVariants[i], pathPredicted[i], pathOnly[i]);
    }

    // The catalog's WADs by their build-list path: a copy under bak/ or a namesake in another
    // folder never lends its offsets to another file.
    std::unordered_map<std::string, std::uint32_t> byPath;
    // Starts at 1 because place 0 of the list is eboot.bin, which variants reach through tag -1
    // and not by path.
    for (std::uint32_t i = 1; i < in.paths->size(); ++i) {
        byPath.emplace((*in.paths)[i], i);
    }
    std::vector<std::int64_t> wadFiles(catalog.wads.size(), -1);
    for (std::size_t w = 0; w < catalog.wads.size(); ++w) {
        if (catalog.wads[w].file != nullptr) {
            const auto it = byPath.find(RelativePath(env.gameFolder, catalog.wads[w].file->path()));
            wadFiles[w] = it == byPath.end() ? -1 : it->second;
        }
    }
    for (const Variant& v : variants) {
        const MappedFile* file = nullptr;
        std::int64_t fileIndex = -1;
        if (v.tag == -1) {
            file = catalog.eboot.get();
            fileIndex = 0;
        } else if (v.tag >= 0 && static_cast<std::size_t>(v.tag) < catalog.wads.size()) {
            file = catalog.wads[v.tag].file.get();
            fileIndex = wadFiles[v.tag];
        }
        if (fileIndex < 0 || file == nullptr) {
            consistent = false;
        } else {
            const std::uint8_t* begin = file->data();
            const std::uint8_t* end = begin + file->size();
            // An empty range passes with any pointer, null included. Otherwise the size is
            // compared with the bytes left instead of forming p + n, which could overflow: 8 bytes
            // at place 96 of a 100-byte file fail, as only 4 are left.
            const auto inside = [&](const std::uint8_t* p, std::uint64_t n) {
                return n == 0 || (p >= begin && p <= end && n <= static_cast<std::uint64_t>(end - p));
            };
            if (!inside(v.code, v.codeBytes) || !inside(v.fetch, v.fetchBytes)) {
                consistent = false;
            } else if (consistent) {
                // Entries are gathered only while nothing has gone wrong, since an inconsistent
                // run writes no cache; the loop goes on for the sake of the jobs.
                ContractEntry e;
                e.recipe = v.recipe;
                e.stageKey = v.inputKey;
                // An empty range gets offset 0, because its pointer need not point into the file
                // and must not be subtracted from.
                e.codeOffset = v.codeBytes != 0 ? static_cast<std::uint64_t>(v.code - begin) : 0;
                e.fetchOffset = v.fetchBytes != 0 ? static_cast<std::uint64_t>(v.fetch - begin) : 0;
                e.fileIndex = static_cast<std::uint32_t>(fileIndex);
                e.pathMask = v.pathMask;
                e.codeSize = static_cast<std::uint32_t>(v.codeBytes);
                e.fetchSize = static_cast<std::uint32_t>(v.fetchBytes);
                entries.push_back(std::move(e));
            }
        }
        // The entry is kept before this test, so the cache also holds variants that need no job
        // now. A later start puts each entry through Admit again and decides by what is compiled
        // then.
        if (!maker.Admit(v.recipe, v.inputKey, v.tag != -1)) {
            continue;
        }
        ShaderJob job;
        job.recipe = v.recipe;
        job.key = v.inputKey;
        job.spirvKnown = in.cache->HasShader(v.inputKey);
        if (fileIndex >= 0) {
            job.files = {static_cast<std::uint32_t>(fileIndex)};
        }
        job.code = v.code;
        job.codeSize = v.codeBytes;
        job.fetch = v.fetch;
        job.fetchSize = v.fetchBytes;
        maker.jobs.push_back(std::move(job));
    }
    if (consistent) {
        WriteContractCache(in.cache->Folder(), key, entries, pipelineMode ? &pairs : nullptr);
        Report("AOT: contract of %zu variants kept for the next launches (%.1f s)\n", entries.size(), seconds());
    }
}

} // namespace

const char* const kContractPathNames[10] = {"ps material", "ps pass",      "ps pass srgb subsets", "ps embedded",
                                            "vs mesh",     "vs glyph",     "vs procedural",        "vs layouts",
                                            "vs embedded", "cs embedded"};

// The quarter is rounded up, so even a single WAD variant gives a share of 1 and lazy starts make
// progress. With 3 embedded jobs, 10 WAD variants and 20 jobs the result is 3 + 13 / 4 = 6. The
// cap at `jobs` means the caller's resize can only shrink the list.
std::size_t LazyJobCount(std::size_t embeddedJobs, std::size_t wadVariants, std::size_t jobs) {
    return std::min(embeddedJobs + (wadVariants + 3) / 4, jobs);
}

void RunContractStage(const ContractStageInput& in, CompileContext& ctx, BuildState& state) {
    const BuildEnvironment& env = *in.env;
    ShaderCache& cache = *in.cache;
    const bool pipelineMode = !in.facts.shaderObjects;
    PublishStage(3, cache);
    const std::uint64_t key = ContractKey(in.catalogKey, env.msaaLog2, !in.facts.storageReadWithoutFormat,
                                          !in.facts.signedZeroInfNanPreserve);
    std::vector<ShaderJob> jobs;
    Counters counters;
    // The maker holds references, so what Admit counts and notes is seen here after either branch.
    JobMaker maker{in, state, counters, jobs};
    // Jobs point into the catalog's mappings or at these programs until they have run.
    Catalog catalog;
    // A deque leaves its elements in place when it grows at the end, so the `&p` stored in earlier
    // jobs stays valid; a vector would move the programs.
    std::deque<Program> programs;
    auto cached = ReadContractCache(cache.Folder(), key, pipelineMode, *in.sizes, env.recognitions);
    if (cached) {
        Report("AOT: contract of %zu variants read from the cache (%.1f s)\n", cached->entries.size(),
               static_cast<double>(SteadyNs(env) - in.buildStart) / 1e9);
        state.pairs = std::move(cached->pairs);
        for (const ContractEntry& e : cached->entries) {
            if (!maker.Admit(e.recipe, e.stageKey, e.fileIndex != 0)) {
                continue;
            }
            // The code is taken only while it still hashes to the recipe's program.
            Program& p = programs.emplace_back();
            p.codeHash = e.recipe.CodeHash();
            p.fetchHash = e.recipe.fetch_words.empty() ? e.recipe.FetchHash() : 0;
            p.codeOffset = e.codeOffset;
            p.codeSize = e.codeSize;
            p.fetchOffset = e.fetchOffset;
            p.fetchSize = e.fetchSize;
            p.fileIndex = e.fileIndex;
            ShaderJob job;
            job.recipe = e.recipe;
            job.key = e.stageKey;
            job.spirvKnown = cache.HasShader(e.stageKey);
            job.program = &p;
            job.files = {e.fileIndex};
            jobs.push_back(std::move(job));
        }
    } else {
        // A throw ends only the derivation: jobs added before it stay in the list and are
        // compiled. The catalog is declared outside the try block because the pointers in those
        // jobs reach into it.
        try {
            std::vector<ContractEntry> entries;
            Derive(in, key, catalog, maker, entries, state.pairs);
        } catch (const std::exception& e) {
            Report("AOT: catalog: %s\n", e.what());
        }
    }

    // Sorting must come before the lazy cut, which drops the tail of the list: what is left for
    // later starts is then the part that sorts last.
    SortContractJobs(jobs, state.metPixelPrograms);
    const std::size_t pending = jobs.size();
    if (env.lazy) {
        jobs.resize(LazyJobCount(counters.embeddedJobs, counters.wadVariants, jobs.size()));
    }
    Report("AOT: contract: %zu WAD variants total, %zu pending (%zu embedded), %zu started now%s\n",
           counters.wadVariants, pending, counters.embeddedJobs, jobs.size(), env.lazy ? kLazyNote : "");
    PublishStage(4, cache);
    RunCompileJobs(ctx, "contract", jobs);
}

} // namespace Gpu::Aot
