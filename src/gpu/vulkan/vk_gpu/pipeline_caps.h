#pragma once
// The pipeline path a device gets (shader objects, pipeline libraries or whole pipelines) and the
// dynamic states and shader features the pipeline and draw code may rely on.
#include <optional>
#include <string>
#include <string_view>

#include "gpu/vulkan/vulkan_compat.h"
#include "orbis/common/types.h"

namespace Gpu {

class DeviceQueries;

enum class ShaderPath : u8 { Objects = 0, Gpl = 1, Monolithic = 2 };

// "objects", "gpl", "monolithic"; any other value "unknown".
std::string_view ShaderPathName(ShaderPath path);

struct PipelineCaps {
    ShaderPath path;
    bool forcedByEnv;
    bool maintenance5;
    bool pipelineCreationCacheControl;
    bool fastLinking;
    bool unrestrictedTopology;
    bool depthClipNegativeOneToOne;
    bool depthClampEnable;
    bool rasterizationSamples;
    bool alphaToCoverageEnable;
    bool colorBlendEnable;
    bool colorBlendEquation;
    bool colorWriteMask;
    bool depthBounds;
    bool storageImageReadWithoutFormat;
    bool signedZeroInfNanPreserveFloat32;
    bool intelWindowsDriver;
};
static_assert(sizeof(PipelineCaps) == 17);

// The override a ZEPH_SHADER_PATH value asks for. Blanks anywhere are dropped and case is
// ignored; an unrecognised value gives no override and sets `unrecognised`.
std::optional<ShaderPath> ParseShaderPath(const char* value, bool* unrecognised = nullptr);

// Reads ZEPH_SHADER_PATH. When the value is not recognised the result is empty and `raw`, when
// given, receives the variable's value.
void ReadShaderPathOverride(std::optional<ShaderPath>& out, std::string* raw = nullptr);

// Fills `caps` for `device` with its extension list. Never fails.
void QueryPipelineCaps(PipelineCaps& caps, VkPhysicalDevice device, const VkExtensionProperties* extensions,
                       u32 count);
void QueryPipelineCaps(const DeviceQueries& queries, PipelineCaps& caps, VkPhysicalDevice device,
                       const VkExtensionProperties* extensions, u32 count);

} // namespace Gpu
