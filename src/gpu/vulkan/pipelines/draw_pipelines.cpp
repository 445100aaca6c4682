// The draw's pipeline. The common case, a state this thread drew before, costs one hash and one
// look-up in the thread's own cache without any lock; the rest follows the cheapest road first:
// the table, a link or a driver-cache hit on this thread, then a build on the pool.
#include "gpu/vulkan/pipelines/draw_pipelines.h"

#include <chrono>
#include <cstring>
#include <shared_mutex>
#include <unordered_map>

#include <xxhash.h>

#include "gpu/aot/build_driver.h"
#include "gpu/cache/recipe_store.h"
#include "gpu/cache/shader_cache.h"
#include "gpu/vulkan/pipelines/aot_renderer.h"
#include "gpu/vulkan/pipelines/pipeline_build.h"
#include "gpu/vulkan/pipelines/pipeline_requests.h"
#include "gpu/vulkan/pipelines/rect_list.h"

namespace Gpu {

namespace {

using F = FixedPipelineState;

constexpr u64 kProbeSeed = 0x743df94ee4c78a2aull;
// Stands for "no frame yet" in the thread's batch and in the log's records, so frame 0 can count
// as a real frame.
constexpr u32 kNoFrame = 0xFFFFFFFF;

// The pipeline log's per-thread batch: draws are added to the shared record once a frame.
struct BatchEntry {
    // An index into drawStates and not a pointer, since that vector grows and may move its
    // records. It means something only once NoteUsage has passed its locked part for the key.
    size_t record = 0;
    u32 frame = kNoFrame;
    u32 pendingDraws = 0;
};

struct ThreadScratch {
    // Compared with the renderer's table generation in BindThreadPipelines. A difference empties
    // the cache and the batch, whose handles and indices belong to the tables of the old
    // generation.
    u64 generation = 0;
    ThreadPipelineCache cache;
    std::unordered_map<u64, BatchEntry> batch;
    bool pipelinePending = false;
};
thread_local ThreadScratch Scratch;

bool Carries(const ShaderRef& ref) {
    return ref.shader != VK_NULL_HANDLE || ref.module != VK_NULL_HANDLE || ref.part != VK_NULL_HANDLE;
}

// The raw or restricted key: the pixel key only when its reference carries a stage.
u64 DrawKey(const ShaderRef& vertex, const ShaderRef& pixel, const ShaderRef& rectList, const F& state) {
    // A pixel reference without a stage may still hold a key. Taking 0 for it keeps two draws that
    // differ only in that unused key on one pipeline.
    return PipelineKey(vertex.key, Carries(pixel) ? pixel.key : 0, rectList.key, state);
}

template <typename T>
T Load(const u8* p) {
    // Copied bytewise because the log's records are plain byte arrays, where a cast pointer could
    // break the alignment and aliasing rules.
    T v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
template <typename T>
void Store(u8* p, T v) {
    std::memcpy(p, &v, sizeof(v));
}

// Folds this draw into the usage record of its raw key.
void NoteUsage(Renderer::Impl& r, u64 rawKey, const ShaderRef& vertex, const ShaderRef& pixel,
               const ShaderRef& rectList, const F& state) {
    BatchEntry& entry = Scratch.batch[rawKey];
    const u32 frame = r.frame.frameNumber;
    // Later draws of a frame are counted in the thread alone, without the mutex. Three draws of a
    // new state in frame 5 write a total of 1 and leave 2 pending; the first draw in frame 6 then
    // adds 2 + 1 and the record holds 4 draws in 2 frames.
    if (entry.frame == frame) {
        ++entry.pendingDraws;
        return;
    }
    std::lock_guard lock(r.pipelineLog.mutex);
    if (entry.frame == kNoFrame && entry.pendingDraws == 0) {
        // The size before the push is the index the new record gets. This holds because the index
        // map and the vector change together under the log's mutex. When another thread has
        // already logged the key, its record is shared.
        auto [it, fresh] = r.pipelineTables.usageIndex.try_emplace(rawKey, r.pipelineLog.drawStates.size());
        if (fresh) {
            std::array<u8, PipelineLog::kDrawStateBytes> record{};
            F restricted = state;
            RestrictToDevice(restricted, r.pipelineCaps);
            const u64 pixelKey = Carries(pixel) ? pixel.key : 0;
            Store<u64>(&record[0], vertex.key);
            Store<u64>(&record[8], pixelKey);
            Store<u64>(&record[16], state.Has(F::RectList) ? rectList.key : 0);
            // Several raw states can fall on one restricted state, so the record carries the
            // restricted key beside the raw state's bytes.
            Store<u64>(&record[24], DrawKey(vertex, pixel, rectList, restricted));
            const auto bytes = state.Bytes();
            // The state's bytes may take up to 112 bytes here, as the first-frame field begins at
            // offset 144.
            std::memcpy(&record[32], bytes.data(), bytes.size());
            ShaderCacheLink* cache = r.inputs.shaderCache;
            // Bit 0 tells that the vertex stage has a content id, bit 1 that the pixel stage has
            // one; both together give 3. Without a shader cache the value is 0.
            const u32 bits = (cache != nullptr && cache->ContentIdOf(vertex.key) != 0 ? 1u : 0u) |
                             (cache != nullptr && pixelKey != 0 && cache->ContentIdOf(pixelKey) != 0 ? 2u : 0u);
            Store<u32>(&record[144], frame);
            Store<u32>(&record[148], 0);
            // The last-frame field starts at no frame, so the comparison further down also counts
            // the frame in which the record is made.
            Store<u32>(&record[152], kNoFrame);
            Store<u32>(&record[156], bits);
            r.pipelineLog.drawStates.push_back(record);
        }
        entry.record = it->second;
    }
    // Taken after the possible push_back, which can move the records, and used only while the
    // mutex is held.
    u8* record = r.pipelineLog.drawStates[entry.record].data();
    Store<u64>(record + 160, Load<u64>(record + 160) + entry.pendingDraws + 1);
    // The last frame is kept in the shared record, so two threads drawing the same state in one
    // frame raise the frame count once.
    if (Load<u32>(record + 152) != frame) {
        Store<u32>(record + 152, frame);
        Store<u32>(record + 148, Load<u32>(record + 148) + 1);
    }
    entry.frame = frame;
    entry.pendingDraws = 0;
}

// Counts how often a draw met this pipeline unfinished, and keeps the frame of the first such
// meeting. A fresh note is zeroed by try_emplace; just the two frame fields need the no-frame
// mark.
void NoteStillBuilding(Renderer::Impl& r, u64 key) {
    std::lock_guard lock(r.pipelineLog.mutex);
    auto [it, fresh] = r.pipelineLog.pipelines.try_emplace(key);
    u8* note = it->second.data();
    if (fresh) {
        Store<u32>(note + 8, kNoFrame);
        Store<u32>(note + 16, kNoFrame);
    }
    const u32 waits = Load<u32>(note + 12);
    if (waits == 0) {
        Store<u32>(note + 16, r.frame.frameNumber);
    }
    Store<u32>(note + 12, waits + 1);
}

// The clear's vertex stage is held by the renderer itself, so it is put together here instead of
// being looked up in compiledShaders.
ShaderRef ClearRef(const Renderer::Impl& r) {
    const CompiledShader& c = r.clearVertexShader;
    return {kClearShaderKey, c.object, c.module, c.pipeline};
}

} // namespace

size_t ThreadPipelineCache::Slot(u64 key) const {
    // Multiplies and keeps the top log2_ bits: with 16 slots the shift is 60 and the result 0 to
    // 15. An empty table is handled apart, because shifting a 64-bit value by 64 is undefined.
    return log2_ == 0 ? 0 : static_cast<size_t>((key * 0x9e3779b97f4a7c15ull) >> (64 - log2_));
}

bool ThreadPipelineCache::Find(u64 key, CompiledPipeline& out) const {
    // Also guards the empty vectors, for which the mask below would wrap round and the first read
    // would be out of range.
    if (count_ == 0) {
        return false;
    }
    const size_t mask = keys_.size() - 1;
    // The probe wraps at the end of the table. It comes to an end because Insert keeps at least
    // half of the slots empty.
    for (size_t i = Slot(key);; i = (i + 1) & mask) {
        if (keys_[i] == key) {
            out = values_[i];
            return true;
        }
        if (keys_[i] == kEmpty) {
            return false;
        }
    }
}

void ThreadPipelineCache::Insert(u64 key, const CompiledPipeline& value) {
    // Grows before the table is more than half full: 16 slots take 8 keys, and the next insert
    // sees 16 < 18 and doubles to 32. The old entries are put in again, as their slots depend on
    // log2_. These inner calls do not grow the table again, since the new size already has room
    // for them.
    if (keys_.size() < 2 * count_ + 2) {
        std::vector<u64> oldKeys = std::move(keys_);
        std::vector<CompiledPipeline> oldValues = std::move(values_);
        log2_ = oldKeys.empty() ? 4 : log2_ + 1;
        keys_.assign(size_t{1} << log2_, kEmpty);
        values_.assign(keys_.size(), {});
        count_ = 0;
        for (size_t i = 0; i < oldKeys.size(); ++i) {
            if (oldKeys[i] != kEmpty) {
                Insert(oldKeys[i], oldValues[i]);
            }
        }
    }
    const size_t mask = keys_.size() - 1;
    size_t i = Slot(key);
    while (keys_[i] != kEmpty && keys_[i] != key) {
        i = (i + 1) & mask;
    }
    // A key that is already present just gets the new value, so the count stays the number of
    // distinct keys.
    if (keys_[i] == kEmpty) {
        ++count_;
    }
    keys_[i] = key;
    values_[i] = value;
}

void ThreadPipelineCache::Clear() {
    keys_.clear();
    values_.clear();
    // Size and shift go back together; the next Insert then starts again with 16 slots.
    log2_ = 0;
    count_ = 0;
}

bool& DrawPipelinePending() { return Scratch.pipelinePending; }

// Must run before the thread's cache or batch is used for a draw. The batch is emptied along with
// the cache because its record indices point into the previous log.
ThreadPipelineCache& BindThreadPipelines(Renderer::Impl& r) {
    if (Scratch.generation != r.pipelineTables.generation) {
        Scratch.generation = r.pipelineTables.generation;
        Scratch.cache.Clear();
        Scratch.batch.clear();
    }
    return Scratch.cache;
}

// Takes shaderLock exclusively, so the caller must not hold it. When two threads build the same
// key the first pair stays. A caller must go on with the returned pair and not its own, which may
// have been destroyed here.
CompiledPipeline PublishPipeline(Renderer::Impl& r, u64 key, const CompiledPipeline& pair, BuildKind kind) {
    std::unique_lock lock(r.shaders.shaderLock);
    auto [it, inserted] = r.pipelineTables.pipelines.emplace(key, pair);
    if (!inserted) {
        vkDestroyPipeline(r.queues.device, pair.pipeline, nullptr);
        // Vulkan ignores a null handle here, so a pair without a variant needs no check.
        vkDestroyPipeline(r.queues.device, pair.variant, nullptr);
    } else {
        NotePipelineBuild(r, key, kind, 0);
    }
    return it->second;
}

// Works with two keys. The raw key, over the state as drawn, serves the thread's cache and spares
// the hot path the device restriction. The restricted key serves the shared table, so raw states
// that differ only in what the device cannot do share one pipeline there while each has its own
// entry in the thread's cache.
CompiledPipeline PrepareDrawPipelines(Renderer::Impl& r, const ShaderRef& vertex, const ShaderRef& pixel,
                                      const ShaderRef& rectList, const F& state, const DrawPipelineHooks& hooks) {
    const u64 rawKey = DrawKey(vertex, pixel, rectList, state);
    ThreadPipelineCache& cache = BindThreadPipelines(r);
    // Comes before the cache look-up, as draws found there return at once and would otherwise go
    // uncounted.
    if (r.inputs.pipelineLogOn) {
        NoteUsage(r, rawKey, vertex, pixel, rectList, state);
    }
    CompiledPipeline found;
    if (cache.Find(rawKey, found)) {
        return found;
    }
    // Reached only when the thread's cache misses, so a repeated state does not pay for it. The
    // recipe gets the unrestricted state; PipelineSide::BuildRecipePipelines restricts it later
    // for the device it runs on.
    if (!hooks.frameDump && !r.switches.boom) {
        RecipeStore& recipes = RecipeStore::Instance();
        if (recipes.Recording()) {
            (void)recipes.NotePipelineRecipe(vertex.key, Carries(pixel) ? pixel.key : 0,
                                             state.Has(F::RectList) ? rectList.key : 0, state);
        }
    }
    F s = state;
    RestrictToDevice(s, r.pipelineCaps);
    // The same key as the look-ahead's, so that its builds are found here.
    const u64 key = PipelineKeyOf(vertex, pixel, rectList, s);
    PipelineTables& t = r.pipelineTables;
    {
        std::shared_lock lock(r.shaders.shaderLock);
        if (auto it = t.pipelines.find(key); it != t.pipelines.end()) {
            cache.Insert(rawKey, it->second);
            return it->second;
        }
    }
    // In mode 0 the draw waits for the pool's build; in other modes it is skipped until the build
    // is ready. Mode 1 also leaves out the driver-cache attempt below.
    const int mode = CompileMode().load(std::memory_order_relaxed);
    const bool withVariant = NeedsSquaringVariant(s, r.pipelineCaps);
    auto publish = [&](const CompiledPipeline& pair, BuildKind kind) {
        // The thread's cache must take the pair the table kept: the pair built here is destroyed
        // when another thread was first.
        const CompiledPipeline kept = PublishPipeline(r, key, pair, kind);
        cache.Insert(rawKey, kept);
        return kept;
    };
    if (r.pipelineCaps.path == ShaderPath::Gpl && s.Has(F::HasPixelShader)) {
        std::array<VkPipeline, 4> parts{};
        VkPipeline variantOutput = VK_NULL_HANDLE;
        // When parts are lacking or no link succeeds, the draw falls through to the full pipeline
        // roads below.
        if (GatherParts(r, vertex, pixel, rectList, s, parts, variantOutput)) {
            CompiledPipeline pair = LinkPipelinePair(r, parts, variantOutput, LinkMode::OptimisedCached);
            if (pair.pipeline != VK_NULL_HANDLE) {
                return publish(pair, BuildKind::GplLto);
            }
            // The fast link is taken when the device links quickly, or when this draw has to be
            // complete anyway: in a frame dump, or in mode 0, which would wait for a build
            // otherwise.
            if (r.pipelineCaps.fastLinking || hooks.frameDump || mode == 0) {
                pair = LinkPipelinePair(r, parts, variantOutput, LinkMode::Fast);
                if (pair.pipeline != VK_NULL_HANDLE) {
                    return publish(pair, BuildKind::GplLink);
                }
            }
        }
    }
    // The true passed below asks for a result from the driver's cache without compiling, which
    // needs the cache-control feature. A null pipeline then means a miss and not a broken state.
    if (!hooks.frameDump && mode != 1 && r.pipelineCaps.pipelineCreationCacheControl) {
        const CompiledPipeline pair =
            CreateGraphicsPipelinePair(r, vertex, pixel, rectList.module, s, true, withVariant);
        if (pair.pipeline != VK_NULL_HANDLE) {
            return publish(pair, BuildKind::Hit);
        }
    }
    if (hooks.frameDump) {
        // The dumped frame must be complete; a failure here is not remembered.
        const CompiledPipeline pair =
            CreateGraphicsPipelinePair(r, vertex, pixel, rectList.module, s, false, withVariant);
        return pair.pipeline != VK_NULL_HANDLE ? publish(pair, BuildKind::Trace) : CompiledPipeline{};
    }

    // Called without shaderLock and before the second look-up, so a build it starts for this very
    // key is found below and not started twice.
    if (hooks.lookahead) {
        hooks.lookahead();
    }
    std::shared_future<CompiledPipeline> future;
    {
        // Another thread may have published or started this key since the shared lock was dropped,
        // so both tables are looked up again. One exclusive lock spans the check and the emplace,
        // which keeps a key to one build in flight.
        std::unique_lock lock(r.shaders.shaderLock);
        if (auto it = t.pipelines.find(key); it != t.pipelines.end()) {
            cache.Insert(rawKey, it->second);
            return it->second;
        }
        auto it = t.inFlight.find(key);
        if (it == t.inFlight.end()) {
            it = t.inFlight.emplace(key, AsyncPipeline(r, key, vertex, pixel, rectList, s, mode == 1, true)).first;
        }
        // The future is copied so that the wait happens outside the lock, which PublishPipeline
        // needs as well.
        future = it->second;
    }
    // A zero timeout only asks whether the build is done and does not block.
    const bool ready = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (!ready && r.inputs.pipelineLogOn) {
        NoteStillBuilding(r, key);
    }
    if (ready || mode == 0) {
        const auto start = std::chrono::steady_clock::now();
        const CompiledPipeline pair = future.get();
        if (r.switches.debugLevel > 0) {
            t.drawGets.fetch_add(1, std::memory_order_relaxed);
            t.drawGetNs.fetch_add(static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                       std::chrono::steady_clock::now() - start)
                                                       .count()),
                                  std::memory_order_relaxed);
        }
        // A failed build stays out of the thread's cache. The null pair is returned without
        // setting pipelinePending, which sets it apart from a build still running.
        if (pair.pipeline != VK_NULL_HANDLE) {
            cache.Insert(rawKey, pair);
        }
        return pair;
    }
    Scratch.pipelinePending = true;
    return {};
}

