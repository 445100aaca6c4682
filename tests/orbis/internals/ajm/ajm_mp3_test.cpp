// The MP3 frame parser and the codec decoding a real stream through a batch.
#include <array>

#include "ajm_fixture.h"
#include "mp3_tone.h"
#include "orbis/internals/ajm/mp3_decoder.h"

namespace {

using namespace AjmTest;

// The default of 417 bytes is the length of an unpadded MPEG-1 Layer III frame at 128 kbit/s and
// 44.1 kHz. The header must not be longer than size, since the copy doesn't check it.
std::vector<u8> Frame(std::initializer_list<u8> header, std::size_t size = 417) {
    std::vector<u8> f(size, 0);
    std::copy(header.begin(), header.end(), f.begin());
    return f;
}

// The frame size is samples / 8 * bit rate / sample rate, rounded down, plus one byte if the
// padding bit is set. For 1152 samples that is 144 * 128000 / 44100 = 417; for the MPEG-2 row with
// 576 samples it is 72 * 80000 / 22050 = 261.
TEST(Mp3Header, FieldsAndRefusals) {
    struct Case {
        std::array<u8, 4> header;
        bool strict;
        s32 rc;
        // The defaults let the refused rows end at the return code; the loop compares the fields
        // only where a header is accepted.
        u64 size = 0;
        u32 channels = 0, samples = 0, bitrate = 0, rate = 0;
    } cases[] = {
        {{0xFF, 0xFB, 0x90, 0x44}, true, 0, 417, 2, 1152, 128000, 44100},
        {{0xFF, 0xFB, 0x92, 0x44}, true, 0, 418, 2, 1152, 128000, 44100}, // padding
        {{0xFF, 0xFB, 0x90, 0xC4}, true, 0, 417, 1, 1152, 128000, 44100}, // channel mode 3
        {{0xFF, 0xF3, 0x90, 0x44}, true, 0, 261, 2, 576, 80000, 22050},   // MPEG-2
        {{0xFF, 0xE3, 0x80, 0x44}, true, 0, 417, 2, 576, 64000, 11025},   // MPEG-2.5, index 8
        {{0xFF, 0xE3, 0x90, 0x44}, true, ORBIS_AJM_ERROR_INVALID_PARAMETER},  // MPEG-2.5, index 9
        {{0xFF, 0xFD, 0x90, 0x44}, true, ORBIS_AJM_ERROR_INVALID_PARAMETER},  // Layer II, strict
        {{0xFF, 0xFD, 0x90, 0x44}, false, 0, 417, 2, 1152, 128000, 44100},    // Layer III tables
        {{0xFF, 0xFB, 0x00, 0x44}, true, ORBIS_AJM_ERROR_INVALID_PARAMETER},  // bit-rate index 0
        {{0xFF, 0xFB, 0xF0, 0x44}, true, ORBIS_AJM_ERROR_INVALID_PARAMETER},  // bit-rate index 15
        {{0xFF, 0xFB, 0x9C, 0x44}, true, ORBIS_AJM_ERROR_INVALID_PARAMETER},  // sample-rate index 3
        {{0xFF, 0xEB, 0x90, 0x44}, true, ORBIS_AJM_ERROR_INVALID_PARAMETER},  // version 1
        {{0xFF, 0xDB, 0x90, 0x44}, true, ORBIS_AJM_ERROR_INVALID_PARAMETER},  // no sync
    };
    for (const Case& c : cases) {
        AjmDecMp3FrameInfo info{};
        EXPECT_EQ(ParseMp3Header(c.header.data(), 4, false, &info, c.strict), c.rc)
            << std::hex << int(c.header[1]) << " " << int(c.header[2]);
        if (c.rc == 0) {
            EXPECT_EQ(info.frame_size, c.size);
            EXPECT_EQ(info.channels, c.channels);
            EXPECT_EQ(info.samples_per_frame, c.samples);
            EXPECT_EQ(info.bitrate, c.bitrate);
            EXPECT_EQ(info.sample_rate, c.rate);
        }
    }
    AjmDecMp3FrameInfo info{};
    const u8 header[4] = {0xFF, 0xFB, 0x90, 0x44};
    // The public entry point needs all four header bytes and both pointers; three bytes of a good
    // header are refused.
    EXPECT_EQ(sceAjmDecMp3ParseFrame(header, 3, 0, &info), ORBIS_AJM_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sceAjmDecMp3ParseFrame(nullptr, 4, 0, &info), ORBIS_AJM_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sceAjmDecMp3ParseFrame(header, 4, 0, nullptr), ORBIS_AJM_ERROR_INVALID_PARAMETER);
}

// An 8-bit CRC over the first nine marker bytes, highest bit first, with start value 0xFF and
// polynomial 0x45. The polynomial goes in when the data bit equals the bit shifted out, the
// reverse of the usual rule. For a first byte of 0xB4 the first bit, 1, turns 0xFF into 0xFE ^
// 0x45 = 0xBB; the second, 0, only shifts it to 0x76.
u8 MarkerCheck(const u8* m) {
    u32 c = 0xFF;
    for (int i = 0; i < 9; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const u32 t = (c >> 7) & 1;
            c = (c << 1) & 0xFF;
            if (((m[i] >> bit) & 1) == t) c ^= 0x45;
        }
    }
    return static_cast<u8>(c);
}

