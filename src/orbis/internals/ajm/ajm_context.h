#pragma once
// A context of the audio decoding library: its registered codecs, its instance and batch tables,
// its batch queue and the worker thread that runs the queued batches.
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "orbis/internals/ajm/ajm_batch.h"
#include "orbis/internals/ajm/ajm_codec.h"

namespace Libraries::Ajm {

constexpr u32 kMaxInstances = 12286;
constexpr u32 kMaxBatches = 1023;
constexpr u32 kQueueSize = 4096;
constexpr u32 kCodecTypes = 23;

struct AjmInstance {
    u64 flags = 0;
    AjmSidebandFormat format{};
    AjmInstanceGapless gapless{};
    u64 resample_parameters = 0;
    u32 decoded_samples = 0;
    std::unique_ptr<AjmCodec> codec;
};

struct AjmBatch {
    // One word decides whether the worker runs the batch or a cancel keeps it from running, so a
    // cancel either wins before the run or has no effect.
    enum State : u32 { Queued = 0, Processing = 1, Cancelled = 2 };

    u32 id = 0;
    std::atomic<bool> waiting{false};
    std::atomic<u32> state{Queued};
    std::atomic<u32> finished{0}; // 1 once the batch is done; taken by the one waiter
    std::vector<AjmJob> jobs;
};

// Slots numbered 1..N, handed out from the top of a stack of free numbers, so the number released
// last is handed out next.
template <typename T, u32 N>
struct SlotTable {
    std::shared_mutex lock;
    u32 count = 0;
    std::vector<u32> free_numbers;
    std::vector<std::shared_ptr<T>> slots;

    SlotTable() : free_numbers(N), slots(N) {
        // The next number is the entry at index `count`: 1, 2, 3, ...
        for (u32 i = 0; i < N; ++i) {
            free_numbers[i] = i + 1;
        }
    }
    // Under the exclusive lock; 0 when full.
    u32 Insert(std::shared_ptr<T> item) {
        if (count == N) {
            return 0;
        }
        const u32 number = free_numbers[count++];
        slots[number - 1] = std::move(item);
        return number;
    }
    // Under the exclusive lock; false when the number is not in use.
    bool Remove(u32 number) {
        if (number == 0 || number > N || !slots[number - 1]) {
            return false;
        }
        slots[number - 1].reset();
        free_numbers[--count] = number;
        return true;
    }
    // Under a lock.
    std::shared_ptr<T> Find(u32 number) const {
        if (number == 0 || number > N) {
            return nullptr;
        }
        return slots[number - 1];
    }
};

class AjmBatchQueue {
public:
    // Blocks while the ring is full.
    void Push(std::shared_ptr<AjmBatch> batch);
    // Blocks until a batch is queued; null once stop is requested.
    std::shared_ptr<AjmBatch> Pop(std::stop_token stop);
    void Clear();

private:
    alignas(128) std::atomic<u64> consumer_{0};
    alignas(128) std::atomic<u64> producer_{0};
    std::array<std::shared_ptr<AjmBatch>, kQueueSize> ring_;
    std::mutex not_full_mutex_;
    std::condition_variable not_full_;
    std::mutex not_empty_mutex_;
    std::condition_variable_any not_empty_;
    std::mutex producer_mutex_;
};

class alignas(128) AjmContext {
public:
    AjmContext();
    ~AjmContext();

    std::array<std::atomic<bool>, kCodecTypes> registered{};
    SlotTable<AjmInstance, kMaxInstances> instances;
    SlotTable<AjmBatch, kMaxBatches> batches;

    // Registers the batch and queues it; 0 or the table-full error.
    s32 Submit(std::shared_ptr<AjmBatch> batch, u32* out_id);
    s32 Wait(u32 id, u32 timeout_ms);
    s32 Cancel(u32 id);

    void ProcessBatch(AjmBatch& batch);

private:
    void WorkerLoop(std::stop_token stop);
    void RunDecodingJob(u32 batch_id, AjmJob& job);

    AjmBatchQueue queue_;
    std::jthread worker_;
};

// The process-wide registry: null for an id it does not hold.
AjmContext* FindContext(u32 id);

// The codec a new instance of `type` gets; null when the type has none (the creation is refused).
using CodecFactory = std::unique_ptr<AjmCodec> (*)(AjmFormatEncoding format, u32 codec_flags);
void SetCodecFactoryForTest(AjmCodecType type, CodecFactory factory);

} // namespace Libraries::Ajm
