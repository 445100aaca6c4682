/*
 * Turns command buffers, on the thread that submits them, into a numbered SubmitJob on a GPU job
 * queue. BuildSubmission paces the caller, times it at a debug level and, unless the GPU is null,
 * snapshots the game's frame memory. QueueSubmission then fills in a present id and takes the
 * plain or the watched way into Push, which numbers the job and runs the guard and draw checks
 * inside the queue's callback. The game's own state is found at offsets from the load base of
 * module 0, and a failed read leaves the caller's default in place.
 */
#include "gpu/gpu_thread/submit.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "diagnostics/frame_capture.h"
#include "diagnostics/frame_recorder.h"
#include "diagnostics/live_boom.h"
#include "diagnostics/profiler.h"
#include "diagnostics/video_pictures.h"
#include "diagnostics/video_trace.h"
#include "gpu/gpu_thread/arena_guards.h"
#include "gpu/gpu_thread/draw_checks.h"
#include "gpu/gpu_thread/frame_tags.h"
#include "gpu/gpu_thread/guest_access.h"
#include "gpu/gpu_thread/job_queue.h"
#include "gpu/gpu_thread/run_frame.h"
#include "gpu/guest_memory/guarded_write.h"
#include "host/clock.h"
#include "orbis/common/debug.h"
#include "orbis/common/util.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/linker/module.h"
#include "orbis/core/thread/host_call_timer.h"

