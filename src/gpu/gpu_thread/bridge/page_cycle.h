#pragma once
// The write-tracking cycle of guest pages that keeps the renderer's copy of guest memory current
// between frames. A guarded page the CPU writes faults once and turns dirty; the next frame uploads
// it and guards it again. A page dirty in two frames in a row turns hot: it stays writable and is
// uploaded every frame until 64 frames in a row leave it unchanged. Frame arenas are kept out of
// tracking; pages that leave the arena list are tracked again from scratch.
#include <functional>
#include <span>
#include <vector>

#include "gpu/gpu_thread/submit.h"
#include "gpu/guest_memory/gpu_access.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "orbis/common/types.h"

namespace Zeph::GpuThread {

// Frames in a row without change after which a hot page is guarded again.
inline constexpr u32 kQuietFramesToGuard = 64;

class PageCycle {
public:
    struct HotPage {
        u64 page;
        u32 quiet; // frames in a row whose upload changed nothing
    };

    // Applies a changed arena list: its pages are released from tracking, and pages of the
    // previous list that it no longer covers go back to untracked. False when the list is the one
    // applied last (nothing is done).
    bool ApplyArenas(std::span<const GuestRange> arenas);
    // Starts the frame's upload list: the pages written since the last frame (guarded again, or
    // made hot), the hot pages that stayed quiet long enough (guarded again), every hot page and
    // the readable `uploadRanges`. Returns the number of written pages taken.
    u32 Collect(std::span<const GuestRange> uploadRanges);
    // Adds mirror ranges made resident late, uploaded whole when the guest may read them.
    void AddRetried(std::span<const Gpu::GuestRange> ranges);
    std::vector<Gpu::Renderer::WriteRange>& UploadList() { return uploads_; }
    // After the list went through Renderer::Write: counts the quiet frames of the hot pages.
    void CountQuietFrames();

    const std::vector<HotPage>& HotPages() const { return hot_; }
    const std::vector<GuestRange>& ExcludedRanges() const { return excluded_; }

private:
    void AddPage(u64 page, u8 capture = 0);
    void Reprotect();

    std::vector<GuestRange> excluded_;
    std::vector<u64> recentlyGuarded_; // sorted
    std::vector<u64> newlyGuarded_;
    std::vector<u64> reprotect_; // page * 2 + executable
    std::vector<u64> written_;
    std::vector<HotPage> hot_;
    std::vector<Gpu::Renderer::WriteRange> uploads_;
    size_t hotRecords_ = 0; // where the hot pages' records start in uploads_
};

// Starts tracking the untracked pages of [begin, end) (below 32 GiB): each run of them inside one
// readable guest area takes the area's state (guarded when writable, read-only otherwise, with the
// executable bit), writable runs are write-protected, and the run is handed to `upload` as one
// record. True when some run was tracked. Serialised process-wide; returns without locking when
// every page is tracked already.
bool TrackPages(u64 begin, u64 end, const std::function<void(std::span<Gpu::Renderer::WriteRange>)>& upload);

namespace Testing {
// Replaces the guest-area query of TrackPages (the guest memory's QueryArea); null restores it.
// This host maps guest memory writable whatever the guest asked, so read-only areas come from
// files only; tests describe them through this.
using AreaQuery = bool (*)(u64 addr, GuestMemory::AreaInfo& out);
void SetAreaQuery(AreaQuery query);
} // namespace Testing

} // namespace Zeph::GpuThread
