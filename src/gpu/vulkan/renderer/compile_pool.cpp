// The compile workers and the stage compile jobs they run: two queues, urgent work first, with
// what changed since the last request of the same program logged beside each finished compile.
#include <chrono>
#include <cstddef>
#include <future>
#include <system_error>

#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "host/thread.h"

namespace Gpu {

namespace {

// Only the first lowering takes: an ordinary user cannot raise it again.
void SetWorkerPriority(bool belowNormal) {
    // The flag is kept per thread and never cleared, so a worker that was lowered once stays
    // lowered for the rest of its life, even if the mode later changes.
    thread_local bool lowered = false;
    if (belowNormal && !lowered) {
        Host::LowerCurrentThreadPriority();
        lowered = true;
    }
}

// The standard lets hardware_concurrency return 0 when the count is unknown; the pool needs at
// least one worker or its jobs would never run.
u32 HostThreads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

} // namespace

// Takes the job over and sees that it is called once: with true on a worker, or with false if the
// pool drops it. False is returned when the drop happens here, and then the job has already run on
// the caller's thread. The lock is released before that call because the job may wake code that
// enters Enqueue again. Queue 0 is the urgent one; any other number goes to queue 1.
bool CompilePool::Enqueue(Job job, int queue) {
    {
        std::unique_lock lock(mutex);
        if (stop) {
            lock.unlock();
            job(false);
            return false;
        }
        // Workers start with the first job, so a pool that is never used costs no threads.
        if (workers.empty()) {
            const u32 count = workerCount != 0 ? workerCount : HostThreads();
            // Running short of threads is fatal only if none started. If 8 were wanted and the
            // sixth fails, the pool goes on with 5; if the first fails, the job is dropped and the
            // next Enqueue tries again.
            try {
                for (u32 i = 0; i < count; ++i) {
                    workers.emplace_back([this] { WorkerMain(); });
                }
            } catch (const std::system_error&) {
                if (workers.empty()) {
                    lock.unlock();
                    job(false);
                    return false;
                }
            }
        }
        queues[queue == 0 ? 0 : 1].push_back(std::move(job));
    }
    condition.notify_one();
    return true;
}

void CompilePool::WorkerMain() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex);
            condition.wait(lock, [this] { return stop || !queues[0].empty() || !queues[1].empty(); });
            // Stop is tested before the queues, so jobs still waiting are not started; Stop has
            // taken them out and drops them itself.
            if (stop) {
                return;
            }
            // Queue 1 is served only while queue 0 is empty, and each queue is first in, first
            // out. If a background job was queued before an urgent one, the urgent one still runs
            // first.
            std::deque<Job>& from = queues[0].empty() ? queues[1] : queues[0];
            job = std::move(from.front());
            from.pop_front();
        }
        // The mode is read again for each job, so a change reaches a worker with its next job. The
        // job itself runs without the lock, which lets other workers and Enqueue go on meanwhile.
        SetWorkerPriority(CompileMode().load(std::memory_order_relaxed) == 1);
        job(true);
    }
}

// Setting stop and emptying the queues under one lock means no job can slip in between. Jobs
// already running are finished, since join waits for them. The workers list is then used without
// the lock, because Enqueue no longer touches it once stop is set. It must not be called from a
// worker, which would have to join itself.
void CompilePool::Stop() {
    std::array<std::deque<Job>, 2> left;
    {
        std::lock_guard lock(mutex);
        stop = true;
        left.swap(queues);
    }
    condition.notify_all();
    for (std::thread& t : workers) {
        t.join();
    }
    workers.clear();
    // Outside the lock: a dropped job may wake waiters that queue more, which Enqueue drops.
    for (auto& queue : left) {
        for (Job& job : queue) {
            job(false);
        }
    }
}

// Keeps the latest kLimit records: when full, the oldest makes room and is counted in dropped_.
// Take does not reset that count, so it covers the whole life of the log.
void CompileLog::Append(const CompileRecord& record) {
    std::lock_guard lock(mutex_);
    if (records_.size() == kLimit) {
        records_.pop_front();
        ++dropped_;
    }
    records_.push_back(record);
}

std::vector<CompileRecord> CompileLog::Take() {
    std::lock_guard lock(mutex_);
    std::vector<CompileRecord> out(records_.begin(), records_.end());
    records_.clear();
    return out;
}

u64 CompileLog::Dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

// Packs a slot into one number for the compile log, low bits first: dim in bits 0 to 3, numClass
// from 4, four single flags in 8 to 11, dataFormat from 12, numFormat from 16, swizzle from 20 and
// special from 32. A slot with dim 1, numClass 2 and srgb set, all else zero, gives 0x421.
u64 CompactSlot(const Gcn::SlotSpec& s) {
    return static_cast<u64>(s.dim & 0xF) | static_cast<u64>(s.numClass & 0xF) << 4 |
           static_cast<u64>(s.unnormalized & 1) << 8 | static_cast<u64>(s.degamma & 1) << 9 |
           static_cast<u64>(s.srgb & 1) << 10 | static_cast<u64>(s.hasFormat & 1) << 11 |
           static_cast<u64>(s.dataFormat) << 12 | static_cast<u64>(s.numFormat) << 16 |
           static_cast<u64>(s.swizzle & 0xFFF) << 20 | static_cast<u64>(s.special) << 32;
}

