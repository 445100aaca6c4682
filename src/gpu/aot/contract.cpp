#include "gpu/aot/contract.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_map>

#include "gpu/aot/configuration_setup.h"
#include "gpu/aot/pair_derivation.h"
#include "gpu/aot/worker_group.h"

namespace Gpu::Aot {

namespace {

std::uint64_t NowNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace

std::vector<std::pair<std::uint32_t, std::string>> ConvertReasons(const std::map<std::string, std::uint32_t>& counts) {
    std::vector<std::pair<std::uint32_t, std::string>> list;
    list.reserve(counts.size());
    for (const auto& [text, count] : counts) {
        list.emplace_back(count, text);
    }
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    return list;
}

void DeriveContract(const Catalog& catalog, const ContractOptions& options, std::vector<Variant>& variants,
                    std::vector<PipelinePair>* pairs) {
    const std::uint64_t start = NowNs();
    const auto seconds = [&] { return static_cast<double>(NowNs() - start) / 1e9; };
    const WadTexture defaultTexture = DefaultTextureDescription();

    std::vector<Configuration> list;
    SetupFailures setup;
    std::vector<PairSource> sources;
    {
        ConfigurationSet set(list);
        SetUpConfigurations(catalog, set, setup, pairs != nullptr ? &sources : nullptr, defaultTexture);
    }
    std::fprintf(stderr, "AOT: contract: %zu configurations from %.1f s of setup (%zu setup failures)\n", list.size(),
                 seconds(), static_cast<std::size_t>(setup.total));
    for (const auto& [text, count] : setup.counts) {
        std::fprintf(stderr, "AOT:   setup: %u %s\n", count, text.c_str());
    }
    OrderByProgram(list);

    std::vector<WorkerOutput> outputs(options.workers);
    std::atomic<std::uint64_t> next{0};
    std::vector<AnalysisJob> jobs(options.workers);
    for (std::uint32_t i = 0; i < options.workers; ++i) {
        AnalysisJob& job = jobs[i];
        job.worker = i;
        job.next = &next;
        job.configurations = &list;
        job.noFormatlessReads = options.noFormatlessReads;
        job.noFloatPreserve = options.noFloatPreserve;
        job.defaultTexture = &defaultTexture;
        job.outputs = &outputs;
        job.pairHalves = pairs != nullptr;
        job.recognitions = options.recognitions;
    }
    std::uint32_t started = 0;
    RunWorkerGroup(options.workers,
                   [&](std::thread& thread) { thread = std::thread(AnalysisWorker, std::cref(jobs[started++])); });

    std::vector<Variant> all;
    std::map<std::string, std::uint32_t> reasons;
    for (WorkerOutput& out : outputs) {
        std::move(out.variants.begin(), out.variants.end(), std::back_inserter(all));
        out.variants = {};
        for (const auto& [text, count] : out.failures) {
            reasons[text] += count;
        }
    }
    // Embedded programs (tag -1) first; the place in the merged list breaks ties, so that one
    // catalog always keeps the same variant of equal keys whatever the number of workers. The
    // order is sorted, not the variants, which are moved once.
    struct Place {
        std::uint32_t tag;
        std::uint64_t key;
        std::size_t index;
        auto operator<=>(const Place&) const = default;
    };
    std::vector<Place> order;
    order.reserve(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        order.push_back({static_cast<std::uint32_t>(all[i].tag) + 1, all[i].inputKey, i});
    }
    std::sort(order.begin(), order.end());
    std::unordered_map<std::uint64_t, std::size_t> kept;
    kept.reserve(all.size());
    for (const Place& p : order) {
        Variant& v = all[p.index];
        const auto [it, added] = kept.try_emplace(v.inputKey, variants.size());
        if (added) {
            variants.push_back(std::move(v));
        } else {
            variants[it->second].pathMask |= v.pathMask;
        }
    }
    std::fprintf(stderr, "AOT: contract: %zu variants from %zu configurations (%.1f s)\n", variants.size(),
                 list.size(), seconds());
    if (pairs != nullptr) {
        std::vector<std::vector<PairHalf>> halves;
        halves.reserve(outputs.size());
        for (WorkerOutput& out : outputs) {
            halves.push_back(std::move(out.halves));
        }
        JoinPairs(sources, halves, catalog.tables, *pairs);
        std::fprintf(stderr, "AOT: contract: %zu pipeline pairs derived\n", pairs->size());
    }
    const auto report = ConvertReasons(reasons);
    for (std::size_t i = 0; i < report.size() && i < kConvertReasonLines; ++i) {
        std::fprintf(stderr, "AOT:   convert: %u %s\n", report[i].first, report[i].second.c_str());
    }
    if (report.size() > kConvertReasonLines) {
        std::fprintf(stderr, "AOT:   convert: ... and %zu more reasons\n", report.size() - kConvertReasonLines);
    }
}

} // namespace Gpu::Aot
