// Running jobs: the output cursor, the room and data checks, gapless parameters, resets and
// statistics, with a codec whose sizes the test sets.
#include <array>

#include "ajm_fixture.h"
#include "atrac9/at9_writer.h"

namespace {

using namespace AjmTest;

// Write uses the entry list itself as its cursor: it shrinks size and moves address on as bytes
// are stored. Here 100 two-byte samples are 200 bytes, so 150 use up the first entry and 50 go
// into the second, which is left at offset 200 with 50 bytes. The return value counts samples, not
// bytes.
TEST(AjmOutput, WriteFillsEntriesInOrderAndStopsAtTheEnd) {
    std::array<u8, 250> memory{};
    std::vector<AjmOutputEntry> entries = {{reinterpret_cast<u64>(memory.data()), 150},
                                           {reinterpret_cast<u64>(memory.data() + 150), 100}};
    SparseOutputBuffer out{entries};
    // Both bytes of the sample are 1, so a check of a single byte holds in either byte order.
    std::vector<s16> samples(100, 0x0101);
    EXPECT_EQ(out.Write(samples.data(), 100, 2), 100u);
    EXPECT_EQ(entries[0].size, 0u);
    EXPECT_EQ(entries[1].size, 50u);
    EXPECT_EQ(entries[1].address, reinterpret_cast<u64>(memory.data() + 200));
    EXPECT_EQ(out.Free(), 50u);
    // 25 fit, the rest is refused.
    EXPECT_EQ(out.Write(samples.data(), 100, 2), 25u);
    EXPECT_EQ(out.Free(), 0u);
    // The last byte of memory shows that the 25th sample was stored whole, right up to the end of
    // the second entry.
    EXPECT_EQ(memory[249], 1);
}

// The layout follows the control buffer a job fills when the stream, gapless and multiple-frame
// flags are all set. Records are packed in this order, so a job that leaves out a middle flag
// moves the later ones forward and they no longer match these fields.
struct Records {
    AjmSidebandResult result;
    AjmSidebandStream stream;
    AjmSidebandGaplessDecode gapless;
    AjmSidebandMFrame mframe;
};

class AjmJobs : public AjmEnv {
protected:
    // One run job with result, stream, gapless and multiple-frame records; the records after it.
    Records Decode(u32 instance, u64 flags, u32 in_size, u32 out_size, const AjmSidebandGaplessDecode* gapless = nullptr) {
        // The batch holds raw addresses of these local buffers, so Run must not return before the
        // job has finished with them.
        std::vector<u8> input(in_size, 3);
        output.assign(out_size, 0);
        // Zero-filled, so a record the flags don't ask for reads as zeros in the returned copy.
        std::array<u8, 64> control{};
        std::array<u8, 16> input_control{};
        if (gapless) {
            std::memcpy(input_control.data(), gapless, sizeof(*gapless));
        }
        std::vector<u8> batch(160, 0);
        u8* at = batch.data();
        const AjmBuffer in{reinterpret_cast<u64>(input.data()), in_size};
        const AjmBuffer out{reinterpret_cast<u64>(output.data()), out_size};
        // Run flags carry bits 45 and 47; the gapless parameters come in a control buffer chunk.
        at = static_cast<u8*>(sceAjmBatchJobRunSplitBufferRa(at, instance, flags | kFlagStream | kFlagGapless, &in,
                                                             in_size ? 1 : 0, &out, out_size ? 1 : 0, control.data(),
                                                             sizeof(Records), nullptr));
        // The length comes from the builder's end pointer, and this has to happen before the
        // insert below, which may reallocate the vector and leave that pointer stale.
        batch.resize(static_cast<std::size_t>(at - batch.data()));
        if (gapless) {
            // Insert the input control buffer into the job.
            std::vector<u8> chunk(16, 0);
            const u32 word = 2;
            std::memcpy(chunk.data(), &word, 4);
            const u32 size = 8;
            std::memcpy(chunk.data() + 4, &size, 4);
            const u64 address = reinterpret_cast<u64>(input_control.data());
            std::memcpy(chunk.data() + 8, &address, 8);
            // Offset 8 is just behind the job's two leading words. The second of them holds the
            // payload size, so it must grow by the 16 bytes of the new chunk, or the job's stated
            // length would end before its last chunk does.
            batch.insert(batch.begin() + 8, chunk.begin(), chunk.end());
            const u32 payload = At<u32>(batch.data(), 4) + 16;
            std::memcpy(batch.data() + 4, &payload, 4);
        }
        EXPECT_EQ(Run(batch), 0);
        Records r;
        std::memcpy(&r, control.data(), sizeof(r));
        return r;
    }
    std::vector<u8> output;
};

// A step of the fake codec takes 10 bytes and writes 100 samples, 200 bytes. With 25 bytes of
// input two steps fit and 5 bytes stay behind; with 450 bytes of room two steps fit and 50 bytes
// stay unused. A buffer one short of a step, 199 or 9 bytes, must lead to no step at all.
TEST_F(AjmJobs, RoomAndDataChecksStopBeforeTheStep) {
    const u32 instance = FakeInstance();
    struct Case {
        const char* name;
        u32 in_size, out_size;
        u64 flags;
        s32 result;
        u32 consumed, written, frames;
    } cases[] = {
        // Without the multiple-frame flag the frame count has no record.
        {"one step", 25, 400, 0, 0, 10, 200, 0},
        {"too little room", 25, 199, 0, ORBIS_AJM_RESULT_NOT_ENOUGH_ROOM, 0, 0, 0},
        {"too little input", 9, 400, 0, ORBIS_AJM_RESULT_NOT_ENOUGH_DATA, 0, 0, 0},
        {"multiple frames until the input runs short", 25, 1000, kFlagMultipleFrames,
         ORBIS_AJM_RESULT_NOT_ENOUGH_DATA, 20, 400, 2},
        {"multiple frames until the room runs out", 100, 450, kFlagMultipleFrames, ORBIS_AJM_RESULT_NOT_ENOUGH_ROOM,
         20, 400, 2},
    };
    // The cases run on one instance on purpose, since the sum after the loop counts the steps of
    // all of them.
    for (const Case& c : cases) {
        const Records r = Decode(instance, c.flags, c.in_size, c.out_size);
        EXPECT_EQ(r.result.result, c.result) << c.name;
        EXPECT_EQ(r.stream.input_consumed, c.consumed) << c.name;
        EXPECT_EQ(r.stream.output_written, c.written) << c.name;
        EXPECT_EQ(r.mframe.num_frames, c.frames) << c.name;
    }
    // The counter of decoded samples carries over from job to job.
    const Records r = Decode(instance, 0, 10, 400);
    // One term for each case in table order plus the job just run: six steps, 600 samples. The two
    // refused jobs add nothing.
    EXPECT_EQ(r.stream.total_decoded_samples, 100u * (1 + 0 + 0 + 2 + 2 + 1));
}

// With both sizes zero the job carries no input or output chunk. It must still take in the gapless
// parameters and report them, and an absent input counts as success here, not as too little data.
TEST_F(AjmJobs, JobWithoutInputStillWritesItsRecords) {
    const u32 instance = FakeInstance();
    const AjmSidebandGaplessDecode params{1000, 0, 0};
    const Records r = Decode(instance, 0, 0, 0, &params);
    EXPECT_EQ(r.result.result, 0);
    EXPECT_EQ(r.gapless.total_samples, 1000u);
}

// The gapless record reports what is left of the total, not the total that was set. After 600 of
// 1000 samples 400 remain. A new total is measured against the same 600: 500 is refused and leaves
// the 400 standing, 800 is taken and leaves 200.
TEST_F(AjmJobs, GaplessParametersAgainstWhatWasDecoded) {
    const u32 instance = FakeInstance();
    const AjmSidebandGaplessDecode total{1000, 0, 0};
    ASSERT_EQ(Decode(instance, 0, 0, 0, &total).gapless.total_samples, 1000u);
    // Raised after the total is set and before the only decoding job, so one 10-byte step brings
    // the counter to 600 samples, 1,200 bytes.
    g_fake.step_samples = 600;
    ASSERT_EQ(Decode(instance, 0, 10, 2000).stream.output_written, 1200u);
    struct Case {
        AjmSidebandGaplessDecode params;
        s32 result;
        u32 current_total;
    } cases[] = {
        {{500, 0, 0}, ORBIS_AJM_RESULT_INVALID_PARAMETER, 400}, // fewer than the 600 already decoded
        {{800, 0, 0}, 0, 200},
    };
    // The order of the cases matters: the refused one has to come first to show that the earlier
    // total of 1000 is still in force.
    for (const Case& c : cases) {
        const Records r = Decode(instance, 0, 0, 0, &c.params);
        EXPECT_EQ(r.result.result, c.result) << c.params.total_samples;
        EXPECT_EQ(r.gapless.total_samples, c.current_total) << c.params.total_samples;
    }
    // Refused parameters stop the job before any step.
    const AjmSidebandGaplessDecode bad{100, 0, 0};
    // Input and room would be enough for a full step, so zero bytes consumed can only come from
    // the refused parameters.
    const Records r = Decode(instance, 0, 10, 2000, &bad);
    EXPECT_EQ(r.result.result, ORBIS_AJM_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(r.stream.input_consumed, 0u);
}

// The total of 250 samples ends in the middle of the third step, and 50 bytes of input feed five
// steps. Bit 10 of the instance flags makes the instance loop: steps four and five then write 100
// samples each, 450 samples or 900 bytes in all. Without it the output stays at 250 samples, 500
// bytes, although all five steps are counted as frames.
TEST_F(AjmJobs, GaplessEndStopsOrLoops) {
    struct Case {
        u64 instance_flags;
        u32 frames;
    } cases[] = {
        // Without the loop flag the end skips the room check, the step writes nothing, and the
        // job ends when the input does.
        {1, 5},
        {1 | (1u << 10), 5},
    };
    for (const Case& c : cases) {
        // A new instance for each case, so the decoded count and the gapless total of the first
        // case don't reach the second.
        const u32 instance = FakeInstance(c.instance_flags);
        const AjmSidebandGaplessDecode total{250, 0, 0};
        // This job has neither input nor output; it is run only to set the total, so its records
        // are dropped.
        Decode(instance, 0, 0, 0, &total);
        const Records r = Decode(instance, kFlagMultipleFrames, 50, 4000);
        EXPECT_EQ(r.mframe.num_frames, c.frames);
        const bool loops = (c.instance_flags & (1u << 10)) != 0;
        // 100 + 100 + 50, then either nothing more or the counters restart and go on.
        EXPECT_EQ(r.stream.output_written, loops ? 2u * (250 + 200) : 2u * 250) << c.instance_flags;
    }
}

// One control job carries both flags, and the fake codec logs its calls. The exact list checks the
// order and that each call came once. In the other order the reset would hit the state that
// initialize had just set up.
TEST_F(AjmJobs, ResetComesBeforeInitialize) {
    const u32 instance = FakeInstance();
    std::array<u8, 16> input_control{};
    std::array<u8, 8> control{};
    std::vector<u8> batch(64, 0);
    u8* end = static_cast<u8*>(sceAjmBatchJobControlBufferRa(batch.data(), instance, kFlagReset | kFlagInitialize,
                                                             input_control.data(), 16, control.data(), 8, nullptr));
    batch.resize(static_cast<std::size_t>(end - batch.data()));
    ASSERT_EQ(Run(batch), 0);
    EXPECT_EQ(g_fake.calls, (std::vector<std::string>{"reset", "init8"}));
}

// A batch that names a destroyed instance is still accepted and runs to its end; Decode expects
// Run to return 0. The error shows up only in the job's own result record.
TEST_F(AjmJobs, JobOnADestroyedInstanceReportsInvalidParameter) {
    const u32 instance = FakeInstance();
    ASSERT_EQ(sceAjmInstanceDestroy(ctx, instance), 0);
    const Records r = Decode(instance, 0, 20, 400);
    EXPECT_EQ(r.result.result, ORBIS_AJM_RESULT_INVALID_PARAMETER);
}

// The control buffer is 56 bytes, packed as an 8-byte result, 16 bytes of engine figures at 8, 8
// bytes per codec at 24 and 24 bytes of memory figures at 32. The request asks for 3 entries,
// which follow one leading engine figure: 4 floats, 16 bytes.
TEST_F(AjmJobs, StatisticsFigures) {
    std::array<u8, 16> request{};
    request[0] = 3;
    std::array<u8, 80> control;
    // The array is larger than the size given to the job, and the fill value makes a write beyond
    // byte 55 visible.
    control.fill(0xAA);
    std::vector<u8> batch(64, 0);
    u8* end = static_cast<u8*>(sceAjmBatchJobControlBufferRa(
        batch.data(), kStatisticsInstance, kFlagStatEngine | kFlagStatEnginePerCodec | kFlagStatMemory, request.data(),
        16, control.data(), 8 + 16 + 8 + 24, nullptr));
    batch.resize(static_cast<std::size_t>(end - batch.data()));
    ASSERT_EQ(Run(batch), 0);
    EXPECT_EQ(At<u64>(control.data(), 0), 0u);
    const float engine[] = {0.05f, 0.01f, 0.01f, 0.01f};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(At<float>(control.data(), 8 + 4 * i), engine[i]) << i;
    }
    // The per-codec record starts with two one-byte fields at 24 and 25; its float follows at 28.
    EXPECT_EQ(control[24], 1);
    EXPECT_EQ(control[25], 1);
    EXPECT_EQ(At<float>(control.data(), 28), 0.01f);
    const u32 memory[] = {0x400000, 0x400000, 0x4200, 0x2000, 0x2000, 0x400};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(At<u32>(control.data(), 32 + 4 * i), memory[i]) << i;
    }
    EXPECT_EQ(control[56], 0xAA) << "nothing past the control buffer";
}

