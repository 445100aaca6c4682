// Retirement of the frame in flight: a bounded wait for its fence, its results into guest memory
// and its retirement work, the glitch capture's findings and the GPU timings; the poll between
// submissions; the GPU-hang report.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "gpu/vulkan/frame/frame_record.h"
#include "diagnostics/gpu_profiler.h"
#include "host/clock.h"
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
        // The work is moved out under the lock but run after its release, so that it may take the
        // mutex itself.
        done = std::move(p.frameDone);
        // A moved-from function has an unspecified state, so it is emptied explicitly.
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
    // The exchange lets only the first caller report. `WaitFrame` tests the same flag, so frames
    // waited for after a hang are abandoned too.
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

// The u32 at `address` in the newest read-back of `set` that holds it.
std::optional<u32> ReadbackValue(const FrameSetExtras& set, u64 address) {
    if (set.readback.mapped == nullptr) {
        return std::nullopt;
    }
    // Searched from the back, so that where read-backs overlap the latest one added wins.
    for (auto it = set.readbacks.rbegin(); it != set.readbacks.rend(); ++it) {
        // All four bytes must lie inside: a read-back of 16 bytes at 0x1000 answers up to address
        // 0x100C.
        if (address < it->guest || address + 4 > it->guest + it->size) {
            continue;
        }
        // The distance into the guest range carries over to the buffer: offset 0x200 and 8 bytes
        // into the range give 0x208.
        const u64 at = it->offset + (address - it->guest);
        if (at + 4 > set.readback.size) {
            continue; // not a place in the buffer
        }
        u32 v;
        std::memcpy(&v, static_cast<const u8*>(set.readback.mapped) + at, sizeof(v));
        return v;
    }
    return std::nullopt;
}

// The glitch capture's records of the frame in flight become findings.
void CollectFindings(Renderer::Impl& s, FrameRecord& f, u64 frameNumber) {
    if (!s.switches.boom || s.boomCaptures.mapped == nullptr) {
        return;
    }
    // Set 1 belongs to the frame in flight and set 0 to the current one.
    const FrameSetExtras& flight = f.sets[1];
    const FrameSetExtras& current = f.sets[0];
    const u64 slotBytes = u64{kCaptureRecords} * kCaptureRecordBytes;
    // Each slot owns an equal share of the one capture buffer, and this slot's share must lie
    // wholly inside it.
    if ((u64{flight.slotIndex} + 1) * slotBytes > s.boomCaptures.size) {
        return;
    }
    // Only as many records are looked at as there are probe entries, and never more than the
    // slot's share holds.
    const u64 used = std::min<u64>(flight.boomProbes.size() / kProbeEntryBytes, kCaptureRecords);
    const std::span<u8> records(static_cast<u8*>(s.boomCaptures.mapped) + flight.slotIndex * slotBytes,
                                used * kCaptureRecordBytes);
    ExplodedLookups lookups;
    // The lookups refer to the frame sets without copying them, so the sets' lists must stay
    // unchanged until the findings are collected.
    lookups.inFirstRanges = [&flight](u64 a) {
        return std::any_of(flight.readbacks.begin(), flight.readbacks.end(),
                           [a](const Occlusion::Readback& r) { return a >= r.guest && a - r.guest < r.size; });
    };
    lookups.inSecondRanges = [&flight](u64 a) {
        return std::any_of(flight.writeBackRanges.begin(), flight.writeBackRanges.end(),
                           [a](const GuestRange& r) { return a >= r.begin && a < r.end; });
    };
    lookups.inFlightReadback = [&flight](u64 a) { return ReadbackValue(flight, a); };
    lookups.currentReadback = [&current](u64 a) { return ReadbackValue(current, a); };
    CollectExplodedVertices(records, flight.boomProbes, frameNumber, lookups, f.glitchFindings);
}

