#pragma once
// A renderer state on the machine's Vulkan device with its memory side set up as the renderer
// set-up does it (memory mode, pool sizes, the mirror and its window), the frame's share of the
// mirror upkeep (residency, sparse binds, the staged copies into the mirror), a read-back of the
// mirror, and guest memory mapped at fixed addresses.
#include <memory>
#include <string>
#include <vector>

#include "gpu/vulkan/renderer/renderer.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"
#include "support/guest_memory/guest_area.h"

struct SDL_Window;

namespace TestSupport {

// The process's Vulkan context, brought up once on a hidden window; null with a reason when
// there is no display or no usable device. Lives until the process ends, as in the runtime.
Gpu::VulkanContext* SharedVulkan(std::string* why = nullptr);
// The same context without reserving the guest address space first, for tests that leave guest
// memory alone (and so run under the sanitizers). A process uses one of the two.
Gpu::VulkanContext* SharedVulkanDevice(std::string* why = nullptr);

struct HarnessOptions {
    u64 mirrorChunkSize = 0; // 0: as the set-up chooses
    u32 recorderThreads = 0;
};

class RendererHarness {
public:
    // Fails the calling test (non-fatally) and leaves ok() false when a step fails.
    explicit RendererHarness(Gpu::VulkanContext& context, HarnessOptions options = {});
    ~RendererHarness();
    RendererHarness(const RendererHarness&) = delete;
    RendererHarness& operator=(const RendererHarness&) = delete;

    bool ok() const { return error.empty(); }
    Gpu::Renderer& renderer() { return *renderer_; }
    // The records of the renderer's state that the tests look into.
    Gpu::RendererSwitches& switches() { return state_->switches; }
    Gpu::Reports& reports() { return state_->reports; }
    Gpu::DeviceMemory& memory() { return state_->memory; }
    Gpu::BufferMaker& buffers() { return state_->buffers; }
    Gpu::Staging& staging() { return state_->staging; }
    Gpu::TempSpace& temp() { return state_->temp; }
    Gpu::GuestMirror& mirror() { return state_->mirror; }
    Gpu::PageHashes& hashes() { return state_->hashes; }
    Gpu::RecorderPool& recorders() { return state_->recorders; }

    // The frame's part: host-to-twin transfers, residency of every staged copy, the sparse binds,
    // the copies into the mirror; submitted and waited for. The staging cursors start over.
    void SendStagedCopies();
    // The mirror's bytes for guest [guest, guest + size).
    std::vector<u8> ReadMirror(u64 guest, u64 size);

    std::string error;

private:
    // Records into the command buffer, submits (waiting on `wait` when given) and waits.
    template <typename F>
    void Submit(F&& record, VkSemaphore wait);

    std::unique_ptr<Gpu::Renderer> renderer_;
    Gpu::Renderer::Impl* state_ = nullptr; // owned by renderer_
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer cmd_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    VkSemaphore bindDone_ = VK_NULL_HANDLE;
};

// Guest memory at `guest` of `bytes` filled with a fixed pattern under a harness with `recorders`
// recording threads, for the benchmarks of the mirror upkeep.
struct MirrorBench {
    std::unique_ptr<GuestArea> area;
    std::unique_ptr<RendererHarness> harness;
};
// Null with `why` set when the harness could not be made.
std::unique_ptr<MirrorBench> MakeMirrorBench(Gpu::VulkanContext& context, u64 guest, u64 bytes, u32 recorders,
                                             std::string& why);
// Drops the staged copies so that the next Write starts from empty staging.
void ForgetStaging(Gpu::Staging& staging);

} // namespace TestSupport