// The states must already be restricted to the device, since they are hashed as they come. Handles
// are collected under a shared lock, and the pipelines are made after it is released so that
// drawing threads are not held up.
void BuildRecipePipelines(Renderer::Impl& r, const std::vector<RecipePipeline>& recipes) {
    if (r.pipelineCaps.path == ShaderPath::Objects || !r.pipelineCaps.pipelineCreationCacheControl) {
        return;
    }
    PipelineTables& t = r.pipelineTables;
    for (const RecipePipeline& recipe : recipes) {
        const F& s = recipe.state;
        const bool rect = s.Has(F::RectList);
        ShaderRef vertex, pixel, rectList;
        {
            std::shared_lock lock(r.shaders.shaderLock);
            const u64 key = PipelineKey(recipe.vertex_key, recipe.pixel_key, recipe.rect_list_key, s);
            if (t.pipelines.contains(key) || t.inFlight.contains(key)) {
                continue;
            }
            // A shader without a module counts as missing, because the pipelines made below are
            // built from modules.
            auto stage = [&](u64 k, ShaderRef& out) {
                auto it = r.shaders.compiledShaders.find(k);
                if (it == r.shaders.compiledShaders.end() || it->second.module == VK_NULL_HANDLE) {
                    return false;
                }
                out = {k, it->second.object, it->second.module, it->second.pipeline};
                return true;
            };
            if (recipe.vertex_key == kClearShaderKey) {
                vertex = ClearRef(r);
            } else if (!stage(recipe.vertex_key, vertex)) {
                continue;
            }
            // The module test matters for the clear shader, which did not go through the stage
            // look-up. A pixel key of 0 means no pixel stage and leaves the reference empty.
            if (vertex.module == VK_NULL_HANDLE || (recipe.pixel_key != 0 && !stage(recipe.pixel_key, pixel))) {
                continue;
            }
            if (rect) {
                auto it = t.rectListShaders.find(recipe.rect_list_key);
                if (it == t.rectListShaders.end() || it->second.module == VK_NULL_HANDLE) {
                    continue;
                }
                rectList = it->second;
            }
        }
        const bool withVariant = NeedsSquaringVariant(s, r.pipelineCaps);
        CompiledPipeline pair;
        if (r.pipelineCaps.path == ShaderPath::Gpl && s.Has(F::HasPixelShader)) {
            std::array<VkPipeline, 4> parts{};
            VkPipeline variantOutput = VK_NULL_HANDLE;
            if (!GatherParts(r, vertex, pixel, rectList, s, parts, variantOutput)) {
                continue;
            }
            // There is no fast link as a fallback here: a recipe whose optimised link is not
            // cached is passed over.
            pair = LinkPipelinePair(r, parts, variantOutput, LinkMode::OptimisedCached);
        } else {
            pair = CreateGraphicsPipelinePair(r, vertex, pixel, rectList.module, s, true, withVariant);
        }
        if (pair.pipeline == VK_NULL_HANDLE) {
            continue;
        }
        // A draw may have published this key since the check above; PublishPipeline then keeps the
        // draw's pair and drops this one.
        PublishPipeline(r, PipelineKey(recipe.vertex_key, recipe.pixel_key, recipe.rect_list_key, s), pair,
                        BuildKind::Warm);
    }
}