// The frame's phase times, and the timestamps of its passes, draws and dispatches.
void ReadTimings(Renderer::Impl& s, FrameRecord& f, u64 frameNumber) {
    const VkDevice device = s.queues.device;
    const double p = s.timestampToMs;
    const u32 slot = f.sets[1].slotIndex;
    if (s.frameTimestampPool != VK_NULL_HANDLE) {
        u64 t[6] = {};
        // Each slot has six queries, so slot 1 starts at query 6. No wait flag is given: if the
        // results are not ready the call fails and the previous phase times stay.
        if (vkGetQueryPoolResults(device, s.frameTimestampPool, 6 * slot, 6, sizeof(t), t, sizeof(u64),
                                  VK_QUERY_RESULT_64_BIT) == VK_SUCCESS) {
            // The gap between the second and third timestamps belongs to no phase.
            f.phaseTimes = {static_cast<double>(t[1] - t[0]) * p, static_cast<double>(t[3] - t[2]) * p,
                            static_cast<double>(t[4] - t[3]) * p, static_cast<double>(t[5] - t[4]) * p};
            if (s.switches.debugLevel > 0) {
                s.stats.Add([&f](FrameFigures& figures) {
                    for (size_t i = 0; i < figures.gpuMs.size(); ++i) {
                        figures.gpuMs[i] += f.phaseTimes[i];
                    }
                });
            }
        }
    }
    FrameSetExtras::Timing& timing = f.sets[1].timing;
    if (timing.mode == 0 || s.timestampPool == VK_NULL_HANDLE) {
        return;
    }
    // Cleared before the read, so that these timings are not taken a second time.
    timing.mode = 0;
    // A zone needs two timestamps and a record, so the scarcer of them decides: 10 timestamps with
    // 4 records make 4 zones and 11 results, three of which come before the zones' own.
    const u32 zones = std::min<u32>(timing.pairs / 2, static_cast<u32>(timing.records.size()));
    static thread_local std::vector<u64> results;
    results.assign(3 + 2 * zones, 0);
    Zeph::GpuProfiler::FrameTimes times;
    // A failed read does not return early; the profiler is told of it through `readFailed`.
    times.readFailed = vkGetQueryPoolResults(device, s.timestampPool, timing.base, static_cast<u32>(results.size()),
                                             results.size() * sizeof(u64), results.data(), sizeof(u64),
                                             VK_QUERY_RESULT_64_BIT) != VK_SUCCESS;
    times.t = results;
    static_assert(sizeof(TimingRecord) == Zeph::GpuProfiler::kDescriptorBytes);
    times.descriptors = {reinterpret_cast<const u8*>(timing.records.data()), zones * sizeof(TimingRecord)};
    times.zones = zones;
    times.msPerTick = p;
    times.frame = frameNumber;
    times.micros = static_cast<u64>(Host::SteadyNanos()) / 1000;
    Zeph::GpuProfiler::OnFrame(times);
}

bool Pending(Renderer::Impl& s, u64* frameNumber = nullptr) {
    // The number and the flag are read under one lock, so that both describe the same frame.
    std::lock_guard lock(s.retirement.frameDoneMutex);
    if (frameNumber != nullptr) {
        *frameNumber = s.retirement.pendingFrame.frameNumber;
    }
    return s.retirement.pendingFrame.pending;
}

} // namespace

// Blocks until the frame in flight is retired or given up, for at most `fenceBoundNs` of fence
// waiting. Whichever way it ends, no frame is left pending and the frame's retirement work has
// been run.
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
    // Starting from a timeout makes a bound of zero count as a hang without any wait.
    VkResult r = VK_TIMEOUT;
    u64 waited = 0;
    while (waited < f.fenceBoundNs) {
        // The last slice is shortened to meet the bound: a bound of 10 with slices of 4 waits 4, 4
        // and 2. The slice must be above zero for the loop to advance.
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
    // The flag is tested rather than `r`, so a fault reported earlier also drops a frame whose
    // fence did signal.
    if (s.deviceLostReported.load()) {
        Abandon(s, f);
        return;
    }
    if (r != VK_SUCCESS) {
        // Nothing more can be learnt of this frame; its work is released as if it had finished.
        s.reports.NoteIssue(fmt::format("frame fence wait failed ({})", static_cast<s32>(r)));
    }
    // Vulkan requires a fence to be unsignalled when it is submitted again.
    f.calls.resetFence(device, fence);
    const bool timed = s.switches.debugLevel > 0;
    const s64 readbackStart = timed ? Host::SteadyNanos() : 0;
    std::function<void()> done;
    {
        std::lock_guard lock(s.retirement.frameDoneMutex);
        // The results are read before the lists that describe them are cleared, and before `done`
        // runs, so that work released by it finds them in place.
        s.occlusion.ReadOcclusionResults(done);
        s.retirement.pendingFrame.pending = false;
        s.frame.frameInFlight = false;
        s.occlusion.queryAddresses.clear();
        s.occlusion.readbacks.clear();
    }
    // Run outside the lock, as in `Abandon`.
    if (done) {
        done();
    }
    if (timed) {
        const double ms = static_cast<double>(Host::SteadyNanos() - readbackStart) / 1e6;
        s.stats.Add([ms](FrameFigures& figures) { figures.phaseMs[FrameFigures::Readback] += ms; });
    }
    if (f.hooks.recycleBindless) {
        f.hooks.recycleBindless();
    }
    CollectFindings(s, f, frameNumber);
    ReadTimings(s, f, frameNumber);
    // The findings look addresses up in these two lists, so they are cleared only after
    // `CollectFindings`.
    f.sets[1].readbacks.clear();
    f.sets[1].writeBackRanges.clear();
}

// Never waits for an unfinished frame; true means that none is left in flight.
bool PollFrame(Renderer::Impl& s) {
    FrameRecord& f = FrameOf(s);
    if (!Pending(s)) {
        return true;
    }
    const VkResult r = f.calls.fenceStatus(s.queues.device, s.slots[1].fence);
    if (r == VK_SUCCESS) {
        // The fence has already signalled, so the wait inside returns at once and the ordinary
        // retirement follows.
        WaitFrame(s);
        return true;
    }
    if (r == VK_ERROR_DEVICE_LOST) {
        s.CheckDeviceLost("fence status", r);
        // A lost device will not deliver this frame's results, so only its retirement work is run.
        Abandon(s, f);
        return true;
    }
    // The frame stays pending, and a later poll or wait retires it.
    return false;
}

} // namespace Gpu
