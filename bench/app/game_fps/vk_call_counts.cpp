// A preloaded Vulkan call counter for the frame benchmarks (LD_PRELOAD): it stands in front of the
// loader's entries, and of the pointers vkGetDeviceProcAddr and vkGetInstanceProcAddr hand out,
// for the calls that cost a software driver most (barriers, rendering passes, descriptor-set binds,
// command buffer and pool resets), and counts them between two presents.
//   ZEPH_VK_COUNTS=FILE       where the counts go, "name value" a line, "frames N" last;
//   ZEPH_VK_COUNTS_FROM=N     the present after which counting starts (start-up left out);
//   ZEPH_VK_COUNTS_TO=M       the present at which FILE is written (M > N).
// Each count is of the M - N frames between those presents.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vulkan/vulkan.h>

namespace {

// These values index counts, from and kNames alike, so a new counter needs its enumerator before
// kCounts and its name at the same place in kNames. The enum is unscoped, which lets a Count serve
// as an array index without a cast.
enum Count : int {
    Barriers,
    MemoryBarriers,
    BufferBarriers,
    ImageBarriers,
    Passes,
    Binds,
    DynamicBinds,
    PushConstants,
    Draws,
    Dispatches,
    PoolResets,
    BufferResets,
    BufferAllocations,
    Begins,
    Executes,
    Submits,
    kCounts
};
// In the order of Count: Draws is 8, so counts[8] is written as "draws". The array is sized by
// kCounts, so a string too many fails to compile, but one too few compiles and leaves a null
// pointer for fprintf's %s.
constexpr const char* kNames[kCounts] = {
    "barriers", "memory_barriers", "buffer_barriers", "image_barriers", "passes",      "binds",
    "dynamic_binds", "push_constants", "draws",       "dispatches",     "pool_resets", "buffer_resets",
    "buffer_allocations", "begins", "executes", "submits"};

// Totals since the process began, never set back to zero; the measured window is found by
// subtraction in Presented.
std::atomic<unsigned long long> counts[kCounts];
// The totals as they stood at the starting present. Static storage makes them zero until then.
unsigned long long from[kCounts];
std::atomic<long> presents{0};

// An unset or empty variable gives the fallback. strtol reads the leading digits only, so "12ab"
// gives 12 and text without a number gives 0.
long EnvNumber(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

// Command buffers may be recorded on several threads, so the addition must be atomic or counts
// would be lost. Relaxed order is enough because no other data is published through these
// counters.
void Add(Count c, unsigned long long n = 1) { counts[c].fetch_add(n, std::memory_order_relaxed); }

// Runs once after each present and does the work of both ends of the window. With FROM=100 and
// TO=400, the 100th present copies the totals into from, the 400th writes the differences, and the
// last line reads "frames 300". The values written are sums over those 300 frames, not averages.
void Presented() {
    // Both limits are read at the first present and kept, so a later change of the environment has
    // no effect on them.
    static const long first = EnvNumber("ZEPH_VK_COUNTS_FROM", 0);
    static const long last = EnvNumber("ZEPH_VK_COUNTS_TO", 0);
    // fetch_add returns the old value, so the first present is number 1. A start of 0 therefore
    // matches no present, from stays zero and the counts reach back to the start of the process.
    const long n = presents.fetch_add(1) + 1;
    if (n == first) {
        // The counters are copied one after another, not as a single snapshot, so calls made on
        // other threads meanwhile can fall on either side of the line.
        for (int i = 0; i < kCounts; ++i) from[i] = counts[i].load();
    }
    const char* path = std::getenv("ZEPH_VK_COUNTS");
    // With the defaults, 0 and 0, last <= first holds and nothing is ever written; the calls are
    // then only forwarded and counted.
    if (n != last || last <= first || path == nullptr) {
        return;
    }
    // An existing file is replaced. If it can't be opened the counts are dropped quietly and the
    // measured program goes on.
    std::FILE* f = std::fopen(path, "w");
    if (f == nullptr) {
        return;
    }
    for (int i = 0; i < kCounts; ++i) std::fprintf(f, "%s %llu\n", kNames[i], counts[i].load() - from[i]);
    std::fprintf(f, "frames %ld\n", last - first);
    std::fclose(f);
}

// RTLD_NEXT searches the libraries after this one, which finds the definition that this library's
// function of the same name hides. A lookup in the default order could find the wrapper itself and
// recurse without end.
template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The synchronization2 form carries its three array lengths in one structure; they go to the same
// counters as the separate arguments of vkCmdPipelineBarrier.
void AddDependency(const VkDependencyInfo* info) {
    Add(Barriers);
    Add(MemoryBarriers, info->memoryBarrierCount);
    Add(BufferBarriers, info->bufferMemoryBarrierCount);
    Add(ImageBarriers, info->imageMemoryBarrierCount);
}

} // namespace

extern "C" {

// The call and its contents are counted apart: one call with three image barriers adds 1 to
// Barriers and 3 to ImageBarriers.
VKAPI_ATTR void VKAPI_CALL vkCmdPipelineBarrier(VkCommandBuffer cmd, VkPipelineStageFlags src, VkPipelineStageFlags dst,
                                                VkDependencyFlags flags, uint32_t memoryCount,
                                                const VkMemoryBarrier* memory, uint32_t bufferCount,
                                                const VkBufferMemoryBarrier* buffers, uint32_t imageCount,
                                                const VkImageMemoryBarrier* images) {
    // A function-local static, as in the other wrappers: the symbol is looked up at the first
    // call, with initialization that is thread-safe by the language, and later calls reuse the
    // pointer.
    static const auto next = Next<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier");
    Add(Barriers);
    Add(MemoryBarriers, memoryCount);
    Add(BufferBarriers, bufferCount);
    Add(ImageBarriers, imageCount);
    next(cmd, src, dst, flags, memoryCount, memory, bufferCount, buffers, imageCount, images);
}

VKAPI_ATTR void VKAPI_CALL vkCmdPipelineBarrier2(VkCommandBuffer cmd, const VkDependencyInfo* info) {
    static const auto next = Next<PFN_vkCmdPipelineBarrier2>("vkCmdPipelineBarrier2");
    AddDependency(info);
    next(cmd, info);
}

// Shares the Passes counter with vkCmdBeginRenderPass, so a program that uses either way of
// starting a pass is counted alike.
VKAPI_ATTR void VKAPI_CALL vkCmdBeginRendering(VkCommandBuffer cmd, const VkRenderingInfo* info) {
    static const auto next = Next<PFN_vkCmdBeginRendering>("vkCmdBeginRendering");
    Add(Passes);
    next(cmd, info);
}

VKAPI_ATTR void VKAPI_CALL vkCmdBeginRenderPass(VkCommandBuffer cmd, const VkRenderPassBeginInfo* info,
                                                VkSubpassContents contents) {
    static const auto next = Next<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass");
    Add(Passes);
    next(cmd, info, contents);
}

VKAPI_ATTR void VKAPI_CALL vkCmdBindDescriptorSets(VkCommandBuffer cmd, VkPipelineBindPoint point,
                                                   VkPipelineLayout layout, uint32_t first, uint32_t count,
                                                   const VkDescriptorSet* sets, uint32_t dynamicCount,
                                                   const uint32_t* dynamic) {
    static const auto next = Next<PFN_vkCmdBindDescriptorSets>("vkCmdBindDescriptorSets");
    Add(Binds);
    // DynamicBinds is a subset of Binds. It counts calls, not offsets: a bind with two dynamic
    // offsets adds 1 to each counter.
    if (dynamicCount > 0) {
        Add(DynamicBinds);
    }
    next(cmd, point, layout, first, count, sets, dynamicCount, dynamic);
}

VKAPI_ATTR void VKAPI_CALL vkCmdPushConstants(VkCommandBuffer cmd, VkPipelineLayout layout, VkShaderStageFlags stages,
                                              uint32_t offset, uint32_t size, const void* values) {
    static const auto next = Next<PFN_vkCmdPushConstants>("vkCmdPushConstants");
    Add(PushConstants);
    next(cmd, layout, stages, offset, size, values);
}

VKAPI_ATTR void VKAPI_CALL vkCmdDraw(VkCommandBuffer cmd, uint32_t vertices, uint32_t instances, uint32_t firstVertex,
                                     uint32_t firstInstance) {
    static const auto next = Next<PFN_vkCmdDraw>("vkCmdDraw");
    Add(Draws);
    next(cmd, vertices, instances, firstVertex, firstInstance);
}

VKAPI_ATTR void VKAPI_CALL vkCmdDrawIndexed(VkCommandBuffer cmd, uint32_t indices, uint32_t instances,
                                            uint32_t firstIndex, int32_t vertexOffset, uint32_t firstInstance) {
    static const auto next = Next<PFN_vkCmdDrawIndexed>("vkCmdDrawIndexed");
    Add(Draws);
    next(cmd, indices, instances, firstIndex, vertexOffset, firstInstance);
}

VKAPI_ATTR void VKAPI_CALL vkCmdDrawIndirect(VkCommandBuffer cmd, VkBuffer buffer, VkDeviceSize offset,
                                             uint32_t drawCount, uint32_t stride) {
    static const auto next = Next<PFN_vkCmdDrawIndirect>("vkCmdDrawIndirect");
    // One recorded call is one draw here, whatever drawCount says: a call with drawCount 100 adds
    // 1.
    Add(Draws);
    next(cmd, buffer, offset, drawCount, stride);
}

VKAPI_ATTR void VKAPI_CALL vkCmdDrawIndexedIndirect(VkCommandBuffer cmd, VkBuffer buffer, VkDeviceSize offset,
                                                    uint32_t drawCount, uint32_t stride) {
    static const auto next = Next<PFN_vkCmdDrawIndexedIndirect>("vkCmdDrawIndexedIndirect");
    Add(Draws);
    next(cmd, buffer, offset, drawCount, stride);
}

VKAPI_ATTR void VKAPI_CALL vkCmdDispatch(VkCommandBuffer cmd, uint32_t x, uint32_t y, uint32_t z) {
    static const auto next = Next<PFN_vkCmdDispatch>("vkCmdDispatch");
    Add(Dispatches);
    next(cmd, x, y, z);
}

VKAPI_ATTR VkResult VKAPI_CALL vkResetCommandPool(VkDevice device, VkCommandPool pool, VkCommandPoolResetFlags flags) {
    static const auto next = Next<PFN_vkResetCommandPool>("vkResetCommandPool");
    // Counted once per pool, however many command buffers the reset returns to their initial
    // state, and before the result is known.
    Add(PoolResets);
    return next(device, pool, flags);
}

VKAPI_ATTR VkResult VKAPI_CALL vkResetCommandBuffer(VkCommandBuffer cmd, VkCommandBufferResetFlags flags) {
    static const auto next = Next<PFN_vkResetCommandBuffer>("vkResetCommandBuffer");
    Add(BufferResets);
    return next(cmd, flags);
}

VKAPI_ATTR VkResult VKAPI_CALL vkAllocateCommandBuffers(VkDevice device, const VkCommandBufferAllocateInfo* info,
                                                        VkCommandBuffer* out) {
    static const auto next = Next<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers");
    // Counts the buffers asked for, not the calls: one call for 8 buffers adds 8.
    Add(BufferAllocations, info->commandBufferCount);
    return next(device, info, out);
}

VKAPI_ATTR VkResult VKAPI_CALL vkBeginCommandBuffer(VkCommandBuffer cmd, const VkCommandBufferBeginInfo* info) {
    static const auto next = Next<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer");
    Add(Begins);
    return next(cmd, info);
}

VKAPI_ATTR void VKAPI_CALL vkCmdExecuteCommands(VkCommandBuffer cmd, uint32_t count, const VkCommandBuffer* cmds) {
    static const auto next = Next<PFN_vkCmdExecuteCommands>("vkCmdExecuteCommands");
    // Counts the secondary command buffers run, so one call with 3 of them adds 3.
    Add(Executes, count);
    next(cmd, count, cmds);
}

VKAPI_ATTR VkResult VKAPI_CALL vkQueueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits,
                                             VkFence fence) {
    static const auto next = Next<PFN_vkQueueSubmit>("vkQueueSubmit");
    // Counts the batches handed over, not the calls; a submit of zero batches, which can still
    // signal a fence, adds nothing.
    Add(Submits, count);
    return next(queue, count, submits, fence);
}

VKAPI_ATTR VkResult VKAPI_CALL vkQueueSubmit2(VkQueue queue, uint32_t count, const VkSubmitInfo2* submits,
                                              VkFence fence) {
    static const auto next = Next<PFN_vkQueueSubmit2>("vkQueueSubmit2");
    Add(Submits, count);
    return next(queue, count, submits, fence);
}

// The present is forwarded first, so writing the file at the last one does not delay it. It is
// counted whatever its result, and once even if it covers several swapchains; the result goes back
// unchanged.
VKAPI_ATTR VkResult VKAPI_CALL vkQueuePresentKHR(VkQueue queue, const VkPresentInfoKHR* info) {
    static const auto next = Next<PFN_vkQueuePresentKHR>("vkQueuePresentKHR");
    const VkResult r = next(queue, info);
    Presented();
    return r;
}

} // extern "C"