// The record position of a stereo MPEG-1 frame with zero side information.
constexpr std::size_t kRecord = 36;

// Builds an Info record with a LAME tag behind it. Only the low byte of the big-endian frame count
// is written, so frames must stay below 256; delay and padding have 12 bits each and must stay
// below 4096.
std::vector<u8> InfoFrame(u32 frames, u32 delay, u32 padding) {
    auto f = Frame({0xFF, 0xFB, 0x90, 0x44});
    // Offset 36 is the 4-byte header plus the 32 bytes of side information in a stereo MPEG-1
    // frame.
    std::copy_n("Info", 4, f.begin() + kRecord);
    // The lowest flag bit announces the frame count. No other optional field is announced, so the
    // LAME tag follows directly at offset 12 of the record.
    f[kRecord + 7] = 1;
    f[kRecord + 11] = static_cast<u8>(frames);
    const std::size_t q = kRecord + 12;
    std::copy_n("LAME", 4, f.begin() + q);
    // Two 12-bit numbers share three bytes: a delay of 576 (0x240) and a padding of 1000 (0x3E8)
    // become 0x24, 0x03, 0xE8.
    f[q + 21] = static_cast<u8>(delay >> 4);
    f[q + 22] = static_cast<u8>(((delay & 0xF) << 4) | (padding >> 8));
    f[q + 23] = static_cast<u8>(padding);
    return f;
}

// Puts a 10-byte marker five bytes behind the usual record position: 0xB4, the delay in two bytes,
// the total in four, two zero bytes and the check value. Both numbers are big-endian.
std::vector<u8> MarkerFrame(u16 delay, u32 total, bool good) {
    auto f = Frame({0xFF, 0xFB, 0x90, 0x44});
    u8* m = f.data() + kRecord + 5;
    m[0] = 0xB4;
    m[1] = static_cast<u8>(delay >> 8);
    m[2] = static_cast<u8>(delay);
    for (int i = 0; i < 4; ++i) m[3 + i] = static_cast<u8>(total >> (24 - 8 * i));
    // The check value covers the nine bytes before it, so it has to be computed last. A bad marker
    // differs from a good one in a single bit.
    m[9] = static_cast<u8>(MarkerCheck(m) ^ (good ? 0 : 1));
    return f;
}

