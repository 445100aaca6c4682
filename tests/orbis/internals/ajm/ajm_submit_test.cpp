// Submitting, waiting for and cancelling batches, with the worker held inside a job where the
// test needs a batch still running.
#include <thread>

#include "ajm_fixture.h"

namespace {

using namespace AjmTest;

// The buffers are members because the worker still reads and writes them after the function that
// built the batch has returned. Jobs from OneStep share them, so a test with a second job in
// flight gives it a control buffer of its own.
class AjmSubmit : public AjmEnv {
protected:
    // A batch of one fake job of one step.
    std::vector<u8> OneStep(u32 instance) {
        return RunJob(instance, 0, input.data(), static_cast<u32>(input.size()), output.data(),
                      static_cast<u32>(output.size()), control.data(), static_cast<u32>(control.size()));
    }
    // Callers pass a temporary batch that is destroyed while its job is still held at the gate, so
    // the submit call must not keep pointers into the batch bytes.
    u32 Start(const std::vector<u8>& batch) {
        u32 id = 0;
        EXPECT_EQ(sceAjmBatchStartBuffer(ctx, batch.data(), static_cast<u32>(batch.size()), 0, nullptr, &id), 0);
        return id;
    }
    std::vector<u8> input = std::vector<u8>(10, 1);
    std::vector<u8> output = std::vector<u8>(400, 0);
    std::vector<u8> control = std::vector<u8>(24, 0xAA);
};

// A refused submit leaves the caller's id alone. Batch ids run from 1 to 1023, so 0 and 1024 lie
// just outside on either side.
TEST_F(AjmSubmit, SizeAndIdErrors) {
    const std::vector<u8> batch(16, 0);
    u32 id = 77;
    EXPECT_EQ(sceAjmBatchStartBuffer(ctx, batch.data(), 12, 0, nullptr, &id), ORBIS_AJM_ERROR_MALFORMED_BATCH);
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(sceAjmBatchStartBuffer(9, batch.data(), 0, 0, nullptr, &id), ORBIS_AJM_ERROR_INVALID_CONTEXT);
    // Sixteen zero bytes are a job chunk without flags.
    EXPECT_EQ(sceAjmBatchStartBuffer(ctx, batch.data(), 16, 0, nullptr, &id), ORBIS_AJM_ERROR_MALFORMED_BATCH);
    for (const u32 bad : {0u, 1024u}) {
        EXPECT_EQ(sceAjmBatchWait(ctx, bad, 0, nullptr), ORBIS_AJM_ERROR_INVALID_BATCH) << bad;
        EXPECT_EQ(sceAjmBatchCancel(ctx, bad), ORBIS_AJM_ERROR_INVALID_BATCH) << bad;
    }
    EXPECT_EQ(sceAjmBatchWait(9, 1, 0, nullptr), ORBIS_AJM_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(sceAjmBatchCancel(9, 1), ORBIS_AJM_ERROR_INVALID_CONTEXT);
}

// A successful wait gives the id back: a second wait no longer finds it, and the next batch gets 1
// again.
TEST_F(AjmSubmit, EmptyBatchIsFinishedAtOnceAndItsIdComesBack) {
    const std::vector<u8> none;
    const u32 id = Start(none);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(sceAjmBatchWait(ctx, id, 0, nullptr), 0);
    EXPECT_EQ(sceAjmBatchWait(ctx, id, 0, nullptr), ORBIS_AJM_ERROR_INVALID_BATCH);
    EXPECT_EQ(Start(none), 1u);
}

// A finished batch keeps its id until someone waits for it, so even empty batches fill the table.
// Waiting for 500 frees that one id, which the next submit must then receive.
TEST_F(AjmSubmit, TableFullAfter1023Batches) {
    const std::vector<u8> none;
    for (u32 i = 1; i <= kMaxBatches; ++i) {
        ASSERT_EQ(Start(none), i);
    }
    u32 id = 0;
    EXPECT_EQ(sceAjmBatchStartBuffer(ctx, none.data(), 0, 0, nullptr, &id), ORBIS_AJM_ERROR_OUT_OF_RESOURCES);
    EXPECT_EQ(sceAjmBatchWait(ctx, 500, 0, nullptr), 0);
    EXPECT_EQ(Start(none), 500u);
}

TEST_F(AjmSubmit, RunningBatchTimesOutBusyWaitsAndCancelComesTooLate) {
    const u32 instance = FakeInstance();
    // The gate has to be closed before the batch starts, and WaitEntered then makes sure that the
    // worker is inside the step. Without that the batch might still be queued, and cancelling it
    // would have an effect.
    g_fake.gate.Close();
    const u32 id = Start(OneStep(instance));
    ASSERT_TRUE(g_fake.gate.WaitEntered());
    EXPECT_EQ(sceAjmBatchWait(ctx, id, 0, nullptr), ORBIS_AJM_ERROR_IN_PROGRESS);
    // A wait that times out doesn't give the id back, which is why the same batch can be waited
    // for again below.
    EXPECT_EQ(sceAjmBatchWait(ctx, id, 1, nullptr), ORBIS_AJM_ERROR_IN_PROGRESS);
    EXPECT_EQ(sceAjmBatchCancel(ctx, id), 0) << "has no effect on a running batch";

    s32 first = -1;
    std::thread waiter([&] { first = sceAjmBatchWait(ctx, id, 0xFFFFFFFFu, nullptr); });
    // Once the first waiter is inside, a second one is refused at once.
    const auto batch = [&] {
        std::shared_lock lock{FindContext(ctx)->batches.lock};
        return FindContext(ctx)->batches.Find(id);
    }();
    ASSERT_TRUE(batch);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Polls until the thread has registered as the waiter; otherwise the next call could become
    // the first waiter itself and get the in-progress error instead of busy.
    while (!batch->waiting.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(sceAjmBatchWait(ctx, id, 0, nullptr), ORBIS_AJM_ERROR_BUSY);
    // The gate must open before the join, since the waiter has no time limit and returns only when
    // the job ends. The join in turn must come before first is read.
    g_fake.gate.Open();
    waiter.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(At<s32>(control.data(), 0), 0);
}

// The first batch holds the worker, so the second stays queued. Its cancel has to come before the
// gate opens, or the job might already have started.
TEST_F(AjmSubmit, CancelledBeforeItRunsRunsNoJob) {
    const u32 instance = FakeInstance();
    g_fake.gate.Close();
    const u32 blocker = Start(OneStep(instance));
    ASSERT_TRUE(g_fake.gate.WaitEntered());
    std::vector<u8> second_control(24, 0xAA);
    const auto second = RunJob(instance, 0, input.data(), 10, output.data(), 400, second_control.data(), 24);
    const u32 id = Start(second);
    // Parsing zero-filled its result record.
    EXPECT_EQ(At<u64>(second_control.data(), 0), 0u);
    EXPECT_EQ(sceAjmBatchCancel(ctx, id), 0);
    g_fake.gate.Open();
    EXPECT_EQ(sceAjmBatchWait(ctx, id, 0xFFFFFFFFu, nullptr), ORBIS_AJM_ERROR_CANCELLED);
    EXPECT_EQ(sceAjmBatchWait(ctx, blocker, 0xFFFFFFFFu, nullptr), 0);
    // One step is 100 samples; a cancelled job that ran after all would have made it 200.
    EXPECT_EQ(FindContext(ctx)->instances.Find(instance & 0x3FFF)->decoded_samples, 100u) << "only the first batch ran";
}

// Destroying frees the slot in the table at once, while the running job keeps the old instance
// alive. The new instance gets the same slot, and the old job must still finish with result 0 and
// its output written.
TEST_F(AjmSubmit, InstanceDestroyedDuringItsJobLivesUntilTheJobEnds) {
    const u32 instance = FakeInstance();
    g_fake.gate.Close();
    const u32 id = Start(OneStep(instance));
    ASSERT_TRUE(g_fake.gate.WaitEntered());
    EXPECT_EQ(sceAjmInstanceDestroy(ctx, instance), 0);
    // The slot is free at once for a new instance.
    EXPECT_EQ(FakeInstance() & 0x3FFF, instance & 0x3FFF);
    g_fake.gate.Open();
    EXPECT_EQ(sceAjmBatchWait(ctx, id, 0xFFFFFFFFu, nullptr), 0);
    EXPECT_EQ(At<s32>(control.data(), 0), 0);
    EXPECT_EQ(At<u32>(output.data(), 0), 0x00070007u) << "the job wrote its samples";
}

// Both threads submit to the same instance, so its sample counter would show steps that
// overlapped. Two threads with 50 batches of two jobs at 100 samples each give 20,000.
TEST_F(AjmSubmit, BatchesFromTwoThreadsRunOneAfterAnother) {
    const u32 instance = FakeInstance();
    constexpr int kPerThread = 50;
    std::atomic<int> failures{0};
    const auto submitter = [&] {
        std::vector<u8> in(10, 1), out(200), ctl(24);
        for (int i = 0; i < kPerThread; ++i) {
            // Two jobs per batch.
            auto batch = RunJob(instance, 0, in.data(), 10, out.data(), 200, ctl.data(), 24);
            // A copy, because inserting a vector's own range into itself is not allowed. Both jobs
            // write to the same buffers, which works because the jobs of a batch run in turn.
            const auto again = batch;
            batch.insert(batch.end(), again.begin(), again.end());
            u32 id = 0;
            // The wait runs only if the submit succeeded, since there is no valid id otherwise.
            if (sceAjmBatchStartBuffer(ctx, batch.data(), static_cast<u32>(batch.size()), 0, nullptr, &id) != 0 ||
                sceAjmBatchWait(ctx, id, 0xFFFFFFFFu, nullptr) != 0) {
                ++failures;
            }
        }
    };
    std::thread a(submitter), b(submitter);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    // Each job's step wrote 100 samples against one instance, none lost to a race.
    EXPECT_EQ(FindContext(ctx)->instances.Find(instance & 0x3FFF)->decoded_samples, 2u * 2 * kPerThread * 100);
}

} // namespace
