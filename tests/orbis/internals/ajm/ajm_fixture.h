/*
 * Gives the Ajm tests a clean library state and a codec they can steer. AjmEnv clears old
 * contexts, resets the shared g_fake, installs a factory for the fake codec and opens a context.
 * Tests build batches with RunJob and pass them to Run, which submits and waits. Decode steps take
 * their sizes from g_fake and pass its gate, so a test can close the gate, submit a job and look
 * at the library while a step is held.
 */
#pragma once
// A fresh registry per test, and a small codec whose sizes and timing the tests choose.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#include "orbis/common/log.h"
#include "orbis/internals/ajm/ajm.h"
#include "orbis/internals/ajm/ajm_context.h"

namespace AjmTest {

using namespace Libraries::Ajm;

// Holds the fake codec's decode step until opened; tells when a step is waiting.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = true;
    bool entered = false;
    // Clears entered too, so WaitEntered reports a step that arrives after this call and not an
    // earlier one. Call it before submitting the job to be held.
    void Close() {
        std::lock_guard lock{mutex};
        open = false;
        entered = false;
    }
    void Open() {
        std::lock_guard lock{mutex};
        open = true;
        // Waiters for open and for entered share one condition variable, so waking a single one
        // could pick the wrong waiter.
        cv.notify_all();
    }
    void Pass() {
        std::unique_lock lock{mutex};
        // Set before waiting, so the test learns of the step while it is still held. With the gate
        // open the wait returns at once.
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    bool WaitEntered() {
        std::unique_lock lock{mutex};
        // Gives false after 120 seconds, so a step that does not come fails the test instead of
        // hanging it.
        return cv.wait_for(lock, std::chrono::seconds(120), [&] { return entered; });
    }
};

struct FakeState {
    u32 frame_bytes = 10;    // input one step consumes
    u32 step_samples = 100;  // mono 16-bit samples one step writes
    Gate gate;
    std::vector<std::string> calls;
};
inline FakeState g_fake;

class FakeCodec final : public AjmCodec {
public:
    void Initialize(const void*, u32 size) override { g_fake.calls.push_back("init" + std::to_string(size)); }
    void Reset() override { g_fake.calls.push_back("reset"); }
    u32 GetCodecInfo(std::span<u8>) override { return 0; }
    AjmSidebandFormat GetSidebandFormat() override { return {1, 4, 48000, 0, 64000, 0}; }
    u32 GetNextFrameSize() override { return g_fake.frame_bytes; }
    u32 GetNextFramePCMSize(const AjmInstanceGapless& g) override { return Samples(g) * 2; }
    DecoderResult ProcessData(std::span<const u8>& input, SparseOutputBuffer& output,
                              AjmInstanceGapless& g) override {
        // Waits before touching input or output, so a held step has consumed and written nothing
        // yet.
        g_fake.gate.Pass();
        // The last step may be short: 25 bytes at 10 a step go as 10, 10 and 5. Without the
        // minimum, subspan would run past the end.
        input = input.subspan(std::min<std::size_t>(g_fake.frame_bytes, input.size()));
        std::vector<s16> pcm(Samples(g), 7);
        const u32 w = static_cast<u32>(output.Write(pcm.data(), pcm.size(), 2));
        // A total of 0 means no limit. Counting down then would wrap the unsigned counter.
        if (g.init.total_samples != 0) {
            g.current.total_samples -= w;
        }
        return {0, 0, 1, w, false};
    }

private:
    static u32 Samples(const AjmInstanceGapless& g) {
        // With a limit of 250 and 100 samples a step, full writes give steps of 100, 100, 50 and
        // then 0.
        return g.init.total_samples != 0 ? std::min(g_fake.step_samples, g.current.total_samples)
                                         : g_fake.step_samples;
    }
};

inline std::unique_ptr<AjmCodec> MakeFake(AjmFormatEncoding, u32) { return std::make_unique<FakeCodec>(); }

// Codec type 2 decodes with the fake codec in these tests.
constexpr u32 kFakeType = 2;

class AjmEnv : public ::testing::Test {
protected:
    void SetUp() override {
        Common::Log::ResetForTest(0);
        DestroyAllContextsForTest();
        g_fake.frame_bytes = 10;
        g_fake.step_samples = 100;
        g_fake.calls.clear();
        g_fake.gate.Open();
        SetCodecFactoryForTest(AjmCodecType::M4aacDec, &MakeFake);
        ASSERT_EQ(sceAjmInitialize(0, &ctx), 0);
    }
    void TearDown() override {
        // Frees a decode step that a test left held, before the contexts are destroyed.
        g_fake.gate.Open();
        DestroyAllContextsForTest();
        SetCodecFactoryForTest(AjmCodecType::M4aacDec, nullptr);
    }
    u32 FakeInstance(u64 flags = 1) {
        // The result is not checked, so a test may ask for several instances of the type; a failed
        // create is reported below.
        sceAjmModuleRegister(ctx, kFakeType, 0);
        u32 handle = 0;
        EXPECT_EQ(sceAjmInstanceCreate(ctx, kFakeType, flags, &handle), 0);
        return handle;
    }
    // Submits the batch and waits for it without limit; the wait's result.
    s32 Run(const std::vector<u8>& batch, u32* id_out = nullptr) {
        u32 id = 0;
        const s32 rc = sceAjmBatchStartBuffer(ctx, batch.data(), static_cast<u32>(batch.size()), 0, nullptr, &id);
        // A rejected batch has nothing to wait for. Its error is returned and id_out stays
        // untouched.
        if (rc != 0) {
            return rc;
        }
        if (id_out) {
            *id_out = id;
        }
        return sceAjmBatchWait(ctx, id, 0xFFFFFFFFu, nullptr);
    }
    u32 ctx = 0;
};

// A run-buffer job for `instance` in a fresh batch buffer.
inline std::vector<u8> RunJob(u32 instance, u64 flags, const void* in, u32 in_size, void* out, u32 out_size,
                              void* control, u32 control_size) {
    // Zeroed because the builder leaves the top bits of header words as it finds them. Without a
    // return address the job takes 64 of the 128 bytes.
    std::vector<u8> batch(128, 0);
    u8* end = static_cast<u8*>(sceAjmBatchJobRunBufferRa(batch.data(), instance, flags, const_cast<void*>(in), in_size,
                                                         out, out_size, control, control_size, nullptr));
    // Cuts the buffer to what was written, as Run submits the vector's whole size.
    batch.resize(static_cast<std::size_t>(end - batch.data()));
    return batch;
}

template <typename T>
T At(const void* base, std::size_t offset) {
    T v;
    // Copying bytes allows any offset, aligned or not.
    std::memcpy(&v, static_cast<const u8*>(base) + offset, sizeof(T));
    return v;
}

} // namespace AjmTest
