#include "gpu/gpu_thread/run_frame.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gpu/gpu_thread/arena_guards.h"
#include "gpu/gpu_thread/cpu_packets.h"
#include "diagnostics/profiler.h"
#include "gpu/gpu_thread/frame_backend.h"
#include "diagnostics/frame_recorder.h"
#include "gpu/gpu_thread/frame_tags.h"
#include "gpu/gpu_thread/gpu_written.h"
#include "gpu/gpu_thread/job_queue.h"
#include "gpu/gpu_thread/submit.h"
#include "gpu/gpu_thread/thread_stats.h"
#include "host/clock.h"
#include "host/futex.h"
#include "orbis/common/log.h"

namespace Zeph::GpuThread {

std::atomic<u64> LastCapturedSubmit{0};

namespace {

constexpr u32 kType3 = 3;

std::mutex g_skipped_mutex;
SkippedSubmission g_last_skipped;
std::atomic<u64> g_skipped_count{0};

class NullBackend final : public Gpu::FrameBackend {
public:
    Gpu::FrameOutcome SubmitFrame(const Gpu::FrameSubmission& frame) override {
        std::call_once(note_, [] { Common::Log::WriteLine(kNullGpuLine); });
        frame.captured();
        return {};
    }
    void DeferRetirement(std::function<void()> done) override { done(); }
    bool PollFrame() override { return true; }
    bool RetiresOnItsOwn() const override { return true; }

private:
    std::once_flag note_;
};

u64 FrameSyncObject() {
    u64 pointer = 0;
    ReadGameData(GameData::kFrameSyncObject, &pointer, sizeof(pointer));
    return pointer;
}

// Raising a submission's signal again, or an older one's, changes nothing: the counter only grows.
void RaiseCaptured(u64 submit) {
    if (submit > LastCapturedSubmit.load(std::memory_order_relaxed)) {
        // The copy is complete: the guards may compare, and must before the game reuses the arena.
        LiveBoom::CheckSubmitGuards(submit);
        LastCapturedSubmit.store(submit, std::memory_order_release);
    }
    Host::WakeByAddressAll(&LastCapturedSubmit);
}

// The buffer of `buffers` holding `packet`, looked for from `hint` first (a backend lists the
// packets in stream order); buffers.size() when none does.
size_t BufferOf(std::span<const CommandBuffer> buffers, const u32* packet, size_t hint) {
    auto holds = [&](size_t i) {
        const auto& [first, dwords] = buffers[i];
        return packet >= first && packet < first + dwords;
    };
    if (hint < buffers.size() && holds(hint)) {
        return hint;
    }
    for (size_t i = 0; i < buffers.size(); ++i) {
        if (holds(i)) {
            return i;
        }
    }
    return buffers.size();
}

// Runs the packets a backend set aside. The list comes from outside the GPU thread's own walk, so
// each entry is checked as the walk checks a packet: inside one of the submission's buffers, in
// readable guest memory, a type-3 header whose body fits. The first that is not ends the walk.
void ExecutePacketList(std::span<const u32* const> packets, std::span<const CommandBuffer> buffers, PacketWalk& walk) {
    std::vector<u8> checked(buffers.size(), 0);
    std::vector<u32> copy; // the packet, read through the checked access
    auto went_away = [&](const u32* packet) {
        walk.fault = fmt::format("set-aside packet at {:#x} could not be read: the game unmapped or protected its "
                                 "buffer meanwhile",
                                 reinterpret_cast<u64>(packet));
    };
    size_t current = buffers.size();
    size_t chained = buffers.size(); // a buffer whose rest a chained indirect buffer replaced
    for (const u32* packet : packets) {
        if (walk.Failed()) {
            return;
        }
        if (++walk.packets > kMaxPacketsPerSubmission) {
            walk.fault = fmt::format("more than {} packets", kMaxPacketsPerSubmission);
            return;
        }
        current = BufferOf(buffers, packet, current);
        if (current == buffers.size()) {
            walk.fault = fmt::format("set-aside packet at {:#x} lies in none of the submission's buffers",
                                     reinterpret_cast<u64>(packet));
            return;
        }
        if (current == chained) {
            continue;
        }
        const auto& [first, dwords] = buffers[current];
        if (checked[current] == 0) {
            const u64 address = reinterpret_cast<u64>(first);
            if ((address & 3) != 0 || !walk.access->readable(address, static_cast<u64>(dwords) * 4)) {
                walk.fault = fmt::format("command buffer {:#x} of {} dwords outside readable guest memory", address,
                                         dwords);
                return;
            }
            checked[current] = 1;
        }
        u32 header = 0;
        if (!ReadCommandDwords(packet, 1, &header)) {
            went_away(packet);
            return;
        }
        const u64 count = ((header >> 16) & 0x3FFF) + 1;
        const u64 left = dwords - static_cast<u64>(packet - first) - 1;
        if ((header >> 30) != kType3 || count > left) {
            walk.fault = fmt::format("set-aside packet {:#010x} at {:#x} is not a type-3 packet inside its buffer",
                                     header, reinterpret_cast<u64>(packet));
            return;
        }
        copy.resize(count);
        if (!ReadCommandDwords(packet + 1, count, copy.data())) {
            went_away(packet);
            return;
        }
        if (ExecuteCpuPacket(header, copy.data(), static_cast<u32>(count), walk)) {
            chained = current;
        }
    }
}

void NoteSkipped(u64 submit, const std::string& fault) {
    // The first one is worth an error; a game that sends many sends the same fault each frame.
    if (g_skipped_count.load(std::memory_order_relaxed) == 0) {
        LOG_ERROR(Render, "GPU thread: submit {} skipped from the faulty packet on: {}", submit, fault);
    } else {
        LOG_WARNING(Render, "GPU thread: submit {} skipped from the faulty packet on: {}", submit, fault);
    }
    std::scoped_lock lock{g_skipped_mutex};
    g_last_skipped = {submit, fault};
    g_skipped_count.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

Gpu::FrameBackend& NullFrameBackend() {
    // Never destroyed: the GPU thread may still run a frame while the process ends.
    static NullBackend* backend = new NullBackend();
    return *backend;
}

const void* ReadGuestIfReadable(void*, const void* guest, u64 length) {
    return GuestMemoryAccess().readable(reinterpret_cast<u64>(guest), length) ? guest : nullptr;
}

void RunFrame(SubmitJob& job) { RunFrame(job, CurrentFrameBackend()); }

void RunFrame(SubmitJob& job, Gpu::FrameBackend& backend) {
    Recorder::FrameRings* rings = Recorder::ProcessRings();
    Recorder::Frame* record = nullptr;
    if (rings != nullptr) {
        record = &rings->Take();
        record->submit = job.submit;
        record->submitTimeNs = job.submitTimeNs;
        record->queueTimeNs = job.queueTimeNs;
        record->jobStartNs = static_cast<u64>(Host::SteadyNanos());
        record->gameCpuMs = job.gameCpuMs;
        record->hostCallMs = job.hostCallMs;
        record->longestHostCallMs = job.longestHostCallMs;
        record->memoryQueryMs = job.memoryQueryMs;
        record->longestHostCallName = job.longestHostCallName;
    }
    // A flip the frame's packets submit on this thread shows this frame.
    CurrentPresentId = job.presentId;
    SetLatencyMarker(job.presentId, kRenderSubmitStartMarker);
    std::vector<Gpu::Segment> segments;
    segments.reserve(job.buffers.size());
    for (const auto& [first, dwords] : job.buffers) {
        segments.push_back({first, dwords});
    }
    const u64 submit = job.submit;
    StatisticsWindow* statistics = ThreadStatistics();
    JobFigures figures;
    figures.late = statistics != nullptr && SubmitCounter.load(std::memory_order_relaxed) > submit;
    const s64 renderStart = statistics != nullptr ? Host::SteadyNanos() : 0;
    // Shared: a backend might raise the signal after the job.
    auto capturedAt = statistics != nullptr ? std::make_shared<std::atomic<s64>>(0) : nullptr;
    const Gpu::FrameSubmission frame{segments,
                                     &job.frameMemory,
                                     submit,
                                     job.presentId,
                                     job.dumpRequested != 0,
                                     {nullptr, &ReadGuestIfReadable},
                                     [submit, capturedAt] {
                                         RaiseCaptured(submit);
                                         s64 none = 0;
                                         if (capturedAt != nullptr) {
                                             capturedAt->compare_exchange_strong(none, Host::SteadyNanos());
                                         }
                                     },
                                     record};
    Gpu::FrameOutcome outcome;
    try {
        outcome = backend.SubmitFrame(frame);
    } catch (const std::exception& e) {
        // The frame is lost on the GPU side only: its packets and labels still run below.
        LOG_ERROR(Render, "GPU thread: submit {} was not rendered: {}", submit, e.what());
        outcome = {};
    }
    const s64 renderEnd = statistics != nullptr ? Host::SteadyNanos() : 0;
    if (LastCapturedSubmit.load(std::memory_order_acquire) < submit) {
        // A game waiting for its arena would wait forever behind a backend that forgot.
        frame.captured();
    }
    LastRenderedPresentId.store(job.presentId, std::memory_order_release);
    SetLatencyMarker(job.presentId, kRenderSubmitEndMarker);
    Zeph::Profiler::MarkFrame(submit);
    if (record != nullptr) {
        record->renderEndNs = static_cast<u64>(Host::SteadyNanos());
    }

    std::vector<DeferredLabel> labels;
    PacketWalk walk;
    walk.frame_sync = FrameSyncObject();
    walk.queue = outcome.defersLabels ? &labels : nullptr;
    // The written-memory tracking needs every draw's targets, not only the packets set aside.
    const bool trackWritten = S4::Enabled();
    walk.observe = trackWritten ? &S4::CaptureTargets : nullptr;
    if (outcome.hasPacketList && !trackWritten) {
        ExecutePacketList(outcome.cpuPackets, job.buffers, walk);
    } else {
        WalkSubmission(job.buffers, walk);
    }
    if (!labels.empty()) {
        // Shared, so that labels a failing hand-over left behind can still be written here; a
        // queue once applied is empty.
        auto held = std::make_shared<std::vector<DeferredLabel>>(std::move(labels));
        const GuestAccess* access = walk.access;
        try {
            backend.DeferRetirement([held, access] { ApplyDeferredLabels(*held, *access); });
        } catch (const std::exception& e) {
            LOG_ERROR(Render, "GPU thread: submit {} could not hand its labels to the frame's retirement: {}", submit,
                      e.what());
            ApplyDeferredLabels(*held, *access);
        }
    }
    if (record != nullptr) {
        record->waits = static_cast<u32>(walk.waits_blocked);
        record->waitMs = static_cast<f32>(static_cast<double>(walk.wait_ns) / 1e6);
    }
    if (walk.Failed()) {
        NoteSkipped(submit, walk.fault);
    }
    for (const std::string& cut : walk.buffers_cut) {
        LOG_WARNING(Render, "GPU thread: submit {}: a buffer ended early: {}", submit, cut);
    }
    if (statistics != nullptr) {
        const auto ms = [](s64 from, s64 to) { return static_cast<double>(to - from) / 1e6; };
        figures.renderMs = ms(renderStart, renderEnd);
        const s64 captured = capturedAt->load();
        figures.recordMs = ms(renderStart, captured != 0 ? std::min(captured, renderEnd) : renderEnd);
        figures.processMs = ms(renderEnd, Host::SteadyNanos());
        if (record != nullptr) {
            figures.pageMs = record->pageMs;
            figures.segmentsMs = record->segmentsMs;
        }
        figures.waits = walk.waits_blocked;
        figures.waitMs = static_cast<double>(walk.wait_ns) / 1e6;
        figures.waitAddress = walk.last_wait.address;
        figures.waitFunction = walk.last_wait.function;
        figures.waitReference = walk.last_wait.reference;
        figures.waitValue = walk.last_wait.value;
        statistics->AddJob(figures);
    }
    if (trackWritten) {
        S4::Arm();
    }
    if (record != nullptr) {
        record->waits = static_cast<u32>(walk.waits_blocked);
        record->waitMs = static_cast<f32>(static_cast<double>(walk.wait_ns) / 1e6);
        record->jobEndNs = static_cast<u64>(Host::SteadyNanos());
        rings->Advance();
    }
    CurrentPresentId = 0;
}

SkippedSubmission LastSkippedSubmissionForTest() {
    std::scoped_lock lock{g_skipped_mutex};
    return g_last_skipped;
}

u64 SkippedSubmissionCount() { return g_skipped_count.load(std::memory_order_relaxed); }

} // namespace Zeph::GpuThread
