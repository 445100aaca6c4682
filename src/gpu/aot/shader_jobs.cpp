/*
 * Weighs and orders shader jobs, decides which of them the cache already covers, tallies a compile
 * phase and hands the cache its per-archive lists of used shaders. File indices tie the parts
 * together: they select the slots of SourceFiles, drive both sort orders and pick the list a
 * shader is added to. ProgramIndex::Build must run before FindProgramsForRecipe, which
 * ListUsedShadersPerArchive uses to turn a recipe into file indices.
 */
#include "gpu/aot/shader_jobs.h"

#include <algorithm>
#include <xxhash.h>

#include "gpu/aot/build_renderer.h"
#include "gpu/aot/path_rules.h"
#include "gpu/aot/report.h"
#include "gpu/cache/shader_cache.h"

namespace Gpu::Aot {

std::uint32_t JobWeight(const ShaderJob& job) {
    // A size given with the job wins over the catalog program's, and a job with neither still
    // weighs 64. Code of 4,096 bytes weighs 1,024 + 64 = 1,088.
    const std::uint64_t size = job.codeSize != 0 ? job.codeSize : job.program != nullptr ? job.program->codeSize : 0;
    return static_cast<std::uint32_t>(size / 4) + 64u;
}

// The counters are cleared one by one, not as a single step, so a worker still adding would leave
// a mix of old and new counts.
void CompileTallies::Reset() {
    emitted.exchange(0);
    newSpirv.exchange(0);
    binaries.exchange(0);
    withoutCode.exchange(0);
    failed.exchange(0);
    spirvBytes.exchange(0);
    binaryBytes.exchange(0);
    emitNanoseconds.exchange(0);
    binaryNanoseconds.exchange(0);
}

void FailureTally::Add(std::string_view text) {
    std::lock_guard lock(mutex_);
    // substr stops at the end of a shorter text. Messages that differ only after the cut share one
    // count.
    counts_[std::string(text.substr(0, kKeyBytes))] += 1;
}

void FailureTally::Clear() {
    std::lock_guard lock(mutex_);
    counts_.clear();
}

std::map<std::string, std::uint32_t> FailureTally::Counts() const {
    std::lock_guard lock(mutex_);
    // The copy is made under the lock, so a caller can loop over it while workers go on adding.
    return counts_;
}

void ReportPhase(const char* phase, std::size_t jobs, const CompileTallies& t, const FailureTally& failures,
                 double seconds) {
    const std::uint32_t emitted = t.emitted.load();
    const std::uint32_t binaries = t.binaries.load();
    // The zero test avoids a division by zero in a phase that emitted nothing. With 6,000,000 ns
    // over 4 shaders the average is 1.5 ms.
    const double emitMs = emitted == 0 ? 0.0 : static_cast<double>(t.emitNanoseconds.load()) / 1e6 / emitted;
    const double binaryMs = binaries == 0 ? 0.0 : static_cast<double>(t.binaryNanoseconds.load()) / 1e6 / binaries;
    Report("AOT: %s: %zu jobs: %u emitted as SPIR-V (%.3f ms each, %.1f KB), %u new SPIR-V stored, %u binaries "
           "(%.1f KB, %.2f ms each), %u without code, %u failed (%.1f s)\n",
           phase, jobs, emitted, emitMs, static_cast<double>(t.spirvBytes.load()) / 1024.0, t.newSpirv.load(), binaries,
           static_cast<double>(t.binaryBytes.load()) / 1024.0, binaryMs, t.withoutCode.load(), t.failed.load(), seconds);
    for (const auto& [text, count] : failures.Counts()) {
        Report("AOT:   %u x %s\n", count, text.c_str());
    }
}

void SourceFiles::Reset(std::filesystem::path folder, std::vector<std::string> relative,
                        std::vector<std::uint64_t> fileSizes) {
    std::lock_guard lock(mutex);
    base = std::move(folder);
    paths = std::move(relative);
    sizes = std::move(fileSizes);
    // Clearing first destroys the old mappings; resize alone would keep them in slots that now
    // stand for other files.
    mappings.clear();
    mappings.resize(paths.size());
}

void SourceFiles::Release() {
    std::lock_guard lock(mutex);
    for (auto& m : mappings) {
        if (m != nullptr) {
            m->Close();
        }
    }
    // No slots remain after this, although paths and sizes do, so Reset must run before a slot is
    // indexed again.
    mappings.clear();
}

void ProgramIndex::Build(const std::vector<Program>& catalog) {
    // Only the address is kept: the catalog must outlive the index and keep its order, as byCode
    // holds positions in it.
    programs = &catalog;
    byCode.clear();
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        byCode[catalog[i].codeHash].push_back(static_cast<std::uint32_t>(i));
    }
}

