/*
 * Builds a prompt archive in memory, checks its size and installs it over the cache path by way of
 * a temporary file. Errors inside the try block are thrown as exceptions and end in one handler
 * that removes the temporary file, logs the reason and returns false.
 */
#include "game/prompts/cache_maker.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "game/prompts/prompt_cache.h"
#include "host/error.h"
#include "host/file_open.h"
#include "host/file_replace.h"
#include "orbis/common/log.h"
#include "orbis/core/file_sys/host_path.h"

namespace Zeph::PromptModels {

bool MakeCache(const std::filesystem::path& ui_wad, const std::filesystem::path& cache,
               const VariantToolkit& toolkit) {
    const auto start = std::chrono::steady_clock::now();
    std::filesystem::path temp = cache;
    // The process id gives each running process its own temporary file, so two of them building at
    // once do not write into the same one.
    temp += fmt::format(".{}.tmp", ::getpid());
    try {
        std::vector<u8> bytes;
        u64 source_size = 0;
        {
            // The source and the glyphs live only in this scope and are released before the write;
            // only the source's size is kept, for the log line.
            const std::vector<unsigned char> source = Host::ReadWholeFile(ui_wad);
            source_size = source.size();
            const GlyphMap glyphs = LoadGlyphs(Core::FileSys::JoinCaseInsensitive(ui_wad.parent_path(), "R_LANG_EN.WAD"));
            bytes = Build(source, glyphs, toolkit);
        }
        // Checked before the disk is touched, so an oversized result leaves the existing cache
        // alone.
        if (bytes.size() > kCacheBudget) {
            throw std::runtime_error("prompt variants exceed the R_UI.WAD memory budget");
        }
        std::filesystem::create_directories(cache.parent_path());
        const Host::ReplaceResult result = Host::ReplaceFileContents(cache, bytes.data(), bytes.size(), temp);
        // Write, Commit and Replace count as failures; Sync is only logged and goes on to return
        // true.
        if (result.stage == Host::ReplaceStage::Write || result.stage == Host::ReplaceStage::Commit) {
            throw std::runtime_error("cannot write the WAD");
        }
        if (result.stage == Host::ReplaceStage::Replace) {
            throw std::runtime_error(Host::FailureText("cannot install the WAD", result.error));
        }
        if (result.stage == Host::ReplaceStage::Sync) {
            // The new cache is in place and is used; only a crash of the machine could undo it.
            Common::Log::WriteLine(fmt::format("Prompt models: R_UI.PROMPTS.WAD is in place but {}",
                                               Host::FailureText("syncing its folder", result.error)));
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        Common::Log::WriteLine(fmt::format("Prompt models: made R_UI.PROMPTS.WAD (+{} bytes) in {} ms",
                                           bytes.size() - source_size, ms.count()));
        return true;
    } catch (const std::exception& e) {
        std::error_code ignored;
        // The error-code overload is used so that a failed removal cannot throw out of the
        // handler.
        std::filesystem::remove(temp, ignored);
        Common::Log::WriteLine(
            fmt::format("Prompt models: cannot make R_UI.PROMPTS.WAD ({}); the native prompts stay", e.what()));
        return false;
    }
}

} // namespace Zeph::PromptModels
