// The jobs set-up leaves with the shader cache: the prewarm of shaders the game used before, the
// recipe pipelines once the read-ahead ends, and the exit flush's pipeline cache and statistics.
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "gpu/cache/shader_cache.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "orbis/common/log.h"

namespace Gpu {

namespace {
// Turns cached shaders into live Vulkan objects before a draw asks for them, starts the recipe
// pipelines after the read-ahead, and at the exit flush saves the pipeline cache and, if logging
// is on, a binary record of the run's pipelines with a one-line summary. Prewarming shares the
// compiledShaders map with the draws under shaderLock, so either side may get there first. The
// names below are indexed by the outcome number stored at the start of each pipeline record.
constexpr const char* kOutcomeNames[9] = {"unknown", "warm", "hit", "ahead-hit", "ahead", "miss", "gpl-lto", "gpl-link",
                                          "trace"};

// Appends the value's raw bytes in the machine's byte order. Copying bytes avoids a misaligned
// write, as the end of the vector can fall at any offset.
template <typename T>
void Put(std::vector<u8>& out, T value) {
    const size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}
// Reads a value from any offset, aligned or not. There is no bounds check; the caller must keep
// offset plus size inside the record.
template <typename T>
T Get(const u8* bytes, size_t offset) {
    T v;
    std::memcpy(&v, bytes + offset, sizeof(T));
    return v;
}
} // namespace

// Returns 1 if the shader was made, 0 if it is already there or being compiled, and 2 if it could
// not be made. Stage is 0 for vertex, 1 for fragment and 2 for compute. The Objects path looks up
// a ready binary by contentId; the other paths look up shader words by shaderKey.
u32 Renderer::Impl::PrewarmShader(u64 shaderKey, u64 contentId, u32 stage) {
    if (stage > 2) {
        return 2;
    }
    {
        // A shared lock is enough to look, and it is released before the slow creation so that
        // draws are not held up. That is why the map is checked again before the insert.
        std::shared_lock lock(shaders.shaderLock);
        if (shaders.compiledShaders.contains(shaderKey) || shaders.pendingShaders.contains(shaderKey)) {
            return 0;
        }
    }
    ShaderCacheLink* cache = inputs.shaderCache;
    if (cache == nullptr) {
        return 2;
    }
    CompiledShader made;
    made.key = shaderKey;
    u64 exportMask = 0;
    if (pipelineCaps.path != ShaderPath::Objects) {
        const std::shared_ptr<const CachedShader> cached = cache->FindShader(shaderKey);
        if (cached == nullptr || cached->words.empty()) {
            return 2;
        }
        exportMask = cached->export_mask;
        const u32* words = cached->words.data();
        const size_t count = cached->words.size();
        if (stage == 2) {
            made.pipeline = CreateComputePipeline(words, count, true);
            // A null pipeline from the first attempt is not yet a failure; the same words are
            // tried once more with the flag off.
            if (made.pipeline == VK_NULL_HANDLE) {
                made.pipeline = CreateComputePipeline(words, count, false);
            }
            if (made.pipeline == VK_NULL_HANDLE) {
                return 2;
            }
        } else {
            made.module = CreateShaderModule(words, count);
            if (made.module == VK_NULL_HANDLE) {
                return 2;
            }
            // Only the Gpl path builds a library part here; any other path in this branch keeps
            // just the module.
            if (pipelineCaps.path == ShaderPath::Gpl) {
                // A missing part only means the first draw builds it.
                made.pipeline = stage == 1 ? CreateFragmentShaderPart(made.module)
                                           : CreatePreRasterPart(made.module, VK_NULL_HANDLE,
                                                                 !pipelineCaps.depthClipNegativeOneToOne);
                if (made.pipeline != VK_NULL_HANDLE) {
                    CountLibraryPart();
                }
            }
        }
    } else {
        const std::shared_ptr<const CachedBinary> binary = cache->FindBinary(contentId);
        if (binary == nullptr || binary->bytes.empty()) {
            return 2;
        }
        exportMask = binary->export_mask;
        static constexpr VkShaderStageFlagBits kStages[3] = {VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT,
                                                            VK_SHADER_STAGE_COMPUTE_BIT};
        // A shader object must name the stages that may follow it: geometry or fragment after
        // vertex, none after fragment or compute.
        made.object = CreateShaderObject(VK_SHADER_CODE_TYPE_BINARY_EXT, binary->bytes.data(), binary->bytes.size(),
                                         kStages[stage],
                                         stage == 0 ? VK_SHADER_STAGE_GEOMETRY_BIT | VK_SHADER_STAGE_FRAGMENT_BIT : 0);
        if (made.object == VK_NULL_HANDLE) {
            return 2;
        }
    }
    {
        std::unique_lock lock(shaders.shaderLock);
        if (!shaders.compiledShaders.contains(shaderKey)) {
            // The export mask goes in under the same lock as the shader, so a reader holding the
            // lock never finds a vertex shader from here without its mask.
            if (stage == 0) {
                shaders.exportMasks[shaderKey] = exportMask;
            }
            shaders.compiledShaders.emplace(shaderKey, made);
            return 1;
        }
    }
    // A draw compiled it meanwhile; its objects win.
    DestroyCompiled(made);
    return 0;
}

void Renderer::Impl::OnReadAheadDone() {
    if (inputs.pipelines != nullptr) {
        inputs.pipelines->BuildRecipePipelines();
    }
}

// Does nothing on ordinary cache writes. The pipeline cache is saved before the log checks, so
// that it is kept even when logging is off or no draw state was recorded.
void Renderer::Impl::OnCacheWritten(bool exitFlush) {
    if (!exitFlush) {
        return;
    }
    SavePipelineCache();
    if (!inputs.pipelineLogOn) {
        return;
    }
    // Held until the function ends, since the counts in the file header must still match the maps
    // when their entries are written.
    std::lock_guard lock(pipelineLog.mutex);
    if (pipelineLog.drawStates.empty()) {
        return;
    }
    std::vector<std::array<u8, 136>> recipes;
    if (inputs.pipelines != nullptr) {
        recipes = inputs.pipelines->CollectRecipePipelines(!pipelineCaps.storageImageReadWithoutFormat,
                                                           fragmentInterlock,
                                                           !pipelineCaps.signedZeroInfNanPreserveFloat32);
    }
    const PipelineCaps& c = pipelineCaps;
    // One bit per capability: depth clamp and blend enable alone give 2 + 16 = 18.
    const u32 capBits = (c.depthClipNegativeOneToOne ? 1u : 0) | (c.depthClampEnable ? 2u : 0) |
                        (c.rasterizationSamples ? 4u : 0) | (c.alphaToCoverageEnable ? 8u : 0) |
                        (c.colorBlendEnable ? 16u : 0) | (c.colorBlendEquation ? 32u : 0) |
                        (c.colorWriteMask ? 64u : 0) | (c.unrestrictedTopology ? 128u : 0);
    std::vector<u8> file;
    // The header is 32 bytes: the four-letter tag and seven 32-bit numbers. The draw states,
    // pipelines and recipes follow without separators, so a reader finds its way by the three
    // counts, and their order has to match the order of the loops below.
    file.insert(file.end(), {'Z', 'P', 'P', 'L'});
    Put<u32>(file, 2);
    Put<u32>(file, static_cast<u32>(c.path));
    Put<u32>(file, capBits);
    Put<u32>(file, static_cast<u32>(pipelineLog.drawStates.size()));
    Put<u32>(file, static_cast<u32>(pipelineLog.pipelines.size()));
    Put<u32>(file, static_cast<u32>(recipes.size()));
    Put<u32>(file, 0);
    std::unordered_map<u64, u64> drawsPerKey;
    u64 draws = 0;
    for (const auto& state : pipelineLog.drawStates) {
        file.insert(file.end(), state.begin(), state.end());
        // The draw count sits at byte 160 of a state and its pipeline key at byte 24. States that
        // share a pipeline are added up: 10 and 5 draws give that key 15.
        const u64 count = Get<u64>(state.data(), 160);
        drawsPerKey[Get<u64>(state.data(), 24)] += count;
        draws += count;
    }
    std::array<u64, 9> made{}, used{}, buildUs{};
    u64 waited = 0, pipelinesWaitedFor = 0;
    for (const auto& [key, record] : pipelineLog.pipelines) {
        Put<u64>(file, key);
        file.insert(file.end(), record.begin(), record.end());
        // Clamped to 8 to stay inside the nine-entry arrays, so a kind of 12 is counted with the
        // last name.
        const u32 kind = std::min<u32>(Get<u32>(record.data(), 0), 8);
        ++made[kind];
        used[kind] += drawsPerKey.contains(key) ? 1 : 0;
        buildUs[kind] += Get<u32>(record.data(), 4);
        // One pipeline that held up 3 draws adds 3 to waited but only 1 to pipelinesWaitedFor.
        const u32 waits = Get<u32>(record.data(), 12);
        waited += waits;
        pipelinesWaitedFor += waits != 0 ? 1 : 0;
    }
    for (const auto& recipe : recipes) {
        file.insert(file.end(), recipe.begin(), recipe.end());
    }
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
    const std::filesystem::path path = inputs.userFolder / fmt::format("pipelines-{}.bin", stamp);
    bool written = false;
    {
        // The inner scope closes the file before the summary line is written.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        written = out && out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    std::string line = fmt::format("TEMP pipelines: {} draw states over {} pipelines in {} draws; made (used):",
                                   pipelineLog.drawStates.size(), drawsPerKey.size(), draws);
    for (u32 k = 0; k < 9; ++k) {
        // Outcomes with no pipelines are left out, and so is a build time of zero. Twelve hits,
        // nine of them used, with 35,000 microseconds in all print as "hit 12 (9, 35 ms)".
        if (made[k] != 0) {
            line += fmt::format(" {} {} ({}{})", kOutcomeNames[k], made[k], used[k],
                                buildUs[k] != 0 ? fmt::format(", {:.0f} ms", static_cast<double>(buildUs[k]) / 1000)
                                                : std::string());
        }
    }
    // A path alone would claim a file that is not there.
    line += fmt::format("; {} draws waited for {} pipelines; {}{}", waited, pipelinesWaitedFor, path.string(),
                        written ? "" : " (not written)");
    Common::Log::WriteLine(line);
}

} // namespace Gpu
