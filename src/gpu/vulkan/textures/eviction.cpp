// Eviction, compaction and reaping.
#include "gpu/vulkan/textures/eviction.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <unordered_map>

#include "gpu/vulkan/textures/bindless.h"
#include "gpu/vulkan/textures/guest_texture.h"
#include "gpu/vulkan/textures/images.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"

namespace Gpu {

namespace {

// Drops guest textures and render targets that have gone unused and empties thinly filled image
// blocks, then destroys the Vulkan objects later on a background task. Evict and Compact put views
// and images into `retired`; a Reap moves them to `reapPending`, and a later Reap hands them to
// the task. FrameMaintenance chooses how hard to evict from failed allocations, the heap budget
// and full bindless arrays. InstallUpkeep ties these steps to the frame hooks, which keep
// references to the renderer and the Upkeep.
constexpr u32 kTargetKeepFrames = 512;
// Upper bound on the used bytes one compaction pass may move out of its blocks: 32 MiB.
constexpr u64 kCompactLimit = 32ull << 20;

// The list must be sorted by address. Null never matches, so records without a writer are left
// alone.
bool Contains(const std::vector<const void*>& sorted, const void* p) {
    return p != nullptr && std::binary_search(sorted.begin(), sorted.end(), p);
}

// A texture never checked goes at once, whatever the age. Early eviction gives textures in system
// memory at least 64 frames: unused for 10 frames at age 4, a device-local one goes and one in
// system memory stays. The forced list is searched by halving and must be sorted.
bool TextureDropped(const Upkeep& u, const GuestTex& t, u32 frame, u32 age, bool early) {
    if (t.lastCheckedFrame == kNeverFrame) {
        return true;
    }
    const u32 threshold = early && t.tex.inSystemMemory ? std::max<u32>(age, 64) : age;
    if (frame - t.lastCheckedFrame > threshold) {
        return true;
    }
    return std::binary_search(u.forcedEvictions.begin(), u.forcedEvictions.end(), &t);
}

// Runs before the textures are erased, so that no record keeps a pointer to a freed writer.
// Current and previous records stay and just lose their writer; outstanding ones are removed.
void FixWriteLists(WriteLists& w, const std::vector<const void*>& dropped) {
    for (std::vector<GpuWrite>* list : {w.current, w.previous}) {
        if (list == nullptr) {
            continue;
        }
        for (GpuWrite& g : *list) {
            if (Contains(dropped, g.writer)) {
                g.writer = nullptr;
            }
        }
    }
    if (w.outstanding != nullptr) {
        auto& list = w.outstanding->writes;
        std::erase_if(list, [&](const GpuWrite& g) { return Contains(dropped, g.writer); });
        // The range is rebuilt from the writes that still have a writer. With none left it stays
        // inverted, lowest above highest, and so covers no address.
        w.outstanding->lowest = ~0ull;
        w.outstanding->highest = 0;
        for (const GpuWrite& g : list) {
            if (g.writer != nullptr) {
                w.outstanding->lowest = std::min(w.outstanding->lowest, g.begin);
                w.outstanding->highest = std::max(w.outstanding->highest, g.end);
            }
        }
    }
}

// Drops the guest textures the rules pick; true when any went.
bool EvictTextures(Renderer::Impl& r, Upkeep& u, u32 age, bool defer, bool early) {
    if (u.guest == nullptr) {
        return false;
    }
    const u32 frame = r.frame.frameNumber;
    auto& map = u.guest->guestTextures;
    std::vector<const void*> dropped;
    for (const auto& [hash, t] : map) {
        if (TextureDropped(u, t, frame, age, early)) {
            dropped.push_back(&t);
        }
    }
    if (dropped.empty()) {
        return false;
    }
    std::sort(dropped.begin(), dropped.end());
    // The callback may take textures off the list, hence the second check for empty. What it
    // leaves must still be sorted, as the lookups below use binary search.
    if (u.dropping) {
        u.dropping(dropped);
        if (dropped.empty()) {
            return false;
        }
    }
    FixWriteLists(u.writes, dropped);
    for (auto it = map.begin(); it != map.end();) {
        GuestTex& t = it->second;
        if (!Contains(dropped, &t)) {
            ++it;
            continue;
        }
        // The slots' views are among `views`, destroyed one frame later by the reaping.
        u.retired.views.insert(u.retired.views.end(), t.views.begin(), t.views.end());
        for (const auto& [key, slot] : t.viewSlots) {
            ReleaseSlot(r, key.binding, slot, defer);
        }
        // Only the count drops here; Evict removes shares that have reached 0 users once all
        // textures are done.
        if (t.share != nullptr && t.share->users > 0) {
            --t.share->users;
        }
        // A shared image is retired as a reference and dies with its last holder; an image the
        // texture owns alone is retired by value.
        if (t.texRef) {
            u.retired.textures.push_back(std::move(t.texRef));
        } else if (t.tex.image != VK_NULL_HANDLE) {
            u.retired.images.push_back(t.tex);
        }
        it = map.erase(it);
    }
    return true;
}

// Targets unused for more than 512 frames go with their views, slots and images.
bool EvictTargets(Renderer::Impl& r, Upkeep& u) {
    TextureState& ts = r.textureState;
    const u32 frame = r.frame.frameNumber;
    // textureLock guards the free lists changed below, targetMapLock the target maps. Code that
    // needs both must take them in this order or risk a deadlock.
    std::lock_guard textures(ts.textureLock);
    std::lock_guard lock(ts.targetMapLock);
    bool removed = false;
    for (auto it = ts.targets.begin(); it != ts.targets.end();) {
        Target& t = it->second;
        // At frame 1000 a target last used in frame 488 is 512 frames old and stays; one from
        // frame 487 goes.
        if (frame - t.lastUsedFrame.load(std::memory_order_relaxed) <= kTargetKeepFrames) {
            ++it;
            continue;
        }
        // These entries point at the target, so they have to go before it is erased.
        std::erase_if(ts.depthTargets, [&](const auto& e) { return e.second.target == &t; });
        u.retired.views.insert(u.retired.views.end(), t.slotViews.begin(), t.slotViews.end());
        for (const auto& [format, view] : t.formatViews) {
            // The image's own view is retired with the image below; listing it here too would
            // destroy it twice.
            if (view != VK_NULL_HANDLE && view != t.image.view) {
                u.retired.views.push_back(view);
            }
        }
        for (const auto& [key, slot] : t.viewSlots) {
            // Bits 44 to 51 of the key hold the binding. The slot goes straight into the free list
            // without being held back, as the target has been idle for over 512 frames.
            const u32 binding = static_cast<u32>(key >> 44) & 0xFF;
            if (slot != 0 && binding < kBindlessBindings) {
                ts.bindless.free[binding].push_back(slot);
            }
        }
        for (const Tex* tex : {&t.image, &t.stencilTexture, &t.storageTwin}) {
            if (tex->image != VK_NULL_HANDLE) {
                u.retired.images.push_back(*tex);
            }
        }
        it = ts.targets.erase(it);
        removed = true;
    }
    if (removed) {
        // An address stays listed while a remaining target at it has been bound at some time;
        // otherwise it is dropped.
        std::erase_if(ts.targetAddresses, [&](u64 address) {
            for (auto t = ts.targets.lower_bound(TargetKey{address, 0, 0, 0x80000000u, 0});
                 t != ts.targets.end() && t->first.address == address; ++t) {
                if (t->second.boundFrame.load(std::memory_order_relaxed) != kUnboundFrame) {
                    return false;
                }
            }
            return true;
        });
    }
    return removed;
}

void TimedDestroy(Upkeep& u, const std::function<void()>& destroy) {
    if (!u.timeDestructions) {
        destroy();
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    destroy();
    const u64 ns = static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    u.destroyed.fetch_add(1, std::memory_order_relaxed);
    u64 longest = u.longestNs.load(std::memory_order_relaxed);
    // Atomic maximum: a failed exchange reloads `longest`, so the loop ends as soon as another
    // thread has stored a value at least as large.
    while (ns > longest && !u.longestNs.compare_exchange_weak(longest, ns, std::memory_order_relaxed)) {
    }
}

// Runs on the reap task and takes views before images. The pause after each destruction spreads
// the work out, and `pause` must be set before the task starts, which Reap sees to.
void Destroy(Renderer::Impl& r, Upkeep& u, RetiredSet set) {
    TextureState& ts = r.textureState;
    for (VkImageView view : set.views) {
        TimedDestroy(u, [&] { ts.calls.destroyView(view); });
        u.pause(u.pauseNs);
    }
    for (Tex& tex : set.images) {
        TimedDestroy(u, [&] { DestroyTex(r, tex); });
        u.pause(u.pauseNs);
    }
    for (std::shared_ptr<Tex>& ref : set.textures) {
        // Someone else still holds the image, so dropping this reference destroys nothing and
        // needs neither timing nor a pause.
        if (ref.use_count() > 1) {
            ref.reset();
            continue;
        }
        TimedDestroy(u, [&] { ref.reset(); });
        u.pause(u.pauseNs);
    }
}

// Polls without blocking. A deferred future is never ready by polling and would count as running
// until something waits on it, so `startTask` has to start its job at once.
bool TaskRunning(const Upkeep& u) {
    return u.reapTask.valid() && u.reapTask.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

// Free ranges of 40 and 20 MiB in a 64 MiB block leave 4 MiB used. The result is 0 rather than a
// wrapped number if the ranges add up to more than the block.
u64 UsedBytes(const ImageBlock& b, u64 blockSize) {
    u64 free = 0;
    for (const auto& [offset, length] : b.freeRanges) {
        free += length;
    }
    return blockSize > free ? blockSize - free : 0;
}

} // namespace

void RetiredSet::Append(RetiredSet&& other) {
    views.insert(views.end(), other.views.begin(), other.views.end());
    images.insert(images.end(), other.images.begin(), other.images.end());
    // Moved rather than copied, so the use count that Destroy looks at is not raised by a second
    // holder.
    for (auto& t : other.textures) {
        textures.push_back(std::move(t));
    }
    other.views.clear();
    other.images.clear();
    other.textures.clear();
}

Upkeep::~Upkeep() {
    // The task works on this object by reference, so it has to finish before the members go.
    if (reapTask.valid()) {
        reapTask.wait();
    }
}

// The age applies to guest textures; targets keep their own 512-frame limit and are skipped at age
// 0, the value used when an allocation finds its array full. Without `defer` the slots are
// reusable at once, so the frame that used them must have finished.
void Evict(Renderer::Impl& r, Upkeep& u, u32 age, bool defer, bool early) {
    AttachTextures(r);
    const bool textures = EvictTextures(r, u, age, defer, early);
    // The forced list holds pointers into the texture map and is good for one pass only.
    u.forcedEvictions.clear();
    if (u.guest != nullptr) {
        std::erase_if(u.guest->imageShares, [](const auto& e) { return e.second.users == 0; });
    }
    const bool targets = age != 0 && EvictTargets(r, u);
    if (textures || targets) {
        r.textureState.textureGeneration.fetch_add(1);
    }
}

void Compact(Renderer::Impl& r, Upkeep& u) {
    AttachTextures(r);
    // Only where memory is short: unified memory, an integrated GPU under a budget, or pressure.
    const bool pressure = r.frame.memoryPressure;
    if (!r.singleHeapMemory && !r.memory.budgetAll && !pressure) {
        return;
    }
    const bool aggressive = r.memory.allocationFailed.load() || pressure;
    ImagePool& pool = r.textureState.pool;
    const u64 blockSize = pool.imageBlockSize;
    // A block qualifies when it is in use but at most a quarter full: up to 16 MiB of a 64 MiB
    // block. While textures go to system memory, blocks outside device-local memory are left out.
    auto eligible = [&](const ImageBlock& b) {
        if (b.imageClass != 0 || b.draining != 0 || b.memory == VK_NULL_HANDLE) {
            return false;
        }
        const u64 used = UsedBytes(b, blockSize);
        if (used == 0 || used > blockSize / 4) {
            return false;
        }
        if (pool.texturesToSystemMemory && b.typeIndex < VK_MAX_MEMORY_TYPES &&
            (r.memory.memoryProperties.memoryTypes[b.typeIndex].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) ==
                0) {
            return false;
        }
        return true;
    };
    {
        std::lock_guard lock(pool.imageMemoryLock);
        // Cheap way out before the textures are walked: the pool needs four blocks' worth of free
        // space, or two when memory is short, to take in what is moved.
        if (pool.imageBlockFree[0] < blockSize * (aggressive ? 2 : 4) ||
            std::none_of(pool.imageBlocks.begin(), pool.imageBlocks.end(), eligible)) {
            return;
        }
    }
    if (u.guest == nullptr) {
        return;
    }
    // Textures whose bytes a write record still needs stay where they are.
    std::vector<const void*> pinned;
    for (const std::vector<GpuWrite>* list :
         {u.writes.current, u.writes.previous, u.writes.outstanding ? &u.writes.outstanding->writes : nullptr}) {
        if (list != nullptr) {
            for (const GpuWrite& g : *list) {
                if (g.writer != nullptr) {
                    pinned.push_back(g.writer);
                }
            }
        }
    }
    if (u.pinned) {
        u.pinned(pinned);
    }
    std::sort(pinned.begin(), pinned.end());
    // Textures with a common share can move only together: one pinned user, or a requested
    // replacement, keeps the whole share in place. This pass must finish before the next one reads
    // the result.
    std::unordered_map<const ImageShare*, bool> movableShare;
    for (const auto& [hash, t] : u.guest->guestTextures) {
        if (t.share == nullptr) {
            continue;
        }
        auto [it, first] = movableShare.emplace(t.share, !t.share->replacementRequested);
        it->second = it->second && !Contains(pinned, &t);
    }
    const u32 frame = r.frame.frameNumber;
    std::unordered_map<VkDeviceMemory, u64> movableBytes;
    std::set<VkDeviceMemory> hot;
    std::set<VkImage> counted;
    for (const auto& [hash, t] : u.guest->guestTextures) {
        if (t.tex.image == VK_NULL_HANDLE || t.tex.size == 0) {
            continue;
        }
        // Blocks holding textures checked in the last 16 frames count as hot, unless memory is
        // short.
        if (!aggressive && t.lastCheckedFrame != kNeverFrame && frame - t.lastCheckedFrame <= 16) {
            hot.insert(t.tex.memory);
        }
        const bool movable = t.share != nullptr ? movableShare[t.share] : !Contains(pinned, &t);
        // Several guest textures may use one image; its size is counted once.
        if (movable && counted.insert(t.tex.image).second) {
            movableBytes[t.tex.memory] += t.tex.size;
        }
    }
    std::vector<VkDeviceMemory> taken;
    {
        std::lock_guard lock(pool.imageMemoryLock);
        struct Candidate {
            ImageBlock* block;
            u64 used;
        };
        std::vector<Candidate> candidates;
        for (ImageBlock& b : pool.imageBlocks) {
            // The lock was released in between, so the blocks are tested again.
            if (!eligible(b)) {
                continue;
            }
            const u64 used = UsedBytes(b, blockSize);
            // If the movable bytes do not account for all used bytes, something in the block would
            // stay behind and the block would not become empty.
            if (used != movableBytes[b.memory]) {
                continue;
            }
            // A hot block is worth moving only when at most an eighth is used, 8 MiB of 64.
            if (hot.contains(b.memory) && used > blockSize / 8) {
                continue;
            }
            candidates.push_back({&b, used});
        }
        // The emptiest blocks come first, as they free the most memory for the fewest bytes moved.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.used < b.used; });
        u64 total = 0;
        for (const Candidate& c : candidates) {
            total += c.used;
            const u64 free = blockSize - c.used;
            // The free space left without this block must hold everything moved so far plus half a
            // block. With 64 MiB blocks and 200 free, a block using 4 needs 60 + 32 + 4 = 96 and
            // passes, leaving 140; one using 10 then needs 54 + 32 + 14 = 100 and passes, leaving
            // 86.
            if (total > kCompactLimit || pool.imageBlockFree[0] < free + blockSize / 2 + total) {
                break;
            }
            pool.imageBlockFree[0] -= free;
            // Marks the block so that later passes do not choose it again.
            c.block->draining = 1;
            taken.push_back(c.block->memory);
        }
    }
    if (taken.empty()) {
        return;
    }
    std::sort(taken.begin(), taken.end());
    u.forcedEvictions.clear();
    for (const auto& [hash, t] : u.guest->guestTextures) {
        if (t.tex.size != 0 && std::binary_search(taken.begin(), taken.end(), t.tex.memory)) {
            u.forcedEvictions.push_back(&t);
        }
    }
    std::sort(u.forcedEvictions.begin(), u.forcedEvictions.end());
    // No age exceeds this limit, so among checked textures just the forced ones go. Slots are held
    // back because a frame may still be in flight.
    Evict(r, u, 0xFFFFFFFF, true, false);
}

// Called once per frame, it gives retired objects at least one more call before their destruction
// starts. While a task still runs, the pending set simply grows.
void Reap(Renderer::Impl& r, Upkeep& u) {
    if (!u.pause) {
        u.pause = [](u64 ns) { Common::PreciseSleep(static_cast<s64>(ns)); };
    }
    if (!u.startTask) {
        u.startTask = [](std::function<void()> job) { return std::async(std::launch::async, std::move(job)); };
    }
    if (!u.reapPending.Empty() && !TaskRunning(u)) {
        if (u.reapTask.valid()) {
            // Collects the finished task and rethrows what it threw; afterwards the future is
            // empty.
            u.reapTask.get();
        }
        // Held through a shared pointer because std::function needs a copyable job, and so that
        // the objects survive here when the task cannot start.
        auto set = std::make_shared<RetiredSet>(std::move(u.reapPending));
        u.reapPending = {};
        try {
            u.reapTask = u.startTask([&r, &u, set] { Destroy(r, u, std::move(*set)); });
        } catch (const std::exception& e) {
            // No thread to be had now: the objects wait for a later Reap; the frame goes on.
            u.reapPending = std::move(*set);
            r.reports.NoteIssue(fmt::format("destruction task could not start: {}", e.what()));
        }
    }
    // Comes after the start, so what was retired since the last call is not in the batch just
    // handed over.
    u.reapPending.Append(std::move(u.retired));
}

void ReapAll(Renderer::Impl& r, Upkeep& u) {
    // The first round starts what was pending and moves up what was retired, the second starts
    // that, and the third leaves room for one failed start. Each waits first, since Reap starts
    // nothing while a task runs.
    for (int round = 0; round < 3; ++round) {
        if (u.reapTask.valid()) {
            u.reapTask.wait();
        }
        Reap(r, u);
    }
    if (u.reapTask.valid()) {
        u.reapTask.wait();
    }
}

namespace {

void EvictAndCompact(Renderer::Impl& r, Upkeep& u, u32 frameNumber) {
    // Reads and clears the flag in one step, so one failure triggers a single early eviction.
    const bool failed = r.memory.allocationFailed.exchange(false);
    if (frameNumber % 16 == 0 && r.memory.budgetHeapMask != 0 && r.memory.calls.readBudget) {
        // Pressure: every tracked heap is within an eighth of its size of its budget.
        const BudgetSnapshot budget = r.memory.QueryBudget();
        bool pressure = true;
        for (u32 h = 0; h < VK_MAX_MEMORY_HEAPS; ++h) {
            // A single tracked heap with room clears the pressure. An 8 GiB heap with a budget of
            // 7 GiB has room up to 6 GiB of usage.
            if ((r.memory.budgetHeapMask >> h & 1) != 0 &&
                budget.usage[h] + r.memory.memoryProperties.memoryHeaps[h].size / 8 <= budget.budget[h]) {
                pressure = false;
            }
        }
        // The exchange lets the empty blocks be freed only when pressure begins, not at each poll
        // while it lasts.
        if (pressure && !std::exchange(r.frame.memoryPressure, true)) {
            FreeEmptyBlocks(r);
        }
        r.frame.memoryPressure = pressure;
    }
    const bool pressure = r.frame.memoryPressure;
    // A failed allocation evicts after 4 unused frames at once; pressure evicts after 16, on every
    // 16th frame. 0 means no early eviction.
    const u32 threshold = failed ? 4 : pressure && frameNumber % 16 == 0 ? 16 : 0;
    static std::atomic<bool> pressureLogged{false};
    if (threshold != 0 && !pressureLogged.exchange(true)) {
        LOG_INFO(Render_Vulkan, "Renderer: memory pressure ({}): textures unused for {} frames are evicted early",
                 failed ? "an allocation failed" : "heap budget", threshold);
    }
    BindlessSlots& b = r.textureState.bindless;
    const bool bindlessAsked = b.full;
    if (frameNumber % 64 == 0 || threshold != 0 || bindlessAsked) {
        if (!bindlessAsked) {
            Evict(r, u, threshold != 0 ? threshold : 64, false, threshold != 0);
        } else {
            const u32 binding = b.fullBinding;
            const u32 want = binding >= 19 ? 256 : 128;
            // Counts never-used and released elements: with a limit of 1000, a counter at 990 and
            // 20 released ones, 30 are free.
            auto freeSlots = [&] {
                std::lock_guard lock(r.textureState.textureLock);
                const u32 unused = BindlessLimit(binding) - std::min(BindlessLimit(binding), b.next[binding]);
                return unused + static_cast<u32>(b.free[binding].size());
            };
            // Starts with the longest unused textures and shortens the age only while too few
            // elements are free.
            for (u32 age : {16u, 4u, 1u}) {
                if (freeSlots() >= want) {
                    break;
                }
                Evict(r, u, age, false, false);
            }
            // The passes above spare nothing for memory's sake, so a shortage still gets its own
            // early pass.
            if (threshold != 0) {
                Evict(r, u, threshold, false, true);
            }
        }
        // Cleared even if too little came free; the next allocation that fails during block
        // recording sets it again.
        b.full = false;
    }
    const bool short_ = r.memory.allocationFailed.load() || pressure;
    if (frameNumber % (short_ ? 32 : 128) == 0) {
        Compact(r, u);
    }
}

} // namespace

void FrameMaintenance(Renderer::Impl& r, Upkeep& u, u32 frameNumber) {
    AttachTextures(r);
    // A captured frame reads back the textures and targets it binds, so none of them may go under
    // it: it neither evicts nor compacts, and a failed allocation or a full bindless array is left
    // to the next frame.
    if (!FrameOf(r).frameDump) {
        EvictAndCompact(r, u, frameNumber);
    }
    // Runs on captured frames too, and after eviction, so dropped textures are no longer in the
    // map.
    if (u.guest != nullptr && u.guest->replacementsPending && u.swapReplaced) {
        u.swapReplaced();
    }
}

void InstallUpkeep(Renderer::Impl& r, Upkeep& u) {
    AttachTextures(r);
    FrameRecord& f = FrameOf(r);
    // Write lists set by the caller beforehand are kept; otherwise the frame's own are used.
    if (u.writes.current == nullptr) {
        u.writes.current = &f.currentWrites;
        u.writes.previous = &f.previousWrites;
    }
    u.timeDestructions = r.switches.debugLevel > 0;
    f.hooks.recycleBindless = [&r] { RecycleBindless(r); };
    f.hooks.reap = [&r, &u] { Reap(r, u); };
    f.hooks.maintenance = [&r, &u](u32 frameNumber) { FrameMaintenance(r, u, frameNumber); };
    // No deferral here: the allocation that calls this has already gone through the frame wait,
    // and it needs the elements at once.
    r.textureState.frameLink.evict = [&r, &u](u32 age) { Evict(r, u, age, false, false); };
}

} // namespace Gpu
