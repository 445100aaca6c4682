#pragma once
// Synthetic game folders for end-to-end runs of the runtime.
#include <cstdint>
#include <filesystem>
#include <vector>

namespace TestSupport {

// Writes `bytes` as the whole file at `path`, making its folders; throws std::runtime_error when it
// cannot.
void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// Writes `game`/eboot.bin with `eboot` (a built module file), the two modules every game brings
// (sce_module/libc.prx and, when `with_fios`, libSceFios2.prx: code that only has to load) and
// sce_sys/param.sfo naming the European edition.
void WriteSyntheticGame(const std::filesystem::path& game, const std::vector<std::uint8_t>& eboot,
                        bool with_fios = true);

} // namespace TestSupport
