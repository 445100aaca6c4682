/*
 * Turns unique pipeline requests into driver compiles spread over threads. PipelineRequests::Add
 * normalises, filters and deduplicates first, without a lock; the Run functions then start threads
 * that draw indices from one atomic counter, and join them before returning. A graphics worker
 * gets its modules through ModuleFor, then links four library parts or creates a whole pipeline,
 * asking the driver's cache before it pays for a compile. Modules and parts stay in the shared
 * PartCache, which must outlive the run and be outlived by its renderer.
 */
#include "gpu/aot/pipeline_workers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <thread>
#include <xxhash.h>

#include "gpu/aot/report.h"
#include "gpu/cache/shader_cache.h"

namespace Gpu::Aot {

namespace {

using Flag = FixedPipelineState::Flag;

template <std::size_t N>
std::uint64_t KeyOf(const std::array<std::uint64_t, N>& fields) {
    return XXH3_64bits(fields.data(), sizeof(std::uint64_t) * N);
}

// Starts `work.workers` threads running `body` and joins them.
void RunGroup(const PipelineWork& work, const std::function<void()>& body) {
    // Destroying the vector joins the threads, also when starting a later one throws. The bodies
    // refer to the caller's locals, so returning earlier would leave them dangling.
    std::vector<std::jthread> threads;
    threads.reserve(work.workers);
    for (std::uint32_t i = 0; i < work.workers; ++i) {
        threads.emplace_back(body);
    }
}

void MarkPrebuild(PipelineWork& work) {
    // call_once makes the other workers wait until the first call has returned, so none of them
    // starts a full compile before the mark is made.
    if (work.beginPrebuild) {
        std::call_once(work.prebuildOnce, work.beginPrebuild);
    }
}

// The part of `map` under `key`, made by `make` outside the lock when missing; of two workers
// making one key, the first to store it wins and the other's part is destroyed.
template <typename Handle, typename Make, typename Destroy>
Handle SharedPart(std::mutex& mutex, std::unordered_map<std::uint64_t, Handle>& map, std::uint64_t key, Make make,
                  Destroy destroy) {
    {
        std::lock_guard lock(mutex);
        if (const auto it = map.find(key); it != map.end()) {
            return it->second;
        }
    }
    Handle made = make();
    // A failure is not stored, so the next request for the same key calls make again.
    if (made == nullptr) {
        return nullptr;
    }
    std::lock_guard lock(mutex);
    const auto [it, inserted] = map.try_emplace(key, made);
    if (!inserted) {
        destroy(made);
    }
    return it->second;
}

// Where the device sets samples dynamically, states report 1 whatever they hold and can share
// parts. Otherwise 0 is raised to 1, and 4 stays 4.
std::uint32_t SampleCount(const FixedPipelineState& state, const DeviceFacts& facts) {
    return facts.dynamicSamples ? 1u : std::max<std::uint32_t>(state.samples, 1);
}

bool AlphaToCoverage(const FixedPipelineState& state, const DeviceFacts& facts) {
    return state.Has(Flag::AlphaToCoverage) && !facts.dynamicAlphaToCoverage;
}

// Bits 0 and 1 of v are set only when the device cannot change that state dynamically, so requests
// that differ only in dynamic state share a part. A rect list with DepthClamp and no dynamic depth
// clamp gives v = 2 | 4 = 6.
VkPipeline PreRasterPart(PipelineWork& work, PartCache& parts, const PipelineRequest& r, VkShaderModule vertex,
                         std::uint64_t vertexContent, VkShaderModule geometry) {
    const DeviceFacts& f = work.facts;
    const bool rect = r.state.Has(Flag::RectList);
    const std::uint64_t v = (r.state.Has(Flag::NegativeOneToOne) && !f.dynamicDepthClip ? 1u : 0u) |
                            (r.state.Has(Flag::DepthClamp) && !f.dynamicDepthClamp ? 2u : 0u) | (rect ? 4u : 0u);
    const std::uint64_t key = KeyOf(std::array<std::uint64_t, 3>{vertexContent, rect ? r.geometryKey : 0, v});
    return SharedPart(
        parts.mutex, parts.preRaster, key,
        [&] { return work.renderer->CreatePreRasterPart(vertex, rect ? geometry : nullptr, (v & 1) != 0, (v & 2) != 0); },
        [&](VkPipeline p) { work.renderer->DestroyPipeline(p); });
}

VkPipeline FragmentShaderPart(PipelineWork& work, PartCache& parts, const PipelineRequest& r, VkShaderModule pixel,
                              std::uint64_t pixelContent) {
    const std::uint32_t samples = SampleCount(r.state, work.facts);
    const std::uint32_t coverage = AlphaToCoverage(r.state, work.facts) ? 1 : 0;
    // The key bytes are laid out without gaps: content at 0, samples at 8, coverage at 12. Padding
    // could bring indeterminate bytes into the hash and split equal parts.
    std::uint8_t bytes[16];
    std::memcpy(bytes, &pixelContent, 8);
    std::memcpy(bytes + 8, &samples, 4);
    std::memcpy(bytes + 12, &coverage, 4);
    const std::uint64_t key = XXH3_64bits(bytes, sizeof bytes);
    return SharedPart(
        parts.mutex, parts.fragmentShader, key,
        [&] { return work.renderer->CreateFragmentShaderPart(pixel, samples, coverage != 0); },
        [&](VkPipeline p) { work.renderer->DestroyPipeline(p); });
}

// The key is the state's bytes with the eight at offset 40 replaced, so that sample count and
// coverage enter as this device needs them. Two colour targets at a static 4 samples, without
// coverage, pack to 0x402.
VkPipeline FragmentOutputPart(PipelineWork& work, PartCache& parts, const FixedPipelineState& state, bool variant) {
    std::array<std::uint8_t, 112> bytes = state.Bytes();
    std::uint64_t packed = state.colorCount | std::uint64_t{SampleCount(state, work.facts)} << 8 |
                           std::uint64_t{AlphaToCoverage(state, work.facts) ? 1u : 0u} << 16;
    if (variant) {
        // Bit 24 keeps the variant's key apart from the plain part's. The example above with
        // squareColorMask 1 and squareAlphaMask 0 becomes 0x101000402.
        packed |= 1ull << 24 | std::uint64_t{state.squareColorMask} << 32 | std::uint64_t{state.squareAlphaMask} << 40;
    }
    std::memcpy(bytes.data() + 40, &packed, 8);
    const std::uint64_t key = XXH3_64bits(bytes.data(), bytes.size());
    return SharedPart(
        parts.mutex, parts.fragmentOutput, key,
        [&] { return work.renderer->CreateFragmentOutputPart(state, variant); },
        [&](VkPipeline p) { work.renderer->DestroyPipeline(p); });
}

enum class Outcome { Cached, Compiled, Skipped, Failed };

// Builds the plain pipeline and, when asked, the variant; true when every one was made. What was
// made is destroyed.
template <typename Make>
bool MakePair(BuildRenderer& renderer, bool withVariant, Make make) {
    VkPipeline plain = make(false);
    if (plain == nullptr) {
        return false;
    }
    // A cache-only attempt succeeds only when both pipelines are found; if the variant is missing,
    // the full attempt makes both again.
    VkPipeline variant = withVariant ? make(true) : nullptr;
    renderer.DestroyPipeline(plain);
    if (withVariant && variant == nullptr) {
        return false;
    }
    if (variant != nullptr) {
        renderer.DestroyPipeline(variant);
    }
    return true;
}

Outcome BuildGraphics(PipelineWork& work, PartCache& parts, const PipelineRequest& r) {
    BuildRenderer& renderer = *work.renderer;
    const bool hasPixel = r.state.Has(Flag::HasPixelShader);
    std::uint64_t vertexContent = 0, pixelContent = 0;
    VkShaderModule vertex = ModuleFor(work, parts, r.vertexKey, vertexContent);
    if (vertex == nullptr) {
        return Outcome::Failed;
    }
    VkShaderModule pixel = nullptr;
    if (hasPixel && (pixel = ModuleFor(work, parts, r.pixelKey, pixelContent)) == nullptr) {
        return Outcome::Failed;
    }
    VkShaderModule geometry = nullptr;
    if (r.state.Has(Flag::RectList) && (geometry = renderer.RectListGeometryShader(r.geometryKey)) == nullptr) {
        return Outcome::Failed;
    }
    const bool variant = NeedsBlendVariant(r.state, work.facts);
    std::function<bool(bool cacheOnly)> attempt;
    // Linking needs all four parts, so a request without a pixel stage takes the whole-pipeline
    // path even where libraries are supported.
    if (hasPixel && work.facts.libraries) {
        std::array<VkPipeline, 4> lib{renderer.VertexInputPart(std::min<std::uint32_t>(r.state.topologyClass, 2)),
                                      PreRasterPart(work, parts, r, vertex, vertexContent, geometry),
                                      FragmentShaderPart(work, parts, r, pixel, pixelContent),
                                      FragmentOutputPart(work, parts, r.state, false)};
        VkPipeline variantOutput = variant ? FragmentOutputPart(work, parts, r.state, true) : nullptr;
        if (std::find(lib.begin(), lib.end(), nullptr) != lib.end() || (variant && variantOutput == nullptr)) {
            return Outcome::Failed;
        }
        // lib and variantOutput end with this block, but attempt is called after it, so both are
        // captured by value.
        attempt = [&, lib, variantOutput](bool cacheOnly) {
            const LinkMode mode = cacheOnly ? LinkMode::OptimisedCached : LinkMode::Optimised;
            return MakePair(renderer, variant, [&](bool v) {
                std::array<VkPipeline, 4> parts4 = lib;
                if (v) {
                    parts4[3] = variantOutput;
                }
                return renderer.LinkPipeline(parts4, mode);
            });
        };
    } else {
        const StageModule vs{r.vertexKey, vertex};
        const StageModule ps{hasPixel ? r.pixelKey : 0, pixel};
        attempt = [&, vs, ps, geometry](bool cacheOnly) {
            return MakePair(renderer, variant, [&](bool v) {
                return renderer.CreateGraphicsPipeline(vs, ps, geometry, r.state, cacheOnly, v);
            });
        };
    }
    // Without this feature the cache-only question is not asked, so a request goes straight to the
    // limit check and is never reported as Cached.
    if (work.facts.failOnCompileRequired && attempt(true)) {
        return Outcome::Cached;
    }
    // fetch_add returns the count before this request: with a limit of 2, the callers that see 0
    // and 1 go on and the one that sees 2 is skipped. Cached requests never get here, so they use
    // up nothing.
    if (r.limited && work.limitedStarted.fetch_add(1) >= work.limit) {
        return Outcome::Skipped;
    }
    // Comes after the limit check, so requests that are cached or skipped do not mark a pre-build.
    MarkPrebuild(work);
    return attempt(false) ? Outcome::Compiled : Outcome::Failed;
}

} // namespace

int PipelineRequests::Add(std::uint64_t vertexKey, std::uint64_t pixelKey, std::uint64_t geometryKey,
                          const FixedPipelineState& state, bool limited) {
    const bool hasPixel = state.Has(Flag::HasPixelShader);
    // Keys of stages the state does not use are zeroed, so a leftover value cannot make the same
    // pipeline look new.
    const std::uint64_t pixel = hasPixel ? pixelKey : 0;
    const std::uint64_t geometry = state.Has(Flag::RectList) ? geometryKey : 0;
    FixedPipelineState restricted = state;
    // Restriction comes before the hash, so states that become equal on this device count as one
    // pipeline.
    renderer_.RestrictToDevice(restricted);
    if (!seen_.insert(PipelineKey(vertexKey, pixel, geometry, restricted)).second) {
        return -1;
    }
    // The clear shader is exempt from the cache lookup because ModuleFor takes its module from the
    // renderer.
    if (vertexKey == 0 || (vertexKey != kClearShaderKey && !cache_.HasShader(vertexKey)) ||
        (hasPixel && (pixel == 0 || !cache_.HasShader(pixel)))) {
        return 0;
    }
    list_.push_back(PipelineRequest{vertexKey, pixel, geometry, restricted, limited});
    return 1;
}

std::size_t PipelineRequests::LimitedCount() const {
    return static_cast<std::size_t>(
        std::count_if(list_.begin(), list_.end(), [](const PipelineRequest& r) { return r.limited; }));
}

// Takes no lock, so the workers must have been joined before this runs.
PartCache::~PartCache() {
    for (auto* map : {&preRaster, &fragmentShader, &fragmentOutput}) {
        for (const auto& [key, pipeline] : *map) {
            renderer_.DestroyPipeline(pipeline);
        }
    }
    for (const auto& [content, module] : modules) {
        renderer_.DestroyShaderModule(module);
    }
}

VkShaderModule ModuleFor(PipelineWork& work, PartCache& parts, std::uint64_t key, std::uint64_t& contentId) {
    if (key == kClearShaderKey) {
        // The key itself serves as content id, which gives parts built on the clear module keys of
        // their own.
        contentId = key;
        return work.renderer->ClearModule();
    }
    contentId = work.cache->ContentIdOf(key);
    if (contentId == 0) {
        return nullptr;
    }
    // Stage keys with the same content id share one module, and the shader is looked up only when
    // that module is missing.
    return SharedPart(
        parts.mutex, parts.modules, contentId,
        [&]() -> VkShaderModule {
            const std::shared_ptr<const CachedShader> shader = work.cache->FindShader(key);
            if (shader == nullptr || shader->words.empty()) {
                return nullptr;
            }
            return work.renderer->CreateShaderModule(shader->words.data(), shader->words.size());
        },
        [&](VkShaderModule m) { work.renderer->DestroyShaderModule(m); });
}

bool NeedsBlendVariant(const FixedPipelineState& state, const DeviceFacts& facts) {
    // Both dynamic features are needed to do without the variant: a squareColorMask of 1 with only
    // dynamicBlendEnable still returns true.
    return (state.squareColorMask != 0 || state.squareAlphaMask != 0) &&
           !(facts.dynamicBlendEnable && facts.dynamicBlendEquation);
}

void RunComputePipelines(PipelineWork& work, const std::vector<std::uint64_t>& keys,
                         const std::unordered_set<std::uint64_t>& skipContent, ComputeTallies& tallies) {
    std::atomic<std::uint64_t> next{0};
    BuildRenderer& renderer = *work.renderer;
    RunGroup(work, [&] {
        // Each fetch_add hands out a different index, so no entry is taken twice; a worker stops
        // at its first index past the end.
        for (std::uint64_t i; (i = next.fetch_add(1)) < keys.size();) {
            try {
                const std::uint64_t content = work.cache->ContentIdOf(keys[i]);
                std::shared_ptr<const CachedShader> shader;
                VkPipeline made = nullptr;
                // Content listed in skipContent counts as cached without the driver being asked.
                if (skipContent.contains(content)) {
                    tallies.cached.fetch_add(1);
                } else if ((shader = work.cache->FindShader(keys[i])) == nullptr || shader->words.empty()) {
                    tallies.failed.fetch_add(1);
                } else if (work.facts.failOnCompileRequired &&
                           (made = renderer.CreateComputePipeline(shader->words.data(), shader->words.size(), true)) !=
                               nullptr) {
                    renderer.DestroyPipeline(made);
                    tallies.cached.fetch_add(1);
                } else {
                    MarkPrebuild(work);
                    made = renderer.CreateComputePipeline(shader->words.data(), shader->words.size(), false);
                    if (made != nullptr) {
                        renderer.DestroyPipeline(made);
                    }
                    (made != nullptr ? tallies.compiled : tallies.failed).fetch_add(1);
                }
                work.cache->progress().pipelines_finished.fetch_add(1);
            } catch (const std::exception& e) {
                // An exception leaving the thread body would end the process, so it is reported
                // here and the worker goes on with the next key.
                Report("AOT: %s\n", e.what());
            }
        }
    });
}

void RunGraphicsPipelines(PipelineWork& work, const std::vector<PipelineRequest>& requests, PartCache& parts,
                          GraphicsTallies& tallies) {
    std::atomic<std::uint64_t> next{0};
    RunGroup(work, [&] {
        for (std::uint64_t i; (i = next.fetch_add(1)) < requests.size();) {
            try {
                // BuildGraphics has already destroyed the pipelines it made, so only the outcome
                // is left to count.
                switch (BuildGraphics(work, parts, requests[i])) {
                case Outcome::Cached:
                    tallies.cached.fetch_add(1);
                    break;
                case Outcome::Compiled:
                    tallies.compiled.fetch_add(1);
                    break;
                case Outcome::Skipped:
                    tallies.skipped.fetch_add(1);
                    break;
                case Outcome::Failed:
                    tallies.failed.fetch_add(1);
                    break;
                }
                work.cache->progress().pipelines_finished.fetch_add(1);
            } catch (const std::exception& e) {
                Report("AOT: %s\n", e.what());
            }
        }
    });
}

} // namespace Gpu::Aot
