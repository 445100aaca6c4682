#pragma once
// The contract's analysis workers: each configuration's program is read from its mapped file,
// analysed once per worker, its image, sampler and vertex-buffer slots traced back to the
// configuration's data, and the descriptors a draw would have found fabricated from it; the
// draw path's own routines then give the slot specs and keys, so predicted variants and live
// draws compute identical keys. Failures are counted per message and never stop the build.
#include <atomic>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "gpu/aot/configuration.h"
#include "gpu/aot/pair_derivation.h"
#include "gpu/cache/recipe.h"
#include "gpu/vulkan/stages/stage_keys.h"

namespace Gpu::Aot {

// One predicted stage compile: the recipe a draw would record and where its code lies.
struct Variant {
    Recipe recipe; // fetch words only when the worker built the fetch shader
    std::uint64_t inputKey = 0;
    const std::uint8_t* code = nullptr; // into the mapped file
    std::uint64_t codeBytes = 0;
    const std::uint8_t* fetch = nullptr; // a fetch shader found behind the program; null otherwise
    std::uint64_t fetchBytes = 0;
    std::int32_t tag = 0;
    std::uint32_t pathMask = 0;
};

struct WorkerOutput {
    std::vector<Variant> variants;
    std::vector<PairHalf> halves;
    std::map<std::string, std::uint32_t> failures; // message (at most 200 characters) to count
};

// One program read from its file and analysed once for every configuration that names it.
struct PreparedProgram {
    const LinkedProgram* key = nullptr;
    std::vector<std::uint32_t> code;
    std::vector<std::uint32_t> fetch;
    std::uint64_t codeHash = 0;
    std::uint64_t fetchHash = 0;
    ProgramLoadScan scan;
    Recognised recognised;
    bool fetchBuilt = false;
    const std::uint8_t* codeSpan = nullptr;
    std::uint64_t codeBytes = 0;
    const std::uint8_t* fetchSpan = nullptr;
    std::uint64_t fetchBytes = 0;
    std::string error; // why it cannot be analysed; every configuration of it fails with this
};

struct AnalysisJob;

// The catalog's programs, analysed by the workers while the configurations are still being set
// up, so that the set-up is off the analysis's way.
class PreparedPrograms {
public:
    // Before Seal only.
    void Add(const MappedFile& file, const LinkedProgram& program);
    void Seal();
    // Takes programs through `next` until none is left; any number of workers at once.
    void PrepareSome(const AnalysisJob& job, std::atomic<std::uint64_t>& next);
    // Until every program is prepared, by whichever worker took it.
    void WaitForAll() const;
    // The prepared program, or null when it was not added.
    const PreparedProgram* Find(const LinkedProgram* program) const;

private:
    struct Entry {
        const LinkedProgram* program;
        const MappedFile* file;
    };
    std::vector<Entry> entries_; // by program address, once each
    std::vector<PreparedProgram> prepared_;
    std::atomic<std::uint64_t> done_{0};
};

// What every worker shares; only `next` is written.
struct AnalysisJob {
    std::uint32_t worker = 0;
    std::atomic<std::uint64_t>* next = nullptr;
    const std::vector<Configuration>* configurations = nullptr; // ordered by program
    bool noFormatlessReads = false; // the device facts a draw's input carries
    bool noFloatPreserve = false;
    const WadTexture* defaultTexture = nullptr; // for slots found but not described
    std::vector<WorkerOutput>* outputs = nullptr;
    bool pairHalves = false;
    std::span<const Recognition> recognitions = GameShaders();
    const PreparedPrograms* prepared = nullptr; // null: each worker analyses the programs it meets
};

inline constexpr std::size_t kFailureTextBytes = 200;
inline constexpr std::uint32_t kConfigurationsPerTake = 64;
// The buffer descriptor a slot gets when the vertex table does not describe it: 32_32_32_32
// float, selects 0, 0, 0, 1.
inline constexpr std::uint32_t kUnknownBufferWord3 = 0x77200;

// Takes 64 configurations at a time until none is left.
void AnalysisWorker(const AnalysisJob& job);

// " {type:x}@{start}/{flags:x}" per usage slot, concatenated.
std::string DescribeUsageSlots(std::span<const std::uint32_t> usageSlots);

// Word 2 of a fabricated image descriptor: width and height clamped to 1..16384, so that an
// empty or oversized description cannot spill into the neighbouring field.
std::uint32_t ImageSizeWord(std::uint32_t width, std::uint32_t height);

} // namespace Gpu::Aot