VkPipeline FindPipeline(Renderer::Impl& r, VkShaderModule probeVertexModule, const F& state) {
    if (probeVertexModule == VK_NULL_HANDLE) {
        return VK_NULL_HANDLE;
    }
    F s = state;
    // The probe has a vertex stage alone, so whatever concerns the pixel program, rectangle lists
    // or squaring is taken out before hashing. Draws that differ only there share one probe
    // pipeline.
    s.flags &= ~(F::HasPixelShader | F::RectList);
    s.squareColorMask = s.squareAlphaMask = 0;
    RestrictToDevice(s, r.pipelineCaps);
    const auto bytes = s.Bytes();
    const u64 key = XXH3_64bits_withSeed(bytes.data(), bytes.size(), kProbeSeed);
    {
        std::shared_lock lock(r.shaders.shaderLock);
        if (auto it = r.pipelineTables.probePipelines.find(key); it != r.pipelineTables.probePipelines.end()) {
            return it->second;
        }
    }
    const ShaderRef probe{0, VK_NULL_HANDLE, probeVertexModule, VK_NULL_HANDLE};
    // Built without the lock, so two threads may make the same pipeline; the loser's is destroyed
    // below. A failure is not stored, and the next call tries again.
    VkPipeline made = CreateGraphicsPipeline(r, probe, {}, VK_NULL_HANDLE, s, false, false);
    if (made == VK_NULL_HANDLE) {
        return VK_NULL_HANDLE;
    }
    std::unique_lock lock(r.shaders.shaderLock);
    auto [it, inserted] = r.pipelineTables.probePipelines.emplace(key, made);
    if (!inserted) {
        vkDestroyPipeline(r.queues.device, made, nullptr);
    }
    return it->second;
}