// For the Info row the total is 100 * 1152 - 576 - 1000 = 113624, and the reported delay of 2257
// is the tag's 576 plus 1681. Where a marker follows a VBRI frame the delays add up, 576 + 100 =
// 676, and the total comes from the marker.
TEST(Mp3Header, GaplessRecords) {
    auto vbri = Frame({0xFF, 0xFB, 0x90, 0x44});
    std::copy_n("VBRI", 4, vbri.begin() + kRecord);
    vbri[kRecord + 6] = 0x02;
    vbri[kRecord + 7] = 0x40; // delay 576
    auto vbri_marker = vbri;
    const auto marker = MarkerFrame(100, 5000, true);
    vbri_marker.insert(vbri_marker.end(), marker.begin(), marker.end());
    // Every frame a VBRI frame: only the first looks at the next one.
    const auto info = InfoFrame(100, 576, 1000);
    // Sixty bytes hold the frame count, which ends at byte 47, and the LAME letters at 48, but not
    // the delay bytes at 69 to 71. The count is therefore still reported while the gapless kind
    // stays 0.
    const std::vector<u8> cut(info.begin(), info.begin() + 60);
    std::vector<u8> vbri_chain;
    // With 2,000 frames in a row a parser that looked ahead from each of them would go 2,000
    // levels deep.
    for (int i = 0; i < 2000; ++i) vbri_chain.insert(vbri_chain.end(), vbri.begin(), vbri.end());
    struct Case {
        const char* name;
        std::vector<u8> stream;
        bool parse;
        u32 kind, delay, total, frames;
    } cases[] = {
        {"Info with LAME tag", InfoFrame(100, 576, 1000), true, 1, 2257, 113624, 100},
        {"without parse flag", InfoFrame(100, 576, 1000), false, 0, 0, 0, 0},
        {"VBRI", vbri, true, 2, 576, 0, 0},
        {"VBRI then marker", vbri_marker, true, 4, 676, 5000, 0},
        {"VBRI chain", vbri_chain, true, 2, 576, 0, 0},
        {"marker", MarkerFrame(300, 44100, true), true, 3, 300, 44100, 0},
        {"marker with a bad check value", MarkerFrame(300, 44100, false), true, 0, 0, 0, 0},
        {"nothing", Frame({0xFF, 0xFB, 0x90, 0x44}), true, 0, 0, 0, 0},
        {"frame cut short before the LAME tag", cut, true, 0, 0, 0, 100},
    };
    for (const Case& c : cases) {
        AjmDecMp3FrameInfo info{};
        // A value no row expects, so the rows with kind 0 pass only if the parser writes the field
        // itself.
        info.gapless_kind = 99;
        ASSERT_EQ(sceAjmDecMp3ParseFrame(c.stream.data(), static_cast<u32>(c.stream.size()), c.parse, &info), 0)
            << c.name;
        EXPECT_EQ(info.gapless_kind, c.kind) << c.name;
        EXPECT_EQ(info.encoder_delay, c.delay) << c.name;
        EXPECT_EQ(info.total_samples, c.total) << c.name;
        EXPECT_EQ(info.num_frames, c.frames) << c.name;
    }
}

// Gives each test an encoded tone and a context with codec type 0 registered. GTEST_SKIP leaves
// SetUp early, and the test body is then not run.
class Mp3Decode : public AjmEnv {
protected:
    void SetUp() override {
        AjmEnv::SetUp();
        tone = EncodeTone();
        if (tone.bytes.empty()) {
            GTEST_SKIP() << "libavcodec has no MP3 encoder";
        }
        ASSERT_EQ(sceAjmModuleRegister(ctx, 0, 0), 0);
    }
    u32 Mp3Instance(u64 flags = 1) {
        u32 handle = 0;
        EXPECT_EQ(sceAjmInstanceCreate(ctx, 0, flags, &handle), 0);
        return handle;
    }
    Mp3Tone tone;
};