namespace Zeph::GpuThread {

std::atomic<u64> SubmitCounter{0};
std::atomic<u8> PacedFlag{0};
std::atomic<u64> SpareRangeRecords[4]{};
BackPressureStats BackPressure;
RendererFacts PublishedRenderer;
std::atomic<ReplayHook> Replay{nullptr};

namespace {

constexpr u64 kPage = 0x1000;
// 33 MiB, counted over the page-rounded sizes of the records that one snapshot captures.
constexpr u64 kCaptureBudget = 0x2100000;
// Larger frame-range records are not the game's per-frame arenas: they go unguarded.
constexpr u64 kGuardedRecordLimit = 64ull << 20;
constexpr u64 kMaxRecordSpan = 0x4000000;
// The 64 KiB past the arena cursor that are uploaded along with what lies before it.
constexpr u64 kArenaHead = 0x10000;
constexpr f32 kPacedRate = 59.94f;

SubmitPacer g_pacer;

Core::Module* GameModule() {
    Core::Linker* linker = Core::GetLinker();
    if (linker == nullptr || linker->ModuleCount() == 0) {
        return nullptr;
    }
    return linker->GetModule(0);
}

// The size comes from T, so an array is read whole or not at all. On failure `out` is untouched,
// which is why callers initialise it.
template <typename T>
bool Read(u64 offset, T& out) {
    return ReadGameData(offset, &out, sizeof(T));
}

// When the pacing word can't be read, PacedFlag keeps its previous value and the pacer isn't
// stepped.
void Pace() {
    u64 pacing = 0;
    if (!Read(GameData::kPacingWord, pacing)) {
        return;
    }
    u64 base = 0;
    GameBase(base);
    f32* rate = reinterpret_cast<f32*>(base + GameData::kRateValue);
    f32 current = 0.0f;
    // Step both reads and writes through the pointer, so it gets null unless the value passes both
    // tests; it then still paces, but leaves the rate alone.
    if (!Read(GameData::kRateValue, current) || !GuestMemoryAccess().writable(base + GameData::kRateValue, 4)) {
        rate = nullptr;
    }
    PacedFlag.store(g_pacer.Step(pacing, rate) ? 1 : 0, std::memory_order_release);
}

// The record is copied first and judged afterwards, so the bounds that were checked are the ones
// the snapshot goes on to use.
bool ReadRecord(u64 pointer, FrameRangeRecord& out) {
    if (pointer == 0 || !GuestMemoryAccess().readable(pointer, sizeof(FrameRangeRecord))) {
        return false;
    }
    std::memcpy(&out, reinterpret_cast<const void*>(pointer), sizeof(out));
    // The order matters: begin < end must hold before the unsigned subtraction, which would
    // otherwise wrap.
    return out.begin != 0 && out.begin < out.end && out.end - out.begin <= kMaxRecordSpan;
}

} // namespace

bool SubmitPacer::Step(u64 pacing_word, f32* rate) {
    // Held through the sleep as well, so threads that submit at the same time leave one period
    // apart instead of together.
    std::scoped_lock lock{mutex_};
    if (pacing_word != 0) {
        // Only the first paced submission of a run saves the rate; saving again would replace the
        // game's own value with 59.94.
        if (saved_rate_ == 0.0f && rate != nullptr) {
            saved_rate_ = *rate;
            *rate = kPacedRate;
        }
        const s64 now = Host::SteadyNanos();
        // With the last one at 1,000,000,000 ns and now at 1,010,000,000, the sleep is 6,683,350
        // ns. If a full period has already passed there is no sleep.
        if (last_paced_ns_ != 0 && now < last_paced_ns_ + kPacedPeriodNs) {
            Common::PreciseSleep(last_paced_ns_ + kPacedPeriodNs - now);
        }
        // Read again after the sleep, so the next period counts from the real return and a late
        // submission isn't made up for by a shorter one.
        last_paced_ns_ = Host::SteadyNanos();
        return true;
    }
    // A NaN counts as something saved.
    if (!(saved_rate_ == 0.0f)) {
        if (rate != nullptr) {
            *rate = saved_rate_;
        }
        saved_rate_ = 0.0f;
        // With no previous time, the first submission of the next paced run passes without a
        // sleep.
        last_paced_ns_ = 0;
    }
    return false;
}

bool GameBase(u64& base) {
    Core::Module* module = GameModule();
    if (module == nullptr) {
        return false;
    }
    base = module->base_virtual_addr;
    return true;
}

bool ReadGameData(u64 offset, void* out, u64 size) {
    Core::Module* module = GameModule();
    if (module == nullptr) {
        return false;
    }
    const u64 address = module->base_virtual_addr + offset;
    // The offsets belong to one game version; any other executable may not have them mapped.
    if (!module->IsMapped(address, std::max<u64>(size, 1))) {
        return false;
    }
    // A size of 0 gets here only if the address itself is mapped, as the test above asks for at
    // least one byte.
    if (size != 0) {
        std::memcpy(out, reinterpret_cast<const void*>(address), size);
    }
    return true;
}

// Sorts the game's memory into lists from three sources: the table of four arenas, the game's
// three range records and the four spare records. Valid ranges from all three go into `arenas`;
// the other lists say how each is to be treated.
FrameMemory SnapshotFrameMemory() {
    FrameMemory fm;
    if (GameModule() == nullptr) {
        return fm;
    }
    Read(GameData::kGameFrameTime, fm.gameFrameTime);
    // The picture the game shows, when the decoder wrote it: its serial goes with the job, so that
    // the render can tell whether the picture changed meanwhile.
    u32 displayed[2]{};
    if (VideoTrace::Enabled() && Read(GameData::kDisplayedBuffer, displayed)) {
        // Word 0 lands in bits 8 to 39 and the low six bits of word 1 in bits 40 to 45: {0x123400,
        // 0x1} gives 0x10012340000. Widening to u64 before the shift keeps the top bits.
        fm.traceKey = u64{displayed[0]} << 8 | u64{displayed[1] & 0x3F} << 40;
        fm.traceValue = SerialOf(fm.traceKey);
        if (fm.traceValue != 0) {
            u64 word = 0;
            u32 count = 0;
            Read(GameData::kTraceWord, word);
            Read(GameData::kTraceCount, count);
            VideoTrace::AddPicture(VideoTrace::Submission, {0, fm.traceKey, fm.traceValue, 0, 1, static_cast<u32>(word),
                                                            static_cast<u32>(word >> 32), count});
        }
    }
    Read(GameData::kQueryArea, fm.queryArea);
    GuestRange arenas[4]{};
    if (Read(GameData::kArenas, arenas)) {
        for (const GuestRange& a : arenas) {
            if (a.begin != 0 && a.begin < a.end) {
                fm.arenas.push_back(a);
            }
        }
        u32 index = 0;
        u64 cursor = 0;
        if (Read(GameData::kCurrentArena, index) && Read(GameData::kArenaCursor, cursor)) {
            // The mask keeps an index read from game memory inside the four entries.
            const GuestRange& a = arenas[index & 3];
            if (a.begin != 0) {
                // For an arena from 0x1000000 to 0x1400000, a cursor at 0x1020000 uploads up to
                // 0x1030000. At 0x13F8000 the extra 64 KiB would pass the end, so the whole arena
                // is uploaded, as it is for a cursor outside the arena.
                const bool head = cursor >= a.begin && cursor < a.end && cursor + kArenaHead < a.end;
                fm.uploadRanges.push_back({a.begin, head ? cursor + kArenaHead : a.end});
            }
        }
    }
    // Entries 0 to 2 are the game's records, 3 to 6 the spare ones. Those left at 0 are skipped by
    // ReadRecord.
    u64 pointers[7]{};
    ReadGameData(GameData::kRangeRecords, pointers, 3 * sizeof(u64));
    for (u32 j = 0; j < 4; ++j) {
        pointers[3 + j] = SpareRangeRecords[j].load(std::memory_order_acquire);
    }
    u64 captured = 0;
    constexpr u32 kGuarding = LiveBoom::kOn | LiveBoom::kGuards;
    const bool guarding = (LiveBoom::ModeWord.load(std::memory_order_relaxed) & kGuarding) == kGuarding;
    for (u32 j = 0; j < 7; ++j) {
        FrameRangeRecord r{};
        if (!ReadRecord(pointers[j], r)) {
            continue;
        }
        fm.arenas.push_back({r.begin, r.end});
        // Spare records stop here: they are neither guarded, captured nor uploaded, and use none
        // of the capture budget.
        if (j >= 3) {
            fm.spareRanges.push_back({r.begin, r.end});
            continue;
        }
        if (guarding && r.end > r.begin && r.end - r.begin <= kGuardedRecordLimit) {
            if (r.frontBytes != 0) {
                fm.guardRanges.push_back({r.begin, r.begin + std::min(r.frontBytes, r.liveOffset)});
            }
            if (r.begin + r.liveOffset < r.end) {
                fm.guardRanges.push_back({r.begin + r.liveOffset, r.end});
            }
        }
        // Rounded outwards to whole pages: 0x5010 to 0x7800 becomes 0x5000 to 0x8000, which
        // charges 0x3000 bytes to the budget.
        const u64 lo = r.begin & ~(kPage - 1);
        const u64 hi = (r.end + kPage - 1) & ~(kPage - 1);
        const u64 bytes = hi - lo;
        // The minimum keeps the two live parts from overlapping. With liveOffset 0x8000,
        // frontBytes 0x2000 leaves a gap that isn't uploaded, while 0x9000 is cut to 0x8000 and
        // the parts just touch.
        const u64 front = r.begin + std::min(r.frontBytes, r.liveOffset);
        const u64 live = r.begin + r.liveOffset;
        // Records are taken in order while they fit: after two of 16 MiB, a third of that size is
        // over 33 MiB and falls back to uploading its live parts.
        if (captured + bytes <= kCaptureBudget && GuestMemoryAccess().readable(lo, bytes)) {
            fm.captureRanges.push_back({r.begin, r.end});
            captured += bytes;
        } else {
            // This range is empty when frontBytes is 0, so readers of uploadRanges can meet begin
            // equal to end.
            fm.uploadRanges.push_back({r.begin, front});
            if (live < r.end) {
                fm.uploadRanges.push_back({live, r.end});
            }
        }
    }
    std::sort(fm.arenas.begin(), fm.arenas.end());
    return fm;
}

namespace {

// The game thread's side of the frame record: its CPU time, host calls and write faults since its
// previous submission, which start counting afresh.
void TimeGameThread(SubmitJob& job) {
    static const double cpuPerMs = Recorder::CalibrateCycles();
    // One per submitting thread; -1 marks a thread with no earlier reading, whose first job
    // reports 0 ms.
    thread_local s64 lastCpu = -1;
    const s64 cpu = Host::ThreadCpuNanos();
    job.gameCpuMs = lastCpu < 0 || cpuPerMs <= 0 ? 0.0f : static_cast<f32>(static_cast<double>(cpu - lastCpu) / cpuPerMs);
    lastCpu = cpu;
    const Core::HostCallTotals calls = Core::TakeHostCallTotals();
    Core::SetHostCallTiming(true);
    job.hostCallMs = static_cast<f32>(static_cast<double>(calls.total_ns) * 1e-6);
    job.longestHostCallMs = static_cast<f32>(static_cast<double>(calls.longest_ns) * 1e-6);
    job.longestHostCallName = calls.longest_ns > 0 ? Recorder::HostCallNames().IndexOf(calls.longest_name) : 0;
    job.memoryQueryMs = static_cast<f32>(static_cast<double>(GuestMemory::TakeThreadFaultTime()) * 1e-6);
}

} // namespace

SubmitJob BuildSubmission(std::span<const u32* const> buffers, std::span<const u32> dwordCounts) {
    // Pacing comes before the time stamp, so the sleep isn't counted as part of the submission.
    Pace();
    Zeph::Profiler::RegisterThread(0);
    if (Zeph::Profiler::Enabled()) {
        Zeph::Profiler::LastSubmitNs.store(Zeph::Profiler::NowNs(), std::memory_order_relaxed);
    }
    SubmitJob job;
    const bool timed = Common::DebugLevel() > 0;
    if (timed) {
        job.submitTimeNs = static_cast<u64>(Host::SteadyNanos());
        TimeGameThread(job);
    }
    // If the spans differ in length, the surplus entries of the longer one are dropped.
    const std::size_t n = std::min(buffers.size(), dwordCounts.size());
    job.buffers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        job.buffers.emplace_back(buffers[i], dwordCounts[i]);
    }
    if (!NullGpu()) {
        job.frameMemory = SnapshotFrameMemory();
    }
    return job;
}

