#pragma once
// Our work and its reference timed side by side in one benchmark run: every round times one call
// of each, alternating which goes first, so that a change of machine load falls on both. The
// figures are the per-round ratios ours / reference, their minimum and median.
#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

namespace Bench {

class SideBySide {
public:
    template <typename Ours, typename Reference>
    void Round(Ours&& ours, Reference&& reference) {
        RoundReported(ours, [&] { return Seconds(reference); });
    }

    // The same with a reference that times itself and returns its seconds (one in another
    // process, whose hand-over would otherwise count against it).
    template <typename Ours, typename Reference>
    void RoundReported(Ours&& ours, Reference&& reference) {
        double a = 0;
        double b = 0;
        if (ratios_.size() % 2 == 0) {
            a = Seconds(ours);
            b = reference();
        } else {
            b = reference();
            a = Seconds(ours);
        }
        ours_ += a;
        reference_ += b;
        ratios_.push_back(b > 0 ? a / b : 0);
    }

    // Sets the counters ratio_min, ratio_median, ours_ms and reference_ms (means per round).
    void Report(benchmark::State& state) {
        if (ratios_.empty()) {
            return;
        }
        std::vector<double> sorted = ratios_;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        const double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
        state.counters["ratio_min"] = sorted.front();
        state.counters["ratio_median"] = median;
        state.counters["ours_ms"] = 1e3 * ours_ / static_cast<double>(n);
        state.counters["reference_ms"] = 1e3 * reference_ / static_cast<double>(n);
    }

private:
    template <typename F>
    static double Seconds(F& f) {
        const auto start = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    std::vector<double> ratios_;
    double ours_ = 0;
    double reference_ = 0;
};

} // namespace Bench
