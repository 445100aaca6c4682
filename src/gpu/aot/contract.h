#pragma once
// The contract: the shader variants (and, when asked for, the vertex/pixel pipelines) the game
// will ask the renderer for, predicted from the asset catalog: configurations set up along the
// ten paths, analysed on worker threads, merged, ordered and deduplicated by stage input key.
// Its report lines go to the standard error stream only.
#include <cstdint>
#include <span>
#include <vector>

#include "gpu/aot/analysis_workers.h"
#include "gpu/aot/asset_catalog.h"
#include "gpu/aot/pipeline_pair.h"

namespace Gpu::Aot {

struct ContractOptions {
    std::uint32_t workers = 1; // analysis threads; 0 converts nothing
    bool noFormatlessReads = false;
    bool noFloatPreserve = false;
    std::span<const Recognition> recognitions = GameShaders();
};

inline constexpr std::size_t kConvertReasonLines = 40;

// Appends the variants (each stage input key once, embedded programs' first, with the union of
// the path masks of its duplicates) to `variants`; with `pairs`, empties and fills it too. The
// variants point into the catalog's mappings.
void DeriveContract(const Catalog& catalog, const ContractOptions& options, std::vector<Variant>& variants,
                    std::vector<PipelinePair>* pairs);

// The report order of the conversion failures: by count, most first, then by text descending.
std::vector<std::pair<std::uint32_t, std::string>> ConvertReasons(const std::map<std::string, std::uint32_t>& counts);

} // namespace Gpu::Aot
