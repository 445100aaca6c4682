#pragma once
// The rules that turn the asset catalog into configurations, one per prediction path: vertex
// programs get the formats of the attributes the submeshes that meet them provide, pixel
// programs the textures of the material passes that name them, and programs nothing reaches
// what the rest of the assets allow. Each asset item is set up under its own guard: a failing
// item is counted and the setup goes on with the next.
#include <vector>

#include "gpu/aot/asset_catalog.h"
#include "gpu/aot/configuration.h"
#include "gpu/aot/pair_derivation.h"

namespace Gpu::Aot {

inline constexpr std::uint32_t kDefaultVertexFormat = 0x77200; // 32_32_32_32 float, selects 0, 0, 0, 1

// Adds the catalog's configurations to `set`. With `sources`, the pair sources of every WAD
// program pair and embedded entry are appended there and the configurations name theirs;
// without, no configuration names one.
void SetUpConfigurations(const Catalog& catalog, ConfigurationSet& set, SetupFailures& failures,
                         std::vector<PairSource>* sources, const WadTexture& defaultTexture);

} // namespace Gpu::Aot