namespace {

// The glitch checker's draw checks of one numbered submission, before the GPU thread can see it.
void CheckDraws(const SubmitJob& job, u32 applied) {
    std::vector<LiveBoom::CheckRange> resting, frame;
    for (const GuestRange& r : job.frameMemory.spareRanges) {
        resting.push_back({r.begin, r.end});
    }
    for (const GuestRange& r : job.frameMemory.arenas) {
        if (GuestMemoryAccess().readable(r.begin, r.end - r.begin)) {
            frame.push_back({r.begin, r.end});
        }
    }
    LiveBoom::BeginChecks(job.submit, applied, resting, frame);
    // Passed on through each buffer in turn, so the counts run over the whole submission.
    u32 draws = 0, checkedDraws = 0, incidents = 0;
    for (const auto& [first, dwords] : job.buffers) {
        LiveBoom::CheckCommandBuffer(first, dwords, 0, job.submit, applied, draws, checkedDraws, incidents);
    }
    LiveBoom::EndChecks(job.submit, applied);
}

// Numbered under the queue's lock, so that the numbers reach the GPU thread in order even when
// several threads submit at once; `held` receives a copy of the job as numbered.
void Push(GpuJobQueue& queue, JobBody body, SubmitJob& job, std::optional<SubmitJob>* held) {
    // A non-zero submit time is the mark that BuildSubmission timed this job.
    const bool timed = job.submitTimeNs != 0;
    queue.PushBuilt([&]() -> GpuJobQueue::Job {
        // fetch_add returns the old value, so adding 1 makes the first number 1 and leaves 0 for a
        // job not yet numbered.
        job.submit = SubmitCounter.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (!job.frameMemory.guardRanges.empty()) {
            // Before the GPU thread can see the job, so that its check finds the guards.
            std::vector<LiveBoom::GuardRange> ranges;
            ranges.reserve(job.frameMemory.guardRanges.size());
            for (const GuestRange& r : job.frameMemory.guardRanges) {
                ranges.push_back({r.begin, r.end});
            }
            LiveBoom::RegisterGuards(job.submit, ranges);
        }
        if (const u32 applied = LiveBoom::ModeWord.load(std::memory_order_relaxed); (applied & LiveBoom::kOn) != 0) {
            CheckDraws(job, applied);
        }
        if (timed) {
            job.queueTimeNs = static_cast<u64>(Host::SteadyNanos());
        }
        // The copy has to be made before the move below empties `job`.
        if (held != nullptr) {
            held->emplace(job);
        }
        return [body, j = std::move(job)]() mutable { body(j); };
    });
}

// A submission while the glitch checker counts them or a flag of the hold point is set.
[[gnu::noinline]] void QueueWatched(GpuJobQueue& queue, JobBody body, SubmitJob& job) {
    if ((LiveBoom::ModeWord.load(std::memory_order_relaxed) & LiveBoom::kOn) != 0) {
        LiveBoom::ProcessModel().Desc().submissions.fetch_add(1, std::memory_order_relaxed);
    }
    FrameCapture::Capture& capture = FrameCapture::ProcessCapture();
    // One key press reaches exactly one render.
    if ((capture.flags.load(std::memory_order_relaxed) & LiveFrame::kDump) != 0) {
        // The plain load above spares most frames the atomic write. The old value returned here
        // decides, so of two threads that both saw the flag only one gets the dump.
        job.dumpRequested = (capture.flags.fetch_and(~LiveFrame::kDump) & LiveFrame::kDump) != 0 ? 1 : 0;
    }
    if (!capture.MayHold()) {
        Push(queue, body, job, nullptr);
        return;
    }
    std::optional<SubmitJob> held;
    Push(queue, body, job, &held);
    // The game waits inside its submission while frozen; a capture renders the held frame again.
    capture.Hold(held->submit, [&] {
        // Until a hook is set, a replay request does nothing.
        if (const ReplayHook replay = Replay.load(); replay != nullptr) {
            replay(queue, *held);
        }
    });
}

} // namespace

void QueueSubmission(GpuJobQueue& queue, JobBody body, SubmitJob job) {
    // A present id that the caller has already set is kept; 0 means none yet.
    if (job.presentId == 0) {
        job.presentId = TakeSubmissionPresentId();
    }
    // Frames pass without the capture mutex while nothing is asked of them.
    if (FrameCapture::ProcessCapture().MayHold() || (LiveBoom::ModeWord.load(std::memory_order_relaxed) & LiveBoom::kOn) != 0)
        [[unlikely]] {
        QueueWatched(queue, body, job);
        return;
    }
    Push(queue, body, job, nullptr);
}

void SubmitTo(GpuJobQueue& queue, JobBody body, std::span<const u32* const> buffers,
              std::span<const u32> dwordCounts) {
    QueueSubmission(queue, body, BuildSubmission(buffers, dwordCounts));
}

void Submit(std::span<const u32* const> buffers, std::span<const u32> dwordCounts) {
    // JobBody's signature selects the one-argument RunFrame, which uses the calling GPU thread's
    // backend.
    SubmitTo(JobQueue(), &RunFrame, buffers, dwordCounts);
}

} // namespace Zeph::GpuThread
