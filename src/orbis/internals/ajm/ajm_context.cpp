#include "orbis/internals/ajm/ajm_context.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <sched.h>

#include "host/clock.h"
#include "host/futex.h"
#include "host/thread.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"
#include "orbis/internals/ajm/ajm_error.h"

namespace Libraries::Ajm {

namespace {

// How long each side of a hand-off polls before it sleeps. A game streaming audio submits its
// next batch, and a short batch ends, well within it, while a sleep and a wake-up cost several
// microseconds each way, and tens of them on a busy host.
constexpr s64 kHandOffSpinNs = 50'000;
// A waiter goes on polling a batch the worker is running for up to this long in all: batches of
// a few frames end within it, and waking after them would add a wake-up to every batch.
constexpr s64 kRunningSpinNs = 500'000;

// Past this much polling each round also yields: on a busy host the thread being waited for then
// gets this core rather than waiting behind the poller.
constexpr s64 kPauseOnlyNs = 10'000;

// Polls `ready` until it holds (true) or `go_on(nanoseconds polled)` turns false (false).
template <typename Ready, typename GoOn>
bool Poll(Ready&& ready, GoOn&& go_on) {
    const s64 start = Host::SteadyNanos();
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) {
                return true;
            }
            Host::CpuRelax();
        }
        const s64 polled = Host::SteadyNanos() - start;
        if (!go_on(polled)) {
            return ready();
        }
        if (polled > kPauseOnlyNs) {
            sched_yield();
        }
    }
}

// Polls until the batch has finished (true), or for `limit_ns` at most: kHandOffSpinNs while the
// batch waits for the worker, kRunningSpinNs in all once the worker runs it.
bool PollFinished(const AjmBatch& batch, s64 limit_ns) {
    return Poll([&] { return batch.finished.load(std::memory_order_acquire) == 1; },
                [&](s64 polled) {
                    const bool running = batch.state.load(std::memory_order_relaxed) == AjmBatch::Processing;
                    return polled < std::min(limit_ns, running ? kRunningSpinNs : kHandOffSpinNs);
                });
}

} // namespace

void AjmBatchQueue::Push(std::shared_ptr<AjmBatch> batch) {
    std::lock_guard producer{producer_mutex_};
    const u64 p = producer_.load(std::memory_order_relaxed);
    {
        std::unique_lock lock{not_full_mutex_};
        not_full_.wait(lock, [&] { return p - consumer_.load(std::memory_order_acquire) < kQueueSize; });
    }
    ring_[p & (kQueueSize - 1)] = std::move(batch);
    producer_.store(p + 1, std::memory_order_release);
    std::lock_guard lock{not_empty_mutex_};
    not_empty_.notify_one();
}

std::shared_ptr<AjmBatch> AjmBatchQueue::Pop(std::stop_token stop) {
    Poll(
        [&] {
            return producer_.load(std::memory_order_acquire) != consumer_.load(std::memory_order_relaxed) ||
                   stop.stop_requested();
        },
        [](s64 polled) { return polled < kHandOffSpinNs; });
    {
        std::unique_lock lock{not_empty_mutex_};
        if (!not_empty_.wait(lock, stop, [&] {
                return producer_.load(std::memory_order_acquire) != consumer_.load(std::memory_order_relaxed);
            })) {
            return nullptr;
        }
    }
    const u64 c = consumer_.load(std::memory_order_relaxed);
    std::shared_ptr<AjmBatch> batch = std::move(ring_[c & (kQueueSize - 1)]);
    consumer_.store(c + 1, std::memory_order_release);
    std::lock_guard lock{not_full_mutex_};
    not_full_.notify_one();
    return batch;
}

void AjmBatchQueue::Clear() {
    for (auto& slot : ring_) {
        slot.reset();
    }
}

AjmContext::AjmContext() {
    worker_ = std::jthread([this](std::stop_token stop) { WorkerLoop(stop); });
}

AjmContext::~AjmContext() {
    worker_.request_stop();
    if (worker_.joinable()) {
        worker_.join();
    }
    queue_.Clear();
}

void AjmContext::WorkerLoop(std::stop_token stop) {
    // Raising the priority needs privileges the host does not give; the worker runs at the
    // normal priority.
    Common::SetCurrentThreadName("brinePS4:AjmWorker");
    while (!stop.stop_requested()) {
        std::shared_ptr<AjmBatch> batch = queue_.Pop(stop);
        if (!batch) {
            break;
        }
        u32 expected = AjmBatch::Queued;
        if (batch->state.compare_exchange_strong(expected, AjmBatch::Processing, std::memory_order_acq_rel)) {
            ProcessBatch(*batch);
        }
        batch->finished.store(1, std::memory_order_release);
        Host::WakeByAddressSingle(&batch->finished);
    }
}

