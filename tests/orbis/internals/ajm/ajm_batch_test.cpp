// Byte layouts the job builders write, and the parse of a batch into jobs.
#include <array>

#include "ajm_fixture.h"

namespace {

using namespace AjmTest;

// A chunk's first word holds the id in bits 0-5 and a value in bits 6-25. Instance 5 with id 0 is
// stored as 0x140, and 0x140 >> 6 gives 5 back.
u32 Id(const u8* chunk) { return At<u32>(chunk, 0) & 0x3F; }
u32 Value(const u8* chunk) { return (At<u32>(chunk, 0) >> 6) & 0xFFFFF; }
u32 Second(const u8* chunk) { return At<u32>(chunk, 4); }

TEST(AjmBuilders, InlineBufferPadsThePayloadAndNamesTheCopy) {
    std::array<u8, 32> buffer;
    buffer.fill(0xEE);
    const u8 data[5] = {1, 2, 3, 4, 5};
    const void* copied = nullptr;
    // Five payload bytes round up to 8 and follow an 8-byte header, so the end is at 16 and the
    // copy at 8.
    u8* end = static_cast<u8*>(sceAjmBatchJobInlineBuffer(buffer.data(), data, 5, &copied));
    EXPECT_EQ(end, buffer.data() + 16);
    EXPECT_EQ(copied, buffer.data() + 8);
    EXPECT_EQ(Id(buffer.data()), 7u);
    EXPECT_EQ(Second(buffer.data()), 8u);
    EXPECT_EQ(std::memcmp(buffer.data() + 8, data, 5), 0);
    // Index 13 is the first byte behind the payload (8 + 5) and still holds the 0xEE fill.
    EXPECT_EQ(buffer[13], 0xEE) << "padding is left as it was";
}

TEST(AjmBuilders, RunBufferChunksWithAndWithoutReturnAddress) {
    struct Case {
        void* return_address;
        std::size_t bytes;
        std::vector<u32> ids;
    } cases[] = {
        {nullptr, 64, {0, 1, 4, 17, 18}},
        {reinterpret_cast<void*>(0x1234), 80, {0, 6, 1, 4, 17, 18}},
    };
    // The expected sizes are sums of chunks: 8 for the job header, 8 for the flags (id 4) and 16
    // for each buffer chunk. That makes 8 + 16 + 8 + 16 + 16 = 64, and the return address chunk
    // (id 6) brings it to 80.
    for (const Case& c : cases) {
        std::array<u8, 96> buffer{};
        // Bits 26-31 of a header word are left as the builder finds them.
        buffer[3] = 0xFC;
        u8 in[4], out[4], control[16];
        // All 64 flag bits are passed in, so the bits found in the flags chunk are exactly the
        // mask the builder applies.
        u8* end = static_cast<u8*>(sceAjmBatchJobRunBufferRa(buffer.data(), 5, ~0ull, in, 4, out, 4, control, 16,
                                                             c.return_address));
        ASSERT_EQ(static_cast<std::size_t>(end - buffer.data()), c.bytes);
        // The size in the job header leaves out the header's own 8 bytes: 56 or 72 here.
        EXPECT_EQ(Second(buffer.data()), c.bytes - 8);
        EXPECT_EQ(Value(buffer.data()), 5u);
        EXPECT_EQ(buffer[3] & 0xFC, 0xFC);
        std::vector<u32> ids;
        for (const u8* p = buffer.data(); p < end;) {
            ids.push_back(Id(p));
            // Steps over the job header first, then into its payload, where the flags chunk is 8
            // bytes and the others 16. The ids are collected before stepping, so a size of 1 means
            // the header was just read.
            p += ids.size() == 1 ? 8 : (Id(p) == 4 ? 8 : 16);
        }
        EXPECT_EQ(ids, c.ids);
        // The flags chunk is followed by the output and control chunks, so it starts 8 + 16 + 16 =
        // 40 bytes before the end.
        const u8* flags = buffer.data() + c.bytes - 40;
        ASSERT_EQ(Id(flags), 4u);
        // Run mask: bits 0-12 and 45-47.
        EXPECT_EQ(Second(flags), 0x1FFFu);
        // The value field carries the flag bits from 32 upwards: 0xE000 is bits 13-15, which are
        // flags 45-47.
        EXPECT_EQ(Value(flags), 0xE000u);
    }
}

TEST(AjmBuilders, ControlFlagsMaskedByJobKind) {
    struct Case {
        u32 instance;
        u32 value;
        u32 second;
    } cases[] = {{0x80000, 0, 0xC0018007}, {1, 0x6000, 0xE7FF}};
    // Both cases pass all flag bits and differ just in the instance number, so the differing words
    // show that the instance selects the mask.
    for (const Case& c : cases) {
        std::array<u8, 64> buffer{};
        u8 control[16];
        u8* end = static_cast<u8*>(
            sceAjmBatchJobControlBufferRa(buffer.data(), c.instance, ~0ull, control, 16, control, 16, nullptr));
        // Header 8, input control 16, flags 8 and output control 16 make 48, which puts the flags
        // chunk at offset 24.
        ASSERT_EQ(end - buffer.data(), 48);
        const u8* flags = buffer.data() + 8 + 16;
        EXPECT_EQ(Id(flags), 3u);
        EXPECT_EQ(Value(flags), c.value);
        EXPECT_EQ(Second(flags), c.second);
    }
}

TEST(AjmParse, SplitInputsJoinInOrderAndEmptyBuffersAddNothing) {
    std::vector<u8> a(100, 1), b(200, 2);
    u8 out[64];
    // The middle input has a size but a null address. Among the outputs, the first has an address
    // but no size and the last a size but no address. Such entries must drop out without failing
    // the parse.
    const AjmBuffer inputs[] = {{reinterpret_cast<u64>(a.data()), 100}, {0, 50}, {reinterpret_cast<u64>(b.data()), 200}};
    const AjmBuffer outputs[] = {{reinterpret_cast<u64>(out), 0}, {reinterpret_cast<u64>(out), 64}, {0, 64}};
    std::array<u8, 256> batch{};
    u8* end = static_cast<u8*>(
        sceAjmBatchJobRunSplitBufferRa(batch.data(), 1, 0, inputs, 3, outputs, 3, nullptr, 0, nullptr));
    std::vector<AjmJob> jobs;
    ASSERT_TRUE(ParseBatch(reinterpret_cast<u64>(batch.data()), static_cast<u64>(end - batch.data()), jobs));
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_EQ(jobs[0].input.size(), 300u);
    // Bytes 99 and 100 are the seam between the two inputs: the last byte of a, then the first of
    // b.
    EXPECT_EQ(jobs[0].input[99], 1);
    EXPECT_EQ(jobs[0].input[100], 2);
    ASSERT_EQ(jobs[0].outputs.size(), 1u);
    EXPECT_EQ(jobs[0].outputs[0].size, 64u);
}

TEST(AjmParse, StreamRecordNeedsMoreThanTheResult) {
    struct Case {
        // The result takes the first 8 bytes of the control buffer. With 8 there is nothing left
        // for a stream record; a ninth byte is enough for one to be reported, even though it does
        // not fit whole.
        u32 control_size;
        bool stream;
    } cases[] = {{8, false}, {9, true}, {40, true}};
    for (const Case& c : cases) {
        std::array<u8, 64> control;
        control.fill(0xAA);
        std::array<u8, 64> batch{};
        u8* end = static_cast<u8*>(sceAjmBatchJobControlBufferRa(batch.data(), 1, kFlagStream, nullptr, 0, control.data(),
                                                                 c.control_size, nullptr));
        // The control masks drop the stream bit; set it as a game's own batch may.
        const u32 word = At<u32>(batch.data(), 24) | (0x8000u << 6);
        // Offset 24 is the flags chunk, behind the job header and an input control chunk that is
        // written even for a null input. Bit 15 of its value field is flag 47.
        std::memcpy(batch.data() + 24, &word, 4);
        std::vector<AjmJob> jobs;
        ASSERT_TRUE(ParseBatch(reinterpret_cast<u64>(batch.data()), static_cast<u64>(end - batch.data()), jobs));
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(bool(jobs[0].stream), c.stream) << c.control_size;
        if (c.stream) {
            EXPECT_EQ(jobs[0].stream.address, reinterpret_cast<u64>(control.data()) + 8);
        }
        // Zero-filled as far as the control buffer goes, never past it.
        for (u32 i = 0; i < 64; ++i) {
            // Parsing clears at most 24 bytes, the result and the stream record. Control sizes 8,
            // 9 and 40 thus give 8, 9 and 24 zero bytes; in the last case bytes 24 to 39 keep 0xAA
            // although they belong to the buffer.
            EXPECT_EQ(control[i], i < std::min<u32>(c.control_size, 24) ? 0 : 0xAA) << i;
        }
    }
}

// Chunk words for hand-made batches.
void Put32(std::vector<u8>& b, u32 v) {
    // Low byte first, the order in which At reads a word back on this little-endian host.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<u8>(v >> (8 * i)));
}
void Put64(std::vector<u8>& b, u64 v) {
    Put32(b, static_cast<u32>(v));
    Put32(b, static_cast<u32>(v >> 32));
}
// Nothing is masked here: an id of 64 or more would spill into the value, and a value over 20 bits
// into the top bits.
void Chunk(std::vector<u8>& b, u32 id, u32 value, u32 second) { Put32(b, id | (value << 6)), Put32(b, second); }
void BufferChunk(std::vector<u8>& b, u32 id, u32 size, const void* address) {
    Chunk(b, id, 0, size);
    Put64(b, reinterpret_cast<u64>(address));
}
std::vector<u8> Job(u32 instance, const std::vector<u8>& inner) {
    std::vector<u8> b;
    // The size is taken from the payload, so a job with a wrong size has to be patched afterwards,
    // as overlong is.
    Chunk(b, 0, instance, static_cast<u32>(inner.size()));
    b.insert(b.end(), inner.begin(), inner.end());
    return b;
}

TEST(AjmParse, MalformedBatchesKeepNoJobs) {
    static u8 control[64];
    static u8 small[4];
    std::vector<u8> flags;
    Chunk(flags, 4, 0, 0);
    std::vector<u8> control_chunk;
    BufferChunk(control_chunk, 18, 64, control);
    const auto cat = [](std::initializer_list<std::vector<u8>> parts) {
        std::vector<u8> all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    std::vector<u8> inline_chunk;
    Chunk(inline_chunk, 7, 0, 8);
    Put64(inline_chunk, 0);
    std::vector<u8> empty_control;
    // Has a real address but size 0. It counts as absent, which is why a real input control may
    // follow it without being a duplicate.
    BufferChunk(empty_control, 2, 0, control);
    std::vector<u8> real_input_control;
    BufferChunk(real_input_control, 2, 64, control);
    std::vector<u8> small_input_control; // too small for the format record the flags name
    BufferChunk(small_input_control, 2, 4, small);
    std::vector<u8> format_flags;
    // 0x4000 in the value field is flag 46. It makes the parser look for a format record, which
    // the 4-byte control buffer cannot hold.
    Chunk(format_flags, 3, 0x4000, 0);
    std::vector<u8> unknown;
    Chunk(unknown, 5, 0, 0);
    std::vector<u8> run_flags;
    Chunk(run_flags, 4, 0, 0);
    std::vector<u8> control_flags;
    Chunk(control_flags, 3, 0, 0);
    std::vector<u8> overlong = Job(1, flags);
    // Byte 4 is the low byte of the job's size. It was 8 for the lone flags chunk and now claims
    // 200 in a batch of 16 bytes.
    overlong[4] = 200; // payload past the batch

    struct Case {
        const char* name;
        std::vector<u8> batch;
        bool ok;
        std::size_t jobs;
    } cases[] = {
        {"inline then job", cat({inline_chunk, Job(1, flags)}), true, 1},
        {"empty input control then real one", cat({Job(1, cat({empty_control, real_input_control, flags}))}), true, 1},
        {"two input controls", cat({Job(1, cat({real_input_control, real_input_control, flags}))}), false, 0},
        {"two output controls", cat({Job(1, cat({control_chunk, control_chunk, flags}))}), false, 0},
        {"two flags chunks", cat({Job(1, cat({flags, flags}))}), false, 0},
        {"no flags", cat({Job(1, control_chunk)}), false, 0},
        {"unknown inner id", cat({Job(1, cat({flags, unknown}))}), false, 0},
        {"unknown top-level id", cat({Job(1, flags), unknown}), false, 0},
        {"job payload past the batch", overlong, false, 0},
        {"chunk cut by its job's end", cat({Job(1, cat({flags, std::vector<u8>(control_chunk.begin(), control_chunk.begin() + 8)}))}), false, 0},
        {"record past its control buffer", cat({Job(1, cat({small_input_control, format_flags}))}), false, 0},
        {"statistics job with run flags", cat({Job(kStatisticsInstance, run_flags)}), false, 0},
        {"statistics job with control flags", cat({Job(kStatisticsInstance, control_flags)}), true, 1},
        {"second job malformed drops the first", cat({Job(1, flags), Job(1, {})}), false, 0},
    };
    for (const Case& c : cases) {
        // Parsing is all or nothing: when the second job fails for want of a flags chunk, the
        // valid first one must not remain in the vector.
        std::vector<AjmJob> jobs;
        EXPECT_EQ(ParseBatch(reinterpret_cast<u64>(c.batch.data()), c.batch.size(), jobs), c.ok) << c.name;
        EXPECT_EQ(jobs.size(), c.jobs) << c.name;
    }
    std::vector<AjmJob> jobs;
    // An empty batch is valid, even at address 0, and yields no jobs.
    EXPECT_TRUE(ParseBatch(0, 0, jobs));
    EXPECT_TRUE(jobs.empty());
}

} // namespace
