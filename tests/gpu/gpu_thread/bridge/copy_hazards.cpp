/*
 * Defines Vulkan entry points that stand in front of the loader's, log copies and barriers per
 * command buffer, and forward each call. Logging happens only while a CopyHazardWatch is open; the
 * log is global to the file and guarded by one mutex, so a second watch would clear the first
 * one's steps. When a command buffer is begun again, its old list moves to finished. Queries then
 * walk the current and the finished lists and pair each copy with the nearest earlier copy that
 * wrote its source.
 */
#include "copy_hazards.h"

#include <dlfcn.h>

#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <vulkan/vulkan.h>

namespace {

// One logged command. A copy fills src and dst, a barrier fills the masks, and copy tells which.
struct Step {
    bool copy = false;
    VkBuffer src = VK_NULL_HANDLE, dst = VK_NULL_HANDLE;
    VkPipelineStageFlags2 srcStage = 0, dstStage = 0;
    VkAccessFlags2 srcAccess = 0, dstAccess = 0;
};

std::atomic<bool> watching{false};
std::mutex stepsMutex;
std::map<VkCommandBuffer, std::vector<Step>> steps; // of each command buffer's current recording
std::vector<std::vector<Step>> finished;             // of recordings since begun again

template <typename F>
F Next(const char* name) {
    // RTLD_NEXT looks past this object for the next definition of the name. A plain call by name
    // could come back to the function here and recurse.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void Note(VkCommandBuffer cmd, const Step& s) {
    // Tested before the lock is taken, so calls made outside a watch cost one atomic load.
    if (!watching.load()) {
        return;
    }
    std::lock_guard lock(stepsMutex);
    steps[cmd].push_back(s);
}

// A memory or buffer barrier: both carry the stages and accesses a copy's read depends on.
template <typename Barrier>
void NoteBarrier(VkCommandBuffer cmd, const Barrier& m) {
    Step s;
    s.srcStage = m.srcStageMask;
    s.dstStage = m.dstStageMask;
    s.srcAccess = m.srcAccessMask;
    s.dstAccess = m.dstAccessMask;
    Note(cmd, s);
}

bool Covers(VkPipelineStageFlags2 stages, VkPipelineStageFlags2 stage) {
    // The two wide stages contain the copy stage, so a barrier that names either covers it as
    // well.
    return (stages & (stage | VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT | VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT)) != 0;
}

// One barrier must meet all four conditions; a barrier with the right stages but no access bits
// orders the copies without making the write visible.
bool MakesVisible(const Step& b) {
    return !b.copy && Covers(b.srcStage, VK_PIPELINE_STAGE_2_COPY_BIT) &&
           Covers(b.dstStage, VK_PIPELINE_STAGE_2_COPY_BIT) &&
           (b.srcAccess & (VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT)) != 0 &&
           (b.dstAccess & (VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_MEMORY_READ_BIT)) != 0;
}

// Visits each copy that reads what an earlier copy of its command buffer wrote, with whether a
// barrier between them covers the read.
template <typename F>
void EachChainedCopy(F&& visit) {
    // Held while visit runs, so a visitor must not record commands: Note would wait for the same
    // mutex.
    std::lock_guard lock(stepsMutex);
    std::vector<const std::vector<Step>*> lists;
    for (const auto& [cmd, list] : steps) lists.push_back(&list);
    for (const auto& list : finished) lists.push_back(&list);
    for (const std::vector<Step>* l : lists) {
        const std::vector<Step>& list = *l;
        for (size_t i = 0; i < list.size(); ++i) {
            if (!list[i].copy) continue;
            // Runs from i - 1 down to 0, and not at all for i = 0. The break keeps only the latest
            // writer: for A to B, barrier, B to C, the copy at 2 finds the one at 0 and tests the
            // barrier at 1.
            for (size_t w = i; w-- > 0;) {
                if (!list[w].copy || list[w].dst != list[i].src) continue;
                bool covered = false;
                for (size_t b = w + 1; b < i; ++b) covered = covered || MakesVisible(list[b]);
                visit(list[i], covered);
                break;
            }
        }
    }
}

} // namespace

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vkBeginCommandBuffer(VkCommandBuffer cmd, const VkCommandBufferBeginInfo* info) {
    static const auto next = Next<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer");
    if (watching.load()) {
        std::lock_guard lock(stepsMutex);
        auto it = steps.find(cmd);
        if (it != steps.end()) {
            // Without this, a copy in the new recording would be chained to one from the recording
            // before it.
            finished.push_back(std::move(it->second));
            steps.erase(it);
        }
    }
    return next(cmd, info);
}

VKAPI_ATTR void VKAPI_CALL vkCmdCopyBuffer(VkCommandBuffer cmd, VkBuffer src, VkBuffer dst, uint32_t count,
                                           const VkBufferCopy* regions) {
    static const auto next = Next<PFN_vkCmdCopyBuffer>("vkCmdCopyBuffer");
    Step s;
    s.copy = true;
    s.src = src;
    s.dst = dst;
    Note(cmd, s);
    next(cmd, src, dst, count, regions);
}

VKAPI_ATTR void VKAPI_CALL vkCmdPipelineBarrier2(VkCommandBuffer cmd, const VkDependencyInfo* info) {
    static const auto next = Next<PFN_vkCmdPipelineBarrier2>("vkCmdPipelineBarrier2");
    // Memory and buffer barriers are logged one Step each; image barriers are forwarded but not
    // logged.
    for (uint32_t i = 0; i < info->memoryBarrierCount; ++i) NoteBarrier(cmd, info->pMemoryBarriers[i]);
    for (uint32_t i = 0; i < info->bufferMemoryBarrierCount; ++i) NoteBarrier(cmd, info->pBufferMemoryBarriers[i]);
    next(cmd, info);
}

} // extern "C"

namespace BridgeTest {

CopyHazardWatch::CopyHazardWatch() {
    std::lock_guard lock(stepsMutex);
    steps.clear();
    finished.clear();
    // Turned on last, after the steps of an earlier watch are gone.
    watching.store(true);
}

CopyHazardWatch::~CopyHazardWatch() {
    watching.store(false);
    std::lock_guard lock(stepsMutex);
    steps.clear();
    finished.clear();
}

size_t CopyHazardWatch::ChainedCopies() const {
    size_t n = 0;
    EachChainedCopy([&](const Step&, bool) { ++n; });
    return n;
}

std::vector<std::string> CopyHazardWatch::Hazards() const {
    std::vector<std::string> out;
    // Takes the same pairs ChainedCopies counts, so an empty result means something only when that
    // count is above zero.
    EachChainedCopy([&](const Step& s, bool covered) {
        if (!covered) {
            out.push_back(fmt::format("copy {:#x} -> {:#x} reads a copy's writes without a barrier for the read",
                                      reinterpret_cast<uint64_t>(s.src), reinterpret_cast<uint64_t>(s.dst)));
        }
    });
    return out;
}

} // namespace BridgeTest