s32 AjmContext::Submit(std::shared_ptr<AjmBatch> batch, u32* out_id) {
    {
        std::unique_lock lock{batches.lock};
        const u32 id = batches.Insert(batch);
        if (id == 0) {
            return ORBIS_AJM_ERROR_OUT_OF_RESOURCES;
        }
        batch->id = id;
    }
    *out_id = batch->id;
    if (batch->jobs.empty()) {
        batch->finished.store(1, std::memory_order_release);
        return 0;
    }
    queue_.Push(std::move(batch));
    return 0;
}

s32 AjmContext::Wait(u32 id, u32 timeout_ms) {
    std::shared_ptr<AjmBatch> batch;
    {
        std::shared_lock lock{batches.lock};
        batch = batches.Find(id);
    }
    if (!batch) {
        return ORBIS_AJM_ERROR_INVALID_BATCH;
    }
    bool was_waiting = false;
    if (!batch->waiting.compare_exchange_strong(was_waiting, true)) {
        return ORBIS_AJM_ERROR_BUSY;
    }
    if (timeout_ms == 0xFFFFFFFFu) {
        PollFinished(*batch, kRunningSpinNs);
        while (batch->finished.exchange(0, std::memory_order_acq_rel) != 1) {
            Host::WaitOnAddress(&batch->finished, 0);
        }
    } else {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        if (timeout_ms != 0) { // a timeout of 0 only polls
            PollFinished(*batch, s64{timeout_ms} * 1'000'000);
        }
        while (batch->finished.exchange(0, std::memory_order_acq_rel) != 1) {
            const auto now = Clock::now();
            if (now >= deadline) {
                batch->waiting.store(false);
                return ORBIS_AJM_ERROR_IN_PROGRESS;
            }
            const s64 left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
            Host::WaitOnAddress(&batch->finished, 0, left);
        }
    }
    {
        std::unique_lock lock{batches.lock};
        if (batches.Find(id) == batch) {
            batches.Remove(id);
        }
    }
    return batch->state.load() == AjmBatch::Cancelled ? ORBIS_AJM_ERROR_CANCELLED : 0;
}

s32 AjmContext::Cancel(u32 id) {
    std::shared_ptr<AjmBatch> batch;
    {
        std::shared_lock lock{batches.lock};
        batch = batches.Find(id);
    }
    if (!batch) {
        return ORBIS_AJM_ERROR_INVALID_BATCH;
    }
    u32 expected = AjmBatch::Queued;
    batch->state.compare_exchange_strong(expected, AjmBatch::Cancelled);
    return 0;
}

namespace {

// Writes as much of `value` as the record's room holds.
template <typename T>
void Put(const OutputRecord& record, const T& value) {
    if (record) {
        std::memcpy(reinterpret_cast<void*>(record.address), &value, std::min<u32>(record.room, sizeof(T)));
    }
}

void PutResult(const OutputRecord& record, u32 result, u32 internal) {
    if (record) {
        Put(record, AjmSidebandResult{static_cast<s32>(result), static_cast<s32>(internal)});
    }
}

void RunStatisticsJob(const AjmJob& job) {
    if (job.stat_engine) {
        std::vector<float> values(job.stat_engine.room / 4, 0.01f);
        if (!values.empty()) {
            values[0] = 0.05f;
            std::memcpy(reinterpret_cast<void*>(job.stat_engine.address), values.data(), values.size() * 4);
        }
    }
    if (job.stat_engine_per_codec) {
        Put(job.stat_engine_per_codec, AjmSidebandStatisticsEnginePerCodec{1, 1, {}, 0.01f});
    }
    if (job.stat_memory) {
        Put(job.stat_memory, AjmSidebandStatisticsMemory{{0x400000, 0x400000, 0x4200, 0x2000, 0x2000, 0x400}});
    }
}

// A job's gapless parameters (total t, skip s) against what the instance has already done.
bool UpdateGapless(AjmInstanceGapless& g, const AjmSidebandGaplessDecode& p) {
    bool ok = true;
    const u32 t = p.total_samples;
    const u16 s = p.skip_samples;
    if (t != 0 || s == 0) {
        const u32 consumed = g.init.total_samples - g.current.total_samples;
        if (t < consumed) {
            LOG_WARNING(Lib_Ajm, "ORBIS_AJM_RESULT_INVALID_PARAMETER");
            ok = false;
        } else {
            g.current.total_samples = g.current.total_samples - g.init.total_samples + t;
            g.init.total_samples = t;
        }
    }
    if (s != 0 || t == 0) {
        const s32 skipped = static_cast<s32>(g.init.skip_samples) - static_cast<s32>(g.current.skip_samples);
        if (skipped > static_cast<s32>(s)) {
            LOG_WARNING(Lib_Ajm, "ORBIS_AJM_RESULT_INVALID_PARAMETER");
            ok = false;
        } else {
            g.current.skip_samples = static_cast<u16>(g.current.skip_samples - g.init.skip_samples + s);
            g.init.skip_samples = s;
        }
    }
    return ok;
}

} // namespace