// The fields stand in the order in which a job packs its records, so they all line up only if
// every one of these flags is set. Tests with fewer flags read just the leading fields that still
// match.
struct DecodeRecords {
    AjmSidebandResult result;
    AjmSidebandStream stream;
    AjmSidebandFormat format;
    AjmSidebandGaplessDecode gapless;
    AjmSidebandMFrame mframe;
    u8 codec_info[16];
};

// The whole stream goes through one job, so one set of records covers all of it. Room for 50,000
// stereo samples is more than the tone needs, which makes the input end the job and leaves filler
// behind the last sample.
TEST_F(Mp3Decode, OneSecondToneInOneJob) {
    const u32 instance = Mp3Instance();
    std::vector<s16> pcm(2 * 50000, 0x5555);
    DecodeRecords records{};
    const u64 flags = kFlagMultipleFrames | kFlagStream | kFlagFormat | kFlagGapless | kFlagCodecInfo;
    const auto batch = RunJob(instance, flags, tone.bytes.data(), static_cast<u32>(tone.bytes.size()), pcm.data(),
                              static_cast<u32>(pcm.size() * 2), &records, sizeof(records));
    ASSERT_EQ(Run(batch), 0);

    // The input runs out with the last frame decoded.
    EXPECT_EQ(records.result.result, ORBIS_AJM_RESULT_NOT_ENOUGH_DATA);
    EXPECT_EQ(records.stream.input_consumed, tone.bytes.size());
    EXPECT_EQ(records.stream.total_decoded_samples, tone.samples);
    // Four bytes for each sample: two channels of 16 bits.
    EXPECT_EQ(records.stream.output_written, tone.samples * 4);
    // The extra frame is the Info frame, which is counted as a step like the audio frames.
    EXPECT_EQ(records.mframe.num_frames, tone.audio_frames + 1);
    EXPECT_EQ(records.format.num_channels, 2u);
    EXPECT_EQ(records.format.channel_mask, 3u);
    EXPECT_EQ(records.format.sampl_freq, 44100u);
    EXPECT_EQ(records.format.sample_encoding, 0u);
    EXPECT_EQ(records.format.bitrate, 128000u);
    // Every sample of the gapless total was written; the encoder's and the decoder's delay skipped.
    EXPECT_EQ(records.gapless.total_samples, 0u);
    EXPECT_EQ(records.gapless.skip_samples, 0u);
    // The last frame's header; CBR frames differ only in their padding bit.
    EXPECT_EQ(std::memcmp(records.codec_info, tone.bytes.data() + tone.info_frame_size, 2), 0);
    EXPECT_EQ(records.codec_info[4], 1) << "no CRC";
    EXPECT_EQ(pcm[2 * tone.samples], 0x5555) << "nothing past the trimmed samples";

    // Demands 1,000 times the power, 30 dB, at 440 Hz over each other frequency. A wrong sample
    // rate or swapped interleaving would move the tone and fail here.
    const double at440 = PowerAt(pcm.data(), tone.samples, 2, 440.0);
    for (const double other : {220.0, 330.0, 660.0, 880.0, 1000.0}) {
        EXPECT_GT(at440, 1000.0 * PowerAt(pcm.data(), tone.samples, 2, other)) << other;
    }
    // With the delay trimmed the tone starts at once: the first samples are not silence.
    int loud = 0;
    // Looks at one channel only. At 44.1 kHz 200 samples are about two periods of 440 Hz, so a
    // tone that starts at once passes the threshold many times.
    for (u32 i = 0; i < 200; ++i) loud += std::abs(pcm[2 * i]) > 1000;
    EXPECT_GT(loud, 50);
}

