#include "orbis/internals/audio_out/port_thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fmt/format.h>

#include "diagnostics/video_trace.h"
#include "host/thread.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"
#include "orbis/internals/audio_out/audio_backend.h"
#include "orbis/internals/kernel/time/kernel_time.h"

namespace Libraries::AudioOut {

namespace {

s64 SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void PreciseSleepNs(PortOut&, s64 ns) { Common::PreciseSleep(ns, nullptr, false, true); }

constexpr PortClock kHostClock{&SteadyNs, &PreciseSleepNs};
std::atomic<const PortClock*> g_clock{&kHostClock};
std::atomic<bool> g_priority_refusal_logged{false};

} // namespace

void SetPortClockForTest(const PortClock* clock) { g_clock.store(clock != nullptr ? clock : &kHostClock); }

PortClock PortClockForNewPort() { return *g_clock.load(); }

void PortOutputLoop(std::stop_token stop, std::shared_ptr<PortOut> port, PortClock clock) {
    Common::SetCurrentThreadName(fmt::format("brinePS4:AudioOutputThread:{}", fmt::ptr(port.get())));
    // The thread starts with the nice value of the game thread that opened the port; it keeps the
    // game's audio clock, so it asks for the highest level. Ordinary users are refused: logged
    // once, and the port plays at the level it has.
    if (!Host::SetCurrentThreadPriority(Host::ThreadPriority::Highest) && !g_priority_refusal_logged.exchange(true)) {
        LOG_WARNING(Lib_AudioOut, "The host refused a higher priority for the audio output threads");
    }
    const s64 period = static_cast<s64>(u64{port->buffer_frames} * 1'000'000'000ull / port->sample_rate);
    const s64 half = period / 2;
    s64 sleep = 0;
    for (;;) {
        const s64 t0 = clock.now_ns();
        if (sleep > 0) {
            clock.sleep_ns(*port, sleep);
        }
        const s64 t1 = clock.now_ns();
        s64 error = sleep - (t1 - t0);
        // Traced as lateness (positive when the sleep overran), which is how the rows are read.
        Zeph::VideoTrace::Event(7, port.get(), -error);
        bool follower_tick = false;
        {
            std::unique_lock lock{port->mutex};
            if (!port->impl || stop.stop_requested()) {
                break;
            }
            Zeph::VideoTrace::Event(8, port.get(), port->output_ready ? 1 : 0);
            if (!port->output_ready) {
                if (port->follower) {
                    port->output_cv.wait(lock, stop, [&] { return port->output_ready || !port->follower || port->closing; });
                    if (!port->impl || port->closing || stop.stop_requested()) {
                        break;
                    }
                    follower_tick = true;
                } else if (error < -half) {
                    // Far behind with nothing to play: wait a period for the game rather than spin.
                    const bool woke = port->output_cv.wait_for(lock, stop, std::chrono::nanoseconds{period},
                                                               [&] { return port->output_ready || port->closing; });
                    if (stop.stop_requested()) {
                        break;
                    }
                    if (!woke) {
                        error = period;
                    }
                }
            }
            if (port->output_ready) {
                Zeph::VideoTrace::Event(9, port.get(), 0);
                port->impl->Output(port->output_buffer.data());
                Zeph::VideoTrace::Event(10, port.get(), 0);
                port->output_ready = false;
                port->last_output_time = Kernel::sceKernelGetProcessTime();
            }
        }
        port->Notify();
        if (stop.stop_requested()) {
            break;
        }
        // t1 + error is when this tick meant to wake, so ticks keep a fixed schedule; a deficit
        // is carried for at most four periods.
        sleep = follower_tick ? period : std::clamp(t1 + period + error - clock.now_ns(), -4 * period, period);
    }
    {
        std::scoped_lock lock{port->mutex};
        port->closing = true;
        port->output_ready = false;
    }
    port->Notify();
}

} // namespace Libraries::AudioOut
