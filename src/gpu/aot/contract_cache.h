#pragma once
// The contract's two cache files: the predicted shader variants ("ZPCC") and, in pipeline mode,
// the predicted pipelines ("ZPCP"), so that a start with unchanged game files on the same device
// skips the asset catalog and the derivation. Readers take exactly the file layout, never throw
// and never trust an entry that points outside the files it names.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpu/aot/pipeline_pair.h"
#include "gpu/cache/recipe.h"
#include "gpu/vulkan/stages/stage_keys.h"

namespace Gpu::Aot {

// One predicted shader variant, compilable without the catalog: its code lies in file
// `fileIndex` of the build's list at the offsets given.
struct ContractEntry {
    Recipe recipe;
    std::uint64_t stageKey = 0;
    std::uint64_t codeOffset = 0;
    std::uint64_t fetchOffset = 0; // 0 without fetch shader
    std::uint32_t fileIndex = 0;   // 0 eboot.bin
    std::uint32_t pathMask = 0;    // bit i: contract path i predicted it
    std::uint32_t codeSize = 0;
    std::uint32_t fetchSize = 0;
    bool operator==(const ContractEntry&) const = default;
};

inline constexpr std::size_t kContractHeaderBytes = 24;
inline constexpr std::size_t kContractEntryBytes = 248;
inline constexpr std::size_t kPipelinePairBytes = 152;
inline constexpr std::uint32_t kContractVersion = 2;

// Changes with the game's files (through the catalog key), the MSAA level and the two device
// facts that change translations.
std::uint64_t ContractKey(std::uint64_t catalogKey, std::uint32_t msaaLevel, bool noFormatlessReads,
                          bool noFloatPreserve);

std::string ContractFileName();         // "contract-hash2<suffix>.cache"
std::string PipelineContractFileName(); // "pipeline-contract-hash2<suffix>.cache"

std::vector<std::uint8_t> EncodeContract(std::uint64_t key, std::span<const ContractEntry> entries);
// The entries, or nothing when the bytes are not a whole contract of `key` whose entries all lie
// inside the files of `fileSizes`. Entries of the programs `table` tags (all but motion01) get
// their stage key rebuilt, so a change of those tags never leaves stale keys behind.
std::optional<std::vector<ContractEntry>> DecodeContract(std::span<const std::uint8_t> bytes, std::uint64_t key,
                                                         std::span<const std::uint64_t> fileSizes,
                                                         std::span<const Recognition> table = GameShaders());

std::vector<std::uint8_t> EncodePipelineContract(std::uint64_t key, std::span<const PipelinePair> pairs);
std::optional<std::vector<PipelinePair>> DecodePipelineContract(std::span<const std::uint8_t> bytes,
                                                                std::uint64_t key);

struct CachedContract {
    std::vector<ContractEntry> entries;
    std::vector<PipelinePair> pairs; // pipeline mode only
};

// Both files of `folder`; in pipeline mode a missing or refused pipeline file refuses the whole.
std::optional<CachedContract> ReadContractCache(const std::filesystem::path& folder, std::uint64_t key,
                                                bool pipelineMode, std::span<const std::uint64_t> fileSizes,
                                                std::span<const Recognition> table = GameShaders());
// Writes each file to its ".tmp" name and moves it over the old one; `pairs` null leaves the
// pipeline file alone. False when a file could not be written (the old one then stays).
bool WriteContractCache(const std::filesystem::path& folder, std::uint64_t key, std::span<const ContractEntry> entries,
                        const std::vector<PipelinePair>* pairs);

} // namespace Gpu::Aot
