#pragma once
// The pipeline-cache file: a 40-byte header naming the driver, then the zstd-compressed blob.
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "gpu/vulkan/vulkan_compat.h"
#include "orbis/common/types.h"

namespace Gpu {

inline constexpr u64 kPipelineCacheHeaderBytes = 40;
inline constexpr u64 kPipelineCacheRawLimit = 1ull << 30;
// The largest compressed body: what zstd may make of the largest blob, so that every file a save
// writes is read again.
inline constexpr u64 kPipelineCacheFileLimit = kPipelineCacheRawLimit + (kPipelineCacheRawLimit >> 8);

// The file's bytes for `blob` under the driver key.
std::vector<u8> EncodePipelineCacheFile(std::span<const u8> blob, u64 driverKey);
// The blob of a file written for this driver key, or none for a missing, short, foreign, damaged
// or oversized file. The next save overwrites a file that is there and refused, so its line says
// what is lost and why.
std::optional<std::vector<u8>> ReadPipelineCacheFile(const std::filesystem::path& path, u64 driverKey,
                                                      u64* compressedBytes = nullptr);
// "Pipeline cache: <path> not loaded: <why>".
void LogRefusedPipelineCache(const std::filesystem::path& path, std::string_view why);
// Whether a pipeline-cache blob's own header is version one and names this vendor, device and
// pipeline-cache UUID.
bool IsPipelineCacheCompatible(std::span<const u8> blob, const VkPhysicalDeviceProperties& props);

} // namespace Gpu