// The entry count comes from the request, so the size of the control buffer has to cap it. Of 32
// bytes 8 go to the result, which leaves six floats, the last at 28. All 65,535 entries would take
// 262,140 bytes and run far beyond this array.
TEST_F(AjmJobs, StatisticsEntriesStayInsideTheControlBuffer) {
    std::array<u8, 16> request{};
    request[0] = 0xFF;
    request[1] = 0xFF; // 65,535 entries asked for
    std::array<u8, 64> control;
    control.fill(0xAA);
    std::vector<u8> batch(64, 0);
    u8* end = static_cast<u8*>(sceAjmBatchJobControlBufferRa(batch.data(), kStatisticsInstance, kFlagStatEngine,
                                                             request.data(), 16, control.data(), 32, nullptr));
    batch.resize(static_cast<std::size_t>(end - batch.data()));
    ASSERT_EQ(Run(batch), 0);
    EXPECT_EQ(At<float>(control.data(), 28), 0.01f);
    EXPECT_EQ(control[32], 0xAA);
}

// This one uses the ATRAC9 codec and not the fake. When the codec asks for zero bytes, a check of
// input against need can't fail, so a multiple-frame job has to end on empty input by itself or it
// would go on without end.
TEST_F(AjmJobs, MultipleFrameJobEndsWhenItsInputRunsOut) {
    // A stream whose frames are longer than its configuration says (one-byte frames, four to a
    // superframe): the first frame uses up the superframe's bytes, so the codec asks for none.
    const u8 stream_config[4] = {0xFE, 0x74, 0x7F, 0xF0};
    const u8 short_frames[8] = {0xFE, 0x74, 0x00, 0x10, 0, 0, 0, 0};
    std::vector<u8> frame;
    // The frame is written with one configuration and the instance below is initialized with the
    // other; the mismatch is what the test is about.
    Libraries::Ajm::test::FrameWriter writer(stream_config, 3);
    ASSERT_TRUE(writer.Write({Libraries::Ajm::test::BlockPlan{}}, true, frame));

    // Type 1 has to be registered before an instance of it can be created.
    sceAjmModuleRegister(ctx, 1, 0);
    u32 instance = 0;
    ASSERT_EQ(sceAjmInstanceCreate(ctx, 1, 1, &instance), 0);
    std::array<u8, 8> init_result{};
    std::vector<u8> batch(64, 0);
    u8* end = static_cast<u8*>(sceAjmBatchJobControlBufferRa(batch.data(), instance, kFlagInitialize,
                                                             const_cast<u8*>(short_frames), 8, init_result.data(),
                                                             8, nullptr));
    batch.resize(static_cast<std::size_t>(end - batch.data()));
    ASSERT_EQ(Run(batch), 0);

    std::vector<u8> pcm(4096, 0);
    std::array<u8, 64> control{};
    // Without the gapless flag the multiple-frame record lies directly behind the stream record,
    // so only result and stream of the copied Records are meaningful here.
    batch = RunJob(instance, kFlagMultipleFrames | kFlagStream, frame.data(), static_cast<u32>(frame.size()),
                   pcm.data(), static_cast<u32>(pcm.size()), control.data(), sizeof(Records));
    u32 id = 0;
    ASSERT_EQ(sceAjmBatchStartBuffer(ctx, batch.data(), static_cast<u32>(batch.size()), 0, nullptr, &id), 0);
    // A bounded wait, so that a job that doesn't end fails the test instead of hanging it.
    ASSERT_EQ(sceAjmBatchWait(ctx, id, 60'000, nullptr), 0) << "the worker is still decoding nothing";
    Records r;
    std::memcpy(&r, control.data(), sizeof(r));
    EXPECT_EQ(r.result.result, ORBIS_AJM_RESULT_NOT_ENOUGH_DATA);
    EXPECT_EQ(r.stream.input_consumed, frame.size());
    // These are 1,024 of the 4,096 bytes on offer, so the job ended for want of input and not of
    // room.
    EXPECT_EQ(r.stream.output_written, 256u * 2 * 2);
}

} // namespace