const Program* FindProgramsForRecipe(const ProgramIndex& index, const Recipe& recipe, std::vector<std::uint32_t>& files) {
    const auto entry = index.byCode.find(recipe.CodeHash());
    if (entry == index.byCode.end()) {
        return nullptr;
    }
    const Program* first = nullptr;
    const bool ownFetch = !recipe.fetch_words.empty();
    for (const std::uint32_t i : entry->second) {
        const Program& p = (*index.programs)[i];
        if (!ownFetch && p.fetchHash != recipe.FetchHash()) {
            continue;
        }
        // This adds one entry per match, not per file: two matching programs in file 3 append 3
        // twice. The list is not cleared here, so a caller that reuses it must do so.
        files.push_back(p.fileIndex);
        if (first == nullptr) {
            first = &p;
        }
    }
    return first;
}

void SortRecipeJobs(std::vector<ShaderJob>& jobs) {
    const auto firstFile = [](const ShaderJob& j) { return j.files.empty() ? 0xFFFFFFFFu : j.files.front(); };
    std::stable_sort(jobs.begin(), jobs.end(),
                     [&](const ShaderJob& a, const ShaderJob& b) { return firstFile(a) < firstFile(b); });
}

bool ClearShaderStandsIn(const Recipe& recipe, const DeviceFacts& facts) {
    return facts.clearShader && recipe.Stage() == 0 && recipe.header[Recipe::kClearCandidate] != 0;
}

bool AlreadyCompiled(std::uint64_t key, const DeviceFacts& facts, ShaderCache& cache) {
    // The key is tested first, so the content id is looked up only for a shader the cache holds.
    return cache.HasShader(key) &&
           (!facts.shaderObjects || cache.HasBinary(DriverBinaryKey(cache.ContentIdOf(key), facts.driverIdentity)));
}

void SortContractJobs(std::vector<ShaderJob>& jobs, const std::unordered_set<std::uint64_t>& metPixelPrograms) {
    const auto rank = [&](const ShaderJob& j) {
        // This test comes before the stage, so even a vertex job leads when its first file is 0.
        // Files {0, 5} give rank 0, while a vertex job with {5, 0} gets rank 3.
        if (!j.files.empty() && j.files.front() == 0) {
            return 0;
        }
        switch (j.recipe.Stage()) {
        case 1:
            // Pixel programs that were not met share rank 2 with compute jobs, and the stable sort
            // leaves those two kinds in their incoming order.
            return metPixelPrograms.contains(j.recipe.CodeHash()) ? 1 : 2;
        case 2:
            return 2;
        default:
            return 3;
        }
    };
    std::stable_sort(jobs.begin(), jobs.end(), [&](const ShaderJob& a, const ShaderJob& b) { return rank(a) < rank(b); });
}

std::uint64_t ArchiveIdOf(std::string_view name) {
    // Only the name's bytes are hashed, without a terminator, so a difference in letter case gives
    // another id.
    return XXH3_64bits(name.data(), name.size());
}

std::string ArchiveNameOf(std::uint32_t index, const std::string& path) {
    return index == 0 ? std::string("EBOOT") : WadNameOf(std::string_view(path));
}

void ListUsedShadersPerArchive(const std::vector<std::string>& paths, const std::vector<Recipe>& recipes,
                               const DeviceFacts& facts, ShaderCache& cache, const ProgramIndex& index) {
    // lists[i] belongs to paths[i]. An entry is copied into the list of each file that has a
    // matching program.
    std::vector<std::vector<ShaderCache::UsedShader>> lists(paths.size());
    std::vector<std::uint32_t> files;
    for (const Recipe& r : recipes) {
        // This repeats the test of ClearShaderStandsIn, so a change to one belongs in the other.
        if (r.Stage() == 0 && r.header[Recipe::kClearCandidate] != 0 && facts.clearShader) {
            continue;
        }
        const std::uint64_t key = r.RebuildKey(r.Salt1(), r.Salt2());
        ShaderCache::UsedShader entry{key, 0, r.Stage()};
        // Without shader objects the stored shader is enough; with them the entry also carries the
        // driver binary's key, and a recipe whose binary is absent is left out.
        if (!facts.shaderObjects) {
            if (!cache.HasShader(key)) {
                continue;
            }
        } else {
            entry.binary_key = DriverBinaryKey(cache.ContentIdOf(key), facts.driverIdentity);
            if (!cache.HasBinary(entry.binary_key)) {
                continue;
            }
        }
        files.clear();
        if (FindProgramsForRecipe(index, r, files) == nullptr) {
            continue;
        }
        for (const std::uint32_t f : files) {
            if (f < lists.size()) {
                lists[f].push_back(entry);
            }
        }
    }
    if (!cache.Enabled()) {
        return;
    }
    for (std::uint32_t i = 0; i < paths.size(); ++i) {
        const std::string name = ArchiveNameOf(i, paths[i]);
        if (name.empty() || lists[i].empty()) {
            continue;
        }
        const std::uint64_t id = ArchiveIdOf(name);
        // Two files of one archive name (a copy in another folder) add to one list.
        cache.MergeUsedShaders(id, std::move(lists[i]));
        cache.QueueWadStream(name, id);
    }
}

} // namespace Gpu::Aot
