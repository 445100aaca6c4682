/*
 * Derives archive names from game paths, orders paths, and wraps the shader cache's progress
 * counters in callbacks for the file scan.
 */
#include "gpu/aot/path_rules.h"

#include "gpu/cache/shader_cache.h"
#include "orbis/common/util.h"

namespace Gpu::Aot {

std::string WadNameOf(std::string_view path) {
    const std::filesystem::path p(path);
    if (Common::ToLower(p.extension().string()) != ".wad") {
        return {};
    }
    std::string name = p.stem().string();
    // Changes ASCII letters alone, whatever the locale; other bytes pass through.
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return name;
}

std::string WadNameOf(const char* path) {
    return path == nullptr ? std::string{} : WadNameOf(std::string_view(path));
}

bool PathOrderLess(const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.compare(b) < 0; // compares element by element
}

ProgressHooks MakeProgressHooks(ShaderCache& cache) {
    // The hooks capture a reference to these counters, not a copy, so they must not be called once
    // the counters are gone.
    ShaderCache::Progress& progress = cache.progress();
    return ProgressHooks{
        .queued =
            [&progress](std::uint32_t count) {
                progress.shaders_requested.fetch_add(count);
                progress.shaders_requested64.fetch_add(count);
            },
        .done =
            [&progress] {
                progress.shaders_finished.fetch_add(1);
                progress.shaders_finished64.fetch_add(1);
            },
    };
}

} // namespace Gpu::Aot