namespace {

// Pairs the name a program asks for with the wrapper to hand out in place of the real function.
struct Entry {
    const char* name;
    PFN_vkVoidFunction ours;
};
// Builds the text and the address from one token, so they can't drift apart. The KHR names are
// written out by hand because they lead to the wrapper of the core name.
#define ZEPH_COUNTED(name) {#name, reinterpret_cast<PFN_vkVoidFunction>(&name)}
// A new wrapper needs a row here as well as its definition; without one, programs that fetch the
// function by pointer would bypass the counter.
const Entry kEntries[] = {
    ZEPH_COUNTED(vkCmdPipelineBarrier),   ZEPH_COUNTED(vkCmdPipelineBarrier2),
    {"vkCmdPipelineBarrier2KHR", reinterpret_cast<PFN_vkVoidFunction>(&vkCmdPipelineBarrier2)},
    ZEPH_COUNTED(vkCmdBeginRendering),
    {"vkCmdBeginRenderingKHR", reinterpret_cast<PFN_vkVoidFunction>(&vkCmdBeginRendering)},
    ZEPH_COUNTED(vkCmdBeginRenderPass),   ZEPH_COUNTED(vkCmdBindDescriptorSets),
    ZEPH_COUNTED(vkCmdPushConstants),     ZEPH_COUNTED(vkCmdDraw),
    ZEPH_COUNTED(vkCmdDrawIndexed),       ZEPH_COUNTED(vkCmdDrawIndirect),
    ZEPH_COUNTED(vkCmdDrawIndexedIndirect), ZEPH_COUNTED(vkCmdDispatch),
    ZEPH_COUNTED(vkResetCommandPool),     ZEPH_COUNTED(vkResetCommandBuffer),
    ZEPH_COUNTED(vkAllocateCommandBuffers), ZEPH_COUNTED(vkBeginCommandBuffer),
    ZEPH_COUNTED(vkCmdExecuteCommands),   ZEPH_COUNTED(vkQueueSubmit),
    ZEPH_COUNTED(vkQueueSubmit2),
    {"vkQueueSubmit2KHR", reinterpret_cast<PFN_vkVoidFunction>(&vkQueueSubmit2)},
    ZEPH_COUNTED(vkQueuePresentKHR),
};
#undef ZEPH_COUNTED

// A null real pointer is passed on as null, so the program still sees that the function is not
// offered. Otherwise real only decides that: a wrapper handed out forwards through its own Next
// lookup.
PFN_vkVoidFunction Ours(const char* name, PFN_vkVoidFunction real) {
    if (real == nullptr || name == nullptr) {
        return real;
    }
    for (const Entry& e : kEntries) {
        if (std::strcmp(e.name, name) == 0) {
            return e.ours;
        }
    }
    return real;
}

} // namespace

extern "C" {

// Declared ahead because vkGetInstanceProcAddr hands out its address before the definition below.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* name);

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* name) {
    static const auto next = Next<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr");
    // The two lookup functions are answered here without asking the next library. If the real ones
    // were handed out, the pointers fetched through them would not pass through Ours and their
    // calls would go uncounted.
    if (name != nullptr && std::strcmp(name, "vkGetDeviceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(&vkGetDeviceProcAddr);
    }
    if (name != nullptr && std::strcmp(name, "vkGetInstanceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(&vkGetInstanceProcAddr);
    }
    return Ours(name, next(instance, name));
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* name) {
    static const auto next = Next<PFN_vkGetDeviceProcAddr>("vkGetDeviceProcAddr");
    return Ours(name, next(device, name));
}

} // extern "C"
