#include "gpu/gpu_thread/bridge/renderer_backend.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>

#include <fmt/format.h>

#include "gpu/gpu_thread/bridge/gpu_reads.h"
#include "gpu/gpu_thread/cpu_packets.h"
#include "gpu/gpu_thread/cpu_seats.h"
#include "diagnostics/frame_recorder.h"
#include "diagnostics/render_probe.h"
#include "diagnostics/video_pictures.h"
#include "diagnostics/video_trace.h"
#include "gpu/gpu_thread/job_queue.h"
#include "gpu/gpu_thread/run_frame.h"
#include "gpu/gpu_thread/submit.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "host/clock.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"
#include "orbis/common/startup_timeline.h"
#include "orbis/common/util.h"

namespace Zeph::GpuThread {

namespace {

constexpr u64 kQueryWindowBytes = 8192;

f32 FrameRateScale(f32 t) {
    if (!(t >= 0.00001f) || std::isinf(t)) {
        return 1.0f;
    }
    return std::max(1.0f, 1.0f / (t * 59.94f));
}

f32 MsSince(s64 start) { return static_cast<f32>(Host::SteadyNanos() - start) / 1e6f; }

std::atomic<u64> g_refused{0};

// A submission the renderer does not walk; its packets still run on the GPU thread's own checked
// walk, so the game's labels come.
void NoteRefused(u64 submit, const std::string& why, bool replay) {
    if (replay) {
        LOG_WARNING(Render, "GPU thread: replay of submit {} refused: {}", submit, why);
    } else if (g_refused.fetch_add(1) == 0) {
        LOG_ERROR(Render, "GPU thread: submit {} not handed to the renderer: {}", submit, why);
    } else {
        LOG_WARNING(Render, "GPU thread: submit {} not handed to the renderer: {}", submit, why);
    }
}

} // namespace

std::string RefusalOf(std::span<const Gpu::Segment> segments, const Gpu::CpuRead& read) {
    for (const Gpu::Segment& s : segments) {
        const u64 begin = reinterpret_cast<u64>(s.dwords);
        if (s.count == 0) {
            continue;
        }
        if ((begin & 3) != 0 || s.count > (~0ull - begin) / 4 ||
            read(s.dwords, s.count * 4) == nullptr) {
            return fmt::format("command buffer {:#x} of {} dwords lies outside readable guest memory", begin, s.count);
        }
    }
    return {};
}

RendererBackend::RendererBackend(Source source, u32 debugLevel)
    : renderProbe(debugLevel > 0), source_(std::move(source)), debugLevel_(debugLevel) {}

Gpu::FrameOutcome RendererBackend::SubmitFrame(const Gpu::FrameSubmission& frame) {
    FrameRenderer* renderer = source_();
    last_ = renderer;
    if (renderer == nullptr) {
        frame.captured();
        return {};
    }
    if (const std::string why = RefusalOf(frame.segments, frame.read); !why.empty()) {
        NoteRefused(frame.submit, why, false);
        frame.captured();
        return {};
    }
    return Render(*renderer, frame.segments, *frame.frameMemory, frame.record, frame.submit, false,
                  frame.dumpRequested, frame.captured, frame.read);
}

std::string RendererBackend::TakeSnapshot(std::span<const Gpu::Segment> segments) {
    // Buffers may overlap (one listed twice, the tail of another): each run of guest memory they
    // cover is copied once, and every buffer's segment points at its place in that run's copy. A
    // submission so costs no more than the guest memory it names, however often it names it.
    runs_.clear();
    runOf_.assign(segments.size(), 0);
    order_.clear();
    for (size_t i = 0; i < segments.size(); ++i) {
        if (segments[i].count != 0) {
            order_.push_back(i);
        }
    }
    auto begin = [&](size_t i) { return reinterpret_cast<u64>(segments[i].dwords); };
    std::sort(order_.begin(), order_.end(), [&](size_t a, size_t b) { return begin(a) < begin(b); });
    u64 total = 0;
    for (const size_t i : order_) {
        const u64 b = begin(i);
        const u64 e = b + segments[i].count * 4;
        if (runs_.empty() || b > runs_.back().end) {
            if (!runs_.empty()) {
                total += (runs_.back().end - runs_.back().begin) / 4;
            }
            runs_.push_back({b, e, total});
        } else {
            runs_.back().end = std::max(runs_.back().end, e);
        }
        runOf_[i] = runs_.size() - 1;
    }
    if (!runs_.empty()) {
        total += (runs_.back().end - runs_.back().begin) / 4;
    }
    // One unusually large submission does not keep its copy's memory for the rest of the run.
    if (snapshot_.capacity() > kKeptSnapshotDwords && total <= kKeptSnapshotDwords) {
        std::vector<u32>().swap(snapshot_);
    }
    if (snapshot_.size() < total) {
        snapshot_.resize(total);
    }
    for (const Run& run : runs_) {
        // Checked above, but a game thread may have unmapped it since.
        if (!ReadCommandDwords(reinterpret_cast<const u32*>(run.begin), (run.end - run.begin) / 4,
                               snapshot_.data() + run.at)) {
            return fmt::format("command buffer {:#x} of {} dwords could not be read: the game unmapped or protected "
                               "it meanwhile",
                               run.begin, (run.end - run.begin) / 4);
        }
    }
    snapshotSegments_.clear();
    for (size_t i = 0; i < segments.size(); ++i) {
        const Gpu::Segment& s = segments[i];
        if (s.count == 0) {
            snapshotSegments_.push_back({snapshot_.data(), 0});
            continue;
        }
        const Run& run = runs_[runOf_[i]];
        snapshotSegments_.push_back({snapshot_.data() + run.at + (begin(i) - run.begin) / 4, s.count});
    }
    return {};
}

std::span<const u32* const> RendererBackend::GuestPackets(std::span<const u32* const> packets,
                                                          std::span<const Gpu::Segment> guest) {
    guestPackets_.clear();
    auto holds = [&](size_t k, const u32* p) {
        return p >= snapshotSegments_[k].dwords && p < snapshotSegments_[k].dwords + snapshotSegments_[k].count;
    };
    size_t k = 0;
    for (const u32* p : packets) {
        // The list is in stream order: the segment of a packet is mostly the last one's.
        if (k >= snapshotSegments_.size() || !holds(k, p)) {
            k = 0;
            while (k < snapshotSegments_.size() && !holds(k, p)) {
                ++k;
            }
        }
        // A pointer into none of them is left as it is, for the thread's checks to refuse.
        guestPackets_.push_back(k < snapshotSegments_.size() ? guest[k].dwords + (p - snapshotSegments_[k].dwords) : p);
    }
    return guestPackets_;
}

void RendererBackend::Replay(const SubmitJob& job) {
    FrameRenderer* renderer = source_();
    if (renderer == nullptr) {
        return;
    }
    std::vector<Gpu::Segment> segments;
    for (const auto& [first, dwords] : job.buffers) {
        segments.push_back({first, dwords});
    }
    const Gpu::CpuRead read{nullptr, &ReadGuestIfReadable};
    if (const std::string why = RefusalOf(segments, read); !why.empty()) {
        NoteRefused(job.submit, why, true);
        return;
    }
    Render(*renderer, segments, job.frameMemory, nullptr, job.submit, true, false, {}, read);
}

namespace {
// The render probe's view of one render on the GPU thread: a fresh header and cleared slots
// before, one ring record after, with the GPU thread counting into its own slot throughout.
class ProbedRender {
public:
    ProbedRender(bool on, u64 submit, const std::vector<GuestRange>& arenas) : on_(on) {
        Zeph::RenderProbe::CurrentSlot = nullptr;
        if (!on_) {
            return;
        }
        std::array<Zeph::RenderProbe::ArenaRange, Zeph::RenderProbe::kArenas> ranges{};
        const size_t n = std::min<size_t>(arenas.size(), ranges.size());
        for (size_t i = 0; i < n; ++i) {
            ranges[i] = {arenas[i].begin, arenas[i].end};
        }
        Zeph::RenderProbe::Probe& probe = Zeph::RenderProbe::ProcessProbe();
        probe.Begin(submit, std::span(ranges.data(), n));
        probe.Claim(Zeph::RenderProbe::kGpuSlot);
    }
    ~ProbedRender() {
        if (on_) {
            Zeph::RenderProbe::ProcessProbe().End();
        }
    }
    ProbedRender(const ProbedRender&) = delete;
    ProbedRender& operator=(const ProbedRender&) = delete;

private:
    bool on_;
};
} // namespace

Gpu::FrameOutcome RendererBackend::Render(FrameRenderer& renderer, std::span<const Gpu::Segment> segments,
                                          const FrameMemory& memory, Recorder::Frame* record, u64 submit, bool replay,
                                          bool dumpRequested, const std::function<void()>& captured,
                                          const Gpu::CpuRead& read) {
    if (!replay && (LiveBoom::ModeWord.load(std::memory_order_relaxed) & LiveBoom::kOn) != 0) {
        // The checker widens the window in which the game races its own frame memory.
        if (const u32 delay = LiveBoom::ProcessModel().AppliedDelayUs(); delay != 0) {
            Common::PreciseSleep(static_cast<s64>(std::min<u32>(delay, 50000)) * 1000);
        }
    }
    // The displayed picture as the GPU thread renders it: its serial now beside the one at submission.
    if (!replay && memory.traceValue != 0) {
        VideoTrace::AddPicture(VideoTrace::Render,
                               {0, memory.traceKey, SerialOf(memory.traceKey), memory.traceValue, 2, 0, 0, 0});
    }
    static const bool first_marked = (Common::StartupTimeline::Mark("first frame reached the renderer"), true);
    (void)first_marked;
    const s64 start = Host::SteadyNanos();
    const ProbedRender probed(renderProbe, submit, memory.arenas);
    cycle_.ApplyArenas(memory.arenas);
    if (!replay) {
        renderer.PollFrame();
    }
    const u32 written = cycle_.Collect(memory.uploadRanges);
    cycle_.AddRetried(renderer.RetryUnbacked());
    renderer.Write(cycle_.UploadList());
    cycle_.CountQuietFrames();
    const s64 snapshotStart = Host::SteadyNanos();
    if (const std::string why = TakeSnapshot(segments); !why.empty()) {
        NoteRefused(submit, why, replay);
        if (captured) {
            captured();
        }
        return {};
    }
    if (record != nullptr) {
        record->pageMs = static_cast<f32>(snapshotStart - start) / 1e6f;
        record->writtenPages = written;
        record->segmentsMs = MsSince(snapshotStart);
    }

    FrameDebug& debug = renderer.Debug();
    debug.replay = replay;
    FrameDump::Dumper* dump = (debugLevel_ > 0 && !replay) ? dumper : nullptr;
    if (dump != nullptr) {
        dump->OnFrame(debug, dumpRequested);
    }
    FrameCapture::Request taken;
    const bool captureTaken = FrameCapture::TakeGpuPart(*capture, debug, replay, taken);
    const u64 query = memory.queryArea;
    renderer.SetFrameInputs(query, query != 0 ? query + kQueryWindowBytes : 0, FrameRateScale(memory.gameFrameTime));

    OpenReadList(replay ? 0 : submit);
    SubmitResult result;
    try {
        result = renderer.Submit(snapshotSegments_, read, memory.captureRanges, captured);
    } catch (...) {
        // The requester of a capture would otherwise wait for this frame for ever.
        if (captureTaken) {
            FrameCapture::FinishGpuPart(*capture, renderer, taken);
        }
        debug.replay = false;
        debug.dump = false;
        throw;
    }

    if (dump != nullptr) {
        if (captureTaken && debug.dump) {
            // The capture writes the same frame's lines and programs after the dump.
            std::vector<std::string> lines = debug.drawLines;
            std::vector<FrameDebug::Program> spirv = debug.spirv;
            dump->Write(renderer, debug);
            debug.drawLines = std::move(lines);
            debug.spirv = std::move(spirv);
        } else {
            dump->Write(renderer, debug);
        }
    }
    if (captureTaken) {
        FrameCapture::FinishGpuPart(*capture, renderer, taken);
    }
    if (record != nullptr) {
        if (Recorder::FrameRings* rings = Recorder::ProcessRings()) {
            renderer.RecordFrame(submit, *record, *rings);
        }
    }
    static const bool submitted_marked = (Common::StartupTimeline::Mark("first frame recorded and submitted"), true);
    (void)submitted_marked;
    if (debugLevel_ > 0 && !replay) {
        LogIssues(renderer);
        if (loadTrace != nullptr) {
            offer_.assign(memory.uploadRanges.begin(), memory.uploadRanges.end());
            offer_.insert(offer_.end(), memory.captureRanges.begin(), memory.captureRanges.end());
            loadTrace->Analyze(debug, memory.arenas, offer_);
        }
    }
    debug.replay = false;
    Gpu::FrameOutcome outcome;
    outcome.hasPacketList = result.packetListValid;
    outcome.cpuPackets = GuestPackets(result.cpuPackets, segments);
    outcome.defersLabels = true;
    return outcome;
}

void RendererBackend::LogIssues(FrameRenderer& renderer) {
    FrameDebug& debug = renderer.Debug();
    for (; loggedIssues_ < debug.issues.size(); ++loggedIssues_) {
        Common::Log::WriteLine("Renderer: " + debug.issues[loggedIssues_]);
    }
    for (const std::string& line : debug.messages) {
        Common::Log::WriteLine("Renderer: " + line);
    }
    debug.messages.clear();
}

bool RendererBackend::TakeFigures(Gpu::BackendFigures& out) {
    // The renderer of the last frame: asking the source would make one.
    return last_ != nullptr && last_->TakeFigures(out);
}

void RendererBackend::DeferRetirement(std::function<void()> done) {
    if (last_ != nullptr) {
        last_->DeferRetirement(std::move(done));
    } else {
        done();
    }
}

bool RendererBackend::PollFrame() { return last_ != nullptr ? last_->PollFrame() : true; }

bool RendererBackend::RetiresOnItsOwn() const { return last_ != nullptr ? last_->RetiresOnItsOwn() : true; }

namespace {
std::mutex g_link_mutex;
RendererLinkConfig g_link_config;
} // namespace

void SetRendererLinkConfig(RendererLinkConfig config) {
    std::scoped_lock lock{g_link_mutex};
    g_link_config = std::move(config);
}

RendererLink& ProcessRendererLink() {
    // Never destroyed: the process ends without tearing the renderer down.
    static RendererLink* link = [] {
        std::scoped_lock lock{g_link_mutex};
        return new RendererLink(g_link_config);
    }();
    return *link;
}

RendererBackend& ProcessRendererBackend() {
    static RendererBackend* backend = [] {
        auto* b = new RendererBackend([] { return ProcessRendererLink().Get(); }, Common::DebugLevel());
        if (Common::DebugLevel() > 0) {
            b->dumper = &FrameDump::ProcessDumper();
        }
        return b;
    }();
    return *backend;
}

Gpu::SetupInputs HostSetupInputs() {
    const CpuSeats& seats = HostCpuSeats();
    Gpu::SetupInputs inputs;
    inputs.recordingSeats = std::max<u32>(1, seats.recordingThreads);
    for (const ProcessorNumber& p : seats.seats) {
        inputs.seatList.push_back(static_cast<u32>(p.group) | (static_cast<u32>(p.number) << 16));
    }
    inputs.aesPieceHash = Zeph::PieceHash::SelectImplementation();
    inputs.pipelineLogOn = Common::Switches().pipe_log;
    inputs.retireNotification = &WakeGpuThread;
    return inputs;
}

void StartRendererGpuThread() {
    if (!NullGpu()) {
        JobQueue().SetBackend(ProcessRendererBackend());
        Replay.store([](GpuJobQueue& queue, const SubmitJob& job) { RequestReplay(queue, ProcessRendererBackend(), job); });
    }
    StartGpuThread();
}

void PrepareRendererAhead() {
    if (!NullGpu()) {
        // A job like any other: the link is only ever used on the GPU thread.
        JobQueue().Push([] { ProcessRendererLink().Get(); });
    }
}

void RequestReplay(GpuJobQueue& queue, RendererBackend& backend, const SubmitJob& job) {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    // Checked and queued in one step: a thread that stops in between would never run the job.
    const bool queued = queue.PushUnlessStopped([&] {
        try {
            backend.Replay(job);
        } catch (const std::exception& e) {
            // The held game thread waits for this job: a failed replay must still let it go on.
            LOG_ERROR(Render, "GPU thread: replay of submit {} failed: {}", job.submit, e.what());
        }
        std::scoped_lock lock{mutex};
        done = true;
        cv.notify_one();
    });
    if (!queued) {
        return;
    }
    std::unique_lock lock{mutex};
    cv.wait(lock, [&] { return done; });
}

} // namespace Zeph::GpuThread