void AjmContext::ProcessBatch(AjmBatch& batch) {
    for (AjmJob& job : batch.jobs) {
        LOG_TRACE(Lib_Ajm, "Processing job {} for instance {}. flags = {:#x}", batch.id, job.instance, job.flags);
        if (job.instance == kStatisticsInstance) {
            RunStatisticsJob(job);
        } else {
            RunDecodingJob(batch.id, job);
        }
    }
}

void AjmContext::RunDecodingJob(u32, AjmJob& job) {
    std::shared_ptr<AjmInstance> instance;
    {
        std::shared_lock lock{instances.lock};
        instance = instances.Find(job.instance & 0x3FFF);
    }
    if (!instance) {
        // A job on a destroyed (or never created) instance does nothing but say so.
        PutResult(job.result, ORBIS_AJM_RESULT_INVALID_PARAMETER, 0);
        return;
    }
    AjmCodec& codec = *instance->codec;
    u32 result = 0;
    u32 internal = 0;
    if (job.flags & kFlagReset) {
        LOG_TRACE(Lib_Ajm, "Resetting instance {}", job.instance);
        instance->decoded_samples = 0;
        instance->gapless.current = {instance->gapless.init.total_samples, instance->gapless.init.skip_samples, 0};
        codec.Reset();
    }
    if (job.initialize_parameter) {
        LOG_TRACE(Lib_Ajm, "Initializing instance {}", job.instance);
        codec.Initialize(&*job.initialize_parameter, sizeof(u64));
    }
    if (job.resample_parameters) {
        LOG_ERROR(Lib_Ajm, "Unimplemented: resample parameters");
        instance->resample_parameters = *job.resample_parameters;
    }
    if (job.format) {
        LOG_ERROR(Lib_Ajm, "Unimplemented: format parameters");
        instance->format = *job.format;
    }
    if (job.gapless && !UpdateGapless(instance->gapless, *job.gapless)) {
        result |= ORBIS_AJM_RESULT_INVALID_PARAMETER;
    }

    u64 total_output = 0;
    for (const AjmOutputEntry& entry : job.outputs) {
        total_output += entry.size;
    }
    SparseOutputBuffer output{job.outputs};
    std::span<const u8> input{job.input};
    u32 frames = 0;
    AjmInstanceGapless& gapless = instance->gapless;
    while (!job.input.empty()) {
        bool check_room = true;
        if (gapless.init.total_samples != 0 && gapless.current.total_samples == 0) {
            if (instance->flags & (1ull << 10)) {
                gapless.current = {gapless.init.total_samples, gapless.init.skip_samples, 0};
                instance->decoded_samples = 0;
            } else {
                check_room = false;
            }
        }
        if (check_room) {
            const u64 free = output.Free();
            const u32 need = codec.GetNextFramePCMSize(gapless);
            if (free < need) {
                LOG_TRACE(Lib_Ajm, "ORBIS_AJM_RESULT_NOT_ENOUGH_ROOM ({} < {})", free, need);
                result |= ORBIS_AJM_RESULT_NOT_ENOUGH_ROOM;
            }
        }
        // A step needs input even when the codec asks for none: a stream whose frames outgrow
        // its superframe leaves the ATRAC9 codec wanting 0 bytes, and a multiple-frame job would
        // then run empty steps for good.
        if (input.empty() || input.size() < codec.GetNextFrameSize()) {
            result |= ORBIS_AJM_RESULT_NOT_ENOUGH_DATA;
        }
        if (result != 0) {
            break;
        }
        const DecoderResult r = codec.ProcessData(input, output, gapless);
        instance->decoded_samples = (r.is_reset ? 0 : instance->decoded_samples) + r.samples_written;
        frames += r.frames_decoded;
        if (r.result != 0) {
            result |= r.result;
            internal = r.internal_result;
            break;
        }
        if ((job.flags & kFlagMultipleFrames) == 0) {
            break;
        }
    }

    PutResult(job.result, result, internal);
    Put(job.mframe, AjmSidebandMFrame{frames, 0});
    Put(job.stream, AjmSidebandStream{static_cast<u32>(job.input.size() - input.size()),
                                      static_cast<u32>(total_output - output.Free()),
                                      static_cast<u64>(instance->decoded_samples)});
    if (job.format_out) {
        Put(job.format_out, codec.GetSidebandFormat());
    }
    Put(job.gapless_out, gapless.current);
    if (job.codec_info) {
        u8 info[64] = {};
        const u32 n = codec.GetCodecInfo(std::span<u8>(info, std::min<u32>(job.codec_info.room, sizeof(info))));
        std::memcpy(reinterpret_cast<void*>(job.codec_info.address), info, n);
    }
}

} // namespace Libraries::Ajm