StageSignature MakeSignature(const Prepared& request) {
    StageSignature s;
    const Gcn::Input& in = request.input;
    s.codeHash = Zeph::PieceHash::Hash64(request.code.data(), request.code.size() * 4);
    s.fetchHash = Zeph::PieceHash::Hash64(request.fetch.data(), request.fetch.size() * 4);
    s.pgmRsrc2 = in.pgmRsrc2;
    s.afterRsrc2 = in.psInputEna;
    // Hashes the raw bytes from psInputCntl to the end of targetSwizzle, so the digest follows the
    // member order of Gcn::Input: a member declared between the two counts as well, one moved
    // outside no longer does.
    const auto* pixelBegin = reinterpret_cast<const u8*>(&in.psInputCntl);
    const auto* pixelEnd = reinterpret_cast<const u8*>(&in.targetSwizzle) + sizeof(in.targetSwizzle);
    s.pixelDigest = Zeph::PieceHash::RapidHash(pixelBegin, static_cast<size_t>(pixelEnd - pixelBegin), 0);
    s.threadDigest = Zeph::PieceHash::RapidHash(in.numThreads, sizeof(in.numThreads), 0);
    s.variant = request.variant;
    s.slots.reserve(request.slots.size());
    for (const Gcn::SlotSpec& slot : request.slots) {
        s.slots.push_back(Gcn::PackSlotSpec(slot));
    }
    return s;
}

SignatureChange CompareSignatures(const StageSignature& a, const StageSignature& b) {
    SignatureChange c;
    const std::pair<bool, u32> fields[] = {
        {a.codeHash != b.codeHash, kCodeChanged},          {a.fetchHash != b.fetchHash, kFetchChanged},
        {a.pgmRsrc2 != b.pgmRsrc2, kRsrc2Changed},         {a.afterRsrc2 != b.afterRsrc2, kAfterRsrc2Changed},
        {a.variant != b.variant, kVariantChanged},         {a.slots.size() != b.slots.size(), kSlotCountChanged},
        {a.pixelDigest != b.pixelDigest, kPixelInterfaceChanged},
        {a.threadDigest != b.threadDigest, kThreadCountChanged},
    };
    for (const auto& [differs, flag] : fields) {
        c.flags |= differs ? flag : 0;
    }
    // Slots are compared over the shared length only, and just the first difference is recorded.
    // Slots A, B against A, C, D set both the count and the slot flag with slot 1; A against A, B
    // sets the count flag alone.
    const size_t common = std::min(a.slots.size(), b.slots.size());
    for (size_t i = 0; i < common; ++i) {
        if (a.slots[i] != b.slots[i]) {
            c.flags |= kSlotChanged;
            c.slot = static_cast<s32>(i);
            c.before = CompactSlot(Gcn::UnpackSlotSpec(a.slots[i]));
            c.after = CompactSlot(Gcn::UnpackSlotSpec(b.slots[i]));
            break;
        }
    }
    return c;
}

// Hands the compile to the pool and returns at once; the future is filled on each path through the
// job, with the error text set if it was dropped or threw. The stored signature is replaced at
// each request, so a change is measured against the previous request for that address and stage,
// not the first.
std::shared_future<Compiled> Renderer::Impl::Async(u8 stage, u64 address, const Prepared& request, bool urgent,
                                                   bool cached) {
    frameRequests.fetch_add(1, std::memory_order_relaxed);
    StageSignature signature = MakeSignature(request);
    SignatureChange change;
    const u64 where = SignatureKey(address, stage);
    if (auto it = signatures.find(where); it == signatures.end()) {
        change.flags = kFirstRequest;
        signatures.emplace(where, std::move(signature));
    } else {
        change = CompareSignatures(it->second, signature);
        it->second = std::move(signature);
    }
    if (!urgent) {
        change.flags |= kNotUrgent;
    }
    if (inputs.shaderCache != nullptr) {
        inputs.shaderCache->NoteShaderQueued();
    }

    // The job owns copies of everything; the request may be gone before it runs.
    auto promise = std::make_shared<std::promise<Compiled>>();
    std::shared_future<Compiled> future = promise->get_future().share();
    auto job = [this, stage, address, change, cached, promise, request = request](bool run) mutable {
        Compiled result;
        result.key = request.key;
        // A dropped job still has to fill the promise, or a thread waiting on the future would see
        // it broken instead of a normal failed result.
        if (!run) {
            result.error = "compile pool stopped";
            promise->set_value(std::move(result));
            return;
        }
        if (cached) {
            SetWorkerPriority(false);
        }
        const auto start = std::chrono::steady_clock::now();
        // A compile that throws fails its stage alone; nothing is rethrown on the frame path.
        try {
            result = CompileStage(stage, address, request.key, request.input, std::move(request.code),
                                  std::move(request.fetch), std::move(request.slots), request.noCacheForTest);
        } catch (const std::exception& e) {
            result = Compiled{};
            result.key = request.key;
            result.error = e.what();
        }
        if (inputs.shaderCache != nullptr) {
            inputs.shaderCache->NoteShaderFinished();
        }
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        // Only the frame records of a debug run take the log.
        if (switches.debugLevel > 0) {
            // Logged before the promise is set, so the record is in place by the time a waiter
            // wakes.
            compileLog.Append({address, request.key, stage, change.flags, change.slot, static_cast<u32>(micros),
                               change.before, change.after});
        }
        promise->set_value(std::move(result));
    };
    // The result can be ignored: a refused job has already put its error into the future.
    compilePool.Enqueue(std::move(job), urgent ? 0 : 1);
    return future;
}

} // namespace Gpu
