/*
 * Runs AjmAt9Decoder on input built in memory: RIFF headers put together byte by byte, bare
 * configuration words, and frames from test::FrameWriter. The tests pass the input to ProcessData
 * as a span, which the call moves forward past what it has read, while output entries shrink as
 * samples are written into them. Progress is therefore read from the sizes of the span and the
 * entry. A test that makes several calls has to keep the same span, output buffer and gapless
 * record, since they carry the stream's position from one call to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "at9_writer.h"
#include "orbis/internals/ajm/atrac9/at9_codec.h"
#include "orbis/internals/ajm/atrac9/at9_decoder.h"

namespace Libraries::Ajm {
namespace {

// 48 kHz stereo, 256-sample frames, four 1024-byte frames per superframe.
constexpr u8 kConfig[4] = {0xFE, 0x74, 0x7F, 0xF0};

// Appends x with its lowest byte first whatever the host's byte order, as RIFF stores its sizes:
// 4096 becomes 00 10 00 00.
void PutU32(std::vector<u8>& v, u32 x) {
    for (int i = 0; i < 4; ++i) {
        v.push_back(static_cast<u8>(x >> (8 * i)));
    }
}
// Copies exactly four characters and no terminator, so tag must hold at least four.
void PutTag(std::vector<u8>& v, const char* tag) {
    for (int i = 0; i < 4; ++i) {
        v.push_back(static_cast<u8>(tag[i]));
    }
}

// Builds a chunk of 60 bytes: 8 of header and 52 of payload, with the GUID at payload offset 24
// and the configuration word at 44. The rate and channel fields stay zero, yet the first test
// expects 48000 Hz and 2 channels, so those values have to come from the configuration word.
std::vector<u8> FmtChunk() {
    std::vector<u8> c;
    PutTag(c, "fmt ");
    PutU32(c, 52);
    std::vector<u8> payload(52, 0);
    // These two bytes are the little-endian format tag 0xFFFE, WAVE_FORMAT_EXTENSIBLE, which says
    // that the GUID names the real format.
    payload[0] = 0xFE;
    payload[1] = 0xFF;
    const u8 guid[16] = {0xD2, 0x42, 0xE1, 0x47, 0xBA, 0x36, 0x8D, 0x4D,
                         0x88, 0xFC, 0x61, 0x65, 0x4F, 0x8C, 0x83, 0x6C};
    std::memcpy(payload.data() + 24, guid, 16);
    std::memcpy(payload.data() + 44, kConfig, 4);
    for (u8 b : payload) {
        c.push_back(b);
    }
    return c;
}

// The two values take 8 bytes and zeros fill the rest, so size must be at least 8 or the chunk
// would hold more than it declares. FactChunk(12, 1000, 256) has the payload words 1000, 256 and
// 0.
std::vector<u8> FactChunk(u32 size, u32 total, u16 skip) {
    std::vector<u8> c;
    PutTag(c, "fact");
    PutU32(c, size);
    PutU32(c, total);
    PutU32(c, skip);
    for (u32 i = 8; i < size; ++i) {
        c.push_back(0);
    }
    return c;
}

// The RIFF size stays 0 even in the stream that must decode, so these tests rely on the parser not
// checking it against the input. The form type sits at offset 8 and the first chunk starts at
// offset 12.
std::vector<u8> Riff(std::initializer_list<std::vector<u8>> chunks) {
    std::vector<u8> v;
    PutTag(v, "RIFF");
    PutU32(v, 0);
    PutTag(v, "WAVE");
    for (const auto& c : chunks) {
        for (u8 b : c) {
            v.push_back(b);
        }
    }
    return v;
}

std::vector<u8> DataChunkHeader(u32 size) {
    std::vector<u8> c;
    PutTag(c, "data");
    PutU32(c, size);
    return c;
}

// Superframes of frames from the test writer; returns the frame sizes as well.
std::vector<u8> Superframes(int count, std::vector<u32>* frame_sizes) {
    // The fixed seed makes repeated calls with the same count give the same bytes, and one writer
    // serves all the superframes so that they form one stream.
    test::FrameWriter writer(kConfig, 7);
    std::vector<u8> out;
    for (int s = 0; s < count; ++s) {
        const std::size_t start = out.size();
        for (int f = 0; f < 4; ++f) {
            std::vector<u8> frame;
            test::BlockPlan plan;
            EXPECT_TRUE(writer.Write({plan}, f == 0, frame));
            out.insert(out.end(), frame.begin(), frame.end());
            if (frame_sizes) {
                frame_sizes->push_back(static_cast<u32>(frame.size()));
            }
        }
        // Frames are packed back to back at their real sizes, so the padding comes once, after the
        // fourth frame. The second superframe thus starts at exactly 4096.
        out.resize(start + 4096, 0);
    }
    return out;
}

TEST(At9Codec, RiffHeaderWithFactTrimsFirstAndLastSuperframes) {
    std::vector<u32> sizes;
    const std::vector<u8> audio = Superframes(2, &sizes);
    std::vector<u8> input = Riff({FmtChunk(), FactChunk(12, 1000, 256), DataChunkHeader(8192)});
    const std::size_t header = input.size();
    input.insert(input.end(), audio.begin(), audio.end());

    // Flag bit 0 is set in the tests whose input starts with a RIFF header and clear in those that
    // feed bare frames.
    AjmAt9Decoder codec(AjmFormatEncoding::S16, 1);
    AjmInstanceGapless gapless{};
    std::vector<s16> pcm(4096 * 2);
    AjmOutputEntry entry{reinterpret_cast<u64>(pcm.data()), pcm.size() * 2};
    SparseOutputBuffer output(std::span<AjmOutputEntry>(&entry, 1));
    std::span<const u8> in(input);

    struct Step {
        u32 samples_written, frames_decoded, total_left, skipped;
        std::size_t consumed; // input bytes past the header after the call
        u32 next_frame_size;
    };
    const u32 s0 = sizes[0], s1 = sizes[1], s2 = sizes[2];
    // Samples are counted per channel. The first frame's 256 samples are all skipped, so nothing
    // is written and 1000 remain. Three full frames then leave 744, 488 and 232. The fifth frame
    // gives its first 232 samples, and the 24 cut from its end raise the skipped count from 256 to
    // 280.
    const Step steps[] = {
        {0, 1, 1000, 256, s0, 4096 - s0},
        {256, 1, 744, 256, s0 + s1, 4096 - s0 - s1},
        {256, 1, 488, 256, s0 + s1 + s2, 4096 - s0 - s1 - s2},
        // The superframe's last frame: the input moves past its padding.
        {256, 1, 232, 256, 4096, 4096},
        // The stream ends in the second superframe: the other three frames are dropped.
        {232, 4, 0, 280, 8192, 4096},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(testing::Message() << "call " << i);
        const DecoderResult r = codec.ProcessData(in, output, gapless);
        EXPECT_EQ(r.result, 0u);
        // The header is parsed within the first call, which also decodes a frame; the reset is
        // reported there and not again.
        EXPECT_EQ(r.is_reset, i == 0);
        EXPECT_EQ(r.samples_written, steps[i].samples_written);
        EXPECT_EQ(r.frames_decoded, steps[i].frames_decoded);
        EXPECT_EQ(gapless.current.total_samples, steps[i].total_left);
        EXPECT_EQ(gapless.current.skipped_samples, steps[i].skipped);
        EXPECT_EQ(input.size() - in.size() - header, steps[i].consumed);
        // The next size is what remains of the superframe, not the 1024 bytes of a nominal frame,
        // because the packed frames vary in length.
        EXPECT_EQ(codec.GetNextFrameSize(), steps[i].next_frame_size);
    }
    EXPECT_EQ(gapless.init.total_samples, 1000u);
    EXPECT_EQ(gapless.init.skip_samples, 256u);
    // The entry began at 16384 bytes and lost 1000 samples * 2 channels * 2 bytes = 4000, which
    // leaves 12384.
    EXPECT_EQ(entry.size, (4096 - 1000) * 2 * 2u);

    u8 info[16];
    ASSERT_EQ(codec.GetCodecInfo(info), 16u);
    u32 words[4];
    std::memcpy(words, info, 16);
    EXPECT_EQ(words[0], 4096u);
    EXPECT_EQ(words[1], 4u);
    EXPECT_EQ(words[3], 256u);
    const AjmSidebandFormat format = codec.GetSidebandFormat();
    EXPECT_EQ(format.num_channels, 2u);
    EXPECT_EQ(format.sampl_freq, 48000u);
    // A superframe of 4096 * 8 bits covers 1024 samples, which gives 1536000 bits per second. The
    // product before the division is 1572864000, which still fits in 32 unsigned bits.
    EXPECT_EQ(format.bitrate, 48000u * 4096 * 8 / 1024);
}

TEST(At9Codec, BadHeadersFail) {
    std::vector<u8> bad_guid = FmtChunk();
    // Payload byte 30 lies inside the GUID, which covers payload bytes 24 to 39.
    bad_guid[8 + 30] ^= 1;
    std::vector<u8> bad_tag = FmtChunk();
    // Turns the format tag from 0xFFFE into 0xFF01 and leaves the GUID intact, so the tag has to
    // be checked on its own.
    bad_tag[8] = 1;
    std::vector<u8> long_chunk;
    PutTag(long_chunk, "LIST");
    PutU32(long_chunk, 1000);
    struct Case {
        const char* name;
        std::vector<u8> input;
        bool initialised;
    } cases[] = {
        {"data before fmt", Riff({DataChunkHeader(16), FmtChunk()}), false},
        {"fact of 8 bytes", Riff({FmtChunk(), FactChunk(8, 1000, 0), DataChunkHeader(16)}), true},
        {"fmt with another GUID", Riff({bad_guid, DataChunkHeader(16)}), false},
        {"fmt with another tag", Riff({bad_tag, DataChunkHeader(16)}), false},
        {"chunk longer than the input", Riff({FmtChunk(), long_chunk}), true},
        {"no WAVE", [] { auto v = Riff({FmtChunk()}); v[8] = 'X'; return v; }(), false},
        {"ends without fmt", Riff({}), false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The eight zeros read as one more chunk header with a zero tag and size. In the case
        // without chunks they are all that follows WAVE.
        c.input.resize(c.input.size() + 8, 0);
        AjmAt9Decoder codec(AjmFormatEncoding::S16, 1);
        AjmInstanceGapless gapless{};
        SparseOutputBuffer output({});
        std::span<const u8> in(c.input);
        const DecoderResult r = codec.ProcessData(in, output, gapless);
        EXPECT_EQ(r.result, AJM_AT9_RESULT_FAILED);
        EXPECT_EQ(r.frames_decoded, 0u);
        // A good fmt chunk sets the codec up as soon as it is parsed, and a later chunk that fails
        // does not undo this.
        EXPECT_EQ(codec.initialised(), c.initialised);
    }
}

// Decodes the same first frame with a new codec for each format, so the outputs can be compared
// sample by sample. The 512 values are split 100 + 300 + 112, which puts the second boundary of
// the planar output inside channel 1, at position 144.
TEST(At9Codec, OutputFormatsAgreeAndSplitAcrossEntries) {
    std::vector<u32> sizes;
    const std::vector<u8> audio = Superframes(1, &sizes);
    const u8 init[8] = {kConfig[0], kConfig[1], kConfig[2], kConfig[3], 0, 0, 0, 0};
    struct Output {
        AjmFormatEncoding format;
        u32 flags;
        std::vector<u8> bytes;
    } outputs[] = {
        {AjmFormatEncoding::S16, 0, {}},
        {AjmFormatEncoding::S32, 0, {}},
        {AjmFormatEncoding::Float, 0, {}},
        {AjmFormatEncoding::S16, 1u << 8, {}},
    };
    for (Output& o : outputs) {
        AjmAt9Decoder codec(o.format, o.flags);
        codec.Initialize(init, 8);
        ASSERT_TRUE(codec.initialised());
        const u32 sample = GetPCMSize(o.format);
        o.bytes.assign(512 * sample, 0);
        // Three entries, the first two smaller than the frame.
        AjmOutputEntry entries[3] = {{reinterpret_cast<u64>(o.bytes.data()), 100 * sample},
                                     {reinterpret_cast<u64>(o.bytes.data() + 100 * sample), 300 * sample},
                                     {reinterpret_cast<u64>(o.bytes.data() + 400 * sample), 112 * sample}};
        SparseOutputBuffer output(entries);
        AjmInstanceGapless gapless{};
        std::span<const u8> in(audio);
        const DecoderResult r = codec.ProcessData(in, output, gapless);
        ASSERT_EQ(r.result, 0u);
        EXPECT_EQ(r.samples_written, 256u);
        // The input advances by the frame's real size, although bytes of the superframe remain.
        EXPECT_EQ(audio.size() - in.size(), sizes[0]);
    }
    auto s16_at = [&](std::size_t i) {
        s16 v;
        std::memcpy(&v, outputs[0].bytes.data() + i * 2, 2);
        return v;
    };
    for (std::size_t i = 0; i < 512; ++i) {
        s32 v32;
        float f;
        s16 planar;
        std::memcpy(&v32, outputs[1].bytes.data() + i * 4, 4);
        std::memcpy(&f, outputs[2].bytes.data() + i * 4, 4);
        // Interleaved sample i is channel i % 2, position i / 2 of the planar output.
        std::memcpy(&planar, outputs[3].bytes.data() + ((i % 2) * 256 + i / 2) * 2, 2);
        const s16 v = s16_at(i);
        // The 32-bit output keeps the 16-bit scale but may go beyond its range, so it is clamped
        // before the comparison.
        EXPECT_EQ(std::clamp(v32, -32768, 32767), v) << i;
        // Rounding to 16 bits moves a value by up to 0.5; the extra 0.01 allows for single
        // precision.
        EXPECT_NEAR(f * 32767.0, v, 0.51) << i;
        EXPECT_EQ(planar, v) << i;
    }
}

TEST(At9Codec, UninitialisedAndBadFramesReport) {
    AjmAt9Decoder codec(AjmFormatEncoding::S16, 0);
    AjmInstanceGapless gapless{};
    SparseOutputBuffer output({});
    std::vector<u8> frame(64, 0);
    std::span<const u8> in(frame);
    EXPECT_EQ(codec.ProcessData(in, output, gapless).result, AJM_AT9_RESULT_NOT_INITIALISED);
    // A wrong parameter size leaves the codec as it was.
    const u8 init[8] = {kConfig[0], kConfig[1], kConfig[2], kConfig[3], 0, 0, 0, 0};
    codec.Initialize(init, 4);
    EXPECT_FALSE(codec.initialised());
    codec.Initialize(init, 8);
    // First in its superframe and reusing band parameters: 0x82000001, the input stays.
    frame[0] = 0x40;
    const DecoderResult r = codec.ProcessData(in, output, gapless);
    EXPECT_EQ(r.result, AJM_AT9_RESULT_FAILED);
    EXPECT_EQ(r.internal_result, 0x82000001u);
    EXPECT_EQ(in.size(), frame.size());
    // A configuration word that set-up refuses: frames fail, nothing is read.
    const u8 bad[8] = {0xFF, 0, 0, 0, 0, 0, 0, 0};
    codec.Initialize(bad, 8);
    // The refused word replaces the good one set earlier, and the result is FAILED rather than
    // NOT_INITIALISED, because a parameter block of the right size was supplied.
    EXPECT_EQ(codec.ProcessData(in, output, gapless).result, AJM_AT9_RESULT_FAILED);
    EXPECT_EQ(codec.GetNextFramePCMSize(gapless), 0u);
}

} // namespace
} // namespace Libraries::Ajm
