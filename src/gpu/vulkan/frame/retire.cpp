// Retirement of the frame in flight: a bounded wait for its fence, its results into guest memory
// and its retirement work; the poll between submissions; the GPU-hang report.
#include <fmt/format.h>

#include "gpu/vulkan/frame/frame_record.h"
#include "orbis/common/log.h"

namespace Gpu {

namespace {

// Drops the frame in flight without reading anything of it; its retirement work still runs, so
// that guest labels and waits are released.
void Abandon(Renderer::Impl& s, FrameRecord& f) {
    std::function<void()> done;
    {
        std::lock_guard lock(s.retirement.frameDoneMutex);
        Retirement::PendingFrame& p = s.retirement.pendingFrame;
        p.pending = false;
        done = std::move(p.frameDone);
        p.frameDone = nullptr;
        s.occlusion.queryAddresses.clear();
        s.occlusion.readbacks.clear();
        s.frame.frameInFlight = false;
        f.abandoned = true;
    }
    if (done) {
        done();
    }
}

// A fence that never signals: the GPU hangs, and a driver without a timeout never reports it.
void ReportGpuHang(Renderer::Impl& s, u64 frameNumber, u64 waitedNs) {
    if (s.deviceLostReported.exchange(true)) {
        return;
    }
    const std::string line = fmt::format("TEMP fault: fence: frame {} not finished after {} ms (GPU hang)",
                                         frameNumber, waitedNs / 1'000'000);
    s.reports.NoteIssue(line);
    Common::Log::WriteLine("Renderer: " + line);
    if (s.fatal.fatalGraphicsError) {
        s.fatal.fatalGraphicsError("GPU hang", line);
    } else {
        Common::Log::WriteLine(fmt::format("GPU hang (closing): {}", line));
    }
}

bool Pending(Renderer::Impl& s, u64* frameNumber = nullptr) {
    std::lock_guard lock(s.retirement.frameDoneMutex);
    if (frameNumber != nullptr) {
        *frameNumber = s.retirement.pendingFrame.frameNumber;
    }
    return s.retirement.pendingFrame.pending;
}

} // namespace

void WaitFrame(Renderer::Impl& s) {
    FrameRecord& f = FrameOf(s);
    u64 frameNumber = 0;
    if (!Pending(s, &frameNumber)) {
        if (f.hooks.recycleBindless) {
            f.hooks.recycleBindless();
        }
        return;
    }
    const VkDevice device = s.queues.device;
    const VkFence fence = s.slots[1].fence; // the in-flight set, before and after the exchange
    VkResult r = VK_TIMEOUT;
    u64 waited = 0;
    while (waited < f.fenceBoundNs) {
        const u64 slice = std::min(f.fenceSliceNs, f.fenceBoundNs - waited);
        r = f.calls.waitFence(device, fence, slice);
        if (r != VK_TIMEOUT) {
            break;
        }
        waited += slice;
    }
    if (r == VK_TIMEOUT) {
        ReportGpuHang(s, frameNumber, waited);
        Abandon(s, f);
        return;
    }
    s.CheckDeviceLost("fence", r);
    if (s.deviceLostReported.load()) {
        Abandon(s, f);
        return;
    }
    if (r != VK_SUCCESS) {
        // Nothing more can be learnt of this frame; its work is released as if it had finished.
        s.reports.NoteIssue(fmt::format("frame fence wait failed ({})", static_cast<s32>(r)));
    }
    f.calls.resetFence(device, fence);
    std::function<void()> done;
    {
        std::lock_guard lock(s.retirement.frameDoneMutex);
        s.occlusion.ReadOcclusionResults(done);
        s.retirement.pendingFrame.pending = false;
        s.frame.frameInFlight = false;
        s.occlusion.queryAddresses.clear();
        s.occlusion.readbacks.clear();
    }
    if (done) {
        done();
    }
    if (f.hooks.recycleBindless) {
        f.hooks.recycleBindless();
    }
    f.sets[1].readbacks.clear();
    f.sets[1].writeBackRanges.clear();
}

bool PollFrame(Renderer::Impl& s) {
    FrameRecord& f = FrameOf(s);
    if (!Pending(s)) {
        return true;
    }
    const VkResult r = f.calls.fenceStatus(s.queues.device, s.slots[1].fence);
    if (r == VK_SUCCESS) {
        WaitFrame(s);
        return true;
    }
    if (r == VK_ERROR_DEVICE_LOST) {
        s.CheckDeviceLost("fence status", r);
        Abandon(s, f);
        return true;
    }
    return false;
}

} // namespace Gpu
