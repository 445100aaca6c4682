#pragma once
// The compile side of the ahead-of-time build: shader jobs, the tallies of a compile phase with
// their summary, the failure texts, the view of the game files the workers map, the per-file
// lists of the shaders used, the lookup that ties a recipe to the catalog's programs, the job
// orders, and the per-archive lists handed to the shader cache.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gpu/aot/mapped_file.h"
#include "gpu/aot/program_scan.h"
#include "gpu/cache/recipe.h"

namespace Gpu {
class ShaderCache;
}

namespace Gpu::Aot {

struct DeviceFacts;

// One shader to compile.
struct ShaderJob {
    Recipe recipe;
    std::uint64_t key = 0;      // the recipe's stage key with its two feature bits
    bool spirvKnown = false;    // the cache knew the key when the job was made
    const Program* program = nullptr; // first catalog program of the recipe, or none
    std::vector<std::uint32_t> files;  // file indices of every matching program
    // Code already in memory (predicted variants); codeSize 0: taken from `program`.
    const std::uint8_t* code = nullptr;
    std::uint64_t codeSize = 0;
    const std::uint8_t* fetch = nullptr;
    std::uint64_t fetchSize = 0;
};

// The progress unit of a job: its code words plus 64, in 32 bits.
std::uint32_t JobWeight(const ShaderJob& job);

struct CompileTallies {
    std::atomic<std::uint32_t> emitted{0};
    std::atomic<std::uint32_t> newSpirv{0};
    std::atomic<std::uint32_t> binaries{0};
    std::atomic<std::uint32_t> withoutCode{0};
    std::atomic<std::uint32_t> failed{0};
    std::atomic<std::uint64_t> spirvBytes{0};
    std::atomic<std::uint64_t> binaryBytes{0};
    std::atomic<std::uint64_t> emitNanoseconds{0};
    std::atomic<std::uint64_t> binaryNanoseconds{0};
    void Reset();
};

// Failure texts of a phase, counted by their first 100 bytes.
class FailureTally {
public:
    static constexpr std::size_t kKeyBytes = 100;
    void Add(std::string_view text);
    void Clear();
    std::map<std::string, std::uint32_t> Counts() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::uint32_t> counts_;
};

// Prints the summary line of a phase and one line per failure text.
void ReportPhase(const char* phase, std::size_t jobs, const CompileTallies& tallies, const FailureTally& failures,
                 double seconds);

// The game files as the compile workers map them: one slot per file of the build's list, empty
// until a job needs the file; the sizes are those the catalog was checked against.
struct SourceFiles {
    std::filesystem::path base;
    std::vector<std::string> paths; // relative to `base`, UTF-8, index 0 "eboot.bin"
    std::vector<std::uint64_t> sizes;
    std::mutex mutex; // held while a file is mapped
    std::vector<std::unique_ptr<ReadOnlyMapping>> mappings;

    void Reset(std::filesystem::path folder, std::vector<std::string> relative, std::vector<std::uint64_t> fileSizes);
    void Release();
};

// One list of u64 per file of the build's list.
using PerFileKeys = std::vector<std::vector<std::uint64_t>>;

// Code hash to the indices of the catalog's programs with that hash, in catalog order.
struct ProgramIndex {
    const std::vector<Program>* programs = nullptr;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> byCode;

    void Build(const std::vector<Program>& catalog);
};

// The first program matching the recipe, or null; appends the file of every match to `files`. A
// recipe without fetch words of its own matches only programs with its fetch hash.
const Program* FindProgramsForRecipe(const ProgramIndex& index, const Recipe& recipe, std::vector<std::uint32_t>& files);

// Admission of a candidate stage: the built-in clear shader stands in for a vertex recipe that
// names it; a shader the cache holds (with shader objects, with its driver binary) needs no job.
bool ClearShaderStandsIn(const Recipe& recipe, const DeviceFacts& facts);
bool AlreadyCompiled(std::uint64_t key, const DeviceFacts& facts, ShaderCache& cache);

// The recipe phase's order: by first file, jobs without one last; stable.
void SortRecipeJobs(std::vector<ShaderJob>& jobs);
// The contract phase's order: eboot.bin first, then met pixel programs, other pixel and compute
// jobs, then vertex jobs; stable.
void SortContractJobs(std::vector<ShaderJob>& jobs, const std::unordered_set<std::uint64_t>& metPixelPrograms);

// The archive id of an archive name, as the shader cache keys its lists.
std::uint64_t ArchiveIdOf(std::string_view name);
// The archive name of file `index` of the build's list: "EBOOT" for 0, else WadNameOf the path.
std::string ArchiveNameOf(std::uint32_t index, const std::string& path);

// Tells the shader cache, archive by archive, which cached shaders the recipes use; files of one
// archive name share one list.
void ListUsedShadersPerArchive(const std::vector<std::string>& paths, const std::vector<Recipe>& recipes,
                               const DeviceFacts& facts, ShaderCache& cache, const ProgramIndex& index);

} // namespace Gpu::Aot