// Attaching comes first because BuildRecipePipelines on this object does nothing without a
// renderer. The build renderer lives for this call only.
void PipelineSide::AotBuild(Renderer::Impl& r) {
    // The build makes the first frames' pipelines itself, before the link attaches the renderer.
    Attach(&r);
    const std::unique_ptr<Aot::BuildRenderer> renderer = MakeBuildRenderer(r, *this);
    Aot::RunAotBuild(*renderer, ShaderCache::Instance(), aot);
}

void PipelineSide::BuildRecipePipelines() {
    Renderer::Impl* r = Attached();
    // Tested before call_once, so that a call made too early does not use up the one collection.
    if (r == nullptr || r->pipelineCaps.path == ShaderPath::Objects || !r->pipelineCaps.pipelineCreationCacheControl) {
        return;
    }
    // The list is collected and restricted once and then stays unchanged. Later calls go through
    // the same list again and pick up recipes whose stages have been compiled since.
    std::call_once(collected_, [&] {
        recipes_ = RecipeStore::Instance().CollectRecipePipelines(
            !r->pipelineCaps.storageImageReadWithoutFormat, r->fragmentInterlock,
            !r->pipelineCaps.signedZeroInfNanPreserveFloat32);
        for (RecipePipeline& recipe : recipes_) {
            RestrictToDevice(recipe.state, r->pipelineCaps);
        }
    });
    Gpu::BuildRecipePipelines(*r, recipes_);
}

// Hands out the recipes as bytes with their states unrestricted, unlike the list kept in recipes_.
std::vector<std::array<u8, 136>> PipelineSide::CollectRecipePipelines(bool salt1, bool variantsAllowed, bool salt2) {
    std::vector<std::array<u8, 136>> out;
    for (const RecipePipeline& recipe : RecipeStore::Instance().CollectRecipePipelines(salt1, variantsAllowed, salt2)) {
        out.push_back(recipe.Bytes());
    }
    return out;
}

void PipelineSide::ReportRecipes() { RecipeStore::Instance().ReportRecipes(); }

} // namespace Gpu