TEST_F(Mp3Decode, FloatOutputAndGaplessReadingSwitchedOff) {
    // Codec flag bit 0: the Info frame's numbers are not taken, every decoded sample is written.
    const u32 instance = Mp3Instance(1 | (2u << 7) | (1ull << 32));
    std::vector<float> pcm(2 * 60000, 0);
    DecodeRecords records{};
    const u64 flags = kFlagMultipleFrames | kFlagStream | kFlagFormat;
    const auto batch = RunJob(instance, flags, tone.bytes.data(), static_cast<u32>(tone.bytes.size()), pcm.data(),
                              static_cast<u32>(pcm.size() * 4), &records, sizeof(records));
    ASSERT_EQ(Run(batch), 0);
    // The Info frame counts here as an ordinary frame of 1152 samples, and nothing is cut from the
    // start or the end.
    EXPECT_EQ(records.stream.total_decoded_samples, (tone.audio_frames + 1) * 1152);
    EXPECT_EQ(records.format.sample_encoding, 2u);
    float peak = 0;
    for (const float v : pcm) peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.3f);
    // A peak below 1 shows that float samples are scaled to the unit range and not to that of
    // 16-bit integers.
    EXPECT_LT(peak, 1.0f);
}

// A codec with a parser takes in an incomplete frame: all 100 bytes are reported as consumed
// although nothing comes out. The caller must therefore go on behind them and not submit them
// again.
TEST_F(Mp3Decode, PartOfAFrameWaitsInTheParser) {
    const u32 instance = Mp3Instance();
    std::vector<s16> pcm(4096);
    // Exactly the result, the stream record and 16 bytes of codec info from offset 24 on; the fill
    // shows whether that last part was written.
    std::array<u8, 40> control;
    control.fill(0xAA);
    const u64 flags = kFlagStream | kFlagCodecInfo;
    // Only the first 100 bytes of the 417-byte first frame.
    auto batch = RunJob(instance, flags, tone.bytes.data(), 100, pcm.data(), static_cast<u32>(pcm.size() * 2),
                        control.data(), 40);
    ASSERT_EQ(Run(batch), 0);
    EXPECT_EQ(At<s32>(control.data(), 0), ORBIS_AJM_RESULT_NOT_ENOUGH_DATA);
    EXPECT_EQ(At<u32>(control.data(), 8), 100u) << "input consumed";
    EXPECT_EQ(At<u32>(control.data(), 12), 0u) << "output written";
    for (int i = 24; i < 40; ++i) {
        EXPECT_EQ(control[i], 0xAA) << "no codec info before a packet, byte " << i;
    }
    // The next job continues the stream where the parser stands.
    DecodeRecords next{};
    // The 2,000 bytes complete the first frame and reach into the audio behind it, so output must
    // appear even after the delay is skipped.
    batch = RunJob(instance, flags | kFlagMultipleFrames, tone.bytes.data() + 100, 2000, pcm.data(),
                   static_cast<u32>(pcm.size() * 2), &next, sizeof(next));
    ASSERT_EQ(Run(batch), 0);
    EXPECT_GT(next.stream.output_written, 0u);
}

// A stereo frame of 1152 16-bit samples needs 4,608 bytes, but the job is told of 100. The vector
// behind it is larger, so the check rests on the count in the stream record.
TEST_F(Mp3Decode, OutputRoomIsCheckedPerFrame) {
    const u32 instance = Mp3Instance();
    // Decode the Info frame so the codec knows its frame size.
    std::vector<s16> pcm(1152 * 2 * 4);
    DecodeRecords first{};
    auto batch = RunJob(instance, kFlagStream | kFlagMultipleFrames, tone.bytes.data(),
                        static_cast<u32>(tone.bytes.size()), pcm.data(), 100, &first, sizeof(first));
    ASSERT_EQ(Run(batch), 0);
    // The result is a set of bits, so the room bit is tested alone and others may be set beside
    // it.
    EXPECT_EQ(first.result.result & ORBIS_AJM_RESULT_NOT_ENOUGH_ROOM, ORBIS_AJM_RESULT_NOT_ENOUGH_ROOM);
    EXPECT_LE(first.stream.output_written, 100u);
}

} // namespace
