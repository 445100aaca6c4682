#pragma once
// Rules the ahead-of-time build shares with the start-up: the archive name of a game file, the
// order of game file lists, and the progress hooks its file scan moves the start-up's progress
// display with.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace Gpu {
class ShaderCache;
}

namespace Gpu::Aot {

// The archive name of a game file: the upper-cased stem of a path whose extension (by the
// standard path rules) is ".wad" in any case; empty otherwise, and for a null path.
std::string WadNameOf(std::string_view path);
std::string WadNameOf(const char* path);

// Ascending path order, the one order of the build's file list and of the catalog's WAD list:
// component by component, each by its characters, case-sensitively, so "sub/a.wad" comes before
// "sub.x.wad" although '.' sorts before '/' in plain text.
bool PathOrderLess(const std::filesystem::path& a, const std::filesystem::path& b);

struct ProgressHooks {
    std::function<void(std::uint32_t count)> queued; // n more items (one weight unit each)
    std::function<void()> done;                      // one item finished
};

// Hooks that add to the cache's shader progress counters; callable from any thread.
ProgressHooks MakeProgressHooks(ShaderCache& cache);

} // namespace Gpu::Aot
