/*
 * Predicts shader variants by running setup and analysis side by side. The catalog's programs are
 * registered and sealed, worker threads prepare them while the calling thread builds the
 * configuration list, and a flag then lets the workers analyse that list. Once they are joined,
 * the calling thread merges their outputs, keeps one variant per input key and, if asked, joins
 * the pipeline pairs. The workers hold pointers to the list and to locals of DeriveContract, so
 * the list may change only before the flag is set and no path may leave without joining them.
 */
#include "gpu/aot/contract.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <chrono>
#include <cstdio>

#include "gpu/aot/configuration_setup.h"
#include "gpu/aot/pair_derivation.h"

namespace Gpu::Aot {

namespace {

// A steady clock, because only differences are used and a change of the system time must not
// disturb them.
std::uint64_t NowNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace

// Counts of a 2, b 5 and c 5 come out as 5 c, 5 b, 2 a. The count goes first in the pair because
// the report prints it first.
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

    // The workers analyse every program of the catalog while this thread sets up the
    // configurations; then they take the configurations, ordered by program.
    PreparedPrograms prepared;
    for (const EmbeddedProgram& p : catalog.embedded) {
        // These are the pixel, vertex and compute stages that the configuration setup handles;
        // programs of other stages get no configuration and need no preparation.
        if (catalog.eboot != nullptr && (p.stage == 0 || p.stage == 1 || p.stage == 4)) {
            prepared.Add(*catalog.eboot, p);
        }
    }
    for (const WadScan& wad : catalog.wads) {
        if (wad.file == nullptr) {
            continue;
        }
        for (const WadProgramPair& pair : wad.pairs) {
            if (pair.vertex) {
                prepared.Add(*wad.file, *pair.vertex);
            }
            if (pair.pixel) {
                prepared.Add(*wad.file, *pair.pixel);
            }
        }
    }
    // Every Add comes before this, and this before the first thread starts, since the workers
    // share the object.
    prepared.Seal();

    std::vector<Configuration> list;
    // Sized once and never grown, because each job keeps a pointer to it. With 0 workers there are
    // no outputs: the setup still runs and reports, but no variant is added.
    std::vector<WorkerOutput> outputs(options.workers);
    std::atomic<std::uint64_t> nextProgram{0};
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> listReady{false};
    std::vector<AnalysisJob> jobs(options.workers);
    for (std::uint32_t i = 0; i < options.workers; ++i) {
        AnalysisJob& job = jobs[i];
        job.worker = i;
        job.next = &next;
        // Still empty at this point; a worker may read it only after listReady is set.
        job.configurations = &list;
        job.noFormatlessReads = options.noFormatlessReads;
        job.noFloatPreserve = options.noFloatPreserve;
        job.defaultTexture = &defaultTexture;
        job.outputs = &outputs;
        job.pairHalves = pairs != nullptr;
        job.recognitions = options.recognitions;
        job.prepared = &prepared;
    }
    const auto work = [&](const AnalysisJob& job) {
        prepared.PrepareSome(job, nextProgram);
        prepared.WaitForAll();
        // The acquire pairs with the release store below, so a worker that sees true also sees the
        // finished list. The wait returns at once if the flag is already set.
        listReady.wait(false, std::memory_order_acquire);
        AnalysisWorker(job);
    };
    std::vector<std::thread> threads;
    threads.reserve(options.workers);
    std::exception_ptr notStarted;
    try {
        for (std::uint32_t i = 0; i < options.workers; ++i) {
            threads.emplace_back(work, std::cref(jobs[i]));
        }
    } catch (...) {
        // Threads already started must be joined before their vector is destroyed, or the program
        // terminates. The exception is therefore held back until after the release.
        notStarted = std::current_exception();
    }
    // Sets the flag before waking the waiters, then joins. It must run exactly once on either path
    // out of the setup: without it the workers wait forever, and a second join would throw.
    const auto release = [&] {
        listReady.store(true, std::memory_order_release);
        listReady.notify_all();
        for (std::thread& t : threads) {
            t.join();
        }
    };

