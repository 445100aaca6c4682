#pragma once
// The GPU thread's frame backend once a renderer exists: before the renderer walks a submission it
// brings the renderer's copy of guest memory up to date (the page cycle, the frame's upload list,
// the mirror ranges backed late), hands it a copy of the command buffers, and serves the frame capture and the
// renderer's issue log around the walk. Without a renderer (none yet, or a set-up that failed) a
// frame is captured at once and its packets run on the GPU thread, every label at once.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/gpu_thread/bridge/frame_capture.h"
#include "gpu/gpu_thread/bridge/frame_dump.h"
#include "gpu/gpu_thread/bridge/frame_renderer.h"
#include "gpu/gpu_thread/bridge/load_trace.h"
#include "gpu/gpu_thread/bridge/page_cycle.h"
#include "gpu/gpu_thread/bridge/renderer_link.h"
#include "gpu/gpu_thread/frame_backend.h"

namespace Zeph::GpuThread {

struct SubmitJob;
class GpuJobQueue;

class RendererBackend final : public Gpu::FrameBackend {
public:
    // `source` returns the renderer, or null while there is none.
    using Source = std::function<FrameRenderer*()>;
    RendererBackend(Source source, u32 debugLevel);

    Gpu::FrameOutcome SubmitFrame(const Gpu::FrameSubmission& frame) override;
    void DeferRetirement(std::function<void()> done) override;
    bool PollFrame() override;
    bool RetiresOnItsOwn() const override;
    bool TakeFigures(Gpu::BackendFigures& out) override;

    // Renders a held submission again: no CPU-visible packets, no captured signal. GPU thread only.
    void Replay(const SubmitJob& job);

    PageCycle& Pages() { return cycle_; }
    // Whether renders count into the render probe: at a debug level above 0, or as a benchmark
    // sets it. GPU thread only.
    bool renderProbe = false;
    FrameCapture::Capture* capture = &FrameCapture::ProcessCapture();
    // The frame dump of a debug run, asked for by the submission that carries the key's flag.
    FrameDump::Dumper* dumper = nullptr;
    // The load trace of a debug run, after the frame dump of every render that is not a replay.
    LoadTrace::Trace* loadTrace = &LoadTrace::ProcessTrace();

private:
    Gpu::FrameOutcome Render(FrameRenderer& renderer, std::span<const Gpu::Segment> segments,
                             const FrameMemory& memory, Recorder::Frame* record, u64 submit, bool replay,
                             bool dumpRequested, const std::function<void()>& captured, const Gpu::CpuRead& read);
    void LogIssues(FrameRenderer& renderer);
    // Copies the submission's command buffers for the renderer's walk; the reason when it could not.
    std::string TakeSnapshot(std::span<const Gpu::Segment> segments);
    // The set-aside packets of the snapshot, pointed back at the guest buffers they came from.
    std::span<const u32* const> GuestPackets(std::span<const u32* const> packets, std::span<const Gpu::Segment> guest);

    Source source_;
    u32 debugLevel_;
    PageCycle cycle_;
    size_t loggedIssues_ = 0;
    FrameRenderer* last_ = nullptr; // the renderer of the last frame, for retirement between jobs
    // The renderer walks a copy of the command buffers (on several threads, in place), so a game
    // that unmaps a buffer right after submitting it cannot fault the walk; kept between frames so
    // that its storage is reused.
    std::vector<u32> snapshot_;
    std::vector<Gpu::Segment> snapshotSegments_;
    // The guest runs the buffers cover, each with where its copy starts in snapshot_ (in dwords).
    struct Run {
        u64 begin;
        u64 end;
        u64 at;
    };
    std::vector<Run> runs_;
    std::vector<size_t> runOf_;  // per buffer, its run
    std::vector<size_t> order_;  // the buffers by guest address
    // The copy's storage is kept between frames up to this size.
    static constexpr u64 kKeptSnapshotDwords = u64{16} << 20;
    std::vector<const u32*> guestPackets_;
    std::vector<GuestRange> offer_; // the frame memory's two offered lists, in that order
};

// Why the renderer must not walk `segments`: a buffer that is not dword-aligned or lies outside
// readable guest memory; empty when it may. Buffers that overlap are walked each in turn.
std::string RefusalOf(std::span<const Gpu::Segment> segments, const Gpu::CpuRead& read);

// The process's renderer link and backend, made by the first call with the config set before.
void SetRendererLinkConfig(RendererLinkConfig config);
RendererLink& ProcessRendererLink();
RendererBackend& ProcessRendererBackend();
// The renderer set-up's inputs on this machine: its recording seats, the piece hash and the GPU
// thread's wake for retired frames.
Gpu::SetupInputs HostSetupInputs();
// Starts the process's GPU thread on the renderer backend, or on the null one with ZEPH_NULL_GPU.
void StartRendererGpuThread();
// Once the window's device exists: the GPU thread makes the renderer now, beside the game's own
// start, instead of when the game's first frame reaches it. Nothing with ZEPH_NULL_GPU.
void PrepareRendererAhead();

// From a game thread: renders `job` again on `queue`'s GPU thread through `backend` and waits for
// it; returns at once when the queue has stopped.
void RequestReplay(GpuJobQueue& queue, RendererBackend& backend, const SubmitJob& job);

} // namespace Zeph::GpuThread