    SetupFailures setup;
    std::vector<PairSource> sources;
    try {
        {
            // The inner scope ends the set, which fills the list, before the list is reordered
            // below.
            ConfigurationSet set(list);
            SetUpConfigurations(catalog, set, setup, pairs != nullptr ? &sources : nullptr, defaultTexture);
        }
        std::fprintf(stderr, "AOT: contract: %zu configurations from %.1f s of setup (%zu setup failures)\n",
                     list.size(), seconds(), static_cast<std::size_t>(setup.total));
        for (const auto& [text, count] : setup.counts) {
            std::fprintf(stderr, "AOT:   setup: %u %s\n", count, text.c_str());
        }
        OrderByProgram(list);
    } catch (...) {
        // The workers still have to be released, so they are given an empty list instead of a
        // half-built one.
        list.clear();
        release();
        throw;
    }
    release();
    if (notStarted) {
        std::rethrow_exception(notStarted);
    }

    std::map<std::string, std::uint32_t> reasons;
    std::size_t total = 0;
    for (WorkerOutput& out : outputs) {
        total += out.variants.size();
        for (const auto& [text, count] : out.failures) {
            reasons[text] += count;
        }
    }
    // Embedded programs (tag -1) first; the place in the workers' lists, taken one after the
    // other, breaks ties, so that one catalog always keeps the same variant of equal keys whatever
    // the number of workers. The places are sorted, not the variants, which are moved once.
    struct Place {
        std::uint32_t tag;
        std::uint64_t key;
        std::uint32_t worker;
        std::uint32_t index;
        auto operator<=>(const Place&) const = default;
    };
    std::vector<Place> order;
    order.reserve(total);
    for (std::uint32_t w = 0; w < outputs.size(); ++w) {
        const std::vector<Variant>& list = outputs[w].variants;
        for (std::uint32_t i = 0; i < list.size(); ++i) {
            // The addition turns tag -1 into 0 and WAD 0 into 1, which is what puts embedded
            // programs first in an unsigned comparison.
            order.push_back({static_cast<std::uint32_t>(list[i].tag) + 1, list[i].inputKey, w, i});
        }
    }
    // Each key keeps its first place in that order and the union of its duplicates' path masks:
    // by key first to find them, then back into the order.
    std::sort(order.begin(), order.end(), [](const Place& a, const Place& b) {
        // Equal keys become neighbours, and within such a run the full order decides, so the first
        // place of a run is the one to keep.
        return a.key != b.key ? a.key < b.key : a < b;
    });
    std::size_t keptCount = 0;
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i + 1;
        // Masks 1 and 4 of two duplicates leave the kept variant with 5, so no path that led to
        // the key is lost.
        std::uint32_t mask = outputs[order[i].worker].variants[order[i].index].pathMask;
        for (; j < order.size() && order[j].key == order[i].key; ++j) {
            mask |= outputs[order[j].worker].variants[order[j].index].pathMask;
        }
        outputs[order[i].worker].variants[order[i].index].pathMask = mask;
        // Compacts in place: keptCount never passes i, so no unread place is overwritten.
        order[keptCount++] = order[i];
        i = j;
    }
    order.resize(keptCount);
    std::sort(order.begin(), order.end());
    variants.reserve(variants.size() + order.size());
    for (const Place& p : order) {
        // Variants the caller already had stay in front and are not compared with the new ones.
        variants.push_back(std::move(outputs[p.worker].variants[p.index]));
    }
    for (WorkerOutput& out : outputs) {
        // Frees the duplicates that were not moved before the pairs are built; the pair halves are
        // still needed.
        out.variants = {};
    }
    std::fprintf(stderr, "AOT: contract: %zu variants from %zu configurations (%.1f s)\n", variants.size(),
                 list.size(), seconds());
    if (pairs != nullptr) {
        std::vector<std::vector<PairHalf>> halves;
        halves.reserve(outputs.size());
        for (WorkerOutput& out : outputs) {
            // Keeps one list per worker, in worker order.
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
